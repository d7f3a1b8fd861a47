#include "core/utils/progressive_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Every blocking step runs on a worker thread; the test's own thread only waits
// for flags and for the workers, each wait bounded. A lock that hangs ends the
// run at once with a message naming the step, not at the suite's timeout (a
// thread stuck in a lock cannot be taken back, so the process stops there).
// Threads are sequenced with flags; where a broken lock would let a thread in
// early, the test first waits until that thread is about to ask, then gives it
// a short moment. No result depends on the moment being long enough.
namespace vln
{
    namespace
    {
        constexpr auto LIMIT = std::chrono::seconds(60);

        [[noreturn]] void hung(const std::string &what)
        {
            std::fprintf(stderr, "\nprogressive_mutex test: %s did not happen within %lld s: the lock hangs\n",
                         what.c_str(), static_cast<long long>(LIMIT.count()));
            std::fflush(stderr);
            std::abort();
        }

        void waitUntil(const std::function<bool()> &done, const std::string &what)
        {
            const auto deadline = std::chrono::steady_clock::now() + LIMIT;
            while (!done()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    hung(what);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }

        // Lets a thread that is about to block on the mutex get in if the mutex were broken.
        void moment() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

        // A thread whose end is waited for at most LIMIT.
        class Worker
        {
        public:
            Worker(std::string name, std::function<void()> body) : m_name(std::move(name))
            {
                std::future<void> done = m_done.get_future();
                m_finished = std::move(done);
                m_thread = std::thread([this, body = std::move(body)] {
                    body();
                    m_done.set_value();
                });
            }
            Worker(const Worker &) = delete;
            Worker &operator=(const Worker &) = delete;
            ~Worker() { join(); }

            void join()
            {
                if (!m_thread.joinable()) {
                    return;
                }
                if (m_finished.wait_for(LIMIT) != std::future_status::ready) {
                    hung(m_name + " finishing");
                }
                m_thread.join();
            }

        private:
            std::string m_name;
            std::promise<void> m_done;
            std::future<void> m_finished;
            std::thread m_thread;
        };

        // A count that threads raise and others wait for, boundedly.
        struct Gate
        {
            std::atomic<int> m_count{0};
            void arrive() { ++m_count; }
            void waitFor(int n, const std::string &what) const
            {
                waitUntil([&] { return m_count.load() >= n; }, what);
            }
            void arriveAndWait(int n, const std::string &what)
            {
                arrive();
                waitFor(n, what);
            }
        };
    }

    TEST(ProgressiveMutexTest, SharedHoldersRunTogether)
    {
        progressive_mutex mutex;
        constexpr int readers = 4;
        Gate all_inside;
        std::vector<std::unique_ptr<Worker>> threads;
        for (int i = 0; i < readers; ++i) {
            threads.push_back(std::make_unique<Worker>("reader " + std::to_string(i), [&] {
                progressive_mutex::scoped_lock lock(mutex);
                lock.lock();
                EXPECT_TRUE(lock.isLocked());
                EXPECT_FALSE(lock.isExclusive());
                // Returns only once every reader holds the mutex at the same time.
                all_inside.arriveAndWait(readers, "all readers holding the mutex together");
            }));
        }
        for (auto &t : threads) {
            t->join();
        }
    }

    TEST(ProgressiveMutexTest, LockStepsFromSharedToExclusiveAndStays)
    {
        progressive_mutex mutex;
        std::atomic<bool> reader_asking{false}, released{false};
        Gate exclusive;
        Worker holder("the exclusive holder", [&] {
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
            exclusive.arrive();
            // Still exclusive after the repeats: a reader gets in only after the unlock.
            waitUntil([&] { return reader_asking.load(); }, "the reader asking for the mutex");
            moment();
            released = true;
            lock.unlock();
        });
        exclusive.waitFor(1, "the holder becoming exclusive");
        Worker reader("the reader", [&] {
            progressive_mutex::scoped_lock r(mutex);
            reader_asking = true;
            r.lock();
            EXPECT_TRUE(released.load()) << "reader entered during the exclusive hold";
        });
        holder.join();
        reader.join();
    }

    TEST(ProgressiveMutexTest, UpgradeWaitsForTheOtherReader)
    {
        progressive_mutex mutex;
        Gate both_shared;
        std::atomic<bool> upgrading{false}, other_released{false};
        Worker other("the other reader", [&] {
            progressive_mutex::scoped_lock lock(mutex);
            lock.lock();
            both_shared.arriveAndWait(2, "both readers holding the mutex");
            waitUntil([&] { return upgrading.load(); }, "the upgrade starting");
            moment();
            other_released = true;
            lock.unlock();
        });
        Worker upgrader("the upgrading reader", [&] {
            progressive_mutex::scoped_lock lock(mutex);
            lock.lock();
            both_shared.arriveAndWait(2, "both readers holding the mutex");
            upgrading = true;
            EXPECT_TRUE(lock.tryUpgrade());
            EXPECT_TRUE(other_released.load()) << "exclusive while another reader still held the mutex";
            EXPECT_TRUE(lock.isExclusive());
            lock.unlock();
        });
        other.join();
        upgrader.join();
    }

