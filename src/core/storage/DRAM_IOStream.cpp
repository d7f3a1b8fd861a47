#include "core/storage/DRAM_IOStream.hpp"

#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"

#include <cstring>

namespace vln
{

    namespace
    {
        constexpr std::uint64_t HEADER_SIZE = sizeof(o_dram_chunk_header);
        constexpr std::uint64_t LENGTH_SIZE = sizeof(std::uint32_t);
        // Chunk images kept to rewrite places by their changed sectors (16 KiB each with
        // the usual block size): enough for the index pages a run of commits keeps changing.
        constexpr std::size_t MAX_WRITTEN_IMAGES = 256;

        o_dram_chunk_header headerAt(const char *at)
        {
            o_dram_chunk_header header;
            std::memcpy(&header, at, sizeof(header));
            return header;
        }

        const std::byte *asBytes(const char *at) { return reinterpret_cast<const std::byte *>(at); }

        // Runs the action when the scope ends, however it ends.
        template <typename F> class ScopeExit
        {
        public:
            explicit ScopeExit(F action)
                : m_action(std::move(action))
            {
            }
            ~ScopeExit() { m_action(); }
            ScopeExit(const ScopeExit &) = delete;
            ScopeExit &operator=(const ScopeExit &) = delete;

        private:
            F m_action;
        };
    }

    bool isDRAM_ChunkValid(std::uint32_t page_size, const o_dram_chunk_header &header, const std::byte *bytes,
                           const std::byte *end)
    {
        if (end < bytes || static_cast<std::uint64_t>(end - bytes) < page_size) {
            THROWF(IOException) << "isDRAM_ChunkValid: invalid chunk size";
        }
        if (header.isEmpty()) {
            return false;
        }
        if (header.m_page_num >> 32 != 0) {
            return false;
        }
        // 64-bit sum: a seed of the state alone would let a chunk pass for another page.
        std::uint64_t seed = header.m_page_num + header.m_state_num;
        return MurmurHash64A(bytes, page_size, seed) == header.m_hash;
    }

    DRAM_IOStream::DRAM_IOStream(CFile &file, std::uint64_t begin, std::uint32_t block_size,
                                 TailFunction tail_function, AccessType access_type, std::uint32_t dram_page_size)
        : BlockIOStream(file, begin, block_size, std::move(tail_function), access_type, false)
        , m_dram_page_size(dram_page_size)
        , m_chunk_size(std::uint64_t(dram_page_size) + HEADER_SIZE)
        , m_prefix(std::make_shared<DRAM_Prefix>(dram_page_size))
        , m_allocator(std::make_shared<DRAM_Allocator>(dram_page_size))
    {
    }

    DRAM_IOStream::DRAM_IOStream(DRAM_IOStream &&other) noexcept = default;

    DRAM_IOStream::~DRAM_IOStream() = default;

    std::optional<std::pair<std::uint32_t, std::uint64_t>> DRAM_IOStream::getPageVersion(std::uint64_t page_num) const
    {
        auto it = m_page_versions.find(static_cast<std::uint32_t>(page_num));
        if (it == m_page_versions.end()) {
            return std::nullopt;
        }
        return std::make_pair(it->second.m_state_num, it->second.m_address);
    }

    std::byte *DRAM_IOStream::applyChunk(std::uint64_t address, const o_dram_chunk_header &header,
                                         std::uint32_t max_state_num,
                                         std::unordered_set<std::uint64_t> *loaded_addresses, bool &ok)
    {
        ok = true;
        const std::uint32_t state_num = header.m_state_num;
        if (header.isEmpty() || state_num > max_state_num) {
            if (isReadWrite()) {
                m_free_chunks.insert(address);
            }
            // The next state's chunk may already be in place: it is applied with the next
            // record. Anything later means the place was reused under us.
            ok = header.isEmpty() || std::uint64_t(state_num) <= std::uint64_t(max_state_num) + 1;
            return nullptr;
        }
        const std::uint64_t page_num = header.m_page_num;
        auto it = m_page_versions.find(static_cast<std::uint32_t>(page_num));
        if (it != m_page_versions.end() && state_num < it->second.m_state_num) {
            if (isReadWrite()) {
                m_free_chunks.insert(address);
            }
            return nullptr;
        }
        std::byte *buffer = m_prefix->getPage(page_num, false);
        if (it == m_page_versions.end()) {
            if (loaded_addresses) {
                loaded_addresses->insert(page_num * m_dram_page_size);
            }
            m_page_versions.emplace(static_cast<std::uint32_t>(page_num), PageVersion{state_num, address});
        } else {
            if (isReadWrite()) {
                m_free_chunks.insert(it->second.m_address);
            }
            it->second = PageVersion{state_num, address};
        }
        m_free_chunks.erase(address);
        return buffer;
    }

