/*
 * Exercises CacheRecycler, a least-recently-used budget over shared DP_Lock pointers. Each update
 * records a lock, or moves a recorded one to most recent, and adds its usedMem to class 1 if it
 * was opened with no_cache, otherwise to class 0. When the size goes over capacity, a cycle evicts
 * the oldest locks that are neither dirty nor held elsewhere, down to per-class targets. It then
 * calls an eviction callback with whether the targets were met and a flush callback with the dirty
 * excess. Locks are built over RecordingStorage without reading anything, so only their footprint
 * matters.
 */
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/DP_Lock.hpp"
#include "support/RecordingStorage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <vector>

namespace vln
{
    namespace
    {
        using test::RecordingStorage;

        // Read-only locks of 840 bytes: a footprint of exactly 1000.
        constexpr std::size_t UNIT_DATA = 840;
        // A read-only lock costs 160 bytes over its data, so 840 data bytes give 1000 and 4096
        // give 4256.
        constexpr std::uint64_t UNIT = 1000;
        // PLAIN locks are counted in class 0 and NO_CACHE locks in class 1, as the per-class sizes
        // in the tests show.
        const FlagSet<AccessOptions> PLAIN = AccessOptions::read_only;
        const FlagSet<AccessOptions> NO_CACHE = AccessOptions::read_only | AccessOptions::no_cache;

        class RecyclerTest : public ::testing::Test
        {
        protected:
            RecordingStorage storage{4096};
            // Shared by every recycler here; the flush test sets it to the dirty amount the
            // recycler compares against what a cycle leaves.
            std::atomic<std::int64_t> meter{0};
            std::uint64_t next_address = 0;

            // A lock nothing reads from storage; no dirty list, so setDirty only flips the flag.
            std::shared_ptr<DP_Lock> makeLock(std::size_t data_size = UNIT_DATA, FlagSet<AccessOptions> access = PLAIN)
            {
                auto lock = std::make_shared<DP_Lock>(StorageContext{nullptr, &storage}, next_address, data_size,
                                                      access, 1, 1, nullptr);
                // Each lock gets its own address 4096 apart, so no two locks in a test share one.
                next_address += 4096;
                return lock;
            }

            // Records `n` locks the recycler alone holds; returns weak references to them.
            std::vector<std::weak_ptr<DP_Lock>> fill(CacheRecycler &recycler, std::size_t n,
                                                     FlagSet<AccessOptions> access = PLAIN)
            {
                std::vector<std::weak_ptr<DP_Lock>> result;
                for (std::size_t i = 0; i < n; ++i) {
                    auto lock = makeLock(UNIT_DATA, access);
                    result.push_back(lock);
                    // The local shared_ptr dies after update, so only the recycler holds the lock
                    // and its weak reference expires exactly when it is evicted.
                    recycler.update(lock);
                }
                return result;
            }

            static std::size_t alive(const std::vector<std::weak_ptr<DP_Lock>> &locks)
            {
                std::size_t n = 0;
                for (const auto &lock : locks) {
                    n += lock.expired() ? 0 : 1;
                }
                return n;
            }
        };

        TEST_F(RecyclerTest, FootprintCountsWritableLocksTwice)
        {
            EXPECT_EQ(UNIT, makeLock()->usedMem());
            // A writable lock counts its data twice: 2 × 4096 + 160 = 8352 bytes.
            EXPECT_EQ(2 * 4096u + 160u, makeLock(4096, AccessOptions::read | AccessOptions::write)->usedMem());
        }

