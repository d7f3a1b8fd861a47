/*
 * Implements a two-level persistent array: a root page of u64 words, whose word 0 counts the
 * created blocks and whose word i + 1 holds block i's address, plus page-sized blocks of packed
 * values. get and set split an index into a block number (index / getBlockSize) and a position
 * (index mod getBlockSize), then go through getBlock. getBlock returns a cached handle from
 * m_blocks, opens one from the root word, or creates the block when that word is 0. createBlock is
 * the only writer of the root page, and it keeps word 0 in step with the addresses. Nothing here
 * frees a record.
 */
#include "core/collections/vector/LimitedVector.hpp"

#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstring>

namespace vln
{

    template <typename ValueT> void LimitedVector<ValueT>::PagePtr::create(Memspace &memspace, std::uint64_t size)
    {
        m_size = size;
        // A reused page keeps its old bytes: clear them.
        std::memset(initNew(memspace, size), 0, size);
    }

    // The two bare calls only validate the page size, throwing before anything is allocated. The
    // root then takes P bytes (4096 gives 512 words), zero-filled so that word 0 counts no blocks
    // and every address reads as absent.
    template <typename ValueT>
    LimitedVector<ValueT>::LimitedVector(Memspace &memspace, std::uint64_t page_size, ValueT limit)
        : m_memspace(&memspace), m_page_size(page_size), m_limit(limit)
    {
        getMaxBlockCount();
        getBlockSize();
        m_root.create(memspace, getMaxBlockCount() * sizeof(std::uint64_t));
    }

    // The root size comes from the static overload because it is computed in the member
    // initialiser; getBlockSize in the body then checks the value size.
    template <typename ValueT>
    LimitedVector<ValueT>::LimitedVector(Memspace &memspace, std::uint64_t page_size, ValueT limit, AddressType root)
        : m_memspace(&memspace), m_page_size(page_size), m_limit(limit),
          m_root(memspace, root, getMaxBlockCount(page_size) * sizeof(std::uint64_t))
    {
        getBlockSize();
    }

    // With 4096-byte pages this gives 512 words: one for the count and 511 for block addresses.
    template <typename ValueT> std::uint64_t LimitedVector<ValueT>::getMaxBlockCount(std::uint64_t page_size)
    {
        if (page_size % sizeof(std::uint64_t) != 0) {
            THROWF(InternalException) << "LimitedVector: page size must be a multiple of address size: " << page_size
                                      << " % " << sizeof(std::uint64_t);
        }
        return page_size / sizeof(std::uint64_t);
    }

    // For u16 values on 4096-byte pages this gives 2048 values per block.
    template <typename ValueT> std::uint64_t LimitedVector<ValueT>::getBlockSize(std::uint64_t page_size)
    {
        if (page_size % sizeof(ValueT) != 0) {
            THROWF(InternalException) << "LimitedVector: page size must be a multiple of value size: " << page_size
                                      << " % " << sizeof(ValueT);
        }
        return page_size / sizeof(ValueT);
    }

    template <typename ValueT> std::uint64_t LimitedVector<ValueT>::rootWord(std::uint64_t word) const
    {
        std::uint64_t value;
        // memcpy reads the word without assuming the mapped bytes are aligned for u64.
        std::memcpy(&value, m_root.getData() + word * sizeof(std::uint64_t), sizeof(value));
        return value;
    }

    template <typename ValueT> std::uint64_t LimitedVector<ValueT>::getBlockCount() const { return rootWord(0); }

    // With 512 root words the largest valid i is 510, whose address sits in word 511.
    template <typename ValueT> void LimitedVector<ValueT>::checkBlockIndex(std::uint64_t i) const
    {
        // Word i + 1 must lie inside the root page.
        if (i + 1 >= getMaxBlockCount()) {
            THROWF(InternalException) << "LimitedVector: block index out of range: " << i << " (blocks: "
                                      << getMaxBlockCount() - 1 << ")";
        }
    }

    template <typename ValueT> void LimitedVector<ValueT>::checkIndex(std::uint64_t index) const
    {
        if (index >= getCapacity()) {
            THROWF(InternalException) << "LimitedVector: index out of range: " << index << " (capacity: "
                                      << getCapacity() << ")";
        }
    }

