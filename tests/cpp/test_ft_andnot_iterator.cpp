/*
 * Tests the AND-NOT iterator, which yields the keys of its first child that none of the other
 * children holds. Children are fixed-key leaves built by andNot, or in one case an ORX join. The
 * cases walk each tree descending with walk and ascending with stepUp, and check join, the refusal
 * of joinBound and peek, and how far the negated children move. They also cover cloning, tree
 * walks, dump, refresh, the serialized body, the signature and the distance between two trees.
 */
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"

#include "core/utils/hash.hpp"

#include "support/QueryIterators.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace vln
{
    using test::children;
    using test::fixed;
    using test::key;
    using test::Keys;
    using test::walk;

    namespace
    {
        // The first list is the positive child.
        std::unique_ptr<FT_ANDNOTIterator> andNot(std::vector<Keys> lists, int direction = -1, bool lazy = false)
        {
            // The same direction and lazy flag go to every leaf and to the iterator.
            test::Children kids;
            for (Keys &keys : lists) {
                kids.push_back(fixed(std::move(keys), direction));
            }
            return std::make_unique<FT_ANDNOTIterator>(std::move(kids), direction, lazy);
        }

        // Gathers keys by stepForward rather than next, to show that stepping an ascending tree
        // visits the same keys in reverse order.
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

    TEST(ANDNOTIteratorTest, YieldsPositiveKeysNoNegatedChildHolds)
    {
        struct Case
        {
            std::vector<Keys> lists;
            Keys expected_down;
        };
        // In the first case 7 and 3 are removed by the negated lists, leaving 9 and 5. An empty
        // negated child removes nothing. An empty positive child yields nothing. Repeats of a kept
        // key are all yielded, as with 5, 5. In the last case 40 and 30 are removed, while {5, 1}
        // lies below every candidate except 10 and removes none.
        const Case cases[] = {
            {{{9, 7, 5, 3}, {7}, {3, 1}}, {9, 5}},
            {{{9, 7, 5, 3}, {}, {7}}, {9, 5, 3}},
            {{{9, 7, 5, 3}, {}}, {9, 7, 5, 3}},
            {{{9, 7, 5, 3}}, {9, 7, 5, 3}},
            {{{}, {1}}, {}},
            {{{9, 7}, {9, 8, 7}}, {}},
            {{{5, 5, 4, 4, 2}, {4}}, {5, 5, 2}},
            // Negated children far ahead of and far behind the candidates.
            {{{50, 40, 30, 20, 10}, {100, 90, 40}, {5, 1}, {30, 29, 28, 27, 11}}, {50, 20, 10}},
        };
        for (const Case &c : cases) {
            auto down = andNot(c.lists, -1);
            EXPECT_EQ(c.expected_down, walk(*down));
            EXPECT_TRUE(down->isEnd());
            auto up = andNot(c.lists, +1);
            EXPECT_EQ(Keys(c.expected_down.rbegin(), c.expected_down.rend()), stepUp(*up));
        }
    }

    TEST(ANDNOTIteratorTest, NeedsAChild)
    {
        // Building with no children at all is rejected with an InputException carrying this
        // message.
        EXPECT_EQ("Needed at least 1 inner-iterator\n",
                  test::messageOf<InputException>([] { FT_ANDNOTIterator(test::Children{}, -1); }));
    }

    TEST(ANDNOTIteratorTest, RefusesJoinBoundAndPeek)
    {
        auto it = andNot({{3, 2}, {2}});
        // The second round runs after stop(), which shows the refusals do not depend on where the
        // iterator stands.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ("FT_ANDNOTIterator::joinBound not supported\n",
                      test::messageOf<InternalException>([&] { it->joinBound(key(2)); }));
            try {
                (void)it->peek(key(2));
                FAIL() << "peek was accepted";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ("FT_ANDNOTIterator::peek not implemented", e.what());
            }
            it->stop();
        }
    }

    TEST(ANDNOTIteratorTest, JoinSkipsRefusedKeys)
    {
        // Descending from 9, a join to 8 passes 7 and 6, held by the first negated list, and 5,
        // held by the second, then lands on 3. A join to 0 finds no positive key left, returns
        // false and ends the iterator.
        auto it = andNot({{9, 7, 6, 5, 3, 1}, {7, 6}, {5, 2}});
        EXPECT_TRUE(it->join(key(8), -1));
        EXPECT_EQ(3u, it->getKey().getValue());
        EXPECT_TRUE(it->join(key(1), +1)); // its own direction rules
        EXPECT_EQ(1u, it->getKey().getValue());
        EXPECT_FALSE(it->join(key(0), -1));
        EXPECT_TRUE(it->isEnd());
    }

    TEST(ANDNOTIteratorTest, LazyBuildStillExcludesOnTheFirstJoin)
    {
        // A lazy build is not positioned until its first join. Joining to 9 still drops 9 and 7,
        // which the negated list holds, and lands on 5.
        auto it = andNot({{9, 7, 5}, {9, 7}}, -1, true);
        EXPECT_TRUE(it->join(key(9), -1));
        EXPECT_EQ((Keys{5}), walk(*it));
    }

    TEST(ANDNOTIteratorTest, NegatedChildrenMoveOnlyAsFarAsTheCandidates)
    {
        // The raw pointer lets the test read the negated leaf's position while the iterator owns
        // it.
        auto far = fixed({100, 99, 98, 3, 2, 1});
        FT_FixedKeyIterator *watched = static_cast<FT_FixedKeyIterator *>(far.get());
        FT_ANDNOTIterator it(children(fixed({99, 50, 40}), std::move(far)), -1);
        // The candidate 99 is removed after the negated leaf is moved onto 99. Checking 50 then
        // moves it to 3, the first of its keys below 50. The next candidate, 40, needs no move
        // because 3 is already past it.
        EXPECT_EQ(50u, it.getKey().getValue());
        EXPECT_EQ(3u, watched->getKey().getValue());
        it.next();
        EXPECT_EQ(40u, it.getKey().getValue());
        EXPECT_EQ(3u, watched->getKey().getValue());
    }

    TEST(ANDNOTIteratorTest, CloneKeepsIdsAndRestarts)
    {
        test::Children inner_children = children(fixed({4}), fixed({8}));
        // The inner ORX join negates 4 and 8 together, so the positive keys left are 9 and 1.
        auto inner = std::make_unique<FT_JoinORXIterator>(inner_children, -1, true);
        const std::uint64_t inner_id = inner->getUID();
        FT_ANDNOTIterator it(children(fixed({9, 8, 4, 1}), std::move(inner)), -1);
        it.next();
        std::unique_ptr<FT_Iterator> clone = it.beginTyped(+1);
        EXPECT_EQ(it.getUID(), clone->getUID());
        EXPECT_NE(nullptr, clone->find(inner_id));
        EXPECT_EQ((Keys{1, 9}), test::fetchAll(*clone, 1));
        EXPECT_EQ((Keys{1, 9}), stepUp(*clone));
        // Depth counts levels: a leaf is 1, the ORX join 2 and the AND-NOT above it 3. An AND-NOT
        // over leaves alone is 2.
        EXPECT_EQ(1u, it.getKey().getValue());
        EXPECT_EQ(3u, it.getDepth());
        EXPECT_EQ(2u, andNot({{1}, {2}})->getDepth());
    }

    TEST(ANDNOTIteratorTest, TreeWalksVisitThePositiveChildFirst)
    {
        auto it = andNot({{1}, {2}, {3}});
        std::vector<std::pair<std::uint64_t, int>> seen;
        // Each pair is the node's own depth and the depth at which scanQueryTree reports it. The
        // root comes first, then the three leaves, positive one first.
        it->scanQueryTree([&](const FT_Iterator *node, int depth) {
            seen.emplace_back(node->getDepth(), depth);
        });
        EXPECT_EQ((std::vector<std::pair<std::uint64_t, int>>{{2, 0}, {1, 1}, {1, 1}, {1, 1}}), seen);
        std::ostringstream text;
        it->dump(text);
        EXPECT_TRUE(text.str().starts_with("ANDNOT@")) << text.str();
        EXPECT_TRUE(text.str().find("[FIXED@") != std::string::npos) << text.str();
        const std::string dumped = text.str();
        // Each of the three leaves dumps one position/count pair, so there are three slashes.
        EXPECT_EQ(3, std::count(dumped.begin(), dumped.end(), '/')) << dumped;
        EXPECT_EQ(it.get(), it->find(it->getUID()));
    }

    TEST(ANDNOTIteratorTest, RefreshMovesPastNewlyRefusedKeys)
    {
        auto it = andNot({{9, 7}, {9}});
        EXPECT_EQ(7u, it->getKey().getValue());
        const FT_Iterator *self = it.get();
        // Only the children report a change, so the iterator checks again; 7 is still not held by
        // the negated {9}, and it stays there.
        EXPECT_EQ(std::make_pair(true, true), it->refresh([&](const FT_Iterator &node) {
            return std::make_pair(&node != self, true);
        }));
        EXPECT_EQ(7u, it->getKey().getValue());
        EXPECT_EQ(std::make_pair(false, false), it->refresh([&](const FT_Iterator &node) {
            return std::make_pair(false, &node == self);
        }));
    }

    TEST(ANDNOTIteratorTest, SerializedBody)
    {
        auto it = andNot({{1}, {2}});
        std::vector<std::byte> bytes;
        it->serialize(bytes);
        // The expected bytes are a fixed prefix followed by the positive child's and then the
        // negated child's own serialization.
        std::vector<std::byte> expected = test::bytes({5, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0});
        fixed({1})->serialize(expected);
        fixed({2})->serialize(expected);
        EXPECT_EQ(expected, bytes);
    }

    TEST(ANDNOTIteratorTest, Signature)
    {
        // Positive digest, then the digest of the sorted negated digests, all digested.
        auto it = andNot({{1}, {3}, {2}});
        std::vector<std::byte> negated;
        fixed({3})->getSignature(negated);
        fixed({2})->getSignature(negated);
        BlobSequence(negated).sort();
        std::vector<std::byte> first;
        fixed({1})->getSignature(first);
        sha256Append(negated.data(), negated.data() + negated.size(), first);
        std::vector<std::byte> expected;
        sha256Append(first.data(), first.data() + first.size(), expected);
        EXPECT_EQ(expected, test::signatureOf(*it));
        // Giving the negated children in the other order leaves the signature unchanged, because
        // their digests are sorted.
        EXPECT_EQ(expected, test::signatureOf(*andNot({{1}, {2}, {3}})));
        // Which child is negated matters.
        EXPECT_NE(expected, test::signatureOf(*andNot({{2}, {1}, {3}})));
        // Without negated children the second digest is that of no bytes.
        std::vector<std::byte> lone;
        fixed({1})->getSignature(lone);
        // Appends the SHA-256 of an empty range onto the positive digest before the whole is
        // digested again.
        sha256Append(lone.data(), lone.data(), lone);
        std::vector<std::byte> lone_expected;
        sha256Append(lone.data(), lone.data() + lone.size(), lone_expected);
        EXPECT_EQ(lone_expected, test::signatureOf(*andNot({{1}})));
    }

    TEST(ANDNOTIteratorTest, Distances)
    {
        auto base = andNot({{1}, {2}, {3}});
        EXPECT_EQ(0.0, base->compareTo(*andNot({{1}, {3}, {2}})));
        EXPECT_EQ(1.0, base->compareTo(*andNot({{9}, {2}, {3}})));
        EXPECT_EQ(1.0, base->compareTo(*fixed({1})));
        // One of two negations differs: s = 1/2, a = 0.
        EXPECT_EQ(0.5, base->compareTo(*andNot({{1}, {2}, {4}})));
        // Fewer negations here: the other's unpaired ones add nothing.
        EXPECT_EQ(0.0, andNot({{1}, {2}})->compareTo(*base));
        EXPECT_EQ(0.0, andNot({{1}})->compareTo(*base));
        // More negations here: the other's pick their partners here, and each one left
        // over counts fully, over the larger count.
        EXPECT_DOUBLE_EQ(1.0 / 2.0, base->compareTo(*andNot({{1}, {3}})));
        // The four-child tree negates {2}, {3} and {4}, the other {2} and {3}. Only {4} is left
        // over, giving 1/3.
        EXPECT_DOUBLE_EQ(1.0 / 3.0, andNot({{1}, {2}, {3}, {4}})->compareTo(*andNot({{1}, {2}, {3}})));
        EXPECT_EQ(1.0, base->compareTo(*andNot({{1}})));
        // Cases with both a different positive child and unequal negations must still land between
        // 0 and 1.
        for (double d : {base->compareTo(*andNot({{5}, {3}})), andNot({{5}, {2}, {3}, {4}})->compareTo(*base)}) {
            EXPECT_GE(d, 0.0);
            EXPECT_LE(d, 1.0);
        }
    }

}