        TEST_F(RecyclerTest, LockLargerThanCapacityIsNotRecorded)
        {
            int callbacks = 0;
            CacheRecycler recycler(1000, &meter, std::nullopt, [&](std::uint64_t) { ++callbacks; },
                                   [&](bool) {
                                       ++callbacks;
                                       return true;
                                   });
            auto lock = makeLock(4096);
            // 4256 bytes exceed the 1000-byte capacity, so the lock is not recorded, not marked,
            // not copied (use_count stays 1), and no callback runs.
            ASSERT_EQ(4256u, lock->usedMem());
            recycler.update(lock);
            EXPECT_EQ(0u, recycler.getSize());
            EXPECT_FALSE(lock->isRecycled());
            EXPECT_EQ(1, lock.use_count());
            EXPECT_EQ(0, callbacks);

            // With capacity 0 even a lock with 1 data byte is left unrecorded.
            CacheRecycler none(0, &meter);
            auto small = makeLock(1);
            none.update(small);
            EXPECT_EQ(0u, none.getSize());
            EXPECT_FALSE(small->isRecycled());
        }

        TEST_F(RecyclerTest, RepeatedUseMovesToMostRecentWithoutCountingTwice)
        {
            CacheRecycler recycler(10 * UNIT, &meter);
            auto a = makeLock(), b = makeLock(), c = makeLock();
            recycler.update(a);
            recycler.update(b);
            recycler.update(c);
            // The repeated updates move a to the newest position without adding its size again;
            // the order is now b, c, a.
            recycler.update(a);
            recycler.update(a);
            EXPECT_EQ(3 * UNIT, recycler.getSize());
            EXPECT_TRUE(a->isRecycled());
            std::weak_ptr<DP_Lock> wa = a, wb = b, wc = c;
            a.reset();
            b.reset();
            c.reset();
            // b is now the least recently used.
            recycler.resize(2 * UNIT);
            EXPECT_TRUE(wb.expired());
            EXPECT_FALSE(wa.expired());
            EXPECT_FALSE(wc.expired());
            EXPECT_EQ(2 * UNIT, recycler.getSize());
        }

        TEST_F(RecyclerTest, ClassesFollowNoCache)
        {
            CacheRecycler recycler(10 * UNIT, &meter);
            fill(recycler, 2, PLAIN);
            fill(recycler, 3, NO_CACHE);
            // getPrioritySizes is indexed by class: class 0 first, then class 1.
            EXPECT_EQ((std::vector<std::uint64_t>{2 * UNIT, 3 * UNIT}), recycler.getPrioritySizes());
            EXPECT_EQ(5 * UNIT, recycler.getSize());
            EXPECT_EQ(10 * UNIT, recycler.getCapacity());
        }

        // Capacity 64 units with 8 units kept free: a cycle aims at 56 units in
        // total, at most 7 of them for class 1.
        TEST_F(RecyclerTest, CycleAimsAtClassTargets)
        {
            std::vector<bool> fits;
            // Trace: 30 + 34 locks fill the 64 units exactly and start no cycle. The 65th gives
            // class 1 a target of 7 units, so its 23 oldest go. Class 0's 35 units plus class 1's
            // 7 make 42, within the 56-unit total, so class 0 keeps all it has.
            CacheRecycler recycler(64 * UNIT, &meter, 8 * UNIT, {}, [&](bool fit) {
                fits.push_back(fit);
                return true;
            });
            auto low = fill(recycler, 30, NO_CACHE);
            auto high = fill(recycler, 34, PLAIN);
            EXPECT_TRUE(fits.empty()) << "no cycle at exactly the capacity";
            fill(recycler, 1, PLAIN);
            ASSERT_EQ(1u, fits.size());
            EXPECT_TRUE(fits[0]);
            EXPECT_EQ((std::vector<std::uint64_t>{35 * UNIT, 7 * UNIT}), recycler.getPrioritySizes());
            EXPECT_EQ(7u, alive(low));
            // The oldest went first.
            for (std::size_t i = 0; i < 23; ++i) {
                EXPECT_TRUE(low[i].expired()) << i;
            }
            EXPECT_EQ(34u, alive(high));
        }

