// DiffIndex: where the diffs of a logical page, written at states after its
// full image, lie in the page store. One item describes a base version and up
// to a few further versions of the same page packed as small deltas, so a page
// changed at many consecutive states costs a few bytes per version.
//
// Items (DI_Item, 40 bytes, packed):
//    0 u64 logical page
//    8 u32 base state
//   12 u64 base storage page: where the diff for (page, base state) begins
//   20 u8  L: delta bytes in use, 0 to 19
//   21 19 bytes of delta entries, L used, the rest zero
// A delta entry is a packed u32 (state - base state) followed by a packed u64
// (storage page - base storage page, modulo 2^64), in the order added.
// Compressed in a node (DI_CompressedItem, 32 bytes): bytes 0-11 are the
// SI_CompressedItem of (page, base state, base storage page), bytes 12-31 are
// bytes 20-39 of the item. Order and block header as in the sparse index.
//
// Contract (beyond SparseIndexBase's):
// - insert adds a version to the page's latest item while its delta bytes
//   have room, else starts a new item; the header's next storage page covers
//   the continuation page of a diff that runs on into the next page.
// - Storage pages of 2^40 or more are refused with InputException "storage
//   page number <n> is too large" before any change, for deltas too.
// - Lookups report absence with 0 or the all-zero item; delta bytes that do
//   not decode raise IOException.
#pragma once

#include "core/storage/SparseIndexBase.hpp"

#include <cstddef>
#include <cstdint>

namespace vln
{

#pragma pack(push, 1)
    struct DI_Item : SI_Item
    {
        static constexpr std::size_t DELTA_CAPACITY = 19;

        std::uint8_t m_delta_size = 0;
        std::byte m_deltas[DELTA_CAPACITY] = {};

        DI_Item() = default;
        DI_Item(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num = 0)
            : SI_Item(page_num, state_num, storage_page_num)
        {
        }

        std::size_t deltaSize() const { return m_delta_size; }
        const std::byte *deltaBytes() const { return m_deltas; }
    };

    struct DI_CompressedItem : SI_CompressedItem
    {
        std::uint8_t m_delta_size = 0;
        std::byte m_deltas[DI_Item::DELTA_CAPACITY] = {};

        DI_CompressedItem() = default;
        DI_CompressedItem(std::uint32_t block_header, const DI_Item &item);

        DI_Item uncompress(std::uint32_t block_header) const;
        static DI_CompressedItem makeSearchKey(std::uint32_t block_header, const SI_Item &key);
    };
#pragma pack(pop)

    static_assert(sizeof(DI_Item) == 40 && sizeof(DI_CompressedItem) == 32);

    // The further versions of one DI_Item, which the caller keeps alive. A
    // default-constructed or reset iterator yields nothing.
    class DI_DeltaIterator
    {
    public:
        DI_DeltaIterator() = default;
        // Throws IOException when the item claims more delta bytes than it has.
        explicit DI_DeltaIterator(const DI_Item &item);

        // The next version's state; false when none is left.
        bool next(std::uint32_t &state_num);
        bool next(std::uint32_t &state_num, std::uint64_t &storage_page_num);
        void reset();
        bool isReset() const { return m_next == nullptr; }

    private:
        std::uint32_t m_base_state = 0;
        std::uint64_t m_base_storage_page = 0;
        const std::byte *m_next = nullptr;
        const std::byte *m_end = nullptr;
    };

    class DiffIndex : public SparseIndexBase<DI_Item, DI_CompressedItem>
    {
    public:
        using SparseIndexBase::SparseIndexBase;

        // The diff of the page at the state begins at the storage page;
        // `continues` tells that it runs on into the following page.
        void insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num,
                    bool continues = false);

        // What a writer about to add a diff of a page at state S learns from one
        // lookup: whether the page's diffs from the entry a reader starts at (the one
        // holding its first diff at or above `from`) up to S leave room for one more
        // (fewer than max_diffs - 1 of them, none at S), and the page's last item,
        // which the diff extends. Not known when that lookup cannot see every item it
        // needs (they may span two nodes, or look damaged): the caller then walks the
        // diffs one entry at a time, as a reader does.
        struct DiffPlan
        {
            bool m_known = false;
            bool m_allowed = false;
            DI_Item m_last;
            Tree::Location m_last_at;
        };
        DiffPlan planDiff(std::uint64_t page_num, std::uint32_t from, std::uint32_t state_num,
                          std::uint32_t max_diffs) const;
        // insert of a diff that planDiff allowed, with no index change in between.
        void insert(DiffPlan &plan, std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num,
                    bool continues = false);
        // The largest state not above state_num with a version of the page, or 0.
        std::uint32_t findLower(std::uint64_t page_num, std::uint32_t state_num) const;
        // The item holding the page's first version at or above state_num, or
        // the all-zero item.
        DI_Item findUpper(std::uint64_t page_num, std::uint32_t state_num) const;

    private:
        // Adds the delta to the page's item at `location` when it has room; the caller
        // holds the mutex.
        bool appendDelta(Tree::Location &location, const DI_Item &item, std::uint64_t page_num,
                         std::uint32_t state_num, std::uint64_t storage_page_num, bool continues);
        void insertItem(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num,
                        bool continues);
    };

}
