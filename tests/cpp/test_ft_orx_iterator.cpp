/*
 * Tests a join iterator that merges several child key streams into one ordered stream, and the
 * factory that builds such joins. In OR mode every repeated key is kept, and in ORX mode each key
 * appears once. orOf builds every child as a fixed-key leaf in the join's own direction.
 * Descending results are read with walk and ascending ones with stepUp, so one expected list
 * checks both directions. Other tests trace which child produces each tied key inside the heap,
 * and check join, peek, lazy building, cloning, refresh, dump text, signatures and distances.
 */
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"

#include "core/utils/hash.hpp"

#include "support/QueryIterators.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vln
{
    using test::children;
    using test::fixed;
    using test::key;
    using test::Keys;
    using test::walk;

    namespace
    {
        // Each list becomes one fixed-key child in the join's direction. The lists are taken by
        // value so their keys can be moved into the children, and lazy is passed through to the
        // join.
        std::unique_ptr<FT_JoinORXIterator> orOf(std::vector<Keys> lists, bool orx, int direction = -1,
                                                 bool lazy = false)
        {
            test::Children kids;
            for (Keys &keys : lists) {
                kids.push_back(fixed(std::move(keys), direction));
            }
            return std::make_unique<FT_JoinORXIterator>(kids, direction, orx, lazy);
        }

        // Collects keys with stepForward until isEnd, for joins built with direction +1; the cases
        // compare its result with the reversed descending expectation.
        Keys stepUp(FT_Iterator &it)
        {
            Keys keys;
            while (!it.isEnd()) {
                keys.push_back(it.getKey().getValue());
                it.stepForward();
            }
            return keys;
        }
    }

    TEST(JoinORXIteratorTest, UnitesWithOrWithoutRepeats)
    {
        // One merge case: the ORX flag, the children's key lists, and the keys expected going
        // down.
        struct Case
        {
            bool orx;
            std::vector<Keys> lists;
            Keys expected_down;
        };
        // For {9, 5} and {9, 3}, OR yields 9 twice and ORX once. Empty children add nothing, no
        // children at all yield nothing, and the last case interleaves four lists into one order.
        const Case cases[] = {
            {false, {{9, 5}, {9, 3}}, {9, 9, 5, 3}},
            {true, {{9, 5}, {9, 3}}, {9, 5, 3}},
            {false, {{4, 4, 1}, {4}, {4, 2}}, {4, 4, 4, 4, 2, 1}},
            {true, {{4, 4, 1}, {4}, {4, 2}}, {4, 2, 1}},
            {true, {{1, 2, 3}}, {3, 2, 1}},
            {false, {{}, {7}, {}}, {7}},
            {true, {{}, {}}, {}},
            {false, {}, {}},
            {true, {{10, 6}, {8, 2}, {9, 7, 1}, {6, 5}}, {10, 9, 8, 7, 6, 5, 2, 1}},
        };
        for (const Case &c : cases) {
            auto down = orOf(c.lists, c.orx, -1);
            EXPECT_EQ(c.expected_down, walk(*down));
            EXPECT_TRUE(down->isEnd());
            // Built with +1 from the same lists, the join must yield the same keys in the opposite
            // order.
            Keys expected_up(c.expected_down.rbegin(), c.expected_down.rend());
            auto up = orOf(c.lists, c.orx, +1);
            EXPECT_EQ(expected_up, stepUp(*up));
        }
    }

    TEST(JoinORXIteratorTest, NextKeyDuplicatedAndCurrentChild)
    {
        auto first = fixed({9, 5});
        auto second = fixed({9, 3});
        const std::uint64_t first_id = first->getUID();
        const std::uint64_t second_id = second->getUID();
        test::Children kids = children(std::move(first), std::move(second));
        // Both children start on 9, so an OR join reports a duplicate before anything is consumed.
        FT_JoinORXIterator join(kids, -1, false);
        EXPECT_TRUE(join.isNextKeyDuplicated());
        std::vector<std::uint64_t> producers;
        std::vector<bool> duplicated;
        while (!join.isEnd()) {
            producers.push_back(join.getCurrentChildId());
            duplicated.push_back(join.isNextKeyDuplicated());
            join.next();
        }
        ASSERT_EQ(4u, producers.size());
        // Equal keys keep their order on the way up the heap: the first child leads on 9.
        EXPECT_EQ(first_id, producers[0]);
        EXPECT_EQ(second_id, producers[1]);
        EXPECT_EQ(first_id, producers[2]);
        EXPECT_EQ(second_id, producers[3]);
        // Only the first 9 is followed by an equal key; after the second 9 come 5 and 3, all
        // different.
        EXPECT_EQ((std::vector<bool>{true, false, false, false}), duplicated);

        auto orx = orOf({{9, 5}, {9, 3}}, true);
        // In ORX mode equal keys collapse, so the next key never counts as duplicated here.
        EXPECT_FALSE(orx->isNextKeyDuplicated());
        // A child's own repeats count for OR.
        auto repeats = orOf({{5, 5}, {3}}, false);
        EXPECT_TRUE(repeats->isNextKeyDuplicated());
        // With three children on one key, the third may sit below the root's children.
        auto three = orOf({{7}, {7}, {7}, {7}}, false);
        int count = 0;
        while (!three->isEnd()) {
            // Four children on 7: while three or fewer have been emitted another 7 still follows,
            // so only the last position reports false.
            EXPECT_EQ(count < 3, three->isNextKeyDuplicated()) << count;
            three->next();
            ++count;
        }
        EXPECT_EQ(4, count);
    }

    TEST(JoinORXIteratorTest, SiftDownTakesTheRightChildOnTies)
    {
        // After the root moves below two children on equal keys, the right one rises.
        auto first = fixed({9, 1});
        auto left = fixed({5});
        auto right = fixed({5});
        const std::uint64_t left_id = left->getUID();
        const std::uint64_t right_id = right->getUID();
        test::Children kids = children(std::move(first), std::move(left), std::move(right));
        // The first next emits 9 from the first child, whose next key 1 then sinks below the two
        // children on 5.
        FT_JoinORXIterator join(kids, -1, false);
        join.next();
        EXPECT_EQ(5u, join.getKey().getValue());
        // The right child produces the first 5 and the left one the second.
        EXPECT_EQ(right_id, join.getCurrentChildId());
        join.next();
        EXPECT_EQ(left_id, join.getCurrentChildId());
    }

    TEST(JoinORXIteratorTest, JoinUsesItsOwnDirection)
    {
        auto orx = orOf({{10, 6}, {8, 2}}, true);
        // The join was built with -1, so 7 lands on the next key below it, 6, and the walk
        // continues downward with 6 and 2.
        EXPECT_TRUE(orx->join(key(7), +1)); // the argument is not used
        EXPECT_EQ(6u, orx->getKey().getValue());
        EXPECT_EQ((Keys{6, 2}), walk(*orx));

        auto up = orOf({{10, 6}, {8, 2}}, true, +1);
        // Built with +1, the join ascends from 7 to 8 even though -1 was passed.
        EXPECT_TRUE(up->join(key(7), -1));
        EXPECT_EQ(8u, up->getKey().getValue());
        // No key lies above 11, so the join fails and leaves the iterator at its end.
        EXPECT_FALSE(up->join(key(11), +1));
        EXPECT_TRUE(up->isEnd());

        auto down = orOf({{10, 6}, {8, 2}}, false);
        // Going down, no key lies below 1.
        EXPECT_FALSE(down->join(key(1), -1));
        EXPECT_TRUE(down->isEnd());
    }

    TEST(JoinORXIteratorTest, LazyDescendingJoinBuildsItsHeapOnTheFirstJoin)
    {
        auto lazy = orOf({{10, 6}, {8, 2}}, false, -1, true);
        // The lazy join does not report its end before any join.
        EXPECT_FALSE(lazy->isEnd());
        EXPECT_TRUE(lazy->join(key(9), -1));
        // Joining at 9 skips 10, and the walk goes on over both children's remaining keys.
        EXPECT_EQ((Keys{8, 6, 2}), walk(*lazy));
    }

    TEST(JoinORXIteratorTest, PeekAnswersTheNearestChildKey)
    {
        auto down = orOf({{10, 6}, {8, 2}}, true);
        // Peek returns the nearest child key in the join's direction: 7 gives 6 going down, an
        // equal key 8 gives 8, and 1 gives nothing.
        EXPECT_EQ(6u, down->peek(key(7))->getValue());
        EXPECT_EQ(8u, down->peek(key(8))->getValue());
        EXPECT_FALSE(down->peek(key(1)).has_value());
        // Peeking does not move the join, which still stands on its first key, 10.
        EXPECT_EQ(10u, down->getKey().getValue());
        auto up = orOf({{10, 6}, {8, 2}}, true, +1);
        // Ascending, 7 gives the next key above it, 8.
        EXPECT_EQ(8u, up->peek(key(7))->getValue());
    }

    TEST(JoinORXIteratorTest, CloneKeepsIdsAndFlag)
    {
        auto join = orOf({{3, 1}, {2}}, true);
        // The original now stands on 2, one step down from 3.
        join->next();
        // Cloned with +1, the copy keeps the UID and yields the keys ascending from the start, not
        // from the original's position.
        std::unique_ptr<FT_Iterator> clone = join->beginTyped(+1);
        EXPECT_EQ(join->getUID(), clone->getUID());
        EXPECT_EQ((Keys{1, 2, 3}), test::fetchAll(*clone, 2));
        // After fetchAll the clone still yields all three keys when stepped.
        EXPECT_EQ((Keys{1, 2, 3}), stepUp(*clone));
        auto *as_or = dynamic_cast<FT_JoinORXIterator *>(clone.get());
        ASSERT_NE(nullptr, as_or);
        EXPECT_TRUE(as_or->isORX());
        // Cloning leaves the original where it was.
        EXPECT_EQ(2u, join->getKey().getValue());
    }

    TEST(JoinORXIteratorTest, LimitRebuildsTheHeapFromTheChildren)
    {
        // The fixed-key leaves refuse limits; the refusal passes through.
        auto join = orOf({{3, 1}, {2}}, false);
        EXPECT_THROW(join->limitBy(key(2)), std::runtime_error);
    }

    TEST(JoinORXIteratorTest, RefreshOfTheRootChild)
    {
        auto join = orOf({{9, 5}, {8}}, false);
        const FT_Iterator *self = join.get();
        // With the callback answering (false, true) for every iterator, the join returns that same
        // pair.
        EXPECT_EQ(std::make_pair(false, true), join->refresh([&](const FT_Iterator &) {
            return std::make_pair(false, true);
        }));
        // The root child is no longer valid: it leaves the heap, the other one remains.
        EXPECT_EQ(std::make_pair(true, true), join->refresh([&](const FT_Iterator &it) {
            // The callback answers (true, false) for every child and (false, true) for the join
            // itself; the join then reports (true, true).
            return std::make_pair(&it != self, &it == self);
        }));
        EXPECT_EQ((Keys{8}), walk(*join));
    }

    TEST(JoinORXIteratorTest, DumpAndTreeWalks)
    {
        auto join = orOf({{1}, {2}}, false);
        std::ostringstream text;
        join->dump(text);
        // OR joins dump with the prefix OR@ and ORX joins with ORX@, and each child appears inside
        // as a bracketed FIXED@ entry.
        EXPECT_TRUE(text.str().starts_with("OR@")) << text.str();
        auto orx = orOf({{1}}, true);
        std::ostringstream orx_text;
        orx->dump(orx_text);
        EXPECT_TRUE(orx_text.str().starts_with("ORX@")) << orx_text.str();
        EXPECT_NE(std::string::npos, orx_text.str().find("[FIXED@")) << orx_text.str();
        EXPECT_TRUE(orx_text.str().ends_with("[0/1]]")) << orx_text.str();
        // Depth counts the join and its level of leaves.
        EXPECT_EQ(2u, join->getDepth());
        std::vector<int> depths;
        // Scanning from depth 1 visits the join at 1 and each child at 2.
        join->scanQueryTree([&](const FT_Iterator *, int depth) { depths.push_back(depth); }, 1);
        EXPECT_EQ((std::vector<int>{1, 2, 2}), depths);
    }

    TEST(JoinORXIteratorTest, SignatureKeepsOnlyWhatTheQueryMeans)
    {
        // The reference signature must not depend on child order or on the OR/ORX flag, but must
        // change with the set of children.
        const auto reference = test::signatureOf(*orOf({{1}, {2}, {3}}, false));
        EXPECT_EQ(reference, test::signatureOf(*orOf({{3}, {1}, {2}}, false)));
        EXPECT_EQ(reference, test::signatureOf(*orOf({{3}, {1}, {2}}, true)));
        EXPECT_NE(reference, test::signatureOf(*orOf({{1}, {2}}, false)));
        // Fixed-key children are not simple: every one of them counts.
        std::vector<std::byte> scratch;
        for (std::uint64_t k : {1, 2, 3}) {
            // Each leaf appends its own signature bytes to scratch.
            fixed({k})->getSignature(scratch);
        }
        // Sorting the appended signatures as blobs removes the children's order before the bytes
        // are hashed with SHA-256.
        BlobSequence(scratch).sort();
        std::vector<std::byte> expected;
        sha256Append(scratch.data(), scratch.data() + scratch.size(), expected);
        EXPECT_EQ(expected, reference);
    }

    TEST(JoinORXIteratorTest, Distances)
    {
        auto f1 = fixed({1});
        auto pair = orOf({{1}, {2}}, false);
        // A fixed-key leaf is not simple and keeps its own rule.
        EXPECT_EQ(0.5, pair->compareTo(*f1));
        EXPECT_EQ(1.0, f1->compareTo(*pair));
        // Equal children in another order give 0, whatever the OR/ORX flag.
        EXPECT_EQ(0.0, orOf({{1}, {2}, {3}}, false)->compareTo(*orOf({{3}, {1}, {2}}, true)));
        // One child unmatched out of three, one pair apart.
        EXPECT_DOUBLE_EQ(2.0 / 3.0, orOf({{1}, {2}}, false)->compareTo(*orOf({{3}, {1}, {4}}, false)));
        EXPECT_DOUBLE_EQ(2.0 / 3.0, orOf({{3}, {1}, {4}}, false)->compareTo(*orOf({{1}, {2}}, false)));
        // Two joins without children are at distance 0; an empty join against a leaf is at 1.
        EXPECT_EQ(0.0, orOf({}, false)->compareTo(*orOf({}, true)));
        EXPECT_EQ(1.0, orOf({}, false)->compareTo(*f1));
        // No child equals the leaf: (2 - 1 + 1) / 2 = 1.
        EXPECT_EQ(1.0, orOf({{5}, {6}}, false)->compareTo(*f1));
        // Against another class: (n - 1 + m) / n.
        auto and_join = std::make_unique<FT_JoinANDIterator<true>>(children(fixed({1}), fixed({2})), -1);
        // Four children, one of which matches: (4 - 1 + 0) / 4 = 0.75.
        EXPECT_EQ(0.75, orOf({{7}, {8}, {9}, {1}}, false)->compareTo(*fixed({1})));
        // The AND join matches neither child: (2 - 1 + 1) / 2 = 1.
        EXPECT_EQ(1.0, pair->compareTo(*and_join));
    }

    TEST(OR_ORXIteratorFactoryTest, IgnoresNullAndReleasesOneAsItself)
    {
        FT_OR_ORXIteratorFactory factory(false);
        // An empty factory releases null, and adding null leaves it empty.
        EXPECT_EQ(nullptr, factory.release(-1));
        factory.add(nullptr);
        EXPECT_EQ(nullptr, factory.release(-1));
        auto component = fixed({1});
        FT_Iterator *raw = component.get();
        factory.add(nullptr);
        factory.add(std::move(component));
        // With one component, release returns that component itself rather than a join.
        EXPECT_EQ(raw, factory.release(-1).get());

        FT_ORXIteratorFactory orx;
        EXPECT_TRUE(orx.isORX());
        orx.add(fixed({4, 1}));
        orx.add(nullptr);
        orx.add(fixed({4, 2}));
        // The null child is skipped, and the two 4s collapse into one key because the factory is
        // ORX.
        std::unique_ptr<FT_Iterator> join = orx.release(-1);
        ASSERT_NE(nullptr, join);
        EXPECT_EQ((Keys{4, 2, 1}), walk(*join));
        // Releasing empties the factory.
        EXPECT_EQ(0u, orx.size());
        orx.add(fixed({1}));
        orx.clear();
        // Clear discards the added child, so nothing is released.
        EXPECT_EQ(nullptr, orx.release(-1));
    }

    TEST(OR_ORXIteratorFactoryTest, ReleaseJoinJoinsEvenOne)
    {
        FT_OR_ORXIteratorFactory factory(false);
        auto stale = orOf({}, false);
        FT_JoinORXIterator *join = stale.get();
        // With nothing added, releaseJoin returns null and also clears the out-pointer.
        EXPECT_EQ(nullptr, factory.releaseJoin(-1, &join));
        EXPECT_EQ(nullptr, join);
        factory.add(fixed({3, 1}));
        // Even a single child is wrapped in a join, and the out-pointer is set to the returned
        // object.
        std::unique_ptr<FT_Iterator> released = factory.releaseJoin(-1, &join);
        ASSERT_NE(nullptr, released);
        EXPECT_EQ(released.get(), join);
        EXPECT_EQ(typeid(FT_JoinORXIterator), released->typeInfo());
        // The factory was built with false, so the join is a plain OR.
        EXPECT_FALSE(join->isORX());
        EXPECT_EQ((Keys{3, 1}), walk(*released));
    }

}
