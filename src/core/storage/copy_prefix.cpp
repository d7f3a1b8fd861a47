#include "core/storage/copy_prefix.hpp"

#include "core/storage/DRAM_IOStream.hpp"
#include "core/storage/Page_IO.hpp"
#include "core/storage/REL_IndexSpace.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace vln
{

    namespace
    {
        constexpr std::uint64_t BATCH_BYTES = 0x4000000;
        constexpr std::uint64_t LENGTH_SIZE = sizeof(std::uint32_t);
        // How often (1 ms apart) the page change log is read again when it ends below
        // the state copied: its last block may have been caught while the writer
        // rewrote it in place (it fails its checksum until the write completes).
        constexpr int PAGE_LOG_RETRIES = 1000;

        // Whether a DRAM chunk (bytes without the length field) is valid and of a state
        // not above max_state. A chunk too short for a page raises IOException.
        bool isCopyableDRAM_Chunk(std::uint32_t page_size, const std::byte *bytes, const std::byte *end,
                                  std::uint32_t max_state)
        {
            o_dram_chunk_header header;
            const std::size_t size = end > bytes ? static_cast<std::size_t>(end - bytes) : 0;
            const std::size_t header_size = std::min(size, sizeof(header));
            std::memcpy(&header, bytes, header_size);
            if (!isDRAM_ChunkValid(page_size, header, bytes + header_size, end)) {
                return false;
            }
            return header.m_state_num <= max_state;
        }

        // Steps 2 and 3 of copyStream: reads on from where the source stands.
        void copyChunks(BlockIOStream &source, BlockIOStream &destination, ChunkAddressMap *map,
                        const ChunkFilter &filter, bool skip_rejected, std::vector<char> &last, bool &stopped)
        {
            std::vector<char> buffer;
            while (!stopped) {
                std::uint64_t address = 0;
                const std::uint32_t length = source.readChunk(buffer, 0, &address);
                if (length == 0) {
                    if (!source.refresh()) {
                        break;
                    }
                    continue;
                }
                last.assign(buffer.begin(), buffer.begin() + length);
                const auto *bytes = reinterpret_cast<const std::byte *>(last.data());
                if (!filter(bytes, bytes + length)) {
                    if (!skip_rejected) {
                        stopped = true;
                    }
                    continue;
                }
                std::uint64_t copy_address = 0;
                destination.addChunk(length, &copy_address);
                destination.appendToChunk(last.data(), length);
                if (map) {
                    map->try_emplace(address, copy_address);
                }
            }
        }

        // How often (1 ms apart) the source's DRAM change log is read again in a row when
        // its last block was caught in the middle of the writer's rewrite.
        constexpr int REWRITE_RETRIES = 2000;

        // Whether the writer may have committed since the log was last read. A block of
        // the log caught in the middle of its rewrite leaves that open, and counts as a
        // yes: the commit being written may be the second after the last one read.
        bool logMovedOn(DRAM_ChangeLogStream &log)
        {
            return log.refresh() || log.refreshMetUnverifiedBlock();
        }

        std::uint32_t recordState(const std::vector<char> &record)
        {
            std::uint32_t state = 0;
            std::memcpy(&state, record.data(), std::min(record.size(), sizeof(state)));
            return state;
        }
    }

    std::vector<char> copyStream(BlockIOStream &source, BlockIOStream &destination, ChunkAddressMap *map,
                                 const ChunkFilter &filter, bool skip_rejected)
    {
        source.rewind();
        std::vector<char> last;
        bool stopped = false;
        copyChunks(source, destination, map, filter, skip_rejected, last, stopped);
        destination.flush(true);
        return last;
    }

    std::optional<std::uint32_t> copyDRAM_IO(DRAM_IOStream &source, DRAM_ChangeLogStream &source_log,
                                             DRAM_IOStream &destination, DRAM_ChangeLogStream::Writer &writer)
    {
        std::optional<std::uint32_t> state;
        source_log.rewind();
        do {
            while (const o_dram_change_log *record = source_log.readChangeLog()) {
                state = record->stateNum();
            }
        } while (source_log.refresh());
        if (!state) {
            return std::nullopt;
        }

        const std::uint32_t page_size = source.getDRAMPageSize();
        const std::uint32_t first_state = *state;
        ChunkAddressMap address_map;
        copyStream(
            source, destination, &address_map,
            [&](const std::byte *bytes, const std::byte *end) {
                return isCopyableDRAM_Chunk(page_size, bytes, end, first_state);
            },
            true);

        // What the writer committed while the stream was copied: the chunks its records
        // list, some of them rewritten in place over chunks already copied.
        std::vector<char> empty_record(o_dram_change_log::measure(ChangeLogData()));
        for (;;) {
            // Fetched until a look at the log after the fetch finds no newer commit: a
            // commit never writes over a version the state before it uses, so the newest
            // version of every page up to the state reached was read whole.
            std::map<std::uint64_t, std::vector<char>> pending;
            for (int idle = 0; logMovedOn(source_log);) {
                bool fetched = false;
                while (const o_dram_change_log *record = source_log.readChangeLog()) {
                    fetched = true;
                    state = record->stateNum();
                    for (std::uint64_t address : *record) {
                        auto &image = pending[address];
                        image.resize(LENGTH_SIZE + sizeof(o_dram_chunk_header) + page_size);
                        source.readFromChunk(address, image.data(), image.size());
                    }
                }
                if (fetched) {
                    idle = 0;
                    continue;
                }
                if (++idle == REWRITE_RETRIES) {
                    THROWF(IOException) << "copyDRAM_IO: the source's DRAM change log stays unreadable";
                }
                // A block caught mid-rewrite: give the writer a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::map<std::uint64_t, std::vector<char>> rewrites;
            std::vector<std::vector<char>> appends;
            for (auto &[address, image] : pending) {
                const auto *bytes = reinterpret_cast<const std::byte *>(image.data() + LENGTH_SIZE);
                const auto *end = reinterpret_cast<const std::byte *>(image.data() + image.size());
                if (!isCopyableDRAM_Chunk(page_size, bytes, end, *state)) {
                    continue;
                }
                if (auto it = address_map.find(address); it != address_map.end()) {
                    rewrites[it->second] = std::move(image);
                } else {
                    appends.push_back(std::move(image));
                }
            }
            destination.rewriteChunks(rewrites);
            destination.appendChunks(appends);
            o_dram_changelog_header header;
            header.m_state_num = *state;
            writer.append(o_dram_change_log::build(reinterpret_cast<std::byte *>(empty_record.data()), header,
                                                   ChangeLogData()));
            if (!logMovedOn(source_log)) {
                break;
            }
        }
        destination.close();
        return state;
    }

    std::optional<o_dp_changelog_header> copyDPStream(DP_ChangeLogStream &source, DP_ChangeLogStream &destination,
                                                      std::uint32_t state_num,
                                                      const std::function<void()> &before_last)
    {
        auto filter = [&](const std::byte *bytes, const std::byte *end) {
            std::uint32_t state = 0;
            std::memcpy(&state, bytes, std::min<std::size_t>(static_cast<std::size_t>(end - bytes), sizeof(state)));
            if (state < state_num) {
                return true;
            }
            if (state == state_num) {
                if (before_last) {
                    before_last();
                }
                const auto length = static_cast<std::uint32_t>(end - bytes);
                destination.addChunk(length);
                destination.appendToChunk(bytes, length);
            }
            return false;
        };
        source.rewind();
        std::vector<char> last;
        bool stopped = false;
        copyChunks(source, destination, nullptr, filter, false, last, stopped);
        // The record of a committed state is on disk before the state is: a log that
        // ends below it was read while its last block was being rewritten.
        for (int attempt = 0; !stopped && state_num != 0 && attempt < PAGE_LOG_RETRIES; ++attempt) {
            if (!last.empty() && recordState(last) >= state_num) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            copyChunks(source, destination, nullptr, filter, false, last, stopped);
        }
        destination.flush(true);
        if (last.size() < sizeof(o_dp_changelog_header)) {
            return std::nullopt;
        }
        o_dp_changelog_header header;
        std::memcpy(&header, last.data(), sizeof(header));
        return header;
    }

    void copyPageIO(Page_IO &source, const REL_IndexSpace &source_index, Page_IO &destination,
                    std::uint64_t end_page, REL_IndexSpace &destination_index)
    {
        if (source.getPageSize() != destination.getPageSize()) {
            THROWF(IOException) << "copyPageIO: page size mismatch between input and output streams";
        }
        const std::uint64_t page_size = source.getPageSize();
        const REL_Index *source_rel = source_index.hasIndex() ? &source_index.getIndex() : nullptr;
        REL_Index &destination_rel = destination_index.getIndex();
        Page_IO::Reader reader(source, source_rel, end_page);
        std::vector<char> buffer;
        std::uint64_t first_page = 0;
        while (std::uint32_t n = reader.read(buffer, first_page, BATCH_BYTES)) {
            std::uint64_t relative = source_rel ? source_rel->getRelative(first_page) : first_page;
            const char *data = buffer.data();
            while (n > 0) {
                const auto [absolute, step_left] = destination.peek();
                // A store placed at a position it did not claim knows only its step.
                const std::uint32_t room =
                    destination.isInitialized() ? destination.getCurrentStepRemainingPages() : step_left;
                const std::uint32_t m = std::min(n, room);
                destination.appendPages(data, m);
                destination_rel.addMapping(absolute, relative, m);
                relative += m;
                n -= m;
                data += m * page_size;
            }
        }
    }

}
