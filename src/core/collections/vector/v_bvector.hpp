// v_bvector<T>: the persistent vector of fixed-size items (lists, byte arrays,
// the garbage list, enum values, class rows, matrix columns).
//
// Records (little-endian, packed):
//   header o_bvector, 34 bytes
//      0 u32 0
//      4 6   two packed reference counts kept by the object model, written 0
//     10 u16 instance id (lists and byte arrays; written by the owner)
//     12 u64 root: the only data block, else the top index block; 0 when empty
//     20 u64 size (items)
//     28 u32 page size P the geometry follows from
//     32 u16 flags: bit 0 = full blocks only (header allocation of P bytes)
//   data blocks and index blocks: see BlockFactory.hpp.
// Geometry: s = block shift of sizeof(T) in P, t = block shift of 8 in P. A
// single data block has the smallest size class that holds the items; once a
// vector needs two, every data block is full (2^s items) and index blocks of
// 2^t children stand above them, as few levels as the items need.
//
// Contract:
// - Items are read and written as raw bytes; new items read as zero bytes, also
//   where a shrink left older values behind.
// - getItem reads any index below the size; setItem at or past the size grows
//   the vector to it first. Index checks are the owners' business.
// - shrinkBy beyond the size throws InternalException and changes nothing.
// - One progressive_mutex guards the block cache and the current data block; a
//   hold covers only the lookup: the item is read or written after it is
//   released. Writers, and readers of one vector's current block (getItem,
//   setItem), are serialised by the callers; iterators keep their own blocks and
//   may run from several threads at once.
// - The object holds handles only: dropping it frees nothing in the prefix;
//   destroy frees every block and the header.
#pragma once

