// The index iterator over posting lists: walks in both directions, restarts,
// distances, the serialized form and signature, and joins with the other query
// iterators.
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/utils/hash.hpp"

#include "support/CountingAllocator.hpp"
#include "support/Expect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace vln
{
    namespace
    {
        using ::testing::HasSubstr;
        using ShortIt = FT_IndexIterator<PostingListIndex, UniqueAddress, std::uint64_t>;
        using LongIt = FT_IndexIterator<PostingListIndex, UniqueAddress, LongTagKey>;

        // Page size shared by the DRAM prefix and the counting allocator, so both sides of the
        // memspace agree on it.
        constexpr std::uint64_t PAGE = 1024;
        // Memspace UUID. DistancesAndSerializedForm expects these exact eight bytes to appear
        // inside an iterator's serialized form.
        constexpr std::uint64_t UUID = 0x1122334455667788ull;

        // Shorthand for turning a raw number into the UniqueAddress that iterators take and
        // return.
        UniqueAddress ua(std::uint64_t v) { return UniqueAddress::fromValue(v); }

        // Each test gets a fresh counting allocator and memspace. Several tests end by asserting
        // getLiveCount() is zero, so every non-empty PostingList a test builds must be destroyed
        // before it returns.
        class IndexIteratorTest : public ::testing::Test
        {
        protected:
            // Held as a shared_ptr apart from the memspace so tests can still read the live
            // allocation count after destroying their lists.
            std::shared_ptr<test::CountingAllocator> allocator = std::make_shared<test::CountingAllocator>(PAGE);
            Memspace ms{std::make_shared<DRAM_Prefix>(PAGE), allocator, UUID};

            // Builds a posting list in the fixture's memspace by bulk insert of the given values,
            // which callers pass in ascending order. It returns the handle, and the caller owns
            // the storage and must call destroy on it.
            PostingList listOf(std::vector<std::uint64_t> values)
            {
                std::vector<PostingItem> items;
                for (std::uint64_t v : values) {
                    items.push_back(PostingItem::fromValue(v));
                }
                PostingList list(ms);
                list.bulkInsert(items.begin(), items.end());
                return list;
            }

            // Drains any query iterator through next(&key), which writes the current key and then
            // advances. Keys come out in the iterator's own direction, so a descending iterator
            // yields them largest first.
            static std::vector<std::uint64_t> walk(FT_Iterator &it)
            {
                std::vector<std::uint64_t> result;
                while (!it.isEnd()) {
                    UniqueAddress key;
                    it.next(&key);
                    result.push_back(key.getValue());
                }
                return result;
            }
        };

        TEST_F(IndexIteratorTest, WalksRestartsAndStops)
        {
            // Each form of list holding 5, 9, 12 (and more for the larger forms).
            for (std::vector<std::uint64_t> values :
                 {std::vector<std::uint64_t>{5, 9, 12}, {5, 9, 12, 13, 14, 15}, [] {
                      // Third list: 5, 9, 12 followed by 100 to 159, which is 63 values.
                      std::vector<std::uint64_t> v{5, 9, 12};
                      for (std::uint64_t i = 100; i < 160; ++i) {
                          v.push_back(i);
                      }
                      return v;
                  }()}) {
                PostingList list = listOf(values);
                SCOPED_TRACE(bindex::getName(list.getType()));
                // Direction -1 starts at the largest key. Index key 7 only matters to distances
                // and serialization.
                ShortIt down(list, -1, 7);
                std::vector<std::uint64_t> expected(values.rbegin(), values.rend());
                EXPECT_EQ(expected, walk(down));
                // Once exhausted, getKey reports a default UniqueAddress rather than the last key.
                EXPECT_EQ(UniqueAddress(), down.getKey());
                UniqueAddress untouched = ua(77);
                // next at the end must not write its output, so the sentinel 77 has to survive.
                down.next(&untouched);
                EXPECT_TRUE(down.isEnd());
                EXPECT_EQ(77u, untouched.getValue());

                // Direction 1 starts at the smallest key, and stepForward moves upward.
                ShortIt up(list, 1, 7);
                EXPECT_EQ(5u, up.getKey().getValue());
                up.stepForward();
                EXPECT_EQ(9u, up.getKey().getValue());
                up.stepForward();
                EXPECT_EQ(12u, up.getKey().getValue());
                // next writes the key and steps to the next lower one, whatever the direction.
                ShortIt fresh(list, 1, 7);
                UniqueAddress key;
                fresh.next(&key);
                EXPECT_EQ(5u, key.getValue());
                EXPECT_TRUE(fresh.isEnd());

                // beginTyped restarts a copy in the requested direction. It keeps the UID and
                // index key, and it starts at the smallest key because the direction is ascending.
                std::unique_ptr<FT_Iterator> restarted = down.beginTyped(1);
                EXPECT_EQ(down.getUID(), restarted->getUID());
                EXPECT_EQ(5u, restarted->getKey().getValue());
                EXPECT_EQ(std::optional<std::uint64_t>(7), static_cast<ShortIt &>(*restarted).getIndexKey());

                ShortIt joined(list, -1, 7);
                // Descending join to 10 lands on the largest key at or below it: 12 is skipped, so
                // the result is 9.
                EXPECT_TRUE(joined.join(ua(10), -1));
                EXPECT_EQ(9u, joined.getKey().getValue());
                // Peek looks ahead for the largest key at or below 8 and reports 5.
                EXPECT_EQ(5u, joined.peek(ua(8))->getValue());
                EXPECT_FALSE(joined.isNextKeyDuplicated());
                // Descending limit 9 keeps only keys strictly above 9. The current key 9 falls
                // outside, so limitBy returns false and the iterator ends.
                EXPECT_FALSE(joined.limitBy(ua(9)));
                EXPECT_TRUE(joined.isEnd());

                ShortIt stopped(list, -1, 7);
                // stop forces the end state. An index leaf still reports depth 1 and counts as
                // simple.
                stopped.stop();
                EXPECT_TRUE(stopped.isEnd());
                EXPECT_EQ(1u, stopped.getDepth());
                EXPECT_TRUE(stopped.isSimple());
                // Destroyed inside the loop so each of the three lists is freed before the next is
                // built.
                list.destroy();
            }

            // Empty list: every probe reports nothing, joinBound is harmless, and next() with no
            // output pointer throws.
            PostingList empty(ms);
            ShortIt it(empty, -1, 1);
            EXPECT_TRUE(it.isEnd());
            EXPECT_FALSE(it.join(ua(3), -1));
            EXPECT_FALSE(it.peek(ua(3)));
            EXPECT_FALSE(it.limitBy(ua(3)));
            EXPECT_FALSE(it.isNextKeyDuplicated());
            it.joinBound(ua(3));
            EXPECT_THROW(it.next(), InternalException);
            // The empty list is never destroyed, so this also requires that an empty PostingList
            // holds no allocation.
            EXPECT_EQ(0u, allocator->getLiveCount());
        }

        // The iterator holds its own copy of the handle: it walks on after the
        // handle it was built from is gone.
        TEST_F(IndexIteratorTest, OutlivesTheHandleItWasBuiltFrom)
        {
            // The word identifies the list's storage. It is kept so the storage can be reopened
            // and destroyed after the original handle is gone.
            std::uint64_t word;
            std::unique_ptr<ShortIt> it;
            {
                auto list = std::make_shared<PostingList>(listOf({5, 9, 12, 13, 14, 15}));
                word = list->getWord();
                // The shared_ptr handle dies at the closing brace. The iterator must keep walking
                // from its own copy.
                it = std::make_unique<ShortIt>(*list, -1, 7);
            }
            EXPECT_EQ((std::vector<std::uint64_t>{15, 14, 13, 12, 9, 5}), walk(*it));
            // Reopens the list by word only to free it, so the allocator does not leak.
            PostingList(ms, word).destroy();
        }

        // Joins against a model over a sorted vector, on every form, both
        // directions, with and without a limit: short moves (stepped) and long
        // ones (searched) reach the same key.
        TEST_F(IndexIteratorTest, JoinsMatchAModel)
        {
            // Fixed seed so any failing size, trial and step reported in the messages can be
            // reproduced.
            std::mt19937_64 rng(99);
            // Sizes run from empty through single and tiny lists up to a few hundred, so every
            // list form is exercised.
            for (std::uint64_t size : {0, 1, 2, 4, 7, 48, 49, 400}) {
                std::vector<std::uint64_t> values;
                for (std::uint64_t i = 0; i < size; ++i) {
                    // Strictly ascending values with gaps of 2 to 4: index 0 gives 10 or 11, and
                    // index 1 gives 13 or 14.
                    values.push_back(10 + i * 3 + rng() % 2);
                }
                PostingList list = listOf(values);
                for (int trial = 0; trial < 200; ++trial) {
                    // Odd trials walk ascending and even trials walk descending.
                    const int direction = trial % 2 ? 1 : -1;
                    const bool descending = direction < 0;
                    ShortIt it(list, direction, 1);
                    // The model: a position in values, or npos at the end.
                    const std::size_t npos = values.size();
                    // The model starts on the last value when descending and the first when
                    // ascending. An empty list starts at npos.
                    std::size_t at = values.empty() ? npos : (descending ? values.size() - 1 : 0);
                    std::optional<std::uint64_t> limit;
                    // A limit excludes keys at or past it in the walking direction. Descending
                    // keeps keys strictly above the limit, and ascending keeps keys strictly
                    // below.
                    const auto inLimit = [&](std::uint64_t v) {
                        return !limit || (descending ? v > *limit : v < *limit);
                    };
                    if (trial % 3 == 0 && !values.empty()) {
                        // Every third trial sets a limit of an existing value minus 1, plus 0 or
                        // plus 1, so it often falls on or right beside a key. The unsigned wrap of
                        // (rng() % 3) - 1 still yields value - 1.
                        limit = values[rng() % values.size()] + (rng() % 3) - 1;
                        const bool kept = it.limitBy(ua(*limit));
                        // If the current key is already past the limit, the model ends. The return
                        // of limitBy is only checked when a key survives.
                        if (at != npos && !inLimit(values[at])) {
                            at = npos;
                        }
                        if (at != npos) {
                            ASSERT_TRUE(kept);
                        }
                    }
                    // The first probe lies beyond every value. For size 4, descending starts at 27
                    // while the largest value is at most 20, and ascending starts at 5, below the
                    // first value of 10 or more.
                    std::uint64_t key = descending ? 10 + size * 3 + 5 : 5;
                    for (int step = 0; step < 40 && at != npos; ++step) {
                        // Mostly short moves, now and then a long one.
                        const std::uint64_t move = rng() % 8 == 0 ? rng() % 200 : rng() % 9;
                        // Descending probes clamp at 0 instead of wrapping to huge unsigned
                        // values.
                        key = descending ? (key > move ? key - move : 0) : key + move;
                        std::size_t expected = npos;
                        if (descending) {
                            // Scans from the current position down to index 0. The i-- > 0 form
                            // reaches index 0 without an unsigned underflow.
                            for (std::size_t i = at + 1; i-- > 0;) {
                                if (values[i] <= key) {
                                    expected = i;
                                    break;
                                }
                            }
                        } else {
                            for (std::size_t i = at; i < values.size(); ++i) {
                                if (values[i] >= key) {
                                    expected = i;
                                    break;
                                }
                            }
                        }
                        // A key found past the limit ends the iterator, the same as finding
                        // nothing.
                        if (expected != npos && !inLimit(values[expected])) {
                            expected = npos;
                        }
                        at = expected;
                        // join must return whether a key was found and then sit on the model's
                        // value. A join never moves back behind the current position.
                        ASSERT_EQ(at != npos, it.join(ua(key), direction)) << size << " " << trial << " " << step;
                        ASSERT_EQ(at == npos, it.isEnd());
                        if (at != npos) {
                            ASSERT_EQ(values[at], it.getKey().getValue()) << size << " " << trial << " " << step;
                        }
                    }
                }
                list.destroy();
            }
            EXPECT_EQ(0u, allocator->getLiveCount());
        }

        TEST_F(IndexIteratorTest, DistancesAndSerializedForm)
        {
            PostingList list = listOf({5, 9, 12});
            PostingList other = listOf({5, 9, 13});
            ShortIt a(list, -1, 7);
            ShortIt same_key(other, 1, 7);
            ShortIt other_key(list, -1, 8);
            ShortIt no_key(list, -1);
            ShortIt no_key_other(other, -1);
            LongIt long_key(list, -1, LongTagKey{{1, 2}});
            // Both iterators carry index key 7, and their distance is 0 even though their lists
            // and directions differ. A different key value or a different key type gives 1.
            EXPECT_EQ(0.0, a.compareTo(same_key));
            EXPECT_EQ(1.0, a.compareTo(other_key));
            EXPECT_EQ(1.0, a.compareTo(long_key));
            // Where one side lacks an index key, the lists decide in these cases: the same list
            // gives 0 and different lists give 1.
            EXPECT_EQ(0.0, a.compareTo(no_key));
            EXPECT_EQ(1.0, no_key_other.compareTo(no_key));

            // The type id of the posting-list index is the same in every process.
            EXPECT_EQ(0xA00090001ull, FT_IndexTraits<PostingListIndex>::indexTypeId());
            std::vector<std::byte> bytes;
            a.serialize(bytes);
            // 43 bytes: a 2-byte tag plus five 8-byte values and one single byte, as laid out in
            // the expected vector below.
            ASSERT_EQ(43u, bytes.size());
            std::vector<std::byte> expected;
            ft::appendValue<std::uint16_t>(expected, 1);
            ft::appendValue<std::uint64_t>(expected, 0xA00090001ull);
            ft::appendValue<std::uint64_t>(expected, 10);
            ft::appendValue<std::uint64_t>(expected, 8);
            ft::appendValue<std::uint64_t>(expected, UUID);
            // Index key 7 is the last field, preceded by a single byte.
            ft::appendValue<std::uint8_t>(expected, 0xFF);
            ft::appendValue<std::uint64_t>(expected, 7);
            EXPECT_EQ(expected, bytes);
            std::vector<std::byte> signature;
            a.getSignature(signature);
            std::vector<std::byte> digest;
            // The signature is the SHA-256 digest of the whole serialized form, tag included.
            sha256Append(bytes.data(), bytes.data() + bytes.size(), digest);
            EXPECT_EQ(digest, signature);

            // Long tags have no serial type id: the form stops after 16 bytes.
            std::vector<std::byte> long_bytes;
            EXPECT_THAT(test::messageOf<InternalException>([&] { long_key.serializeFTIterator(long_bytes); }),
                        HasSubstr("Type ID not found for "));
            // The failure leaves a partial form in the buffer, unlike the missing-key case below.
            EXPECT_EQ(16u, long_bytes.size());

            // Prior contents {1, 2} show that the missing key is detected before anything is
            // appended.
            std::vector<std::byte> untouched = test::bytes({1, 2});
            EXPECT_THAT(test::messageOf<InternalException>([&] { no_key.serializeFTIterator(untouched); }),
                        HasSubstr("Index key is required for serialization"));
            EXPECT_EQ(test::bytes({1, 2}), untouched);
            std::ostringstream text;
            a.dump(text);
            EXPECT_THAT(text.str(), HasSubstr("FTIndex@"));
            list.destroy();
            other.destroy();
        }

        // Index iterators as the children of AND and ORX joins.
        TEST_F(IndexIteratorTest, JoinsOverPostingLists)
        {
            // Evens and multiples of three from 1 to 300.
            std::vector<std::uint64_t> evens, threes;
            for (std::uint64_t i = 1; i <= 300; ++i) {
                if (i % 2 == 0) {
                    evens.push_back(i);
                }
                if (i % 3 == 0) {
                    threes.push_back(i);
                }
            }
            PostingList a = listOf(evens);
            PostingList b = listOf(threes);
            PostingList c = listOf({6, 7, 12});
            // AND of evens, threes and {6, 7, 12} leaves only 6 and 12, walked descending.
            FT_ANDIteratorFactory<true> and_factory;
            and_factory.add(std::make_unique<ShortIt>(a, -1, 1));
            and_factory.add(std::make_unique<ShortIt>(b, -1, 2));
            and_factory.add(std::make_unique<ShortIt>(c, -1, 3));
            auto both = and_factory.release(-1);
            EXPECT_EQ((std::vector<std::uint64_t>{12, 6}), walk(*both));

            // ORX of {6, 7, 12} and the threes. Keys 6 and 12 lie in both yet come out once, so
            // the result is the threes plus 7.
            FT_ORXIteratorFactory orx;
            orx.add(std::make_unique<ShortIt>(c, -1, 3));
            orx.add(std::make_unique<ShortIt>(b, -1, 2));
            auto any = orx.release(-1);
            std::vector<std::uint64_t> expected = threes;
            expected.push_back(7);
            // Sorting through reverse iterators leaves the vector in descending order, which
            // matches the walk.
            std::sort(expected.rbegin(), expected.rend());
            EXPECT_EQ(expected, walk(*any));
            a.destroy();
            b.destroy();
            c.destroy();
        }

    }
}