    void DRAM_IOStream::wipeChunk(std::uint64_t address)
    {
        // The length stays, so the stream still reads through; the zero header marks
        // the place empty.
        std::vector<char> image;
        char *body = prepareChunk(image, m_chunk_size);
        std::memset(body, 0, m_chunk_size);
        m_written_images.erase(address);
        writeToChunk(address, image.data(), image.size());
        ++m_rand_ops;
    }

    void DRAM_IOStream::writeChunkInPlace(std::uint64_t address, const std::vector<char> &image)
    {
        // Only the sectors that differ from what the place holds go out: the header's
        // sector always (its hash and state change), and those of the page's changed
        // bytes. A crash between these writes leaves a chunk whose hash fails, at a place
        // that holds nothing anyone reads, as a torn write of the whole chunk would.
        std::vector<char> before;
        if (auto known = m_written_images.find(address); known != m_written_images.end()) {
            if (known->second.size() == image.size()) {
                before = std::move(known->second);
            }
            m_written_images.erase(known);
        }
        rewriteChunk(address, image.data(), image.size(), before.empty() ? nullptr : before.data());
        // The stream's own block is its own record of what the file holds.
        if (address != getCurrentBlockAddress()) {
            if (m_written_images.size() >= MAX_WRITTEN_IMAGES) {
                m_written_images.erase(m_written_images.begin());
            }
            if (before.empty()) {
                m_written_images.emplace(address, image);
            } else {
                std::memcpy(before.data(), image.data(), image.size());
                m_written_images.emplace(address, std::move(before));
            }
        }
    }

