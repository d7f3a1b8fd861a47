/*
 * Implements the packed integers and packed strings out of line. A stored integer is measured by
 * scanning for the byte without the more bit, and written group by group from its last byte
 * backwards. String writers size the whole string against end before touching memory, so a failed
 * write leaves the target untouched. The three forms made here are all that the class's
 * static_asserts allow.
 */
#include "core/serialization/packed_int.hpp"

#include "core/utils/Exceptions.hpp"

#include <cstring>
#include <limits>

namespace vln
{

    namespace
    {
        // The at <= end test comes first, so end - at is never negative and cannot wrap when cast
        // to size_t.
        bool fits(const std::byte *at, std::size_t n, const std::byte *end) noexcept
        {
            return at <= end && n <= static_cast<std::size_t>(end - at);
        }

        std::uint32_t textLength(std::string_view text)
        {
            // Lengths are stored as packed u32, so a longer text is refused with InputException
            // rather than having its length truncated.
            if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
                THROWF(InputException) << "Text too long for a packed string: " << std::uint64_t(text.size());
            }
            return static_cast<std::uint32_t>(text.size());
        }

        void copyText(std::byte *&at, std::string_view text) noexcept
        {
            // memcpy needs a valid pointer even for zero bytes, and an empty string_view may hold
            // a null data pointer.
            if (!text.empty()) {
                std::memcpy(at, text.data(), text.size());
            }
            at += text.size();
        }
    }

    template <typename T, bool nullable> std::size_t o_packed_int<T, nullable>::safeSizeOf(const std::byte *at)
    {
        // Stops at the first byte whose more bit is clear, e.g. 82 2C gives 2; if all max_size
        // bytes (5 for u32, 10 for u64) carry the bit, no valid form ends here.
        for (std::size_t i = 0; i < max_size; ++i) {
            if (!(std::to_integer<std::uint8_t>(at[i]) & more_bit)) {
                return i + 1;
            }
        }
        THROWF(InternalException) << "bad data";
        __builtin_unreachable();
    }

    template <typename T, bool nullable> std::size_t o_packed_int<T, nullable>::safeSizeOf(safe_buf_t buf)
    {
        for (std::size_t i = 0; i < max_size; ++i) {
            // The buffer is a copy, so skipping leaves the caller's buffer where it was; skip
            // comes only after a continuation byte, so the count includes the last byte without
            // moving past it.
            if (!(buf.peek() & more_bit)) {
                return i + 1;
            }
            buf.skip(1);
        }
        THROWF(InternalException) << "bad data";
        __builtin_unreachable();
    }

    template <typename T, bool nullable> void o_packed_int<T, nullable>::write(std::byte *&at, T value, const std::byte *end)
    {
        // For the nullable form, 127 gets n = 2: the loop then writes 80 7F, so the value never
        // appears as the lone null byte.
        std::size_t n = sizeOf(value);
        if (!fits(at, n, end)) {
            THROWF(InternalException) << "packed_int overflow";
        }
        // Last group first, so that each earlier byte gets the next higher group.
        std::byte *p = at + n - 1;
        *p = std::byte(value & 0x7F);
        // Worked for 300: n = 2, the last byte is 300 & 0x7F = 0x2C, then 300 >> 7 = 2 becomes
        // 0x82, giving 82 2C.
        while (p != at) {
            value >>= 7;
            *--p = std::byte((value & 0x7F) | more_bit);
        }
        at += n;
    }

    // Only the three stored forms exist; their out-of-line members are made here.
#define VLN_PACKED_INT_MEMBERS(T, nullable)                                                                 \
    template std::size_t o_packed_int<T, nullable>::safeSizeOf(const std::byte *);                             \
    template std::size_t o_packed_int<T, nullable>::safeSizeOf(safe_buf_t);                                    \
    template void o_packed_int<T, nullable>::write(std::byte *&, T, const std::byte *);
    VLN_PACKED_INT_MEMBERS(std::uint32_t, false)
    VLN_PACKED_INT_MEMBERS(std::uint32_t, true)
    VLN_PACKED_INT_MEMBERS(std::uint64_t, false)