#include "core/collections/vector/BlockFactory.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"
#include "core/utils/progressive_mutex.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "core/vspace/v_object.hpp"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vln
{

#pragma pack(push, 1)
    struct o_bvector
    {
        std::uint32_t m_zero = 0;
        std::uint8_t m_ref_counts[6] = {};
        std::uint16_t m_instance_id = 0;
        std::uint64_t m_root = 0;
        std::uint64_t m_size = 0;
        std::uint32_t m_page_size = 0;
        std::uint16_t m_flags = 0;
    };
#pragma pack(pop)
    static_assert(sizeof(o_bvector) == 34);

    namespace bvector
    {
        // Header flag: every data block is full and the header fills a page.
        inline constexpr std::uint16_t FULL_BLOCKS = 0x0001;

        struct BlockKey
        {
            std::int32_t m_level = 0;
            std::int32_t m_index = 0;
            bool operator==(const BlockKey &) const = default;
        };

        struct BlockKeyHash
        {
            std::size_t operator()(const BlockKey &key) const noexcept
            {
                const std::int64_t value = std::int64_t(key.m_level) * 113 + key.m_index;
                char bytes[sizeof(value)];
                std::memcpy(bytes, &value, sizeof(value));
                return static_cast<std::size_t>(fnv1a64(bytes, sizeof(bytes)));
            }
        };
    }

    template <typename T> class v_bvector
    {
        static_assert(BlockItem<T>, "block vector items are stored as raw bytes");

    public:
        using value_type = T;
        using BlockKey = bvector::BlockKey;
        static constexpr std::uint32_t ITEM_SIZE = sizeof(T);

        class const_iterator;

        // A null vector (address 0).
        v_bvector() = default;
        // Opens the vector whose header is at ptr's address; `record_size` is the
        // header's allocation size when the caller knows it. Nothing is written.
        explicit v_bvector(const mptr &ptr, std::optional<std::size_t> record_size = std::nullopt)
        {
            open(ptr, record_size);
        }
        // A new vector in `memspace` holding a copy of `other`'s items.
        v_bvector(Memspace &memspace, const v_bvector &other, FlagSet<AccessOptions> access = {})
        {
            initCopy(memspace, other, access);
        }
        v_bvector(const v_bvector &) = delete;
        v_bvector &operator=(const v_bvector &) = delete;
        // Moving is for owners that build their vector late; never while a hold is taken.
        v_bvector(v_bvector &&other) noexcept { takeFrom(other); }
        v_bvector &operator=(v_bvector &&other) noexcept
        {
            if (this != &other) {
                takeFrom(other);
            }
            return *this;
        }
        ~v_bvector() = default;

        // A new empty vector whose header is a unique allocation (lists and byte
        // arrays); returns the instance id the owner stores at header offset 10.
        std::uint16_t initNew(Memspace &memspace, FlagSet<AccessOptions> access = {}, std::uint16_t flags = 0)
        {
            std::uint16_t instance_id = 0;
            const std::uint64_t page_size = memspace.getPageSize();
            setGeometry(page_size, flags);
            reset();
            auto *bytes = static_cast<std::byte *>(m_header.initNewUnique(
                memspace, headerAllocSize(page_size, flags), access, instance_id, 0, 0));
            writeNewHeader(bytes, page_size, flags);
            return instance_id & 0x3FFF;
        }

        // A new empty vector with a plain header allocation (every other owner).
        void initNewPlain(Memspace &memspace, std::uint16_t flags = 0)
        {
            const std::uint64_t page_size = memspace.getPageSize();
            setGeometry(page_size, flags);
            reset();
            auto *bytes = static_cast<std::byte *>(
                m_header.initNew(memspace, headerAllocSize(page_size, flags), {}, 0, 0));
            writeNewHeader(bytes, page_size, flags);
        }

        // initNew, then `other`'s items appended in order; returns the instance id.
        std::uint16_t initCopy(Memspace &memspace, const v_bvector &other, FlagSet<AccessOptions> access = {})
        {
            const std::uint16_t instance_id = initNew(memspace, access);
            for (auto it = other.begin(), end = other.end(); it != end; ++it) {
                setItem(size(), *it);
            }
            return instance_id;
        }

        AddressType getAddress() const { return m_header.getAddress(); }
        bool isNull() const { return m_header.isNull(); }
        Memspace &getMemspace() const { return m_header.getMemspace(); }
        std::uint64_t size() const { return m_header->m_size; }
        bool empty() const { return size() == 0; }
        std::uint16_t getFlags() const { return m_flags; }
        // Geometry: s and t.
        std::uint32_t getItemShift() const { return m_item_shift; }
        std::uint32_t getIndexShift() const { return m_index_shift; }
        // The header record (for the owner's fields and for tests).
        const o_bvector &getHeader() const { return *m_header; }
        v_object<o_bvector> &getHeaderHandle() { return m_header; }

        // --- items ---

        T getItem(std::uint64_t index) const
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            const BlockPtr &block = getDataBlock(index >> m_item_shift, lock);
            lock.unlock();
            T result;
            std::memcpy(static_cast<void *>(&result), block.getData() + (index & m_data_mask) * ITEM_SIZE,
                        ITEM_SIZE);
            return result;
        }

        void setItem(std::uint64_t index, const T &item)
        {
            const std::uint64_t count = size();
            if (index >= count) {
                // The whole gap, however wide: a cut count would leave the slot in a block that does not exist.
                // The slot written here needs no zeroing first.
                grow(index - count + 1, true);
            }
            progressive_mutex::scoped_lock lock(m_mutex);
            BlockPtr &block = getDataBlock(index >> m_item_shift, lock);
            lock.unlock();
            std::memcpy(block.modify() + (index & m_data_mask) * ITEM_SIZE, static_cast<const void *>(&item),
                        ITEM_SIZE);
        }

        void push_back(const T &item) { setItem(size(), item); }

        // The writable bytes of item `index` (below the size) in its data block;
        // valid until another data block becomes current.
        std::byte *modifyItem(std::uint64_t index)
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            BlockPtr &block = getDataBlock(index >> m_item_shift, lock);
            lock.unlock();
            return block.modify() + (index & m_data_mask) * ITEM_SIZE;
        }

        // Appends n zero items.
        void growBy(std::uint64_t n) { grow(n, false); }

        // Appends n zero items; with `skip_last` the last of them is left as it is
        // (its caller writes it at once).
        void grow(std::uint64_t n, bool skip_last)
        {
            if (n == 0) {
                return;
            }
            std::uint64_t count = size();
            if (count > 0) {
                // Fill the last block first; its free slots may still hold what a shrink left there.
                const auto [first, end] = getBlockRange(count - 1);
                const std::uint64_t m = std::min(end - count, n);
                if (m > 0) {
                    const std::uint64_t zeros = (skip_last && m == n) ? m - 1 : m;
                    if (zeros > 0) {
                        zeroSlots(count, zeros);
                    }
                    count += m;
                    n -= m;
                    setSize(count);
                }
            } else {
                m_size_class = getSizeClass(n);
            }
            while (n > 0) {
                const std::uint32_t c = sizeClass();
                if (count == 0 || c == 0) {
                    addDataBlock(count, c);
                    const std::uint64_t m = std::min(std::uint64_t(1) << (m_item_shift - c), n);
                    count += m;
                    n -= m;
                    setSize(count);
                } else {
                    const std::uint32_t k = getSizeClass(count + n);
                    changeSizeClass(k);
                    const std::uint64_t m = std::min((std::uint64_t(1) << (m_item_shift - k)) - count, n);
                    count += m;
                    n -= m;
                    setSize(count);
                }
            }
        }

        // Drops the last n items.
        void shrinkBy(std::uint64_t n)
        {
            if (n == 0) {
                return;
            }
            std::uint64_t count = size();
            if (n > count) {
                THROWF(InternalException) << "v_bvector: cannot remove " << n << " items of " << count;
            }
            const std::uint32_t c = sizeClass();
            std::uint64_t b = (count - 1) >> m_item_shift;
            std::uint64_t g = std::min(count - (b << (m_item_shift - c)), std::uint64_t(1) << (m_item_shift - c));
            while (n >= g) {
                {
                    progressive_mutex::scoped_lock lock(m_mutex);
                    lock.lockExclusive();
                    getDataBlock(b, lock).free();
                    m_current.reset();
                    if (b == 0) {
                        m_header.modify().m_root = 0;
                    } else if ((b & m_index_mask) == 0) {
                        removeIndexBlock({1, std::int32_t(b >> m_index_shift)}, count, lock);
                    } else if ((b & m_index_mask) == 1 && getLevelCount(count) == 2) {
                        removeIndexBlock({1, 0}, count, lock);
                    }
                }
                count -= g;
                setSize(count);
                if (n == g) {
                    m_size_class.reset();
                    return;
                }
                --b;
                n -= g;
                g = std::uint64_t(1) << (m_item_shift - c);
            }
            count -= n;
            setSize(count);
            if (getLevelCount(count) == 1) {
                changeSizeClass(getSizeClass(count));
            }
            m_size_class.reset();
        }

        // Moves the items after `index` one place down and drops the last one.
        void eraseAt(std::uint64_t index)
        {
            const std::uint64_t count = size();
            for (std::uint64_t a = index; a + 1 < count; ++a) {
                setItem(a, getItem(a + 1));
            }
            shrinkBy(1);
        }

        bool equals(const v_bvector &other) const
        {
            if (size() != other.size()) {
                return false;
            }
            for (auto a = begin(), b = other.begin(), e = end(); a != e; ++a, ++b) {
                const T x = *a;
                const T y = *b;
                // Items with an equality of their own use it (padding bytes carry no meaning).
                if constexpr (std::equality_comparable<T>) {
                    if (!(x == y)) {
                        return false;
                    }
                } else if (std::memcmp(static_cast<const void *>(&x), static_cast<const void *>(&y), ITEM_SIZE) !=
                           0) {
                    return false;
                }
            }
            return true;
        }

        // --- geometry ---

        // The size class a single data block needs for n items (s + 1 for n = 0).
        std::uint32_t getSizeClass(std::uint64_t n) const
        {
            if (m_flags & bvector::FULL_BLOCKS) {
                return 0;
            }
            std::uint64_t c = std::uint64_t(1) << (m_item_shift - 1);
            std::uint32_t k = 0;
            while (c >= n && c != 0) {
                ++k;
                c /= 2;
            }
            return k + (n == 0 ? 1 : 0);
        }

        // Tree levels for n items under the cached size class.
        std::uint32_t getLevelCount(std::uint64_t n) const
        {
            if (n == 0) {
                return 0;
            }
            if (((n - 1) >> (m_item_shift - sizeClass())) == 0) {
                return 1;
            }
            std::uint32_t levels = 1;
            for (std::uint64_t b = (n - 1) >> m_item_shift; b != 0; b >>= m_index_shift) {
                ++levels;
            }
            return levels;
        }

        // [first, end) of the items of the data block holding `index` (end not cut at the size).
        std::pair<std::uint64_t, std::uint64_t> getBlockRange(std::uint64_t index) const
        {
            const std::uint32_t shift = m_item_shift - sizeClass();
            const std::uint64_t b = index >> shift;
            return {b << shift, (b + 1) << shift};
        }

        // The cached size class, computed from the size when not known.
        std::uint32_t sizeClass() const
        {
            if (!m_size_class) {
                m_size_class = getSizeClass(size());
            }
            return *m_size_class;
        }

        // Moves the only data block to class k (copying what fits).
        void changeSizeClass(std::uint32_t k)
        {
            const std::uint32_t old_class = sizeClass();
            if (k == old_class) {
                return;
            }
            const auto &factories = BlockFactoryTable<T>::get();
            std::unique_ptr<BlockPtr> block = factories[k].create(getMemspace(), m_item_shift);
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.lockExclusive();
            BlockPtr &old_block = getDataBlock(0, lock);
            const std::uint32_t bytes = std::min(bvector::blockBytes(ITEM_SIZE, m_item_shift, k),
                                                 bvector::blockBytes(ITEM_SIZE, m_item_shift, old_class));
            std::memcpy(block->modify(), old_block.getData(), bytes);
            old_block.free();
            m_current.reset();
            m_size_class = k;
            m_header.modify().m_root = block->getAddress();
            m_current = std::move(block);
            m_current_key = BlockKey{0, 0};
        }

        // --- maintenance ---

        // Drops every mapping; the handles stay cached and map again on next use.
        void commit()
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.lockExclusive();
            for (auto &entry : m_cache) {
                entry.second->detach();
            }
            if (m_current) {
                m_current->detach();
            }
            m_header.detach();
        }

        // Forgets every cached block; the header is read again on next use.
        void detach()
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.lockExclusive();
            m_cache.clear();
            m_current.reset();
            m_current_key = BlockKey{};
            m_size_class.reset();
            m_header.detach();
        }

        // Frees every index and data block (not the header).
        void destroyAllBlocks(progressive_mutex::scoped_lock &lock)
        {
            lock.lock();
            const std::uint64_t count = size();
            if (count == 0 || m_header->m_root == 0) {
                return;
            }
            struct Frame
            {
                std::uint64_t m_visited;
                std::int32_t m_level;
                AddressType m_address;
            };
            std::vector<Frame> stack{{0, std::int32_t(getLevelCount(count)) - 1, m_header->m_root}};
            std::unordered_set<AddressType> seen;
            std::vector<AddressType> gathered;
            std::uint64_t remaining = count;
            const std::uint64_t per_block = std::uint64_t(1) << m_item_shift;
            while (!stack.empty()) {
                Frame &frame = stack.back();
                if (frame.m_address == 0) {
                    stack.pop_back();
                    continue;
                }
                if (seen.insert(frame.m_address).second) {
                    gathered.push_back(frame.m_address);
                }
                if (frame.m_level > 0) {
                    if (frame.m_visited < (std::uint64_t(1) << m_index_shift)) {
                        BlockPtr index_block(getMemspace(), frame.m_address, indexBlockBytes());
                        const AddressType child = childAt(index_block, frame.m_visited);
                        ++frame.m_visited;
                        const std::int32_t level = frame.m_level - 1;
                        stack.push_back({0, level, child});
                    } else {
                        stack.pop_back();
                    }
                    continue;
                }
                if (remaining > per_block) {
                    remaining -= per_block;
                    stack.pop_back();
                    continue;
                }
                break;
            }
            // Cached handles of the blocks must not map them after they are gone.
            m_cache.clear();
            m_current.reset();
            for (AddressType address : gathered) {
                getMemspace().free(address);
            }
        }

        // Frees every block and the header; the vector becomes null.
        void destroy()
        {
            {
                progressive_mutex::scoped_lock lock(m_mutex);
                lock.lockExclusive();
                destroyAllBlocks(lock);
            }
            m_cache.clear();
            m_current.reset();
            m_current_key = BlockKey{};
            m_size_class.reset();
            m_header.destroy();
            m_header = v_object<o_bvector>();
        }

        // --- blocks (each with the caller's scoped lock, returned still held) ---

        // Makes data block b current and returns it.
        BlockPtr &getDataBlock(std::uint64_t b, progressive_mutex::scoped_lock &lock) const
        {
            lock.lock();
            // Sequential access stays in the current block: one shared hold, no lookup.
            if (m_current && m_current_key.m_level == 0 && m_current_key.m_index == std::int32_t(b)) [[likely]] {
                return *m_current;
            }
            return replaceDataBlock(b, lock);
        }

        // The rest of getDataBlock, entered with the hold taken and another block current.
        [[gnu::noinline]] BlockPtr &replaceDataBlock(std::uint64_t b, progressive_mutex::scoped_lock &lock) const
        {
            const BlockKey key{0, std::int32_t(b)};
            std::optional<AddressType> address;
            for (;;) {
                if (m_current && m_current_key == key) {
                    return *m_current;
                }
                if (!address) {
                    address = walkTo(0, b, getLevelCount(size()), lock);
                }
                if (lock.tryUpgrade()) {
                    break;
                }
                lock.lock();
            }
            if (m_current && m_current_key == key) {
                return *m_current;
            }
            const std::uint32_t c = sizeClass();
            if (m_current) {
                // The handle is reused: assigning drops the old block's mapping
                // (and its modified-list entry, as dropping the handle would).
                *m_current = BlockPtr(mptr(getMemspace(), *address));
            } else {
                m_current = BlockFactoryTable<T>::get()[c].open(mptr(getMemspace(), *address));
            }
            m_current->setSize(bvector::blockBytes(ITEM_SIZE, m_item_shift, c));
            m_current_key = key;
            return *m_current;
        }

        // The cached index block of `key`, added unmapped at `address` when absent.
        BlockPtr &findOrAddBlockEntry(AddressType address, const BlockKey &key,
                                      progressive_mutex::scoped_lock &lock) const
        {
            for (;;) {
                auto it = m_cache.find(key);
                if (it != m_cache.end()) {
                    return *it->second;
                }
                if (lock.tryUpgrade()) {
                    break;
                }
                lock.lock();
            }
            auto [it, inserted] =
                m_cache.emplace(key, std::make_shared<BlockPtr>(getMemspace(), address, indexBlockBytes()));
            return *it->second;
        }

        // The index block (k, j), k >= 1, opened or created (with the levels above
        // it) when it lies beyond the tree. Needs the exclusive hold.
        BlockPtr &getBlock(const BlockKey &key, progressive_mutex::scoped_lock &lock)
        {
            lock.lockExclusive();
            if (auto it = m_cache.find(key); it != m_cache.end()) {
                return *it->second;
            }
            const std::uint64_t count = size();
            const std::uint32_t levels = getLevelCount(count);
            const auto k = std::uint32_t(key.m_level);
            const auto j = std::uint64_t(std::uint32_t(key.m_index));
            const bool exists = count > 0 && k < levels && j <= ((count - 1) >> (k * m_index_shift + m_item_shift));
            const bool is_root = (exists && levels == k + 1 && j == 0) || count == 0 || k >= levels;
            std::shared_ptr<BlockPtr> block;
            if (exists) {
                AddressType address = m_header->m_root;
                if (!is_root) {
                    address = walkTo(k, j, levels, lock);
                }
                block = std::make_shared<BlockPtr>(getMemspace(), address, indexBlockBytes());
            } else {
                block = std::make_shared<BlockPtr>();
                block->create(getMemspace(), indexBlockBytes());
                if (is_root) {
                    setChild(*block, 0, m_header->m_root);
                    m_header.modify().m_root = block->getAddress();
                } else {
                    // The levels above are made (the root last) before anything is
                    // linked: a failure there leaves the tree as it was, and this
                    // block, linked nowhere, is freed.
                    BlockPtr *parent = nullptr;
                    try {
                        parent = &getBlock(BlockKey{key.m_level + 1, std::int32_t(j >> m_index_shift)}, lock);
                    } catch (...) {
                        block->free();
                        throw;
                    }
                    setChild(*parent, j & m_index_mask, block->getAddress());
                }
            }
            return *m_cache.emplace(key, std::move(block)).first->second;
        }

        // Frees index block `key` and, when that leaves its parent empty or the root
        // with a single child, the parent. `count` is the size before the shrink.
        void removeIndexBlock(const BlockKey &key, std::uint64_t count, progressive_mutex::scoped_lock &lock)
        {
            const std::uint32_t levels = getLevelCount(count);
            const auto k = std::uint32_t(key.m_level);
            const auto j = std::uint64_t(std::uint32_t(key.m_index));
            BlockPtr *block;
            if (auto it = m_cache.find(key); it != m_cache.end()) {
                block = it->second.get();
            } else {
                const AddressType address =
                    j == 0 && k + 1 == levels ? AddressType(m_header->m_root) : walkTo(k, j, levels, lock);
                block = &findOrAddBlockEntry(address, key, lock);
            }
            AddressType child = 0;
            if (j == 0) {
                child = childAt(*block, 0);
            }
            block->free();
            m_cache.erase(key);
            if (j == 0) {
                m_header.modify().m_root = child;
            } else if ((j & m_index_mask) == 0) {
                removeIndexBlock(BlockKey{key.m_level + 1, std::int32_t(j >> m_index_shift)}, count, lock);
            } else if ((j & m_index_mask) == 1 && levels == k + 2) {
                removeIndexBlock(BlockKey{key.m_level + 1, 0}, count, lock);
            }
        }

        const_iterator begin() const { return const_iterator(*this, 0); }
        const_iterator end() const { return const_iterator(*this, size()); }

        // Walks the items in index order; each iterator holds its own data block.
        class const_iterator
        {
        public:
            const_iterator() = default;
            const_iterator(const v_bvector &vector, std::uint64_t index) : m_vector(&vector), m_index(index)
            {
                m_size = vector.size();
                if (index < m_size) {
                    loadBlock();
                }
            }

            T operator*() const
            {
                T result;
                std::memcpy(static_cast<void *>(&result), m_item, ITEM_SIZE);
                return result;
            }
            std::uint64_t getIndex() const { return m_index; }

            const_iterator &operator++()
            {
                m_item += ITEM_SIZE;
                // The block's end is cut at the size: only leaving it can need another block.
                if (++m_index == m_end && m_index < m_size) {
                    loadBlock();
                }
                return *this;
            }
            bool operator==(const const_iterator &other) const { return m_index == other.m_index; }

            // Opens the data block of the current index into this iterator's own handle.
            void loadBlock()
            {
                // The handle lives apart from the iterator, so that the walk's fields
                // stay in registers between block loads.
                Loaded loaded = load(*m_vector, m_index, m_size);
                m_block = std::move(loaded.m_block);
                m_first = loaded.m_first;
                m_end = loaded.m_end;
                m_item = loaded.m_item;
            }

        private:
            struct Loaded
            {
                std::shared_ptr<BlockPtr> m_block;
                std::uint64_t m_first;
                std::uint64_t m_end;
                const std::byte *m_item;
            };

            [[gnu::noinline]] static Loaded load(const v_bvector &v, std::uint64_t index, std::uint64_t size)
            {
                AddressType address;
                {
                    progressive_mutex::scoped_lock lock(v.m_mutex);
                    lock.lock();
                    address = v.walkTo(0, index >> v.m_item_shift, v.getLevelCount(size), lock);
                }
                const std::uint32_t c = v.sizeClass();
                const auto [first, end] = v.getBlockRange(index);
                auto block = std::make_shared<BlockPtr>(v.getMemspace(), address,
                                                        bvector::blockBytes(ITEM_SIZE, v.m_item_shift, c));
                const std::byte *item = block->getData() + (index - first) * ITEM_SIZE;
                return Loaded{std::move(block), first, std::min(end, size), item};
            }

            const v_bvector *m_vector = nullptr;
            std::shared_ptr<BlockPtr> m_block;
            std::uint64_t m_first = 0;
            std::uint64_t m_end = 0;
            std::uint64_t m_index = 0;
            std::uint64_t m_size = 0;
            const std::byte *m_item = nullptr;
        };

    private:
        v_object<o_bvector> m_header;
        mutable progressive_mutex m_mutex;
        std::uint32_t m_item_shift = 0;
        std::uint64_t m_data_mask = 0;
        std::uint32_t m_index_shift = 0;
        std::uint64_t m_index_mask = 0;
        std::uint16_t m_flags = 0;
        mutable std::optional<std::uint32_t> m_size_class;
        mutable std::unordered_map<BlockKey, std::shared_ptr<BlockPtr>, bvector::BlockKeyHash> m_cache =
            makeCache();
        mutable BlockKey m_current_key;
        mutable std::unique_ptr<BlockPtr> m_current;

        static std::unordered_map<BlockKey, std::shared_ptr<BlockPtr>, bvector::BlockKeyHash> makeCache()
        {
            std::unordered_map<BlockKey, std::shared_ptr<BlockPtr>, bvector::BlockKeyHash> cache(8);
            cache.max_load_factor(1.0f);
            return cache;
        }

        static std::size_t headerAllocSize(std::uint64_t page_size, std::uint16_t flags)
        {
            return (flags & bvector::FULL_BLOCKS) ? std::max<std::size_t>(page_size, sizeof(o_bvector))
                                                  : sizeof(o_bvector);
        }

        void writeNewHeader(std::byte *bytes, std::uint64_t page_size, std::uint16_t flags)
        {
            o_bvector header;
            header.m_page_size = static_cast<std::uint32_t>(page_size);
            header.m_flags = flags;
            std::memcpy(bytes, &header, sizeof(header));
        }

        void open(const mptr &ptr, std::optional<std::size_t> record_size)
        {
            Memspace &memspace = *ptr.m_memspace;
            const std::size_t alloc_size = record_size ? *record_size : memspace.getAllocSize(ptr.m_address);
            BlockPtr probe(memspace, ptr.m_address, static_cast<std::uint32_t>(alloc_size));
            const std::byte *bytes = probe.getData();
            safe_buf_t buf(safe_buf_t::badAddressHandler(), bytes, bytes + alloc_size);
            buf.require(sizeof(o_bvector));
            const o_bvector header = buf.read<o_bvector>();
            if (header.m_flags & bvector::FULL_BLOCKS) {
                safe_buf_t(safe_buf_t::badAddressHandler(), bytes, bytes + alloc_size).require(header.m_page_size);
            }
            setGeometry(header.m_page_size, header.m_flags);
            reset();
            m_header = v_object<o_bvector>(ptr);
        }

        void setGeometry(std::uint64_t page_size, std::uint16_t flags)
        {
            const std::uint32_t s = bvector::blockShift(page_size, ITEM_SIZE);
            const std::uint32_t t = bvector::blockShift(page_size, sizeof(AddressType));
            if (s < 1 || s >= bvector::SIZE_CLASS_COUNT || t < 1) {
                THROWF(InternalException) << "v_bvector: page size " << page_size << " unusable for items of "
                                          << ITEM_SIZE << " bytes";
            }
            m_item_shift = s;
            m_data_mask = (std::uint64_t(1) << s) - 1;
            m_index_shift = t;
            m_index_mask = (std::uint64_t(1) << t) - 1;
            m_flags = flags;
        }

        void reset()
        {
            m_cache.clear();
            m_current.reset();
            m_current_key = BlockKey{};
            m_size_class.reset();
        }

        void takeFrom(v_bvector &other) noexcept
        {
            m_header = std::move(other.m_header);
            m_item_shift = other.m_item_shift;
            m_data_mask = other.m_data_mask;
            m_index_shift = other.m_index_shift;
            m_index_mask = other.m_index_mask;
            m_flags = other.m_flags;
            m_size_class = other.m_size_class;
            m_cache = std::move(other.m_cache);
            m_current_key = other.m_current_key;
            m_current = std::move(other.m_current);
            other.m_size_class.reset();
            other.m_cache.clear();
        }

        std::uint32_t indexBlockBytes() const { return std::uint32_t(8) << m_index_shift; }

        void setSize(std::uint64_t count) { m_header.modify().m_size = count; }

        static AddressType childAt(const BlockPtr &index_block, std::uint64_t slot)
        {
            AddressType address;
            std::memcpy(&address, index_block.getData() + 8 * slot, sizeof(address));
            return address;
        }

        static void setChild(BlockPtr &index_block, std::uint64_t slot, AddressType address)
        {
            std::memcpy(index_block.modify() + 8 * slot, &address, sizeof(address));
        }

        // The address of block (k, j) reached from the root of a tree of `levels` levels.
        AddressType walkTo(std::uint32_t k, std::uint64_t j, std::uint32_t levels,
                           progressive_mutex::scoped_lock &lock) const
        {
            AddressType address = m_header->m_root;
            if (levels == 0) {
                return address;
            }
            for (std::uint32_t m = levels - 1; m > k && m >= 1; --m) {
                BlockPtr &index_block =
                    findOrAddBlockEntry(address, BlockKey{std::int32_t(m), std::int32_t(j >> (m_index_shift * (m - k)))},
                                        lock);
                address = childAt(index_block, (j >> (m_index_shift * (m - 1 - k))) & m_index_mask);
            }
            return address;
        }

        // A new data block of class c for the items from `count` on.
        void addDataBlock(std::uint64_t count, std::uint32_t c)
        {
            std::unique_ptr<BlockPtr> block = BlockFactoryTable<T>::get()[c].create(getMemspace(), m_item_shift);
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.lockExclusive();
            const std::uint64_t b = count >> m_item_shift;
            if (getLevelCount(count + 1) < 2) {
                m_header.modify().m_root = block->getAddress();
            } else {
                // A failure to make the index blocks above leaves the tree as it
                // was; the new block, linked nowhere, is freed.
                BlockPtr *parent = nullptr;
                try {
                    parent = &getBlock(BlockKey{1, std::int32_t(b >> m_index_shift)}, lock);
                } catch (...) {
                    block->free();
                    throw;
                }
                setChild(*parent, b & m_index_mask, block->getAddress());
            }
            // The next write lands in it: keep it as the current block.
            m_current = std::move(block);
            m_current_key = BlockKey{0, std::int32_t(b)};
        }

        // Zero bytes in the m slots from `first` on, all in one data block.
        void zeroSlots(std::uint64_t first, std::uint64_t m)
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            BlockPtr &block = getDataBlock(first >> m_item_shift, lock);
            lock.unlock();
            std::memset(block.modify() + (first & m_data_mask) * ITEM_SIZE, 0, m * ITEM_SIZE);
        }
    };

    // Occurrences of `pattern` in a byte vector, overlapping ones included; the
    // empty pattern occurs size + 1 times.
    std::uint64_t countOccurrences(const v_bvector<std::byte> &vector, const std::byte *pattern, std::size_t length);
    std::uint64_t countOccurrences(const v_bvector<std::byte> &vector, const v_bvector<std::byte> &pattern);

    extern template class v_bvector<std::byte>;

}