        TEST_F(RecyclerTest, CycleBringsClassZeroToTheTotalTarget)
        {
            // Sixty-five class-0 locks overrun 64 units; the cycle brings the total down to 56 by
            // dropping the 9 oldest.
            CacheRecycler recycler(64 * UNIT, &meter, 8 * UNIT);
            auto locks = fill(recycler, 65);
            EXPECT_EQ(56 * UNIT, recycler.getSize());
            EXPECT_EQ(56u, alive(locks));
            for (std::size_t i = 0; i < 9; ++i) {
                EXPECT_TRUE(locks[i].expired()) << i;
            }
        }

        // Without a flush size the default applies, limited to half the capacity:
        // at 16 units a cycle keeps 8 units free, a class 1 target of one unit and
        // seven for class 0.
        TEST_F(RecyclerTest, DefaultFlushSizeIsLimitedToHalfTheCapacity)
        {
            // Trace: 8 class-1 and 9 class-0 units make 17 over 16, so the cycle cuts class 1 from
            // 8 to 1 and class 0 from 9 to 7.
            CacheRecycler recycler(16 * UNIT, &meter);
            fill(recycler, 8, NO_CACHE);
            fill(recycler, 9, PLAIN);
            EXPECT_EQ((std::vector<std::uint64_t>{7 * UNIT, 1 * UNIT}), recycler.getPrioritySizes());
        }

        TEST_F(RecyclerTest, NeverEvictsDirtyOrHeldLocks)
        {
            CacheRecycler recycler(10 * UNIT, &meter);
            auto dirty = makeLock();
            auto held = makeLock();
            auto idle = makeLock();
            recycler.update(dirty);
            recycler.update(held);
            recycler.update(idle);
            dirty->setDirty();
            std::weak_ptr<DP_Lock> weak_dirty = dirty, weak_idle = idle;
            dirty.reset();
            idle.reset();

            // resize(0) drops only the idle lock: the dirty lock is skipped although the recycler
            // alone holds it, and the held lock stays recorded, so the size stays at 2 units over
            // a budget of 0.
            recycler.resize(0);
            EXPECT_TRUE(weak_idle.expired());
            EXPECT_FALSE(weak_dirty.expired());
            EXPECT_TRUE(held->isRecycled());
            EXPECT_EQ(2 * UNIT, recycler.getSize()) << "the budget stays exceeded";

            weak_dirty.lock()->resetDirty();
            std::weak_ptr<DP_Lock> weak_held = held;
            held.reset();
            // Once the lock is clean and the caller's reference is gone, clear releases both.
            recycler.clear();
            EXPECT_TRUE(weak_dirty.expired());
            EXPECT_TRUE(weak_held.expired());
            EXPECT_EQ(0u, recycler.getSize());
        }

        TEST_F(RecyclerTest, DestructionReleasesAndUnmarksLocks)
        {
            std::shared_ptr<DP_Lock> kept = makeLock();
            std::weak_ptr<DP_Lock> dropped;
            {
                // Destroying the recycler gives up its references: the lock only it held expires,
                // and the caller's lock is unmarked and no longer shared.
                CacheRecycler recycler(10 * UNIT, &meter);
                recycler.update(kept);
                auto other = makeLock();
                recycler.update(other);
                dropped = other;
            }
            EXPECT_TRUE(dropped.expired());
            EXPECT_FALSE(kept->isRecycled());
            EXPECT_EQ(1, kept.use_count());
        }

        TEST_F(RecyclerTest, LockOfAnotherRecyclerIsRefused)
        {
            CacheRecycler first(10 * UNIT, &meter);
            CacheRecycler second(10 * UNIT, &meter);
            // Each recorded lock carries its position in the recycler that recorded it; the second
            // recycler finds something else at b's position and throws.
            auto a = makeLock();
            auto b = makeLock();
            first.update(a);
            first.update(b);
            second.update(makeLock());
            // b sits at position 1 of the first recycler; the second has nothing there.
            EXPECT_THROW(second.update(b), InternalException);
        }

