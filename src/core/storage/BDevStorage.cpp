#include "core/storage/BDevStorage.hpp"

#include "core/dram/DRAM_Prefix.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogReader.hpp"
#include "core/storage/DRAM_IOStream.hpp"
#include "core/storage/DiffIndex.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/storage/PageVersionReader.hpp"
#include "core/storage/REL_IndexSpace.hpp"
#include "core/storage/SparseIndex.hpp"
#include "core/storage/SparseIndexPair.hpp"
#include "core/storage/WriterActivity.hpp"
#include "core/storage/copy_prefix.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/v_object.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace vln
{

    namespace
    {
        constexpr std::uint64_t BASE = o_prefix_config::CONFIG_PAGE_SIZE;
        // How often (1 ms apart) a reader reads a page change-log block again that it
        // caught in the middle of the writer's rewrite.
        constexpr int PAGE_LOG_RETRIES = 2000;
        // How many fetches a reader makes, to catch the writer between two commits,
        // before it gives up for now.
        constexpr int LOAD_RETRIES = 2000;

        // The configuration's fields are packed: they go to constructors that take
        // references as copies, never bound in place.
        template <typename T> T byValue(T value) { return value; }

        // Readers: whether the writer may have committed again since the change log was
        // last read. A block of the log caught in the middle of its rewrite leaves that
        // open, and counts as a yes.
        bool logMovedOn(DRAM_ChangeLogStream &log)
        {
            return log.refresh() || log.refreshMetUnverifiedBlock();
        }

        // Readers: a block of the log that does not verify was caught mid-rewrite while a
        // writer is at work, and is damage otherwise. Waits for the file to change, or
        // says which it is.
        void waitForWriter(std::optional<WriterActivity> &activity, DRAM_ChangeLogStream &log,
                           const std::string &path, const char *log_name)
        {
            if (!activity) {
                activity.emplace(path);
            }
            if (!activity->waitForChange()) {
                if (activity->timedOut()) {
                    THROWF(IOException) << "BDevStorage: the writer commits faster than this reader follows: "
                                        << path;
                }
                THROWF(IOException) << "BDevStorage: damaged " << log_name << ": a block at "
                                    << log.getCurrentBlockAddress() << " or after it does not verify in " << path;
            }
        }

        // Readers: fetches the records appended to the log since it was last read, and
        // the chunks they list, until a look at the log after a fetch finds nothing newer.
        // A commit never writes over a version that the previous state still uses, but
        // the one after it may: so when no commit completed after the fetch, the newest
        // version of every page up to the state fetched was read whole. (Older versions
        // may have been read over; they never win against the newest.) Returns the state
        // of the last record fetched, if any; the chunks wait in the stream to be applied.
        std::optional<std::uint32_t> fetchOneSettled(DRAM_IOStream &io, DRAM_ChangeLogStream &log,
                                                     const std::string &path, const char *log_name)
        {
            std::optional<std::uint32_t> state;
            std::optional<WriterActivity> activity;
            for (int attempt = 0; logMovedOn(log); ++attempt) {
                if (attempt == LOAD_RETRIES) {
                    THROWF(IOException) << "BDevStorage: the writer commits faster than this reader follows: "
                                        << path;
                }
                if (const auto fetched = io.beginApplyChanges(log)) {
                    state = fetched;
                } else {
                    waitForWriter(activity, log, path, log_name);
                }
            }
            return state;
        }

        // Reads a change log on from where it stands up to the record of the state:
        // leaves it just past the last record at or below the state (its last change log)
        // and returns that record's state (0 = none read). `beyond` tells whether a record
        // past the state followed.
        template <typename Log> std::uint32_t readLogUpTo(Log &log, std::uint32_t state_num, bool &beyond)
        {
            std::uint32_t last_state = 0;
            StreamPos last_start{};
            beyond = false;
            for (;;) {
                const StreamPos start = log.getStreamPos();
                const auto *record = log.readChangeLog();
                if (!record) {
                    break;
                }
                if (record->stateNum() > state_num) {
                    beyond = true;
                    log.setStreamPos(start.m_address, start.m_stream_pos);
                    break;
                }
                last_state = record->stateNum();
                last_start = start;
            }
            if (beyond && last_state != 0) {
                // Read the last record kept again: it is the last change log from here on.
                log.setStreamPos(last_start.m_address, last_start.m_stream_pos);
                log.readChangeLog();
            }
            return last_state;
        }

        // Links that lead among the first blocks of the streams, or between blocks, are
        // damage: nothing is ever linked there.
        void boundLinks(BlockIOStream *stream, const o_prefix_config &config)
        {
            if (stream) {
                stream->setLinkBounds(BASE, config.fixedEnd());
            }
        }

        // Walks every item of a page index once: a damaged DRAM page can leave a tree that
        // no check of a single node sees (a node of another page, or an older version of
        // one), but its items then fall out of order, out of count or past the index's
        // own bounds.
        template <typename Index>
        void verifyIndex(const Index &index, const char *name, std::uint32_t max_state,
                         std::optional<std::uint64_t> next_storage_page, const std::string &path)
        {
            const auto &tree = index.getTree();
            const std::uint64_t count = tree.size();
            std::uint64_t seen = 0;
            std::optional<std::pair<std::uint64_t, std::uint32_t>> previous;
            for (auto it = tree.begin(); !it.isEnd(); ++it) {
                const auto item = *it;
                const std::pair<std::uint64_t, std::uint32_t> key{item.pageNum(), item.stateNum()};
                if (++seen > count || (previous && !(*previous < key)) || item.stateNum() > max_state ||
                    (next_storage_page && item.storagePageNum() >= *next_storage_page)) {
                    THROWF(IOException) << "Corrupt page index: the " << name << " does not hold together at page "
                                        << item.pageNum() << ", state " << item.stateNum() << ", in " << path;
                }
                previous = key;
            }
            if (seen != count) {
                THROWF(IOException) << "Corrupt page index: the " << name << " holds " << seen << " of its " << count
                                    << " items, in " << path;
            }
        }

        // The relative page index must hold together as the page indexes do: runs in
        // ascending relative and absolute order that do not overlap in the file (the
        // end position a flush numbered may be where the next run starts: one page),
        // every one inside the page store, the last reaching no further than the file
        // does up to the next relative page. A forged run would send pages past the
        // file's end.
        void verifyRelIndex(const REL_Index &index, std::optional<std::uint64_t> next_relative,
                            std::uint64_t file_pages, const std::string &path)
        {
            const std::uint64_t count = index.size();
            std::uint64_t seen = 0;
            std::optional<REL_Item> previous;
            const auto refuse = [&](const REL_Item &item) {
                THROWF(IOException) << "Corrupt page index: the relative page index does not hold together at "
                                    << "relative page " << item.m_relative_page << " (absolute "
                                    << item.m_absolute_page << "), in " << path;
            };
            for (auto it = index.begin(); !it.isEnd(); ++it) {
                const REL_Item item = *it;
                if (++seen > count || item.m_absolute_page == 0 ||
                    item.m_absolute_page > file_pages) {
                    refuse(item);
                }
                if (previous && (item.m_relative_page <= previous->m_relative_page ||
                                 item.m_absolute_page - previous->m_absolute_page + 1 <
                                     item.m_relative_page - previous->m_relative_page ||
                                 item.m_absolute_page <= previous->m_absolute_page)) {
                    refuse(item);
                }
                previous = item;
            }
            if (seen != count) {
                THROWF(IOException) << "Corrupt page index: the relative page index holds " << seen << " of its "
                                    << count << " items, in " << path;
            }
            if (previous && next_relative && *next_relative > previous->m_relative_page &&
                *next_relative - previous->m_relative_page > file_pages - previous->m_absolute_page) {
                refuse(*previous);
            }
        }

        // A writer's streams are always at their end; a reader's may not be, and a
        // reader never takes new blocks, so its unfinished streams do not count.
        void raiseToTail(std::uint64_t &result, const BlockIOStream *stream, bool read_only)
        {
            if (stream && (stream->isEOS() || !read_only)) {
                result = std::max(result, stream->tail());
            }
        }
    }

    void BDevStorage::create(const std::string &path, std::optional<std::uint64_t> page_size,
                             std::uint32_t dram_page_size_hint, std::optional<std::uint64_t> page_io_step_size)
    {
        const o_prefix_config config = o_prefix_config::make(page_size, dram_page_size_hint, page_io_step_size);
        std::vector<char> page(BASE);
        config.toPage(reinterpret_cast<std::byte *>(page.data()));
        CFile::create(path, page);

        CFile file(path, AccessType::read_write, LockFlags());
        std::unique_ptr<DRAM_ChangeLogStream> changelog, ext_changelog;
        std::unique_ptr<DRAM_IOStream> dram_io, ext_dram_io;
        auto tail = [&] {
            std::uint64_t result = config.fixedEnd();
            for (const BlockIOStream *stream : std::initializer_list<const BlockIOStream *>{
                     changelog.get(), dram_io.get(), ext_changelog.get(), ext_dram_io.get()}) {
                raiseToTail(result, stream, false);
            }
            return result;
        };
        const std::uint32_t block_size = config.m_block_size;
        changelog =
            std::make_unique<DRAM_ChangeLogStream>(file, byValue(config.m_dram_changelog_offset), block_size, tail);
        dram_io = std::make_unique<DRAM_IOStream>(file, byValue(config.m_dram_io_offset), block_size, tail,
                                                  AccessType::read_write, byValue(config.m_dram_page_size));
        if (config.hasExtension()) {
            ext_changelog =
                std::make_unique<DRAM_ChangeLogStream>(file, byValue(config.m_ext_dram_changelog_offset),
                                                       block_size, tail);
            ext_dram_io = std::make_unique<DRAM_IOStream>(file, byValue(config.m_ext_dram_io_offset), block_size, tail,
                                                          AccessType::read_write, byValue(config.m_ext_dram_page_size));
        }

        SparseIndexPair index_pair(new_instance, dram_io->getDRAM_Pair());
        dram_io->flushUpdates(index_pair.getMaxStateNum(), *changelog);
        changelog->flush(true);
        index_pair.detach();

        if (ext_dram_io) {
            REL_IndexSpace rel_space(new_instance, ext_dram_io->getDRAM_Pair());
            rel_space.flush();
            ext_dram_io->flushUpdates(0, *ext_changelog);
            ext_changelog->flush(true);
        }
        // Closed only now: the blocks of every stream count for the tail until the
        // last one is written.
        if (ext_dram_io) {
            ext_dram_io->close();
            ext_changelog->close();
        }
        dram_io->close();
        changelog->close();
        // A power loss right after create must not leave a file that cannot open, nor
        // lose its directory entry.
        file.fsync();
        file.close();
        CFile::syncDirectoryOf(path);
    }

    BDevStorage::BDevStorage(const std::string &path, AccessType access_type, const LockFlags &lock_flags,
                             std::optional<std::uint64_t> meta_io_step_size, std::uint16_t flags)
        : BaseStorage(access_type, flags)
    {
        const bool no_load = (flags & NO_LOAD) != 0;
        // Refused before the file is touched: a writer's open would take the lock.
        if (no_load && access_type == AccessType::read_write) {
            THROWF(IOException) << "Cannot open prefix in READ_WRITE mode with NO_LOAD option";
        }
        m_file = std::make_unique<CFile>(path, access_type, lock_flags);
        readConfig(m_config);

        const std::uint32_t block_size = m_config.m_block_size;
        const TailFunction tail = getTailFunction();
        m_dp_changelog = std::make_unique<DP_ChangeLogStream>(*m_file, byValue(m_config.m_dp_changelog_offset),
                                                              block_size, tail, access_type);
        m_meta_io = std::make_unique<MetaIOStream>(
            *m_file, std::vector<BlockIOStream *>{m_dp_changelog.get()}, byValue(m_config.m_meta_io_offset),
            block_size, tail, access_type, false, meta_io_step_size.value_or(MetaIOStream::DEFAULT_STEP_SIZE));
        boundLinks(m_dp_changelog.get(), m_config);
        boundLinks(m_meta_io.get(), m_config);
        if (isReadOnly() && !no_load) {
            // A reader's load races the writer's commits: a chunk that a record it read
            // names may be reused under it once the writer is two commits further. That
            // is loaded again while a writer is at work; it is damage otherwise.
            std::optional<WriterActivity> activity;
            for (;;) {
                try {
                    try {
                        loadDRAMSpaces(false);
                    } catch (const InternalException &e) {
                        throwDamaged(e);
                        throw;
                    }
                    break;
                } catch (const IOException &) {
                    if (!activity) {
                        activity.emplace(*m_file);
                    }
                    if (!activity->waitForChange()) {
                        throw;
                    }
                }
            }
        } else {
            try {
                loadDRAMSpaces(no_load);
            } catch (const InternalException &e) {
                throwDamaged(e);
                throw;
            }
        }
        std::uint32_t last_dp_state = 0;
        if (!no_load) {
            // Before anything asks for the tail: a writer's streams stand at their ends
            // from here on.
            last_dp_state = positionLogs(getMaxStateNum());
        }

        try {
            openPageStore();
        } catch (const InternalException &e) {
            throwDamaged(e);
            throw;
        }
        m_refresh_pending = false;

        if (!isReadOnly()) {
            // The page change log's and the meta stream's first blocks exist from the
            // writer's first open on, so that readers find empty streams there.
            m_dp_changelog->flush(true);
            m_meta_io->flush(true);
        }
        if (no_load) {
            return;
        }
        if (isReadOnly()) {
            if (beginRefresh()) {
                completeRefresh({});
            }
            last_dp_state = alignPageChangeLog(getMaxStateNum());
            // The record of the state was synced before the state's DRAM record: a log that
            // ends before it was caught while the writer rewrote its block, or is damaged.
            // Read again while a writer is at work.
            std::optional<WriterActivity> activity;
            for (int attempt = 0; last_dp_state < getMaxStateNum() && attempt < PAGE_LOG_RETRIES; ++attempt) {
                if (!activity) {
                    activity.emplace(*m_file);
                }
                if (!activity->waitForChange()) {
                    break;
                }
                m_dp_changelog->refresh();
                last_dp_state = alignPageChangeLog(getMaxStateNum());
            }
        }
        if (last_dp_state != 0 && last_dp_state < getMaxStateNum()) {
            THROWF(IOException) << "Inconsistent state: DRAM state number " << getMaxStateNum()
                                << " exceeds DP changelog state number " << last_dp_state;
        }
    }

    BDevStorage::~BDevStorage() = default;

    void BDevStorage::loadDRAMSpaces(bool no_load)
    {
        const AccessType access_type = getAccessType();
        const std::uint32_t block_size = m_config.m_block_size;
        const TailFunction tail = getTailFunction();
        m_dram_changelog = std::make_unique<DRAM_ChangeLogStream>(*m_file, byValue(m_config.m_dram_changelog_offset),
                                                                  block_size, tail, access_type);
        m_dram_io = std::make_unique<DRAM_IOStream>(*m_file, byValue(m_config.m_dram_io_offset), block_size, tail,
                                                    access_type, byValue(m_config.m_dram_page_size));
        boundLinks(m_dram_changelog.get(), m_config);
        boundLinks(m_dram_io.get(), m_config);
        // A reader's state: that of the main DRAM change log's last record. The relative
        // index is loaded as of that state too, never past it.
        std::optional<std::uint32_t> loaded;
        if (!no_load) {
            m_dram_io->load(*m_dram_changelog);
            if (const o_dram_change_log *last = m_dram_changelog->getLastChangeLog()) {
                loaded = last->stateNum();
            }
        }
        if (m_config.hasExtension()) {
            m_ext_dram_changelog = std::make_unique<DRAM_ChangeLogStream>(
                *m_file, byValue(m_config.m_ext_dram_changelog_offset), block_size, tail, access_type);
            m_ext_dram_io =
                std::make_unique<DRAM_IOStream>(*m_file, byValue(m_config.m_ext_dram_io_offset), block_size, tail,
                                                access_type, byValue(m_config.m_ext_dram_page_size));
            boundLinks(m_ext_dram_changelog.get(), m_config);
            boundLinks(m_ext_dram_io.get(), m_config);
        }
        if (isReadOnly()) {
            if (m_ext_dram_io) {
                // Without a record read (its block caught mid-rewrite), as of the first state:
                // the catch-up below takes both on from there. Only records up to that state
                // vouch for their chunks (unknown under NO_LOAD).
                const auto limit = no_load ? std::optional<std::uint32_t>() : loaded.value_or(0);
                m_ext_dram_io->load(*m_ext_dram_changelog, limit, limit, !no_load);
            }
            if (no_load) {
                // Only the relative index is loaded; it follows its own log.
                if (m_ext_dram_io) {
                    const auto state = fetchOneSettled(*m_ext_dram_io, *m_ext_dram_changelog, m_file->getPath(),
                                                       "relative index's DRAM change log");
                    if (state) {
                        m_ext_dram_io->completeApplyChanges(*state);
                    }
                }
            } else if (const auto state = fetchSettled(loaded)) {
                // The loads raced the writer's commits, as a fetch does.
                m_dram_io->completeApplyChanges(*state);
                if (m_ext_dram_io) {
                    m_ext_dram_io->completeApplyChanges(*state);
                }
            }
        }
        m_index_pair = std::make_unique<SparseIndexPair>(m_dram_io->getDRAM_Pair(), access_type, getFlags());
        m_sparse_index = &m_index_pair->getSparseIndex();
        m_diff_index = &m_index_pair->getDiffIndex();
        if (!no_load) {
            // The index is that of the last committed state, or the file is damaged: a
            // writer must not commit on top of another one.
            const o_dram_change_log *last = m_dram_changelog->getLastChangeLog();
            if (last && last->stateNum() != m_index_pair->getMaxStateNum()) {
                THROWF(IOException) << "Corrupt page index: state " << m_index_pair->getMaxStateNum()
                                    << ", but the DRAM change log's last state is " << last->stateNum() << ", in "
                                    << m_file->getPath();
            }
            const auto next_storage_page = m_index_pair->getNextStoragePage();
            verifyIndex(*m_sparse_index, "sparse index", m_index_pair->getMaxStateNum(), next_storage_page,
                        m_file->getPath());
            verifyIndex(*m_diff_index, "diff index", m_index_pair->getMaxStateNum(), next_storage_page,
                        m_file->getPath());
        }
        if (m_ext_dram_io) {
            if (!isReadOnly()) {
                // The relative index's record of a state is written before the state's
                // DRAM record: only records up to the main space's state vouch for their
                // chunks (unknown under NO_LOAD), and records past it are of a commit that
                // died. It is committed anew, and readers must not take the old record for
                // the new.
                const std::uint32_t limit = getMaxStateNum();
                m_ext_dram_io->load(*m_ext_dram_changelog, limit, limit, !no_load);
                m_ext_dram_changelog->rewind();
                bool beyond = false;
                readLogUpTo(*m_ext_dram_changelog, limit, beyond);
                if (beyond) {
                    m_ext_dram_changelog->truncate();
                    m_ext_dram_changelog->flush(true);
                }
            }
            m_rel_space = std::make_unique<REL_IndexSpace>(m_ext_dram_io->getDRAM_Pair(), access_type);
            if (!no_load && m_rel_space->hasIndex()) {
                const std::uint64_t file_size = m_file->size();
                const std::uint64_t file_pages = file_size > BASE ? (file_size - BASE) / m_config.m_page_size : 0;
                verifyRelIndex(m_rel_space->getIndex(), m_index_pair->getNextStoragePage(), file_pages,
                               m_file->getPath());
            }
        } else {
            m_rel_space = std::make_unique<REL_IndexSpace>();
        }
    }

    std::optional<std::uint32_t> BDevStorage::fetchSettled(std::optional<std::uint32_t> state)
    {
        std::optional<WriterActivity> activity;
        for (int attempt = 0;; ++attempt) {
            // The relative index's record of a state is written before the state's own
            // record, so every one up to the state fetched is in the file; it must be read
            // whole, or the main index would name relative pages that this one cannot
            // place yet. A later one stays unread: its commit may never complete, and the
            // writer that takes over then writes another record of that state in its place.
            bool ext_whole = true;
            if (m_ext_dram_io && state) {
                m_ext_dram_changelog->refresh();
                bool later = false;
                m_ext_dram_io->beginApplyChanges(*m_ext_dram_changelog, *state, &later);
                // Having met a block that did not verify (caught mid-rewrite), the log may
                // hold more of the state than was read.
                ext_whole = later || !m_ext_dram_changelog->refreshMetUnverifiedBlock();
            }
            if (ext_whole && !logMovedOn(*m_dram_changelog)) {
                return state;
            }
            if (attempt == LOAD_RETRIES) {
                if (!ext_whole) {
                    THROWF(IOException) << "BDevStorage: the relative page index's change log stays unreadable: "
                                        << m_file->getPath();
                }
                THROWF(IOException) << "BDevStorage: the writer commits faster than this reader follows: "
                                    << m_file->getPath();
            }
            if (const auto fetched = m_dram_io->beginApplyChanges(*m_dram_changelog)) {
                state = fetched;
            } else if (ext_whole) {
                waitForWriter(activity, *m_dram_changelog, m_file->getPath(), "DRAM change log");
            } else {
                waitForWriter(activity, *m_ext_dram_changelog, m_file->getPath(), "relative index's DRAM change log");
            }
        }
    }

    void BDevStorage::readConfig(o_prefix_config &config) const
    {
        std::vector<std::byte> page(BASE, std::byte(0));
        const std::uint64_t size = std::min<std::uint64_t>(m_file->size(), BASE);
        if (size > 0) {
            m_file->read(0, size, page.data());
        }
        config = o_prefix_config::validate(page.data(), page.size(), m_file->getPath());
    }

    void BDevStorage::openPageStore()
    {
        const std::uint64_t page_size = m_config.m_page_size;
        const std::uint64_t block_size = m_config.m_block_size;
        const std::uint64_t pages_per_block = block_size / page_size;
        std::optional<std::uint64_t> next;
        if (getFlags() & NO_LOAD) {
            next = m_file->size() > BASE ? (m_file->size() - BASE) / page_size : 0;
        } else if (auto stored = m_index_pair->getNextStoragePage()) {
            next = toAbsolute(*stored);
        }
        std::uint64_t start = 0;
        std::uint32_t used = 0;
        PageStepAccess access;
        if (next) {
            const bool full = *next % pages_per_block == 0;
            used = static_cast<std::uint32_t>(full ? pages_per_block : *next % pages_per_block);
            start = *next * page_size / block_size * block_size + BASE;
            if (full) {
                start -= std::min(start, block_size);
            }
            access.m_initialized = false;
        }
        if (next && !isReadOnly() && BASE + *next * page_size > m_file->size()) {
            // Every page up to the recorded end was on disk before the state it belongs to
            // was committed: the file lost its end. A writer would append past the hole,
            // and the lost pages would read as zeros from then on.
            THROWF(IOException) << "BDevStorage: the data file ends at " << m_file->size()
                                << " before its page store, which reaches " << BASE + *next * page_size << ": "
                                << m_file->getPath();
        }
        if (!next || start < m_config.fixedEnd()) {
            if (next && !(getFlags() & NO_LOAD)) {
                // Page data never lies among the first blocks of the streams.
                THROWF(IOException) << "Corrupt page index: next storage page " << *next << " in "
                                    << m_file->getPath();
            }
            start = computeTail(false);
            used = 0;
            access = PageStepAccess{};
        }
        m_page_io = std::make_unique<Diff_IO>(BASE, *m_file, byValue(m_config.m_page_size),
                                              byValue(m_config.m_block_size), start, used,
                                              byValue(m_config.m_page_io_step), getBlockIOTailFunction(), access);
    }

    void BDevStorage::seekPageChangeLog(std::uint32_t state_num) const
    {
        std::vector<char> meta;
        const o_meta_log *found = m_meta_io->findMetaLog(state_num, meta);
        if (found && found->count() > 0) {
            const MetaIOStream::Checkpoint checkpoint{found->stateNum(), {found->item(0)}, {}};
            if (startsRecordOf(checkpoint)) {
                const StreamPos pos = checkpoint.m_items[0];
                m_dp_changelog->setStreamPos(pos.m_address, pos.m_stream_pos);
                return;
            }
        }
        m_dp_changelog->rewind();
    }

    bool BDevStorage::startsRecordOf(const MetaIOStream::Checkpoint &checkpoint) const
    {
        if (checkpoint.m_items.empty()) {
            return false;
        }
        const StreamPos pos = checkpoint.m_items[0];
        try {
            m_dp_changelog->setStreamPos(pos.m_address, pos.m_stream_pos);
            const o_dp_change_log *record = m_dp_changelog->readChangeLog();
            return record && record->stateNum() == checkpoint.m_state_num;
        } catch (const AbstractException &) {
            // A position that leads nowhere: the checkpoint is not one to start from.
            return false;
        }
    }

    std::uint32_t BDevStorage::positionLogs(std::uint32_t state_num)
    {
        DP_ChangeLogStream &log = *m_dp_changelog;
        MetaIOStream &meta = *m_meta_io;
        // A checkpoint is written just before the record of its state, so a sound one
        // points at that record. Ones that do not (torn by a power loss, or of a commit
        // that never completed) and everything after them are not used.
        const std::vector<MetaIOStream::Checkpoint> checkpoints = meta.readCheckpoints();
        const bool meta_whole = meta.isEOS();
        std::size_t kept = 0;
        while (kept < checkpoints.size() && checkpoints[kept].m_state_num <= state_num &&
               startsRecordOf(checkpoints[kept])) {
            ++kept;
        }
        if (kept > 0) {
            const StreamPos pos = checkpoints[kept - 1].m_items[0];
            log.setStreamPos(pos.m_address, pos.m_stream_pos);
        } else {
            log.rewind();
        }
        bool beyond = false;
        const std::uint32_t last_state = readPageChangeLogUpTo(state_num, beyond);
        if (!isReadOnly()) {
            // Records of a commit that a crash cut short: the state is committed again,
            // and readers must not take the old record for the new one.
            if (beyond) {
                log.truncate();
                log.flush(true);
            }
            if (kept < checkpoints.size() || !meta_whole) {
                if (kept > 0) {
                    const StreamPos end = checkpoints[kept - 1].m_end;
                    meta.setStreamPos(end.m_address, end.m_stream_pos);
                } else {
                    meta.rewind();
                }
                meta.truncate();
                meta.flush(true);
            }
        }
        return last_state;
    }

    std::uint32_t BDevStorage::readPageChangeLogUpTo(std::uint32_t state_num, bool &beyond)
    {
        return readLogUpTo(*m_dp_changelog, state_num, beyond);
    }

    std::uint32_t BDevStorage::alignPageChangeLog(std::uint32_t state_num)
    {
        DP_ChangeLogStream &log = *m_dp_changelog;
        const o_dp_change_log *last = log.getLastChangeLog();
        std::uint32_t last_state = last ? last->stateNum() : 0;
        if (last_state > state_num) {
            // The writer's page change-log record of a commit that was not yet complete
            // was read: go back, so that the next refresh reports its pages.
            seekPageChangeLog(state_num);
            last_state = 0;
        }
        if (last_state == state_num) {
            return last_state;
        }
        log.refresh();
        bool beyond = false;
        const std::uint32_t read = readPageChangeLogUpTo(state_num, beyond);
        return read != 0 ? read : last_state;
    }

    std::uint64_t BDevStorage::computeTail(bool with_page_store) const
    {
        const bool read_only = isReadOnly();
        std::uint64_t result = m_config.fixedEnd();
        for (const BlockIOStream *stream :
             std::initializer_list<const BlockIOStream *>{m_meta_io.get(), m_dram_io.get(), m_dram_changelog.get(),
                                                          m_dp_changelog.get(), m_ext_dram_io.get(),
                                                          m_ext_dram_changelog.get()}) {
            raiseToTail(result, stream, read_only);
        }
        if (with_page_store && m_page_io) {
            result = std::max(result, m_page_io->getReservedEnd());
        }
        return result;
    }

    BDevStorage::TailFunction BDevStorage::getTailFunction() const
    {
        return [this] { return computeTail(true); };
    }

    BDevStorage::TailFunction BDevStorage::getBlockIOTailFunction() const
    {
        return [this] { return computeTail(false); };
    }

    const std::string &BDevStorage::getPath() const { return m_file->getPath(); }

    std::uint64_t BDevStorage::getMetaStepSize() const { return m_meta_io->getStepSize(); }

    bool BDevStorage::hasRelativeIndex() const { return m_rel_space->hasIndex(); }

    std::uint64_t BDevStorage::toAbsolute(std::uint64_t storage_page) const
    {
        if (!m_rel_space->hasIndex()) {
            return storage_page;
        }
        std::lock_guard<std::mutex> guard(m_rel_mutex);
        return m_rel_space->getIndex().getAbsolute(storage_page);
    }

    std::uint64_t BDevStorage::toStored(std::uint64_t absolute_page, bool opens_new_step)
    {
        if (!m_rel_space->hasIndex()) {
            return absolute_page;
        }
        std::lock_guard<std::mutex> guard(m_rel_mutex);
        return m_rel_space->getIndex().assignRelative(absolute_page, opens_new_step);
    }

    void BDevStorage::assertWritable(const char *operation) const
    {
        if (isReadOnly()) {
            THROWF(IOException) << "BDevStorage::" << operation << " error: read-only stream";
        }
    }

    void BDevStorage::writeOutPendingDiffs() const
    {
        if (!m_diffs_pending.load(std::memory_order_acquire)) {
            return;
        }
        std::lock_guard<std::mutex> guard(m_pending_mutex);
        if (m_diffs_pending.load(std::memory_order_relaxed)) {
            m_page_io->flush();
            m_diffs_pending.store(false, std::memory_order_release);
        }
    }

    void BDevStorage::read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                           FlagSet<AccessOptions> access, int *diff_count) const
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        if (access[AccessOptions::write] && isReadOnly()) {
            THROWF(IOException) << "BDevStorage::read: invalid write fiag to access read-only resource";
        }
        if (diff_count) {
            *diff_count = 0;
        }
        const std::uint64_t page_size = m_config.m_page_size;
        const std::uint64_t first = address / page_size;
        const std::uint64_t count = size / page_size;
        auto *out = static_cast<std::byte *>(buffer);
        try {
            for (std::uint64_t i = 0; i < count; ++i) {
                readPage(first + i, state_num, out + i * page_size, access, diff_count);
            }
        } catch (const InternalException &e) {
            throwDamaged(e);
            throw;
        }
    }

    void BDevStorage::throwDamaged(const InternalException &e) const
    {
        std::string message = e.getMessage();
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        THROWF(IOException) << "BDevStorage: damaged data file " << m_file->getPath() << ": " << message;
    }

    void BDevStorage::readPage(std::uint64_t page_num, std::uint32_t state_num, std::byte *out,
                               FlagSet<AccessOptions> access, int *diff_count) const
    {
        const std::uint32_t page_size = m_config.m_page_size;
        PageVersionReader reader(*m_sparse_index, *m_diff_index, page_num, state_num);
        if (reader.isEmpty()) {
            if (access[AccessOptions::read]) {
                THROWF(IOException) << "BDevStorage::read: page not found: " << page_num << ", state: " << state_num;
            }
            std::memset(out, 0, page_size);
            return;
        }
        const std::uint64_t full_page = reader.getFullImageStoragePage();
        if (full_page == 0) {
            std::memset(out, 0, page_size);
        } else {
            m_page_io->read(toAbsolute(full_page), out);
        }
        reader.setLastState(reader.getFullImageState());
        std::uint32_t diff_state = 0;
        std::uint64_t diff_page = 0;
        while (reader.nextDiff(diff_state, diff_page)) {
            writeOutPendingDiffs();
            m_page_io->applyFrom(toAbsolute(diff_page), out, {page_num, diff_state});
            if (diff_count) {
                ++*diff_count;
            }
        }
    }

    void BDevStorage::write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, const void *buffer)
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        assertWritable("write");
        const std::uint64_t page_size = m_config.m_page_size;
        const std::uint64_t first = address / page_size;
        const std::uint64_t count = size / page_size;
        const auto *data = static_cast<const std::byte *>(buffer);
        for (std::uint64_t i = 0; i < count; ++i, data += page_size) {
            const std::uint64_t page_num = first + i;
            const auto existing = m_sparse_index->lower_equal_bound(page_num, state_num);
            if (existing && existing->pageNum() == page_num && existing->stateNum() == state_num && state_num != 0) {
                // Written twice in one state: one storage page, overwritten.
                m_page_io->write(toAbsolute(existing->storagePageNum()), data);
            } else {
                bool opens_new_step = false;
                const std::uint64_t absolute = m_page_io->append(data, &opens_new_step);
                m_sparse_index->insert(page_num, state_num, toStored(absolute, opens_new_step));
            }
            // Full-page writes write out every pending diff block first.
            m_diffs_pending.store(false, std::memory_order_release);
        }
    }

    bool BDevStorage::writeDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t,
                                 const void *page_image, const std::vector<std::uint16_t> &diffs,
                                 std::uint32_t max_diffs)
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        assertWritable("writeDiffs");
        const std::uint64_t page_num = address / m_config.m_page_size;
        const std::uint32_t full_state = m_sparse_index->lookup(page_num, state_num).stateNum();
        if (full_state == state_num) {
            return false;
        }
        // Refused when the diffs a reader would apply after the full image leave no room,
        // or when the page has a diff at this state already. One lookup of the diff index
        // usually tells, and finds the item the diff extends; where it cannot, the
        // diffs are walked as a reader walks them.
        DiffIndex::DiffPlan plan = m_diff_index->planDiff(page_num, full_state == 0 ? 1 : full_state + 1,
                                                          state_num, max_diffs);
        if (plan.m_known ? !plan.m_allowed
                         : !PageVersionReader(*m_sparse_index, *m_diff_index, page_num, state_num)
                                .canAddDiffAtState(max_diffs)) {
            return false;
        }
        bool opens_new_step = false;
        const auto [absolute, continues] =
            m_page_io->appendDiff(page_image, {page_num, state_num}, diffs, &opens_new_step);
        const std::uint64_t stored = toStored(absolute, opens_new_step);
        if (plan.m_known) {
            m_diff_index->insert(plan, page_num, state_num, stored, continues);
        } else {
            m_diff_index->insert(page_num, state_num, stored, continues);
        }
        m_diffs_pending.store(true, std::memory_order_release);
        return true;
    }

    bool BDevStorage::tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                                      std::uint32_t &mutation_state) const
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        std::uint32_t diff_state = 0;
        std::uint32_t full_state = 0;
        try {
            diff_state = m_diff_index->findLower(page_num, state_num);
            if (const auto item = m_sparse_index->lower_equal_bound(page_num, state_num);
                item && item->pageNum() == page_num) {
                full_state = item->stateNum();
            }
        } catch (const InternalException &e) {
            throwDamaged(e);
            throw;
        }
        if (full_state == 0) {
            mutation_state = diff_state;
            return diff_state != 0;
        }
        mutation_state = std::max(full_state, diff_state);
        return true;
    }

    std::uint32_t BDevStorage::findMutation(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::uint32_t result = 0;
        if (!tryFindMutation(page_num, state_num, result)) {
            THROWF(IOException) << "BDevStorage::findMutation: page_num " << page_num
                                << " not found, state: " << state_num;
        }
        return result;
    }

    std::uint32_t BDevStorage::getPageSize() const { return m_config.m_page_size; }

    std::uint32_t BDevStorage::getMaxStateNum() const { return m_index_pair->getMaxStateNum(); }

    std::uint32_t BDevStorage::getDRAM_PageSize() const { return m_config.m_dram_page_size; }

    void BDevStorage::getStats(StatsCallback callback) const
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        const auto [rand_reads, rand_writes] = m_file->getRandOps();
        const auto [bytes_read, bytes_written] = m_file->getIOBytes();
        const auto [page_io_total, page_io_diff] = m_page_io->getStats();
        callback("dram_io_rand_ops", m_dram_io->getRandOpsCount());
        callback("dram_io_size", m_dram_io->getDRAM_Prefix()->getByteSize());
        callback("file_rand_read_ops", rand_reads);
        callback("file_rand_write_ops", rand_writes);
        callback("file_bytes_read", bytes_read);
        callback("file_bytes_written", bytes_written);
        callback("dp_size_total", std::uint64_t(m_config.m_page_size) * m_index_pair->getItemCount());
        callback("prefix_size", m_file->size());
        callback("page_io_total_bytes", page_io_total);
        callback("page_io_diff_bytes", page_io_diff);
        if (m_ext_dram_io) {
            callback("ext_dram_io_size", m_ext_dram_io->getDRAM_Prefix()->getByteSize());
        }
    }

    bool BDevStorage::flush(ProcessTimer *parent_timer)
    {
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("BDevStorage::flush", parent_timer);
        }
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        assertWritable("flush");
        if (m_index_pair->size() == 0) {
            return false;
        }
        const std::uint32_t state_num = m_index_pair->getMaxStateNum();
        m_meta_io->checkAndAppend(state_num);
        m_meta_io->flush(true);
        m_page_io->flush();
        m_diffs_pending.store(false, std::memory_order_release);
        bool opens_new_step = false;
        const std::uint64_t next = m_page_io->getNextPageNum(&opens_new_step);
        const std::uint64_t end = toStored(next, opens_new_step);
        m_index_pair->writeChangeLog(*m_dp_changelog, end);
        m_dram_io->flushUpdates(state_num, *m_dram_changelog);
        m_dp_changelog->flush(true);
        if (m_rel_space->hasIndex()) {
            m_rel_space->flush();
            m_ext_dram_io->flushUpdates(state_num, *m_ext_dram_changelog);
            m_ext_dram_changelog->flush(true);
        }
        // Everything the DRAM change-log record refers to reaches the disk before it. The
        // record's own bytes go with the first sync; the sector holding its block's
        // checksum, which makes them readable, is the commit point between the two.
        m_dram_changelog->flushAheadOfChecksum();
        m_file->fsync();
        m_dram_changelog->flush(true);
        m_file->fsync();
        m_index_pair->detach();
        return true;
    }

    void BDevStorage::close()
    {
        if (m_closed) {
            return;
        }
        if (!isReadOnly()) {
            flush();
        }
        if (m_ext_dram_io) {
            m_ext_dram_io->close();
            m_ext_dram_changelog->close();
        }
        m_dram_io->close();
        m_dram_changelog->close();
        m_dp_changelog->close();
        m_meta_io->close();
        m_closed = true;
        m_file->close();
    }

    bool BDevStorage::beginRefresh()
    {
        if (!isReadOnly()) {
            THROWF(IOException) << "BDevStorage::refresh allowed only in read-only mode";
        }
        restoreRefreshPositions();
        if (!m_refresh_pending) {
            m_refresh_pending = m_dram_changelog->refresh();
        }
        return m_refresh_pending;
    }

    void BDevStorage::restoreRefreshPositions()
    {
        if (!m_refresh_restore) {
            return;
        }
        const RefreshPositions &pos = *m_refresh_restore;
        m_dram_changelog->setStreamPos(pos.m_dram.m_address, pos.m_dram.m_stream_pos);
        m_dp_changelog->setStreamPos(pos.m_dp.m_address, pos.m_dp.m_stream_pos);
        // The relative index's change log stays where it is: it is read only up to states
        // the main one reached, and what was fetched from it waits for the next pass.
        m_refresh_restore.reset();
    }

    std::vector<std::pair<std::uint64_t, std::uint32_t>> BDevStorage::readChangedPages(std::uint32_t max_state)
    {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> changed;
        m_dp_changelog->refresh();
        std::optional<WriterActivity> activity;
        for (int attempt = 0;; ++attempt) {
            while (const o_dp_change_log *record = m_dp_changelog->readChangeLog()) {
                const std::uint32_t record_state = record->stateNum();
                if (record_state > max_state) {
                    THROWF(InternalException) << "Inconsistent state: DP changelog state number " << record_state
                                              << " exceeds max known state number " << max_state;
                }
                for (std::uint64_t page_num : *record) {
                    changed.emplace_back(page_num, record_state);
                }
                if (record_state == max_state) {
                    return changed;
                }
            }
            // The record of the last state was synced before the DRAM record that named
            // it, so the log cannot end before it: the block was caught while the writer
            // rewrote it in place for a later state (it fails its checksum until the write
            // completes), or it is damaged. Read again while a writer is at work.
            if (!activity) {
                activity.emplace(*m_file);
            }
            if (attempt == PAGE_LOG_RETRIES || !activity->waitForChange()) {
                THROWF(IOException) << "BDevStorage: damaged page change log: it ends before state " << max_state
                                    << " in " << m_file->getPath();
            }
            m_dp_changelog->refresh();
        }
    }

    std::uint64_t BDevStorage::completeRefresh(RefreshCallback callback)
    {
        restoreRefreshPositions();
        std::uint64_t result = 0;
        const bool has_rel = m_rel_space->hasIndex();
        for (;;) {
            const RefreshPositions start{m_dram_changelog->getStreamPos(), m_dp_changelog->getStreamPos()};
            try {
                // Everything a pass needs from the file is read before anything in memory
                // changes: a failed read leaves the reader exactly as it was.
                std::optional<std::uint32_t> state = m_dram_io->beginApplyChanges(*m_dram_changelog);
                if (!state) {
                    // Nothing complete to apply: the next beginRefresh looks at the file again.
                    m_refresh_pending = false;
                    break;
                }
                // The relative index comes to the same state, and no further.
                state = fetchSettled(state);
                std::vector<std::pair<std::uint64_t, std::uint32_t>> changed;
                if (callback) {
                    changed = readChangedPages(*state);
                }
                m_meta_io->refresh();

                // Both spaces change together, from chunks already in memory.
                m_dram_io->completeApplyChanges(*state);
                if (has_rel) {
                    m_ext_dram_io->completeApplyChanges(*state);
                    m_rel_space->refresh();
                }
                m_index_pair->refresh();
                const std::uint32_t max_state = m_index_pair->getMaxStateNum();
                if (*state != max_state) {
                    THROWF(InternalException) << "Inconsistent state: DRAM changelog state number " << *state
                                              << " does not match max known state number " << max_state;
                }
                for (const auto &[page_num, record_state] : changed) {
                    callback(page_num, record_state);
                }
                if (result == 0) {
                    result = getLastUpdated();
                }
                m_refresh_pending = false;
            } catch (const IOException &) {
                // The reader stays where this pass began and may try again later. Putting
                // the streams back reads the file too: if that fails as well, the next
                // refresh does it first.
                m_refresh_restore = start;
                restoreRefreshPositions();
                break;
            }
            bool more = false;
            try {
                more = beginRefresh();
            } catch (const IOException &) {
                // What was applied stands; the next beginRefresh looks again.
            }
            if (!more) {
                break;
            }
        }
        return result;
    }

    std::uint64_t BDevStorage::refresh(RefreshCallback callback)
    {
        if (!beginRefresh()) {
            return 0;
        }
        return completeRefresh(std::move(callback));
    }

    std::uint64_t BDevStorage::getLastUpdated() const
    {
        // The file clock's epoch is not the Unix epoch on every library: go through
        // the system clock.
        const auto modified = std::filesystem::last_write_time(m_file->getPath());
        const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    }

    void BDevStorage::fetchDP_ChangeLogs(std::uint32_t first_state, std::optional<std::uint32_t> end_state,
                                         ChangeLogCallback callback) const
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        DP_ChangeLogStream &log = *m_dp_changelog;
        if (log.isModified()) {
            THROWF(IOException)
                << "BDevStorage::fetchChangeLogs: dp-changelog is modified and needs to be flushed first";
        }
        BlockIOStream::State saved;
        log.saveState(saved);
        try {
            seekPageChangeLog(first_state);
            while (const o_dp_change_log *record = log.readChangeLog()) {
                if (end_state && record->stateNum() >= *end_state) {
                    break;
                }
                if (record->stateNum() >= first_state) {
                    callback(*record);
                }
            }
        } catch (...) {
            log.restoreState(saved);
            throw;
        }
        log.restoreState(saved);
    }

    void BDevStorage::copyTo(BDevStorage &destination)
    {
        if (!destination.m_rel_space->hasIndex()) {
            THROWF(IOException) << "BDevStorage::copyTo: destination storage must have ext-space initialized";
        }
        // Copying rewinds and refreshes this storage's streams: a writer's would be
        // left at the wrong place for its next commit.
        if (!isReadOnly()) {
            THROWF(IOException) << "BDevStorage::copyTo: source storage must be open read-only";
        }
        // DRAM chunks are copied as they are: each must fill one destination block.
        if (destination.m_config.m_block_size != m_config.m_block_size ||
            destination.m_config.m_dram_page_size != m_config.m_dram_page_size) {
            THROWF(IOException) << "BDevStorage::copyTo: DRAM page size mismatch: "
                                << destination.m_config.m_dram_page_size << " != " << m_config.m_dram_page_size;
        }
        DRAM_ChangeLogStream::Writer writer(*destination.m_dram_changelog);
        const auto state = copyDRAM_IO(*m_dram_io, *m_dram_changelog, *destination.m_dram_io, writer);
        if (!state) {
            return;
        }
        // The checkpoint of the state goes in just before its record, as a commit puts it,
        // so that it points at that record.
        const auto header = copyDPStream(*m_dp_changelog, *destination.m_dp_changelog, *state,
                                         [&] { destination.m_meta_io->checkAndAppend(*state); });
        if (!header) {
            THROWF(IOException) << "BDevStorage::copyTo: failed to copy DP changelog";
        }
        const std::uint32_t header_state = header->m_state_num;
        if (header_state != *state) {
            THROWF(IOException) << "BDevStorage::copyTo: inconsistent max_state_num in DP changelog: "
                                << header_state << " != " << *state;
        }
        std::uint64_t end = header->m_end_storage_page;
        if (m_rel_space->hasIndex()) {
            refreshRelativeIndex();
            end = m_rel_space->getIndex().getAbsolute(end);
        }
        copyPageIO(*m_page_io, *m_rel_space, *destination.m_page_io, end, *destination.m_rel_space);

        destination.m_meta_io->flush(true);
        destination.m_rel_space->flush();
        destination.m_ext_dram_io->flushUpdates(*state, *destination.m_ext_dram_changelog);
        destination.m_ext_dram_changelog->flush(true);
        // Everything the DRAM change-log records refer to is on disk before them.
        destination.m_file->fsync();
        writer.flush();
        destination.m_dram_changelog->flush(true);
        destination.m_file->fsync();
        CFile::syncDirectoryOf(destination.getPath());
    }

    void BDevStorage::refreshRelativeIndex()
    {
        // The index as loaded at open may lack the groups the writer claimed since.
        // Runs are only ever added, so a newer state maps every older page alike: the
        // index follows its own log to the newest state in the file.
        if (const auto state = fetchOneSettled(*m_ext_dram_io, *m_ext_dram_changelog, m_file->getPath(),
                                               "relative index's DRAM change log")) {
            m_ext_dram_io->completeApplyChanges(*state);
        }
        m_rel_space->refresh();
    }

}
