/*
 * Sizes and writes length-prefixed string records, reads them back with or without bounds checks,
 * and builds the byte-map table that the string order reads.
 */
#include "core/collections/strings/o_base_string.hpp"

#include "core/utils/Exceptions.hpp"

#include <cctype>
#include <cstring>
#include <limits>

namespace vln
{

    const std::array<std::array<std::uint8_t, 256>, 3> &ansi_char_table::maps()
    {
        // A static local initialiser builds the table once, on the first call. Every value 0..255
        // is a valid argument to tolower and toupper.
        static const std::array<std::array<std::uint8_t, 256>, 3> table = [] {
            std::array<std::array<std::uint8_t, 256>, 3> result{};
            for (int b = 0; b < 256; ++b) {
                result[LOWER][b] = static_cast<std::uint8_t>(std::tolower(b));
                result[UPPER][b] = static_cast<std::uint8_t>(std::toupper(b));
                result[IDENTITY][b] = static_cast<std::uint8_t>(b);
            }
            return result;
        }();
        return table;
    }

    std::size_t o_base_string::measure(std::string_view text)
    {
        // The length field is a u32, so a longer text cannot be recorded.
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            THROWF(InputException) << "String too long to store: " << std::uint64_t(text.size());
        }
        // Example: a 200-byte text needs two 7-bit groups for its length, so 2 + 200 = 202 bytes.
        return lengthBytes(static_cast<std::uint32_t>(text.size())) + text.size();
    }

    std::byte *o_base_string::write(std::byte *dest, std::string_view text)
    {
        const std::size_t size = measure(text);
        std::byte *at = dest;
        length_int::write(at, static_cast<std::uint32_t>(text.size()), dest + size);
        if (!text.empty()) {
            std::memcpy(at, text.data(), text.size());
        }
        return dest;
    }

    std::size_t o_base_string::sizeOf(const std::byte *at)
    {
        const std::size_t length_size = length_int::safeSizeOf(at);
        return length_size + length_int::value(at);
    }

    std::string_view o_base_string::view(const std::byte *at)
    {
        const std::size_t length_size = length_int::safeSizeOf(at);
        return std::string_view(reinterpret_cast<const char *>(at + length_size), length_int::value(at));
    }

    std::optional<std::string_view> o_base_string::tryView(const std::byte *at, std::size_t size)
    {
        std::size_t length_size = 0;
        // The length field ends at the first byte without the more bit. A field that has not ended
        // by the allocation's end or the field's largest size marks a damaged record.
        while (length_size < size && length_size < length_int::max_size) {
            if (!(std::to_integer<std::uint8_t>(at[length_size++]) & length_int::more_bit)) {
                const std::uint32_t length = length_int::value(at);
                // Example: with size 4 and a one-byte length of 3, three bytes remain and the view
                // fits; a length of 4 would not.
                if (length > size - length_size) {
                    return std::nullopt;
                }
                return std::string_view(reinterpret_cast<const char *>(at + length_size), length);
            }
        }
        return std::nullopt;
    }

    std::string_view o_base_string::checkedView(const std::byte *at, std::size_t size, const char *what,
                                                std::uint64_t address)
    {
        const std::optional<std::string_view> text = tryView(at, size);
        if (!text) {
            THROWF(IOException) << "Damaged " << what << " at address: " << address;
        }
        return *text;
    }

}
