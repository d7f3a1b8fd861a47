// Range queries and sorts over ordered indexes: the range iterator, the
// range-to-query iterator and its factory, and the sort iterator.
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"

#include "support/MetaStackOnFile.hpp"
#include "support/QueryIterators.hpp"
#include "support/RangeQueryModel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>

namespace vln
{
    namespace
    {
        using test::Addresses;
        using test::key;
        using test::walk;
        using I64 = std::int64_t;
        using U64 = std::uint64_t;

        // 76-byte pages: four block items per node.
        constexpr std::uint64_t PAGE = 76;
        // The memspace identity used by most tests here; it appears inside serialized iterator
        // bytes, and a memspace without one makes signing and query building throw.
        constexpr std::uint64_t UUID = 0x5eed;

        // Ties a range-tree harness to an index record that points at its tree, and builds the
        // three iterator kinds over that pair. The record's second argument is 2 for signed key
        // types and 3 for unsigned ones.
        template <typename K> class Index
        {
        public:
            // Held by reference, so the memspace must outlive this Index.
            Memspace &ms;
            test::RangeTreeHarness<K> h;
            // The index record every iterator built here is given, made from the harness's tree
            // address.
            IndexHandle handle;

            Index(Memspace &memspace, std::uint32_t max_block_size)
                : ms(memspace), h(memspace, max_block_size),
                  handle(test::makeIndexRecord(memspace, std::is_signed_v<K> ? 2 : 3, h.address()))
            {
            }

            RangeTreePtr<K> tree() { return test::borrow(h.tree()); }

            // All keyed pairs go in first, then the null addresses, and one flush at the end makes
            // the whole batch visible before any iterator is built.
            void add(std::vector<std::pair<K, std::uint64_t>> items, Addresses nulls = {})
            {
                for (const auto &[k, a] : items) {
                    h.add(k, a);
                }
                for (std::uint64_t a : nulls) {
                    h.addNull(a);
                }
                h.flush();
            }

            RT_RangeIterator<K> range(const KeyRange<K> &r, bool null_first)
            {
                return RT_RangeIterator<K>(handle, FT_IteratorBase::nextUID(), tree(), false, nullptr, r, null_first);
            }
            RT_FTIterator<K> query(const KeyRange<K> &r, bool null_first)
            {
                return RT_FTIterator<K>(handle, tree(), r, null_first);
            }
            // Without a query the sort covers every object in the index; the overload below orders
            // only what the query yields and drops objects the index does not hold.
            RT_SortIterator<K> sort(bool ascending, bool null_first) { return RT_SortIterator<K>(handle, tree(), ascending, null_first); }
            RT_SortIterator<K> sort(std::unique_ptr<FT_Iterator> q, bool ascending, bool null_first)
            {
                return RT_SortIterator<K>(handle, tree(), std::move(q), ascending, null_first);
            }
        };

        using Range = KeyRange<I64>;
        // Stands for an open bound in Range(low, low inclusive, high, high inclusive); e.g.
        // Range(2, true, none, true) is every key from 2 up.
        const std::nullopt_t none = std::nullopt;

        // Each test gets a fresh memspace with the UUID and an empty signed index whose blocks
        // hold at most four items.
        class RangeTest : public ::testing::Test
        {
        protected:
            test::UuidSpace space{PAGE, UUID};
            Index<I64> index{space.m_memspace, 4};
        };

        // ---- the range iterator ----

        TEST_F(RangeTest, AnIndexWithoutTreeYieldsNothing)
        {
            // With a null tree each iterator kind must be at its end straight away, whichever side
            // the nulls sort on.
            for (bool null_first : {false, true}) {
                RT_RangeIterator<I64> it(index.handle, 1, nullptr, false, nullptr, Range(), null_first);
                EXPECT_TRUE(it.isEnd());
                RT_FTIterator<I64> q(index.handle, nullptr, Range(), null_first);
                EXPECT_TRUE(q.isEnd());
                RT_SortIterator<I64> s(index.handle, nullptr, true, null_first);
                EXPECT_TRUE(s.isEnd());
            }
        }

        TEST_F(RangeTest, BlocksInKeyOrderEachByDescendingAddressWithNullsBeforeOrAfter)
        {
            // Blocks of at most four items: [1..4], [5..8] by key.
            index.add({{1, 40}, {2, 10}, {3, 30}, {4, 20}, {5, 15}, {6, 35}, {7, 5}, {8, 25}}, {99, 1});
            // Eight keyed items at four per block must give exactly two blocks; every expected
            // order below relies on that split.
            ASSERT_EQ(2u, test::RangeTreeHarness<I64>::blockShape(index.h.tree()).size());
            struct Case
            {
                Range range;
                bool null_first;
                Addresses expected;
            };
            // Within a block, addresses go in descending order: keys 1..4 hold 40, 10, 30, 20 and
            // yield 40, 30, 20, 10; keys 5..8 hold 15, 35, 5, 25 and yield 35, 25, 15, 5. Nulls
            // 99, 1 join only when the side they sort on is open. With null_first they need an
            // open low bound; otherwise they need an open high bound. So Range(9, none) takes them
            // last but not first.
            const std::vector<Case> cases = {
                {Range(), false, {40, 30, 20, 10, 35, 25, 15, 5, 99, 1}},
                {Range(), true, {99, 1, 40, 30, 20, 10, 35, 25, 15, 5}},
                {Range(2, true, none, true), true, {30, 20, 10, 35, 25, 15, 5}},
                {Range(2, true, none, true), false, {30, 20, 10, 35, 25, 15, 5, 99, 1}},
                {Range(none, true, 6, true), false, {40, 30, 20, 10, 35, 15}},
                {Range(none, true, 6, true), true, {99, 1, 40, 30, 20, 10, 35, 15}},
                {Range(2, false, 6, false), false, {30, 20, 15}},
                {Range(2, true, 6, true), false, {30, 20, 10, 35, 15}},
                {Range(5, true, 8, true), false, {35, 25, 15, 5}},
                {Range(1, true, 3, true), false, {40, 30, 10}},
                {Range(9, true, none, true), false, {99, 1}},
                {Range(9, true, none, true), true, {}},
            };
            for (const Case &c : cases) {
                auto it = index.range(c.range, c.null_first);
                EXPECT_EQ(c.expected, test::walkBase(it));
                // beginBase restarts from the start under the same UID, so the copy walks the same
                // list.
                auto again = it.beginBase();
                EXPECT_EQ(c.expected, test::walkBase(*again));
                EXPECT_EQ(it.getUID(), again->getUID());
            }
        }

