/*
 * Checks how DirtyCache keeps the locks that became dirty, counts their footprint into an optional
 * shared meter and writes them out. The DirtyCacheTest fixture builds DP_Lock objects over a
 * RecordingStorage, and the storage records each diff or full write and can fail the next one.
 * dirtyPage makes a lock dirty, and that lists it in its cache. listedAddresses reads the list
 * back in order. Each test then calls one flush path and checks the list, sizes, meter, storage
 * counts and dirty flags: flushAll, tryFlush, flushDirty, or the callback form of flush.
 */
#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "support/RecordingStorage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

namespace vln
{
    namespace
    {
        using test::RecordingStorage;

        constexpr std::uint32_t PAGE = 4096;
        // Amount the tests expect the cache and meter to count for each listed lock when PAGE is
        // 4096; it is only compared whole, as a multiple of the number of listed locks.
        constexpr std::int64_t FOOTPRINT = 160 + 2 * PAGE;
        const FlagSet<AccessOptions> READ_WRITE = AccessOptions::read | AccessOptions::write;

        class DirtyCacheTest : public ::testing::Test
        {
        protected:
            RecordingStorage storage{PAGE};
            std::atomic<std::int64_t> meter{0};
            // The cache adds each listed lock's footprint both to its own size and to meter, so
            // both read the same while this cache is the only one using meter.
            DirtyCache cache{&meter, PAGE};

            // A page lock at state 2 over the page stored at state 1, made dirty by one byte.
            std::shared_ptr<DP_Lock> dirtyPage(std::uint64_t page, std::size_t changed_bytes = 1,
                                               DirtyCache *target = nullptr)
            {
                // The lock covers page * PAGE for one page; target routes it to a different cache
                // that still writes to the same storage.
                auto lock = std::make_shared<DP_Lock>(StorageContext{target ? target : &cache, &storage}, page * PAGE,
                                                      PAGE, READ_WRITE, 1, 2, nullptr);
                std::memset(lock->getBuffer(), 0x5A, changed_bytes);
                // Marking the changed range is what lists the lock, and changed_bytes later
                // decides whether a diff write is worth it.
                lock->setDirtyRange(lock->getAddress(), lock->getAddress() + changed_bytes);
                return lock;
            }

            std::vector<std::uint64_t> listedAddresses() const
            {
                std::vector<std::uint64_t> result;
                // forEach visits in list order, so the vector follows the order in which locks
                // became dirty.
                cache.forEach([&](const ResourceLock &lock) { result.push_back(lock.getAddress()); });
                return result;
            }
        };

        TEST_F(DirtyCacheTest, KeepsLocksInTheOrderTheyBecameDirtyAndCountsTheirFootprint)
        {
            auto a = dirtyPage(5);
            auto b = dirtyPage(2);
            auto c = dirtyPage(9);
            // Pages 5, 2 and 9 come back in the order they were dirtied, not sorted by address.
            EXPECT_EQ((std::vector<std::uint64_t>{5 * PAGE, 2 * PAGE, 9 * PAGE}), listedAddresses());
            EXPECT_EQ(3 * FOOTPRINT, cache.getSize());
            EXPECT_EQ(3 * FOOTPRINT, meter.load());
        }

        TEST_F(DirtyCacheTest, ListsSharingAMeterAddUp)
        {
            DirtyCache other(&meter, PAGE);
            auto a = dirtyPage(1);
            auto b = dirtyPage(2, 1, &other);
            // Two caches add into one meter: two locks give 2 * FOOTPRINT, and flushing other
            // takes away only its own share, leaving FOOTPRINT.
            EXPECT_EQ(2 * FOOTPRINT, meter.load());
            other.flushAll();
            EXPECT_EQ(FOOTPRINT, meter.load());
            EXPECT_EQ(FOOTPRINT, cache.getSize());
            EXPECT_EQ(0, other.getSize());
        }

        TEST_F(DirtyCacheTest, WithoutMeterTheSizeStaysZero)
        {
            // With a null meter getSize stays zero throughout, yet flushAll still writes both
            // pages in full.
            DirtyCache unmetered(nullptr, PAGE);
            auto a = dirtyPage(1, 1, &unmetered);
            auto b = dirtyPage(2, 1, &unmetered);
            EXPECT_EQ(0, unmetered.getSize());
            unmetered.flushAll();
            EXPECT_EQ(0, unmetered.getSize());
            EXPECT_EQ(2u, storage.fullWriteCount());
        }

        TEST_F(DirtyCacheTest, TryFlushKeepsOnlyLocksThatCouldNotBeDiffed)
        {
            auto small = dirtyPage(1, 10);
            auto large = dirtyPage(2, PAGE); // a diff of the whole page does not pay
            auto other_small = dirtyPage(3, 10);
            // Pages 1 and 3 changed 10 bytes each and go out as two diff writes and leave the
            // list; page 2 changed all 4096 bytes, so it stays dirty, listed and counted.
            cache.tryFlush(ResourceLock::FLUSH_DIFFS);
            EXPECT_EQ((std::vector<std::uint64_t>{2 * PAGE}), listedAddresses());
            EXPECT_EQ(2u, storage.diffWriteCount());
            EXPECT_EQ(FOOTPRINT, cache.getSize());
            EXPECT_EQ(FOOTPRINT, meter.load());
            EXPECT_FALSE(small->isDirty());
            EXPECT_TRUE(large->isDirty());

            // The commit's second pass writes the rest in full.
            cache.flushAll();
            EXPECT_TRUE(listedAddresses().empty());
            EXPECT_EQ(1u, storage.fullWriteCount());
            EXPECT_FALSE(large->isDirty());
            EXPECT_EQ(0, cache.getSize());
            EXPECT_EQ(0, meter.load());
        }

