/*
 * Checks ObjectId's text form: ids turn into base32 text and back through the throwing fromBase32
 * and the lenient tryParseBase32, and the tests pin down where those two differ. The decoded bytes
 * hold the uuid first and then the packed address and class. The textOf helper builds byte
 * sequences by hand, so the tests can check how broken packing is reported. Ordering, and a class
 * id with every instance bit set, close the suite. The helpers and the example id sit in an
 * anonymous namespace and are only read by the tests.
 */
#include "core/memory/Address.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/base32.hpp"
#include "object_model/value/ObjectId.hpp"

#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

        // Each field is nonzero, which fromBase32 requires of a parsed id, so both parsers must
        // give this exact value back.
        const ObjectId example{0x0102030405060708ull, (0x1000ull << 14) | 5, StorageClass::OBJECT_REF};
        // Its 21 characters fix the amount of '=' padding used in MalformedTexts.
        const std::string example_text = "BADQMBIEAMBADIEAQACQ2";

        // The text of arbitrary bytes, to build malformed ids.
        std::string textOf(const std::vector<std::byte> &bytes)
        {
            // The vector starts zeroed and has one char more than the encoded size, so out.data()
            // reads as a terminated C string whether or not base32Encode writes a terminator.
            std::vector<char> out(base32EncodedSize(bytes.size()) + 1);
            base32Encode(bytes.data(), bytes.size(), out.data());
            return out.data();
        }

        std::vector<std::byte> bytesOf(const std::string &text)
        {
            // base32DecodeRoom gives the room to allocate, and the vector is then cut to the count
            // that base32Decode returns, so callers see only the decoded bytes.
            std::vector<std::byte> out(base32DecodeRoom(text.size()));
            out.resize(base32Decode(text.c_str(), out.data()));
            return out;
        }

        TEST(ObjectIdTest, ExampleConvertsBothWays)
        {
            // The decoded bytes start with the uuid, lowest byte first, followed by the packed
            // address and class: 14 bytes in all.
            EXPECT_EQ(example_text, example.toBase32());
            EXPECT_EQ(test::bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xA0, 0x80, 0x80, 0x05, 0x0D, 0x00}),
                      bytesOf(example_text));
            // This overload writes a terminated text into a caller buffer of text_buffer_size
            // chars and returns the character count without the terminator.
            char buffer[ObjectId::text_buffer_size];
            EXPECT_EQ(example_text.size(), example.toBase32(buffer));
            EXPECT_STREQ(example_text.c_str(), buffer);
            EXPECT_EQ(example, ObjectId::fromBase32(example_text));
            EXPECT_EQ(example, ObjectId::tryParseBase32(example_text));
        }

        TEST(ObjectIdTest, LongestIdTakes20BytesAnd32Characters)
        {
            // An all-ones uuid and address give the longest packing: 20 bytes are exactly 160
            // bits, which is 32 base32 characters with no padding.
            const ObjectId longest{~0ull, ~0ull, StorageClass::OBJECT_LONG_WEAK_REF};
            const std::string text = longest.toBase32();
            EXPECT_EQ(32u, text.size());
            auto bytes = bytesOf(text);
            ASSERT_EQ(20u, bytes.size());
            EXPECT_EQ(std::byte(0x81), bytes[18]);
            EXPECT_EQ(std::byte(0x5F), bytes[19]);
            EXPECT_EQ(longest, ObjectId::fromBase32(text));
        }

        TEST(ObjectIdTest, RandomIdsRoundTrip)
        {
            std::mt19937_64 random(7);
            for (int i = 0; i < 2000; ++i) {
                // Shifting the address right by 0 to 63 bits spreads its packed length from one
                // byte up to the longest, so the text lengths vary.
                const unsigned shift = unsigned(random() % 64);
                // OR-ing with 1 keeps the uuid and address nonzero, and the class falls in 1 to
                // 255, because fromBase32 refuses an id with a zero field.
                ObjectId id{random() | 1, (random() >> shift) | 1, StorageClass(1 + random() % 255)};
                const std::string text = id.toBase32();
                // The shortest id is 8 uuid bytes plus one byte each for address and class: 10
                // bytes, 80 bits, 16 characters.
                ASSERT_GE(text.size(), 16u);
                ASSERT_LE(text.size(), 32u);
                ASSERT_EQ(id, ObjectId::fromBase32(text)) << text;
            }
        }

        TEST(ObjectIdTest, MalformedTexts)
        {
            const ObjectId zero{};
            // These are 15 '=' signs; with the 21-character example they make 36 characters, the
            // longest text still accepted.
            const std::string padding(36 - example_text.size(), '=');
            struct Case
            {
                std::string text;
                bool parses;
            };
            const Case cases[] = {
                {example_text, true},
                // Decoding stops at the first character outside the alphabet.
                {example_text + "=", true},
                {example_text + padding, true},
                {example_text + "abc", true},
                {example_text + "=" + example_text, false},
                {"a" + example_text, false},
                {"", false},
                // 37 characters are refused before decoding.
                {example_text + padding + "=", false},
                // Too few bytes for an id.
                {example_text.substr(0, 14), false},
                // A valid id with more than one byte after it.
                {example_text + "AAAA", false},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                // tryParseBase32 reports malformed text by returning a default-constructed id, not
                // by throwing.
                EXPECT_EQ(c.parses ? example : zero, ObjectId::tryParseBase32(c.text));
                if (c.parses) {
                    EXPECT_EQ(example, ObjectId::fromBase32(c.text));
                } else {
                    // fromBase32's message quotes the whole text and ends with a newline.
                    EXPECT_EQ("Invalid UUID: " + c.text + "\n",
                              messageOf<InputException>([&] { ObjectId::fromBase32(c.text); }));
                }
            }
            // A null pointer gives an invalid id rather than an exception.
            EXPECT_TRUE(ObjectId::tryParseBase32(nullptr).isInvalid());
        }

        TEST(ObjectIdTest, IdsWithAZeroFieldAreRefusedByFromBase32)
        {
            const ObjectId ids[] = {
                {0, 5, StorageClass::OBJECT_REF},
                {1, 0, StorageClass::OBJECT_REF},
                {1, 5, StorageClass::UNDEFINED},
            };
            for (const auto &id : ids) {
                const std::string text = id.toBase32();
                // These ids round-trip through tryParseBase32 unchanged; only fromBase32 turns
                // them away, with the same message as for malformed text.
                EXPECT_TRUE(id.isInvalid());
                EXPECT_EQ(id, ObjectId::tryParseBase32(text));
                EXPECT_EQ("Invalid UUID: " + text + "\n", messageOf<InputException>([&] { ObjectId::fromBase32(text); }));
            }
        }

        TEST(ObjectIdTest, PackedFieldsThatDoNotEnd)
        {
            // Eight uuid bytes; each case appends hand-made packed bytes after them.
            auto uuid = test::bytes({1, 2, 3, 4, 5, 6, 7, 8});
            auto with = [&](std::initializer_list<int> tail) {
                auto bytes = uuid;
                for (int b : tail) {
                    bytes.push_back(std::byte(b));
                }
                return textOf(bytes);
            };
            // The address runs to the end of the decoded bytes.
            const std::string runs_off = with({0x81, 0x82});
            // The bytes 0x81 and 0x82 both have their top bit set, so the address never ends. Here
            // even tryParseBase32 throws, and the message leaves out the text.
            EXPECT_EQ("Invalid UUID\n", messageOf<InputException>([&] { ObjectId::tryParseBase32(runs_off); }));
            EXPECT_EQ("Invalid UUID\n", messageOf<InputException>([&] { ObjectId::fromBase32(runs_off); }));
            // The class runs to the end.
            const std::string class_runs_off = with({0x05, 0x81});
            // The address ends at 0x05, and the class byte 0x81 then asks for a following byte
            // that is not there.
            EXPECT_EQ("Invalid UUID\n", messageOf<InputException>([&] { ObjectId::fromBase32(class_runs_off); }));
            // Eleven continuation bytes: no packed u64 is that long.
            const std::string too_long = with({0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01, 0x0D});
            // Ten groups of seven bits already cover 64 bits. This overlong run is reported as an
            // InternalException, not as an input error.
            EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { ObjectId::fromBase32(too_long); }));
        }

        TEST(ObjectIdTest, OrderIsUuidThenAddressThenClass)
        {
            // a and b differ only in class, b and c in address, c and d in uuid. A later field
            // only breaks ties, so c sorts below d despite its larger address.
            const ObjectId a{1, 100, StorageClass::OBJECT_REF};
            const ObjectId b{1, 100, StorageClass::VLN_CLASS};
            const ObjectId c{1, 101, StorageClass::NONE};
            const ObjectId d{2, 1, StorageClass::NONE};
            const ObjectId high{~0ull, 1, StorageClass::NONE};
            EXPECT_NE(a, b);
            EXPECT_LT(a, b);
            EXPECT_LE(a, b);
            EXPECT_GT(b, a);
            EXPECT_LT(b, c);
            EXPECT_LT(c, d);
            // Unsigned: the top bit does not make a uuid negative.
            EXPECT_LT(d, high);
            // Equality needs all three fields to match.
            EXPECT_EQ(a, (ObjectId{1, 100, StorageClass::OBJECT_REF}));
            EXPECT_GE(a, (ObjectId{1, 100, StorageClass::OBJECT_REF}));
            EXPECT_FALSE(a != (ObjectId{1, 100, StorageClass::OBJECT_REF}));
        }

        TEST(ObjectIdTest, ClassIdCarriesAllInstanceBits)
        {
            // A class's id: the record's address with every instance-id bit set.
            const ObjectId id{42, UniqueAddress(0x2000, UniqueAddress::instance_id_mask).getValue(),
                              StorageClass::VLN_CLASS};
            // With every instance_id_mask bit set, the address's instance bits are all ones, and
            // the id must still survive a trip through text.
            EXPECT_EQ(id, ObjectId::fromBase32(id.toBase32()));
        }

    }
}
