// LimitedVector<ValueT>: a vector of small values whose capacity is bounded by
// one root page of block addresses. The slab allocator keeps one u16 counter
// per page of a slab in it (instance ids of unique allocations).
//
// Records, with page size P (the memspace's page size):
//   root page   P/8 u64 words: word 0 the number of blocks created,
//               word i + 1 the address of block i (0 while it does not exist)
//   block i     P bytes: P / sizeof(ValueT) values; value j lies in block
//               j / (P / sizeof(ValueT)) at position j mod (P / sizeof(ValueT))
// Capacity: (P/8 - 1) blocks, 511 blocks of 2048 u16 values on 4096-byte pages.
//
// Contract:
// - Blocks are created zero-filled on first use (getBlock) or by reserve, and
//   never freed. Every index is checked against the capacity: a block or value
//   beyond it throws InternalException instead of touching memory past the
//   root page.
// - P must be a multiple of 8 (address size) and of sizeof(ValueT); otherwise
//   getMaxBlockCount / getBlockSize throw InternalException.
// - commit drops the mappings of the root and of every block handle (the handles
//   stay); detach drops the root's mapping and forgets the block handles.
// - The limit value is kept for the owner; the vector never reads it.
// - No locks: the owner serialises all use.
#pragma once

#include "core/memory/Address.hpp"
#include "core/vspace/vtypeless.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vln
{

    class Memspace;

    template <typename ValueT> class LimitedVector
    {
    public:
        // The handle of a page-sized record (the root or a block).
        class PagePtr : public vtypeless
        {
        public:
            PagePtr() = default;
            PagePtr(Memspace &memspace, AddressType address, std::uint64_t size)
                : vtypeless(memspace, address), m_size(size)
            {
            }
            const std::byte *getData() const { return static_cast<const std::byte *>(fetchMapped(m_size)); }
            std::byte *modify() { return static_cast<std::byte *>(modifyMapped(m_size)); }
            // A new zero-filled record of `size` bytes.
            void create(Memspace &memspace, std::uint64_t size);

        private:
            std::uint64_t m_size = 0;
        };

        // Creates the root page in the memspace.
        LimitedVector(Memspace &memspace, std::uint64_t page_size, ValueT limit);
        // Opens an existing vector; nothing is read until a block is needed.
        LimitedVector(Memspace &memspace, std::uint64_t page_size, ValueT limit, AddressType root);

        static std::uint64_t getMaxBlockCount(std::uint64_t page_size);
        static std::uint64_t getBlockSize(std::uint64_t page_size);
        std::uint64_t getMaxBlockCount() const { return getMaxBlockCount(m_page_size); }
        std::uint64_t getBlockSize() const { return getBlockSize(m_page_size); }
        // Values the vector can hold.
        std::uint64_t getCapacity() const { return (getMaxBlockCount() - 1) * getBlockSize(); }

        AddressType getAddress() const { return m_root.getAddress(); }
        ValueT getLimit() const { return m_limit; }
        // Root word 0.
        std::uint64_t getBlockCount() const;

        // The handle of block i, created when the root has no address for it.
        PagePtr &getBlock(std::uint32_t i);
        // Creates every missing block from block 0 up to the one holding value n
        // (up to the last block when n is the capacity).
        void reserve(std::uint64_t n);

        ValueT get(std::uint64_t index);
        void set(std::uint64_t index, ValueT value);

        void commit();
        void detach();

    private:
        Memspace *m_memspace;
        std::uint64_t m_page_size;
        ValueT m_limit;
        PagePtr m_root;
        std::vector<PagePtr> m_blocks;

        std::uint64_t rootWord(std::uint64_t word) const;
        AddressType createBlock(std::uint64_t i);
        void checkBlockIndex(std::uint64_t i) const;
        void checkIndex(std::uint64_t index) const;
    };

    extern template class LimitedVector<unsigned short>;

}
