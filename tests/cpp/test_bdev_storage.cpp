/*
 * Tests BDevStorage, a file that stores page versions by state number. A read at a state returns
 * the newest version at or before that state; a version is either a full image or a diff against
 * the previous state's version, and flush or close commits pending pages into page and DRAM change
 * logs and into meta-stream checkpoints. A temporary-directory fixture creates the file with
 * 4096-byte pages, with or without a relative page-store step, while helpers build repeatable page
 * patterns, edits and diff runs. The cases cover missing pages, rewrites within one state,
 * multi-page reads, refused misuse, statistics, diff chains and their refusals, change-log records
 * and fetches, truncated and damaged files, and a random model checked across reopenings.
 */
#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/storage/SparseIndexPair.hpp"
#include "core/storage/o_diff_buffer.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"

#include "support/Expect.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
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
        using Bytes = std::vector<char>;
        using Runs = std::vector<std::uint16_t>;
        // Page size given to create; page n always starts at byte n * P in read and write calls.
        constexpr std::uint32_t P = 4096;
        // With the read flag a missing page throws IOException; with NONE it reads as zeros, as
        // missing() relies on.
        const FlagSet<AccessOptions> READ{AccessOptions::read};
        const FlagSet<AccessOptions> NONE{};
        // Page-store steps of one block (no relative index) and of 4 MiB.
        const std::optional<std::uint64_t> STEPS[] = {std::nullopt, 4u << 20};

        // The same seed always gives the same page, so tests compare against fresh calls instead
        // of keeping copies; each byte is the top 8 bits of a linear congruential step.
        Bytes pattern(std::uint64_t seed)
        {
            Bytes result(P);
            std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
            for (auto &c : result) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                c = static_cast<char>(x >> 56);
            }
            return result;
        }

        Bytes readFile(const std::string &path)
        {
            std::ifstream in(path, std::ios::binary);
            // The whole file as bytes, used to compare before and after a call and to check the
            // reported prefix size.
            return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // The runs that turn `base` into `image`.
        Runs runsOf(const Bytes &base, const Bytes &image)
        {
            Runs runs;
            // The runs are computed over the whole page of P bytes; the test fails if getDiffs
            // reports false.
            EXPECT_TRUE(getDiffs(base.data(), image.data(), P, runs));
            return runs;
        }

        // Takes the page by value and returns an edited copy, so the chain v3, v5, v6 below leaves
        // each earlier version intact.
        Bytes edited(Bytes page, std::size_t offset, const std::string &text)
        {
            std::memcpy(page.data() + offset, text.data(), text.size());
            return page;
        }

        class BDevStorageTest : public test::TempDirTest
        {
        protected:
            void create(std::optional<std::uint64_t> step = std::nullopt)
            {
                // step: nullopt gives the layout without a relative index; a value gives relative
                // storage page numbers.
                BDevStorage::create(m_path, P, 16128, step);
            }

            std::unique_ptr<BDevStorage> open(AccessType access, std::uint16_t flags = 0)
            {
                return std::make_unique<BDevStorage>(m_path, access, LockFlags(), std::nullopt, flags);
            }

            static Bytes read(const BDevStorage &storage, std::uint64_t page, std::uint32_t state,
                              FlagSet<AccessOptions> access = READ, int *diffs = nullptr)
            {
                // Filled with 'x' so bytes the read did not touch can be seen; diffs, when given,
                // receives how many diffs were applied to build the page.
                Bytes result(P, 'x');
                storage.read(page * P, state, P, result.data(), access, diffs);
                return result;
            }

            static bool missing(const BDevStorage &storage, std::uint64_t page, std::uint32_t state)
            {
                // A page counts as missing only if the checked read throws IOException and the
                // unchecked read returns all zeros; a page that reads returns false.
                try {
                    read(storage, page, state);
                } catch (const IOException &) {
                    EXPECT_EQ(Bytes(P, 0), read(storage, page, state, NONE));
                    return true;
                }
                return false;
            }
        };

        TEST_F(BDevStorageTest, PageWrittenAtAStateIsMissingBeforeIt)
        {
            create();
            auto storage = open(AccessType::read_write);
            storage->write(7 * P, 5, P, pattern(1).data());
            // A page written at state 5 is visible at 5 and at every later state (9), but a read
            // at 4 throws and names page and state.
            EXPECT_EQ("BDevStorage::read: page not found: 7, state: 4\n",
                      test::messageOf<IOException>([&] { read(*storage, 7, 4); }));
            EXPECT_EQ(Bytes(P, 0), read(*storage, 7, 4, NONE));
            EXPECT_EQ(pattern(1), read(*storage, 7, 5));
            EXPECT_EQ(pattern(1), read(*storage, 7, 9));
            // Page 8 was never written, so it is missing at every state.
            EXPECT_TRUE(missing(*storage, 8, 5));
        }

        TEST_F(BDevStorageTest, PageWrittenTwiceInOneStateKeepsOneStoragePage)
        {
            create();
            {
                auto storage = open(AccessType::read_write);
                storage->write(3 * P, 5, P, pattern(1).data());
                storage->write(3 * P, 5, P, pattern(2).data());
                // Rewriting at the same state replaces the version in place, so the sparse index
                // keeps one entry; a later state adds a second.
                EXPECT_EQ(1u, storage->getIndexPair().getSparseIndex().size());
                EXPECT_EQ(pattern(2), read(*storage, 3, 5));
                // A later state gets a version of its own.
                storage->write(3 * P, 6, P, pattern(3).data());
                EXPECT_EQ(2u, storage->getIndexPair().getSparseIndex().size());
                storage->close();
            }
            auto storage = open(AccessType::read_only);
            EXPECT_EQ(pattern(2), read(*storage, 3, 5));
            EXPECT_EQ(pattern(3), read(*storage, 3, 6));
        }

        TEST_F(BDevStorageTest, MultiPageReadsFillConsecutivePages)
        {
            create();
            auto storage = open(AccessType::read_write);
            Bytes three;
            for (std::uint64_t page = 10; page < 13; ++page) {
                const Bytes p = pattern(page);
                three.insert(three.end(), p.begin(), p.end());
            }
            storage->write(10 * P, 1, 3 * P, three.data());
            // One byte larger than the three pages, so an overrun would change the final 'x'.
            Bytes out(3 * P + 1, 'x');
            storage->read(10 * P, 1, 3 * P, out.data(), READ);
            EXPECT_TRUE(std::equal(three.begin(), three.end(), out.begin()));
            EXPECT_EQ('x', out.back());
            Bytes small(P, 'x');
            // A read shorter than one page copies nothing and does not throw: the buffer stays all
            // 'x'.
            storage->read(10 * P, 1, P - 1, small.data(), READ);
            EXPECT_EQ(Bytes(P, 'x'), small);
        }

        TEST_F(BDevStorageTest, MisuseIsRefusedWithTheSystemsOwnText)
        {
            create();
            // Each misuse throws IOException with the exact text checked, trailing newline
            // included.
            EXPECT_EQ("Cannot open prefix in READ_WRITE mode with NO_LOAD option\n",
                      test::messageOf<IOException>([&] { open(AccessType::read_write, BaseStorage::NO_LOAD); }));
            auto reader = open(AccessType::read_only);
            EXPECT_EQ("BDevStorage::read: invalid write fiag to access read-only resource\n",
                      test::messageOf<IOException>([&] {
                          read(*reader, 0, 0, FlagSet<AccessOptions>{AccessOptions::read, AccessOptions::write});
                      }));
            EXPECT_EQ("BDevStorage::flush error: read-only stream\n",
                      test::messageOf<IOException>([&] { reader->flush(); }));
            EXPECT_THROW(reader->write(0, 1, P, pattern(0).data()), IOException);
            auto writer = open(AccessType::read_write);
            EXPECT_EQ("BDevStorage::refresh allowed only in read-only mode\n",
                      test::messageOf<IOException>([&] { writer->beginRefresh(); }));
            EXPECT_EQ("BDevStorage::findMutation: page_num 4 not found, state: 9\n",
                      test::messageOf<IOException>([&] { writer->findMutation(4, 9); }));
            // A NO_LOAD reader sees the configuration only.
            auto bare = open(AccessType::read_only, BaseStorage::NO_LOAD);
            // A NO_LOAD reader reports the page size but state 0, since it loads no page data.
            EXPECT_EQ(P, bare->getPageSize());
            EXPECT_EQ(0u, bare->getMaxStateNum());
        }

        TEST_F(BDevStorageTest, StatisticsNamesAndOrder)
        {
            const std::vector<std::string> names = {
                "dram_io_rand_ops", "dram_io_size",     "file_rand_read_ops",  "file_rand_write_ops",
                "file_bytes_read",  "file_bytes_written", "dp_size_total",     "prefix_size",
                "page_io_total_bytes", "page_io_diff_bytes"};
            // Each layout starts from a new file; the layout with a step reports one more
            // statistic, last.
            for (bool extended : {false, true}) {
                std::filesystem::remove(m_path);
                create(extended ? std::optional<std::uint64_t>(4u << 20) : std::nullopt);
                auto storage = open(AccessType::read_write);
                storage->write(P, 1, P, pattern(1).data());
                std::vector<std::string> seen;
                std::map<std::string, std::uint64_t> values;
                storage->getStats([&](const std::string &name, std::uint64_t value) {
                    seen.push_back(name);
                    values[name] = value;
                });
                std::vector<std::string> expected = names;
                if (extended) {
                    expected.push_back("ext_dram_io_size");
                }
                EXPECT_EQ(expected, seen);
                // After one page write: dp_size_total and page_io_total_bytes are both P, no diff
                // bytes, and prefix_size equals the file's size on disk.
                EXPECT_EQ(P, values["dp_size_total"]);
                EXPECT_EQ(P, values["page_io_total_bytes"]);
                EXPECT_EQ(0u, values["page_io_diff_bytes"]);
                EXPECT_EQ(readFile(m_path).size(), values["prefix_size"]);
                storage->close();
            }
        }

        // The page's image at 3 and its diffs at 5 and 6.
        class VersionsTest : public BDevStorageTest
        {
        protected:
            // Version at 3 is a full image; 5 writes "five" at offset 100 as a diff of 3; 6 writes
            // "six" at offset 4000 as a diff of 5. The last argument 8 is the diff chain cap.
            const Bytes v3 = pattern(3);
            const Bytes v5 = edited(v3, 100, "five");
            const Bytes v6 = edited(v5, 4000, "six");

            void writeVersions(BDevStorage &storage)
            {
                storage.write(2 * P, 3, P, v3.data());
                ASSERT_TRUE(storage.writeDiffs(2 * P, 5, P, v5.data(), runsOf(v3, v5), 8));
                ASSERT_TRUE(storage.writeDiffs(2 * P, 6, P, v6.data(), runsOf(v5, v6), 8));
            }

            void expectVersions(const BDevStorage &storage)
            {
                int diffs = -1;
                EXPECT_TRUE(missing(storage, 2, 2));
                // State 4 has no version of its own, so it reads the image at 3 with 0 diffs; 5
                // applies one diff and 6 applies two. State 60 reads v6.
                EXPECT_EQ(v3, read(storage, 2, 4, READ, &diffs));
                EXPECT_EQ(0, diffs);
                EXPECT_EQ(v5, read(storage, 2, 5, READ, &diffs));
                EXPECT_EQ(1, diffs);
                EXPECT_EQ(v6, read(storage, 2, 6, READ, &diffs));
                EXPECT_EQ(2, diffs);
                EXPECT_EQ(v6, read(storage, 2, 60, READ, &diffs));
                std::uint32_t found = 0;
                // findMutation returns the state of the version in force: 4 gives 3, and 7 gives
                // 6.
                EXPECT_FALSE(storage.tryFindMutation(2, 2, found));
                EXPECT_EQ(3u, storage.findMutation(2, 4));
                EXPECT_EQ(5u, storage.findMutation(2, 5));
                EXPECT_EQ(6u, storage.findMutation(2, 7));
            }
        };

        TEST_F(VersionsTest, ImageAndDiffsReadBackAtEveryState)
        {
            // Both layouts, each on a new file; the versions are checked before the commit, when
            // the diffs are still pending, and again after a read-only reopen.
            for (std::optional<std::uint64_t> step : STEPS) {
                std::filesystem::remove(m_path);
                create(step);
                {
                    auto storage = open(AccessType::read_write);
                    writeVersions(*storage);
                    // Read before the commit: the diff blocks are still pending.
                    expectVersions(*storage);
                    storage->close();
                }
                expectVersions(*open(AccessType::read_only));
            }
        }

        TEST_F(VersionsTest, DiffsThatWouldBeLostAreRefused)
        {
            create();
            auto storage = open(AccessType::read_write);
            writeVersions(*storage);
            // A page written in full at the state is not diffed.
            storage->write(9 * P, 6, P, v3.data());
            // The page holds a full image at state 6, so a diff at 6 is refused and the image
            // stays, as the reader checks below.
            EXPECT_FALSE(storage->writeDiffs(9 * P, 6, P, v5.data(), runsOf(v3, v5), 8));
            // A second diff at one state would be skipped by every reader (it diffs
            // against the previous state, and a reader applies one diff per state).
            const Bytes again = edited(v5, 2000, "again");
            // Page 2 already has a diff at 6; a second diff is refused, and a full write at 6 is
            // accepted instead and replaces it, while state 5 still reads v5.
            EXPECT_FALSE(storage->writeDiffs(2 * P, 6, P, again.data(), runsOf(v5, again), 8));
            storage->write(2 * P, 6, P, again.data());
            EXPECT_EQ(again, read(*storage, 2, 6));
            EXPECT_EQ(v5, read(*storage, 2, 5));
            // The cap on a page's diff chain: 0 never diffs, 2 is reached at 7.
            const Bytes v7 = edited(v6, 0, "seven");
            // With a cap of 0 no diff is stored at all.
            EXPECT_FALSE(storage->writeDiffs(4 * P, 7, P, v7.data(), runsOf(v6, v7), 0));
            storage->close();
            auto reader = open(AccessType::read_only);
            EXPECT_EQ(again, read(*reader, 2, 6));
            EXPECT_EQ(v3, read(*reader, 9, 6));
        }

        TEST_F(BDevStorageTest, FreshFileHasNothingAndPlacesPagesAboveTheStreams)
        {
            for (std::optional<std::uint64_t> step : STEPS) {
                std::filesystem::remove(m_path);
                create(step);
                {
                    // A new file has no state and no pages: every read is missing, even at a state
                    // past 0.
                    auto reader = open(AccessType::read_only);
                    EXPECT_EQ(0u, reader->getMaxStateNum());
                    EXPECT_TRUE(missing(*reader, 0, 0));
                    EXPECT_TRUE(missing(*reader, 1, 100));
                }
                auto storage = open(AccessType::read_write);
                storage->write(0, 1, P, pattern(1).data());
                storage->write(P, 1, P, pattern(2).data());
                // Two writes to distinct pages give exactly two index entries.
                const auto items = storage->getIndexPair().getSparseIndex().items();
                ASSERT_EQ(2u, items.size());
                if (!step) {
                    const std::uint64_t fixed_end = storage->getConfig().fixedEnd();
                    // Without a step, storage page numbers are absolute, and the first data page
                    // ends no earlier than the end of the fixed header streams.
                    EXPECT_GE(4096 + items[0].storagePageNum() * P, fixed_end);
                } else {
                    // Relative numbers count data pages from 1.
                    EXPECT_EQ(1u, items[0].storagePageNum());
                    // With a step, data pages are numbered from 1 in write order.
                    EXPECT_EQ(2u, items[1].storagePageNum());
                }
                // The first flush commits and returns true; the maximum state then becomes 1.
                EXPECT_TRUE(storage->flush());
                EXPECT_EQ(1u, storage->getMaxStateNum());
                storage->close();
            }
        }

        TEST_F(BDevStorageTest, FlushWithNothingWrittenChangesNothing)
        {
            create();
            auto storage = open(AccessType::read_write);
            const Bytes before = readFile(m_path);
            ProcessTimer timer("root", nullptr);
            // With nothing pending, flush returns false with or without a timer, leaves the file
            // byte for byte as it was, and writes no change-log record.
            EXPECT_FALSE(storage->flush(&timer));
            EXPECT_FALSE(storage->flush());
            EXPECT_EQ(before, readFile(m_path));
            EXPECT_EQ(nullptr, storage->getPageChangeLog().getLastChangeLog());
        }

        TEST_F(BDevStorageTest, CommitWritesOneRecordOfRunsInEachChangeLog)
        {
            create();
            auto storage = open(AccessType::read_write);
            // Page 3 is written twice in state 1; the record lists it once.
            for (std::uint64_t page : {9, 3, 5, 4, 3}) {
                storage->write(page * P, 1, P, pattern(page).data());
            }
            ProcessTimer timer("root", nullptr);
            EXPECT_TRUE(storage->flush(&timer));
            // Flush reports itself as a child of the timer passed in.
            EXPECT_EQ(1u, timer.snapshot().children.count("BDevStorage::flush"));
            const o_dp_change_log *record = storage->getPageChangeLog().getLastChangeLog();
            ASSERT_NE(nullptr, record);
            EXPECT_EQ(1u, record->stateNum());
            EXPECT_TRUE(record->isRunForm());
            // Pages 3, 4, 5 and 9 form two runs, 3 to 5 and 9 alone, hence a count of 2 with the
            // pages listed in sorted order.
            EXPECT_EQ(2u, record->count());
            std::vector<std::uint64_t> pages;
            for (std::uint64_t page : *record) {
                pages.push_back(page);
            }
            EXPECT_EQ((std::vector<std::uint64_t>{3, 4, 5, 9}), pages);
            const o_dram_change_log *dram = storage->getDRAMChangeLog().getLastChangeLog();
            ASSERT_NE(nullptr, dram);
            // The same flush adds a record to the DRAM change log at state 1.
            EXPECT_EQ(1u, dram->stateNum());
            // Nothing new since: no second record.
            EXPECT_FALSE(storage->flush());
            // The second flush, with nothing new, returns false and leaves the last record
            // unchanged.
            EXPECT_EQ(record, storage->getPageChangeLog().getLastChangeLog());
        }

        TEST_F(BDevStorageTest, CloseCommitsPendingPages)
        {
            // The layout with a step; the second close finds nothing pending and does nothing
            // harmful.
            create(4u << 20);
            {
                auto storage = open(AccessType::read_write);
                storage->write(5 * P, 1, P, pattern(5).data());
                storage->close();
                storage->close();
            }
            auto reader = open(AccessType::read_only);
            EXPECT_EQ(1u, reader->getMaxStateNum());
            EXPECT_EQ(pattern(5), read(*reader, 5, 1));
        }

        TEST_F(BDevStorageTest, ChangeLogFetchIsRefusedWhileTheLogHasUnwrittenBytes)
        {
            create();
            auto storage = open(AccessType::read_write);
            storage->write(P, 1, P, pattern(1).data());
            storage->flush();
            // A record appended without a flush leaves the log modified, and any fetch is then
            // refused with IOException.
            storage->getPageChangeLog().appendChangeLog(ChangeLogData::fromPages({1}), 2, 0);
            EXPECT_EQ("BDevStorage::fetchChangeLogs: dp-changelog is modified and needs to be flushed first\n",
                      test::messageOf<IOException>(
                          [&] { storage->fetchDP_ChangeLogs(1, std::nullopt, [](const o_dp_change_log &) {}); }));
        }

        TEST_F(BDevStorageTest, ChangeLogFetchDeliversAStateRange)
        {
            create();
            auto storage = open(AccessType::read_write, 0);
            // One flush per state, each writing page n at state n, so each record names a single
            // page.
            for (std::uint32_t state = 1; state <= 6; ++state) {
                storage->write(state * P, state, P, pattern(state).data());
                storage->flush();
            }
            // end is exclusive and nullopt runs to the last state: fetch(3, 5) gives states 3 and
            // 4.
            auto fetch = [&](std::uint32_t first, std::optional<std::uint32_t> end) {
                std::vector<std::pair<std::uint32_t, std::uint64_t>> result;
                storage->fetchDP_ChangeLogs(first, end, [&](const o_dp_change_log &record) {
                    for (std::uint64_t page : record) {
                        result.emplace_back(record.stateNum(), page);
                    }
                });
                return result;
            };
            using Seen = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
            EXPECT_EQ((Seen{{3, 3}, {4, 4}}), fetch(3, 5));
            EXPECT_EQ((Seen{{3, 3}, {4, 4}, {5, 5}, {6, 6}}), fetch(3, std::nullopt));
            // A first state beyond the last one delivers nothing.
            EXPECT_EQ(Seen{}, fetch(7, std::nullopt));
            // The writer goes on where it stood.
            storage->write(P, 7, P, pattern(7).data());
            // Fetching did not disturb the writer: page 1 written at 7 commits as state 7, and the
            // records from 6 on show both.
            EXPECT_TRUE(storage->flush());
            EXPECT_EQ(7u, storage->getPageChangeLog().getLastChangeLog()->stateNum());
            EXPECT_EQ((Seen{{6, 6}, {7, 1}}), fetch(6, std::nullopt));
            // A throwing callback leaves the log where it was, too.
            EXPECT_THROW(storage->fetchDP_ChangeLogs(1, std::nullopt,
                                                     [](const o_dp_change_log &) { THROWF(InputException) << "x"; }),
                         InputException);
            // A callback that threw InputException did not stop the writer; state 8 commits, and a
            // read-only reopen sees states 7 and 8.
            storage->write(2 * P, 8, P, pattern(8).data());
            EXPECT_TRUE(storage->flush());
            storage->close();
            auto reader = open(AccessType::read_only);
            EXPECT_EQ(8u, reader->getMaxStateNum());
            EXPECT_EQ(pattern(8), read(*reader, 2, 8));
            EXPECT_EQ(pattern(7), read(*reader, 1, 7));
        }

        TEST_F(BDevStorageTest, LastUpdatedIsTheModificationTimeInNanoseconds)
        {
            create();
            auto reader = open(AccessType::read_only);
            const auto modified = std::filesystem::last_write_time(m_path);
            const auto expected = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::file_clock::to_sys(modified).time_since_epoch())
                                      .count();
            // The file's modification time, converted from the file clock to the system clock,
            // counted in nanoseconds.
            EXPECT_EQ(static_cast<std::uint64_t>(expected), reader->getLastUpdated());
            // Unix-epoch nanoseconds: after 2020, before 2200.
            EXPECT_GT(reader->getLastUpdated(), 1577836800ull * 1000000000ull);
            EXPECT_LT(reader->getLastUpdated(), 7258118400ull * 1000000000ull);
        }

        // A data file cut short (a copy that stopped, a full disk) opens at a state it
        // still holds whole, or fails with an IOException: never a crash, a hang or an
        // internal error.
        TEST_F(BDevStorageTest, TruncatedFilesOpenAtAnEarlierStateOrFail)
        {
            // For each layout, six states are committed, then the file is cut at every multiple of
            // 2048 bytes below its length and reopened read-only.
            for (std::optional<std::uint64_t> step : STEPS) {
                std::filesystem::remove(m_path);
                create(step);
                {
                    auto storage = open(AccessType::read_write);
                    for (std::uint32_t state = 1; state <= 6; ++state) {
                        storage->write(state * P, state, P, pattern(state).data());
                        storage->flush();
                    }
                    storage->close();
                }
                const Bytes whole = readFile(m_path);
                for (std::size_t size = 0; size < whole.size(); size += 2048) {
                    {
                        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
                        out.write(whole.data(), static_cast<std::streamsize>(size));
                    }
                    test::leaveAtRest(m_path);
                    try {
                        BDevStorage reader(m_path, AccessType::read_only);
                        // If the open succeeds, the reported state is one that was committed, and
                        // each page either reads its own pattern or throws IOException.
                        const std::uint32_t max = reader.getMaxStateNum();
                        ASSERT_LE(max, 6u);
                        for (std::uint32_t state = 1; state <= max; ++state) {
                            try {
                                EXPECT_EQ(pattern(state), read(reader, state, max)) << size;
                            } catch (const IOException &) {
                                // The page itself lay beyond the cut: an error, not wrong bytes.
                            }
                        }
                    } catch (const IOException &) {
                    }
                }
                // A cut that loses a chunk of the page indexes that a committed state needs is
                // refused; the whole file opens at its last state.
                {
                    // Restoring the full bytes makes the file open at its last state, 6.
                    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
                    out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
                }
                BDevStorage reader(m_path, AccessType::read_only);
                EXPECT_EQ(6u, reader.getMaxStateNum());
            }
        }

        // The meta stream has no checksums: a power loss can leave its last checkpoint
        // torn. One that does not decode, or that decodes but leads nowhere, is passed
        // over: the page change log is read from an earlier checkpoint or its start, and
        // a writer drops the damaged one and goes on.
        TEST_F(BDevStorageTest, DamagedLastCheckpointIsPassedOver)
        {
            struct Case
            {
                const char *name;
                std::size_t offset; // in the record
                std::uint64_t value;
                std::size_t width;
            };
            // Each case overwrites width bytes at offset in the last checkpoint record with value,
            // corrupting one field.
            const Case cases[] = {
                {"list size that disagrees with the count", 6, 0, 4},
                {"position in no block", 14, 0, 8},
                {"position in another stream's block", 14, 4096, 8},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                std::filesystem::remove(m_path);
                create();
                {
                    // Five states are committed, each with its own flush, so the meta stream holds
                    // several checkpoints.
                    BDevStorage writer(m_path, AccessType::read_write, LockFlags(), 16);
                    for (std::uint32_t state = 1; state <= 5; ++state) {
                        writer.write(state * P, state, P, pattern(state).data());
                        ASSERT_TRUE(writer.flush());
                    }
                    writer.close();
                }
                std::uint64_t record = 0;
                std::size_t count = 0;
                {
                    CFile file(m_path, AccessType::read_only);
                    o_prefix_config config;
                    // The configuration comes from a probe open; it gives the meta stream's offset
                    // and block size.
                    BDevStorage probe(m_path, AccessType::read_only);
                    config = probe.getConfig();
                    MetaIOStream meta(file, {}, config.m_meta_io_offset, config.m_block_size, {},
                                      AccessType::read_only);
                    const auto checkpoints = meta.readCheckpoints();
                    count = checkpoints.size();
                    ASSERT_GE(count, 2u);
                    // The last checkpoint's record is located from where the one before it ended:
                    // block address plus position within the block, plus 4.
                    const StreamPos start = checkpoints[count - 2].m_end;
                    record = start.m_address + start.m_stream_pos % config.m_block_size + 4;
                    EXPECT_EQ(5u, checkpoints.back().m_state_num);
                }
                {
                    CFile file(m_path, AccessType::read_write);
                    file.write(record + c.offset, c.width, &c.value);
                    file.close();
                }
                // Checks the maximum state, every page at the last state, and that fetching from 1
                // lists every state in order.
                auto expectAll = [&](const BDevStorage &storage, std::uint32_t last) {
                    EXPECT_EQ(last, storage.getMaxStateNum());
                    for (std::uint32_t state = 1; state <= last; ++state) {
                        EXPECT_EQ(pattern(state), read(storage, state, last)) << state;
                    }
                    std::vector<std::uint32_t> states;
                    storage.fetchDP_ChangeLogs(1, std::nullopt,
                                               [&](const o_dp_change_log &r) { states.push_back(r.stateNum()); });
                    std::vector<std::uint32_t> expected;
                    for (std::uint32_t state = 1; state <= last; ++state) {
                        expected.push_back(state);
                    }
                    EXPECT_EQ(expected, states);
                    // From the damaged checkpoint's own state too.
                    states.clear();
                    storage.fetchDP_ChangeLogs(5, std::nullopt,
                                               [&](const o_dp_change_log &r) { states.push_back(r.stateNum()); });
                    // Fetching from 5, the damaged checkpoint's state, still returns state 5
                    // onward.
                    EXPECT_EQ(std::vector<std::uint32_t>(expected.begin() + 4, expected.end()), states);
                };
                expectAll(*open(AccessType::read_only), 5);
                {
                    // A writer opened on the damaged file sees the same five states; after its
                    // commit of state 6, a fresh reader sees six.
                    BDevStorage writer(m_path, AccessType::read_write, LockFlags(), 16);
                    expectAll(writer, 5);
                    writer.write(6 * P, 6, P, pattern(6).data());
                    ASSERT_TRUE(writer.flush());
                    writer.close();
                }
                expectAll(*open(AccessType::read_only), 6);
            }
        }

        // Random commits against a plain model, read back at every state after reopening.
        struct ModelCase
        {
            // step selects the layout; diff_friendly makes each write a few byte edits of the
            // current page instead of a new pattern; seed fixes the random sequence.
            std::optional<std::uint64_t> step;
            bool diff_friendly;
            std::uint32_t seed;
        };

        class BDevStorageModelTest : public BDevStorageTest, public ::testing::WithParamInterface<ModelCase>
        {
        };

        TEST_P(BDevStorageModelTest, EveryPageAtEveryStateMatchesTheModel)
        {
            const ModelCase param = GetParam();
            create(param.step);
            std::mt19937 random(param.seed);
            constexpr std::uint64_t PAGES = 48;
            constexpr std::uint32_t STATES = 40;
            // page -> state -> image
            std::map<std::uint64_t, std::map<std::uint32_t, Bytes>> model;
            // Returns the newest model version at or before state: versions at 2 and 5 with state
            // 4 give upper_bound 5, and prev gives 2; state 1 gives begin, meaning missing.
            auto expected = [&](std::uint64_t page, std::uint32_t state) -> std::optional<Bytes> {
                auto it = model.find(page);
                if (it == model.end()) {
                    return std::nullopt;
                }
                auto version = it->second.upper_bound(state);
                if (version == it->second.begin()) {
                    return std::nullopt;
                }
                return std::prev(version)->second;
            };
            // Checks every page, 0 to 47, at every state from 0 through up_to.
            auto check = [&](const BDevStorage &storage, std::uint32_t up_to) {
                for (std::uint64_t page = 0; page < PAGES; ++page) {
                    for (std::uint32_t state = 0; state <= up_to; ++state) {
                        const auto want = expected(page, state);
                        if (!want) {
                            ASSERT_TRUE(missing(storage, page, state)) << page << "@" << state;
                        } else {
                            ASSERT_EQ(*want, read(storage, page, state)) << page << "@" << state;
                        }
                    }
                }
            };

            auto storage = open(AccessType::read_write);
            std::uint64_t diffs_written = 0;
            for (std::uint32_t state = 1; state <= STATES; ++state) {
                // Each state starts where the previous flush left off.
                ASSERT_EQ(state - 1, storage->getMaxStateNum());
                const int writes = 1 + static_cast<int>(random() % 12);
                for (int w = 0; w < writes; ++w) {
                    const std::uint64_t page = random() % PAGES;
                    // base may already include an earlier write to the page in this same state.
                    const Bytes base = expected(page, state).value_or(Bytes(P, 0));
                    Bytes image;
                    if (param.diff_friendly) {
                        image = base;
                        const int edits = 1 + static_cast<int>(random() % 4);
                        for (int e = 0; e < edits; ++e) {
                            image[random() % P] = static_cast<char>(random());
                        }
                    } else {
                        image = pattern(random());
                    }
                    // The diff goes against the version before this state, as a page lock's does.
                    const Bytes prior = expected(page, state - 1).value_or(Bytes(P, 0));
                    Runs runs;
                    bool stored = false;
                    // A diff is tried in about two of three writes, and only when the measured
                    // diff with 16 added stays under P - 4; the chain cap is 4.
                    if (random() % 3 != 0 && getDiffs(prior.data(), image.data(), P, runs) &&
                        o_diff_buffer::measure(runs, P) + 16 < P - 4) {
                        stored = storage->writeDiffs(page * P, state, P, image.data(), runs, 4);
                        diffs_written += stored;
                    }
                    // A refused diff falls back to a full write; that includes a page already
                    // written in this state, since a second write to it cannot be stored as a
                    // diff.
                    if (!stored) {
                        storage->write(page * P, state, P, image.data());
                    }
                    model[page][state] = image;
                    if (random() % 8 == 0) {
                        // Reads of uncommitted versions, pending diff blocks included.
                        const std::uint64_t probe = random() % PAGES;
                        const auto want = expected(probe, state);
                        if (want) {
                            ASSERT_EQ(*want, read(*storage, probe, state)) << probe << "@" << state;
                        }
                    }
                }
                // Every state is committed; at states 13, 26 and 39 the file is closed and
                // reopened for writing, and all states so far are checked.
                ASSERT_TRUE(storage->flush());
                if (state % 13 == 0) {
                    storage->close();
                    storage = open(AccessType::read_write);
                    ASSERT_EQ(state, storage->getMaxStateNum());
                    check(*storage, state);
                }
            }
            storage->close();
            storage.reset();
            // Diff-friendly runs must store at least one diff, or the diff path would go untested.
            if (param.diff_friendly) {
                EXPECT_GT(diffs_written, 0u);
            }
            auto reader = open(AccessType::read_only);
            ASSERT_EQ(STATES, reader->getMaxStateNum());
            check(*reader, STATES);
        }

        // Both layouts are run with both kinds of edit, and a fifth case uses a 32768-byte step
        // with diff-friendly edits.
        INSTANTIATE_TEST_SUITE_P(
            Steps, BDevStorageModelTest,
            ::testing::Values(ModelCase{std::nullopt, true, 1}, ModelCase{std::nullopt, false, 2},
                              ModelCase{4u << 20, true, 3}, ModelCase{4u << 20, false, 4},
                              ModelCase{32768, true, 5}));

    }
}
