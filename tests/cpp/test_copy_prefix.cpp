// Copying a data file into a new one: the copy reads at every state up to the one
// it reached exactly as the source does, also while a writer in another process
// goes on committing to the source.
#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/copy_prefix.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/Expect.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;
        using Step = std::optional<std::uint64_t>;
        // page -> image, as of one state
        using Image = std::map<std::uint64_t, Bytes>;
        constexpr std::uint32_t P = 4096;
        constexpr std::uint32_t HINT = 16128;
        constexpr std::uint64_t BLOCK = 16384;
        const FlagSet<AccessOptions> READ{AccessOptions::read};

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
            return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        std::optional<Bytes> readPage(const BDevStorage &storage, std::uint64_t page, std::uint32_t state)
        {
            Bytes result(P);
            try {
                storage.read(page * P, state, P, result.data(), READ);
            } catch (const IOException &) {
                return std::nullopt;
            }
            return result;
        }

        // Commits `states` states of random full-page writes and diffs; the image of
        // every state, index 0 being the empty state 0.
        std::vector<Image> writeHistory(BDevStorage &storage, std::uint32_t first_state, std::uint32_t states,
                                        std::uint32_t pages_per_state, std::uint64_t page_range,
                                        std::vector<Image> history = {Image{}})
        {
            std::mt19937_64 random(first_state * 7919 + states);
            for (std::uint32_t state = first_state; state < first_state + states; ++state) {
                Image image = history.back();
                for (std::uint32_t i = 0; i < pages_per_state; ++i) {
                    const std::uint64_t page = random() % page_range;
                    auto it = image.find(page);
                    if (it != image.end() && random() % 2 == 0) {
                        Bytes after = it->second;
                        after[random() % P] ^= 0x5a;
                        after[random() % P] ^= 0x33;
                        std::vector<std::uint16_t> runs;
                        if (getDiffs(it->second.data(), after.data(), P, runs) &&
                            storage.writeDiffs(page * P, state, P, after.data(), runs, 8)) {
                            it->second = after;
                            continue;
                        }
                    }
                    Bytes bytes = pattern(state * 100000 + page);
                    storage.write(page * P, state, P, bytes.data());
                    image[page] = bytes;
                }
                EXPECT_TRUE(storage.flush());
                history.push_back(std::move(image));
            }
            return history;
        }

        // Every page of every state up to the last one the storage holds reads as the model says.
        void expectHistory(const BDevStorage &storage, const std::vector<Image> &history, std::uint64_t page_range)
        {
            for (std::uint32_t state = 1; state < history.size(); ++state) {
                for (std::uint64_t page = 0; page < page_range; ++page) {
                    auto it = history[state].find(page);
                    auto bytes = readPage(storage, page, state);
                    if (it == history[state].end()) {
                        ASSERT_FALSE(bytes) << page << "@" << state;
                    } else {
                        ASSERT_TRUE(bytes) << page << "@" << state;
                        ASSERT_EQ(it->second, *bytes) << page << "@" << state;
                    }
                }
            }
        }

        class CopyPrefixTest : public test::TempDirTest
        {
        protected:
            std::string m_copy;

            void SetUp() override
            {
                TempDirTest::SetUp();
                m_copy = m_dir + "/copy.vln";
            }

            std::unique_ptr<BDevStorage> openSource()
            {
                return std::make_unique<BDevStorage>(m_path, AccessType::read_only, LockFlags(), std::nullopt,
                                                     BaseStorage::NO_LOAD);
            }

            std::unique_ptr<BDevStorage> createCopy(Step step = 2 * BLOCK, std::uint64_t page_size = P,
                                                    std::optional<std::uint64_t> meta_step = std::nullopt)
            {
                BDevStorage::create(m_copy, page_size, HINT, step);
                return std::make_unique<BDevStorage>(m_copy, AccessType::read_write, LockFlags(), meta_step);
            }

            // Copies the source into a new file and closes it; the copy opened read-only.
            std::unique_ptr<BDevStorage> copy(Step step = 2 * BLOCK)
            {
                auto source = openSource();
                auto destination = createCopy(step);
                source->copyTo(*destination);
                destination->close();
                return std::make_unique<BDevStorage>(m_copy, AccessType::read_only);
            }
        };

        struct StepCase
        {
            Step source;
            Step destination;
        };

        class CopyHistoryTest : public CopyPrefixTest, public ::testing::WithParamInterface<StepCase>
        {
        };

        // The copy keeps every version: each state reads as in the source, and a writer
        // opened on the copy goes on from there.
        TEST_P(CopyHistoryTest, EveryStateReadsAsInTheSource)
        {
            constexpr std::uint64_t RANGE = 300;
            BDevStorage::create(m_path, P, HINT, GetParam().source);
            std::vector<Image> history;
            {
                BDevStorage writer(m_path, AccessType::read_write);
                history = writeHistory(writer, 1, 30, 45, RANGE);
                writer.close();
            }
            const std::uint32_t last = static_cast<std::uint32_t>(history.size() - 1);
            {
                auto copied = copy(GetParam().destination);
                EXPECT_EQ(last, copied->getMaxStateNum());
                expectHistory(*copied, history, RANGE);
                std::vector<std::uint32_t> states;
                copied->fetchDP_ChangeLogs(1, std::nullopt,
                                           [&](const o_dp_change_log &record) { states.push_back(record.stateNum()); });
                ASSERT_EQ(last, states.size());
                EXPECT_EQ(last, states.back());
            }
            {
                BDevStorage writer(m_copy, AccessType::read_write);
                history = writeHistory(writer, last + 1, 5, 45, RANGE, history);
                writer.close();
            }
            BDevStorage reopened(m_copy, AccessType::read_only);
            EXPECT_EQ(last + 5, reopened.getMaxStateNum());
            expectHistory(reopened, history, RANGE);
        }

        INSTANTIATE_TEST_SUITE_P(Steps, CopyHistoryTest,
                                 ::testing::Values(StepCase{std::nullopt, 2 * BLOCK},
                                                   StepCase{std::nullopt, 4u << 20},
                                                   StepCase{4u << 20, 2 * BLOCK},
                                                   StepCase{4u << 20, 4u << 20},
                                                   StepCase{2 * BLOCK, 3 * BLOCK}));

        TEST_F(CopyPrefixTest, SourceWithoutDRAMRecordCopiesNothing)
        {
            BDevStorage::create(m_path, P, HINT, std::nullopt);
            {
                // The DRAM change log's first block, zeroed: a log without records.
                CFile file(m_path, AccessType::read_write);
                file.write(4096 + BLOCK, BLOCK, Bytes(BLOCK, 0).data());
                file.close();
            }
            auto source = openSource();
            auto destination = createCopy();
            const Bytes before = readFile(m_copy);
            EXPECT_NO_THROW(source->copyTo(*destination));
            EXPECT_EQ(before, readFile(m_copy));
        }

        TEST_F(CopyPrefixTest, RefusedDestinationsAndInconsistentSources)
        {
            BDevStorage::create(m_path, P, HINT, std::nullopt);
            {
                BDevStorage writer(m_path, AccessType::read_write);
                writeHistory(writer, 1, 5, 3, 10);
                writer.close();
            }
            {
                // Without an extension space nothing is written.
                auto source = openSource();
                auto destination = createCopy(std::nullopt);
                const Bytes before = readFile(m_copy);
                EXPECT_EQ("BDevStorage::copyTo: destination storage must have ext-space initialized\n",
                          test::messageOf<IOException>([&] { source->copyTo(*destination); }));
                EXPECT_EQ(before, readFile(m_copy));
                destination.reset();
                CFile::remove(m_copy);
            }
            {
                // 8192-byte pages with the same DRAM page size.
                auto source = openSource();
                auto destination = createCopy(4 * BLOCK, 8192);
                ASSERT_EQ(source->getDRAM_PageSize(), destination->getDRAM_PageSize());
                EXPECT_EQ("copyPageIO: page size mismatch between input and output streams\n",
                          test::messageOf<IOException>([&] { source->copyTo(*destination); }));
                destination.reset();
                CFile::remove(m_copy);
            }
            {
                // A writer's storage is never rewound under it.
                BDevStorage writer(m_path, AccessType::read_write, LockFlags(true));
                auto destination = createCopy();
                EXPECT_EQ("BDevStorage::copyTo: source storage must be open read-only\n",
                          test::messageOf<IOException>([&] { writer.copyTo(*destination); }));
                destination.reset();
                CFile::remove(m_copy);
            }
            {
                // A DRAM change-log record of state 6 whose page change-log record never
                // made it: the page change log ends at 5.
                o_prefix_config config;
                {
                    BDevStorage reader(m_path, AccessType::read_only);
                    config = reader.getConfig();
                }
                CFile file(m_path, AccessType::read_write);
                const std::uint64_t end = file.size();
                DRAM_ChangeLogStream log(file, std::uint64_t(config.m_dram_changelog_offset), BLOCK,
                                         [end] { return end; });
                while (log.readChangeLog()) {
                }
                log.appendChangeLog(ChangeLogData(), 6);
                log.flush(true);
                file.close();
            }
            auto source = openSource();
            auto destination = createCopy();
            EXPECT_EQ("BDevStorage::copyTo: inconsistent max_state_num in DP changelog: 5 != 6\n",
                      test::messageOf<IOException>([&] { source->copyTo(*destination); }));
        }

        TEST_F(CopyPrefixTest, PageChangeLogIsCopiedUpToTheState)
        {
            BDevStorage::create(m_path, P, HINT, std::nullopt);
            {
                BDevStorage writer(m_path, AccessType::read_write);
                writeHistory(writer, 1, 3, 2, 10);
                writer.close();
            }
            auto source = openSource();
            auto destination = createCopy();
            const auto header = copyDPStream(source->getPageChangeLog(), destination->getPageChangeLog(), 2);
            ASSERT_TRUE(header);
            EXPECT_EQ(2u, std::uint32_t(header->m_state_num));
            std::vector<std::uint32_t> states;
            destination->fetchDP_ChangeLogs(0, std::nullopt,
                                            [&](const o_dp_change_log &record) { states.push_back(record.stateNum()); });
            EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), states);
        }

        // The checkpoint a long page change log gets points at the record of the copied
        // state, so that a fetch from that state delivers it.
        TEST_F(CopyPrefixTest, MetaCheckpointPointsAtTheLastRecord)
        {
            BDevStorage::create(m_path, P, HINT, std::nullopt);
            {
                BDevStorage writer(m_path, AccessType::read_write);
                writeHistory(writer, 1, 12, 20, 400);
                writer.close();
            }
            {
                auto source = openSource();
                auto destination = createCopy(2 * BLOCK, P, 64);
                source->copyTo(*destination);
                destination->close();
            }
            BDevStorage copied(m_copy, AccessType::read_only);
            EXPECT_EQ(12u, copied.getMaxStateNum());
            std::vector<std::uint32_t> states;
            copied.fetchDP_ChangeLogs(12, std::nullopt,
                                      [&](const o_dp_change_log &record) { states.push_back(record.stateNum()); });
            EXPECT_EQ((std::vector<std::uint32_t>{12}), states);
        }

        // A writer in another process commits while the copy runs: the copy ends at some
        // state it committed and reads there as the source does.
        TEST_P(CopyHistoryTest, CopyWhileAWriterCommits)
        {
            constexpr std::uint32_t STATES = 40;
            constexpr std::uint64_t RANGE = 3000;
            BDevStorage::create(m_path, P, HINT, GetParam().source);
            int down[2];
            ASSERT_EQ(0, pipe(down));
            const pid_t child = ::fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                ::close(down[0]);
                int code = 0;
                try {
                    BDevStorage writer(m_path, AccessType::read_write, LockFlags(true));
                    std::uint64_t page = 0;
                    for (std::uint32_t state = 1; state <= STATES && code == 0; ++state) {
                        // Enough pages that the page store claims new groups meanwhile.
                        for (int i = 0; i < 60; ++i, page = (page + 7) % RANGE) {
                            writer.write(page * P, state, P, pattern(state * 100000 + page).data());
                        }
                        code = writer.flush() ? 0 : 2;
                        if (state == 3) {
                            char c = 's';
                            (void)!::write(down[1], &c, 1);
                        }
                    }
                    writer.close();
                } catch (...) {
                    code = 98;
                }
                _exit(code);
            }
            ::close(down[1]);
            char c = 0;
            ASSERT_EQ(1, ::read(down[0], &c, 1));
            ::close(down[0]);
            std::unique_ptr<BDevStorage> copied;
            EXPECT_NO_THROW(copied = copy(GetParam().destination));
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(0, WEXITSTATUS(status));
            ASSERT_TRUE(copied);
            const std::uint32_t reached = copied->getMaxStateNum();
            EXPECT_GE(reached, 3u);
            EXPECT_LE(reached, STATES);
            BDevStorage source(m_path, AccessType::read_only);
            for (std::uint32_t state : {1u, reached / 2, reached}) {
                for (std::uint64_t page = 0; page < RANGE; ++page) {
                    ASSERT_EQ(readPage(source, page, state), readPage(*copied, page, state)) << page << "@" << state;
                }
            }
        }

    }
}
