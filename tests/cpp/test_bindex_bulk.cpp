// The heap-fed bulk changes, predicate erase, floor search, backward steps and
// copy of the b-index.
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/range_tree/RangeTreeBlock.hpp"
#include "support/CountingAllocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace vln
{
    namespace
    {
        // A 9-byte item ordered by its value; the tag does not take part, so items
        // of one value are equal and cannot be told apart by the order.
        struct [[gnu::packed]] o_tagged
        {
            // Sets apart items of one value: the comparator never reads it, so tests give equal
            // items different tags to see which one the index stored or returned.
            std::uint8_t m_tag = 0;
            // The only field the order uses, so it alone decides whether an item counts as already
            // held when held items are skipped.
            std::uint64_t m_value = 0;
        };
        // Orders items by m_value alone, a strict weak order in which items differing only in tag
        // are equivalent.
        struct TaggedComp
        {
            bool operator()(const o_tagged &a, const o_tagged &b) const { return a.m_value < b.m_value; }
        };
        using Index = v_bindex<o_tagged, std::uint64_t, TaggedComp>;
        using Nodes = Index::Nodes;

        // Aggregate initialisation follows field order, tag before value; the tag defaults to 0,
        // so plain test items compare and look alike.
        o_tagged item(std::uint64_t value, std::uint8_t tag = 0) { return o_tagged{tag, value}; }

        // Keeps the given order and repeats, so a run can be unsorted or hold one value twice, as
        // the heap-fed calls accept.
        std::vector<o_tagged> items(std::vector<std::uint64_t> values)
        {
            std::vector<o_tagged> result;
            for (std::uint64_t v : values) {
                result.push_back(item(v));
            }
            return result;
        }
        // Half-open: range(0, 8) yields the eight values 0 to 7, which exactly fills one node of
        // capacity 8.
        std::vector<o_tagged> range(std::uint64_t from, std::uint64_t to)
        {
            std::vector<o_tagged> result;
            for (std::uint64_t v = from; v < to; ++v) {
                result.push_back(item(v));
            }
            return result;
        }

        // 12 + 9 * 8 = 84: node capacity 8.
        constexpr std::uint32_t NODE_SIZE_8 = 84;

        // Each test gets a fresh counting space, an index over it with node capacity 8, and a
        // callback that appends every reported value to reported in call order.
        class BIndexBulkTest : public ::testing::Test
        {
        protected:
            // Declared before ms and index because members are initialised in declaration order
            // and both rely on this space already existing.
            test::CountingSpace space{4096};
            Memspace &ms = space.m_memspace;
            Index index{ms, NODE_SIZE_8};
            std::vector<std::uint64_t> reported;
            // Passed as a pointer to the bulk calls; tests clear reported between calls whose
            // reports they check separately.
            Index::ItemCallbackT report = [this](const o_tagged &i) { reported.push_back(i.m_value); };

            // Snapshot of one node: its key, its block's capacity and its item values; the
            // defaulted == lets a test compare a whole node layout in one expectation.
            struct NodeView
            {
                std::uint64_t key;
                std::uint32_t capacity;
                std::vector<std::uint64_t> values;
                bool operator==(const NodeView &) const = default;
            };
            // Walks nodes left to right from leftmostNode, advancing with nextNode until the walk
            // reaches the head; it reads only the fixture's index, never another Index built
            // inside a test.
            std::vector<NodeView> nodes() const
            {
                std::vector<NodeView> result;
                for (Index::NodePtr node = index.leftmostNode(); !index.isHead(node); index.nextNode(node)) {
                    const Index::Block block = index.openBlock(node);
                    NodeView view{node->m_key.m_value, block.capacity(), {}};
                    for (const o_tagged *it = block.begin(); it != block.end(); ++it) {
                        view.values.push_back(it->m_value);
                    }
                    result.push_back(view);
                }
                return result;
            }
            // Item counts per node in node order, e.g. {4, 5} after an ascending split.
            std::vector<std::size_t> sizes() const
            {
                std::vector<std::size_t> result;
                for (const NodeView &n : nodes()) {
                    result.push_back(n.values.size());
                }
                return result;
            }
            // Reads through the item iterator rather than the node walk, so comparing it with
            // nodes() also checks that iteration crosses node boundaries.
            std::vector<std::uint64_t> values() const
            {
                std::vector<std::uint64_t> result;
                for (auto it = index.begin(); !it.isEnd(); ++it) {
                    result.push_back(it->m_value);
                }
                return result;
            }
            // Keys are first items, blocks non-empty and sorted, counts agree.
            void check() const
            {
                // Summed over every node's block and compared with size(), so a node whose count
                // drifts from its block shows up.
                std::uint64_t count = 0;
                // Starts at 0, so for these unsigned values the ordering check on the first node
                // always holds.
                std::uint64_t previous = 0;
                for (const NodeView &n : nodes()) {
                    // An ASSERT returns from check() only, stopping before front() is read on an
                    // empty block.
                    ASSERT_FALSE(n.values.empty());
                    EXPECT_EQ(n.key, n.values.front());
                    EXPECT_LE(n.values.size(), n.capacity);
                    EXPECT_TRUE(std::is_sorted(n.values.begin(), n.values.end()));
                    // Uses <=, not <, so an equal value may end one node and start the next.
                    EXPECT_LE(previous, n.values.front());
                    previous = n.values.back();
                    count += n.values.size();
                }
                EXPECT_EQ(count, index.size());
                // nodes() is walked again here; its length must match the index's own node
                // counter.
                EXPECT_EQ(nodes().size(), index.nodeCount());
            }
        };

        TEST_F(BIndexBulkTest, HeapFedInsertTakesAnyRunAndReportsWhatItStores)
        {
            // Into an empty index: a first node with a block of capacity 8.
            std::vector<o_tagged> run = items({5, 3, 9, 3, 1});
            // The third argument asks to skip values already held; the run is unsorted and holds 3
            // twice.
            auto counts = index.bulkInsert(run.begin(), run.end(), true, &report);
            // m_taken counts every item consumed from the run (5), m_inserted only stored ones:
            // the second 3 is skipped, giving 4.
            EXPECT_EQ(5u, counts.m_taken);
            EXPECT_EQ(4u, counts.m_inserted);
            // Reports arrive in ascending value order, not run order, and the repeated 3 is
            // reported once.
            EXPECT_EQ((std::vector<std::uint64_t>{1, 3, 5, 9}), reported);
            EXPECT_EQ((std::vector<NodeView>{{1, 8, {1, 3, 5, 9}}}), nodes());
            // Held items are skipped; without skipping every item goes in.
            reported.clear();
            run = items({9, 4});
            // 9 is already held and skipped; only 4 is stored and reported.
            EXPECT_EQ(1u, index.bulkInsert(run.begin(), run.end(), true, &report).m_inserted);
            EXPECT_EQ((std::vector<std::uint64_t>{4}), reported);
            run = items({9});
            // With skipping off and no callback, the second 9 is stored beside the first.
            EXPECT_EQ(1u, index.bulkInsert(run.begin(), run.end(), false).m_inserted);
            EXPECT_EQ((std::vector<std::uint64_t>{1, 3, 4, 5, 9, 9}), values());
            // An item below every key lowers the first node's key.
            run = items({0});
            // 0 lies below the first node's key 1, so it goes into the first node and the key must
            // follow it down.
            index.bulkInsert(run.begin(), run.end(), true);
            EXPECT_EQ(0u, nodes().front().key);
            // An empty run changes nothing.
            run.clear();
            // An empty run takes nothing and reports nothing; the size stays at the 7 items stored
            // so far (1, 3, 4, 5, 9, 9 and 0).
            counts = index.bulkInsert(run.begin(), run.end(), true, &report);
            EXPECT_EQ(0u, counts.m_taken);
            EXPECT_EQ(7u, index.size());
            // check() also confirms the first node's key now equals its first item 0.
            check();
        }

        TEST_F(BIndexBulkTest, AFullNodeSplitsAtItsMiddleOrItsLastFourItems)
        {
            // Ascending appends to a full last node: its last 4 items move.
            std::vector<o_tagged> run = range(0, 8);
            // Eight ascending values fill one node exactly to capacity 8.
            index.bulkInsert(run.begin(), run.end(), true);
            run = items({8});
            // 8 no longer fits: the last four items 4 to 7 move to a new node and 8 joins them,
            // giving sizes {4, 5} and a second key of 4.
            index.bulkInsert(run.begin(), run.end(), true);
            EXPECT_EQ((std::vector<std::size_t>{4, 5}), sizes());
            EXPECT_EQ(4u, nodes()[1].key);
            // A full node that is not the last splits in the middle: items from
            // count / 2 move, and the walk stays on the half the item belongs to.
            Index full(ms, NODE_SIZE_8);
            run.clear();
            // Sixteen values 0, 10, ... 150, which form two full nodes, {0..70} and {80..150}.
            for (std::uint64_t v = 0; v < 16; ++v) {
                run.push_back(item(v * 10));
            }
            // The two-argument overload with raw pointers, given an already sorted run.
            full.bulkInsert(run.data(), run.data() + run.size());
            std::vector<o_tagged> one = items({35});
            // 35 falls in the full first node, which is not last: items from index 8 / 2 = 4 (40,
            // 50, 60, 70) move to a new node keyed 40, and 35 stays with 0 to 30, giving sizes 5
            // and 4.
            full.bulkInsert(one.begin(), one.end(), true);
            // Lists (key, size) per node of full, since nodes() reads only the fixture's index.
            auto shape = [&full] {
                std::vector<std::pair<std::uint64_t, std::uint32_t>> result;
                for (auto node = full.leftmostNode(); !full.isHead(node); full.nextNode(node)) {
                    result.emplace_back(node->m_key.m_value, full.openBlock(node).size());
                }
                return result;
            };
            using Shape = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
            EXPECT_EQ((Shape{{0, 5}, {40, 4}, {80, 8}}), shape());
            // The full last node gives away its last 4 items; the item goes with them.
            one = items({155});
            // 155 is above every item, so the last node {80..150} hands 120 to 150 to a new node
            // and 155 joins them: {80, 4} and {120, 5}.
            full.bulkInsert(one.begin(), one.end(), true);
            EXPECT_EQ((Shape{{0, 5}, {40, 4}, {80, 4}, {120, 5}}), shape());
            // The 16 first values plus 35 and 155.
            EXPECT_EQ(18u, full.size());
            // Checks the fixture's index, which holds 0 to 8 here, not full.
            check();
        }

        TEST_F(BIndexBulkTest, ABlockIndexInsertMovesTheEntriesAfterTheMiddleOrItsLastThree)
        {
            using Entry = BlockEntry<std::int64_t>;
            using EntryIndex = v_bindex<Entry, AddressType, Entry::Comp>;
            // 12 + 24 * 8 = 204: 8 entries per node.
            EntryIndex entries(ms, 204);
            // Eight single inserts with ascending keys 0 to 7, every entry built on the same
            // address value.
            for (std::int64_t k = 0; k < 8; ++k) {
                entries.insert(Entry(BlockItemT<std::int64_t>(k, UniqueAddress::fromValue(1)), 0));
            }
            std::vector<std::uint32_t> node_sizes;
            for (auto node = entries.leftmostNode(); !entries.isHead(node); entries.nextNode(node)) {
                node_sizes.push_back(entries.openBlock(node).size());
            }
            // The sizes 5 and 3 show that three entries, not four, ended up in the second node for
            // this entry type.
            EXPECT_EQ((std::vector<std::uint32_t>{5, 3}), node_sizes);
        }

        TEST_F(BIndexBulkTest, InseparableItemsOverflowANodeOneAtATime)
        {
            // 12 + 9 * 4 = 48: 4 items per node, all of one value.
            Index small(ms, 48);
            std::vector<o_tagged> run;
            // Four items of value 5, told apart only by tags 1 to 4, fill a node of capacity 4.
            for (std::uint8_t t = 1; t <= 4; ++t) {
                run.push_back(item(5, t));
            }
            small.bulkInsert(run.begin(), run.end(), false);
            for (std::uint8_t t = 5; t <= 6; ++t) {
                std::vector<o_tagged> one{item(5, t)};
                // Each further equal item is still stored; with skipping off nothing counts as
                // held.
                EXPECT_EQ(1u, small.bulkInsert(one.begin(), one.end(), false).m_inserted);
            }
            // Still one node: equal items are not split apart, so the block grows instead.
            EXPECT_EQ(1u, small.nodeCount());
            const Index::Block block = small.openBlock(small.leftmostNode());
            EXPECT_EQ(6u, block.size());
            // The block has grown past the node capacity of 4, to 8, to hold the six items.
            EXPECT_EQ(8u, block.capacity());
            EXPECT_EQ(6u, small.size());
            // Two more in one run: still one node, every item kept.
            run = {item(5, 7), item(5, 8)};
            // Both items go into the same grown block, bringing it to 8.
            small.bulkInsert(run.begin(), run.end(), false);
            EXPECT_EQ(8u, small.openBlock(small.leftmostNode()).size());
            // A node of capacity 1 cannot be split either.
            Index single(ms, 21);
            // 12 + 9 = 21 bytes leaves room for a single item per node.
            ASSERT_EQ(1u, single.getNodeCapacity());
            run = items({1, 2, 3});
            // Three distinct values into nodes of capacity 1: all three must be kept and iterate
            // in order.
            single.bulkInsert(run.begin(), run.end(), true);
            EXPECT_EQ(3u, single.size());
            std::vector<std::uint64_t> seen;
            for (auto it = single.begin(); !it.isEnd(); ++it) {
                seen.push_back(it->m_value);
            }
            EXPECT_EQ((std::vector<std::uint64_t>{1, 2, 3}), seen);
        }

        TEST_F(BIndexBulkTest, HeapFedEraseSweepsEachNodeOnceAndMerges)
        {
            std::vector<o_tagged> run = range(0, 24);
            index.bulkInsert(run.data(), run.data() + run.size());
            // 24 ascending values into capacity 8 give three full nodes: 0 to 7, 8 to 15, 16 to
            // 23.
            ASSERT_EQ((std::vector<std::size_t>{8, 8, 8}), sizes());
            // The same item twice, absent items and items below every key: one report.
            run = items({3, 3, 100, 1000});
            // Only one 3 is held, so the repeat finds nothing, and 100 and 1000 are absent; the
            // return counts removed items.
            EXPECT_EQ(1u, index.bulkErase(run.begin(), run.end(), &report));
            EXPECT_EQ((std::vector<std::uint64_t>{3}), reported);
            // A node's first item gone raises its key; its successor merges when it fits.
            run = items({8, 9, 10, 11, 12});
            // 3 went earlier, so the first node holds 7; the second loses 8 to 12, keeps 13 to 15
            // and its key rises to 13; 3 + 8 exceeds 8, so no merge.
            EXPECT_EQ(5u, index.bulkErase(run.begin(), run.end()));
            EXPECT_EQ((std::vector<std::size_t>{7, 3, 8}), sizes());
            EXPECT_EQ(13u, nodes()[1].key);
            run = items({0, 1, 2, 4, 5});
            // The first node keeps only 6 and 7 and its key rises to 6; the 3 items of the next
            // node then fit and merge in (5), while 5 + 8 is too many for a second merge.
            index.bulkErase(run.begin(), run.end());
            EXPECT_EQ((std::vector<std::size_t>{5, 8}), sizes());
            EXPECT_EQ(6u, nodes()[0].key);
            // Every item of a node gone removes the node; all gone leaves no node.
            run = range(16, 24);
            // All of 16 to 23 go, so the third node is removed rather than left empty.
            index.bulkErase(run.begin(), run.end());
            EXPECT_EQ(1u, index.nodeCount());
            run = range(0, 16);
            // Only 6, 7 and 13 to 15 were still held, so 5 of the 16 values are removed.
            EXPECT_EQ(5u, index.bulkErase(run.begin(), run.end()));
            EXPECT_EQ(0u, index.nodeCount());
            EXPECT_EQ(0u, index.size());
            EXPECT_TRUE(index.empty());
        }

        TEST_F(BIndexBulkTest, ABlockInModeOneShrinksAfterEveryErase)
        {
            // 12 + 9 * 64: node capacity 64; two full nodes, so that only the mode asks
            // for shrinking and no merge follows. The first block is replaced by one in
            // mode 1 holding `count` items at capacity 64.
            for (const auto &[count, expected] : {std::pair{10u, 16u}, std::pair{5u, 64u}}) {
                // Node capacity 64 and 128 values give two full nodes.
                Index wide(ms, 12 + 9 * 64);
                std::vector<o_tagged> run = range(0, 128);
                wide.bulkInsert(run.data(), run.data() + run.size());
                Index::NodePtr first = wide.leftmostNode();
                Index::Block old_block = wide.openBlock(first);
                // The first count items of the first node, in order.
                std::vector<o_tagged> kept(old_block.begin(), old_block.begin() + count);
                // A block over copies of those items with capacity 64 and flags 1, the mode under
                // test.
                Index::Block mode1(ms, kept.data(), kept.data() + kept.size(), 64, 1);
                // The node is pointed at the new block before the old one is released, so it never
                // refers to a released block.
                wide.setBlockAddress(first, mode1);
                old_block.release();
                // Erasing the last kept item leaves count - 1 items.
                std::vector<o_tagged> one{kept.back()};
                EXPECT_EQ(1u, wide.bulkErase(one.begin(), one.end()));
                const Index::Block after = wide.openBlock(wide.leftmostNode());
                EXPECT_EQ(count - 1, after.size());
                // With 9 items left the block is expected at capacity 16; with 4 left it stays at
                // 64.
                EXPECT_EQ(expected, after.capacity()) << count - 1 << " items";
                // The reallocated block keeps mode 1.
                EXPECT_EQ(1u, after.flags());
                // No merge: 9 or 4 items plus the full 64 of the next node exceed capacity.
                EXPECT_EQ(2u, wide.nodeCount());
            }
        }

        TEST_F(BIndexBulkTest, PredicateEraseReportsEachItemAndCompacts)
        {
            std::vector<o_tagged> run = range(0, 40);
            // 40 values fill five nodes of 8.
            index.bulkInsert(run.data(), run.data() + run.size());
            ASSERT_EQ(5u, index.nodeCount());
            // Everything from 12 to 27 and every third item: emptied nodes go, neighbours merge.
            const auto removed = index.eraseIf(
                [](const o_tagged &i) { return (i.m_value >= 12 && i.m_value < 28) || i.m_value % 3 == 0; }, &report);
            // Splits 0 to 39 by the same predicate, both lists in ascending order.
            std::vector<std::uint64_t> expected;
            std::vector<std::uint64_t> left;
            for (std::uint64_t v = 0; v < 40; ++v) {
                ((v >= 12 && v < 28) || v % 3 == 0 ? expected : left).push_back(v);
            }
            // eraseIf returns how many items it removed and reports them in ascending order, so
            // reported must equal expected exactly.
            EXPECT_EQ(expected.size(), removed);
            EXPECT_EQ(expected, reported);
            EXPECT_EQ(left, values());
            check();
            // Left 5, 3, 0, 3, 5: the empty node goes, then 3 merges into 5 twice.
            EXPECT_EQ((std::vector<std::size_t>{8, 8}), sizes());
            // Nothing selected: nothing changes.
            reported.clear();
            // A predicate that selects nothing returns 0 and never calls the callback.
            EXPECT_EQ(0u, index.eraseIf([](const o_tagged &) { return false; }, &report));
            EXPECT_TRUE(reported.empty());
        }

        TEST_F(BIndexBulkTest, TheNodeTreeIsRebuiltWhenItShrinksBelowTheHeightOfItsLargestCount)
        {
            std::vector<o_tagged> run = range(0, 800);
            // 800 values give 100 full nodes.
            index.bulkInsert(run.data(), run.data() + run.size());
            ASSERT_EQ(100u, index.nodeCount());
            // Read through the head with the index's counter type; right after the build it equals
            // the node count.
            EXPECT_EQ(100u, Nodes::largestNodeCount<Index::Counters>(index.getHead()));
            // Take 89 whole nodes away (every node but the first eleven): h(100) = 13.
            run = range(88, 800);
            // Removes 88 to 799, that is nodes 11 to 99, each emptied and removed.
            index.bulkErase(run.begin(), run.end());
            // The rebuild came when 12 nodes were left (12 < h(100) = 13) and reset the
            // largest count to 12; at 11 nothing more (11 >= h(12) = 7).
            EXPECT_EQ(11u, index.nodeCount());
            EXPECT_EQ(12u, Nodes::largestNodeCount<Index::Counters>(index.getHead()));
            // The 88 values 0 to 87 remain.
            EXPECT_EQ(range(0, 88).size(), values().size());
            check();
        }

        TEST_F(BIndexBulkTest, FloorSearchAndBackwardSteps)
        {
            std::vector<o_tagged> run;
            // Twenty values 10, 20 ... 200, more than two nodes' worth.
            for (std::uint64_t v = 10; v <= 200; v += 10) {
                run.push_back(item(v));
            }
            index.bulkInsert(run.begin(), run.end(), true);
            ASSERT_GT(index.nodeCount(), 2u);
            struct Case
            {
                std::uint64_t key;
                std::uint64_t found;
            };
            // An exact hit returns itself, a value between two items returns the lower one, and
            // 1000, above all, returns the last item 200.
            for (const Case &c : {Case{10, 10}, Case{15, 10}, Case{80, 80}, Case{85, 80}, Case{90, 90}, Case{1000, 200}}) {
                auto at = index.floor(item(c.key));
                ASSERT_FALSE(at.isEnd()) << c.key;
                EXPECT_EQ(c.found, at->m_value) << c.key;
            }
            // 5 is below every item, so there is no floor and the cursor is the end.
            EXPECT_TRUE(index.floor(item(5)).isEnd());
            // Cursor equality: the same item, or two ends.
            EXPECT_TRUE(index.floor(item(85)) == index.find(item(80)));
            EXPECT_FALSE(index.floor(item(85)) == index.find(item(90)));
            EXPECT_TRUE(index.end() == index.floor(item(5)));
            // Backward from the end over every node to the first item, then the end.
            auto it = index.end();
            std::vector<std::uint64_t> backwards;
            for (--it; !it.isEnd(); --it) {
                backwards.push_back(it->m_value);
            }
            std::vector<std::uint64_t> forwards = values();
            std::reverse(forwards.begin(), forwards.end());
            // The backward walk must be the forward walk reversed, so no item is skipped at node
            // boundaries.
            EXPECT_EQ(forwards, backwards);
            // A node key below its first item: the floor between them is in the node before.
            Index::NodePtr second = index.leftmostNode();
            index.nextNode(second);
            const std::uint64_t second_first = second->m_key.m_value;
            // modify() writes the node record; the key is set 5 below the second node's first
            // item, which stays stored there.
            second.modify().m_key = item(second_first - 5);
            // The probe, 2 below the first item, reaches the second node by key but finds no item
            // there at or below it; e.g. with first item 50, key 45 and probe 48, the floor is 40,
            // the last item of the node before.
            auto between = index.floor(item(second_first - 2));
            ASSERT_FALSE(between.isEnd());
            EXPECT_EQ(second_first - 10, between->m_value);
            // An empty index: stepping back from the end stays at the end.
            Index none(ms, NODE_SIZE_8);
            auto e = none.end();
            // An empty index has no item to step back to, so the cursor stays at the end.
            --e;
            EXPECT_TRUE(e.isEnd());
        }

        TEST_F(BIndexBulkTest, OverwriteKeepsTheNodeKeyAtOrBelowTheFirstItem)
        {
            std::vector<o_tagged> run = range(10, 30);
            index.bulkInsert(run.begin(), run.end(), true);
            auto at = index.find(item(10));
            // Value 4 lies below the node key 10; the key must drop to 4 so it stays at or below
            // the first item.
            index.overwrite(at, item(4, 7));
            EXPECT_EQ(4u, nodes().front().key);
            // The tag shows that the stored item is the new one.
            EXPECT_EQ(7, index.begin()->m_tag);
            auto mid = index.find(item(15));
            // Same value, new tag: the position is kept and only the stored item changes.
            index.overwrite(mid, item(15, 9));
            o_tagged probe = item(15);
            // findOne fills probe with the stored item, so its tag is the overwritten 9.
            ASSERT_TRUE(index.findOne(probe));
            EXPECT_EQ(9, probe.m_tag);
            check();
        }

        TEST_F(BIndexBulkTest, ACopyHoldsTheSameNodesInItsOwnRecords)
        {
            std::vector<o_tagged> run = range(0, 30);
            index.bulkInsert(run.begin(), run.end(), true);
            test::CountingSpace other{4096};
            // An allocation made first, so the other space is not in a fresh state when the copy
            // is built.
            other.m_memspace.alloc(100);
            // The lambda maps each item before it is stored in the copy; here it sets every tag to
            // 1.
            const Index copy = Index::copyOf(other.m_memspace, index,
                                             [](const o_tagged &i) { return item(i.m_value, 1); });
            EXPECT_EQ(index.size(), copy.size());
            EXPECT_EQ(index.nodeCount(), copy.nodeCount());
            std::vector<std::uint64_t> copied;
            for (auto it = copy.begin(); !it.isEnd(); ++it) {
                copied.push_back(it->m_value);
                EXPECT_EQ(1, it->m_tag);
            }
            // Same values in the same order, so the copy kept the source's sequence.
            EXPECT_EQ(values(), copied);
            for (auto node = copy.leftmostNode(); !copy.isHead(node); copy.nextNode(node)) {
                // Each node record and its block are allocations of the other space.
                EXPECT_TRUE(other.m_allocator->isAllocated(node.getAddress()));
                EXPECT_TRUE(other.m_allocator->isAllocated(node->m_block));
            }
        }

        // Random runs against std::multiset (every item goes in) and std::set
        // (held items skipped), erasing random runs with repeats and absent items.
        TEST_F(BIndexBulkTest, AgreesWithSetModelsUnderRandomRuns)
        {
            // Runs once without skipping, against a multiset, and once with, where the model never
            // holds a value twice.
            for (const bool skip : {false, true}) {
                Index tested(ms, NODE_SIZE_8);
                std::multiset<std::uint64_t> model;
                // Fixed seeds keep each mode's sequence repeatable.
                std::mt19937_64 rng(skip ? 7 : 8);
                for (int round = 0; round < 300; ++round) {
                    std::vector<o_tagged> run;
                    // Run length 0 to 29, so empty runs are tried too.
                    const int n = int(rng() % 30);
                    // Values lie below a span of 1 to 300; small spans give many repeats within
                    // one run.
                    const std::uint64_t span = 1 + rng() % 300;
                    for (int i = 0; i < n; ++i) {
                        run.push_back(item(rng() % span));
                    }
                    std::vector<std::uint64_t> seen;
                    Index::ItemCallbackT on = [&](const o_tagged &i) { seen.push_back(i.m_value); };
                    std::vector<std::uint64_t> expected;
                    // About two rounds in three insert, the rest erase.
                    if (rng() % 3 != 0) {
                        std::set<std::uint64_t> distinct;
                        for (const o_tagged &i : run) {
                            // Without skipping every item is expected; with skipping only a value
                            // absent from the model and first of its kind in this run.
                            if (!skip) {
                                expected.push_back(i.m_value);
                            } else if (!model.count(i.m_value) && distinct.insert(i.m_value).second) {
                                expected.push_back(i.m_value);
                            }
                        }
                        // The model is updated only after expected is built, so the checks above
                        // saw the model as it was before the run.
                        for (std::uint64_t v : expected) {
                            model.insert(v);
                        }
                        tested.bulkInsert(run.begin(), run.end(), skip, &on);
                    } else {
                        std::multiset<std::uint64_t> wanted;
                        for (const o_tagged &i : run) {
                            wanted.insert(i.m_value);
                        }
                        // upper_bound moves on to the next distinct value.
                        for (auto v = wanted.begin(); v != wanted.end(); v = wanted.upper_bound(*v)) {
                            // A value is removed as often as the run names it, but no more often
                            // than it is held: a run {4, 4, 4} against two held 4s removes two.
                            const std::size_t take = std::min(wanted.count(*v), model.count(*v));
                            for (std::size_t t = 0; t < take; ++t) {
                                expected.push_back(*v);
                                model.erase(model.find(*v));
                            }
                        }
                        // Erase takes no skip flag; each repeat in the run removes one more copy.
                        tested.bulkErase(run.begin(), run.end(), &on);
                    }
                    // Both sides are sorted, so only which values were reported is compared, not
                    // their order.
                    std::sort(expected.begin(), expected.end());
                    std::sort(seen.begin(), seen.end());
                    ASSERT_EQ(expected, seen) << "round " << round;
                    std::vector<std::uint64_t> stored;
                    for (auto it = tested.begin(); !it.isEnd(); ++it) {
                        stored.push_back(it->m_value);
                    }
                    // Iteration must give the model's values in sorted order, duplicates included.
                    ASSERT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), stored) << "round " << round;
                    ASSERT_EQ(model.size(), tested.size());
                }
            }
        }

    }
}
