/*
 * Tests the interface shared by every query iterator: process-wide ids from nextUID, skip and
 * batched fetchKeys, depth and forAll over join trees, and clones by beginTyped and beginBase that
 * keep join ids and find their own nodes. It also covers how compareTo picks between a simple side
 * and a composite side, how simple children fold into a union's signature, how BlobSequence sorts
 * 32-byte blobs, and the serialized form that puts a 2-byte tag before the body. Trees are built
 * from fixed-key leaves from the support helpers, under AND, ANDNOT and ORX joins.
 */
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"

#include "support/Expect.hpp"
#include "support/QueryIterators.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace vln
{
    using test::children;
    using test::fixed;
    using test::Keys;

    namespace
    {
        // A simple leaf (tag 1) without an index behind it: it lets the tests see
        // which side's distance rule compareTo picks.
        class SimpleLeaf : public FT_FixedKeyIterator
        {
        public:
            // Descending fixed-key leaf with the serial tag 1. It reports itself as simple, unlike
            // a plain fixed-key leaf.
            explicit SimpleLeaf(Keys keys) : FT_FixedKeyIterator(std::move(keys), -1) {}
            const std::type_info &typeInfo() const override { return typeid(SimpleLeaf); }
            std::uint16_t getSerialTypeId() const override { return 1; }
            // A constant distance, so a result of 0.25 shows that this side's own rule was used.
            double compareToImpl(const FT_IteratorBase &) const override { return 0.25; }
        };

        // Wraps children in an ORX join. With orx set, each key comes out once, as the ascending
        // batches {5, 9}, {12} below show.
        std::unique_ptr<FT_Iterator> orOf(test::Children kids, bool orx = false)
        {
            return std::make_unique<FT_JoinORXIterator>(kids, -1, orx);
        }
    }

    TEST(IteratorIdTest, IdsGrowAndCloneRulesHold)
    {
        // Consecutive calls differ by exactly 1, and a leaf built afterwards takes a larger id.
        // Cloning a fixed-key leaf gives it a new id.
        const std::uint64_t first = FT_IteratorBase::nextUID();
        const std::uint64_t second = FT_IteratorBase::nextUID();
        EXPECT_GE(first, 1u);
        EXPECT_EQ(first + 1, second);
        auto leaf = fixed({1});
        EXPECT_GT(leaf->getUID(), second);
        EXPECT_NE(leaf->getUID(), leaf->beginTyped(-1)->getUID());
    }

    // 4 threads draw 2000 ids each. All 8000 must be distinct, so concurrent nextUID calls never
    // hand out the same id twice.
    TEST(IteratorIdTest, IdsAreUniqueAcrossThreads)
    {
        constexpr int THREADS = 4;
        constexpr int PER_THREAD = 2000;
        std::vector<std::vector<std::uint64_t>> taken(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&taken, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    taken[t].push_back(FT_IteratorBase::nextUID());
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        std::set<std::uint64_t> all;
        for (const auto &ids : taken) {
            all.insert(ids.begin(), ids.end());
        }
        EXPECT_EQ(static_cast<std::size_t>(THREADS * PER_THREAD), all.size());
    }

    TEST(IteratorInterfaceTest, SkipCountsMovesAndStopsAtTheEnd)
    {
        struct Case
        {
            std::uint64_t count;
            bool answer;
            bool ended;
        };
        // Two keys left: the current one and one more.
        const Case cases[] = {{0, true, false}, {1, true, false}, {2, true, true}, {3, false, true}};
        for (const Case &c : cases) {
            FT_FixedKeyIterator it(Keys{1, 5, 9}, -1);
            it.next();
            EXPECT_EQ(c.answer, it.skip(c.count)) << c.count;
            EXPECT_EQ(c.ended, it.isEnd()) << c.count;
            if (c.count == 0) {
                EXPECT_EQ(5u, it.getKey().getValue());
            }
        }
    }

    TEST(IteratorInterfaceTest, FetchKeysHandsAscendingBatches)
    {
        // Batches of at most 2 keys in ascending order over the union 12, 9, 5. That gives {5, 9}
        // and then {12}.
        auto query = orOf(children(fixed({12, 5}), fixed({9})), true);
        std::vector<Keys> batches;
        query->fetchKeys(
            [&](const UniqueAddress *keys, std::size_t count) {
                Keys batch;
                for (std::size_t i = 0; i < count; ++i) {
                    batch.push_back(keys[i].getValue());
                }
                batches.push_back(batch);
            },
            2);
        EXPECT_EQ((std::vector<Keys>{{5, 9}, {12}}), batches);
        // The walked query is left where it stood.
        EXPECT_EQ(12u, query->getKey().getValue());

        int calls = 0;
        fixed({})->fetchKeys([&](const UniqueAddress *, std::size_t) { ++calls; }, 2);
        EXPECT_EQ(0, calls);
        // Batch sizes of 1, 2 and 100 all give the same ascending keys, including a batch larger
        // than the whole list.
        EXPECT_EQ((Keys{1, 2, 3, 4}), test::fetchAll(*fixed({4, 3, 2, 1}), 2));
        EXPECT_EQ((Keys{1, 2, 3, 4}), test::fetchAll(*fixed({4, 3, 2, 1}), 1));
        EXPECT_EQ((Keys{1, 2, 3, 4}), test::fetchAll(*fixed({4, 3, 2, 1}), 100));
    }

    TEST(IteratorInterfaceTest, DepthOfATree)
    {
        FT_JoinANDIterator<true> tree(children(fixed({1}), orOf(children(fixed({1}), fixed({2})))), -1);
        // AND over an OR over leaves: the nesting is three levels deep, and a lone leaf counts as
        // 1.
        EXPECT_EQ(3u, tree.getDepth());
        EXPECT_EQ(1u, fixed({})->getDepth());
    }

    TEST(IteratorInterfaceTest, ClonesKeepJoinIdsAndFindNodes)
    {
        auto leaf = fixed({4, 3});
        const std::uint64_t leaf_id = leaf->getUID();
        auto inner_or = orOf(children(fixed({4}), std::move(leaf)));
        const std::uint64_t or_id = inner_or->getUID();
        test::Children not_kids = children(fixed({4, 3, 2}), fixed({3}));
        auto inner_not = std::make_unique<FT_ANDNOTIterator>(std::move(not_kids), -1);
        const std::uint64_t not_id = inner_not->getUID();
        FT_JoinANDIterator<false> tree(children(std::move(inner_or), std::move(inner_not)), -1);

        for (int direction : {-1, +1}) {
            // Both directions are cloned. The joins keep their ids, but find on the clone must
            // return the clone's own nodes, never the tree's.
            std::unique_ptr<FT_Iterator> clone = tree.beginTyped(direction);
            EXPECT_EQ(tree.getUID(), clone->getUID());
            for (std::uint64_t id : {or_id, not_id}) {
                FT_IteratorBase *found = clone->find(id);
                ASSERT_NE(nullptr, found);
                EXPECT_EQ(id, found->getUID());
                EXPECT_NE(tree.find(id), found);
            }
            // The fixed-key leaf took a fresh id in the clone, so its old id is not found there,
            // and a never-issued id is found nowhere.
            EXPECT_EQ(nullptr, clone->find(leaf_id));
            EXPECT_EQ(nullptr, clone->find(FT_IteratorBase::nextUID()));
        }
        EXPECT_NE(nullptr, tree.find(leaf_id));
        std::unique_ptr<FT_IteratorBase> base = tree.beginBase();
        EXPECT_EQ(tree.getUID(), base->getUID());
        EXPECT_EQ(typeid(UniqueAddress), base->keyTypeInfo());
        Keys keys;
        while (!base->isEnd()) {
            UniqueAddress k;
            base->next(&k);
            keys.push_back(k.getValue());
        }
        // OR of {4} and {4, 3} keeps both 4s, and ANDNOT of {4, 3, 2} without {3} leaves {4, 2}.
        // The repeating AND then yields 4 twice.
        EXPECT_EQ((Keys{4, 4}), keys);
    }

    TEST(IteratorInterfaceTest, ForAllStopsAtTheFirstFalse)
    {
        FT_JoinANDIterator<true> tree(children(fixed({1}), orOf(children(fixed({1}), fixed({2})))), -1);
        int visits = 0;
        EXPECT_TRUE(tree.forAll([&](const FT_Iterator &) { return ++visits > 0; }));
        // Five nodes: the AND, its leaf, the OR and the OR's two leaves.
        EXPECT_EQ(5, visits);
        visits = 0;
        EXPECT_FALSE(tree.forAll([&](const FT_Iterator &it) {
            ++visits;
            return it.typeInfo() != typeid(FT_JoinORXIterator);
        }));
        // Three visits are consistent with a pre-order walk, AND then the first leaf then the OR,
        // that stops at the first false.
        EXPECT_EQ(3, visits);
    }

    TEST(IteratorInterfaceTest, CompositeSideDecidesTheDistance)
    {
        SimpleLeaf simple({1});
        EXPECT_TRUE(simple.isSimple());
        auto f1 = fixed({1});
        auto f2 = fixed({2});
        EXPECT_FALSE(f1->isSimple());
        // Simple against composite: the composite's rule, whichever side asks.
        test::Children kids = children(std::make_unique<SimpleLeaf>(Keys{1}), fixed({2}));
        FT_JoinORXIterator union_of(kids, -1, false);
        // Against a composite, a simple leaf defers to the composite's rule, so the distance is
        // the same whichever side asks.
        EXPECT_EQ(union_of.compareTo(simple), simple.compareTo(union_of));
        // The value equals the mean of 0.25, the simple child's own rule, and 1.0, the fixed-key
        // child.
        EXPECT_EQ((1.0 + 0.25) / 2.0, simple.compareTo(union_of));
        // Both simple: this side's own rule.
        SimpleLeaf other({2});
        EXPECT_EQ(0.25, simple.compareTo(other));
        // A fixed-key leaf is not simple: it keeps its own rule against a union.
        test::Children pair = children(fixed({1}), fixed({2}));
        FT_JoinORXIterator fixed_union(pair, -1, false);
        // The union's rule gives 0.5, but the non-simple leaf asking applies its own rule and
        // gives 1.0.
        EXPECT_EQ(0.5, fixed_union.compareTo(*f1));
        EXPECT_EQ(1.0, f1->compareTo(fixed_union));
    }

    TEST(IteratorInterfaceTest, SimpleChildrenCountOnceInAUnionSignature)
    {
        // Unions whose simple children share the smallest signature sign alike.
        auto sign = [](test::Children kids) {
            FT_JoinORXIterator join(kids, -1, false);
            return test::signatureOf(join);
        };
        std::vector<std::byte> a;
        std::vector<std::byte> b;
        SimpleLeaf(Keys{1}).getSignature(a);
        SimpleLeaf(Keys{2}).getSignature(b);
        // Vectors of std::byte compare lexicographically, so this tells which leaf's signature
        // sorts first.
        const bool one_is_smaller = a < b;
        const Keys smaller = one_is_smaller ? Keys{1} : Keys{2};
        const Keys larger = one_is_smaller ? Keys{2} : Keys{1};
        const auto with_both = sign(children(std::make_unique<SimpleLeaf>(smaller), std::make_unique<SimpleLeaf>(larger)));
        const auto smallest_only = sign(children(std::make_unique<SimpleLeaf>(smaller)));
        const auto larger_only = sign(children(std::make_unique<SimpleLeaf>(larger)));
        EXPECT_EQ(with_both, smallest_only);
        // Dropping the larger simple child leaves the union's signature unchanged, but dropping
        // the smaller one changes it.
        EXPECT_NE(with_both, larger_only);
        // Non-simple children all count.
        EXPECT_NE(sign(children(fixed({1}), fixed({2}))), sign(children(fixed({1}))));
    }

    TEST(BlobSequenceTest, SortsWholeDigestsAndRefusesPartialOnes)
    {
        // 33 bytes is not a whole number of 32-byte blobs, so construction throws. The message
        // ends with a newline.
        std::vector<std::byte> scratch(33);
        EXPECT_EQ("Invalid size of the byte sequence\n",
                  test::messageOf<InternalException>([&] { BlobSequence sequence(scratch); }));
        std::vector<std::byte> blobs(96);
        for (std::size_t i = 0; i < 32; ++i) {
            blobs[i] = std::byte(0x80);       // largest first byte, unsigned
            blobs[32 + i] = std::byte(i == 31); // differs only in the last byte
            blobs[64 + i] = std::byte(0);
        }
        BlobSequence sequence(blobs);
        EXPECT_EQ(3u, sequence.size());
        // Sorts the three blobs in place in the caller's buffer, comparing bytes as unsigned. The
        // all-zero blob comes first, then the one ending in 1, then the 0x80 blob.
        sequence.sort();
        EXPECT_EQ(std::byte(0), blobs[31]);
        EXPECT_EQ(std::byte(1), blobs[63]);
        EXPECT_EQ(std::byte(0x80), blobs[64]);
        std::vector<std::byte> empty;
        // An empty buffer sorts without error and stays empty.
        BlobSequence(empty).sort();
        EXPECT_TRUE(empty.empty());
    }

    TEST(IteratorInterfaceTest, SerializeWritesTheTagBeforeTheBody)
    {
        auto leaf = fixed({1});
        std::vector<std::byte> body;
        leaf->serializeFTIterator(body);
        std::vector<std::byte> whole = test::bytes({0xAA});
        leaf->serialize(whole);
        // serialize keeps the existing byte 0xAA, then appends the tag bytes 6 and 0, then the
        // same body that serializeFTIterator writes.
        std::vector<std::byte> expected = test::bytes({0xAA, 6, 0});
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(expected, whole);
    }

}
