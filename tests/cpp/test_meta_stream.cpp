/*
 * Tests the meta stream. It writes checkpoints that record where its managed block streams stand,
 * and it appends one only when those streams have grown by more than a step since the last
 * checkpoint. The tests look checkpoints up by state, position streams from the last checkpoint
 * with setTailAll, and reopen files as read-only readers. Streams builds a change log and its meta
 * stream, which share one tail function for the file's free space. Streams::commit always writes
 * the checkpoint before the change-log record of the same state, so each checkpoint points at that
 * record. The fixture first fills the file with BEGIN zero bytes, so every stream starts past
 * them.
 */
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        // Address of the first stream's first block. The fixture writes this many zero bytes, so
        // the file already reaches it.
        constexpr std::uint64_t BEGIN = 4096;
        // Block size of both streams in Streams. The meta stream's first block sits right after
        // the change log's first block, at BEGIN + B.
        constexpr std::uint32_t B = 256;

        class MetaStreamTest : public test::TempDirTest
        {
        protected:
            void SetUp() override
            {
                TempDirTest::SetUp();
                // The file is created only when the temporary directory was set up, because
                // otherwise m_path is not usable.
                if (!HasFatalFailure()) {
                    CFile::create(m_path, std::vector<char>(BEGIN, 0));
                }
            }
        };

        // A page change log at BEGIN and its meta stream at BEGIN + B, sharing the file's
        // free space the way a storage's streams do.
        struct Streams
        {
            CFile file;
            // Declared before meta. The meta stream holds a raw pointer to this log, and members
            // are destroyed in reverse order, so meta goes first.
            std::unique_ptr<DP_ChangeLogStream> log;
            std::unique_ptr<MetaIOStream> meta;

            Streams(const std::string &path, AccessType access, std::uint64_t step_size)
                : file(path, access)
            {
                // Free-space tail shared by both streams. It is at least BEGIN + 2 * B, past the
                // first block of each stream, or else the largest tail of any stream that is at
                // its end. Example: the log at its end with tail 4864 and meta not at its end
                // gives max(4608, 4864) = 4864.
                auto tail = [this] {
                    std::uint64_t result = BEGIN + 2 * B;
                    for (BlockIOStream *stream : {static_cast<BlockIOStream *>(log.get()),
                                                  static_cast<BlockIOStream *>(meta.get())}) {
                        // The null check is needed because the lambda can run while log is built,
                        // before meta has been assigned.
                        if (stream && stream->isEOS()) {
                            result = std::max(result, stream->tail());
                        }
                    }
                    return result;
                };
                // The log is built first so that the meta stream can take its pointer as a managed
                // stream.
                log = std::make_unique<DP_ChangeLogStream>(file, BEGIN, B, tail, access);
                meta = std::make_unique<MetaIOStream>(file, std::vector<BlockIOStream *>{log.get()}, BEGIN + B, B, tail,
                                                      access, false, step_size);
            }

            // One commit: the checkpoint first, then the change-log record of the state.
            bool commit(std::uint32_t state, const std::vector<std::uint64_t> &pages)
            {
                // Returns whether a checkpoint was written. Because it runs before the log record
                // is appended, the checkpoint's position is where the record of this same state
                // starts.
                bool checkpoint = meta->checkAndAppend(state);
                meta->flush(true);
                log->appendChangeLog(ChangeLogData::fromPages(pages), state, state);
                log->flush(true);
                return checkpoint;
            }

            void close()
            {
                // Closes in reverse order of construction, then closes the file the streams write
                // through.
                meta->close();
                log->close();
                file.close();
            }
        };

        // Opens a read-only meta stream with no managed streams and no tail function. It probes
        // every state from 0 to 9999 and keeps each distinct state that the lookup returns. A
        // lookup yields the latest checkpoint at or below the probe, so repeats are consecutive
        // and are dropped. Block size defaults to B, and the first test passes 4096.
        std::vector<std::uint32_t> checkpointStates(const std::string &path, std::uint32_t block_size = B)
        {
            CFile file(path, AccessType::read_only);
            MetaIOStream meta(file, {}, BEGIN + block_size, block_size, {}, AccessType::read_only);
            std::vector<std::uint32_t> states;
            std::vector<char> out;
            // Walks the checkpoints through the lookup itself: each state found is the next.
            for (std::uint32_t state = 0; state < 10000; ++state) {
                const auto *record = meta.findMetaLog(state, out);
                if (record && (states.empty() || states.back() != record->stateNum())) {
                    states.push_back(record->stateNum());
                }
            }
            return states;
        }

        TEST_F(MetaStreamTest, CheckpointOnlyWhenGrowthExceedsTheStep)
        {
            // A plain managed stream: a chunk of n bytes moves its offset by exactly n + 4.
            CFile file(m_path, AccessType::read_write);
            // The managed stream uses 4096-byte blocks, so every offset in this test stays inside
            // its first block at BEGIN. The meta stream's step is 100.
            BlockIOStream managed(file, BEGIN, 4096);
            MetaIOStream meta(file, {&managed}, BEGIN + 4096, 4096, {}, AccessType::read_write, false, 100);
            // Adds one chunk of n bytes to the managed stream, which advances its offset by n + 4.
            auto grow = [&](std::uint32_t n) {
                std::vector<char> bytes(n, 'x');
                managed.addChunk(n);
                managed.appendToChunk(bytes.data(), n);
            };
            struct Step
            {
                std::uint32_t chunk;
                bool written;
                std::uint64_t offset;
            };
            // 100 exactly is not enough; 101 is; the next needs more than 100 from there.
            const Step steps[] = {{96, false, 100}, {1, true, 105}, {96, false, 205}, {1, true, 210}, {200, true, 414}};
            // The offsets traced: 96 + 4 = 100, which is not more than 100, so no checkpoint.
            // Next, 100 + 5 = 105 checkpoints. Then 205 is only 100 past 105, so no checkpoint.
            // Then 210 is 105 past, so it checkpoints. Finally 414 is 204 past 210, so it
            // checkpoints.
            std::uint32_t state = 1;
            for (const auto &step : steps) {
                SCOPED_TRACE(state);
                grow(step.chunk);
                ASSERT_EQ(step.offset, managed.getStreamOffset());
                EXPECT_EQ(step.written, meta.checkAndAppend(state));
                if (step.written) {
                    ASSERT_NE(nullptr, meta.getLastMetaLog());
                    EXPECT_EQ(state, meta.getLastMetaLog()->stateNum());
                    EXPECT_EQ(1u, meta.getLastMetaLog()->count());
                    // With one item, the record's item list takes 24 bytes.
                    EXPECT_EQ(24u, meta.getLastMetaLog()->listSize());
                    EXPECT_EQ(step.offset, meta.getLastMetaLog()->item(0).m_stream_pos);
                    EXPECT_EQ(BEGIN, meta.getLastMetaLog()->item(0).m_address);
                }
                ++state;
            }
            // State 6 adds no growth at all, so no checkpoint is written.
            EXPECT_FALSE(meta.checkAndAppend(state));
            managed.close();
            meta.close();
            file.close();
            // The written steps came at states 2, 4 and 5, because state counts from 1 across the
            // five steps.
            EXPECT_EQ((std::vector<std::uint32_t>{2, 4, 5}), checkpointStates(m_path, 4096));
        }

        TEST_F(MetaStreamTest, ReopenedWriterCheckpointsAtItsFirstCommitAndResumesAtTheEnd)
        {
            std::vector<std::uint64_t> last_pages;
            {
                // A step nothing reaches: no checkpoint at all.
                Streams streams(m_path, AccessType::read_write, 1u << 30);
                // Positions the streams at their ends before the first commit.
                streams.meta->setTailAll();
                for (std::uint32_t state = 1; state <= 30; ++state) {
                    last_pages = {state, state + 1, state * 7};
                    // Every state's commit returns false, because no growth reaches a step of 2^30
                    // bytes.
                    EXPECT_FALSE(streams.commit(state, last_pages));
                }
                streams.close();
            }
            EXPECT_TRUE(checkpointStates(m_path).empty());
            {
                // No checkpoint yet: the change log is read from its first block to its end.
                Streams streams(m_path, AccessType::read_write, 100);
                // The earlier step size is not stored in the file, so this writer uses 100.
                streams.meta->setTailAll();
                ASSERT_NE(nullptr, streams.log->getLastChangeLog());
                EXPECT_EQ(30u, streams.log->getLastChangeLog()->stateNum());
                EXPECT_TRUE(streams.log->isEOS());
                // The log is far longer than the step: the first commit checkpoints.
                EXPECT_TRUE(streams.commit(31, {1}));
                // The checkpoint at 31 was taken before record 31 was appended, so commit 32
                // measures growth by that single small record only, which does not exceed 100.
                EXPECT_FALSE(streams.commit(32, {1}));
                streams.close();
            }
            // Only state 31 checkpointed in the second session.
            EXPECT_EQ((std::vector<std::uint32_t>{31}), checkpointStates(m_path));
        }

        TEST_F(MetaStreamTest, SetTailAllStartsAtTheLastCheckpoint)
        {
            {
                Streams streams(m_path, AccessType::read_write, 200);
                streams.meta->setTailAll();
                for (std::uint32_t state = 1; state <= 40; ++state) {
                    streams.commit(state, {state});
                }
                streams.close();
            }
            auto states = checkpointStates(m_path);
            // At least two checkpoints are needed, so that the last one lies past the first
            // change-log record.
            ASSERT_GE(states.size(), 2u);

            // Damage the first change-log record: reading from the start would fail on it.
            {
                CFile file(m_path, AccessType::read_write);
                char bad = 7;
                // Overwrites one byte inside the first change-log record, past its 4-byte chunk
                // header.
                file.write(BEGIN + 4 + 28, 1, &bad);
                file.close();
            }
            {
                CFile file(m_path, AccessType::read_only);
                DP_ChangeLogStream log(file, BEGIN, B, {}, AccessType::read_only);
                // A reader starting at the log's first block fails on the damaged record.
                EXPECT_EQ(nullptr, log.readChangeLog());
            }
            Streams streams(m_path, AccessType::read_write, 200);
            // This succeeds only if positioning starts at the last checkpoint, past the damaged
            // record.
            streams.meta->setTailAll();
            ASSERT_NE(nullptr, streams.meta->getLastMetaLog());
            // The meta stream ends at the last checkpoint written.
            EXPECT_EQ(states.back(), streams.meta->getLastMetaLog()->stateNum());
            ASSERT_NE(nullptr, streams.log->getLastChangeLog());
            // The log is read from that checkpoint through to the record of state 40.
            EXPECT_EQ(40u, streams.log->getLastChangeLog()->stateNum());
            // And the writer carries on at the end.
            streams.commit(41, {41});
            // Closes the streams so that the record of state 41 is on disk before the read-only
            // check.
            streams.close();
            CFile file(m_path, AccessType::read_only);
            DP_ChangeLogStream log(file, BEGIN, B, {}, AccessType::read_only);
            std::vector<char> out;
            MetaIOStream meta(file, {}, BEGIN + B, B, {}, AccessType::read_only);
            // Returns the latest checkpoint at or below 41.
            const auto *record = meta.findMetaLog(41, out);
            ASSERT_NE(nullptr, record);
            // Reading the log from the checkpoint to its end must reach state 41 without meeting
            // the damaged record.
            log.setStreamPos(record->item(0).m_address, record->item(0).m_stream_pos);
            const o_dp_change_log *last = nullptr;
            while (const auto *next = log.readChangeLog()) {
                last = next;
            }
            ASSERT_NE(nullptr, last);
            EXPECT_EQ(41u, last->stateNum());
        }

        TEST_F(MetaStreamTest, FindMetaLogBelowBetweenAndAtCheckpoints)
        {
            std::vector<std::uint32_t> checkpoints;
            {
                Streams streams(m_path, AccessType::read_write, 150);
                streams.meta->setTailAll();
                // A fixed seed keeps the states, page lists and checkpoints the same on every run.
                std::mt19937 random(5);
                // States rise by 1 to 3 each step. Each commit carries 1 to 12 page numbers below
                // 500, so log records vary in size.
                for (std::uint32_t state = 3; state <= 120; state += 1 + random() % 3) {
                    std::vector<std::uint64_t> pages;
                    for (int i = 0, n = 1 + static_cast<int>(random() % 12); i < n; ++i) {
                        pages.push_back(random() % 500);
                    }
                    if (streams.commit(state, pages)) {
                        checkpoints.push_back(state);
                    }
                }
                streams.close();
            }
            // Needs three or more checkpoints to test below, between and at them.
            ASSERT_GE(checkpoints.size(), 3u);

            Streams streams(m_path, AccessType::read_only, 150);
            std::vector<char> out;
            for (std::uint32_t state = 0; state <= 130; ++state) {
                SCOPED_TRACE(state);
                // The first checkpoint greater than state, so the expected record is the one just
                // before it. Example: with checkpoints {10, 30}, state 29 expects 10, state 30
                // expects 30, and state 5 finds none.
                auto at = std::upper_bound(checkpoints.begin(), checkpoints.end(), state);
                const auto *record = streams.meta->findMetaLog(state, out);
                if (at == checkpoints.begin()) {
                    EXPECT_EQ(nullptr, record);
                    continue;
                }
                ASSERT_NE(nullptr, record);
                EXPECT_EQ(*(at - 1), record->stateNum());
                // The record returned is decoded in place in out, which is resized to exactly that
                // record's size.
                EXPECT_EQ(static_cast<const void *>(out.data()), static_cast<const void *>(record));
                EXPECT_EQ(record->sizeOf(), out.size());
                // The checkpoint points at the change-log record of its own state.
                streams.log->setStreamPos(record->item(0).m_address, record->item(0).m_stream_pos);
                // Commit writes the checkpoint before its log record, so the record read at the
                // checkpoint's position has the checkpoint's own state.
                const auto *log_record = streams.log->readChangeLog();
                ASSERT_NE(nullptr, log_record);
                EXPECT_EQ(record->stateNum(), log_record->stateNum());
            }
        }

        TEST_F(MetaStreamTest, FindMetaLogLeavesTheStreamWhereItWasAndStopsAtARecordThatDoesNotDecode)
        {
            {
                CFile file(m_path, AccessType::read_write);
                BlockIOStream managed(file, BEGIN, B);
                // Step 10. Each 20-byte chunk advances the offset by 24, so every one of the five
                // states checkpoints.
                MetaIOStream meta(file, {&managed}, BEGIN + B, B, {}, AccessType::read_write, false, 10);
                for (std::uint32_t state = 1; state <= 5; ++state) {
                    managed.addChunk(20);
                    managed.appendToChunk(std::string(20, 'p').data(), 20);
                    ASSERT_TRUE(meta.checkAndAppend(state));
                }
                // A chunk that is no checkpoint: its list size disagrees with its count.
                std::vector<char> bad(14 + 16, 0);
                // Sets two bytes of a zeroed 30-byte chunk to make a malformed checkpoint.
                bad[6] = 99;
                bad[10] = 1;
                // Appended directly as a raw chunk, after the fifth checkpoint.
                meta.addChunk(static_cast<std::uint32_t>(bad.size()));
                meta.appendToChunk(bad.data(), bad.size());
                managed.close();
                meta.close();
            }
            CFile file(m_path, AccessType::read_only);
            MetaIOStream meta(file, {}, BEGIN + B, B, {}, AccessType::read_only);
            std::vector<char> chunk;
            // Two reads leave the stream just past the second checkpoint.
            ASSERT_NE(0u, meta.readChunk(chunk));
            ASSERT_NE(0u, meta.readChunk(chunk));
            const auto where = meta.getStreamPos();
            std::vector<char> out;
            // The lookup scans from the start but returns the reading position to where it was.
            EXPECT_EQ(3u, meta.findMetaLog(3, out)->stateNum());
            EXPECT_EQ(where.m_stream_pos, meta.getStreamOffset());
            EXPECT_EQ(where.m_address, meta.getCurrentBlockAddress());
            // A record that does not decode (a torn last block) ends the lookup: the
            // checkpoints before it still serve.
            const o_meta_log *found = meta.findMetaLog(100, out);
            ASSERT_NE(nullptr, found);
            EXPECT_EQ(5u, found->stateNum());
            EXPECT_EQ(where.m_stream_pos, meta.getStreamOffset());
            EXPECT_EQ(where.m_address, meta.getCurrentBlockAddress());
            // The position is still just past the second checkpoint, so the stream is not at its
            // end.
            EXPECT_FALSE(meta.isEOS());
            // Reading goes on from there: the third checkpoint is next.
            ASSERT_NE(0u, meta.readChunk(chunk));
            EXPECT_EQ(3u, reinterpret_cast<const o_meta_log *>(chunk.data())->stateNum());
            // The readChunk overload that takes no buffer throws InternalException at this point.
            EXPECT_THROW(meta.readChunk(), InternalException);

            // A reader of a meta stream with no block yet: the lookup finds nothing and
            // the stream stays empty-at-its-end.
            MetaIOStream empty(file, {}, BEGIN + 50 * B, B, {}, AccessType::read_only);
            // The address lies past the file's written data, so there is no block to read.
            EXPECT_EQ(nullptr, empty.findMetaLog(1, out));
            EXPECT_TRUE(empty.isEOS());
        }

        TEST_F(MetaStreamTest, SetTailAllRefusesCheckpointsWithTooFewItems)
        {
            {
                CFile file(m_path, AccessType::read_write);
                DP_ChangeLogStream log(file, BEGIN, B);
                MetaIOStream meta(file, {&log}, BEGIN + B, B, {}, AccessType::read_write, false, 10);
                // One change-log record, then a checkpoint with one item for the single managed
                // stream.
                log.appendChangeLog(ChangeLogData::fromPages({1, 2, 3}), 1, 0);
                ASSERT_TRUE(meta.checkAndAppend(1));
                log.close();
                meta.close();
            }
            CFile file(m_path, AccessType::read_write);
            DP_ChangeLogStream log(file, BEGIN, B);
            DP_ChangeLogStream other(file, BEGIN + 20 * B, B);
            // The same checkpoint now has to position two managed streams.
            MetaIOStream meta(file, {&log, &other}, BEGIN + B, B, {}, AccessType::read_write, false, 10);
            try {
                meta.setTailAll();
                ADD_FAILURE() << "a checkpoint of one stream positioned two";
            } catch (const IOException &e) {
                // The message ends in a newline, as the core's messages do.
                EXPECT_EQ("MetaIOStream::setTailAll error: not enough meta items\n", e.getMessage());
            }
        }

    }
}
