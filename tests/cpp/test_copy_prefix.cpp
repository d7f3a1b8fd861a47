// Copying a data file into a new one: the copy reads at every state up to the one
// it reached exactly as the source does, also while a writer in another process
// goes on committing to the source.
#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/DRAM_IOStream.hpp"
#include "core/storage/Page_IO.hpp"
#include "core/storage/REL_IndexSpace.hpp"
#include "core/storage/copy_prefix.hpp"
#include "core/utils/hash.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/Expect.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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
        // Page size in bytes, used for every page read and written in these tests.
        constexpr std::uint32_t P = 4096;
        constexpr std::uint32_t HINT = 16128;
        constexpr std::uint64_t BLOCK = 16384;
        const FlagSet<AccessOptions> READ{AccessOptions::read};

        // Deterministic page content: a 64-bit linear congruential sequence seeded from the
        // argument, keeping the top byte of each step. The same seed always rebuilds the same
        // page, so expected images need not be stored separately.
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

        // Whole file as bytes, used to check that a refused copy left the destination byte for
        // byte as it was.
        Bytes readFile(const std::string &path)
        {
            std::ifstream in(path, std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // An IOException from the storage is taken to mean the page has no content at that state;
        // expectHistory relies on this.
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
            // Seeded from the arguments so every run writes the same history; for example,
            // first_state 1 with 30 states gives seed 1 * 7919 + 30 = 7949.
            std::mt19937_64 random(first_state * 7919 + states);
            for (std::uint32_t state = first_state; state < first_state + states; ++state) {
                // Each state starts from the previous image, so pages not written in this state
                // keep their earlier content.
                Image image = history.back();
                for (std::uint32_t i = 0; i < pages_per_state; ++i) {
                    const std::uint64_t page = random() % page_range;
                    auto it = image.find(page);
                    // Half of the rewrites of an existing page take the diff path. Flipping two
                    // bytes always changes the page: even when both hit the same byte, 0x5a ^ 0x33
                    // = 0x69 is nonzero.
                    if (it != image.end() && random() % 2 == 0) {
                        Bytes after = it->second;
                        after[random() % P] ^= 0x5a;
                        after[random() % P] ^= 0x33;
                        std::vector<std::uint16_t> runs;
                        if (getDiffs(it->second.data(), after.data(), P, runs) &&
                            storage.writeDiffs(page * P, state, P, after.data(), runs, 8)) {
                            // The model changes only when both the diff and the diff write
                            // succeed; otherwise the page falls through to a full write below.
                            it->second = after;
                            continue;
                        }
                    }
                    Bytes bytes = pattern(state * 100000 + page);
                    storage.write(page * P, state, P, bytes.data());
                    image[page] = bytes;
                }
                // Flushing commits the state before its image joins the history.
                EXPECT_TRUE(storage.flush());
                history.push_back(std::move(image));
            }
            return history;
        }

        // Every page of every state up to the last one the storage holds reads as the model says.
        void expectHistory(const BDevStorage &storage, const std::vector<Image> &history, std::uint64_t page_range)
        {
            // State 0 is the empty image and is not read.
            for (std::uint32_t state = 1; state < history.size(); ++state) {
                for (std::uint64_t page = 0; page < page_range; ++page) {
                    auto it = history[state].find(page);
                    auto bytes = readPage(storage, page, state);
                    if (it == history[state].end()) {
                        // A page the model lacks at this state must fail to read, not read as
                        // zeros.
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
                // The base creates m_dir first; the copy path is built from it.
                TempDirTest::SetUp();
                m_copy = m_dir + "/copy.vln";
            }

            std::unique_ptr<BDevStorage> openSource()
            {
                // Opened read-only because copyTo refuses a source open for writing.
                return std::make_unique<BDevStorage>(m_path, AccessType::read_only, LockFlags(), std::nullopt,
                                                     BaseStorage::NO_LOAD);
            }

            // An empty step creates a destination without an extension space, which copyTo
            // refuses.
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
                // The destination is closed, and the copy is returned reopened read-only, so
                // checks read what reached the file.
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
                // 30 states of 45 page writes over 300 pages, so most pages are rewritten several
                // times.
                history = writeHistory(writer, 1, 30, 45, RANGE);
                writer.close();
            }
            // The history holds state 0 plus 30 states, so last is 30.
            const std::uint32_t last = static_cast<std::uint32_t>(history.size() - 1);
            {
                auto copied = copy(GetParam().destination);
                EXPECT_EQ(last, copied->getMaxStateNum());
                expectHistory(*copied, history, RANGE);
                std::vector<std::uint32_t> states;
                copied->fetchDP_ChangeLogs(1, std::nullopt,
                                           [&](const o_dp_change_log &record) { states.push_back(record.stateNum()); });
                // One page change-log record per copied state, the last one for the last state.
                ASSERT_EQ(last, states.size());
                EXPECT_EQ(last, states.back());
            }
            {
                // A writer opened on the copy must carry on from state last + 1 on top of the
                // copied history.
                BDevStorage writer(m_copy, AccessType::read_write);
                history = writeHistory(writer, last + 1, 5, 45, RANGE, history);
                writer.close();
            }
            BDevStorage reopened(m_copy, AccessType::read_only);
            EXPECT_EQ(last + 5, reopened.getMaxStateNum());
            expectHistory(reopened, history, RANGE);
        }

        // Every case has a destination step; the source cases include one without an extension
        // space.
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
            // Snapshot used to prove the copy wrote nothing.
            const Bytes before = readFile(m_copy);
            EXPECT_NO_THROW(source->copyTo(*destination));
            EXPECT_EQ(before, readFile(m_copy));
        }

        TEST_F(CopyPrefixTest, RefusedDestinationsAndInconsistentSources)
        {
            BDevStorage::create(m_path, P, HINT, std::nullopt);
            {
                BDevStorage writer(m_path, AccessType::read_write);
                // Five states of three page writes over ten pages, so the page change log ends at
                // state 5.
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
                // The pages are 8192 bytes against the source's 4096 while the DRAM page size
                // matches, so only the page-size check can refuse the copy.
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
                // The tail callback returns the current file size, so the appended log block goes
                // after all existing data.
                const std::uint64_t end = file.size();
                DRAM_ChangeLogStream log(file, std::uint64_t(config.m_dram_changelog_offset), BLOCK,
                                         [end] { return end; });
                // Reads to the end of the log so the append follows the last existing record.
                while (log.readChangeLog()) {
                }
                // State 6 has no matching page change-log record, because the writer above stopped
                // at 5.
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
            // Copies the page change-log records of states 1 and 2 out of 3 and returns the header
            // of the last one copied.
            const auto header = copyDPStream(source->getPageChangeLog(), destination->getPageChangeLog(), 2);
            ASSERT_TRUE(header);
            EXPECT_EQ(2u, std::uint32_t(header->m_state_num));
            std::vector<std::uint32_t> states;
            destination->fetchDP_ChangeLogs(0, std::nullopt,
                                            [&](const o_dp_change_log &record) { states.push_back(record.stateNum()); });
            // Nothing of state 3 reached the destination.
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
                // The explicit meta step of 64 gives the long page change log of the copy its
                // checkpoint.
                auto destination = createCopy(2 * BLOCK, P, 64);
                source->copyTo(*destination);
                destination->close();
            }
            BDevStorage copied(m_copy, AccessType::read_only);
            EXPECT_EQ(12u, copied.getMaxStateNum());
            std::vector<std::uint32_t> states;
            copied.fetchDP_ChangeLogs(12, std::nullopt,
                                      [&](const o_dp_change_log &record) { states.push_back(record.stateNum()); });
            // A fetch from the last state returns exactly that state's record, neither skipping
            // nor repeating it.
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
            // The child writes one byte after committing state 3, so the copy never starts on a
            // source with fewer than three states.
            ASSERT_EQ(0, pipe(down));
            const pid_t child = ::fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                ::close(down[0]);
                int code = 0;
                try {
                    // Exit codes tell the parent what failed: 0 success, 2 a flush that returned
                    // false, 98 any exception. _exit skips atexit handlers and static destructors
                    // in the child.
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
            // Blocks until the child has committed state 3.
            ASSERT_EQ(1, ::read(down[0], &c, 1));
            ::close(down[0]);
            std::unique_ptr<BDevStorage> copied;
            // The copy runs while the child keeps committing, so it ends at whatever state was
            // last committed when it read the source.
            EXPECT_NO_THROW(copied = copy(GetParam().destination));
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            ASSERT_TRUE(WIFEXITED(status));
            // A nonzero code here means the child writer failed, not the copy.
            ASSERT_EQ(0, WEXITSTATUS(status));
            ASSERT_TRUE(copied);
            const std::uint32_t reached = copied->getMaxStateNum();
            // The copy reached at least the state signalled and at most the last state the child
            // wrote.
            EXPECT_GE(reached, 3u);
            EXPECT_LE(reached, STATES);
            BDevStorage source(m_path, AccessType::read_only);
            // Checks the first, a middle and the last copied state; a missing page must be missing
            // on both sides.
            for (std::uint32_t state : {1u, reached / 2, reached}) {
                for (std::uint64_t page = 0; page < RANGE; ++page) {
                    ASSERT_EQ(readPage(source, page, state), readPage(*copied, page, state)) << page << "@" << state;
                }
            }
        }

        // DRAM streams with tiny blocks (a 32-byte DRAM page), one per file.
        struct DramSide
        {
            // Block size 64 bytes and DRAM page size 32; the stream starts at 4096 and the change
            // log at 4160, one block after it.
            static constexpr std::uint32_t B = 64;
            static constexpr std::uint32_t DP = B - 32;
            static constexpr std::uint64_t STREAM = 4096;
            static constexpr std::uint64_t LOG = STREAM + B;

            std::unique_ptr<CFile> file;
            std::unique_ptr<DRAM_ChangeLogStream> log;
            std::unique_ptr<DRAM_IOStream> stream;

            DramSide(const std::string &path, AccessType access, bool load)
            {
                if (!CFile::exists(path)) {
                    // A new file is created as 4096 zero bytes, so both streams start right at its
                    // end.
                    CFile::create(path, Bytes(STREAM, 0));
                }
                file = std::make_unique<CFile>(path, access);
                // Both streams share one file, so each allocates at the larger of 4224, just past
                // their first blocks, and the tail of any stream at its end. The null checks cover
                // calls made while log or stream is still being constructed.
                auto tail = [this] {
                    std::uint64_t result = STREAM + 2 * B;
                    for (const BlockIOStream *s : {static_cast<const BlockIOStream *>(log.get()),
                                                   static_cast<const BlockIOStream *>(stream.get())}) {
                        if (s && s->isEOS()) {
                            result = std::max(result, s->tail());
                        }
                    }
                    return result;
                };
                log = std::make_unique<DRAM_ChangeLogStream>(*file, LOG, B, tail, access);
                stream = std::make_unique<DRAM_IOStream>(*file, STREAM, B, tail, access, DP);
                if (load) {
                    // Only a side opened with load replays its change log into the stream; the
                    // copy source is opened without it.
                    stream->load(*log);
                }
            }

            void write(std::uint64_t page, const Bytes &bytes)
            {
                // Only DP bytes are copied, however large the vector.
                std::memcpy(stream->getDRAM_Prefix()->getPage(page, true), bytes.data(), DP);
            }

            // {page, state} of every chunk in the stream, in file order.
            std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks()
            {
                std::vector<std::pair<std::uint64_t, std::uint32_t>> result;
                // Rewinds first so every chunk is listed from the start of the stream, each with
                // the header at the start of its bytes.
                stream->rewind();
                Bytes buffer;
                while (std::uint32_t length = stream->readChunk(buffer)) {
                    o_dram_chunk_header header;
                    EXPECT_GE(length, sizeof(header));
                    std::memcpy(&header, buffer.data(), sizeof(header));
                    result.emplace_back(std::uint64_t(header.m_page_num), std::uint32_t(header.m_state_num));
                }
                return result;
            }
        };

        TEST_F(CopyPrefixTest, DRAMCopyTakesEveryValidVersionUpToTheLastState)
        {
            const std::string source_path = m_dir + "/dram-source", copy_path = m_dir + "/dram-copy";
            const Bytes at3 = Bytes(DramSide::DP, 'a'), at7 = Bytes(DramSide::DP, 'b');
            {
                DramSide writer(source_path, AccessType::read_write, true);
                writer.write(5, at3);
                // Page 5 is written twice, at states 3 and 7, so the source holds two versions of
                // it.
                writer.stream->flushUpdates(3, *writer.log);
                writer.write(5, at7);
                writer.stream->flushUpdates(7, *writer.log);
                // A chunk of page 6 whose hash does not match its bytes.
                o_dram_chunk_header header;
                // The stored hash differs from the correct one in its lowest bit, so the chunk is
                // invalid.
                header.m_hash = MurmurHash64A(at7.data(), DramSide::DP, 6 + 7) ^ 1;
                header.m_state_num = 7;
                header.m_page_num = 6;
                writer.stream->addChunk(DramSide::DP + 20);
                writer.stream->appendToChunk(&header, sizeof(header));
                writer.stream->appendToChunk(at7.data(), DramSide::DP);
                writer.stream->close();
                writer.log->close();
                // The source holds all three chunks, the invalid one included.
                ASSERT_EQ((std::vector<std::pair<std::uint64_t, std::uint32_t>>{{5, 3}, {5, 7}, {6, 7}}),
                          writer.chunks());
            }
            {
                DramSide source(source_path, AccessType::read_only, false);
                DramSide copy(copy_path, AccessType::read_write, true);
                DRAM_ChangeLogStream::Writer writer(*copy.log);
                EXPECT_EQ(std::optional<std::uint32_t>(7),
                          copyDRAM_IO(*source.stream, *source.log, *copy.stream, writer));
                EXPECT_EQ(1u, writer.pending());
                writer.flush();
                copy.log->close();
            }
            DramSide copied(copy_path, AccessType::read_only, true);
            // The invalid chunk of page 6 is dropped; both valid versions of page 5 are kept.
            EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint32_t>>{{5, 3}, {5, 7}}), copied.chunks());
            ASSERT_TRUE(copied.stream->getPageVersion(5));
            // The version of page 5 that loads is the one from state 7, and its bytes are those
            // written at 7.
            EXPECT_EQ(7u, copied.stream->getPageVersion(5)->first);
            EXPECT_FALSE(copied.stream->getPageVersion(6));
            const auto *bytes = reinterpret_cast<const char *>(copied.stream->getDRAM_Prefix()->getPage(5, false));
            EXPECT_EQ(at7, Bytes(bytes, bytes + DramSide::DP));
        }

        // Source pages in two runs (relative 1-10 at absolute 100, 11-20 at 300) are
        // packed into the destination's groups; a group ending after 15 pages makes the
        // rest land at the file's tail, a second run.
        TEST_F(CopyPrefixTest, PageCopyRecordsTheRunsOfTheNewLayout)
        {
            using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
            struct Case
            {
                std::uint32_t steps_per_group;
                Runs runs;
            };
            constexpr std::uint64_t BASE = 4096, TAIL_PAGE = 1000;
            // Destination groups are steps of 5 pages each: 4 steps hold all 20 pages in one run,
            // 3 steps hold 15, so pages 16 to 20 go to page 1000.
            for (const Case &c : {Case{4, Runs{{1, 0}}}, Case{3, Runs{{1, 0}, {16, TAIL_PAGE}}}}) {
                SCOPED_TRACE(c.steps_per_group);
                const std::string source_path = m_dir + "/pages-source", copy_path = m_dir + "/pages-copy";
                std::filesystem::remove(source_path);
                std::filesystem::remove(copy_path);
                CFile::create(source_path, Bytes(BASE, 0));
                CFile::create(copy_path, Bytes(BASE, 0));
                CFile source_file(source_path, AccessType::read_write);
                for (std::uint64_t i = 0; i < 10; ++i) {
                    source_file.write(BASE + (100 + i) * P, P, pattern(1 + i).data());
                    source_file.write(BASE + (300 + i) * P, P, pattern(11 + i).data());
                }
                // Page 400 holds data no index entry refers to.
                source_file.write(BASE + 400 * P, P, pattern(99).data());
                Page_IO source(BASE, source_file, P, P, BASE, 0, 1, {});
                REL_IndexSpace source_index(new_instance, DRAMSpace::makePair(4064));
                source_index.getIndex().addMapping(100, 1, 10);
                source_index.getIndex().addMapping(300, 11, 10);

                CFile copy_file(copy_path, AccessType::read_write);
                Page_IO copy(BASE, copy_file, P, 5 * P, BASE, 0, c.steps_per_group,
                             [] { return BASE + TAIL_PAGE * P; });
                REL_IndexSpace copy_index(new_instance, DRAMSpace::makePair(4064));
                // The end is the absolute page of relative 21, so copying stops after relative 20.
                copyPageIO(source, source_index, copy, source_index.getIndex().getAbsolute(21), copy_index);

                Runs runs;
                for (auto it = *copy_index.begin(); !it.isEnd(); ++it) {
                    runs.emplace_back(it->m_relative_page, it->m_absolute_page);
                }
                EXPECT_EQ(c.runs, runs);
                // Every relative page reads its source pattern through the copy's new index,
                // whichever run it landed in.
                for (std::uint64_t relative = 1; relative <= 20; ++relative) {
                    Bytes bytes(P);
                    copy.read(copy_index.getIndex().getAbsolute(relative), bytes.data());
                    EXPECT_EQ(pattern(relative), bytes) << relative;
                }
                // The page beyond the end page is not copied.
                EXPECT_EQ(21u, copy_index.getIndex().getMaxRelative() + 1);
            }
        }

    }
}