        TEST_F(RangeTest, AnObjectUnderTwoKeysComesOncePerKeyAndEmptyBlocksDoNotEndTheWalk)
        {
            // Object 50 sits under keys 1 and 3; the later keys spread the items over more blocks,
            // so some block holds nothing inside a narrow range.
            index.add({{1, 50}, {3, 50}, {2, 60}, {4, 70}, {10, 80}, {11, 90}, {12, 95}, {20, 85}, {21, 86}});
            auto it = index.range(Range(1, true, 3, true), false);
            std::vector<std::pair<I64, std::uint64_t>> seen;
            while (!it.isEnd()) {
                const I64 k = it.getCurrentKey();
                UniqueAddress a;
                it.next(&a);
                seen.emplace_back(k, a.getValue());
            }
            // Inside the block, 60 under key 2 comes first, then address 50 twice: under key 3,
            // then under key 1. Equal addresses go by descending key, and an object comes once per
            // key it holds.
            EXPECT_EQ((std::vector<std::pair<I64, std::uint64_t>>{{2, 60}, {3, 50}, {1, 50}}), seen);
            ASSERT_GE(test::RangeTreeHarness<I64>::blockShape(index.h.tree()).size(), 3u);
            // The result is a sorted copy, so only the multiset is compared, not the in-block
            // order.
            auto ends = [&](I64 low, I64 high) {
                auto r = index.range(Range(low, true, high, true), false);
                return test::sortedCopy(test::walkBase(r));
            };
            EXPECT_EQ((Addresses{50, 50, 60, 70}), ends(1, 4));
            // The walk starts in the block where key 5 would go, which holds nothing in range.
            EXPECT_EQ((Addresses{80, 90}), ends(5, 11));
            EXPECT_EQ((Addresses{85, 86}), ends(20, 21));
        }

        TEST_F(RangeTest, SignatureAndDistanceLeaveTheBoundsOut)
        {
            index.add({{1, 10}, {2, 20}});
            auto a = index.range(Range(1, true, 2, true), false);
            auto b = index.range(Range(5, true, 9, true), true);
            auto c = index.range(Range(1, false, 2, true), false);
            std::vector<std::byte> sa, sb, sc;
            a.getSignature(sa);
            b.getSignature(sb);
            c.getSignature(sc);
            // Signatures are 32 bytes. a and b differ in both bound values and null_first yet sign
            // alike. c differs from a only in an exclusive low bound, and it signs differently.
            EXPECT_EQ(32u, sa.size());
            EXPECT_EQ(sa, sb);
            EXPECT_NE(sa, sc);
            // compareTo gives 0.0 between two ranges on the same index and 1.0 against an iterator
            // on another index.
            EXPECT_EQ(0.0, a.compareTo(b));
            Index<I64> other(space.m_memspace, 4);
            auto d = other.range(Range(), false);
            EXPECT_EQ(1.0, a.compareTo(d));
            // find returns the iterator itself for its own UID and nullptr for an unrelated one.
            EXPECT_EQ(&a, a.find(a.getUID()));
            EXPECT_EQ(nullptr, a.find(a.getUID() + 1000));
            std::ostringstream os;
            a.dump(os);
            // dump writes the class name alone.
            EXPECT_EQ("RT_RangeIterator", os.str());
        }

        // Unsigned, key 2^63 is the largest key and lies in [2, open), beside key 5. Signed, the
        // same bits are the most negative key, so only key 5 is left.
        TEST_F(RangeTest, UnsignedKeysWithTheTopBitSortAboveSignedOnesBelowZero)
        {
            const std::uint64_t top = std::uint64_t(1) << 63;
            Index<U64> u(space.m_memspace, 4);
            u.add({{1, 10}, {top, 20}, {5, 30}});
            auto ur = u.range(KeyRange<U64>(2, true, none, true), false);
            EXPECT_EQ((Addresses{20, 30}), test::sortedCopy(test::walkBase(ur)));
            Index<I64> s(space.m_memspace, 4);
            s.add({{1, 10}, {I64(top), 20}, {5, 30}});
            auto sr = s.range(Range(2, true, none, true), false);
            EXPECT_EQ((Addresses{30}), test::walkBase(sr));
        }

        // ---- the range-to-query iterator and its factory ----

        TEST_F(RangeTest, TheQueryIteratorYieldsTheRangeByDescendingAddressKeepingDuplicates)
        {
            index.add({{1, 40}, {2, 10}, {3, 30}, {4, 20}, {5, 15}, {6, 40}, {7, 5}, {8, 25}}, {99, 1});
            auto all = index.query(Range(), false);
            // Unlike the range iterator, the query iterator yields one descending list over every
            // key with the nulls merged in. 99 leads, and object 40 comes twice, under keys 1 and
            // 6.
            EXPECT_EQ((Addresses{99, 40, 40, 30, 25, 20, 15, 10, 5, 1}), walk(all));
            auto high = index.query(Range(100, true, none, true), false);
            // Above every key nothing keyed matches, but nulls sorting last still come with an
            // open high side; with null_first they would need an open low side.
            EXPECT_EQ((Addresses{99, 1}), walk(high)) << "nothing keyed, the nulls included";
            auto high_nf = index.query(Range(100, true, none, true), true);
            EXPECT_TRUE(high_nf.isEnd());
            // An open low bound takes the nulls only when they sort first; with null_first false
            // this range is empty.
            auto below = index.query(Range(none, true, 0, true), true);
            EXPECT_EQ((Addresses{99, 1}), walk(below));
            auto below_nothing = index.query(Range(none, true, 0, true), false);
            EXPECT_TRUE(below_nothing.isEnd());
            // The query iterator reports serial type 2, while its beginTyped copy reports type 4
            // and still walks the same addresses.
            EXPECT_EQ(2u, all.getSerialTypeId());
            EXPECT_TRUE(all.isSimple());
            auto copy = all.beginTyped(-1);
            EXPECT_EQ(4u, copy->getSerialTypeId());
            EXPECT_EQ((Addresses{99, 40, 40, 30, 25, 20, 15, 10, 5, 1}), walk(*copy));
            // Signed by its range's fields; a plain OR copy has only unsigned blocks.
            EXPECT_EQ(32u, test::signatureOf(all).size());
            test::expectThrowWithMessage<InternalException>([&] { test::signatureOf(*copy); },
                                                            "Index key is required for serialization");
        }

