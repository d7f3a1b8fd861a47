#include "core/storage/PageVersionReader.hpp"

namespace vln
{

    namespace
    {
        // findUpper answers absence with the all-zero item. A real entry never
        // has storage page 0 (that slot holds no data), so page 0 is told apart.
        bool isEntryOf(const DI_Item &item, std::uint64_t page_num)
        {
            return item.pageNum() == page_num &&
                   !(item.stateNum() == 0 && item.storagePageNum() == 0 && item.deltaSize() == 0);
        }

        // The entry holding the page's first diff at or above `from`, when it
        // starts at or below `upto`.
        bool findEntry(const DiffIndex &diff_index, std::uint64_t page_num, std::uint32_t from, std::uint32_t upto,
                       DI_Item &entry)
        {
            entry = diff_index.findUpper(page_num, from);
            return isEntryOf(entry, page_num) && entry.stateNum() <= upto;
        }
    }

    PageVersionReader::DiffWalk::DiffWalk(const DiffIndex &diff_index, std::uint64_t page_num, const DI_Item *entry)
        : m_diff_index(diff_index), m_page_num(page_num)
    {
        if (entry) {
            load(*entry);
        }
    }

    void PageVersionReader::DiffWalk::load(const DI_Item &item)
    {
        m_item = item;
        m_deltas = DI_DeltaIterator(m_item);
        m_base_pending = true;
        m_done = false;
    }

    bool PageVersionReader::DiffWalk::pull(std::uint32_t &state_num, std::uint64_t &storage_page_num)
    {
        if (m_base_pending) {
            m_base_pending = false;
            state_num = m_item.stateNum();
            storage_page_num = m_item.storagePageNum();
            return true;
        }
        return m_deltas.next(state_num, storage_page_num);
    }

    bool PageVersionReader::DiffWalk::next(std::uint32_t after, std::uint32_t upto, std::uint32_t &state_num,
                                           std::uint64_t &storage_page_num)
    {
        while (!m_done) {
            std::uint32_t state;
            std::uint64_t storage_page;
            while (pull(state, storage_page)) {
                if (state > upto) {
                    m_done = true;
                    return false;
                }
                if (state > after) {
                    state_num = state;
                    storage_page_num = storage_page;
                    return true;
                }
            }
            // This entry is used up: the next one holds the first diff after `after`.
            DI_Item entry;
            if (after >= upto || !findEntry(m_diff_index, m_page_num, after + 1, upto, entry) ||
                entry.stateNum() == m_item.stateNum()) {
                // The same entry again would yield nothing new (only a corrupt
                // index gets here); walking it once more would never end.
                m_done = true;
                return false;
            }
            load(entry);
        }
        return false;
    }

    PageVersionReader::PageVersionReader(const SparseIndex &sparse_index, const DiffIndex &diff_index,
                                         std::uint64_t page_num, std::uint32_t state_num)
        : m_page_num(page_num), m_state_num(state_num), m_full(sparse_index.lookup(page_num, state_num)),
          m_diff_index(diff_index),
          m_has_entry(findEntry(diff_index, page_num,
                                // Without a full image, or with one at the very state, the
                                // diffs are looked at from the start; otherwise from just
                                // after the image.
                                m_full.stateNum() == 0 || m_full.stateNum() == state_num ? 1 : m_full.stateNum() + 1,
                                state_num, m_first_entry)),
          m_walk(diff_index, page_num, m_has_entry ? &m_first_entry : nullptr),
          m_valid(m_full.stateNum() != 0 || m_has_entry)
    {
    }

    bool PageVersionReader::nextDiff(std::uint32_t &state_num, std::uint64_t &storage_page_num)
    {
        if (!m_walk.next(m_last_state, m_state_num, state_num, storage_page_num)) {
            return false;
        }
        m_last_state = state_num;
        return true;
    }

    bool PageVersionReader::canAddDiff(std::uint32_t max_diffs) const { return countDiffs(max_diffs, false); }

    bool PageVersionReader::canAddDiffAtState(std::uint32_t max_diffs) const { return countDiffs(max_diffs, true); }

    bool PageVersionReader::countDiffs(std::uint32_t max_diffs, bool refuse_at_state) const
    {
        if (max_diffs == 0) {
            return false;
        }
        DiffWalk walk(m_diff_index, m_page_num, m_has_entry ? &m_first_entry : nullptr);
        std::uint32_t last = 0;
        std::uint32_t count = 0;
        std::uint32_t state;
        std::uint64_t storage_page;
        while (walk.next(last, m_state_num, state, storage_page)) {
            last = state;
            if (++count >= max_diffs || (refuse_at_state && state == m_state_num && state != 0)) {
                return false;
            }
        }
        return true;
    }

}
