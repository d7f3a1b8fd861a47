// Copying a data file at the level of its streams: the DRAM chunks that hold the
// page indexes, the page change log and the data pages. BDevStorage::copyTo runs
// these in order; they are separate so that each can be checked on its own.
//
// Contract:
// - Sources are read-only streams: they are refreshed while copying, so a writer in
//   another process may go on committing; what it adds is picked up pass by pass.
// - Destinations are the streams of a freshly created, read/write data file. Nothing
//   here syncs to disk: making the copy durable is the caller's business.
// - Chunks move without being decoded, except that DRAM chunk headers are checked
//   (a chunk with a bad hash is never copied) and the state number of each page
//   change-log record is read.
// - A failure leaves the destination partly written; the caller removes it.
// - No locks: the caller owns both sides for the whole copy.
#pragma once

#include "core/storage/ChangeLogIOStream.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vln
{

    class BlockIOStream;
    class DRAM_IOStream;
    class Page_IO;
    class REL_IndexSpace;

    // Takes a chunk's bytes (without its length field) and their end.
    using ChunkFilter = std::function<bool(const std::byte *bytes, const std::byte *end)>;
    // Source chunk address -> address of its copy.
    using ChunkAddressMap = std::unordered_map<std::uint64_t, std::uint64_t>;

    // Copies the source's chunks, from its first one, that the filter accepts; a
    // rejected chunk is skipped or stops the copy. Follows the source's writer until
    // it shows nothing new. Returns the last chunk read (the rejected one when the copy
    // stopped), empty when none was read.
    std::vector<char> copyStream(BlockIOStream &source, BlockIOStream &destination, ChunkAddressMap *map,
                                 const ChunkFilter &filter, bool skip_rejected);

    // Copies every valid DRAM chunk up to the state of the source change log's last
    // record, then catches up with what the source's writer committed meanwhile; each
    // catch-up pass hands the writer an empty record of the state it reached. Closes
    // the destination stream. The state reached, none when the source has no record.
    std::optional<std::uint32_t> copyDRAM_IO(DRAM_IOStream &source, DRAM_ChangeLogStream &source_log,
                                             DRAM_IOStream &destination, DRAM_ChangeLogStream::Writer &writer);

    // Copies the page change-log records up to and including the one of the state.
    // `before_last`, when given, runs just before that record is appended (so that a
    // checkpoint of the state points at its record). The header of the last record
    // read, none when the log has no record.
    std::optional<o_dp_changelog_header> copyDPStream(DP_ChangeLogStream &source, DP_ChangeLogStream &destination,
                                                      std::uint32_t state_num,
                                                      const std::function<void()> &before_last = {});

    // Appends the source's data pages below the absolute end page to the destination
    // store, keeping their relative numbers: the destination's relative index records
    // where each stretch went. IOException "copyPageIO: page size mismatch between
    // input and output streams" when the page sizes differ.
    void copyPageIO(Page_IO &source, const REL_IndexSpace &source_index, Page_IO &destination,
                    std::uint64_t end_page, REL_IndexSpace &destination_index);

}
