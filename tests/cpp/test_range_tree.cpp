#include "core/collections/range_tree/RangeTree.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/CountingAllocator.hpp"
#include "support/MetaStackOnFile.hpp"
#include "support/TempDir.hpp"
#include "support/RangeTreeHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace vln
{
    namespace
    {
        // 76-byte pages: 4 block items, 2 block-index entries, 8 null keys per node.
        constexpr std::uint64_t PAGE = 76;

        using Tree = RangeTree<std::int64_t>;
        using Item = Tree::ItemT;
        using Harness = test::RangeTreeHarness<std::int64_t>;
        using Shape = std::vector<std::pair<std::int64_t, std::uint64_t>>;

        Item item(std::int64_t key, std::uint64_t address) { return Item(key, UniqueAddress::fromValue(address)); }

        class RangeTreeTest : public ::testing::Test
        {
        protected:
            test::CountingSpace space{PAGE};
            Memspace &ms = space.m_memspace;
            Harness h{ms, 4};
            std::vector<std::uint64_t> added;
            std::vector<std::uint64_t> removed;
            Tree::CallbackT on_add = [this](UniqueAddress a) { added.push_back(a.getValue()); };
            Tree::CallbackT on_remove = [this](UniqueAddress a) { removed.push_back(a.getValue()); };

            // Items (k, k + 1000) for the keys given, one batch.
            std::uint64_t insertKeys(std::vector<std::int64_t> keys)
            {
                std::vector<Item> batch;
                for (std::int64_t k : keys) {
                    batch.push_back(item(k, std::uint64_t(k + 1000)));
                }
                return Tree::RangeIterator::bulkInsert(h.tree(), batch.begin(), batch.end(), &on_add);
            }
            std::uint64_t eraseKeys(std::vector<std::int64_t> keys)
            {
                std::vector<Item> batch;
                for (std::int64_t k : keys) {
                    batch.push_back(item(k, std::uint64_t(k + 1000)));
                }
                return Tree::RangeIterator::bulkErase(h.tree(), batch.begin(), batch.end(), &on_remove);
            }
            std::set<std::int64_t> keys()
            {
                std::set<std::int64_t> result;
                for (const auto &[k, a] : Harness::checkedItems(h.tree())) {
                    result.insert(k);
                }
                return result;
            }
            static std::vector<std::uint64_t> addressesOf(std::vector<std::int64_t> keys)
            {
                std::vector<std::uint64_t> result;
                for (std::int64_t k : keys) {
                    result.push_back(std::uint64_t(k + 1000));
                }
                std::sort(result.begin(), result.end());
                return result;
            }
            static std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> values)
            {
                std::sort(values.begin(), values.end());
                return values;
            }
        };

        TEST(RangeTreeRecordTest, ANewTreeHasItsRecordAndAnEmptyBlockIndex)
        {
            test::CountingSpace space{4096};
            Tree tree(space.m_memspace);
            std::uint8_t bytes[sizeof(o_range_tree)];
            v_object<o_range_tree> record(mptr(space.m_memspace, tree.getAddress()));
            std::memcpy(bytes, &*record, sizeof(bytes));
            auto read = [&](std::size_t offset, std::size_t width) {
                std::uint64_t value = 0;
                std::memcpy(&value, bytes + offset, width);
                return value;
            };
            EXPECT_EQ(30u, sizeof(o_range_tree));
            EXPECT_EQ(0u, read(0, 2));
            EXPECT_EQ(0x40000u, read(2, 4));
            EXPECT_EQ(tree.getIndex().getAddress(), read(6, 8));
            EXPECT_NE(0u, read(6, 8));
            EXPECT_EQ(0u, read(14, 8));
            EXPECT_EQ(0u, read(22, 8));
            EXPECT_TRUE(tree.getIndex().empty());
            for (bool asc : {true, false}) {
                auto it = tree.beginRange(asc);
                EXPECT_TRUE(it.isEnd());
                EXPECT_FALSE(it.getLower());
                EXPECT_FALSE(it.getUpper());
            }
            // Node geometry at 4096-byte pages.
            EXPECT_EQ(170u, Tree::BlockIndex::nodeCapacityOf(4096));
            EXPECT_EQ(255u, Tree::Block::nodeCapacityOf(4096));
            EXPECT_EQ(510u, Tree::NullBlock::nodeCapacityOf(4096));
            EXPECT_EQ(56u, sizeof(Tree::BlockIndex::node_record));
            EXPECT_EQ(48u, sizeof(Tree::Block::node_record));
            EXPECT_EQ(40u, sizeof(Tree::NullBlock::node_record));
            // The two orders of an item.
            const Item::KeyComp key_less;
            const Item::CompT block_less;
            EXPECT_TRUE(key_less(item(1, 9), item(2, 1)));
            EXPECT_TRUE(block_less(item(2, 1), item(1, 9)));
            EXPECT_TRUE(key_less(item(-1, 9), item(0, 1)));
            EXPECT_TRUE(RangeTree<std::uint64_t>::KeyComp()(RangeTree<std::uint64_t>::ItemT(1, {}),
                                                            RangeTree<std::uint64_t>::ItemT(std::uint64_t(-1), {})));
        }

        TEST_F(RangeTreeTest, CursorsWalkBlocksBothWaysAndLowerBoundFindsWhereAKeyStarts)
        {
            // Blocks A [0..3], B [4..7], C [8..11] (max 4), B's first having address 0.
            std::vector<Item> batch;
            for (std::int64_t k = 0; k < 12; ++k) {
                batch.push_back(item(k, k == 4 ? 0 : std::uint64_t(k + 1000)));
            }
            Tree::RangeIterator::bulkInsert(h.tree(), batch.begin(), batch.end(), nullptr);
            ASSERT_EQ((Shape{{0, 4}, {4, 4}, {8, 4}}), Harness::blockShape(h.tree()));

            auto it = h.tree().beginRange(false);
            ASSERT_FALSE(it.isEnd());
            EXPECT_EQ(8, it.getLower()->m_key);
            EXPECT_EQ(4, it.getUpper()->m_key);
            EXPECT_TRUE(it.isFirst());
            EXPECT_EQ(4u, it.getBlock().size());
            it.advance();
            EXPECT_EQ(4, it.getLower()->m_key);
            EXPECT_EQ(0, it.getUpper()->m_key);
            EXPECT_FALSE(it.isFirst());
            it.advance();
            EXPECT_EQ(0, it.getLower()->m_key);
            EXPECT_FALSE(it.getUpper());
            it.advance();
            EXPECT_TRUE(it.isEnd());
            EXPECT_FALSE(it.getLower());

            auto asc = h.tree().beginRange(true);
            EXPECT_EQ(0, asc.getLower()->m_key);
            EXPECT_EQ(4, asc.getUpper()->m_key);
            asc.advance();
            asc.advance();
            EXPECT_EQ(8, asc.getLower()->m_key);
            EXPECT_FALSE(asc.getUpper());

            struct Case
            {
                std::int64_t key;
                std::int64_t block_first;
                bool is_first;
            };
            // 4: B's first is (4, 0), so key 4 starts in B. 8: C's first is (8, 1008),
            // so (8, 0) lies before it, in B. 0: A is first. Keys below all: A.
            for (const Case &c : {Case{-5, 0, true}, Case{0, 0, true}, Case{4, 4, false}, Case{8, 4, false},
                                  Case{9, 8, false}, Case{100, 8, false}}) {
                auto at = h.tree().lowerBound(c.key);
                EXPECT_EQ(c.block_first, at.getLower()->m_key) << c.key;
                EXPECT_EQ(c.is_first, at.isFirst()) << c.key;
            }
        }

        TEST_F(RangeTreeTest, BulkInsertIntoAnEmptyTreeFillsBlocksUnderTheirSmallestItems)
        {
            std::vector<std::vector<std::int64_t>> orders = {
                {0, 1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1, 0}, {4, 8, 0, 6, 2, 7, 1, 5, 3}};
            for (const auto &order : orders) {
                test::CountingSpace local{PAGE};
                Harness fresh(local.m_memspace, 4);
                std::vector<Item> batch;
                for (std::int64_t k : order) {
                    batch.push_back(item(k * 10, std::uint64_t(100 - k)));
                }
                std::vector<std::uint64_t> reported;
                Tree::CallbackT on = [&](UniqueAddress a) { reported.push_back(a.getValue()); };
                EXPECT_EQ(9u, Tree::RangeIterator::bulkInsert(fresh.tree(), batch.begin(), batch.end(), &on));
                EXPECT_EQ((Shape{{0, 4}, {40, 4}, {80, 1}}), Harness::blockShape(fresh.tree()));
                EXPECT_EQ(9u, fresh.tree().size());
                EXPECT_EQ(9u, Harness::checkedItems(fresh.tree()).size());
                EXPECT_EQ((std::vector<std::uint64_t>{92, 93, 94, 95, 96, 97, 98, 99, 100}), sorted(reported));
            }
            // An empty batch changes nothing.
            std::vector<Item> none;
            EXPECT_EQ(0u, Tree::RangeIterator::bulkInsert(h.tree(), none.begin(), none.end(), &on_add));
            EXPECT_TRUE(h.tree().getIndex().empty());
            EXPECT_TRUE(added.empty());
        }

        TEST_F(RangeTreeTest, BulkInsertStoresNewItemsOnceAndNeverReportsHeldOnes)
        {
            // A batch duplicate is stored once.
            EXPECT_EQ(2u, insertKeys({5, 5, 7}));
            EXPECT_EQ(addressesOf({5, 7}), sorted(added));
            EXPECT_EQ(2u, h.tree().size());
            // Fill the only block, then send a held item with items that need a new block.
            insertKeys({1, 3});
            added.clear();
            ASSERT_EQ((Shape{{1, 4}}), Harness::blockShape(h.tree()));
            EXPECT_EQ(2u, insertKeys({3, 7, 20, 21}));
            EXPECT_EQ(addressesOf({20, 21}), sorted(added));
            EXPECT_EQ((Shape{{1, 4}, {20, 2}}), Harness::blockShape(h.tree()));
            EXPECT_EQ(6u, h.tree().size());
            // A null callback pointer stores without reports.
            std::vector<Item> batch{item(30, 1030)};
            added.clear();
            EXPECT_EQ(1u, Tree::RangeIterator::bulkInsert(h.tree(), batch.begin(), batch.end(), nullptr));
            EXPECT_TRUE(added.empty());
            EXPECT_EQ(7u, Harness::checkedItems(h.tree()).size());
        }

        TEST_F(RangeTreeTest, ItemsBelowTheFirstBlockJoinALoneBlockOrFormANewFirstBlock)
        {
            // A lone block with room takes them and lowers its first.
            insertKeys({10, 11});
            insertKeys({6, 5});
            EXPECT_EQ((Shape{{5, 4}}), Harness::blockShape(h.tree()));
            // A full lone block: a new first block under the smallest.
            insertKeys({2});
            EXPECT_EQ((Shape{{2, 1}, {5, 4}}), Harness::blockShape(h.tree()));
            // Below several blocks: a new first block under the smallest of them,
            // even when the old first block has room.
            insertKeys({1, 0});
            EXPECT_EQ((Shape{{0, 2}, {2, 1}, {5, 4}}), Harness::blockShape(h.tree()));
            insertKeys({-1, -2, 3});
            EXPECT_EQ((Shape{{-2, 2}, {0, 2}, {2, 2}, {5, 4}}), Harness::blockShape(h.tree()));
            EXPECT_EQ((std::set<std::int64_t>{-2, -1, 0, 1, 2, 3, 5, 6, 10, 11}), keys());
        }

        TEST_F(RangeTreeTest, AFullBlockThatIsNotTheLastSplitsWithNothingLostOrDoubled)
        {
            insertKeys({0, 10, 20, 30});
            insertKeys({40, 50});
            ASSERT_EQ((Shape{{0, 4}, {40, 2}}), Harness::blockShape(h.tree()));
            added.clear();
            EXPECT_EQ(2u, insertKeys({5, 25, 10}));
            EXPECT_EQ(addressesOf({5, 25}), sorted(added));
            // The block in address order is also in key order, so its heap is the
            // array itself and the pivot is the item at position 2: key 20.
            EXPECT_EQ((Shape{{0, 3}, {20, 3}, {40, 2}}), Harness::blockShape(h.tree()));
            EXPECT_EQ((std::set<std::int64_t>{0, 5, 10, 20, 25, 30, 40, 50}), keys());
            EXPECT_EQ(8u, h.tree().size());
        }

        TEST_F(RangeTreeTest, TheSplitPivotIsTheLeafAtHalfTheCountOfTheBlocksHeap)
        {
            // Addresses falling as keys rise: the block holds keys 30, 20, 10, 0 in
            // address order; arranged bottom-up into a min-heap by key they read
            // 0, 20, 10, 30, so the pivot at position 2 is 10, not the median.
            std::vector<Item> batch;
            for (std::int64_t k : {0, 10, 20, 30, 40, 50}) {
                batch.push_back(item(k, std::uint64_t(100 - k)));
            }
            Tree::RangeIterator::bulkInsert(h.tree(), batch.begin(), batch.end(), nullptr);
            ASSERT_EQ((Shape{{0, 4}, {40, 2}}), Harness::blockShape(h.tree()));
            batch = {item(5, 95)};
            Tree::RangeIterator::bulkInsert(h.tree(), batch.begin(), batch.end(), nullptr);
            EXPECT_EQ((Shape{{0, 2}, {10, 3}, {40, 2}}), Harness::blockShape(h.tree()));
            EXPECT_EQ(7u, Harness::checkedItems(h.tree()).size());
        }

        TEST_F(RangeTreeTest, ItemsInsideAFullLastBlockSplitItInsteadOfOpeningABlockOverItsSpan)
        {
            insertKeys({0, 10, 20, 30});
            EXPECT_EQ(2u, insertKeys({5, 15}));
            EXPECT_EQ((std::set<std::int64_t>{0, 5, 10, 15, 20, 30}), keys());
            removed.clear();
            EXPECT_EQ(1u, eraseKeys({20}));
            EXPECT_EQ(addressesOf({20}), removed);
            EXPECT_EQ(1u, insertKeys({20}));
            added.clear();
            EXPECT_EQ(0u, insertKeys({20}));
            EXPECT_TRUE(added.empty());
            EXPECT_EQ(6u, h.tree().size());
            EXPECT_EQ((std::set<std::int64_t>{0, 5, 10, 15, 20, 30}), keys());
        }

        TEST_F(RangeTreeTest, BulkEraseRemovesHeldItemsOnceAndDropsEmptiedBlocks)
        {
            // An empty tree: nothing happens, the batch keeps its order.
            std::vector<Item> batch{item(3, 1), item(1, 1), item(2, 1)};
            const std::vector<Item> before = batch;
            EXPECT_EQ(0u, Tree::RangeIterator::bulkErase(h.tree(), batch.begin(), batch.end(), &on_remove));
            EXPECT_TRUE(std::equal(before.begin(), before.end(), batch.begin()));
            insertKeys({0, 1, 2, 3, 4, 5, 6, 7, 8});
            ASSERT_EQ((Shape{{0, 4}, {4, 4}, {8, 1}}), Harness::blockShape(h.tree()));
            // An empty batch and absent items: nothing.
            EXPECT_EQ(0u, eraseKeys({}));
            std::vector<Item> absent{item(2, 5), item(100, 1100), item(-3, 997)};
            EXPECT_EQ(0u, Tree::RangeIterator::bulkErase(h.tree(), absent.begin(), absent.end(), &on_remove));
            EXPECT_TRUE(removed.empty());
            EXPECT_EQ(9u, h.tree().size());
            // The only item of a block: the block and its entry go.
            const std::size_t live = space.m_allocator->getLiveCount();
            EXPECT_EQ(1u, eraseKeys({8}));
            EXPECT_EQ((Shape{{0, 4}, {4, 4}}), Harness::blockShape(h.tree()));
            EXPECT_LT(space.m_allocator->getLiveCount(), live);
            // An item equal to the next block's first leaves that block; items
            // below the first first are ignored; a twice-sent item is reported once.
            removed.clear();
            EXPECT_EQ(2u, eraseKeys({4, -1, -7, 0, 4}));
            EXPECT_EQ(addressesOf({0, 4}), sorted(removed));
            // Both blocks keep their firsts after losing their smallest items.
            EXPECT_EQ((Shape{{0, 3}, {4, 3}}), Harness::blockShape(h.tree()));
            // An item between a first and the block's new smallest goes to that block.
            insertKeys({4});
            EXPECT_EQ((Shape{{0, 3}, {4, 4}}), Harness::blockShape(h.tree()));
            // Two neighbours cut to one item each stay two blocks.
            eraseKeys({1, 2, 4, 5, 6});
            EXPECT_EQ((Shape{{0, 1}, {4, 1}}), Harness::blockShape(h.tree()));
            EXPECT_EQ((std::set<std::int64_t>{3, 7}), keys());
            // Removing every keyed item leaves no entries.
            EXPECT_EQ(2u, eraseKeys({3, 7}));
            EXPECT_TRUE(h.tree().getIndex().empty());
            EXPECT_EQ(0u, h.tree().size());
            // A null callback pointer removes without reports.
            insertKeys({1});
            removed.clear();
            std::vector<Item> one{item(1, 1001)};
            EXPECT_EQ(1u, Tree::RangeIterator::bulkErase(h.tree(), one.begin(), one.end(), nullptr));
            EXPECT_TRUE(removed.empty());
        }

        TEST_F(RangeTreeTest, NullKeysGoThroughTheFlushInItsOrder)
        {
            // Removal without a null-key block removes nothing.
            h.removeNull(5);
            h.flush();
            EXPECT_EQ(0u, h.tree().getNullBlockAddress());
            EXPECT_EQ(0u, h.tree().size());
            // Additions create it; the size moves by the real counts.
            h.addNull(5);
            h.addNull(6);
            h.add(1, 7);
            h.flush();
            EXPECT_NE(0u, h.tree().getNullBlockAddress());
            EXPECT_EQ(3u, h.tree().size());
            h.addNull(5);
            h.removeNull(6);
            h.removeNull(9);
            h.flush();
            std::set<std::uint64_t> nulls;
            Harness::checkedItems(h.tree(), &nulls);
            EXPECT_EQ((std::set<std::uint64_t>{5}), nulls);
            EXPECT_EQ(2u, h.tree().size());
            EXPECT_EQ((std::map<std::uint64_t, long>{{5, 1}, {7, 1}}), h.refs());
            // Removals run before additions: remove and add of one item keeps it.
            h.remove(1, 7);
            h.add(1, 7);
            h.flush();
            EXPECT_EQ((std::map<std::uint64_t, long>{{5, 1}, {7, 1}}), h.refs());
            EXPECT_EQ(2u, h.tree().size());
        }

        TEST_F(RangeTreeTest, CopyVisitAndDestroy)
        {
            for (std::int64_t k = 0; k < 13; ++k) {
                h.add(k, std::uint64_t(200 - k));
            }
            h.addNull(3);
            h.addNull(1);
            h.flush();
            ASSERT_EQ(4u, Harness::blockShape(h.tree()).size());

            // forAll: block items block by block in address order, then the null keys.
            std::vector<std::uint64_t> visited;
            h.tree().forAll([&](UniqueAddress a) { visited.push_back(a.getValue()); });
            EXPECT_EQ((std::vector<std::uint64_t>{197, 198, 199, 200, 193, 194, 195, 196, 189, 190, 191, 192, 188, 1, 3}),
                      visited);

            // A copy into another memspace: the same size, max_block_size and items,
            // and no entry naming a record of the source.
            test::CountingSpace other{PAGE};
            // Records of its own first, so that no copied address can equal a source one by chance.
            const AddressType filler = other.m_memspace.alloc(40);
            {
                Tree copy(other.m_memspace, h.tree());
                EXPECT_EQ(h.tree().size(), copy.size());
                EXPECT_EQ(4u, copy.getMaxBlockSize());
                std::set<std::uint64_t> nulls_copy, nulls_source;
                EXPECT_EQ(Harness::checkedItems(h.tree(), &nulls_source), Harness::checkedItems(copy, &nulls_copy));
                EXPECT_EQ(nulls_source, nulls_copy);
                auto source_at = h.tree().getIndex().begin();
                for (auto at = copy.getIndex().begin(); !at.isEnd(); ++at, ++source_at) {
                    ASSERT_FALSE(source_at.isEnd());
                    EXPECT_TRUE(at->m_first == source_at->m_first);
                    EXPECT_TRUE(other.m_allocator->isAllocated(at->m_block));
                    EXPECT_NE(source_at->m_block, at->m_block);
                }
                EXPECT_NE(h.tree().getNullBlockAddress(), copy.getNullBlockAddress());
                EXPECT_TRUE(other.m_allocator->isAllocated(copy.getNullBlockAddress()));
                // The copy changes on its own.
                std::vector<Item> batch{item(0, 200)};
                Tree::RangeIterator::bulkErase(copy, batch.begin(), batch.end(), nullptr);
                EXPECT_EQ(14u, copy.size());
                EXPECT_EQ(15u, h.tree().size());
                const AddressType record = copy.getAddress();
                copy.destroy();
                other.m_memspace.free(record);
                other.m_memspace.free(filler);
                EXPECT_EQ(0u, other.m_allocator->getLiveCount());
                // The source is whole.
                EXPECT_EQ(13u, Harness::checkedItems(h.tree()).size());
            }

            // Destroy visits every value, then frees all but the record; the owner frees it.
            std::multiset<std::uint64_t> seen;
            Tree::CallbackT visit = [&](UniqueAddress a) { seen.insert(a.getValue()); };
            h.tree().destroy(&visit);
            EXPECT_EQ(15u, seen.size());
            ms.free(h.address());
            EXPECT_EQ(0u, space.m_allocator->getLiveCount());
        }

        TEST_F(RangeTreeTest, ABlockAddressOfZeroFailsWhenTheBlockIsOpened)
        {
            h.tree().insertEntry(item(1, 1), 0);
            auto it = h.tree().beginRange(true);
            try {
                it.getBlock();
                FAIL() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find("Use of the uninitialized v_object"));
            }
            EXPECT_THROW(h.tree().forAll([](UniqueAddress) {}), InternalException);
        }

        // Random batches of additions and removals (random and ascending keys,
        // duplicates, absent items, nulls) against a set model, with the
        // invariants and the reference counts checked after every flush and
        // again after a commit and a reopen.
        // commit: commits the memspace (the harness detaches); reopen: opens the
        // tree again, possibly in a new memspace.
        template <typename K>
        void runModel(std::uint32_t seed, Memspace &memspace, const std::function<void()> &commit,
                      const std::function<Memspace *()> &reopen, int commit_every = 3)
        {
            test::RangeTreeHarness<K> h(memspace, 4);
            std::set<std::pair<K, std::uint64_t>> model;
            std::set<std::uint64_t> nulls;
            std::mt19937_64 rng(seed);
            auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
            K next_key = 0;
            for (int round = 0; round < 120; ++round) {
                const std::uint64_t key_range = 1 + pick(4) * 40;
                const bool ascending = pick(4) == 0;
                const int additions = int(pick(24));
                const int removals = int(pick(12));
                std::set<std::pair<K, std::uint64_t>> to_remove;
                std::vector<std::pair<K, std::uint64_t>> stored(model.begin(), model.end());
                for (int i = 0; i < removals; ++i) {
                    if (!stored.empty() && pick(3) != 0) {
                        to_remove.insert(stored[pick(stored.size())]);
                    } else {
                        to_remove.insert({K(pick(200)) - K(std::is_signed_v<K> ? 100 : 0), 1 + pick(8)});
                    }
                }
                for (const auto &p : to_remove) {
                    h.remove(p.first, p.second);
                    if (pick(5) == 0) {
                        h.remove(p.first, p.second);
                    }
                    model.erase(p);
                }
                for (int i = 0; i < additions; ++i) {
                    K key;
                    if (ascending) {
                        key = next_key++;
                    } else {
                        key = K(pick(key_range)) - K(std::is_signed_v<K> ? K(key_range / 2) : 0);
                    }
                    const std::uint64_t address = 1 + pick(8);
                    if (to_remove.count({key, address})) {
                        continue;
                    }
                    h.add(key, address);
                    if (pick(6) == 0) {
                        h.add(key, address);
                    }
                    model.insert({key, address});
                }
                // Null-key removals run before null-key additions.
                std::vector<std::uint64_t> null_adds;
                for (int i = int(pick(4)); i > 0; --i) {
                    const std::uint64_t address = 50 + pick(10);
                    if (pick(2) == 0) {
                        h.addNull(address);
                        null_adds.push_back(address);
                    } else {
                        h.removeNull(address);
                        nulls.erase(address);
                    }
                }
                nulls.insert(null_adds.begin(), null_adds.end());
                h.flush();
                std::set<std::uint64_t> tree_nulls;
                ASSERT_EQ(model, test::RangeTreeHarness<K>::checkedItems(h.tree(), &tree_nulls)) << "round " << round;
                ASSERT_EQ(nulls, tree_nulls);
                std::map<std::uint64_t, long> refs;
                for (const auto &p : model) {
                    ++refs[p.second];
                }
                for (std::uint64_t a : nulls) {
                    ++refs[a];
                }
                ASSERT_EQ(refs, h.refs()) << "round " << round;
                if (round % commit_every == commit_every - 1) {
                    commit();
                    h.detach();
                }
                if (round % 20 == 19) {
                    h.close();
                    h.reopen(reopen());
                    std::set<std::uint64_t> reopened_nulls;
                    ASSERT_EQ(model, test::RangeTreeHarness<K>::checkedItems(h.tree(), &reopened_nulls));
                    ASSERT_EQ(nulls, reopened_nulls);
                }
            }
            h.close();
        }

        TEST(RangeTreeModelTest, RandomBatchesAgreeWithASetModel)
        {
            for (std::uint32_t seed = 1; seed <= 12; ++seed) {
                SCOPED_TRACE(seed);
                test::CountingSpace space{PAGE};
                Memspace &ms = space.m_memspace;
                runModel<std::int64_t>(seed, ms, [&] { ms.commit(); }, [&] { return &ms; });
                test::CountingSpace space2{PAGE};
                Memspace &ms2 = space2.m_memspace;
                runModel<std::uint64_t>(seed + 100, ms2, [&] { ms2.commit(); }, [&] { return &ms2; });
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }

        // On a data file through the whole allocator stack, where a page written
        // after a commit is a new copy of it; the file is closed and opened again
        // on the way.
        class RangeTreeOnFileTest : public test::MetaStackOnFileTest
        {
        protected:
            Memspace *reopen()
            {
                memspace->commit();
                return MetaStackOnFileTest::reopen();
            }
        };

        TEST_F(RangeTreeOnFileTest, RandomBatchesAgreeWithASetModelAcrossCommitsAndReopening)
        {
            // A lone block whose first is lowered right after a commit rewrites its
            // entry on a fresh copy of the page.
            {
                test::RangeTreeHarness<std::int64_t> h(*memspace, 4);
                h.add(10, 1);
                h.flush();
                memspace->commit();
                h.detach();
                h.add(5, 2);
                h.flush();
                EXPECT_EQ((std::set<std::pair<std::int64_t, std::uint64_t>>{{5, 2}, {10, 1}}),
                          test::RangeTreeHarness<std::int64_t>::checkedItems(h.tree()));
                EXPECT_EQ(5, h.tree().getIndex().begin()->m_first.m_key);
                h.close();
            }
            for (std::uint32_t seed : {5u, 6u}) {
                runModel<std::int64_t>(
                    seed, *memspace, [this] { memspace->commit(); }, [this] { return reopen(); }, 1 + int(seed % 2));
            }
        }


        // A block whose nodes were thinned in one transaction is compacted in the
        // next, as a split does. With four nodes the first merge leaves three, below
        // the height limit of four, so the node tree is rebuilt: the links of the node
        // that took its successor's items are rewritten through other handles, on a
        // new copy of its page, and the walk must go on from the links as they are
        // now, not from the old copy (which leads to the freed successor).
        TEST_F(RangeTreeOnFileTest, ABlockCompactedAfterACommitWalksOnFromTheMergedNodesNewLinks)
        {
            using Block = Tree::Block;
            const std::uint32_t capacity = Block::nodeCapacityOf(4096);
            constexpr std::uint64_t NODES = 4;
            constexpr std::uint32_t KEEP = 100;
            AddressType address;
            {
                Block block(*memspace);
                address = block.getAddress();
                // Ascending appends fill every node to the node capacity.
                std::vector<Item> items;
                for (std::uint64_t i = 0; i < NODES * capacity; ++i) {
                    items.push_back(item(std::int64_t(i), i + 1));
                }
                block.bulkInsert(items.data(), items.data() + items.size());
                ASSERT_EQ(NODES, block.nodeCount());
                // Keep the first KEEP items of every node: node by node, none fits its
                // still full successor, so nothing merges yet.
                std::vector<Item> thinned;
                for (std::uint64_t i = 0; i < items.size(); ++i) {
                    if (i % capacity >= KEEP) {
                        thinned.push_back(items[i]);
                    }
                }
                ASSERT_EQ(thinned.size(), block.bulkErase(thinned.begin(), thinned.end()));
                ASSERT_EQ(NODES, block.nodeCount());
            }
            memspace->commit();
            {
                Block block(mptr(*memspace, address));
                ASSERT_NO_THROW(block.compact());
                // Two thinned nodes fit one: every pair merged.
                EXPECT_EQ(NODES / 2, block.nodeCount());
                EXPECT_EQ(NODES * KEEP, block.size());
                std::vector<std::uint64_t> kept;
                for (auto i = block.begin(); !i.isEnd(); ++i) {
                    kept.push_back(i->getValue().getValue());
                }
                std::vector<std::uint64_t> expected;
                for (std::uint64_t i = 0; i < NODES * capacity; ++i) {
                    if (i % capacity < KEEP) {
                        expected.push_back(i + 1);
                    }
                }
                EXPECT_EQ(expected, kept);
            }
            memspace->commit();
        }

        // Batches of random keys into one tree on a data file, each batch committed:
        // the first full block that is not the last splits in the batch from item
        // 420000 on. The split compacts the block's nodes after a commit, where
        // unlinking a merged node rewrites its neighbour's links on a new copy of the
        // page while the walk still held the neighbour mapped at the old one. The
        // fault needs this exact memory layout: the tree is the first thing made in a
        // freshly formatted prefix, as here.
        class RangeTreeSplitAfterCommitTest : public test::TempDirTest
        {
        };

        TEST_F(RangeTreeSplitAfterCommitTest, SplittingAFullInnerBlockAfterACommitLosesNothing)
        {
            constexpr std::uint64_t TOTAL = 440000;
            constexpr std::uint64_t BATCH = 10000;
            std::atomic<std::int64_t> meter{0};
            CacheRecycler cache_recycler(8ull << 30, &meter);
            SlabRecycler slab_recycler(64);
            BDevStorage::create(m_path, 4096, 16128);
            auto prefix = std::make_shared<PrefixImpl>("px", &meter, &cache_recycler,
                                                       std::make_shared<BDevStorage>(m_path, AccessType::read_write));
            MetaAllocator::formatPrefix(prefix, 4096, 16ull << 20);
            prefix->commit();
            auto meta = std::make_shared<MetaAllocator>(prefix, &slab_recycler, true);
            Memspace ms(prefix, meta);
            {
                Tree tree(ms);
                std::mt19937_64 rng(31);
                std::vector<Item> batch;
                for (std::uint64_t at = 0; at < TOTAL; at += BATCH) {
                    batch.clear();
                    for (std::uint64_t i = at; i < at + BATCH; ++i) {
                        const auto key = std::int64_t(rng() % 1000000000);
                        batch.push_back(item(key, ((i + 1) << 14) | (rng() & 0x3FFF)));
                    }
                    ASSERT_NO_THROW(Tree::RangeIterator::bulkInsert(tree, batch.begin(), batch.end(), nullptr))
                        << "batch from " << at;
                    ms.commit();
                    tree.detach();
                }
                EXPECT_GT(tree.getIndex().size(), 2u);
                EXPECT_EQ(TOTAL, tree.size());
                std::uint64_t visited = 0;
                tree.forAll([&visited](UniqueAddress) { ++visited; });
                EXPECT_EQ(TOTAL, visited);
            }
            ms.close();
        }
    }
}
