/*
 * Binds a sparse index and a diff index that both append to one changed-page list, and merges
 * their answers: the larger state and next storage page, and the summed item count. Creation
 * writes the diff index's address into the sparse index's header, and opening reads it back to
 * find the diff index.
 */
#include "core/storage/SparseIndexPair.hpp"

#include <algorithm>

namespace vln
{

    SparseIndexPair::SparseIndexPair(new_instance_t, const DRAM_Pair &pair)
        : m_sparse_index(new_instance, pair, &m_changed_pages), m_diff_index(new_instance, pair, &m_changed_pages)
    {
        // Needed because the diff index is built after the sparse index; without it, an opened
        // pair would get a zero address and no diff index.
        m_sparse_index.setDiffIndexAddress(m_diff_index.getAddress());
    }

    // Member order makes the sparse index open first, so its header is readable when the diff
    // index's initializer asks for the address.
    SparseIndexPair::SparseIndexPair(const DRAM_Pair &pair, AccessType access_type, std::uint16_t flags)
        : m_sparse_index(pair, access_type, 0, &m_changed_pages, flags),
          // A null sparse index reports address 0, and the diff index is null too
          // under the same flags.
          m_diff_index(pair, access_type, m_sparse_index.getDiffIndexAddress(), &m_changed_pages, flags)
    {
    }

    std::uint32_t SparseIndexPair::getMaxStateNum() const
    {
        return std::max(m_sparse_index.getMaxStateNum(), m_diff_index.getMaxStateNum());
    }

    std::optional<std::uint64_t> SparseIndexPair::getNextStoragePage() const
    {
        const auto sparse = m_sparse_index.getNextStoragePage();
        const auto diff = m_diff_index.getNextStoragePage();
        // An index with nothing recorded gives none and the other's answer stands: sparse none and
        // diff 7 give 7, sparse 12 and diff 7 give 12.
        if (!sparse) {
            return diff;
        }
        if (!diff) {
            return sparse;
        }
        return std::max(*sparse, *diff);
    }

    void SparseIndexPair::refresh()
    {
        m_sparse_index.refresh();
        m_diff_index.refresh();
    }

    void SparseIndexPair::detach()
    {
        m_sparse_index.detach();
        m_diff_index.detach();
    }

    std::uint64_t SparseIndexPair::getItemCount() const
    {
        return m_sparse_index.size() + m_diff_index.size();
    }

    bool SparseIndexPair::writeChangeLog(DP_ChangeLogStream &stream, std::uint64_t end_storage_page)
    {
        // Nothing was written since the last commit, so no record is appended.
        if (m_changed_pages.empty()) {
            return false;
        }
        stream.appendChangeLog(ChangeLogData::fromPages(m_changed_pages), getMaxStateNum(), end_storage_page);
        // Cleared only after the append returns, so if the append throws, the pages stay listed
        // for the next attempt.
        m_changed_pages.clear();
        return true;
    }

}
