// randomUInt64: the random 64-bit identities of the store (a prefix's UUID, a
// class's unique id).
//
// Contract:
// - Each call seeds a fresh MT19937-64 engine with 64 bits drawn from the
//   platform's non-deterministic source (two 32-bit draws) and returns the
//   engine's first output; any value of the 64-bit range may come out, 0 too,
//   and values already in use are not avoided.
// - randomUInt64FromSeed(seed) is that first output for a given seed.
// - ScopedRandomSeed is the seam for tests: while one is alive, calls take the
//   seeds seed, seed + 1, ... instead of drawing them (process-wide; one at a
//   time). Calls are thread-safe either way.
#pragma once

#include <cstdint>

namespace vln
{

    std::uint64_t randomUInt64();
    std::uint64_t randomUInt64FromSeed(std::uint64_t seed);

    class ScopedRandomSeed
    {
    public:
        explicit ScopedRandomSeed(std::uint64_t seed);
        ~ScopedRandomSeed();
        ScopedRandomSeed(const ScopedRandomSeed &) = delete;
        ScopedRandomSeed &operator=(const ScopedRandomSeed &) = delete;
    };

}
