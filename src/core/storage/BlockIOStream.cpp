#include "core/storage/BlockIOStream.hpp"

#include "core/storage/WriterActivity.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace vln
{

    namespace
    {
        // The unit a disk writes whole; a block is rewritten from the sector of its first change.
        constexpr std::uint64_t SECTOR_SIZE = 512;

        // How often (1 ms apart) a reader reads a block again that it caught in the
        // middle of the writer's rewrite before it gives up on a position in it.
        constexpr int TORN_BLOCK_RETRIES = 2000;

        std::uint64_t loadU64(const char *at)
        {
            std::uint64_t value;
            std::memcpy(&value, at, sizeof(value));
            return value;
        }

        void storeU64(char *at, std::uint64_t value) { std::memcpy(at, &value, sizeof(value)); }

        // XOR of the words before the checksum word: the payload and the link.
        std::uint64_t checksumOf(const std::vector<char> &block)
        {
            std::uint64_t sum = 0;
            std::size_t words = block.size() / 8 - 1;
            for (std::size_t i = 0; i < words; ++i) {
                sum ^= loadU64(block.data() + i * 8);
            }
            return sum;
        }

        bool verifies(const std::vector<char> &block)
        {
            return checksumOf(block) == loadU64(block.data() + block.size() - 8);
        }

        // A block that fails its checksum may be a rewrite that a power loss tore: its
        // first sectors new, the others as they were, the last of which still holds the
        // previous version's link and checksum. A block is only ever appended to, so that
        // version is the bytes found here up to a chunk boundary, then zeros, under a
        // link of 0 or the one found here. `boundary` is a chunk boundary in the block
        // known to the reader; the chunks from there on give the others. Puts the
        // longest version that verifies in `block`, when it holds data, so the
        // acknowledged chunks in a torn block survive. Every cut before the previous
        // version's end gives a shorter version of it, and records repeat their patterns:
        // when the chunks between such a cut and that end cancel out under XOR (a run of
        // 32 relative-index records does), it verifies too, and is wrong. A cut past that
        // end verifies only when what the rewrite added up to it cancels out, which one
        // change-log record (what a commit adds to each log) does not.
        bool recoverTornBlock(std::vector<char> &block, std::uint32_t limit, const BlockIOStream::Boundary &known)
        {
            std::uint64_t boundary = known.m_offset;
            if (known.m_length_read > 0) {
                // The length field runs on from the block before: its first bytes are
                // there, the rest here, and the chunk ends where that length says.
                char bytes[4];
                std::memcpy(bytes, known.m_length_bytes, known.m_length_read);
                std::memcpy(bytes + known.m_length_read, block.data(), 4 - known.m_length_read);
                std::uint32_t length;
                std::memcpy(&length, bytes, sizeof(length));
                boundary = 4 - known.m_length_read + std::uint64_t(length);
            }
            if (boundary > limit) {
                return false;
            }
            std::vector<std::uint32_t> ends{static_cast<std::uint32_t>(boundary)};
            for (std::uint64_t pos = boundary; pos + 4 <= limit;) {
                std::uint32_t length;
                std::memcpy(&length, block.data() + pos, sizeof(length));
                pos += 4 + std::uint64_t(length);
                if (length == 0 || pos > limit) {
                    break;
                }
                ends.push_back(static_cast<std::uint32_t>(pos));
            }
            const std::uint64_t stored = loadU64(block.data() + block.size() - 8);
            const std::uint64_t found_link = loadU64(block.data() + limit);
            std::optional<std::pair<std::uint32_t, std::uint64_t>> version;
            // XOR of the whole words before `summed`; the ends ascend, so it runs on.
            std::uint64_t words = 0;
            std::uint32_t summed = 0;
            for (std::uint32_t end : ends) {
                // The version cut at `end`: whole words before it, then the part of its word.
                const std::uint32_t word_start = end / 8 * 8;
                for (; summed < word_start; summed += 8) {
                    words ^= loadU64(block.data() + summed);
                }
                std::uint64_t sum = words;
                std::uint64_t partial = 0;
                std::memcpy(&partial, block.data() + word_start, end - word_start);
                sum ^= partial;
                for (std::uint64_t link : {found_link, std::uint64_t(0)}) {
                    if ((sum ^ link) == stored) {
                        // The ends ascend: the last one that verifies is the longest.
                        version = std::make_pair(end, link);
                        break;
                    }
                    if (found_link == 0) {
                        break;
                    }
                }
            }
            if (!version || version->first == 0) {
                return false;
            }
            std::fill(block.begin() + version->first, block.begin() + limit, 0);
            storeU64(block.data() + limit, version->second);
            return true;
        }
    }

    BlockIOStream::BlockIOStream(CFile &file, std::uint64_t begin, std::uint32_t block_size,
                                 TailFunction tail_function, AccessType access_type, bool checksums)
        : m_file(file)
        , m_begin(begin)
        , m_address(begin)
        , m_block_size(block_size)
        , m_tail_function(std::move(tail_function))
        , m_limit(block_size - (checksums ? 16u : 8u))
        , m_access_type(access_type)
        , m_checksums(checksums)
    {
        if (block_size % 8 != 0) {
            THROWF(InternalException) << "BlockIOStream block size must be 64-bit padded";
        }
        // At least one payload word, or a chunk could never make progress.
        if (block_size < (checksums ? 24u : 16u)) {
            THROWF(InternalException) << "BlockIOStream block size too small: " << block_size;
        }
        if (access_type == AccessType::read_write && file.getAccessType() != AccessType::read_write) {
            THROWF(InternalException) << "BlockIOStream unable to write to read-only file";
        }
        m_buffer.assign(block_size, 0);
        m_scratch.assign(block_size, 0);
        loadFirstBlock();
    }

    BlockIOStream::BlockIOStream(BlockIOStream &&other) noexcept
        : m_file(other.m_file)
        , m_begin(other.m_begin)
        , m_address(other.m_address)
        , m_block_size(other.m_block_size)
        , m_tail_function(std::move(other.m_tail_function))
        , m_buffer(std::move(other.m_buffer))
        , m_pos(other.m_pos)
        , m_limit(other.m_limit)
        , m_chunk_left(other.m_chunk_left)
        , m_modified(other.m_modified)
        , m_eos(other.m_eos)
        , m_block_num(other.m_block_num)
        , m_access_type(other.m_access_type)
        , m_closed(other.m_closed)
        , m_checksums(other.m_checksums)
        , m_scratch(std::move(other.m_scratch))
        , m_lookahead(other.m_lookahead)
        , m_mark_buffer(std::move(other.m_mark_buffer))
        , m_write_started(other.m_write_started)
        , m_dirty_from(other.m_dirty_from)
        , m_dirty_to(other.m_dirty_to)
        , m_scratch_exact(other.m_scratch_exact)
        , m_met_unverified(other.m_met_unverified)
        , m_link_base(other.m_link_base)
        , m_link_lowest(other.m_link_lowest)
    {
        other.m_closed = true;
        other.m_modified = false;
    }

    BlockIOStream::~BlockIOStream() = default;

    std::uint64_t BlockIOStream::link() const { return loadU64(m_buffer.data() + m_limit); }

    void BlockIOStream::setLinkBounds(std::uint64_t base, std::uint64_t lowest)
    {
        m_link_base = base;
        m_link_lowest = lowest;
    }

    std::uint64_t BlockIOStream::checkedLink() const
    {
        const std::uint64_t next = link();
        if (next != 0 && m_link_lowest != 0 &&
            (next < m_link_lowest || next < m_link_base || (next - m_link_base) % m_block_size != 0)) {
            THROWF(IOException) << "BlockIOStream: damaged stream at " << m_begin << ": the block at " << m_address
                                << " links to " << next << ", where no block of a stream lies";
        }
        return next;
    }

    void BlockIOStream::setLink(std::uint64_t address)
    {
        storeU64(m_buffer.data() + m_limit, address);
        markDirty(m_limit, m_limit + 8);
    }

    void BlockIOStream::markDirty(std::uint32_t from, std::uint32_t to)
    {
        m_modified = true;
        m_dirty_from = std::min(m_dirty_from, from);
        m_dirty_to = std::max(m_dirty_to, to);
    }

    void BlockIOStream::markUnknown()
    {
        m_dirty_from = 0;
        m_dirty_to = m_block_size;
    }

    void BlockIOStream::bufferRead()
    {
        if (m_scratch_exact) {
            m_dirty_from = m_block_size;
            m_dirty_to = 0;
        } else {
            markUnknown();
        }
    }

    bool BlockIOStream::inFile(std::uint64_t address) const
    {
        std::uint64_t size = m_file.size();
        return address != 0 && size >= m_block_size && address <= size - m_block_size;
    }

    bool BlockIOStream::readBlock(std::uint64_t address, std::vector<char> &dest, std::optional<Boundary> boundary)
    {
        if (!inFile(address)) {
            return false;
        }
        if (!m_checksums) {
            if (&dest == &m_scratch) {
                m_lookahead = 0;
            }
            m_file.read(address, m_block_size, dest.data());
            m_scratch_exact = true;
            return true;
        }
        // Verified in the scratch buffer first, so that a torn block never reaches `dest`.
        m_lookahead = 0;
        m_file.read(address, m_block_size, m_scratch.data());
        m_scratch_exact = verifies(m_scratch);
        if (!m_scratch_exact && !(boundary && recoverTornBlock(m_scratch, m_limit, *boundary))) {
            m_met_unverified = true;
            return false;
        }
        if (&dest != &m_scratch) {
            std::memcpy(dest.data(), m_scratch.data(), m_block_size);
        }
        return true;
    }

    bool BlockIOStream::nextBlockReadable()
    {
        std::uint64_t next = checkedLink();
        if (!inFile(next)) {
            return false;
        }
        if (!m_checksums || m_lookahead == next) {
            return true;
        }
        // Kept verified in the scratch buffer: the move that usually follows needs no second read.
        if (readBlock(next, m_scratch, 0u)) {
            m_lookahead = next;
            return true;
        }
        return false;
    }

    bool BlockIOStream::flushBlock()
    {
        if (!m_modified) {
            return false;
        }
        if (m_checksums) {
            storeU64(m_buffer.data() + m_block_size - 8, checksumOf(m_buffer));
        }
        if (m_lookahead == m_address) {
            m_lookahead = 0;
        }
        // The bytes before the first change are in the file already: the write starts at
        // the sector holding it and runs to the block's end, so that it always carries the
        // link and checksum, and a write torn after its first sectors leaves the previous
        // version's last sector, which the torn-block recovery reads back.
        std::uint64_t from = 0;
        if (m_dirty_from < m_block_size) {
            from = (m_address + m_dirty_from) / SECTOR_SIZE * SECTOR_SIZE;
            from = from > m_address ? from - m_address : 0;
        }
        m_file.write(m_address + from, m_block_size - from, m_buffer.data() + from);
        m_modified = false;
        m_dirty_from = m_block_size;
        m_dirty_to = 0;
        return true;
    }

    void BlockIOStream::flushAheadOfChecksum()
    {
        if (!m_modified) {
            return;
        }
        // Sector offsets in the block: where the link's sector starts, where the changes
        // start and where they end.
        auto sectorStart = [this](std::uint64_t offset) {
            const std::uint64_t at = (m_address + offset) / SECTOR_SIZE * SECTOR_SIZE;
            return at > m_address ? at - m_address : 0;
        };
        const std::uint64_t last = sectorStart(m_limit);
        const std::uint64_t from = sectorStart(m_dirty_from);
        const std::uint64_t to = std::min<std::uint64_t>(last, sectorStart(m_dirty_to + SECTOR_SIZE - 1));
        if (m_dirty_from >= m_dirty_to || from >= to) {
            return;
        }
        if (m_lookahead == m_address) {
            m_lookahead = 0;
        }
        m_file.write(m_address + from, to - from, m_buffer.data() + from);
        m_file.flush();
        // What is left is the last sector, with the changes that reach into it.
        m_dirty_from = static_cast<std::uint32_t>(std::max<std::uint64_t>(m_dirty_from, last));
        m_dirty_to = std::max(m_dirty_to, m_dirty_from);
    }

    void BlockIOStream::flushBlockAndFile()
    {
        if (flushBlock()) {
            m_file.flush();
        }
    }

    void BlockIOStream::loadFirstBlock()
    {
        m_address = m_begin;
        m_block_num = 0;
        m_pos = 0;
        m_chunk_left = 0;
        m_write_started = false;
        if (readBlock(m_begin, m_buffer, 0u)) {
            m_eos = false;
            m_modified = false;
            bufferRead();
        } else {
            std::fill(m_buffer.begin(), m_buffer.end(), 0);
            m_eos = true;
            // A writer's first flush writes the empty first block.
            m_modified = m_access_type == AccessType::read_write;
            markUnknown();
        }
    }

    bool BlockIOStream::nextBlockForReading(Mark *mark, std::optional<Boundary> boundary)
    {
        std::uint64_t next = checkedLink();
        if (!inFile(next)) {
            return false;
        }
        // A chain has no more blocks than the file: one that goes on leads back into
        // itself, and following it would never end.
        if (m_block_num + 1 >= m_file.size() / m_block_size) {
            THROWF(IOException) << "BlockIOStream: block chain loops at " << next;
        }
        flushBlockAndFile();
        if (mark && !mark->m_saved_buffer) {
            m_mark_buffer = m_buffer;
            mark->m_saved_buffer = true;
        }
        if (m_checksums && m_lookahead == next) {
            std::swap(m_buffer, m_scratch);
            m_lookahead = 0;
        } else if (!readBlock(next, m_buffer, boundary)) {
            return false;
        }
        bufferRead();
        m_address = next;
        m_pos = 0;
        ++m_block_num;
        return true;
    }

    void BlockIOStream::startFreshBlock(std::uint64_t address)
    {
        m_address = address;
        std::fill(m_buffer.begin(), m_buffer.end(), 0);
        m_pos = 0;
        markUnknown();
        m_modified = true;
        m_eos = true;
    }

    void BlockIOStream::nextBlockForWriting()
    {
        auto newBlockAddress = [this] {
            std::uint64_t address = m_address + m_block_size;
            if (m_tail_function) {
                address = std::max(address, m_tail_function());
            }
            return address;
        };
        if (!m_eos) {
            THROWF(InternalException) << "BlockIOStream::tail: Failed (must be EOS)";
        }
        // A writer at the end of its stream finds a link here only when a crash cut a
        // chunk short after the block was linked. No tail counts the block linked, so
        // since the reopen its space may have gone to another stream or the page store,
        // whatever it looks like now: a new block is linked instead.
        const std::uint64_t next = newBlockAddress();
        setLink(next);
        flushBlock();
        startFreshBlock(next);
        ++m_block_num;
    }

    void BlockIOStream::writeBytes(const void *data, std::uint64_t n, std::uint64_t *address)
    {
        if (m_pos == m_limit) {
            nextBlockForWriting();
        }
        if (!m_write_started) {
            // The stream was positioned by reading; bytes past its end (a chunk cut short
            // by a crash) must not show through after what is appended now.
            const auto rest = m_buffer.begin() + m_pos;
            if (std::any_of(rest, m_buffer.begin() + m_limit, [](char c) { return c != 0; })) {
                std::fill(rest, m_buffer.begin() + m_limit, 0);
                markDirty(m_pos, m_limit);
            }
            m_write_started = true;
        }
        if (address) {
            *address = m_address + m_pos;
        }
        auto *from = static_cast<const char *>(data);
        while (n > 0) {
            if (m_pos == m_limit) {
                nextBlockForWriting();
            }
            auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, m_limit - m_pos));
            std::memcpy(m_buffer.data() + m_pos, from, count);
            markDirty(m_pos, m_pos + count);
            m_pos += count;
            from += count;
            n -= count;
        }
    }

    void BlockIOStream::assertWritable(const char *message) const
    {
        if (m_access_type != AccessType::read_write) {
            THROWF(InternalException) << message;
        }
    }

    void BlockIOStream::addChunk(std::uint32_t size, std::uint64_t *address)
    {
        assertWritable("BlockIOStream unable to append to read-only stream");
        if (!m_eos) {
            THROWF(InternalException) << "BlockIOStream unable to append to stream";
        }
        if (m_chunk_left != 0) {
            THROWF(InternalException) << "BlockIOStream::addChunk: chunk is not finished";
        }
        char length[4];
        std::memcpy(length, &size, sizeof(length));
        writeBytes(length, sizeof(length), address);
        m_chunk_left = size;
    }

    void BlockIOStream::appendToChunk(const void *data, std::uint64_t n)
    {
        if (n > m_chunk_left) {
            THROWF(InternalException) << "BlockIOStream::appendToChunk: chunk size is too large";
        }
        if (n == 0) {
            return;
        }
        writeBytes(data, n, nullptr);
        m_chunk_left -= static_cast<std::uint32_t>(n);
    }

    bool BlockIOStream::readBytes(char *out, std::uint64_t n, Mark &mark, bool ends_chunk)
    {
        const char *start = out;
        const std::uint64_t total = n;
        while (n > 0) {
            // Where the chunk boundary lies in the next block: n bytes in when these are
            // the rest of a chunk; for a length field, where the length read makes it end.
            std::optional<Boundary> boundary;
            if (ends_chunk && n <= m_limit) {
                boundary = Boundary{static_cast<std::uint32_t>(n)};
            } else if (!ends_chunk && total == 4 && start && n < 4) {
                Boundary partial;
                partial.m_length_read = static_cast<std::uint32_t>(4 - n);
                std::memcpy(partial.m_length_bytes, start, partial.m_length_read);
                boundary = partial;
            }
            if (m_pos == m_limit && !nextBlockForReading(&mark, boundary)) {
                return false;
            }
            auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, m_limit - m_pos));
            if (out) {
                std::memcpy(out, m_buffer.data() + m_pos, count);
                out += count;
            }
            m_pos += count;
            n -= count;
        }
        return true;
    }

    void BlockIOStream::restoreMark(const Mark &mark)
    {
        m_address = mark.m_address;
        m_block_num = mark.m_block_num;
        m_pos = mark.m_pos;
        if (mark.m_saved_buffer) {
            std::swap(m_buffer, m_mark_buffer);
            m_dirty_from = mark.m_dirty_from;
            m_dirty_to = mark.m_dirty_to;
        }
    }

    std::uint32_t BlockIOStream::readChunk()
    {
        THROWF(InternalException) << "BlockIOStream::readChunk() operation not supported";
        return 0;
    }

    std::uint32_t BlockIOStream::readChunk(std::vector<char> &buffer, std::uint64_t expected_size,
                                           std::uint64_t *address)
    {
        return readChunkImpl(&buffer, expected_size, address, false);
    }

    std::uint32_t BlockIOStream::peekChunk(std::vector<char> &buffer)
    {
        const bool eos = m_eos;
        const std::uint32_t length = readChunkImpl(&buffer, 0, nullptr, true);
        // Only a chunk read whole leaves the stream untouched; the end of the stream stays
        // as the last read left it.
        m_eos = eos;
        return length;
    }

    std::uint32_t BlockIOStream::readChunkImpl(std::vector<char> *buffer, std::uint64_t expected_size,
                                               std::uint64_t *address, bool peek)
    {
        if (m_eos) {
            return 0;
        }
        m_write_started = false;
        // Every way out that does not return a whole chunk goes back here, so that the
        // chunk is read whole once the blocks it needs are in the file.
        Mark mark{m_address, m_block_num, m_pos, false, m_dirty_from, m_dirty_to};
        auto missing = [&] {
            restoreMark(mark);
            m_eos = true;
            return 0u;
        };
        try {
            if (m_pos == m_limit && !nextBlockForReading(&mark, 0u)) {
                return missing();
            }
            if (address) {
                *address = m_address + m_pos;
            }
            char length_bytes[4];
            if (!readBytes(length_bytes, sizeof(length_bytes), mark, false)) {
                return missing();
            }
            std::uint32_t length;
            std::memcpy(&length, length_bytes, sizeof(length));
            if (length == 0) {
                // Stays on the zero length, where a writer appends.
                return missing();
            }
            if (length > m_file.size()) {
                // No chunk is longer than the file that holds it: a damaged length
                // must not size a buffer. It stays unread, like a chunk not there yet.
                return missing();
            }
            if (expected_size != 0 && expected_size != length) {
                THROWF(InternalException) << "BlockIOStream::readChunk: chunk size mismatch";
            }
            if (buffer && buffer->size() < length) {
                buffer->resize(length);
            }
            if (!readBytes(buffer ? buffer->data() : nullptr, length, mark, true)) {
                return missing();
            }
            if (peek) {
                restoreMark(mark);
                return length;
            }
            if (m_pos == m_limit && !nextBlockReadable()) {
                m_eos = true;
            }
            return length;
        } catch (...) {
            restoreMark(mark);
            throw;
        }
    }

    bool BlockIOStream::refresh()
    {
        if (m_access_type != AccessType::read_only) {
            THROWF(InternalException) << "BlockIOStream::refresh only allowed for read-only streams";
        }
        // Through the file's refresh first: it learns the new size and drops read-ahead
        // (filled maybe by another stream of the same file, before the writer's last
        // commit), so every block read from here on is read as it is now.
        m_file.refresh();
        m_lookahead = 0;
        m_met_unverified = false;
        if (!inFile(m_address)) {
            return false;
        }
        // The block is read again even when the one held has a chunk after the position:
        // a writer that took over after a crash drops the chunks of the commit that died
        // and writes its own in their place. The bytes before the position are the same.
        if (!readBlock(m_address, m_scratch, m_pos)) {
            // Caught in the middle of the writer's rewrite: nothing to read until it is whole.
            return false;
        }
        std::memcpy(m_buffer.data(), m_scratch.data(), m_block_size);
        m_eos = false;
        return readChunkImpl(nullptr, 0, nullptr, true) != 0;
    }

    std::uint64_t BlockIOStream::tail() const
    {
        if (!m_eos) {
            THROWF(InternalException) << "BlockIOStream::tail: Failed (must be EOS)";
        }
        return m_address + m_block_size;
    }

    void BlockIOStream::flush(bool no_sync)
    {
        if (!flushBlock()) {
            return;
        }
        if (no_sync) {
            m_file.flush();
        } else {
            m_file.fsync();
        }
    }

    void BlockIOStream::truncate()
    {
        assertWritable("BlockIOStream unable to truncate a read-only stream");
        if (m_chunk_left != 0) {
            THROWF(InternalException) << "BlockIOStream::truncate: chunk is not finished";
        }
        std::fill(m_buffer.begin() + m_pos, m_buffer.begin() + m_limit, 0);
        markDirty(m_pos, m_limit);
        // The blocks that followed are left to nobody: the next block is taken anew.
        setLink(0);
        m_eos = true;
        m_write_started = true;
        if (m_lookahead == m_address) {
            m_lookahead = 0;
        }
    }

    void BlockIOStream::close()
    {
        if (m_closed) {
            return;
        }
        if (m_access_type == AccessType::read_write && m_eos && !(m_pos == m_limit && link() == 0)) {
            addChunk(0);
        }
        flushBlockAndFile();
        m_closed = true;
    }

    StreamPos BlockIOStream::getStreamPos() const { return {m_address, getStreamOffset()}; }

    std::uint64_t BlockIOStream::getStreamOffset() const { return m_block_num * m_block_size + m_pos; }

    void BlockIOStream::setStreamPos(std::uint64_t address, std::uint64_t stream_pos)
    {
        flushBlockAndFile();
        auto pos = static_cast<std::uint32_t>(stream_pos % m_block_size);
        bool read = pos <= m_limit && readBlock(address, m_buffer, pos);
        // A reader goes back to blocks it has read before, and the writer rewrites the
        // last block of a stream in place at every commit: one that fails its checksum
        // now was caught in the middle of that write, which completes in a moment, while
        // a writer is at work. Without one it is damage, which waiting does not mend.
        std::optional<WriterActivity> activity;
        for (int attempt = 0; !read && pos <= m_limit && m_access_type == AccessType::read_only && m_checksums &&
                              inFile(address) && attempt < TORN_BLOCK_RETRIES;
             ++attempt) {
            if (!activity) {
                activity.emplace(m_file);
            }
            if (!activity->waitForChange()) {
                break;
            }
            // Read-ahead kept from before may hold the torn bytes.
            m_file.refresh();
            read = readBlock(address, m_buffer, pos);
        }
        if (!read) {
            THROWF(InternalException) << "BlockIOStream unable to set position in stream";
        }
        bufferRead();
        m_address = address;
        m_block_num = stream_pos / m_block_size;
        m_pos = pos;
        m_chunk_left = 0;
        m_eos = false;
        m_write_started = false;
    }

    void BlockIOStream::rewind()
    {
        flushBlockAndFile();
        // An absent first block is an empty stream, as when it was opened.
        loadFirstBlock();
    }

    void BlockIOStream::saveState(State &state) const
    {
        if (m_closed) {
            THROWF(InternalException) << "BlockIOStream::saveState: stream is closed";
        }
        if (m_modified) {
            THROWF(InternalException) << "BlockIOStream::saveState: stream is modified, must be flushed first";
        }
        if (m_chunk_left != 0) {
            THROWF(InternalException) << "BlockIOStream::saveState: chunk is not finished";
        }
        state = {m_address, getStreamOffset(), m_block_num, m_eos};
    }

    void BlockIOStream::restoreState(const State &state)
    {
        auto pos = static_cast<std::uint32_t>(state.m_stream_pos % m_block_size);
        if (pos > m_limit) {
            THROWF(InternalException) << "BlockIOStream unable to restore state";
        }
        if (!readBlock(state.m_address, m_buffer, pos)) {
            // A reader that stood at the start of an absent block (an empty stream, or one
            // whose next block was not yet there) stood on zeros at its end: that view is
            // rebuilt as it was. Anything else cannot be.
            bool empty_view = state.m_eos && pos == 0
                && (m_access_type == AccessType::read_only || state.m_address == m_begin);
            if (!empty_view) {
                THROWF(InternalException) << "BlockIOStream unable to restore state";
            }
            std::fill(m_buffer.begin(), m_buffer.end(), 0);
            m_modified = m_access_type == AccessType::read_write;
            markUnknown();
        } else {
            bufferRead();
        }
        m_address = state.m_address;
        m_block_num = state.m_block_num;
        m_pos = pos;
        m_eos = state.m_eos;
        m_chunk_left = 0;
        m_write_started = false;
    }

    std::pair<std::uint64_t, std::uint64_t> BlockIOStream::getBlockPosition() const
    {
        if (m_pos == m_limit) {
            return {m_block_num + 1, 0};
        }
        return {m_block_num, m_pos};
    }

    char *BlockIOStream::prepareChunk(std::vector<char> &image, std::uint64_t n)
    {
        if (n > 0xFFFFFFFFull) {
            THROWF(InternalException) << "BlockIOStream::prepareChunk: invalid chunk size";
        }
        image.resize(4 + n);
        auto length = static_cast<std::uint32_t>(n);
        std::memcpy(image.data(), &length, sizeof(length));
        return image.data() + 4;
    }

    void BlockIOStream::readFromChunk(std::uint64_t address, void *buffer, std::uint64_t n) const
    {
        if (n > m_block_size - 8u) {
            THROWF(InternalException) << "BlockIOStream::readChunk: invalid chunk size";
        }
        // Bytes of the current block not yet written out are newer in the buffer.
        if (m_modified && address >= m_address && address - m_address + n <= m_limit) {
            std::memcpy(buffer, m_buffer.data() + (address - m_address), n);
            return;
        }
        m_file.read(address, n, buffer);
    }

    void BlockIOStream::writeToChunk(std::uint64_t address, const void *data, std::uint64_t n)
    {
        if (n > m_block_size - 8u) {
            THROWF(InternalException) << "BlockIOStream::writeChunk: invalid chunk size";
        }
        if (m_checksums) {
            THROWF(InternalException) << "BlockIOStream::writeToChunk not allowed with checksums enabled";
        }
        assertWritable("BlockIOStream unable to write to read-only file");
        if (address == m_address) {
            std::memcpy(m_buffer.data(), data, n);
            markDirty(0, static_cast<std::uint32_t>(n));
            return;
        }
        m_file.write(address, n, data);
    }

    void BlockIOStream::rewriteChunk(std::uint64_t address, const void *data, std::uint64_t n, const void *before)
    {
        const bool current = address == m_address;
        if ((current && m_modified) || (!current && !before)) {
            writeToChunk(address, data, n);
            return;
        }
        if (n > m_block_size - 8u) {
            THROWF(InternalException) << "BlockIOStream::writeChunk: invalid chunk size";
        }
        if (m_checksums) {
            THROWF(InternalException) << "BlockIOStream::writeToChunk not allowed with checksums enabled";
        }
        assertWritable("BlockIOStream unable to write to read-only file");
        const char *bytes = static_cast<const char *>(data);
        const char *old = current ? m_buffer.data() : static_cast<const char *>(before);
        try {
            std::uint64_t run_begin = 0;
            bool in_run = false;
            for (std::uint64_t pos = 0; pos < n;) {
                const std::uint64_t end = std::min(n, ((address + pos) / SECTOR_SIZE + 1) * SECTOR_SIZE - address);
                const bool differs = std::memcmp(bytes + pos, old + pos, end - pos) != 0;
                if (differs && !in_run) {
                    run_begin = pos;
                    in_run = true;
                } else if (!differs && in_run) {
                    m_file.write(address + run_begin, pos - run_begin, bytes + run_begin);
                    in_run = false;
                }
                pos = end;
            }
            if (in_run) {
                m_file.write(address + run_begin, n - run_begin, bytes + run_begin);
            }
        } catch (...) {
            if (current) {
                // The file may hold any mix of both now: the block goes out whole next time.
                std::memcpy(m_buffer.data(), data, n);
                markUnknown();
                m_modified = true;
            }
            throw;
        }
        if (current) {
            std::memcpy(m_buffer.data(), data, n);
        }
    }

}
