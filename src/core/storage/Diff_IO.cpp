/*
 * Packs the diffs of many logical pages into page-sized blocks and finds and applies one of them
 * again. A writer appends items to a BlockWriter, which fills the first half of a double-page
 * buffer and lets the last item spill into the second half. Each block goes out through Page_IO's
 * own append, so diff blocks take storage pages in the same sequence as full pages. Full-page
 * writes flush pending blocks first. applyFrom reads the block an item begins in and, when the
 * item runs on, also the following page, whose continuation is placed straight after the item's
 * first part.
 */
#include "core/storage/Diff_IO.hpp"

#include "core/memory/config.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/storage/o_diff_buffer.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"

#include <cstring>

namespace vln
{

    namespace
    {
        constexpr std::size_t BLOCK_HEADER_SIZE = 4;

        // Copies instead of casting, because block fields lie at byte offsets with no alignment.
        std::uint16_t read16(const std::byte *at)
        {
            std::uint16_t value;
            std::memcpy(&value, at, 2);
            return value;
        }

        void write16(std::byte *at, std::uint16_t value) { std::memcpy(at, &value, 2); }

        struct ItemHeader
        {
            std::uint64_t m_page_num;
            std::uint32_t m_state_num;
            // Where the item's o_diff_buffer starts, and its length N.
            const std::byte *m_diff;
            std::uint16_t m_diff_size;
        };

        // Reads an item's numbers and its diff length; the buffer moves past the length.
        ItemHeader readItemHeader(safe_buf_t &buf)
        {
            ItemHeader header;
            std::size_t n = packed_u64::safeSizeOf(buf);
            header.m_page_num = packed_u64::value(buf.take(n));
            n = packed_u32::safeSizeOf(buf);
            header.m_state_num = packed_u32::value(buf.take(n));
            // m_diff points at the length field, so the length counts its own two bytes; a value
            // below 2 cannot be a diff and goes to the buffer's corruption handler.
            header.m_diff = buf.position();
            header.m_diff_size = buf.read<std::uint16_t>();
            if (header.m_diff_size < 2) {
                buf.handler()();
            }
            return header;
        }
    }

    // The block being filled: the first P bytes of the write buffer are the
    // block's page, the second P take the bytes of an item that runs on.
    class Diff_IO::BlockWriter
    {
    public:
        // m_end spans both halves so an item can be encoded past the page end; the zeroed buffer
        // starts out as an empty block with no continuation.
        BlockWriter(Diff_IO &io, std::byte *begin, std::uint32_t page_size)
            : m_io(io), m_begin(begin), m_end(begin + 2 * std::size_t(page_size)), m_cur(begin + BLOCK_HEADER_SIZE),
              m_page_size(page_size)
        {
        }

        std::uint16_t count() const { return read16(m_begin); }
        std::uint16_t continuation() const { return read16(m_begin + 2); }
        // A block that holds only a continuation is still pending and must be written.
        bool isEmpty() const { return count() == 0 && continuation() == 0; }
        bool pastPage() const { return m_cur >= pageEnd(); }

        // False when the item cannot begin in this block.
        bool append(const void *page, PageAndState page_and_state, const std::vector<std::uint16_t> &runs,
                    bool &overflow)
        {
            // The item count is a u16, so a block holding 0xFFFF items takes no more.
            if (count() == 0xFFFF) {
                return false;
            }
            std::byte *at = m_cur;
            packed_u64::write(at, page_and_state.first, m_end);
            packed_u32::write(at, page_and_state.second, m_end);
            // With P = 4096 and the numbers ending at offset 4095, the u16 length would cross the
            // page end, so the item has to open the next block.
            if (at + 2 > pageEnd()) {
                return false;
            }
            const std::uint16_t n = o_diff_buffer::encode(at, m_end, page, m_page_size, runs);
            // Kept so that takeBack can undo exactly this item.
            m_last_item_size = static_cast<std::size_t>(at + n - m_cur);
            m_cur = at + n;
            write16(m_begin, static_cast<std::uint16_t>(count() + 1));
            overflow = m_cur > pageEnd();
            return true;
        }

        void takeBack()
        {
            // Restores the count and position from before the last append and zeroes the undone
            // bytes, so a later page never carries them.
            m_cur -= m_last_item_size;
            write16(m_begin, static_cast<std::uint16_t>(count() - 1));
            std::memset(m_cur, 0, static_cast<std::size_t>(m_end - m_cur));
        }

