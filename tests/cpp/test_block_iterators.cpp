// The query iterators over range-tree blocks (block, null-key block and bound
// iterators) and over an in-memory sorted run.
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_BlockIterator.hpp"
#include "core/collections/full_text/FT_MemoryIndex.hpp"

#include "support/QueryIterators.hpp"
#include "support/RangeQueryModel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vln
{
    namespace
    {
        using test::Keys;
        using test::key;
        using test::walk;

        // ---- memory index ----

        class MemoryIndexTest : public ::testing::Test
        {
        protected:
            // The index built by over() is given pointers into this vector, so it lives in the
            // fixture and outlives the iterators a test builds; each over() call clears and
            // refills it, and keyed_a and keyed_b later reuse its first element.
            std::vector<UniqueAddress> values;

            // Turns the raw numbers into addresses with key() and wraps them in a sorted-run
            // iterator; the default direction -1 walks from the greatest value down.
            FT_MemoryIndexIterator over(std::vector<std::uint64_t> raw, int direction = -1)
            {
                values.clear();
                for (std::uint64_t v : raw) {
                    values.push_back(key(v));
                }
                return FT_MemoryIndexIterator(FT_MemoryIndex(values.data(), values.data() + values.size()), direction);
            }
        };

        // An ascending copy from beginTyped(+1) keeps the UID of the iterator it came from. A
        // one-value run yields that value and then ends. An empty run is ended from construction,
        // and a failed join leaves it ended.
        TEST_F(MemoryIndexTest, WalksTheRunBothWaysAndAnEmptyRunIsEndedAtOnce)
        {
            auto desc = over({2, 5, 5, 9});
            EXPECT_EQ((Keys{9, 5, 5, 2}), walk(desc));
            auto asc = desc.beginTyped(+1);
            EXPECT_EQ(desc.getUID(), asc->getUID());
            EXPECT_EQ((Keys{2, 5, 5, 9}), test::fetchAll(*asc));
            auto one = over({7});
            EXPECT_EQ((Keys{7}), walk(one));
            EXPECT_TRUE(one.isEnd());
            auto empty = over({});
            EXPECT_TRUE(empty.isEnd());
            EXPECT_FALSE(empty.join(key(5), -1));
            EXPECT_TRUE(empty.isEnd());
        }

        // isNextKeyDuplicated is true while the next value in the walking direction equals the
        // current one. For 1,4,4,4,8 the first two 4s met report true and the third reports false,
        // in either direction.
        TEST_F(MemoryIndexTest, DuplicatesAreSeenFromTheFirstEqualValueInTheDirection)
        {
            for (int direction : {-1, +1}) {
                auto it = over({1, 4, 4, 4, 8}, direction);
                std::vector<std::pair<std::uint64_t, bool>> seen;
                while (!it.isEnd()) {
                    seen.emplace_back(it.getKey().getValue(), it.isNextKeyDuplicated());
                    if (direction < 0) {
                        it.stepBackward();
                    } else {
                        it.stepForward();
                    }
                }
                if (direction < 0) {
                    EXPECT_EQ((std::vector<std::pair<std::uint64_t, bool>>{
                                  {8, false}, {4, true}, {4, true}, {4, false}, {1, false}}),
                              seen);
                } else {
                    EXPECT_EQ((std::vector<std::pair<std::uint64_t, bool>>{
                                  {1, false}, {4, true}, {4, true}, {4, false}, {8, false}}),
                              seen);
                }
            }
        }

        // Descending trace over 10,20,30,40: join(100) stays on 40, the greatest value not above
        // 100. join(25) moves to 20. peek(15) reports 10 without moving. peek(5) and join(5) find
        // nothing, and the failed join ends the iterator.
        TEST_F(MemoryIndexTest, JoinsPeeksAndLimits)
        {
            {
                auto it = over({10, 20, 30, 40});
                EXPECT_TRUE(it.join(key(100), -1)) << "above every value: stays";
                EXPECT_EQ(40u, it.getKey().getValue());
                EXPECT_TRUE(it.join(key(25), -1));
                EXPECT_EQ(20u, it.getKey().getValue());
                EXPECT_EQ(std::optional<UniqueAddress>(key(10)), it.peek(key(15)));
                EXPECT_EQ(20u, it.getKey().getValue()) << "peek does not move";
                EXPECT_FALSE(it.peek(key(5)));
                EXPECT_FALSE(it.join(key(5), -1)) << "below every value";
                EXPECT_TRUE(it.isEnd());
            }
            {
                // Ascending, join lands on the smallest value not below the key: 25 gives 30, and
                // 41 is above every value, so the join fails.
                auto it = over({10, 20, 30, 40}, +1);
                EXPECT_TRUE(it.join(key(25), +1));
                EXPECT_EQ(30u, it.getKey().getValue());
                EXPECT_FALSE(it.join(key(41), +1));
            }
            {
                // joinBound on a descending run still picks the smallest value not below the key,
                // so 15 gives 20 rather than 10.
                auto it = over({10, 20, 30, 40});
                it.joinBound(key(15));
                EXPECT_EQ(20u, it.getKey().getValue()) << "smallest value not below the key";
            }
            {
                auto it = over({10, 20, 30, 40});
                it.stop();
                EXPECT_FALSE(it.limitBy(key(5))) << "at its end";
            }
            {
                // The limit is exclusive: limiting by the value the iterator stands on ends it at
                // once.
                auto it = over({10, 20, 30, 40});
                EXPECT_FALSE(it.limitBy(key(40))) << "the current value itself";
                EXPECT_TRUE(it.isEnd());
            }
            {
                // With limit 20 the walk yields 40 and 30, then stops on reaching 20. A join that
                // can only land on the limit itself fails.
                auto it = over({10, 20, 30, 40});
                EXPECT_TRUE(it.limitBy(key(20)));
                EXPECT_EQ((Keys{40, 30}), walk(it)) << "ends on reaching a value not above the limit";
                auto limited = over({10, 20, 30, 40});
                EXPECT_TRUE(limited.limitBy(key(20)));
                EXPECT_FALSE(limited.join(key(20), -1));
                // Once a limit is set, joinBound throws and leaves the position on 40. peek also
                // finds nothing at or below the limit.
                auto bounded = over({10, 20, 30, 40});
                bounded.limitBy(key(5));
                test::expectThrowWithMessage<InternalException>([&] { bounded.joinBound(key(15)); },
                                                                "Operation not permitted over bounded iterator");
                EXPECT_EQ(40u, bounded.getKey().getValue()) << "unchanged";
                EXPECT_FALSE(bounded.peek(key(3)));
            }
        }

        // Intersecting the run 3,6,9,12 with the fixed list 1,6,7,12,13 leaves 12 and 6, walked in
        // descending order.
        TEST_F(MemoryIndexTest, JoinsWithOtherQueriesAndComparesOnlyItsKind)
        {
            auto run = over({3, 6, 9, 12});
            FT_ANDIteratorFactory<true> factory;
            factory.add(run.beginTyped(-1));
            factory.add(test::fixed({1, 6, 7, 12, 13}));
            auto joined = factory.release(-1);
            EXPECT_EQ((Keys{12, 6}), walk(*joined));

            // compareTo gives 0.0 against another sorted-run iterator, even one holding different
            // values, and 1.0 against an iterator of another kind.
            auto other = over({1});
            EXPECT_EQ(0.0, run.compareTo(*other.beginTyped(-1)));
            EXPECT_EQ(1.0, run.compareTo(*test::fixed({3})));
            EXPECT_EQ(1u, run.getSerialTypeId());
            std::vector<std::byte> out;
            test::expectThrowWithMessage<InternalException>([&] { run.serializeFTIterator(out); },
                                                            "Index key is required for serialization");
            test::expectThrowWithMessage<InternalException>([&] { test::signatureOf(run); },
                                                            "Index key is required for serialization");
            // The third constructor argument is the index key. Two different keys compare as 1.0,
            // while a keyed run compares as 0.0 with an unkeyed one.
            FT_MemoryIndexIterator keyed_a(FT_MemoryIndex(values.data(), values.data() + 1), -1, 7);
            FT_MemoryIndexIterator keyed_b(FT_MemoryIndex(values.data(), values.data() + 1), -1, 8);
            EXPECT_EQ(1.0, keyed_a.compareTo(keyed_b));
            EXPECT_EQ(0.0, keyed_a.compareTo(run));
            // A run belongs to no prefix: even with an index key there is no UUID to write.
            std::vector<std::byte> keyed_out;
            EXPECT_THROW(keyed_a.serialize(keyed_out), std::exception);
        }

        // ---- blocks of a range tree ----

        // 76-byte pages: four block items per node, so a block spans several nodes.
        constexpr std::uint64_t PAGE = 76;

        // Members are initialised in declaration order, so space exists before ms refers to its
        // memspace, and ms before h is built on it.
        template <typename K> class BlockFixture
        {
        public:
            test::UuidSpace space{PAGE, 41};
            Memspace &ms = space.m_memspace;
            test::RangeTreeHarness<K> h{ms, 1000};

            // One block holding the given items (and the null keys).
            void build(const std::vector<std::pair<K, std::uint64_t>> &items, const Keys &nulls = {})
            {
                // Keyed items go in first, then the null-key addresses; flush() writes them out
                // before block() reads the tree.
                for (const auto &[k, a] : items) {
                    h.add(k, a);
                }
                for (std::uint64_t a : nulls) {
                    h.addNull(a);
                }
                h.flush();
            }
            // Returns the block at the start of the tree's first range.
            RangeTreeBlock<K> block() { return h.tree().beginRange(true).getBlock(); }
        };

        using I64 = std::int64_t;
        using U64 = std::uint64_t;

        // Items are ordered by descending address. The two items at address 200 come out key 9
        // before key 2, and the null block yields its addresses from 500 down.
        TEST(BlockIteratorTest, ABlockYieldsItsObjectsByDescendingAddressTheGreaterKeyFirst)
        {
            BlockFixture<I64> f;
            f.build({{5, 100}, {-7, 300}, {9, 200}, {2, 200}, {40, 50}, {1, 400}, {3, 250}}, {77, 11, 500});
            FT_RangeBlockIterator<I64> it(f.block(), -1);
            std::vector<std::pair<I64, std::uint64_t>> seen;
            while (!it.isEnd()) {
                seen.emplace_back(it.getItem().getKey(), it.getKey().getValue());
                it.next();
            }
            EXPECT_EQ((std::vector<std::pair<I64, std::uint64_t>>{
                          {1, 400}, {-7, 300}, {3, 250}, {9, 200}, {2, 200}, {5, 100}, {40, 50}}),
                      seen);
            auto asc = FT_RangeBlockIterator<I64>(f.block(), -1).beginTyped(+1);
            EXPECT_EQ((Keys{50, 100, 200, 200, 250, 300, 400}), test::fetchAll(*asc));

            FT_NullBlockIterator nulls(*f.h.tree().openNullBlock(), -1);
            EXPECT_EQ((Keys{500, 77, 11}), walk(nulls));

            // Two items of one object are not duplicates: they differ in key.
            FT_RangeBlockIterator<I64> dup(f.block(), -1);
            // The join lands on the first item at address 200, the one with key 9.
            ASSERT_TRUE(dup.join(key(200), -1));
            EXPECT_EQ(9, dup.getItem().getKey());
            EXPECT_FALSE(dup.isNextKeyDuplicated());
            // peek(199) skips both items at 200 and reports 100 without moving.
            EXPECT_EQ(std::optional<UniqueAddress>(key(100)), dup.peek(key(199)));
            EXPECT_TRUE(dup.limitBy(key(100)));
            // After limitBy(100) the walk still starts at the current item, so both items at 200
            // are yielded.
            EXPECT_EQ((Keys{200, 200}), walk(dup));
        }

        // A block never filled, an empty null block and a bound iterator over the default range
        // are each ended from construction.
        TEST(BlockIteratorTest, EmptyBlocksAreEndedAtOnce)
        {
            test::UuidSpace space{PAGE, 41};
            RangeTreeBlock<I64> block(space.m_memspace);
            FT_RangeBlockIterator<I64> it(block, -1);
            EXPECT_TRUE(it.isEnd());
            RangeTree<I64>::NullBlock nulls(space.m_memspace);
            FT_NullBlockIterator null_it(nulls, -1);
            EXPECT_TRUE(null_it.isEnd());
            FT_BoundIterator<I64> bound(block, -1, KeyRange<I64>());
            EXPECT_TRUE(bound.isEnd());
        }

        TEST(BoundIteratorTest, BoundsPassOnlyKeysInside)
        {
            BlockFixture<I64> f;
            f.build({{-10, 10}, {-5, 20}, {-3, 30}, {0, 40}, {4, 50}, {4, 60}, {8, 70}, {12, 80}});
            struct Case
            {
                // The fields read as lower key, lower-inclusive flag, upper key, upper-inclusive
                // flag; std::nullopt leaves that side open, and the default range passes every
                // key.
                KeyRange<I64> range;
                Keys expected;
            };
            const std::vector<Case> cases = {
                {{4, true, 4, true}, {60, 50}},
                {{4, false, 4, true}, {}},
                {{4, true, 4, false}, {}},
                {{-5, true, std::nullopt, true}, {80, 70, 60, 50, 40, 30, 20}},
                {{-5, false, std::nullopt, true}, {80, 70, 60, 50, 40, 30}},
                {{std::nullopt, true, 0, true}, {40, 30, 20, 10}},
                {{std::nullopt, true, 0, false}, {30, 20, 10}},
                {{-4, true, 3, true}, {40, 30}},
                {{100, true, std::nullopt, true}, {}},
                {{}, {80, 70, 60, 50, 40, 30, 20, 10}},
            };
            // Every range is checked both ways: the ascending copy must yield exactly the
            // descending result reversed.
            for (const Case &c : cases) {
                FT_BoundIterator<I64> it(f.block(), -1, c.range);
                EXPECT_EQ(c.expected, walk(it));
                auto asc = FT_BoundIterator<I64>(f.block(), -1, c.range).beginTyped(+1);
                Keys reversed(c.expected.rbegin(), c.expected.rend());
                EXPECT_EQ(reversed, test::fetchAll(*asc));
            }
            // Bounds with nothing inside: ended right after construction.
            FT_BoundIterator<I64> none(f.block(), -1, KeyRange<I64>(4, false, 4, false));
            EXPECT_TRUE(none.isEnd());
            // Lower bound -5 exclusive: the first item passed is key -3.
            FT_BoundIterator<I64> from(f.block(), +1, KeyRange<I64>(-5, false, std::nullopt, true));
            EXPECT_EQ(-3, from.getItem().getKey());
        }

        // Bounds follow the key type's own ordering. Unsigned 2^63 is above 10 and is excluded,
        // while the same bits as the signed minimum lie below 10 and are kept.
        TEST(BoundIteratorTest, KeysCompareAsTheTreeOrdersThem)
        {
            const std::uint64_t top = std::uint64_t(1) << 63;
            BlockFixture<U64> unsigned_block;
            unsigned_block.build({{2, 10}, {top, 20}, {10, 30}});
            FT_BoundIterator<U64> u(unsigned_block.block(), -1, KeyRange<U64>(std::nullopt, true, 10, true));
            EXPECT_EQ((Keys{30, 10}), walk(u)) << "2^63 lies above 10";
            BlockFixture<I64> signed_block;
            signed_block.build({{2, 10}, {std::numeric_limits<I64>::min(), 20}, {10, 30}});
            FT_BoundIterator<I64> s(signed_block.block(), -1, KeyRange<I64>(std::nullopt, true, 10, true));
            EXPECT_EQ((Keys{30, 20, 10}), walk(s)) << "the same bits read as a negative key";
        }

        TEST(BoundIteratorTest, JoinsLimitsAndTheOperationsItRefuses)
        {
            BlockFixture<I64> f;
            // Keys at or below 5 belong only to addresses 50 (key 3) and 40 (key 2), so a
            // descending walk starts at 50.
            f.build({{70, 10}, {50, 20}, {60, 30}, {2, 40}, {3, 50}});
            const KeyRange<I64> small(std::nullopt, true, 5, true);
            {
                FT_BoundIterator<I64> it(f.block(), -1, small);
                EXPECT_EQ(50u, it.getKey().getValue());
                // Going down from 35 leaves addresses 30, 20 and 10, whose keys 60, 50 and 70 are
                // out of bounds, so the join fails and ends the iterator.
                EXPECT_FALSE(it.join(key(35), -1)) << "the items at or below 35 that remain are out of bounds";
                EXPECT_TRUE(it.isEnd());
            }
            {
                FT_BoundIterator<I64> it(f.block(), -1, small);
                EXPECT_TRUE(it.join(key(45), -1));
                EXPECT_EQ(40u, it.getKey().getValue());
                EXPECT_FALSE(it.join(key(39), -1)) << "30, 20 and 10 are all out of bounds";
                EXPECT_TRUE(it.isEnd());
            }
            {
                FT_BoundIterator<I64> it(f.block(), -1, small);
                // Limiting by the current address ends the iterator at once, as with the sorted
                // run.
                EXPECT_FALSE(it.limitBy(it.getKey()));
                EXPECT_TRUE(it.isEnd());
            }
            {
                FT_BoundIterator<I64> it(f.block(), -1, small);
                // A limit of 10 still lets 50 and 40 through, since both lie above it.
                EXPECT_TRUE(it.limitBy(key(10)));
                EXPECT_EQ((Keys{50, 40}), walk(it));
                FT_BoundIterator<I64> limited(f.block(), -1, small);
                limited.limitBy(key(10));
                // Unlike the sorted run, the refusal names the required order: joinBound first,
                // then the limits. A failed call leaves the position on 50.
                test::expectThrowWithMessage<InternalException>(
                    [&] { limited.joinBound(key(15)); },
                    "joinBound cannot be used with limited iterator, first call joinBound, set limits next");
                EXPECT_EQ(50u, limited.getKey().getValue());
            }
            {
                FT_BoundIterator<I64> it(f.block(), -1, small);
                // joinBound(35) takes 40, the smallest address not below 35, and its key 2 is in
                // bounds.
                it.joinBound(key(35));
                EXPECT_EQ(40u, it.getKey().getValue()) << "first item not below 35, in bounds";
                FT_BoundIterator<I64> below(f.block(), -1, small);
                below.joinBound(key(15));
                EXPECT_TRUE(below.isEnd()) << "20 is out of bounds and the skip goes down";
            }
            FT_BoundIterator<I64> it(f.block(), -1, small);
            // peek is refused outright with a runtime_error.
            test::expectThrowWithMessage<std::runtime_error>([&] { it.peek(key(20)); }, "Not implemented");
            // A bound iterator's copy gets a fresh UID, while a whole-block iterator's copy keeps
            // the same one. The bound iterator also reports the whole-block iterator's type.
            auto copy = it.beginTyped(-1);
            EXPECT_NE(it.getUID(), copy->getUID()) << "a bound iterator's copy takes a new id";
            FT_RangeBlockIterator<I64> whole(f.block(), -1);
            EXPECT_EQ(whole.getUID(), whole.beginTyped(+1)->getUID());
            EXPECT_EQ(typeid(FT_RangeBlockIterator<I64>), it.typeInfo());
        }

        TEST(BoundIteratorTest, ComparesByBlockAndNeverSerializesWithoutAnIndexKey)
        {
            test::UuidSpace space{PAGE, 41};
            // With this harness argument the six items fill more than one block, so the walker can
            // advance to a second block.
            test::RangeTreeHarness<I64> h(space.m_memspace, 2);
            for (I64 k = 0; k < 6; ++k) {
                h.add(k, std::uint64_t(100 + k));
            }
            h.flush();
            auto walker = h.tree().beginRange(true);
            const RangeTreeBlock<I64> first = walker.getBlock();
            walker.advance();
            const RangeTreeBlock<I64> second = walker.getBlock();
            FT_BoundIterator<I64> bound(first, -1, KeyRange<I64>(1, true, 1, true));
            FT_RangeBlockIterator<I64> block(first, -1);
            FT_RangeBlockIterator<I64> other(second, -1);
            // Bound and whole-block iterators over the same block compare as equal in both orders,
            // and different blocks compare as 1.0; a null-block iterator likewise differs from a
            // keyed block.
            EXPECT_EQ(0.0, bound.compareTo(block));
            EXPECT_EQ(0.0, block.compareTo(bound));
            EXPECT_EQ(1.0, block.compareTo(other));
            EXPECT_EQ(1.0, bound.compareTo(other));
            FT_NullBlockIterator nulls(RangeTree<I64>::NullBlock(space.m_memspace), -1);
            EXPECT_EQ(1.0, nulls.compareTo(block));
            // Without an index key, none of the three kinds can be serialized or give a signature.
            // All report serial type id 1 and are simple iterators.
            for (const FT_Iterator *it : std::vector<const FT_Iterator *>{&bound, &block, &nulls}) {
                std::vector<std::byte> out;
                test::expectThrowWithMessage<InternalException>([&] { it->serialize(out); },
                                                                "Index key is required for serialization");
                test::expectThrowWithMessage<InternalException>([&] { test::signatureOf(*it); },
                                                                "Index key is required for serialization");
                EXPECT_EQ(1u, it->getSerialTypeId());
                EXPECT_TRUE(it->isSimple());
            }
            FT_RangeBlockIterator<I64> keyed_a(first, -1, 5);
            FT_RangeBlockIterator<I64> keyed_b(second, -1, 5);
            EXPECT_EQ(0.0, keyed_a.compareTo(keyed_b)) << "index keys decide when both have one";
        }

        TEST(BoundIteratorTest, JoinsWithATagQuery)
        {
            BlockFixture<I64> f;
            std::vector<std::pair<I64, std::uint64_t>> items;
            for (std::uint64_t a = 1; a <= 40; ++a) {
                // Each address a gets key a % 7, so addresses 1 to 40 spread over keys 0 to 6 and
                // several addresses share each key.
                items.emplace_back(I64(a % 7), a);
            }
            f.build(items);
            FT_ANDIteratorFactory<true> factory;
            // Only keys 2 and 3 pass the bound. Of the fixed list, 1 is dropped for its key 1, and
            // 23 and 37 pass the bound but are absent from the list.
            factory.add(std::make_unique<FT_BoundIterator<I64>>(f.block(), -1, KeyRange<I64>(2, true, 3, true)));
            factory.add(test::fixed({1, 2, 3, 9, 10, 16, 17, 24, 30, 31, 38}));
            auto joined = factory.release(-1);
            // Keys 2 and 3 mod 7: 2, 3, 9, 10, 16, 17, 23, 24, 30, 31, 37, 38.
            EXPECT_EQ((Keys{38, 31, 30, 24, 17, 16, 10, 9, 3, 2}), walk(*joined));
        }

    }
}
