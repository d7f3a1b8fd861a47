/*
 * Tests the intrusive node layer of the scapegoat tree on small records in a counted memory space:
 * linking, searching, walking both ways, rebuilding and the depth limit h. Each record carries
 * three link words followed by a key and an insertion number. The head is a record of the same
 * kind whose link words hold the root, the leftmost and the rightmost node, and whose key and
 * number fields hold the node count and the largest node count. The fixture's insert and erase
 * drive the library's insertNode and eraseNode, and checkTree recomputes every parent link, both
 * anchors, the in-order sequence and the count from scratch. Some tests write link words by hand
 * and then call vineToTree or rebuildSubtree.
 */
#include "core/collections/SGB_Tree/SGB_IntrusiveNode.hpp"
#include "core/vspace/v_object.hpp"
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
        // Page size of the counting space; the node records here are far smaller.
        constexpr std::uint64_t PAGE = 4096;

        // A small node kind: links, then a u32 key and an insertion number. The
        // head is a record of the same kind whose key and number fields hold the
        // node count and the largest node count.
        struct o_test_node
        {
            // For a node, word 0 is its parent (checkTree compares it with the node it came from)
            // and word 2 its right child (the vine test links through it); for the head, words 0,
            // 1 and 2 hold the root, the leftmost and the rightmost node.
            std::uint64_t m_links[3] = {};
            std::uint32_t m_key = 0;
            // Taken from the fixture's next_seq, so it grows with each insert; sorting (key, seq)
            // pairs therefore also checks that equal keys stay in insertion order.
            std::uint32_t m_seq = 0;

            o_test_node() = default;
            o_test_node(std::uint32_t key, std::uint32_t seq) : m_key(key), m_seq(seq) {}
        };

        using NodePtr = v_object<o_test_node>;
        using Nodes = SGB_IntrusiveNode<NodePtr>;
        using Counters = SGB_HeadCounters32;
        // The depth limit h(n), the floor of twice log2 n as the first test checks; the tests
        // bound node depths by it.
        const intrusive::detail::h_alpha_sqrt2_t h;

        // Both overloads compare a node's key with a bare u32, so searches take a plain key and
        // never need a node to be built.
        struct KeyComp
        {
            bool operator()(const NodePtr &node, std::uint32_t key) const { return node->m_key < key; }
            bool operator()(std::uint32_t key, const NodePtr &node) const { return key < node->m_key; }
        };

        // SetUp gives each test a fresh counting space and an empty head; tests that run several
        // cases call SetUp again, which makes a new head in the same space.
        class NodeTreeTest : public ::testing::Test
        {
        protected:
            test::CountingSpace space{PAGE};
            Memspace &ms = space.m_memspace;
            // An empty tree has a zero root word and both anchor words pointing back at the head
            // itself.
            NodePtr head;
            // The insert factory hands it out and increments it, so the n-th node created gets n -
            // 1; the multiset test reads it before insert to predict the new node's number.
            std::uint32_t next_seq = 0;

            void SetUp() override
            {
                head = NodePtr(new_instance, ms, {});
                // With leftmost and rightmost on the head, a walk from left(head) stops at once
                // and prev(head) returns the head on an empty tree.
                head.modify().m_links[1] = head.getAddress();
                head.modify().m_links[2] = head.getAddress();
            }

            NodePtr insert(std::uint32_t key)
            {
                // insertNode calls the factory for the new record; Counters is the type through
                // which the head's count fields, read by nodeCount and largestCount, are kept.
                return Nodes::insertNode<Counters>(head, key, KeyComp{}, [&] {
                    return NodePtr(new_instance, ms, {}, key, next_seq++);
                });
            }

            void erase(const NodePtr &node)
            {
                // Unlinking comes first, so the record is freed only after eraseNode has taken it
                // out of the tree.
                Nodes::eraseNode<Counters>(head, node);
                // A copy is made because the parameter is a const reference and destroy is called
                // on the pointer.
                NodePtr(node).destroy();
            }

            // The node count lives in the head's key field; largestCount reads the head's seq
            // field.
            std::uint32_t nodeCount() const { return head->m_key; }
            std::uint32_t largestCount() const { return head->m_seq; }
            std::uint64_t word(const NodePtr &node, unsigned k) const { return node->m_links[k]; }

            // (key, seq) of every node in order, through next().
            std::vector<std::pair<std::uint32_t, std::uint32_t>> walk() const
            {
                std::vector<std::pair<std::uint32_t, std::uint32_t>> result;
                // left(head) reads the same word 1 that checkTree compares with the leftmost node,
                // and next() of the rightmost returns the head, which ends the loop; on an empty
                // tree the first step is already the head.
                for (NodePtr n = Nodes::left(head); !Nodes::same(n, head); n = Nodes::next(n)) {
                    result.emplace_back(n->m_key, n->m_seq);
                }
                return result;
            }

            std::vector<NodePtr> nodesInOrder() const
            {
                std::vector<NodePtr> result;
                for (NodePtr n = Nodes::left(head); !Nodes::same(n, head); n = Nodes::next(n)) {
                    result.push_back(n);
                }
                return result;
            }

            // Checks every link and anchor; returns the greatest depth (links below the root).
            std::uint64_t checkTree()
            {
                std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
                std::uint64_t max_depth = 0;
                // Recursive visit from the root: each node's word 0 must equal the address it was
                // reached from, depth grows by one link per level, and pairs are collected in
                // left, node, right order for comparison with the next()-based walk.
                std::function<void(const NodePtr &, std::uint64_t, std::uint64_t)> visit =
                    [&](const NodePtr &node, std::uint64_t parent, std::uint64_t depth) {
                        EXPECT_EQ(parent, word(node, 0)) << "parent word of node " << node->m_key;
                        max_depth = std::max(max_depth, depth);
                        if (NodePtr l = Nodes::left(node); !l.isNull()) {
                            visit(l, node.getAddress(), depth + 1);
                        }
                        order.emplace_back(node->m_key, node->m_seq);
                        if (NodePtr r = Nodes::right(node); !r.isNull()) {
                            visit(r, node.getAddress(), depth + 1);
                        }
                    };
                // parent(head) reads the root from the head's word 0.
                NodePtr root = Nodes::parent(head);
                // Empty tree: both anchors must point back at the head.
                if (root.isNull()) {
                    EXPECT_EQ(head.getAddress(), word(head, 1));
                    EXPECT_EQ(head.getAddress(), word(head, 2));
                } else {
                    // The root is passed the head's address, so its parent word must be the head.
                    visit(root, head.getAddress(), 0);
                    EXPECT_EQ(Nodes::leftmost(root).getAddress(), word(head, 1));
                    EXPECT_EQ(Nodes::rightmost(root).getAddress(), word(head, 2));
                }
                // Recursion over child links and iteration over next() must give the same
                // sequence.
                EXPECT_EQ(order, walk());
                // Pairs sort by key, then seq; since seq grows at each insert, a sorted list also
                // proves that equal keys sit in insertion order.
                EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "keys out of order or equal keys reordered";
                // The head's count must match the number of nodes actually reachable from the
                // root.
                EXPECT_EQ(order.size(), nodeCount());
                return max_depth;
            }

            // Height in nodes of the subtree at n (0 for null).
            std::uint64_t height(const NodePtr &n) const
            {
                if (n.isNull()) {
                    return 0;
                }
                // Example: a three-node chain gives 1 + max(2, 0) = 3, while checkTree reports 2
                // links for its deepest node.
                return 1 + std::max(height(Nodes::left(n)), height(Nodes::right(n)));
            }
        };

        TEST(HeightLimitTest, FloorOfTwiceLog2InIntegers)
        {
            // Worked values: h(5) = 4 since 2·log2 5 ≈ 4.64; h(1000) = 19 since 2·log2 1000 ≈
            // 19.93; h(0) and h(1) are both 0; the all-ones 64-bit count gives 127, just under
            // 2·64.
            const std::pair<std::uint64_t, std::uint64_t> cases[] = {
                {0, 0}, {1, 0}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {6, 5}, {7, 5}, {8, 6}, {12, 7}, {16, 8}, {1000, 19},
                {1024, 20}, {~std::uint64_t(0), 127}};
            for (auto [n, expected] : cases) {
                EXPECT_EQ(expected, h(n)) << "h(" << n << ")";
            }
            // By the table above, T(0) to T(3) are the first counts whose h reaches 1, 3, 5 and 7:
            // h(2) = 2, h(3) = 3, h(6) = 5, h(12) = 7.
            const std::uint64_t thresholds[] = {2, 3, 6, 12, 23, 46, 91};
            for (unsigned k = 0; k < 7; ++k) {
                EXPECT_EQ(thresholds[k], intrusive::detail::h_alpha_sqrt2_t::threshold(k)) << "T(" << k << ")";
            }
        }

        TEST_F(NodeTreeTest, EmptyTreeSearchesEndAtTheHead)
        {
            // With no root, find and lowerBound both end on the head, the end position of the
            // tree.
            EXPECT_TRUE(Nodes::same(head, Nodes::find(head, 5u, KeyComp{})));
            EXPECT_TRUE(Nodes::same(head, Nodes::lowerBound(head, 5u, KeyComp{})));
            EXPECT_TRUE(Nodes::same(head, Nodes::prev(head)));
            EXPECT_TRUE(Nodes::isHead(head));
            // findInsertPosition fills position with the parent to link under and, through the
            // optional pointer, the new node's depth; the 99 must be overwritten with 0.
            Nodes::InsertPosition position;
            std::uint64_t depth = 99;
            Nodes::findInsertPosition(head, 5u, KeyComp{}, position, &depth);
            EXPECT_TRUE(Nodes::same(head, position.m_parent));
            EXPECT_EQ(0u, depth);

            NodePtr node(new_instance, ms, {}, 5u, 0u);
            // Linking the first node under the head makes it root, leftmost and rightmost at once,
            // and its parent word points back at the head.
            Nodes::link(head, node, position);
            EXPECT_EQ(node.getAddress(), word(head, 0));
            EXPECT_EQ(node.getAddress(), word(head, 1));
            EXPECT_EQ(node.getAddress(), word(head, 2));
            EXPECT_EQ(head.getAddress(), word(node, 0));
        }

        TEST_F(NodeTreeTest, OneNodeTreeAndErasingItsNode)
        {
            NodePtr only = insert(7);
            EXPECT_TRUE(Nodes::isHead(head)) << "the head of a one-node tree: its leftmost is its root";
            EXPECT_FALSE(Nodes::isHead(only));
            // next of the only node and prev of the head both pass through the head.
            EXPECT_TRUE(Nodes::same(head, Nodes::next(only)));
            EXPECT_TRUE(Nodes::same(only, Nodes::prev(head)));
            EXPECT_EQ(1u, nodeCount());
            EXPECT_EQ(1u, largestCount());

            // Erasing the last node must restore the state SetUp made: a zero root word and both
            // anchors on the head.
            erase(only);
            EXPECT_EQ(0u, word(head, 0));
            EXPECT_EQ(head.getAddress(), word(head, 1));
            EXPECT_EQ(head.getAddress(), word(head, 2));
            EXPECT_EQ(0u, nodeCount());
            EXPECT_EQ(1u, space.m_allocator->getLiveCount()) << "only the head is left";
        }

        TEST_F(NodeTreeTest, AscendingFiveStayAChainTheSixthRebuilds)
        {
            // Ascending keys build a chain of right children; five keys put the deepest node 4
            // links down, equal to h(5) = 4.
            for (std::uint32_t key = 1; key <= 5; ++key) {
                insert(key);
            }
            EXPECT_EQ(4u, checkTree()) << "five ascending keys are never rebuilt";
            EXPECT_EQ(5u, height(Nodes::parent(head)));
            insert(6);
            EXPECT_LT(checkTree(), 4u) << "depth 5 > h(5) = 4 rebuilds";
            std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
            for (std::uint32_t key = 1; key <= 6; ++key) {
                // next_seq starts at 0 and keys 1 to 6 were inserted in order, so key k carries
                // seq k - 1; the rebuild must keep both the order and the records.
                expected.emplace_back(key, key - 1);
            }
            EXPECT_EQ(expected, walk());
        }

        TEST_F(NodeTreeTest, ThousandInsertsStayWithinTheBound)
        {
            struct Case
            {
                const char *name;
                std::function<std::uint32_t(std::uint32_t)> key;
            };
            // A fixed seed, so the shuffled order and any failure repeat exactly.
            std::mt19937 random(7);
            std::vector<std::uint32_t> shuffled(1000);
            for (std::uint32_t i = 0; i < 1000; ++i) {
                shuffled[i] = i;
            }
            std::shuffle(shuffled.begin(), shuffled.end(), random);
            // Four key patterns: 0 to 999 upward, 1000 down to 1, a random permutation of 0 to
            // 999, and that permutation modulo 7, which gives only seven distinct keys and long
            // runs of equal keys.
            const Case cases[] = {{"ascending", [](std::uint32_t i) { return i; }},
                                  {"descending", [](std::uint32_t i) { return 1000 - i; }},
                                  {"random", [&](std::uint32_t i) { return shuffled[i]; }},
                                  {"few distinct keys", [&](std::uint32_t i) { return shuffled[i] % 7; }}};
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // next_seq is not reset, so seq numbers keep growing across cases, which is all
                // checkTree's sort relies on.
                SetUp();
                for (std::uint32_t i = 0; i < 1000; ++i) {
                    NodePtr node = insert(c.key(i));
                    // Checked after every insert, not only at the end: the new node's depthOf
                    // minus one may not exceed h of the current count, so any rebuild must happen
                    // inside the same insert.
                    ASSERT_LE(Nodes::depthOf(node) - 1, h(nodeCount())) << "after " << i + 1 << " inserts";
                    if (i % 97 == 0) {
                        // Every 97 inserts the full check also bounds the deepest node of the
                        // whole tree.
                        ASSERT_LE(checkTree(), h(nodeCount()));
                    }
                }
                // h(1000) = 19.
                EXPECT_LE(checkTree(), 19u);
                EXPECT_EQ(1000u, nodeCount());
                // There are no erases here, so the largest count equals the count.
                EXPECT_EQ(1000u, largestCount());
            }
        }

        TEST_F(NodeTreeTest, EqualKeysKeepInsertionOrderAndSearchesFindThem)
        {
            std::mt19937 random(11);
            for (int i = 0; i < 300; ++i) {
                // Keys 10, 20, …, 100: ten values over 300 inserts, each a multiple of ten, so key
                // + 5 lies strictly between two keys.
                insert(random() % 10 * 10 + 10);
            }
            checkTree();
            for (std::uint32_t key = 10; key <= 100; key += 10) {
                NodePtr found = Nodes::find(head, key, KeyComp{});
                ASSERT_FALSE(Nodes::same(head, found));
                EXPECT_EQ(key, found->m_key);
                // lowerBound gives the first equal node: the oldest one.
                NodePtr first = Nodes::lowerBound(head, key, KeyComp{});
                EXPECT_EQ(key, first->m_key);
                // In walk order the first pair with this key is the oldest, because equal keys
                // keep insertion order; its seq must match lowerBound's node.
                for (const auto &[k, seq] : walk()) {
                    if (k == key) {
                        EXPECT_EQ(seq, first->m_seq);
                        break;
                    }
                }
                // Between keys: find gives the last smaller node, lowerBound the next one.
                NodePtr floor = Nodes::find(head, key + 5, KeyComp{});
                // find on key + 5 returns the greatest node not above it, the last node with this
                // key; its successor must be the first node with the next key, which lowerBound
                // returns.
                EXPECT_EQ(key, floor->m_key);
                EXPECT_TRUE(Nodes::same(Nodes::next(floor), Nodes::lowerBound(head, key + 5, KeyComp{})));
            }
            EXPECT_TRUE(Nodes::same(head, Nodes::find(head, 5u, KeyComp{}))) << "a key below every key finds the head";
            // A key above every key: find yields the rightmost node, the head's word 2, while
            // lowerBound yields the head.
            NodePtr last = Nodes::find(head, 1000u, KeyComp{});
            EXPECT_EQ(word(head, 2), last.getAddress()) << "a key above every key finds the last node";
            EXPECT_TRUE(Nodes::same(head, Nodes::lowerBound(head, 1000u, KeyComp{})));
        }

        TEST_F(NodeTreeTest, WalksBothWaysAndCountsSubtrees)
        {
            std::mt19937 random(3);
            for (int i = 0; i < 100; ++i) {
                insert(random() % 1000);
            }
            std::vector<NodePtr> forward = nodesInOrder();
            ASSERT_EQ(100u, forward.size());
            std::vector<std::uint64_t> backward;
            // prev(head) gives the rightmost node; 99 more steps back reach the leftmost.
            NodePtr n = Nodes::prev(head);
            for (std::size_t i = 0; i < 100; ++i) {
                backward.push_back(n.getAddress());
                if (i + 1 < 100) {
                    // The guard skips a last prev from the leftmost, which would land on the head.
                    n = Nodes::prev(n);
                }
            }
            // Reversed, the backward walk must match the forward one address for address.
            std::reverse(backward.begin(), backward.end());
            for (std::size_t i = 0; i < 100; ++i) {
                EXPECT_EQ(forward[i].getAddress(), backward[i]);
                EXPECT_FALSE(Nodes::isHead(forward[i]));
            }
            // The root's subtree counts all 100 nodes; its two children account for all but the
            // root, and a null pointer counts 0.
            EXPECT_EQ(100u, Nodes::subtreeSize(Nodes::parent(head)));
            NodePtr root = Nodes::parent(head);
            EXPECT_EQ(99u, Nodes::subtreeSize(Nodes::left(root)) + Nodes::subtreeSize(Nodes::right(root)));
            EXPECT_EQ(0u, Nodes::subtreeSize(NodePtr()));
        }

        TEST_F(NodeTreeTest, VineToTreeGivesCompleteTrees)
        {
            // Node count with the height of a complete tree: 1 → 1, 2 and 3 → 2, 7 → 3, 8 → 4.
            const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 1}, {2, 2}, {3, 2}, {7, 3}, {8, 4}};
            for (auto [n, expected_height] : cases) {
                SCOPED_TRACE(n);
                SetUp();
                // A vine: every node the right child of the one before.
                NodePtr previous = head;
                // Built by hand: each node's word 0 is its predecessor (the head for the first),
                // the head's root and leftmost are the first node, and each earlier node's word 2
                // is the next one, a chain of right children in key order.
                std::vector<NodePtr> vine;
                for (std::uint32_t i = 0; i < n; ++i) {
                    NodePtr node(new_instance, ms, {}, i, i);
                    node.modify().m_links[0] = previous.getAddress();
                    if (i == 0) {
                        head.modify().m_links[0] = node.getAddress();
                        head.modify().m_links[1] = node.getAddress();
                    } else {
                        previous.modify().m_links[2] = node.getAddress();
                    }
                    vine.push_back(node);
                    previous = node;
                }
                // The rightmost anchor and the count in the head's key field are set by hand too,
                // since checkTree reads both.
                head.modify().m_links[2] = previous.getAddress();
                head.modify().m_key = static_cast<std::uint32_t>(n);

                // vineToTree receives the root of the chain and its length; the test expects the
                // returned top hung under the head and both anchors left on the first and last
                // node.
                NodePtr top = Nodes::vineToTree(Nodes::parent(head), n);
                EXPECT_EQ(top.getAddress(), word(head, 0));
                EXPECT_EQ(expected_height, height(top));
                checkTree();
                EXPECT_EQ(vine.front().getAddress(), word(head, 1));
                EXPECT_EQ(vine.back().getAddress(), word(head, 2));
                // The last level is filled from the left: in order, the nodes of
                // the last level come first, every other node.
                const std::uint64_t full = (std::uint64_t(1) << (expected_height - 1)) - 1;
                // full counts the nodes of the complete levels, extra those on the last level: for
                // n = 8, height 4 gives full = 7 and extra = 1, so only vine[0] sits at depth 3;
                // for n = 7, full = 3 and extra = 4, so vine[0], vine[2], vine[4] and vine[6] sit
                // at depth 2.
                const std::uint64_t extra = n - full;
                std::function<std::uint64_t(const NodePtr &)> depth = [&](const NodePtr &x) {
                    return Nodes::same(x, top) ? 0 : 1 + depth(Nodes::parent(x));
                };
                // Depth counts parent steps up to top, so top is at 0 and the last level at
                // expected_height - 1.
                for (std::uint64_t i = 0; i < extra; ++i) {
                    EXPECT_EQ(expected_height - 1, depth(vine[2 * i])) << "node " << 2 * i;
                }
            }
        }

        TEST_F(NodeTreeTest, RebuildingASubtreeLeavesTheRestAlone)
        {
            // Root 50 with a left chain 40 - 35 - 30 and a right subtree 75 - 80 - 90.
            for (std::uint32_t key : {50u, 40u, 75u, 35u, 80u, 30u}) {
                // With no rebuild, 40, 35 and 30 form a chain of left children under 50, and 80 is
                // the right child of 75.
                insert(key);
            }
            NodePtr root = Nodes::parent(head);
            const auto before = walk();
            const std::uint64_t right_child = word(root, 2);
            const std::uint64_t leftmost = word(head, 1);
            const std::uint64_t rightmost = word(head, 2);

            // rebuildSubtree reshapes only the given subtree and returns its new top, hung in the
            // slot the old top held: the chain 40, 35, 30 becomes 35 with two children.
            NodePtr top = Nodes::rebuildSubtree(Nodes::left(root));
            EXPECT_EQ(35u, top->m_key);
            EXPECT_EQ(top.getAddress(), word(root, 1));
            EXPECT_EQ(right_child, word(root, 2)) << "the other child stays";
            EXPECT_EQ(2u, height(top));

            // For the two nodes 75 and 80 the last level fills from the left, so 80 is the top
            // with 75 as its left child.
            top = Nodes::rebuildSubtree(Nodes::right(root));
            EXPECT_EQ(80u, top->m_key);
            EXPECT_EQ(top.getAddress(), word(root, 2));
            EXPECT_EQ(2u, height(top));
            EXPECT_EQ(before, walk());
            EXPECT_EQ(leftmost, word(head, 1));
            EXPECT_EQ(rightmost, word(head, 2));
            checkTree();

            // rebuildTree reshapes all six nodes under the head; in-order records and both anchors
            // must stay as they were.
            Nodes::rebuildTree(head);
            EXPECT_EQ(3u, height(Nodes::parent(head)));
            // Six nodes: 30, 40 and 75 fill the last level from the left, 50 is the root.
            EXPECT_EQ(50u, Nodes::parent(head)->m_key);
            EXPECT_EQ(before, walk());
            EXPECT_EQ(leftmost, word(head, 1));
            EXPECT_EQ(rightmost, word(head, 2));
            checkTree();
        }

        TEST_F(NodeTreeTest, EraseRuleRebuildsOnceBelowTheLimitOfTheLargestCount)
        {
            for (std::uint32_t key = 0; key < 16; ++key) {
                // 3 and 16 share no factor, so key·3 mod 16 runs through 0 to 15 once each (0, 3,
                // 6, 9, 12, 15, 2, …); every key is distinct.
                insert(key * 3 % 16);
            }
            ASSERT_EQ(16u, largestCount());
            for (std::uint32_t left = 15; left >= 8; --left) {
                // left % 3 picks the first, second or third node in order, spreading erasures over
                // the low end.
                erase(nodesInOrder()[left % 3]);
                EXPECT_EQ(left, nodeCount());
                EXPECT_EQ(16u, largestCount()) << "no rebuild with " << left << " nodes (h(16) = 8)";
                checkTree();
            }
            erase(nodesInOrder()[0]);
            EXPECT_EQ(7u, nodeCount());
            // The rebuild resets the largest count to the current count.
            EXPECT_EQ(7u, largestCount());
            EXPECT_EQ(3u, height(Nodes::parent(head))) << "seven nodes rebuilt perfectly balanced";
            checkTree();
            // From 7 the limit is h(7) = 5: the next rebuild comes with 4 nodes.
            erase(nodesInOrder()[6]);
            // These two erases take the count from 7 to 5 without a rebuild; the next, to 4,
            // rebuilds and resets the largest count.
            erase(nodesInOrder()[5]);
            EXPECT_EQ(7u, largestCount());
            erase(nodesInOrder()[0]);
            EXPECT_EQ(4u, largestCount());
            checkTree();
        }

        TEST_F(NodeTreeTest, RandomInsertsAndErasesMatchAMultiset)
        {
            std::mt19937 random(2024);
            std::multiset<std::pair<std::uint32_t, std::uint32_t>> model;
            for (int step = 0; step < 3000; ++step) {
                // About three steps in five insert, and an empty model always inserts, so the
                // erase branch always has a victim.
                if (model.empty() || random() % 5 < 3) {
                    // The model assumes each insert takes one number from next_seq, so reading it
                    // first predicts the new node's seq.
                    const std::uint32_t seq = next_seq;
                    const std::uint32_t key = random() % 200;
                    insert(key);
                    model.emplace(key, seq);
                } else {
                    std::vector<NodePtr> nodes = nodesInOrder();
                    const std::size_t victim = random() % nodes.size();
                    // Nodes are picked by position, and the model drops the one matching (key,
                    // seq) pair; seq makes every pair unique.
                    model.erase(model.find({nodes[victim]->m_key, nodes[victim]->m_seq}));
                    erase(nodes[victim]);
                }
                if (step % 61 == 0) {
                    // Depth is bounded by h of the largest count rather than the current one,
                    // since erasures lower the count between rebuilds; max with 1 keeps the
                    // argument positive.
                    ASSERT_LE(checkTree(), h(std::max<std::uint64_t>(largestCount(), 1)));
                    // The multiset's order (key, then seq) must equal the in-order walk.
                    ASSERT_EQ(std::vector(model.begin(), model.end()), walk());
                }
            }
            checkTree();
            EXPECT_EQ(std::vector(model.begin(), model.end()), walk());
            // The loop runs over a copied list, so erasing a node does not disturb it.
            for (NodePtr node : nodesInOrder()) {
                erase(node);
            }
            EXPECT_EQ(0u, nodeCount());
            // With every node erased, destroying the head must bring the allocator's live count to
            // 0.
            head.destroy();
            EXPECT_EQ(0u, space.m_allocator->getLiveCount()) << "every node and the head freed";
        }

    }
}
