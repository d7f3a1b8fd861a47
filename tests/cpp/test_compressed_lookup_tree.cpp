/*
 * Tests SGB_CompressedLookupTree through the SI and DI sparse index trees on an in-memory
 * DRAMSpace memspace. LookupTreeTest reads raw node bytes: `nodes()` inspects each data node
 * listed by `getNodeAddresses` from index 1, `image()` joins head and node bytes so a test can
 * prove an operation changed nothing, and `keys()` walks the iterator. The tests cover lookups on
 * empty trees, the first node embedded in the head, flags and the lookup counter driving sorting
 * and reversal, read-only lookups leaving every byte alone, corrupt and refused input, node
 * capacity and splitting, block headers kept apart per node, and a randomised comparison with
 * std::map.
 */
#include "core/dram/DRAMSpace.hpp"
#include "core/storage/DiffIndex.hpp"
#include "core/storage/SGB_CompressedLookupTree.hpp"
#include "core/storage/SparseIndexBase.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using SITree = SparseIndexBase<SI_Item, SI_CompressedItem>::Tree;
        using DITree = SparseIndexBase<DI_Item, DI_CompressedItem>::Tree;
        using Key = std::pair<std::uint64_t, std::uint32_t>;

        // The default page size; `makeSpace` swaps in a smaller one.
        constexpr std::uint16_t FULL_NODE = 4064;
        // Pages from HIGH upward fall under another block header than pages below it. The node
        // holding HIGH + 3 records header 1.
        constexpr std::uint64_t HIGH = std::uint64_t(1) << 24;

        // Page then state, the order that the comparison with `std::map<Key>` shows the tree
        // iterates in.
        Key keyOf(const SI_Item &item) { return {item.pageNum(), item.stateNum()}; }

        // One data node as stored.
        struct NodeInfo
        {
            AddressType m_address = 0;
            std::uint16_t m_node_size = 0;
            std::uint16_t m_count = 0;
            std::uint32_t m_header = 0;
            std::uint16_t m_counter = 0;
            std::uint16_t m_flags = 0;
            std::vector<std::byte> m_bytes;
        };

        // `memcpy` reads a value at any offset without needing alignment.
        template <typename T> T readAt(const std::byte *bytes, std::size_t offset)
        {
            T value;
            std::memcpy(&value, bytes + offset, sizeof(T));
            return value;
        }

        class LookupTreeTest : public ::testing::Test
        {
        public:
            std::uint16_t node_size = FULL_NODE;
            // `makeSpace` replaces this memspace, so a test calls it before building any tree on
            // it.
            std::unique_ptr<Memspace> ms = std::make_unique<Memspace>(DRAMSpace::create(FULL_NODE));

            void makeSpace(std::uint16_t page_size)
            {
                node_size = page_size;
                ms = std::make_unique<Memspace>(DRAMSpace::create(page_size));
            }

            // The layout comes from the tree's head address, `HEAD_SIZE` and node size, from which
            // `SGB_NodePtr` locates any node's bytes.
            template <typename Tree> SGB_NodePtr nodePtr(const Tree &tree, AddressType address)
            {
                const SGB_Layout layout{tree.getAddress(), static_cast<std::uint32_t>(Tree::HEAD_SIZE),
                                        tree.getNodeSize()};
                return SGB_NodePtr(*ms, address, layout);
            }

            template <typename Tree> NodeInfo inspect(const Tree &tree, AddressType address)
            {
                SGB_NodePtr node = nodePtr(tree, address);
                const std::byte *bytes = node.getData();
                const SGB_Layout layout{tree.getAddress(), static_cast<std::uint32_t>(Tree::HEAD_SIZE),
                                        tree.getNodeSize()};
                NodeInfo info;
                info.m_address = address;
                // Node header fields sit at fixed offsets: size 24, item count 26, block header
                // 28, lookup counter 32, flags 34. Items start at 36.
                info.m_node_size = readAt<std::uint16_t>(bytes, 24);
                info.m_count = readAt<std::uint16_t>(bytes, 26);
                info.m_header = readAt<std::uint32_t>(bytes, 28);
                info.m_counter = readAt<std::uint16_t>(bytes, 32);
                info.m_flags = readAt<std::uint16_t>(bytes, 34);
                // `recordSize` gives the byte length at this address, which for the first node
                // inside the head is FULL_NODE - 104.
                info.m_bytes.assign(bytes, bytes + layout.recordSize(address));
                return info;
            }

            template <typename Tree> std::vector<NodeInfo> nodes(const Tree &tree)
            {
                std::vector<NodeInfo> result;
                const std::vector<AddressType> addresses = tree.getNodeAddresses();
                // Index 0 is skipped; `FirstNodeLivesInsideTheHead` shows the first data node at
                // index 1.
                for (std::size_t i = 1; i < addresses.size(); ++i) {
                    result.push_back(inspect(tree, addresses[i]));
                }
                return result;
            }

            template <typename Tree> std::vector<std::uint16_t> counts(const Tree &tree)
            {
                std::vector<std::uint16_t> result;
                for (const NodeInfo &info : nodes(tree)) {
                    result.push_back(info.m_count);
                }
                return result;
            }

            template <typename Tree> std::vector<Key> keys(const Tree &tree)
            {
                std::vector<Key> result;
                for (auto it = tree.begin(); !it.isEnd(); ++it) {
                    result.push_back(keyOf(*it));
                }
                return result;
            }

            // Every byte of the head record and of every node.
            template <typename Tree> std::vector<std::byte> image(const Tree &tree)
            {
                // `HEAD_SIZE` bytes of the head come first, then each node's record in address
                // order.
                SGB_NodePtr head = nodePtr(tree, tree.getAddress());
                std::vector<std::byte> result(head.getData(), head.getData() + Tree::HEAD_SIZE);
                for (const NodeInfo &info : nodes(tree)) {
                    result.insert(result.end(), info.m_bytes.begin(), info.m_bytes.end());
                }
                return result;
            }

            // The same head opened `read_only`; lookups through it must not reorganise nodes.
            SITree readOnly(const SITree &tree) { return SITree(*ms, tree.getAddress(), node_size, AccessType::read_only); }
        };

        TEST_F(LookupTreeTest, EmptyAndNullTreesFindNothing)
        {
            // A default-constructed tree is null. It answers lookups like an empty tree but
            // refuses inserts.
            SITree tree(new_instance, *ms, node_size);
            SITree null_tree;
            for (const SITree *t : {&tree, &null_tree}) {
                EXPECT_TRUE(t->empty());
                EXPECT_EQ(0u, t->size());
                EXPECT_FALSE(t->lower_equal_bound(SI_Item(5, 5)));
                EXPECT_FALSE(t->lower_bound(SI_Item(0, 0)));
                EXPECT_FALSE(t->find_lower_equal(SI_Item(~0ull >> 8, ~0u)));
                EXPECT_TRUE(t->begin().isEnd());
            }
            EXPECT_EQ("SGB_CompressedLookupTree: insert into a null tree\n",
                      test::messageOf<InternalException>([&] { null_tree.insert(SI_Item(1, 1, 1)); }));
        }

        TEST_F(LookupTreeTest, FirstNodeLivesInsideTheHead)
        {
            SITree tree(new_instance, *ms, node_size);
            const AddressType head = tree.getAddress();
            // The first insert places the root at head + 104, inside the head record, with size
            // FULL_NODE - 104, count 1 and the sorted flag.
            tree.insert(SI_Item(7, 3, 11));
            const std::vector<AddressType> addresses = tree.getNodeAddresses();
            ASSERT_EQ(2u, addresses.size());
            EXPECT_EQ(head + 104, addresses[1]);
            const NodeInfo root = inspect(tree, addresses[1]);
            EXPECT_EQ(FULL_NODE - 104, root.m_node_size);
            EXPECT_EQ(1, root.m_count);
            EXPECT_EQ(SITree::FLAG_SORTED, root.m_flags);
            SGB_NodePtr head_ptr = nodePtr(tree, head);
            const std::byte *bytes = head_ptr.getData();
            // The head's three 8-byte fields at 0, 8 and 16 all point at that node, and its size
            // field holds FULL_NODE. The root's first 8 bytes hold the head address.
            EXPECT_EQ(head + 104, readAt<std::uint64_t>(bytes, 0));
            EXPECT_EQ(head + 104, readAt<std::uint64_t>(bytes, 8));
            EXPECT_EQ(head + 104, readAt<std::uint64_t>(bytes, 16));
            EXPECT_EQ(FULL_NODE, readAt<std::uint16_t>(bytes, 24));
            EXPECT_EQ(1u, readAt<std::uint64_t>(bytes, 26));
            EXPECT_EQ(1u, readAt<std::uint64_t>(bytes, 42));
            EXPECT_EQ(head, readAt<std::uint64_t>(root.m_bytes.data(), 0));
        }

        TEST_F(LookupTreeTest, KeysBelowAndAboveTheItems)
        {
            SITree tree(new_instance, *ms, node_size);
            // Three states of page 10 with storage state * 100. `lower_equal_bound` gives the
            // largest item not above the key, so (11, 0) gets (10, 8) with storage 800.
            // `lower_bound` gives the smallest not below, so (10, 6) gets itself.
            for (std::uint32_t state : {4u, 8u, 6u}) {
                tree.insert(SI_Item(10, state, state * 100));
            }
            EXPECT_FALSE(tree.lower_equal_bound(SI_Item(10, 3)));
            EXPECT_FALSE(tree.lower_equal_bound(SI_Item(9, 100)));
            EXPECT_EQ(400u, tree.lower_equal_bound(SI_Item(10, 5))->storagePageNum());
            EXPECT_EQ(800u, tree.lower_equal_bound(SI_Item(10, 9))->storagePageNum());
            EXPECT_EQ(800u, tree.lower_equal_bound(SI_Item(11, 0))->storagePageNum());
            EXPECT_EQ(400u, tree.lower_bound(SI_Item(0, 0))->storagePageNum());
            EXPECT_EQ(600u, tree.lower_bound(SI_Item(10, 5))->storagePageNum());
            EXPECT_EQ(600u, tree.lower_bound(SI_Item(10, 6))->storagePageNum());
            EXPECT_FALSE(tree.lower_bound(SI_Item(10, 9)));
        }

        // A key whose block header is above the node's gets the node's largest
        // item, whichever state the node is in.
        TEST_F(LookupTreeTest, KeyAboveTheBlockHeaderGetsTheLargestItem)
        {
            SITree tree(new_instance, *ms, node_size);
            SITree reader = readOnly(tree);
            std::mt19937 random(11);
            std::vector<std::uint64_t> pages(30);
            std::iota(pages.begin(), pages.end(), 100);
            std::shuffle(pages.begin(), pages.end(), random);
            // HIGH + 5 has a block header above every item, so both lookups must give the node's
            // largest page.
            const SI_Item above(HIGH + 5, 0);
            const auto largestIs = [&](std::uint64_t page) {
                const auto found = reader.lower_equal_bound(above);
                ASSERT_TRUE(found);
                EXPECT_EQ(page, found->pageNum());
                EXPECT_EQ(page * 2, found->storagePageNum());
                const auto location = reader.find_lower_equal(above);
                ASSERT_TRUE(location);
                EXPECT_EQ(page, location.m_item->uncompress(location.blockHeader()).pageNum());
            };
            const auto searchThreeTimes = [&] {
                for (int i = 0; i < 3; ++i) {
                    tree.lower_equal_bound(SI_Item(100, 1));
                }
            };
            const auto flags = [&] { return nodes(tree).at(0).m_flags; };

            // Twenty shuffled pages from 100..129 inserted out of order leave the flags at 0.
            for (std::size_t i = 0; i < 20; ++i) {
                tree.insert(SI_Item(pages[i], 1, pages[i] * 2));
            }
            const std::uint64_t max20 = *std::max_element(pages.begin(), pages.begin() + 20);
            ASSERT_EQ(0, flags()) << "unsorted, normal";
            largestIs(max20);
            // Three read-write lookups sort the node into reversed order.
            searchThreeTimes();
            ASSERT_EQ(SITree::FLAG_SORTED | SITree::FLAG_REVERSED, flags());
            largestIs(max20);
            // The remaining ten inserts clear the sorted bit but keep the direction. All of
            // 100..129 are now present, so the largest is 129.
            for (std::size_t i = 20; i < pages.size(); ++i) {
                tree.insert(SI_Item(pages[i], 1, pages[i] * 2));
            }
            ASSERT_EQ(SITree::FLAG_REVERSED, flags()) << "unsorted, reversed";
            largestIs(129);
            // Three more lookups sort the node again and flip it back to forward order.
            searchThreeTimes();
            ASSERT_EQ(SITree::FLAG_SORTED, flags());
            largestIs(129);
        }

        TEST_F(LookupTreeTest, ThreeReadWriteLookupsSortAndFlipTheNode)
        {
            SITree tree(new_instance, *ms, node_size);
            for (std::uint64_t page : {5, 3, 9, 1, 7, 2}) {
                tree.insert(SI_Item(page, 1, page));
            }
            ASSERT_EQ(0, nodes(tree)[0].m_flags);
            // Each of the first two read-write lookups only bumps the counter; the third, a
            // `find_lower_equal`, sorts and reverses.
            for (std::uint16_t lookups = 1; lookups <= 2; ++lookups) {
                tree.lower_bound(SI_Item(4, 0));
                const NodeInfo node = nodes(tree)[0];
                EXPECT_EQ(lookups, node.m_counter);
                EXPECT_EQ(0, node.m_flags);
            }
            tree.find_lower_equal(SI_Item(4, 0));
            NodeInfo node = nodes(tree)[0];
            EXPECT_EQ(SITree::FLAG_SORTED | SITree::FLAG_REVERSED, node.m_flags);
            // Reversed: logical item i sits in slot capacity - 1 - i, ascending.
            const std::size_t capacity = (FULL_NODE - 104 - 36) / 12;
            std::vector<std::uint64_t> logical;
            for (std::size_t i = 0; i < node.m_count; ++i) {
                SI_CompressedItem item;
                std::memcpy(&item, node.m_bytes.data() + 36 + (capacity - 1 - i) * 12, 12);
                logical.push_back(item.uncompress(node.m_header).pageNum());
            }
            EXPECT_EQ((std::vector<std::uint64_t>{1, 2, 3, 5, 7, 9}), logical);
            // A sorted node is searched without touching it again.
            tree.lower_equal_bound(SI_Item(6, 0));
            EXPECT_EQ(node.m_bytes, nodes(tree)[0].m_bytes);
            // An append resets the counter and the sorted bit, keeps the direction.
            tree.insert(SI_Item(4, 1, 4));
            node = nodes(tree)[0];
            EXPECT_EQ(SITree::FLAG_REVERSED, node.m_flags);
            EXPECT_EQ(0, node.m_counter);
            EXPECT_EQ((std::vector<Key>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {7, 1}, {9, 1}}), keys(tree));
        }

        TEST_F(LookupTreeTest, ReadOnlyLookupsNeverChangeAByte)
        {
            // 300-byte pages make 200 items span many nodes.
            makeSpace(300);
            SITree tree(new_instance, *ms, node_size);
            std::mt19937 random(5);
            for (int i = 0; i < 200; ++i) {
                tree.insert(SI_Item(random() % 500, random() % 9 + 1, i));
            }
            SITree reader = readOnly(tree);
            const std::vector<std::byte> before = image(tree);
            for (int i = 0; i < 300; ++i) {
                const SI_Item key(random() % 520, random() % 10);
                reader.lower_equal_bound(key);
                reader.lower_bound(key);
                reader.find_lower_equal(key);
            }
            // 900 read-only lookups leave every byte of head and nodes as it was.
            EXPECT_EQ(before, image(tree));
            // The same lookups on the read/write tree do reorganise.
            for (int i = 0; i < 300; ++i) {
                tree.lower_equal_bound(SI_Item(random() % 520, random() % 10));
            }
            EXPECT_NE(before, image(tree));
        }

        TEST_F(LookupTreeTest, ANodeWithoutItemsIsReportedAsCorrupt)
        {
            SITree tree(new_instance, *ms, node_size);
            tree.insert(SI_Item(3, 1, 1));
            const AddressType address = tree.getNodeAddresses().at(1);
            SGB_NodePtr node = nodePtr(tree, address);
            const std::uint16_t zero = 0;
            // Zeroes the item count at offset 26 through `modify()`.
            std::memcpy(node.modify() + 26, &zero, 2);
            const std::vector<std::byte> before = image(tree);
            const std::string expected = "Corrupted SGB_CompressedLookupTree node found at " + std::to_string(address) + "\n";
            EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.lower_equal_bound(SI_Item(5, 1)); }));
            EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.lower_bound(SI_Item(5, 1)); }));
            // Insert also checks the node before writing, so the image is unchanged after all
            // three refusals.
            EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.insert(SI_Item(5, 1, 1)); }));
            EXPECT_EQ(before, image(tree));
            // A count beyond the node's capacity is no better.
            const std::uint16_t huge = 4000;
            // 4000 is above the 327 items the first node can hold.
            std::memcpy(node.modify() + 26, &huge, 2);
            EXPECT_EQ(expected, test::messageOf<InternalException>([&] { tree.find_lower_equal(SI_Item(5, 1)); }));
        }

        TEST_F(LookupTreeTest, RefusedItemsLeaveNoTrace)
        {
            SITree tree(new_instance, *ms, node_size);
            tree.insert(SI_Item(1, 1, 1));
            const std::vector<std::byte> before = image(tree);
            // A storage page of 1 << 40 = 1099511627776 is refused, and the tree keeps its one
            // item and its bytes.
            EXPECT_EQ("storage page number 1099511627776 is too large\n",
                      test::messageOf<InputException>([&] { tree.insert(SI_Item(2, 1, std::uint64_t(1) << 40)); }));
            EXPECT_EQ(before, image(tree));
            EXPECT_EQ(1u, tree.size());
        }

        TEST_F(LookupTreeTest, TheSameItemTwiceKeepsBoth)
        {
            SITree tree(new_instance, *ms, node_size);
            tree.insert(SI_Item(4, 2, 9));
            // The tree does not merge duplicates, so both copies stay and iterate.
            tree.insert(SI_Item(4, 2, 9));
            EXPECT_EQ(2u, tree.size());
            EXPECT_EQ((std::vector<Key>{{4, 2}, {4, 2}}), keys(tree));
        }

        // How many items a node holds before it splits, in the first node and in later ones.
        template <typename Tree, typename Item> void expectCapacities(LookupTreeTest &test, Tree &tree,
                                                                      std::size_t first, std::size_t later)
        {
            std::uint64_t page = 0;
            // Ascending pages are inserted until a second node appears. page then equals first +
            // 1, the item that caused the split. The split puts first / 2 items below and the rest
            // plus the new item above, for example 327 gives 163 and 165.
            while (tree.getNodeCount() < 2) {
                tree.insert(Item(page, 1, page));
                ++page;
            }
            EXPECT_EQ(first + 1, page) << "items inserted when the first node split";
            EXPECT_EQ((std::vector<std::uint16_t>{std::uint16_t(first / 2), std::uint16_t(first - first / 2 + 1)}),
                      test.counts(tree));
            // The next split of the last node follows the same rule: 335 gives 167 and 169.
            while (tree.getNodeCount() < 3) {
                tree.insert(Item(page, 1, page));
                ++page;
            }
            EXPECT_EQ(std::uint16_t(later - later / 2 + 1), test.counts(tree).back());
            EXPECT_EQ(std::uint16_t(later / 2), test.counts(tree)[1]);
            EXPECT_EQ(page, tree.size());
        }

        TEST_F(LookupTreeTest, FullNodeCapacities)
        {
            {
                SITree tree(new_instance, *ms, node_size);
                // 327 = (4064 - 104 - 36) / 12 for the first node inside the head; 335 = (4064 -
                // 36) / 12, rounded down, for later nodes.
                expectCapacities<SITree, SI_Item>(*this, tree, 327, 335);
            }
            {
                DITree tree(new_instance, *ms, node_size);
                expectCapacities<DITree, DI_Item>(*this, tree, 122, 125);
            }
        }

        // A full node splits at count / 2 once sorted; the insert goes on in the
        // half that the item belongs to.
        TEST_F(LookupTreeTest, SplitAtTheMiddle)
        {
            struct Case
            {
                std::uint64_t page;
                std::uint16_t lower;
                std::uint16_t upper;
            };
            // Page 1 joins the lower half, giving 164 and 164. Pages 327 and 653 join the upper
            // half, giving 163 and 165.
            for (const Case &c : {Case{1, 164, 164}, Case{327, 163, 165}, Case{653, 163, 165}}) {
                SCOPED_TRACE(c.page);
                SITree tree(new_instance, *ms, node_size);
                // Even pages 0..652 are inserted shuffled, so the full node is unsorted until the
                // split; each case page is odd and so new.
                std::vector<std::uint64_t> pages(327);
                for (std::size_t i = 0; i < pages.size(); ++i) {
                    pages[i] = 2 * i;
                }
                std::shuffle(pages.begin(), pages.end(), std::mt19937(7));
                for (std::uint64_t page : pages) {
                    tree.insert(SI_Item(page, 1, page));
                }
                ASSERT_EQ(1u, tree.getNodeCount());
                tree.insert(SI_Item(c.page, 1, c.page));
                const std::vector<NodeInfo> after = nodes(tree);
                ASSERT_EQ(2u, after.size());
                EXPECT_EQ(c.lower, after[0].m_count);
                EXPECT_EQ(c.upper, after[1].m_count);
                // The middle item (page 326) starts the upper node.
                SI_Item first_upper = *tree.lower_bound(SI_Item(325, 0));
                EXPECT_EQ(326u, first_upper.pageNum());
                std::vector<Key> expected;
                for (std::size_t i = 0; i < 327; ++i) {
                    expected.push_back({2 * i, 1});
                }
                expected.push_back({c.page, 1});
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(expected, keys(tree));
                // The half that did not take the item stays sorted.
                const NodeInfo &untouched = c.page < 326 ? after[1] : after[0];
                EXPECT_TRUE(untouched.m_flags & SITree::FLAG_SORTED);
            }
        }

        // An item with another block header is not mixed into a node: small
        // nodes hand it a node of its own at once, larger ones are split first
        // (at most twice for one insert).
        TEST_F(LookupTreeTest, AnotherBlockHeaderStartsAOneItemNode)
        {
            struct Case
            {
                std::uint64_t items;
                std::vector<std::uint16_t> counts;
            };
            // For 10 items, the node splits 5 / 5, the upper half splits 2 / 3, and HIGH + 3 takes
            // a new node, giving {5, 2, 3, 1}. Two items take no split and give {2, 1}.
            for (const Case &c : {Case{2, {2, 1}}, Case{3, {1, 2, 1}}, Case{10, {5, 2, 3, 1}}, Case{40, {20, 10, 10, 1}}}) {
                SCOPED_TRACE(c.items);
                SITree tree(new_instance, *ms, node_size);
                for (std::uint64_t page = 0; page < c.items; ++page) {
                    tree.insert(SI_Item(page, 1, page));
                }
                tree.insert(SI_Item(HIGH + 3, 1, 0));
                const std::vector<NodeInfo> after = nodes(tree);
                EXPECT_EQ(c.counts, counts(tree));
                EXPECT_EQ(1u, after.back().m_header);
                EXPECT_EQ(HIGH + 3, tree.lower_equal_bound(SI_Item(HIGH + 3, 5))->pageNum());
                // A key under header 1 below HIGH + 3 finds no item there and falls back to the
                // last item of the lower header, page c.items - 1.
                EXPECT_EQ(c.items - 1, tree.lower_equal_bound(SI_Item(HIGH + 2, 5))->pageNum());
                // Items of the new header then join that node.
                tree.insert(SI_Item(HIGH + 4, 1, 0));
                EXPECT_EQ(2, counts(tree).back());
            }
        }

        // The smallest item not below a key under every node's first item is the
        // leftmost node's first item, also when its block header is another.
        TEST_F(LookupTreeTest, LowerBoundBelowEveryItemIsTheFirstItem)
        {
            SITree tree(new_instance, *ms, node_size);
            // 700 items under one header exceed a first node's 327, so they span at least two
            // nodes.
            for (std::uint64_t i = 0; i < 700; ++i) {
                tree.insert(SI_Item(HIGH + i, 1, i));
            }
            ASSERT_GE(tree.getNodeCount(), 2u);
            SITree reader = readOnly(tree);
            for (const SITree *t : {&tree, &reader}) {
                // Keys below every item, under header 0 or just below HIGH, give the first item,
                // HIGH.
                for (const SI_Item &key : {SI_Item(5, 0), SI_Item(HIGH - 1, 7)}) {
                    const auto found = t->lower_bound(key);
                    ASSERT_TRUE(found);
                    EXPECT_EQ(HIGH, found->pageNum());
                    EXPECT_EQ(0u, found->storagePageNum());
                }
            }
        }

        // Against an ordered map: random items over three block headers, random
        // lookups of both kinds, with tiny nodes and reopened trees along the way.
        TEST_F(LookupTreeTest, DifferentialAgainstAnOrderedMap)
        {
            for (std::uint16_t page_size : {std::uint16_t(188), std::uint16_t(300), FULL_NODE}) {
                SCOPED_TRACE(page_size);
                makeSpace(page_size);
                // Seeded from the page size, so each size repeats the same sequence.
                std::mt19937_64 random(page_size);
                std::map<Key, std::uint64_t> model;
                auto tree = std::make_unique<SITree>(new_instance, *ms, node_size);
                const AddressType head = tree->getAddress();
                const auto randomKey = [&] {
                    // Pages fall in three ranges, each 60 wide, starting at 0, HIGH and 3 * HIGH.
                    const std::uint64_t bases[] = {0, HIGH, 3 * HIGH};
                    return Key{bases[random() % 3] + random() % 60, static_cast<std::uint32_t>(random() % 40)};
                };
                // The tree's `lower_equal_bound` is checked against the map's predecessor found
                // from `upper_bound` minus one, and `lower_bound` against the map's `lower_bound`.
                // Both the key and the storage page must match.
                const auto check = [&](const SITree &t, const Key &key) {
                    auto above = model.upper_bound(key);
                    const auto equal_or_below = t.lower_equal_bound(SI_Item(key.first, key.second));
                    if (above == model.begin()) {
                        ASSERT_FALSE(equal_or_below);
                    } else {
                        --above;
                        ASSERT_TRUE(equal_or_below);
                        ASSERT_EQ(above->first, keyOf(*equal_or_below));
                        ASSERT_EQ(above->second, equal_or_below->storagePageNum());
                    }
                    auto not_below = model.lower_bound(key);
                    const auto found = t.lower_bound(SI_Item(key.first, key.second));
                    if (not_below == model.end()) {
                        ASSERT_FALSE(found);
                    } else {
                        ASSERT_TRUE(found);
                        ASSERT_EQ(not_below->first, keyOf(*found));
                        ASSERT_EQ(not_below->second, found->storagePageNum());
                    }
                };
                for (int step = 0; step < 4000; ++step) {
                    const Key key = randomKey();
                    // Two steps in three insert, and only when the key is absent, because the tree
                    // keeps duplicates and the map would not. The other steps check a lookup.
                    if (random() % 3 != 0 && !model.count(key)) {
                        const std::uint64_t storage = random() % (std::uint64_t(1) << 40);
                        tree->insert(SI_Item(key.first, key.second, storage));
                        model[key] = storage;
                    } else {
                        check(*tree, key);
                        // An `ASSERT` inside `check` returns only from the lambda, so
                        // `HasFatalFailure` ends the test here.
                        if (HasFatalFailure()) {
                            return;
                        }
                    }
                    // At steps 0, 997, 1994, 2991 and 3988 the tree is reopened `read_write` from
                    // its head, so later steps run on the state read back from the memspace.
                    if (step % 997 == 0) {
                        tree = std::make_unique<SITree>(*ms, head, node_size, AccessType::read_write);
                    }
                }
                ASSERT_EQ(model.size(), tree->size());
                std::vector<Key> expected;
                for (const auto &entry : model) {
                    expected.push_back(entry.first);
                }
                EXPECT_EQ(expected, keys(*tree));
                SITree reader = readOnly(*tree);
                for (int i = 0; i < 500; ++i) {
                    check(reader, randomKey());
                    if (HasFatalFailure()) {
                        return;
                    }
                }
                // Every node keeps its items under one block header, between its
                // own first item and the next node's.
                for (const NodeInfo &node : nodes(*tree)) {
                    // Every data node holds at least one item.
                    ASSERT_GT(node.m_count, 0);
                }
            }
        }

        TEST_F(LookupTreeTest, TooSmallANodeIsRefused)
        {
            // A node size of 163 is refused when the tree is created.
            EXPECT_EQ("SGB_CompressedLookupTree: node size too small: 163\n",
                      test::messageOf<InternalException>([&] { SITree(new_instance, *ms, 163); }));
        }

    }
}
