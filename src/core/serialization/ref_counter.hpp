// o_ref_counter<T, N>: two counts packed into N bytes, the first followed at once
// by the second, each a packed unsigned integer (7-bit groups, most significant
// first). Bytes after the second count are not significant.
//
// Contract:
// - The two counts never take more than N bytes together: a change that would
//   not fit throws InternalException ("ref_counter overflow" for the first count,
//   "packed_int overflow" for the second) and leaves the bytes as they were.
// - Measuring stays within the N bytes: stored bytes that do not end a count
//   there throw InternalException "bad data".
// - A plain record laid out in prefix memory: no alignment, no padding, copied
//   and compared as bytes; callers serialise access.
#pragma once

#include "core/serialization/packed_int.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vln
{

    namespace detail
    {
        const safe_buf_t::Handler &refCounterBadDataHandler();
    }

    template <typename T, unsigned N> class o_ref_counter
    {
        static_assert(std::is_same_v<T, std::uint32_t>, "the counts are packed u32");
        using packed = o_packed_int<T, false>;

    public:
        o_ref_counter(T first, T second)
        {
            // Written aside and copied in whole: both counts fit, or nothing is written.
            std::byte bytes[N] = {};
            std::byte *at = bytes;
            packed::write(at, first, bytes + N);
            packed::write(at, second, bytes + N);
            std::memcpy(m_bytes, bytes, N);
        }

        T getFirst() const
        {
            firstSize();
            return packed::value(m_bytes);
        }
        T getSecond() const
        {
            const std::size_t w = firstSize();
            secondSize(w);
            return packed::value(m_bytes + w);
        }
        std::pair<T, T> get() const { return {getFirst(), getSecond()}; }

        // Writes a new first count, moving the second count by the change of width.
        void setFirst(T value)
        {
            const std::size_t w0 = firstSize();
            const std::size_t s = secondSize(w0);
            const std::size_t w = packed::sizeOf(value);
            if (w + s > N) {
                THROWF(InternalException) << "ref_counter overflow";
            }
            if (w != w0) {
                std::memmove(m_bytes + w, m_bytes + w0, s);
            }
            std::byte *at = m_bytes;
            packed::write(at, value, m_bytes + N);
        }

        void setSecond(T value)
        {
            std::byte *at = m_bytes + firstSize();
            packed::write(at, value, m_bytes + N);
        }

    private:
        std::byte m_bytes[N];

        std::size_t firstSize() const
        {
            return packed::safeSizeOf(safe_buf_t(detail::refCounterBadDataHandler(), m_bytes, m_bytes + N));
        }
        std::size_t secondSize(std::size_t first_size) const
        {
            return packed::safeSizeOf(
                safe_buf_t(detail::refCounterBadDataHandler(), m_bytes + first_size, m_bytes + N));
        }
    };

}
