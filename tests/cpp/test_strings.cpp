/*
 * Tests the packed string record and the ordered name map built on it. A record is a length header
 * followed by the raw bytes: record() measures a record, allocates it and writes it, and the tests
 * read it back with sizeOf and view. Strings compare by unsigned bytes, with a prefix placed
 * before any longer string. The map is keyed by these strings and lives in a test memory space. It
 * is checked for in-order iteration, duplicate keys, reopening after a detach, and tree depth
 * against a std::multimap model.
 */
#include "core/collections/strings/o_base_string.hpp"
#include "core/collections/strings/v_map.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/vln_ptr.hpp"
#include "support/Expect.hpp"
#include "support/TestAllocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Map = v_map<vln_ptr<int>>;

        // Sizes the buffer with measure before write fills it, so the vector holds exactly one
        // header plus the text; the size checks below depend on that.
        std::vector<std::byte> record(std::string_view text)
        {
            std::vector<std::byte> bytes(o_base_string::measure(text));
            o_base_string::write(bytes.data(), text);
            return bytes;
        }

        TEST(BaseString, RecordsArePackedLengthThenBytes)
        {
            struct Case
            {
                std::size_t length;
                std::vector<int> head;
            };
            // Each header byte carries seven bits, most significant group first, with the top bit
            // set on every byte but the last: 300 = 2*128 + 44 gives 0x82, 0x2C, and 16384 =
            // 1*128*128 gives 0x81, 0x80, 0x00.
            const std::vector<Case> cases{{0, {0x00}},         {1, {0x01}},        {127, {0x7F}},
                                          {128, {0x81, 0x00}}, {300, {0x82, 0x2C}}, {16384, {0x81, 0x80, 0x00}}};
            for (const Case &c : cases) {
                std::string text(c.length, 'x');
                // Making the last byte differ from the rest catches a view that is one byte short
                // or one byte long.
                if (c.length) {
                    text.back() = 'y';
                }
                const std::vector<std::byte> bytes = record(text);
                // The record is exactly the header plus the text, with no terminator after it.
                ASSERT_EQ(c.head.size() + c.length, bytes.size()) << c.length;
                for (std::size_t i = 0; i < c.head.size(); ++i) {
                    EXPECT_EQ(std::byte(c.head[i]), bytes[i]) << c.length << " byte " << i;
                }
                // sizeOf reads only the header, yet it must report the size of the whole record.
                EXPECT_EQ(bytes.size(), o_base_string::sizeOf(bytes.data()));
                EXPECT_EQ(text, o_base_string::view(bytes.data()));
            }
            // A header that runs to six bytes makes sizeOf throw an InternalException.
            const std::vector<std::byte> six = test::bytes({0x81, 0x81, 0x81, 0x81, 0x81, 0x01});
            EXPECT_EQ("bad data\n", test::messageOf<InternalException>([&] { o_base_string::sizeOf(six.data()); }));
            // Bytes are kept as given, zero bytes included.
            const std::string with_zero("a\0b", 3);
            EXPECT_EQ(with_zero, o_base_string::view(record(with_zero).data()));
        }

        TEST(BaseString, OrderIsUnsignedBytesWithPrefixesFirst)
        {
            // Each string is less than every later one.
            const std::vector<std::string> ordered{"",     "A",  "AB", "B",    "a",     "ab",
                                                   "abc",  "b",  "z",  "\x7F", "\xE9",  "\xE9" "a",
                                                   "\xFF"};
            // The "\xE9" "a" entry is written as two literals so that 'a' is not taken into the
            // hex escape; \x7F coming before \xE9 shows that bytes compare as unsigned.
            for (std::size_t i = 0; i < ordered.size(); ++i) {
                for (std::size_t j = 0; j < ordered.size(); ++j) {
                    // Every ordered pair is checked both ways, so a string compared with itself (i
                    // == j) must give false.
                    EXPECT_EQ(i < j, o_base_string::less(ordered[i], ordered[j]))
                        << "'" << ordered[i] << "' < '" << ordered[j] << "'";
                }
            }
            // comp_t gives the same order as a function object.
            o_base_string::comp_t comp;
            EXPECT_TRUE(comp("ab", "abc"));
            EXPECT_FALSE(comp("abc", "abc"));
            // The character tables are indexed by byte value; IDENTITY leaves 0xE9 unchanged.
            const auto &maps = ansi_char_table::maps();
            EXPECT_EQ('a', maps[ansi_char_table::LOWER]['A']);
            EXPECT_EQ('A', maps[ansi_char_table::UPPER]['a']);
            EXPECT_EQ(0xE9, maps[ansi_char_table::IDENTITY][0xE9]);
        }

        class NameMapTest : public ::testing::Test
        {
        protected:
            test::TestSpace space{4096};
            Memspace &ms = space.m_memspace;

            // Walks from first() through next() until isEnd, so the result shows the map's own
            // iteration order, repeated keys included.
            std::vector<std::string> keys(const Map &map)
            {
                std::vector<std::string> result;
                for (auto node = map.first(); !map.isEnd(node); node = Map::next(node)) {
                    result.emplace_back(Map::keyOf(node));
                }
                return result;
            }
        };

        TEST_F(NameMapTest, EmptyMapFindsNothing)
        {
            // Each test creates a fresh map in its own test space.
            Map map(new_instance, ms);
            EXPECT_TRUE(map.isEnd(map.find("a")));
            EXPECT_TRUE(map.isEnd(map.find("")));
            // On a miss, findValue leaves the out value as it was, 5 here.
            vln_ptr<int> value(AddressType(5));
            EXPECT_FALSE(map.findValue("a", value));
            EXPECT_EQ(5u, value.getAddress());
            EXPECT_EQ(33u, space.m_allocator->getAllocSize(map.getAddress()));
            EXPECT_EQ(0u, map.size());
            // With no entries the leftmost node is the head itself, so first() is already the end.
            EXPECT_TRUE(map.first().getAddress() == map.getAddress()) << "leftmost is the head itself";
        }

        TEST_F(NameMapTest, InsertedKeysIterateInOrderAndFindTheFirstEqual)
        {
            Map map(new_instance, ms);
            map.insert("b", vln_ptr<int>(AddressType(2)));
            map.insert("a", vln_ptr<int>(AddressType(1)));
            map.insert("c", vln_ptr<int>(AddressType(3)));
            EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), keys(map));
            EXPECT_EQ(3u, map.size());
            EXPECT_EQ(3u, map.largestSize());

            // A second entry for a key: both kept, find gives the earlier one.
            const auto second = map.insert("b", vln_ptr<int>(AddressType(22)));
            EXPECT_EQ((std::vector<std::string>{"a", "b", "b", "c"}), keys(map));
            const auto found = map.find("b");
            // The node returned by the second insert is not the one that find picks.
            EXPECT_FALSE(Map::Nodes::same(found, second));
            vln_ptr<int> value;
            ASSERT_TRUE(map.findValue("b", value));
            EXPECT_EQ(2u, value.getAddress());
            EXPECT_TRUE(map.isEnd(map.find("bb")));
            EXPECT_TRUE(map.isEnd(map.find("")));

            // Keys given as text end at the first zero byte; node = 24 + key + 8 bytes.
            const char text[] = "ab\0cd";
            const auto node = map.insert(text, vln_ptr<int>(AddressType(7)));
            // The key stops at the zero byte, so the record is "ab" with a one-byte header: 3
            // bytes.
            EXPECT_EQ("ab", Map::keyOf(node));
            EXPECT_EQ(24u + 3u + 8u, space.m_allocator->getAllocSize(node.getAddress()));
            ASSERT_TRUE(map.findValue("ab", value));
            EXPECT_EQ(7u, value.getAddress());

            // Reopened through a persistent pointer.
            map.detach();
            // After the detach, reading the map back through a pointer to its address sees all
            // five entries in order.
            const Map reopened = vln_ptr<Map>(map.getAddress())(ms);
            EXPECT_EQ((std::vector<std::string>{"a", "ab", "b", "b", "c"}), keys(reopened));
            // A null pointer cannot be turned into a map.
            EXPECT_EQ("Use of the uninitialized v_object\n",
                      test::messageOf<InternalException>([&] { vln_ptr<Map>()(ms); }));
        }

        // Many keys against std::multimap, across detaches: order, lookups and balance.
        TEST_F(NameMapTest, ManyKeysAgainstAModel)
        {
            Map map(new_instance, ms);
            std::multimap<std::string, std::uint64_t> model;
            std::mt19937 rng(17);
            for (std::uint64_t i = 1; i <= 2000; ++i) {
                std::string key;
                // Keys are 0 to 5 characters drawn from six bytes, including 0xE9 and 0x01, so the
                // empty key, repeats and high bytes all occur.
                const auto length = rng() % 6;
                for (unsigned k = 0; k < length; ++k) {
                    key.push_back(char("aAbz\xE9\x01"[rng() % 6]));
                }
                // Half the time a key that is already present is skipped, so some keys get more
                // entries than others; a skipped step also skips that step's detach check.
                if (model.find(key) != model.end() && rng() % 2) {
                    continue;
                }
                map.insertView(key, vln_ptr<int>(AddressType(i)));
                model.emplace(key, i);
                if (i % 500 == 0) {
                    map.detach();
                }
            }
            std::vector<std::string> expected;
            // std::string compares chars as unsigned, so the multimap's order matches the map's.
            for (const auto &[key, value] : model) {
                expected.push_back(key);
            }
            EXPECT_EQ(expected, keys(map));
            for (const auto &[key, value] : model) {
                const auto node = map.findView(key);
                ASSERT_FALSE(map.isEnd(node)) << key;
                // In a multimap, lower_bound gives the earliest inserted of the equal keys, which
                // is the entry findView must return.
                EXPECT_EQ(model.lower_bound(key)->second, Map::valueOf(node).getAddress()) << key;
            }
            EXPECT_TRUE(map.isEnd(map.findView("q")));
            // Depth of the deepest node stays within the scapegoat limit.
            const intrusive::detail::h_alpha_sqrt2_t h;
            std::uint64_t deepest = 0;
            for (auto node = map.first(); !map.isEnd(node); node = Map::next(node)) {
                deepest = std::max(deepest, Map::Nodes::depthOf(node));
            }
            EXPECT_LE(deepest, h(map.size()) + 1);
            EXPECT_EQ(model.size(), map.size());
        }

    }
}
