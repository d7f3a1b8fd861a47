/*
 * Computes SHA-256 and MurmurHash64A over raw bytes, with no shared state. sha256 runs each whole
 * 64-byte block of the input through compress, then builds one or two padded tail blocks and
 * writes the eight state words out big-endian. sha256Append takes the digest into a local buffer
 * before it grows the vector. MurmurHash64A folds 8-byte little-endian words into a running value,
 * then the trailing bytes, then mixes the result.
 */
#include "core/utils/hash.hpp"

#include <array>
#include <cstring>

namespace vln
{

    namespace
    {
        // Words and lengths are big-endian in SHA-256 and little-endian in
        // MurmurHash64A; both are assembled byte by byte so the host order never matters.
        std::uint32_t loadBig32(const std::byte *p)
        {
            // The first byte lands in the top eight bits: bytes 01 02 03 04 give 0x01020304.
            return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                   std::uint32_t(p[3]);
        }

        void storeBig32(std::byte *p, std::uint32_t v)
        {
            for (int i = 0; i < 4; ++i) {
                // i = 0 writes bits 31..24 and i = 3 the lowest byte; std::byte keeps only the low
                // eight bits of each shift.
                p[i] = std::byte(v >> (24 - 8 * i));
            }
        }

        std::uint64_t loadLittle64(const unsigned char *p)
        {
            std::uint64_t v = 0;
            // Walks from the last byte down so that p[0] ends up in the lowest bits: bytes 01 00
            // 00 00 00 00 00 00 give 1.
            for (int i = 7; i >= 0; --i) {
                v = (v << 8) | p[i];
            }
            return v;
        }

        // n must be in 1..31, because a shift by 32 is undefined for a 32-bit value; every call
        // here passes a constant in that range.
        constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

        constexpr std::array<std::uint32_t, 64> K = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
        };

        // Mixes one 64-byte block into the running state: it expands 16 big-endian words to 64,
        // runs 64 rounds on working copies, then adds the results back into the state.
        void compress(std::array<std::uint32_t, 8> &state, const std::byte *block)
        {
            std::uint32_t w[64];
            for (int t = 0; t < 16; ++t) {
                w[t] = loadBig32(block + 4 * t);
            }
            // Each new word depends on four earlier ones; the sums wrap modulo 2^32, as uint32_t
            // arithmetic does.
            for (int t = 16; t < 64; ++t) {
                std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
                std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
                w[t] = w[t - 16] + s0 + w[t - 7] + s1;
            }
            std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
            std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
            for (int t = 0; t < 64; ++t) {
                std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
                std::uint32_t ch = (e & f) ^ (~e & g);
                std::uint32_t t1 = h + S1 + ch + K[t] + w[t];
                std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
                std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
                std::uint32_t t2 = S0 + maj;
                // Shifts the eight working words along by one; only e and a take freshly computed
                // values in each round.
                h = g;
                g = f;
                f = e;
                e = d + t1;
                d = c;
                c = b;
                b = a;
                a = t1 + t2;
            }
            // Adding rather than assigning carries the previous state forward, so each block
            // changes what the next block starts from.
            state[0] += a;
            state[1] += b;
            state[2] += c;
            state[3] += d;
            state[4] += e;
            state[5] += f;
            state[6] += g;
            state[7] += h;
        }
    }

    void sha256(const std::byte *data, std::uint64_t length, std::byte out[SHA256_DIGEST_SIZE])
    {
        std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        // Whole blocks are read straight from data; only the remainder is copied.
        std::uint64_t whole = length / 64;
        for (std::uint64_t i = 0; i < whole; ++i) {
            compress(state, data + 64 * i);
        }
        // Padding: the rest, a 1 bit, zeros, and the bit length as a big-endian u64,
        // which needs a second block when fewer than 9 bytes are left in the first.
        std::byte tail[128] = {};
        std::size_t rest = static_cast<std::size_t>(length % 64);
        // Skips the copy when length is a multiple of 64, so a null data with length 0 is never
        // handed to memcpy.
        if (rest) {
            std::memcpy(tail, data + 64 * whole, rest);
        }
        tail[rest] = std::byte{0x80};
        // The 0x80 byte and the 8-byte length need rest + 9 bytes. With rest 55, one block is
        // enough and the length fills tail[56..63]. With rest 56, the length goes to
        // tail[120..127] in a second block.
        std::size_t tail_size = rest + 9 <= 64 ? 64 : 128;
        std::uint64_t bits = length * 8;
        // With i = 0 the lowest byte goes to the last position, which stores the length big-endian
        // at the end of the tail.
        for (int i = 0; i < 8; ++i) {
            tail[tail_size - 1 - i] = std::byte(bits >> (8 * i));
        }
        compress(state, tail);
        if (tail_size == 128) {
            compress(state, tail + 64);
        }
        for (int i = 0; i < 8; ++i) {
            storeBig32(out + 4 * i, state[i]);
        }
    }

    void sha256Append(const std::byte *first, const std::byte *last, std::vector<std::byte> &out)
    {
        // Digest first: growing `out` could move it, and the range must stay readable.
        std::byte digest[SHA256_DIGEST_SIZE];
        // first must not be after last; the difference is taken as the length.
        sha256(first, static_cast<std::uint64_t>(last - first), digest);
        out.insert(out.end(), digest, digest + SHA256_DIGEST_SIZE);
    }

    std::uint64_t MurmurHash64A(const void *data, std::uint64_t length, std::uint64_t seed)
    {
        constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
        constexpr int r = 47;
        const auto *bytes = static_cast<const unsigned char *>(data);

        // The length is mixed in before any data, so it is part of the hash from the start.
        std::uint64_t h = seed ^ (length * m);
        const std::uint64_t blocks = length / 8;
        for (std::uint64_t i = 0; i < blocks; ++i) {
            std::uint64_t k = loadLittle64(bytes + 8 * i);
            k *= m;
            k ^= k >> r;
            k *= m;
            h ^= k;
            h *= m;
        }
        const unsigned char *tail = bytes + 8 * blocks;
        const unsigned rest = static_cast<unsigned>(length & 7);
        // Up to seven trailing bytes remain, and byte i goes into bits 8i..8i+7. The extra
        // multiply happens only when some exist: length 8 skips it, length 9 takes it.
        if (rest) {
            for (unsigned i = 0; i < rest; ++i) {
                h ^= std::uint64_t(tail[i]) << (8 * i);
            }
            h *= m;
        }
        // The final shifts and multiply spread the high bits into the low ones.
        h ^= h >> r;
        h *= m;
        h ^= h >> r;
        return h;
    }

}
