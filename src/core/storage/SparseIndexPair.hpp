// SparseIndexPair: the two page indexes of a data file, kept together in its
// DRAM space: the sparse index (full page images) and the diff index (page
// diffs), and the list of logical pages written since the last commit, which
// both indexes feed on every insert and which a commit drains into the page
// change log.
//
// Layout in the DRAM space: the sparse index's head is the space's first
// allocation; its header (offset 64) holds the address of the diff index's
// head, which is how an opened pair finds its diff index.
//
// Contract:
// - The DRAM space must outlive the pair. The pair owns both indexes and the
//   changed-page list; the indexes point back at the list, so the pair is
//   neither copied nor moved.
// - getMaxStateNum and getNextStoragePage combine the two indexes: a state or
//   a storage page recorded by either counts.
// - writeChangeLog writes one page change-log record (pages sorted, in runs,
//   without repeats) and empties the list only once the record was appended;
//   with nothing written since the last commit it writes nothing, since a
//   page change-log record always lists at least one page.
// - Not thread-safe as a whole: each index serialises its own lookups, but
//   inserts (which append to the shared list), writeChangeLog, refresh and
//   detach must run under the storage's exclusive lock.
#pragma once

#include "core/dram/DRAM_Pair.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/DiffIndex.hpp"
#include "core/storage/SparseIndex.hpp"
#include "core/vspace/v_object.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vln
{

    class SparseIndexPair
    {
    public:
        // Creates both indexes empty in the DRAM space (the sparse index first, so
        // that its head is the space's first allocation) and links them.
        SparseIndexPair(new_instance_t, const DRAM_Pair &pair);
        // Opens the pair that create left in the DRAM space. With NO_LOAD in
        // flags both indexes are null and every lookup finds nothing.
        SparseIndexPair(const DRAM_Pair &pair, AccessType access_type, std::uint16_t flags = 0);

        SparseIndexPair(const SparseIndexPair &) = delete;
        SparseIndexPair &operator=(const SparseIndexPair &) = delete;

        SparseIndex &getSparseIndex() { return m_sparse_index; }
        const SparseIndex &getSparseIndex() const { return m_sparse_index; }
        DiffIndex &getDiffIndex() { return m_diff_index; }
        const DiffIndex &getDiffIndex() const { return m_diff_index; }

        // The largest state either index recorded; 0 for new indexes.
        std::uint32_t getMaxStateNum() const;
        // One past the largest storage page either index recorded; none while
        // neither holds anything.
        std::optional<std::uint64_t> getNextStoragePage() const;

        // After new DRAM chunks were applied (readers): map both heads again and
        // reload their cached header fields.
        void refresh();
        // Drops the mapped heads, so that their next use maps them again (after
        // every commit).
        void detach();

        // Entries of the changed-page list, repeats included.
        std::size_t size() const { return m_changed_pages.size(); }
        const std::vector<std::uint64_t> &getChangedPages() const { return m_changed_pages; }
        // Items of the sparse index plus items of the diff index.
        std::uint64_t getItemCount() const;

        // Appends the commit's page change-log record: the changed pages as runs,
        // state getMaxStateNum, and the given end storage page; then empties the
        // list. Returns false, writing nothing, when the list is empty. When the
        // append fails the list is kept.
        bool writeChangeLog(DP_ChangeLogStream &stream, std::uint64_t end_storage_page);

    private:
        // Declared first: both indexes receive its address.
        std::vector<std::uint64_t> m_changed_pages;
        SparseIndex m_sparse_index;
        DiffIndex m_diff_index;
    };

}
