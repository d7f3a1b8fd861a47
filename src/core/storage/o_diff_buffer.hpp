// o_diff_buffer: the stored form of one page diff, and how it is applied.
//
// Layout (little-endian):
//    0 u16 N: total length in bytes, these two included
//    2 ... runs: pairs (c, u) of packed unsigned integers (7-bit groups, most
//          significant first); c is followed by the c bytes to copy into the
//          page, u is the number of page bytes to leave as they are. The last
//          pair may end after its c bytes. The pair (0, 0) zeroes the rest of
//          the page from where it stands.
//
// Contract:
// - apply never reads outside [buffer, buffer + N) and never writes outside the
//   page: runs that pass the page end raise IOException "o_diff_buffer::apply:
//   corrupt diff data", bytes that run out inside a run or a packed integer
//   IOException "Data decoding error: corrupt data detected". The page may be
//   partly updated then. The caller guarantees that N bytes are readable.
// - encode checks its input (the runs must lie within the page, the result fit
//   the destination and 16 bits) before writing anything: InternalException.
// - Pure functions; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vln
{

    class o_diff_buffer
    {
    public:
        // The encoded length of the runs (N); InternalException when their
        // lengths pass page_size or N would not fit 16 bits.
        static std::size_t measure(const std::vector<std::uint16_t> &runs, std::size_t page_size);

        // Encodes the runs over the new page image at dst; returns N.
        static std::uint16_t encode(std::byte *dst, const std::byte *dst_end, const void *page, std::size_t page_size,
                                    const std::vector<std::uint16_t> &runs);

        static std::uint16_t sizeOf(const std::byte *buffer);

        static void apply(const std::byte *buffer, std::byte *page_begin, std::byte *page_end);
    };

}
