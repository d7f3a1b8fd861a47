// SparseIndexBase: what the sparse index and the diff index share: a
// compressed lookup tree of page versions in a DRAM space, keyed by (logical
// page, state), with a header that records the next free storage page and the
// largest state the index has seen, and a feed of changed logical pages for
// the page change log.
//
// Items (SI_Item, 20 bytes, packed):
//    0 u64 logical page    8 u32 state    12 u64 storage page
// Ordered by (logical page, state); the storage page takes no part.
// Compressed in a node (SI_CompressedItem, 12 bytes):
//    0 u64 bits 40-63 logical page & 0xFFFFFF, bits 8-39 state,
//          bits 0-7 storage page >> 32
//    8 u32 storage page & 0xFFFFFFFF
// against the node's block header, the u32 logical page >> 24. So storage
// pages stay below 2^40 and logical pages below 2^56; both are refused with
// InputException before anything changes.
//
// Tree header (o_sparse_index_header, 54 bytes at offset 50 of the head record):
//   50 u16 reserved, 0
//   52 u64 next storage page: one more than the largest recorded
//   60 u32 largest state recorded
//   64 u64 the diff index's head address (sparse index only; 0 otherwise)
//   72 4 x u64 reserved, 0
//
// Contract:
// - Each index builds its own Memspace over the shared DRAM_Pair; the DRAM
//   space must outlive the index.
// - The cached next storage page and largest state only grow, and only by
//   inserts; refresh reloads them from the header.
// - Thread-safe: every operation takes the index's mutex, because a lookup on
//   a read/write index may reorganise the node it visits, and the DRAM space
//   itself is not safe for concurrent use. The storage may therefore let
//   several readers look up at once under its shared lock.
// - A null index (opened with NO_LOAD) answers every lookup with not found and
//   must not be inserted into.
#pragma once

