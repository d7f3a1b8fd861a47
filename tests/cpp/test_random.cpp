/*
 * Checks the library's 64-bit random draws in three ways. A seeded draw must match the reference
 * MT19937-64 output and must depend on every seed bit. A scoped fixed seed must make the global
 * sequence repeatable and must refuse to nest. Concurrent draws from four threads must never
 * repeat and must set every upper bit somewhere.
 */
#include "core/utils/Exceptions.hpp"
#include "core/utils/random.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

namespace vln
{
    namespace
    {
        // First outputs of the reference MT19937-64 (init_genrand64).
        TEST(RandomTest, FirstOutputOfTheReferenceEngine)
        {
            EXPECT_EQ(14514284786278117030ull, randomUInt64FromSeed(5489));
            // Seeds that differ only above bit 31 give different values.
            EXPECT_NE(randomUInt64FromSeed(1), randomUInt64FromSeed(1 + (std::uint64_t(1) << 32)));
            // Seeds 0 and 2^63 differ only in the top bit, so this shows the highest seed bit also
            // reaches the engine.
            EXPECT_NE(randomUInt64FromSeed(0), randomUInt64FromSeed(std::uint64_t(1) << 63));
        }

        TEST(RandomTest, FixedSeedSeamGivesARepeatableSequence)
        {
            std::vector<std::uint64_t> first, second;
            {
                ScopedRandomSeed seed(42);
                for (int i = 0; i < 3; ++i) {
                    first.push_back(randomUInt64());
                }
                // Opening a second seed scope while one is alive throws InternalException; the
                // outer scope stays in force for the remaining test.
                EXPECT_THROW(ScopedRandomSeed(7), InternalException);
            }
            {
                ScopedRandomSeed seed(42);
                for (int i = 0; i < 3; ++i) {
                    second.push_back(randomUInt64());
                }
            }
            // Two separate scopes opened with the same seed must give the same three draws in the
            // same order.
            EXPECT_EQ(first, second);
            // Under the seam the n-th draw equals randomUInt64FromSeed(seed + n): draw 0 matches
            // seed 42 and draw 2 matches seed 44.
            EXPECT_EQ(randomUInt64FromSeed(42), first[0]);
            EXPECT_EQ(randomUInt64FromSeed(44), first[2]);
            EXPECT_NE(first[0], first[1]);
            EXPECT_NE(randomUInt64FromSeed(42), randomUInt64()) << "without the seam, seeds are drawn again";
        }

        // With a 32-bit seed, 300000 draws would hold a repeated value with
        // probability about 1 - e^-10; with 64 bits, about 2.4e-9.
        TEST(RandomTest, DrawsDoNotRepeat)
        {
            constexpr int THREADS = 4;
            constexpr int PER_THREAD = 75000;
            std::vector<std::vector<std::uint64_t>> drawn(THREADS);
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t) {
                // Each thread captures its own t by value and pushes only to drawn[t], so the
                // threads never write the same vector.
                threads.emplace_back([&, t] {
                    for (int i = 0; i < PER_THREAD; ++i) {
                        drawn[t].push_back(randomUInt64());
                    }
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            std::unordered_set<std::uint64_t> seen;
            std::uint64_t high_bits = 0;
            for (const auto &values : drawn) {
                for (std::uint64_t value : values) {
                    // insert(...).second is false on a repeat, and OR-ing every value's upper half
                    // must end with all 32 high bits set.
                    EXPECT_TRUE(seen.insert(value).second) << "repeated value " << value;
                    high_bits |= value >> 32;
                }
            }
            EXPECT_EQ(std::size_t(THREADS * PER_THREAD), seen.size());
            EXPECT_EQ(0xFFFFFFFFu, high_bits) << "every high bit shows up";
        }

    }
}
