/*
 * Tests v_sgtree, a scapegoat tree whose nodes each hold a heap-ordered array of fixed-size packed
 * items, against hand-computed byte layouts and against std::multiset. The head record is 50
 * bytes: root, leftmost and rightmost words at offsets 0, 8 and 16, the node size as a u16 at 24,
 * and three u64 counters at 26, 34 and 42; the first node lives in the head's own allocation at
 * offset 50. Inside a node the smallest item sits at position 0 and each item is not less than the
 * one at (p - 1) / 2; across nodes, each node's first item is not below any item of the node
 * before. The fixture builds the tree on a DRAM space whose page size is the node size, so pages
 * in use can be matched against nodes, and checkStructure rechecks heap rule, node order and
 * counters.
 */
#include "core/collections/SGB_Tree/SGB_TreeBase.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
#pragma pack(push, 1)
        // Ordered by key, then tag; the first field is the key.
        struct o_item
        {
            // Packed to 12 bytes with no padding; node capacities below are free bytes divided by
            // 12.
            std::uint32_t m_key = 0;
            std::uint32_t m_tag = 0;
            std::uint32_t m_extra = 0;

            // By value: the fields are unaligned, references to them are not allowed.
            std::uint32_t key() const { return m_key; }
            std::uint32_t tag() const { return m_tag; }
            std::uint32_t extra() const { return m_extra; }

            o_item() = default;
            o_item(std::uint32_t key, std::uint32_t tag = 0, std::uint32_t extra = 0)
                : m_key(key), m_tag(tag), m_extra(extra)
            {
            }
        };

        // A slab's free capacity: largest capacity first, then by slab id.
        struct o_capacity
        {
            std::uint32_t m_capacity;
            // Never compared: CapacityComp and CapacityEqual read only capacity and slab id.
            std::uint32_t m_lost;
            std::uint32_t m_slab_id;

            std::uint32_t capacity() const { return m_capacity; }
            std::uint32_t slabId() const { return m_slab_id; }
        };
