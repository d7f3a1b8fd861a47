#include "core/memory/AlgoAllocator.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <set>

namespace vln
{
    namespace
    {
        constexpr std::uint64_t UNIT = 4096;

        // A pool shaped like the meta pages: runs of 4 pages with a gap of 12 after
        // each run, starting above a header page, so that the index and the address
        // are not a plain multiple of each other.
        AddressType poolAddress(std::uint32_t index)
        {
            return UNIT * (1 + std::uint64_t(index / 4) * 16 + index % 4);
        }
        std::uint32_t poolIndex(AddressType address)
        {
            const std::uint64_t page = address / UNIT - 1;
            return static_cast<std::uint32_t>(page / 16 * 4 + page % 16);
        }

        AlgoAllocator makePool() { return AlgoAllocator(poolAddress, poolIndex, UNIT); }

        void expectBadAddress(const std::function<void()> &call, std::uint64_t address)
        {
            try {
                call();
                ADD_FAILURE() << "no exception for " << address;
            } catch (const BadAddressException &e) {
                EXPECT_EQ("AlgoAllocator: invalid address " + std::to_string(address) + "\n", e.getMessage());
            }
        }

        TEST(AlgoAllocatorTest, HandsOutThePoolInIndexOrderWhateverIsAsked)
        {
            AlgoAllocator allocator = makePool();
            EXPECT_EQ(poolAddress(0), allocator.alloc(1));
            EXPECT_EQ(poolAddress(1), allocator.alloc(100000, 3, true, 1, 1));
            for (std::uint32_t index = 2; index < 9; ++index) {
                EXPECT_EQ(poolAddress(index), allocator.alloc(UNIT));
            }
            // Index 4 starts the second run, past the gap.
            EXPECT_EQ(UNIT * 17, poolAddress(4));
            EXPECT_EQ(9u, allocator.getNextIndex());
        }

        TEST(AlgoAllocatorTest, OnlyTheMostRecentAllocationIsTakenBack)
        {
            AlgoAllocator allocator(
                [](std::uint32_t index) { return AddressType(UNIT * index); },
                [](AddressType address) { return std::uint32_t(address / UNIT); }, UNIT);
            for (std::uint32_t index = 0; index < 3; ++index) {
                ASSERT_EQ(UNIT * index, allocator.alloc(64));
            }
            allocator.free(UNIT * 1);
            EXPECT_EQ(3u, allocator.getNextIndex());
            EXPECT_TRUE(allocator.isAllocated(UNIT * 1));
            allocator.free(UNIT * 2);
            EXPECT_EQ(UNIT * 2, allocator.alloc(64));
            // An address inside a unit counts from its own offset to the unit's end.
            EXPECT_EQ(3996u, allocator.getAllocSize(UNIT * 1 + 100));
            EXPECT_EQ(3996u, allocator.getAllocSize(UNIT * 1 + 100, 1));
            // A free of an address that is not a unit's start changes nothing.
            allocator.free(UNIT * 2 + 1);
            EXPECT_EQ(3u, allocator.getNextIndex());
            EXPECT_EQ(UNIT * 3, allocator.alloc(64));
        }

        TEST(AlgoAllocatorTest, AddressesBeyondTheCounterAreInvalid)
        {
            AlgoAllocator allocator = makePool();
            allocator.alloc(UNIT);
            allocator.alloc(UNIT);
            struct Case
            {
                std::uint64_t address;
                bool allocated;
                std::size_t size;
            };
            const Case cases[] = {
                {poolAddress(0), true, UNIT},
                {poolAddress(1) + 4095, true, 1},
                {poolAddress(2), false, 0},
                {poolAddress(2) + 10, false, 0},
                {poolAddress(100), false, 0},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.address);
                std::size_t size = 0;
                EXPECT_EQ(c.allocated, allocator.isAllocated(c.address, &size));
                EXPECT_EQ(c.allocated, allocator.isAllocated(c.address, 1, nullptr));
                if (c.allocated) {
                    EXPECT_EQ(c.size, size);
                    EXPECT_EQ(c.size, allocator.getAllocSize(c.address));
                } else {
                    EXPECT_EQ(0u, size);
                    expectBadAddress([&] { allocator.getAllocSize(c.address); }, c.address);
                    if (c.address % UNIT == 0) {
                        expectBadAddress([&] { allocator.free(c.address); }, c.address);
                    }
                }
            }
            // Refused frees changed nothing; a double free of the last unit is refused too.
            EXPECT_EQ(2u, allocator.getNextIndex());
            allocator.free(poolAddress(1));
            expectBadAddress([&] { allocator.free(poolAddress(1)); }, poolAddress(1));
            EXPECT_EQ(poolAddress(1), allocator.alloc(UNIT));
        }

