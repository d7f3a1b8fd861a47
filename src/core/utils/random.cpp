/*
 * Produces 64-bit random values, each the first output of a fresh mt19937_64. The engine is seeded
 * from a process-wide fixed seed when ScopedRandomSeed has set one, and otherwise from 64 bits of
 * std::random_device.
 */
#include "core/utils/random.hpp"

#include "core/utils/Exceptions.hpp"

#include <mutex>
#include <optional>
#include <random>

namespace vln
{

    namespace
    {
        std::mutex g_seed_mutex;
        std::optional<std::uint64_t> g_next_seed;

        // One 32-bit draw would allow only 2^32 identities, which collide after a
        // few tens of thousands of prefixes or classes: the seed takes 64 bits.
        std::uint64_t drawSeed()
        {
            std::random_device device;
            const std::uint64_t high = device();
            const std::uint64_t low = device();
            return (high << 32) | (low & 0xFFFFFFFFu);
        }
    }

    std::uint64_t randomUInt64FromSeed(std::uint64_t seed)
    {
        std::mt19937_64 engine(seed);
        // Only the first output is taken, so the same seed always gives the same value.
        return engine();
    }

    std::uint64_t randomUInt64()
    {
        {
            std::lock_guard lock(g_seed_mutex);
            if (g_next_seed) {
                // The post-increment means seed s yields this value and the next call uses s + 1,
                // so a seeded run repeats exactly.
                return randomUInt64FromSeed((*g_next_seed)++);
            }
        }
        // The device is read after the lock is released.
        return randomUInt64FromSeed(drawSeed());
    }

    ScopedRandomSeed::ScopedRandomSeed(std::uint64_t seed)
    {
        std::lock_guard lock(g_seed_mutex);
        // Only one fixed seed may be set at a time; a nested one throws instead of replacing it.
        if (g_next_seed) {
            THROWF(InternalException) << "ScopedRandomSeed: a fixed seed is already in use";
        }
        g_next_seed = seed;
    }

    ScopedRandomSeed::~ScopedRandomSeed()
    {
        std::lock_guard lock(g_seed_mutex);
        // Later calls go back to seeds from the device.
        g_next_seed.reset();
    }

}
