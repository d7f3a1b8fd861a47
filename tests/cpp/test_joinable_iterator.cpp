/*
 * Tests two joinable const iterators: one over a plain array of sorted 64-bit values, and one over
 * a b-index of tagged items ordered by value. They are checked against fixed cases and against a
 * reference model. Both are driven the same way: built with a direction, moved by increment,
 * decrement, join and joinBound, queried by peek and nextKeyEquals, and optionally bounded by an
 * exclusive limitBy. The at helpers turn an ended iterator into nullopt, so every position can be
 * compared as an optional. runAgainstModel replays random operations on an iterator and on Model
 * over the same std::set and asserts that their positions agree after each operation. The last
 * test runs a leapfrog intersection of two indexes and compares it with std::set_intersection.
 */
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"
#include "support/CountingAllocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        // Packed, so the 1-byte tag and the 8-byte value sit with no padding between them. The tag
        // is carried along but never read by the ordering.
        struct [[gnu::packed]] o_tagged
        {
            std::uint8_t m_tag = 0;
            std::uint64_t m_value = 0;
        };
        struct TaggedComp
        {
            // Orders by m_value alone, so items that differ only in their tag compare as equal
            // keys.
            bool operator()(const o_tagged &a, const o_tagged &b) const { return a.m_value < b.m_value; }
        };
        using Index = v_bindex<o_tagged, std::uint64_t, TaggedComp>;
        using BIndexIterator = Index::joinable_const_iterator;
        using ArrayIterator = joinable_const_iterator<std::uint64_t>;

        // Builds an item to insert, or to pass as a join, peek or limit key; only the value counts
        // for the ordering.
        o_tagged item(std::uint64_t value, std::uint8_t tag = 0) { return o_tagged{tag, value}; }

        // Returns the message of the InternalException the call throws, or the text <no exception>
        // if it returns normally. Any other exception type passes through to the test. The
        // expected texts in the tests include the trailing newline that getMessage returns.
        std::string messageOf(const std::function<void()> &call)
        {
            try {
                call();
            } catch (const InternalException &e) {
                return e.getMessage();
            }
            return "<no exception>";
        }

        // The array lives on the heap at its exact size, so that a read one past its
        // last item is caught under the address sanitizer.
        struct Array
        {
            std::unique_ptr<std::uint64_t[]> m_items;
            std::size_t m_size;

            // Copies the values in their given order. Every array built in this file is sorted
            // ascending.
            explicit Array(std::vector<std::uint64_t> values)
                : m_items(std::make_unique<std::uint64_t[]>(values.size())), m_size(values.size())
            {
                std::copy(values.begin(), values.end(), m_items.get());
            }
            ArrayIterator iterator(int direction) const
            {
                // Each call returns a fresh iterator over the whole range from begin to one past
                // the last item. The tests show direction 1 starting on the first item and -1 on
                // the last.
                return ArrayIterator(m_items.get(), m_items.get() + m_size, direction);
            }
        };

        // Maps an iterator to its current value, or to nullopt once it has ended, so an expected
        // end can be checked with the same EXPECT_EQ as a value.
        std::optional<std::uint64_t> at(const ArrayIterator &it)
        {
            return it.isEnd() ? std::nullopt : std::optional<std::uint64_t>(*it);
        }
        // Same mapping for the b-index iterator; deref is read through ->, and only the value is
        // kept.
        std::optional<std::uint64_t> at(const BIndexIterator &it)
        {
            return it.isEnd() ? std::nullopt : std::optional<std::uint64_t>(it.deref()->m_value);
        }

        // Over 10, 20, 30, 40: ascending, join(25) lands on 30, the first item not below 25, and
        // join(45) finds no such item, so it returns false and ends. Descending, join(25) lands on
        // 20, the last item not above 25.
        TEST(JoinableIteratorTest, JoinsAndBoundsOverAnArray)
        {
            const Array array({10, 20, 30, 40});
            ArrayIterator up = array.iterator(1);
            EXPECT_EQ(10u, at(up));
            EXPECT_TRUE(up.join(25ull, 1));
            EXPECT_EQ(30u, at(up));
            EXPECT_FALSE(up.join(45ull, 1));
            EXPECT_TRUE(up.isEnd());

            ArrayIterator down = array.iterator(-1);
            EXPECT_EQ(40u, at(down));
            // peek looks behind without moving.
            EXPECT_EQ(20u, down.peek(25ull));
            // Nothing at or below 5 exists, so this peek is empty; the iterator still stands on 40
            // afterwards.
            EXPECT_EQ(std::nullopt, down.peek(5ull));
            EXPECT_EQ(40u, at(down));
            EXPECT_TRUE(down.join(25ull, -1));
            EXPECT_EQ(20u, at(down));
            EXPECT_FALSE(down.join(5ull, -1));
            EXPECT_TRUE(down.isEnd());

            // Each case positions an iterator by a join, sets an exclusive limit, and checks the
            // returned flag, the position, and the position after one step in the iteration
            // direction. after_step is read only when the iterator did not end.
            struct LimitCase
            {
                int direction;
                std::uint64_t start, limit;
                bool result;
                std::optional<std::uint64_t> after, after_step;
            };
            // First case traced: ascending on 20 with limit 30 keeps 20 and returns true, then the
            // step reaches 30, which is not below 30, so the iterator ends. Fourth case:
            // descending on 30 with limit 20 keeps 30, and the step down to 20 ends it.
            const LimitCase limits[] = {
                {1, 20, 30, true, 20, std::nullopt},   // the next step reaches the bound and ends
                {1, 20, 15, false, std::nullopt, {}},  // already at or past the bound
                {1, 20, 20, false, std::nullopt, {}},  // the bound is exclusive
                {-1, 30, 20, true, 30, std::nullopt},  // descending: items above the bound stay
                {-1, 30, 35, false, std::nullopt, {}}, //
                {0, 20, 99, false, std::nullopt, {}},  // direction 0 admits nothing
            };
            for (const LimitCase &c : limits) {
                ArrayIterator it = array.iterator(c.direction);
                // Direction 0 joins downward here because only 1 or above counts as ascending. The
                // join must still succeed, so only limitBy rejects the item.
                ASSERT_TRUE(it.join(c.start, c.direction >= 1 ? 1 : -1));
                EXPECT_EQ(c.result, it.limitBy(c.limit)) << c.direction << " " << c.limit;
                EXPECT_EQ(c.after, at(it)) << c.direction << " " << c.limit;
                if (!it.isEnd()) {
                    c.direction > 0 ? it.increment() : it.decrement();
                    EXPECT_EQ(c.after_step, at(it));
                }
                // Whether limitBy kept the item or ended the iterator, the limit is stored and
                // reported back.
                EXPECT_TRUE(it.isLimited());
                EXPECT_EQ(c.limit, *it.getLimit());
            }
            ArrayIterator ended = array.iterator(1);
            ended.stop();
            // Contrast with the b-index iterator, which answers false when limited after it has
            // ended.
            EXPECT_TRUE(ended.limitBy(15)) << "at the end the bound is taken";
            // A bounded join past the bound fails.
            ArrayIterator bounded = array.iterator(1);
            // From 10 with limit 30, join(30) finds 30, but 30 is not below the limit, so the join
            // fails and the iterator ends. joinBound on a limited iterator throws instead of
            // moving.
            bounded.limitBy(30);
            EXPECT_FALSE(bounded.join(30ull, 1));
            EXPECT_TRUE(bounded.isEnd());
            EXPECT_EQ("Operation not permitted over bounded iterator\n", messageOf([&] { bounded.joinBound(5ull); }));
        }

        // joinBound moves back to the first item not below the key when the current item is at or
        // above the key, and ends otherwise. From 40, key 25 gives 30 and key 5 gives 10. From 30,
        // key 35 ends the iterator because 30 is below 35.
        TEST(JoinableIteratorTest, JoinBoundMovesBackOrEnds)
        {
            const Array array({10, 20, 30, 40});
            struct Case
            {
                std::uint64_t start, key;
                std::optional<std::uint64_t> after;
            };
            const Case cases[] = {{40, 25, 30}, {40, 5, 10}, {40, 40, 40}, {30, 35, std::nullopt}, {10, 10, 10}};
            for (const Case &c : cases) {
                ArrayIterator it = array.iterator(1);
                it.join(c.start, 1);
                it.joinBound(c.key);
                EXPECT_EQ(c.after, at(it)) << c.start << " " << c.key;
            }
        }

        // At its end the iterator stands one past the last item: nothing may read there.
        TEST(JoinableIteratorTest, AnExhaustedIteratorReadsNothing)
        {
            // For both directions, a stopped iterator refuses joins either way, stays ended under
            // joinBound and both steps, and reports no peek and no equal neighbour.
            const Array array({10, 20, 30, 40});
            for (int direction : {1, -1}) {
                ArrayIterator it = array.iterator(direction);
                it.stop();
                EXPECT_FALSE(it.join(25ull, -1));
                EXPECT_FALSE(it.join(25ull, 1));
                it.joinBound(25ull);
                EXPECT_TRUE(it.isEnd());
                EXPECT_EQ(std::nullopt, it.peek(99ull));
                EXPECT_FALSE(it.nextKeyEquals());
                it.increment();
                it.decrement();
                EXPECT_TRUE(it.isEnd());
            }
            // An iterator over zero items starts ended, so even its first join fails.
            const Array empty({});
            ArrayIterator none = empty.iterator(1);
            EXPECT_TRUE(none.isEnd());
            EXPECT_FALSE(none.join(1ull, 1));
        }

        // Over 1, 2, 2, 3 the neighbour checked is the next item in the iteration direction.
        // Ascending on the first 2, it sees the second 2. Descending, 3 sees 2 and answers false,
        // the second 2 sees the first 2 and answers true, and the first 2 sees 1.
        TEST(JoinableIteratorTest, NextKeyEqualsLooksInTheIterationDirection)
        {
            const Array array({1, 2, 2, 3});
            ArrayIterator up = array.iterator(1);
            up.increment();
            EXPECT_EQ(2u, *up);
            EXPECT_TRUE(up.nextKeyEquals());
            up.increment();
            EXPECT_FALSE(up.nextKeyEquals());
            ArrayIterator down = array.iterator(-1);
            EXPECT_FALSE(down.nextKeyEquals());
            down.decrement();
            EXPECT_TRUE(down.nextKeyEquals());
            down.decrement();
            EXPECT_FALSE(down.nextKeyEquals());
            down.decrement();
            EXPECT_EQ(1u, *down);
            EXPECT_FALSE(down.nextKeyEquals()) << "no neighbour before the first item";
        }

        // Holds 40 values in five blocks: 10–80, 90–160, 170–240, 250–320 and 330–400. The block
        // edges are where the cross-block cases below are chosen.
        class BIndexIteratorTest : public ::testing::Test
        {
        protected:
            // Members are built in declaration order: space first, then ms bound to its memspace,
            // then index on that memspace. Reordering these declarations would build the index
            // before its space exists.
            test::CountingSpace space{4096};
            Memspace &ms = space.m_memspace;
            // Page 84: 8 items per block. Values 10, 20, ..., 400 in blocks of 8.
            Index index{ms, 84};

            // Bulk-loads the sorted run before each test, so each test sees the same five full
            // blocks.
            void SetUp() override
            {
                std::vector<o_tagged> run;
                for (std::uint64_t v = 10; v <= 400; v += 10) {
                    run.push_back(item(v));
                }
                index.bulkInsert(run.data(), run.data() + run.size());
            }

            // Returns an iterator already standing on value, reached by one join in its own
            // direction from its starting item. The EXPECT reports a join that finds nothing, such
            // as a value below 10 when descending.
            BIndexIterator at(std::uint64_t value, int direction = 1)
            {
                BIndexIterator it(index, direction);
                EXPECT_TRUE(it.join(item(value), direction >= 1 ? 1 : -1));
                return it;
            }
        };

        // Collects all 40 values ascending and descending across the five blocks, and checks that
        // the descending walk is the exact reverse. Stepping backward from the first item of an
        // ascending iterator ends it; it does not wrap around.
        TEST_F(BIndexIteratorTest, WalksAllBlocksBothWays)
        {
            ASSERT_EQ(5u, index.nodeCount());
            std::vector<std::uint64_t> up, down;
            for (BIndexIterator it(index, 1); !it.isEnd(); it.increment()) {
                up.push_back(it.deref()->m_value);
            }
            for (BIndexIterator it(index, -1); !it.isEnd(); it.decrement()) {
                down.push_back(it.deref()->m_value);
            }
            ASSERT_EQ(40u, up.size());
            EXPECT_EQ(std::vector<std::uint64_t>(up.rbegin(), up.rend()), down);
            BIndexIterator first(index, 1);
            first.decrement();
            EXPECT_TRUE(first.isEnd()) << "before the first item of the leftmost block";

            // A second, empty index on the same memspace starts its iterators ended.
            Index empty(ms, 84);
            BIndexIterator none(empty, 1);
            EXPECT_TRUE(none.isEnd());
            EXPECT_FALSE(none.join(item(1), 1));
        }

        TEST_F(BIndexIteratorTest, JoinsAcrossBlocks)
        {
            // 80 ends the first block and 90 opens the second.
            BIndexIterator it(index, 1);
            // From 10, join(85) passes the first block's last item 80 and lands on 90 in the
            // second block; join(333) jumps to 340 in the fifth.
            EXPECT_TRUE(it.join(item(85), 1));
            // Inside TEST_F the fixture's member at hides the free at helper, so the qualified
            // name is needed to reach the overload that reads a position.
            EXPECT_EQ(90u, ::vln::at(it));
            EXPECT_TRUE(it.join(item(333), 1));
            EXPECT_EQ(340u, ::vln::at(it));
            EXPECT_FALSE(it.join(item(401), 1));
            EXPECT_TRUE(it.isEnd());

            BIndexIterator down(index, -1);
            // Descending from 400, join(85) lands on 80, the last item not above 85, in the first
            // block.
            EXPECT_TRUE(down.join(item(85), -1));
            EXPECT_EQ(80u, ::vln::at(down));
            EXPECT_FALSE(down.join(item(5), -1));
            EXPECT_TRUE(down.isEnd());
            // An exhausted iterator stays exhausted.
            EXPECT_FALSE(down.join(item(300), -1));
            EXPECT_EQ(std::nullopt, down.peek(item(300)));
        }

        TEST_F(BIndexIteratorTest, LimitsAreExclusiveInTheDirection)
        {
            BIndexIterator it(index, 1);
            // On 10 with limit 100, the current item stays inside the limit. join(100) then ends
            // the iterator because its key equals the exclusive limit.
            EXPECT_TRUE(it.limitBy(item(100)));
            EXPECT_FALSE(it.join(item(100), 1)) << "the key itself is outside the limit";
            EXPECT_TRUE(it.isEnd());

            BIndexIterator walk = at(70);
            EXPECT_TRUE(walk.limitBy(item(100)));
            walk.increment();
            walk.increment();
            EXPECT_EQ(90u, ::vln::at(walk));
            walk.increment();
            EXPECT_TRUE(walk.isEnd()) << "100 is not below the limit";
            EXPECT_FALSE(walk.limitBy(item(500))) << "at the end the b-index iterator answers false";

            BIndexIterator past = at(150);
            // 150 is not below 150, so limiting at the current item ends the iterator at once.
            EXPECT_FALSE(past.limitBy(item(150)));
            EXPECT_TRUE(past.isEnd());

            BIndexIterator down = at(150, -1);
            EXPECT_TRUE(down.limitBy(item(100)));
            // Descending from 150 with limit 100, the key 95 already lies past the limit, so the
            // join fails.
            EXPECT_FALSE(down.join(item(95), -1));
            BIndexIterator peeking = at(300);
            peeking.limitBy(item(310));
            EXPECT_EQ(std::nullopt, peeking.peek(item(310))) << "a key outside the limit finds nothing";
            // peek looks at or below the smaller of the current value and the key, whatever the
            // direction: from 300 with key 125 it finds 120.
            EXPECT_EQ(120u, peeking.peek(item(125))->m_value);
            // A limited b-index iterator also throws on joinBound, with its own message.
            EXPECT_EQ("joinBound cannot be used with limited iterator, first call joinBound, set limits next\n",
                      messageOf([&] { peeking.joinBound(item(5)); }));
        }

        // Each case builds an iterator on start and checks peek, then joinBound, with the same
        // key; many keys sit on a block edge. From 90, the first item of the second block, key 81
        // peeks back to 80 in the first block while joinBound stays on 90. From 330, key 335 ends
        // joinBound because 330 is below 335, yet peek still finds 330.
        TEST_F(BIndexIteratorTest, JoinBoundAndPeekLookBackAcrossBlocks)
        {
            struct Case
            {
                std::uint64_t start, key;
                std::optional<std::uint64_t> bound, peek;
            };
            const Case cases[] = {
                {330, 85, 90, 80},   {330, 80, 80, 80},  {330, 5, 10, std::nullopt}, {330, 325, 330, 320},
                {330, 335, {}, 330}, {90, 81, 90, 80},   {400, 400, 400, 400},        {170, 161, 170, 160},
                {10, 10, 10, 10},    {250, 241, 250, 240}};
            for (const Case &c : cases) {
                BIndexIterator peeker = at(c.start);
                const std::optional<o_tagged> seen = peeker.peek(item(c.key));
                EXPECT_EQ(c.peek, seen ? std::optional<std::uint64_t>(seen->m_value) : std::nullopt)
                    << c.start << " " << c.key;
                // Peek must leave the iterator on its starting item. A fresh iterator is built for
                // joinBound so that it starts from the same place.
                EXPECT_EQ(c.start, ::vln::at(peeker)) << "peek does not move";
                BIndexIterator it = at(c.start);
                it.joinBound(item(c.key));
                EXPECT_EQ(c.bound, ::vln::at(it)) << c.start << " " << c.key;
            }
        }

        TEST_F(BIndexIteratorTest, NextKeyEqualsLooksIntoTheNeighbouringBlock)
        {
            // Equal items on both sides of a block edge: a full block of 8 whose last
            // items equal the next block's first.
            Index equal(ms, 84);
            std::vector<o_tagged> run;
            // The first block takes 1 to 7 and one 7; the second takes 7 and 8.
            for (std::uint64_t v : {1, 2, 3, 4, 5, 6, 7, 7, 7, 8}) {
                run.push_back(item(v));
            }
            equal.bulkInsert(run.data(), run.data() + run.size());
            ASSERT_EQ(2u, equal.nodeCount());
            BIndexIterator up(equal, 1);
            // Six steps from 1 reach the first 7, the seventh item, whose neighbour is the second
            // 7 in the same block.
            for (int i = 0; i < 6; ++i) {
                up.increment();
            }
            ASSERT_EQ(7u, up.deref()->m_value);
            EXPECT_TRUE(up.nextKeyEquals());
            // Now on the eighth and last item of the first block, so the neighbour is read from
            // the second block.
            up.increment();
            EXPECT_TRUE(up.nextKeyEquals()) << "the next block starts with 7";
            up.increment();
            EXPECT_FALSE(up.nextKeyEquals());
            up.increment();
            ASSERT_EQ(8u, up.deref()->m_value);
            EXPECT_FALSE(up.nextKeyEquals()) << "the last item has no neighbour";

            BIndexIterator down(equal, -1);
            // A descending iterator starts on 8. One step down is the 7 that opens the second
            // block; its neighbour is the last 7 of the first block.
            down.decrement();
            ASSERT_EQ(7u, down.deref()->m_value);
            EXPECT_TRUE(down.nextKeyEquals()) << "the previous block ends with 7";
            // An ascending iterator at the end of the first block compares with the next block.
            BIndexIterator plain(index, 1);
            // Seven steps from 10 stand on 80, the last item of the fixture's first block. Its
            // neighbour 90 differs, so the answer is false.
            for (int i = 0; i < 7; ++i) {
                plain.increment();
            }
            EXPECT_FALSE(plain.nextKeyEquals());
        }

        TEST_F(BIndexIteratorTest, ACopyStandsOnTheSameItemAndMovesAlone)
        {
            // The copy takes both the position and the limit of 300, then moves on its own.
            // Stepping it leaves the original on 170, the copy's join to 300 fails on the
            // inherited limit, and the original can still join to 290.
            BIndexIterator it = at(170);
            it.limitBy(item(300));
            BIndexIterator copy = it;
            EXPECT_EQ(170u, ::vln::at(copy));
            copy.increment();
            EXPECT_EQ(180u, ::vln::at(copy));
            EXPECT_EQ(170u, ::vln::at(it));
            EXPECT_TRUE(copy.isLimited());
            EXPECT_FALSE(copy.join(item(300), 1));
            EXPECT_TRUE(it.join(item(290), 1));
        }

        // A model of one iterator over a sorted set of distinct values.
        struct Model
        {
            // The set is held by reference and must outlive the Model. With distinct values, a
            // position is just the value itself.
            const std::set<std::uint64_t> &m_set;
            // Current value, or nullopt once ended. No method sets it again from nullopt, so
            // ending is final.
            std::optional<std::uint64_t> m_at;
            // Positive means ascending. It decides which side of m_limit is inside, even when a
            // single join or step goes the other way.
            int m_direction;
            // An exclusive bound; nullopt means no limit.
            std::optional<std::uint64_t> m_limit;
            // The b-index iterator also tests the key of a join or peek against its
            // limit; the array iterator tests only what it finds.
            bool m_key_test;

            bool inLimit(std::uint64_t v) const
            {
                // Strictly below the limit when ascending, strictly above it otherwise. With limit
                // 100, 90 is inside ascending and 100 is not.
                return !m_limit || (m_direction > 0 ? v < *m_limit : v > *m_limit);
            }
            // Ends the model when its position has left the limit. It is called after join, after
            // step and after a limit is set.
            void settle()
            {
                if (m_at && !inLimit(*m_at)) {
                    m_at.reset();
                }
            }
            std::optional<std::uint64_t> lowerBound(std::uint64_t v) const
            {
                auto it = m_set.lower_bound(v);
                return it == m_set.end() ? std::nullopt : std::optional<std::uint64_t>(*it);
            }
            // upper_bound finds the first value above v, and the one before it is the largest
            // value not above v. When that first value is the set's first, nothing qualifies.
            std::optional<std::uint64_t> floor(std::uint64_t v) const
            {
                auto it = m_set.upper_bound(v);
                return it == m_set.begin() ? std::nullopt : std::optional<std::uint64_t>(*std::prev(it));
            }
            // The key is clamped by the current value, so ascending joins never move backward and
            // descending joins never move forward: on 30, join(25, 1) searches from 30 and stays
            // there. A key outside the limit ends the model only when m_key_test is set.
            bool join(std::uint64_t key, int direction)
            {
                if (m_key_test && m_limit && !inLimit(key)) {
                    m_at.reset();
                }
                if (!m_at) {
                    return false;
                }
                m_at = direction >= 1 ? lowerBound(std::max(*m_at, key)) : floor(std::min(*m_at, key));
                settle();
                return m_at.has_value();
            }
            // Looks downward from the smaller of the current value and the key in either
            // direction. A result outside the limit counts as not found.
            std::optional<std::uint64_t> peek(std::uint64_t key) const
            {
                if (!m_at || (m_key_test && m_limit && !inLimit(key))) {
                    return std::nullopt;
                }
                std::optional<std::uint64_t> found = floor(std::min(*m_at, key));
                return found && inLimit(*found) ? found : std::nullopt;
            }
            // Matches the fixed joinBound cases: at or above the key it moves to the key's lower
            // bound, which may lie behind it; below the key it ends. The limit is ignored because
            // runAgainstModel calls joinBound only while unlimited.
            void joinBound(std::uint64_t key)
            {
                if (m_at) {
                    m_at = *m_at < key ? std::nullopt : lowerBound(key);
                }
            }
            // Moves to the adjacent value, then ends if that value has left the limit on the
            // m_direction side.
            void step(bool forward)
            {
                if (m_at) {
                    if (forward) {
                        auto it = m_set.upper_bound(*m_at);
                        m_at = it == m_set.end() ? std::nullopt : std::optional<std::uint64_t>(*it);
                    } else {
                        // Values are at least 1.
                        m_at = floor(*m_at - 1);
                    }
                    settle();
                }
            }
        };

        // Plays 60 rounds of 40 random operations, each round on a fresh iterator and a fresh
        // Model over the same set. make builds an iterator for a direction, and key turns a value
        // into that iterator's key type. The set must be non-empty, because the model starts on
        // its first or last value.
        template <typename ItT, typename KeyF>
        void runAgainstModel(const std::set<std::uint64_t> &set, const std::function<ItT(int)> &make, KeyF key,
                             unsigned seed)
        {
            std::mt19937 random(seed);
            // Keys run up to 20 past the largest value, so joins and bounds also land beyond the
            // last item.
            const std::uint64_t top = *set.rbegin() + 20;
            for (int round = 0; round < 60; ++round) {
                const int direction = random() % 2 ? 1 : -1;
                ItT it = make(direction);
                Model model{set, direction > 0 ? *set.begin() : *set.rbegin(), direction, std::nullopt,
                            !std::is_same_v<ItT, ArrayIterator>};
                // One round in four is limited. In half of those, the iterator first joins against
                // its own direction to the limit value. That join can only keep the starting item
                // or end the iterator, since ascending starts on the smallest value and descending
                // on the largest.
                if (random() % 4 == 0) {
                    const std::uint64_t limit = random() % top;
                    if (random() % 2) {
                        // Position first, then limit: the order joinBound needs.
                        it.join(key(limit), direction > 0 ? -1 : 1);
                        model.join(limit, direction > 0 ? -1 : 1);
                    }
                    const std::uint64_t bound = random() % top;
                    // The bound is drawn separately, and the model settles so that a start already
                    // outside the bound ends both.
                    it.limitBy(key(bound));
                    model.m_limit = bound;
                    model.settle();
                }
                for (int step = 0; step < 40; ++step) {
                    const std::uint64_t k = random() % top;
                    // Increment and decrement take two codes each; join, peek and joinBound take
                    // one each.
                    const unsigned op = random() % 7;
                    std::string what;
                    if (op == 0) {
                        const int d = random() % 2 ? 1 : -1;
                        what = "join " + std::to_string(k) + " " + std::to_string(d);
                        ASSERT_EQ(model.join(k, d), it.join(key(k), d)) << what;
                    } else if (op == 1) {
                        what = "peek " + std::to_string(k);
                        std::optional<std::uint64_t> seen;
                        if (auto found = it.peek(key(k))) {
                            // The array iterator's peek yields a value and the b-index one an
                            // item, so the branch is chosen at compile time.
                            if constexpr (std::is_same_v<ItT, ArrayIterator>) {
                                seen = *found;
                            } else {
                                seen = std::uint64_t(found->m_value);
                            }
                        }
                        ASSERT_EQ(model.peek(k), seen) << what;
                    } else if (op == 2 && !model.m_limit) {
                        what = "joinBound " + std::to_string(k);
                        it.joinBound(key(k));
                        model.joinBound(k);
                    } else if (op == 3 || op == 5) {
                        what = "increment";
                        it.increment();
                        model.step(true);
                    } else if (op == 4 || op == 6) {
                        what = "decrement";
                        it.decrement();
                        model.step(false);
                    }
                    ASSERT_EQ(model.m_at, at(it)) << "seed " << seed << " round " << round << " step " << step
                                                  << " after " << what;
                    // The set's values are distinct, so no position may report an equal neighbour.
                    if (!it.isEnd()) {
                        ASSERT_FALSE(it.nextKeyEquals());
                    }
                }
            }
        }

        // Draws n distinct values from 1 to 5n. That range has room for n distinct values, and its
        // lower end of 1 keeps Model::step's m_at - 1 from wrapping.
        std::set<std::uint64_t> randomSet(std::mt19937 &random, std::size_t n)
        {
            std::set<std::uint64_t> set;
            while (set.size() < n) {
                set.insert(1 + random() % (n * 5));
            }
            return set;
        }

        TEST(JoinableIteratorTest, AgreesWithSetBoundsOverAnArray)
        {
            // Twenty seeds, each with 1 to 60 values. runAgainstModel starts its own engine from
            // the same seed number.
            for (unsigned seed = 1; seed <= 20; ++seed) {
                std::mt19937 random(seed);
                const std::set<std::uint64_t> set = randomSet(random, 1 + random() % 60);
                const Array array(std::vector<std::uint64_t>(set.begin(), set.end()));
                runAgainstModel<ArrayIterator>(
                    set, [&](int direction) { return array.iterator(direction); },
                    [](std::uint64_t v) { return v; }, seed);
            }
        }

        TEST(JoinableIteratorTest, AgreesWithSetBoundsOverABIndex)
        {
            // One space serves every seed. Each index is destroyed at the end of its round, before
            // the next one is built there.
            test::CountingSpace space{4096};
            for (unsigned seed = 1; seed <= 20; ++seed) {
                std::mt19937 random(seed);
                const std::set<std::uint64_t> set = randomSet(random, 1 + random() % 400);
                Index index(space.m_memspace, 84);
                // Random inserts give half-full and full blocks, a bulk load full ones.
                if (seed % 2) {
                    std::vector<o_tagged> run;
                    for (std::uint64_t v : set) {
                        run.push_back(item(v));
                    }
                    index.bulkInsert(run.data(), run.data() + run.size());
                } else {
                    std::vector<std::uint64_t> shuffled(set.begin(), set.end());
                    // Even seeds insert the values one at a time in an order shuffled by the same
                    // engine, so their block layouts differ from the bulk loads of odd seeds.
                    std::shuffle(shuffled.begin(), shuffled.end(), random);
                    for (std::uint64_t v : shuffled) {
                        index.insert(item(v));
                    }
                }
                runAgainstModel<BIndexIterator>(
                    set, [&](int direction) { return BIndexIterator(index, direction); },
                    [](std::uint64_t v) { return item(v); }, seed);
                index.destroy();
            }
        }


        // Leapfrog AND of two b-indexes, ascending and descending: every join moves
        // one way, so the finger searches reuse their paths all along.
        TEST(JoinableIteratorTest, LeapfrogJoinsMatchSetIntersections)
        {
            test::CountingSpace space{4096};
            for (unsigned seed = 1; seed <= 6; ++seed) {
                std::mt19937 random(seed);
                std::set<std::uint64_t> a, b;
                // Each size target is capped at the range, so a small range cannot leave the
                // filling loops waiting for more distinct values than exist.
                const std::uint64_t range = 1 + random() % 3000;
                while (a.size() < std::min<std::uint64_t>(range, 20 + random() % 300)) {
                    a.insert(random() % range);
                }
                while (b.size() < std::min<std::uint64_t>(range, 20 + random() % 1500)) {
                    b.insert(random() % range);
                }
                std::vector<std::uint64_t> expected;
                std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
                // x is filled by single inserts and y by a bulk load, so the two indexes have
                // different block layouts.
                Index x(space.m_memspace, 84), y(space.m_memspace, 84);
                for (std::uint64_t v : a) {
                    x.insert(item(v));
                }
                std::vector<o_tagged> run;
                for (std::uint64_t v : b) {
                    run.push_back(item(v));
                }
                y.bulkInsert(run.data(), run.data() + run.size());
                for (int direction : {1, -1}) {
                    std::vector<std::uint64_t> found;
                    BIndexIterator p(x, direction), q(y, direction);
                    // On equal keys the value is recorded and only p advances, so q falls behind
                    // and is joined up to p next. Otherwise the iterator behind in the direction
                    // joins to the other's key. With p on 5 and q on 9, ascending gives p.join(9)
                    // and descending gives q.join(5). The loop stops as soon as either iterator
                    // ends.
                    while (!p.isEnd() && !q.isEnd()) {
                        const std::uint64_t kp = p.deref()->m_value, kq = q.deref()->m_value;
                        if (kp == kq) {
                            found.push_back(kp);
                            direction > 0 ? p.increment() : p.decrement();
                        } else if ((kp < kq) == (direction > 0)) {
                            p.join(item(kq), direction);
                        } else {
                            q.join(item(kp), direction);
                        }
                    }
                    // A descending run collects common values largest first, so it is reversed to
                    // match set_intersection's ascending output.
                    if (direction < 0) {
                        std::reverse(found.begin(), found.end());
                    }
                    EXPECT_EQ(expected, found) << "seed " << seed << " direction " << direction;
                }
                // Both indexes are destroyed before the next seed builds new ones in the same
                // space.
                x.destroy();
                y.destroy();
            }
        }

    }
}
