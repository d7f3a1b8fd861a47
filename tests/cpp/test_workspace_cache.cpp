/*
 * Checks WorkspaceCache, which sizes a page recycler and a shared dirty meter from a byte budget
 * and answers flush and eviction callbacks by walking the prefixes and fixtures a CacheHost
 * exposes. The fakes record each flush limit and each prune. With them the tests check how a flush
 * request is split by dirty size, when a flush stops early, that eviction prunes each live fixture
 * but stops at one being committed, and that the eviction handler refuses to run inside itself.
 * The last test drives a real PrefixCache through the cache's recycler and dirty meter: dirty
 * pages are written out to stay within the budget and read back intact.
 */
#include "core/memory/PrefixCache.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/RecordingStorage.hpp"
#include "workspace/WorkspaceCache.hpp"

#include "support/RecordingPrefix.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using test::RecordingStorage;

        // A prefix with a given dirty size that writes what it is told (or a fixed amount).
        struct FakePrefix : test::RecordingPrefix
        {
            test::EventLog log;
            FakePrefix() : test::RecordingPrefix(log) {}
            std::uint64_t dirty = 0;
            std::optional<std::uint64_t> writes; // what flushDirty reports; the limit when absent
            // Each limit flushDirty was called with, in call order, so a test can check the share
            // each prefix was given.
            std::vector<std::uint64_t> limits;
            // Times clearExpired ran; the eviction tests compare it fixture by fixture.
            int cleared = 0;
            // Both flags are read only by FakeHost::forEachFixture: a fixture that is not alive is
            // never visited, and committing is passed to the visitor as its second argument.
            bool committing = false;
            bool alive = true;
            // Runs inside clearExpired, so a test can re-enter the eviction handler or throw from
            // the middle of a prune.
            std::function<void()> on_clear;

            std::uint64_t getDirtySize() const override { return dirty; }
            std::uint64_t flushDirty(std::uint64_t limit) override
            {
                limits.push_back(limit);
                // By default the whole limit is reported as written, so the remainder shrinks by
                // exactly the share handed out.
                return writes.value_or(limit);
            }
            void clearExpired() override
            {
                ++cleared;
                if (on_clear) {
                    on_clear();
                }
            }
        };

        // Its prefix and fixture lists are set directly by each test; both walks stop as soon as
        // the visitor returns false, which is how the cache ends a flush or an eviction early.
        struct FakeHost : CacheHost
        {
            std::vector<Prefix *> prefixes;
            std::vector<FakePrefix *> fixtures;
            int lang_drops = 0;

            void forEachPrefix(const PrefixVisitor &visitor) override
            {
                for (auto *prefix : prefixes) {
                    if (!visitor(*prefix)) {
                        return;
                    }
                }
            }
            void forEachFixture(const FixtureVisitor &visitor) override
            {
                for (auto *fixture : fixtures) {
                    // Dead fixtures are skipped without calling the visitor, so their cleared
                    // count stays 0.
                    if (fixture->alive && !visitor(*fixture, fixture->committing)) {
                        return;
                    }
                }
            }
            // Counted so the eviction tests can see when the cache asked for unused language
            // objects to be dropped.
            void dropUnusedLangObjects() override { ++lang_drops; }
        };

        TEST(WorkspaceCache, BudgetDefaultsToTwoGiB)
        {
            FakeHost host;
            WorkspaceCache defaults(host);
            // 0x80000000 bytes is 2 GiB, the capacity used when no budget is given; the dirty
            // meter starts at zero.
            EXPECT_EQ(0x80000000u, defaults.getRecycler().getCapacity());
            EXPECT_EQ(0, defaults.getDirtyMeter().load());
            WorkspaceCache sized(host, 1 << 20);
            EXPECT_EQ(1u << 20, sized.getRecycler().getCapacity());
        }

        TEST(WorkspaceCache, FlushIsSplitInProportionToDirtySizes)
        {
            FakeHost host;
            WorkspaceCache cache(host, 1 << 20);
            FakePrefix a, b, idle, c;
            a.dirty = 300;
            b.dirty = 100;
            c.dirty = 600;
            host.prefixes = {&a, &b, &idle, &c};
            // Each share is taken against the meter, not against the sum of the prefixes' sizes;
            // it is set by hand because the fakes never update it.
            cache.getDirtyMeter() = 1000;
            cache.onFlushDirty(500);
            // 300/1000 of 500; then 100/850 of 350; then 600/809 of 309, truncated.
            EXPECT_EQ(std::vector<std::uint64_t>{150}, a.limits);
            EXPECT_EQ(std::vector<std::uint64_t>{41}, b.limits);
            EXPECT_TRUE(idle.limits.empty()) << "a prefix with nothing dirty is skipped";
            EXPECT_EQ(std::vector<std::uint64_t>{229}, c.limits);
        }

        TEST(WorkspaceCache, FlushStopsWhenAPrefixWritesMoreThanTheRemainder)
        {
            FakeHost host;
            WorkspaceCache cache(host, 1 << 20);
            FakePrefix a, b;
            a.dirty = 500;
            // a is offered 250, half of the 500, but reports 600 written, more than the remainder,
            // so the walk ends before b is asked.
            a.writes = 600;
            b.dirty = 500;
            host.prefixes = {&a, &b};
            cache.getDirtyMeter() = 1000;
            cache.onFlushDirty(500);
            EXPECT_EQ(std::vector<std::uint64_t>{250}, a.limits);
            EXPECT_TRUE(b.limits.empty());

            // Without a positive dirty total there is nothing to share out.
            a.limits.clear();
            cache.getDirtyMeter() = 0;
            cache.onFlushDirty(500);
            EXPECT_TRUE(a.limits.empty());
        }

        TEST(WorkspaceCache, EvictionPrunesEveryFixtureUnlessOneIsCommitting)
        {
            // Each row gives whether the eviction fit, whether the third fixture is committing,
            // the expected return, the expected clearExpired count of each of the four fixtures
            // and the expected number of language-object drops.
            struct Case
            {
                const char *name;
                bool fits;
                bool middle_committing;
                bool expected;
                std::vector<int> cleared;
                int lang_drops;
            };
            // A fitting eviction prunes the three live fixtures and drops nothing; one that did
            // not fit also drops once; a committing fixture makes onEvicted return false after
            // only the first fixture was pruned, with no drop.
            const std::vector<Case> cases = {
                {"fits", true, false, true, {1, 0, 1, 1}, 0},
                {"does not fit", false, false, true, {1, 0, 1, 1}, 1},
                {"committing", false, true, false, {1, 0, 0, 0}, 0},
            };
            for (const auto &c : cases) {
                FakeHost host;
                WorkspaceCache cache(host, 1 << 20);
                FakePrefix first, gone, middle, last;
                // gone is listed but dead, so the host never shows it to the cache.
                gone.alive = false;
                middle.committing = c.middle_committing;
                host.fixtures = {&first, &gone, &middle, &last};
                EXPECT_EQ(c.expected, cache.onEvicted(c.fits)) << c.name;
                EXPECT_EQ(c.cleared, (std::vector<int>{first.cleared, gone.cleared, middle.cleared, last.cleared}))
                    << c.name;
                EXPECT_EQ(c.lang_drops, host.lang_drops) << c.name;
            }
        }

        TEST(WorkspaceCache, EvictionHandlerIsNotReentered)
        {
            FakeHost host;
            WorkspaceCache cache(host, 1 << 20);
            FakePrefix prefix;
            std::vector<bool> nested;
            // The call made while the outer one is pruning must return false instead of pruning
            // again.
            prefix.on_clear = [&] { nested.push_back(cache.onEvicted(true)); };
            host.fixtures = {&prefix};
            EXPECT_TRUE(cache.onEvicted(true));
            // Exactly one nested attempt was made, and it was refused.
            EXPECT_EQ(std::vector<bool>{false}, nested);

            // The running mark is cleared on every way out, also by an exception.
            prefix.on_clear = [] { THROWF(IOException) << "prune failed"; };
            EXPECT_THROW(cache.onEvicted(true), IOException);
            prefix.on_clear = nullptr;
            // Succeeding here shows the throw did not leave the handler marked as running.
            EXPECT_TRUE(cache.onEvicted(true));
        }

        // A prefix over a real page cache, as the workspace's prefixes will be.
        struct CachePrefix : test::RecordingPrefix
        {
            test::EventLog log;
            // A reference member, so the PrefixCache must outlive this prefix.
            PrefixCache &cache;
            // State number that clearExpired hands to the page cache when pruning.
            std::uint32_t state;
            CachePrefix(PrefixCache &cache, std::uint32_t state) : test::RecordingPrefix(log), cache(cache), state(state) {}
            std::uint64_t getDirtySize() const override { return cache.getDirtySize(); }
            std::uint64_t flushDirty(std::uint64_t limit) override { return cache.flushDirty(limit); }
            void clearExpired() override { cache.clearExpired(state); }
        };

        // Shows each CachePrefix both as a prefix and as a fixture that is never committing, so
        // eviction prunes every page cache; dropping language objects does nothing here.
        struct PrefixHost : CacheHost
        {
            std::vector<CachePrefix *> prefixes;
            void forEachPrefix(const PrefixVisitor &visitor) override
            {
                for (auto *prefix : prefixes) {
                    if (!visitor(*prefix)) {
                        return;
                    }
                }
            }
            void forEachFixture(const FixtureVisitor &visitor) override
            {
                for (auto *prefix : prefixes) {
                    if (!visitor(*prefix, false)) {
                        return;
                    }
                }
            }
            void dropUnusedLangObjects() override {}
        };

        // Writing far more pages than the budget: the recycler has the dirty
        // pages written out to make room, nothing written is lost, evicted pages
        // come back from storage, and the page maps are pruned after evictions.
        TEST(WorkspaceCache, DirtyPagesAreWrittenOutToStayWithinTheBudget)
        {
            constexpr std::uint32_t PAGE = 4096;
            constexpr std::uint32_t STATE = 2;
            constexpr std::uint64_t PAGES = 400;
            // Budget unit for one cached page; the workspace below gets room for 32 of them.
            const std::uint64_t footprint = 2 * PAGE + 160;
            RecordingStorage storage(PAGE);
            PrefixHost host;
            WorkspaceCache workspace(host, 32 * footprint);
            // The page cache charges the workspace's recycler and reports into its dirty meter,
            // which is what ties its pages to the budget.
            PrefixCache cache(storage, &workspace.getRecycler(), &workspace.getDirtyMeter());
            CachePrefix prefix(cache, STATE);
            host.prefixes = {&prefix};

            for (std::uint64_t page = 0; page < PAGES; ++page) {
                auto lock = cache.createPage(page, 0, STATE, AccessOptions::write | AccessOptions::create, nullptr);
                // The fill byte page % 251 lets each page's contents be told apart when read back.
                std::memset(lock->getBuffer(), static_cast<int>(page % 251), PAGE);
                lock->setDirtyRange(lock->getAddress(), lock->getAddress() + PAGE);
                // After each page the recycler may exceed its capacity by at most one page's
                // footprint.
                ASSERT_LE(workspace.getRecycler().getSize(), workspace.getRecycler().getCapacity() + footprint)
                    << page;
            }
            // More than half of the 400 pages must already have reached storage before any
            // explicit flush.
            EXPECT_GT(storage.fullWriteCount(), PAGES / 2) << "dirty pages were written out to make room";
            EXPECT_LT(cache.getPageMap().size(), PAGES) << "expired entries were pruned";
            // The meter the cache shares must track the page cache's own dirty size exactly.
            EXPECT_EQ(static_cast<std::int64_t>(cache.getDirtySize()), workspace.getDirtyMeter().load());

            // Commit-like: write the rest, then every page reads back with its bytes.
            cache.flushDirty(UINT64_MAX);
            EXPECT_EQ(0, workspace.getDirtyMeter().load());
            for (std::uint64_t page = 0; page < PAGES; ++page) {
                EXPECT_EQ(std::vector<std::uint8_t>(PAGE, static_cast<std::uint8_t>(page % 251)),
                          storage.pageAt(page, STATE))
                    << page;
            }
            std::uint32_t found = 0;
            // Page 7 may have been evicted; if it is not found it is recreated from storage at
            // STATE, and either way its last byte must be 7.
            auto lock = cache.findPage(7, STATE, AccessOptions::read, found);
            if (!lock) {
                lock = cache.createPage(7, STATE, STATE, AccessOptions::read, nullptr);
            }
            EXPECT_EQ(7, std::to_integer<int>(lock->getBuffer()[PAGE - 1]));
        }

    }
}
