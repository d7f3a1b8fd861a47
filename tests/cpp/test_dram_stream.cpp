#include "core/storage/DRAM_IOStream.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"

#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;
        using Pages = std::map<std::uint64_t, Bytes>;

        // Tiny blocks: a DRAM page of 32 bytes, so that many chunks and change-log
        // blocks happen with a handful of pages.
        constexpr std::uint32_t B = 64;
        constexpr std::uint32_t P = B - 32;
        constexpr std::uint64_t STREAM = 4096;
        constexpr std::uint64_t LOG = STREAM + B;
        constexpr std::uint64_t FIXED_END = STREAM + 2 * B;
        constexpr std::uint64_t CHUNK = 4 + 20 + P;

        Bytes pattern(std::uint64_t seed, std::size_t size = P)
        {
            Bytes result(size);
            std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
            for (auto &c : result) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                c = static_cast<char>(x >> 56);
            }
            return result;
        }

        template <typename E> std::optional<E> failureOf(const std::function<void()> &action)
        {
            try {
                action();
            } catch (const E &e) {
                return e;
            }
            return std::nullopt;
        }

        // One side of a data file: the file, its DRAM change log and its DRAM stream,
        // sharing one tail the way the storage's streams do.
        struct Side
        {
            std::unique_ptr<CFile> file;
            std::unique_ptr<DRAM_ChangeLogStream> log;
            std::unique_ptr<DRAM_IOStream> stream;

            DRAM_Prefix &prefix() { return *stream->getDRAM_Prefix(); }
            DRAM_Allocator &allocator() { return *stream->getDRAM_Pair().m_allocator; }

            void write(std::uint64_t page, const Bytes &bytes)
            {
                std::memcpy(prefix().getPage(page, true), bytes.data(), P);
            }

            // A commit as the storage makes it, short of the syncs.
            void commit(std::uint32_t state)
            {
                stream->flushUpdates(state, *log);
                log->flush(true);
            }

            // Pages that have a version, with their bytes.
            Pages pages(std::uint64_t up_to = 64)
            {
                Pages result;
                for (std::uint64_t page = 0; page < up_to; ++page) {
                    if (stream->getPageVersion(page)) {
                        auto *bytes = reinterpret_cast<const char *>(prefix().getPage(page, false));
                        result[page] = Bytes(bytes, bytes + P);
                    }
                }
                return result;
            }

            // Refreshes and applies what the writer committed since; the state reached
            // and whether it was applied whole.
            std::pair<std::optional<std::uint32_t>, bool> follow()
            {
                log->refresh();
                auto state = stream->beginApplyChanges(*log);
                if (!state) {
                    return {std::nullopt, true};
                }
                return {state, stream->completeApplyChanges(*state)};
            }
        };

        class DramStreamTest : public test::TempDirTest
        {
        protected:
            void SetUp() override
            {
                TempDirTest::SetUp();
                if (!HasFatalFailure()) {
                    CFile::create(m_path, Bytes(STREAM, 0));
                }
            }

            std::unique_ptr<Side> open(AccessType access, bool load = true,
                                       std::optional<std::uint32_t> max_state = std::nullopt,
                                       const std::string &path = {})
            {
                auto side = std::make_unique<Side>();
                Side *s = side.get();
                side->file = std::make_unique<CFile>(path.empty() ? m_path : path, access);
                auto tail = [s] {
                    std::uint64_t result = FIXED_END;
                    if (s->stream && s->stream->isEOS()) {
                        result = std::max(result, s->stream->tail());
                    }
                    if (s->log && s->log->isEOS()) {
                        result = std::max(result, s->log->tail());
                    }
                    return result;
                };
                side->log = std::make_unique<DRAM_ChangeLogStream>(*side->file, LOG, B, tail, access);
                side->stream = std::make_unique<DRAM_IOStream>(*side->file, STREAM, B, tail, access, P);
                if (load) {
                    side->stream->load(*side->log, max_state);
                }
                return side;
            }

            Pages loadPages(std::optional<std::uint32_t> max_state = std::nullopt)
            {
                return open(AccessType::read_only, true, max_state)->pages();
            }

            Bytes readFile(std::uint64_t offset, std::uint64_t size)
            {
                CFile file(m_path, AccessType::read_only);
                Bytes bytes(size);
                file.read(offset, size, bytes.data());
                return bytes;
            }

            void writeFile(std::uint64_t offset, const Bytes &bytes)
            {
                CFile file(m_path, AccessType::read_write);
                file.write(offset, bytes.size(), bytes.data());
                file.close();
            }

            // A chunk image as it lies in the file.
            static Bytes chunkImage(std::uint64_t page, std::uint32_t state, const Bytes &bytes)
            {
                Bytes image(CHUNK, 0);
                std::uint32_t length = P + 20;
                std::uint64_t hash = MurmurHash64A(bytes.data(), P, page + state);
                std::memcpy(image.data(), &length, 4);
                std::memcpy(image.data() + 4, &hash, 8);
                std::memcpy(image.data() + 12, &state, 4);
                std::memcpy(image.data() + 16, &page, 8);
                std::memcpy(image.data() + 24, bytes.data(), P);
                return image;
            }

            static std::vector<std::uint64_t> listOf(const o_dram_change_log &record)
            {
                std::vector<std::uint64_t> values;
                for (auto it = record.begin(); it != record.end(); ++it) {
                    values.push_back(*it);
                }
                return values;
            }
        };

        TEST_F(DramStreamTest, ChunkAndRecordLayoutOnDisk)
        {
            auto writer = open(AccessType::read_write);
            writer->write(3, pattern(30));
            writer->write(1, pattern(10));
            writer->commit(7);
            // Each chunk fills a block; the second lies above the change log's first block.
            EXPECT_EQ(chunkImage(3, 7, pattern(30)), readFile(STREAM, CHUNK));
            const std::uint64_t second = writer->stream->getPageVersion(1)->second;
            EXPECT_EQ(FIXED_END, second);
            EXPECT_EQ(chunkImage(1, 7, pattern(10)), readFile(second, CHUNK));
            // The stream's link leads there.
            std::uint64_t link = 0;
            std::memcpy(&link, readFile(STREAM + B - 8, 8).data(), 8);
            EXPECT_EQ(second, link);
            const auto *record = writer->log->getLastChangeLog();
            ASSERT_NE(nullptr, record);
            EXPECT_EQ(7u, record->stateNum());
            EXPECT_FALSE(record->isRunForm());
            EXPECT_EQ((std::vector<std::uint64_t>{STREAM, second}), listOf(*record));
            EXPECT_EQ(0u, writer->stream->getRandOpsCount());

            // Nothing dirty: a record of the state with an empty list.
            writer->commit(8);
            record = writer->log->getLastChangeLog();
            EXPECT_EQ(8u, record->stateNum());
            EXPECT_EQ(0u, record->count());

            auto reader = open(AccessType::read_only);
            EXPECT_EQ((Pages{{1, pattern(10)}, {3, pattern(30)}}), reader->pages());
            // Loaded pages are allocated and clean.
            EXPECT_TRUE(reader->allocator().isAllocated(1 * P));
            EXPECT_FALSE(reader->allocator().isAllocated(2 * P));
            EXPECT_TRUE(reader->allocator().isAllocated(3 * P));
            EXPECT_EQ(4u, reader->allocator().getNextPage());
            int dirty = 0;
            reader->prefix().flush([&](std::uint64_t, const void *) { ++dirty; });
            EXPECT_EQ(0, dirty);
        }

        TEST_F(DramStreamTest, NewestVersionUpToTheMaximumIsLoaded)
        {
            std::uint64_t newer = 0;
            {
                auto writer = open(AccessType::read_write);
                writer->write(1, pattern(3));
                writer->commit(3);
                writer->write(1, pattern(5));
                writer->commit(5);
                newer = writer->stream->getPageVersion(1)->second;
            }
            ASSERT_EQ(chunkImage(1, 5, pattern(5)), readFile(newer, CHUNK));

            EXPECT_EQ((Pages{{1, pattern(5)}}), loadPages());
            EXPECT_EQ((Pages{{1, pattern(3)}}), loadPages(4));
            EXPECT_EQ((Pages{}), loadPages(2));
            // A reader leaves the later chunk alone.
            EXPECT_EQ(chunkImage(1, 5, pattern(5)), readFile(newer, CHUNK));

            auto writer = open(AccessType::read_write, true, 4);
            EXPECT_EQ((Pages{{1, pattern(3)}}), writer->pages());
            EXPECT_EQ(1u, writer->stream->getRandOpsCount());
            EXPECT_EQ((std::unordered_set<std::uint64_t>{newer}), writer->stream->getFreeChunks());
            writer->stream->flush(true);
            Bytes wiped(CHUNK, 0);
            std::uint32_t length = P + 20;
            std::memcpy(wiped.data(), &length, 4);
            EXPECT_EQ(wiped, readFile(newer, CHUNK));
            // Without the maximum, the last record still names the wiped chunk: that is a
            // state whose chunk is gone, never the older one.
            auto io = failureOf<IOException>([&] { loadPages(); });
            ASSERT_TRUE(io);
            EXPECT_TRUE(io->getMessage().starts_with("DRAM_IOStream::load error: damaged chunk at ")) << io->getMessage();
        }

        // A chunk that the last record names holds the state: damage to it fails the load,
        // and a writer leaves it on disk. Damage to an outdated version is skipped.
        TEST_F(DramStreamTest, DamagedChunksAreRefusedOrSkipped)
        {
            struct Case
            {
                const char *name;
                std::function<void(Bytes &)> damage;
                // Damage to an outdated version that still shows whose and which it is.
                bool outdated_passes;
            };
            const std::uint64_t big_page = (std::uint64_t(1) << 32) + 1;
            const Case cases[] = {
                {"page byte changed", [](Bytes &c) { c[24 + 5] ^= 1; }, true},
                {"hash changed", [](Bytes &c) { c[4] ^= 0x80; }, true},
                {"state changed", [](Bytes &c) { c[12] ^= 1; }, false},
                {"page number changed", [](Bytes &c) { c[16] ^= 2; }, false},
                {"all-zero header and page", [](Bytes &c) { std::fill(c.begin() + 4, c.end(), 0); }, true},
                {"all-zero header", [](Bytes &c) { std::fill(c.begin() + 4, c.begin() + 24, 0); }, true},
                // Seeded with the whole page number, as written, but beyond any DRAM space.
                {"page beyond 32 bits",
                 [&](Bytes &c) { c = chunkImage(big_page, 3, Bytes(c.begin() + 24, c.end())); }, false},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                TearDown();
                SetUp();
                // Page 1's older and newer chunks and page 2's only one.
                std::uint64_t older = 0, newer = 0, only = 0;
                {
                    auto writer = open(AccessType::read_write);
                    writer->write(1, pattern(2));
                    writer->commit(2);
                    older = writer->stream->getPageVersion(1)->second;
                    writer->write(1, pattern(3));
                    writer->write(2, pattern(33));
                    writer->commit(3);
                    newer = writer->stream->getPageVersion(1)->second;
                    only = writer->stream->getPageVersion(2)->second;
                }
                for (std::uint64_t at : {newer, only}) {
                    const Bytes pristine = readFile(at, CHUNK);
                    Bytes chunk = pristine;
                    c.damage(chunk);
                    writeFile(at, chunk);
                    for (AccessType access : {AccessType::read_only, AccessType::read_write}) {
                        auto io = failureOf<IOException>([&] { open(access); });
                        ASSERT_TRUE(io);
                        EXPECT_TRUE(io->getMessage().starts_with("DRAM_IOStream::load error: damaged chunk at " +
                                                                 std::to_string(at)))
                            << io->getMessage();
                    }
                    EXPECT_EQ(chunk, readFile(at, CHUNK)) << "a writer's failed open changed the chunk";
                    writeFile(at, pristine);
                }

                Bytes chunk = readFile(older, CHUNK);
                c.damage(chunk);
                writeFile(older, chunk);
                if (!c.outdated_passes) {
                    // It cannot be told from damage to the version of its state: refused.
                    EXPECT_TRUE(failureOf<IOException>([&] { open(AccessType::read_only); }));
                    continue;
                }
                const Pages expected{{1, pattern(3)}, {2, pattern(33)}};
                EXPECT_EQ(expected, loadPages());
                auto writer = open(AccessType::read_write);
                EXPECT_EQ(expected, writer->pages());
                EXPECT_EQ((std::unordered_set<std::uint64_t>{older}), writer->stream->getFreeChunks());
            }
        }

        TEST_F(DramStreamTest, WithoutAChangeLogRecordNothingIsLoaded)
        {
            {
                auto writer = open(AccessType::read_write);
                writer->write(1, pattern(1));
                writer->write(2, pattern(2));
                // The chunks reach the file, the record never does.
                writer->stream->flushUpdates(1, *writer->log);
            }
            const Bytes before = readFile(STREAM, 3 * B);
            ASSERT_EQ(chunkImage(1, 1, pattern(1)), readFile(STREAM, CHUNK));
            EXPECT_EQ((Pages{}), loadPages());
            auto writer = open(AccessType::read_write);
            EXPECT_EQ((Pages{}), writer->pages());
            EXPECT_EQ(0u, writer->stream->getRandOpsCount());
            EXPECT_TRUE(writer->stream->getFreeChunks().empty());
            EXPECT_EQ(1u, writer->allocator().getNextPage());
            writer.reset();
            EXPECT_EQ(before, readFile(STREAM, 3 * B));
        }

        // Places listed in the last record are never reused by the next flush, even
        // when free; nor is a place that the flush itself frees.
        TEST_F(DramStreamTest, FlushReusesOnlyPlacesThatHoldNothingStillNeeded)
        {
            std::uint64_t c1 = 0, c2 = 0, c3 = 0;
            {
                auto writer = open(AccessType::read_write);
                writer->write(1, pattern(11));
                writer->write(2, pattern(21));
                writer->commit(1);
                c1 = writer->stream->getPageVersion(1)->second;
                c2 = writer->stream->getPageVersion(2)->second;
                writer->write(1, pattern(12));
                writer->commit(2);
                c3 = writer->stream->getPageVersion(1)->second;
                EXPECT_EQ((std::set<std::uint64_t>{c1, c2, c3}).size(), 3u);
                EXPECT_EQ((std::vector<std::uint64_t>{c3}), listOf(*writer->log->getLastChangeLog()));
            }
            // Back at state 1: the state-2 chunk is wiped and free, and still listed.
            auto writer = open(AccessType::read_write, true, 1);
            ASSERT_EQ((std::unordered_set<std::uint64_t>{c3}), writer->stream->getFreeChunks());
            writer->write(2, pattern(22));
            writer->commit(2);
            const std::uint64_t c4 = writer->stream->getPageVersion(2)->second;
            EXPECT_EQ(0u, writer->stream->getFreeChunks().count(c4));
            EXPECT_GT(c4, c3);
            EXPECT_EQ((std::vector<std::uint64_t>{c4}), listOf(*writer->log->getLastChangeLog()));
            EXPECT_EQ((std::unordered_set<std::uint64_t>{c2, c3}), writer->stream->getFreeChunks());
            // Now both places are free to take (in either order); page 1's old version,
            // freed by this flush, is not.
            writer->write(1, pattern(13));
            writer->write(2, pattern(23));
            writer->commit(3);
            auto written = listOf(*writer->log->getLastChangeLog());
            EXPECT_EQ((std::set<std::uint64_t>{c2, c3}), std::set<std::uint64_t>(written.begin(), written.end()));
            EXPECT_EQ((std::unordered_set<std::uint64_t>{c1, c4}), writer->stream->getFreeChunks());
            EXPECT_EQ(3u, writer->stream->getRandOpsCount());
            writer->write(3, pattern(33));
            writer->write(2, pattern(24));
            writer->commit(4);
            written = listOf(*writer->log->getLastChangeLog());
            EXPECT_EQ((std::set<std::uint64_t>{c1, c4}), std::set<std::uint64_t>(written.begin(), written.end()));
            EXPECT_EQ(5u, writer->stream->getRandOpsCount());
            EXPECT_EQ((Pages{{1, pattern(13)}, {2, pattern(24)}, {3, pattern(33)}}), loadPages());
        }

        // A flush whose record never reaches the file leaves the previous state whole:
        // the old versions of the pages it rewrote are still there.
        TEST_F(DramStreamTest, FlushThatNeverCompletedLeavesThePreviousState)
        {
            {
                auto writer = open(AccessType::read_write);
                writer->write(1, pattern(11));
                writer->write(2, pattern(21));
                writer->commit(1);
                writer->write(3, pattern(31));
                writer->commit(2);
                writer->write(1, pattern(12));
                writer->write(2, pattern(22));
                writer->write(4, pattern(41));
                // The chunks reach the file; the process dies before the record does.
                writer->stream->flushUpdates(3, *writer->log);
            }
            const Pages state2{{1, pattern(11)}, {2, pattern(21)}, {3, pattern(31)}};
            EXPECT_EQ(state2, loadPages());
            auto writer = open(AccessType::read_write);
            EXPECT_EQ(state2, writer->pages());
            EXPECT_EQ(3u, writer->stream->getRandOpsCount());
            writer->write(4, pattern(42));
            writer->commit(3);
            EXPECT_EQ((Pages{{1, pattern(11)}, {2, pattern(21)}, {3, pattern(31)}, {4, pattern(42)}}), loadPages());
        }

        // A reader opens its streams, and a commit rewrites the stream's first block before
        // the reader's load reads the change log: the load must take the block as it is
        // after that record, not as it was read at the open.
        TEST_F(DramStreamTest, LoadReadsEveryChunkAfterTheChangeLog)
        {
            auto writer = open(AccessType::read_write);
            writer->write(1, pattern(11));
            writer->write(2, pattern(21));
            writer->commit(1);
            ASSERT_EQ(STREAM, writer->stream->getPageVersion(1)->second);
            writer->write(1, pattern(12));
            writer->commit(2);

            auto reader = open(AccessType::read_only, false);
            writer->write(2, pattern(23));
            writer->commit(3);
            // The place of page 1's first version was the only one free.
            ASSERT_EQ(STREAM, writer->stream->getPageVersion(2)->second);

            // The log's block is read after the commit (as a log longer than one block
            // reads its later blocks), so the load works up to state 3.
            reader->log->refresh();
            reader->stream->load(*reader->log);
            ASSERT_EQ(3u, reader->log->getLastChangeLog()->stateNum());
            EXPECT_EQ((Pages{{1, pattern(12)}, {2, pattern(23)}}), reader->pages());
            EXPECT_EQ(writer->stream->getPageVersion(2), reader->stream->getPageVersion(2));
        }

        TEST_F(DramStreamTest, PendingChunksAreAppliedUpToTheState)
        {
            auto writer = open(AccessType::read_write);
            writer->write(1, pattern(10));
            writer->commit(1);
            auto reader = open(AccessType::read_only);
            EXPECT_EQ((std::pair<std::optional<std::uint32_t>, bool>{std::nullopt, true}), reader->follow());

            struct Case
            {
                std::uint32_t applied_at;
                bool result;
                Bytes bytes;
            };
            // The pending chunk is of state 5.
            const Case cases[] = {{5, true, pattern(50)}, {4, true, pattern(10)}, {3, false, pattern(10)}};
            std::vector<std::unique_ptr<Side>> fresh_readers;
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                fresh_readers.push_back(open(AccessType::read_only));
            }
            writer->write(1, pattern(50));
            writer->commit(5);
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                const auto &c = cases[i];
                SCOPED_TRACE(c.applied_at);
                auto &fresh = fresh_readers[i];
                fresh->log->refresh();
                ASSERT_EQ(std::optional<std::uint32_t>(5), fresh->stream->beginApplyChanges(*fresh->log));
                EXPECT_EQ(c.result, fresh->stream->completeApplyChanges(c.applied_at));
                EXPECT_EQ((Pages{{1, c.bytes}}), fresh->pages());
                // Nothing stays pending.
                EXPECT_TRUE(fresh->stream->completeApplyChanges(0));
                EXPECT_EQ((Pages{{1, c.bytes}}), fresh->pages());
            }
            // Applied pages are not dirty.
            EXPECT_EQ((std::pair<std::optional<std::uint32_t>, bool>{5, true}), reader->follow());
            EXPECT_EQ((Pages{{1, pattern(50)}}), reader->pages());
            int dirty = 0;
            reader->prefix().flush([&](std::uint64_t, const void *) { ++dirty; });
            EXPECT_EQ(0, dirty);

            // A chunk damaged on disk makes the apply fail; the others still apply.
            writer->write(1, pattern(60));
            writer->write(2, pattern(61));
            writer->commit(6);
            auto listed = listOf(*writer->log->getLastChangeLog());
            ASSERT_EQ(2u, listed.size());
            Bytes chunk = readFile(listed[0], CHUNK);
            chunk[30] ^= 1;
            writeFile(listed[0], chunk);
            EXPECT_EQ((std::pair<std::optional<std::uint32_t>, bool>{6, false}), reader->follow());
            EXPECT_EQ((Pages{{1, pattern(50)}, {2, pattern(61)}}), reader->pages());
        }

        TEST_F(DramStreamTest, MisuseAndFetchFailures)
        {
            auto writer = open(AccessType::read_write);
            writer->write(1, pattern(1));
            writer->commit(1);
            auto reader = open(AccessType::read_only);

            auto io = failureOf<IOException>([&] { reader->stream->flushUpdates(2, *reader->log); });
            ASSERT_TRUE(io);
            EXPECT_EQ("DRAM_IOStream::flushUpdates error: read-only stream\n", io->getMessage());
            EXPECT_EQ("vln::DRAM_IOStream::flushUpdates", io->getFunction());
            EXPECT_TRUE(io->getFile().ends_with("core/storage/DRAM_IOStream.cpp")) << io->getFile();

            auto internal = failureOf<InternalException>([&] { writer->stream->beginApplyChanges(*writer->log); });
            ASSERT_TRUE(internal);
            EXPECT_EQ("DRAM_IOStream::applyChanges require read-only stream\n", internal->getMessage());
            EXPECT_EQ("vln::DRAM_IOStream::beginApplyChanges", internal->getFunction());

            // Too few bytes for a page.
            o_dram_chunk_header header;
            header.m_state_num = 1;
            std::byte bytes[P]{};
            io = failureOf<IOException>([&] { isDRAM_ChunkValid(P, header, bytes, bytes + P - 1); });
            ASSERT_TRUE(io);
            EXPECT_EQ("isDRAM_ChunkValid: invalid chunk size\n", io->getMessage());
            EXPECT_EQ("vln::isDRAM_ChunkValid", io->getFunction());
            EXPECT_FALSE(isDRAM_ChunkValid(P, o_dram_chunk_header{}, bytes, bytes + P));

            // A record naming a place beyond the file: the fetch fails, nothing stays
            // pending and the record is read again next time.
            writer->write(1, pattern(2));
            writer->commit(2);
            writer->log->appendChangeLog(ChangeLogData(std::vector<std::uint64_t>{1u << 30}), 3);
            writer->log->flush(true);
            for (int attempt = 0; attempt < 2; ++attempt) {
                reader->log->refresh();
                EXPECT_THROW(reader->stream->beginApplyChanges(*reader->log), IOException);
                EXPECT_TRUE(reader->stream->completeApplyChanges(3));
                EXPECT_EQ((Pages{{1, pattern(1)}}), reader->pages());
            }

            // A page the loader would refuse is never written.
            writer->write(std::uint64_t(1) << 32, pattern(7));
            EXPECT_THROW(writer->commit(4), InternalException);
        }

        // Chains a load cannot trust end in an IOException instead of wrong pages or a
        // load that never ends.
        TEST_F(DramStreamTest, ChainsThatDoNotFitTheLayoutAreRefused)
        {
            {
                auto writer = open(AccessType::read_write);
                for (std::uint64_t page = 1; page <= 3; ++page) {
                    writer->write(page, pattern(page));
                }
                writer->commit(1);
                // The last chunk's link is damaged to lead back to the first block.
                const std::uint64_t last = writer->stream->getPageVersion(3)->second;
                Bytes link(8);
                std::memcpy(link.data(), &STREAM, 8);
                writeFile(last + B - 8, link);
            }
            for (AccessType access : {AccessType::read_only, AccessType::read_write}) {
                auto io = failureOf<IOException>([&] { open(access); });
                ASSERT_TRUE(io);
                EXPECT_EQ("DRAM_IOStream::load error: chunk chain loops\n", io->getMessage());
            }

            // Chunks that do not fill their blocks: a stream of another block size.
            const std::string other = m_dir + "/other.vln";
            CFile::create(other, Bytes(STREAM, 0));
            {
                CFile file(other, AccessType::read_write);
                DRAM_ChangeLogStream log(file, LOG, B, [] { return STREAM + 64 * B; });
                DRAM_IOStream stream(file, STREAM, B + 8, [] { return STREAM + 64 * B; }, AccessType::read_write, P);
                for (std::uint64_t page = 1; page <= 3; ++page) {
                    std::memcpy(stream.getDRAM_Prefix()->getPage(page, true), pattern(page).data(), P);
                }
                stream.flushUpdates(1, log);
                log.close();
                stream.close();
            }
            auto io = failureOf<IOException>([&] {
                CFile file(other, AccessType::read_only);
                DRAM_ChangeLogStream log(file, LOG, B, {}, AccessType::read_only);
                DRAM_IOStream stream(file, STREAM, B + 8, {}, AccessType::read_only, P);
                stream.load(log);
            });
            ASSERT_TRUE(io);
            EXPECT_EQ("DRAM_IOStream::load error: unaligned block\n", io->getMessage());
            EXPECT_EQ("vln::DRAM_IOStream::load", io->getFunction());
        }

        TEST_F(DramStreamTest, ChunksAreCopiedWholeAndDamagedImagesDropped)
        {
            std::vector<Bytes> images;
            {
                auto source = open(AccessType::read_write);
                for (std::uint32_t state = 1; state <= 3; ++state) {
                    source->write(state, pattern(state));
                    source->write(9, pattern(90 + state));
                    source->commit(state);
                }
                for (std::uint64_t page : {1, 2, 3, 9}) {
                    Bytes image(CHUNK);
                    source->stream->readFromChunk(source->stream->getPageVersion(page)->second, image.data(), CHUNK);
                    images.push_back(image);
                }
            }
            const Pages expected{{1, pattern(1)}, {2, pattern(2)}, {3, pattern(3)}, {9, pattern(93)}};
            Bytes damaged = images[1];
            damaged[40] ^= 4;
            images.insert(images.begin() + 1, damaged);

            const std::string copy = m_dir + "/copy.vln";
            CFile::create(copy, Bytes(STREAM, 0));
            {
                auto dest = open(AccessType::read_write, false, std::nullopt, copy);
                dest->stream->appendChunks(images);
                dest->log->appendChangeLog(ChangeLogData(std::vector<std::uint64_t>{}), 3);
                dest->stream->close();
                dest->log->close();
            }
            auto check = open(AccessType::read_only, true, std::nullopt, copy);
            EXPECT_EQ(expected, check->pages());

            // Rewritten in place, the damaged image dropped, the image's length field
            // not trusted.
            const std::uint64_t page2 = check->stream->getPageVersion(2)->second;
            const std::uint64_t page9 = check->stream->getPageVersion(9)->second;
            check.reset();
            Bytes newer = chunkImage(2, 3, pattern(222));
            newer[0] = 7;
            Bytes bad = chunkImage(9, 3, pattern(999));
            bad[50] ^= 1;
            {
                auto dest = open(AccessType::read_write, true, std::nullopt, copy);
                dest->stream->rewriteChunks({{page2, newer}, {page9, bad}});
                EXPECT_THROW(dest->stream->appendChunks({Bytes(CHUNK - 1, 1)}), IOException);
                EXPECT_THROW(dest->stream->rewriteChunks({{page2, Bytes(10, 0)}}), IOException);
                dest->stream->close();
            }
            auto after = open(AccessType::read_only, true, std::nullopt, copy);
            auto pages = expected;
            pages[2] = pattern(222);
            EXPECT_EQ(pages, after->pages());
        }

        // Random writes over many states, checked against a model of every state: a
        // fresh load, a load as of the state before (what a crash mid-flush leaves), a
        // reader that follows every state and one that follows every third.
        TEST_F(DramStreamTest, DifferentialAgainstAModelOfEveryState)
        {
            std::mt19937_64 random(11);
            std::vector<Pages> model{Pages{}};
            auto writer = open(AccessType::read_write);
            auto reader = open(AccessType::read_only);
            auto laggard = open(AccessType::read_only);
            std::uint64_t seed = 1;
            for (std::uint32_t state = 1; state <= 80; ++state) {
                if (state == 40) {
                    // Reopening keeps going from what is on disk.
                    writer = open(AccessType::read_write);
                    ASSERT_EQ(model.back(), writer->pages());
                }
                Pages next = model.back();
                const int count = static_cast<int>(random() % 7);
                for (int i = 0; i < count; ++i) {
                    std::uint64_t page = 1 + random() % 20;
                    next[page] = pattern(++seed);
                    writer->write(page, next[page]);
                }
                writer->commit(state);
                model.push_back(next);

                ASSERT_EQ(model[state], loadPages()) << "state " << state;
                ASSERT_EQ(model[state - 1], loadPages(state - 1)) << "state " << state;
                auto [reached, ok] = reader->follow();
                ASSERT_EQ(std::optional<std::uint32_t>(state), reached);
                ASSERT_TRUE(ok);
                ASSERT_EQ(model[state], reader->pages()) << "state " << state;
                if (state % 3 == 0) {
                    auto [lag_reached, lag_ok] = laggard->follow();
                    ASSERT_EQ(std::optional<std::uint32_t>(state), lag_reached);
                    ASSERT_TRUE(lag_ok);
                    ASSERT_EQ(model[state], laggard->pages()) << "state " << state;
                }
            }
            // The free places keep the stream from growing with every state: it holds at
            // most the current versions plus two flushes' worth of chunks.
            std::uint64_t chunks = 0;
            for (auto side = open(AccessType::read_only, false); ;) {
                Bytes buffer;
                if (side->stream->readChunk(buffer, CHUNK - 4) == 0) {
                    break;
                }
                ++chunks;
            }
            EXPECT_LE(chunks, 20u + 2 * 6);
        }

        // Damaged or truncated files never crash a load and never load bytes that were
        // not written to that page.
        TEST_F(DramStreamTest, DamagedAndTruncatedFilesNeverLoadWrongBytes)
        {
            std::map<std::uint64_t, std::set<Bytes>> history;
            {
                std::mt19937_64 random(5);
                auto writer = open(AccessType::read_write);
                std::uint64_t seed = 100;
                for (std::uint32_t state = 1; state <= 25; ++state) {
                    for (int i = 0, n = 1 + static_cast<int>(random() % 4); i < n; ++i) {
                        std::uint64_t page = 1 + random() % 8;
                        Bytes bytes = pattern(++seed);
                        history[page].insert(bytes);
                        writer->write(page, bytes);
                    }
                    writer->commit(state);
                }
            }
            const Bytes pristine = readFile(0, std::filesystem::file_size(m_path));
            auto restore = [&] {
                std::filesystem::remove(m_path);
                CFile::create(m_path, pristine);
            };
            auto check = [&](const char *what, int trial, AccessType access) {
                try {
                    auto side = open(access);
                    for (const auto &[page, bytes] : side->pages()) {
                        ASSERT_TRUE(history[page].contains(bytes)) << what << " " << trial << " page " << page;
                    }
                } catch (const AbstractException &) {
                    // Refusing is fine; crashing or loading foreign bytes is not.
                }
            };
            std::mt19937_64 random(8);
            for (int trial = 0; trial < 150; ++trial) {
                restore();
                Bytes file = pristine;
                for (int i = 0, n = 1 + static_cast<int>(random() % 4); i < n; ++i) {
                    std::uint64_t at = STREAM + random() % (file.size() - STREAM);
                    file[at] = static_cast<char>(random());
                }
                writeFile(0, file);
                check("damaged", trial, trial % 2 ? AccessType::read_only : AccessType::read_write);
            }
            for (int trial = 0; trial < 60; ++trial) {
                restore();
                std::uint64_t size = STREAM + random() % (pristine.size() - STREAM);
                std::filesystem::resize_file(m_path, size);
                check("truncated", trial, AccessType::read_only);
            }
        }

        // A writer process commits while this process follows it; whenever an apply
        // succeeds the DRAM space is exactly the state it reports.
        TEST_F(DramStreamTest, ReaderInAnotherProcessFollowsTheWriter)
        {
            constexpr std::uint32_t LAST = 300;
            // The states' contents, known to both processes.
            auto changesOf = [](std::uint32_t state) {
                std::mt19937_64 random(state);
                Pages pages;
                for (int i = 0, n = 1 + static_cast<int>(random() % 5); i < n; ++i) {
                    std::uint64_t page = 1 + random() % 16;
                    pages[page] = pattern(state * 100 + page);
                }
                return pages;
            };
            std::vector<Pages> model{Pages{}};
            for (std::uint32_t state = 1; state <= LAST; ++state) {
                Pages next = model.back();
                for (const auto &[page, bytes] : changesOf(state)) {
                    next[page] = bytes;
                }
                model.push_back(next);
            }
            {
                auto writer = open(AccessType::read_write);
                for (const auto &[page, bytes] : changesOf(1)) {
                    writer->write(page, bytes);
                }
                writer->commit(1);
                writer->stream->close();
                writer->log->close();
            }
            auto reader = open(AccessType::read_only);
            ASSERT_EQ(model[1], reader->pages());

            // The child touches no Python.
            test::ChildProcess writer_process([&] {
                auto writer = open(AccessType::read_write);
                for (std::uint32_t state = 2; state <= LAST; ++state) {
                    for (const auto &[page, bytes] : changesOf(state)) {
                        writer->write(page, bytes);
                    }
                    writer->commit(state);
                    usleep(40);
                }
                writer->stream->close();
                writer->log->close();
                return 0;
            });
            std::uint32_t reached = 1;
            int checked = 0;
            bool child_done = false;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (reached < LAST && std::chrono::steady_clock::now() < deadline) {
                auto [state, ok] = reader->follow();
                if (state && ok) {
                    reached = *state;
                    ASSERT_EQ(model[reached], reader->pages()) << "state " << reached;
                    ++checked;
                    // Now and then lags a few states behind, as a busy reader does.
                    usleep(checked % 3 == 0 ? 300 : 20);
                    continue;
                }
                if (!state) {
                    // The child's last states are read once more after it ended.
                    if (child_done) {
                        break;
                    }
                    child_done = writer_process.exited();
                    usleep(100);
                }
            }
            EXPECT_EQ(0, writer_process.wait());
            EXPECT_EQ(LAST, reached);
            EXPECT_GT(checked, 0);
            EXPECT_EQ(model[LAST], loadPages());
        }

    }
}