    void DRAM_IOStream::load(ChangeLogT &change_log, std::optional<std::uint32_t> max_state_num,
                             std::optional<std::uint32_t> committed_state_num, bool check_committed)
    {
        // A reader given a maximum leaves records of later states unread: it fetches from
        // the first of them on, and they may be of a commit that never completes. (A
        // writer appends at the end; what lies beyond the maximum is its owner's concern.)
        // Every chunk place a record names, with the state of the last record naming it.
        std::unordered_map<std::uint64_t, std::uint32_t> named;
        std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> records;
        std::vector<char> next;
        for (;;) {
            std::uint32_t next_state = 0;
            if (max_state_num && !isReadWrite() && change_log.peekChunk(next) >= sizeof(next_state)) {
                std::memcpy(&next_state, next.data(), sizeof(next_state));
                if (next_state > *max_state_num) {
                    break;
                }
            }
            const o_dram_change_log *record = change_log.readChangeLog();
            if (!record) {
                break;
            }
            // One record per commit, in the order of the states (a copy may repeat one).
            if (!records.empty() && record->stateNum() < records.back().first) {
                THROWF(IOException) << "DRAM_IOStream::load error: a change-log record of state " << record->stateNum()
                                    << " follows one of state " << records.back().first;
            }
            auto &[state_num, addresses] = records.emplace_back(record->stateNum(), std::vector<std::uint64_t>());
            for (auto it = record->begin(); it != record->end(); ++it) {
                addresses.push_back(*it);
            }
        }
        const o_dram_change_log *last = change_log.getLastChangeLog();
        if (!last) {
            return;
        }
        const std::uint32_t max_state = max_state_num ? *max_state_num : last->stateNum();
        const std::uint32_t committed = std::min(max_state, committed_state_num.value_or(max_state));
        for (const auto &[state_num, addresses] : records) {
            if (state_num > committed) {
                continue;
            }
            for (std::uint64_t address : addresses) {
                named[address] = state_num;
            }
        }
        if (!isReadWrite()) {
            // The first block was read when the stream was opened, before the change log
            // was. A commit in between may have written a page's version there that only
            // the last record read names: the bytes held would lose it for good, since
            // later fetches start after that record. Every chunk is read after the last
            // record, so the first block is read again (past the file's read-ahead).
            refresh();
        }
        std::unordered_set<std::uint64_t> loaded_addresses;
        // Every chunk read: its header and whether it verified.
        std::unordered_map<std::uint64_t, std::pair<o_dram_chunk_header, bool>> seen;
        std::vector<std::uint64_t> to_wipe;
        std::optional<StreamPos> foreign_block;
        std::uint64_t highest_page = 0;
        std::vector<char> buffer;
        for (;;) {
            auto before = getBlockPosition();
            const StreamPos start = getStreamPos();
            std::uint64_t address = 0;
            std::uint32_t length = readChunk(buffer, 0, &address);
            if (length == 0) {
                break;
            }
            if (length != m_chunk_size) {
                // No chunk of this stream: a block linked before a crash and never
                // written, whose space went to someone else since. The stream ends before
                // it (checked below to hide nothing committed), and a writer unlinks it.
                foreign_block = start;
                break;
            }
            // Block links are not checksummed: a damaged one may lead back into the
            // chain, and the stream would then never end.
            if (seen.count(address) != 0) {
                THROWF(IOException) << "DRAM_IOStream::load error: chunk chain loops";
            }
            auto after = getBlockPosition();
            // In-place writes rely on every chunk owning exactly one block.
            if (before.second != 0 || (!isEOS() && after.first <= before.first)) {
                THROWF(IOException) << "DRAM_IOStream::load error: unaligned block";
            }
            const o_dram_chunk_header header = headerAt(buffer.data());
            const std::byte *bytes = asBytes(buffer.data() + HEADER_SIZE);
            const std::byte *end = asBytes(buffer.data() + length);
            const bool valid = isDRAM_ChunkValid(m_dram_page_size, header, bytes, end);
            seen.emplace(address, std::make_pair(header, valid));
            if (valid && header.m_state_num <= max_state) {
                // By value: the header's fields are packed.
                const std::uint64_t page_num = header.m_page_num;
                highest_page = std::max(highest_page, page_num);
                bool ok = true;
                if (std::byte *page = applyChunk(address, header, max_state, &loaded_addresses, ok)) {
                    std::memcpy(page, bytes, m_dram_page_size);
                }
            } else if (isReadWrite()) {
                // A chunk of a state that never completed must not come back to life
                // once later states reach its number.
                m_free_chunks.insert(address);
                to_wipe.push_back(address);
            }
        }
        if (check_committed) {
            try {
                // A reader asked for an earlier state than the log's last sees later chunks
                // as a matter of course.
                checkCommittedChunks(named, seen, committed, max_state, foreign_block.has_value(),
                                     isReadWrite() || !max_state_num);
            } catch (const IOException &) {
                // A reader whose writer committed again while it read may have met places
                // reused under it: the records it has not read yet name their new chunks,
                // and the caller fetches those next. Only a log that stayed where it was
                // makes this damage.
                if (isReadWrite() || !change_log.refresh()) {
                    throw;
                }
            }
        }
        // Pages are handed out from 1 up, and every page ever written has a chunk, each in
        // a block of the file: a number beyond the blocks the file holds is damage, and
        // must not size the allocator's free set.
        const std::uint64_t blocks = getFile().size() / getBlockSize();
        if (highest_page > blocks) {
            THROWF(IOException) << "DRAM_IOStream::load error: page number " << highest_page
                                << " beyond the file's " << blocks << " blocks";
        }
        // Only once the stream is known sound does a writer change it.
        if (foreign_block) {
            setStreamPos(foreign_block->m_address, foreign_block->m_stream_pos);
            if (isReadWrite()) {
                truncate();
            }
        }
        for (std::uint64_t address : to_wipe) {
            wipeChunk(address);
        }
        m_allocator->update(loaded_addresses);
    }

