/*
 * Tests DiffIndex, which maps a (page, state) pair to the storage page holding that version. Later
 * versions of a page are packed as deltas into an item's 19-byte delta area, and a new item starts
 * when the area is full. findLower gives the last version state at or before a query state.
 * findUpper gives the item holding the first version at or after it. The helpers rebuild an item's
 * versions with DI_DeltaIterator and walk a state range by chaining findUpper calls, the way a
 * reader does. The fixture tests pin the packing, the storage-page bookkeeping and the errors; a
 * differential test checks everything against a std::map, reopening the index over the same DRAM
 * pair.
 */
#include "core/dram/DRAMSpace.hpp"
#include "core/storage/DiffIndex.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using Version = std::pair<std::uint32_t, std::uint64_t>;
        // Storage page numbers must stay below this bound: LIMIT - 1 is accepted, inserting LIMIT
        // throws, and the differential test draws random storage pages under it.
        constexpr std::uint64_t LIMIT = std::uint64_t(1) << 40;

        // Base version first, then the packed ones.
        std::vector<Version> versionsOf(const DI_Item &item)
        {
            // The item's own state and storage page are its first version; the deltas follow in
            // iterator order, so an item without deltas gives a one-element list.
            std::vector<Version> result{{item.stateNum(), item.storagePageNum()}};
            DI_DeltaIterator deltas(item);
            Version v;
            // next fills in the following state and storage page, and returns false once the
            // packed bytes are used up.
            while (deltas.next(v.first, v.second)) {
                result.push_back(v);
            }
            return result;
        }

        // The versions of a page in (after, upto], found the way a page reader
        // walks them: the item holding the first version after `after`, its
        // versions, then the next item from the last state seen.
        std::vector<Version> walk(const DiffIndex &index, std::uint64_t page, std::uint32_t after, std::uint32_t upto)
        {
            std::vector<Version> result;
            // last is the newest state collected so far, so each findUpper call asks for the item
            // holding the first version after it.
            std::uint32_t last = after;
            while (last < upto) {
                const DI_Item item = index.findUpper(page, last + 1);
                // Stop when nothing exists past last (the empty result has state 0, or the item
                // belongs to another page), or when the item begins after upto.
                if (item.pageNum() != page || item.stateNum() == 0 || item.stateNum() > upto) {
                    break;
                }
                const std::uint32_t before = last;
                bool beyond = false;
                // An item can start at or before last and still hold later versions, so only
                // versions inside (last, upto] are taken, and last advances with each one.
                for (const Version &v : versionsOf(item)) {
                    if (v.first > last && v.first <= upto) {
                        result.push_back(v);
                        last = v.first;
                    }
                    beyond = beyond || v.first > upto;
                }
                if (last == before) {
                    // The item's next version lies past upto; without one the
                    // item should not have been found.
                    EXPECT_TRUE(beyond) << "findUpper gave an item without versions after " << last;
                    break;
                }
            }
            return result;
        }

        // Each test gets a fresh DRAM pair and an index built on it; changed receives one page
        // number per successful insert.
        class DiffIndexTest : public ::testing::Test
        {
        protected:
            DRAM_Pair pair = DRAMSpace::makePair(4064);
            std::vector<std::uint64_t> changed;
            // Members are initialised in declaration order, so pair and changed exist before the
            // index that is built from both.
            DiffIndex index{new_instance, pair, &changed};
        };

        TEST_F(DiffIndexTest, FindLowerOverOneItem)
        {
            // With a single version at state 5, queries below 5 give 0 and queries at or above 5
            // give 5; the neighbouring pages 8 and 10 find nothing.
            index.insert(9, 5, 100);
            for (std::uint32_t s : {0u, 4u}) {
                EXPECT_EQ(0u, index.findLower(9, s)) << s;
            }
            for (std::uint32_t s : {5u, 6u, 1000u}) {
                EXPECT_EQ(5u, index.findLower(9, s)) << s;
            }
            EXPECT_EQ(0u, index.findLower(10, 100));
            EXPECT_EQ(0u, index.findLower(8, 100));

            // These versions go into the base item as deltas rather than into new items; each
            // takes two bytes here, so the delta size reaches 6.
            index.insert(9, 6, 101);
            index.insert(9, 7, 102);
            index.insert(9, 10, 104);
            ASSERT_EQ(1u, index.size()) << "versions packed into the base item";
            struct Case
            {
                std::uint32_t state;
                std::uint32_t found;
            };
            // findLower returns the greatest stored state not above the query: 8 and 9 fall back
            // to 7, and the largest uint32 finds 10.
            for (const Case &c : {Case{4, 0}, Case{5, 5}, Case{6, 6}, Case{7, 7}, Case{8, 7}, Case{9, 7}, Case{10, 10},
                                  Case{11, 10}, Case{0xFFFFFFFF, 10}}) {
                EXPECT_EQ(c.found, index.findLower(9, c.state)) << c.state;
            }
            EXPECT_EQ((std::vector<Version>{{5, 100}, {6, 101}, {7, 102}, {10, 104}}), versionsOf(index.items()[0]));
            EXPECT_EQ(6u, index.items()[0].deltaSize());
            // The next free storage page is one past the largest stored page (104 + 1), and the
            // largest state inserted is 10.
            EXPECT_EQ(105u, index.getNextStoragePage());
            EXPECT_EQ(10u, index.getMaxStateNum());
            EXPECT_EQ((std::vector<std::uint64_t>{9, 9, 9, 9}), changed);
        }

        // Two-byte entries: nine fill 18 of the 19 bytes, the tenth starts a new item.
        TEST_F(DiffIndexTest, AFullItemMakesWayForANewOne)
        {
            // States 1 to 12 with storage pages 11 to 22 each take a two-byte delta. The first
            // item holds state 1 plus nine deltas (18 bytes), so state 11 starts the second item.
            for (std::uint32_t s = 1; s <= 12; ++s) {
                index.insert(4, s, 10 + s);
            }
            const std::vector<DI_Item> items = index.items();
            ASSERT_EQ(2u, items.size());
            EXPECT_EQ(18u, items[0].deltaSize());
            EXPECT_EQ(10u, versionsOf(items[0]).size());
            EXPECT_EQ(11u, items[1].stateNum());
            EXPECT_EQ(21u, items[1].storagePageNum());
            EXPECT_EQ((std::vector<Version>{{11, 21}, {12, 22}}), versionsOf(items[1]));
            for (std::uint32_t s = 1; s <= 12; ++s) {
                EXPECT_EQ(s, index.findLower(4, s));
            }
            struct Case
            {
                std::uint32_t state;
                std::uint32_t base;
            };
            // findUpper gives the item holding the first version at or after the state. States 0
            // to 10 land in the first item, 11 and 12 in the second, and 13 is past every version.
            for (const Case &c : {Case{0, 1}, Case{1, 1}, Case{5, 1}, Case{10, 1}, Case{11, 11}, Case{12, 11}, Case{13, 0}}) {
                EXPECT_EQ(c.base, index.findUpper(4, c.state).stateNum()) << c.state;
            }
            // When nothing is found, the item has zero page and zero storage page; queries for
            // pages without versions give the same.
            const DI_Item none = index.findUpper(4, 13);
            EXPECT_EQ(0u, none.pageNum());
            EXPECT_EQ(0u, none.storagePageNum());
            EXPECT_EQ(0u, index.findUpper(5, 0).pageNum());
            EXPECT_EQ(0u, index.findUpper(3, 0).stateNum());
        }

        // A smaller storage page is kept as the u64 difference: ten bytes.
        TEST_F(DiffIndexTest, SmallerStoragePagesWrapAround)
        {
            // 1000 and 1001 fit a two-byte delta. 999 after 1001 needs a ten-byte storage
            // difference plus one state byte, so the item holds 2 + 11 bytes.
            index.insert(2, 10, 1000);
            index.insert(2, 11, 1001);
            index.insert(2, 12, 999);
            EXPECT_EQ(1u, index.size());
            EXPECT_EQ(2u + 11u, index.items()[0].deltaSize());
            // Storage page 5 after 999 is again a wrapped difference; 13 + 11 = 24 exceeds the 19
            // delta bytes, so state 13 starts a new item with 5 as its base.
            index.insert(2, 13, 5);
            EXPECT_EQ(2u, index.size()) << "13 + 11 bytes do not fit";
            EXPECT_EQ((std::vector<Version>{{10, 1000}, {11, 1001}, {12, 999}}), versionsOf(index.items()[0]));
            EXPECT_EQ((std::vector<Version>{{13, 5}}), versionsOf(index.items()[1]));
            EXPECT_EQ(1002u, index.getNextStoragePage()) << "never lowered";
            EXPECT_EQ(12u, index.findLower(2, 12));
        }

        TEST_F(DiffIndexTest, ContinuedDiffsReserveTheNextPage)
        {
            struct Step
            {
                std::uint32_t state;
                std::uint64_t storage;
                bool continues;
                std::uint64_t next;
            };
            // A continued diff occupies storage and storage + 1, so the next storage page becomes
            // the larger of its current value and storage + 2; otherwise storage + 1. Step 3
            // stores 10, below 54, and leaves it unchanged.
            for (const Step &s : {Step{1, 50, true, 52}, Step{2, 52, true, 54}, Step{3, 10, false, 54},
                                  Step{4, 53, true, 55}, Step{5, 60, false, 61}}) {
                index.insert(1, s.state, s.storage, s.continues);
                EXPECT_EQ(s.next, index.getNextStoragePage()) << s.state;
            }
            // And with a new item.
            index.insert(3, 1, 70, true);
            EXPECT_EQ(72u, index.getNextStoragePage());
        }

        TEST_F(DiffIndexTest, StoragePagesStayBelowTwoToTheForty)
        {
            index.insert(6, 1, LIMIT - 1);
            const std::vector<DI_Item> before = index.items();
            // An existing page (6) and a new one (7) are refused with the same message.
            for (std::uint64_t page : {6u, 7u}) {
                EXPECT_EQ("storage page number 1099511627776 is too large\n",
                          test::messageOf<InputException>([&] { index.insert(page, 2, LIMIT); }));
            }
            // After the refusals, the item count, delta bytes, next storage page, maximum state
            // and changed list are all as the first insert left them.
            ASSERT_EQ(1u, index.size());
            EXPECT_EQ(before[0].deltaSize(), index.items()[0].deltaSize());
            EXPECT_EQ(LIMIT, index.getNextStoragePage());
            EXPECT_EQ(1u, index.getMaxStateNum());
            EXPECT_EQ(1u, changed.size());
        }

        TEST_F(DiffIndexTest, UndecodableDeltaBytes)
        {
            // A delta size of 20 exceeds the 19-byte area, so constructing the iterator itself
            // throws.
            DI_Item item(1, 1, 1);
            item.m_delta_size = 20;
            EXPECT_THROW(DI_DeltaIterator{item}, IOException);
            struct Case
            {
                std::uint8_t size;
                std::vector<std::byte> bytes;
            };
            // Each case sets a delta size and raw bytes that cannot be read as a complete version
            // within that size, so the first next call throws IOException.
            for (const Case &c : {Case{3, test::bytes({0x81, 0x82, 0x83})}, Case{1, test::bytes({0x05})},
                                  Case{2, test::bytes({0x05, 0x80})},
                                  Case{19, test::bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                        0xFF, 0x01})}}) {
                DI_Item bad(1, 1, 1);
                bad.m_delta_size = c.size;
                std::memcpy(bad.m_deltas, c.bytes.data(), c.bytes.size());
                DI_DeltaIterator deltas(bad);
                std::uint32_t state;
                EXPECT_THROW(deltas.next(state), IOException) << int(c.size);
            }
            // A stored item that claims too many delta bytes.
            index.insert(3, 1, 1);
            Memspace &ms = index.getMemspace();
            const AddressType slot = index.getAddress() + 104 + 36;
            // The page holding the stored item is fetched through the DRAM prefix, and the byte
            // read back as the item's delta size is set beyond what the area holds.
            std::byte *page = DRAMSpace::getPrefix(ms).getPage(slot / ms.getPageSize(), true);
            page[slot % ms.getPageSize() + 12] = std::byte(25);
            // Lookup and insert both decode the damaged item, so both throw IOException.
            EXPECT_THROW(index.findLower(3, 2), IOException);
            EXPECT_THROW(index.insert(3, 2, 2), IOException);
        }

        TEST_F(DiffIndexTest, ResetIteratorYieldsNothing)
        {
            index.insert(1, 1, 1);
            index.insert(1, 2, 2);
            const DI_Item item = index.items()[0];
            // After reset the iterator reports itself reset, and next yields nothing and leaves
            // its output untouched, even though the item holds a delta.
            DI_DeltaIterator deltas(item);
            deltas.reset();
            EXPECT_TRUE(deltas.isReset());
            std::uint32_t state = 77;
            EXPECT_FALSE(deltas.next(state));
            EXPECT_EQ(77u, state);
        }

        // Against a map of (page, state) -> storage page: versions of random pages
        // at rising states, checked by findLower and by walking versions, with the
        // index dropped and opened again over the same DRAM space along the way.
        TEST(DiffIndexDifferential, AgainstAMapWithReopen)
        {
            // Each page size gets its own DRAM pair and its own seed, so every run is repeatable.
            for (std::uint64_t page_size : {210u, 500u, 4064u}) {
                SCOPED_TRACE(page_size);
                const DRAM_Pair pair = DRAMSpace::makePair(page_size);
                std::map<std::uint64_t, std::map<std::uint32_t, std::uint64_t>> model;
                std::mt19937_64 random(page_size);
                // No changed list is passed here; head keeps the index's address so a new object
                // can be opened over the same pair later.
                auto index = std::make_unique<DiffIndex>(new_instance, pair);
                const AddressType head = index->getAddress();
                std::uint64_t next = 0;
                std::uint32_t state = 1;
                std::uint32_t max_state = 0;
                // Pages come from three far-apart ranges of fifty pages each, so page numbers of
                // very different magnitude share one index.
                const std::uint64_t bases[] = {0, std::uint64_t(1) << 24, std::uint64_t(5) << 30};
                const auto randomPage = [&] { return bases[random() % 3] + random() % 50; };
                for (int step = 0; step < 8000; ++step) {
                    const unsigned op = random() % 10;
                    // Half the steps insert at the current state; a page that already has a
                    // version at this state is skipped, since the model holds one per (page,
                    // state).
                    if (op < 5) {
                        const std::uint64_t page = randomPage();
                        if (model[page].count(state)) {
                            continue;
                        }
                        // op 0 (one insert in five) uses any storage page below LIMIT, often
                        // smaller than earlier ones, which needs the wrapped ten-byte difference;
                        // the rest stay near next.
                        const std::uint64_t storage = op == 0 ? random() % LIMIT : next + random() % 3;
                        const bool continues = random() % 4 == 0;
                        index->insert(page, state, storage, continues);
                        model[page][state] = storage;
                        // This tracks the index's rule for the next storage page: two pages after
                        // a continued diff, one otherwise.
                        next = std::max(next, storage + (continues ? 2 : 1));
                        max_state = state;
                    } else if (op < 6) {
                        // States only rise: usually by 1 or 2, and about one time in eight by up
                        // to 300, giving both small and large state gaps.
                        state += 1 + static_cast<std::uint32_t>(random() % (random() % 8 == 0 ? 300 : 2));
                    } else if (op < 8) {
                        const std::uint64_t page = randomPage();
                        // Queries reach a little past the current state; the model's answer is the
                        // greatest version state not above s, or 0.
                        const std::uint32_t s = static_cast<std::uint32_t>(random() % (state + 5));
                        std::uint32_t expected = 0;
                        auto &versions = model[page];
                        auto it = versions.upper_bound(s);
                        if (it != versions.begin()) {
                            expected = std::prev(it)->first;
                        }
                        ASSERT_EQ(expected, index->findLower(page, s)) << page << "@" << s;
                    } else {
                        const std::uint64_t page = randomPage();
                        const std::uint32_t upto = static_cast<std::uint32_t>(random() % (state + 5));
                        // after is at most upto, so the range (after, upto] may be empty, and walk
                        // must then return nothing.
                        const std::uint32_t after = static_cast<std::uint32_t>(random() % (upto + 1));
                        std::vector<Version> expected;
                        for (const auto &[s, storage] : model[page]) {
                            if (s > after && s <= upto) {
                                expected.push_back({s, storage});
                            }
                        }
                        ASSERT_EQ(expected, walk(*index, page, after, upto)) << page << " (" << after << ", " << upto << "]";
                    }
                    // Every 2000 steps the index object is dropped and reopened from head; the
                    // next storage page and the maximum state must come back from the DRAM pair
                    // alone.
                    if (step % 2000 == 1999) {
                        index.reset();
                        // Steps 1999 and 5999 reopen read-only and look up every stored version,
                        // then reopen read-write so inserts can go on.
                        const bool read_only = step % 4000 == 1999;
                        index = std::make_unique<DiffIndex>(
                            pair, read_only ? AccessType::read_only : AccessType::read_write, head);
                        ASSERT_EQ(next, index->getNextStoragePage());
                        ASSERT_EQ(max_state, index->getMaxStateNum());
                        if (read_only) {
                            for (const auto &[page, versions] : model) {
                                for (const auto &[s, storage] : versions) {
                                    ASSERT_EQ(s, index->findLower(page, s));
                                }
                            }
                            index.reset();
                            index = std::make_unique<DiffIndex>(pair, AccessType::read_write, head);
                        }
                    }
                }
                // Every version is stored once, in order.
                std::vector<std::pair<std::uint64_t, Version>> stored;
                // Flattening the items in order must give the model's order, page then state, with
                // each version exactly once.
                for (const DI_Item &item : index->items()) {
                    for (const Version &v : versionsOf(item)) {
                        stored.push_back({item.pageNum(), v});
                    }
                }
                std::vector<std::pair<std::uint64_t, Version>> expected;
                for (const auto &[page, versions] : model) {
                    for (const auto &v : versions) {
                        expected.push_back({page, v});
                    }
                }
                EXPECT_EQ(expected, stored);
            }
        }

    }
}
