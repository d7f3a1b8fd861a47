// Commit, atomic sections, refresh markers and dirty statistics of the page cache,
// driven the way the file-backed prefix drives them, against the recording storage.
#include "core/memory/MappedRange.hpp"
#include "core/memory/PrefixCache.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "support/RecordingStorage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using test::RecordedWrite;
        using test::RecordingStorage;
        using Bytes = std::vector<std::uint8_t>;

        // Flag sets used for every mapping below. WRITE alone asks for a blind write; READ_WRITE
        // also loads the existing bytes, so a partial write keeps the rest of the page.
        const FlagSet<AccessOptions> READ = AccessOptions::read;
        const FlagSet<AccessOptions> WRITE = AccessOptions::write;
        const FlagSet<AccessOptions> READ_WRITE = AccessOptions::read | AccessOptions::write;

        // Byte i is seed + 7 * i, truncated to 8 bits. Seed 0x30 gives 0x30, 0x37, 0x3E and so on,
        // so pages seeded with different values can be told apart when a test checks which version
        // it read.
        Bytes pattern(std::size_t size, std::uint8_t seed)
        {
            Bytes bytes(size);
            for (std::size_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
            }
            return bytes;
        }

        // Copies the bytes, so the result is a snapshot that later writes through the same mapping
        // do not change.
        Bytes bytesOf(const void *p, std::size_t size)
        {
            const auto *b = static_cast<const std::uint8_t *>(p);
            return Bytes(b, b + size);
        }

        // Snapshot of everything the lock covers, not just the mapped part.
        Bytes bytesOf(const ResourceLock &lock) { return bytesOf(lock.getBuffer(), lock.size()); }

        // Maps ranges through a page cache as the file-backed prefix does: the
        // lookups, copies and creations at the working state, commit, and atomic
        // sections that raise the working state by one. A wide range is read at the
        // newest state of its whole pages (see mapWide).
        class Driver
        {
        public:
            // The working state starts one above the newest state in storage. Pages seeded at
            // state 1 give working state 2, and a page seeded at 4 gives 5; several tests assert
            // exactly these numbers.
            Driver(RecordingStorage &storage, PrefixCache &cache)
                : m_storage(storage), m_cache(cache), m_page_size(cache.getPageSize()),
                  m_shift(cache.getPageShift()), m_state(storage.getMaxStateNum() + 1)
            {
            }

            // Working state that mappings, commits and sections use.
            std::uint32_t state() const { return m_state; }
            // ModelRun reads this to decide between beginning a section and ending one.
            bool inAtomic() const { return m_atomic; }

            // Chooses one of three paths by how many pages the range touches, then points into the
            // chosen lock's buffer. With 4096-byte pages, address 5 * 4096 - 4 and size 8 touch
            // pages 4 and 5 from an unaligned start, so that range takes the boundary path.
            MappedRange map(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
            {
                // Inside a section every mapping carries the atomic flag, including reads.
                if (m_atomic) {
                    access |= AccessOptions::atomic;
                }
                // end is one past the last page touched. Address 10 * 4096 with size 6144 gives
                // first 10 and end (47103 >> 12) + 1 = 12.
                const std::uint64_t first = address >> m_shift;
                const std::uint64_t end = ((address + size - 1) >> m_shift) + 1;
                std::shared_ptr<ResourceLock> lock;
                if (end == first + 1) {
                    // Only an aligned, exactly whole page may be written without reading. Any
                    // smaller write inside one page adds read, so the untouched bytes of that page
                    // are loaded rather than left as zeros.
                    if ((address % m_page_size) != 0 || size != m_page_size) {
                        access |= AccessOptions::read;
                    }
                    lock = mapPage(first, access);
                } else if (end == first + 2 && (address % m_page_size) != 0) {
                    lock = mapBoundary(first, address, size, access | AccessOptions::read);
                } else {
                    // The remaining cases go here: an aligned start covering two pages, or three
                    // or more pages.
                    lock = mapWide(first, end, address, size, access);
                }
                // getAddress is where the lock's buffer begins. For a page lock that is the page
                // start, so address 3 * 4096 + 10 gives offset 10 into the buffer.
                return MappedRange(lock->getBuffer() + (address - lock->getAddress()), lock);
            }

            // findPage returns a cached version visible at the working state and sets found to the
            // state it carries, as the refresh test shows (state 11 finds the version of 10). A
            // read reuses that version or loads storage. A write reuses a version already stamped
            // at the working state, otherwise makes one: blind from nothing, copied from the
            // cached version, loaded from storage, or created from zeros. The third argument of
            // createPage is 0 for read-only locks and the working state for writable ones.
            std::shared_ptr<DP_Lock> mapPage(std::uint64_t page, FlagSet<AccessOptions> access)
            {
                std::uint32_t found = 0;
                auto lock = m_cache.findPage(page, m_state, access, found);
                if (!access[AccessOptions::write]) {
                    if (lock) {
                        return lock;
                    }
                    // The read path has no fallback when storage holds no version. ModelRun
                    // therefore only reads pages it has recorded in exists.
                    const std::uint32_t m = m_storage.findMutation(page, m_state);
                    // A version loaded only for reading is created as an ordinary lock, even
                    // inside a section.
                    access.remove(AccessOptions::atomic);
                    return m_cache.createPage(page, m, 0, access, nullptr);
                }
                // A version already stamped at the working state is written in place; no copy is
                // needed.
                if (lock && found == m_state) {
                    return lock;
                }
                // Blind write: nothing of the old bytes is loaded.
                if (!access[AccessOptions::read]) {
                    if (lock) {
                        // The cached older version is passed as the last argument. A copy made
                        // this way reports it through getCowLock, as
                        // ApprovedCopyIsAbsorbedByTheLiveVersionBelowIt checks.
                        return m_cache.createPage(page, 0, m_state, access, lock);
                    }
                    std::uint32_t m = 0;
                    // tryFindMutation returns false when no version exists at or below the working
                    // state. The create flag then marks the page as new.
                    if (!m_storage.tryFindMutation(page, m_state, m)) {
                        access |= AccessOptions::create;
                    }
                    return m_cache.createPage(page, 0, m_state, access, nullptr);
                }
                if (lock) {
                    // A read-write over an older cached version goes through copyPage. When
                    // nothing else holds that version, copyPage re-stamps it in place instead of
                    // copying, as AtomicScenario expects at state 6.
                    return m_cache.copyPage(lock, m_state, access);
                }
                std::uint32_t m = 0;
                // A stored but uncached version is loaded from state m and stamped at the working
                // state.
                if (m_storage.tryFindMutation(page, m_state, m)) {
                    return m_cache.createPage(page, m, m_state, access, nullptr);
                }
                // The page was never stored, so there is nothing to read. It starts from zeros
                // with the create flag, and the commit test sees such a page diffed against zeros.
                access.remove(AccessOptions::read);
                access |= AccessOptions::create;
                return m_cache.createPage(page, 0, m_state, access, nullptr);
            }

            // The first attempt asks the cache to build the boundary lock from whatever it has. If
            // that returns nothing, both pages are mapped with read and passed in as lower and
            // upper for a second attempt. A second miss fails the test and throws, because the
            // driver has no other way to build the lock.
            std::shared_ptr<BoundaryLock> mapBoundary(std::uint64_t first, std::uint64_t address, std::uint64_t size,
                                                      FlagSet<AccessOptions> access)
            {
                std::shared_ptr<DP_Lock> lower, upper;
                std::uint32_t found = 0;
                std::shared_ptr<BoundaryLock> lock;
                for (int attempt = 0; !lock; ++attempt) {
                    if (attempt == 2) {
                        ADD_FAILURE() << "a boundary range could not be mapped at " << address;
                        throw std::runtime_error("boundary");
                    }
                    lock = m_cache.findBoundaryRange(first, address, size, m_state, access, found, lower, upper);
                    if (!lock) {
                        lower = mapPage(first, access | AccessOptions::read);
                        upper = mapPage(first + 1, access | AccessOptions::read);
                    }
                }
                // A boundary found at an older state cannot take a write. Both pages are mapped at
                // the working state, filling only the side the successful lookup left empty, and
                // the boundary is copied onto them.
                if (access[AccessOptions::write] && found != m_state) {
                    if (!lower) {
                        lower = mapPage(first, access | AccessOptions::read);
                    }
                    if (!upper) {
                        upper = mapPage(first + 1, access | AccessOptions::read);
                    }
                    return m_cache.copyBoundaryRange(address, size, lock, lower, upper, m_state, access);
                }
                return lock;
            }

            // The file-backed prefix reads a wide range at the one state at which all
            // its whole pages last changed. A wide lock writes no page whose diff is
            // empty, so those states can differ; this driver reads at the newest of them.
            std::uint32_t newestMutation(std::uint64_t first, std::uint64_t end)
            {
                // A result of zero means none of the whole pages exists in storage, and mapWide
                // then creates the range from zeros. Pages with no stored version are skipped, so
                // the newest of the stored ones wins.
                std::uint32_t newest = 0;
                for (std::uint64_t page = first; page < end; ++page) {
                    std::uint32_t m = 0;
                    if (m_storage.tryFindMutation(page, m_state, m)) {
                        newest = std::max(newest, m);
                    }
                }
                return newest;
            }

            // A size that is not a multiple of the page leaves a tail: the last page is only
            // partly covered. That page is handled through its own page lock, the residual, while
            // the wide lock covers the whole pages up to whole_end. From 10 * 4096 with size 6144,
            // page 10 is whole and page 11 is the tail.
            std::shared_ptr<WideLock> mapWide(std::uint64_t first, std::uint64_t end, std::uint64_t address,
                                              std::uint64_t size, FlagSet<AccessOptions> access)
            {
                const bool has_tail = (size % m_page_size) != 0;
                const std::uint64_t whole_end = has_tail ? end - 1 : end;
                std::uint32_t found = 0;
                std::shared_ptr<DP_Lock> residual;
                auto result = m_cache.findRange(first, end, address, size, m_state, access, found, residual);
                // findRange can report a hit in first while giving no lock in second. The tail
                // page is then mapped with read and the lookup repeated with it as residual.
                if (result.first && !result.second) {
                    residual = mapPage(end - 1, access | AccessOptions::read);
                    result = m_cache.findRange(first, end, address, size, m_state, access, found, residual);
                }
                auto lock = result.second;
                // Maps the tail page only when there is a tail, and only on the paths that need
                // it.
                auto tailLock = [&] {
                    return has_tail ? mapPage(end - 1, access | AccessOptions::read) : nullptr;
                };
                // A read reuses a found lock, or reads storage at the newest state of its whole
                // pages; the tail page has its own lookup. As in mapPage, the atomic flag is
                // dropped for a read-only load.
                if (!access[AccessOptions::write]) {
                    if (lock) {
                        return lock;
                    }
                    auto tail = tailLock();
                    access.remove(AccessOptions::atomic);
                    return m_cache.createRange(first, size, newestMutation(first, whole_end), 0, access, tail,
                                               nullptr);
                }
                if (lock && found == m_state) {
                    return lock;
                }
                // A blind write over the whole range takes the found lock, which may be null, as
                // its copy-on-write base.
                if (!access[AccessOptions::read]) {
                    return m_cache.createRange(first, size, 0, m_state, access, tailLock(), lock);
                }
                if (lock) {
                    return m_cache.copyRange(lock, m_state, access, tailLock());
                }
                auto tail = tailLock();
                const std::uint32_t m = newestMutation(first, whole_end);
                // Zero means no whole page is stored, so nothing is read and the range is created
                // from zeros.
                if (m == 0) {
                    access.remove(AccessOptions::read);
                    access |= AccessOptions::create;
                }
                return m_cache.createRange(first, size, m, m_state, access, tail, nullptr);
            }

            // The cache writes its dirty locks, then the storage flushes. The working state moves
            // up only when flush returns true; ModelRun accepts either outcome. In the tests that
            // write something, the state moves from 2 to 3.
            std::uint32_t commit(ProcessTimer *timer = nullptr)
            {
                m_cache.commit(timer);
                if (m_storage.flush(timer)) {
                    ++m_state;
                }
                return m_state;
            }

            // flushBoundary runs before the state is raised, so bytes held by boundary locks and
            // wide-lock tails reach their page locks outside the section. The section then works
            // one state above, for example 6 while the working state is 5.
            void beginAtomic()
            {
                m_cache.flushBoundary();
                ++m_state;
                m_atomic = true;
            }

            // mergeAtomic folds the section's versions from its state into the one below and fills
            // released with locks that now stand at that lower state. Each one is passed to the
            // recycler, when there is one. AtomicScenario sees the re-stamped lock in the list;
            // when the section's copy is absorbed by a live version,
            // ApprovedCopyIsAbsorbedByTheLiveVersionBelowIt sees an empty list.
            std::vector<std::shared_ptr<ResourceLock>> endAtomic()
            {
                std::vector<std::shared_ptr<ResourceLock>> released;
                m_cache.mergeAtomic(m_state, m_state - 1, released);
                --m_state;
                m_atomic = false;
                if (auto *recycler = m_cache.getRecycler()) {
                    for (const auto &lock : released) {
                        recycler->update(lock);
                    }
                }
                return released;
            }

            // Drops the section's versions and returns to the state from before beginAtomic. The
            // tests expect the cancelled locks to end up clean and the atomic sets empty.
            void cancelAtomic()
            {
                m_cache.cancelAtomic(m_state);
                --m_state;
                m_atomic = false;
            }

        private:
            // The driver keeps references only. A Driver copied out of openSection shares the same
            // storage and cache, and carries its state and atomic flag.
            RecordingStorage &m_storage;
            PrefixCache &m_cache;
            const std::uint64_t m_page_size;
            const std::uint32_t m_shift;
            // Working state, raised by commit and by beginAtomic, lowered again when a section
            // ends.
            std::uint32_t m_state;
            // True between beginAtomic and endAtomic or cancelAtomic; it decides whether map adds
            // the atomic flag.
            bool m_atomic = false;
        };

        constexpr std::uint32_t PAGE = 4096;

        // Members are built in declaration order, so storage, meter and recycler exist before
        // cache uses them. The same meter is given to the recycler and the cache.
        // CommitWritesDiffsWhereTheyPayAndFullPagesOtherwise expects it back at 0 once every dirty
        // lock has been written.
        class CacheCommitTest : public ::testing::Test
        {
        protected:
            RecordingStorage storage{PAGE};
            std::atomic<std::int64_t> meter{0};
            // Recycler budget of 1 << 24 bytes, large enough that these tests only lose cached
            // locks through explicit clear calls.
            CacheRecycler recycler{1 << 24, &meter};
            PrefixCache cache{storage, &recycler, &meter};

            // Stores a whole pattern page directly as the version at state, bypassing the cache.
            void seed(std::uint64_t page, std::uint32_t state, std::uint8_t value)
            {
                storage.putPage(page, state, pattern(PAGE, value));
            }

            // find at state s can return an entry stamped at a lower state, as the cancellation
            // test shows for state 5. Only entries stamped exactly at s are kept, so the result
            // lists the states that have an entry of their own. Probing 0 to 63 covers every state
            // these tests reach.
            std::vector<std::uint32_t> entryStates(const PageMap<DP_Lock> &map, std::uint64_t page)
            {
                std::vector<std::uint32_t> states;
                for (std::uint32_t s = 0; s < 64; ++s) {
                    auto entry = map.find(page, s);
                    if (entry && entry->state_num == s) {
                        states.push_back(s);
                    }
                }
                return states;
            }

            // Counts the entries of a dirty list by visiting each one.
            std::size_t listed(DirtyCache &list)
            {
                std::size_t n = 0;
                list.forEach([&](const ResourceLock &) { ++n; });
                return n;
            }

            // Matches by address, so a lock object counts but an equal copy of its bytes would
            // not.
            bool isListed(DirtyCache &list, const ResourceLock &lock)
            {
                bool found = false;
                list.forEach([&](const ResourceLock &l) { found |= &l == &lock; });
                return found;
            }
        };

        // ---- commit ----

        TEST_F(CacheCommitTest, CommitWithNothingDirtyWritesNothing)
        {
            // A read-only mapping leaves nothing dirty, yet the commit still records a child timer
            // named PrefixCache::commit under the root timer.
            seed(3, 1, 0x30);
            Driver driver(storage, cache);
            driver.map(3 * PAGE + 10, 20, READ);
            ProcessTimer root("root", nullptr);
            cache.commit(&root);
            EXPECT_TRUE(storage.writes().empty());
            EXPECT_EQ(0u, listed(cache.getPageDirtyList()));
            EXPECT_EQ(0u, listed(cache.getRangeDirtyList()));
            EXPECT_EQ(0u, cache.getDirtySize());
            EXPECT_EQ(1u, root.snapshot().children.count("PrefixCache::commit"));
        }

        // Each dirty page is written once: as a diff against the version it was
        // made from when that pays, in full otherwise, and the storage then holds
        // the page locks' bytes at the new state.
        TEST_F(CacheCommitTest, CommitWritesDiffsWhereTheyPayAndFullPagesOtherwise)
        {
            // One page per case, so each write can be found by its address among the writes at
            // state 2.
            struct Case
            {
                const char *name;
                std::uint64_t page;
                bool stored;          // a version exists before
                std::size_t changed;  // bytes rewritten from offset 100
                bool declare;         // declare the range (else only mark the lock dirty)
                RecordedWrite::Kind expected;
            };
            // The third case rewrites 4096 - 200 = 3896 bytes from offset 100, ending at byte
            // 3996. That is still one page, and so much of it changes that the expected write is
            // full. The 16-byte cases expect diffs; page 4 has no stored version, so it takes the
            // create path.
            const std::vector<Case> cases = {
                {"few bytes, declared", 1, true, 16, true, RecordedWrite::Kind::diff},
                {"few bytes, undeclared", 2, true, 16, false, RecordedWrite::Kind::diff},
                {"most of the page", 3, true, PAGE - 200, true, RecordedWrite::Kind::full},
                {"new page, few bytes", 4, false, 16, true, RecordedWrite::Kind::diff},
            };
            for (const auto &c : cases) {
                if (c.stored) {
                    seed(c.page, 1, static_cast<std::uint8_t>(c.page));
                }
            }
            Driver driver(storage, cache);
            // Pages seeded at state 1 make state 2 the working state, so the commit writes at 2.
            ASSERT_EQ(2u, driver.state());
            std::map<std::uint64_t, Bytes> expected;
            for (const auto &c : cases) {
                auto range = driver.map(c.page * PAGE + 100, c.changed, READ_WRITE);
                auto *bytes = static_cast<std::uint8_t *>(range.getBuffer());
                for (std::size_t i = 0; i < c.changed; ++i) {
                    // XOR with 0xA5 changes every byte, so exactly c.changed bytes differ from the
                    // stored version.
                    bytes[i] = static_cast<std::uint8_t>(bytes[i] ^ 0xA5);
                }
                // Declared and undeclared writes both expect a diff, so the commit must find the
                // changed bytes even when no range was declared.
                if (c.declare) {
                    range.modifyRange(bytes, c.changed);
                } else {
                    range.modify();
                }
                // Snapshot of the whole page lock, which is what storage must hold at state 2
                // after the commit.
                expected[c.page] = bytesOf(*range.getLock());
            }
            EXPECT_EQ(cases.size(), listed(cache.getPageDirtyList()));
            // The state moves from 2 to 3; the dirty list, dirty size and meter all return to
            // zero.
            EXPECT_EQ(3u, driver.commit());
            EXPECT_EQ(0u, listed(cache.getPageDirtyList()));
            EXPECT_EQ(0u, cache.getDirtySize());
            EXPECT_EQ(0, meter.load());
            const auto writes = storage.writesAt(2);
            ASSERT_EQ(cases.size(), writes.size());
            for (const auto &c : cases) {
                auto w = std::find_if(writes.begin(), writes.end(),
                                      [&](const RecordedWrite &w) { return w.address == c.page * PAGE; });
                ASSERT_NE(writes.end(), w) << c.name;
                EXPECT_EQ(c.expected, w->kind) << c.name;
                EXPECT_EQ(expected[c.page], storage.pageAt(c.page, 2)) << c.name;
            }
            auto fresh = std::find_if(writes.begin(), writes.end(),
                                      [&](const RecordedWrite &w) { return w.address == 4 * PAGE; });
            // Checks that diffs holds at least two entries before the next two lines read them.
            ASSERT_GE(fresh->diffs.size(), 2u);
            EXPECT_EQ(0, fresh->diffs[0]) << "a page with no stored version is diffed against zeros";
            EXPECT_EQ(0, fresh->diffs[1]);
        }

        // A wide lock of 1.5 pages writes its whole page; its tail reaches storage
        // through its residual page lock, which the commit writes after it.
        TEST_F(CacheCommitTest, CommitWritesRangesBeforePagesSoTailsReachStorage)
        {
            // Pages 10 and 11 are stored at 1. A range of 1.5 pages from page 10 is a wide lock
            // whose whole page is 10 and whose tail lies in page 11.
            seed(10, 1, 0x10);
            seed(11, 1, 0x11);
            Driver driver(storage, cache);
            auto range = driver.map(10 * PAGE, PAGE + PAGE / 2, READ_WRITE);
            auto *bytes = static_cast<std::uint8_t *>(range.getBuffer());
            // 16 bytes from 8 before the end of page 10: 8 land in the whole page and 8 in the
            // first bytes of the tail.
            std::memset(bytes + PAGE - 8, 0xEE, 16); // across the page boundary
            range.modifyRange(bytes + PAGE - 8, 16);
            auto wide = std::dynamic_pointer_cast<WideLock>(range.getLock());
            ASSERT_NE(nullptr, wide);
            ASSERT_NE(nullptr, wide->getResidualLock());
            // Before the commit the tail bytes exist only in the wide lock's buffer, so its
            // residual page lock is still clean.
            EXPECT_FALSE(wide->getResidualLock()->isDirty());
            // The mapping is released before the commit; the commit still writes both locks.
            range.release();

            driver.commit();
            const auto writes = storage.writesAt(2);
            ASSERT_EQ(2u, writes.size());
            EXPECT_EQ(10 * PAGE, writes[0].address) << "the wide lock first";
            EXPECT_EQ(PAGE, writes[0].size) << "only its whole page";
            EXPECT_EQ(11 * PAGE, writes[1].address) << "then its residual page";
            // Page 11 is expected as its seed with the first 8 bytes set to 0xEE, which are the
            // tail half of the write.
            Bytes page11 = pattern(PAGE, 0x11);
            std::memset(page11.data(), 0xEE, 8);
            EXPECT_EQ(page11, storage.pageAt(11, 2));
            EXPECT_FALSE(wide->isDirty());
            EXPECT_FALSE(wide->getResidualLock()->isDirty());
        }

        // A boundary lock still held at commit time gives its bytes to its pages.
        TEST_F(CacheCommitTest, CommitPropagatesLiveBoundaryLocks)
        {
            // An 8-byte range across pages 4 and 5, 4 bytes on each side, still mapped while the
            // commit runs.
            seed(4, 1, 0x40);
            seed(5, 1, 0x50);
            Driver driver(storage, cache);
            auto range = driver.map(5 * PAGE - 4, 8, READ_WRITE);
            std::memset(range.getBuffer(), 0x99, 8);
            range.modifyRange(range.getBuffer(), 8);
            ASSERT_NE(nullptr, std::dynamic_pointer_cast<BoundaryLock>(range.getLock()));
            driver.commit();
            EXPECT_FALSE(range.getLock()->isDirty());
            Bytes page4 = pattern(PAGE, 0x40), page5 = pattern(PAGE, 0x50);
            std::memset(page4.data() + PAGE - 4, 0x99, 4);
            std::memset(page5.data(), 0x99, 4);
            EXPECT_EQ(page4, storage.pageAt(4, 2));
            EXPECT_EQ(page5, storage.pageAt(5, 2));
            // One diff write for each of the two pages.
            EXPECT_EQ(2u, storage.diffWriteCount()) << "the declared ranges travel to the pages";
        }

        // With 256-byte pages, mapping i sits at (2i + 1) * 256 - 4 and crosses pages 2i and 2i +
        // 1, so no two mappings share a page. Each adds exactly one boundary entry. The test
        // expects the map kept at exactly MAX_BOUNDARY_ENTRIES entries and emptied at one more.
        // This cache is built without a recycler or meter.
        TEST(CacheCommitBoundaryMap, ClearedAtCommitOnlyAboveItsLimit)
        {
            constexpr std::uint32_t SMALL = 256;
            for (std::size_t entries : {PrefixCache::MAX_BOUNDARY_ENTRIES, PrefixCache::MAX_BOUNDARY_ENTRIES + 1}) {
                RecordingStorage storage(SMALL);
                PrefixCache cache(storage, nullptr, nullptr);
                Driver driver(storage, cache);
                for (std::size_t i = 0; i < entries; ++i) {
                    const std::uint64_t boundary = (2 * i + 1) * SMALL;
                    // The pages are not in storage, so mapPage creates them from zeros even though
                    // the boundary path adds read.
                    driver.map(boundary - 4, 8, WRITE); // creates both pages, one boundary entry
                }
                ASSERT_EQ(entries, cache.getBoundaryMap().size());
                cache.commit();
                EXPECT_EQ(entries > PrefixCache::MAX_BOUNDARY_ENTRIES ? 0u : entries, cache.getBoundaryMap().size())
                    << entries;
            }
        }

        // flushBoundary moves bytes from boundary locks and wide-lock tails into page locks
        // without writing anything to storage.
        TEST_F(CacheCommitTest, FlushBoundaryPushesBoundaryBytesAndWideTailsIntoPageLocks)
        {
            for (std::uint64_t p : {4, 5, 10, 11, 20, 21}) {
                seed(p, 1, static_cast<std::uint8_t>(p));
            }
            Driver driver(storage, cache);
            auto boundary = driver.map(5 * PAGE - 4, 8, READ_WRITE);
            std::memset(boundary.getBuffer(), 0x99, 8);
            boundary.modifyRange(boundary.getBuffer(), 8);
            // One page plus 100 bytes from page 10; the 10 bytes written at offset PAGE are the
            // first bytes of page 11, the tail.
            auto wide = driver.map(10 * PAGE, PAGE + 100, READ_WRITE);
            auto *bytes = static_cast<std::uint8_t *>(wide.getBuffer());
            std::memset(bytes + PAGE, 0x77, 10);
            wide.modifyRange(bytes + PAGE, 10);
            auto wide_lock = std::static_pointer_cast<WideLock>(wide.getLock());

            // After the call the boundary lock is clean, its bytes sit in both neighbouring page
            // locks, and the right page lock is dirty. The wide lock stays dirty, and its residual
            // becomes dirty and holds the tail bytes.
            cache.flushBoundary();
            auto bl = std::static_pointer_cast<BoundaryLock>(boundary.getLock());
            EXPECT_FALSE(bl->isDirty());
            EXPECT_EQ(0x99, bytesOf(*bl->getLeftLock())[PAGE - 1]);
            EXPECT_EQ(0x99, bytesOf(*bl->getRightLock())[3]);
            EXPECT_TRUE(bl->getRightLock()->isDirty());
            EXPECT_TRUE(wide_lock->isDirty()) << "the wide lock itself stays dirty";
            const auto &residual = *wide_lock->getResidualLock();
            EXPECT_TRUE(residual.isDirty());
            EXPECT_EQ(Bytes(10, 0x77), bytesOf(residual.getBuffer(), 10));
            EXPECT_TRUE(storage.writes().empty()) << "nothing is written";

            // An atomic wide lock keeps its tail until the section ends.
            driver.beginAtomic();
            // Page 21 was seeded with 0x15, so byte 0 of its stored version differs from the 0x55
            // written here.
            auto atomic_wide = driver.map(20 * PAGE, PAGE + 100, READ_WRITE);
            auto *abytes = static_cast<std::uint8_t *>(atomic_wide.getBuffer());
            abytes[PAGE] = 0x55;
            atomic_wide.modify();
            // Inside the section the tail is not pushed: the residual keeps its old first byte.
            cache.flushBoundary();
            auto atomic_lock = std::static_pointer_cast<WideLock>(atomic_wide.getLock());
            EXPECT_NE(0x55, bytesOf(*atomic_lock->getResidualLock())[0]);
            atomic_wide.release();
            driver.cancelAtomic();
        }

        // flushDirty returns how much it wrote, measured in usedMem of the written locks, and
        // stops once the limit is reached. The mappings close at the end of the block, but their
        // locks stay dirty in the cache.
        TEST_F(CacheCommitTest, FlushDirtyStopsAtItsLimit)
        {
            seed(1, 1, 1);
            seed(2, 1, 2);
            seed(3, 1, 3);
            Driver driver(storage, cache);
            EXPECT_EQ(0u, cache.flushDirty(0));
            std::vector<std::uint64_t> footprints;
            {
                // Two aligned pages form a wide lock with no tail, so it lands on the range dirty
                // list. The 10-byte write lands on the page list.
                auto wide = driver.map(1 * PAGE, 2 * PAGE, READ_WRITE);
                wide.modify();
                auto page = driver.map(3 * PAGE, 10, READ_WRITE);
                page.modify();
                footprints = {wide.getLock()->usedMem(), page.getLock()->usedMem()};
            }
            EXPECT_EQ(0u, cache.flushDirty(0)) << "a limit of 0 writes nothing";
            EXPECT_TRUE(storage.writes().empty());
            // A limit equal to the wide lock's footprint writes only that lock. This shows the
            // range list is flushed before the page list, and one page lock stays listed.
            EXPECT_EQ(footprints[0], cache.flushDirty(footprints[0]));
            EXPECT_EQ(1u, storage.writes().size()) << "the range list alone reached the limit";
            EXPECT_EQ(1u, listed(cache.getPageDirtyList()));
            // A large limit writes the remaining page, after which the dirty size is zero.
            EXPECT_EQ(footprints[1], cache.flushDirty(1 << 30));
            EXPECT_EQ(0u, cache.getDirtySize());
        }

        // The pair counts dirty pages first and, second, those of them that have a diff base.
        // Below, one copied page plus the three whole pages of a 3.5-page wide lock give (4, 4);
        // the wide lock's residual is still clean at that point.
        TEST_F(CacheCommitTest, CoWStatsCountDirtyPagesWithADiffBase)
        {
            constexpr std::uint64_t RANGE = 3 * PAGE + PAGE / 2;
            for (std::uint64_t p = 1; p <= 9; ++p) {
                seed(p, 1, static_cast<std::uint8_t>(p));
            }
            Driver driver(storage, cache);
            EXPECT_EQ(std::make_pair(std::uint64_t(0), std::uint64_t(0)), cache.getCoWStats());
            // One page copied from an older cached version, one wide lock of 3.5 pages
            // read from storage (its stored bytes are its diff base).
            auto held = driver.map(1 * PAGE, 8, READ); // a reader keeps the old version: copy on write
            // The held reader keeps the version of state 1 in use, so the write at state 2 gets a
            // copy whose getCowLock is that version.
            auto copy = driver.map(1 * PAGE, 8, READ_WRITE);
            ASSERT_NE(nullptr, copy.getLock()->getCowLock());
            copy.modify();
            // 3.5 pages from page 4: pages 4 to 6 are whole and page 7 is the tail.
            auto wide = driver.map(4 * PAGE, RANGE, READ_WRITE);
            wide.modify();
            EXPECT_EQ(std::make_pair(std::uint64_t(4), std::uint64_t(4)), cache.getCoWStats());
            // The commit clears the dirty state before the mappings are released, so they do not
            // count in the next check.
            driver.commit();
            held.release();
            copy.release();
            wide.release();

            // A whole page written without reading, over a stored version that is not
            // cached: no diff base at all.
            recycler.clear();
            auto blind = driver.map(9 * PAGE, PAGE, WRITE);
            ASSERT_FALSE(blind.getLock()->hasCowData());
            blind.modify();
            EXPECT_EQ(std::make_pair(std::uint64_t(1), std::uint64_t(0)), cache.getCoWStats());
        }

        // ---- atomic sections ----

        // Working at 5, page 7 last changed at 4 and cached clean and unused: the
        // section (state 6) re-stamps that lock instead of copying it.
        class AtomicScenario : public CacheCommitTest
        {
        protected:
            // Kept as a weak_ptr so a test can see whether the lock object outlives the section.
            std::weak_ptr<ResourceLock> lock;
            // Page bytes as written inside the section.
            Bytes written;

            // Page 7 stored at 4 makes 5 the working state. The read caches the version of 4 and
            // drops the mapping at once, leaving that lock held by the recycler only.
            void SetUp() override
            {
                seed(7, 4, 0x44);
                Driver driver(storage, cache);
                ASSERT_EQ(5u, driver.state());
                driver.map(7 * PAGE, 100, READ); // cached at 4, held by the recycler only
                ASSERT_EQ(std::vector<std::uint32_t>{4}, entryStates(cache.getPageMap(), 7));
            }

            // Opens a section at 6 and writes 4 bytes at offset 16. Since no one else holds the
            // cached version of 4, copyPage re-stamps it to 6, and the map then has only an entry
            // at 6. The Driver is returned by value with its state and atomic flag.
            Driver openSection()
            {
                Driver driver(storage, cache);
                driver.beginAtomic();
                EXPECT_EQ(6u, driver.state());
                auto range = driver.map(7 * PAGE + 16, 4, READ_WRITE);
                std::memset(range.getBuffer(), 0xAB, 4);
                range.modifyRange(range.getBuffer(), 4);
                EXPECT_EQ(6u, static_cast<DP_Lock &>(*range.getLock()).getStateNum()) << "re-stamped in place";
                EXPECT_EQ(std::vector<std::uint32_t>{6}, entryStates(cache.getPageMap(), 7));
                EXPECT_EQ(0u, listed(cache.getPageDirtyList())) << "atomic locks are not listed";
                lock = range.getLock();
                written = bytesOf(*range.getLock());
                return driver;
            }
        };

        // Approval merges state 6 into 5. The one released lock is the re-stamped one: dirty, no
        // longer atomic, on the dirty list and found at 5.
        TEST_F(AtomicScenario, ApprovalLeavesOneDirtyVersionAtTheWorkingState)
        {
            Driver driver = openSection();
            auto released = driver.endAtomic();
            EXPECT_EQ(5u, driver.state());
            EXPECT_EQ(std::vector<std::uint32_t>{5}, entryStates(cache.getPageMap(), 7));
            auto merged = lock.lock();
            ASSERT_NE(nullptr, merged);
            ASSERT_EQ(1u, released.size());
            EXPECT_EQ(merged, released[0]);
            EXPECT_TRUE(merged->isDirty());
            EXPECT_FALSE(merged->getAccessOptions()[AccessOptions::atomic]);
            EXPECT_TRUE(isListed(cache.getPageDirtyList(), *merged));
            EXPECT_TRUE(cache.getAtomicPages().empty());
            std::uint32_t found = 0;
            EXPECT_EQ(merged, cache.findPage(7, 5, READ, found));
            EXPECT_EQ(written, bytesOf(*merged));

            // Both references are dropped so the commit deals with the lock only through the
            // cache; it then writes a diff at 5.
            released.clear();
            merged.reset();
            driver.commit();
            EXPECT_EQ(written, storage.pageAt(7, 5));
            EXPECT_EQ(RecordedWrite::Kind::diff, storage.writesAt(5).at(0).kind);
        }

        // After cancelling, the entry at 4 remains but its lock has expired, because that object
        // was re-stamped away. The recycler still holds the object, now clean. The next read must
        // hit storage once, yield the seeded bytes, and use a different lock object.
        TEST_F(AtomicScenario, CancellationLeavesNoVersionAndTheNextReadLoadsTheStoredOne)
        {
            Driver driver = openSection();
            driver.cancelAtomic();
            EXPECT_EQ(5u, driver.state());
            // Only an expired entry at the state the version came from: the lock of
            // the section is gone from the map.
            EXPECT_EQ(std::vector<std::uint32_t>{4}, entryStates(cache.getPageMap(), 7));
            EXPECT_TRUE(cache.getPageMap().find(7, 5)->lock.expired());
            EXPECT_TRUE(cache.getAtomicPages().empty());
            auto cancelled = lock.lock();
            ASSERT_NE(nullptr, cancelled) << "the recycler still holds the lock object";
            EXPECT_FALSE(cancelled->isDirty());
            const auto reads = storage.readCount();
            auto range = driver.map(7 * PAGE, PAGE, READ);
            EXPECT_EQ(reads + 1, storage.readCount());
            EXPECT_EQ(pattern(PAGE, 0x44), bytesOf(*range.getLock()));
            EXPECT_NE(cancelled, range.getLock());
            driver.commit();
            EXPECT_TRUE(storage.writes().empty());
        }

        // The version re-stamped into a cancelled section must not uncover an older
        // cached version of the page: reads at the restored state see the newest
        // stored one.
        TEST_F(CacheCommitTest, CancelledRestampDoesNotUncoverAnOlderVersion)
        {
            // Page 8 has stored versions at 2 and 4. The version of 2 is kept alive here; the
            // version of 4 is cached with nothing else holding it, so the section at 6 re-stamps
            // it. After cancelling, a read at 5 must load the stored state-4 bytes (0x40 pattern)
            // rather than fall through to the version of 2, which still answers reads at 3.
            seed(8, 2, 0x20);
            seed(8, 4, 0x40);
            auto older = cache.createPage(8, 2, 2, READ, nullptr); // kept alive, as by a snapshot
            cache.createPage(8, 4, 4, READ, nullptr);              // held by the recycler only
            Driver driver(storage, cache);
            ASSERT_EQ(5u, driver.state());
            driver.beginAtomic();
            {
                auto range = driver.map(8 * PAGE, 8, READ_WRITE);
                ASSERT_EQ(6u, static_cast<DP_Lock &>(*range.getLock()).getStateNum()) << "re-stamped";
                std::memset(range.getBuffer(), 0xFF, 8);
                range.modify();
            }
            driver.cancelAtomic();
            auto range = driver.map(8 * PAGE, PAGE, READ);
            EXPECT_NE(older, range.getLock());
            EXPECT_EQ(pattern(PAGE, 0x40), bytesOf(*range.getLock()));
            std::uint32_t found = 0;
            EXPECT_EQ(older, cache.findPage(8, 3, READ, found)) << "older states still find their version";
        }

        // A version at the target state that is still in use absorbs the section's copy.
        TEST_F(CacheCommitTest, ApprovedCopyIsAbsorbedByTheLiveVersionBelowIt)
        {
            // Page 3 is written at 2 through a mapping that stays open, so the section at 3 must
            // copy it instead of re-stamping it.
            seed(3, 1, 0x30);
            Driver driver(storage, cache);
            auto before = driver.map(3 * PAGE, 8, READ_WRITE);
            std::memset(before.getBuffer(), 0x11, 8);
            before.modifyRange(before.getBuffer(), 8); // dirty at 2: the section must copy it

            driver.beginAtomic();
            auto inside = driver.map(3 * PAGE + 100, 8, READ_WRITE);
            ASSERT_NE(before.getLock(), inside.getLock());
            EXPECT_EQ(before.getLock(), inside.getLock()->getCowLock());
            std::memset(inside.getBuffer(), 0x22, 8);
            inside.modifyRange(inside.getBuffer(), 8);
            auto copy = inside.getLock();
            inside.release();
            // Approval folds the copy into the live version of 2. Nothing is released, the copy
            // ends clean, and the version of 2 holds 0x11 at offset 0 and 0x22 at offset 100.
            auto released = driver.endAtomic();
            EXPECT_TRUE(released.empty());
            EXPECT_FALSE(copy->isDirty()) << "absorbed";
            const Bytes after = bytesOf(*before.getLock());
            EXPECT_EQ(0x11, after[0]);
            EXPECT_EQ(0x22, after[100]);
            EXPECT_EQ(std::vector<std::uint32_t>{2}, entryStates(cache.getPageMap(), 3));
            EXPECT_EQ(1u, listed(cache.getPageDirtyList()));
            driver.commit();
            EXPECT_EQ(after, storage.pageAt(3, 2));
        }

        // A clean residual page of a changed wide lock is merged with it, so the
        // tail it receives at commit reaches storage; a residual that was absorbed
        // is replaced by the lock that absorbed it.
        TEST_F(CacheCommitTest, ResidualPagesFollowTheirWideLocks)
        {
            // Pages 10 to 15 are stored at 1, so the working state is 2 and the section runs at 3.
            for (std::uint64_t p = 10; p < 16; ++p) {
                seed(p, 1, static_cast<std::uint8_t>(p));
            }
            Driver driver(storage, cache);
            // Range A: nothing cached before the section. Range B: its residual page is
            // held (and dirty) at the working state, so the section copies it.
            auto held = driver.map(15 * PAGE + 2000, 8, READ_WRITE);
            std::memset(held.getBuffer(), 0x33, 8);
            held.modifyRange(held.getBuffer(), 8);

            driver.beginAtomic();
            // A covers page 10 whole with its tail in page 11, and B covers page 14 with its tail
            // in page 15. Each writes only its first 100 tail bytes.
            auto a = driver.map(10 * PAGE, PAGE + 100, READ_WRITE);
            auto b = driver.map(14 * PAGE, PAGE + 100, READ_WRITE);
            for (auto *range : {&a, &b}) {
                auto *bytes = static_cast<std::uint8_t *>(range->getBuffer());
                std::memset(bytes + PAGE, 0x5A, 100); // the tail only
                range->modifyRange(bytes + PAGE, 100);
            }
            auto a_lock = std::static_pointer_cast<WideLock>(a.getLock());
            auto b_lock = std::static_pointer_cast<WideLock>(b.getLock());
            const auto a_residual = a_lock->getResidualLock();
            EXPECT_FALSE(a_residual->isDirty());
            EXPECT_NE(held.getLock(), b_lock->getResidualLock());
            a.release();
            b.release();

            // After approval A keeps its residual, now the entry of page 11 at 2. B's residual is
            // the held lock that absorbed the section's copy.
            driver.endAtomic();
            EXPECT_EQ(a_residual, a_lock->getResidualLock());
            EXPECT_EQ(std::vector<std::uint32_t>{2}, entryStates(cache.getPageMap(), 11)) << "merged, not dropped";
            EXPECT_EQ(held.getLock(), b_lock->getResidualLock()) << "rebound to the lock that absorbed it";
            held.release();
            driver.commit();
            // After the commit both tail pages hold 0x5A in their first 100 bytes; page 15 also
            // holds the 0x33 bytes written at offset 2000.
            for (std::uint64_t p : {11, 15}) {
                Bytes expected = pattern(PAGE, static_cast<std::uint8_t>(p));
                std::memset(expected.data(), 0x5A, 100);
                if (p == 15) {
                    std::memset(expected.data() + 2000, 0x33, 8);
                }
                EXPECT_EQ(expected, storage.pageAt(p, 2)) << p;
            }
        }

        // Pages 1 to 7 are stored at 1, so the section runs at 3. It writes 8 bytes through a page
        // lock (page 1), a boundary lock (pages 2 and 3) and a wide lock (pages 5 and 6); the
        // block closes every mapping before the cancel.
        TEST_F(CacheCommitTest, CancelDropsPagesRangesAndBoundaryRangesOfTheSection)
        {
            for (std::uint64_t p = 1; p < 8; ++p) {
                seed(p, 1, static_cast<std::uint8_t>(p));
            }
            Driver driver(storage, cache);
            const auto before_boundaries = cache.getBoundaryMap().size();
            driver.beginAtomic();
            std::vector<std::weak_ptr<ResourceLock>> locks;
            {
                auto page = driver.map(1 * PAGE, 8, READ_WRITE);
                auto boundary = driver.map(3 * PAGE - 4, 8, READ_WRITE);
                auto wide = driver.map(5 * PAGE, 2 * PAGE, READ_WRITE);
                for (auto *range : {&page, &boundary, &wide}) {
                    std::memset(range->getBuffer(), 0xCC, 8);
                    range->modifyRange(range->getBuffer(), 8);
                    locks.push_back(range->getLock());
                }
            }
            // The section tracks one boundary lock and one wide lock of its own.
            EXPECT_EQ(1u, cache.getAtomicBoundaries().size());
            EXPECT_EQ(1u, cache.getAtomicRanges().size());
            driver.cancelAtomic();
            EXPECT_TRUE(cache.getAtomicPages().empty());
            EXPECT_TRUE(cache.getAtomicRanges().empty());
            EXPECT_TRUE(cache.getAtomicBoundaries().empty());
            // Cancelling removes the section's boundary entries and its range entry at 3, leaves
            // every surviving lock clean, writes nothing at commit, and leaves every page reading
            // back its seed.
            EXPECT_EQ(before_boundaries, cache.getBoundaryMap().size());
            EXPECT_FALSE(cache.getRangeMap().find(5, 3).has_value());
            for (const auto &weak : locks) {
                if (auto lock = weak.lock()) {
                    EXPECT_FALSE(lock->isDirty());
                }
            }
            driver.commit();
            EXPECT_TRUE(storage.writes().empty());
            for (std::uint64_t p = 1; p < 8; ++p) {
                auto range = driver.map(p * PAGE, PAGE, READ);
                EXPECT_EQ(pattern(PAGE, static_cast<std::uint8_t>(p)), bytesOf(*range.getLock())) << p;
            }
        }

        // An approved section's state number is the working state again after the
        // next commit. A boundary range written in the section must not be found
        // under it then: a write through that lock would go into the page locks
        // merged into the earlier state and never reach the later one.
        TEST_F(CacheCommitTest, ApprovedBoundaryRangeIsNotFoundAtTheSectionsStateLater)
        {
            // Pages 2 and 3 are stored at 1: working state 2, section at 3. The boundary range is
            // written at 3, approved into 2, and must not be found at 3. The commit then makes 3
            // the working state again, and the second write has to reach storage at 3.
            seed(2, 1, 0x22);
            seed(3, 1, 0x33);
            Driver driver(storage, cache);
            const std::uint64_t address = 3 * PAGE - 4;
            // Each call maps, fills and declares the same 8 bytes across the page boundary.
            const auto write = [&](std::uint8_t value) {
                auto range = driver.map(address, 8, READ_WRITE);
                std::memset(range.getBuffer(), value, 8);
                range.modifyRange(range.getBuffer(), 8);
            };
            driver.beginAtomic();
            const std::uint32_t section_state = driver.state();
            write(0xAA);
            driver.endAtomic();
            auto entry = cache.getBoundaryMap().find(2, section_state);
            EXPECT_FALSE(entry && entry->state_num == section_state);
            driver.commit();
            ASSERT_EQ(section_state, driver.state());
            write(0xBB);
            driver.commit();
            const Bytes lower = storage.pageAt(2, section_state);
            const Bytes upper = storage.pageAt(3, section_state);
            EXPECT_EQ(Bytes(4, 0xBB), Bytes(lower.end() - 4, lower.end()));
            EXPECT_EQ(Bytes(4, 0xBB), Bytes(upper.begin(), upper.begin() + 4));
        }

        // Committed at 4, then re-stamped inside a section, one byte set back to its
        // state-3 value without declaring it: the diff must be taken against the
        // state-4 bytes, or the byte would stay at its state-4 value in storage.
        TEST_F(CacheCommitTest, ByteSetBackInsideAnApprovedSectionReachesStorage)
        {
            // Page 6 stored at 3: working state 4. Byte 50 is set to 0xF0 and committed at 4.
            // Inside the next section at 6 it is set back to its stored-at-3 value without
            // declaring a range. After approval and the commit of 5, storage must hold the old
            // value, which only shows if the change is detected against the bytes of 4.
            seed(6, 3, 0x60);
            Driver driver(storage, cache);
            ASSERT_EQ(4u, driver.state());
            const Bytes at3 = pattern(PAGE, 0x60);
            {
                auto range = driver.map(6 * PAGE + 50, 1, READ_WRITE);
                *static_cast<std::uint8_t *>(range.getBuffer()) = 0xF0;
                range.modifyRange(range.getBuffer(), 1);
            }
            ASSERT_EQ(5u, driver.commit());
            Bytes model = at3;
            model[50] = 0xF0;
            ASSERT_EQ(model, storage.pageAt(6, 4));

            driver.beginAtomic();
            {
                auto range = driver.map(6 * PAGE + 50, 1, READ_WRITE);
                EXPECT_EQ(6u, static_cast<DP_Lock &>(*range.getLock()).getStateNum()) << "re-stamped";
                *static_cast<std::uint8_t *>(range.getBuffer()) = at3[50];
                range.modify(); // dirty, but no range declared
            }
            driver.endAtomic();
            ASSERT_EQ(6u, driver.commit());
            model[50] = at3[50];
            // Evicting and clearing expired entries forces the last read to come from storage.
            recycler.clear();
            cache.clearExpired(driver.state());
            EXPECT_EQ(model, storage.pageAt(6, 5));
            auto range = driver.map(6 * PAGE, PAGE, READ);
            EXPECT_EQ(model, bytesOf(*range.getLock()));
        }

        // ---- refresh and pruning ----

        // What a refresh does: boundary locks go, changed pages are marked missing
        // at their new state, and later reads there load the new version while
        // reads of earlier states keep the cached one.
        TEST_F(CacheCommitTest, MissingMarkersMakeReadsLoadTheNewVersion)
        {
            // Pages 9 and 10 are stored and cached at 10, and a boundary lock spans them. Marking
            // page 9 missing at 9 (older than its cached version) or page 30 at 12 (not cached)
            // must not add page-map entries.
            seed(9, 10, 0x10);
            seed(10, 10, 0x20);
            auto old_page = cache.createPage(9, 10, 10, READ, nullptr);
            auto old_next = cache.createPage(10, 10, 10, READ, nullptr);
            std::uint32_t found = 0;
            auto boundary = cache.findBoundaryRange(9, 10 * PAGE - 4, 8, 10, READ, found, nullptr, nullptr);
            ASSERT_NE(nullptr, boundary);
            const auto page_entries = cache.getPageMap().size();
            cache.markAsMissing(9, 9);  // older than the cached version
            cache.markAsMissing(30, 12); // not cached
            EXPECT_EQ(page_entries, cache.getPageMap().size());

            // A new version of page 9 appears at 12. Boundary locks are cleared, and page 9 is
            // marked missing at 12. From 12 up findPage misses; at 11 the version of 10 is still
            // found with found set to 10.
            seed(9, 12, 0x12);
            cache.clearBoundaryLocks();
            EXPECT_EQ(0u, cache.getBoundaryMap().size());
            cache.markAsMissing(9, 12);
            for (std::uint32_t state : {12u, 20u}) {
                EXPECT_EQ(nullptr, cache.findPage(9, state, READ, found)) << state;
            }
            EXPECT_EQ(old_page, cache.findPage(9, 11, READ, found));
            EXPECT_EQ(10u, found);

            // Storage now tops out at 12, so the reader works at 13. Its boundary read must
            // combine the new lower page with the old upper page in a new lock.
            Driver reader(storage, cache);
            ASSERT_EQ(13u, reader.state());
            auto range = reader.map(10 * PAGE - 4, 8, READ);
            const Bytes lower = pattern(PAGE, 0x12), upper = pattern(PAGE, 0x20);
            Bytes expected(lower.end() - 4, lower.end());
            expected.insert(expected.end(), upper.begin(), upper.begin() + 4);
            EXPECT_EQ(expected, bytesOf(range.getBuffer(), 8));
            EXPECT_NE(boundary, range.getLock());
        }

        // make creates versions from zeros with the create flag and drops every returned lock
        // except alive; recycler.clear then releases the rest. clearExpired(20) removes page 1's
        // entry at 5 but stops at the live one at 8, so the expired entry at 9 stays. Page 2's
        // entry at 25 is above 20 and stays, and the range at page 40 stamped 5 goes.
        TEST_F(CacheCommitTest, ClearExpiredStopsAtTheFirstLiveOrNewerEntryOfEachPage)
        {
            // Page 1 at 5 (gone), 8 (alive), 9 (gone); page 2 at 25 (gone); range at page 40 at 5 (gone).
            auto make = [&](std::uint64_t page, std::uint32_t state) {
                return cache.createPage(page, 0, state, WRITE | AccessOptions::create, nullptr);
            };
            make(1, 5);
            auto alive = make(1, 8);
            make(1, 9);
            make(2, 25);
            cache.createRange(40, 2 * PAGE, 0, 5, WRITE | AccessOptions::create, nullptr, nullptr);
            recycler.clear();
            cache.clearExpired(20);
            EXPECT_EQ((std::vector<std::uint32_t>{8, 9}), entryStates(cache.getPageMap(), 1));
            EXPECT_EQ(std::vector<std::uint32_t>{25}, entryStates(cache.getPageMap(), 2));
            EXPECT_FALSE(cache.getRangeMap().find(40, 20).has_value());
        }

        // ---- against a model ----

        // Random writes through pages, boundary ranges and wide ranges, commits,
        // sections approved and cancelled, partial flushes and evictions under a
        // small budget; the bytes read through the cache and, after every commit,
        // the pages in storage must equal a plain model. Values come from a tiny
        // alphabet so that bytes often go back to earlier values.
        struct ModelLayout
        {
            // A small page size keeps the model cheap across many steps.
            static constexpr std::uint32_t P = 1024;
            // Plain pages 0 to 11; the constructor seeds only the even ones.
            static constexpr std::uint64_t PLAIN = 12;                 // pages [0, 12)
            static constexpr std::uint64_t BOUNDARY_FIRST = 20;        // slot k crosses into page 21 + 2k
            static constexpr std::uint64_t BOUNDARY_SLOTS = 4;
            static constexpr std::uint64_t BOUNDARY_HALF = 40;         // bytes on each side
            static constexpr std::uint64_t WIDE_FIRST = 40;            // slot k starts at page 40 + 4k
            static constexpr std::uint64_t WIDE_SLOTS = 4;

            // Slot k's 80 bytes run from 40 before the start of page 21 + 2k. Slot 0 starts at 21
            // * 1024 - 40 = 21464, covering offsets 984 to 1023 of page 20 and 0 to 39 of page 21.
            static std::uint64_t boundaryAddress(std::uint64_t k) { return (BOUNDARY_FIRST + 2 * k + 1) * P - BOUNDARY_HALF; }
            // Slots start 4 pages apart, so no two wide ranges share a page.
            static std::uint64_t wideFirst(std::uint64_t k) { return WIDE_FIRST + 4 * k; }
            // Slots 0 to 2 are 2.5 pages (a residual page), slot 3 is 3 whole pages.
            static std::uint64_t wideSize(std::uint64_t k) { return k < 3 ? 2 * P + P / 2 : 3 * P; }
        };

        // Runs random operations against a cache and keeps a plain model of every page, checking
        // cache reads and stored pages against it.
        class ModelRun
        {
        public:
            using L = ModelLayout;
            static constexpr std::uint32_t P = L::P;

            // The recycler budget is 12 * (2 * 1024 + 160) = 26496 bytes, small enough that
            // eviction happens during the run. The driver is emplaced only after seeding, so its
            // working state is one above the seeded state 1.
            explicit ModelRun(std::uint32_t seed_value)
                : random(seed_value), recycler(12 * (2 * P + 160), &meter), cache(storage, &recycler, &meter)
            {
                // Some pages exist before the run, the others are created by it.
                for (std::uint64_t p = 0; p < L::PLAIN; p += 2) {
                    seedPage(p);
                }
                for (std::uint64_t p = L::BOUNDARY_FIRST; p < L::BOUNDARY_FIRST + 4; ++p) {
                    seedPage(p);
                }
                for (std::uint64_t p = L::wideFirst(0); p < L::wideFirst(0) + 3; ++p) {
                    seedPage(p);
                }
                for (std::uint64_t p = L::wideFirst(3); p < L::wideFirst(3) + 3; ++p) {
                    seedPage(p);
                }
                // The seeded pages are the snapshot expected in storage at state 1.
                committed[1] = model;
                driver.emplace(storage, cache);
            }

            // Each step draws an operation: 30% plain writes, 10% boundary writes, 12% wide
            // writes, 18% checks, 4% partial flushes with a limit of 0 to 5 budget units, 3%
            // clearExpired, 3% evictions, 8% a commit or the end of a section, and 12% the start
            // of a section when none is open. The loop stops early once a failure is recorded, so
            // one mismatch does not bury the trace.
            void run(int steps)
            {
                for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
                    const unsigned op = random() % 100;
                    if (op < 30) {
                        writePlain();
                    } else if (op < 40) {
                        writeBoundary();
                    } else if (op < 52) {
                        writeWide();
                    } else if (op < 70) {
                        check();
                    } else if (op < 74) {
                        trace.push_back("flushDirty");
                        // A limit of 0 flushes nothing; each unit is one wide slot's worth of page
                        // bytes plus 160.
                        cache.flushDirty((random() % 6) * (2 * P + 160));
                    } else if (op < 77) {
                        trace.push_back("clearExpired");
                        cache.clearExpired(driver->state());
                    } else if (op < 80) {
                        trace.push_back("evict");
                        recycler.clear();
                    } else if (op < 88) {
                        if (driver->inAtomic()) {
                            // An open section is approved two times in three and cancelled
                            // otherwise.
                            endSection(random() % 3 != 0);
                        } else {
                            commit();
                        }
                    } else if (!driver->inAtomic()) {
                        trace.push_back("begin");
                        driver->beginAtomic();
                        // The model is saved at the start of a section so a cancel can restore it.
                        saved_model = model;
                        saved_exists = exists;
                    }
                }
                // The run ends with an approved section and a commit, then evicts everything. The
                // 200 checks then read from storage, and every committed snapshot must still match
                // its state.
                if (driver->inAtomic()) {
                    endSection(true);
                }
                commit();
                // Everything evicted: every page read back from storage, at every state.
                recycler.clear();
                cache.clearExpired(driver->state());
                for (int i = 0; i < 200; ++i) {
                    check();
                }
                for (const auto &[state, pages] : committed) {
                    for (const auto &[page, bytes] : pages) {
                        ASSERT_EQ(bytes, storage.pageAt(page, state)) << "page " << page << " at state " << state;
                    }
                }
            }

            // Number of states recorded; the starting snapshot at 1 is included.
            std::size_t commits() const { return committed.size(); }
            // Index 0 counts cancelled sections and index 1 approved ones; the test requires more
            // than 5 of each.
            std::size_t sections[2] = {0, 0}; // cancelled, approved

        private:
            std::mt19937 random;
            RecordingStorage storage{P};
            std::atomic<std::int64_t> meter{0};
            CacheRecycler recycler;
            PrefixCache cache;
            // Optional because the driver may be built only after the constructor has seeded
            // storage.
            std::optional<Driver> driver;
            std::map<std::uint64_t, Bytes> model, saved_model;
            std::set<std::uint64_t> exists, saved_exists;
            // Model snapshot for each committed state, checked again against storage at the end.
            std::map<std::uint32_t, std::map<std::uint64_t, Bytes>> committed;
            std::vector<std::string> trace; // what was done, for failure messages

            // Joins the last 40 trace entries, or all of them when there are fewer.
            std::string history() const
            {
                std::string text;
                for (std::size_t i = trace.size() > 40 ? trace.size() - 40 : 0; i < trace.size(); ++i) {
                    text += "\n  " + trace[i];
                }
                return text;
            }

            // A page not in the model yet appears as zeros, which matches how the cache creates a
            // page that storage lacks.
            Bytes &page(std::uint64_t p)
            {
                auto &bytes = model[p];
                bytes.resize(P);
                return bytes;
            }

            // Random alphabet bytes stored at state 1 and copied into the model.
            void seedPage(std::uint64_t p)
            {
                Bytes bytes(P);
                for (auto &b : bytes) {
                    b = static_cast<std::uint8_t>(random() % 4);
                }
                storage.putPage(p, 1, bytes);
                model[p] = bytes;
                exists.insert(p);
            }

            // Four values only, so written bytes often equal what was there, and set-back bytes
            // test change detection.
            std::uint8_t value() { return static_cast<std::uint8_t>(random() % 4); }

            // Writes [address, address + size) through one mapping: values from the
            // alphabet, declared as a range or only marked dirty.
            void writeRange(std::uint64_t address, std::uint64_t size, bool whole = false)
            {
                trace.push_back("write " + std::to_string(address) + " +" + std::to_string(size) +
                                (whole ? " whole" : "") + " at " + std::to_string(driver->state()));
                // A whole write maps without read and overwrites every byte. Otherwise it writes 1
                // to 64 bytes from a random offset, cut at the range end: from offset 70 of 80
                // bytes, at most 10 bytes.
                auto range = driver->map(address, size, whole ? WRITE : READ_WRITE);
                auto *bytes = static_cast<std::uint8_t *>(range.getBuffer());
                const std::uint64_t begin = whole ? 0 : random() % size;
                const std::uint64_t end = whole ? size : begin + 1 + random() % std::min<std::uint64_t>(size - begin, 64);
                for (std::uint64_t i = begin; i < end; ++i) {
                    bytes[i] = value();
                    const std::uint64_t a = address + i;
                    page(a / P)[a % P] = bytes[i];
                }
                // Half the writes declare their bytes and half only mark the lock dirty.
                if (random() % 2) {
                    range.modifyRange(bytes + begin, end - begin);
                } else {
                    range.modify();
                }
                // Every touched page now exists. A page the cache created from zeros gets a zero
                // model page even where no byte was written, since storage receives the whole page
                // at commit.
                for (std::uint64_t p = address / P; p <= (address + size - 1) / P; ++p) {
                    exists.insert(p);
                    page(p);
                }
            }

            // Half the time a plain page, a fifth of those overwritten whole. Otherwise bytes of a
            // boundary slot's pages outside the slot, or of a residual page past its wide range's
            // tail, so those pages are also changed through page locks.
            void writePlain()
            {
                const unsigned kind = random() % 10;
                if (kind < 5) {
                    const std::uint64_t p = random() % L::PLAIN;
                    if (kind == 0) {
                        writeRange(p * P, P, true);
                    } else {
                        const std::uint64_t offset = random() % P;
                        writeRange(p * P + offset, 1 + random() % (P - offset));
                    }
                } else if (kind < 8) {
                    // The bytes of a boundary-region page outside its slot.
                    const std::uint64_t k = random() % L::BOUNDARY_SLOTS;
                    const bool lower = random() % 2;
                    const std::uint64_t p = L::BOUNDARY_FIRST + 2 * k + (lower ? 0 : 1);
                    // The lower page is written in [0, P - 40) and the upper page in [40, P),
                    // never inside the slot's 80 bytes.
                    const std::uint64_t lo = lower ? 0 : L::BOUNDARY_HALF;
                    const std::uint64_t hi = lower ? P - L::BOUNDARY_HALF : P;
                    const std::uint64_t offset = lo + random() % (hi - lo);
                    writeRange(p * P + offset, 1 + random() % (hi - offset));
                } else {
                    // The part of a residual page beyond its wide range's tail.
                    const std::uint64_t k = random() % 3;
                    // Only slots 0 to 2 have a residual page, the third of their pages, whose
                    // first half is the tail.
                    const std::uint64_t p = L::wideFirst(k) + 2;
                    const std::uint64_t offset = P / 2 + random() % (P / 2);
                    writeRange(p * P + offset, 1 + random() % (P - offset));
                }
            }

            void writeBoundary()
            {
                const std::uint64_t k = random() % L::BOUNDARY_SLOTS;
                writeRange(L::boundaryAddress(k), 2 * L::BOUNDARY_HALF);
            }

            void writeWide()
            {
                const std::uint64_t k = random() % L::WIDE_SLOTS;
                // One wide write in eight is blind.
                writeRange(L::wideFirst(k) * P, L::wideSize(k), random() % 8 == 0);
            }

            // Reads through a read-only mapping and compares each byte with the model. A failed
            // ASSERT returns only from this helper; run sees the failure through HasFailure.
            void compare(std::uint64_t address, std::uint64_t size)
            {
                auto range = driver->map(address, size, READ);
                const auto *bytes = static_cast<const std::uint8_t *>(range.getBuffer());
                for (std::uint64_t i = 0; i < size; ++i) {
                    const std::uint64_t a = address + i;
                    ASSERT_EQ(page(a / P)[a % P], bytes[i])
                        << "address " << a << " (page " << a / P << ", offset " << a % P << ") at state "
                        << driver->state() << "\nlast operations:" << history();
                }
            }

            bool allExist(std::uint64_t first, std::uint64_t end)
            {
                for (std::uint64_t p = first; p < end; ++p) {
                    if (!exists.count(p)) {
                        return false;
                    }
                }
                return true;
            }

            // Compares only pages recorded in exists, since a read of a page with no stored
            // version has no fallback. For a boundary slot it also reads the rest of both pages;
            // for slots 0 to 2 it also reads the second half of the residual page.
            void check()
            {
                const unsigned kind = random() % 4;
                if (kind == 0) {
                    const std::uint64_t p = random() % L::PLAIN;
                    if (exists.count(p)) {
                        compare(p * P, P);
                    }
                } else if (kind == 1) {
                    const std::uint64_t k = random() % L::BOUNDARY_SLOTS;
                    const std::uint64_t lower = L::BOUNDARY_FIRST + 2 * k;
                    if (allExist(lower, lower + 2)) {
                        compare(L::boundaryAddress(k), 2 * L::BOUNDARY_HALF);
                        compare(lower * P, P - L::BOUNDARY_HALF);
                        compare((lower + 1) * P + L::BOUNDARY_HALF, P - L::BOUNDARY_HALF);
                    }
                } else {
                    const std::uint64_t k = random() % L::WIDE_SLOTS;
                    const std::uint64_t first = L::wideFirst(k);
                    if (allExist(first, first + 3)) {
                        compare(first * P, L::wideSize(k));
                        if (k < 3) {
                            compare((first + 2) * P + P / 2, P / 2);
                        }
                    }
                }
            }

            // Working at 2, a commit that moves to 3 checks state 2. If the state does not move,
            // last is the state of the previous commit, and storage must still match the model
            // there. Every commit must leave the dirty size at zero.
            void commit()
            {
                const std::uint32_t before = driver->state();
                const std::uint32_t after = driver->commit();
                ASSERT_TRUE(after == before || after == before + 1);
                ASSERT_EQ(0u, cache.getDirtySize());
                const std::uint32_t last = after - 1;
                for (const auto &[p, bytes] : model) {
                    ASSERT_EQ(bytes, storage.pageAt(p, last))
                        << "page " << p << " after the commit of " << last << "\nlast operations:" << history();
                }
                committed[last] = model;
                trace.push_back("commit, working at " + std::to_string(after));
            }

            // A cancel restores the model and exists from beginAtomic. Either way the cache must
            // hold no atomic pages, ranges or boundaries afterwards.
            void endSection(bool approve)
            {
                if (approve) {
                    driver->endAtomic();
                } else {
                    driver->cancelAtomic();
                    model = saved_model;
                    exists = saved_exists;
                }
                ++sections[approve ? 1 : 0];
                trace.push_back(approve ? "approve" : "cancel");
                EXPECT_TRUE(cache.getAtomicPages().empty());
                EXPECT_TRUE(cache.getAtomicRanges().empty());
                EXPECT_TRUE(cache.getAtomicBoundaries().empty());
            }
        };

        class CacheCommitModel : public ::testing::TestWithParam<std::uint32_t>
        {
        };

        // 3000 steps per seed. The lower bounds on commits and on each kind of section make sure
        // the seed exercised them.
        TEST_P(CacheCommitModel, MatchesAModelUnderRandomOperations)
        {
            ModelRun run(GetParam());
            run.run(3000);
            EXPECT_GT(run.commits(), 20u);
            EXPECT_GT(run.sections[0], 5u);
            EXPECT_GT(run.sections[1], 5u);
        }

        // Runs seeds 1 to 8, since the range's upper bound is excluded.
        INSTANTIATE_TEST_SUITE_P(Seeds, CacheCommitModel, ::testing::Range(1u, 9u));

    }
}