        // Writes the block as the next page; bytes past the page end become the
        // next block's continuation. P, or 0 when nothing is pending.
        std::uint32_t writeOne()
        {
            // Returning 0 is what ends the loop in writeOutAll.
            if (isEmpty()) {
                return 0;
            }
            // The qualified call skips the Diff_IO::append override, which would lock the write
            // mutex again and flush again.
            m_io.Page_IO::append(m_begin);
            // With P = 4096 and m_cur at offset 4100, 4 bytes spill over; they move to offset 4,
            // and the new block's header reads count 0, continuation 4.
            const std::size_t overflow = m_cur > pageEnd() ? static_cast<std::size_t>(m_cur - pageEnd()) : 0;
            if (overflow > 0) {
                std::memmove(m_begin + BLOCK_HEADER_SIZE, pageEnd(), overflow);
            }
            m_cur = m_begin + BLOCK_HEADER_SIZE + overflow;
            std::memset(m_cur, 0, static_cast<std::size_t>(m_end - m_cur));
            write16(m_begin, 0);
            write16(m_begin + 2, static_cast<std::uint16_t>(overflow));
            return m_page_size;
        }

    private:
        Diff_IO &m_io;
        std::byte *const m_begin;
        std::byte *const m_end;
        std::byte *m_cur;
        const std::uint32_t m_page_size;
        std::size_t m_last_item_size = 0;

        std::byte *pageEnd() const { return m_begin + m_page_size; }
    };

    Diff_IO::Diff_IO(std::uint64_t base, CFile &file, std::uint32_t page_size, std::uint32_t step_size,
                     std::uint64_t step_start, std::uint32_t used, std::uint32_t steps_per_group,
                     TailFunction tail_function, StepAccess step_access)
        : Page_IO(base, file, page_size, step_size, step_start, used, steps_per_group, std::move(tail_function),
                  step_access),
          m_write_buffer(2 * std::size_t(page_size)), m_read_buffer(2 * std::size_t(page_size))
    {
        // A block needs its 4-byte header plus room for at least the start of an item.
        if (page_size <= BLOCK_HEADER_SIZE + 4) {
            THROWF(InternalException) << "Diff_IO: page size " << page_size << " is too small for diff blocks";
        }
        m_writer = std::make_unique<BlockWriter>(*this, m_write_buffer.data(), page_size);
    }

    Diff_IO::~Diff_IO() = default;

    void Diff_IO::writeOutBlock()
    {
        if (m_writer->writeOne()) {
            // Only pages actually written count, so a call on an empty block adds nothing.
            m_diff_bytes += m_page_size;
        }
    }

    void Diff_IO::writeOutAll()
    {
        while (m_writer->writeOne()) {
            m_diff_bytes += m_page_size;
        }
    }

    std::pair<std::uint64_t, bool> Diff_IO::appendDiff(const void *page, PageAndState page_and_state,
                                                       const std::vector<std::uint16_t> &runs, bool *first_in_group)
    {
        // All writers share this mutex, so a full page cannot land between an item and the block
        // that holds it.
        std::lock_guard<std::mutex> guard(m_write_mutex);
        // An item that a fresh block could not take whole would never find a place.
        const std::size_t item_size = packed_u64::sizeOf(page_and_state.first) +
                                      packed_u32::sizeOf(page_and_state.second) +
                                      o_diff_buffer::measure(runs, m_page_size);
        // Checked against a fresh block's free space before any change, so the loop below always
        // ends with the item placed.
        if (item_size > m_page_size - BLOCK_HEADER_SIZE) {
            THROWF(InternalException) << "Diff_IO::appendDiff: an item of " << item_size
                                      << " bytes does not fit a diff block";
        }
        for (;;) {
            // A previous item may have ended exactly at the page end, leaving no room to begin
            // another.
            if (m_writer->pastPage()) {
                writeOutBlock();
            }
            bool first = false;
            // page_num is the storage page that the pending block will take; remaining tells
            // whether the current step still holds the page after it.
            const auto [page_num, remaining] = peek(first_in_group ? &first : nullptr);
            if (first_in_group) {
                *first_in_group = first && m_writer->isEmpty();
            }
            bool overflow = false;
            if (m_writer->append(page, page_and_state, runs, overflow)) {
                if (!overflow) {
                    return {page_num, false};
                }
                // The spilled bytes stay pending as the next block's continuation, which lands on
                // the following page of the same step.
                if (remaining > 1) {
                    // The rest goes to the next page of this step.
                    writeOutBlock();
                    return {page_num, true};
                }
                // The step ends here: the item opens the next block instead.
                m_writer->takeBack();
                writeOutBlock();
                continue;
            }
            // Any block with content can be written out and retried; only an empty block that
            // still refuses the item means it can never fit.
            if (m_writer->isEmpty()) {
                THROWF(InternalException) << "Diff_IO::appendDiff: item does not fit an empty diff block";
            }
            writeOutBlock();
        }
    }