        TEST_F(RangeTest, AKeyOnABlockBoundaryEqualToAnInclusiveBoundComesOnce)
        {
            // Q3's regression tree: blocks of at most four over {0, 5, 10, 15, 20, 30}.
            index.add({{0, 100}, {5, 105}, {10, 110}, {15, 115}, {20, 120}, {30, 130}});
            const auto shape = test::RangeTreeHarness<I64>::blockShape(index.h.tree());
            ASSERT_GE(shape.size(), 2u);
            // [0, 12] reaches across a block boundary and covers keys 0, 5 and 10; each of their
            // addresses comes exactly once, descending.
            auto q = index.query(Range(0, true, 12, true), false);
            EXPECT_EQ((Addresses{110, 105, 100}), walk(q));
            // Blocks whose lowest key lies above the high bound are not read.
            auto narrow = index.query(Range(none, true, 1, true), false);
            // The query keeps one child per block it reads; for keys up to 1 that is only the
            // block starting at key 0.
            EXPECT_EQ(1u, narrow.getChildren().size());
            EXPECT_EQ((Addresses{100}), walk(narrow));
            // Below the lowest key no block qualifies, so there are no children and the query
            // starts ended.
            auto below_all = index.query(Range(none, true, -1, true), false);
            EXPECT_TRUE(below_all.getChildren().empty());
            EXPECT_TRUE(below_all.isEnd());
            auto whole = index.query(Range(), false);
            EXPECT_EQ(shape.size(), whole.getChildren().size());
            // For each block's first key, an exact range yields its single object, address 100
            // plus the key. A range from that key up yields each larger key's address in
            // descending order; e.g. from 15 it yields 130, 120, 115.
            for (const auto &[first, size] : shape) {
                auto on = index.query(Range(first, true, first, true), false);
                EXPECT_EQ((Addresses{std::uint64_t(100 + first)}), walk(on)) << "boundary key " << first;
                auto from = index.query(Range(first, true, none, true), false);
                Addresses expected;
                for (I64 k : {30, 20, 15, 10, 5, 0}) {
                    if (k >= first) {
                        expected.push_back(std::uint64_t(100 + k));
                    }
                }
                EXPECT_EQ(expected, walk(from));
            }
        }

        TEST_F(RangeTest, TheQueryIteratorJoinsWithTagQueries)
        {
            std::vector<std::pair<I64, std::uint64_t>> items;
            for (std::uint64_t a = 1; a <= 60; ++a) {
                // Since 61 is prime, a * 7 mod 61 is distinct for a in 1..60, so each address gets
                // one key in 1..60.
                items.emplace_back(I64(a * 7 % 61), a);
            }
            index.add(items, {100, 200});
            // The AND factory intersects the range [10, 30) with a tag list of every third address
            // from 1. The tag holds null address 100, yet it drops out because the bounded high
            // side takes no nulls when they sort last.
            FT_ANDIteratorFactory<true> factory;
            factory.add(std::make_unique<RT_FTIterator<I64>>(index.handle, index.tree(), Range(10, true, 30, false), false));
            Addresses tag;
            for (std::uint64_t a = 1; a <= 200; a += 3) {
                tag.push_back(a);
            }
            factory.add(test::fixed(tag));
            auto joined = factory.release(-1);
            Addresses expected;
            // Walking the tag backwards makes the expected list descending; it keeps addresses up
            // to 60 whose key lies in [10, 30).
            for (auto it = tag.rbegin(); it != tag.rend(); ++it) {
                const std::uint64_t a = *it;
                if ((a <= 60 && I64(a * 7 % 61) >= 10 && I64(a * 7 % 61) < 30)) {
                    expected.push_back(a);
                }
            }
            EXPECT_EQ(expected, walk(*joined));
        }

        TEST_F(RangeTest, TheFactoryMakesBothIteratorsAndAnswersForAnIndexWithoutKeys)
        {
            index.add({{1, 10}, {2, 20}, {3, 30}}, {5});
            RangeIteratorFactory<I64> factory(index.handle, index.tree(), Range(2, true, none, true), false);
            auto base = factory.createBaseIterator();
            auto query = factory.createFTIterator();
            // From 2 with nulls last, the range takes keys 2 and 3 and the null 5. The base
            // iterator's order is not checked, while the query iterator yields descending.
            EXPECT_EQ((Addresses{5, 20, 30}), test::sortedCopy(test::walkBase(*base)));
            EXPECT_EQ((Addresses{30, 20, 5}), walk(*query));
            // Each createBaseIterator call makes an iterator with a new UID.
            EXPECT_NE(base->getUID(), factory.createBaseIterator()->getUID());

            std::vector<std::byte> bytes;
            // The factory's form begins with a 16-bit 1 and 64-bit 4 and 10, then the UUID and the
            // index record address. After that come one byte, the low key 2, and three more single
            // bytes.
            factory.serialize(bytes);
            std::vector<std::byte> expected;
            ft::appendValue(expected, std::uint16_t(1));
            ft::appendValue(expected, std::uint64_t(4));
            ft::appendValue(expected, std::uint64_t(10));
            ft::appendValue(expected, UUID);
            ft::appendValue(expected, std::uint64_t(index.handle.getAddress()));
            ft::appendValue(expected, std::uint8_t(1));
            ft::appendValue(expected, I64(2));
            ft::appendValue(expected, std::uint8_t(1));
            ft::appendValue(expected, std::uint8_t(0));
            ft::appendValue(expected, std::uint8_t(0));
            EXPECT_EQ(expected, bytes);
            std::vector<std::byte> form;
            static_cast<const RT_FTIterator<I64> &>(*query).serialize(form);
            // Its own tag 2, then the factory's fields.
            expected[0] = std::byte{2};
            EXPECT_EQ(expected, form);

            // No keyed item: nulls only, when the side where they sort is open.
            Index<I64> nulls_only(space.m_memspace, 4);
            nulls_only.add({}, {7, 3});
            // Nulls sort first here, but the low side is bounded at 1, and there is no keyed item
            // to match, so forIndex returns no factory.
            EXPECT_FALSE(RangeIteratorFactory<I64>::forIndex(nulls_only.handle, nulls_only.tree(),
                                                             Range(1, true, none, true), true));
            // With no tree and nulls last, the bounded high side takes no nulls, so again there is
            // no factory.
            EXPECT_FALSE(RangeIteratorFactory<I64>::forIndex(nulls_only.handle, nullptr, Range(none, true, 1, true),
                                                             false));
            // With nulls first and an open low side a factory is made. It keeps null_first, has no
            // high bound, and its query iterator yields nulls 7, 3 descending.
            auto made = RangeIteratorFactory<I64>::forIndex(nulls_only.handle, nulls_only.tree(),
                                                            Range(none, true, 9, true), true);
            ASSERT_TRUE(made);
            EXPECT_TRUE(made->isNullFirst());
            EXPECT_FALSE(made->getRange().m_high);
            EXPECT_EQ((Addresses{7, 3}), walk(*made->createFTIterator()));
            // An open high side with nulls last still yields a factory, but with a null tree both
            // of its iterators start ended.
            auto from_nothing =
                RangeIteratorFactory<I64>::forIndex(nulls_only.handle, nullptr, Range(1, true, none, true), false);
            ASSERT_TRUE(from_nothing);
            EXPECT_TRUE(from_nothing->createFTIterator()->isEnd());
            EXPECT_TRUE(from_nothing->createBaseIterator()->isEnd());
        }

