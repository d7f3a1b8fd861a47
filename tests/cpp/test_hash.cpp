/*
 * Checks the SHA-256, MurmurHash64A and 64-bit FNV-1a functions against fixed expected values.
 * Small helpers turn text into byte vectors, build byte runs 0, 1, 2, … of a chosen length, and
 * render digests as lowercase hex, so each check compares hex strings or integers. The SHA-256
 * tests cover whole messages, lengths on both sides of the block and padding edges, hashing a
 * prefix of a longer buffer, and sha256Append growing an output vector, including when the source
 * range lies inside that same vector. The other tests cover seeds, unaligned input, bytes above
 * 0x7F, and FNV1aHash as an unordered_map hasher that accepts several string types.
 */
#include "core/utils/hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace vln
{
    namespace
    {
        // Copies the characters of text into a byte vector of the same size. An empty string gives
        // an empty vector without calling memcpy, so the empty vector's data pointer is never
        // handed to it.
        std::vector<std::byte> bytesOf(const std::string &text)
        {
            std::vector<std::byte> out(text.size());
            if (!text.empty()) {
                std::memcpy(out.data(), text.data(), text.size());
            }
            return out;
        }

        // Writes each byte as two lowercase hex digits, so a 32-byte digest becomes a 64-character
        // string. The buffer two holds both digits plus the null that snprintf writes.
        std::string hex(const std::byte *data, std::size_t size)
        {
            std::string out;
            char two[3];
            for (std::size_t i = 0; i < size; ++i) {
                std::snprintf(two, sizeof two, "%02x", std::to_integer<unsigned>(data[i]));
                out += two;
            }
            return out;
        }

        // Hashes the whole vector into a stack buffer of SHA256_DIGEST_SIZE bytes and returns it
        // as hex, which is the form the expected digests are written in.
        std::string sha256Hex(const std::vector<std::byte> &data)
        {
            std::byte digest[SHA256_DIGEST_SIZE];
            sha256(data.data(), data.size(), digest);
            return hex(digest, sizeof digest);
        }

        // Each byte holds its own position, cut to one byte, so position 256 would wrap to 0. The
        // tests only ask for lengths up to 120, so no value wraps.
        std::vector<std::byte> counting(std::size_t n)
        {
            std::vector<std::byte> out(n);
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = std::byte(i);
            }
            return out;
        }
    }

    // Each message is hashed whole. The failure output reports the length rather than the message,
    // because the last message is a million bytes long.
    TEST(Sha256Test, StandardVectors)
    {
        struct Case { std::string message; const char *digest; };
        const Case cases[] = {
            {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            // 56 bytes: the length no longer fits the first padded block.
            {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
            {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
             "nopqrstu",
             "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
            {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(c.digest, sha256Hex(bytesOf(c.message))) << "length " << c.message.size();
        }
    }

    TEST(Sha256Test, LengthsAroundThePaddingBoundaries)
    {
        // Bytes 0, 1, 2, ...: every length where the padding changes shape.
        struct Case { std::size_t length; const char *digest; };
        // 55 bytes plus the 0x80 marker and the 8-byte length fill one 64-byte block exactly,
        // while 56 needs a second block. 119 bytes fill two blocks and 120 need a third. 63, 64
        // and 65 sit on either side of a full data block.
        const Case cases[] = {
            {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
            {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
            {57, "2fe741af801cc238602ac0ec6a7b0c3a8a87c7fc7d7f02a3fe03d1c12eac4d8f"},
            {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
            {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
            {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
            {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
            {120, "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(c.digest, sha256Hex(counting(c.length))) << "length " << c.length;
        }
    }

    TEST(Sha256Test, DigestDependsOnlyOnTheRangeGiven)
    {
        // The digest must not read past `length`: the same prefix inside a longer buffer hashes the same.
        auto data = counting(100);
        std::byte a[SHA256_DIGEST_SIZE], b[SHA256_DIGEST_SIZE];
        // Only the first 64 of the 100 bytes are passed. The bytes from 64 onward differ from
        // anything in exact, so a read past the length would change a.
        sha256(data.data(), 64, a);
        auto exact = counting(64);
        sha256(exact.data(), exact.size(), b);
        // 32 is the digest size in bytes, matching the 64-character expected strings used
        // elsewhere.
        EXPECT_EQ(hex(a, 32), hex(b, 32));
    }

    // sha256Append hashes the range [begin, end) and appends its digest to out. The 10 head bytes
    // plus 32 give 42. A second append of an empty range gives 74 bytes, with the empty-message
    // digest at offset 42.
    TEST(Sha256Test, AppendGrowsByTheDigestAndKeepsTheHead)
    {
        auto head = counting(10);
        std::vector<std::byte> out = head;
        auto message = bytesOf("abc");
        sha256Append(message.data(), message.data() + message.size(), out);
        // ASSERT rather than EXPECT, so that hex never reads 32 bytes past the end of a vector
        // that did not grow.
        ASSERT_EQ(42u, out.size());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
        EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(out.data() + 10, 32));

        // Composite signatures append digest after digest.
        sha256Append(message.data(), message.data(), out);
        ASSERT_EQ(74u, out.size());
        EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", hex(out.data() + 42, 32));
    }

    TEST(Sha256Test, AppendOfARangeInsideTheVectorItself)
    {
        // Growing the vector may move it; the digest must be of the bytes as they were.
        std::vector<std::byte> out = bytesOf("abc");
        // Asks for capacity of exactly 3, so growing to 35 bytes is likely to move the storage
        // that the passed range points into. The expectation is the digest of the original three
        // bytes, with those bytes left unchanged at the front.
        out.shrink_to_fit();
        sha256Append(out.data(), out.data() + 3, out);
        ASSERT_EQ(35u, out.size());
        EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(out.data() + 3, 32));
    }

    // With zero length the result depends only on the seed. So the empty string is expected to
    // hash to 0 under seed 0 and to a nonzero value under seed 1.
    TEST(MurmurHash64ATest, KnownValues)
    {
        // Values worked out independently from the function's definition. Lengths
        // 1 to 7 take only the tail, 8 only a block, 9 both; 0xFF and 0x80 bytes
        // catch a tail read through signed characters.
        struct Case { std::string data; std::uint64_t seed; std::uint64_t hash; };
        const Case cases[] = {
            {"", 0, 0},
            {"", 1, 0xc6a4a7935bd064dcull},
            {"a", 0, 0x071717d2d36b6b11ull},
            {"ab", 0, 0x62be85b2fe53d1f8ull},
            {"abc", 0, 0x9cc9c33498a95efbull},
            {"abcd", 0, 0xec1044c45cc5097aull},
            {"abcde", 0, 0x1182974836d6dbb7ull},
            {"abcdef", 0, 0xb78e3425fc996779ull},
            {"abcdefg", 0, 0x241aa52b0a62005dull},
            {"abcdefgh", 0, 0xafdb0257ff41aa98ull},
            {"abcdefghi", 0, 0xc9b9d84356146ac2ull},
            {"The quick brown fox jumps over the lazy dog", 0, 0x5589ca33042a861bull},
            {std::string(7, '\xff'), 0, 0x27f9346d84b0966eull},
            {"\x80\x01\xfe", 0, 0x10a208ddbaef080full},
            {"abc", 0x1234567890abcdefull, 0x9541dd36da19bedaull},
        };
        for (const auto &c : cases) {
            // The failure output shows length and seed, because the high-byte cases would not
            // print readably.
            EXPECT_EQ(c.hash, MurmurHash64A(c.data.data(), c.data.size(), c.seed))
                << "length " << c.data.size() << " seed " << c.seed;
        }
    }

    TEST(MurmurHash64ATest, UnalignedInputHashesLikeAligned)
    {
        // Blocks are read from any address; the value must not depend on alignment.
        const std::string text = "The quick brown fox jumps over the lazy dog";
        std::vector<char> shifted(text.size() + 1);
        // The text starts at offset 1 of a fresh buffer, so its 8-byte blocks start at an odd
        // address. The expected value is the same one the aligned known-values case gives for this
        // sentence.
        std::memcpy(shifted.data() + 1, text.data(), text.size());
        EXPECT_EQ(0x5589ca33042a861bull, MurmurHash64A(shifted.data() + 1, text.size(), 0));
    }

    // Each value is checked through the string overload and the pointer-and-length overload. The
    // empty string returns the FNV offset basis unchanged, because no byte is mixed in.
    TEST(Fnv1aTest, KnownValues)
    {
        struct Case { std::string data; std::uint64_t hash; };
        const Case cases[] = {
            {"", 0xcbf29ce484222325ull},
            {"a", 0xaf63dc4c8601ec8cull},
            {"foobar", 0x85944171f73967e8ull},
            // A byte above 0x7F is XORed as itself, not sign-extended.
            {"\xe9", 0xaf64644c8602d3a4ull},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(c.hash, fnv1a64(c.data)) << c.data;
            EXPECT_EQ(c.hash, fnv1a64(c.data.data(), c.data.size())) << c.data;
        }
        // Compiles only if fnv1a64 on a literal can be evaluated at compile time, and it must give
        // the same value as at run time.
        static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cull);
    }

    TEST(Fnv1aTest, HashesContainerKeysOfEveryStringKind)
    {
        // Pairing FNV1aHash with std::equal_to<> lets find take a string_view or a string literal
        // directly. A key not in the map, such as foo, gives end().
        std::unordered_map<std::string, int, FNV1aHash, std::equal_to<>> map;
        map.emplace("foobar", 1);
        map.emplace("", 2);
        EXPECT_EQ(1, map.find(std::string_view("foobar"))->second);
        EXPECT_EQ(2, map.find("")->second);
        EXPECT_EQ(map.end(), map.find("foo"));
        // FNV1aHash is expected to return the 64-bit FNV-1a value cast to size_t, so on a 32-bit
        // size_t only the low bits would remain.
        EXPECT_EQ(static_cast<std::size_t>(0x85944171f73967e8ull), FNV1aHash{}("foobar"));
    }

}
