#include "core/utils/base32.hpp"

namespace vln
{

    namespace
    {
        constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

        // Index in the alphabet, or -1 for a character that ends the text.
        int symbolValue(char c)
        {
            if (c >= 'A' && c <= 'Z') {
                return c - 'A';
            }
            if (c >= '2' && c <= '7') {
                return 26 + (c - '2');
            }
            return -1;
        }
    }

    std::uint64_t base32Encode(const std::byte *data, std::uint64_t length, char *out)
    {
        if (!data || length == 0) {
            out[0] = '\0';
            return 0;
        }
        std::uint64_t written = 0;
        std::uint32_t buffer = 0; // pending bits, right-aligned
        int bits = 0;
        for (std::uint64_t i = 0; i < length; ++i) {
            buffer = (buffer << 8) | std::to_integer<std::uint32_t>(data[i]);
            bits += 8;
            while (bits >= 5) {
                bits -= 5;
                out[written++] = ALPHABET[(buffer >> bits) & 31];
            }
        }
        if (bits > 0) {
            out[written++] = ALPHABET[(buffer << (5 - bits)) & 31];
        }
        out[written] = '\0';
        return written;
    }

    std::uint64_t base32Decode(const char *text, std::byte *out)
    {
        if (!text || !*text) {
            return 0;
        }
        std::uint64_t written = 0;
        std::uint32_t buffer = 0; // pending bits, right-aligned
        int bits = 0;
        const char *p = text;
        int value;
        for (; (value = symbolValue(*p)) >= 0; ++p) {
            buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
            bits += 5;
            if (bits >= 8) {
                bits -= 8;
                out[written++] = std::byte((buffer >> bits) & 0xFF);
            }
        }
        if (bits > 0) {
            // The last character's leftover bits, left-aligned in one more byte.
            out[written++] = std::byte((buffer << (8 - bits)) & 0xFF);
        } else if (*p != '\0') {
            // Stopped at a foreign character (the text is not empty, so this also
            // covers stopping at the first one): the count still says "one more".
            out[written++] = std::byte{0};
        }
        return written;
    }

}