    // The block is allocated before the root is touched, so a failed allocation leaves the root
    // unchanged. The address is written first, then word 0 is incremented. The handle is cached
    // only when slot i already exists; otherwise getBlock later reopens the block from its root
    // word.
    template <typename ValueT> AddressType LimitedVector<ValueT>::createBlock(std::uint64_t i)
    {
        PagePtr block;
        block.create(*m_memspace, m_page_size);
        const std::uint64_t address = block.getAddress();
        std::byte *root = m_root.modify();
        std::memcpy(root + (i + 1) * sizeof(std::uint64_t), &address, sizeof(address));
        const std::uint64_t count = rootWord(0) + 1;
        std::memcpy(root, &count, sizeof(count));
        if (i < m_blocks.size()) {
            m_blocks[i] = std::move(block);
        }
        return address;
    }

    template <typename ValueT> typename LimitedVector<ValueT>::PagePtr &LimitedVector<ValueT>::getBlock(std::uint32_t i)
    {
        // A null cached handle, such as a slot added by an earlier resize, falls through to the
        // root lookup.
        if (i < m_blocks.size() && !m_blocks[i].isNull()) {
            return m_blocks[i];
        }
        checkBlockIndex(i);
        // The cache grows before createBlock so that createBlock stores the new handle in slot i.
        if (m_blocks.size() <= i) {
            m_blocks.resize(i + 1);
        }
        const std::uint64_t address = rootWord(i + 1);
        if (address != 0) {
            m_blocks[i] = PagePtr(*m_memspace, address, m_page_size);
        } else {
            createBlock(i);
        }
        return m_blocks[i];
    }

    template <typename ValueT> void LimitedVector<ValueT>::reserve(std::uint64_t n)
    {
        if (n > getCapacity()) {
            THROWF(InternalException) << "LimitedVector: cannot reserve " << n << " values (capacity: "
                                      << getCapacity() << ")";
        }
        // The block that holds value n, or the last block when n is the capacity.
        const std::uint64_t last = std::min(n / getBlockSize(), getMaxBlockCount() - 2);
        // With 2048 values per block, n = 5000 gives last = 2 and creates blocks 0 to 2. n =
        // 1046528, the capacity, gives 511, which is clamped to 510.
        for (std::uint64_t i = 0; i <= last; ++i) {
            if (rootWord(i + 1) == 0) {
                createBlock(i);
            }
        }
    }

    template <typename ValueT> ValueT LimitedVector<ValueT>::get(std::uint64_t index)
    {
        // Reading from a block that does not exist yet creates it zero-filled, so untouched values
        // read as 0.
        checkIndex(index);
        // The cast cannot truncate because checkIndex has bounded the index. For example, index
        // 5000 reads block 2 at position 904, byte offset 1808.
        const PagePtr &block = getBlock(static_cast<std::uint32_t>(index / getBlockSize()));
        ValueT value;
        std::memcpy(&value, block.getData() + (index % getBlockSize()) * sizeof(ValueT), sizeof(ValueT));
        return value;
    }

    template <typename ValueT> void LimitedVector<ValueT>::set(std::uint64_t index, ValueT value)
    {
        checkIndex(index);
        PagePtr &block = getBlock(static_cast<std::uint32_t>(index / getBlockSize()));
        std::memcpy(block.modify() + (index % getBlockSize()) * sizeof(ValueT), &value, sizeof(ValueT));
    }

    template <typename ValueT> void LimitedVector<ValueT>::commit()
    {
        // The block handles stay cached here, whereas detach clears the cache so that blocks are
        // reopened from their root words.
        m_root.detach();
        for (const PagePtr &block : m_blocks) {
            block.detach();
        }
    }

    template <typename ValueT> void LimitedVector<ValueT>::detach()
    {
        m_root.detach();
        m_blocks.clear();
    }

    // Only the u16 instantiation is compiled here, matching the header's extern template
    // declaration.
    template class LimitedVector<unsigned short>;

}
