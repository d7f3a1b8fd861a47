/*
 * Tests the AND join over full-text key iterators, with most cases built from fixed-key leaves.
 * Each test builds a join, usually through andOf, and checks what it yields, where join and peek
 * land, how it reorders its children, and how it clones, serializes, signs and compares. The
 * template flag picks between collapsing repeats into one key and keeping one output per repeat.
 * The direction given to andOf goes to the leaves and to the join alike, so -1 walks descending
 * and +1 ascending. The factory tests at the end check what release hands back for zero, one or
 * many components.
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
        // Builds every leaf and the join with the same direction, so the leaves are walked in the
        // order the join expects. Each list becomes a fixed-key leaf in the order given; the join
        // may later reorder them.
        template <bool U> std::unique_ptr<FT_JoinANDIterator<U>> andOf(std::vector<Keys> lists, int direction = -1)
        {
            test::Children kids;
            for (Keys &keys : lists) {
                kids.push_back(fixed(std::move(keys), direction));
            }
            return std::make_unique<FT_JoinANDIterator<U>>(std::move(kids), direction);
        }
    }

    TEST(JoinANDIteratorTest, YieldsTheKeysOfEveryChild)
    {
        // Each case is one join: the unique flag selects the template, and the lists become the
        // children in order.
        struct Case
        {
            bool unique;
            int direction;
            std::vector<Keys> lists;
            Keys expected;
        };
        // In the three-child case, 30 and 10 are the only keys held by all three lists. Leads such
        // as 100, 45 and 60 are each overshot by another child, which then leads. For the repeat
        // cases, 5 appears twice and once, giving 1 + 1 + 0 = 2 fives; appearing twice and three
        // times, it gives 1 + 1 + 2 = 4.
        const Case cases[] = {
            {true, -1, {{9, 7, 4, 2}, {8, 7, 2}}, {7, 2}},
            {true, +1, {{9, 7, 4, 2}, {8, 7, 2}}, {2, 7}},
            {false, -1, {{5, 5, 3}, {5, 3}}, {5, 5, 3}},
            {false, -1, {{5, 3}, {5, 5, 3}}, {5, 5, 3}},
            // Every repeat of every child adds one more.
            {false, -1, {{5, 5, 3}, {5, 5, 5, 3, 3}}, {5, 5, 5, 5, 3, 3}},
            {false, +1, {{5, 5, 3}, {5, 3}}, {3, 5, 5}},
            // The lead's repeats are stepped over with unique keys.
            {true, -1, {{5, 5, 3}, {5, 3}}, {5, 3}},
            {true, -1, {{5, 3}, {5, 5, 3, 3}}, {5, 3}},
            // Overshooting children take the lead in turn.
            {true, -1, {{100, 50, 40, 30, 20, 10}, {45, 30, 25, 10}, {60, 30, 15, 10, 5}}, {30, 10}},
            {true, -1, {{1, 2, 3}}, {3, 2, 1}},
            {true, -1, {{1, 2, 3}, {}}, {}},
            {true, -1, {{}, {1, 2, 3}}, {}},
            {true, -1, {{1, 3}, {2, 4}}, {}},
        };
        for (const Case &c : cases) {
            // Holding the join through the base pointer lets both template instances share the
            // same walk and end checks.
            std::unique_ptr<FT_Iterator> join;
            if (c.unique) {
                join = andOf<true>(c.lists, c.direction);
            } else {
                join = andOf<false>(c.lists, c.direction);
            }
            EXPECT_EQ(c.expected, walk(*join));
            EXPECT_TRUE(join->isEnd());
        }
    }

    // No next or join is needed; a child with no keys leaves nothing in common, so the join is
    // ended as soon as it is built.
    TEST(JoinANDIteratorTest, EmptyChildEndsItAtConstruction)
    {
        auto join = andOf<true>({{9, 7}, {}, {7}});
        EXPECT_TRUE(join->isEnd());
    }

    // Walking descending from 15, a target of 16 lies behind the cursor, so the join stays on 15.
    // A target of 14 passes 12 and 11, which only one list holds, and lands on 9. In short_one the
    // first list has nothing at or below 14, so join returns false and the join ends.
    TEST(JoinANDIteratorTest, JoinLandsOnTheNextCommonKey)
    {
        auto join = andOf<true>({{20, 15, 12, 9, 7, 3}, {21, 15, 11, 9, 3, 2}});
        EXPECT_EQ(15u, join->getKey().getValue());
        EXPECT_TRUE(join->join(key(16), -1));
        EXPECT_EQ(15u, join->getKey().getValue());
        EXPECT_TRUE(join->join(key(14), -1));
        EXPECT_EQ(9u, join->getKey().getValue());
        EXPECT_EQ((Keys{9, 3}), walk(*join));
        auto short_one = andOf<true>({{20, 15}, {15, 1}});
        EXPECT_FALSE(short_one->join(key(14), -1));
        EXPECT_TRUE(short_one->isEnd());
    }

    // The third argument builds the join without positioning it, yet isEnd is still false. The
    // first join to 100 finds 9 and 8 each held by one list only, so it settles on 7.
    TEST(JoinANDIteratorTest, LazyJoinIsPositionedByItsFirstJoin)
    {
        FT_JoinANDIterator<true> join(children(fixed({9, 7, 3}), fixed({8, 7, 3})), -1, true);
        EXPECT_FALSE(join.isEnd());
        EXPECT_TRUE(join.join(key(100), -1));
        EXPECT_EQ((Keys{7, 3}), walk(join));
    }

    // peek(8) passes 7, which the second list lacks, and answers 3. peek(2) finds no common key,
    // since 2 is only in the second list. None of the four peeks moves the join off 15.
    TEST(JoinANDIteratorTest, PeekFindsTheCommonKeyWithoutMoving)
    {
        auto join = andOf<true>({{20, 15, 12, 9, 7, 3}, {21, 15, 11, 9, 3, 2}});
        EXPECT_EQ(9u, join->peek(key(14))->getValue());
        EXPECT_EQ(15u, join->peek(key(15))->getValue());
        EXPECT_EQ(3u, join->peek(key(8))->getValue());
        EXPECT_FALSE(join->peek(key(2)).has_value());
        EXPECT_EQ(15u, join->getKey().getValue());
        EXPECT_EQ((Keys{15, 9, 3}), walk(*join));
    }

    // peek(4) leaves the first child on 3 and the second on 2, with no common key. The second
    // child becomes first in the join order, so the serialized body changes. The signature stays
    // equal to that of a freshly built join, and the walk from 9 still yields 9 and 5.
    TEST(JoinANDIteratorTest, PeekMayReorderTheJoinOrderThatTheBodyWrites)
    {
        auto join = andOf<true>({{9, 5, 3}, {9, 5, 2}});
        const FT_Iterator *second = join->getJoinOrder()[1];
        std::vector<std::byte> before;
        join->serialize(before);
        EXPECT_FALSE(join->peek(key(4)).has_value());
        EXPECT_EQ(second, join->getJoinOrder()[0]);
        std::vector<std::byte> after;
        join->serialize(after);
        EXPECT_NE(before, after);
        EXPECT_EQ(test::signatureOf(*andOf<true>({{9, 5, 3}, {9, 5, 2}})), test::signatureOf(*join));
        EXPECT_EQ((Keys{9, 5}), walk(*join));
    }

    // With repeats kept, standing on the first 5 the next key is 5 again, so the answer is true;
    // one step later the next key is 3. The unique join answers false on the same lists.
    TEST(JoinANDIteratorTest, NextKeyDuplicatedFollowsTheFlag)
    {
        auto repeating = andOf<false>({{5, 5, 3}, {5, 3}});
        EXPECT_TRUE(repeating->isNextKeyDuplicated());
        repeating->next();
        EXPECT_FALSE(repeating->isNextKeyDuplicated());
        auto unique = andOf<true>({{5, 5, 3}, {5, 3}});
        EXPECT_FALSE(unique->isNextKeyDuplicated());
    }

    TEST(JoinANDIteratorTest, LimitEndsItAtTheFirstRefusingChild)
    {
        // Fixed-key leaves refuse limits; the refusal passes through.
        auto join = andOf<true>({{2, 1}, {2, 1}});
        EXPECT_THROW(join->limitBy(key(1)), std::runtime_error);
    }

    // The inner join yields 9 and 5, and with the leaf {9, 5, 1} the outer join yields 9 and 5
    // too. After outer.next() the original stands on 5, so its walk gives only 5. The ascending
    // clone starts over and gives 5 then 9. Join nodes keep their ids in the clone.
    TEST(JoinANDIteratorTest, CloneKeepsTheIdsOfJoinsAndRestarts)
    {
        auto inner = std::make_unique<FT_JoinANDIterator<true>>(children(fixed({9, 7, 5}), fixed({9, 5})), -1);
        const std::uint64_t inner_id = inner->getUID();
        auto leaf = fixed({9, 5, 1});
        const std::uint64_t leaf_id = leaf->getUID();
        FT_JoinANDIterator<true> outer(children(std::move(inner), std::move(leaf)), -1);
        outer.next();
        std::unique_ptr<FT_Iterator> clone = outer.beginTyped(+1);
        EXPECT_EQ(outer.getUID(), clone->getUID());
        EXPECT_NE(nullptr, clone->find(inner_id));
        EXPECT_EQ(inner_id, clone->find(inner_id)->getUID());
        // Fixed-key leaves take fresh ids: the clone's leaf is not found by the old id.
        EXPECT_EQ(nullptr, clone->find(leaf_id));
        // find on the original still reaches the old leaf, so cloning leaves the original tree as
        // it was.
        EXPECT_EQ(&outer, outer.find(outer.getUID()));
        EXPECT_EQ(leaf_id, outer.find(leaf_id)->getUID());
        EXPECT_EQ((Keys{5, 9}), walk(*clone));
        EXPECT_EQ((Keys{5}), walk(outer));
        EXPECT_EQ(typeid(FT_JoinANDIterator<true>), clone->typeInfo());
    }

    TEST(JoinANDIteratorTest, TreeWalksVisitItselfFirst)
    {
        // scanQueryTree reports the root at depth 0 and each child one deeper.
        auto join = andOf<false>({{1}, {1}});
        std::vector<int> depths;
        join->scanQueryTree([&](const FT_Iterator *, int depth) { depths.push_back(depth); });
        EXPECT_EQ((std::vector<int>{0, 1, 1}), depths);
        int visits = 0;
        // forAll stops at the first node whose predicate fails. The root has depth 2 and passes;
        // the first leaf has depth 1 and fails, so the second leaf is never visited and there are
        // two visits.
        EXPECT_FALSE(join->forAll([&](const FT_Iterator &it) {
            ++visits;
            return it.getDepth() == 2;
        }));
        EXPECT_EQ(2, visits);
    }

    // The callback returns a pair for each node it is asked about. The three calls mark the join
    // itself as changed, then only the children as changed, then every node as not valid.
    TEST(JoinANDIteratorTest, RefreshAsksItselfThenItsChildren)
    {
        auto join = andOf<true>({{9, 7, 3}, {7, 3}});
        const FT_Iterator *self = join.get();
        // The join itself changed: its answer is final.
        EXPECT_EQ(std::make_pair(true, true), join->refresh([&](const FT_Iterator &it) {
            return std::make_pair(&it == self, true);
        }));
        // A child changed: positioned again, still valid.
        EXPECT_EQ(std::make_pair(true, true), join->refresh([&](const FT_Iterator &it) {
            return std::make_pair(&it != self, true);
        }));
        // After the children were repositioned, the join stands on 7, the first key both {9, 7, 3}
        // and {7, 3} hold.
        EXPECT_EQ(7u, join->getKey().getValue());
        // A child no longer valid ends the join.
        EXPECT_EQ(std::make_pair(false, false), join->refresh([&](const FT_Iterator &it) {
            return std::make_pair(false, &it == self);
        }));
        EXPECT_TRUE(join->isEnd());
    }

    TEST(JoinANDIteratorTest, DumpListsChildrenInJoinOrder)
    {
        // The dump is "AND@" and the join's address, then each child's dump in join order
        // separated by a comma, all in square brackets. Each leaf ends with its position and key
        // count.
        auto join = andOf<true>({{1}, {1}});
        std::ostringstream text;
        join->dump(text);
        std::ostringstream address;
        address << static_cast<const void *>(join.get());
        EXPECT_TRUE(text.str().starts_with("AND@" + address.str() + "[FIXED@")) << text.str();
        EXPECT_TRUE(text.str().ends_with("[0/1]]")) << text.str();
        EXPECT_NE(std::string::npos, text.str().find("],FIXED@"));
    }

    TEST(JoinANDIteratorTest, SerializedBodyWritesTheJoinOrder)
    {
        // {5} overshoots the first lead {9, 5}, takes the lead and is written first.
        auto moved = andOf<false>({{9, 5}, {5}});
        std::vector<std::byte> bytes;
        moved->serialize(bytes);
        std::vector<std::byte> first_child;
        moved->getJoinOrder()[0]->serialize(first_child);
        // The expected bytes are a fixed prefix followed by the lead child's own serialization.
        // The ASSERT_GT shows that more bytes, the other child's, follow after them.
        std::vector<std::byte> expected = test::bytes({3, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 2, 0, 0, 0});
        expected.insert(expected.end(), first_child.begin(), first_child.end());
        ASSERT_GT(bytes.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
        // The lead is the child that stood on 5 first, the one-key list.
        EXPECT_EQ(1u, dynamic_cast<const FT_FixedKeyIterator *>(moved->getJoinOrder()[0])->getKeys().size());
        std::vector<std::byte> unique_bytes;
        andOf<true>({{1}, {1}})->serializeFTIterator(unique_bytes);
        EXPECT_EQ(std::byte{1}, unique_bytes[8]);
    }

    TEST(JoinANDIteratorTest, SignatureIgnoresOrderDirectionAndFlag)
    {
        // A signature is a SHA-256 digest, hence 32 bytes.
        const auto reference = test::signatureOf(*andOf<true>({{1, 2}, {3, 4}}));
        EXPECT_EQ(32u, reference.size());
        EXPECT_EQ(reference, test::signatureOf(*andOf<true>({{3, 4}, {1, 2}})));
        EXPECT_EQ(reference, test::signatureOf(*andOf<false>({{3, 4}, {1, 2}})));
        // The leaves' own directions are part of their signatures.
        EXPECT_NE(reference, test::signatureOf(*andOf<true>({{1, 2}, {3, 4}}, +1)));
        EXPECT_NE(reference, test::signatureOf(*andOf<true>({{1, 2}, {3, 5}})));
        // The digest of the two sorted child digests.
        auto join = andOf<true>({{1, 2}, {3, 4}});
        std::vector<std::byte> scratch;
        for (const FT_Iterator *child : join->getJoinOrder()) {
            child->getSignature(scratch);
        }
        BlobSequence(scratch).sort();
        std::vector<std::byte> expected;
        sha256Append(scratch.data(), scratch.data() + scratch.size(), expected);
        EXPECT_EQ(expected, reference);
    }

    TEST(JoinANDIteratorTest, Distances)
    {
        // Distances lie between 0 and 1. Swapped children give 0. One differing child out of two
        // gives 0.5. A different child count or a different flag gives 1.
        auto two = andOf<true>({{1}, {2}});
        auto swapped = andOf<true>({{2}, {1}});
        auto half = andOf<true>({{1}, {3}});
        auto three = andOf<true>({{1}, {2}, {3}});
        auto other_flag = andOf<false>({{1}, {2}});
        EXPECT_EQ(0.0, two->compareTo(*swapped));
        EXPECT_EQ(0.5, two->compareTo(*half));
        EXPECT_EQ(1.0, two->compareTo(*three));
        EXPECT_EQ(1.0, three->compareTo(*two));
        EXPECT_EQ(1.0, two->compareTo(*other_flag));
        // One child: the child's own distance.
        auto single = andOf<true>({{1}});
        auto leaf = fixed({1});
        EXPECT_EQ(0.0, single->compareTo(*leaf));
        EXPECT_EQ(1.0, single->compareTo(*fixed({2})));
        EXPECT_EQ(1.0, two->compareTo(*leaf));
        EXPECT_EQ(0.0, single->compareTo(*andOf<true>({{1}})));
        EXPECT_EQ(1.0, single->compareTo(*andOf<true>({{4}})));
    }

    // Once a null component is added, release gives nullptr. Even after clear and a valid add it
    // still gives nullptr, so the null mark survives clear.
    TEST(ANDIteratorFactoryTest, NullComponentEmptiesItForGood)
    {
        FT_ANDIteratorFactory<true> factory;
        factory.add(nullptr);
        factory.add(fixed({1, 2}));
        factory.add(fixed({2}));
        EXPECT_EQ(nullptr, factory.release(-1));
        factory.clear();
        factory.add(fixed({2}));
        EXPECT_EQ(nullptr, factory.release(-1));
    }

    TEST(ANDIteratorFactoryTest, ReleasesNothingTheComponentOrAJoin)
    {
        // With no components, release has nothing to hand back.
        FT_ANDIteratorFactory<true> none;
        EXPECT_EQ(nullptr, none.release(-1));

        // A single component comes back as the same object rather than a join, and the factory is
        // emptied by it.
        FT_ANDIteratorFactory<true> one;
        auto component = fixed({1, 2});
        FT_Iterator *raw = component.get();
        one.add(std::move(component));
        std::unique_ptr<FT_Iterator> released = one.release(-1);
        EXPECT_EQ(raw, released.get());
        EXPECT_EQ(nullptr, one.release(-1));

        // With two components the factory builds a join of its own template. Without unique keys,
        // 3 appears once and twice, giving 1 + 0 + 1 = 2 threes. A second release gives nothing.
        for (bool unique : {true, false}) {
            std::unique_ptr<FT_IteratorFactory> many;
            if (unique) {
                many = std::make_unique<FT_ANDIteratorFactory<true>>();
            } else {
                many = std::make_unique<FT_ANDIteratorFactory<false>>();
            }
            many->add(fixed({1, 2, 3}));
            many->add(fixed({2, 3, 3}));
            std::unique_ptr<FT_Iterator> join = many->release(-1);
            ASSERT_NE(nullptr, join);
            EXPECT_EQ(unique ? typeid(FT_JoinANDIterator<true>) : typeid(FT_JoinANDIterator<false>), join->typeInfo());
            EXPECT_EQ(unique ? Keys({3, 2}) : Keys({3, 3, 2}), walk(*join));
            EXPECT_EQ(nullptr, many->release(-1));
        }
    }

}
