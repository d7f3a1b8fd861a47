// PageVersionReader: which stored versions make up one logical page as it was
// at one state: the latest full image at or below the state (or none: the page
// starts as zeros), then every diff above the image's state and not above the
// requested one, in ascending state order.
//
// Reading a page: if isEmpty, the page has no version at that state; else
// start from the full image (zeros when its storage page is 0), set the last
// state to the image's state, and apply every diff nextDiff yields, in order.
//
// Contract:
// - Lives for one lookup; the indexes must outlive it and must not change
//   meanwhile (the storage holds its lock across the lookup).
// - Never throws for absence; a corrupt index raises the index's own error.
// - Every walk makes progress or ends, also over a corrupt diff index (an
//   entry that yields nothing new ends the walk instead of being fetched again).
// - canAddDiff and canAddDiffAtState do not move the nextDiff position.
// - Not thread-safe; each thread builds its own reader.
#pragma once

#include "core/storage/DiffIndex.hpp"
#include "core/storage/SparseIndex.hpp"

#include <cstdint>

namespace vln
{

    class PageVersionReader
    {
    public:
        PageVersionReader(const SparseIndex &sparse_index, const DiffIndex &diff_index, std::uint64_t page_num,
                          std::uint32_t state_num);

        PageVersionReader(const PageVersionReader &) = delete;
        PageVersionReader &operator=(const PageVersionReader &) = delete;

        // True when the page has no version at or before the state.
        bool isEmpty() const { return !m_valid; }

        // The full image found: its state (0 = none) and storage page (0 = the
        // page starts as zeros).
        std::uint32_t getFullImageState() const { return m_full.stateNum(); }
        std::uint64_t getFullImageStoragePage() const { return m_full.storagePageNum(); }

        // Diffs at or below the last state are not reported; normally set to the
        // full image's state before walking the diffs. 0 after construction.
        void setLastState(std::uint32_t state_num) { m_last_state = state_num; }
        std::uint32_t getLastState() const { return m_last_state; }

        // The next diff, in ascending state order, above the last state and at or
        // below the requested state; moves the last state to it.
        bool nextDiff(std::uint32_t &state_num, std::uint64_t &storage_page_num);

        // Whether one more diff may be stored for the page at the requested state:
        // false when max_diffs is 0 or when max_diffs diffs already count towards
        // it. Counted are the diffs from the entry found at construction up to the
        // requested state, including that entry's diffs at or below the full
        // image's state.
        bool canAddDiff(std::uint32_t max_diffs) const;
        // canAddDiff, and false as well when the page has a diff at the requested state
        // already: what a diff write asks, in one walk.
        bool canAddDiffAtState(std::uint32_t max_diffs) const;

    private:
        // Walks the diffs up to the requested state: false once max_diffs are counted,
        // or, with `refuse_at_state`, at a diff of that very state.
        bool countDiffs(std::uint32_t max_diffs, bool refuse_at_state) const;

        // Walks the diff versions of one page, entry by entry, in ascending state
        // order. Holds an iterator into its own item: not copied.
        class DiffWalk
        {
        public:
            DiffWalk(const DiffIndex &diff_index, std::uint64_t page_num, const DI_Item *entry);
            DiffWalk(const DiffWalk &) = delete;
            DiffWalk &operator=(const DiffWalk &) = delete;

            // The next version with state in (after, upto]; false when none is
            // left. Versions come in ascending order, so one above `upto` ends the walk.
            bool next(std::uint32_t after, std::uint32_t upto, std::uint32_t &state_num,
                      std::uint64_t &storage_page_num);

        private:
            const DiffIndex &m_diff_index;
            std::uint64_t m_page_num;
            DI_Item m_item;
            DI_DeltaIterator m_deltas;
            bool m_base_pending = false;
            bool m_done = true;

            void load(const DI_Item &item);
            // The current entry's next version: the base first, then the deltas.
            bool pull(std::uint32_t &state_num, std::uint64_t &storage_page_num);
        };

        std::uint64_t m_page_num;
        std::uint32_t m_state_num;
        std::uint32_t m_last_state = 0;
        SI_Item m_full;
        const DiffIndex &m_diff_index;
        // The entry positioned at construction, when there is one at or below the state.
        DI_Item m_first_entry;
        bool m_has_entry = false;
        DiffWalk m_walk;
        bool m_valid = false;
    };

}