        TEST(RangeUuidTest, AMemspaceWithoutUUIDFailsWhereTheIdentityIsNeeded)
        {
            // CountingSpace is built without the UUID: walking still works, but signing and
            // building a query iterator both throw.
            test::CountingSpace space{PAGE};
            Index<I64> index(space.m_memspace, 4);
            index.add({{1, 10}});
            auto it = index.range(Range(), false);
            EXPECT_EQ((Addresses{10}), test::walkBase(it));
            std::vector<std::byte> out;
            EXPECT_THROW(it.getSignature(out), std::exception);
            EXPECT_THROW(index.query(Range(), false), std::exception);
        }

        // ---- the sort iterator ----

        class SortTest : public RangeTest
        {
        protected:
            // Keys: -8 holds 60, -2 holds 70, 0 holds 40, 3 holds 80, 5 holds 10, 30 and 50, 9
            // holds 20; 90 and 15 are nulls.
            void SetUp() override
            {
                // Equal keys 5 (three objects), negatives, nulls.
                index.add({{5, 30}, {-2, 70}, {5, 10}, {0, 40}, {9, 20}, {5, 50}, {-8, 60}, {3, 80}}, {90, 15});
            }
        };

        TEST_F(SortTest, KeysInOrderNullsFirstExactlyWhenAscendingEqualsNullFirst)
        {
            struct Case
            {
                bool ascending;
                bool null_first;
                Addresses expected;
            };
            // Ascending gives -8, -2, 0, 3, 5, 9, and the three objects under 5 go by ascending
            // address (10, 30, 50). Descending reverses both levels, so 5 gives 50, 30, 10. The
            // nulls come as 90, 15 in every case, first when ascending equals null_first.
            const std::vector<Case> cases = {
                {true, false, {60, 70, 40, 80, 10, 30, 50, 20, 90, 15}},
                {true, true, {90, 15, 60, 70, 40, 80, 10, 30, 50, 20}},
                {false, false, {90, 15, 20, 50, 30, 10, 80, 40, 70, 60}},
                {false, true, {20, 50, 30, 10, 80, 40, 70, 60, 90, 15}},
            };
            for (const Case &c : cases) {
                auto whole = index.sort(c.ascending, c.null_first);
                EXPECT_EQ(c.expected, test::walkBase(whole));
                // beginBase gives a copy with a new UID, while beginSorted restarts under the same
                // UID; both replay the same order.
                auto again = whole.beginBase();
                EXPECT_NE(whole.getUID(), again->getUID());
                EXPECT_EQ(c.expected, test::walkBase(*again));
                auto restarted = whole.beginSorted();
                EXPECT_EQ(whole.getUID(), restarted->getUID());
                EXPECT_EQ(c.expected, test::walkBase(*restarted));
            }
        }

        TEST_F(SortTest, AQuerySelectsAndObjectsOutsideTheIndexAreDropped)
        {
            // Of the query's objects the index holds 15 (null), 20 (key 9), 50 (key 5) and 60 (key
            // -8). Ascending with nulls last gives 60, 50, 20, 15.
            auto sorted = index.sort(test::fixed({15, 20, 25, 50, 60, 100}), true, false);
            EXPECT_EQ((Addresses{60, 50, 20, 15}), test::walkBase(sorted)) << "25 and 100 have no entry";
            // An empty query and a query already moved past its only item both give a sort that
            // starts ended.
            auto empty = index.sort(test::fixed({}), true, false);
            EXPECT_TRUE(empty.isEnd());
            auto ended = test::fixed({20});
            ended->next();
            auto from_ended = index.sort(std::move(ended), true, false);
            EXPECT_TRUE(from_ended.isEnd());
            // The long constructor, given nullptr for both pointer arguments, starts ended.
            RT_SortIterator<I64> missing(index.handle, FT_IteratorBase::nextUID(), index.tree(), true, nullptr, true,
                                         false, nullptr);
            EXPECT_TRUE(missing.isEnd());
            // beginSorted over another input sorts that input instead; the input is taken over.
            auto other = sorted.beginSorted(test::fixed({10, 30, 90}));
            EXPECT_EQ((Addresses{10, 30, 90}), test::walkBase(*other));
            // other now owns the query it was given; beginQuery copies it, and the copy yields 90,
            // 30, 10 in descending order.
            EXPECT_TRUE(other->hasQuery());
            EXPECT_EQ((Addresses{90, 30, 10}), walk(*other->beginQuery()));
        }

        TEST_F(SortTest, UnsignedTopBitKeysSortLastSignedOnesFirst)
        {
            const std::uint64_t top = std::uint64_t(1) << 63;
            Index<U64> u(space.m_memspace, 4);
            u.add({{0, 1}, {top, 2}, {7, 3}});
            auto us = u.sort(true, false);
            // Unsigned, 2^63 is the largest key and sorts after 0 and 7; signed, the same bits are
            // the most negative key and sort first.
            EXPECT_EQ((Addresses{1, 3, 2}), test::walkBase(us));
            Index<I64> s(space.m_memspace, 4);
            s.add({{0, 1}, {I64(top), 2}, {7, 3}});
            auto ss = s.sort(true, false);
            EXPECT_EQ((Addresses{2, 1, 3}), test::walkBase(ss));
        }

        TEST_F(SortTest, AnInnerSortOrdersEqualKeysAndTheNullGroup)
        {
            // The inner index: 10 -> 3, 30 -> 1, 50 -> 2, nulls 90 and 15 under 8 and 4;
            // 80 and 60 are absent from it.
            Index<I64> inner(space.m_memspace, 4);
            inner.add({{3, 10}, {1, 30}, {2, 50}, {8, 90}, {4, 15}, {0, 20}, {6, 40}, {7, 70}});
            auto by_inner = std::make_unique<RT_SortIterator<I64>>(
                inner.handle, inner.tree(), test::fixed({10, 15, 20, 30, 40, 50, 60, 70, 80, 90}), true, false);
            // The outer sort takes the inner sort in place of a query. It orders by outer key and
            // breaks ties by inner order, and objects missing from the inner index drop out.
            RT_SortIterator<I64> secondary(index.handle, index.tree(), true, false, std::move(by_inner));
            // Outer ascending: -8 {60: absent inside}, -2 {70}, 0 {40}, 3 {80: absent}, 5 {10, 30, 50}
            // by inner 30, 50, 10; 9 {20}; then the nulls {90, 15} by inner: 15 (4), 90 (8).
            EXPECT_EQ((Addresses{70, 40, 30, 50, 10, 20, 15, 90}), test::walkBase(secondary));

            auto inner_nf = std::make_unique<RT_SortIterator<I64>>(
                inner.handle, inner.tree(), test::fixed({10, 15, 20, 30, 40, 50, 60, 70, 80, 90}), true, false);
            RT_SortIterator<I64> leading(index.handle, index.tree(), true, true, std::move(inner_nf));
            // Nulls first: the null group, then every keyed group.
            EXPECT_EQ((Addresses{15, 90, 70, 40, 30, 50, 10, 20}), test::walkBase(leading));
            // beginSorted and beginBase on a nested sort both reproduce the full two-level order.
            auto restarted = leading.beginSorted();
            EXPECT_EQ((Addresses{15, 90, 70, 40, 30, 50, 10, 20}), test::walkBase(*restarted));
            auto based = leading.beginBase();
            EXPECT_EQ((Addresses{15, 90, 70, 40, 30, 50, 10, 20}), test::walkBase(*based));

            auto inner_desc = std::make_unique<RT_SortIterator<I64>>(
                inner.handle, inner.tree(), test::fixed({10, 15, 20, 30, 40, 50, 60, 70, 80, 90}), false, true);
            // Outer descending with null_first false puts the outer nulls first, since ascending
            // equals null_first. Inner descending orders key 5's objects by inner keys 3, 2, 1:
            // 10, 50, 30.
            RT_SortIterator<I64> descending(index.handle, index.tree(), false, false, std::move(inner_desc));
            // Descending with nulls first: nulls by inner descending (90, 15), keys 9, 5 (10, 50, 30), 0, -2.
            EXPECT_EQ((Addresses{90, 15, 20, 10, 50, 30, 40, 70}), test::walkBase(descending));
        }

