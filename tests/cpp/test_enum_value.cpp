/*
 * Checks enum definitions, stored value words and hashes, and the enum_records byte format on
 * their own, with no prefix or Python. It covers definition equality and the order-free values
 * hash, then the packed layout of definitions, value and repr records with round trips. Last, it
 * shows that cut, mis-terminated, over-long and later-version inputs are refused.
 */
#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"
#include "object_model/enum/EnumValue.hpp"

#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;
        using namespace enum_records;

        // Converts to plain integers so expected layouts can be written as integer and character
        // literals and printed on failure.
        std::vector<std::uint8_t> bytesOf(const std::vector<std::byte> &out)
        {
            std::vector<std::uint8_t> result;
            for (std::byte b : out) {
                result.push_back(std::uint8_t(b));
            }
            return result;
        }

        void appendTo(std::vector<std::uint8_t> &out, const std::vector<std::uint8_t> &more)
        {
            for (std::uint8_t b : more) {
                out.push_back(b);
            }
        }

        TEST(EnumDefTest, ValuesHashAndEquality)
        {
            const EnumTypeDef ab("Color", "app", {"A", "B"}, std::nullopt);
            const EnumTypeDef ba("Color", "app", {"B", "A"}, std::nullopt);
            EXPECT_EQ(ab.m_values_hash, ba.m_values_hash);
            // The values hash XORs the low 32 bits of each value's fnv1a64, so value order does
            // not matter and an enum with no values hashes to 0. Equality does look at order,
            // since ab differs from ba.
            EXPECT_EQ(std::uint32_t(fnv1a64("A")) ^ std::uint32_t(fnv1a64("B")), ab.m_values_hash);
            EXPECT_EQ(0u, EnumTypeDef("E", "m", {}, std::nullopt).m_values_hash);
            EXPECT_NE(ab, ba);

            struct Case
            {
                EnumTypeDef other;
                bool equal;
            };
            // The cases show that equality needs the same values and a match on name or module;
            // type id and prefix name play no part.
            const Case cases[] = {
                {EnumTypeDef("Color", "app", {"A", "B"}, "tid"), true},   // type id takes no part
                {EnumTypeDef("Colour", "app", {"A", "B"}, std::nullopt), true},
                {EnumTypeDef("Color", "lib", {"A", "B"}, std::nullopt), true},
                {EnumTypeDef("Colour", "lib", {"A", "B"}, std::nullopt), false},
                {EnumTypeDef("Colour", "app", {"A", "C"}, std::nullopt), false},
                {EnumTypeDef("Color", "app", {"A"}, std::nullopt), false},
                {EnumTypeDef(ab, "prefix"), true},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.equal, ab == c.other) << c.other;
            }
            std::ostringstream text;
            text << EnumTypeDef(EnumTypeDef("Color", "app", {"A", "B"}, std::nullopt), "p") << " "
                 << static_cast<const EnumDef &>(ab) << " " << EnumValue{{}, 0, 1, 2, "RED"};
            EXPECT_EQ("EnumTypeDef {Color, module_name: app, values: [A, B], type_id: null, prefix_name: p} "
                      "EnumDef {Color, module_name: app} EnumValue(RED)",
                      text.str());
        }

        TEST(EnumValueTest, StoredWordAndHashes)
        {
            // The stored word sets the top bit, puts the enum uid in the upper half and the value
            // uid in the lower half, so 5 and 9 give 0x8000000500000009. The largest enum uid,
            // 0x7FFFFFFF, still round-trips.
            EXPECT_EQ(0x8000000500000009ull, EnumValue_UID(5, 9).asULong());
            EXPECT_EQ(EnumValue_UID(5, 9), EnumValue_UID(0x8000000500000009ull));
            EXPECT_EQ(EnumValue_UID(0x7FFFFFFF, 0xFFFFFFFF), EnumValue_UID(EnumValue_UID(0x7FFFFFFF, 0xFFFFFFFF).asULong()));
            const EnumValue value{{}, 0, 1, 2, "RED"};
            auto def = std::make_shared<EnumTypeDef>("Color", "app", std::vector<std::string>{"RED"}, std::nullopt);
            const EnumValueRepr repr(def, "RED");
            // A value hashes its text with MurmurHash64A, seed 0, and a repr hashes it with
            // fnv1a64, so the same text gives different hashes.
            EXPECT_EQ(MurmurHash64A("RED", 3, 0), value.getHash());
            EXPECT_EQ(fnv1a64("RED"), repr.getHash());
            EXPECT_NE(value.getHash(), repr.getHash());
            EXPECT_EQ(repr, EnumValueRepr(def, "RED"));
            // Equal definitions in two objects are two types.
            EXPECT_NE(repr, EnumValueRepr(std::make_shared<EnumTypeDef>(*def), "RED"));
        }

        TEST(EnumRecordsTest, RoundTripsAndNullableTexts)
        {
            const std::string long_id(127, 'x');
            struct Case
            {
                std::optional<std::string> type_id;
                std::vector<std::uint8_t> tail;
            };
            std::vector<std::uint8_t> long_tail{0x80, 0x7F};
            for (char ch : long_id) {
                long_tail.push_back(std::uint8_t(ch));
            }
            // Type id encodings: null is the single byte 0x7F, an empty text 0x00, "id" a length
            // byte then its bytes, and a 127-byte text takes 0x80 0x7F before its bytes.
            const Case cases[] = {
                {std::nullopt, {0x7F}},
                {std::string(), {0x00}},
                {long_id, long_tail},
                {std::string("id"), {0x02, 'i', 'd'}},
            };
            for (const auto &c : cases) {
                EnumDef def{"Color", "app", 0x01020304, c.type_id};
                std::vector<std::byte> out;
                writeEnumDef(out, def);
                const auto bytes = bytesOf(out);
                // Two leading zero bytes, the values hash low byte first, then the length-prefixed
                // name and module; the type id bytes follow.
                std::vector<std::uint8_t> expected{0, 0, 4, 3, 2, 1, 5, 'C', 'o', 'l', 'o', 'r', 3, 'a', 'p', 'p'};
                appendTo(expected, c.tail);
                EXPECT_EQ(expected, bytes);
                const std::byte *at = out.data();
                const EnumDef back = readEnumDef(at, out.data() + out.size());
                EXPECT_EQ(out.data() + out.size(), at);
                EXPECT_EQ(c.type_id, back.m_type_id);
                EXPECT_EQ("Color", back.m_name);
                EXPECT_EQ(0x01020304u, back.m_values_hash);
            }

            auto def = std::make_shared<EnumTypeDef>(
                EnumTypeDef("Color", "app", std::vector<std::string>{"RED"}, std::string("T")), "pfx");
            std::vector<std::byte> out;
            EnumValueRepr(def, "RED").serialize(out);
            const std::byte *at = out.data();
            // A repr record is read without its sentinel, which readSentinel then checks and
            // consumes so the whole buffer is read.
            const ReprRecord record = readRepr(at, out.data() + out.size());
            readSentinel(at, out.data() + out.size());
            EXPECT_EQ(out.data() + out.size(), at);
            EXPECT_EQ("RED", record.m_value);
            EXPECT_EQ(std::optional<std::string>("pfx"), record.m_prefix_name);
            EXPECT_EQ(std::optional<std::string>("T"), record.m_def.m_type_id);
            EXPECT_EQ(def->m_values_hash, record.m_def.m_values_hash);

            std::vector<std::byte> value_bytes;
            writeValue(value_bytes, ValueRecord{0x1122334455667788ull, 5, 9, "GREEN"});
            // 18 fixed bytes (2 leading, 8 UUID, 4 enum uid, 4 value uid), one length byte and
            // five text bytes.
            ASSERT_EQ(18u + 1 + 5, value_bytes.size());
            at = value_bytes.data();
            const ValueRecord value = readValue(at, value_bytes.data() + value_bytes.size());
            EXPECT_EQ(0x1122334455667788ull, value.m_fixture_uuid);
            EXPECT_EQ(5u, value.m_enum_uid);
            EXPECT_EQ(9u, value.m_value_uid);
            EXPECT_EQ("GREEN", value.m_value);
        }

        TEST(EnumRecordsTest, BadInputIsRefused)
        {
            std::vector<std::byte> out;
            writeValue(out, ValueRecord{1, 2, 3, "BLUE"});
            // Every cut short of the whole record underflows.
            for (std::size_t size = 0; size < out.size(); ++size) {
                const std::byte *at = out.data();
                EXPECT_EQ("Buffer underflow\n",
                          messageOf<InputException>([&] { readValue(at, out.data() + size); }))
                    << size;
            }
            const std::byte one{1};
            const std::byte *at = &one;
            EXPECT_EQ("Invalid sentinel byte for EnumValue deserialization\n",
                      messageOf<InputException>([&] { readSentinel(at, &one + 1); }));
            at = &one;
            // An empty range underflows before the sentinel is checked.
            EXPECT_EQ("Buffer underflow\n", messageOf<InputException>([&] { readSentinel(at, &one); }));

            // A packed length of more than 5 bytes is bad data.
            std::vector<std::byte> bad{std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}, std::byte{0},
                                       std::byte{0}};
            for (int i = 0; i < 6; ++i) {
                bad.push_back(std::byte{0x80});
            }
            bad.push_back(std::byte{0});
            at = bad.data();
            EXPECT_EQ("bad data\n", messageOf<InternalException>([&] { readEnumDef(at, bad.data() + bad.size()); }));

            // A later version is refused.
            std::vector<std::byte> later;
            writeEnumDef(later, EnumDef{"E", "m", 0, std::nullopt});
            // The first byte is the one set here to mark a later version, and readEnumDef refuses
            // it.
            later[0] = std::byte{1};
            at = later.data();
            EXPECT_THROW(readEnumDef(at, later.data() + later.size()), InternalException);
        }

    }
}