        // The flush callback gets the dirty excess over half of what would remain.
        TEST_F(RecyclerTest, FlushCallbackGetsTheDirtyExcess)
        {
            struct Case
            {
                std::int64_t meter;
                std::vector<std::uint64_t> expected;
            };
            // Sizes 1000 and 0, class 0 evicted to 600: half of what remains is 300.
            const std::vector<Case> cases = {{900, {600}}, {300, {}}, {301, {1}}, {-50, {}}};
            // Trace: the lock of 1000 is evicted to 600, half of which is 300; a meter of 900 is
            // 600 over it and 301 is 1 over, while 300 and -50 are not over at all and give no
            // call.
            for (const auto &c : cases) {
                meter = c.meter;
                std::vector<std::uint64_t> calls;
                // A raw pointer, because the shared_ptr is gone before resize runs the callback;
                // the callback cleans the lock so the same pass can drop it.
                DP_Lock *raw = nullptr;
                CacheRecycler recycler(10 * UNIT, &meter, std::nullopt, [&](std::uint64_t n) {
                    calls.push_back(n);
                    // The workspace writes the lock out: it turns clean.
                    raw->resetDirty();
                });
                std::weak_ptr<DP_Lock> weak;
                {
                    auto lock = makeLock();
                    raw = lock.get();
                    weak = lock;
                    recycler.update(lock);
                    lock->setDirty();
                }
                recycler.resize(600);
                EXPECT_EQ(c.expected, calls) << c.meter;
                // Written out, it can go; still dirty, it must stay.
                EXPECT_EQ(!c.expected.empty(), weak.expired()) << c.meter;
            }
        }

        TEST_F(RecyclerTest, GrowingTheCapacityChangesNothingElse)
        {
            int calls = 0;
            CacheRecycler recycler(4 * UNIT, &meter, std::nullopt, [&](std::uint64_t) { ++calls; },
                                   [&](bool) {
                                       ++calls;
                                       return true;
                                   });
            auto locks = fill(recycler, 4);
            // Growing evicts nothing; shrinking to 0 then drops all four unheld locks without
            // running either callback.
            recycler.resize(100 * UNIT);
            EXPECT_EQ(4u, alive(locks));
            EXPECT_EQ(4 * UNIT, recycler.getSize());
            EXPECT_EQ(100 * UNIT, recycler.getCapacity());
            EXPECT_EQ(0, calls);
            recycler.resize(0);
            EXPECT_EQ(0u, alive(locks));
            EXPECT_EQ(0u, recycler.getSize());
            EXPECT_EQ(0, calls) << "resize involves no eviction callback";
        }

        TEST_F(RecyclerTest, EvictionCallbackRepeatsUntilItSucceeds)
        {
            std::vector<bool> args;
            // A callback returning false is called again on later updates, with false as the fit
            // flag, until it returns true.
            std::vector<bool> results = {false, false, true};
            CacheRecycler recycler(3 * UNIT, &meter, std::nullopt, {}, [&](bool fit) {
                args.push_back(fit);
                return results[args.size() - 1];
            });
            auto locks = fill(recycler, 3);
            EXPECT_TRUE(args.empty());
            // Trace: with the default flush size of half the capacity, the target is 1.5 units;
            // the 4 units are cut to 1 by dropping the three older locks, which meets the target,
            // so fit is true.
            fill(recycler, 1); // cycle: 1500 kept free, everything older goes
            ASSERT_EQ(1u, args.size());
            EXPECT_TRUE(args[0]);
            EXPECT_EQ(0u, alive(locks));

            auto again = makeLock();
            recycler.update(again); // no cycle, but the last call failed
            ASSERT_EQ(2u, args.size());
            EXPECT_FALSE(args[1]);
            recycler.update(nullptr); // even a null lock retries
            ASSERT_EQ(3u, args.size());
            EXPECT_FALSE(args[2]);
            recycler.update(again);
            EXPECT_EQ(3u, args.size()) << "succeeded: no more calls without a cycle";
        }

