// DRAM_IOStream: keeps a DRAM space (an in-memory prefix of whole pages) in a block
// stream of the data file, one chunk per page version, each stamped with its state
// number and protected by a hash.
//
// Contract:
// - load() rebuilds the DRAM space from the newest valid chunk of every page written
//   at a state not above the maximum (by default the state of the change log's last
//   record); invalid chunks and chunks of later states are never loaded. A read/write
//   stream wipes those on disk and reuses their places. A chunk that a committed record
//   names is never skipped that way: damage to it, or a stream that no longer reaches
//   it, fails the load (IOException) before anything on disk changes, since an older
//   version of the page would pass for the state.
// - flushUpdates() writes every dirty DRAM page as one chunk, in place of an outdated
//   chunk where it can, and appends one change-log record listing where they went.
//   A flush never writes over a page's current version, a place listed in the change
//   log's last record, or the old version of a page it writes itself: a reader that
//   has just read the last record, and the previous state after a crash, still find
//   their chunks. Finding a free place costs O(1).
// - Readers move on with beginApplyChanges() (fetch) and completeApplyChanges()
//   (apply); a false result asks the caller to fetch again.
// - The stream owns the DRAM prefix and allocator and shares them as a DRAM_Pair.
//   The DRAM change log belongs to the caller and is passed in.
// - No lock of its own: the owning storage serialises every call.
//
// Chunk layout (little-endian; the address of a chunk is its block's address, and one
// chunk fills exactly one block's payload, B - 8 bytes, with P = B - 32):
//   0   u32  chunk length, P + 20 (the block stream's framing)
//   4   u64  hash: MurmurHash64A of the P page bytes, seed page number + state number
//   12  u32  state number at which this version was written
//   16  u64  DRAM page number
//   24  P    page bytes
// A header of all zeros marks an empty (wiped) chunk, never a valid one.
#pragma once

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Pair.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/ChangeLogIOStream.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vln
{

#pragma pack(push, 1)
    // 0 u64 hash, 8 u32 state number, 12 u64 page number
    struct o_dram_chunk_header
    {
        std::uint64_t m_hash = 0;
        std::uint32_t m_state_num = 0;
        std::uint64_t m_page_num = 0;

        bool isEmpty() const { return m_hash == 0 && m_state_num == 0 && m_page_num == 0; }
    };
#pragma pack(pop)
    static_assert(sizeof(o_dram_chunk_header) == 20);

    // Whether the chunk with this header and the page bytes at `bytes` is whole and
    // intact. Fewer than `page_size` bytes before `end` raise IOException
    // "isDRAM_ChunkValid: invalid chunk size". A page number of 2^32 or more is
    // never valid: no DRAM space reaches it, and page versions are kept by 32 bits.
    bool isDRAM_ChunkValid(std::uint32_t page_size, const o_dram_chunk_header &header, const std::byte *bytes,
                           const std::byte *end);

    class DRAM_IOStream : public BlockIOStream
    {
    public:
        using ChangeLogT = DRAM_ChangeLogStream;

        // One chunk fills one block when the block size is the DRAM page size plus 32,
        // which the data file's configuration guarantees (checked when it is read).
        // Nothing here checks it: load() refuses a stream whose chunks do not fill their
        // blocks ("unaligned block").
        DRAM_IOStream(CFile &file, std::uint64_t begin, std::uint32_t block_size, TailFunction tail_function,
                      AccessType access_type, std::uint32_t dram_page_size);
        DRAM_IOStream(DRAM_IOStream &&other) noexcept;
        ~DRAM_IOStream() override;

        // Reads the change log to its end (a read-only stream given `max_state_num`, up to
        // the first record of a later state, which stays unread) and fills the DRAM space from the chunks
        // up to `max_state_num` (by default the last record's state); with no record it
        // does nothing. A chunk that does not fill its block raises IOException
        // "DRAM_IOStream::load error: unaligned block", a chain of blocks that leads
        // back into itself "DRAM_IOStream::load error: chunk chain loops". Damage to a
        // chunk a committed record names, a chain cut short before such a chunk, a page
        // number beyond the blocks of the file, a chunk of a state beyond the one
        // after the maximum and change-log records whose states go back also raise
        // IOException.
        // A reader given a maximum leaves the records of later states unread.
        // `committed_state_num` (by default the maximum) bounds the records whose chunks
        // are checked: records past it may be of a commit that never completed. Without
        // `check_committed` (the caller cannot tell which states were committed) only the
        // chunks' own hashes count.
        void load(ChangeLogT &change_log, std::optional<std::uint32_t> max_state_num = std::nullopt,
                  std::optional<std::uint32_t> committed_state_num = std::nullopt, bool check_committed = true);

        // Writes the dirty DRAM pages at `state_num` and appends their change-log record
        // (not flushed: making it durable is the caller's business). Read-only streams
        // raise IOException "DRAM_IOStream::flushUpdates error: read-only stream".
        void flushUpdates(std::uint32_t state_num, ChangeLogT &change_log);

        // Readers only (else InternalException "DRAM_IOStream::applyChanges require
        // read-only stream"): reads the records appended since the last read and fetches
        // the chunks they list, adding them to those fetched before; the state of the
        // last record, or none. With `max_state_num`, a record of a later state stays
        // unread, and `later_follows` (when given) tells whether one was met. On an
        // IOException the change log goes back to where it was and what this call
        // fetched is dropped.
        std::optional<std::uint32_t> beginApplyChanges(ChangeLogT &change_log,
                                                       std::optional<std::uint32_t> max_state_num = std::nullopt,
                                                       bool *later_follows = nullptr);
        // Applies the fetched chunks up to `state_num` without marking pages dirty and
        // lets go of them all; false when one was invalid or of a state beyond
        // state_num + 1. Such a chunk is a place the writer reused: the version it held is
        // superseded, unless the writer committed again after the fetch (the caller's
        // concern, which looks at the change log once the fetch is done).
        bool completeApplyChanges(std::uint32_t state_num);

        DRAM_Pair getDRAM_Pair() const { return {m_prefix, m_allocator}; }
        std::shared_ptr<DRAM_Prefix> getDRAM_Prefix() const { return m_prefix; }
        // Chunks written in place (flush reuses and load's wipes).
        std::uint64_t getRandOpsCount() const { return m_rand_ops; }

        // Whole chunk images (from the length field on) for copying a data file;
        // invalid images are dropped.
        void appendChunks(const std::vector<std::vector<char>> &images);
        void rewriteChunks(const std::map<std::uint64_t, std::vector<char>> &images);

        std::uint32_t getDRAMPageSize() const { return m_dram_page_size; }
        // Places free for reuse (kept by read/write streams only).
        const std::unordered_set<std::uint64_t> &getFreeChunks() const { return m_free_chunks; }
        // {state number, chunk address} of the page's current version, if it has one.
        std::optional<std::pair<std::uint32_t, std::uint64_t>> getPageVersion(std::uint64_t page_num) const;

    private:
        struct PageVersion
        {
            std::uint32_t m_state_num;
            std::uint64_t m_address;
        };

        std::uint32_t m_dram_page_size;
        // P + 20: the chunk length without its length field.
        std::uint64_t m_chunk_size;
        std::unordered_set<std::uint64_t> m_free_chunks;
        // Keyed by the low 32 bits of the page number.
        std::unordered_map<std::uint32_t, PageVersion> m_page_versions;
        std::shared_ptr<DRAM_Prefix> m_prefix;
        std::shared_ptr<DRAM_Allocator> m_allocator;
        std::unordered_map<std::uint64_t, std::vector<char>> m_pending_chunks;
        std::uint64_t m_rand_ops = 0;
        // What this writer last wrote in place at a chunk place (the whole chunk image),
        // for a bounded number of places: a later write there sends only the sectors
        // that differ. A place missing here is written whole.
        std::unordered_map<std::uint64_t, std::vector<char>> m_written_images;

        bool isReadWrite() const { return getAccessType() == AccessType::read_write; }
        // Makes the chunk the page's version when it qualifies and is not older than the
        // current one; returns the page's buffer to copy the bytes into, or null.
        // `ok` turns false for a chunk of a state beyond max_state_num + 1.
        std::byte *applyChunk(std::uint64_t address, const o_dram_chunk_header &header, std::uint32_t max_state_num,
                              std::unordered_set<std::uint64_t> *loaded_addresses, bool &ok);
        // Validates an image (length field, header, page) and returns its header.
        std::optional<o_dram_chunk_header> validImage(const std::vector<char> &image) const;
        void wipeChunk(std::uint64_t address);
        // Writes a chunk image in place at a place that holds no page's current version.
        void writeChunkInPlace(std::uint64_t address, const std::vector<char> &image);
        // Every place a committed record names (with the last state naming it) holds
        // that state's chunk, or was given up since; raises IOException otherwise.
        void checkCommittedChunks(const std::unordered_map<std::uint64_t, std::uint32_t> &named,
                                  const std::unordered_map<std::uint64_t, std::pair<o_dram_chunk_header, bool>> &seen,
                                  std::uint32_t committed, std::uint32_t max_state, bool foreign_block,
                                  bool check_later_states) const;
    };

}
