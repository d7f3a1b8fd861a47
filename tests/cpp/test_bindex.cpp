/*
 * Tests for v_bindex, a sorted multiset of fixed-size items held as a chain of nodes whose blocks
 * hold sorted runs of items. Each node's key is its first item. The helpers walk the nodes through
 * leftmostNode, nextNode and isHead, or walk the items through the iterator, and turn them into
 * plain vectors. checkIndex compares those vectors against the index's own counts. The tests cover
 * node geometry, the header layout, growing, splitting, merging and shrinking of blocks, bulk
 * loading, clearing and destroying, failed allocations, the search mapping cache and the debug
 * thread check. A random mix of operations is also compared against std::multiset, both in memory
 * and on a data file with commits and reopening.
 */
#include "core/collections/b_index/v_bindex.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/CountingAllocator.hpp"
#include "support/MetaStackOnFile.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <mutex>

#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace vln
{
    namespace
    {
        // A 9-byte item ordered by its value; the tag does not take part.
        struct [[gnu::packed]] o_tagged
        {
            // Extra byte that the comparator ignores; the random tests use it to tell a stored
            // item from the probe passed to findOne.
            std::uint8_t m_tag = 0;
            // The sort key. The struct is packed, so an item is 9 bytes with no padding.
            std::uint64_t m_value = 0;
        };
        // Orders items by value alone, so items with equal values and different tags are
        // equivalent, and the index holds them as duplicates.
        struct TaggedComp
        {
            bool operator()(const o_tagged &a, const o_tagged &b) const { return a.m_value < b.m_value; }
        };
        using Index = v_bindex<o_tagged, std::uint64_t, TaggedComp>;

        // The tag comes first because that is the member order in o_tagged.
        o_tagged item(std::uint64_t value, std::uint8_t tag = 0) { return o_tagged{tag, value}; }

        // Items of N bytes, for the node capacity of each item size.
        template <std::size_t N> struct [[gnu::packed]] o_bytes
        {
            std::uint8_t m_bytes[N];
        };
        template <std::size_t N> struct BytesComp
        {
            bool operator()(const o_bytes<N> &a, const o_bytes<N> &b) const
            {
                return std::memcmp(a.m_bytes, b.m_bytes, N) < 0;
            }
        };
        // Asks the type for its node capacity at a page size without building an index. The
        // expected values below all match a 12-byte block header plus N-byte items. For example,
        // 12 + 453 * 9 = 4089 fits in 4096, while 454 items would need 4098.
        template <std::size_t N> std::uint32_t capacityAt(std::uint64_t page)
        {
            return v_bindex<o_bytes<N>, std::uint64_t, BytesComp<N>>::nodeCapacityOf(page);
        }

        // Snapshot of one node: m_key is the value of the node's key item, m_capacity is the item
        // count its block has room for, and m_values are the stored values in block order.
        struct BlockView
        {
            std::uint64_t m_key;
            std::uint32_t m_capacity;
            std::vector<std::uint64_t> m_values;
        };

        std::vector<BlockView> blocks(const Index &index)
        {
            std::vector<BlockView> result;
            // The head acts as the end sentinel: the walk stops when nextNode comes back to it,
            // and an empty index starts at the head.
            for (Index::NodePtr node = index.leftmostNode(); !index.isHead(node); index.nextNode(node)) {
                const Index::Block block = index.openBlock(node);
                // The values list starts empty and is filled from the block's begin..end range
                // below.
                BlockView view{node->m_key.m_value, block.capacity(), {}};
                for (const o_tagged *it = block.begin(); it != block.end(); ++it) {
                    view.m_values.push_back(it->m_value);
                }
                result.push_back(view);
            }
            return result;
        }

        // Item counts per block in node order; most tests compare this layout exactly.
        std::vector<std::size_t> blockSizes(const Index &index)
        {
            std::vector<std::size_t> result;
            for (const BlockView &block : blocks(index)) {
                result.push_back(block.m_values.size());
            }
            return result;
        }

        // All values in iterator order. For a valid index this is sorted ascending, so it can be
        // compared directly with a std::multiset copied into a vector.
        std::vector<std::uint64_t> values(const Index &index)
        {
            std::vector<std::uint64_t> result;
            for (Index::iterator it = index.begin(); !it.isEnd(); ++it) {
                result.push_back(it->m_value);
            }
            return result;
        }

        // The invariants every change keeps: keys are first items, blocks are
        // non-empty, sorted, in order, within their records and the node capacity,
        // and the counts agree.
        void checkIndex(const Index &index)
        {
            // previous starts at 0, and values are unsigned, so the first block's order check
            // always passes.
            std::uint64_t count = 0;
            std::uint64_t previous = 0;
            const std::vector<BlockView> views = blocks(index);
            for (const BlockView &block : views) {
                // ASSERT returns from checkIndex, so an empty block skips the rest of the checks
                // instead of reading front() of an empty vector.
                ASSERT_FALSE(block.m_values.empty());
                EXPECT_EQ(block.m_key, block.m_values.front());
                EXPECT_LE(block.m_values.size(), block.m_capacity);
                EXPECT_LE(block.m_values.size(), index.getNodeCapacity());
                EXPECT_TRUE(std::is_sorted(block.m_values.begin(), block.m_values.end()));
                // A block may begin with the same value the previous block ended with, because an
                // equal run can span blocks. The check is therefore <= and not <.
                EXPECT_LE(previous, block.m_values.front());
                previous = block.m_values.back();
                count += block.m_values.size();
            }
            EXPECT_EQ(count, index.size());
            EXPECT_EQ(views.size(), index.nodeCount());
            EXPECT_EQ(views.empty(), index.empty());
        }

        // Each test gets a fresh counting allocator with 4096-byte pages. Index(ms) then uses a
        // node capacity of 453, and live() counts the records currently allocated.
        class BIndexTest : public ::testing::Test
        {
        protected:
            test::CountingSpace space{4096};
            Memspace &ms = space.m_memspace;

            std::size_t live() const { return space.m_allocator->getLiveCount(); }

            // Builds n items with consecutive values starting at from. For example, ascending(3,
            // 10) gives 10, 11, 12.
            static std::vector<o_tagged> ascending(std::uint64_t n, std::uint64_t from = 1)
            {
                std::vector<o_tagged> result;
                for (std::uint64_t i = 0; i < n; ++i) {
                    result.push_back(item(from + i));
                }
                return result;
            }
        };

        TEST(BIndexGeometryTest, NodeCapacityFollowsThePageAndItemSize)
        {
            // 4-byte items: 12 + 1021 * 4 = 4096 exactly, so the whole page is used.
            EXPECT_EQ(1021u, capacityAt<4>(4096));
            EXPECT_EQ(510u, capacityAt<8>(4096));
            EXPECT_EQ(453u, capacityAt<9>(4096));
            EXPECT_EQ(340u, capacityAt<12>(4096));
            EXPECT_EQ(255u, capacityAt<16>(4096));
            EXPECT_EQ(226u, capacityAt<18>(4096));
            EXPECT_EQ(170u, capacityAt<24>(4096));
            EXPECT_EQ(151u, capacityAt<27>(4096));
            // Page 84 with 9-byte items: 12 + 8 * 9 = 84. The tests below use this page to get
            // small blocks of 8 and a deep tree.
            EXPECT_EQ(8u, capacityAt<9>(84));
            // The smallest pages that still hold one item: 12 + 1 = 13 and 12 + 9 = 21.
            EXPECT_EQ(1u, capacityAt<1>(13));
            EXPECT_EQ(1u, capacityAt<9>(21));
            // Records: a 41-byte node for 9-byte items, 36 bytes for 4-byte items
            // (the head's largest count lies over its block address).
            EXPECT_EQ(41u, (v_bindex<o_bytes<9>, std::uint64_t, BytesComp<9>>::NODE_SIZE));
            // The 4-byte case is smaller, which matches the head's count sharing space with its
            // block address as the comment above says.
            EXPECT_EQ(36u, (v_bindex<o_bytes<4>, std::uint64_t, BytesComp<4>>::NODE_SIZE));
            // Same 26 bytes as the header record allocated for a new index.
            EXPECT_EQ(26u, sizeof(o_bindex));
        }

        TEST(BIndexGeometryTest, PageSizesWithoutRoomForAnItemAreRefused)
        {
            // A separate space, so its live count is not mixed with the fixture's.
            test::CountingSpace small{4096};
            // Pairs of page size and item size that leave no room for even one item: 12 + 1 > 12,
            // 12 + 9 > 20, and the smaller pages hold less still.
            const std::pair<std::uint64_t, std::size_t> refused[] = {{12, 1}, {0, 1}, {20, 9}, {4, 9}};
            for (auto [page, item_size] : refused) {
                try {
                    // The item size picks the instantiation: 1 uses o_bytes<1>, and 9 uses the
                    // o_tagged Index.
                    if (item_size == 1) {
                        v_bindex<o_bytes<1>, std::uint64_t, BytesComp<1>> index(small.m_memspace, page);
                    } else {
                        Index index(small.m_memspace, page);
                    }
                    ADD_FAILURE() << "page " << page << " accepted";
                } catch (const InternalException &e) {
                    // Only InternalException is caught, so any other exception type fails the
                    // test. The message must mention the page size.
                    EXPECT_NE(std::string::npos, e.getMessage().find("page size")) << e.getMessage();
                }
            }
            EXPECT_EQ(0u, small.m_allocator->getLiveCount()) << "a refused index allocates nothing";
        }

        TEST_F(BIndexTest, NewIndexHasAHeaderAndAnEmptyHead)
        {
            Index index(ms);
            // Two records: the header and the head node. No block exists until the first insert.
            EXPECT_EQ(2u, live());
            EXPECT_EQ(453u, index.getNodeCapacity());
            EXPECT_EQ(0u, index.size());
            EXPECT_TRUE(index.empty());
            EXPECT_TRUE(index.find(item(5)).isEnd());
            // findOne takes the probe by reference; with no match it returns false.
            o_tagged probe = item(5);
            EXPECT_FALSE(index.findOne(probe));
            EXPECT_TRUE(index.begin().isEnd());

            // The header: 4 zero bytes, two packed zeros, the head, the count.
            const auto *header = static_cast<const std::uint8_t *>(vtypeless(ms, index.getAddress()).getData());
            // Bytes 0..9 must be zero, bytes 10..17 hold the head's address, and the item count
            // follows. That is 26 bytes in all.
            EXPECT_EQ(26u, space.m_allocator->getAllocSize(index.getAddress()));
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(0, header[i]) << "byte " << i;
            }
            std::uint64_t head;
            std::memcpy(&head, header + 10, 8);
            EXPECT_EQ(index.getHead().getAddress(), head);
            // An empty head links to itself on both sides and has no parent.
            EXPECT_EQ(head, index.getHead()->m_left);
            EXPECT_EQ(head, index.getHead()->m_right);
            EXPECT_EQ(0u, index.getHead()->m_parent);
        }

        TEST_F(BIndexTest, FirstInsertsGrowTheFirstBlock)
        {
            Index index(ms);
            // The first block starts with room for 8 items.
            index.insert(item(50));
            ASSERT_EQ(1u, index.nodeCount());
            EXPECT_EQ(8u, blocks(index)[0].m_capacity);
            for (std::uint64_t v = 1; v <= 7; ++v) {
                index.insert(item(100 + v));
            }
            EXPECT_EQ(8u, blocks(index)[0].m_capacity);
            // The ninth item makes the first block grow from 8 to 16 slots.
            index.insert(item(200));
            EXPECT_EQ(16u, blocks(index)[0].m_capacity);
            // Below every key: the leftmost key follows the item.
            index.insert(item(7));
            // 7 sorts below the old key 50, so it becomes the first item and the node key follows
            // it.
            EXPECT_EQ(7u, blocks(index)[0].m_key);
            EXPECT_EQ(10u, index.size());
            checkIndex(index);
        }

        TEST_F(BIndexTest, SplitsKeepAscendingAppendsDenseAndHalveMiddleBlocks)
        {
            Index index(ms);
            // Ascending appends of 10, 20, ..., 4530: each new value goes to the end of the last
            // block.
            for (std::uint64_t v = 1; v <= 453; ++v) {
                index.insert(item(10 * v));
            }
            // The last block splits at size - 4: 450 stay, 3 move.
            EXPECT_EQ((std::vector<std::size_t>{450, 3}), blockSizes(index));
            // The second block starts at the 451st value, 10 * 451 = 4510.
            EXPECT_EQ(4510u, blocks(index)[1].m_key);
            EXPECT_EQ(453u, blocks(index)[1].m_capacity) << "the new block has the old one's capacity";
            // Fill the first block, which is no longer the last, up to the capacity:
            // it keeps 227 and gives away 226.
            for (std::uint64_t v = 1; v <= 3; ++v) {
                // 15, 25 and 35 land in the first block. Its 450 items plus these 3 make 453,
                // which end as 227 and 226, and the 3-item last block is untouched.
                index.insert(item(10 * v + 5));
            }
            EXPECT_EQ((std::vector<std::size_t>{227, 226, 3}), blockSizes(index));
            checkIndex(index);
        }

        TEST_F(BIndexTest, AnEqualRunFromTheSplitBaseIsNotDivided)
        {
            Index index(ms);
            // Values 1 and 2 take positions 0 and 1, so the run of 9s starts at position 2.
            index.insert(item(1));
            index.insert(item(2));
            for (int i = 0; i < 450; ++i) {
                index.insert(item(9));
            }
            EXPECT_EQ(std::vector<std::size_t>{452}, blockSizes(index));
            // The block now holds 453 items, the full node capacity, and there is still no split.
            // The run of 9s covers every position past the split base, so no split point exists
            // there that would keep equal items together.
            index.insert(item(9));
            EXPECT_EQ(std::vector<std::size_t>{453}, blockSizes(index)) << "no step up after the base";
            checkIndex(index);
        }

        // A block at the node capacity (filled by bulkInsert, or one equal run) takes
        // one more item by splitting first; no record is written past its end.
        TEST_F(BIndexTest, AFullBlockSplitsBeforeItTakesAnItem)
        {
            // 1000 ascending values from 1000: the blocks cover 1000..1452, 1453..1905 and
            // 1906..1999.
            Index index(ms);
            const std::vector<o_tagged> run = ascending(1000, 1000);
            index.bulkInsert(run.data(), run.data() + run.size());
            ASSERT_EQ((std::vector<std::size_t>{453, 453, 94}), blockSizes(index));
            // A middle block splits 227 + 226 first; the item joins the half it sorts into.
            index.insert(item(1500));
            EXPECT_EQ((std::vector<std::size_t>{453, 228, 226, 94}), blockSizes(index));
            // 1 sorts below every key, so it goes to the full first block. That block splits 227 +
            // 226 first and its lower half becomes 228.
            index.insert(item(1));
            EXPECT_EQ((std::vector<std::size_t>{228, 226, 228, 226, 94}), blockSizes(index));
            checkIndex(index);

            // One equal run of 453 items: split in the middle.
            Index equal(ms);
            // 453 equal items fill one block at capacity, with no split point outside the run.
            const std::vector<o_tagged> same(453, item(7));
            equal.bulkInsert(same.data(), same.data() + same.size());
            equal.insert(item(7));
            EXPECT_EQ((std::vector<std::size_t>{227, 227}), blockSizes(equal)) << "226 + 227, then the item";
            EXPECT_EQ(2u, equal.nodeCount());
            // A run that starts below the base: split at its start.
            Index tail(ms);
            // 100 ascending values, then the vector is padded to 453 with 353 copies of 500, so
            // the equal run begins at position 100.
            std::vector<o_tagged> items = ascending(100);
            items.resize(453, item(500));
            tail.bulkInsert(items.data(), items.data() + items.size());
            // The split happens at the run's start: 100 stay, and the 353 copies of 500 plus the
            // new one make 354.
            tail.insert(item(500));
            EXPECT_EQ((std::vector<std::size_t>{100, 354}), blockSizes(tail));
            // 50 goes into the 100-item block, which has room. The total is 453 + 1 + 1 = 455.
            tail.insert(item(50));
            checkIndex(equal);
            checkIndex(tail);
            EXPECT_EQ(455u, tail.size());
        }

        TEST_F(BIndexTest, BulkInsertFillsEveryBlockToTheNodeCapacity)
        {
            Index index(ms);
            // Begin and end are equal, so the run is empty and not even the first node is made.
            index.bulkInsert(nullptr, nullptr);
            EXPECT_EQ(0u, index.nodeCount()) << "an empty run does nothing";
            const std::vector<o_tagged> run = ascending(1000);
            index.bulkInsert(run.data(), run.data() + run.size());
            // Two full blocks of 453, and 1000 - 906 = 94 left for the last block.
            EXPECT_EQ((std::vector<std::size_t>{453, 453, 94}), blockSizes(index));
            // The remainder block gets 128 slots, the first of the sizes 8, 16, 32, 64, 128 that
            // holds 94 items.
            EXPECT_EQ(128u, blocks(index)[2].m_capacity);
            EXPECT_EQ(1000u, index.size());
            // A second run tops up the last block first.
            const std::vector<o_tagged> more = ascending(400, 1001);
            // The last block is filled first: 94 + 359 = 453. The remaining 41 go into a new
            // block, so 1400 items end as 453 * 3 + 41.
            index.bulkInsert(more.data(), more.data() + more.size());
            EXPECT_EQ((std::vector<std::size_t>{453, 453, 453, 41}), blockSizes(index));
            checkIndex(index);
            // The run constructor builds the same.
            Index copy(ms, run.data(), run.data() + run.size());
            // Building from a run gives the same layout as an empty index followed by bulkInsert.
            EXPECT_EQ((std::vector<std::size_t>{453, 453, 94}), blockSizes(copy));
        }

        TEST_F(BIndexTest, EraseRaisesKeysDropsEmptyBlocksAndMerges)
        {
            // Page 84: node capacity 8.
            std::vector<std::uint64_t> seen;
            // The callback records each item the index reports as erased, so the test can tell
            // erased items from items that were only moved.
            Index index(ms, 84, [&](const o_tagged *p) { seen.push_back(p->m_value); });
            const std::vector<o_tagged> run = ascending(20, 1);
            index.bulkInsert(run.data(), run.data() + run.size());
            // With capacity 8, the values 1..20 split into 1..8, 9..16 and 17..20.
            ASSERT_EQ((std::vector<std::size_t>{8, 8, 4}), blockSizes(index));

            // Every erase goes through find so that an erased value must first be present. The
            // ASSERT returns from the lambda only, so the test keeps going after a miss.
            auto eraseValue = [&](std::uint64_t v) {
                Index::iterator it = index.find(item(v));
                ASSERT_FALSE(it.isEnd()) << v;
                index.erase(it);
            };
            eraseValue(9);
            // Erasing a block's first item moves its key up to the new first item.
            EXPECT_EQ(10u, blocks(index)[1].m_key) << "the first item's successor becomes the key";
            EXPECT_EQ((std::vector<std::size_t>{8, 7, 4}), blockSizes(index));
            // The third block's 4 items do not fit into 1 free slot; after two more
            // erases in the second block they do (3 free).
            eraseValue(10);
            // The second block drops to 5 items (11, 13, 14, 15, 16), leaving 3 free slots, which
            // is fewer than the third block's 4 items.
            eraseValue(12);
            EXPECT_EQ((std::vector<std::size_t>{8, 5, 4}), blockSizes(index)) << "3 free slots: no merge";
            const std::size_t before = live();
            // After this erase the second block holds 4 items and has 4 free slots, so the 4 items
            // of 17..20 move in and the third node is removed.
            eraseValue(13);
            EXPECT_EQ((std::vector<std::size_t>{8, 8}), blockSizes(index)) << "4 free slots take the next block";
            // One node record and its block record are freed; the moved items go to the callback
            // neither here nor later.
            EXPECT_EQ(before - 2, live()) << "the merged node and its block are freed";
            // Erasing every item of a block removes it.
            for (std::uint64_t v : {1, 2, 3, 4, 5, 6, 7, 8}) {
                eraseValue(v);
            }
            EXPECT_EQ(1u, index.nodeCount());
            // Two more records are freed: the first node and its block.
            EXPECT_EQ(before - 4, live());
            // Only the 12 erased values appear, in the order they were erased. The moved items
            // 17..20 are missing from this list.
            EXPECT_EQ((std::vector<std::uint64_t>{9, 10, 12, 13, 1, 2, 3, 4, 5, 6, 7, 8}), seen)
                << "merged items are not reported";
            EXPECT_EQ((std::vector<std::uint64_t>{11, 14, 15, 16, 17, 18, 19, 20}), values(index));
            checkIndex(index);
        }

        TEST_F(BIndexTest, TheLastNodeShrinksItsBlockOnEveryErase)
        {
            Index index(ms);
            // With 40 items in the last and only block, the capacity has grown to 64.
            for (std::uint64_t v = 1; v <= 40; ++v) {
                index.insert(item(v));
            }
            ASSERT_EQ(64u, blocks(index)[0].m_capacity);
            const std::pair<std::uint64_t, std::uint32_t> steps[] = {
                {40, 64}, {39, 64}, {38, 64}, {37, 64}, {36, 64}, {35, 64}, {34, 64}, {33, 32}};
            for (auto [value, capacity] : steps) {
                Index::iterator it = index.find(item(value));
                index.erase(it);
                EXPECT_EQ(capacity, blocks(index)[0].m_capacity) << "after erasing " << value;
            }
            // Erasing from the front down to 5 items keeps halving the capacity until it reaches
            // 8.
            while (index.size() > 5) {
                Index::iterator it = index.begin();
                index.erase(it);
            }
            EXPECT_EQ(8u, blocks(index)[0].m_capacity) << "never below 8";
        }

        TEST_F(BIndexTest, ClearReportsEveryItemAndKeepsTheHeader)
        {
            int calls = 0;
            // std::nullopt keeps the default page size while a callback is still passed.
            Index index(ms, std::nullopt, [&](const o_tagged *) { ++calls; });
            const AddressType address = index.getAddress();
            std::mt19937 random(5);
            for (int i = 0; i < 1000; ++i) {
                // Values below 5000 from 1000 draws, so duplicates are likely. Each stored item,
                // duplicates included, must be reported once.
                index.insert(item(random() % 5000));
            }
            ASSERT_GT(index.nodeCount(), 2u);
            index.clear();
            EXPECT_EQ(1000, calls);
            EXPECT_EQ(0u, index.size());
            EXPECT_TRUE(index.empty());
            EXPECT_EQ(0u, index.nodeCount());
            EXPECT_EQ(address, index.getAddress());
            // Every node and block record is freed. The header and the empty head stay, so the
            // index keeps its address.
            EXPECT_EQ(2u, live()) << "header and head remain";
            // Opening from the header address, with no page size given, still gives a working
            // index.
            Index reopened(mptr(ms, address));
            EXPECT_TRUE(reopened.empty());
            reopened.insert(item(3));
            EXPECT_EQ(1u, reopened.nodeCount());
            EXPECT_EQ(std::vector<std::uint64_t>{3}, values(reopened));
            // The reopened index's first insert adds one node and one block to the 2 records that
            // remain.
            EXPECT_EQ(4u, live());
        }

        TEST_F(BIndexTest, DestroyFreesEverythingWithoutCallbacks)
        {
            // The fixture space starts empty, so baseline is the live count before this index
            // exists.
            const std::size_t baseline = live();
            int calls = 0;
            Index index(ms, 84, [&](const o_tagged *) { ++calls; });
            for (std::uint64_t v = 0; v < 300; ++v) {
                // 7919 and 1000 share no factor, so the 300 values are distinct and spread across
                // the range. At 8 items per block this gives more than 30 nodes.
                index.insert(item((v * 7919) % 1000));
            }
            ASSERT_GT(index.nodeCount(), 30u);
            index.destroy();
            // destroy frees the records without reporting any item, unlike clear.
            EXPECT_EQ(0, calls);
            EXPECT_EQ(baseline, live());
            // The header is the last record freed.
            Index other(ms);
            const AddressType header = other.getAddress();
            other.destroy();
            // The header record itself is freed as well, so the address must not be used after
            // destroy.
            EXPECT_FALSE(ms.getAllocator().isAllocated(header));
        }

        // A construction that runs out of space part-way leaves no record behind:
        // the caller never learns an address it could free.
        TEST_F(BIndexTest, ConstructionThatRunsOutOfSpaceLeavesNothingAllocated)
        {
            // Every failed attempt below must return the live count to this value.
            const std::size_t baseline = live();
            const std::vector<o_tagged> run = ascending(2000);
            // Each form is tried with 0, 1, 2, ... allocations allowed until one attempt gets
            // through. A failure at any point must not leave records behind.
            for (const bool bulk : {false, true}) {
                for (std::size_t allowed = 0;; ++allowed) {
                    // Lets the given number of allocations succeed and makes the next one fail.
                    // failAfter(std::nullopt) below turns this off again.
                    space.m_allocator->failAfter(allowed);
                    bool built = false;
                    try {
                        if (bulk) {
                            Index index(ms, run.data(), run.data() + run.size());
                            // A successful build is destroyed at once, so the baseline check below
                            // also covers the successful attempt.
                            index.destroy();
                        } else {
                            Index index(ms);
                            index.destroy();
                        }
                        built = true;
                    } catch (const std::exception &) {
                    }
                    space.m_allocator->failAfter(std::nullopt);
                    EXPECT_EQ(baseline, live()) << (bulk ? "bulk" : "empty") << " index, " << allowed
                                                << " allocations allowed";
                    if (built) {
                        // Header and head at least; the bulk form fails in its blocks too.
                        EXPECT_LE(bulk ? 4u : 2u, allowed) << "the failure knob did not bite";
                        break;
                    }
                }
            }
        }

        // The read mappings searches keep stay bounded however many nodes a
        // long-lived index is searched through.
        TEST_F(BIndexTest, SearchMappingsStayBounded)
        {
            // 453 * 40 = 18120 ascending items fill 40 full blocks, enough nodes for many levels
            // of search path.
            Index index(ms);
            const auto run = ascending(453 * 40);
            index.bulkInsert(run.data(), run.data() + run.size());
            ASSERT_GE(index.nodeCount(), 40u);
            std::size_t most = 0;
            // Probes every 97th value so that the searches run through many different nodes and
            // blocks.
            for (std::uint64_t value = 1; value <= run.size(); value += 97) {
                o_tagged probe = item(value);
                ASSERT_TRUE(index.findOne(probe)) << value;
                // The largest cache size seen after any single search.
                most = std::max(most, index.cachedMappings());
            }
            // The bound plus the mappings of one search (a root-to-leaf path and a block).
            EXPECT_LE(most, 64u + 2 * 12u + 1u);
            index.destroy();
        }

#ifndef NDEBUG
        // An open index used by a second thread while the first is inside a
        // change is refused in debug builds.
        TEST_F(BIndexTest, UseByTwoThreadsAtOnceIsRefusedInDebugBuilds)
        {
            // The mutex, condition variable and two flags let the main thread wait until the first
            // thread is inside clear, and then let it finish.
            std::mutex mutex;
            std::condition_variable changed;
            bool inside = false;
            bool release = false;
            // clear reports items through this callback. The callback blocks until release is set,
            // which holds the first thread inside the change.
            Index index(ms, std::nullopt, [&](const o_tagged *) {
                std::unique_lock<std::mutex> lock(mutex);
                inside = true;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
            });
            const auto run = ascending(10);
            index.bulkInsert(run.data(), run.data() + run.size());
            // The first thread runs clear and stops inside it at the first reported item.
            std::thread first([&] { index.clear(); });
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Waits until the callback has run, so the first thread is known to be inside
                // clear.
                changed.wait(lock, [&] { return inside; });
            }
            o_tagged probe = item(3);
            try {
                // A lookup from a second thread while the first is still inside clear must throw.
                index.findOne(probe);
                ADD_FAILURE() << "a second thread was let in";
            } catch (const InternalException &e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find("v_bindex used by two threads at once"));
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                // release is set under the lock so the waiting callback sees it. notify_all then
                // wakes the first thread, and clear runs to the end.
                release = true;
            }
            changed.notify_all();
            first.join();
            // The refused lookup did not disturb the clear: every item is gone.
            EXPECT_EQ(0u, index.size());
            EXPECT_FALSE(index.findOne(probe));
            index.destroy();
        }
