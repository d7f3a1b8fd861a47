/*
 * Encodes a page's changed bytes as a diff and replays one onto a page image. A diff starts with
 * its own 2-byte total size, then alternates run lengths as packed integers: even-numbered runs
 * are copied and followed by their bytes, odd-numbered runs are skipped bytes. measure sizes an
 * encoding and enforces its limits, encode writes it, and apply checks every length against the
 * page end before it copies or skips. A skip and copy that are both zero clear the rest of the
 * page.
 */
#include "core/storage/o_diff_buffer.hpp"

#include "core/memory/config.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"

#include <cstring>

namespace vln
{

    namespace
    {
        // A run length as stored. Lengths fit 16 bits; a packed integer that does
        // not end within the five bytes of a u32 is corrupt, not merely long.
        std::uint64_t readLength(safe_buf_t &buf)
        {
            // Seven bits per byte, most significant group first: a byte with the more bit set
            // carrying 1, then a byte carrying 0, gives 128.
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < packed_u32::max_size; ++i) {
                const std::uint8_t b = buf.readByte();
                value = (value << 7) | (b & 0x7F);
                if (!(b & packed_u32::more_bit)) {
                    return value;
                }
            }
            // Every byte had the more bit set, so the value does not end within max_size bytes.
            THROWF(IOException) << "o_diff_buffer::apply: corrupt diff data";
            __builtin_unreachable();
        }

        [[noreturn]] void corrupt()
        {
            THROWF(IOException) << "o_diff_buffer::apply: corrupt diff data";
            __builtin_unreachable();
        }
    }

    std::size_t o_diff_buffer::measure(const std::vector<std::uint16_t> &runs, std::size_t page_size)
    {
        // Two bytes for the size field itself.
        std::size_t size = 2;
        std::size_t covered = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            size += packed_u32::sizeOf(runs[i]);
            // Only even-numbered (copied) runs add their bytes to the encoding.
            if (i % 2 == 0) {
                size += runs[i];
            }
            covered += runs[i];
        }
        if (covered > page_size) {
            THROWF(InternalException) << "o_diff_buffer: runs of " << covered << " bytes pass the page end";
        }
        // The total must fit the 16-bit size field at the front.
        if (size > 0xFFFF) {
            THROWF(InternalException) << "o_diff_buffer: diff of " << size << " bytes is too large";
        }
        return size;
    }

    std::uint16_t o_diff_buffer::encode(std::byte *dst, const std::byte *dst_end, const void *page,
                                        std::size_t page_size, const std::vector<std::uint16_t> &runs)
    {
        const std::size_t size = measure(runs, page_size);
        // The dst > dst_end test keeps the subtraction from wrapping.
        if (dst > dst_end || size > static_cast<std::size_t>(dst_end - dst)) {
            THROWF(InternalException) << "o_diff_buffer: no room for a diff of " << size << " bytes";
        }
        const std::byte *source = static_cast<const std::byte *>(page);
        std::byte *at = dst + 2;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            packed_u32::write(at, runs[i], dst_end);
            if (i % 2 == 0 && runs[i] > 0) {
                std::memcpy(at, source, runs[i]);
                at += runs[i];
            }
            // The source moves past every run, copied or skipped, so runs {4, 10, 2} copy page
            // bytes 0–3 and 14–15, for a size of 2 plus three packed lengths plus 6.
            source += runs[i];
        }
        const std::uint16_t n = static_cast<std::uint16_t>(size);
        std::memcpy(dst, &n, 2);
        return n;
    }

    std::uint16_t o_diff_buffer::sizeOf(const std::byte *buffer)
    {
        std::uint16_t n;
        std::memcpy(&n, buffer, 2);
        return n;
    }

    void o_diff_buffer::apply(const std::byte *buffer, std::byte *page_begin, std::byte *page_end)
    {
        const std::uint16_t n = sizeOf(buffer);
        // A size below 2 cannot even cover its own field.
        if (n < 2) {
            corrupt();
        }
        safe_buf_t buf(Settings::decodeErrorHandler(), buffer + 2, buffer + n);
        const std::size_t page_size = static_cast<std::size_t>(page_end - page_begin);
        // Offsets, not pointers: a corrupt length must not form a pointer past the page.
        std::size_t dst = 0;
        while (buf.remaining() > 0) {
            const std::uint64_t c = readLength(buf);
            if (c > 0) {
                // dst never exceeds page_size, so page_size - dst cannot wrap around.
                if (c > page_size - dst) {
                    corrupt();
                }
                buf.read(page_begin + dst, c);
                dst += c;
            }
            // A diff may end right after a copied run, with no skip length.
            if (buf.remaining() == 0) {
                break;
            }
            const std::uint64_t u = readLength(buf);
            if (u > page_size - dst) {
                corrupt();
            }
            dst += u;
            // A zero copy followed by a zero skip clears the rest of the page: at dst 100 of 4096,
            // bytes 100 to 4095 become zero.
            if (c == 0 && u == 0) {
                std::memset(page_begin + dst, 0, page_size - dst);
            }
        }
    }

}
