// o_base_string: the persistent string record, and the order of stored strings.
//
// Record (variable length, no terminator, no fill):
//   0      1..5 bytes  length L, a packed u32 (7-bit groups, most significant
//                      first, bit 7 set on every byte but the last)
//   then   L bytes     the string's bytes as given (not validated)
// Order: bytes compared as unsigned values, a proper prefix first; two strings
// are equal exactly when their bytes are.
//
// Contract: pure functions over byte ranges; nothing is shared but the
// character table, filled before first use and only read afterwards.
#pragma once

#include "core/serialization/packed_int.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vln
{

    // Three byte maps: 0 lower case, 1 upper case, 2 identity (the one the
    // string order uses).
    struct ansi_char_table
    {
        static constexpr unsigned LOWER = 0;
        static constexpr unsigned UPPER = 1;
        static constexpr unsigned IDENTITY = 2;
        static const std::array<std::array<std::uint8_t, 256>, 3> &maps();
    };

    class o_base_string
    {
    public:
        using length_int = o_packed_int<std::uint32_t, false>;

        // Bytes of the length field for a string of `length` bytes.
        static std::size_t lengthBytes(std::uint32_t length) { return length_int::sizeOf(length); }
        // Bytes of the record of `text`; InputException when it is 2^32 bytes or longer.
        static std::size_t measure(std::string_view text);
        // Writes the record of `text` at `dest` (which holds measure(text) bytes); returns dest.
        static std::byte *write(std::byte *dest, std::string_view text);
        // Size of the record at `at` ("bad data" when the length runs over five bytes).
        static std::size_t sizeOf(const std::byte *at);
        // The bytes of the record at `at`.
        static std::string_view view(const std::byte *at);
        // The same for a record of a stored allocation of `size` bytes: none when
        // its length field or its bytes would run past them (a damaged record).
        static std::optional<std::string_view> tryView(const std::byte *at, std::size_t size);
        // tryView, or IOException "Damaged <what> at address: <address>".
        static std::string_view checkedView(const std::byte *at, std::size_t size, const char *what,
                                            std::uint64_t address);

        static bool less(std::string_view a, std::string_view b)
        {
            const auto &identity = ansi_char_table::maps()[ansi_char_table::IDENTITY];
            const std::size_t n = a.size() < b.size() ? a.size() : b.size();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t x = identity[static_cast<unsigned char>(a[i])];
                const std::uint8_t y = identity[static_cast<unsigned char>(b[i])];
                if (x != y) {
                    return x < y;
                }
            }
            return a.size() < b.size();
        }

        struct comp_t
        {
            bool operator()(std::string_view a, std::string_view b) const { return less(a, b); }
        };
    };

}
