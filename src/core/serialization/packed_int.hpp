// Packed (variable-length) unsigned integers and the packed strings built on them.
//
// Contract:
// - The byte format is part of the data file; records written by one process are
//   read by another. Small values take one byte.
// - Readers of trusted bytes use the plain operations; parsers of untrusted bytes
//   first measure with the safe_buf_t forms, which never read past the buffer.
// - Every operation is a pure function of its arguments; nothing is shared.
//
// Packed unsigned integer, any byte offset, no length prefix:
//   the value in 7-bit groups, most significant group first, one group per byte;
//   bit 7 is set on every byte but the last. Shortest form: no leading 0 group,
//   except for 0 itself (00) and the nullable form of 127 (80 7F).
//   u32: 1 to 5 bytes; u64: 1 to 10 bytes.
//   Nullable u32: the single byte 7F is null, so 127 is written 80 7F.
//   Examples: 0 -> 00, 128 -> 81 00, 300 -> 82 2C, 16384 -> 81 80 00,
//             0xFFFFFFFF -> 8F FF FF FF 7F.
//
// Plain packed string:    packed u32 length n, then the n bytes (no terminator);
//                         a null text is stored as length 0.
// Nullable packed string: 7F for null; else nullable packed u32 length n, then the n bytes.
#pragma once

#include "core/serialization/Foundation.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vln
{

    template <typename T, bool nullable> class o_packed_int
    {
        static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
        static_assert(!nullable || std::is_same_v<T, std::uint32_t>, "only the u32 form is nullable");

    public:
        using value_type = T;

        static constexpr std::size_t max_size = (sizeof(T) * 8 + 6) / 7;
        static constexpr std::uint8_t null_byte = 0x7F;
        static constexpr std::uint8_t more_bit = 0x80;

        // Bytes that write() uses for value.
        static constexpr std::size_t sizeOf(T value) noexcept
        {
            if constexpr (nullable) {
                if (value == null_byte) {
                    return 2;
                }
            }
            std::size_t n = 1;
            while (value >>= 7) {
                ++n;
            }
            return n;
        }

        // Length of the stored integer at `at`, its last byte included; reads at most
        // max_size bytes and throws InternalException "bad data" when none ends it.
        static std::size_t safeSizeOf(const std::byte *at);

        // The same over a bounded buffer (taken by copy): running off its end calls
        // the buffer's handler.
        static std::size_t safeSizeOf(safe_buf_t buf);

        // The stored integer at `at`. The bytes must have been measured (or written
        // by us); still, no more than max_size bytes are ever read.
        static T value(const std::byte *at) noexcept
            requires(!nullable)
        {
            return decode(at);
        }

        // Writes value at `at` and advances it; throws InternalException
        // "packed_int overflow", writing nothing, when it would pass `end`.
        static void write(std::byte *&at, T value, const std::byte *end);

        static bool isNull(const std::byte *at) noexcept
            requires nullable
        {
            return std::to_integer<std::uint8_t>(*at) == null_byte;
        }

        // Throws InternalException "packed_int unable to decode null" at a null.
        // (Checked by static_assert rather than a constraint: the throw records the
        // function's name, and a constraint would become part of it.)
        static T decodeNullable(const std::byte *at)
        {
            static_assert(nullable, "only the nullable form has a null");
            if (isNull(at)) {
                THROWF(InternalException) << "packed_int unable to decode null";
            }
            return decode(at);
        }

        static std::optional<T> tryDecode(const std::byte *at) noexcept
            requires nullable
        {
            if (isNull(at)) {
                return std::nullopt;
            }
            return decode(at);
        }

        static constexpr std::size_t sizeOfNullable(std::optional<T> value) noexcept
            requires nullable
        {
            return value ? sizeOf(*value) : 1;
        }

        static void writeNullable(std::byte *&at, std::optional<T> value, const std::byte *end)
        {
            static_assert(nullable, "only the nullable form has a null");
            if (value) {
                write(at, *value, end);
                return;
            }
            if (at > end || end - at < 1) {
                THROWF(InternalException) << "packed_int overflow";
            }
            *at++ = std::byte(null_byte);
        }

    private:
        static T decode(const std::byte *at) noexcept
        {
            T result = 0;
            // A 5-byte u32 with more than 4 bits in its first group loses the excess bits.
            for (std::size_t i = 0; i + 1 < max_size; ++i) {
                auto b = std::to_integer<std::uint8_t>(at[i]);
                if (!(b & more_bit)) {
                    return result | b;
                }
                result = static_cast<T>((result | (b & 0x7F)) << 7);
            }
            // Never read past the longest valid form, whatever the last byte says.
            return result | (std::to_integer<std::uint8_t>(at[max_size - 1]) & 0x7F);
        }
    };

#define VLN_PACKED_INT_MEMBERS(T, nullable)                                                                 \
    extern template std::size_t o_packed_int<T, nullable>::safeSizeOf(const std::byte *);                      \
    extern template std::size_t o_packed_int<T, nullable>::safeSizeOf(safe_buf_t);                             \
    extern template void o_packed_int<T, nullable>::write(std::byte *&, T, const std::byte *);
    VLN_PACKED_INT_MEMBERS(std::uint32_t, false)
    VLN_PACKED_INT_MEMBERS(std::uint32_t, true)
    VLN_PACKED_INT_MEMBERS(std::uint64_t, false)
#undef VLN_PACKED_INT_MEMBERS

    using packed_u32 = o_packed_int<std::uint32_t, false>;
    using packed_nullable_u32 = o_packed_int<std::uint32_t, true>;
    using packed_u64 = o_packed_int<std::uint64_t, false>;

    class o_packed_string
    {
    public:
        // Bytes the stored form of text takes.
        static std::size_t sizeOf(std::string_view text);

        // Length of the stored string at `at` (length bytes and text).
        static std::size_t safeSizeOf(const std::byte *at);

        // The same over a bounded buffer; moves the buffer past the string.
        static std::size_t safeSizeOf(safe_buf_t &buf);

        static std::string_view get(const std::byte *at);

        // Writes text at the cursor's position and returns the cursor advanced past it;
        // throws InternalException "packed_int overflow", writing nothing, when the
        // string would pass `end`. A null C string is written as the empty text.
        static Foundation::Cursor write(Foundation::Cursor cursor, std::string_view text, const std::byte *end);
        static Foundation::Cursor write(Foundation::Cursor cursor, const char *text, const std::byte *end)
        {
            return write(cursor, text ? std::string_view(text) : std::string_view(), end);
        }
    };

    class o_nullable_packed_string
    {
    public:
        static std::size_t sizeOf(std::optional<std::string_view> text);
        static std::size_t safeSizeOf(const std::byte *at);
        static std::size_t safeSizeOf(safe_buf_t &buf);

        static bool isNull(const std::byte *at) noexcept { return packed_nullable_u32::isNull(at); }
        static std::optional<std::string_view> get(const std::byte *at);

        static Foundation::Cursor write(Foundation::Cursor cursor, std::optional<std::string_view> text,
                                        const std::byte *end);
        // A null C string is written as null.
        static Foundation::Cursor write(Foundation::Cursor cursor, const char *text, const std::byte *end)
        {
            return write(cursor, text ? std::optional<std::string_view>(text) : std::nullopt, end);
        }
    };

}
