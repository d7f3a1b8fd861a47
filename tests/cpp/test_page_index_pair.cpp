/*
 * Tests a pair of page indexes by reading them back through PageVersionReader the way file storage
 * does. One index is sparse and holds full page images; the other holds page diffs; both are keyed
 * by page and state. A read takes the latest image at or below a state, then the diffs after it in
 * state order. The fixture builds the pair over a fresh DRAM space and inserts through full() and
 * diff(). The tests cover the diff cap, the writer's DiffPlan against the reader, the pair's
 * combined maxima, reopening and refreshing over the same DRAM space, change-log records committed
 * to a temporary file, and a randomized run against a map-based model.
 */
#include "core/dram/DRAMSpace.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/PageVersionReader.hpp"
#include "core/storage/SparseIndexPair.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using Diff = std::pair<std::uint32_t, std::uint64_t>;

        // What a page reader makes of one page at one state.
        struct Version
        {
            // True when the page has neither an image nor a diff at or below the state; the other
            // fields then stay zero, which is exactly what missing() returns.
            bool empty = true;
            std::uint32_t full_state = 0;
            std::uint64_t full_page = 0;
            std::vector<Diff> diffs;

            // Defaulted equality compares all four fields, so expected diffs must be listed in the
            // order the reader yields them.
            bool operator==(const Version &) const = default;
        };

        // Lets gtest print a Version in failure messages, each diff as state@storage page.
        std::ostream &operator<<(std::ostream &os, const Version &v)
        {
            if (v.empty) {
                return os << "missing";
            }
            os << "image " << v.full_state << "@" << v.full_page << " diffs";
            for (const auto &[state, page] : v.diffs) {
                os << " " << state << "@" << page;
            }
            return os;
        }

        Version missing() { return {}; }
        // A full_state and full_page of zero together with diffs stand for a page that has only
        // diffs, as the expected reads of page 8 in the first test show.
        Version image(std::uint32_t state, std::uint64_t page, std::vector<Diff> diffs = {})
        {
            return {false, state, page, std::move(diffs)};
        }

        // Reads the way the file storage reads a page.
        Version readAt(const SparseIndexPair &pair, std::uint64_t page, std::uint32_t state)
        {
            // The reader is built for one page at one state; an empty reader means no image and no
            // diff at or below that state.
            PageVersionReader reader(pair.getSparseIndex(), pair.getDiffIndex(), page, state);
            Version result;
            result.empty = reader.isEmpty();
            if (result.empty) {
                return result;
            }
            result.full_state = reader.getFullImageState();
            result.full_page = reader.getFullImageStoragePage();
            // Starting the walk at the image's state makes nextDiff skip every diff at or below
            // it, e.g. page 7 at 9 yields only the diff at 9, not those at 5 and 6.
            reader.setLastState(result.full_state);
            Diff diff;
            while (reader.nextDiff(diff.first, diff.second)) {
                result.diffs.push_back(diff);
                // nextDiff must advance the reader's last state to each diff it returns.
                EXPECT_EQ(diff.first, reader.getLastState());
            }
            return result;
        }

        bool canAddDiff(const SparseIndexPair &pair, std::uint64_t page, std::uint32_t state, std::uint32_t max)
        {
            // Builds a fresh reader for every call; the cases below show it returns true only
            // while fewer than max diffs are counted.
            return PageVersionReader(pair.getSparseIndex(), pair.getDiffIndex(), page, state).canAddDiff(max);
        }

        class PageIndexPairTest : public ::testing::Test
        {
        protected:
            // Each test starts from a fresh DRAM pair with 4064-byte pages and an empty index pair
            // created over it with new_instance.
            DRAM_Pair dram = DRAMSpace::makePair(4064);
            std::unique_ptr<SparseIndexPair> pair = std::make_unique<SparseIndexPair>(new_instance, dram);

            void full(std::uint64_t page, std::uint32_t state, std::uint64_t storage)
            {
                pair->getSparseIndex().insert(page, state, storage);
            }
            void diff(std::uint64_t page, std::uint32_t state, std::uint64_t storage, bool continues = false)
            {
                // continues marks a diff that runs on into the next storage page, so the next free
                // storage page moves one further, as diff(4, 2, 9, true) leaving 11 shows.
                pair->getDiffIndex().insert(page, state, storage, continues);
            }
        };

        TEST_F(PageIndexPairTest, VersionsAtEachState)
        {
            // Nothing written yet: page 0 is as missing as any other.
            for (std::uint64_t page : {0u, 7u}) {
                EXPECT_EQ(missing(), readAt(*pair, page, 5)) << page;
            }
            // Page 7's history: image at 3 (storage 10), diffs at 5 and 6, image at 8 (storage
            // 13), diff at 9; page 6 has a single image at 1.
            full(6, 1, 30);
            full(7, 3, 10);
            diff(7, 5, 11);
            diff(7, 6, 12);
            full(7, 8, 13);
            diff(7, 9, 14);
            // Diffs only: the page starts as zeros.
            diff(8, 2, 20);
            diff(8, 3, 21);
            // Page 0 cannot be told from findUpper's "nothing" by its number alone.
            diff(0, 4, 40);
            struct Case
            {
                std::uint64_t page;
                std::uint32_t state;
                Version expected;
            };
            // Each case expects the latest image at or below the state plus the diffs above it;
            // states below a page's first entry read as missing, and a state far above every
            // entry, like 4000000000, reads as the newest version.
            const Case cases[] = {
                {7, 2, missing()},
                {7, 3, image(3, 10)},
                {7, 4, image(3, 10)},
                {7, 5, image(3, 10, {{5, 11}})},
                {7, 6, image(3, 10, {{5, 11}, {6, 12}})},
                {7, 7, image(3, 10, {{5, 11}, {6, 12}})},
                // An image at the very state takes no diffs, not even earlier ones.
                {7, 8, image(8, 13)},
                {7, 9, image(8, 13, {{9, 14}})},
                {7, 4000000000u, image(8, 13, {{9, 14}})},
                {8, 1, missing()},
                {8, 2, image(0, 0, {{2, 20}})},
                {8, 3, image(0, 0, {{2, 20}, {3, 21}})},
                {8, 9, image(0, 0, {{2, 20}, {3, 21}})},
                {6, 0, missing()},
                {6, 1, image(1, 30)},
                {6, 9, image(1, 30)},
                {0, 3, missing()},
                {0, 4, image(0, 0, {{4, 40}})},
                {5, 9, missing()},
                {9, 9, missing()},
                {1, 9, missing()},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.expected, readAt(*pair, c.page, c.state)) << "page " << c.page << " at " << c.state;
            }
        }

        // Many diffs fill several diff-index entries, and a full image in the middle
        // of them cuts the chain; storage pages far apart force new entries early.
        TEST_F(PageIndexPairTest, DiffChainsAcrossEntries)
        {
            std::map<std::uint32_t, std::uint64_t> diffs;
            for (std::uint32_t s = 1; s <= 40; ++s) {
                // Every seventh state stores its diff near 2^39 instead of near 100, e.g. state 7
                // goes to 2^39 + 7 while states 6 and 8 go to 106 and 108.
                const std::uint64_t storage = s % 7 == 0 ? (std::uint64_t(1) << 39) + s : 100 + s;
                diff(3, s, storage);
                diffs[s] = storage;
            }
            // The image at 15 is inserted after all 40 diffs, so it cuts a chain that already
            // exists.
            full(3, 15, 7);
            // More than four diff-index items shows the chain really spans several entries.
            ASSERT_GT(pair->getDiffIndex().size(), 4u);
            for (std::uint32_t state : {1u, 9u, 14u, 15u, 16u, 27u, 40u, 41u}) {
                // Below 15 there is no image, so every diff up to the state applies; from 15 on
                // only diffs above 15 do, e.g. state 16 gives the image at 15 plus the diff at 16,
                // and state 15 the image alone.
                Version expected = state < 15 ? image(0, 0) : image(15, 7);
                for (const auto &[s, storage] : diffs) {
                    if (s > expected.full_state && s <= state) {
                        expected.diffs.push_back({s, storage});
                    }
                }
                EXPECT_EQ(expected, readAt(*pair, 3, state)) << state;
            }
        }

        // The cap the page lock passes (32) bounds the diffs a read applies.
        TEST_F(PageIndexPairTest, CanAddDiffCountsTheChain)
        {
            // Page 5 gets 32 diffs at states 1..32 and no image; page 6 gets a diff at 1, an image
            // at 2, then 32 diffs at 3..34.
            for (std::uint32_t s = 1; s <= 32; ++s) {
                diff(5, s, 50 + s);
            }
            diff(6, 1, 200);
            full(6, 2, 201);
            for (std::uint32_t s = 3; s <= 34; ++s) {
                diff(6, s, 200 + s);
            }
            struct Case
            {
                std::uint64_t page;
                std::uint32_t state;
                std::uint32_t max;
                bool expected;
            };
            // A case is true exactly when the counted diffs are fewer than max: page 5 at 33
            // counts 32, so max 32 refuses and 33 allows; max 0 refuses even page 9, which has
            // nothing.
            const Case cases[] = {
                {5, 33, 0, false},
                {9, 1, 0, false},
                {9, 1, 1, true},
                {5, 33, 32, false},
                {5, 33, 33, true},
                {5, 31, 32, true},
                {5, 32, 32, false},
                {5, 1, 2, true},
                {5, 1, 1, false},
                // Diffs above the requested state do not count.
                {5, 10, 11, true},
                {5, 10, 10, false},
                // After page 6's image at 2: 32 diffs at 3..34 (and the one at 1
                // shares their first entry, so it counts too).
                {6, 34, 33, false},
                {6, 34, 34, true},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.expected, canAddDiff(*pair, c.page, c.state, c.max))
                    << "page " << c.page << " at " << c.state << " max " << c.max;
            }
            // A new image ends the chain: nothing counts after it.
            full(5, 33, 90);
            // Page 5 at 34 counts no diffs after its image at 33, so even max 1 allows.
            EXPECT_TRUE(canAddDiff(*pair, 5, 34, 1));
        }

        TEST_F(PageIndexPairTest, CanAddDiffLeavesTheWalkWhereItWas)
        {
            // Page 2 gets an image at 1 and 19 diffs at 2..20.
            full(2, 1, 9);
            for (std::uint32_t s = 2; s <= 20; ++s) {
                diff(2, s, 10 + s);
            }
            PageVersionReader reader(pair->getSparseIndex(), pair->getDiffIndex(), 2, 20);
            // The walk starts right after the image, as readAt does.
            reader.setLastState(1);
            std::uint32_t state = 0;
            std::uint64_t storage = 0;
            for (std::uint32_t expected = 2; expected <= 20; ++expected) {
                // The whole chain of 19 is counted on every pass, however far the walk has gone:
                // max 5 always refuses and max 20 always allows. Neither call moves the walk, so
                // nextDiff still yields states 2..20 in order with storage 10 + state.
                EXPECT_FALSE(reader.canAddDiff(5));
                EXPECT_TRUE(reader.canAddDiff(20));
                ASSERT_TRUE(reader.nextDiff(state, storage));
                EXPECT_EQ(expected, state);
                EXPECT_EQ(10 + expected, storage);
            }
            // Once exhausted, the walk stays exhausted on repeated calls.
            EXPECT_FALSE(reader.nextDiff(state, storage));
            EXPECT_FALSE(reader.nextDiff(state, storage));
        }

        // The writer's one-lookup plan for adding a diff against the reader's walk, over a
        // random history of images and diffs in many nodes (pages on both sides of a
        // block-header boundary, chains cut by small limits, a second diff at one state),
        // and the diff it adds lands as a plain insert puts it. The reader walks one
        // index, the plan looks at a twin that only plans see, so its nodes stay unsorted
        // as long as a writer alone would leave them.
        TEST_F(PageIndexPairTest, DiffPlanDecidesAsTheReadersWalk)
        {
            // The twin pair lives in its own DRAM space and receives the same images and diffs,
            // but its diffs go in through the plans.
            DRAM_Pair twin_dram = DRAMSpace::makePair(4064);
            SparseIndexPair twin(new_instance, twin_dram);
            DiffIndex &planned = twin.getDiffIndex();
            // A fixed seed gives the same random history on every run.
            std::mt19937 rng(11);
            std::uint64_t storage = 1;
            std::size_t asked = 0;
            std::size_t known = 0;
            std::size_t refused = 0;
            // 300 states of 24 operations each; one operation in twelve writes a full image to
            // both pairs.
            for (std::uint32_t state = 1; state <= 300; ++state) {
                for (int k = 0; k < 24; ++k) {
                    // Pages 0..39, and in a quarter of the draws shifted by 2^24 - 20, so pages
                    // run from 2^24 - 20 to 2^24 + 19 on both sides of 2^24.
                    const std::uint64_t page = rng() % 40 + (rng() % 4 == 0 ? (std::uint64_t(1) << 24) - 20 : 0);
                    if (rng() % 12 == 0) {
                        ++storage;
                        full(page, state, storage);
                        twin.getSparseIndex().insert(page, state, storage);
                        continue;
                    }
                    const std::uint32_t max = 1 + static_cast<std::uint32_t>(rng() % 24);
                    // The twin's sparse index mirrors the main one, so this is the latest image
                    // state at or below the current state, with 0 treated as no image.
                    const std::uint32_t full_state = twin.getSparseIndex().lookup(page, state).stateNum();
                    // A diff is never tried on a page whose image is at this very state.
                    if (full_state == state) {
                        continue;
                    }
                    const bool expected =
                        PageVersionReader(pair->getSparseIndex(), pair->getDiffIndex(), page, state)
                            .canAddDiffAtState(max);
                    // The plan's lower bound is the first state whose diffs count: 1 with no
                    // image, otherwise the state just after the image, e.g. an image at 40 gives
                    // 41.
                    DiffIndex::DiffPlan plan = planned.planDiff(page, full_state == 0 ? 1 : full_state + 1, state, max);
                    ++asked;
                    if (plan.m_known) {
                        ++known;
                        // A plan marked known must give the same verdict as the reader's walk;
                        // unknown plans are counted but not checked.
                        ASSERT_EQ(expected, plan.m_allowed) << "page " << page << " at " << state << " max " << max;
                    }
                    if (!expected) {
                        ++refused;
                        continue;
                    }
                    ++storage;
                    // A storage page divisible by 5 makes the diff continue, and the twin gets the
                    // same flag, so both indexes receive identical inserts.
                    diff(page, state, storage, storage % 5 == 0);
                    if (plan.m_known) {
                        // A known plan inserts through the plan itself; an unknown one falls back
                        // to a plain insert.
                        planned.insert(plan, page, state, storage, storage % 5 == 0);
                    } else {
                        planned.insert(page, state, storage, storage % 5 == 0);
                    }
                }
            }
            // Flattens each diff-index item into page, state and storage page, followed by every
            // (state, storage page) delta pair. Equal results therefore mean the same items
            // holding the same deltas, not merely the same reads.
            auto versions = [](const DiffIndex &index) {
                std::vector<std::vector<std::uint64_t>> result;
                for (const DI_Item &item : index.items()) {
                    std::vector<std::uint64_t> row{item.pageNum(), item.stateNum(), item.storagePageNum()};
                    DI_DeltaIterator deltas(item);
                    std::uint32_t s;
                    std::uint64_t p;
                    while (deltas.next(s, p)) {
                        row.push_back(s);
                        row.push_back(p);
                    }
                    result.push_back(std::move(row));
                }
                return result;
            };
            EXPECT_EQ(versions(pair->getDiffIndex()), versions(planned));
            // Both indexes must also agree on the next free storage page and the highest state.
            EXPECT_EQ(pair->getDiffIndex().getNextStoragePage(), planned.getNextStoragePage());
            EXPECT_EQ(pair->getDiffIndex().getMaxStateNum(), planned.getMaxStateNum());
            // Most plans are known from their one lookup; both answers occur.
            EXPECT_GT(known, asked * 3 / 4);
            // More than 100 refusals, yet fewer than half of all asks, shows the cap is hit often
            // without blocking most diffs.
            EXPECT_GT(refused, 100u);
            EXPECT_LT(refused, asked / 2) << known << " of " << asked << " known";
        }

        TEST_F(PageIndexPairTest, StateAndNextStoragePageCombineBothIndexes)
        {
            // An empty pair reports state 0, no next storage page and no items.
            EXPECT_EQ(0u, pair->getMaxStateNum());
            EXPECT_FALSE(pair->getNextStoragePage());
            EXPECT_EQ(0u, pair->getItemCount());
            // The diff index alone, with a diff that runs on into the next page.
            diff(4, 2, 9, true);
            // The continuing diff at 9 also takes page 10, so the next free page is 11.
            EXPECT_EQ(11u, pair->getNextStoragePage());
            EXPECT_EQ(2u, pair->getMaxStateNum());
            // A lower page and state in the sparse index change neither.
            full(1, 1, 5);
            EXPECT_EQ(11u, pair->getNextStoragePage());
            EXPECT_EQ(2u, pair->getMaxStateNum());
            // Now the sparse index is ahead on both counts and wins: 21 after storage page 20, and
            // state 3.
            full(1, 3, 20);
            EXPECT_EQ(21u, pair->getNextStoragePage());
            EXPECT_EQ(3u, pair->getMaxStateNum());
            diff(4, 4, 21);
            EXPECT_EQ(22u, pair->getNextStoragePage());
            EXPECT_EQ(4u, pair->getMaxStateNum());
            // size counts every insert, and getChangedPages lists their pages in insertion order
            // with repeats kept.
            EXPECT_EQ(4u, pair->size());
            EXPECT_EQ((std::vector<std::uint64_t>{4, 1, 1, 4}), pair->getChangedPages());
            // The second diff went into the first one's entry.
            EXPECT_EQ(3u, pair->getItemCount());

            // After detach the pair still takes inserts and keeps advancing the next storage page.
            pair->detach();
            full(2, 4, 22);
            EXPECT_EQ(23u, pair->getNextStoragePage());
        }

        TEST_F(PageIndexPairTest, ReopenFindsBothIndexes)
        {
            full(7, 3, 10);
            diff(7, 5, 11);
            diff(8, 2, 20, true);
            // The pair is detached and dropped before new pairs are opened over the same DRAM
            // space.
            pair->detach();
            pair.reset();
            // Both access types must recover the same values: state 5 from the diff at 5, and next
            // page 22 from the continuing diff at 20.
            for (AccessType access : {AccessType::read_only, AccessType::read_write}) {
                SparseIndexPair reopened(dram, access);
                EXPECT_EQ(5u, reopened.getMaxStateNum());
                EXPECT_EQ(22u, reopened.getNextStoragePage());
                EXPECT_EQ(3u, reopened.getItemCount());
                EXPECT_EQ(0u, reopened.size()) << "the changed-page list is not stored";
                EXPECT_EQ(image(3, 10, {{5, 11}}), readAt(reopened, 7, 6));
                EXPECT_EQ(image(0, 0, {{2, 20}}), readAt(reopened, 8, 6));
            }
            // NO_LOAD: both indexes null, every page missing.
            SparseIndexPair unloaded(dram, AccessType::read_only, BaseStorage::NO_LOAD);
            EXPECT_EQ(0u, unloaded.getMaxStateNum());
            EXPECT_FALSE(unloaded.getNextStoragePage());
            EXPECT_EQ(0u, unloaded.getItemCount());
            EXPECT_EQ(missing(), readAt(unloaded, 7, 6));
            EXPECT_EQ(missing(), readAt(unloaded, 8, 6));
            // With no indexes there is no chain to count, so max 1 allows.
            EXPECT_TRUE(canAddDiff(unloaded, 7, 6, 1));
        }

        // A reader's pair over the same DRAM space sees new items through the
        // nodes at once, but its cached maxima only after refresh.
        TEST_F(PageIndexPairTest, RefreshReloadsBothHeaders)
        {
            full(1, 1, 3);
            // A second, read-only pair over the same DRAM space takes its maxima when opened:
            // state 1 and next page 4.
            SparseIndexPair reader(dram, AccessType::read_only);
            EXPECT_EQ(1u, reader.getMaxStateNum());
            diff(1, 2, 4);
            full(2, 3, 9);
            diff(2, 4, 12, true);
            // After new inserts through the writing pair, the reader still reports the old maxima.
            EXPECT_EQ(1u, reader.getMaxStateNum());
            EXPECT_EQ(4u, reader.getNextStoragePage());
            reader.refresh();
            EXPECT_EQ(4u, reader.getMaxStateNum());
            // After refresh it reports state 4 and next page 14, since the continuing diff at 12
            // takes pages 12 and 13.
            EXPECT_EQ(14u, reader.getNextStoragePage());
            EXPECT_EQ(image(3, 9, {{4, 12}}), readAt(reader, 2, 4));
        }

        class PageChangeLogTest : public PageIndexPairTest
        {
        protected:
            // The file is created BEGIN bytes long, and BEGIN and BLOCK are passed to every
            // change-log stream over it.
            static constexpr std::uint64_t BEGIN = 4096;
            static constexpr std::uint32_t BLOCK = 256;
            std::string m_dir;
            std::string m_path;

            void SetUp() override
            {
                // mkdtemp replaces the X's in place, giving each test its own directory, which
                // TearDown removes.
                char pattern[] = "/tmp/vln-pip-XXXXXX";
                ASSERT_NE(nullptr, mkdtemp(pattern));
                m_dir = pattern;
                m_path = m_dir + "/data.vln";
                CFile::create(m_path, std::vector<char>(BEGIN, 0));
            }

            void TearDown() override { std::filesystem::remove_all(m_dir); }

            // Every record of the file's page change log: state, end page, pages.
            struct Record
            {
                std::uint32_t state;
                std::uint64_t end;
                std::vector<std::uint64_t> pages;
                bool operator==(const Record &) const = default;
            };

            // Reopens the file read-only and collects every record, each of which must be in run
            // form; runs are expanded page by page, so the run {3, 3} comes back as 3, 4, 5.
            std::vector<Record> readBack()
            {
                CFile file(m_path, AccessType::read_only);
                DP_ChangeLogStream stream(file, BEGIN, BLOCK, {}, AccessType::read_only);
                std::vector<Record> records;
                while (const auto *record = stream.readChangeLog()) {
                    EXPECT_TRUE(record->isRunForm());
                    records.push_back({record->stateNum(), record->endStoragePage(), {}});
                    for (auto it = record->begin(); it != record->end(); ++it) {
                        records.back().pages.push_back(*it);
                    }
                }
                return records;
            }
        };

        TEST_F(PageChangeLogTest, CommitWritesSortedRunsOfTheChangedPages)
        {
            {
                CFile file(m_path, AccessType::read_write);
                DP_ChangeLogStream stream(file, BEGIN, BLOCK);
                // With nothing inserted, no record is written and the stream has no last record.
                EXPECT_FALSE(pair->writeChangeLog(stream, 1)) << "nothing written, no record";
                EXPECT_EQ(nullptr, stream.getLastChangeLog());

                // Five inserts at state 1 over pages 9, 4, 5, 3 and 4; size counts both inserts on
                // page 4.
                full(9, 1, 1);
                full(4, 1, 2);
                diff(5, 1, 3);
                full(3, 1, 4);
                diff(4, 1, 5);
                EXPECT_EQ(5u, pair->size());
                // The record carries state 1, the state of the inserts, and the end page passed
                // in; its pages are sorted, merged and stored as runs.
                ASSERT_TRUE(pair->writeChangeLog(stream, 6));
                const auto *record = stream.getLastChangeLog();
                ASSERT_NE(nullptr, record);
                EXPECT_EQ(1u, record->stateNum());
                EXPECT_EQ(6u, record->endStoragePage());
                EXPECT_EQ(2u, record->count()) << "runs {3, 3} and {9, 1}";
                // A successful write empties the changed-page list.
                EXPECT_EQ(0u, pair->size());
                pair->detach();

                // A second write with nothing new writes no record and leaves the last record as
                // it was.
                EXPECT_FALSE(pair->writeChangeLog(stream, 6));
                EXPECT_EQ(record, stream.getLastChangeLog());

                diff(9, 2, 6);
                ASSERT_TRUE(pair->writeChangeLog(stream, 7));
                // The stream is closed before readBack opens the file again.
                stream.close();
            }
            const std::vector<Record> expected{{1, 6, {3, 4, 5, 9}}, {2, 7, {9}}};
            EXPECT_EQ(expected, readBack());
        }

        TEST_F(PageChangeLogTest, FailedAppendKeepsTheChangedPages)
        {
            full(3, 1, 1);
            diff(4, 1, 2);
            {
                CFile file(m_path, AccessType::read_only);
                DP_ChangeLogStream stream(file, BEGIN, BLOCK, {}, AccessType::read_only);
                // Writing through a read-only stream throws, and the changed pages must survive
                // the throw, so the write below can still record them.
                EXPECT_THROW(pair->writeChangeLog(stream, 3), InternalException);
            }
            EXPECT_EQ((std::vector<std::uint64_t>{3, 4}), pair->getChangedPages());
            {
                CFile file(m_path, AccessType::read_write);
                DP_ChangeLogStream stream(file, BEGIN, BLOCK);
                EXPECT_TRUE(pair->writeChangeLog(stream, 3));
                stream.close();
            }
            EXPECT_EQ((std::vector<Record>{{1, 3, {3, 4}}}), readBack());
        }

        // The file storage's write path driven at random against a plain model of
        // (page, state) -> full image and diffs, committing state after state into
        // a real page change log, with the pair detached after every commit and
        // now and then dropped and opened again (or opened read-only beside it)
        // over the same DRAM space. Checked: every read against the model, the
        // diff cap, the maxima, and each commit's record.
        struct DifferentialCase
        {
            // Page size of the DRAM space the pair is rebuilt over.
            std::uint64_t dram_page_size;
            // The cap passed to canAddDiff, which is also the bound every read's diff count must
            // stay within.
            std::uint32_t max_diffs;
            unsigned seed;
            // Percent of all operations that write a full image; diffs take the
            // rest up to 60.
            unsigned full_share;
            // Pages drawn per base, so each base yields page numbers base to base + pages_per_base
            // - 1.
            std::uint64_t pages_per_base;
        };

        class PageIndexPairDifferential : public PageChangeLogTest,
                                          public ::testing::WithParamInterface<DifferentialCase>
        {
        };

        // Models one page with two maps from state to storage page: one for its full images and
        // one for its diffs.
        struct PageModel
        {
            std::map<std::uint32_t, std::uint64_t> fulls;
            std::map<std::uint32_t, std::uint64_t> diffs;

            // Finds the latest image at or below the state with upper_bound, then takes the diffs
            // above that image's state up to the state. For example, fulls {3: 10} and diffs {5:
            // 11, 7: 12} give image 3@10 with 5@11 at state 6, and missing at state 2.
            Version at(std::uint32_t state) const
            {
                Version result;
                auto f = fulls.upper_bound(state);
                if (f != fulls.begin()) {
                    --f;
                    result.empty = false;
                    result.full_state = f->first;
                    result.full_page = f->second;
                }
                for (const auto &[s, storage] : diffs) {
                    if (s > result.full_state && s <= state) {
                        result.diffs.push_back({s, storage});
                    }
                }
                // A page with only diffs keeps full_state 0 but stops being empty once any diff
                // applies.
                result.empty = result.empty && result.diffs.empty();
                return result;
            }

            // Counts every diff at or below the state, including those before the latest image.
            std::size_t diffsUpTo(std::uint32_t state) const
            {
                return static_cast<std::size_t>(std::distance(diffs.begin(), diffs.upper_bound(state)));
            }
        };

        TEST_P(PageIndexPairDifferential, WritesReadsAndCommitsAgainstAModel)
        {
            const DifferentialCase param = GetParam();
            // Each case rebuilds the DRAM space with its own page size and creates a fresh pair
            // over it.
            dram = DRAMSpace::makePair(param.dram_page_size);
            pair = std::make_unique<SparseIndexPair>(new_instance, dram);
            std::mt19937_64 random(param.seed);
            std::map<std::uint64_t, PageModel> model;
            std::vector<Record> committed;
            std::set<std::uint64_t> changed;
            // state is the state being written, and next is the next free storage page, which must
            // match what the pair reports at each commit.
            std::uint32_t state = 1;
            std::uint64_t next = 1;
            std::size_t inserts = 0, refused = 0, reopens = 0;
            // Three bases far apart, at 0, 2^24 and 2^33, spread pages across distant page
            // numbers.
            const std::uint64_t bases[] = {0, std::uint64_t(1) << 24, std::uint64_t(1) << 33};
            const auto randomPage = [&] { return bases[random() % 3] + random() % param.pages_per_base; };
            // Checks one read against the model and that it never needs more diffs than the cap,
            // which holds only because refused diffs become images.
            const auto checkRead = [&](const SparseIndexPair &p, std::uint64_t page, std::uint32_t s) {
                const Version expected = model[page].at(s);
                ASSERT_EQ(expected, readAt(p, page, s)) << "page " << page << " at " << s;
                ASSERT_LE(expected.diffs.size(), param.max_diffs) << "page " << page << " at " << s;
            };
            const auto writeFull = [&](std::uint64_t page) {
                PageModel &m = model[page];
                // If an image at this state already exists, nothing is inserted, and the model
                // must already hold that image.
                if (pair->getSparseIndex().lookup(page, state).stateNum() == state) {
                    // Overwritten in place: nothing is inserted.
                    ASSERT_TRUE(m.fulls.count(state));
                    return;
                }
                ASSERT_FALSE(m.fulls.count(state));
                pair->getSparseIndex().insert(page, state, next);
                m.fulls[state] = next++;
                changed.insert(page);
                ++inserts;
            };

            CFile file(m_path, AccessType::read_write);
            DP_ChangeLogStream stream(file, BEGIN, BLOCK);
            for (int step = 0; step < 6000; ++step) {
                const unsigned op = static_cast<unsigned>(random() % 100);
                if (op < param.full_share) {
                    writeFull(randomPage());
                } else if (op < 60) {
                    const std::uint64_t page = randomPage();
                    PageModel &m = model[page];
                    // Only one diff per page per state: a second one at the same state is skipped.
                    if (m.diffs.count(state)) {
                        continue;
                    }
                    PageVersionReader reader(pair->getSparseIndex(), pair->getDiffIndex(), page, state);
                    // A page with an image at this very state takes no diff.
                    if (reader.getFullImageState() == state) {
                        ASSERT_TRUE(m.fulls.count(state));
                        continue;
                    }
                    const bool can = reader.canAddDiff(param.max_diffs);
                    // At least the diffs after the image count; at most all up to the state.
                    const Version current = m.at(state);
                    if (current.diffs.size() >= param.max_diffs) {
                        ASSERT_FALSE(can) << page;
                    }
                    if (m.diffsUpTo(state) < param.max_diffs) {
                        ASSERT_TRUE(can) << page;
                    }
                    // A refused diff is written as a full image instead, which ends the page's
                    // chain.
                    if (!can) {
                        ++refused;
                        writeFull(page);
                        continue;
                    }
                    const bool continues = random() % 5 == 0;
                    // Now and then far away, so that the delta does not fit.
                    const std::uint64_t storage = random() % 50 == 0 ? next + (std::uint64_t(1) << 30) : next;
                    pair->getDiffIndex().insert(page, state, storage, continues);
                    m.diffs[state] = storage;
                    // A continuing diff also takes the page after its own, so next moves on by 2.
                    next = storage + (continues ? 2 : 1);
                    changed.insert(page);
                    ++inserts;
                } else if (op < 97) {
                    // Reads at a random state from 0 to state + 1, so some reads fall beyond
                    // anything written.
                    checkRead(*pair, randomPage(), static_cast<std::uint32_t>(random() % (state + 2)));
                } else {
                    // Commit.
                    ASSERT_EQ(inserts, pair->size());
                    // The pair's highest state is the current state once anything was written in
                    // it, otherwise state - 1, the last committed state, or 0 before any commit.
                    ASSERT_EQ(changed.empty() ? state - 1 : state, pair->getMaxStateNum());
                    if (changed.empty()) {
                        // An empty commit writes no record and leaves the state unchanged.
                        ASSERT_FALSE(pair->writeChangeLog(stream, next));
                        continue;
                    }
                    ASSERT_EQ(next, pair->getNextStoragePage());
                    ASSERT_TRUE(pair->writeChangeLog(stream, next));
                    // The expected record holds the state, the end page, and the changed pages
                    // sorted and deduplicated by the set.
                    committed.push_back({state, next, {changed.begin(), changed.end()}});
                    ASSERT_EQ(0u, pair->size());
                    pair->detach();
                    changed.clear();
                    inserts = 0;
                    ++state;
                    // After each commit, one time in four the pair is dropped and reopened
                    // read-write; another one in four, a read-only pair is opened beside it and
                    // must see the committed maxima and the same reads.
                    const unsigned what = static_cast<unsigned>(random() % 4);
                    if (what == 0) {
                        pair.reset();
                        pair = std::make_unique<SparseIndexPair>(dram, AccessType::read_write);
                        ++reopens;
                    } else if (what == 1) {
                        SparseIndexPair reader(dram, AccessType::read_only);
                        ASSERT_EQ(state - 1, reader.getMaxStateNum());
                        ASSERT_EQ(next, reader.getNextStoragePage());
                        for (int i = 0; i < 50; ++i) {
                            // The side reader's states go up to the new state, which has no writes
                            // yet.
                            checkRead(reader, randomPage(), static_cast<std::uint32_t>(random() % (state + 1)));
                        }
                    }
                }
            }
            stream.close();
            // These checks make sure the run really exercised reopening, the cap and many commits.
            EXPECT_GT(reopens, 5u);
            EXPECT_GT(refused, 0u) << "the cap was never reached";
            EXPECT_GT(committed.size(), 50u);
            EXPECT_EQ(committed, readBack());
            // Every page at every state, through a pair opened afresh.
            pair.reset();
            SparseIndexPair reader(dram, AccessType::read_only);
            for (const auto &[page, m] : model) {
                for (std::uint32_t s = 0; s <= state; ++s) {
                    checkRead(reader, page, s);
                }
            }
        }

        // The four cases vary DRAM page size, cap, seed, image share and pages per base; the first
        // uses 210-byte DRAM pages, cap 32, seed 1, 3 percent images and 8 pages per base.
        INSTANTIATE_TEST_SUITE_P(Cases, PageIndexPairDifferential,
                                 ::testing::Values(DifferentialCase{210, 32, 1, 3, 8}, DifferentialCase{500, 5, 2, 25, 30},
                                                   DifferentialCase{4064, 32, 3, 5, 10},
                                                   DifferentialCase{4064, 3, 4, 20, 30}));

    }
}