    TEST(ProgressiveMutexTest, ExclusiveHoldKeepsNewReadersOutUntilUnlock)
    {
        progressive_mutex mutex;
        constexpr int readers = 3;
        std::atomic<bool> writer_done{false};
        Gate exclusive, asking, all_inside;
        Worker writer("the writer", [&] {
            progressive_mutex::scoped_lock lock(mutex);
            lock.lock();
            EXPECT_TRUE(lock.tryUpgrade());
            exclusive.arrive();
            asking.waitFor(readers, "the readers asking for the mutex");
            moment();
            writer_done = true;
            lock.unlock();
        });
        exclusive.waitFor(1, "the writer becoming exclusive");
        std::vector<std::unique_ptr<Worker>> threads;
        for (int i = 0; i < readers; ++i) {
            threads.push_back(std::make_unique<Worker>("reader " + std::to_string(i), [&] {
                progressive_mutex::scoped_lock lock(mutex);
                asking.arrive();
                lock.lock();
                EXPECT_TRUE(writer_done.load()) << "reader entered during the exclusive hold";
                // After the writer, the readers are let in together, not one at a time.
                all_inside.arriveAndWait(readers, "all readers holding the mutex after the writer");
            }));
        }
        writer.join();
        for (auto &t : threads) {
            t->join();
        }
    }

    TEST(ProgressiveMutexTest, OfTwoUpgradingReadersOneYieldsAndKeepsItsHold)
    {
        // Both hold the mutex shared and both try to upgrade. Neither may wait for
        // the other: exactly one fails at once, still holding shared, and the other
        // becomes exclusive only when the loser lets go.
        progressive_mutex mutex;
        Gate both_shared;
        std::atomic<int> winners{0}, losers{0};
        std::atomic<bool> loser_released{false};
        auto body = [&] {
            progressive_mutex::scoped_lock lock(mutex);
            lock.lock();
            both_shared.arriveAndWait(2, "both readers holding the mutex");
            if (lock.tryUpgrade()) {
                ++winners;
                EXPECT_TRUE(loser_released.load()) << "exclusive while the loser still held the mutex";
                EXPECT_TRUE(lock.isExclusive());
            } else {
                ++losers;
                EXPECT_TRUE(lock.isLocked());
                EXPECT_FALSE(lock.isExclusive());
                moment();
                loser_released = true;
                lock.unlock();
            }
        };
        Worker a("reader a", body), b("reader b", body);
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
        Worker first("the repeated unlocks", [&] {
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
        });
        first.join();
        Worker other("an exclusive hold after the unlocks", [&] {
            progressive_mutex::scoped_lock lock(mutex);
            lock.lockExclusive();
            EXPECT_TRUE(lock.isExclusive());
        });
        other.join();
    }

    TEST(ProgressiveMutexTest, UpgradeWithoutAHoldTakesTheMutexExclusively)
    {
        progressive_mutex mutex;
        std::atomic<bool> reader_asking{false}, released{false};
        Gate exclusive;
        Worker holder("the upgrade without a hold", [&] {
            progressive_mutex::scoped_lock lock(mutex);
            EXPECT_TRUE(lock.tryUpgrade());
            EXPECT_TRUE(lock.isExclusive());
            exclusive.arrive();
            waitUntil([&] { return reader_asking.load(); }, "the reader asking for the mutex");
            moment();
            released = true;
            lock.unlock();
        });
        exclusive.waitFor(1, "the upgrade without a hold");
        Worker reader("the reader", [&] {
            progressive_mutex::scoped_lock r(mutex);
            reader_asking = true;
            r.lock();
            EXPECT_TRUE(released.load()) << "reader entered during the exclusive hold";
        });
        holder.join();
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
        std::vector<std::unique_ptr<Worker>> threads;
        for (int t = 0; t < threads_count; ++t) {
            threads.push_back(std::make_unique<Worker>("cache worker " + std::to_string(t), [&, t] { worker(t + 1); }));
        }
        for (auto &t : threads) {
            t->join();
        }
        EXPECT_EQ(0, violations.load());
        for (const auto &[key, value] : cache) {
            EXPECT_EQ(key * 7, value);
        }
        EXPECT_LE(cache.size(), static_cast<std::size_t>(keys));
    }

}