#undef VLN_PACKED_INT_MEMBERS

    std::size_t o_packed_string::sizeOf(std::string_view text)
    {
        std::uint32_t length = textLength(text);
        // E.g. a 300-byte text takes 2 length bytes plus 300, so 302 bytes.
        return packed_u32::sizeOf(length) + length;
    }

    std::size_t o_packed_string::safeSizeOf(const std::byte *at)
    {
        std::size_t n = packed_u32::safeSizeOf(at);
        return n + packed_u32::value(at);
    }

    std::size_t o_packed_string::safeSizeOf(safe_buf_t &buf)
    {
        std::size_t n = packed_u32::safeSizeOf(buf);
        std::uint32_t length = packed_u32::value(buf.take(n));
        buf.skip(length);
        return n + length;
    }

    std::string_view o_packed_string::get(const std::byte *at)
    {
        // The text starts after the length as stored, whatever form the writer chose.
        std::size_t n = packed_u32::safeSizeOf(at);
        return {reinterpret_cast<const char *>(at + n), packed_u32::value(at)};
    }

    Foundation::Cursor o_packed_string::write(Foundation::Cursor cursor, std::string_view text, const std::byte *end)
    {
        // Sizing first also means an oversized text throws InputException here, before anything is
        // written.
        if (!fits(cursor.position, sizeOf(text), end)) {
            THROWF(InternalException) << "packed_int overflow";
        }
        // The cast cannot lose bits, because sizeOf above already refused texts beyond the u32
        // range.
        packed_u32::write(cursor.position, static_cast<std::uint32_t>(text.size()), end);
        copyText(cursor.position, text);
        return cursor;
    }

    std::size_t o_nullable_packed_string::sizeOf(std::optional<std::string_view> text)
    {
        if (!text) {
            return 1;
        }
        std::uint32_t length = textLength(*text);
        // A text of exactly 127 bytes takes 2 length bytes (80 7F), so its length cannot be read
        // as null.
        return packed_nullable_u32::sizeOf(length) + length;
    }

    std::size_t o_nullable_packed_string::safeSizeOf(const std::byte *at)
    {
        std::size_t n = packed_nullable_u32::safeSizeOf(at);
        // At a null the measured integer is the lone 7F byte, so n = 1 and no text follows.
        return isNull(at) ? n : n + packed_nullable_u32::decodeNullable(at);
    }

    std::size_t o_nullable_packed_string::safeSizeOf(safe_buf_t &buf)
    {
        std::size_t n = packed_nullable_u32::safeSizeOf(buf);
        const std::byte *at = buf.take(n);
        if (isNull(at)) {
            return n;
        }
        std::uint32_t length = packed_nullable_u32::decodeNullable(at);
        buf.skip(length);
        return n + length;
    }

    std::optional<std::string_view> o_nullable_packed_string::get(const std::byte *at)
    {
        if (isNull(at)) {
            return std::nullopt;
        }
        std::size_t n = packed_nullable_u32::safeSizeOf(at);
        return std::string_view(reinterpret_cast<const char *>(at + n), packed_nullable_u32::decodeNullable(at));
    }

    Foundation::Cursor o_nullable_packed_string::write(Foundation::Cursor cursor, std::optional<std::string_view> text,
                                                       const std::byte *end)
    {
        if (!fits(cursor.position, sizeOf(text), end)) {
            THROWF(InternalException) << "packed_int overflow";
        }
        if (!text) {
            packed_nullable_u32::writeNullable(cursor.position, std::nullopt, end);
            return cursor;
        }
        packed_nullable_u32::write(cursor.position, static_cast<std::uint32_t>(text->size()), end);
        copyText(cursor.position, *text);
        return cursor;
    }

}
