#include "core/utils/progressive_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <random>
#include <thread>
#include <vector>

// Threads are sequenced with latches and flags; the short sleeps only give a
// broken lock the chance to let a thread in early, and no result depends on them.
namespace vln
{
    namespace
    {
        void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
    }

    TEST(ProgressiveMutexTest, SharedHoldersRunTogether)
    {
        progressive_mutex mutex;
        constexpr int readers = 4;
        std::latch all_inside(readers);
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i) {
            threads.emplace_back([&] {
                progressive_mutex::scoped_lock lock(mutex);
                lock.lock();
                EXPECT_TRUE(lock.isLocked());
                EXPECT_FALSE(lock.isExclusive());
                // Returns only once every reader holds the mutex at the same time.
                all_inside.arrive_and_wait();
            });
        }
        for (auto &t : threads) {
            t.join();
        }
    }

    TEST(ProgressiveMutexTest, LockStepsFromSharedToExclusiveAndStays)
    {
        progressive_mutex mutex;
        progressive_mutex::scoped_lock lock(mutex);
        EXPECT_FALSE(lock.isLocked());
        lock.lock();
        EXPECT_TRUE(lock.isLocked());
        EXPECT_FALSE(lock.isExclusive());
        lock.lock();
        EXPECT_TRUE(lock.isExclusive());
        lock.lock();
        lock.lockExclusive();
        EXPECT_TRUE(lock.tryUpgrade());
        EXPECT_TRUE(lock.isExclusive());

        // Still exclusive after the repeats: a reader gets in only after the unlock.
        std::atomic<bool> released{false};
        std::thread reader([&] {
            progressive_mutex::scoped_lock r(mutex);
            r.lock();
            EXPECT_TRUE(released.load());
        });
        pause();
        released = true;
        lock.unlock();
        reader.join();
    }

    TEST(ProgressiveMutexTest, UpgradeWaitsForTheOtherReader)
    {
        progressive_mutex mutex;
        std::latch both_shared(2);
        std::atomic<bool> other_released{false};
        std::thread other([&] {
            progressive_mutex::scoped_lock lock(mutex);
            lock.lock();
            both_shared.arrive_and_wait();
            pause();
            other_released = true;
            lock.unlock();
        });
        progressive_mutex::scoped_lock lock(mutex);
        lock.lock();
        both_shared.arrive_and_wait();
        EXPECT_TRUE(lock.tryUpgrade());
        EXPECT_TRUE(other_released.load()) << "exclusive while another reader still held the mutex";
        EXPECT_TRUE(lock.isExclusive());
        lock.unlock();
        other.join();
    }

    TEST(ProgressiveMutexTest, ExclusiveHoldKeepsNewReadersOutUntilUnlock)
    {
        progressive_mutex mutex;
        progressive_mutex::scoped_lock writer(mutex);
        writer.lock();
        ASSERT_TRUE(writer.tryUpgrade());

        constexpr int readers = 3;
        std::atomic<bool> writer_done{false};
        std::latch all_inside(readers);
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i) {
            threads.emplace_back([&] {
                progressive_mutex::scoped_lock lock(mutex);
                lock.lock();
                EXPECT_TRUE(writer_done.load()) << "reader entered during the exclusive hold";
                // After the writer, the readers are let in together, not one at a time.
                all_inside.arrive_and_wait();
            });
        }
        pause();
        writer_done = true;
        writer.unlock();
        for (auto &t : threads) {
            t.join();
        }
    }

    TEST(ProgressiveMutexTest, OfTwoUpgradingReadersOneYieldsAndKeepsItsHold)
    {
        // Both hold the mutex shared and both try to upgrade. Neither may wait for
        // the other: exactly one fails at once, still holding shared, and the other
        // becomes exclusive only when the loser lets go.
        progressive_mutex mutex;
        std::latch both_shared(2);
        std::atomic<int> winners{0}, losers{0};
        std::atomic<bool> loser_released{false};
        auto body = [&] {
            progressive_mutex::scoped_lock lock(mutex);
            lock.lock();
            both_shared.arrive_and_wait();
            if (lock.tryUpgrade()) {
                ++winners;
                EXPECT_TRUE(loser_released.load());
                EXPECT_TRUE(lock.isExclusive());
            } else {
                ++losers;
                EXPECT_TRUE(lock.isLocked());
                EXPECT_FALSE(lock.isExclusive());
                pause();
                loser_released = true;
                lock.unlock();
            }
        };
        std::thread a(body), b(body);
        a.join();
        b.join();
        EXPECT_EQ(1, winners.load());
        EXPECT_EQ(1, losers.load());
    }

    TEST(ProgressiveMutexTest, RepeatedUnlockDoesNothing)
    {
        // A second release must not count down a hold it no longer has: the counter
        // would wrap to the exclusive mark and lock every later reader out.
        progressive_mutex mutex;
        {
            progressive_mutex::scoped_lock lock(mutex);
            lock.lock();
            lock.unlock();
            lock.unlock();
            EXPECT_FALSE(lock.isLocked());
            lock.lockExclusive();
            lock.unlock();
            lock.unlock();
        }
        progressive_mutex::scoped_lock a(mutex), b(mutex);
        a.lock();
        b.lock();
        b.unlock();
        EXPECT_TRUE(a.tryUpgrade());
        a.unlock();
        std::thread other([&] {
            progressive_mutex::scoped_lock lock(mutex);
            lock.lockExclusive();
            EXPECT_TRUE(lock.isExclusive());
        });
        other.join();
    }

    TEST(ProgressiveMutexTest, UpgradeWithoutAHoldTakesTheMutexExclusively)
    {
        progressive_mutex mutex;
        progressive_mutex::scoped_lock lock(mutex);
        EXPECT_TRUE(lock.tryUpgrade());
        EXPECT_TRUE(lock.isExclusive());
        std::atomic<bool> released{false};
        std::thread reader([&] {
            progressive_mutex::scoped_lock r(mutex);
            r.lock();
            EXPECT_TRUE(released.load());
        });
        pause();
        released = true;
        lock.unlock();
        reader.join();
    }

    TEST(ProgressiveMutexTest, BlockCacheUnderConcurrentReadersAndUpgraders)
    {
        // The intended use: look a key up under a shared hold and, when it is
        // missing, upgrade and insert it. Every hold checks the counts of active
        // holders, and the plain std::map is only safe if the lock is right.
        progressive_mutex mutex;
        std::map<int, int> cache;
        std::atomic<int> readers{0}, writers{0};
        std::atomic<int> violations{0};
        constexpr int threads_count = 8, rounds = 3000, keys = 200;

        auto enterExclusive = [&] {
            if (writers.fetch_add(1) != 0 || readers.load() != 0) {
                ++violations;
            }
        };
        auto worker = [&](int seed) {
            std::mt19937 random(seed);
            for (int i = 0; i < rounds; ++i) {
                int key = static_cast<int>(random() % keys);
                progressive_mutex::scoped_lock lock(mutex);
                lock.lock();
                readers.fetch_add(1);
                if (writers.load() != 0) {
                    ++violations;
                }
                bool found = cache.find(key) != cache.end();
                readers.fetch_sub(1);
                if (found) {
                    continue;
                }
                switch (random() % 3) {
                case 0:
                    if (!lock.tryUpgrade()) {
                        // Someone else is upgrading; step aside and queue as a writer.
                        lock.unlock();
                        lock.lockExclusive();
                    }
                    break;
                case 1:
                    lock.lock();
                    break;
                default:
                    lock.lockExclusive();
                    break;
                }
                enterExclusive();
                // Another writer may have inserted it between the hold changes.
                cache.try_emplace(key, key * 7);
                writers.fetch_sub(1);
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_count; ++t) {
            threads.emplace_back(worker, t + 1);
        }
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_EQ(0, violations.load());
        for (const auto &[key, value] : cache) {
            EXPECT_EQ(key * 7, value);
        }
        EXPECT_LE(cache.size(), static_cast<std::size_t>(keys));
    }

}
