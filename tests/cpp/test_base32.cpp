/*
 * Tests base32 encoding and decoding against fixed texts, null and empty input, decoded sizes,
 * random round trips, and cut or damaged texts. The encode and decode helpers write into buffers
 * sized exactly as base32EncodedSize and base32DecodeRoom promise, followed by guard bytes that
 * must come back untouched, so every case also checks that no call writes past the room its size
 * function promised.
 */
#include "core/utils/base32.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        // Fill value for the bytes past the promised room; any other value found there means the
        // decoder overran.
        constexpr std::byte GUARD{0xA5};

        // The copy is skipped for empty text, which leaves an empty vector.
        std::vector<std::byte> bytesOf(const std::string &text)
        {
            std::vector<std::byte> out(text.size());
            if (!text.empty()) {
                std::memcpy(out.data(), text.data(), text.size());
            }
            return out;
        }

        std::string encode(const std::vector<std::byte> &data)
        {
            // Exactly the room the encoder asks for, plus guard bytes that must survive.
            std::string out(base32EncodedSize(data.size()) + 1 + 4, '#');
            // Room is the encoded size, one terminator and four '#' guards; the call must return
            // exactly the promised size and write the terminator at that index.
            std::uint64_t n = base32Encode(data.data(), data.size(), out.data());
            EXPECT_EQ(base32EncodedSize(data.size()), n);
            EXPECT_EQ('\0', out[n]);
            EXPECT_EQ("####", out.substr(n + 1)) << "wrote past its room";
            out.resize(n);
            return out;
        }

        struct Decoded
        {
            std::uint64_t size;
            std::vector<std::byte> bytes;
        };

        // Returns the size the decoder reported together with the bytes trimmed to that size, but
        // never past the room.
        Decoded decode(const std::string &text)
        {
            const std::uint64_t room = base32DecodeRoom(text.size());
            std::vector<std::byte> out(room + 4, GUARD);
            // Only the pointer is passed, so decoding stops at the string's terminator.
            std::uint64_t n = base32Decode(text.c_str(), out.data());
            EXPECT_LE(n, room) << text;
            for (std::uint64_t i = room; i < out.size(); ++i) {
                EXPECT_EQ(GUARD, out[i]) << "wrote past its room: " << text;
            }
            out.resize(std::min<std::uint64_t>(n, room));
            return {n, out};
        }
    }

    TEST(Base32Test, EncodesKnownTexts)
    {
        struct Case { std::string data; const char *text; };
        // Five input bytes become eight characters and no '=' padding is written: "foobar" has 6
        // bytes, and (8*6+4)/5 = 10 characters.
        const Case cases[] = {
            {"", ""},
            {"f", "MY"},
            {"fo", "MZXQ"},
            {"foo", "MZXW6"},
            {"foob", "MZXW6YQ"},
            {"fooba", "MZXW6YTB"},
            {"foobar", "MZXW6YTBOI"},
            {"abc", "MFRGG"},
            {"hello", "NBSWY3DP"},
            {std::string(4, '\xff'), "777777Y"},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(c.text, encode(bytesOf(c.data))) << c.data;
        }
        // 32 bytes give (8*32+4)/5 = 52 characters.
        EXPECT_EQ(52u, encode(std::vector<std::byte>(32, std::byte{0x5A})).size());
    }

    TEST(Base32Test, NullInputWritesOnlyTheTerminator)
    {
        char out[2] = {'#', '#'};
        // A null input with a nonzero length returns 0 and writes only the terminator, leaving
        // out[1] as it was.
        EXPECT_EQ(0u, base32Encode(nullptr, 5, out));
        EXPECT_EQ('\0', out[0]);
        EXPECT_EQ('#', out[1]);
        std::byte b{1};
        EXPECT_EQ(0u, base32Decode(nullptr, &b));
        EXPECT_EQ(0u, base32Decode("", &b));
        EXPECT_EQ(std::byte{1}, b) << "an empty text writes nothing";
    }

    TEST(Base32Test, DecodeResultSizes)
    {
        // k characters give floor(5k/8) bytes, plus one for leftover bits, for a text
        // that stopped at a foreign character, or when nothing was decoded.
        struct Case { std::string text; std::vector<std::uint8_t> bytes; };
        // Example: "MFRGG" is 5 characters, or 25 bits, which gives 3 full bytes plus 1 byte for
        // the leftover bit, so 4 bytes in all.
        const Case cases[] = {
            {"MFRGG", {'a', 'b', 'c', 0}},
            {"NBSWY3DP", {'h', 'e', 'l', 'l', 'o'}},
            {"NBSWY3DP=", {'h', 'e', 'l', 'l', 'o', 0}},
            {"NBSWY3DPx", {'h', 'e', 'l', 'l', 'o', 0}},
            {"MFRGG=", {'a', 'b', 'c', 0}},
            {"mfrgg", {0}},
            {"=", {0}},
            {"0ABC", {0}},
            {"MY", {'f', 0}},
            {"MY======", {'f', 0}},
            {"M", {0x60}},
            // Bits the encoder never leaves: the extra byte carries them.
            {"MFRGH", {'a', 'b', 'c', 0x80}},
            {"7", {0xF8}},
            // Digits 0, 1, 8 and 9 are outside the alphabet.
            {"MZXW6YTB1MZXW6", {'f', 'o', 'o', 'b', 'a', 0}},
            {"MZXW69", {'f', 'o', 'o', 0}},
            {"MZXW7", {'f', 'o', 'o', 0x80}},
        };
        for (const auto &c : cases) {
            Decoded d = decode(c.text);
            std::vector<std::byte> expected(c.bytes.size());
            for (std::size_t i = 0; i < c.bytes.size(); ++i) {
                expected[i] = std::byte(c.bytes[i]);
            }
            EXPECT_EQ(expected.size(), d.size) << c.text;
            // The reported size is checked as well as the bytes, so the extra byte for leftover
            // bits is counted.
            EXPECT_EQ(expected, d.bytes) << c.text;
        }
    }

    TEST(Base32Test, RoundTripsEveryLengthUpTo40)
    {
        std::mt19937_64 random(7);
        for (std::size_t length = 0; length <= 40; ++length) {
            for (int round = 0; round < 20; ++round) {
                std::vector<std::byte> data(length);
                for (auto &b : data) {
                    b = std::byte(random());
                }
                std::string text = encode(data);
                // The text length is 8*length/5 rounded up: for 4 bytes, (32+4)/5 = 7 characters.
                ASSERT_EQ((8 * length + 4) / 5, text.size());
                Decoded d = decode(text);
                // A length that is a multiple of 5 decodes exactly; any other adds the byte for
                // leftover bits: 3 bytes give 5 characters, 25 bits, 3 + 1 = 4 bytes.
                const std::size_t expected_size = length == 0 ? 0 : (length % 5 == 0 ? length : length + 1);
                ASSERT_EQ(expected_size, d.size) << "length " << length;
                ASSERT_TRUE(std::equal(data.begin(), data.end(), d.bytes.begin())) << "length " << length;
                if (d.size > length) {
                    EXPECT_EQ(std::byte{0}, d.bytes[length]) << "padding bits of our own text are zero";
                }
            }
        }
    }

    TEST(Base32Test, DecodesCorruptedAndTruncatedTextsWithinTheirRoom)
    {
        // Any text, cut anywhere or with any character replaced, decodes to its
        // valid prefix and stays inside the room promised for its length.
        std::mt19937_64 random(11);
        std::vector<std::byte> data(32);
        for (auto &b : data) {
            b = std::byte(random());
        }
        const std::string text = encode(data);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            std::string part = text.substr(0, cut);
            Decoded d = decode(part);
            const std::uint64_t k = cut;
            // k characters give floor(5k/8) bytes, plus one when 5k is not a multiple of 8: k = 3
            // gives 15 bits, 1 + 1 = 2 bytes; k = 8 gives exactly 5.
            EXPECT_EQ(k == 0 ? 0 : 5 * k / 8 + (5 * k % 8 ? 1 : 0), d.size) << part;
            EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.begin() + 5 * k / 8, data.begin())) << part;
        }
        for (int round = 0; round < 500; ++round) {
            std::string bad = text;
            std::size_t at = random() % bad.size();
            char c;
            // Replacements are drawn from 1 to 255 outside the alphabet; 0 is never drawn, since
            // it would end the text at the terminator.
            do {
                c = static_cast<char>(1 + random() % 255);
            } while ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'));
            bad[at] = c;
            Decoded d = decode(bad);
            // Decoding stops at the foreign character: the at characters before it give 5*at/8
            // whole bytes plus one extra byte, so at = 0 gives a size of 1.
            EXPECT_EQ(5 * at / 8 + 1, d.size) << "foreign character at " << at;
            EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.begin() + 5 * at / 8, data.begin()));
        }
    }

}