#include "core/dram/DRAMSpace.hpp"
#include "core/dram/DRAM_Pair.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/Memspace.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/storage/SGB_CompressedLookupTree.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace vln
{

#pragma pack(push, 1)
    struct SI_Item
    {
        std::uint64_t m_page_num = 0;
        std::uint32_t m_state_num = 0;
        std::uint64_t m_storage_page_num = 0;

        SI_Item() = default;
        SI_Item(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num = 0)
            : m_page_num(page_num), m_state_num(state_num), m_storage_page_num(storage_page_num)
        {
        }

        // By value: the fields are unaligned.
        std::uint64_t pageNum() const { return m_page_num; }
        std::uint32_t stateNum() const { return m_state_num; }
        std::uint64_t storagePageNum() const { return m_storage_page_num; }
    };

    struct SI_CompressedItem
    {
        static constexpr std::uint64_t MAX_STORAGE_PAGE = (std::uint64_t(1) << 40) - 1;
        static constexpr std::uint64_t MAX_PAGE_NUM = (std::uint64_t(1) << 56) - 1;

        std::uint64_t m_key = 0;
        std::uint32_t m_low = 0;

        SI_CompressedItem() = default;
        // Throws InputException for a storage page of 2^40 or more and for a
        // logical page of 2^56 or more (its high bits would not fit the block header).
        SI_CompressedItem(std::uint32_t block_header, const SI_Item &item);

        SI_Item uncompress(std::uint32_t block_header) const;
        static std::uint32_t makeBlockHeader(const SI_Item &item)
        {
            return static_cast<std::uint32_t>(item.pageNum() >> 24);
        }
        // (page, state) with storage bits 0.
        static SI_CompressedItem makeSearchKey(std::uint32_t block_header, const SI_Item &key);

        std::uint64_t key() const { return m_key; }
        // The part that orders: the storage bits masked off.
        std::uint64_t orderKey() const { return m_key & ~std::uint64_t(0xFF); }
    };

    struct o_sparse_index_header
    {
        std::uint16_t m_reserved = 0;
        std::uint64_t m_next_storage_page = 0;
        std::uint32_t m_max_state_num = 0;
        std::uint64_t m_diff_index_address = 0;
        std::uint64_t m_reserved_words[4] = {};
    };
#pragma pack(pop)

    static_assert(sizeof(SI_Item) == 20 && sizeof(SI_CompressedItem) == 12 && sizeof(o_sparse_index_header) == 54);

    // The orders look only at the leading (logical page, state) fields, so they
    // serve the diff index's items too.
    struct SI_ItemCompT
    {
        bool operator()(const SI_Item &a, const SI_Item &b) const
        {
            return a.pageNum() != b.pageNum() ? a.pageNum() < b.pageNum() : a.stateNum() < b.stateNum();
        }
    };
    struct SI_CompressedItemCompT
    {
        bool operator()(const SI_CompressedItem &a, const SI_CompressedItem &b) const
        {
            return a.orderKey() < b.orderKey();
        }
    };
    struct SI_ItemEqualT
    {
        bool operator()(const SI_Item &a, const SI_Item &b) const
        {
            return a.pageNum() == b.pageNum() && a.stateNum() == b.stateNum();
        }
    };
    struct SI_CompressedItemEqualT
    {
        bool operator()(const SI_CompressedItem &a, const SI_CompressedItem &b) const
        {
            return a.orderKey() == b.orderKey();
        }
    };

    template <typename ItemT, typename CompressedItemT> class SparseIndexBase
    {
    public:
        using BlockHeader = std::uint32_t;
        using o_sparse_index_header = vln::o_sparse_index_header;
        using Tree = SGB_CompressedLookupTree<ItemT, CompressedItemT, BlockHeader, SI_ItemCompT, SI_CompressedItemCompT,
                                              SI_ItemEqualT, SI_CompressedItemEqualT, o_sparse_index_header,
                                              unsigned short, AddressType>;

        // Creates an empty index in the DRAM space (read/write); its head is the
        // next allocation of the DRAM space.
        SparseIndexBase(new_instance_t, const DRAM_Pair &pair, std::vector<std::uint64_t> *changed_pages = nullptr)
            : m_pair(pair), m_memspace(DRAMSpace::create(pair)), m_access_type(AccessType::read_write),
              m_tree(new_instance, m_memspace, nodeSize(m_memspace)), m_changed_pages(changed_pages)
        {
            loadCached();
        }

        // Opens an existing index. Head address 0 is the DRAM space's first
        // allocation; with NO_LOAD in flags the index is null.
        SparseIndexBase(const DRAM_Pair &pair, AccessType access_type, AddressType head,
                        std::vector<std::uint64_t> *changed_pages = nullptr, std::uint16_t flags = 0)
            : m_pair(pair), m_memspace(DRAMSpace::create(pair)), m_access_type(access_type),
              m_tree(openTree(m_memspace, pair, access_type, head, flags)), m_changed_pages(changed_pages)
        {
            loadCached();
        }

        SparseIndexBase(const SparseIndexBase &) = delete;
        SparseIndexBase &operator=(const SparseIndexBase &) = delete;

        AddressType getAddress() const { return m_tree.getAddress(); }
        bool isNull() const { return m_tree.isNull(); }
        AccessType getAccessType() const { return m_access_type; }
        Memspace &getMemspace() { return m_memspace; }

        // None while the index holds no item.
        std::optional<std::uint64_t> getNextStoragePage() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_tree.empty()) {
                return std::nullopt;
            }
            return m_next_storage_page;
        }

        std::uint32_t getMaxStateNum() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_max_state_num;
        }

        std::uint64_t size() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_tree.size();
        }

        // After the DRAM space was updated from the file: map the head again and
        // reload the cached header fields.
        void refresh()
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_tree.detach();
            loadCached();
        }

        void detach()
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_tree.detach();
        }

        // Every item in order (for checks and dumps); the index must not change meanwhile.
        std::vector<ItemT> items() const
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            std::vector<ItemT> result;
            for (auto it = m_tree.begin(); !it.isEnd(); ++it) {
                result.push_back(*it);
            }
            return result;
        }

        const Tree &getTree() const { return m_tree; }

    protected:
        DRAM_Pair m_pair;
        Memspace m_memspace;
        AccessType m_access_type;
        Tree m_tree;
        std::uint64_t m_next_storage_page = 0;
        std::uint32_t m_max_state_num = 0;
        std::vector<std::uint64_t> *m_changed_pages = nullptr;
        mutable std::mutex m_mutex;

        // Records a version of page p at state s that occupies storage page m.
        // Caller holds the mutex.
        void bookkeep(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num)
        {
            raiseNextStoragePage(storage_page_num + 1);
            if (state_num > m_max_state_num) {
                m_max_state_num = state_num;
                m_tree.modifyTreeHeader()->m_max_state_num = state_num;
            }
            if (m_changed_pages) {
                m_changed_pages->push_back(page_num);
            }
        }

        // Never lowers it. Caller holds the mutex.
        void raiseNextStoragePage(std::uint64_t next)
        {
            if (next > m_next_storage_page) {
                m_next_storage_page = next;
                m_tree.modifyTreeHeader()->m_next_storage_page = next;
            }
        }

    private:
        static std::uint16_t nodeSize(const Memspace &memspace)
        {
            // Node sizes are u16 fields: only the low 16 bits of the page size count.
            return static_cast<std::uint16_t>(memspace.getPageSize());
        }

        static Tree openTree(Memspace &memspace, const DRAM_Pair &pair, AccessType access_type, AddressType head,
                             std::uint16_t flags)
        {
            if (flags & BaseStorage::NO_LOAD) {
                return Tree();
            }
            if (head == 0) {
                head = pair.m_allocator->getFirstAddress();
            }
            return Tree(memspace, head, nodeSize(memspace), access_type);
        }

        void loadCached()
        {
            if (m_tree.isNull()) {
                m_next_storage_page = 0;
                m_max_state_num = 0;
                return;
            }
            const o_sparse_index_header *header = m_tree.getTreeHeader();
            m_next_storage_page = header->m_next_storage_page;
            m_max_state_num = header->m_max_state_num;
        }
    };

}