    void DRAM_IOStream::checkCommittedChunks(
        const std::unordered_map<std::uint64_t, std::uint32_t> &named,
        const std::unordered_map<std::uint64_t, std::pair<o_dram_chunk_header, bool>> &seen, std::uint32_t committed,
        std::uint32_t max_state, bool foreign_block, bool check_later_states) const
    {
        for (const auto &[address, state_num] : named) {
            auto it = seen.find(address);
            if (it == seen.end()) {
                // A committed chunk the chain no longer reaches: the stream was cut short.
                if (foreign_block) {
                    THROWF(IOException) << "BlockIOStream::readChunk: chunk size mismatch";
                }
                THROWF(IOException) << "DRAM_IOStream::load error: the stream ends before the chunk at " << address
                                    << " of state " << state_num;
            }
            const auto &[header, valid] = it->second;
            // By value: the header's fields are packed.
            const std::uint32_t chunk_state = header.m_state_num;
            const std::uint64_t chunk_page = header.m_page_num;
            if (valid && chunk_state == state_num) {
                continue;
            }
            // The place may have been given up since the state named it: the page got a
            // newer version, and a later commit that never completed wrote there (or a
            // writer's open wiped what that left). The last state's places are never
            // given up before the next state is complete.
            const bool given_up = header.isEmpty() || chunk_state > committed;
            if (given_up && state_num < committed) {
                continue;
            }
            // An outdated version, damaged or caught being reused: its page has a newer one.
            if (chunk_state == state_num) {
                auto version = m_page_versions.find(static_cast<std::uint32_t>(chunk_page));
                if (chunk_page >> 32 == 0 && version != m_page_versions.end() &&
                    version->second.m_state_num > state_num) {
                    continue;
                }
            }
            THROWF(IOException) << "DRAM_IOStream::load error: damaged chunk at " << address << " (page "
                                << chunk_page << ") of state " << state_num;
        }
        if (check_later_states) {
            // Only the commit after the last state can have left chunks beyond it: later
            // ones mean committed states the change log no longer shows (or, for a reader,
            // a writer that went on while the stream was read: the caller tells the two apart).
            for (const auto &[address, entry] : seen) {
                const auto &[header, valid] = entry;
                const std::uint32_t chunk_state = header.m_state_num;
                if (valid && std::uint64_t(chunk_state) > std::uint64_t(max_state) + 1) {
                    THROWF(IOException) << "DRAM_IOStream::load error: chunk at " << address << " of state "
                                        << chunk_state << " beyond the change log's state " << max_state;
                }
            }
        }
    }

    void DRAM_IOStream::flushUpdates(std::uint32_t state_num, ChangeLogT &change_log)
    {
        if (!isReadWrite()) {
            THROWF(IOException) << "DRAM_IOStream::flushUpdates error: read-only stream";
        }
        std::vector<char> image;
        char *body = prepareChunk(image, m_chunk_size);
        std::memset(body, 0, m_chunk_size);

        // Places that must not be written by this flush are kept out of the free set
        // until it ends, so that any place left there is a usable one:
        // - the chunks of the previous state's record: a reader that has just seen that
        //   record still reads them;
        // - the old versions of pages written by this flush: until this state's record
        //   is complete on disk they hold the previous state, which is what a crash
        //   leaves the file at (and what a reader that lags behind still applies).
        std::vector<std::uint64_t> held;
        if (const o_dram_change_log *last = change_log.getLastChangeLog()) {
            for (auto it = last->begin(); it != last->end(); ++it) {
                if (m_free_chunks.erase(*it) != 0) {
                    held.push_back(*it);
                }
            }
        }
        ScopeExit give_back([&] { m_free_chunks.insert(held.begin(), held.end()); });

        std::vector<std::uint64_t> written;
        m_prefix->flush([&](std::uint64_t page_num, const void *bytes) {
            // Page versions are kept by 32 bits and the loader refuses anything higher.
            if (page_num >> 32 != 0) {
                THROWF(InternalException) << "DRAM_IOStream::flushUpdates: page number out of range: " << page_num;
            }
            o_dram_chunk_header header;
            header.m_hash = MurmurHash64A(bytes, m_dram_page_size, std::uint64_t(state_num) + page_num);
            header.m_state_num = state_num;
            header.m_page_num = page_num;
            std::uint64_t address = 0;
            if (!m_free_chunks.empty()) {
                auto free_it = m_free_chunks.begin();
                address = *free_it;
                std::memcpy(body, &header, HEADER_SIZE);
                std::memcpy(body + HEADER_SIZE, bytes, m_dram_page_size);
                writeChunkInPlace(address, image);
                m_free_chunks.erase(address);
                ++m_rand_ops;
            } else {
                addChunk(static_cast<std::uint32_t>(m_chunk_size), &address);
                m_written_images.erase(address);
                appendToChunk(&header, HEADER_SIZE);
                appendToChunk(bytes, m_dram_page_size);
                m_free_chunks.erase(address);
            }
            written.push_back(address);
            auto [it, inserted] = m_page_versions.try_emplace(static_cast<std::uint32_t>(page_num),
                                                              PageVersion{state_num, address});
            if (!inserted) {
                held.push_back(it->second.m_address);
                it->second = PageVersion{state_num, address};
            }
        });
        flush(true);
        change_log.appendChangeLog(ChangeLogData(std::move(written)), state_num);
    }