        TEST_F(RecyclerTest, FitFlagIsFalseWhenHeldLocksKeepTheClassFull)
        {
            std::vector<bool> args;
            // Five held locks of 1 unit each overrun 4 units; none can go, so the cycle misses its
            // target, reports false, and the size stays at 5 units.
            CacheRecycler recycler(4 * UNIT, &meter, std::nullopt, {}, [&](bool fit) {
                args.push_back(fit);
                return true;
            });
            std::vector<std::shared_ptr<DP_Lock>> held;
            for (int i = 0; i < 5; ++i) {
                held.push_back(makeLock());
                recycler.update(held.back());
            }
            ASSERT_EQ(1u, args.size());
            EXPECT_FALSE(args[0]);
            EXPECT_EQ(5 * UNIT, recycler.getSize());
        }

        // Pools start empty and double when they run out; the recency order must
        // survive every growth.
        TEST_F(RecyclerTest, PoolGrowthKeepsRecencyOrder)
        {
            // 16 data bytes plus 160 gives a footprint of 176.
            constexpr std::size_t SMALL = 16; // footprint 176
            const std::uint64_t footprint = 176;
            // 8192 bytes hold 46 such locks, so the 40 here (7040 bytes) never start a cycle.
            CacheRecycler recycler(8192, &meter);
            std::vector<std::weak_ptr<DP_Lock>> locks;
            std::vector<std::shared_ptr<DP_Lock>> strong;
            for (int i = 0; i < 40; ++i) {
                auto lock = makeLock(SMALL);
                locks.push_back(lock);
                strong.push_back(lock);
                recycler.update(lock);
            }
            ASSERT_EQ(40 * footprint, recycler.getSize());
            // Touch the even ones, newest first, interleaved with more growth.
            for (int i = 38; i >= 0; i -= 2) {
                recycler.update(strong[i]);
            }
            strong.clear();
            // Twenty footprints is exactly the 20 evens, so the 20 odd locks are evicted first.
            recycler.resize(20 * footprint);
            for (int i = 0; i < 40; ++i) {
                EXPECT_EQ(i % 2 == 1, locks[i].expired()) << i;
            }
            // The survivors go in the order they were last used: 38, 36, ..., 0.
            recycler.resize(10 * footprint);
            for (int i = 0; i < 40; i += 2) {
                EXPECT_EQ(i >= 20, locks[i].expired()) << i;
            }
        }


