// BDevStorage: the storage of one prefix in one data file (layout in
// core/storage/DataFileLayout.hpp). Page versions live in the page store; the
// sparse and diff indexes that find them live in the DRAM space, kept in the DRAM
// stream; a second DRAM space (files with a page-store step of two blocks or more)
// holds the relative page index.
//
// Contract:
// - One writer per file (the inter-process lock of the read/write open); readers
//   in other processes follow its commits with beginRefresh / completeRefresh.
// - A commit (flush) becomes visible only once its DRAM change-log record is on
//   disk, which is written last, after a sync of everything it refers to. A crash
//   before that leaves the file at the previous state; the next writer's open drops
//   what the cut-short commit left in the change logs and the meta stream, and commits
//   that state anew. create() and copyTo() return with the file and its directory
//   entry synced.
// - Readers apply a commit whole or not at all: a refresh (and an open) fetches until
//   no newer commit completed after its fetch, and a failed read leaves the reader
//   where it was.
// - Pages are read as of any state up to getMaxStateNum; writes and diffs record
//   versions at the state the prefix works at (getMaxStateNum + 1) until flush.
// - Threads: read, findMutation and tryFindMutation may run at once (shared
//   lock); write, writeDiffs, flush, getStats and fetchDP_ChangeLogs are
//   exclusive. Refresh and close take no lock: the prefix calls them while no
//   page of the storage is in use.
// - Everything read from the file is checked before it sizes anything: a damaged
//   file fails with IOException, never with a crash or a hang. The open refuses a page
//   index that is not the one of the DRAM change log's last record (its state, every
//   DRAM chunk a committed record names, its items in order and count); a writer also
//   refuses a file that ends before its page store. Page images and diff blocks carry
//   no checksum: damage to them reads as wrong bytes.
// - Heuristics, named as such:
//   - Torn-block recovery: a change-log block that fails its checksum is read as an
//     older version of itself when exactly one cut at a chunk boundary (the version the
//     writer appended to) verifies. Two or more that verify leave the block absent.
//   - Damage to the block that ends the DRAM change log that takes back exactly the last
//     commit cannot be told from a crash during that commit: the file opens at the state
//     before. Two states or more back are refused.
//   - Readers read again a block caught in the middle of a rewrite, and load again a
//     DRAM space whose chunks the writer reused under them, only while a writer is at
//     work (WriterActivity: it holds the lock, or the file changed lately); for 2 s at
//     most. Otherwise they fail at once naming the damaged stream.
//   - A reader that keeps finding newer commits each time it looks fails with "the
//     writer commits faster than this reader follows" after 2000 fetches.
//   - A reader ignores completeApplyChanges' result: a false one means a fetched chunk
//     was a place the writer reused, and the fetch only ends once a look at the log
//     after it found no newer commit. A commit never writes over the places of the
//     versions the previous state uses (they are held out of the free places for the
//     whole flush, with the places the previous record names), so the newest version
//     of every page up to the fetched state was read whole.
// - The destructor releases without writing; close() is the orderly end.
#pragma once