        TEST_F(SortTest, SignaturesAndDistances)
        {
            Index<I64> other(space.m_memspace, 4);
            other.add({{1, 10}});
            auto a = index.sort(true, false);
            auto b = other.sort(false, true);
            auto q = index.sort(test::fixed({10, 20}), true, false);
            auto q2 = other.sort(test::fixed({10, 20}), false, false);
            // Two whole-index sorts compare 0.0 even across indexes and directions. A whole sort
            // against a query sort gives 1.0 either way round. Two sorts over equal queries
            // compare 0.0.
            EXPECT_EQ(0.0, a.compareTo(b));
            EXPECT_EQ(1.0, a.compareTo(q));
            EXPECT_EQ(1.0, q.compareTo(a));
            EXPECT_EQ(0.0, q.compareTo(q2));
            std::vector<std::byte> sig, own;
            q.getSignature(sig);
            test::fixed({10, 20})->getSignature(own);
            EXPECT_EQ(own, sig) << "with a query the signature is the query's";
            std::vector<std::byte> sa, sb;
            a.getSignature(sa);
            b.getSignature(sb);
            // Without a query the signature is 32 bytes and differs between a and b.
            EXPECT_EQ(32u, sa.size());
            EXPECT_NE(sa, sb);
            auto query = test::fixed({10, 20});
            const std::uint64_t query_id = query->getUID();
            auto with_id = index.sort(std::move(query), true, false);
            // find reaches the query the sort took over, by the query's own UID.
            EXPECT_NE(nullptr, with_id.find(query_id));
            EXPECT_EQ(&with_id, with_id.find(with_id.getUID()));

            std::vector<std::byte> bytes;
            q.serialize(bytes);
            std::vector<std::byte> expected;
            // Same first five fields as the range factory's form, then four single bytes, and then
            // the query's own serialization appended.
            ft::appendValue(expected, std::uint16_t(1));
            ft::appendValue(expected, std::uint64_t(4));
            ft::appendValue(expected, std::uint64_t(10));
            ft::appendValue(expected, UUID);
            ft::appendValue(expected, std::uint64_t(index.handle.getAddress()));
            ft::appendValue(expected, std::uint8_t(1));
            ft::appendValue(expected, std::uint8_t(0));
            ft::appendValue(expected, std::uint8_t(0));
            ft::appendValue(expected, std::uint8_t(1));
            test::fixed({10, 20})->serialize(expected);
            EXPECT_EQ(expected, bytes);
        }

        // ---- models on trees of several blocks ----

        template <typename K> test::IndexModel<K> randomModel(std::mt19937_64 &rng, int items, K key_span)
        {
            // Addresses are drawn from 1..2*items, so an address can be picked again, under
            // another key or as a null. One draw in ten becomes a null.
            test::IndexModel<K> model;
            std::uniform_int_distribution<int> coin(0, 9);
            for (int i = 0; i < items; ++i) {
                const std::uint64_t address = 1 + rng() % std::uint64_t(items * 2);
                if (coin(rng) == 0) {
                    model.m_nulls.insert(address);
                } else {
                    K k;
                    if constexpr (std::is_signed_v<K>) {
                        // Signed keys fall in [-span, span); e.g. span 40 gives -40..39.
                        k = K(rng() % std::uint64_t(2 * key_span)) - key_span;
                    } else {
                        // Unsigned keys fall in [0, span), and one in ten also gets bit 63 set, so
                        // the top half of the key space is exercised.
                        k = K(rng() % std::uint64_t(key_span));
                        if (coin(rng) == 0) {
                            k |= K(1) << 63;
                        }
                    }
                    model.m_items.insert({k, address});
                }
            }
            return model;
        }

        template <typename K> KeyRange<K> randomRange(std::mt19937_64 &rng, K key_span)
        {
            // Each bound is open one time in four. Otherwise it may fall two past the key span on
            // either side: signed -span-2 .. span+1, unsigned 0 .. span+1. So bounds can miss
            // every key.
            auto pick = [&]() -> std::optional<K> {
                if (rng() % 4 == 0) {
                    return std::nullopt;
                }
                if constexpr (std::is_signed_v<K>) {
                    return K(rng() % std::uint64_t(2 * key_span + 4)) - key_span - 2;
                } else {
                    return K(rng() % std::uint64_t(key_span + 2));
                }
            };
            // Each bound's inclusiveness is a fair coin, and low may land above high.
            KeyRange<K> r(pick(), rng() % 2 == 0, pick(), rng() % 2 == 0);
            return r;
        }

        // The range iterator's exact order: blocks in key order, each by descending (address, key).
        template <typename K>
        Addresses rangeOrder(RangeTree<K> &tree, const test::IndexModel<K> &model, const KeyRange<K> &range,
                             bool null_first)
        {
            // Blocks are skipped until the first one whose next block does not start at or below
            // the low key. From there on, each block's in-range items are taken in reverse of its
            // stored order. Then the nulls, descending, go on the side takesNulls allows.
            Addresses keyed;
            bool started = !range.m_low;
            auto walker = tree.beginRange(true);
            for (; !walker.isEnd(); walker.advance()) {
                const auto next_lower = walker.getUpper();
                if (!started) {
                    // The walk starts at the block where items with the low key start.
                    const BlockItemT<K> probe(*range.m_low, UniqueAddress());
                    // The probe pairs the low key with an empty address. E.g. with blocks starting
                    // at keys 0 and 20 and low key 5, the next lower bound 20 sorts above the
                    // probe, so the walk starts in block 0.
                    if (next_lower && !typename BlockItemT<K>::KeyComp()(probe, *next_lower)) {
                        continue;
                    }
                    started = true;
                }
                std::vector<BlockItemT<K>> items;
                const auto &block = walker.getBlock();
                for (auto i = block.begin(); !i.isEnd(); ++i) {
                    items.push_back(*i);
                }
                for (auto i = items.rbegin(); i != items.rend(); ++i) {
                    if (range.contains(i->getKey())) {
                        keyed.push_back(i->m_value);
                    }
                }
            }
            if (!range.takesNulls(null_first)) {
                return keyed;
            }
            Addresses nulls(model.m_nulls.rbegin(), model.m_nulls.rend());
            Addresses result = null_first ? nulls : keyed;
            const Addresses &rest = null_first ? keyed : nulls;
            result.insert(result.end(), rest.begin(), rest.end());
            return result;
        }

