/*
 * Exercises the page lock types over RecordingStorage, which records every full and diff write and
 * keeps page bytes per state. DP_Lock covers one page. WideLock covers whole pages plus a tail
 * that it hands to a residual page lock. BoundaryLock spans the end of one page and the start of
 * the next. LockTest wires a page list and a range list, both DirtyCache instances sharing one
 * meter, to the storage. Tests check diff bases, queueing once, refused diff flushes, atomic
 * sections, re-stamping, copy on write, propagate and absorb. Two randomized tests compare stored
 * versions with a model.
 */
#include "core/memory/BoundaryLock.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "core/memory/WideLock.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/RecordingStorage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        using test::RecordedWrite;
        using test::RecordingStorage;
        using Bytes = std::vector<std::uint8_t>;
        using Runs = std::vector<std::uint16_t>;

        constexpr std::uint32_t PAGE = 4096;
        const FlagSet<AccessOptions> READ_WRITE = AccessOptions::read | AccessOptions::write;
        const FlagSet<AccessOptions> WRITE = AccessOptions::write;
        const FlagSet<AccessOptions> CREATE = AccessOptions::write | AccessOptions::create;

        // Copies the lock's whole buffer, size() bytes starting at getBuffer().
        Bytes bytesOf(const ResourceLock &lock)
        {
            const auto *p = reinterpret_cast<const std::uint8_t *>(lock.getBuffer());
            return Bytes(p, p + lock.size());
        }

        // Bytes run seed, seed + 7, seed + 14 and so on, wrapping at 256, so different seeds give
        // different pages.
        Bytes pattern(std::size_t size, std::uint8_t seed)
        {
            Bytes bytes(size);
            for (std::size_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
            }
            return bytes;
        }

        // Writes through the lock as a handle would: bytes first, then the declared range.
        void writeAt(ResourceLock &lock, std::size_t offset, const Bytes &bytes)
        {
            std::memcpy(lock.getBuffer() + offset, bytes.data(), bytes.size());
            // The range is in absolute addresses with an exclusive end: offset 10 with 3 bytes
            // declares [address + 10, address + 13), which later shows up as the lock range {10,
            // 13}.
            lock.setDirtyRange(lock.getAddress() + offset, lock.getAddress() + offset + bytes.size());
        }

        // Counts the locks the cache lists; tests use it to see whether a lock was queued as
        // dirty.
        std::size_t listed(const DirtyCache &cache)
        {
            std::size_t n = 0;
            cache.forEach([&](const ResourceLock &) { ++n; });
            return n;
        }

        class LockTest : public ::testing::Test
        {
        protected:
            RecordingStorage storage{PAGE};
            std::atomic<std::int64_t> meter{0};
            // Both lists report into the same meter, so with only the page list in use the meter
            // equals its size.
            DirtyCache pages{&meter, PAGE};
            DirtyCache ranges{&meter, PAGE};
            StorageContext page_context{&pages, &storage};
            StorageContext range_context{&ranges, &storage};

            // A page lock at state `state` reading the version of state - 1.
            std::shared_ptr<DP_Lock> pageLock(std::uint64_t page, std::uint32_t state,
                                              FlagSet<AccessOptions> access = READ_WRITE,
                                              std::shared_ptr<ResourceLock> cow = nullptr)
            {
                // The argument after access is the read state, state - 1, and the one after it is
                // the lock's own state.
                return std::make_shared<DP_Lock>(page_context, page * PAGE, PAGE, access, state - 1, state,
                                                 std::move(cow));
            }
        };

        // ---- DP_Lock: creation ----

        TEST_F(LockTest, ReadingLockTakesStoredBytesAsDiffBase)
        {
            storage.putPage(3, 1, pattern(PAGE, 1));
            // Read state 1, own state 2: the stored page at state 1 fills the buffer and is kept
            // as the diff base.
            auto lock = std::make_shared<DP_Lock>(page_context, 3 * PAGE, PAGE, READ_WRITE, 1, 2, nullptr);
            EXPECT_EQ(2u, lock->getStateNum());
            EXPECT_EQ(pattern(PAGE, 1), bytesOf(*lock));
            ASSERT_TRUE(lock->hasCowData());
            EXPECT_EQ(0, std::memcmp(lock->getCowData(), lock->getBuffer(), PAGE));
            EXPECT_FALSE(lock->isDirty());
            // Reading alone neither marks the lock dirty nor lists it.
            EXPECT_EQ(0u, listed(pages));

            // The state number is the greater of the two.
            auto newer = std::make_shared<DP_Lock>(page_context, 3 * PAGE, PAGE, READ_WRITE, 5, 2, nullptr);
            EXPECT_EQ(5u, newer->getStateNum());
        }

        TEST_F(LockTest, DiffBaseDependsOnHowTheLockWasMade)
        {
            storage.putPage(0, 1, pattern(PAGE, 1));
            auto unread = pageLock(0, 2, WRITE);
            EXPECT_EQ(Bytes(PAGE, 0), bytesOf(*unread));
            // With write access only, nothing is read: no read calls, and a buffer of zeros.
            EXPECT_EQ(0u, storage.readCount());
            // Zeros that were never read are no base for a diff against the stored page.
            EXPECT_FALSE(unread->hasCowData());
            EXPECT_EQ(nullptr, unread->getCowData());

            auto created = pageLock(1, 2, CREATE);
            // A created page diffs against the shared zero page rather than against a copy of its
            // own.
            EXPECT_EQ(ResourceLock::zeroPage(), created->getCowData());

            auto read_only = pageLock(0, 2, AccessOptions::read | AccessOptions::read_only);
            EXPECT_EQ(pattern(PAGE, 1), bytesOf(*read_only));
            EXPECT_FALSE(read_only->hasCowData());
            // The read-only lock uses 160 + 4096 bytes and the unread write lock 160 + 8192,
            // although neither keeps a diff base.
            EXPECT_EQ(160u + PAGE, read_only->usedMem());
            EXPECT_EQ(160u + 2 * PAGE, unread->usedMem());
        }

        // ---- dirty marking ----

        TEST_F(LockTest, SetDirtyQueuesOnce)
        {
            auto lock = pageLock(0, 1);
            lock->setDirty();
            // Repeated setDirty calls and a declared range after them still list the lock only
            // once.
            lock->setDirty();
            writeAt(*lock, 5, {1, 2});
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(1u, listed(pages));
            // The list's size counts the lock's used memory: 160 + 2 * 4096 = 8352.
            EXPECT_EQ(static_cast<std::int64_t>(160 + 2 * PAGE), pages.getSize());
            EXPECT_EQ(pages.getSize(), meter.load());
        }

        TEST_F(LockTest, ConcurrentSetDirtyQueuesOnce)
        {
            for (int round = 0; round < 50; ++round) {
                // Each round uses a fresh list with no meter; four threads race to mark one lock,
                // and the list must hold it once.
                DirtyCache cache(nullptr, PAGE);
                auto lock = std::make_shared<DP_Lock>(StorageContext{&cache, &storage}, 0, PAGE, WRITE, 0, 1, nullptr);
                std::vector<std::thread> threads;
                for (int t = 0; t < 4; ++t) {
                    threads.emplace_back([&] { lock->setDirty(); });
                }
                for (auto &t : threads) {
                    t.join();
                }
                ASSERT_EQ(1u, listed(cache)) << "round " << round;
            }
        }

        TEST_F(LockTest, EmptyDirtyRangeChangesNothing)
        {
            auto lock = pageLock(0, 1);
            // begin equal to end declares nothing: no dirty flag, no range, no queueing.
            lock->setDirtyRange(100, 100);
            EXPECT_FALSE(lock->isDirty());
            EXPECT_TRUE(lock->getDirtyRanges().isEmpty());
            EXPECT_EQ(0u, listed(pages));
        }

        TEST_F(LockTest, FarRangeOverflowsAndForcesAFullWrite)
        {
            storage.putPage(2, 1, pattern(PAGE, 1));
            auto lock = pageLock(2, 2);
            lock->getBuffer()[7] = std::byte{0xFF};
            // 0xFFFF lies past the end of the 4096-byte page, so the range list overflows instead
            // of storing the range.
            lock->setDirtyRange(lock->getAddress() + 7, lock->getAddress() + 0xFFFF);
            EXPECT_TRUE(lock->isDirty());
            EXPECT_TRUE(lock->getDirtyRanges().isOverflow());
            EXPECT_EQ(1u, listed(pages));

            // An overflowed range list cannot give a diff, so the diff flush returns false, writes
            // nothing and leaves the lock dirty.
            EXPECT_FALSE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(0u, storage.writes().size());

            // A full flush writes the whole page at state 2 and clears both the dirty flag and the
            // ranges.
            EXPECT_TRUE(lock->flush());
            EXPECT_FALSE(lock->isDirty());
            EXPECT_TRUE(lock->getDirtyRanges().isEmpty());
            ASSERT_EQ(1u, storage.fullWriteCount());
            EXPECT_EQ(bytesOf(*lock), storage.pageAt(2, 2));
        }

        TEST_F(LockTest, RangesBelowTheAddressOverflowInsteadOfWrapping)
        {
            auto lock = pageLock(1, 1);
            // address - 1 would wrap to a huge offset, so the lock marks overflow instead.
            lock->setDirtyRange(lock->getAddress() - 1, lock->getAddress() + 1);
            EXPECT_TRUE(lock->getDirtyRanges().isOverflow());
        }

        // ---- DP_Lock: flush ----

        TEST_F(LockTest, UnchangedDataWritesNothing)
        {
            storage.putPage(0, 1, pattern(PAGE, 1));
            auto lock = pageLock(0, 2);
            lock->setDirty();
            // Marked dirty without any change, the diff against the base is empty, so the flush
            // succeeds without writing.
            EXPECT_TRUE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_FALSE(lock->isDirty());
            EXPECT_EQ(0u, storage.writes().size());
            // A clean lock has nothing to flush in either mode.
            EXPECT_TRUE(lock->flush());
            EXPECT_EQ(0u, storage.writes().size());
        }

        TEST_F(LockTest, SmallChangeIsWrittenAsADiff)
        {
            storage.putPage(4, 1, pattern(PAGE, 1));
            auto lock = pageLock(4, 2);
            // Declares bytes 10..12; the byte at 2000 is changed without a declared range.
            writeAt(*lock, 10, {0, 0, 0});
            lock->getBuffer()[2000] = std::byte{0x55}; // undeclared change, found by comparison
            lock->setDirty();
            EXPECT_TRUE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_FALSE(lock->isDirty());
            auto writes = storage.writes();
            ASSERT_EQ(1u, writes.size());
            EXPECT_EQ(RecordedWrite::Kind::diff, writes[0].kind);
            EXPECT_EQ(4u * PAGE, writes[0].address);
            EXPECT_EQ(2u, writes[0].state_num);
            EXPECT_EQ(32u, writes[0].max_diffs);
            // 1987 is 2000 - (10 + 3), the distance from the end of the declared run to the
            // undeclared byte.
            EXPECT_EQ((Runs{0, 10, 3, 1987, 1}), writes[0].diffs);
            EXPECT_EQ(bytesOf(*lock), storage.pageAt(4, 2));
            // The state-1 version is left as it was; the diff added a separate state-2 version.
            EXPECT_EQ(pattern(PAGE, 1), storage.pageAt(4, 1));
        }

        TEST_F(LockTest, DiffThatDoesNotPayIsRefusedUntilTheFullWrite)
        {
            storage.putPage(0, 1, Bytes(PAGE, 1));
            auto lock = pageLock(0, 2);
            // Every byte changes, so the diff flush refuses and only the full flush writes the
            // page.
            writeAt(*lock, 0, Bytes(PAGE, 2));
            EXPECT_FALSE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(0u, storage.writes().size());
            EXPECT_TRUE(lock->flush());
            EXPECT_EQ(Bytes(PAGE, 2), storage.pageAt(0, 2));
        }

        TEST_F(LockTest, StorageRefusingTheDiffLeavesTheLockDirty)
        {
            storage.putPage(0, 1, pattern(PAGE, 1));
            // From here on, the recording storage turns down every diff write it is given.
            storage.refuseDiffs(true);
            auto lock = pageLock(0, 2);
            writeAt(*lock, 0, {9});
            EXPECT_FALSE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(1u, storage.refusedDiffCount());
            // The spin bit was released on the way out.
            EXPECT_EQ(0, lock->getFlags() & ResourceLock::FLAG_SPIN);
        }

        TEST_F(LockTest, LockWithoutDiffBaseOnlyFlushesInFull)
        {
            auto lock = pageLock(0, 2, WRITE);
            writeAt(*lock, 0, {9});
            // Write-only and never read, the lock has no diff base, so only a full write can store
            // it.
            EXPECT_FALSE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_TRUE(lock->flush());
            EXPECT_EQ(1u, storage.fullWriteCount());
        }

        TEST_F(LockTest, CreatedPageDiffsAgainstZeros)
        {
            storage.putPage(0, 1, pattern(PAGE, 1)); // ignored: `create` says no version exists
            auto lock = pageLock(0, 2, CREATE);
            writeAt(*lock, 8, {1, 2, 3});
            EXPECT_TRUE(lock->flush(ResourceLock::FLUSH_DIFFS));
            auto writes = storage.writes();
            ASSERT_EQ(1u, writes.size());
            // The diff is taken against zeros, not against the pattern stored at state 1.
            EXPECT_EQ((Runs{0, 0, 0, 8, 3}), writes[0].diffs);
            EXPECT_EQ(bytesOf(*lock), storage.pageAt(0, 2));
        }

        TEST_F(LockTest, StorageFailureKeepsTheLockDirtyAndUnlocked)
        {
            auto lock = pageLock(0, 2, WRITE);
            writeAt(*lock, 0, {9});
            // The next write throws IOException. The lock must stay dirty and drop its spin bit,
            // so that the retry below succeeds.
            storage.failNextWrite();
            EXPECT_THROW(lock->flush(), IOException);
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(0, lock->getFlags() & ResourceLock::FLAG_SPIN);
            EXPECT_TRUE(lock->flush());
            EXPECT_FALSE(lock->isDirty());
        }

        TEST_F(LockTest, FullWriteThenRevertWithinTheStateIsNotLost)
        {
            storage.putPage(0, 1, pattern(PAGE, 1));
            auto lock = pageLock(0, 2);
            const Bytes original = bytesOf(*lock);
            writeAt(*lock, 100, {0xEE});
            EXPECT_TRUE(lock->flush()); // e.g. the recycler writing early
            // Written back through modify(): no declared range, so the diff is empty.
            lock->getBuffer()[100] = std::byte{original[100]};
            lock->setDirty();
            // The page now equals its diff base, but the storage holds the full write of this state.
            EXPECT_FALSE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_TRUE(lock->flush());
            // The second full write of state 2 stores the reverted byte, so storage ends with the
            // original page.
            EXPECT_EQ(original, storage.pageAt(0, 2));
        }

        TEST_F(LockTest, ConcurrentFlushesWriteOnce)
        {
            for (int round = 0; round < 20; ++round) {
                storage.clearRecords();
                auto lock = pageLock(round, 1, WRITE);
                writeAt(*lock, 0, {1});
                std::vector<std::thread> threads;
                std::atomic<int> ok{0};
                for (int t = 0; t < 4; ++t) {
                    // All four callers report success, but only one full write happens; the other
                    // callers return true without writing.
                    threads.emplace_back([&] { ok += lock->flush() ? 1 : 0; });
                }
                for (auto &t : threads) {
                    t.join();
                }
                EXPECT_EQ(4, ok.load());
                ASSERT_EQ(1u, storage.fullWriteCount()) << "round " << round;
            }
        }

        // ---- atomic sections ----

        TEST_F(LockTest, AtomicLockIsNeitherQueuedNorWrittenUntilEndAtomic)
        {
            auto lock = pageLock(0, 2, READ_WRITE | AccessOptions::atomic);
            writeAt(*lock, 0, {1});
            // An atomic lock is not listed when it becomes dirty.
            EXPECT_EQ(0u, listed(pages));
            // In an atomic section both flush modes return true, yet write nothing and keep the
            // lock dirty.
            EXPECT_TRUE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_TRUE(lock->flush());
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(0u, storage.writes().size());

            // endAtomic clears the atomic option and lists the lock because it is dirty.
            lock->endAtomic();
            EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::atomic]);
            EXPECT_EQ(1u, listed(pages));
            lock->endAtomic(); // not atomic any more: nothing happens
            EXPECT_EQ(1u, listed(pages));
            EXPECT_TRUE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_EQ(1u, storage.diffWriteCount());
        }

        TEST_F(LockTest, CleanAtomicLockIsNotQueuedByEndAtomic)
        {
            auto lock = pageLock(0, 2, READ_WRITE | AccessOptions::atomic);
            lock->endAtomic();
            EXPECT_EQ(0u, listed(pages));
        }

        // ---- re-stamping and copy on write ----

        TEST_F(LockTest, UpdateStateNumMakesCurrentBytesTheBase)
        {
            auto lock = pageLock(0, 1, CREATE);
            writeAt(*lock, 0, {7, 7});
            ASSERT_TRUE(lock->flush());
            // Re-stamped at state 2 without the atomic flag: create is dropped, and the current
            // bytes, with 7, 7 at offset 0, become the diff base.
            lock->updateStateNum(2, false);
            EXPECT_EQ(2u, lock->getStateNum());
            EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::create]);
            EXPECT_TRUE(lock->isDirty()); // the re-stamp marks it dirty
            writeAt(*lock, 10, {5});
            ASSERT_TRUE(lock->flush(ResourceLock::FLUSH_DIFFS));
            auto writes = storage.writesAt(2);
            ASSERT_EQ(1u, writes.size());
            // Against the bytes of state 1, not against zeros.
            EXPECT_EQ((Runs{0, 10, 1}), writes[0].diffs);
            EXPECT_EQ(bytesOf(*lock), storage.pageAt(0, 2));
        }

        TEST_F(LockTest, AtomicUpdateRebasesOnTheLastStateAndStaysOutOfTheList)
        {
            storage.putPage(0, 1, pattern(PAGE, 1));
            auto lock = pageLock(0, 2);
            // State 2 changes one byte; the atomic section at state 3 sets it back.
            const std::uint8_t original = pattern(PAGE, 1)[100];
            writeAt(*lock, 100, {static_cast<std::uint8_t>(original + 1)});
            // The diff flush through the list writes state 2 and empties the list.
            pages.tryFlush(ResourceLock::FLUSH_DIFFS);
            ASSERT_EQ(0u, listed(pages));
            // updateStateNum(3, true) makes the lock atomic, so it stays off the list even though
            // it is dirty.
            lock->updateStateNum(3, true);
            EXPECT_TRUE(lock->getAccessOptions()[AccessOptions::atomic]);
            EXPECT_TRUE(lock->isDirty());
            EXPECT_EQ(0u, listed(pages));
            // Without a declared range, as a writer that only marks the page dirty.
            lock->getBuffer()[100] = static_cast<std::byte>(original);
            lock->setDirty();
            lock->endAtomic();
            EXPECT_EQ(1u, listed(pages));
            pages.tryFlush(ResourceLock::FLUSH_DIFFS);
            EXPECT_EQ(0u, listed(pages));
            // The revert is a change against state 2 and must be stored at state 3.
            EXPECT_EQ(pattern(PAGE, 1), storage.pageAt(0, 3));
        }

        TEST_F(LockTest, CopyDiffsAgainstTheOlderVersion)
        {
            storage.putPage(0, 1, pattern(PAGE, 1));
            // Read state and own state are both 1 for the old version.
            auto old_version = std::make_shared<DP_Lock>(page_context, 0, PAGE, READ_WRITE, 1, 1, nullptr);
            old_version->setBorrowed();
            old_version->setRecycled(true);
            old_version->setDirty();

            // Built from the older lock, the copy takes it as its copy-on-write source at state 2.
            auto copy = std::make_shared<DP_Lock>(old_version, 2, READ_WRITE);
            EXPECT_EQ(2u, copy->getStateNum());
            EXPECT_EQ(bytesOf(*old_version), bytesOf(*copy));
            EXPECT_EQ(old_version, copy->getCowLock());
            EXPECT_EQ(old_version->getBuffer(), copy->getCowData());
            // Borrowed stays; dirty and recycled do not.
            EXPECT_EQ(ResourceLock::FLAG_BORROWED, copy->getFlags());
            EXPECT_TRUE(copy->getDirtyRanges().isEmpty());

            writeAt(*copy, 4000, {1, 2, 3, 4});
            ASSERT_TRUE(copy->flush(ResourceLock::FLUSH_DIFFS));
            // Only bytes 4000..4003 differ from the old version's buffer.
            EXPECT_EQ((Runs{0, 4000, 4}), storage.writesAt(2).at(0).diffs);
            EXPECT_EQ(bytesOf(*copy), storage.pageAt(0, 2));
        }

        // ---- reset and absorb ----

        TEST_F(LockTest, ResetDirtyForgetsChanges)
        {
            auto lock = pageLock(0, 1);
            writeAt(*lock, 0, {1});
            // resetDirty returns whether there was anything to drop, so a second call returns
            // false.
            EXPECT_TRUE(lock->resetDirty());
            EXPECT_FALSE(lock->isDirty());
            EXPECT_TRUE(lock->getDirtyRanges().isEmpty());
            EXPECT_FALSE(lock->resetDirty());
        }

        TEST_F(LockTest, AbsorbTakesBytesAndRangesAndCleansTheOther)
        {
            auto target = pageLock(0, 1);
            // This version is atomic at state 2, so its own writes are not listed.
            auto atomic_version = pageLock(0, 2, READ_WRITE | AccessOptions::atomic);
            writeAt(*atomic_version, 20, {4, 4});
            writeAt(*atomic_version, 40, {5});

            // The target takes the bytes and dirty ranges, and is listed because it is not atomic.
            target->absorb(*atomic_version);
            EXPECT_TRUE(target->isDirty());
            EXPECT_EQ(1u, listed(pages));
            EXPECT_EQ(bytesOf(*atomic_version), bytesOf(*target));
            EXPECT_EQ((std::vector<DiffRange::Range>{{20, 22}, {40, 41}}), target->getDirtyRanges().getData());
            EXPECT_FALSE(atomic_version->isDirty());
            EXPECT_TRUE(atomic_version->getDirtyRanges().isEmpty());

            // A lock absorbing itself must stay dirty, or its changes would never be written.
            target->absorb(*target);
            EXPECT_TRUE(target->isDirty());

            // A two-page lock differs in size from the one-page target, and absorbing it throws.
            auto wide = std::make_shared<DP_Lock>(page_context, 0, 2 * PAGE, WRITE, 0, 1, nullptr);
            EXPECT_THROW(target->absorb(*wide), InternalException);
        }

        // ---- WideLock ----

        class WideLockTest : public LockTest
        {
        protected:
            // Pages 10, 11, 12 stored at state 1.
            void SetUp() override
            {
                for (std::uint64_t p = 10; p <= 12; ++p) {
                    // Each page's pattern is seeded with its page number.
                    storage.putPage(p, 1, pattern(PAGE, static_cast<std::uint8_t>(p)));
                }
            }

            std::shared_ptr<WideLock> wideLock(std::size_t size, std::shared_ptr<DP_Lock> residual,
                                               FlagSet<AccessOptions> access = READ_WRITE)
            {
                // Wide locks go to the range list, not the page list. They start at page 10, with
                // read state 1 and own state 2.
                return std::make_shared<WideLock>(range_context, 10 * PAGE, size, access, 1, 2, std::move(residual),
                                                  nullptr);
            }
        };

        TEST_F(WideLockTest, ReadsWholePagesAndTakesTheTailFromTheResidual)
        {
            auto residual = pageLock(12, 2);
            residual->getBuffer()[0] = std::byte{0xAA}; // newer than the stored page
            auto wide = wideLock(2 * PAGE + 100, residual);
            Bytes expected = pattern(PAGE, 10);
            Bytes second = pattern(PAGE, 11);
            expected.insert(expected.end(), second.begin(), second.end());
            Bytes tail = bytesOf(*residual);
            // Only 100 bytes of page 12 fall inside the wide lock, and they come from the
            // residual's buffer rather than from storage.
            expected.insert(expected.end(), tail.begin(), tail.begin() + 100);
            EXPECT_EQ(expected, bytesOf(*wide));
            EXPECT_TRUE(wide->hasCowData());
        }

        TEST_F(WideLockTest, FullFlushWritesPagesInOneCallAndHandsOverTheTail)
        {
            auto residual = pageLock(12, 2);
            auto wide = wideLock(2 * PAGE + 100, residual);
            writeAt(*wide, 5, {1});
            writeAt(*wide, 2 * PAGE - 2, {2, 2, 2, 2}); // crosses into the tail
            writeAt(*wide, 2 * PAGE + 50, {3});
            // The changes are listed on the range list only.
            EXPECT_EQ(1u, listed(ranges));
            EXPECT_EQ(0u, listed(pages));

            EXPECT_TRUE(wide->flush());
            EXPECT_FALSE(wide->isDirty());
            auto writes = storage.writes();
            ASSERT_EQ(1u, writes.size());
            // Only the two whole pages go to storage, in a single write of 8192 bytes.
            EXPECT_EQ(2u * PAGE, writes[0].size);

            // The tail's bytes and ranges go to the residual, which is now on the page list. The
            // write at 2 * PAGE - 2 becomes residual range [0, 2), and the one at 2 * PAGE + 50
            // becomes [50, 51).
            EXPECT_TRUE(residual->isDirty());
            EXPECT_EQ(1u, listed(pages));
            EXPECT_EQ(0, std::memcmp(residual->getBuffer(), wide->getBuffer() + 2 * PAGE, 100));
            EXPECT_EQ((std::vector<DiffRange::Range>{{0, 2}, {50, 51}}), residual->getDirtyRanges().getData());

            // Page 12 is stored by the residual's own flush.
            ASSERT_TRUE(residual->flush(ResourceLock::FLUSH_DIFFS));
            Bytes whole = bytesOf(*wide);
            Bytes stored_tail = storage.pageAt(12, 2);
            EXPECT_EQ(Bytes(whole.begin(), whole.begin() + PAGE), storage.pageAt(10, 2));
            EXPECT_EQ(Bytes(whole.begin() + 2 * PAGE, whole.end()), Bytes(stored_tail.begin(), stored_tail.begin() + 100));
        }

        TEST_F(WideLockTest, OverflowedRangesHandTheWholeResidualOver)
        {
            auto residual = pageLock(12, 2);
            auto wide = wideLock(2 * PAGE + 100, residual);
            wide->getDirtyRanges().setOverflow();
            wide->setDirty();
            wide->syncResidual();
            EXPECT_TRUE(wide->isDirty()); // sync keeps the wide lock dirty
            // With overflowed ranges the whole residual page, [0, 4096), is handed over, not just
            // the 100 tail bytes.
            EXPECT_EQ((std::vector<DiffRange::Range>{{0, PAGE}}), residual->getDirtyRanges().getData());
        }

        TEST_F(WideLockTest, LeadingPagesThatCannotBeDiffedAreWrittenTogether)
        {
            // No residual here: three whole pages.
            auto wide = wideLock(3 * PAGE, nullptr);
            writeAt(*wide, 0, Bytes(2 * PAGE, 0x77));
            writeAt(*wide, 2 * PAGE + 9, {1});
            // The first two pages change completely, so they cannot be diffed and go in one full
            // write of two pages. Page 12 goes as a diff.
            EXPECT_TRUE(wide->flush(ResourceLock::FLUSH_DIFFS));
            auto writes = storage.writes();
            ASSERT_EQ(2u, writes.size());
            EXPECT_EQ(RecordedWrite::Kind::full, writes[0].kind);
            EXPECT_EQ(10u * PAGE, writes[0].address);
            EXPECT_EQ(2u * PAGE, writes[0].size);
            EXPECT_EQ(RecordedWrite::Kind::diff, writes[1].kind);
            EXPECT_EQ(12u * PAGE, writes[1].address);
            EXPECT_EQ((Runs{0, 9, 1}), writes[1].diffs);
            for (std::uint64_t p = 0; p < 3; ++p) {
                Bytes whole = bytesOf(*wide);
                EXPECT_EQ(Bytes(whole.begin() + p * PAGE, whole.begin() + (p + 1) * PAGE), storage.pageAt(10 + p, 2));
            }
        }

        TEST_F(WideLockTest, PageThatFailsAfterADiffIsWrittenAlone)
        {
            auto wide = wideLock(3 * PAGE, nullptr);
            // A one-byte change on page 10 diffs well, while page 11 gets all new bytes.
            writeAt(*wide, 1, {1});
            writeAt(*wide, PAGE, Bytes(PAGE, 0x77));
            // Third page unchanged: diffs to an empty list and is not written.
            EXPECT_TRUE(wide->flush(ResourceLock::FLUSH_DIFFS));
            auto writes = storage.writes();
            ASSERT_EQ(2u, writes.size());
            EXPECT_EQ(RecordedWrite::Kind::diff, writes[0].kind);
            EXPECT_EQ(RecordedWrite::Kind::full, writes[1].kind);
            // Page 11 follows a diffed page, so it is written on its own rather than together with
            // it.
            EXPECT_EQ(11u * PAGE, writes[1].address);
            EXPECT_EQ(std::uint64_t(PAGE), writes[1].size);
        }

        TEST_F(WideLockTest, NoPageDiffedWritesNothing)
        {
            auto wide = wideLock(3 * PAGE, nullptr);
            writeAt(*wide, 0, Bytes(3 * PAGE, 0x77));
            // When no page can be diffed, the diff flush refuses as a whole and leaves everything
            // for a full flush.
            EXPECT_FALSE(wide->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_TRUE(wide->isDirty());
            EXPECT_EQ(0u, storage.writes().size());
        }

        TEST_F(WideLockTest, RefusedPageDiffFallsBackToAFullPage)
        {
            storage.refuseDiffs(true);
            auto wide = wideLock(2 * PAGE, nullptr);
            writeAt(*wide, PAGE + 3, {1});
            EXPECT_TRUE(wide->flush(ResourceLock::FLUSH_DIFFS));
            auto writes = storage.writes();
            // Page 10 is unchanged and not written; page 11's refused diff is replaced by a full
            // write of that page.
            ASSERT_EQ(1u, writes.size());
            EXPECT_EQ(11u * PAGE, writes[0].address);
            EXPECT_EQ(bytesOf(*wide), [&] {
                Bytes all = storage.pageAt(10, 2);
                Bytes second = storage.pageAt(11, 2);
                all.insert(all.end(), second.begin(), second.end());
                return all;
            }());
        }

        TEST_F(WideLockTest, FullWriteThenRevertWithinTheStateIsNotLost)
        {
            auto wide = wideLock(2 * PAGE, nullptr);
            const Bytes original = bytesOf(*wide);
            writeAt(*wide, PAGE + 5, {0xEE});
            ASSERT_TRUE(wide->flush());
            wide->getBuffer()[PAGE + 5] = std::byte{original[PAGE + 5]};
            wide->setDirty();
            // As with a single page, a revert made after a full write of this state is refused as
            // a diff, and only the full flush stores it.
            EXPECT_FALSE(wide->flush(ResourceLock::FLUSH_DIFFS));
            ASSERT_TRUE(wide->flush());
            EXPECT_EQ(pattern(PAGE, 11), storage.pageAt(11, 2));
        }

        TEST_F(WideLockTest, RangeEndingInsideAPageWithoutResidualIsWrittenInFull)
        {
            // PAGE + 100 bytes and no residual: the change past the first page makes the diff
            // flush refuse without writing.
            auto wide = wideLock(PAGE + 100, nullptr);
            writeAt(*wide, PAGE + 50, {1});
            EXPECT_FALSE(wide->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_EQ(0u, storage.writes().size());
        }

        TEST_F(WideLockTest, CreatedRangeDiffsEachPageAgainstZeros)
        {
            // Pages 20 and 21 are created: each is diffed against zeros, and even the unchanged
            // first page is written.
            auto wide = std::make_shared<WideLock>(range_context, 20 * PAGE, 2 * PAGE, CREATE, 1, 2, nullptr, nullptr);
            writeAt(*wide, PAGE + 1, {9});
            EXPECT_TRUE(wide->flush(ResourceLock::FLUSH_DIFFS));
            auto writes = storage.writes();
            ASSERT_EQ(2u, writes.size());
            EXPECT_EQ((Runs{0, 0}), writes[0].diffs);
            EXPECT_EQ((Runs{0, 0, 0, 1, 1}), writes[1].diffs);
        }

        TEST_F(WideLockTest, RebindAndUpdateReplaceTheResidual)
        {
            auto residual = pageLock(12, 2);
            auto replacement = pageLock(12, 2);
            auto wide = wideLock(2 * PAGE + 100, residual);
            // rebindResidual only replaces a residual that appears as a key. This map's key is
            // another lock, so nothing changes.
            wide->rebindResidual({{replacement.get(), residual}});
            EXPECT_EQ(residual, wide->getResidualLock());
            wide->rebindResidual({{residual.get(), replacement}});
            EXPECT_EQ(replacement, wide->getResidualLock());

            auto next = pageLock(12, 3);
            // updateStateNum also swaps in the new residual lock.
            wide->updateStateNum(3, false, next);
            EXPECT_EQ(next, wide->getResidualLock());
            EXPECT_EQ(3u, wide->getStateNum());
        }

        TEST_F(WideLockTest, RandomWritesWithResidualReadBackFromStorage)
        {
            std::mt19937_64 rng(99);
            const std::size_t size = 2 * PAGE + 100;
            auto residual = pageLock(12, 2);
            auto wide = wideLock(size, residual);
            // The model of pages 10..12: two whole pages and the residual page.
            Bytes model = pattern(PAGE, 10);
            for (std::uint64_t p = 11; p <= 12; ++p) {
                Bytes next = pattern(PAGE, static_cast<std::uint8_t>(p));
                model.insert(model.end(), next.begin(), next.end());
            }
            for (std::uint32_t state = 2; state < 120; ++state) {
                const int writes = 1 + static_cast<int>(rng() % 5);
                for (int w = 0; w < writes; ++w) {
                    std::size_t at = rng() % size;
                    // Usually up to 24 bytes, one time in six up to two pages, cut off at the
                    // lock's end.
                    std::size_t len = std::min<std::size_t>(1 + rng() % (rng() % 6 == 0 ? 2 * PAGE : 24), size - at);
                    Bytes bytes(len);
                    for (auto &b : bytes) {
                        b = static_cast<std::uint8_t>(rng());
                    }
                    std::copy(bytes.begin(), bytes.end(), model.begin() + at);
                    // One write in four goes undeclared and is found only by comparison.
                    if (rng() % 4 == 0) {
                        std::memcpy(wide->getBuffer() + at, bytes.data(), len);
                        wide->setDirty();
                    } else {
                        writeAt(*wide, at, bytes);
                    }
                }
                // Diff first, with a full write when refused. The residual flushes after the wide
                // lock, because the wide flush hands it the tail.
                if (!wide->flush(ResourceLock::FLUSH_DIFFS)) {
                    ASSERT_TRUE(wide->flush());
                }
                if (!residual->flush(ResourceLock::FLUSH_DIFFS)) {
                    ASSERT_TRUE(residual->flush());
                }
                for (std::uint64_t p = 0; p < 3; ++p) {
                    ASSERT_EQ(Bytes(model.begin() + p * PAGE, model.begin() + (p + 1) * PAGE),
                              storage.pageAt(10 + p, state))
                        << "page " << 10 + p << " state " << state;
                }
                // The residual is re-stamped first, so the wide lock can be re-stamped with it.
                residual->updateStateNum(state + 1, false);
                residual->resetDirty();
                wide->updateStateNum(state + 1, false, residual);
                wide->resetDirty();
            }
            EXPECT_GT(storage.diffWriteCount(), 50u);
        }

        // ---- BoundaryLock ----

        class BoundaryLockTest : public LockTest
        {
        protected:
            std::shared_ptr<DP_Lock> left;
            std::shared_ptr<DP_Lock> right;
            // 100 bytes at the end of page 0 and 50 at the start of page 1.
            const std::uint64_t address = PAGE - 100;

            void SetUp() override
            {
                storage.putPage(0, 1, pattern(PAGE, 1));
                storage.putPage(1, 1, pattern(PAGE, 2));
                left = pageLock(0, 2);
                right = pageLock(1, 2);
            }

            std::shared_ptr<BoundaryLock> boundary(FlagSet<AccessOptions> access = READ_WRITE)
            {
                // 100 bytes from the left page lock, then 50 from the right one, starting at PAGE
                // - 100.
                return std::make_shared<BoundaryLock>(page_context, address, left, 100, right, 50, access);
            }
        };

        TEST_F(BoundaryLockTest, AssemblesItsBytesFromBothPages)
        {
            auto lock = boundary();
            Bytes l = pattern(PAGE, 1);
            Bytes expected(l.end() - 100, l.end());
            Bytes r = pattern(PAGE, 2);
            expected.insert(expected.end(), r.begin(), r.begin() + 50);
            EXPECT_EQ(expected, bytesOf(*lock));
            // The boundary lock is given no_dirty_list, which keeps it off the page list.
            EXPECT_TRUE(lock->getAccessOptions()[AccessOptions::no_dirty_list]);

            // Built from an existing boundary lock, the copy takes that lock's bytes even with
            // write-only access.
            auto copy = std::make_shared<BoundaryLock>(page_context, address, *lock, left, 100, right, 50, WRITE);
            EXPECT_EQ(expected, bytesOf(*copy));
        }

        TEST_F(BoundaryLockTest, IsNeverQueuedAndRefusesDiffFlush)
        {
            auto lock = boundary();
            writeAt(*lock, 98, {1, 2, 3, 4});
            EXPECT_EQ(0u, listed(pages));
            // The diff flush refuses and leaves both the boundary lock and the page locks as they
            // were.
            EXPECT_FALSE(lock->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_TRUE(lock->isDirty());
            EXPECT_FALSE(left->isDirty()); // nothing propagated
        }

        TEST_F(BoundaryLockTest, PropagateSplitsBytesAndRangesAtTheBoundary)
        {
            auto lock = boundary();
            writeAt(*lock, 10, {7});
            writeAt(*lock, 98, {1, 2, 3, 4});
            // Byte 10 lies in the left part, 98..101 crosses the boundary, and 140 lies in the
            // right part.
            writeAt(*lock, 140, {9});
            // Offsets map as follows: 10 to left PAGE - 90, 98..99 to left PAGE - 2..PAGE - 1,
            // 100..101 to right 0..1, and 140 to right 40.
            lock->propagate();
            EXPECT_FALSE(lock->isDirty());
            EXPECT_TRUE(left->isDirty());
            EXPECT_TRUE(right->isDirty());
            EXPECT_EQ(2u, listed(pages));
            EXPECT_EQ((std::vector<DiffRange::Range>{{PAGE - 90, PAGE - 89}, {PAGE - 2, PAGE}}),
                      left->getDirtyRanges().getData());
            EXPECT_EQ((std::vector<DiffRange::Range>{{0, 2}, {40, 41}}), right->getDirtyRanges().getData());
            EXPECT_EQ(0, std::memcmp(left->getBuffer() + PAGE - 100, lock->getBuffer(), 100));
            EXPECT_EQ(0, std::memcmp(right->getBuffer(), lock->getBuffer() + 100, 50));

            ASSERT_TRUE(left->flush(ResourceLock::FLUSH_DIFFS));
            ASSERT_TRUE(right->flush(ResourceLock::FLUSH_DIFFS));
            EXPECT_EQ(bytesOf(*left), storage.pageAt(0, 2));
            EXPECT_EQ(bytesOf(*right), storage.pageAt(1, 2));
        }

        TEST_F(BoundaryLockTest, OverflowMarksBothPartsWhole)
        {
            auto lock = boundary();
            lock->getDirtyRanges().setOverflow();
            lock->setDirty();
            // Overflow marks each part whole: left [PAGE - 100, PAGE) and right [0, 50).
            lock->propagate();
            EXPECT_EQ((std::vector<DiffRange::Range>{{PAGE - 100, PAGE}}), left->getDirtyRanges().getData());
            EXPECT_EQ((std::vector<DiffRange::Range>{{0, 50}}), right->getDirtyRanges().getData());
        }

        TEST_F(BoundaryLockTest, FullFlushWritesBothPages)
        {
            auto lock = boundary();
            writeAt(*lock, 99, {1, 2});
            // A full flush writes both pages in full and leaves both page locks clean.
            EXPECT_TRUE(lock->flush());
            EXPECT_FALSE(left->isDirty());
            EXPECT_FALSE(right->isDirty());
            EXPECT_EQ(2u, storage.fullWriteCount());
            EXPECT_EQ(bytesOf(*left), storage.pageAt(0, 2));
            EXPECT_EQ(bytesOf(*right), storage.pageAt(1, 2));
        }

        TEST_F(BoundaryLockTest, DestructionPropagatesPendingChanges)
        {
            {
                auto lock = boundary(WRITE); // not read: its bytes are whatever it was given
                writeAt(*lock, 0, Bytes(150, 0x42));
            }
            EXPECT_TRUE(left->isDirty());
            Bytes l = bytesOf(*left), r = bytesOf(*right);
            EXPECT_EQ(Bytes(100, 0x42), Bytes(l.end() - 100, l.end()));
            EXPECT_EQ(Bytes(50, 0x42), Bytes(r.begin(), r.begin() + 50));
        }

        TEST_F(BoundaryLockTest, PartsOutsideThePageLocksAreRejected)
        {
            // A left part of 101 bytes from PAGE - 100 would run past page 0; a right part of PAGE
            // + 1 bytes is larger than page 1.
            EXPECT_THROW(std::make_shared<BoundaryLock>(page_context, address, left, 101, right, 50, READ_WRITE),
                         InternalException);
            EXPECT_THROW(std::make_shared<BoundaryLock>(page_context, address, left, 100, right, PAGE + 1, READ_WRITE),
                         InternalException);
        }

        // ---- differential: random writes through page locks against a model page ----

        TEST_F(LockTest, RandomWritesAcrossStatesReadBackFromStorage)
        {
            std::mt19937_64 rng(77);
            Bytes model(PAGE, 0);
            // Starts as a created page, so the model starts as zeros.
            auto lock = pageLock(0, 1, CREATE);
            for (std::uint32_t state = 1; state <= 200; ++state) {
                const int writes = static_cast<int>(rng() % 6);
                for (int w = 0; w < writes; ++w) {
                    std::size_t at = rng() % PAGE;
                    std::size_t len = 1 + rng() % (rng() % 8 == 0 ? PAGE : 16);
                    len = std::min(len, PAGE - at);
                    Bytes bytes(len);
                    for (auto &b : bytes) {
                        // A third of the new bytes are zero, so some writes leave bytes as they
                        // were.
                        b = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
                    }
                    std::copy(bytes.begin(), bytes.end(), model.begin() + at);
                    if (rng() % 4 == 0) {
                        // Undeclared write: found by comparison only.
                        std::memcpy(lock->getBuffer() + at, bytes.data(), len);
                        lock->setDirty();
                    } else {
                        writeAt(*lock, at, bytes);
                    }
                }
                if (rng() % 10 == 0) {
                    lock->flush(); // an early full write, as the recycler does
                }
                // After an optional early full write a diff flush may be refused, as in
                // FullWriteThenRevertWithinTheStateIsNotLost; the full flush must then succeed.
                if (!lock->flush(ResourceLock::FLUSH_DIFFS)) {
                    ASSERT_TRUE(lock->flush());
                }
                ASSERT_FALSE(lock->isDirty());
                ASSERT_EQ(model, storage.pageAt(0, state)) << "state " << state;
                // Next state: either re-stamp in place or copy on write.
                if (rng() % 2 == 0) {
                    lock->updateStateNum(state + 1, false);
                    lock->resetDirty();
                } else {
                    // Copy on write: the old lock becomes the diff base of the new lock at the
                    // next state.
                    lock = std::make_shared<DP_Lock>(lock, state + 1, READ_WRITE);
                }
            }
            // Both write kinds must occur often, so that the run covers both flush paths.
            EXPECT_GT(storage.diffWriteCount(), 50u);
            EXPECT_GT(storage.fullWriteCount(), 5u);
        }
    }
}