#endif

        TEST_F(BIndexTest, StorageStatisticsCountNodesAndBlocks)
        {
            Index index(ms);
            const std::vector<o_tagged> run = ascending(1000);
            index.bulkInsert(run.data(), run.data() + run.size());
            const Index::StorageStats stats = index.getStorageStats();
            // Matches the 41-byte NODE_SIZE for 9-byte items.
            EXPECT_EQ(41u, stats.m_node_size);
            EXPECT_EQ(3u, stats.m_node_count);
            // The byte count is for four 41-byte records while m_node_count is 3.
            EXPECT_EQ(41u * 4, stats.m_node_bytes);
            // Two full blocks at 12 + 453 * 9 = 4089 bytes each, and the 128-slot remainder at 12
            // + 128 * 9 = 1164. That is 9342 in total.
            EXPECT_EQ(2 * (12 + 453 * 9) + (12 + 128 * 9), stats.m_block_bytes);
        }

        // Random inserts, erases, lookups and walks against std::multiset, on pages
        // of 84 bytes (8 items per block) so that the tree has many levels, with
        // detach and reopening from the header address on the way.
        TEST_F(BIndexTest, AgreesWithAMultisetUnderRandomChanges)
        {
            // Seed 1 draws values below 50 and makes many duplicates; seeds 2 and 3 use values
            // below 2000.
            for (unsigned seed : {1u, 2u, 3u}) {
                std::mt19937 random(seed);
                std::multiset<std::uint64_t> model;
                std::multiset<std::uint64_t> erased;
                // Values the index reports as erased; these must equal expected_erased at the end.
                Index index(ms, 84, [&](const o_tagged *p) { erased.insert(p->m_value); });
                std::multiset<std::uint64_t> expected_erased;
                const std::uint64_t range = seed == 1 ? 50 : 2000;
                for (int step = 0; step < 4000; ++step) {
                    const std::uint64_t value = random() % range;
                    const unsigned op = random() % 10;
                    // Inserts about half the time, and always while the model has fewer than 20
                    // values, so there is something to erase and find.
                    if (op < 5 || model.size() < 20) {
                        // The tag is step % 200, which is never 0xff. This lets the findOne check
                        // below see whether the probe was overwritten.
                        index.insert(item(value, static_cast<std::uint8_t>(step % 200)));
                        model.insert(value);
                    } else if (op < 8) {
                        Index::iterator it = index.find(item(value));
                        ASSERT_EQ(model.count(value) != 0, !it.isEnd()) << value;
                        if (!it.isEnd()) {
                            EXPECT_EQ(value, it->m_value);
                            index.erase(it);
                            // Erases one copy, since the index erased one of possibly many equal
                            // items.
                            model.erase(model.find(value));
                            expected_erased.insert(value);
                        }
                    } else {
                        // A probe with tag 0xff. A hit must overwrite it with a stored item, whose
                        // tag is always below 200.
                        o_tagged probe = item(value, 0xff);
                        ASSERT_EQ(model.count(value) != 0, index.findOne(probe)) << value;
                        if (model.count(value)) {
                            EXPECT_NE(0xff, probe.m_tag) << "the stored item is copied out";
                        }
                    }
                    // Every 500 steps the object is detached and replaced by one opened from the
                    // header address. The model checks after that show the stored index survives.
                    if (step % 500 == 499) {
                        index.detach();
                        index = Index(mptr(ms, index.getAddress()), 84,
                                      [&](const o_tagged *p) { erased.insert(p->m_value); });
                    }
                    // A full walk every 50 steps compares the index against the model and checks
                    // the invariants.
                    if (step % 50 == 0) {
                        ASSERT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), values(index))
                            << "seed " << seed << " step " << step;
                        checkIndex(index);
                    }
                }
                EXPECT_EQ(expected_erased, erased);
                ASSERT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), values(index));
                checkIndex(index);
                index.destroy();
            }
            // Every seed destroys its index, so the fixture space ends with no live records.
            EXPECT_EQ(0u, live());
        }


        // On a data file through the whole allocator stack, where a page written
        // after a commit is a new copy: changes, lookups and walks against
        // std::multiset across commits (the owner detaches after each) and reopening
        // the file.
        class BIndexOnFileTest : public test::MetaStackOnFileTest
        {
        };

        // Searches through one object see changes made through another object
        // over the same record after a commit: pages changed at the new state
        // are copies, and the old mappings a search kept would still show the
        // old items (and records since freed).
        TEST_F(BIndexOnFileTest, SearchesSeeChangesMadeThroughAnotherObject)
        {
            // Both objects use page 84, so blocks hold 8 items and the 400 items span many nodes.
            Index writer(*memspace, 84);
            const auto first = [] {
                std::vector<o_tagged> run;
                for (std::uint64_t v = 1; v <= 400; ++v) {
                    run.push_back(item(v));
                }
                return run;
            }();
            writer.bulkInsert(first.data(), first.data() + first.size());
            // The commit puts the bulk-loaded state on file. After it, a page the writer changes
            // is written as a new copy.
            memspace->commit();
            writer.detach();
            // The reader opens the same header address through its own object. Its searches below
            // keep mappings of the committed pages.
            Index reader(mptr(*memspace, writer.getAddress()), 84);
            for (std::uint64_t value = 1; value <= 400; value += 7) {
                o_tagged probe = item(value);
                ASSERT_TRUE(reader.findOne(probe)) << value;
            }
            // The writer erases every odd value after the reader has searched. This changes pages
            // the reader has mapped and frees records when blocks empty or merge.
            for (std::uint64_t value = 1; value <= 400; value += 2) {
                Index::iterator at = writer.find(item(value));
                writer.erase(at);
            }
            for (std::uint64_t value = 1; value <= 400; value += 7) {
                o_tagged probe = item(value);
                // The reader must see the writer's erases: only even values are still found.
                EXPECT_EQ(value % 2 == 0, reader.findOne(probe)) << value;
            }
        }

        TEST_F(BIndexOnFileTest, AgreesWithAMultisetAcrossCommitsAndReopening)
        {
            std::mt19937 random(11);
            std::multiset<std::uint64_t> model;
            // The index lives on the heap so it can be dropped and rebuilt at the same header
            // address when the file is reopened.
            std::unique_ptr<Index> index = std::make_unique<Index>(*memspace, 84);
            const AddressType address = index->getAddress();
            // The empty index is committed and detached before the random steps start.
            memspace->commit();
            index->detach();
            for (int step = 0; step < 6000; ++step) {
                // Values below 700 in 6000 steps, so duplicates, erases of present values and
                // misses all occur.
                const std::uint64_t value = random() % 700;
                const unsigned op = random() % 10;
                if (op < 5) {
                    index->insert(item(value));
                    model.insert(value);
                } else if (op < 8) {
                    Index::iterator it = index->find(item(value));
                    ASSERT_EQ(model.count(value) != 0, !it.isEnd()) << value;
                    if (!it.isEnd()) {
                        index->erase(it);
                        model.erase(model.find(value));
                    }
                } else {
                    o_tagged probe = item(value);
                    ASSERT_EQ(model.count(value) != 0, index->findOne(probe)) << value;
                }
                // Every 37 steps the state is committed and the object detached, as the owner does
                // after each commit.
                if (step % 37 == 36) {
                    memspace->commit();
                    index->detach();
                }
                // Every 1500 steps the object is dropped, the state committed and the file
                // reopened. A new object is then built from the saved header address.
                if (step % 1500 == 1499) {
                    index.reset();
                    memspace->commit();
                    reopen();
                    index = std::make_unique<Index>(mptr(*memspace, address), 84);
                }
                // Every 100 steps a full walk is compared with the model, so the commits and
                // reopens above are checked against it.
                if (step % 100 == 0) {
                    ASSERT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), values(*index)) << step;
                }
            }
            // Final full comparison and invariant check after the last step.
            ASSERT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), values(*index));
            checkIndex(*index);
        }

    }
}