        template <typename K> void runRangeModel(std::uint32_t seed, Memspace &ms, std::uint32_t max_block)
        {
            // Each round checks three things: the range iterator's multiset against the model, its
            // exact order against rangeOrder, and the query iterator. The query iterator must
            // yield the model's sorted multiset reversed.
            std::mt19937_64 rng(seed);
            const K span = 40;
            const test::IndexModel<K> model = randomModel<K>(rng, 150, span);
            Index<K> index(ms, max_block);
            model.fill(index.h);
            // More than three blocks make every round's walks cross several block boundaries.
            ASSERT_GT(test::RangeTreeHarness<K>::blockShape(index.h.tree()).size(), 3u);
            for (int round = 0; round < 120; ++round) {
                const KeyRange<K> range = randomRange<K>(rng, span);
                const bool null_first = rng() % 2 == 0;
                const Addresses expected = model.rangeMultiset(range, null_first);
                auto it = index.range(range, null_first);
                const Addresses got = test::walkBase(it);
                EXPECT_EQ(expected, test::sortedCopy(got)) << "seed " << seed << " round " << round;
                EXPECT_EQ(rangeOrder(index.h.tree(), model, range, null_first), got);
                auto q = index.query(range, null_first);
                Addresses descending(expected.rbegin(), expected.rend());
                EXPECT_EQ(descending, walk(q)) << "seed " << seed << " round " << round;
            }
        }

        TEST(RangeModelTest, RandomRangesAgreeWithAMultimap)
        {
            // Signed trees get blocks of 5, 6 and 7 items from the seed; unsigned ones use 5 with
            // seeds 11 to 13.
            for (std::uint32_t seed : {1u, 2u, 3u}) {
                test::UuidSpace space{PAGE, UUID};
                runRangeModel<I64>(seed, space.m_memspace, 4 + seed);
                test::UuidSpace uspace{PAGE, UUID};
                runRangeModel<U64>(seed + 10, uspace.m_memspace, 5);
            }
            // Against a std::multimap directly, on one tree.
            std::mt19937_64 rng(9);
            test::UuidSpace space{PAGE, UUID};
            const auto model = randomModel<I64>(rng, 200, 30);
            Index<I64> index(space.m_memspace, 6);
            model.fill(index.h);
            std::multimap<I64, std::uint64_t> map;
            for (const auto &[k, a] : model.m_items) {
                map.emplace(k, a);
            }
            for (int round = 0; round < 50; ++round) {
                // low falls in -35..34 and high up to 19 above it. Both bounds are set, so no
                // nulls join, and the multimap's lower_bound walk gives the inclusive slice.
                const I64 low = I64(rng() % 70) - 35;
                const I64 high = low + I64(rng() % 20);
                Addresses expected;
                for (auto it = map.lower_bound(low); it != map.end() && it->first <= high; ++it) {
                    expected.push_back(it->second);
                }
                auto it = index.range(Range(low, true, high, true), false);
                EXPECT_EQ(test::sortedCopy(expected), test::sortedCopy(test::walkBase(it)));
            }
        }

        // The slice of a key-ordered view must walk exactly as the block walked
        // with the range applied item by item: every step, join and limit,
        // in both directions and after beginTyped.
        template <typename K>
        void driveSliceAgainstBound(std::mt19937_64 &rng, typename RangeTree<K>::Block &block,
                                    const KeyRange<K> &range, const std::string &where)
        {
            // The key-sorted view is built by hand with KeyComp and then sliced, so the slice
            // iterator gets the in-range items to set against the bound iterator over the raw
            // block.
            std::vector<BlockItemT<K>> view;
            for (auto i = block.begin(); !i.isEnd(); ++i) {
                view.push_back(*i);
            }
            std::sort(view.begin(), view.end(), typename BlockItemT<K>::KeyComp());
            const auto items = BlockKeyViews<K>::slice(view, range);
            for (int direction : {-1, 1}) {
                std::unique_ptr<FT_Iterator> bound = std::make_unique<FT_BoundIterator<K>>(block, direction, range);
                std::unique_ptr<FT_Iterator> slice = std::make_unique<FT_SliceIterator<K>>(block, direction, items);
                // compareTo 0.0 means the two kinds count as equivalent before any step is taken.
                ASSERT_EQ(0.0, slice->compareTo(*bound)) << where;
                bool limited = false;
                for (int step = 0; step < 40; ++step) {
                    ASSERT_EQ(bound->isEnd(), slice->isEnd()) << where << " step " << step;
                    ASSERT_EQ(bound->getKey(), slice->getKey()) << where << " step " << step;
                    // Probe addresses in 0..329 cover the addresses the models use and run a
                    // little past them.
                    const UniqueAddress probe = UniqueAddress::fromValue(rng() % 330);
                    switch (rng() % 7) {
                    case 0: {
                        UniqueAddress a, b;
                        bound->next(&a);
                        slice->next(&b);
                        ASSERT_EQ(a, b) << where << " step " << step;
                        break;
                    }
                    case 1:
                        bound->stepForward();
                        slice->stepForward();
                        break;
                    case 2:
                        bound->stepBackward();
                        slice->stepBackward();
                        break;
                    case 3: {
                        const int dir = rng() % 2 == 0 ? 1 : -1;
                        ASSERT_EQ(bound->join(probe, dir), slice->join(probe, dir)) << where << " step " << step;
                        break;
                    }
                    case 4:
                        // limitBy is applied at most once per pair of iterators; the flag is
                        // cleared whenever beginTyped makes fresh ones.
                        if (!limited) {
                            limited = true;
                            ASSERT_EQ(bound->limitBy(probe), slice->limitBy(probe)) << where << " step " << step;
                        }
                        break;
                    case 5: {
                        const int dir = rng() % 2 == 0 ? 1 : -1;
                        bound = bound->beginTyped(dir);
                        slice = slice->beginTyped(dir);
                        limited = false;
                        break;
                    }
                    // Stop both, then restart them in the loop's own direction.
                    default:
                        bound->stop();
                        slice->stop();
                        bound = bound->beginTyped(direction);
                        slice = slice->beginTyped(direction);
                        limited = false;
                        break;
                    }
                }
            }
        }

