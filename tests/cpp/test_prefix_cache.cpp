/*
 * Tests PrefixCache, which keeps versions of page locks, wide-range locks and boundary-range locks
 * keyed by page and state number, with a CacheRecycler that holds clean versions within a byte
 * budget. The fixture wires one RecordingStorage, a shared memory meter, a recycler of 1 << 24 =
 * 16777216 bytes and the cache. seed puts a recognisable pattern into storage at a given page and
 * state, and createPage reads it into the cache. Lookups by state return the newest version at or
 * below that state. The tests cover re-stamping of versions by writes, missing markers, expiry,
 * atomic locks, residual pages of wide locks, the recycler budget and concurrent use.
 */
#include "core/memory/MappedRange.hpp"
#include "core/memory/PrefixCache.hpp"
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
        using test::RecordingStorage;
        using Bytes = std::vector<std::uint8_t>;

        // A power of two, so the cache accepts it as a page size.
        constexpr std::uint32_t PAGE = 4096;
        const FlagSet<AccessOptions> READ = AccessOptions::read;
        const FlagSet<AccessOptions> READ_WRITE = AccessOptions::read | AccessOptions::write;
        const FlagSet<AccessOptions> WRITE = AccessOptions::write;

        // Byte i is (seed + 13 * i) modulo 256. For example, seed 0x70 gives 0x70, 0x7D, 0x8A, and
        // so on. Each seed therefore yields its own content, which lets a test tell versions apart
        // by their bytes.
        Bytes pattern(std::size_t size, std::uint8_t seed)
        {
            Bytes bytes(size);
            for (std::size_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
            }
            return bytes;
        }

        // Copies bytes out of the lock's buffer starting at offset. A size of 0 means everything
        // up to the end of the lock.
        Bytes bytesOf(const ResourceLock &lock, std::size_t offset = 0, std::size_t size = 0)
        {
            const auto *p = reinterpret_cast<const std::uint8_t *>(lock.getBuffer()) + offset;
            return Bytes(p, p + (size ? size : lock.size() - offset));
        }

        Bytes slice(const Bytes &bytes, std::size_t offset, std::size_t size)
        {
            return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
        }

        class PrefixCacheTest : public ::testing::Test
        {
        protected:
            // Declared before the recycler and the cache, which both keep a reference or pointer
            // to it. Members are built in declaration order, so this order must stay.
            RecordingStorage storage{PAGE};
            std::atomic<std::int64_t> meter{0};
            // The recycler and the cache both report to the same meter.
            CacheRecycler recycler{1 << 24, &meter};
            PrefixCache cache{storage, &recycler, &meter};

            // Only writes to storage. Nothing is cached until createPage or a rebuilding lookup
            // reads the page.
            void seed(std::uint64_t page, std::uint32_t state, std::uint8_t value)
            {
                storage.putPage(page, state, pattern(PAGE, value));
            }

            // A clean version of the page at `state`, read from storage and held only by the recycler.
            std::weak_ptr<DP_Lock> cachedAt(std::uint64_t page, std::uint32_t state)
            {
                // Uses state as both the read state and the state. The returned shared_ptr is a
                // temporary, so once this returns, only the recycler keeps the lock alive.
                return cache.createPage(page, state, state, READ, nullptr);
            }

            // Reports the state_num of the page-map entry that a lookup at state finds. Tests use
            // it to see where an entry is keyed after a re-stamp.
            std::optional<std::uint32_t> entryState(std::uint64_t page, std::uint32_t state)
            {
                auto entry = cache.getPageMap().find(page, state);
                return entry ? std::optional<std::uint32_t>(entry->state_num) : std::nullopt;
            }
        };

        TEST(PrefixCacheSetup, PageSizeMustBeAPowerOfTwo)
        {
            // 12288 = 3 * 4096, which is not a power of two, so constructing the cache must throw.
            RecordingStorage storage(12288);
            try {
                PrefixCache cache(storage, nullptr, nullptr);
                FAIL() << "a page size of 12288 must be refused";
            } catch (const InternalException &e) {
                EXPECT_EQ("Page size is not a power of 2: 12288\n", e.getMessage());
            }
            RecordingStorage good(8192);
            PrefixCache cache(good, nullptr, nullptr);
            // 8192 = 2^13, hence a page shift of 13.
            EXPECT_EQ(8192u, cache.getPageSize());
            EXPECT_EQ(13u, cache.getPageShift());
            EXPECT_EQ(nullptr, cache.getRecycler());
        }

        TEST_F(PrefixCacheTest, CreatedPagesAreSharedPerVersion)
        {
            seed(5, 3, 0x11);
            seed(5, 7, 0x77);
            std::uint32_t found = 0;
            // Seeded storage alone is not enough: findPage only consults cached versions.
            EXPECT_EQ(nullptr, cache.findPage(5, 9, READ, found));

            auto old_version = cache.createPage(5, 3, 3, READ, nullptr);
            // Read state 7 and state 0 give a version at 7.
            auto new_version = cache.createPage(5, 7, 0, READ, nullptr);
            EXPECT_EQ(7u, new_version->getStateNum()) << "the larger of read state and state";
            EXPECT_EQ(pattern(PAGE, 0x77), bytesOf(*new_version));
            EXPECT_TRUE(old_version->isRecycled());
            // Each version is counted as 2 * 4096 + 160 = 8352 bytes, and two versions make 16704.
            EXPECT_EQ(2 * (2 * PAGE + 160u), recycler.getSize()) << "writable prefix: data counted twice";

            struct Case
            {
                std::uint32_t state;
                std::shared_ptr<DP_Lock> expected;
                std::uint32_t found;
            };
            // A lookup returns the newest version at or below its state. 6 falls between 3 and 7,
            // so it gets the version at 3, and anything from 7 up gets the version at 7.
            for (const Case &c : {Case{3, old_version, 3}, Case{6, old_version, 3}, Case{7, new_version, 7},
                                  Case{100, new_version, 7}}) {
                found = 0;
                EXPECT_EQ(c.expected, cache.findPage(5, c.state, READ, found)) << c.state;
                EXPECT_EQ(c.found, found);
            }
            // State 2 is below the oldest version. Page 6 was never cached.
            EXPECT_EQ(nullptr, cache.findPage(5, 2, READ, found));
            EXPECT_EQ(nullptr, cache.findPage(6, 9, READ, found));
        }

        TEST_F(PrefixCacheTest, ExpiredVersionIsRebuiltAtItsState)
        {
            seed(5, 3, 0x33);
            seed(5, 6, 0x66);
            auto weak = cachedAt(5, 3);
            // Dropping the recycler's hold expires the entry, while the page map still knows it
            // existed at state 3.
            recycler.clear();
            ASSERT_TRUE(weak.expired());
            const auto reads = storage.readCount();

            std::uint32_t found = 0;
            // The lookup at 5 finds the expired entry at 3 and rebuilds it with one storage read
            // at 3, not at the seeded 6.
            auto lock = cache.findPage(5, 5, READ | AccessOptions::no_cache, found);
            ASSERT_NE(nullptr, lock);
            EXPECT_EQ(3u, found);
            EXPECT_EQ(3u, lock->getStateNum());
            EXPECT_EQ(reads + 1, storage.readCount());
            EXPECT_EQ(pattern(PAGE, 0x33), bytesOf(*lock)) << "read as of the version's own state";
            // The rebuilt lock is read_only, because the lookup state is newer than the version.
            EXPECT_EQ(READ | AccessOptions::read_only, lock->getAccessOptions()) << "not the caller's options";
            EXPECT_TRUE(lock->isRecycled());

            // At its own state the caller's options come along.
            lock.reset();
            // Clears the recycler again so the entry expires, and the next lookup rebuilds it at
            // its own state.
            recycler.clear();
            lock = cache.findPage(5, 3, READ_WRITE | AccessOptions::no_cache, found);
            EXPECT_EQ(READ_WRITE | AccessOptions::read_only | AccessOptions::no_cache, lock->getAccessOptions());
        }

        TEST_F(PrefixCacheTest, WriteAtNewerStateRestampsACleanUnsharedVersion)
        {
            seed(5, 7, 0x70);
            // The version at 7 is clean and held only by the recycler. That lets a write lookup at
            // 8 take it over instead of copying it.
            auto weak = cachedAt(5, 7);
            std::uint32_t found = 0;
            auto lock = cache.findPage(5, 8, READ_WRITE, found);
            ASSERT_EQ(weak.lock(), lock);
            EXPECT_EQ(8u, found);
            EXPECT_EQ(8u, lock->getStateNum());
            EXPECT_TRUE(lock->isDirty());
            // The entry moves from key 7 to key 8, so no version at 7 remains.
            EXPECT_EQ(std::nullopt, entryState(5, 7));
            EXPECT_EQ(std::optional<std::uint32_t>(8), entryState(5, 8));
            // The dirty list and the cache's dirty size both account for the re-stamped lock's
            // used memory.
            EXPECT_EQ(static_cast<std::int64_t>(lock->usedMem()), cache.getPageDirtyList().getSize());
            EXPECT_EQ(lock->usedMem(), cache.getDirtySize());
            // Re-stamping made the old bytes the diff base of the new state.
            ASSERT_NE(nullptr, lock->getCowData());
            EXPECT_EQ(0, std::memcmp(lock->getCowData(), pattern(PAGE, 0x70).data(), PAGE));
        }

        TEST_F(PrefixCacheTest, SharedDirtyOrBorrowedVersionsAreNotRestamped)
        {
            struct Case
            {
                const char *name;
                std::function<void(const std::shared_ptr<DP_Lock> &, std::vector<MappedRange> &)> prepare;
            };
            // Each case gives the version one reason to be kept as is: an extra holder through a
            // MappedRange, a dirty mark, or a borrowed mark.
            const std::vector<Case> cases = {
                {"held by a mapped range",
                 [](const std::shared_ptr<DP_Lock> &lock, std::vector<MappedRange> &ranges) {
                     ranges.emplace_back(lock->getBuffer(), lock);
                 }},
                {"dirty", [](const std::shared_ptr<DP_Lock> &lock, std::vector<MappedRange> &) { lock->setDirty(); }},
                {"borrowed", [](const std::shared_ptr<DP_Lock> &lock, std::vector<MappedRange> &) { lock->setBorrowed(); }},
            };
            std::uint64_t page = 10;
            // Each case uses its own page number, so an earlier case's entry cannot answer a later
            // lookup.
            for (const auto &c : cases) {
                seed(page, 7, 0x70);
                std::vector<MappedRange> ranges;
                {
                    auto lock = cache.createPage(page, 7, 7, READ_WRITE, nullptr);
                    c.prepare(lock, ranges);
                }
                std::uint32_t found = 0;
                auto lock = cache.findPage(page, 8, READ_WRITE, found);
                ASSERT_NE(nullptr, lock) << c.name;
                EXPECT_EQ(7u, found) << c.name;
                EXPECT_EQ(7u, lock->getStateNum()) << c.name;
                // The entry that a lookup at 8 finds is still the one at 7, so nothing was moved.
                EXPECT_EQ(std::optional<std::uint32_t>(7), entryState(page, 8)) << c.name;
                ++page;
            }
            // A read lookup never re-stamps.
            seed(page, 7, 0x70);
            // A clean version held only by the recycler, which is the case that a write would
            // re-stamp.
            cachedAt(page, 7);
            std::uint32_t found = 0;
            EXPECT_EQ(7u, cache.findPage(page, 8, READ, found)->getStateNum());
            EXPECT_EQ(7u, found);
        }

        TEST(PrefixCacheNoRecycler, UnsharedMeansOnlyTheLookupHoldsTheLock)
        {
            RecordingStorage storage(PAGE);
            // Without a recycler, a created lock lives only as long as a caller holds it.
            PrefixCache cache(storage, nullptr, nullptr);
            auto lock = cache.createPage(3, 4, 4, READ, nullptr);
            std::uint32_t found = 0;
            // The test's own shared_ptr makes the version shared, so the write lookup returns it
            // unchanged at 4.
            EXPECT_EQ(4u, cache.findPage(3, 5, READ_WRITE, found)->getStateNum()) << "the test still holds it";
            EXPECT_EQ(4u, found);
            lock.reset();
            // Nothing holds it now: the entry has expired and is rebuilt, then re-stamped.
            lock = cache.findPage(3, 5, READ_WRITE, found);
            EXPECT_EQ(5u, found);
            EXPECT_TRUE(lock->isDirty());
            // Without a meter, nothing measures dirty sizes, so the dirty size stays 0.
            EXPECT_EQ(0u, cache.getDirtySize()) << "no dirty meter, no dirty sizes";
        }

        TEST_F(PrefixCacheTest, AtomicLocksStayOutOfTheRecycler)
        {
            seed(5, 7, 0x70);
            cachedAt(5, 7);
            const auto size = recycler.getSize();
            std::uint32_t found = 0;
            // The write re-stamps the clean version to 8, as a plain write would, but the atomic
            // flag sends the lock to the atomic page list.
            auto lock = cache.findPage(5, 8, READ_WRITE | AccessOptions::atomic, found);
            EXPECT_EQ(8u, found);
            EXPECT_TRUE(lock->getAccessOptions()[AccessOptions::atomic]);
            ASSERT_EQ(1u, cache.getAtomicPages().size());
            EXPECT_EQ(lock, cache.getAtomicPages()[0]);
            EXPECT_EQ(0, cache.getPageDirtyList().getSize()) << "atomic locks are not listed";

            // Read state 0 with create at state 8 makes a brand-new page. The last argument is the
            // atomic lock from the lookup above.
            auto fresh = cache.createPage(6, 0, 8, WRITE | AccessOptions::create | AccessOptions::atomic, lock);
            EXPECT_EQ(nullptr, fresh->getCowLock()) << "no diff base from before the section";
            EXPECT_FALSE(fresh->isRecycled());
            EXPECT_EQ(2u, cache.getAtomicPages().size());
            // Neither atomic lock added to the recycler's total.
            EXPECT_EQ(size, recycler.getSize());
        }

        TEST_F(PrefixCacheTest, CopyPageMakesANewVersionOverTheOld)
        {
            seed(5, 3, 0x33);
            auto old_version = cache.createPage(5, 3, 3, READ, nullptr);
            // The copy at 4 keeps the version at 3 as its cow lock and starts with the same bytes.
            auto copy = cache.copyPage(old_version, 4, READ_WRITE);
            EXPECT_EQ(old_version, copy->getCowLock());
            EXPECT_EQ(bytesOf(*old_version), bytesOf(*copy));
            std::uint32_t found = 0;
            EXPECT_EQ(copy, cache.findPage(5, 4, READ, found));
            // Both versions remain reachable, each at its own state.
            EXPECT_EQ(old_version, cache.findPage(5, 3, READ, found));
            EXPECT_TRUE(copy->isRecycled());
        }

        TEST_F(PrefixCacheTest, MissingMarkerHidesVersionsFromItsStateOn)
        {
            seed(9, 10, 0x10);
            seed(20, 15, 0x15);
            auto at10 = cache.createPage(9, 10, 10, READ, nullptr);
            auto at15 = cache.createPage(20, 15, 15, READ, nullptr);
            // Counted so the next two calls can be shown to add no entries.
            const auto entries = cache.getPageMap().size();
            cache.markAsMissing(20, 12); // cached only above 12
            cache.markAsMissing(30, 12); // not cached at all
            EXPECT_EQ(entries, cache.getPageMap().size());

            // Page 9 has a version at 10, so the marker at 12 hides it from lookups at 12 and
            // above. Lookups at 10 and 11 still see it.
            cache.markAsMissing(9, 12);
            std::uint32_t found = 0;
            for (std::uint32_t state : {12u, 13u, 40u}) {
                EXPECT_EQ(nullptr, cache.findPage(9, state, READ, found)) << state;
            }
            for (std::uint32_t state : {10u, 11u}) {
                EXPECT_EQ(at10, cache.findPage(9, state, READ, found)) << state;
                EXPECT_EQ(10u, found);
            }
            // A new version read at the new state takes over from the marker.
            seed(9, 12, 0x12);
            auto fresh = cache.createPage(9, 12, 12, READ, nullptr);
            // The version at 12 answers the lookup at 13, ahead of the marker.
            EXPECT_EQ(fresh, cache.findPage(9, 13, READ, found));
            EXPECT_EQ(pattern(PAGE, 0x12), bytesOf(*fresh));
        }

        TEST_F(PrefixCacheTest, ClearExpiredKeepsLiveAndNewerEntries)
        {
            seed(1, 2, 1);
            // Page 1 at state 2 is held only by the recycler.
            cachedAt(1, 2);
            // Page 2 stays alive through the test's own shared_ptr.
            auto live = cache.createPage(2, 2, 2, READ, nullptr);
            // Page 3 at state 9 is newer than the pruning state of 5.
            cachedAt(3, 9);
            recycler.clear();
            // After the recycler lets go, only page 1's entry is both expired and at or below 5.
            // Pruning removes it and leaves two entries.
            cache.clearExpired(5);
            EXPECT_EQ(2u, cache.getPageMap().size());
            EXPECT_EQ(std::nullopt, entryState(1, 5));
            EXPECT_EQ(std::optional<std::uint32_t>(9), entryState(3, 9));
        }

        // ---- wide ranges ----

        TEST_F(PrefixCacheTest, ConflictingWideLock)
        {
            seed(10, 3, 0xA0);
            seed(11, 3, 0xB0);
            // A two-page wide lock starting at page 10. In later calls, findRange takes first
            // page, end page, address, size, state, options, found and a residual lock.
            auto two_pages = cache.createRange(10, 2 * PAGE, 3, 3, READ, nullptr, nullptr);
            std::uint32_t found = 0;
            try {
                // Pages 10 to 13 are three pages, while the cached wide lock covers two, so the
                // lookup throws.
                cache.findRange(10, 13, 10 * PAGE, 3 * PAGE, 3, READ, found, nullptr);
                FAIL() << "a wide lock of another page count must conflict";
            } catch (const InternalException &e) {
                EXPECT_EQ("Conflicting wide lock found\n", e.getMessage());
            }
            // Reading at a newer state still conflicts; a write that reads nothing builds anew.
            EXPECT_THROW(cache.findRange(10, 13, 10 * PAGE, 3 * PAGE, 5, READ_WRITE, found, nullptr), InternalException);
            // A pure write does not read the old contents. The result is a false flag with no
            // lock, so the caller builds a new one instead of hitting the conflict.
            auto result = cache.findRange(10, 13, 10 * PAGE, 3 * PAGE, 5, WRITE, found, nullptr);
            EXPECT_FALSE(result.first);
            EXPECT_EQ(nullptr, result.second);
            // The same page count is this version.
            result = cache.findRange(10, 12, 10 * PAGE, 2 * PAGE, 5, READ, found, nullptr);
            EXPECT_TRUE(result.first);
            EXPECT_EQ(two_pages, result.second);
            EXPECT_EQ(3u, found);
        }

        TEST_F(PrefixCacheTest, ExpiredWideLockWithATailWaitsForItsResidualPage)
        {
            for (std::uint64_t p = 10; p < 13; ++p) {
                seed(p, 3, static_cast<std::uint8_t>(p * 16));
            }
            // 2 * 4096 + 2048 = 10240 bytes. The last half page is a tail that lives in page 12's
            // residual lock.
            const std::uint64_t size = 2 * PAGE + PAGE / 2;
            {
                auto residual = cache.createPage(12, 3, 3, READ, nullptr);
                cache.createRange(10, size, 3, 3, READ, residual, nullptr);
            }
            // Both locks went out of scope in the block above, so clearing the recycler expires
            // them.
            recycler.clear();
            std::uint32_t found = 0;
            // The flag says the version exists, and found reports 3, but without a residual lock
            // nothing can be rebuilt, so the lock is null.
            auto result = cache.findRange(10, 13, 10 * PAGE, size, 5, READ, found, nullptr);
            EXPECT_TRUE(result.first);
            EXPECT_EQ(nullptr, result.second);
            EXPECT_EQ(3u, found);

            auto residual = cache.createPage(12, 3, 3, READ, nullptr);
            residual->getBuffer()[0] = std::byte{0xEE}; // the residual page is where the tail's bytes live
            result = cache.findRange(10, 13, 10 * PAGE, size, 5, READ, found, residual);
            ASSERT_TRUE(result.first);
            ASSERT_NE(nullptr, result.second);
            const auto &lock = *result.second;
            // The rebuilt range takes its first two pages from storage and its tail bytes from the
            // residual lock's buffer.
            EXPECT_EQ(slice(pattern(PAGE, 0xA0), 0, 16), bytesOf(lock, 0, 16));
            EXPECT_EQ(slice(pattern(PAGE, 0xB0), 0, 16), bytesOf(lock, PAGE, 16));
            EXPECT_EQ(0xEE, bytesOf(lock, 2 * PAGE, 1)[0]);
            EXPECT_EQ(residual, result.second->getResidualLock());
            EXPECT_TRUE(result.second->isRecycled());
        }

        TEST_F(PrefixCacheTest, WideLockRestampNeedsItsResidualPage)
        {
            // 4096 + 100 = 4196 bytes, so the last 100 bytes fall in page 21's residual lock.
            const std::uint64_t size = PAGE + 100;
            {
                auto residual = cache.createPage(21, 7, 7, READ, nullptr);
                cache.createRange(20, size, 7, 7, READ, residual, nullptr);
            }
            std::uint32_t found = 0;
            // The range is still alive and clean at 7, but a write at 8 cannot re-stamp it until
            // the caller supplies the residual page.
            auto result = cache.findRange(20, 22, 20 * PAGE, size, 8, READ_WRITE, found, nullptr);
            EXPECT_TRUE(result.first);
            EXPECT_EQ(nullptr, result.second) << "asks for the residual page first";
            EXPECT_EQ(7u, found);

            // Read state 7 and state 8 give a residual version at 8 that matches the write state.
            auto residual = cache.createPage(21, 7, 8, READ_WRITE, nullptr);
            result = cache.findRange(20, 22, 20 * PAGE, size, 8, READ_WRITE, found, residual);
            ASSERT_NE(nullptr, result.second);
            EXPECT_EQ(8u, found);
            EXPECT_EQ(8u, result.second->getStateNum());
            EXPECT_TRUE(result.second->isDirty());
            EXPECT_EQ(residual, result.second->getResidualLock());
            // The range map entry moved from key 7 to key 8. A lookup at 9 now finds it at state
            // 8.
            EXPECT_FALSE(cache.getRangeMap().find(20, 7).has_value());
            EXPECT_EQ(8u, cache.getRangeMap().find(20, 9)->state_num);

            // Whole pages have no residual page to wait for.
            cache.createRange(30, 2 * PAGE, 7, 7, READ, nullptr, nullptr);
            result = cache.findRange(30, 32, 30 * PAGE, 2 * PAGE, 8, READ_WRITE, found, nullptr);
            ASSERT_NE(nullptr, result.second);
            EXPECT_EQ(8u, found);
        }

        TEST_F(PrefixCacheTest, MissingRangeMarker)
        {
            cache.createRange(40, 2 * PAGE, 3, 3, READ, nullptr, nullptr);
            // A marker at 5 for the range starting at page 40 hides the version at 3 from lookups
            // at 5 and above.
            cache.markAsMissing(40, 5);
            std::uint32_t found = 0;
            auto result = cache.findRange(40, 42, 40 * PAGE, 2 * PAGE, 6, READ, found, nullptr);
            // Unlike an expired version, a hidden one gives a false flag.
            EXPECT_FALSE(result.first);
            EXPECT_EQ(nullptr, result.second);
            result = cache.findRange(40, 42, 40 * PAGE, 2 * PAGE, 4, READ, found, nullptr);
            EXPECT_NE(nullptr, result.second);
        }

        // ---- boundary ranges ----

        TEST_F(PrefixCacheTest, BoundaryRangeIsAssembledFromItsPages)
        {
            seed(4, 3, 0x40);
            seed(5, 3, 0x50);
            // 5 * 4096 - 100 = 20380. With a size of 200, the range spans the last 100 bytes of
            // page 4 and the first 100 of page 5. The arguments are first page, address, size,
            // state, options, found, and the lower and upper page locks.
            const std::uint64_t address = 5 * PAGE - 100;
            std::uint32_t found = 0;
            // Nothing at all is cached for these pages yet, so there is nothing to assemble.
            EXPECT_EQ(nullptr, cache.findBoundaryRange(4, address, 200, 5, READ, found, nullptr, nullptr))
                << "pages not cached";

            auto lower = cache.createPage(4, 3, 3, READ, nullptr);
            auto upper = cache.createPage(5, 3, 3, READ, nullptr);
            // A write at a state newer than the pages must map the pages first.
            EXPECT_EQ(nullptr, cache.findBoundaryRange(4, address, 200, 5, READ_WRITE, found, nullptr, nullptr));
            EXPECT_EQ(3u, lower->getStateNum()) << "a page held elsewhere is not re-stamped";

            auto lock = cache.findBoundaryRange(4, address, 200, 5, READ, found, nullptr, nullptr);
            ASSERT_NE(nullptr, lock);
            EXPECT_EQ(3u, found);
            EXPECT_EQ(slice(pattern(PAGE, 0x40), PAGE - 100, 100), bytesOf(*lock, 0, 100));
            EXPECT_EQ(slice(pattern(PAGE, 0x50), 0, 100), bytesOf(*lock, 100, 100));
            // The boundary lock stays out of the recycler, so it lives only while a caller holds
            // it.
            EXPECT_FALSE(lock->isRecycled());
            // A lookup at 4 still returns the lock assembled for state 5.
            EXPECT_EQ(lock, cache.findBoundaryRange(4, address, 200, 4, READ, found, nullptr, nullptr));

            // Expired: rebuilt only over given page locks.
            lock.reset();
            // Releasing the only holder expired the entry. Without page locks there are no bytes
            // to rebuild it from.
            EXPECT_EQ(nullptr, cache.findBoundaryRange(4, address, 200, 5, READ, found, nullptr, nullptr));
            lock = cache.findBoundaryRange(4, address, 200, 5, READ, found, lower, upper);
            ASSERT_NE(nullptr, lock);
            EXPECT_EQ(slice(pattern(PAGE, 0x50), 0, 100), bytesOf(*lock, 100, 100));
        }

        TEST_F(PrefixCacheTest, BoundaryWriteAtTheWorkingStateAndItsCopy)
        {
            // Read state 0 with create at 6 makes new pages without reading storage, which holds
            // nothing for them.
            auto lower = cache.createPage(4, 0, 6, WRITE | AccessOptions::create, nullptr);
            auto upper = cache.createPage(5, 0, 6, WRITE | AccessOptions::create, nullptr);
            std::memset(upper->getBuffer(), 0x5A, PAGE);
            // 5 * 4096 - 8, so of the 16 bytes, 8 fall in page 4 and 8 in page 5. Offset 8 of the
            // lock is therefore byte 0 of the upper page.
            const std::uint64_t address = 5 * PAGE - 8;
            std::uint32_t found = 0;
            auto lock = cache.findBoundaryRange(4, address, 16, 6, WRITE | AccessOptions::atomic, found, lower, upper);
            ASSERT_NE(nullptr, lock);
            EXPECT_EQ(6u, found);
            EXPECT_EQ(0x5A, bytesOf(*lock, 8, 1)[0]) << "bytes always come from the page locks";
            // The atomic flag registers the boundary lock in the cache's atomic boundary list.
            ASSERT_EQ(1u, cache.getAtomicBoundaries().size());

            std::memset(lock->getBuffer(), 0x77, 16);
            // Both pages are copied to state 7 first, so the boundary copy can sit over page locks
            // of the same state.
            auto lower7 = cache.copyPage(lower, 7, READ_WRITE);
            auto upper7 = cache.copyPage(upper, 7, READ_WRITE);
            auto copy = cache.copyBoundaryRange(address, 16, lock, lower7, upper7, 7, READ_WRITE);
            // The copy carries the 0x77 bytes written into the lock at 6.
            EXPECT_EQ(bytesOf(*lock), bytesOf(*copy));
            EXPECT_EQ(copy, cache.findBoundaryRange(4, address, 16, 7, READ, found, nullptr, nullptr));
            EXPECT_EQ(7u, found);
        }

        // ---- memory and threads ----

        // Far more clean pages than the budget holds: the recycler's total never
        // passes its capacity by more than the one lock being recorded, and the
        // page map forgets the evicted versions once pruned.
        TEST_F(PrefixCacheTest, CleanPagesStayWithinTheBudget)
        {
            // A clean read_only page is counted as 4096 + 160 = 4256 bytes, once rather than
            // twice. The budget is 64 * 4256 = 272384 bytes.
            const std::uint64_t footprint = PAGE + 160;
            CacheRecycler small(64 * footprint, &meter);
            PrefixCache bounded(storage, &small, &meter);
            std::uint64_t peak = 0;
            for (std::uint64_t page = 0; page < 1000; ++page) {
                bounded.createPage(page, 1, 1, READ | AccessOptions::read_only, nullptr);
                peak = std::max(peak, small.getSize());
                // At any moment the total may exceed the capacity by at most the one lock just
                // added.
                ASSERT_LE(small.getSize(), small.getCapacity() + footprint) << page;
            }
            // Requiring more than half the capacity at some point rules out a recycler that keeps
            // almost nothing.
            EXPECT_GT(peak, small.getCapacity() / 2);
            std::size_t alive = 0;
            bounded.getPageMap().forEach([&](std::uint64_t, std::uint32_t, DP_Lock &) { ++alive; });
            // The recycler's total divided by the per-page footprint gives the number of pages it
            // holds, and every live entry must be one of them.
            EXPECT_EQ(small.getSize() / footprint, alive);
            bounded.clearExpired(1);
            // Pruning at state 1 leaves exactly the entries that forEach visited.
            EXPECT_EQ(alive, bounded.getPageMap().size());
        }

        // Readers over shared pages, one writer over pages of its own, a pruner and
        // a shrinking budget, all at once. Run under the sanitizer build as well.
        TEST_F(PrefixCacheTest, ConcurrentMappingWhileTheRecyclerEvicts)
        {
            constexpr std::uint32_t STATE = 4;
            constexpr std::uint64_t SHARED_PAGES = 96;
            constexpr std::uint64_t WRITER_FIRST = 200, WRITER_PAGES = 16;
            for (std::uint64_t p = 0; p < SHARED_PAGES; ++p) {
                // Shared page p is seeded only at state p % 4, always below STATE, so a lookup at
                // STATE must find that version.
                seed(p, static_cast<std::uint32_t>(p % STATE), static_cast<std::uint8_t>(p));
            }
            // 24 * 4256 = 102144 bytes. The pruner thread below switches it to 8 * 4256 = 34048
            // and back.
            CacheRecycler small(24 * (PAGE + 160), &meter);
            PrefixCache shared_cache(storage, &small, &meter);
            std::atomic<bool> failed{false};
            std::atomic<int> readers_done{0};

            // On a miss, createPage is passed the state at which storage says the page last
            // changed. That way a rebuilt version carries the seeded bytes.
            auto map_for_read = [&](std::uint64_t page) {
                std::uint32_t found = 0;
                auto lock = shared_cache.findPage(page, STATE, READ, found);
                if (!lock) {
                    lock = shared_cache.createPage(page, storage.findMutation(page, STATE), 0, READ, nullptr);
                }
                return lock;
            };

            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    std::mt19937 random(t);
                    // Stops as soon as any reader has seen wrong bytes.
                    for (int i = 0; i < 3000 && !failed; ++i) {
                        const std::uint64_t page = random() % SHARED_PAGES;
                        // The MappedRange holds the lock while its bytes are compared, so eviction
                        // cannot take it in the middle.
                        MappedRange range(nullptr, map_for_read(page));
                        const auto *bytes = reinterpret_cast<const std::uint8_t *>(range.getLock()->getBuffer());
                        const auto expected = pattern(PAGE, static_cast<std::uint8_t>(page));
                        if (std::memcmp(bytes, expected.data(), PAGE) != 0) {
                            failed = true;
                        }
                    }
                    ++readers_done;
                });
            }
            threads.emplace_back([&] {
                std::mt19937 random(99);
                for (int i = 0; i < 2000; ++i) {
                    const std::uint64_t page = WRITER_FIRST + random() % WRITER_PAGES;
                    std::uint32_t found = 0;
                    // The writer is the only user of pages 200 to 215. On a miss it creates the
                    // page at STATE rather than reading storage, which holds nothing for these
                    // pages.
                    auto lock = shared_cache.findPage(page, STATE, READ_WRITE, found);
                    if (!lock) {
                        lock = shared_cache.createPage(page, 0, STATE, WRITE | AccessOptions::create, nullptr);
                    }
                    std::memset(lock->getBuffer(), static_cast<int>(page), 64);
                    // Marks the first 64 bytes dirty. That keeps the lock out of eviction, which
                    // the final check relies on.
                    lock->setDirtyRange(lock->getAddress(), lock->getAddress() + 64);
                }
            });
            threads.emplace_back([&] {
                // Runs until all four readers finish, pruning at STATE and flipping the budget
                // between 8 and 24 footprints each time.
                while (readers_done < 4) {
                    shared_cache.clearExpired(STATE);
                    small.resize(small.getCapacity() == 8 * (PAGE + 160) ? 24 * (PAGE + 160) : 8 * (PAGE + 160));
                    std::this_thread::yield();
                }
            });
            for (auto &thread : threads) {
                thread.join();
            }
            EXPECT_FALSE(failed);
            // Every written page is still cached (dirty locks cannot be evicted) with its bytes.
            for (std::uint64_t page = WRITER_FIRST; page < WRITER_FIRST + WRITER_PAGES; ++page) {
                std::uint32_t found = 0;
                auto lock = shared_cache.findPage(page, STATE, READ, found);
                ASSERT_NE(nullptr, lock) << page;
                EXPECT_EQ(static_cast<std::uint8_t>(page), bytesOf(*lock, 0, 1)[0]);
                EXPECT_TRUE(lock->isDirty());
            }
            // The limit allows the capacity, plus each of the 16 dirty writer pages at 2 * 4096 +
            // 160 = 8352 bytes, plus one held page per reader. At capacity 24 that is 102144 +
            // 133632 + 17024 = 252800 bytes.
            EXPECT_LE(small.getSize(), small.getCapacity() + WRITER_PAGES * (2 * PAGE + 160) + 4 * (PAGE + 160));
        }

    }
}