        TEST_F(DirtyCacheTest, FailedFlushKeepsTheRestListed)
        {
            auto a = dirtyPage(1);
            auto b = dirtyPage(2);
            auto c = dirtyPage(3);
            a->flush(); // written early; in the list's pass it is clean and writes nothing, so b fails
            storage.failNextWrite();
            // The failed write surfaces as IOException; b, the lock whose write failed, and c
            // after it stay listed, dirty and counted.
            EXPECT_THROW(cache.flushAll(), IOException);
            EXPECT_EQ((std::vector<std::uint64_t>{2 * PAGE, 3 * PAGE}), listedAddresses());
            EXPECT_EQ(2 * FOOTPRINT, cache.getSize());
            EXPECT_EQ(2 * FOOTPRINT, meter.load());
            EXPECT_TRUE(b->isDirty());
            cache.flushAll();
            // Three full writes in all: a's early flush plus b and c on the retry.
            EXPECT_EQ(3u, storage.fullWriteCount());
            EXPECT_FALSE(c->isDirty());
            EXPECT_EQ(0, meter.load());
        }

        TEST_F(DirtyCacheTest, FlushDirtySkipsLocksInUseAndStopsAtTheLimit)
        {
            auto in_use = dirtyPage(1);
            auto extra_holder = in_use; // list + two more: in use
            // Only the list and one local reference each: free to write.
            for (std::uint64_t p = 2; p <= 4; ++p) {
                dirtyPage(p);
            }
            // Page 1 has an extra holder and is skipped. Pages 2 and 3 are written: after one,
            // FOOTPRINT is still below the limit of FOOTPRINT + 1; after two, 2 * FOOTPRINT
            // reaches it and the pass stops. Page 4 is never reached, and the return value is the
            // bytes freed.
            EXPECT_EQ(std::uint64_t(2 * FOOTPRINT), cache.flushDirty(FOOTPRINT + 1));
            EXPECT_EQ((std::vector<std::uint64_t>{1 * PAGE, 4 * PAGE}), listedAddresses());
            EXPECT_EQ(2u, storage.fullWriteCount());
            EXPECT_EQ(2 * FOOTPRINT, meter.load());
        }

        TEST_F(DirtyCacheTest, FlushDirtyWithEveryLockInUseWritesNothing)
        {
            auto a = dirtyPage(1);
            auto b = dirtyPage(2);
            auto a2 = a, b2 = b;
            // Each lock has a second local holder, so even a limit of 1 GiB writes nothing and
            // returns zero.
            EXPECT_EQ(0u, cache.flushDirty(1u << 30));
            EXPECT_EQ(0u, storage.writes().size());
            EXPECT_EQ(2u, listedAddresses().size());
        }

        TEST_F(DirtyCacheTest, CallbackFlushHandsOverDirtyPages)
        {
            // The DRAM space's pages are not a power of two: page numbers come from a division.
            constexpr std::uint32_t DRAM_PAGE = 4064;
            RecordingStorage dram_storage{DRAM_PAGE};
            DirtyCache dram(nullptr, DRAM_PAGE);
            std::vector<std::shared_ptr<DP_Lock>> locks;
            // Pages 3, 0 and 7 get first bytes 4, 1 and 8; page 0 is then made clean but stays
            // listed.
            for (std::uint64_t p : {3, 0, 7}) {
                auto lock = std::make_shared<DP_Lock>(StorageContext{&dram, &dram_storage}, p * DRAM_PAGE, DRAM_PAGE,
                                                      FlagSet<AccessOptions>(AccessOptions::write), 0, 0, nullptr);
                lock->getBuffer()[0] = std::byte(p + 1);
                lock->setDirty();
                locks.push_back(lock);
            }
            locks[1]->resetDirty(); // listed but clean: skipped

            std::vector<std::pair<std::uint64_t, int>> seen;
            dram.flush([&](std::uint64_t page, const void *bytes) {
                seen.emplace_back(page, *static_cast<const std::uint8_t *>(bytes));
            });
            // The callback receives address / 4064 as the page number together with the buffer.
            // Pages 3 and 7 arrive in listing order, the clean page 0 gets no call, and the list
            // ends empty.
            EXPECT_EQ((std::vector<std::pair<std::uint64_t, int>>{{3, 4}, {7, 8}}), seen);
            for (const auto &lock : locks) {
                EXPECT_FALSE(lock->isDirty());
            }
            std::size_t listed = 0;
            dram.forEach([&](const ResourceLock &) { ++listed; });
            EXPECT_EQ(0u, listed);
        }

        TEST_F(DirtyCacheTest, CallbackFlushWithoutCallbackKeepsTheChanges)
        {
            auto a = dirtyPage(1);
            // Calling an empty std::function throws bad_function_call before any lock is reset, so
            // the lock stays dirty and listed.
            EXPECT_THROW(cache.flush(nullptr), std::bad_function_call);
            EXPECT_TRUE(a->isDirty());
            EXPECT_EQ(1u, listedAddresses().size());
        }
    }
}
