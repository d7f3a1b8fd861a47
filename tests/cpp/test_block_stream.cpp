#include "core/storage/BlockIOStream.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;

        constexpr std::uint64_t BEGIN = 4096;

        template <typename E> std::optional<E> failureOf(const std::function<void()> &action)
        {
            try {
                action();
            } catch (const E &e) {
                return e;
            }
            return std::nullopt;
        }

        // Distinct content for every (seed, size), so that a chunk read from the wrong
        // place or cut short never matches.
        Bytes pattern(std::uint32_t seed, std::size_t size)
        {
            Bytes result(size);
            std::uint32_t x = seed * 2654435761u + 1;
            for (auto &c : result) {
                x = x * 1103515245u + 12345u;
                c = static_cast<char>(x >> 16);
            }
            return result;
        }

        void append(BlockIOStream &stream, const Bytes &chunk, std::uint64_t *address = nullptr)
        {
            stream.addChunk(static_cast<std::uint32_t>(chunk.size()), address);
            stream.appendToChunk(chunk.data(), chunk.size());
        }

        std::optional<Bytes> next(BlockIOStream &stream, std::uint64_t *address = nullptr)
        {
            Bytes buffer;
            auto length = stream.readChunk(buffer, 0, address);
            if (length == 0) {
                return std::nullopt;
            }
            buffer.resize(length);
            return buffer;
        }

        std::vector<Bytes> readAll(BlockIOStream &stream)
        {
            std::vector<Bytes> chunks;
            while (auto chunk = next(stream)) {
                chunks.push_back(*chunk);
            }
            return chunks;
        }

        class BlockStreamTest : public test::TempDirTest
        {
        protected:
            void SetUp() override
            {
                TempDirTest::SetUp();
                if (!HasFatalFailure()) {
                    CFile::create(m_path, Bytes(BEGIN, 0));
                }
            }

            std::unique_ptr<CFile> open(AccessType access) { return std::make_unique<CFile>(m_path, access); }

            // Changes one byte of the file behind every stream's back.
            void poke(std::uint64_t offset, char value)
            {
                CFile file(m_path, AccessType::read_write);
                file.write(offset, 1, &value);
                file.close();
            }

            char peek(std::uint64_t offset)
            {
                CFile file(m_path, AccessType::read_only);
                char value;
                file.read(offset, 1, &value);
                return value;
            }

            std::uint64_t linkOf(std::uint64_t block, std::uint32_t block_size, bool checksums)
            {
                CFile file(m_path, AccessType::read_only);
                std::uint64_t value;
                file.read(block + block_size - (checksums ? 16 : 8), 8, &value);
                return value;
            }

            // Writes the chunks to a fresh stream at BEGIN and closes it.
            void writeStream(const std::vector<Bytes> &chunks, std::uint32_t block_size, bool checksums)
            {
                auto file = open(AccessType::read_write);
                BlockIOStream stream(*file, BEGIN, block_size, {}, AccessType::read_write, checksums);
                for (const auto &chunk : chunks) {
                    append(stream, chunk);
                }
                stream.close();
            }

            std::vector<Bytes> readStream(std::uint32_t block_size, bool checksums)
            {
                auto file = open(AccessType::read_only);
                BlockIOStream stream(*file, BEGIN, block_size, {}, AccessType::read_only, checksums);
                return readAll(stream);
            }
        };

        TEST_F(BlockStreamTest, RefusesBadBlockSizesAndWritersOnReadOnlyFiles)
        {
            auto file = open(AccessType::read_only);
            auto failure = failureOf<InternalException>([&] { BlockIOStream(*file, BEGIN, 4100, {}, AccessType::read_only); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream block size must be 64-bit padded\n", failure->getMessage());
            failure = failureOf<InternalException>([&] { BlockIOStream(*file, BEGIN, 4096, {}, AccessType::read_write); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream unable to write to read-only file\n", failure->getMessage());
            // A block without room for payload would never let a chunk make progress.
            EXPECT_THROW(BlockIOStream(*file, BEGIN, 16, {}, AccessType::read_only, true), InternalException);
        }

        TEST_F(BlockStreamTest, FullBlockChunkSpillsIntoALinkedBlockAtTheTail)
        {
            constexpr std::uint32_t B = 16384;
            const Bytes big = pattern(1, B);
            std::uint64_t tail = 0;
            for (bool checksums : {false, true}) {
                SCOPED_TRACE(checksums);
                TearDown();
                SetUp();
                // Another stream has taken space above the first block.
                tail = BEGIN + 5 * B;
                {
                    auto file = open(AccessType::read_write);
                    BlockIOStream stream(*file, BEGIN, B, [&] { return tail; }, AccessType::read_write, checksums);
                    EXPECT_TRUE(stream.isEOS());
                    std::uint64_t address = 0;
                    append(stream, big, &address);
                    EXPECT_EQ(BEGIN, address);
                    EXPECT_EQ(BEGIN + 5 * B, stream.getCurrentBlockAddress());
                    stream.close();
                }
                EXPECT_EQ(BEGIN + 5 * B, linkOf(BEGIN, B, checksums));
                auto chunks = readStream(B, checksums);
                ASSERT_EQ(1u, chunks.size());
                EXPECT_EQ(big, chunks[0]);
            }
            // Without a larger tail the next block follows the first.
            TearDown();
            SetUp();
            tail = 0;
            {
                auto file = open(AccessType::read_write);
                BlockIOStream stream(*file, BEGIN, B, [&] { return tail; });
                append(stream, big);
                stream.close();
            }
            EXPECT_EQ(BEGIN + B, linkOf(BEGIN, B, false));
        }

        TEST_F(BlockStreamTest, ChunkLengthSplitAcrossBlocksReadsBack)
        {
            // Payload 56 (48 with checksums): the second chunk's length starts `split`
            // bytes before the end of the first block.
            for (bool checksums : {false, true}) {
                const std::uint32_t payload = checksums ? 48 : 56;
                for (std::uint32_t split = 1; split <= 4; ++split) {
                    SCOPED_TRACE(std::to_string(split) + (checksums ? " checksums" : ""));
                    TearDown();
                    SetUp();
                    std::vector<Bytes> chunks = {pattern(split, payload - 4 - split), pattern(10 + split, 30),
                                                 pattern(20 + split, 3)};
                    writeStream(chunks, 64, checksums);
                    EXPECT_EQ(chunks, readStream(64, checksums));
                }
            }
        }

        TEST_F(BlockStreamTest, DifferentialRandomChunksAcrossReopenedWriters)
        {
            struct Case
            {
                std::uint32_t block_size;
                bool checksums;
            };
            for (Case c : {Case{32, false}, Case{48, true}, Case{256, true}, Case{4096, false}}) {
                SCOPED_TRACE(std::to_string(c.block_size) + (c.checksums ? " checksums" : ""));
                TearDown();
                SetUp();
                std::mt19937 random(c.block_size);
                std::vector<Bytes> model;
                std::vector<std::uint64_t> addresses;
                for (int session = 0; session < 4; ++session) {
                    auto file = open(AccessType::read_write);
                    BlockIOStream writer(*file, BEGIN, c.block_size, {}, AccessType::read_write, c.checksums);
                    // A writer first reads to the end; what it reads is what earlier sessions wrote.
                    std::vector<std::uint64_t> seen;
                    std::uint64_t address;
                    while (next(writer, &address)) {
                        seen.push_back(address);
                    }
                    ASSERT_EQ(addresses, seen);
                    for (int i = 0; i < 60; ++i) {
                        std::uint32_t size = random() % 4 == 0 ? random() % (3 * c.block_size) : 1 + random() % 40;
                        if (size == 0) {
                            size = 1;
                        }
                        model.push_back(pattern(static_cast<std::uint32_t>(model.size()), size));
                        std::uint64_t at = 0;
                        // Appended in pieces, as records are built.
                        writer.addChunk(size, &at);
                        std::size_t done = 0;
                        while (done < size) {
                            std::size_t piece = std::min<std::size_t>(size - done, 1 + random() % 50);
                            writer.appendToChunk(model.back().data() + done, piece);
                            done += piece;
                        }
                        addresses.push_back(at);
                        if (random() % 10 == 0) {
                            writer.flush(true);
                        }
                    }
                    writer.close();
                    file->close();
                    ASSERT_EQ(model, readStream(c.block_size, c.checksums)) << "after session " << session;
                }
            }
        }

        TEST_F(BlockStreamTest, ReaderPastTheEndContinuesWithWhatTheWriterAppends)
        {
            for (bool checksums : {false, true}) {
                SCOPED_TRACE(checksums);
                TearDown();
                SetUp();
                auto wfile = open(AccessType::read_write);
                BlockIOStream writer(*wfile, BEGIN, 64, {}, AccessType::read_write, checksums);
                append(writer, pattern(1, 10));
                append(writer, pattern(2, 70));
                writer.flush(true);

                auto rfile = open(AccessType::read_only);
                BlockIOStream reader(*rfile, BEGIN, 64, {}, AccessType::read_only, checksums);
                EXPECT_EQ(pattern(1, 10), next(reader));
                EXPECT_EQ(pattern(2, 70), next(reader));
                auto end = reader.getStreamPos();
                EXPECT_FALSE(next(reader));
                EXPECT_TRUE(reader.isEOS());
                // Reading past the end does not move the reader.
                EXPECT_EQ(end.m_stream_pos, reader.getStreamOffset());
                EXPECT_FALSE(reader.refresh());
                EXPECT_THROW(writer.refresh(), InternalException);

                // Fits the writer's current block: nothing reaches the file before the flush.
                append(writer, pattern(3, 5));
                EXPECT_FALSE(reader.refresh());
                writer.flush(true);
                EXPECT_TRUE(reader.refresh());
                EXPECT_EQ(pattern(3, 5), next(reader));
                EXPECT_FALSE(next(reader));
                append(writer, pattern(4, 200));
                writer.flush(true);
                EXPECT_TRUE(reader.refresh());
                EXPECT_TRUE(reader.refresh());
                EXPECT_EQ(pattern(4, 200), next(reader));
                EXPECT_FALSE(next(reader));
                EXPECT_FALSE(reader.refresh());
            }
        }

        // A reader that stops after a chunk, before reaching the end, holds a block the
        // writer may extend in place: refresh must look at the file then too.
        TEST_F(BlockStreamTest, ReaderStoppedBetweenChunksSeesWhatTheWriterAddsToItsBlock)
        {
            for (bool checksums : {false, true}) {
                SCOPED_TRACE(checksums);
                TearDown();
                SetUp();
                auto wfile = open(AccessType::read_write);
                BlockIOStream writer(*wfile, BEGIN, 256, {}, AccessType::read_write, checksums);
                append(writer, pattern(1, 10));
                writer.flush(true);
                auto rfile = open(AccessType::read_only);
                BlockIOStream reader(*rfile, BEGIN, 256, {}, AccessType::read_only, checksums);
                EXPECT_EQ(pattern(1, 10), next(reader));
                append(writer, pattern(2, 10));
                writer.flush(true);
                // Not at the end yet: the next read found the chunk's place empty so far.
                EXPECT_TRUE(reader.refresh());
                EXPECT_EQ(pattern(2, 10), next(reader));
                EXPECT_FALSE(reader.refresh());
                EXPECT_FALSE(next(reader));
            }
        }

        // A damaged link that leads back into the chain must not be followed forever.
        TEST_F(BlockStreamTest, ChainLeadingBackIntoItselfIsAnError)
        {
            for (std::uint64_t target : {BEGIN, BEGIN + 64}) {
                SCOPED_TRACE(target);
                TearDown();
                SetUp();
                {
                    auto file = open(AccessType::read_write);
                    BlockIOStream writer(*file, BEGIN, 64, {}, AccessType::read_write);
                    // Chunks that fill whole payloads: the reader crosses every link.
                    for (std::uint32_t i = 0; i < 4; ++i) {
                        append(writer, pattern(i, 52));
                    }
                    writer.flush(true);
                    // The last block links back.
                    const std::uint64_t last = writer.getCurrentBlockAddress();
                    file->write(last + 56, 8, &target);
                    file->flush();
                }
                auto file = open(AccessType::read_only);
                BlockIOStream reader(*file, BEGIN, 64, {}, AccessType::read_only);
                EXPECT_THROW(
                    {
                        for (int i = 0; i < 1000 && next(reader); ++i) {
                        }
                    },
                    IOException);
            }
        }

        // A damaged length never sizes a buffer: the chunk stays unread.
        TEST_F(BlockStreamTest, ChunkLongerThanTheFileIsNotRead)
        {
            {
                auto file = open(AccessType::read_write);
                BlockIOStream writer(*file, BEGIN, 64, {}, AccessType::read_write);
                append(writer, pattern(1, 10));
                append(writer, pattern(2, 10));
                writer.flush(true);
                const std::uint32_t huge = 0xFFFFFFF0u;
                file->write(BEGIN + 14, 4, &huge);
                file->flush();
            }
            auto file = open(AccessType::read_only);
            BlockIOStream reader(*file, BEGIN, 64, {}, AccessType::read_only);
            EXPECT_EQ(pattern(1, 10), next(reader));
            const auto pos = reader.getStreamOffset();
            EXPECT_FALSE(next(reader));
            EXPECT_EQ(pos, reader.getStreamOffset());
            EXPECT_FALSE(reader.refresh());
        }

        TEST_F(BlockStreamTest, ChunkRunningIntoAMissingBlockIsReadWholeAfterRefresh)
        {
            for (bool checksums : {false, true}) {
                SCOPED_TRACE(checksums);
                TearDown();
                SetUp();
                auto wfile = open(AccessType::read_write);
                BlockIOStream writer(*wfile, BEGIN, 64, {}, AccessType::read_write, checksums);
                append(writer, pattern(1, 20));
                writer.flush(true);

                auto rfile = open(AccessType::read_only);
                BlockIOStream reader(*rfile, BEGIN, 64, {}, AccessType::read_only, checksums);
                EXPECT_EQ(pattern(1, 20), next(reader));
                auto start = reader.getStreamPos();

                // A long chunk: its first blocks reach the file (each is written when the
                // next one is taken), its last one is still in the writer's buffer.
                const Bytes long_chunk = pattern(2, 150);
                append(writer, long_chunk);
                wfile->flush();
                EXPECT_FALSE(next(reader));
                EXPECT_TRUE(reader.isEOS());
                // Back where the chunk starts, with the block it starts in.
                EXPECT_EQ(start.m_address, reader.getStreamPos().m_address);
                EXPECT_EQ(start.m_stream_pos, reader.getStreamOffset());
                EXPECT_FALSE(reader.refresh());

                writer.flush(true);
                EXPECT_TRUE(reader.refresh());
                EXPECT_EQ(long_chunk, next(reader));
                EXPECT_FALSE(next(reader));
            }
        }

        TEST_F(BlockStreamTest, FlippedBitHidesABlockUntilItIsRestored)
        {
            constexpr std::uint32_t B = 64;
            const std::vector<Bytes> chunks = {pattern(1, 20), pattern(2, 100), pattern(3, 10)};
            writeStream(chunks, B, true);
            // The first chunk lies in the first block, the second spans all three, the
            // third lies in the last.
            const std::uint64_t second = linkOf(BEGIN, B, true);
            const std::uint64_t third = linkOf(second, B, true);
            ASSERT_NE(0u, second);
            ASSERT_NE(0u, third);

            struct Case
            {
                const char *name;
                std::uint64_t offset;
                // Chunks readable while the block is damaged.
                std::size_t readable;
            };
            for (Case c : {Case{"payload of the first block", BEGIN + 3, 0}, Case{"link of the second block", second + B - 16, 1},
                           Case{"checksum of the second block", second + B - 1, 1}, Case{"payload of the third block", third + 40, 1}}) {
                SCOPED_TRACE(c.name);
                const char original = peek(c.offset);
                poke(c.offset, static_cast<char>(original ^ 0x10));
                auto file = open(AccessType::read_only);
                BlockIOStream reader(*file, BEGIN, B, {}, AccessType::read_only, true);
                auto seen = readAll(reader);
                EXPECT_EQ(std::vector<Bytes>(chunks.begin(), chunks.begin() + c.readable), seen);
                EXPECT_TRUE(reader.isEOS());
                EXPECT_FALSE(reader.refresh());

                poke(c.offset, original);
                EXPECT_TRUE(reader.refresh());
                for (std::size_t i = c.readable; i < chunks.size(); ++i) {
                    EXPECT_EQ(chunks[i], next(reader)) << i;
                }
                EXPECT_FALSE(next(reader));
            }
            // Without checksums nothing is checked: the flipped bit is read as data.
            TearDown();
            SetUp();
            writeStream(chunks, B, false);
            poke(BEGIN + 10, static_cast<char>(peek(BEGIN + 10) ^ 1));
            auto seen = readStream(B, false);
            ASSERT_EQ(3u, seen.size());
            EXPECT_NE(chunks[0], seen[0]);
        }

        TEST_F(BlockStreamTest, ExpectedSizeMismatchFailsAndLeavesTheChunkUnread)
        {
            writeStream({pattern(1, 30), pattern(2, 90)}, 64, true);
            auto file = open(AccessType::read_only);
            BlockIOStream reader(*file, BEGIN, 64, {}, AccessType::read_only, true);
            Bytes buffer;
            EXPECT_EQ(30u, reader.readChunk(buffer, 30));
            auto failure = failureOf<InternalException>([&] { reader.readChunk(buffer, 91); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream::readChunk: chunk size mismatch\n", failure->getMessage());
            EXPECT_EQ(90u, reader.readChunk(buffer, 90));
            // The buffer grows but never shrinks; the length tells what was read.
            EXPECT_EQ(90u, buffer.size());
            EXPECT_EQ(pattern(2, 90), Bytes(buffer.begin(), buffer.begin() + 90));
        }

        TEST_F(BlockStreamTest, RandomChunkAccessAndItsRefusals)
        {
            constexpr std::uint32_t B = 64;
            auto file = open(AccessType::read_write);
            {
                BlockIOStream checked(*file, BEGIN + 10 * B, B, {}, AccessType::read_write, true);
                auto failure = failureOf<InternalException>([&] { checked.writeToChunk(BEGIN, "x", 1); });
                ASSERT_TRUE(failure);
                EXPECT_EQ("BlockIOStream::writeToChunk not allowed with checksums enabled\n", failure->getMessage());
            }
            BlockIOStream stream(*file, BEGIN, B);
            Bytes too_big(B - 7);
            auto failure = failureOf<InternalException>([&] { stream.writeToChunk(BEGIN, too_big.data(), too_big.size()); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream::writeChunk: invalid chunk size\n", failure->getMessage());
            failure = failureOf<InternalException>([&] { stream.readFromChunk(BEGIN, too_big.data(), too_big.size()); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream::readChunk: invalid chunk size\n", failure->getMessage());

            // Chunks that fill a payload exactly: their addresses are block addresses.
            std::vector<std::uint64_t> addresses;
            for (std::uint32_t i = 0; i < 3; ++i) {
                std::uint64_t at;
                append(stream, pattern(i, B - 12), &at);
                addresses.push_back(at);
                EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{i + 1, 0}), stream.getBlockPosition());
            }
            EXPECT_EQ(BEGIN, addresses[0]);
            // Rewrite the first (in the file) and the last (still in the buffer) in place.
            for (std::uint64_t at : {addresses[0], addresses[2]}) {
                Bytes image;
                char *payload = BlockIOStream::prepareChunk(image, B - 12);
                auto fresh = pattern(static_cast<std::uint32_t>(at), B - 12);
                std::memcpy(payload, fresh.data(), fresh.size());
                stream.writeToChunk(at, image.data(), image.size());
                Bytes back(image.size());
                stream.readFromChunk(at, back.data(), back.size());
                EXPECT_EQ(image, back);
            }
            stream.close();
            auto reader_file = open(AccessType::read_only);
            BlockIOStream reader(*reader_file, BEGIN, B, {}, AccessType::read_only);
            auto chunks = readAll(reader);
            ASSERT_EQ(3u, chunks.size());
            EXPECT_EQ(pattern(static_cast<std::uint32_t>(addresses[0]), B - 12), chunks[0]);
            EXPECT_EQ(pattern(1, B - 12), chunks[1]);
            EXPECT_EQ(pattern(static_cast<std::uint32_t>(addresses[2]), B - 12), chunks[2]);
        }

        TEST_F(BlockStreamTest, CloseMarksTheEndUnlessTheStreamEndsAtAPayloadLimit)
        {
            constexpr std::uint32_t B = 64;
            struct Case
            {
                const char *name;
                std::uint32_t chunk;
                // A zero length needs a second block only when it does not fit the first.
                std::uint64_t blocks;
            };
            for (Case c : {Case{"ends at the payload limit", B - 12, 1}, Case{"zero length split", B - 14, 2},
                           Case{"room for the zero length", B - 20, 1}}) {
                SCOPED_TRACE(c.name);
                TearDown();
                SetUp();
                {
                    auto file = open(AccessType::read_write);
                    BlockIOStream stream(*file, BEGIN, B);
                    append(stream, pattern(1, c.chunk));
                    stream.close();
                    EXPECT_TRUE(stream.isClosed());
                    EXPECT_EQ(BEGIN + c.blocks * B, file->size());
                }
                // Closed twice, by a writer that only read: the end stays where it was.
                {
                    auto file = open(AccessType::read_write);
                    BlockIOStream stream(*file, BEGIN, B);
                    EXPECT_EQ(1u, readAll(stream).size());
                    stream.close();
                    EXPECT_EQ(BEGIN + c.blocks * B, file->size());
                }
                // And the next writer appends at that end.
                {
                    auto file = open(AccessType::read_write);
                    BlockIOStream stream(*file, BEGIN, B);
                    readAll(stream);
                    append(stream, pattern(2, 5));
                    stream.close();
                }
                EXPECT_EQ((std::vector<Bytes>{pattern(1, c.chunk), pattern(2, 5)}), readStream(B, false));
            }
        }

        TEST_F(BlockStreamTest, PositionsStatesAndTheirRefusals)
        {
            constexpr std::uint32_t B = 64;
            writeStream({pattern(1, 10), pattern(2, 80), pattern(3, 10)}, B, true);
            auto file = open(AccessType::read_only);
            BlockIOStream reader(*file, BEGIN, B, {}, AccessType::read_only, true);
            auto failure = failureOf<InternalException>([&] { reader.tail(); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream::tail: Failed (must be EOS)\n", failure->getMessage());
            EXPECT_EQ(pattern(1, 10), next(reader));
            BlockIOStream::State state;
            reader.saveState(state);
            auto pos = reader.getStreamPos();
            EXPECT_EQ(pattern(2, 80), next(reader));
            EXPECT_EQ(pattern(3, 10), next(reader));
            EXPECT_FALSE(next(reader));
            EXPECT_EQ(reader.getCurrentBlockAddress() + B, reader.tail());

            reader.restoreState(state);
            EXPECT_EQ(pattern(2, 80), next(reader));
            reader.setStreamPos(pos.m_address, pos.m_stream_pos);
            EXPECT_EQ(pattern(2, 80), next(reader));
            reader.rewind();
            EXPECT_EQ(3u, readAll(reader).size());

            failure = failureOf<InternalException>([&] { reader.setStreamPos(BEGIN + 1000 * B, 0); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream unable to set position in stream\n", failure->getMessage());
            BlockIOStream::State gone{BEGIN + 1000 * B, 5, 1, false};
            failure = failureOf<InternalException>([&] { reader.restoreState(gone); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream unable to restore state\n", failure->getMessage());

            auto wfile = open(AccessType::read_write);
            BlockIOStream writer(*wfile, BEGIN + 100 * B, B);
            failure = failureOf<InternalException>([&] { writer.saveState(state); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream::saveState: stream is modified, must be flushed first\n", failure->getMessage());
            writer.addChunk(10);
            writer.flush(true);
            failure = failureOf<InternalException>([&] { writer.saveState(state); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream::saveState: chunk is not finished\n", failure->getMessage());
            failure = failureOf<InternalException>([&] { writer.addChunk(1); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream::addChunk: chunk is not finished\n", failure->getMessage());
            failure = failureOf<InternalException>([&] { writer.appendToChunk("01234567890", 11); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream::appendToChunk: chunk size is too large\n", failure->getMessage());
            writer.appendToChunk("0123456789", 10);
            writer.close();
            failure = failureOf<InternalException>([&] { writer.saveState(state); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream::saveState: stream is closed\n", failure->getMessage());

            failure = failureOf<InternalException>([&] { reader.addChunk(1); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream unable to append to read-only stream\n", failure->getMessage());
            auto wfile2 = open(AccessType::read_write);
            BlockIOStream not_at_end(*wfile2, BEGIN, B, {}, AccessType::read_write, true);
            failure = failureOf<InternalException>([&] { not_at_end.addChunk(1); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("BlockIOStream unable to append to stream\n", failure->getMessage());
            EXPECT_THROW(not_at_end.readChunk(), InternalException);
        }

        TEST_F(BlockStreamTest, MovedStreamCarriesOnAndTheOriginalCountsAsClosed)
        {
            auto file = open(AccessType::read_write);
            BlockIOStream original(*file, BEGIN, 64, {}, AccessType::read_write, true);
            append(original, pattern(1, 100));
            original.addChunk(20);
            original.appendToChunk(pattern(2, 20).data(), 10);
            BlockIOStream moved(std::move(original));
            EXPECT_TRUE(original.isClosed());
            moved.appendToChunk(pattern(2, 20).data() + 10, 10);
            moved.close();
            EXPECT_EQ((std::vector<Bytes>{pattern(1, 100), pattern(2, 20)}), readStream(64, true));
        }

        // A writer that stopped in the middle of a chunk (a crash): the next writer appends
        // where the complete chunks end, and no byte of the broken chunk shows through.
        TEST_F(BlockStreamTest, WriterAfterACrashAppendsOverTheBrokenTail)
        {
            for (bool checksums : {false, true}) {
                SCOPED_TRACE(checksums);
                TearDown();
                SetUp();
                {
                    auto file = open(AccessType::read_write);
                    BlockIOStream stream(*file, BEGIN, 64, {}, AccessType::read_write, checksums);
                    append(stream, pattern(1, 30));
                    // 300 bytes over several blocks; the last ones never reach the file.
                    stream.addChunk(300);
                    stream.appendToChunk(pattern(2, 300).data(), 200);
                    file->flush();
                    // Destroyed without close: nothing more is written.
                }
                EXPECT_EQ((std::vector<Bytes>{pattern(1, 30)}), readStream(64, checksums));
                {
                    auto file = open(AccessType::read_write);
                    BlockIOStream stream(*file, BEGIN, 64, {}, AccessType::read_write, checksums);
                    EXPECT_EQ(1u, readAll(stream).size());
                    // Readers rely on zeros after the last byte written, in the block the
                    // writer starts in and in the old blocks it moves into.
                    auto zerosAfterTheEnd = [&] {
                        std::uint64_t end = stream.getCurrentBlockAddress() + stream.getBlockPosition().second;
                        std::uint64_t limit = stream.getCurrentBlockAddress() + 64 - (checksums ? 16 : 8);
                        for (std::uint64_t at = end; at < limit; ++at) {
                            ASSERT_EQ(0, peek(at)) << "at " << at - stream.getCurrentBlockAddress();
                        }
                    };
                    append(stream, pattern(3, 8));
                    stream.flush(true);
                    zerosAfterTheEnd();
                    append(stream, pattern(4, 90));
                    stream.flush(true);
                    zerosAfterTheEnd();
                    // A reader sees exactly the chunks, before the end is marked too.
                    EXPECT_EQ((std::vector<Bytes>{pattern(1, 30), pattern(3, 8), pattern(4, 90)}), readStream(64, checksums));
                    stream.close();
                }
                EXPECT_EQ((std::vector<Bytes>{pattern(1, 30), pattern(3, 8), pattern(4, 90)}), readStream(64, checksums));
            }
        }

        // A writer process appends while this process reads, refreshing whenever it
        // reaches the end; every chunk arrives whole and in order.
        TEST_F(BlockStreamTest, ReaderInAnotherProcessFollowsTheWriter)
        {
            constexpr std::uint32_t B = 64;
            constexpr int COUNT = 400;
            auto sizeOf = [](int i) { return static_cast<std::size_t>(1 + (i * 37) % 170); };
            // The first block exists before either side starts.
            writeStream({}, B, true);
            // The child touches no Python: the file is opened without the writer's lock.
            test::ChildProcess writer_process([&] {
                CFile file(m_path, AccessType::read_write);
                BlockIOStream writer(file, BEGIN, B, {}, AccessType::read_write, true);
                while (next(writer)) {
                }
                for (int i = 0; i < COUNT; ++i) {
                    append(writer, pattern(i, sizeOf(i)));
                    if (i % 3 == 0) {
                        writer.flush(true);
                        // Gives the reader a chance to catch up, so that the two interleave.
                        usleep(100);
                    }
                }
                writer.close();
                file.close();
                return 0;
            });
            auto file = open(AccessType::read_only);
            BlockIOStream reader(*file, BEGIN, B, {}, AccessType::read_only, true);
            int received = 0;
            bool child_done = false;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (received < COUNT && std::chrono::steady_clock::now() < deadline) {
                if (auto chunk = next(reader)) {
                    ASSERT_EQ(pattern(received, sizeOf(received)), *chunk) << "chunk " << received;
                    ++received;
                    continue;
                }
                if (!reader.refresh()) {
                    // The child's last chunks are read once more after it ended.
                    if (child_done) {
                        break;
                    }
                    child_done = writer_process.exited();
                    usleep(200);
                }
            }
            EXPECT_EQ(0, writer_process.wait());
            EXPECT_EQ(COUNT, received);
            EXPECT_FALSE(next(reader));
        }

        // A power loss in the middle of rewriting the last block of a checksummed stream
        // leaves its first sectors new and the rest old, the checksum included. The
        // chunks that were in the block before (acknowledged commits) must survive.
        TEST_F(BlockStreamTest, TornRewriteOfTheLastBlockReadsAsTheVersionItTore)
        {
            constexpr std::uint32_t B = 2048;
            constexpr std::uint32_t SECTOR = 512;
            // Records that repeat their patterns, as change-log records do: runs of them
            // cancel out under XOR, which the checksum alone cannot tell apart.
            auto record = [](std::uint32_t state) {
                Bytes bytes(28, 0);
                bytes[3] = 1;
                bytes[7] = 1;
                bytes[11] = static_cast<char>(state);
                bytes[19] = 1;
                return bytes;
            };
            // A relative-index change-log record: state, two zero words, the plain form, a
            // body of one chunk address (one of two the writer alternates between).
            auto rel_record = [](std::uint32_t state) {
                Bytes bytes(37, 0);
                std::memcpy(bytes.data(), &state, 4);
                bytes[21] = 16;
                bytes[25] = 1;
                const std::uint64_t address = state % 2 == 0 ? 118784 : 4362240;
                std::memcpy(bytes.data() + 29, &address, 8);
                return bytes;
            };
            struct Case
            {
                const char *name;
                std::vector<Bytes> before; // in the file, flushed
                std::vector<Bytes> added;  // appended and flushed: the rewrite that tears
                bool recoverable;
                // how many of the added chunks come along (written whole, and cancelling out)
                std::size_t added_kept = 0;
            };
            std::vector<Bytes> small, spanning;
            for (std::uint32_t state = 1; state <= 12; ++state) {
                small.push_back(record(state));
            }
            spanning = small;
            spanning.insert(spanning.begin(), pattern(7, 2500)); // ends inside the second block
            // The first chunk leaves 2 bytes of the first block's payload (2032 bytes): the
            // next length field runs on into the block that tears.
            std::vector<Bytes> split_length = small;
            split_length.insert(split_length.begin(), pattern(13, 2026));
            const Bytes twelve = pattern(8, 12);                  // 16 bytes with its length
            // States 12 to 47 end in the third sector; 16 to 47 cancel out under XOR, so the
            // cut after state 15 verifies as well as the one after 47.
            std::vector<Bytes> cancelling;
            for (std::uint32_t state = 12; state <= 47; ++state) {
                cancelling.push_back(rel_record(state));
            }
            const Case cases[] = {
                {"small records in the first block", small, {record(13), record(14)}, true},
                {"records after a chunk from the block before", spanning, {record(13)}, true},
                {"records after a length field from the block before", split_length, {record(13)}, true},
                {"the rewrite that links the next block", small, {pattern(9, B)}, true},
                {"records whose run before the old end cancels out", cancelling, {rel_record(48)}, true},
                // Two equal aligned chunks after the old end cancel out: the cut before
                // them and the cut after them both verify. They were written whole (the
                // chunk after them was torn), and are read with the longer version.
                {"equal chunks that cancel out", {twelve}, {pattern(10, 12), pattern(10, 12), pattern(12, 1000)}, true, 2},
            };
            for (const Case &c : cases) {
                for (std::uint32_t kept = 1; kept < B / SECTOR; ++kept) {
                    SCOPED_TRACE(std::string(c.name) + ", sectors kept: " + std::to_string(kept));
                    TearDown();
                    SetUp();
                    std::uint64_t last_block = 0;
                    Bytes old_image(B), new_image(B);
                    {
                        auto file = open(AccessType::read_write);
                        BlockIOStream stream(*file, BEGIN, B, {}, AccessType::read_write, true);
                        for (const auto &chunk : c.before) {
                            append(stream, chunk);
                        }
                        stream.flush(true);
                        last_block = stream.getCurrentBlockAddress();
                        file->read(last_block, B, old_image.data());
                        for (const auto &chunk : c.added) {
                            append(stream, chunk);
                        }
                        stream.flush(true);
                        file->read(last_block, B, new_image.data());
                    }
                    Bytes torn = old_image;
                    std::copy(new_image.begin(), new_image.begin() + kept * SECTOR, torn.begin());
                    {
                        CFile file(m_path, AccessType::read_write);
                        file.write(last_block, B, torn.data());
                    }
                    const auto seen = readStream(B, true);
                    if (!c.recoverable) {
                        // Not to be told apart: the block reads as absent, as any torn one did.
                        EXPECT_LT(seen.size(), c.before.size());
                        continue;
                    }
                    auto expected = c.before;
                    expected.insert(expected.end(), c.added.begin(), c.added.begin() + c.added_kept);
                    EXPECT_EQ(expected, seen);
                    // A writer goes on from there, and the block is whole again.
                    {
                        auto file = open(AccessType::read_write);
                        BlockIOStream stream(*file, BEGIN, B, {}, AccessType::read_write, true);
                        EXPECT_EQ(expected, readAll(stream));
                        append(stream, pattern(11, 40));
                        stream.close();
                    }
                    expected.push_back(pattern(11, 40));
                    EXPECT_EQ(expected, readStream(B, true));
                }
            }
        }

        // A crash can leave a block's link to a block never written; since the reopen,
        // that space may hold another stream's block. The writer must link a block of
        // its own, never write over it.
        TEST_F(BlockStreamTest, WriterNeverFollowsALinkACrashLeft)
        {
            constexpr std::uint32_t B = 64;
            for (bool checksums : {false, true}) {
                SCOPED_TRACE(checksums);
                TearDown();
                SetUp();
                writeStream({pattern(1, 10)}, B, checksums);
                // Another stream's block right after, in the file.
                const std::uint64_t other = BEGIN + 4 * B;
                {
                    auto file = open(AccessType::read_write);
                    BlockIOStream stream(*file, other, B, {}, AccessType::read_write, checksums);
                    append(stream, pattern(2, 20));
                    stream.close();
                }
                const Bytes before = [&] {
                    Bytes bytes(B);
                    CFile file(m_path, AccessType::read_only);
                    file.read(other, B, bytes.data());
                    return bytes;
                }();
                // The first block's link, as a crash would have left it.
                {
                    CFile file(m_path, AccessType::read_write);
                    const std::uint64_t link = other;
                    file.write(BEGIN + B - (checksums ? 16 : 8), 8, &link);
                    if (checksums) {
                        // Its checksum made whole again: the block is one the writer wrote.
                        Bytes block(B);
                        file.read(BEGIN, B, block.data());
                        std::uint64_t sum = 0;
                        for (std::uint32_t at = 0; at + 8 < B; at += 8) {
                            std::uint64_t word;
                            std::memcpy(&word, block.data() + at, 8);
                            sum ^= word;
                        }
                        file.write(BEGIN + B - 8, 8, &sum);
                    }
                    file.close();
                }
                {
                    auto file = open(AccessType::read_write);
                    BlockIOStream stream(*file, BEGIN, B, [] { return BEGIN + 8 * B; }, AccessType::read_write,
                                         checksums);
                    ASSERT_EQ(1u, readAll(stream).size());
                    append(stream, pattern(3, 100));
                    stream.close();
                }
                Bytes after(B);
                {
                    CFile file(m_path, AccessType::read_only);
                    file.read(other, B, after.data());
                }
                EXPECT_EQ(before, after) << "the other stream's block was written over";
                EXPECT_EQ((std::vector<Bytes>{pattern(1, 10), pattern(3, 100)}), readStream(B, checksums));
            }
        }

    }
}