    std::uint64_t Diff_IO::append(const void *data, bool *first_in_group)
    {
        std::lock_guard<std::mutex> guard(m_write_mutex);
        // Pending blocks go out before the full page, so pages that appendDiff has already
        // reported keep their place ahead of it.
        writeOutAll();
        const std::uint64_t result = Page_IO::append(data, first_in_group);
        // Counts full pages apart from diff blocks for getStats.
        m_full_page_bytes += m_page_size;
        return result;
    }

    std::uint64_t Diff_IO::appendPages(const void *data, std::uint32_t n)
    {
        std::lock_guard<std::mutex> guard(m_write_mutex);
        writeOutAll();
        const std::uint64_t result = Page_IO::appendPages(data, n);
        m_full_page_bytes += std::uint64_t(n) * m_page_size;
        return result;
    }

    void Diff_IO::write(std::uint64_t page_num, const void *data)
    {
        std::lock_guard<std::mutex> guard(m_write_mutex);
        writeOutAll();
        Page_IO::write(page_num, data);
    }

    void Diff_IO::flush()
    {
        std::lock_guard<std::mutex> guard(m_write_mutex);
        writeOutAll();
    }

    void Diff_IO::applyFrom(std::uint64_t storage_page, void *page_buffer, PageAndState page_and_state)
    {
        std::lock_guard<std::mutex> guard(m_read_mutex);
        const safe_buf_t::Handler &corrupt = Settings::decodeErrorHandler();
        const std::size_t page_size = m_page_size;
        std::byte *const buffer = m_read_buffer.data();
        std::byte *const second = buffer + page_size;
        std::byte *const buffer_end = buffer + 2 * page_size;
        // The block is read into the second half so that the first half is free to hold the start
        // of an item that runs on.
        read(storage_page, second);
        const std::uint16_t count = read16(second);
        safe_buf_t buf(corrupt, second, buffer_end);
        // Skips the header and the previous item's continuation; the first item of this block
        // begins after them.
        buf.skip(BLOCK_HEADER_SIZE + read16(second + 2));
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::byte *item = buf.position();
            ItemHeader header = readItemHeader(buf);
            if (header.m_page_num != page_and_state.first || header.m_state_num != page_and_state.second) {
                // Only the last item may run on into the next page: never skip it.
                if (i + 1 < count) {
                    // The length field has already been consumed, so two bytes fewer are left of
                    // the diff.
                    buf.skip(header.m_diff_size - 2u);
                }
                continue;
            }
            // Bytes from the length field to the end of this page, the most the diff can have
            // here.
            std::size_t available = static_cast<std::size_t>(buffer_end - header.m_diff);
            if (header.m_diff_size > available) {
                // The item runs on into the next page. Its bytes here move down to
                // end at offset P + 4, where that page's continuation will follow
                // them; the next page is read over the second half, so the moved
                // bytes that cover its header are kept aside meanwhile.
                const std::size_t present = static_cast<std::size_t>(buffer_end - item);
                // With P = 4096 and an item beginning 10 bytes before the page end, present is 10
                // and the bytes move to [4090, 4100); a continuation of 30 then fills [4100,
                // 4130).
                std::byte *const moved = second + BLOCK_HEADER_SIZE - present;
                std::memmove(moved, item, present);
                std::byte kept[BLOCK_HEADER_SIZE];
                std::memcpy(kept, second, BLOCK_HEADER_SIZE);
                read(storage_page + 1, second);
                const std::size_t continuation = read16(second + 2);
                // A continuation longer than the page's space after its header is corrupt.
                if (BLOCK_HEADER_SIZE + continuation > page_size) {
                    corrupt();
                }
                // Puts the item bytes that the read overwrote back over the next page's header.
                std::memcpy(second, kept, BLOCK_HEADER_SIZE);
                safe_buf_t stitched(corrupt, moved, second + BLOCK_HEADER_SIZE + continuation);
                // Decoded again because the item's bytes now sit at a new address.
                header = readItemHeader(stitched);
                // The range ends where the continuation ends, so a diff longer than the two parts
                // together is corrupt.
                available = static_cast<std::size_t>(stitched.end() - header.m_diff);
                if (header.m_diff_size > available) {
                    corrupt();
                }
            }
            std::byte *const page = static_cast<std::byte *>(page_buffer);
            // Decoding begins at the length field, the start of the o_diff_buffer.
            o_diff_buffer::apply(header.m_diff, page, page + page_size);
            return;
        }
        // Reached when every item in the block is for some other (page, state).
        THROWF(InternalException) << "Diff block not found";
    }

    std::pair<std::uint64_t, std::uint64_t> Diff_IO::getStats() const
    {
        // The two counters are read one after the other, not as one snapshot.
        const std::uint64_t diff = m_diff_bytes;
        return {diff + m_full_page_bytes, diff};
    }

}
