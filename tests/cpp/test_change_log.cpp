/*
 * Tests the change-log encoding and its file stream. ChangeLogData turns page numbers into sorted,
 * repeat-free runs, and o_dp_change_log and o_dram_change_log records are built into exactly-sized
 * buffers and decoded back. The DP and DRAM streams write records into a file region starting at
 * BEGIN and read them back. The helpers at the top build a record with a chosen state number,
 * collect its iterated values and capture the IOException thrown by validate. Record tests check
 * sizes byte for byte, compare results against a std::set model over random pages, and feed
 * truncated or corrupted bytes to validate. Stream tests write with a writable stream, close it,
 * then reopen the file read-only, so every read-back goes through the file.
 */
#include "core/storage/ChangeLog.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/ChangeLogReader.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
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
        using PageRun = ChangeLogData::Run;
        // Offset where the change-log region starts: the fixture fills the file with this many
        // zero bytes, and every stream here is opened at it with 64-byte blocks.
        constexpr std::uint64_t BEGIN = 4096;

        // A record built into a buffer of exactly its size, so that any read past its end
        // is a read past the allocation.
        template <typename R> struct Built
        {
            std::vector<std::byte> bytes;
            const R &record() const { return *reinterpret_cast<const R *>(bytes.data()); }
        };

        // Sizes the buffer with R::measure, then fills it with R::build, so measure and build must
        // agree exactly because the buffer has no slack. Only the state number is set in the
        // header.
        template <typename R> Built<R> build(const ChangeLogData &data, std::uint32_t state = 7)
        {
            Built<R> built;
            built.bytes.resize(R::measure(data));
            typename R::header_type header;
            header.m_state_num = state;
            R::build(built.bytes.data(), header, data);
            return built;
        }

        // Walks the record's own iterator from begin to end, so run-form records come back
        // expanded to single values: runs {3,3},{7,1} give 3,4,5,7.
        template <typename R> std::vector<std::uint64_t> valuesOf(const R &record)
        {
            std::vector<std::uint64_t> values;
            for (auto it = record.begin(); it != record.end(); ++it) {
                values.push_back(*it);
            }
            return values;
        }

        // Returns the IOException that validate throws for these bytes, or nothing if it accepts
        // them. Any other exception type propagates and fails the test.
        template <typename R> std::optional<IOException> validationFailure(const std::vector<std::byte> &bytes)
        {
            try {
                R::validate(bytes.data(), bytes.size());
            } catch (const IOException &e) {
                return e;
            }
            return std::nullopt;
        }

        TEST(ChangeLogDataTest, PagesBecomeSortedRunsWithoutRepeats)
        {
            struct Case
            {
                std::vector<std::uint64_t> pages;
                std::vector<PageRun> runs;
            };
            const std::uint64_t top = ~std::uint64_t(0);
            // Each case pairs input pages with the expected runs as {start, length}. For example,
            // 7,3,4,5,5,9,10 sorts to 3,4,5,7,9,10 and groups into 3 for 3, 7 for 1 and 9 for 2.
            // The last case has a run, top-1 for 2, that ends at the largest value without
            // wrapping to 0.
            const Case cases[] = {
                {{7, 3, 4, 5, 5, 9, 10}, {{3, 3}, {7, 1}, {9, 2}}},
                {{5}, {{5, 1}}},
                {{5, 5, 5}, {{5, 1}}},
                {{1, 2, 2, 3, 3, 3, 4}, {{1, 4}}},
                {{0, 2, 4}, {{0, 1}, {2, 1}, {4, 1}}},
                {{top, top - 1, 0}, {{0, 1}, {top - 1, 2}}},
            };
            for (const auto &c : cases) {
                auto data = ChangeLogData::fromPages(c.pages);
                EXPECT_TRUE(data.isRunForm());
                EXPECT_EQ(c.runs, data.runs());
            }
            // An empty page list does not produce run form.
            EXPECT_FALSE(ChangeLogData::fromPages({}).isRunForm());
            ChangeLogData data;
            data.addSorted(10);
            // addSorted requires ascending input: a smaller page after 10 throws
            // InternalException.
            EXPECT_THROW(data.addSorted(9), InternalException);
        }

        TEST(ChangeLogRecordTest, RecordsHaveTheirExactSizeAndYieldTheirValues)
        {
            auto dp = build<o_dp_change_log>(ChangeLogData::fromPages({7, 3, 4, 5, 5, 9, 10}));
            // 64 = 28-byte header + 1 byte + 8-byte body base (the empty dp record below is 37 =
            // 28 + 1 + 8), plus 9 bytes for each of the 3 runs: an 8-byte start and a 1-byte
            // length.
            EXPECT_EQ(64u, dp.bytes.size());
            EXPECT_EQ(64u, dp.record().sizeOf());
            EXPECT_TRUE(dp.record().isRunForm());
            EXPECT_EQ(3u, dp.record().count());
            EXPECT_EQ((std::vector<std::uint64_t>{3, 4, 5, 7, 9, 10}), valuesOf(dp.record()));

            auto dram = build<o_dram_change_log>(ChangeLogData({40960, 20480, 4096}));
            // 53 = 20-byte header + 1 + 8 + three 8-byte values. The plain form keeps the given
            // order, unsorted.
            EXPECT_EQ(53u, dram.bytes.size());
            EXPECT_FALSE(dram.record().isRunForm());
            EXPECT_EQ((std::vector<std::uint64_t>{40960, 20480, 4096}), valuesOf(dram.record()));

            // The bytes as they lie in the file.
            auto small = build<o_dram_change_log>(ChangeLogData({0x0102030405060708ull}), 0x11223344);
            // The state 0x11223344 is stored low byte first in bytes 0 to 3, and the rest of the
            // 20-byte header is zero. Byte 20 is 0 here. Then come 16 (body size) and 1 (count) as
            // little-endian 32-bit numbers, and finally the value with its low byte first.
            const std::vector<unsigned> expected = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0,    16,   0,    0,    0, 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
            ASSERT_EQ(expected.size(), small.bytes.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(expected[i], std::to_integer<unsigned>(small.bytes[i])) << "byte " << i;
            }

            // A run of 200 stores its length in two bytes.
            auto long_run = build<o_dp_change_log>(ChangeLogData::fromPages([] {
                std::vector<std::uint64_t> pages;
                for (std::uint64_t p = 1000; p < 1200; ++p) {
                    pages.push_back(p);
                }
                return pages;
            }()));
            // 47 = 28 header + 1 + 8 + 8-byte start + 2 length bytes. The length bytes at 45 and
            // 46 are 0x81, with its top bit set, and 0x48, and 1 * 128 + 72 = 200.
            ASSERT_EQ(28u + 1 + 8 + 8 + 2, long_run.bytes.size());
            EXPECT_EQ(0x81, std::to_integer<int>(long_run.bytes[45]));
            EXPECT_EQ(0x48, std::to_integer<int>(long_run.bytes[46]));
            EXPECT_EQ(200u, valuesOf(long_run.record()).size());

            // Empty lists, in both headers: body 8, count 0, nothing to iterate.
            auto empty_dram = build<o_dram_change_log>(ChangeLogData());
            // 29 = 20 + 1 + 8, and 37 below = 28 + 1 + 8: an empty list is only its header, the
            // extra byte and the 8-byte body.
            EXPECT_EQ(29u, empty_dram.bytes.size());
            EXPECT_EQ(8u, empty_dram.record().bodySize());
            EXPECT_EQ(0u, empty_dram.record().count());
            EXPECT_TRUE(empty_dram.record().begin() == empty_dram.record().end());
            auto empty_dp = build<o_dp_change_log>(ChangeLogData());
            EXPECT_EQ(37u, empty_dp.bytes.size());
            EXPECT_TRUE(empty_dp.record().begin() == empty_dp.record().end());
        }

        TEST(ChangeLogRecordTest, DifferentialAgainstASetOfPages)
        {
            // A fixed seed keeps every round reproducible.
            std::mt19937_64 random(42);
            for (int round = 0; round < 300; ++round) {
                std::vector<std::uint64_t> pages;
                std::set<std::uint64_t> model;
                // A third of the rounds use a full 64-bit base, where unsigned addition can wrap
                // past the top to small pages. The rest stay below 1000.
                std::uint64_t base = random() % 3 == 0 ? random() : random() % 1000;
                // Up to 199 pages, and zero gives the empty case.
                int count = static_cast<int>(random() % 200);
                for (int i = 0; i < count; ++i) {
                    // Clustered pages, so that long runs, gaps and repeats all occur.
                    std::uint64_t page = base + random() % (1 + round % 50 * 8);
                    pages.push_back(page);
                    model.insert(page);
                }
                auto built = build<o_dp_change_log>(ChangeLogData::fromPages(pages));
                ASSERT_NO_THROW(o_dp_change_log::validate(built.bytes.data(), built.bytes.size()));
                // The set gives the sorted, unique values the record must yield once validate has
                // accepted it.
                EXPECT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), valuesOf(built.record()))
                    << "round " << round;
            }
        }

        // Every prefix of a record, and records with random bytes changed, are either
        // rejected with the decoding error or decode within their bytes.
        TEST(ChangeLogRecordTest, TruncatedAndCorruptedRecordsAreRejectedWithoutReadingPastThem)
        {
            const auto run_record = build<o_dp_change_log>(ChangeLogData::fromPages({1, 2, 3, 500, 900, 901, 100000}));
            const auto plain_record = build<o_dram_change_log>(ChangeLogData({1, 2, 3}));
            // Every proper prefix, from 0 bytes to one short of the whole record, must fail with
            // the decoding error.
            for (std::size_t length = 0; length < run_record.bytes.size(); ++length) {
                std::vector<std::byte> cut(run_record.bytes.begin(), run_record.bytes.begin() + length);
                auto failure = validationFailure<o_dp_change_log>(cut);
                ASSERT_TRUE(failure) << length;
                EXPECT_EQ("Data decoding error: corrupt data detected\n", failure->getMessage());
            }
            for (std::size_t length = 0; length < plain_record.bytes.size(); ++length) {
                std::vector<std::byte> cut(plain_record.bytes.begin(), plain_record.bytes.begin() + length);
                ASSERT_TRUE(validationFailure<o_dram_change_log>(cut)) << length;
            }

            std::mt19937 random(7);
            int rejected = 0;
            for (int round = 0; round < 3000; ++round) {
                bool runs = round % 2 == 0;
                auto bytes = runs ? run_record.bytes : plain_record.bytes;
                // Header bytes are left alone. Corruption starts at the first byte after the
                // header (28 for dp, 20 for dram), so it can hit byte 20 or 28, the sizes and the
                // items.
                const std::size_t header = runs ? 28 : 20;
                // Only the form, sizes and items decide the decoding.
                for (int k = 0; k < 1 + round % 3; ++k) {
                    // One to three random byte changes per round, cycling with the round number.
                    auto at = header + random() % (bytes.size() - header);
                    bytes[at] = std::byte(random() % 256);
                }
                bool ok = runs ? !validationFailure<o_dp_change_log>(bytes) : !validationFailure<o_dram_change_log>(bytes);
                if (!ok) {
                    ++rejected;
                    continue;
                }
                // Accepted: iterating must stay inside the bytes (checked by the sanitizer
                // build) and yield no more values than the record can describe.
                std::size_t values = 0;
                auto visit = [&](const auto &record) {
                    EXPECT_LE(record.sizeOf(), bytes.size());
                    // The 1 << 20 cap stops a corrupt count from making the loop run without end.
                    for (auto it = record.begin(); it != record.end() && values < 1u << 20; ++it) {
                        ++values;
                    }
                };
                if (runs) {
                    visit(*reinterpret_cast<const o_dp_change_log *>(bytes.data()));
                } else {
                    visit(*reinterpret_cast<const o_dram_change_log *>(bytes.data()));
                    // A plain record accepted within its 53 bytes can hold at most (53 - 29) / 8 =
                    // 3 values.
                    EXPECT_LE(values, 3u);
                }
            }
            // Makes sure the corruptions reach the rejection path often, not only the accepting
            // one.
            EXPECT_GT(rejected, 100);
        }

        // Fixture that, after TempDirTest sets up, creates the file at m_path filled with BEGIN
        // zero bytes, so that the streams have their region start at BEGIN.
        class ChangeLogStreamTest : public test::TempDirTest
        {
        protected:
            void SetUp() override
            {
                TempDirTest::SetUp();
                // Skips file creation when the base setup has already failed fatally.
                if (!HasFatalFailure()) {
                    CFile::create(m_path, std::vector<char>(BEGIN, 0));
                }
            }
        };

        TEST_F(ChangeLogStreamTest, RecordsWrittenAreReadBackWhole)
        {
            std::mt19937_64 random(3);
            // Holds the sorted unique pages of each state, indexed by state - 1, for comparison on
            // read-back.
            std::vector<std::vector<std::uint64_t>> model;
            {
                CFile file(m_path, AccessType::read_write);
                // Small blocks: most records span several.
                DP_ChangeLogStream stream(file, BEGIN, 64);
                // A fresh stream has no last change log.
                EXPECT_EQ(nullptr, stream.getLastChangeLog());
                for (std::uint32_t state = 1; state <= 60; ++state) {
                    std::vector<std::uint64_t> pages;
                    for (int i = 0, n = static_cast<int>(random() % 40); i < n; ++i) {
                        pages.push_back(random() % 100);
                    }
                    std::set<std::uint64_t> unique(pages.begin(), pages.end());
                    model.emplace_back(unique.begin(), unique.end());
                    // The third argument comes back as endStoragePage. The returned reference is
                    // the record the stream now reports as its last.
                    const auto &record = stream.appendChangeLog(ChangeLogData::fromPages(pages), state, state * 10);
                    EXPECT_EQ(&record, stream.getLastChangeLog());
                    EXPECT_EQ(state, record.stateNum());
                }
                // Closed before the file is reopened read-only below.
                stream.close();
            }
            CFile file(m_path, AccessType::read_only);
            DP_ChangeLogStream stream(file, BEGIN, 64, {}, AccessType::read_only);
            for (std::uint32_t state = 1; state <= 60; ++state) {
                const auto *record = stream.readChangeLog();
                ASSERT_NE(nullptr, record);
                EXPECT_EQ(record, stream.getLastChangeLog());
                EXPECT_EQ(state, record->stateNum());
                EXPECT_EQ(state * 10, record->endStoragePage());
                EXPECT_EQ(model[state - 1], valuesOf(*record));
            }
            // After the 60th record, readChangeLog returns null.
            EXPECT_EQ(nullptr, stream.readChangeLog());
            // At the end the last record read stays the last change log.
            EXPECT_EQ(60u, stream.getLastChangeLog()->stateNum());
        }

        TEST_F(ChangeLogStreamTest, MalformedRecordIsRejectedAndTheLastOneKept)
        {
            {
                CFile file(m_path, AccessType::read_write);
                DRAM_ChangeLogStream stream(file, BEGIN, 64);
                stream.appendChangeLog(ChangeLogData({1, 2}), 1);
                // A record cut short, written as a chunk of its own.
                auto bad = build<o_dram_change_log>(ChangeLogData({3, 4, 5}), 2);
                // The bad record bypasses appendChangeLog: addChunk and appendToChunk write only
                // 50 of its 53 bytes.
                stream.addChunk(static_cast<std::uint32_t>(bad.bytes.size() - 3));
                stream.appendToChunk(bad.bytes.data(), bad.bytes.size() - 3);
                stream.appendChangeLog(ChangeLogData({6}), 3);
                stream.close();
            }
            CFile file(m_path, AccessType::read_only);
            DRAM_ChangeLogStream stream(file, BEGIN, 64, {}, AccessType::read_only);
            ASSERT_NE(nullptr, stream.readChangeLog());
            // The second read must throw the decoding error rather than return the truncated
            // record.
            try {
                stream.readChangeLog();
                ADD_FAILURE() << "a truncated record was accepted";
            } catch (const IOException &e) {
                EXPECT_EQ("Data decoding error: corrupt data detected\n", e.getMessage());
            }
            // The failed read leaves the last change log at record 1.
            ASSERT_NE(nullptr, stream.getLastChangeLog());
            EXPECT_EQ(1u, stream.getLastChangeLog()->stateNum());
            EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), valuesOf(*stream.getLastChangeLog()));
            // The stream moved past the bad chunk; the next record is intact.
            const auto *next = stream.readChangeLog();
            ASSERT_NE(nullptr, next);
            EXPECT_EQ(3u, next->stateNum());

            // Read into a caller's buffer the record is validated just the same.
            stream.rewind();
            std::vector<char> buffer;
            // 45 = 20 + 1 + 8 + two values for record 1. The truncated chunk throws, then 37 = 20
            // + 1 + 8 + one value for record 3.
            EXPECT_EQ(45u, stream.readChunk(buffer));
            EXPECT_THROW(stream.readChunk(buffer), IOException);
            EXPECT_EQ(37u, stream.readChunk(buffer));
            EXPECT_EQ(3u, stream.getLastChangeLog()->stateNum());
            // The last change log is kept apart from the caller's buffer.
            EXPECT_NE(static_cast<const void *>(buffer.data()), static_cast<const void *>(stream.getLastChangeLog()));
        }

        TEST_F(ChangeLogStreamTest, WriterKeepsCopiesAndWritesThemInOrder)
        {
            auto first = build<o_dram_change_log>(ChangeLogData({10, 20}), 5);
            auto second = build<o_dram_change_log>(ChangeLogData(), 6);
            CFile file(m_path, AccessType::read_write);
            DRAM_ChangeLogStream stream(file, BEGIN, 64);
            // The writer queues records until flush: pending counts them and drops to 0 after
            // flush.
            DRAM_ChangeLogStream::Writer writer(stream);
            writer.append(first.record());
            writer.append(second.record());
            // Copies: the originals may go.
            first.bytes.assign(first.bytes.size(), std::byte(0xEE));
            EXPECT_EQ(2u, writer.pending());
            writer.flush();
            EXPECT_EQ(0u, writer.pending());
            // Flush writes in append order, so the last record written is state 6.
            EXPECT_EQ(6u, stream.getLastChangeLog()->stateNum());
            stream.close();

            CFile reader_file(m_path, AccessType::read_only);
            DRAM_ChangeLogStream reader(reader_file, BEGIN, 64, {}, AccessType::read_only);
            const auto *record = reader.readChangeLog();
            ASSERT_NE(nullptr, record);
            EXPECT_EQ(5u, record->stateNum());
            EXPECT_EQ((std::vector<std::uint64_t>{10, 20}), valuesOf(*record));
            record = reader.readChangeLog();
            ASSERT_NE(nullptr, record);
            EXPECT_EQ(6u, record->stateNum());
            // The empty record round-trips with count 0.
            EXPECT_EQ(0u, record->count());
            EXPECT_EQ(nullptr, reader.readChangeLog());
        }

        TEST_F(ChangeLogStreamTest, ReaderRewindReplaysWithoutReadingTheFile)
        {
            {
                CFile file(m_path, AccessType::read_write);
                DP_ChangeLogStream stream(file, BEGIN, 64);
                for (std::uint32_t state = 1; state <= 3; ++state) {
                    stream.appendChangeLog(ChangeLogData::fromPages({state, state + 100}), state, 0);
                }
                stream.close();
            }
            CFile file(m_path, AccessType::read_only);
            DP_ChangeLogStream stream(file, BEGIN, 64, {}, AccessType::read_only);
            // The reader keeps each record it reads, so earlier pointers stay valid and rewind
            // replays them.
            ChangeLogReader<o_dp_change_log> reader(stream);
            const auto *one = reader.next();
            const auto *two = reader.next();
            ASSERT_TRUE(one && two);
            EXPECT_EQ(1u, one->stateNum());
            EXPECT_EQ(2u, two->stateNum());

            // Bytes read from the file so far: rewinding and replaying the first two records must
            // not add to this.
            auto bytes_read = file.getIOBytes().first;
            reader.rewind();
            EXPECT_EQ(one, reader.next());
            EXPECT_EQ(two, reader.next());
            EXPECT_EQ(bytes_read, file.getIOBytes().first);
            EXPECT_EQ((std::vector<std::uint64_t>{1, 101}), valuesOf(*one));

            const auto *three = reader.next();
            ASSERT_NE(nullptr, three);
            EXPECT_EQ(3u, three->stateNum());
            // The third record had not been read yet, so it comes from the file.
            EXPECT_GT(file.getIOBytes().first, bytes_read);
            EXPECT_EQ(nullptr, reader.next());
            // size counts the records kept, 3 here.
            EXPECT_EQ(3u, reader.size());
            // Records kept earlier are untouched by later reads.
            EXPECT_EQ(1u, one->stateNum());
        }

    }
}