        TEST(AlgoAllocatorTest, SetNextFromRestoresTheCounterAfterReopening)
        {
            AlgoAllocator allocator = makePool();
            // Any address inside the highest unit in use counts.
            allocator.setNextFrom(poolAddress(5) + 123);
            EXPECT_EQ(6u, allocator.getNextIndex());
            EXPECT_TRUE(allocator.isAllocated(poolAddress(5)));
            EXPECT_FALSE(allocator.isAllocated(poolAddress(6)));
            EXPECT_EQ(poolAddress(6), allocator.alloc(UNIT));
            // A provisional high-water mark makes the whole pool count as allocated.
            allocator.setNextFrom(poolAddress(0xFFFFFFFEu));
            EXPECT_EQ(0xFFFFFFFFu, allocator.getNextIndex());
            EXPECT_TRUE(allocator.isAllocated(poolAddress(0xFFFFFFFEu)));
        }

        TEST(AlgoAllocatorTest, TheCounterNeverWrapsOverAddressesInUse)
        {
            AlgoAllocator allocator = makePool();
            allocator.setNextFrom(poolAddress(0xFFFFFFFEu));
            // Index 0xFFFFFFFF would leave the counter at 0 and hand out index 0 again.
            EXPECT_FALSE(allocator.tryAlloc(UNIT).has_value());
            EXPECT_EQ(0xFFFFFFFFu, allocator.getNextIndex());
            EXPECT_TRUE(allocator.isAllocated(poolAddress(0)));
            EXPECT_THROW(allocator.setNextFrom(poolAddress(0xFFFFFFFFu)), InternalException);
            EXPECT_EQ(0xFFFFFFFFu, allocator.getNextIndex());
            // Taking back the top unit makes room again.
            allocator.free(poolAddress(0xFFFFFFFEu));
            EXPECT_EQ(poolAddress(0xFFFFFFFEu), allocator.alloc(UNIT));
        }

        // Random allocations and frees against a model: a set of live indexes and the
        // counter. Freed units below the top stay counted until the top falls past them.
        TEST(AlgoAllocatorTest, MatchesASetModelUnderRandomOperations)
        {
            for (std::uint32_t seed : {1u, 7u, 42u}) {
                SCOPED_TRACE(seed);
                std::mt19937 random(seed);
                AlgoAllocator allocator = makePool();
                std::set<std::uint32_t> live;
                std::uint32_t next = 0;
                for (int step = 0; step < 3000; ++step) {
                    const unsigned op = random() % 10;
                    if (op < 5 || live.empty()) {
                        const AddressType address = allocator.alloc(random() % 5000 + 1);
                        const std::uint32_t index = poolIndex(address);
                        ASSERT_EQ(next, index);
                        ASSERT_TRUE(live.insert(index).second) << "handed out twice: " << index;
                        ++next;
                    } else if (op < 8) {
                        // Mostly the top, which is the case that gives units back.
                        auto it = random() % 2 ? std::prev(live.end()) : std::next(live.begin(), random() % live.size());
                        const std::uint32_t index = *it;
                        allocator.free(poolAddress(index));
                        live.erase(it);
                        if (index + 1 == next) {
                            --next;
                        }
                    } else if (op < 9) {
                        const std::uint32_t index = next + random() % 5;
                        expectBadAddress([&] { allocator.free(poolAddress(index)); }, poolAddress(index));
                    } else {
                        const std::uint64_t offset = random() % UNIT;
                        allocator.free(poolAddress(random() % (next + 1)) + (offset ? offset : 1));
                    }
                    ASSERT_EQ(next, allocator.getNextIndex());
                    for (std::uint32_t index : live) {
                        ASSERT_LT(index, next);
                    }
                    const std::uint32_t probe = random() % (next + 3);
                    const std::uint64_t offset = random() % UNIT;
                    std::size_t size = 0;
                    ASSERT_EQ(probe < next, allocator.isAllocated(poolAddress(probe) + offset, &size)) << probe;
                    if (probe < next) {
                        ASSERT_EQ(UNIT - offset, size);
                    }
                }
            }
        }
    }
}