    std::optional<std::uint32_t> DRAM_IOStream::beginApplyChanges(ChangeLogT &change_log,
                                                                  std::optional<std::uint32_t> max_state_num,
                                                                  bool *later_follows)
    {
        if (later_follows) {
            *later_follows = false;
        }
        if (isReadWrite()) {
            THROWF(InternalException) << "DRAM_IOStream::applyChanges require read-only stream";
        }
        BlockIOStream::State saved;
        change_log.saveState(saved);
        std::optional<std::uint32_t> result;
        // What this fetch added or replaced, to be undone on failure: its records are
        // read again next time, while chunks kept from earlier fetches must stay.
        std::vector<std::uint64_t> added;
        std::unordered_map<std::uint64_t, std::vector<char>> replaced;
        std::vector<char> next;
        // Whether the next record is of a state past the limit; it is left unread.
        auto stopsHere = [&] {
            if (!max_state_num) {
                return false;
            }
            std::uint32_t state_num = 0;
            if (change_log.peekChunk(next) < sizeof(state_num)) {
                return false;
            }
            std::memcpy(&state_num, next.data(), sizeof(state_num));
            if (state_num <= *max_state_num) {
                return false;
            }
            if (later_follows) {
                *later_follows = true;
            }
            return true;
        };
        try {
            while (!stopsHere()) {
                const o_dram_change_log *record = change_log.readChangeLog();
                if (!record) {
                    break;
                }
                result = record->stateNum();
                for (auto it = record->begin(); it != record->end(); ++it) {
                    auto [pending, inserted] = m_pending_chunks.try_emplace(*it);
                    if (inserted) {
                        added.push_back(*it);
                    } else if (replaced.count(*it) == 0) {
                        replaced.emplace(*it, pending->second);
                    }
                    auto &chunk = pending->second;
                    chunk.resize(LENGTH_SIZE + m_chunk_size);
                    readFromChunk(*it, chunk.data(), chunk.size());
                }
            }
        } catch (const IOException &) {
            for (std::uint64_t address : added) {
                m_pending_chunks.erase(address);
            }
            for (auto &[address, chunk] : replaced) {
                m_pending_chunks[address] = std::move(chunk);
            }
            change_log.restoreState(saved);
            throw;
        }
        return result;
    }

    bool DRAM_IOStream::completeApplyChanges(std::uint32_t state_num)
    {
        ScopeExit clear([this] { m_pending_chunks.clear(); });
        bool result = true;
        for (const auto &[address, chunk] : m_pending_chunks) {
            const o_dram_chunk_header header = headerAt(chunk.data() + LENGTH_SIZE);
            const std::byte *bytes = asBytes(chunk.data() + LENGTH_SIZE + HEADER_SIZE);
            const std::byte *end = asBytes(chunk.data() + chunk.size());
            if (!isDRAM_ChunkValid(m_dram_page_size, header, bytes, end)) {
                result = false;
                continue;
            }
            bool ok = true;
            if (std::byte *page = applyChunk(address, header, state_num, nullptr, ok)) {
                std::memcpy(page, bytes, m_dram_page_size);
            }
            result = result && ok;
        }
        return result;
    }

    std::optional<o_dram_chunk_header> DRAM_IOStream::validImage(const std::vector<char> &image) const
    {
        if (image.size() < LENGTH_SIZE + HEADER_SIZE) {
            THROWF(IOException) << "isDRAM_ChunkValid: invalid chunk size";
        }
        const o_dram_chunk_header header = headerAt(image.data() + LENGTH_SIZE);
        const std::byte *bytes = asBytes(image.data() + LENGTH_SIZE + HEADER_SIZE);
        const std::byte *end = asBytes(image.data() + image.size());
        if (!isDRAM_ChunkValid(m_dram_page_size, header, bytes, end)) {
            return std::nullopt;
        }
        return header;
    }

    void DRAM_IOStream::appendChunks(const std::vector<std::vector<char>> &images)
    {
        for (const auto &image : images) {
            if (!validImage(image)) {
                continue;
            }
            addChunk(static_cast<std::uint32_t>(m_chunk_size));
            appendToChunk(image.data() + LENGTH_SIZE, m_chunk_size);
        }
    }

    void DRAM_IOStream::rewriteChunks(const std::map<std::uint64_t, std::vector<char>> &images)
    {
        std::vector<char> chunk;
        char *body = prepareChunk(chunk, m_chunk_size);
        for (const auto &[address, image] : images) {
            if (!validImage(image)) {
                continue;
            }
            // Our own length field: the stream's framing must not depend on the image's.
            std::memcpy(body, image.data() + LENGTH_SIZE, m_chunk_size);
            m_written_images.erase(address);
            writeToChunk(address, chunk.data(), chunk.size());
        }
    }

}
