// A block stream: a singly linked chain of fixed-size blocks in the data file that
// holds a sequence of length-prefixed chunks.
//
// Contract:
// - One writer appends chunks at the end of the stream; readers (in this or other
//   processes) follow the chain and pick up what the writer adds through refresh().
// - A block that lies beyond the file's end, or (with checksums) fails its checksum,
//   is absent for readers: it ends the stream for now and never raises an error.
//   So a block caught half-written by a reader stays invisible until it verifies.
//   One exception: a block whose rewrite was torn after its first sectors, so that
//   its last sector still verifies the previous version, is read as that version.
// - readChunk either returns a whole chunk or leaves the stream where the chunk
//   starts: a chunk that runs into a block the file does not hold yet is read whole
//   after a later refresh() that returns true.
// - refresh() returns true exactly when the next readChunk() will return a chunk.
// - New blocks are taken at the larger of this stream's tail and the owner's tail
//   function, so the blocks of all streams of a file interleave without overlap.
// - Nothing reaches the file until a block is completed (the next block is taken),
//   or flush(), close(), setStreamPos() or rewind() writes it. The destructor writes
//   nothing; close() is the orderly end of a writer.
// - Misuse is an InternalException; file errors are CFile's IOException.
// - Not thread-safe: the owner serialises every call.
//
// Block layout, B bytes (B a multiple of 8, little-endian):
//   0        B-8 (B-16 with checksums)  payload: chunk bytes, zero after the last one written
//   B-8  u64 (B-16 with checksums)      link: file address of the next block, 0 = none
//   B-8  u64 (with checksums only)      checksum: XOR of the 64-bit words at 0 .. B-16
// Chunk: u32 length, then that many bytes; chunks (and their lengths) run on across
// block boundaries without gaps. A zero length, or the end of the chain, ends the stream.
// Logical offset of a position: block index * B + offset in the block's payload.
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/storage/CFile.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vln
{

#pragma pack(push, 1)
    // Where a stream stands, as the meta stream stores it:
    //   0 u64 block address, 8 u64 logical offset.
    struct StreamPos
    {
        std::uint64_t m_address = 0;
        std::uint64_t m_stream_pos = 0;
    };
#pragma pack(pop)
    static_assert(sizeof(StreamPos) == 16);

    class BlockIOStream
    {
    public:
        // The file's first free address above everything allocated.
        using TailFunction = std::function<std::uint64_t()>;

        struct State
        {
            std::uint64_t m_address = 0;
            std::uint64_t m_stream_pos = 0;
            std::uint64_t m_block_num = 0;
            bool m_eos = false;
        };

        // Opens the stream whose first block is at `begin`: positioned at its first chunk,
        // or at its (empty) end when that block is absent.
        BlockIOStream(CFile &file, std::uint64_t begin, std::uint32_t block_size, TailFunction tail_function = {},
                      AccessType access_type = AccessType::read_write, bool checksums = false);
        // The moved-from stream counts as closed.
        BlockIOStream(BlockIOStream &&other) noexcept;
        BlockIOStream(const BlockIOStream &) = delete;
        BlockIOStream &operator=(const BlockIOStream &) = delete;
        BlockIOStream &operator=(BlockIOStream &&) = delete;
        virtual ~BlockIOStream();

        // Reads the next chunk into a buffer of the stream's own; not supported here.
        virtual std::uint32_t readChunk();
        // Reads the next chunk into `buffer` (grown to at least its length, never shrunk)
        // and returns its length; 0 at the end of the stream. A non-zero expected size
        // must match the stored length. `address` receives the address of the length field.
        virtual std::uint32_t readChunk(std::vector<char> &buffer, std::uint64_t expected_size = 0,
                                        std::uint64_t *address = nullptr);
        // Reads the next chunk like readChunk but leaves the stream where it stands, so
        // that the same chunk is read again next; 0 when none can be read whole now.
        std::uint32_t peekChunk(std::vector<char> &buffer);

        // Opens a chunk of `size` bytes at the end of the stream.
        void addChunk(std::uint32_t size, std::uint64_t *address = nullptr);
        void appendToChunk(const void *data, std::uint64_t n);

        // Random access to chunks that each fill one block's payload (their address is a
        // block address); neither moves the stream. Checksummed streams refuse writes.
        void readFromChunk(std::uint64_t address, void *buffer, std::uint64_t n) const;
        void writeToChunk(std::uint64_t address, const void *data, std::uint64_t n);
        // Writers: writes the changed sectors of the current block that lie before the
        // sector of its link and checksum, without syncing; flush() then writes that last
        // sector alone. Until it does, the block on disk fails its checksum where it
        // changed and reads as its previous version (see the torn-block recovery), so a
        // sync in between makes the new bytes durable ahead of the checksum that makes
        // them visible.
        void flushAheadOfChecksum();
        // writeToChunk for a place known to hold `before` (n bytes; null when unknown):
        // only the sectors that differ reach the file, each run of them as one write. The
        // current block, when written out already, is its own `before`.
        void rewriteChunk(std::uint64_t address, const void *data, std::uint64_t n, const void *before);

        // Read-only streams: true when the next readChunk() will return a chunk, looking
        // at what the writer has added to the file since.
        bool refresh();

        // Whether the last refresh() met a block in the file that did not verify: a
        // false result then may only mean that the writer was rewriting it.
        bool refreshMetUnverifiedBlock() const { return m_met_unverified; }

        // Address just past the current block; only at the end of the stream.
        std::uint64_t tail() const;

        // Writes the current block when modified and then flushes (and unless `no_sync`
        // syncs) the file.
        void flush(bool no_sync = false);
        // Writers: ends the stream at the current position, between chunks. Whatever
        // followed (in this block and in the blocks linked after it) is dropped; the
        // block is written by the next flush.
        void truncate();
        // Ends a writer's stream with an explicit zero length (unless it ends exactly at
        // a payload limit with no next block), writes the block and flushes the file.
        void close();

        StreamPos getStreamPos() const;
        std::uint64_t getStreamOffset() const;
        void setStreamPos(std::uint64_t address, std::uint64_t stream_pos);
        void rewind();

        void saveState(State &state) const;
        void restoreState(const State &state);

        bool isEOS() const { return m_eos; }
        bool isClosed() const { return m_closed; }
        // The current block holds bytes not yet written to the file.
        bool isModified() const { return m_modified; }
        // {block index, offset in block}; {block index + 1, 0} at the payload limit.
        std::pair<std::uint64_t, std::uint64_t> getBlockPosition() const;

        // Builds a chunk image in memory (u32 length, then n bytes) for writeToChunk;
        // returns where its n bytes go.
        static char *prepareChunk(std::vector<char> &image, std::uint64_t n);

        // Where the blocks that links lead to may lie: at or above `lowest` (above the
        // first blocks of every stream of the file, which no link leads back to) and
        // `base` plus a whole number of blocks. A link elsewhere is damage: following it
        // raises IOException. Without bounds (the default) any link is followed.
        void setLinkBounds(std::uint64_t base, std::uint64_t lowest);

        std::uint32_t getBlockSize() const { return m_block_size; }
        std::uint64_t getFirstBlockAddress() const { return m_begin; }
        std::uint64_t getCurrentBlockAddress() const { return m_address; }
        AccessType getAccessType() const { return m_access_type; }
        bool hasChecksums() const { return m_checksums; }
        CFile &getFile() const { return m_file; }

        // A chunk boundary that a reader knows in a block: at m_offset, or, when a length
        // field runs on from the block before (m_length_read of its bytes read there),
        // where that length makes its chunk end.
        struct Boundary
        {
            Boundary() = default;
            Boundary(std::uint32_t offset)
                : m_offset(offset)
            {
            }

            std::uint32_t m_offset = 0;
            std::uint32_t m_length_read = 0;
            char m_length_bytes[4] = {};
        };

    private:
        // Where a readChunk started, to go back there when the chunk cannot be read whole.
        struct Mark
        {
            std::uint64_t m_address;
            std::uint64_t m_block_num;
            std::uint32_t m_pos;
            bool m_saved_buffer;
            std::uint32_t m_dirty_from;
            std::uint32_t m_dirty_to;
        };

        CFile &m_file;
        std::uint64_t m_begin;
        std::uint64_t m_address;
        std::uint32_t m_block_size;
        TailFunction m_tail_function;
        std::vector<char> m_buffer;
        // Offset of the cursor in m_buffer.
        std::uint32_t m_pos = 0;
        // Offset of the link word: the end of the payload.
        std::uint32_t m_limit;
        std::uint32_t m_chunk_left = 0;
        bool m_modified = false;
        bool m_eos = false;
        std::uint64_t m_block_num = 0;
        AccessType m_access_type;
        bool m_closed = false;
        bool m_checksums;
        // A block as read from the file, verified before it is taken (and scratch space
        // for refresh); with checksums it may hold the verified image of m_lookahead.
        std::vector<char> m_scratch;
        // Address of the block whose verified image m_scratch holds, 0 = none.
        std::uint64_t m_lookahead = 0;
        // The block a readChunk started in, kept once the chunk moves on to another block.
        std::vector<char> m_mark_buffer;
        // False until a writer's first write after the stream was positioned by reading.
        bool m_write_started = false;
        // The buffer equals the block in the file outside [m_dirty_from, m_dirty_to): a
        // rewrite of the block starts at the sector holding m_dirty_from. Empty (block
        // size, 0) when nothing changed; the whole block when the file may differ
        // anywhere (a fresh block, or one read back as the version a torn rewrite left).
        std::uint32_t m_dirty_from = 0;
        std::uint32_t m_dirty_to = 0;
        // What the last readBlock put in m_scratch is the file's bytes, not a version
        // recovered from a torn rewrite.
        bool m_scratch_exact = true;
        // Since the last refresh(), a block in the file failed to verify.
        bool m_met_unverified = false;
        // See setLinkBounds; a lowest address of 0 checks nothing.
        std::uint64_t m_link_base = 0;
        std::uint64_t m_link_lowest = 0;

        std::uint64_t link() const;
        // The link word of the current block, refused (IOException) when it leads where no
        // block of a stream can lie.
        std::uint64_t checkedLink() const;
        void setLink(std::uint64_t address);
        // The buffer changed in [from, to) and must be written.
        void markDirty(std::uint32_t from, std::uint32_t to);
        // Where the buffer differs from the file is unknown (no write is due for that alone).
        void markUnknown();
        // The buffer was just filled by readBlock (from m_scratch's last read).
        void bufferRead();
        bool inFile(std::uint64_t address) const;
        // Reads and verifies the block at `address` into `dest`; false when it is absent.
        // Given a chunk boundary in the block, a torn rewrite reads as the version it
        // tore. Writers taking a block for new chunks give none: the space may hold
        // something else by now, which must not pass for an old version.
        bool readBlock(std::uint64_t address, std::vector<char> &dest, std::optional<Boundary> boundary = std::nullopt);
        // Whether the next block is linked, lies inside the file and verifies.
        bool nextBlockReadable();
        // Writes the current block when modified; true when it wrote.
        bool flushBlock();
        void flushBlockAndFile();
        // `boundary`: a chunk boundary in the next block, when the reader knows one.
        bool nextBlockForReading(Mark *mark, std::optional<Boundary> boundary);
        void nextBlockForWriting();
        void startFreshBlock(std::uint64_t address);
        void writeBytes(const void *data, std::uint64_t n, std::uint64_t *address);
        // Copies n bytes (or skips them when out is null); false when a block is missing.
        // `ends_chunk`: the n bytes are the rest of a chunk; else, when they are the 4
        // bytes of a length field, that length tells where its chunk ends.
        bool readBytes(char *out, std::uint64_t n, Mark &mark, bool ends_chunk);
        void restoreMark(const Mark &mark);
        // Reads the block at `address` as current block (zeroed and at its end when absent).
        void loadFirstBlock();
        std::uint32_t readChunkImpl(std::vector<char> *buffer, std::uint64_t expected_size, std::uint64_t *address,
                                    bool peek);
        void assertWritable(const char *message) const;
    };

}