        // Ranges read through key-ordered views of the blocks, against the plain
        // model, while the tree changes between walks (swaps that keep a block's
        // count too) and under small memory bounds.
        TEST(RangeModelTest, KeyOrderedViewsFollowChangesAndTheirBound)
        {
            // The view budget is read and set through static calls, so it is saved here and put
            // back at the end.
            const std::uint64_t saved_budget = BlockKeyViews<I64>::budget();
            for (std::uint32_t seed = 1; seed <= 6; ++seed) {
                std::mt19937_64 rng(seed);
                test::UuidSpace space{PAGE, UUID};
                test::IndexModel<I64> model = randomModel<I64>(rng, 150, I64(40));
                Index<I64> index(space.m_memspace, 5 + seed % 3);
                model.fill(index.h);
                for (int round = 0; round < 100; ++round) {
                    const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
                    // The default budget is drawn two times in five, otherwise 12, 3 or 0. Small
                    // budgets make some or every block too large to get a view.
                    const std::uint64_t budgets[] = {BlockKeyViews<I64>::DEFAULT_BUDGET,
                                                     BlockKeyViews<I64>::DEFAULT_BUDGET, 12, 3, 0};
                    BlockKeyViews<I64>::setBudget(budgets[rng() % 5]);
                    const int change = static_cast<int>(rng() % 4);
                    // Change 1 swaps one item for the same key at address plus one. Change 2
                    // toggles five random pairs, removing each one present and adding each one
                    // absent. Changes 0 and 3 leave the tree as it is.
                    if (change == 1 && !model.m_items.empty()) {
                        // Swap one item for another of the same block: the count stays.
                        auto at = model.m_items.begin();
                        std::advance(at, rng() % model.m_items.size());
                        const auto gone = *at;
                        model.m_items.erase(at);
                        std::pair<I64, std::uint64_t> fresh{gone.first, gone.second + 1};
                        model.m_items.insert(fresh);
                        index.h.remove(gone.first, gone.second);
                        index.h.add(fresh.first, fresh.second);
                        index.h.flush();
                    } else if (change == 2) {
                        for (int i = 0; i < 5; ++i) {
                            const I64 k = I64(rng() % 80) - 40;
                            const std::uint64_t a = 1 + rng() % 300;
                            if (model.m_items.erase({k, a}) != 0) {
                                index.h.remove(k, a);
                            } else {
                                model.m_items.insert({k, a});
                                index.h.add(k, a);
                            }
                            // A flush applies removes before adds: one change per flush.
                            index.h.flush();
                        }
                    }
                    {
                        // Before anything is read, the tree's stored items must equal the model
                        // exactly.
                        const auto stored = test::RangeTreeHarness<I64>::checkedItems(index.h.tree());
                        ASSERT_TRUE(model.m_items == stored) << where << " change " << change;
                    }
                    const KeyRange<I64> range = randomRange<I64>(rng, I64(40));
                    const bool null_first = rng() % 2 == 0;
                    const Addresses expected = model.rangeMultiset(range, null_first);
                    // Two fresh queries in a row must each agree with the model.
                    for (int again = 0; again < 2; ++again) {
                        auto q = index.query(range, null_first);
                        ASSERT_EQ(Addresses(expected.rbegin(), expected.rend()), walk(q)) << where;
                    }
                    auto &views = index.h.tree().views();
                    auto walker = index.h.tree().beginRange(true);
                    for (; !walker.isEnd(); walker.advance()) {
                        driveSliceAgainstBound<I64>(rng, walker.getBlock(), range, where);
                        // Whatever a view of this block costs, the bound holds after it.
                        const auto view = views.get(walker.getBlock(), space.m_memspace.getStateNum());
                        ASSERT_LE(views.itemCount(), BlockKeyViews<I64>::budget()) << where;
                        ASSERT_EQ(view != nullptr, walker.getBlock().size() <= BlockKeyViews<I64>::budget()) << where;
                    }
                }
            }
            BlockKeyViews<I64>::setBudget(saved_budget);
        }

        // Slices long enough for the radix sort: against filtering the view and
        // sorting in block order, with objects under several keys and addresses
        // that differ in low, middle and high bytes.
        TEST(RangeModelTest, LongSlicesComeInBlockOrder)
        {
            std::mt19937_64 rng(11);
            for (int round = 0; round < 30; ++round) {
                std::vector<BlockItemT<I64>> view;
                // 300 to 3299 items make long slices. Per round, addresses are either below 500,
                // below 500 with bits 40-41 set, or full 64-bit values.
                const std::size_t n = 300 + rng() % 3000;
                for (std::size_t i = 0; i < n; ++i) {
                    std::uint64_t address = rng() % 500;
                    if (round % 3 == 1) {
                        address |= (rng() % 4) << 40;
                    } else if (round % 3 == 2) {
                        address = rng();
                    }
                    view.emplace_back(I64(rng() % 200) - 100, UniqueAddress::fromValue(address));
                }
                std::sort(view.begin(), view.end(), BlockItemT<I64>::KeyComp());
                // unique drops repeated (key, address) pairs, so the view holds no duplicates.
                view.erase(std::unique(view.begin(), view.end()), view.end());
                // low falls in -110..9 and high in -10..109, each inclusive or not at random.
                const Range range(I64(rng() % 120) - 110, rng() % 2 == 0, I64(rng() % 120) - 10, rng() % 2 == 0);
                std::vector<BlockItemT<I64>> expected;
                for (const auto &item : view) {
                    if (range.contains(item.getKey())) {
                        expected.push_back(item);
                    }
                }
                // Expected is the view's in-range items re-sorted with CompT, the order the slice
                // must return.
                std::sort(expected.begin(), expected.end(), BlockItemT<I64>::CompT());
                const auto got = BlockKeyViews<I64>::slice(view, range);
                ASSERT_TRUE(expected == *got) << "round " << round << " size " << expected.size();
            }
        }