        // Random uses, releases, dirtying and evictions against a plain model of
        // the two recency lists. A large budget with lists that start empty: the
        // pools grow while evictions hand nodes back for reuse, and every lock
        // must stay where the model says (recorded or dropped, in order).
        TEST_F(RecyclerTest, LazyPoolsMatchAModelUnderEviction)
        {
            // Fixed seeds make every failure reproducible from the reported seed and step.
            for (unsigned seed = 1; seed <= 20; ++seed) {
                std::mt19937 rng(seed);
                // A 2^31-byte budget means updates never start a cycle; evictions come only from
                // the explicit resize steps.
                CacheRecycler recycler(std::uint64_t(1) << 31, &meter);
                struct Entry
                {
                    std::shared_ptr<DP_Lock> held; // a caller's reference, or none
                    std::weak_ptr<DP_Lock> weak;
                    std::size_t cls;
                };
                std::vector<Entry> entries;
                std::list<std::size_t> model[2]; // least recently used first
                std::uint64_t sizes[2] = {0, 0};
                // Mirrors the recycler: walks from the oldest lock, skips those a caller holds,
                // and drops whole units until the freed amount covers the excess. No lock here is
                // ever dirty.
                const auto modelEvict = [&](std::size_t cls, std::uint64_t target) {
                    if (sizes[cls] <= target) {
                        return;
                    }
                    const std::uint64_t excess = sizes[cls] - target;
                    std::uint64_t freed = 0;
                    for (auto it = model[cls].begin(); it != model[cls].end() && freed < excess;) {
                        const Entry &e = entries[*it];
                        if (!e.held) {
                            freed += UNIT;
                            it = model[cls].erase(it);
                        } else {
                            ++it;
                        }
                    }
                    sizes[cls] -= freed;
                };
                for (int step = 0; step < 3000; ++step) {
                    const int op = static_cast<int>(rng() % 10);
                    if (op < 4 || entries.empty()) {
                        // About one lock in four lands in class 1, and about one in three keeps a
                        // caller's reference.
                        const std::size_t cls = rng() % 4 == 0 ? 1 : 0;
                        auto lock = makeLock(UNIT_DATA, cls ? NO_CACHE : PLAIN);
                        recycler.update(lock);
                        entries.push_back({rng() % 3 == 0 ? lock : nullptr, lock, cls});
                        model[cls].push_back(entries.size() - 1);
                        sizes[cls] += UNIT;
                    } else if (op < 7) {
                        // Touch a lock the model still records.
                        const std::size_t i = rng() % entries.size();
                        // An evicted lock was unheld, so it has expired; a recorded one is alive,
                        // either held or kept by the recycler. So liveness must match the model's
                        // record.
                        auto lock = entries[i].weak.lock();
                        auto &list = model[entries[i].cls];
                        const auto at = std::find(list.begin(), list.end(), i);
                        ASSERT_EQ(at != list.end(), lock != nullptr) << "seed " << seed << " step " << step;
                        if (lock) {
                            recycler.update(lock);
                            list.splice(list.end(), list, at);
                        }
                    } else if (op < 9) {
                        // A caller takes or lets go of its reference.
                        Entry &e = entries[rng() % entries.size()];
                        // Taking a reference only succeeds while the lock lives; an expired lock
                        // stays unheld.
                        e.held = e.held ? nullptr : e.weak.lock();
                    } else {
                        const std::uint64_t total = (sizes[0] + sizes[1]) / UNIT;
                        // Capacity is a random whole number of units from 0 to the current total.
                        // Trace: with 5 and 3 units and a capacity of 4, class 1's target is 500
                        // bytes, so up to 3 unheld units go; class 0's target is 3500, so 2 go.
                        const std::uint64_t capacity = (rng() % (total + 1)) * UNIT;
                        recycler.resize(capacity);
                        const std::uint64_t t1 = std::min(sizes[1], capacity / 8);
                        modelEvict(1, t1);
                        modelEvict(0, std::min(sizes[0], capacity - t1));
                        // Restoring the large budget stops later updates from starting cycles the
                        // model does not follow.
                        recycler.resize(std::uint64_t(1) << 31);
                    }
                    ASSERT_EQ(sizes[0] + sizes[1], recycler.getSize()) << "seed " << seed << " step " << step;
                    ASSERT_EQ((std::vector<std::uint64_t>{sizes[0], sizes[1]}), recycler.getPrioritySizes())
                        << "seed " << seed << " step " << step;
                }
                for (std::size_t cls = 0; cls < 2; ++cls) {
                    for (std::size_t i : model[cls]) {
                        ASSERT_FALSE(entries[i].weak.expired()) << "seed " << seed << " lock " << i;
                    }
                }
                std::size_t recorded = model[0].size() + model[1].size();
                std::size_t live_unheld = 0;
                for (const Entry &e : entries) {
                    live_unheld += (!e.held && !e.weak.expired()) ? 1 : 0;
                }
                // Every lock alive without a caller's reference is one the model records.
                ASSERT_LE(live_unheld, recorded) << "seed " << seed;
                // clear drops every recorded lock, so exactly the locks a caller still holds stay
                // alive.
                recycler.clear();
                for (const Entry &e : entries) {
                    ASSERT_EQ(e.held == nullptr, e.weak.expired()) << "seed " << seed;
                }
            }
        }
    }
}
