// Failures of the data file and the storage that the other tests do not reach:
// misuse of a block stream, failing seeks, writes and directory syncs under a
// file, operations on a closed file, and a storage whose logs disagree (built
// byte for byte from the blocks of an earlier state). Each says what went wrong
// in its own words and leaves what was there as it was.
#include "core/storage/BDevStorage.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;
        // Streams begin at this offset, and each file under a stream is created with exactly this
        // many zero bytes, so the stream's region starts at the end of the file.
        constexpr std::uint64_t BEGIN = 4096;
        // Page size for the storages built below; each committed state writes exactly one page of
        // this size.
        constexpr std::uint32_t P = 4096;
        // Passed as the third argument of BDevStorage::create in every storage these tests build.
        constexpr std::uint32_t HINT = 16128;

        // Deterministic bytes from a seed, so a test can build the same content again to compare,
        // as the closed-file test does with pattern(4, 64). The seed is mixed into a 64-bit state
        // once; then each byte takes the top 8 bits of that state after one more linear
        // congruential step.
        Bytes pattern(std::uint64_t seed, std::size_t size)
        {
            Bytes result(size);
            std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
            for (auto &c : result) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                c = static_cast<char>(x >> 56);
            }
            return result;
        }

        // Reads through a fresh read-only handle of its own, so it sees what other handles have
        // written to the file rather than anything a stream still holds.
        Bytes readAt(const std::string &path, std::uint64_t offset, std::size_t size)
        {
            CFile file(path, AccessType::read_only);
            Bytes bytes(size);
            file.read(offset, size, bytes.data());
            return bytes;
        }

        // Overwrites bytes through a separate handle, behind the back of any storage or stream;
        // the tests use it to put back saved log blocks and to restore changed bytes.
        void writeAt(const std::string &path, std::uint64_t offset, const Bytes &bytes)
        {
            CFile file(path, AccessType::read_write);
            file.write(offset, bytes.size(), bytes.data());
            file.close();
        }

        // ---- block streams ----

        class StreamMisuseTest : public test::TempDirTest
        {
        protected:
            // The file is created only when the base fixture set up its directory without a fatal
            // failure.
            void SetUp() override
            {
                TempDirTest::SetUp();
                if (!HasFatalFailure()) {
                    CFile::create(m_path, Bytes(BEGIN, 0));
                }
            }
        };

        // Each misuse is refused with its own text; a writer refused in the middle of
        // its work finishes it afterwards and nothing it wrote is lost.
        TEST_F(StreamMisuseTest, MisuseOfABlockStreamIsRefusedInItsOwnWords)
        {
            // One refusal to check: the exact expected message, and an action run on a writer that
            // already holds a finished 300-byte chunk.
            struct Case
            {
                const char *message;
                std::function<void(BlockIOStream &writer)> misuse;
            };
            const std::vector<Case> cases{
                {"BlockIOStream::refresh only allowed for read-only streams\n",
                 [](BlockIOStream &writer) { writer.refresh(); }},
                {"BlockIOStream::truncate: chunk is not finished\n",
                 [](BlockIOStream &writer) {
                     // Opens a 10-byte chunk and fills only 4 bytes of it, so the truncate below
                     // meets an unfinished chunk.
                     writer.addChunk(10);
                     writer.appendToChunk("abcd", 4);
                     try {
                         writer.truncate();
                     } catch (...) {
                         // Completes the chunk (4 + 6 = 10 bytes) and then rethrows, so messageOf
                         // still sees the refusal while the reader later finds "abcdefghij".
                         writer.appendToChunk("efghij", 6);
                         throw;
                     }
                 }},
                {"BlockIOStream::readChunk() operation not supported\n",
                 [](BlockIOStream &writer) { writer.readChunk(); }},
                {"BlockIOStream::prepareChunk: invalid chunk size\n",
                 [](BlockIOStream &) {
                     std::vector<char> image(3, 'x');
                     try {
                         // 1 << 32 is one more than the largest 32-bit value, so this chunk size
                         // is refused.
                         BlockIOStream::prepareChunk(image, std::uint64_t(1) << 32);
                     } catch (...) {
                         // Refused before the image was touched.
                         EXPECT_EQ(std::vector<char>(3, 'x'), image);
                         throw;
                     }
                 }},
            };
            // The file is created again for each case, so every case starts from an empty stream
            // region.
            for (const Case &c : cases) {
                SCOPED_TRACE(c.message);
                CFile::remove(m_path);
                CFile::create(m_path, Bytes(BEGIN, 0));
                const Bytes first = pattern(1, 300);
                {
                    CFile file(m_path, AccessType::read_write);
                    // Block size 256 with checksums; the last argument is the checksum flag, as
                    // the next test's pairs show.
                    BlockIOStream writer(file, BEGIN, 256, {}, AccessType::read_write, true);
                    writer.addChunk(static_cast<std::uint32_t>(first.size()));
                    writer.appendToChunk(first.data(), first.size());
                    // The misuse runs after the first chunk is finished; closing the writer
                    // afterwards shows that the stream stays usable after a refusal.
                    EXPECT_EQ(c.message, test::messageOf<InternalException>([&] { c.misuse(writer); }));
                    writer.close();
                    file.close();
                }
                CFile file(m_path, AccessType::read_only);
                BlockIOStream reader(file, BEGIN, 256, {}, AccessType::read_only, true);
                std::vector<char> chunk;
                // readChunk returns the chunk's length, and the buffer may be longer than that, so
                // it is cut to the length before comparing.
                ASSERT_EQ(first.size(), reader.readChunk(chunk));
                chunk.resize(first.size());
                EXPECT_EQ(first, chunk);
                // The next chunk is the truncate case's 10-byte chunk; in every other case the
                // read returns 0, which means the stream ends after the first chunk.
                const std::uint32_t length = reader.readChunk(chunk);
                if (std::string(c.message).find("truncate") != std::string::npos) {
                    // The chunk the refused truncate found open was finished and kept.
                    ASSERT_EQ(10u, length);
                    EXPECT_EQ("abcdefghij", std::string(chunk.data(), 10));
                } else {
                    EXPECT_EQ(0u, length);
                }
            }
        }

        // A read-only stream over BEGIN zero bytes, used only to check the constructor limits and
        // truncate.
        TEST_F(StreamMisuseTest, ReadOnlyStreamsAndTooSmallBlocksAreRefused)
        {
            CFile file(m_path, AccessType::read_only);
            // (block size, checksums): one payload word is the least a block can carry.
            for (const auto &[size, checksums] : {std::pair<std::uint32_t, bool>{16, true}, {8, false}, {8, true}}) {
                SCOPED_TRACE(size);
                EXPECT_EQ("BlockIOStream block size too small: " + std::to_string(size) + "\n",
                          test::messageOf<InternalException>(
                              [&] { BlockIOStream(file, BEGIN, size, {}, AccessType::read_only, checksums); }));
            }
            EXPECT_NO_THROW(BlockIOStream(file, BEGIN, 24, {}, AccessType::read_only, true));
            EXPECT_NO_THROW(BlockIOStream(file, BEGIN, 16, {}, AccessType::read_only, false));

            // Truncate is refused by access type alone, before any chunk state matters.
            BlockIOStream reader(file, BEGIN, 256, {}, AccessType::read_only, true);
            EXPECT_EQ("BlockIOStream unable to truncate a read-only stream\n",
                      test::messageOf<InternalException>([&] { reader.truncate(); }));
        }

        // ---- the data file ----

        // Real files under a stdio handle whose seeks, writes or directory syncs can be
        // made to fail with EIO, as a failing disk would.
        class FailingFileSystem final : public FileSystemIO
        {
        public:
            // Each flag is read on every cookie call, so a test sets it after opening a file to
            // make only the later operations fail; atomic because the test body switches flags
            // that the callbacks read.
            std::atomic<bool> m_fail_seek{false};
            std::atomic<bool> m_fail_write{false};
            std::atomic<bool> m_fail_directory_sync{false};

            // Installs itself as the FileSystemIO for everything opened while it lives and clears
            // that on destruction. Each CFile opened through it must be destroyed first, because
            // its cookie points back here; that is why the tests declare fs before file.
            FailingFileSystem() { setFileSystemIO(this); }
            ~FailingFileSystem() override { setFileSystemIO(nullptr); }

            // Turns a stdio mode into open flags: 'a' opens read-write with create and append, '+'
            // opens read-write without create, and anything else opens read-only.
            std::FILE *open(const std::string &path, const char *mode) override
            {
                const std::string m = mode;
                int flags = O_RDONLY;
                if (m.find('a') != std::string::npos) {
                    flags = O_RDWR | O_CREAT | O_APPEND;
                } else if (m.find('+') != std::string::npos) {
                    flags = O_RDWR;
                }
                const int fd = ::open(path.c_str(), flags, 0644);
                if (fd < 0) {
                    return nullptr;
                }
                // The FILE owns the cookie: Cookie::close frees it when the handle is closed, and
                // it is freed here only when fopencookie fails.
                auto *cookie = new Cookie{fd, this};
                const cookie_io_functions_t functions{&Cookie::read, &Cookie::write, &Cookie::seek, &Cookie::close};
                std::FILE *file = fopencookie(cookie, mode, functions);
                if (!file) {
                    ::close(fd);
                    delete cookie;
                    return nullptr;
                }
                // Every write reaches the cookie at once, so its failure shows at the write.
                std::setvbuf(file, nullptr, _IONBF, 0);
                return file;
            }
            // Syncing a file always succeeds here; only the directory sync can be made to fail.
            int sync(std::FILE *) override { return 0; }
            int syncDirectory(const std::string &) override
            {
                if (m_fail_directory_sync) {
                    errno = EIO;
                    return -1;
                }
                return 0;
            }

        private:
            // Pairs a descriptor with its file system, so each static callback can check the
            // failure flags.
            struct Cookie
            {
                int fd;
                FailingFileSystem *fs;

                // Reads pass straight through; no test makes them fail.
                static ssize_t read(void *c, char *buffer, size_t size)
                {
                    return ::read(static_cast<Cookie *>(c)->fd, buffer, size);
                }
                static ssize_t write(void *c, const char *buffer, size_t size)
                {
                    auto *cookie = static_cast<Cookie *>(c);
                    if (cookie->fs->m_fail_write) {
                        errno = EIO;
                        return -1;
                    }
                    return ::write(cookie->fd, buffer, size);
                }
                // Follows the fopencookie contract: on success the new position goes back through
                // *offset and the call returns 0. A failing lseek64 returns -1 with its own errno.
                static int seek(void *c, off64_t *offset, int whence)
                {
                    auto *cookie = static_cast<Cookie *>(c);
                    if (cookie->fs->m_fail_seek) {
                        errno = EIO;
                        return -1;
                    }
                    const off64_t at = ::lseek64(cookie->fd, *offset, whence);
                    if (at < 0) {
                        return -1;
                    }
                    *offset = at;
                    return 0;
                }
                static int close(void *c)
                {
                    auto *cookie = static_cast<Cookie *>(c);
                    const int rc = ::close(cookie->fd);
                    delete cookie;
                    return rc;
                }
            };
        };

        // Adds nothing to the base fixture; the tests use its m_path and m_dir.
        class FileFailureTest : public test::TempDirTest
        {
        };

        // Each failure of the platform under a data file is reported with its own text,
        // and a refused read or write leaves the file and its size as they were.
        TEST_F(FileFailureTest, FailuresUnderTheFileAreReportedInTheirOwnWords)
        {
            // 200 bytes, so the write at 300 in the cases below lies past the end of the file.
            const Bytes initial = pattern(3, 200);
            CFile::create(m_path, initial);
            // The platform's text for EIO, which the expected messages include after "error code".
            const std::string eio = std::strerror(EIO);
            struct Case
            {
                const char *name;
                std::string message;
                std::function<void(FailingFileSystem &, CFile &)> failing;
            };
            const std::vector<Case> cases{
                {"write, failing seek", "CFile::write: fseek failed with error code " + eio + "\n",
                 [](FailingFileSystem &fs, CFile &file) {
                     fs.m_fail_seek = true;
                     file.write(100, 4, "abcd");
                 }},
                {"read, failing seek", "CFile::write: fseek failed with error code " + eio + "\n",
                 [](FailingFileSystem &fs, CFile &file) {
                     char buffer[4];
                     fs.m_fail_seek = true;
                     file.read(50, 4, buffer);
                 }},
                {"write, failing write", "CFile::write: fwrite failed\n",
                 [](FailingFileSystem &fs, CFile &file) {
                     fs.m_fail_write = true;
                     file.write(300, 4, "abcd");
                 }},
            };
            // Each case gets its own FailingFileSystem, so the flags start cleared for the next
            // case.
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                {
                    FailingFileSystem fs;
                    CFile file(m_path, AccessType::read_write);
                    EXPECT_EQ(c.message, test::messageOf<IOException>([&] { c.failing(fs, file); }));
                    // The size must stay 200 even after the refused write at offset 300, which
                    // would otherwise have grown the file.
                    EXPECT_EQ(initial.size(), file.size());
                    // Flags are cleared on the same handle, so the write that follows shows the
                    // handle recovers without being reopened.
                    fs.m_fail_seek = false;
                    fs.m_fail_write = false;
                    // The file works on once the platform does.
                    file.write(10, 2, "zz");
                    file.close();
                }
                // The case's effect on disk is exactly the two recovery bytes at 10 and 11;
                // nothing from the refused operation.
                Bytes expected = initial;
                expected[10] = 'z';
                expected[11] = 'z';
                EXPECT_EQ(expected, readAt(m_path, 0, initial.size()));
                // Puts the original two bytes back, so the next case, and the final check of the
                // test, start from the initial contents.
                writeAt(m_path, 10, Bytes(initial.begin() + 10, initial.begin() + 12));
            }

            // Opening measures the file: a seek that fails there fails the open.
            {
                FailingFileSystem fs;
                // The flag is set before the CFile exists, so the seek that measures the size
                // during the constructor fails.
                fs.m_fail_seek = true;
                EXPECT_EQ("CFile::getFileSize: fseek failed\n",
                          test::messageOf<IOException>([&] { CFile(m_path, AccessType::read_only); }));
            }
            {
                FailingFileSystem fs;
                fs.m_fail_directory_sync = true;
                EXPECT_EQ("CFile: failed to sync directory " + m_dir + ": " + eio + "\n",
                          test::messageOf<IOException>([&] { CFile::syncDirectoryOf(m_path); }));
            }
            // None of the refused operations, nor the failed open, left any change in the file.
            EXPECT_EQ(initial, readAt(m_path, 0, initial.size()));
        }

        // Reading, writing and syncing a closed handle are each refused with the file's path, and
        // the contents stay as created.
        TEST_F(FileFailureTest, ClosedFilesAndMissingDirectoriesAreRefused)
        {
            CFile::create(m_path, pattern(4, 64));
            CFile file(m_path, AccessType::read_write);
            file.close();
            char buffer[4] = {};
            EXPECT_EQ("CFile::read: file is closed: " + m_path + "\n",
                      test::messageOf<InternalException>([&] { file.read(0, 4, buffer); }));
            EXPECT_EQ("CFile::write: file is closed: " + m_path + "\n",
                      test::messageOf<InternalException>([&] { file.write(0, 4, "abcd"); }));
            EXPECT_EQ("CFile::fsync: file is closed: " + m_path + "\n",
                      test::messageOf<InternalException>([&] { file.fsync(); }));
            EXPECT_EQ(pattern(4, 64), readAt(m_path, 0, 64));

            // The parent directory does not exist, so create must fail and leave no file behind.
            const std::string nowhere = m_dir + "/missing/data.vln";
            EXPECT_EQ("Unable to create file: " + nowhere + "\n",
                      test::messageOf<IOException>([&] { CFile::create(nowhere, Bytes(8, 1)); }));
            EXPECT_FALSE(CFile::exists(nowhere));
        }

        // ---- storages whose logs disagree ----

        // A data file with `states` committed states of one page each; the bytes of the
        // page change log's first block as they were after state `keep` (the log's
        // records of those states all lie in that block).
        class InconsistentLogsTest : public test::TempDirTest
        {
        protected:
            // Filled from the writer after create; holds the log offsets and the block size that
            // the raw block reads and writes below use.
            o_prefix_config m_config{};
            // The page change log's first block as it was right after the commit of state `keep`.
            Bytes m_dp_block_at_keep;

            // Commits state `state` as one page of pattern(state) at offset state * P, tagged with
            // that state number; the flush must succeed, so each call adds exactly one committed
            // state.
            void commit(BDevStorage &writer, std::uint32_t state)
            {
                const Bytes page = pattern(state, P);
                writer.write(std::uint64_t(state) * P, state, P, page.data());
                ASSERT_TRUE(writer.flush());
            }

            std::uint64_t dpBlock() const { return std::uint64_t(m_config.m_dp_changelog_offset); }

            // The snapshot is taken inside the loop, right after the commit of `keep`, so it holds
            // the log's records up to that state and none after it.
            void build(std::uint32_t states, std::uint32_t keep)
            {
                BDevStorage::create(m_path, P, HINT, std::nullopt);
                BDevStorage writer(m_path, AccessType::read_write);
                m_config = writer.getConfig();
                for (std::uint32_t state = 1; state <= states; ++state) {
                    commit(writer, state);
                    if (state == keep) {
                        m_dp_block_at_keep = readAt(m_path, dpBlock(), m_config.m_block_size);
                    }
                }
                writer.close();
            }

            // The page change log goes back to how it was after state `keep`: its later
            // records are gone, while the DRAM change log still names the later states.
            void restoreOldPageLog() { writeAt(m_path, dpBlock(), m_dp_block_at_keep); }
        };

        TEST_F(InconsistentLogsTest, OpeningAFileWhosePageLogEndsEarlyFails)
        {
            // Three states with the page log taken back to state 2, so the DRAM log's 3 exceeds
            // it; the open is refused the same way for readers and writers.
            build(3, 2);
            restoreOldPageLog();
            for (AccessType access : {AccessType::read_only, AccessType::read_write}) {
                SCOPED_TRACE(int(access));
                EXPECT_EQ("Inconsistent state: DRAM state number 3 exceeds DP changelog state number 2\n",
                          test::messageOf<IOException>([&] { BDevStorage(m_path, access); }));
            }
        }

        TEST_F(InconsistentLogsTest, ReaderRefreshingOverAPageLogThatEndsEarlyStaysAtItsState)
        {
            BDevStorage::create(m_path, P, HINT, std::nullopt);
            // A unique_ptr, so the writer can be destroyed before the old block is written back
            // and nothing it holds reaches the file afterwards.
            auto writer = std::make_unique<BDevStorage>(m_path, AccessType::read_write);
            m_config = writer->getConfig();
            commit(*writer, 1);
            commit(*writer, 2);
            // Snapshot after state 2, and before the reader opens, so the reader starts at the
            // state the page log will later fall back to.
            m_dp_block_at_keep = readAt(m_path, dpBlock(), m_config.m_block_size);
            BDevStorage reader(m_path, AccessType::read_only);
            ASSERT_EQ(2u, reader.getMaxStateNum());
            // State 3 is committed only after the reader has opened, so the reader has something
            // new to refresh to.
            commit(*writer, 3);
            writer->close();
            writer.reset();
            restoreOldPageLog();

            // beginRefresh reports a change because the DRAM log now names state 3.
            ASSERT_TRUE(reader.beginRefresh());
            std::vector<std::uint32_t> states;
            // A refresh that meets damage fails as a whole and quietly: the reader reports
            // no page of the state it could not read and may try again later.
            EXPECT_EQ(0u, reader.completeRefresh([&](std::uint64_t, std::uint32_t state) { states.push_back(state); }));
            EXPECT_TRUE(states.empty());
            // The reader stays at the state it had.
            EXPECT_EQ(2u, reader.getMaxStateNum());
        }

        TEST_F(InconsistentLogsTest, DRAMRecordWithoutItsStateFailsTheRefresh)
        {
            // Five states and a snapshot of the current block; only the DRAM log is changed below.
            build(5, 5);
            BDevStorage reader(m_path, AccessType::read_only);
            ASSERT_EQ(5u, reader.getMaxStateNum());
            {
                // A DRAM change-log record of state 6 whose DRAM pages never made it.
                CFile file(m_path, AccessType::read_write);
                const std::uint64_t end = file.size();
                // The size callback returns the size measured before the append, not the live size
                // as in the next test.
                DRAM_ChangeLogStream log(file, std::uint64_t(m_config.m_dram_changelog_offset), m_config.m_block_size,
                                         [end] { return end; });
                // Reads every existing record first, so the append lands after the last one.
                while (log.readChangeLog()) {
                }
                // A record for state 6 with empty change data; no pages of state 6 are written.
                log.appendChangeLog(ChangeLogData(), 6);
                log.flush(true);
                file.close();
            }
            ASSERT_TRUE(reader.beginRefresh());
            EXPECT_EQ("Inconsistent state: DRAM changelog state number 6 does not match max known state number 5\n",
                      test::messageOf<InternalException>([&] { reader.completeRefresh({}); }));
        }

        TEST_F(InconsistentLogsTest, PageLogRunningAheadOfTheDRAMLogFailsTheRefresh)
        {
            build(5, 5);
            BDevStorage reader(m_path, AccessType::read_only);
            ASSERT_EQ(5u, reader.getMaxStateNum());
            {
                // The page change log names state 7 while the DRAM change log reaches 6.
                CFile file(m_path, AccessType::read_write);
                const std::uint64_t end = file.size();
                // A page log stream on the same file, whose size callback returns the size
                // measured at open.
                DP_ChangeLogStream pages(file, dpBlock(), m_config.m_block_size, [end] { return end; });
                std::uint64_t end_page = 0;
                // Remembers where the last record's storage pages end, so the new record continues
                // from there.
                while (const auto *record = pages.readChangeLog()) {
                    end_page = record->endStoragePage();
                }
                // Names page 9 under state 7, one state past the 6 that the DRAM log will reach
                // below.
                pages.appendChangeLog(ChangeLogData::fromPages({9}), 7, end_page);
                pages.flush(true);
                DRAM_ChangeLogStream dram(file, std::uint64_t(m_config.m_dram_changelog_offset), m_config.m_block_size,
                                          [&file] { return file.size(); });
                while (dram.readChangeLog()) {
                }
                dram.appendChangeLog(ChangeLogData(), 6);
                dram.flush(true);
                file.close();
            }
            ASSERT_TRUE(reader.beginRefresh());
            std::vector<std::uint64_t> pages;
            // No page reaches the callback, and the reader stays at state 5: a refused refresh
            // leaves its state as it was.
            EXPECT_EQ("Inconsistent state: DP changelog state number 7 exceeds max known state number 6\n",
                      test::messageOf<InternalException>([&] {
                          reader.completeRefresh([&](std::uint64_t page, std::uint32_t) { pages.push_back(page); });
                      }));
            EXPECT_TRUE(pages.empty());
            EXPECT_EQ(5u, reader.getMaxStateNum());
        }

        TEST_F(InconsistentLogsTest, CopyOfASourceWithoutPageLogRecordsFails)
        {
            build(3, 3);
            // The page change log's first block, zeroed: a log without records.
            writeAt(m_path, dpBlock(), Bytes(m_config.m_block_size, 0));
            const std::string copy = m_dir + "/copy.vln";
            // Opened read-only with the NO_LOAD option.
            BDevStorage source(m_path, AccessType::read_only, LockFlags(), std::nullopt, BaseStorage::NO_LOAD);
            // The fourth argument of create is two blocks' worth of bytes here; the test sets no
            // other property of the copy.
            BDevStorage::create(copy, P, HINT, 2 * std::uint64_t(m_config.m_block_size));
            BDevStorage destination(copy, AccessType::read_write);
            EXPECT_EQ("BDevStorage::copyTo: failed to copy DP changelog\n",
                      test::messageOf<IOException>([&] { source.copyTo(destination); }));
        }
    }
}