        // A query kept from before holds the tree object it was made with; a
        // change made through another object open on the same tree (same state,
        // same count of items) must still reach it.
        TEST(RangeModelTest, KeyOrderedViewsAreSharedByTreeObjectsOfOneTree)
        {
            test::UuidSpace space{PAGE, UUID};
            // Blocks of up to 64 items keep all five items in one block.
            Index<I64> index(space.m_memspace, 64);
            index.add({{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}});
            const Range range(2, true, 4, true);
            auto before = index.query(range, false);
            ASSERT_EQ((Addresses{40, 30, 20}), walk(before));
            // A second RangeTree object opened at the harness's tree address makes the change
            // without going through the harness.
            RangeTree<I64> other(mptr(space.m_memspace, index.h.address()));
            std::vector<BlockItemT<I64>> erase{BlockItemT<I64>(3, UniqueAddress::fromValue(30))};
            std::vector<BlockItemT<I64>> insert{BlockItemT<I64>(3, UniqueAddress::fromValue(35))};
            // One erase and one insert leave five items, with 35 in place of 30 under key 3.
            RangeTree<I64>::RangeIterator::bulkErase(other, erase.begin(), erase.end(), nullptr);
            RangeTree<I64>::RangeIterator::bulkInsert(other, insert.begin(), insert.end(), nullptr);
            auto after = index.query(range, false);
            // A new query through the harness's tree must see 35 where 30 was.
            EXPECT_EQ((Addresses{40, 35, 20}), walk(after));
        }

        template <typename K> void runSortModel(std::uint32_t seed, Memspace &ms)
        {
            std::mt19937_64 rng(seed);
            // Outer keys span 12 and inner keys span 6, so many objects share a key and the inner
            // sort has ties to break.
            const test::IndexModel<K> outer_model = randomModel<K>(rng, 120, K(12));
            const test::IndexModel<K> inner_model = randomModel<K>(rng, 120, K(6));
            Index<K> outer(ms, 5);
            Index<K> inner(ms, 4);
            outer_model.fill(outer.h);
            inner_model.fill(inner.h);
            for (int round = 0; round < 40; ++round) {
                const bool asc = rng() % 2 == 0, nf = rng() % 2 == 0;
                const bool inner_asc = rng() % 2 == 0, inner_nf = rng() % 2 == 0;
                std::set<std::uint64_t> query;
                // The query keeps about two in three addresses from 1..260, which covers every
                // model address (at most 240).
                for (std::uint64_t a = 1; a <= 260; ++a) {
                    if (rng() % 3 != 0) {
                        query.insert(a);
                    }
                }
                // Every fourth round sorts the whole index and odd rounds nest the inner sort.
                // When nested, the query, if any, goes to the inner sort and the outer one takes
                // none.
                const bool with_query = round % 4 != 0;
                const std::optional<std::set<std::uint64_t>> q =
                    with_query ? std::optional<std::set<std::uint64_t>>(query) : std::nullopt;
                const bool nested = round % 2 == 1;
                std::vector<test::SortLevel<K>> levels{{&outer_model, asc, nf}};
                if (nested) {
                    levels.push_back({&inner_model, inner_asc, inner_nf});
                }
                // sortModel builds the expected order from the model levels and the optional
                // query.
                const Addresses expected = test::sortModel(levels, 0, q);
                auto fixedQuery = [&] { return test::fixed(Addresses(query.begin(), query.end())); };
                std::unique_ptr<RT_SortIterator<K>> it;
                if (nested) {
                    auto inner_it =
                        with_query ? std::make_unique<RT_SortIterator<K>>(inner.handle, inner.tree(), fixedQuery(),
                                                                          inner_asc, inner_nf)
                                   : std::make_unique<RT_SortIterator<K>>(inner.handle, inner.tree(), inner_asc,
                                                                          inner_nf);
                    it = std::make_unique<RT_SortIterator<K>>(outer.handle, outer.tree(), asc, nf, std::move(inner_it));
                } else if (with_query) {
                    it = std::make_unique<RT_SortIterator<K>>(outer.handle, outer.tree(), fixedQuery(), asc, nf);
                } else {
                    it = std::make_unique<RT_SortIterator<K>>(outer.handle, outer.tree(), asc, nf);
                }
                EXPECT_EQ(expected, test::walkBase(*it))
                    << "seed " << seed << " round " << round << " asc " << asc << " nf " << nf << " nested " << nested;
                // beginSorted must replay the same order, nested levels included.
                EXPECT_EQ(expected, test::walkBase(*it->beginSorted()));
            }
        }

        TEST(SortModelTest, RandomSortsAgreeWithSortedPairs)
        {
            for (std::uint32_t seed : {21u, 22u, 23u}) {
                test::UuidSpace space{PAGE, UUID};
                runSortModel<I64>(seed, space.m_memspace);
                test::UuidSpace uspace{PAGE, UUID};
                runSortModel<U64>(seed + 100, uspace.m_memspace);
            }
        }

        // ---- on a data file, across commits and reopening ----

        class RangeOnFileTest : public test::MetaStackOnFileTest
        {
        protected:
            // The same stack, its memspace given a UUID.
            void SetUp() override
            {
                MetaStackOnFileTest::SetUp();
                withUUID();
            }
            // Builds a new memspace over the same prefix and meta with the UUID, in place of the
            // current one.
            void withUUID() { memspace = std::make_unique<Memspace>(prefix, meta, UUID); }
            void reopenWithUUID()
            {
                // Commit before reopening, so the reopened stack reads the filled tree.
                memspace->commit();
                reopen();
                withUUID();
            }
        };

        TEST_F(RangeOnFileTest, RangesAndSortsReadTheCommittedTreeAfterReopening)
        {
            std::mt19937_64 rng(77);
            test::IndexModel<I64> model = randomModel<I64>(rng, 3000, 500);
            AddressType tree_address = 0;
            AddressType record = 0;
            {
                // 3000 items at 64 per block must make more than ten blocks.
                Index<I64> index(*memspace, 64);
                model.fill(index.h);
                tree_address = index.h.address();
                record = index.handle.getAddress();
                ASSERT_GT(test::RangeTreeHarness<I64>::blockShape(index.h.tree()).size(), 10u);
                // The harness is closed inside the scope, before reopenWithUUID commits.
                index.h.close();
            }
            reopenWithUUID();
            // After reopening, the tree is opened from its saved address and the index record from
            // its own.
            auto tree = std::make_shared<RangeTree<I64>>(mptr(*memspace, tree_address));
            const IndexHandle handle(*memspace, record);
            for (int round = 0; round < 20; ++round) {
                const Range range = randomRange<I64>(rng, 500);
                const bool nf = rng() % 2 == 0;
                RT_FTIterator<I64> q(handle, tree, range, nf);
                const Addresses expected = model.rangeMultiset(range, nf);
                EXPECT_EQ(Addresses(expected.rbegin(), expected.rend()), walk(q));
                // The range iterator's order differs from the model's, so only its sorted multiset
                // is checked.
                RT_RangeIterator<I64> r(handle, 1, tree, false, nullptr, range, nf);
                EXPECT_EQ(expected, test::sortedCopy(test::walkBase(r)));
            }
            for (bool asc : {true, false}) {
                RT_SortIterator<I64> s(handle, tree, asc, false);
                // Whole-index sorts without a query must match sortModel in both directions, nulls
                // last.
                EXPECT_EQ(test::sortModel<I64>({{&model, asc, false}}, 0, std::nullopt), test::walkBase(s));
            }
        }

    }
}