#pragma pack(pop)

        // Orders by key, then tag; m_extra takes no part, so changing it leaves an item's place in
        // the order unchanged.
        struct ItemComp
        {
            bool operator()(const o_item &a, const o_item &b) const
            {
                return a.m_key != b.m_key ? a.m_key < b.m_key : a.m_tag < b.m_tag;
            }
        };
        // Same two fields for find and erase: an item with a different m_extra still matches.
        struct ItemEqual
        {
            bool operator()(const o_item &a, const o_item &b) const { return a.m_key == b.m_key && a.m_tag == b.m_tag; }
        };
        struct CapacityComp
        {
            bool operator()(const o_capacity &a, const o_capacity &b) const
            {
                // Larger capacity first, then lower slab id: {600, id 3} precedes {300, id 1},
                // which precedes {300, id 4}.
                return a.m_capacity != b.m_capacity ? a.m_capacity > b.m_capacity : a.m_slab_id < b.m_slab_id;
            }
        };
        struct CapacityEqual
        {
            bool operator()(const o_capacity &a, const o_capacity &b) const
            {
                return a.m_capacity == b.m_capacity && a.m_slab_id == b.m_slab_id;
            }
        };

        using Tree = v_sgtree<o_item, ItemComp, ItemEqual>;
        using CapacityTree = v_sgtree<o_capacity, CapacityComp, CapacityEqual>;
        using Key = std::pair<std::uint32_t, std::uint32_t>;

        // Key and tag as a pair, the form the multiset model stores; pairs sort in the same order
        // as ItemComp.
        Key keyOf(const o_item &item) { return {item.key(), item.tag()}; }

        // memcpy reads a value at any byte offset; the head's u64 fields at 26, 34 and 42 are not
        // 8-byte aligned.
        template <typename T> T readAt(const std::byte *bytes, std::size_t offset)
        {
            T value;
            std::memcpy(&value, bytes + offset, sizeof(T));
            return value;
        }

        // The first place where two sequences differ, for readable failures.
        std::string firstDifference(const std::vector<Key> &want, const std::vector<Key> &got)
        {
            // Skips the common prefix; an empty result means equal sequences, which the assertions
            // compare with "".
            std::size_t i = 0;
            while (i < want.size() && i < got.size() && want[i] == got[i]) {
                ++i;
            }
            if (i == want.size() && i == got.size()) {
                return "";
            }
            std::ostringstream out;
            // Reports the index and both lengths, then whichever elements exist, so a length-only
            // mismatch still reads clearly.
            out << "at " << i << " of " << want.size() << "/" << got.size() << ": ";
            if (i < want.size()) {
                out << "want " << want[i].first << "/" << want[i].second << " ";
            }
            if (i < got.size()) {
                out << "got " << got[i].first << "/" << got[i].second;
            }
            return out.str();
        }

        // The space and the tree sit in optionals so makeSpace and reopen can replace them in the
        // order they need.
        class SGTreeTest : public ::testing::Test
        {
        protected:
            // The page size is the node size, as the allocators use it.
            void makeSpace(std::uint16_t page_size)
            {
                // Capacities follow from this size: (size - 28) / 12 items per node and (size - 50
                // - 28) / 12 in the first node inside the head, e.g. 19 and 14 for 256.
                node_size = page_size;
                // The old tree is dropped before the space it was built on is replaced.
                tree.reset();
                space.emplace(DRAMSpace::create(page_size));
                tree.emplace(new_instance, *space, node_size);
            }
            void SetUp() override { makeSpace(4096); }

            // Counted by the space's allocator: one page per node, except the first node, which
            // shares the head's page.
            std::uint64_t pagesInUse() { return DRAMSpace::getAllocator(*space).getAllocatedCount(); }
            const std::byte *headBytes() const { return tree->getHead().getData(); }

            void reopen()
            {
                // The new object is opened at the same head address and node size, so whatever it
                // finds afterwards comes from the space, not from the old object.
                const AddressType address = tree->getAddress();
                tree.reset();
                tree.emplace(*space, address, node_size);
            }

            std::vector<o_item> sorted() const
            {
                std::vector<o_item> result;
                for (auto it = tree->begin(); it != tree->end(); ++it) {
                    result.push_back(*it);
                }
                return result;
            }

            std::vector<Key> sortedKeys() const
            {
                std::vector<Key> result;
                for (const o_item &item : sorted()) {
                    result.push_back(keyOf(item));
                }
                return result;
            }

            // Heap rule in every node, order between nodes, and the head's counters.
            void checkStructure()
            {
                // Index 0 is the head itself (the loop starts at 1 and the node count is size -
                // 1); the rest are the nodes in order.
                std::vector<AddressType> nodes = tree->getNodeAddresses();
                std::uint64_t items = 0;
                std::optional<o_item> previous_first;
                std::optional<o_item> previous_greatest;
                ItemComp less;
                for (std::size_t i = 1; i < nodes.size(); ++i) {
                    Tree::NodePtr node(*space, nodes[i], tree->getHead().getLayout());
                    // ASSERTs here return only from this helper; callers check HasFailure where
                    // they must stop.
                    const std::size_t count = Tree::countOf(node);
                    ASSERT_GT(count, 0u) << "a linked node is never empty";
                    // Heap rule: for p = 4 the parent slot is (4 - 1) / 2 = 1, and the item at 4
                    // must not be less than it.
                    for (std::size_t p = 1; p < count; ++p) {
                        ASSERT_FALSE(less(Tree::itemAt(node, p), Tree::itemAt(node, (p - 1) / 2)))
                            << "heap rule broken at position " << p;
                    }
                    const o_item first = Tree::firstItem(node);
                    // In a heap the largest item can be at any leaf, so greatestPosition locates
                    // its slot.
                    const o_item greatest = Tree::itemAt(node, tree->greatestPosition(node));
                    // This node's first item must be not less than the previous node's first and
                    // greatest items, so equal items may straddle a boundary but none may be out
                    // of order.
                    if (previous_first) {
                        ASSERT_FALSE(less(first, *previous_first));
                        ASSERT_FALSE(less(first, *previous_greatest)) << "an earlier node holds an item above this node's first";
                    }
                    previous_first = first;
                    previous_greatest = greatest;
                    items += count;
                }
                // The head's counters must agree with the node walk; the largest node count is
                // never below the current one.
                EXPECT_EQ(items, tree->size());
                EXPECT_EQ(nodes.size() - 1, tree->getNodeCount());
                EXPECT_GE(tree->getLargestNodeCount(), tree->getNodeCount());
            }

            std::uint16_t node_size = 0;
            std::optional<Memspace> space;
            std::optional<Tree> tree;
        };

        TEST_F(SGTreeTest, NewTreeHeadAndSearchesOfNothing)
        {
            // A new tree: zero root, both anchors at the head's own address, node size 4096, zero
            // counters and one page in use.
            const std::uint64_t self = tree->getAddress();
            EXPECT_EQ(0u, readAt<std::uint64_t>(headBytes(), 0));
            EXPECT_EQ(self, readAt<std::uint64_t>(headBytes(), 8));
            EXPECT_EQ(self, readAt<std::uint64_t>(headBytes(), 16));
            EXPECT_EQ(4096u, readAt<std::uint16_t>(headBytes(), 24));
            // The three u64 counters, ending the 50-byte head.
            for (std::size_t offset : {26u, 34u, 42u}) {
                EXPECT_EQ(0u, readAt<std::uint64_t>(headBytes(), offset)) << "counter at " << offset;
            }
            EXPECT_TRUE(tree->empty());
            EXPECT_FALSE(tree->find(o_item(1)));
            EXPECT_FALSE(tree->lower_bound(o_item(1)));
            EXPECT_FALSE(tree->lower_equal_bound(o_item(1)));
            EXPECT_FALSE(tree->lower_equal_window(o_item(1)).m_found);
            EXPECT_FALSE(tree->greatest());
            // erase returns a pair whose first says whether anything was removed.
            EXPECT_FALSE(tree->erase(o_item(1)).first);
            EXPECT_TRUE(tree->begin().isEnd());
            EXPECT_EQ(1u, pagesInUse());
        }

        TEST_F(SGTreeTest, FirstNodeLivesInTheHeadsAllocation)
        {
            auto it = tree->insert(o_item(5));
            // The first node starts right after the 50-byte head, in the same page.
            const std::uint64_t first = tree->getAddress() + 50;
            EXPECT_EQ(first, it.m_node.getAddress());
            EXPECT_EQ(first, readAt<std::uint64_t>(headBytes(), 0));
            EXPECT_EQ(first, readAt<std::uint64_t>(headBytes(), 8));
            EXPECT_EQ(first, readAt<std::uint64_t>(headBytes(), 16));
            // Its node size is what is left of the page: 4096 - 50 = 4046.
            EXPECT_EQ(4096u - 50u, readAt<std::uint16_t>(it.m_node.getData(), 24));
            // The node's word at offset 0 is its parent, the head.
            EXPECT_EQ(tree->getAddress(), readAt<std::uint64_t>(it.m_node.getData(), 0));
            EXPECT_EQ(1u, tree->getNodeCount());
            EXPECT_EQ(1u, tree->getLargestNodeCount());
            EXPECT_EQ(1u, tree->size());
            EXPECT_EQ(5u, it->key());
            EXPECT_EQ(1u, pagesInUse());
        }

        TEST_F(SGTreeTest, RefusesNodesTooSmallForTwoItems)
        {
            try {
                // 101 bytes leave 101 - 50 - 28 = 23 bytes of items for the first node, under two
                // 12-byte items; one byte more gives exactly 24.
                Tree small(new_instance, *space, 50 + 28 + 23);
                FAIL() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_EQ("SGB_TreeBase: node size too small: 101\n", e.getMessage());
            }
            EXPECT_NO_THROW(Tree(new_instance, *space, 50 + 28 + 24));
        }

        TEST_F(SGTreeTest, AscendingFillAndTheFirstSplit)
        {
            // The first node holds (4046 - 28) / 12 = 334 items, so 334 ascending keys fill it
            // without a split.
            for (std::uint32_t key = 1; key <= 334; ++key) {
                tree->insert(o_item(key));
            }
            ASSERT_EQ(1u, tree->getNodeCount());
            Tree::NodePtr first(*space, tree->getAddress() + 50, tree->getHead().getLayout());
            ASSERT_EQ(334u, Tree::countOf(first));
            ASSERT_TRUE(Tree::isFull(first));
            for (std::size_t p = 0; p < 334; ++p) {
                ASSERT_EQ(p + 1, Tree::itemAt(first, p).key()) << "ascending pushes keep the heap array sorted";
            }

            // The 335th item splits the full node in half: the first keeps the 167 smallest, 1 to
            // 167, and a new page-sized node takes 168 to 335, where the new item lands.
            auto it = tree->insert(o_item(335));
            EXPECT_EQ(2u, tree->getNodeCount());
            EXPECT_EQ(2u, pagesInUse());
            EXPECT_EQ(167u, Tree::countOf(first));
            std::vector<std::uint32_t> kept;
            for (std::size_t p = 0; p < 167; ++p) {
                kept.push_back(Tree::itemAt(first, p).key());
            }
            std::sort(kept.begin(), kept.end());
            EXPECT_EQ(1u, kept.front());
            EXPECT_EQ(167u, kept.back());
            Tree::NodePtr second = it.m_node;
            EXPECT_NE(first.getAddress(), second.getAddress());
            EXPECT_EQ(168u, Tree::countOf(second));
            EXPECT_EQ(168u, Tree::firstItem(second).key());
            // A node with a page of its own has the whole 4096 as its node size.
            EXPECT_EQ(4096u, readAt<std::uint16_t>(second.getData(), 24));
            EXPECT_EQ(335u, tree->size());
            checkStructure();

            // Below every item: the leftmost node, as its new first item.
            auto low = tree->insert(o_item(0));
            // A key below every item goes into the leftmost node and becomes its item at position
            // 0.
            EXPECT_EQ(first.getAddress(), low.m_node.getAddress());
            EXPECT_EQ(0u, Tree::firstItem(first).key());
        }

        // The named records read back what the tree wrote: the head's anchors and
        // counters, each node's links, size and count, and the node order.
        TEST_F(SGTreeTest, RecordsReadThroughTheirNamedTypes)
        {
            using Traits = sgb_node_traits<sgb_types<o_item, ItemComp, ItemEqual>>;
            using Node = Traits::node_type;
            using Head = Traits::header_type;
            // The named records are the tree's own node and head types, so reading bytes through
            // them reads the tree's layout.
            static_assert(std::is_same_v<Node, Tree::NodeRecord> && std::is_same_v<Head, Tree::HeadRecord>);
            // Items start 28 bytes into a node: (4096 - 28) / 12 = 339 for a page node and (4046 -
            // 28) / 12 = 334 for the first node.
            static_assert(Node::ITEMS_AT == 28 && Node::capacityFor(4096) == 339 && Node::capacityFor(4096 - 50) == 334);

            // Descending keys make each insert the new smallest item, so splits happen at the low
            // end; tags cycle 0 to 6.
            for (std::uint32_t key = 1000; key > 0; --key) {
                tree->insert(o_item(key, key % 7));
            }
            // The head is read in place through the packed head record.
            const auto &head = *reinterpret_cast<const Head *>(headBytes());
            EXPECT_EQ(tree->size(), head.m_item_count);
            EXPECT_EQ(1000u, head.m_item_count);
            EXPECT_EQ(tree->getNodeCount(), head.m_node_count);
            EXPECT_GE(head.m_node_count, 3u);
            EXPECT_EQ(tree->getLargestNodeCount(), head.m_largest_node_count);
            EXPECT_EQ(4096u, head.m_node_size);

            // Walk the nodes in order: the leftmost is the head's, each node's first
            // item is its smallest, and node order follows the first items.
            const Tree::NodePtr &head_ptr = tree->getHead();
            // getLink(head, 0) is the root; going leftmost from it must reach the node the head's
            // leftmost field names.
            Tree::NodePtr node = Tree::Nodes::leftmost(Tree::Nodes::getLink(head_ptr, 0));
            EXPECT_EQ(head.m_leftmost, node.getAddress());
            std::optional<Tree::NodePtr> previous;
            const ItemComp comp;
            // comp_t wraps a pointer to the item comparator and compares node records, and a
            // record against a bare item, in either argument order.
            const Traits::comp_t node_order{&comp};
            std::uint64_t items = 0, nodes = 0;
            // The walk ends when next() comes back to the head's address.
            while (node.getAddress() != tree->getAddress()) {
                const auto &record = *reinterpret_cast<const Node *>(node.getData());
                EXPECT_EQ(Tree::countOf(node), record.m_count);
                // Only the node inside the head's allocation has the short size.
                EXPECT_EQ(node.getAddress() == tree->getAddress() + 50 ? 4096u - 50 : 4096u, record.m_node_size);
                EXPECT_EQ(Tree::firstItem(node).key(), record.first().key());
                for (std::size_t i = 1; i < record.m_count; ++i) {
                    EXPECT_FALSE(comp(record.items()[i], record.first())) << i;
                }
                // The node whose parent is the head must be the root the head names.
                if (record.m_parent == tree->getAddress()) {
                    EXPECT_EQ(head.m_root, node.getAddress());
                }
                if (previous) {
                    const auto &before = *reinterpret_cast<const Node *>(previous->getData());
                    EXPECT_TRUE(node_order(before, record));
                    EXPECT_FALSE(node_order(record, before));
                    // An earlier node orders before a later one whichever side is given as a
                    // record or as its first item.
                    EXPECT_TRUE(node_order(before, record.first()));
                    EXPECT_TRUE(node_order(before.first(), record));
                }
                items += record.m_count;
                ++nodes;
                // The node whose successor is the head must be the rightmost the head names.
                if (Tree::Nodes::next(node).getAddress() == tree->getAddress()) {
                    EXPECT_EQ(head.m_rightmost, node.getAddress());
                }
                previous = node;
                node = Tree::Nodes::next(node);
            }
            EXPECT_EQ(head.m_item_count, items);
            EXPECT_EQ(head.m_node_count, nodes);
        }

        TEST_F(SGTreeTest, CapacityOfNodesByItemSize)
        {
#pragma pack(push, 1)
            // A packed 16-byte item: (4096 - 28) / 16 = 254 per page node and (4046 - 28) / 16 =
            // 251 in the first node.
            struct o_wide
            {
                std::uint64_t m_a;
                std::uint64_t m_b;
            };
#pragma pack(pop)
            struct WideComp
            {
                bool operator()(const o_wide &a, const o_wide &b) const { return a.m_a < b.m_a; }
            };
            struct WideEqual
            {
                bool operator()(const o_wide &a, const o_wide &b) const { return a.m_a == b.m_a; }
            };
            using WideTree = v_sgtree<o_wide, WideComp, WideEqual>;
            WideTree wide(new_instance, *space, 4096);
            // 252 items, one more than the first node holds, so exactly one split.
            for (std::uint64_t i = 0; i < 252; ++i) {
                wide.insert(o_wide{i, 0});
            }
            // 251 in the first node, so the 252nd split it; a later node takes 254.
            EXPECT_EQ(2u, wide.getNodeCount());
            Tree::NodePtr second(*space, wide.getNodeAddresses()[2], wide.getHead().getLayout());
            // Index 2 is the second node, since index 0 is the head.
            EXPECT_EQ(254u, WideTree::capacityOf(second));
        }

        TEST_F(SGTreeTest, LowerBoundFindsTheSmallestItemNotLess)
        {
            // 256-byte nodes: (256 - 28) / 12 = 19 per node and (206 - 28) / 12 = 14 in the first.
            makeSpace(256);
            // 19 items per node (14 in the first): several nodes.
            for (std::uint32_t key = 10; key <= 1000; key += 10) {
                tree->insert(o_item(key));
            }
            ASSERT_GT(tree->getNodeCount(), 3u);
            // The last and third nodes are read back so the cases can aim at node boundaries
            // without knowing how splits divided the keys.
            const std::vector<AddressType> nodes = tree->getNodeAddresses();
            const Tree::NodePtr last(*space, nodes.back(), tree->getHead().getLayout());
            const std::uint32_t last_first = Tree::firstItem(last).key();
            const Tree::NodePtr third(*space, nodes[3], tree->getHead().getLayout());
            const std::uint32_t third_first = Tree::firstItem(third).key();

            struct Case
            {
                std::uint32_t key;
                std::optional<std::uint32_t> expected;
                const char *why;
            };
            // Keys are multiples of 10, so key ± 5 always falls between two items.
            const Case cases[] = {
                {0, 10, "below every item: the leftmost node's first item"},
                {10, 10, "equal to the first item"},
                {third_first, third_first, "equal to a node's first item"},
                {third_first - 5, third_first, "just below a node's first item: the earlier node has nothing"},
                {third_first + 5, third_first + 10, "inside a node"},
                {last_first + 15, last_first + 20, "above the last node's first item"},
                {995, 1000, "below the greatest item"},
                {1000, 1000, "the greatest item"},
                {1001, std::nullopt, "above every item"},
            };
            for (const Case &c : cases) {
                auto it = tree->lower_bound(o_item(c.key));
                ASSERT_EQ(c.expected.has_value(), bool(it)) << c.why;
                if (c.expected) {
                    EXPECT_EQ(*c.expected, it->key()) << c.why;
                }
            }
        }

        TEST_F(SGTreeTest, ErasingNodesFreesThemButNeverInsideTheHead)
        {
            // 60 items at 19 per node, 14 in the first, need several nodes.
            makeSpace(256);
            for (std::uint32_t key = 1; key <= 60; ++key) {
                tree->insert(o_item(key));
            }
            std::vector<AddressType> nodes = tree->getNodeAddresses();
            const std::uint64_t node_count = tree->getNodeCount();
            ASSERT_GT(node_count, 2u);
            // The node count equals pages in use because the first node shares the head's page.
            ASSERT_EQ(node_count, pagesInUse()) << "the head's page holds the first node";

            // Empty the last node: its page goes back.
            Tree::NodePtr last(*space, nodes.back(), tree->getHead().getLayout());
            // The items are copied out first, since erasing changes the node's array.
            std::vector<o_item> last_items;
            for (std::size_t p = 0; p < Tree::countOf(last); ++p) {
                last_items.push_back(Tree::itemAt(last, p));
            }
            for (std::size_t i = 0; i < last_items.size(); ++i) {
                auto [erased, node] = tree->erase(last_items[i]);
                EXPECT_TRUE(erased);
                // The returned node is null only for the erase that empties the node, which
                // removes the node itself.
                EXPECT_EQ(i + 1 < last_items.size(), !node.isNull());
            }
            EXPECT_EQ(node_count - 1, tree->getNodeCount());
            EXPECT_EQ(node_count - 1, pagesInUse());
            EXPECT_EQ(60u - last_items.size(), tree->size());

            // Empty the first node (inside the head): nothing is freed.
            Tree::NodePtr first(*space, nodes[1], tree->getHead().getLayout());
            // nodes[1] is the leftmost node, the one inside the head's allocation.
            ASSERT_EQ(tree->getAddress() + 50, first.getAddress());
            // Erase the smallest item until the leftmost node is a different node, that is, until
            // the first node has been emptied and unlinked.
            while (tree->getNodeAddresses()[1] == first.getAddress()) {
                auto it = tree->lower_bound(o_item(0));
                tree->erase(it);
            }
            EXPECT_EQ(node_count - 2, tree->getNodeCount());
            // Two fewer nodes but only one page fewer: the emptied first node had no page of its
            // own.
            EXPECT_EQ(node_count - 1, pagesInUse()) << "the head keeps its page, nothing inside it is freed";
            checkStructure();

            // Everything goes: the head's page is left, and a new first node reuses it.
            while (!tree->empty()) {
                // lower_bound of key 0 is always the smallest item.
                tree->erase(tree->lower_bound(o_item(0)));
            }
            EXPECT_EQ(0u, tree->size());
            EXPECT_EQ(0u, tree->getNodeCount());
            EXPECT_EQ(1u, pagesInUse());
            // With the tree empty again, a new first node goes back inside the head's allocation.
            EXPECT_EQ(tree->getAddress() + 50, tree->insert(o_item(7)).m_node.getAddress());
            tree->destroy();
            EXPECT_EQ(0u, pagesInUse());
        }

        TEST_F(SGTreeTest, NodeRemovalsRebuildBelowTheLimitOfTheLargestCount)
        {
            makeSpace(128);
            // (128 - 28) / 12 = 8 items per node.
            std::uint32_t key = 0;
            // Ascending keys until there are 16 nodes; the first node, inside the head, holds only
            // (78 - 28) / 12 = 4 items.
            while (tree->getNodeCount() < 16) {
                tree->insert(o_item(key++));
            }
            ASSERT_EQ(16u, tree->getLargestNodeCount());
            // Erasing the smallest item until the leftmost node goes.
            auto dropFirstNode = [&] {
                // Erases the smallest item until the node count drops by one.
                const std::uint64_t before = tree->getNodeCount();
                while (tree->getNodeCount() == before) {
                    tree->erase(tree->lower_bound(o_item(0)));
                }
            };
            // From 16 down to 8 nodes the largest count stays 16.
            while (tree->getNodeCount() > 8) {
                dropFirstNode();
                EXPECT_EQ(16u, tree->getLargestNodeCount());
            }
            // Dropping to 7 nodes rebuilds and resets the largest count to 7.
            dropFirstNode();
            EXPECT_EQ(7u, tree->getNodeCount());
            EXPECT_EQ(7u, tree->getLargestNodeCount());
            checkStructure();
        }

        TEST_F(SGTreeTest, SortedTraversalInCapacityOrder)
        {
            // A second tree on the same space, with items ordered by descending capacity.
            CapacityTree capacities(new_instance, *space, 256);
            std::mt19937 random(5);
            std::vector<o_capacity> expected;
            for (std::uint32_t slab = 0; slab < 80; ++slab) {
                // Capacities are multiples of 100 from 0 to 500 and slab ids are unique, so many
                // items share a capacity and the slab id settles their order.
                const o_capacity item{static_cast<std::uint32_t>(random() % 6 * 100), 0, slab};
                capacities.insert(item);
                expected.push_back(item);
            }
            // The model sorts with the same comparator; the tree's traversal must match it
            // exactly.
            std::sort(expected.begin(), expected.end(), CapacityComp{});
            std::vector<std::pair<std::uint32_t, std::uint32_t>> want, got;
            for (const o_capacity &c : expected) {
                want.emplace_back(c.capacity(), c.slabId());
            }
            for (auto it = capacities.begin(); it != capacities.end(); ++it) {
                got.emplace_back(it->capacity(), it->slabId());
            }
            EXPECT_EQ(want, got) << "largest capacity first, equal capacities by slab id";
            EXPECT_GT(capacities.getNodeCount(), 3u);

            // The first slab with at least 300 free: lower_bound of {300, id 0}.
            auto candidate = capacities.lower_bound(o_capacity{300, 0, 0});
            ASSERT_TRUE(candidate);
            // In descending order only items with more than 300 come before {300, id 0}, so both
            // lower_bounds land on the first item with capacity 300 or less, lowest slab id first.
            auto model = std::lower_bound(expected.begin(), expected.end(), o_capacity{300, 0, 0}, CapacityComp{});
            EXPECT_EQ(model->capacity(), candidate->capacity());
            EXPECT_EQ(model->slabId(), candidate->slabId());
            // Equality ignores m_lost, so 99 there still matches the stored item.
            EXPECT_TRUE(capacities.find(o_capacity{model->m_capacity, 99, model->m_slab_id}));
            // Slab ids are unique, so erase removes exactly this item and the find after it must
            // fail.
            EXPECT_TRUE(capacities.erase(o_capacity{model->m_capacity, 0, model->m_slab_id}).first);
            EXPECT_FALSE(capacities.find(*model));
        }

        TEST_F(SGTreeTest, UpperSliceYieldsTheRestOfTheNodeThenLaterNodes)
        {
            // 70 distinct keys 0, 3, …, 207 in shuffled order, so nodes hold items in heap order
            // rather than sorted.
            makeSpace(256);
            std::mt19937 random(9);
            std::vector<std::uint32_t> keys(70);
            for (std::uint32_t i = 0; i < 70; ++i) {
                keys[i] = i * 3;
            }
            std::shuffle(keys.begin(), keys.end(), random);
            for (std::uint32_t key : keys) {
                tree->insert(o_item(key));
            }
            // upper_slice of a default iterator is already the end.
            EXPECT_TRUE(tree->upper_slice(Tree::ConstItemIterator{}).isEnd());

            const std::vector<AddressType> nodes = tree->getNodeAddresses();
            ASSERT_GT(nodes.size(), 4u);
            const auto &layout = tree->getHead().getLayout();
            for (std::size_t n = 1; n < nodes.size(); ++n) {
                Tree::NodePtr node(*space, nodes[n], layout);
                for (std::size_t p = 0; p < Tree::countOf(node); ++p) {
                    std::vector<std::uint32_t> expected;
                    // Expected slice: the items after position p in the node's array order, not in
                    // key order, followed by every later node's items in their array order.
                    for (std::size_t q = p + 1; q < Tree::countOf(node); ++q) {
                        expected.push_back(Tree::itemAt(node, q).key());
                    }
                    for (std::size_t later = n + 1; later < nodes.size(); ++later) {
                        Tree::NodePtr other(*space, nodes[later], layout);
                        for (std::size_t q = 0; q < Tree::countOf(other); ++q) {
                            expected.push_back(Tree::itemAt(other, q).key());
                        }
                    }
                    std::vector<std::uint32_t> got;
                    // Keys are distinct, so find lands exactly on position p.
                    auto it = tree->find(Tree::itemAt(node, p));
                    ASSERT_EQ(p, it.position());
                    for (auto slice = tree->upper_slice(it); !slice.isEnd(); ++slice) {
                        got.push_back(slice->key());
                    }
                    ASSERT_EQ(expected, got) << "node " << n << " position " << p;
                }
            }
        }

        TEST_F(SGTreeTest, ItemsChangeInPlaceAndSurviveReopening)
        {
            // emplace builds each item from its arguments: key, tag 1 and extra twice the key.
            for (std::uint32_t key = 0; key < 20; ++key) {
                tree->emplace(key, 1u, key * 2);
            }
            auto it = tree->find(o_item(7, 1));
            ASSERT_TRUE(it);
            // modifyItem gives a writable item at the iterator; only m_extra changes, which
            // ItemComp ignores, so the order holds.
            tree->modifyItem(it)->m_extra = 777;
            EXPECT_EQ(777u, it->extra());
            // The new value must come back from the space through a freshly opened tree object.
            reopen();
            EXPECT_EQ(777u, tree->find(o_item(7, 1))->extra());
            EXPECT_EQ(20u, tree->size());
            // ItemEqual compares tags, so 7/2 is not found though 7/1 is.
            EXPECT_FALSE(tree->find(o_item(7, 2))) << "EqualT looks at the tag too";
        }

        // The tree against a std::multiset under random operations, with small
        // nodes so that splits, removals and rebuilds happen all the time.
        TEST_F(SGTreeTest, RandomOperationsMatchAMultiset)
        {
            // Both sizes make small nodes: 128 holds 8 per page node and 4 in the first, 256 holds
            // 19 and 14.
            for (std::uint16_t page : {std::uint16_t(128), std::uint16_t(256)}) {
                SCOPED_TRACE(page);
                makeSpace(page);
                // Seeded with the page size, so each run repeats exactly.
                std::mt19937 random(page);
                std::multiset<Key> model;
                // Keys 0 to 399 with tags 0 to 2, so the same key and tag often repeat.
                auto randomKey = [&] { return o_item(random() % 400, random() % 3); };
                for (int step = 0; step < 6000; ++step) {
                    // Out of 100: 45 insert, 25 erase by value, 5 erase at lower_bound, 7 find, 7
                    // lower_bound, 7 window, 2 detach, 2 reopen; with an empty model the
                    // erase-at-iterator share falls through to find.
                    const unsigned op = random() % 100;
                    const o_item key = randomKey();
                    if (op < 45) {
                        tree->insert(key);
                        model.insert(keyOf(key));
                    } else if (op < 70) {
                        // Erase by value removes at most one copy and must succeed exactly when
                        // the model holds that key and tag.
                        const bool erased = tree->erase(key).first;
                        auto m = model.find(keyOf(key));
                        ASSERT_EQ(m != model.end(), erased) << "erase " << key.key() << "/" << key.tag();
                        if (erased) {
                            model.erase(m);
                        }
                    } else if (op < 75 && !model.empty()) {
                        // Erase at an iterator: the smallest item not less than a key.
                        auto it = tree->lower_bound(key);
                        // Both lower_bounds must pick the same key and tag; erasing at the
                        // iterator then removes that one item.
                        auto m = model.lower_bound(keyOf(key));
                        ASSERT_EQ(m != model.end(), bool(it));
                        if (it) {
                            ASSERT_EQ(*m, keyOf(*it));
                            tree->erase(it);
                            model.erase(m);
                        }
                    } else if (op < 82) {
                        auto it = tree->find(key);
                        // find must succeed exactly when the model holds a matching key and tag.
                        ASSERT_EQ(model.count(keyOf(key)) > 0, bool(it));
                        if (it) {
                            ASSERT_EQ(keyOf(key), keyOf(*it));
                        }
                    } else if (op < 89) {
                        auto it = tree->lower_bound(key);
                        auto m = model.lower_bound(keyOf(key));
                        ASSERT_EQ(m != model.end(), bool(it)) << "lower_bound " << key.key() << "/" << key.tag();
                        if (it) {
                            ASSERT_EQ(*m, keyOf(*it)) << "lower_bound " << key.key() << "/" << key.tag();
                        }
                    } else if (op < 96) {
                        // Greatest item whose key is not above, with its neighbours.
                        auto upper = model.upper_bound(Key{key.key(), ~0u});
                        // With ~0u as tag, upper is the first pair whose key exceeds key.key(), so
                        // prev(upper) is the last item with key not above it whatever its tag; the
                        // window must name that item and its in-order neighbours.
                        auto window = tree->lower_equal_window(key);
                        auto bound = tree->lower_equal_bound(key);
                        ASSERT_EQ(upper != model.begin(), window.m_found);
                        ASSERT_EQ(window.m_found, bool(bound));
                        if (window.m_found) {
                            auto current = std::prev(upper);
                            ASSERT_EQ(*current, keyOf(*bound));
                            ASSERT_EQ(*current, keyOf(*window.m_current));
                            // A previous neighbour exists unless the current item is the smallest,
                            // a next one unless it is the greatest.
                            ASSERT_EQ(current != model.begin(), bool(window.m_previous));
                            if (window.m_previous) {
                                ASSERT_EQ(*std::prev(current), keyOf(*window.m_previous));
                            }
                            ASSERT_EQ(upper != model.end(), bool(window.m_next));
                            if (window.m_next) {
                                ASSERT_EQ(*upper, keyOf(*window.m_next));
                            }
                        }
                    } else if (op < 98) {
                        // After detach the checks below still expect the model's size and
                        // contents.
                        tree->detach();
                    } else {
                        // Reopening drops the tree object and opens it again from the head address
                        // in the space.
                        reopen();
                    }
                    // Size is compared after every step, the full structure every 50 steps.
                    ASSERT_EQ(model.size(), tree->size());
                    if (step % 50 == 0) {
                        SCOPED_TRACE(step);
                        checkStructure();
                        // checkStructure's ASSERTs only leave the helper, so HasFailure stops the
                        // test here.
                        ASSERT_FALSE(HasFailure());
                        ASSERT_EQ("", firstDifference(std::vector(model.begin(), model.end()), sortedKeys()));
                        auto greatest = tree->greatest();
                        ASSERT_EQ(!model.empty(), bool(greatest));
                        if (greatest) {
                            ASSERT_EQ(*model.rbegin(), keyOf(*greatest));
                        }
                    }
                }
                ASSERT_EQ("", firstDifference(std::vector(model.begin(), model.end()), sortedKeys()));
                checkStructure();
                // destroy must give back every page, the head's included.
                tree->destroy();
                EXPECT_EQ(0u, pagesInUse()) << "destroy frees every node and the head";
            }
        }

        // A split whose pivot is the node's smallest item: moving every item not
        // less than it would leave one arbitrary item behind, here 5/2, ahead of
        // the 5/0 items that moved to the new node.
        TEST_F(SGTreeTest, SplitAtASmallestPivotKeepsTheOrder)
        {
            // 152-byte nodes: the first node holds (102 - 28) / 12 = 6 items.
            makeSpace(152);
            for (std::uint32_t tag : {0u, 0u, 0u, 0u, 2u, 2u}) {
                tree->insert(o_item(5, tag));
            }
            ASSERT_EQ(1u, tree->getNodeCount()) << "the first node holds 6";
            // 5/1 arrives at a full node of six items with key 5; the split must keep the 5/0
            // items ahead of 5/1 and the 5/2 items behind it.
            tree->insert(o_item(5, 1));
            ASSERT_EQ(2u, tree->getNodeCount());
            checkStructure();
            const std::vector<Key> expected{{5, 0}, {5, 0}, {5, 0}, {5, 0}, {5, 1}, {5, 2}, {5, 2}};
            EXPECT_EQ(expected, sortedKeys());
            // lower_bound of 5/2 must reach a 5/2 item, not stop on a 5/0 or 5/1.
            EXPECT_EQ(2u, tree->lower_bound(o_item(5, 2))->tag());
        }

        // A split node's greatest item can equal the next node's first item; the
        // new node must still go right after the split node, not after every node
        // that starts with that item.
        TEST_F(SGTreeTest, NewNodeOfASplitGoesRightAfterIt)
        {
            // 128-byte nodes: the first node holds 4 items, so four 40s fill it and 50 splits it.
            makeSpace(128);
            for (int i = 0; i < 4; ++i) {
                tree->insert(o_item(40));
            }
            tree->insert(o_item(50));
            ASSERT_EQ(2u, tree->getNodeCount());
            // Both nodes start with 40; the first one is full again after one more.
            tree->insert(o_item(40));
            // This 40 meets a full first node; the node made by its split must sit between it and
            // the node holding 50.
            tree->insert(o_item(40));
            checkStructure();
            const std::vector<Key> expected{{40, 0}, {40, 0}, {40, 0}, {40, 0}, {40, 0}, {40, 0}, {50, 0}};
            EXPECT_EQ(expected, sortedKeys());
            // Correct placement shows in search: 41 and the greatest item both lead to 50.
            EXPECT_EQ(50u, tree->lower_bound(o_item(41))->key());
            EXPECT_EQ(50u, tree->greatest()->key());
        }

        TEST_F(SGTreeTest, ManyEqualItemsSpreadOverNodes)
        {
            makeSpace(128);
            // Odd steps insert 5, even steps 9: 100 of each, all with tag 0, spread over more than
            // ten nodes.
            for (int i = 0; i < 200; ++i) {
                tree->insert(o_item(i % 2 ? 5 : 9, 0));
            }
            checkStructure();
            EXPECT_GT(tree->getNodeCount(), 10u);
            // A hundred 5/0 followed by a hundred 9/0.
            std::vector<Key> expected(100, Key{5, 0});
            expected.resize(200, Key{9, 0});
            EXPECT_EQ(expected, sortedKeys());
            EXPECT_EQ(9u, tree->lower_bound(o_item(6))->key());
            for (int i = 0; i < 200; ++i) {
                // The erase loop alternates 9 and 5 the same way, so each key is erased exactly
                // 100 times.
                ASSERT_TRUE(tree->erase(o_item(i % 2 ? 9 : 5, 0)).first) << i;
            }
            EXPECT_TRUE(tree->empty());
            // Only the head's page remains once every node is gone.
            EXPECT_EQ(1u, pagesInUse());
        }

    }
}