#include "core/storage/BaseStorage.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/DataFileLayout.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/utils/InterProcessLock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vln
{

    class CFile;
    class InternalException;
    class DRAM_IOStream;
    class SparseIndexPair;
    class SparseIndex;
    class DiffIndex;
    class REL_IndexSpace;
    class Diff_IO;

    class BDevStorage : public BaseStorage
    {
    public:
        using TailFunction = std::function<std::uint64_t()>;

        // Opens an existing data file; see the class comment. NO_LOAD (read-only
        // only) opens without reading the streams.
        BDevStorage(const std::string &path, AccessType access_type, const LockFlags &lock_flags = LockFlags(),
                    std::optional<std::uint64_t> meta_io_step_size = std::nullopt, std::uint16_t flags = 0);
        ~BDevStorage() override;

        // Writes a new data file: the configuration page and the empty DRAM spaces
        // (state 0). Creating over an existing file fails; a half-written file is
        // left for the caller to remove.
        static void create(const std::string &path, std::optional<std::uint64_t> page_size,
                           std::uint32_t dram_page_size_hint,
                           std::optional<std::uint64_t> page_io_step_size = std::nullopt);

        // Reads and checks page 0 of the open file.
        void readConfig(o_prefix_config &config) const;

        void read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  FlagSet<AccessOptions> access, int *diff_count = nullptr) const override;
        void write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, const void *buffer) override;
        // Refuses (false) a page already written in full at the state, a page that
        // already has a diff at the state (a second one would be skipped by every
        // reader: the caller writes the page in full instead), and a page whose diff
        // chain is at max_diffs.
        bool writeDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, const void *page_image,
                        const std::vector<std::uint16_t> &diffs, std::uint32_t max_diffs) override;
        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override;
        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &mutation_state) const override;

        std::uint32_t getPageSize() const override;
        std::uint32_t getMaxStateNum() const override;
        std::uint32_t getDRAM_PageSize() const;

        bool flush(ProcessTimer *parent_timer = nullptr) override;
        void close() override;

        void getStats(StatsCallback callback) const override;

        bool beginRefresh() override;
        std::uint64_t completeRefresh(RefreshCallback callback) override;
        // completeRefresh when beginRefresh reports something new, else 0.
        std::uint64_t refresh(RefreshCallback callback);

        // The data file's modification time, in nanoseconds since the Unix epoch.
        std::uint64_t getLastUpdated() const override;

        void fetchDP_ChangeLogs(std::uint32_t first_state, std::optional<std::uint32_t> end_state,
                                ChangeLogCallback callback) const override;

        BDevStorage &asFile() override { return *this; }

        // Copies this storage's committed content into `destination`, a data file just
        // created with this file's page size and DRAM page size and an extension space,
        // open read/write. This storage must be open read-only (NO_LOAD will do); its
        // writer may go on committing meanwhile. The destination ends at the newest
        // state seen, synced to disk with its directory entry; it is closed next.
        void copyTo(BDevStorage &destination);

        // The file's first free address above every stream and the page store's
        // claimed space (given to the streams), and the same without the page store
        // (given to the page store).
        TailFunction getTailFunction() const;
        TailFunction getBlockIOTailFunction() const;

        const std::string &getPath() const;
        const o_prefix_config &getConfig() const { return m_config; }
        std::uint64_t getMetaStepSize() const;
        bool hasRelativeIndex() const;
        DP_ChangeLogStream &getPageChangeLog() { return *m_dp_changelog; }
        DRAM_ChangeLogStream &getDRAMChangeLog() { return *m_dram_changelog; }
        const SparseIndexPair &getIndexPair() const { return *m_index_pair; }

    private:
        std::unique_ptr<CFile> m_file;
        o_prefix_config m_config;
        std::unique_ptr<DRAM_ChangeLogStream> m_dram_changelog;
        std::unique_ptr<DP_ChangeLogStream> m_dp_changelog;
        std::unique_ptr<MetaIOStream> m_meta_io;
        std::unique_ptr<DRAM_IOStream> m_dram_io;
        std::unique_ptr<SparseIndexPair> m_index_pair;
        SparseIndex *m_sparse_index = nullptr;
        DiffIndex *m_diff_index = nullptr;
        std::unique_ptr<DRAM_ChangeLogStream> m_ext_dram_changelog;
        std::unique_ptr<DRAM_IOStream> m_ext_dram_io;
        std::unique_ptr<REL_IndexSpace> m_rel_space;
        std::unique_ptr<Diff_IO> m_page_io;
        bool m_refresh_pending = false;
        // Where a failed refresh left the change logs to be put back, when that failed too.
        struct RefreshPositions
        {
            StreamPos m_dram;
            StreamPos m_dp;
        };
        std::optional<RefreshPositions> m_refresh_restore;
        bool m_closed = false;
        mutable std::shared_mutex m_mutex;
        // Lookups in the relative index may reorganise a node: one at a time, also
        // under the shared lock.
        mutable std::mutex m_rel_mutex;
        // Diffs written since the page store last wrote out its diff blocks: a read
        // of one of them writes the blocks out first, since they are read from the file.
        mutable std::atomic<bool> m_diffs_pending = false;
        mutable std::mutex m_pending_mutex;

        bool isReadOnly() const { return getAccessType() == AccessType::read_only; }
        // (Re)creates the DRAM streams and change logs with the indexes they hold, loaded
        // from the file unless `no_load`.
        void loadDRAMSpaces(bool no_load);
        std::uint64_t computeTail(bool with_page_store) const;
        void openPageStore();
        // Puts the page change log just past the record of the state (or the last one
        // before it), starting from the newest sound checkpoint of the meta stream, and
        // returns that record's state (0 = none). A writer also drops whatever both
        // streams hold beyond the state: what a commit cut short by a crash left there.
        std::uint32_t positionLogs(std::uint32_t state_num);
        // Whether the checkpoint's position holds the page change-log record of its state.
        bool startsRecordOf(const MetaIOStream::Checkpoint &checkpoint) const;
        // Puts the page change log at the newest sound checkpoint at or below the state,
        // or at its start.
        void seekPageChangeLog(std::uint32_t state_num) const;
        // Reads the page change log on from where it stands up to the record of the state:
        // leaves it just past the last record at or below the state (its last change log)
        // and returns that record's state (0 = none read). `beyond` tells whether a record
        // past the state followed.
        std::uint32_t readPageChangeLogUpTo(std::uint32_t state_num, bool &beyond);
        // Readers: leaves the page change log just past the record of the state and
        // returns the state of the last record before that point (0 = none).
        std::uint32_t alignPageChangeLog(std::uint32_t state_num);
        void readPage(std::uint64_t page_num, std::uint32_t state_num, std::byte *out,
                      FlagSet<AccessOptions> access, int *diff_count) const;
        void writeOutPendingDiffs() const;
        // An index structure read from the file that turns out broken is a damaged file.
        void throwDamaged(const InternalException &e) const;
        std::uint64_t toAbsolute(std::uint64_t storage_page) const;
        std::uint64_t toStored(std::uint64_t absolute_page, bool opens_new_step);
        void assertWritable(const char *operation) const;
        // Readers: puts the change logs back where a failed refresh began, when that is
        // still owed.
        void restoreRefreshPositions();
        // Readers: the pages the page change log names from the current position up to
        // the record of `max_state`, with their states.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> readChangedPages(std::uint32_t max_state);
        // Readers: applies the relative index's changes up to the newest state on disk.
        void refreshRelativeIndex();
        // Readers: fetches the DRAM change logs' new records and the chunks they list,
        // the relative index's up to the main one's state, until no commit completed
        // after the fetch; `state` is that of what was fetched before. Returns the state
        // reached (none when nothing was ever fetched); the chunks wait to be applied.
        std::optional<std::uint32_t> fetchSettled(std::optional<std::uint32_t> state);
    };

}
