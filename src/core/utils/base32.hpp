// Base32 text of byte strings: object identifiers, prefix UUIDs and query
// signatures are shown to users in it and parsed back from it.
//
// Alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", five bits per character, most
// significant first, a last partial group padded with zero bits, and never "=":
// n bytes give ceil(8n / 5) characters (32 bytes give 52).
//
// The decoder stops at the first character outside the alphabet and returns
// floor(5k / 8) bytes for k characters decoded, plus one when 5k is not a multiple
// of 8, when the text went on past those characters, or when k is 0. The extra
// byte holds the last character's leftover bits (zero for our own texts) or 0, so
// the encoder's text of n bytes decodes to n bytes when n is a multiple of 5 and
// to n + 1 otherwise; parsers of fixed layouts accept that one extra byte.
//
// Pure functions, safe from any thread; the caller owns the output buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vln
{

    // Characters base32Encode writes for `length` bytes, without the NUL.
    constexpr std::uint64_t base32EncodedSize(std::uint64_t length) { return (8 * length + 4) / 5; }

    // Room base32Decode may write for a text of `chars` characters.
    constexpr std::uint64_t base32DecodeRoom(std::uint64_t chars) { return (5 * chars) / 8 + 1; }

    // Writes the text and a NUL into out[0 .. base32EncodedSize(length)]; returns the
    // number of characters. A null or empty input writes only the NUL.
    std::uint64_t base32Encode(const std::byte *data, std::uint64_t length, char *out);

    // Decodes a NUL-terminated text into `out`, which has base32DecodeRoom(strlen(text))
    // bytes; returns the number of bytes written (see above). A null or empty text gives 0.
    std::uint64_t base32Decode(const char *text, std::byte *out);

}
