/*
 * Checks SparseIndex, which maps a (page, state) key to a storage page in a DRAM space. Each test
 * builds an index over the fixture's DRAM pair and inserts versions. Lookups are then compared
 * against fixed cases or a std::map model: a lookup must return the version on the same page whose
 * state is the greatest one not above the asked state. The fixture's changed vector collects the
 * page of every insert, so tests can count inserts. Several tests drop an index and open it again
 * from its head to show that the header keeps the next storage page, the highest state and the
 * diff index's head.
 */
#include "core/dram/DRAMSpace.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/storage/DiffIndex.hpp"
#include "core/storage/SparseIndex.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using Key = std::pair<std::uint64_t, std::uint32_t>;
        // Storage pages must stay below this bound: inserting LIMIT itself is expected to throw,
        // and the random storage values in the larger tests are drawn below it.
        constexpr std::uint64_t LIMIT = std::uint64_t(1) << 40;

        class SparseIndexTest : public ::testing::Test
        {
        protected:
            // Tests that want another page size call makePair before building any index on the
            // pair.
            DRAM_Pair pair = DRAMSpace::makePair(4064);
            // Receives the page of each accepted insert from indexes built with &changed; tests
            // that count their own inserts clear it first.
            std::vector<std::uint64_t> changed;

            void makePair(std::uint64_t page_size) { pair = DRAMSpace::makePair(page_size); }

            // The storage page of the version at the state, 0 for none.
            static std::uint64_t storageAt(const SparseIndex &index, std::uint64_t page, std::uint32_t state)
            {
                // A miss comes back as an all-zero item, while a hit must carry the asked page and
                // a state at or below the asked one, so both shapes are checked before only the
                // storage page is returned.
                const SI_Item item = index.lookup(page, state);
                if (item.storagePageNum() != 0) {
                    EXPECT_EQ(page, item.pageNum());
                    EXPECT_LE(item.stateNum(), state);
                } else {
                    EXPECT_EQ(0u, item.pageNum());
                    EXPECT_EQ(0u, item.stateNum());
                }
                return item.storagePageNum();
            }
        };

        // Page 5 holds states 3, 7 and 12, so 5@6 gives 30 from state 3 and 5@2 finds nothing
        // because state 3 is newer. Pages 4 and 6 hold only state 1, so 6@0 misses, and 7@100
        // misses although page 6 sorts just before it.
        TEST_F(SparseIndexTest, VersionsByState)
        {
            SparseIndex index(new_instance, pair, &changed);
            index.insert(5, 3, 30);
            index.insert(5, 7, 70);
            index.insert(5, 12, 120);
            index.insert(4, 1, 41);
            index.insert(6, 1, 61);
            struct Case
            {
                std::uint64_t page;
                std::uint32_t state;
                std::uint64_t storage;
            };
            for (const Case &c : {Case{5, 2, 0}, Case{5, 3, 30}, Case{5, 6, 30}, Case{5, 7, 70}, Case{5, 11, 70},
                                  Case{5, 12, 120}, Case{5, 0xFFFFFFFF, 120}, Case{7, 100, 0}, Case{3, 100, 0},
                                  Case{6, 0, 0}, Case{1ull << 30, 5, 0}}) {
                SCOPED_TRACE(testing::Message() << c.page << "@" << c.state);
                EXPECT_EQ(c.storage, storageAt(index, c.page, c.state));
            }
            // The page of the greatest item not above the key need not be the page asked for.
            EXPECT_EQ(5u, index.lower_equal_bound(6, 0)->pageNum());
            // The smallest item is (4, 1), so nothing lies at or below (4, 0) and the result is
            // empty.
            EXPECT_FALSE(index.lower_equal_bound(4, 0));
            // The pages appear in insert order, one entry per insert.
            EXPECT_EQ((std::vector<std::uint64_t>{5, 5, 5, 4, 6}), changed);
        }

        // LIMIT - 1 is accepted and moves the next storage page to LIMIT. Inserting LIMIT throws
        // with the number in decimal and leaves the size, counters, change list and the (2, 5)
        // lookup as they were.
        TEST_F(SparseIndexTest, StoragePagesStayBelowTwoToTheForty)
        {
            SparseIndex index(new_instance, pair, &changed);
            index.insert(1, 1, LIMIT - 1);
            EXPECT_EQ(LIMIT - 1, index.lookup(1, 1).storagePageNum());
            EXPECT_EQ(LIMIT, index.getNextStoragePage());
            EXPECT_EQ("storage page number 1099511627776 is too large\n",
                      test::messageOf<InputException>([&] { index.insert(2, 5, LIMIT); }));
            EXPECT_EQ(1u, index.size());
            EXPECT_EQ(LIMIT, index.getNextStoragePage());
            EXPECT_EQ(1u, index.getMaxStateNum());
            EXPECT_EQ(1u, changed.size());
            EXPECT_EQ(0u, index.lookup(2, 5).storagePageNum());
        }

        // getNextStoragePage tracks the largest inserted storage page plus one and getMaxStateNum
        // the largest state, and neither ever goes down. Storage 10 at state 4 gives 11 and 4,
        // storage 3 at state 2 changes neither, state 9 lifts the maximum to 9, storage 11 lifts
        // next to 12, and storage 0 at state 0 changes nothing.
        TEST_F(SparseIndexTest, BookkeepingOnlyGrows)
        {
            SparseIndex index(new_instance, pair);
            // An index with nothing inserted has no next storage page yet.
            EXPECT_FALSE(index.getNextStoragePage());
            EXPECT_EQ(0u, index.getMaxStateNum());
            struct Step
            {
                std::uint32_t state;
                std::uint64_t storage;
                std::uint64_t next;
                std::uint32_t max_state;
            };
            // Each step uses a new page, so only the storage and state values drive the counters.
            std::uint64_t page = 0;
            for (const Step &s : {Step{4, 10, 11, 4}, Step{2, 3, 11, 4}, Step{9, 10, 11, 9}, Step{1, 11, 12, 9},
                                  Step{0, 0, 12, 9}}) {
                index.insert(page++, s.state, s.storage);
                EXPECT_EQ(s.next, index.getNextStoragePage());
                EXPECT_EQ(s.max_state, index.getMaxStateNum());
            }
            // The header holds the same, as a reopened index shows.
            const AddressType head = index.getAddress();
            SparseIndex reopened(pair, AccessType::read_only, head);
            EXPECT_EQ(12u, reopened.getNextStoragePage());
            EXPECT_EQ(9u, reopened.getMaxStateNum());
        }

        // The DRAM space already holds an index with item (3, 3), yet opening with
        // BaseStorage::NO_LOAD gives a null index. Its reads return empty results and zero
        // counters, and insert throws an InternalException.
        TEST_F(SparseIndexTest, NoLoadGivesANullIndex)
        {
            {
                // This index goes out of scope before the NO_LOAD one is opened over the same
                // pair.
                SparseIndex index(new_instance, pair);
                index.insert(3, 3, 3);
            }
            SparseIndex index(pair, AccessType::read_write, 0, nullptr, BaseStorage::NO_LOAD);
            EXPECT_TRUE(index.isNull());
            EXPECT_EQ(0u, index.lookup(3, 3).storagePageNum());
            EXPECT_FALSE(index.lower_equal_bound(3, 3));
            EXPECT_FALSE(index.getNextStoragePage());
            EXPECT_EQ(0u, index.getMaxStateNum());
            EXPECT_EQ(0u, index.getDiffIndexAddress());
            EXPECT_THROW(index.insert(1, 1, 1), InternalException);
        }

        // The pair's layout: the sparse index's head is the DRAM space's first
        // allocation and its header names the diff index's head.
        TEST_F(SparseIndexTest, ReopenFindsTheDiffIndex)
        {
            {
                // Both indexes share the pair and the change list, and the sparse one is created
                // first; the check below expects its head at the allocator's first address.
                SparseIndex sparse(new_instance, pair, &changed);
                DiffIndex diff(new_instance, pair, &changed);
                EXPECT_EQ(pair.m_allocator->getFirstAddress(), sparse.getAddress());
                // Recording the diff index's head in the sparse header lets a later open find it
                // from the sparse index alone.
                sparse.setDiffIndexAddress(diff.getAddress());
                sparse.insert(8, 2, 5);
                diff.insert(8, 4, 9);
                diff.insert(8, 5, 10);
            }
            // Address 0 reopens the sparse index from the pair's start, where the first one was
            // made.
            SparseIndex sparse(pair, AccessType::read_write, 0, &changed);
            const AddressType diff_head = sparse.getDiffIndexAddress();
            ASSERT_NE(0u, diff_head);
            DiffIndex diff(pair, AccessType::read_write, diff_head, &changed);
            // The sparse index holds only state 2 for page 8, so state 3 still finds storage 5.
            EXPECT_EQ(5u, sparse.lookup(8, 3).storagePageNum());
            // Of the diff states 4 and 5, the greatest at or below 6 is 5.
            EXPECT_EQ(5u, diff.findLower(8, 6));
            // The first diff state above 3 is 4.
            EXPECT_EQ(4u, diff.findUpper(8, 3).stateNum());
            // Each index keeps its own counter: 5 + 1 here and 10 + 1 for the diff index.
            EXPECT_EQ(6u, sparse.getNextStoragePage());
            EXPECT_EQ(11u, diff.getNextStoragePage());
            EXPECT_EQ(5u, diff.getMaxStateNum());
        }

        // A read-only reader keeps the header values it loaded until refresh, while its lookups
        // already see the writer's new item. After refresh it shows state 6 and next storage page
        // 40 + 1 = 41.
        TEST_F(SparseIndexTest, RefreshReloadsTheHeader)
        {
            SparseIndex writer(new_instance, pair);
            writer.insert(1, 1, 1);
            SparseIndex reader(pair, AccessType::read_only, writer.getAddress());
            writer.insert(2, 6, 40);
            EXPECT_EQ(1u, reader.getMaxStateNum());
            EXPECT_EQ(40u, reader.lookup(2, 6).storagePageNum()) << "lookups read the nodes as they are";
            reader.refresh();
            EXPECT_EQ(6u, reader.getMaxStateNum());
            EXPECT_EQ(41u, reader.getNextStoragePage());
        }

        // Lookups on a read/write index rewrite the nodes they visit; readers
        // that share the storage's lock must still see a consistent index.
        TEST_F(SparseIndexTest, ConcurrentLookupsOnAReadWriteIndex)
        {
            // A small page size spreads the items over many nodes for the threads to visit.
            makePair(300);
            SparseIndex index(new_instance, pair);
            std::map<Key, std::uint64_t> model;
            std::mt19937_64 random(3);
            // Draws keys over 3000 pages and states 1 to 20, and inserts into the model and the
            // index only when the key is new, so no duplicate reaches the index. Storage pages run
            // from 1 to LIMIT, so a real hit is never 0.
            const auto addSome = [&](int count) {
                for (int i = 0; i < count; ++i) {
                    const Key key{random() % 3000, static_cast<std::uint32_t>(random() % 20 + 1)};
                    if (model.emplace(key, random() % LIMIT + 1).second) {
                        index.insert(key.first, key.second, model[key]);
                    }
                }
            };
            // Models lookup as the last model key at or below (page, state), if it is on the same
            // page. With keys (7, 4) and (8, 2), asking (8, 1) steps back to (7, 4), whose page
            // differs, so the answer is 0.
            const auto expected = [&](std::uint64_t page, std::uint32_t state) -> std::uint64_t {
                auto it = model.upper_bound({page, state});
                if (it == model.begin() || (--it)->first.first != page) {
                    return 0;
                }
                return it->second;
            };
            addSome(3000);
            for (int round = 0; round < 4; ++round) {
                // New appends leave most nodes unsorted again.
                addSome(400);
                // Each thread spins until all six have started, so their lookups overlap.
                std::atomic<int> ready = 0;
                std::atomic<int> wrong = 0;
                std::vector<std::thread> threads;
                for (unsigned t = 0; t < 6; ++t) {
                    threads.emplace_back([&, t] {
                        // Each round and thread has its own seed. States include 0, below every
                        // inserted state, and 21, above the largest.
                        std::mt19937_64 own(round * 100 + t);
                        ++ready;
                        while (ready.load() < 6) {
                        }
                        for (int i = 0; i < 3000; ++i) {
                            const std::uint64_t page = own() % 3000;
                            const std::uint32_t state = static_cast<std::uint32_t>(own() % 22);
                            // The model is not changed while the threads run, so they read it
                            // without a lock.
                            if (index.lookup(page, state).storagePageNum() != expected(page, state)) {
                                ++wrong;
                            }
                        }
                    });
                }
                // All threads are joined before wrong is read, so every lookup has been counted.
                for (std::thread &thread : threads) {
                    thread.join();
                }
                ASSERT_EQ(0, wrong.load()) << "round " << round;
            }
            // Each distinct key went into the index once, so the sizes match.
            EXPECT_EQ(model.size(), index.size());
        }

        // Against a map of (page, state) -> storage page, over thousands of
        // inserts and lookups, with the index dropped and opened again over the
        // same DRAM space now and then; tiny pages make many nodes.
        TEST_F(SparseIndexTest, DifferentialWithReopen)
        {
            // Each page size starts over with a new pair, a fresh index and a seed equal to the
            // page size, so every run repeats exactly.
            for (std::uint64_t page_size : {188u, 400u, 4064u}) {
                SCOPED_TRACE(page_size);
                makePair(page_size);
                changed.clear();
                std::map<Key, std::uint64_t> model;
                std::mt19937_64 random(page_size);
                auto index = std::make_unique<SparseIndex>(new_instance, pair, &changed);
                std::uint64_t next = 0;
                std::uint32_t max_state = 0;
                std::size_t inserts = 0;
                // Pages come from three widely spaced ranges of 80, so keys have both close
                // neighbours and high bits set.
                const std::uint64_t bases[] = {0, std::uint64_t(1) << 24, std::uint64_t(1) << 33};
                for (int step = 0; step < 6000; ++step) {
                    const std::uint64_t page = bases[random() % 3] + random() % 80;
                    const std::uint32_t state = static_cast<std::uint32_t>(random() % 60);
                    // About half the steps insert and half look up; a key already in the model is
                    // skipped so only fresh keys are inserted.
                    if (random() % 2 == 0) {
                        if (model.count({page, state})) {
                            continue;
                        }
                        // One insert in four draws a storage page anywhere below LIMIT and the
                        // rest draw below 5000. next and max_state mirror what the index's
                        // counters should report.
                        const std::uint64_t storage = random() % 4 == 0 ? random() % LIMIT : random() % 5000;
                        index->insert(page, state, storage);
                        model[{page, state}] = storage;
                        next = std::max(next, storage + 1);
                        max_state = std::max(max_state, state);
                        ++inserts;
                    } else {
                        // upper_bound followed by a step back finds the greatest model key at or
                        // below (page, state), and a miss must be an all-zero item.
                        auto it = model.upper_bound({page, state});
                        const SI_Item found = index->lookup(page, state);
                        if (it == model.begin() || std::prev(it)->first.first != page) {
                            ASSERT_EQ(0u, found.pageNum());
                            ASSERT_EQ(0u, found.stateNum());
                            ASSERT_EQ(0u, found.storagePageNum());
                        } else {
                            --it;
                            ASSERT_EQ(page, found.pageNum());
                            ASSERT_EQ(it->first.second, found.stateNum());
                            ASSERT_EQ(it->second, found.storagePageNum());
                        }
                    }
                    // The index is reopened from address 0 at steps 1499, 2999, 4499 and 5999. At
                    // 1499 and 4499 it is first opened read-only, then again read/write so later
                    // inserts can go on.
                    if (step % 1500 == 1499) {
                        const AccessType access = step % 3000 == 1499 ? AccessType::read_only : AccessType::read_write;
                        index.reset();
                        index = std::make_unique<SparseIndex>(pair, access, 0, &changed);
                        // The reopened size and counters must match the model's, showing the
                        // header survived the reopen.
                        ASSERT_EQ(model.size(), index->size());
                        ASSERT_EQ(next, index->getNextStoragePage());
                        ASSERT_EQ(max_state, index->getMaxStateNum());
                        if (access == AccessType::read_only) {
                            index.reset();
                            index = std::make_unique<SparseIndex>(pair, AccessType::read_write, 0, &changed);
                        }
                    }
                }
                // Every index shared the same vector, so it holds one entry per insert across all
                // reopens.
                EXPECT_EQ(inserts, changed.size());
                std::vector<Key> stored;
                // items() must list each key once, in the same (page, state) order as the map.
                for (const SI_Item &item : index->items()) {
                    stored.push_back({item.pageNum(), item.stateNum()});
                }
                std::vector<Key> expected;
                for (const auto &entry : model) {
                    expected.push_back(entry.first);
                }
                EXPECT_EQ(expected, stored);
            }
        }

    }
}
