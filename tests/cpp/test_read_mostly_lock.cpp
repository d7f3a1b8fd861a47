/*
 * Checks ReadMostlyLock through the standard std::shared_lock and std::unique_lock wrappers. One
 * test runs four reader threads and three writer threads against a single lock, and counts every
 * overlap the threads can see through shared atomic counters. The other test shows that a second
 * shared hold gets in while a first one is still held on another thread. Each test first builds a
 * test::Watchdog holding a message that names the test.
 */
#include "core/utils/ReadMostlyLock.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        // Readers and writers hammer one lock: a reader never sees a writer inside
        // or a half-made change, and no two writers are ever inside together.
        TEST(ReadMostlyLock, ExcludesWritersFromEveryoneElse)
        {
            test::Watchdog watchdog("ReadMostlyLock.ExcludesWritersFromEveryoneElse: a thread never got the lock");
            ReadMostlyLock lock;
            std::atomic<int> readers_inside{0};
            std::atomic<int> writers_inside{0};
            std::atomic<int> faults{0};
            std::uint64_t first = 0, second = 0; // guarded by the lock: always equal outside a writer
            constexpr int ROUNDS = 2000;

            auto reader = [&] {
                for (int i = 0; i < ROUNDS; ++i) {
                    std::shared_lock<ReadMostlyLock> hold(lock);
                    readers_inside.fetch_add(1);
                    // A nonzero writer count means a writer held the lock at the same time as this
                    // shared hold. Unequal counters mean the same thing: a reader arriving between
                    // a writer's two increments would see first greater than second.
                    if (writers_inside.load() != 0 || first != second) {
                        ++faults;
                    }
                    readers_inside.fetch_sub(1);
                }
            };
            auto writer = [&] {
                for (int i = 0; i < ROUNDS / 4; ++i) {
                    std::unique_lock<ReadMostlyLock> hold(lock);
                    // fetch_add returns the old count, so a nonzero value means another writer was
                    // already inside. Readers must also be at zero while the unique hold is kept.
                    if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) {
                        ++faults;
                    }
                    ++first;
                    // Yielding between the two increments widens the window in which a broken lock
                    // would let a reader see first and second differ.
                    std::this_thread::yield();
                    ++second;
                    writers_inside.fetch_sub(1);
                }
            };
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back(reader);
            }
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back(writer);
            }
            for (auto &thread : threads) {
                thread.join();
            }
            EXPECT_EQ(0, faults.load());
            // Three writers each make ROUNDS / 4 = 500 passes, so both counters end at 1500 if no
            // increment was lost.
            EXPECT_EQ(3u * (ROUNDS / 4), first);
            EXPECT_EQ(first, second);
        }

        // Shared holds overlap: a second reader gets in while the first is inside.
        TEST(ReadMostlyLock, ReadersShare)
        {
            test::Watchdog watchdog("ReadMostlyLock.ReadersShare: the second reader was kept out");
            ReadMostlyLock lock;
            // The main thread keeps this shared hold until the test returns, so the other thread
            // can finish only if a shared hold admits a second one.
            std::shared_lock<ReadMostlyLock> first(lock);
            bool second_in = false;
            std::thread other([&] {
                std::shared_lock<ReadMostlyLock> second(lock);
                second_in = true;
            });
            // join orders the thread's write of second_in before this read, so a plain bool is
            // enough here.
            other.join();
            EXPECT_TRUE(second_in);
        }

    }
}
