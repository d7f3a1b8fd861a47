// Hash functions over raw bytes whose values are stored in data files or shown
// to users, so every one of them must give the same value on every machine.
//
// - sha256: the SHA-256 digest (32 bytes, standard byte order). Query signatures
//   are built from it.
// - MurmurHash64A: the 64-bit MurmurHash2 variant. Checksums of DRAM chunks and
//   the hashes of strings and enum value texts are this function; blocks are read
//   as little-endian words whatever the host's byte order.
// - fnv1a64: 64-bit FNV-1a, the string hash of the in-memory hash containers and
//   of the enum definition record.
//
// All are pure functions, safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vln
{

    constexpr std::size_t SHA256_DIGEST_SIZE = 32;

    // Writes the digest of [data, data + length) into out[0..32).
    void sha256(const std::byte *data, std::uint64_t length, std::byte out[SHA256_DIGEST_SIZE]);

    // Grows `out` by 32 bytes holding the digest of [first, last). The digest is taken
    // before `out` grows, so the range may even be a part of `out`.
    void sha256Append(const std::byte *first, const std::byte *last, std::vector<std::byte> &out);

    std::uint64_t MurmurHash64A(const void *data, std::uint64_t length, std::uint64_t seed);

    constexpr std::uint64_t FNV1A_OFFSET_BASIS = 0xcbf29ce484222325ull;
    constexpr std::uint64_t FNV1A_PRIME = 0x100000001b3ull;

    constexpr std::uint64_t fnv1a64(const char *data, std::size_t length)
    {
        std::uint64_t h = FNV1A_OFFSET_BASIS;
        for (std::size_t i = 0; i < length; ++i) {
            h ^= static_cast<unsigned char>(data[i]);
            h *= FNV1A_PRIME;
        }
        return h;
    }

    constexpr std::uint64_t fnv1a64(std::string_view text) { return fnv1a64(text.data(), text.size()); }

    // The hasher of string-keyed in-memory containers; transparent, so a lookup by
    // string_view or const char* builds no std::string.
    struct FNV1aHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept
        {
            return static_cast<std::size_t>(fnv1a64(text));
        }
    };

}
