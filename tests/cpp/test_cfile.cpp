/*
 * Exercises CFile, the file wrapper used by storage, whose failures surface as IOException
 * carrying the message and function name. It covers creating, opening, removing and checking
 * files, and positioned reads and writes with counters of bytes and of seeks. It also covers
 * errors from flush, fsync and close, refresh after another process writes, the modification time,
 * and the writer lock kept in a ".lock" file beside the data. Helpers capture a thrown exception,
 * count open descriptors, and run code in a forked child; TempDirTest supplies m_dir and m_path.
 */
#include "core/storage/CFile.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/LockProbe.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        using test::LockProbe;

        // Copies the characters without a terminating zero, so a text of n characters gives
        // exactly n initial bytes.
        std::vector<char> bytes(const std::string &text) { return {text.begin(), text.end()}; }

        // Returns a copy of the first exception of type E that the action throws, or nullopt if it
        // throws none; other exception types propagate.
        template <typename E> std::optional<E> failureOf(const std::function<void()> &action)
        {
            try {
                action();
            } catch (const E &e) {
                return e;
            }
            return std::nullopt;
        }

        std::size_t openDescriptors()
        {
            std::size_t count = 0;
            // Counts the entries of /proc/self/fd; any descriptor the iteration opens appears in
            // every count alike, so only differences between counts matter.
            for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                ++count;
            }
            return count;
        }

        // Runs `body` in a child process that never touches the interpreter; returns its exit status.
        int inChild(const std::function<void()> &body)
        {
            // The child leaves through _exit so no exit handlers or inherited stream buffers run.
            // An exception gives status 99; the raw wait status is returned for the WIF* macros.
            pid_t pid = fork();
            if (pid == 0) {
                try {
                    body();
                } catch (...) {
                    _exit(99);
                }
                _exit(0);
            }
            int status = -1;
            waitpid(pid, &status, 0);
            return status;
        }

        class CFileTest : public test::TempDirTest
        {
        protected:

            // Sizes the buffer first so the read fills exactly size bytes at offset.
            std::string readAll(CFile &file, std::uint64_t offset, std::uint64_t size)
            {
                std::string result(size, '\0');
                file.read(offset, size, result.data());
                return result;
            }
        };

        TEST_F(CFileTest, OpeningAMissingFileFailsInEitherMode)
        {
            for (auto access : {AccessType::read_only, AccessType::read_write}) {
                auto failure = failureOf<IOException>([&] { CFile file(m_path, access); });
                ASSERT_TRUE(failure);
                EXPECT_EQ("Unable to open file: " + m_path + "\n", failure->getMessage());
                EXPECT_EQ("vln::openFile", failure->getFunction());
                // Opening never creates the file.
                EXPECT_FALSE(CFile::exists(m_path));
            }
        }

        TEST_F(CFileTest, CreateWritesExactlyTheInitialBytesOnce)
        {
            // create refuses a non-empty existing file but takes over an empty one.
            CFile::create(m_path, bytes("header"));
            EXPECT_TRUE(CFile::exists(m_path));
            {
                CFile file(m_path, AccessType::read_only);
                EXPECT_EQ(6u, file.size());
                EXPECT_EQ("header", readAll(file, 0, 6));
            }
            auto failure = failureOf<IOException>([&] { CFile::create(m_path, bytes("other")); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("File already exists: " + m_path + "\n", failure->getMessage());
            EXPECT_EQ("vln::CFile::create", failure->getFunction());
            // The refused create left the content alone.
            EXPECT_EQ(6u, std::filesystem::file_size(m_path));

            // An existing empty file is taken over; an empty create makes an empty file.
            std::string empty = m_dir + "/empty";
            CFile::create(empty, {});
            EXPECT_EQ(0u, std::filesystem::file_size(empty));
            CFile::create(empty, bytes("abc"));
            EXPECT_EQ(3u, std::filesystem::file_size(empty));
        }

        TEST_F(CFileTest, CreateMakesMissingDirectoriesOnlyWhenAsked)
        {
            // The doubled slash is part of the path on purpose; create without its third argument
            // set fails because the directories do not exist.
            std::string nested = m_dir + "/a/b//c/data.vln";
            EXPECT_TRUE(failureOf<IOException>([&] { CFile::create(nested, bytes("x")); }));
            CFile::create(nested, bytes("x"), true);
            EXPECT_EQ(1u, std::filesystem::file_size(nested));
            // A parent that is a file cannot become a directory.
            EXPECT_THROW(CFile::create(nested + "/below", bytes("x"), true), std::filesystem::filesystem_error);
        }

        TEST_F(CFileTest, RemoveAndExists)
        {
            CFile::create(m_path, {});
            CFile::remove(m_path);
            EXPECT_FALSE(CFile::exists(m_path));
            auto failure = failureOf<IOException>([&] { CFile::remove(m_path); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("CFile::remove: unable to remove file " + m_path + "\n", failure->getMessage());
        }

        TEST_F(CFileTest, WritesPastTheEndGrowTheFileAndOnlySeeksAreCounted)
        {
            CFile::create(m_path, {});
            {
                CFile file(m_path, AccessType::read_write);
                // Trace: the stream sits at 0, so writing at 100 counts one random write (the pair
                // is reads, then writes). Writing at 110 follows on with no seek, while writing
                // back at 0 is the second. Bytes written are 10 + 10 + 4 = 24.
                file.write(100, 10, "0123456789");
                EXPECT_EQ(110u, file.size());
                EXPECT_EQ(std::make_pair(std::uint64_t(0), std::uint64_t(1)), file.getRandOps());
                file.write(110, 10, "abcdefghij");
                EXPECT_EQ(1u, file.getRandOps().second);
                EXPECT_EQ(120u, file.size());
                // Rewriting inside the file does not change its size.
                file.write(0, 4, "head");
                EXPECT_EQ(120u, file.size());
                EXPECT_EQ(2u, file.getRandOps().second);
                EXPECT_EQ(24u, file.getIOBytes().second);
            }
            CFile file(m_path, AccessType::read_only);
            EXPECT_EQ(120u, file.size());
            // The gap from 4 to 100 was never written and reads back as zeros.
            EXPECT_EQ("head" + std::string(96, '\0') + "0123456789abcdefghij", readAll(file, 0, 120));
        }

        TEST_F(CFileTest, ReadAfterWriteSeesTheBufferedBytes)
        {
            CFile::create(m_path, bytes(std::string(64, '.')));
            CFile file(m_path, AccessType::read_write);
            // Trace: the write at 8 seeks and leaves the position at 13. Reading at 8 is the one
            // random read, reading at 13 follows on, and writing at 16 follows that read. Bytes
            // are 5 + 3 + 5 read and 5 + 3 written.
            file.write(8, 5, "hello");
            EXPECT_EQ("hello", readAll(file, 8, 5));
            // Reading on from there is sequential; writing where the read ended needs no seek either.
            EXPECT_EQ("...", readAll(file, 13, 3));
            file.write(16, 3, "abc");
            EXPECT_EQ(std::make_pair(std::uint64_t(1), std::uint64_t(1)), file.getRandOps());
            EXPECT_EQ(".abc.", readAll(file, 15, 5));
            EXPECT_EQ(std::make_pair(std::uint64_t(13), std::uint64_t(8)), file.getIOBytes());
        }

        TEST_F(CFileTest, FailedReadLeavesPositionAndCountersAsTheyWere)
        {
            CFile::create(m_path, bytes("0123456789abcdef"));
            CFile file(m_path, AccessType::read_only);
            EXPECT_EQ("01234567", readAll(file, 0, 8));
            std::string buffer(100, '\0');
            // Only 8 bytes remain after offset 8, so a 100-byte read fails and adds nothing to the
            // byte counters.
            auto failure = failureOf<IOException>([&] { file.read(8, 100, buffer.data()); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("CFile::read: fread failed\n", failure->getMessage());
            EXPECT_EQ("vln::CFile::read", failure->getFunction());
            EXPECT_EQ(std::make_pair(std::uint64_t(8), std::uint64_t(0)), file.getIOBytes());
            // The short read moved the handle; the next sequential read must still land at 8.
            EXPECT_EQ("89abcdef", readAll(file, 8, 8));
            EXPECT_EQ(0u, file.getRandOps().first);
        }

        TEST_F(CFileTest, OffsetsBeyondFourGiB)
        {
            CFile::create(m_path, {});
            // Offsets of 5 GiB + 3 and 4 GiB + 7 need 64-bit positioning; the region before the
            // written bytes reads as zeros.
            const std::uint64_t far = (5ull << 30) + 3;
            {
                CFile file(m_path, AccessType::read_write);
                file.write(far, 8, "faraway!");
                EXPECT_EQ(far + 8, file.size());
                EXPECT_EQ("faraway!", readAll(file, far, 8));
            }
            CFile file(m_path, AccessType::read_only);
            EXPECT_EQ(far + 8, file.size());
            EXPECT_EQ("faraway!", readAll(file, far, 8));
            EXPECT_EQ(std::string(4, '\0'), readAll(file, (1ull << 32) + 7, 4));
            std::FILE *handle = std::fopen(m_path.c_str(), "rb");
            ASSERT_NE(nullptr, handle);
            // The ftello check shows getFileSize leaves the stream at the offset passed as its
            // second argument.
            EXPECT_EQ(far + 8, getFileSize(handle, 1ull << 32));
            EXPECT_EQ(off_t(1ull << 32), ftello(handle));
            std::fclose(handle);
        }

        TEST_F(CFileTest, FsyncRefusesReadOnlyFiles)
        {
            CFile::create(m_path, bytes("x"));
            // fsync on a read-only file fails with the errno in its message, while the same call
            // on a writer succeeds.
            CFile reader(m_path, AccessType::read_only);
            auto failure = failureOf<IOException>([&] { reader.fsync(); });
            ASSERT_TRUE(failure);
            EXPECT_TRUE(failure->getMessage().starts_with("Commit failed! errno=")) << failure->getMessage();
            EXPECT_EQ("vln::CFile::fsync", failure->getFunction());
            CFile writer(m_path, AccessType::read_write);
            writer.write(1, 1, "y");
            writer.fsync();
            EXPECT_EQ(2u, std::filesystem::file_size(m_path));
        }

        // Devices that refuse what a disk would do stand in for a failing disk.
        TEST(CFileFaultTest, FailuresOfTheDeviceAreReportedNotSwallowed)
        {
            {
                CFile full("/dev/full", AccessType::read_write);
                // /dev/full takes the write into the buffer; the failure appears only when the
                // bytes are pushed out.
                full.write(0, 10, "0123456789");
                auto failure = failureOf<IOException>([&] { full.flush(); });
                ASSERT_TRUE(failure);
                EXPECT_EQ("CFile::flush: failed to flush file /dev/full\n", failure->getMessage());
                EXPECT_TRUE(failureOf<IOException>([&] { full.fsync(); }));
            }
            {
                CFile full("/dev/full", AccessType::read_write);
                full.write(0, 10, "0123456789");
                // Without an explicit flush, close is where the buffered bytes fail, and it
                // reports that instead of dropping them.
                auto failure = failureOf<IOException>([&] { full.close(); });
                ASSERT_TRUE(failure);
                EXPECT_EQ("CFile::close: failed to close file /dev/full\n", failure->getMessage());
            }
            {
                // /dev/null takes writes but cannot be synced.
                CFile null("/dev/null", AccessType::read_write);
                null.write(0, 3, "abc");
                auto failure = failureOf<IOException>([&] { null.fsync(); });
                ASSERT_TRUE(failure);
                EXPECT_EQ("CFile::fsync: failed to sync file /dev/null\n", failure->getMessage());
            }
            // The initial bytes reach the device only when create closes it.
            auto failure = failureOf<IOException>([&] { CFile::create("/dev/full", bytes("abc")); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("File write failed: /dev/full\n", failure->getMessage());
        }

        TEST_F(CFileTest, RefreshSeesWhatAnotherProcessAppended)
        {
            CFile::create(m_path, bytes(std::string(64, 'a')));
            CFile reader(m_path, AccessType::read_only);
            EXPECT_EQ("aaaa", readAll(reader, 0, 4));
            // No other process has written yet, so refresh reports no change.
            EXPECT_FALSE(reader.refresh());

            int status = inChild([&] {
                CFile writer(m_path, AccessType::read_write);
                writer.write(64, 8, "appended");
                // The writer rewrites in place too, as stream tails are.
                writer.write(16, 4, "bbbb");
                writer.close();
            });
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(64u, reader.size());
            // refresh returns true once, when it sees the grown size of 72; a second call reports
            // nothing new.
            EXPECT_TRUE(reader.refresh());
            EXPECT_EQ(72u, reader.size());
            EXPECT_FALSE(reader.refresh());
            // Bytes read ahead before the refresh are not served after it.
            EXPECT_EQ("bbbb", readAll(reader, 16, 4));
            EXPECT_EQ("appended", readAll(reader, 64, 8));

            CFile writer(m_path, AccessType::read_write);
            writer.write(200, 1, "z");
            // A writer's own growth is not a change for refresh to report.
            EXPECT_FALSE(writer.refresh());
        }

        TEST_F(CFileTest, FlushHandsWritesToTheSystemAndNothingElseDoes)
        {
            CFile::create(m_path, {});
            int status = inChild([&] {
                CFile file(m_path, AccessType::read_write);
                file.write(0, 6, "kept. ");
                file.flush();
                // These 5 bytes are written but never flushed, so the kill loses them and the file
                // holds only the 6 flushed bytes.
                file.write(6, 5, "lost.");
                // A crash: whatever is still buffered in the process dies with it.
                raise(SIGKILL);
            });
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            CFile file(m_path, AccessType::read_only);
            EXPECT_EQ(6u, file.size());
            EXPECT_EQ("kept. ", readAll(file, 0, 6));
        }

        TEST_F(CFileTest, ModificationTimeFollowsTheFile)
        {
            CFile::create(m_path, bytes("x"));
            CFile file(m_path, AccessType::read_only);
            // The second entry sets the modification time; moving it by 1 s and 500000000 ns shows
            // up as a difference of 1500000000 ns.
            struct timespec times[2] = {{1000, 0}, {1700000000, 250}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, m_path.c_str(), times, 0));
            std::int64_t first = file.getLastModifiedTime();
            times[1] = {1700000001, 500000250};
            ASSERT_EQ(0, utimensat(AT_FDCWD, m_path.c_str(), times, 0));
            EXPECT_EQ(1'500'000'000, file.getLastModifiedTime() - first);
            // getLastModifiedTime counts nanoseconds on the file clock, so converting to the
            // system clock gives back the time that was set.
            auto as_system = std::chrono::file_clock::to_sys(
                std::chrono::file_clock::time_point(std::chrono::nanoseconds(file.getLastModifiedTime())));
            EXPECT_EQ(std::int64_t(1700000001'500000250),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(as_system.time_since_epoch()).count());
            CFile::remove(m_path);
            // Once the file is removed, the time cannot be read and the filesystem error
            // propagates.
            EXPECT_THROW(file.getLastModifiedTime(), std::filesystem::filesystem_error);
        }

        TEST_F(CFileTest, ReadWriteOpenHoldsTheWriterLockUntilClose)
        {
            CFile::create(m_path, {});
            const std::string lock_path = m_path + ".lock";
            {
                // A read-write open with lock flags takes the ".lock" file; close releases it, and
                // so does leaving scope.
                CFile file(m_path, AccessType::read_write, LockFlags());
                EXPECT_TRUE(file.isLocked());
                EXPECT_FALSE(LockProbe::canLock(lock_path));
                // Readers take no lock and are not kept out.
                CFile reader(m_path, AccessType::read_only, LockFlags());
                EXPECT_FALSE(reader.isLocked());
                file.close();
                EXPECT_TRUE(LockProbe::canLock(lock_path));
            }
            {
                CFile file(m_path, AccessType::read_write, LockFlags());
            }
            EXPECT_TRUE(LockProbe::canLock(lock_path));
            // A file opened right after creating it takes no lock at all.
            CFile unlocked(m_path, AccessType::read_write);
            EXPECT_FALSE(unlocked.isLocked());
            EXPECT_TRUE(LockProbe::canLock(lock_path));
        }

        TEST_F(CFileTest, SecondWriterIsRefusedAndKeepsNoDescriptor)
        {
            CFile::create(m_path, bytes("data"));
            LockProbe holder(m_path + ".lock");
            ASSERT_TRUE(holder.locked());
            auto before = openDescriptors();
            // The lock is held by the probe, so the open fails, and the descriptor count shows it
            // closed whatever it had opened.
            auto failure = failureOf<InternalException>([&] { CFile file(m_path, AccessType::read_write, LockFlags()); });
            ASSERT_TRUE(failure);
            EXPECT_EQ("Failed to aquire lock of: " + m_path + ".lock\n", failure->getMessage());
            EXPECT_EQ(before, openDescriptors());
            CFile reader(m_path, AccessType::read_only, LockFlags());
            EXPECT_EQ("data", readAll(reader, 0, 4));
            // Once the holder lets go, waiting for the lock gets it.
            holder.releaseAfter(0.2);
            // With these flags the open waits while the probe lets go after 0.2 seconds, and then
            // holds the lock.
            CFile writer(m_path, AccessType::read_write, LockFlags(true, 60, false, false));
            EXPECT_TRUE(writer.isLocked());
        }

        // Threads reading and writing their own records at random: every operation,
        // its seek included, must run whole, or bytes land at another thread's offset.
        TEST_F(CFileTest, ConcurrentReadsAndWritesMatchAPlainModel)
        {
            // 4 threads × 64 records × 48 bytes. Each thread owns disjoint records, so its model
            // slots need no locking, and a mismatch means a read or write ran at another thread's
            // position.
            constexpr int threads = 4, records = 64, record_size = 48, rounds = 400;
            CFile::create(m_path, std::vector<char>(threads * records * record_size, 0));
            CFile file(m_path, AccessType::read_write);
            std::vector<std::string> model(threads * records, std::string(record_size, '\0'));
            std::vector<std::thread> workers;
            std::vector<int> mismatches(threads, 0);
            for (int t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    std::mt19937 random(t + 1);
                    for (int round = 0; round < rounds; ++round) {
                        int slot = t * records + int(random() % records);
                        std::uint64_t offset = std::uint64_t(slot) * record_size;
                        if (random() % 2) {
                            std::string record(record_size, char('A' + random() % 26));
                            file.write(offset, record_size, record.data());
                            model[slot] = record;
                        } else {
                            std::string read(record_size, '\0');
                            file.read(offset, record_size, read.data());
                            mismatches[t] += read != model[slot];
                        }
                    }
                });
            }
            for (auto &worker : workers) {
                worker.join();
            }
            for (int t = 0; t < threads; ++t) {
                EXPECT_EQ(0, mismatches[t]) << "thread " << t;
            }
            file.close();
            // A fresh reader after close shows every record's last write reached the file.
            CFile reader(m_path, AccessType::read_only);
            for (std::size_t slot = 0; slot < model.size(); ++slot) {
                ASSERT_EQ(model[slot], readAll(reader, slot * record_size, record_size)) << "record " << slot;
            }
        }
    }
}
