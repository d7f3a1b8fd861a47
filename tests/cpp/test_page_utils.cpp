/*
 * Table-driven tests for the page helpers: getPageShift, getPageMask, alignAddress and
 * alignAddressWide. getPageShift gives the log2 of a power of two, with 0 for sizes 0 and 1. For
 * any other size it returns 0 when the second argument is false and throws an InternalException
 * when it is true. The two align functions round an address to a multiple of the alignment; the
 * wide form rounds only when the given size is long enough.
 */
#include "core/memory/utils.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vln
{
    namespace
    {
        TEST(PageUtilsTest, PageShiftOfPowersOfTwo)
        {
            EXPECT_EQ(0u, getPageShift(0));
            EXPECT_EQ(0u, getPageShift(1));
            EXPECT_EQ(1u, getPageShift(2));
            EXPECT_EQ(12u, getPageShift(4096));
            EXPECT_EQ(63u, getPageShift(std::uint64_t(1) << 63));
            // The mask is the page size minus one: 4095 for 4096.
            EXPECT_EQ(4095u, getPageMask(4096));
        }

        TEST(PageUtilsTest, PageShiftOfOtherSizes)
        {
            // With checking off, a non-power size gives 0 rather than the log of the next lower
            // power: 6144 yields 0, not 12.
            EXPECT_EQ(0u, getPageShift(6, false));
            EXPECT_EQ(0u, getPageShift(3, false));
            EXPECT_EQ(0u, getPageShift(4096 + 2048, false));
            for (std::uint64_t size : {std::uint64_t(6), std::uint64_t(3), std::uint64_t(4064)}) {
                try {
                    getPageShift(size, true);
                    FAIL() << "no exception for " << size;
                } catch (const InternalException &e) {
                    EXPECT_EQ("Page size is not a power of 2: " + std::to_string(size) + "\n", e.getMessage());
                    EXPECT_EQ("vln::getPageShift", e.getFunction());
                    // The exception records the qualified function name and the source file it was
                    // raised in, as well as the message.
                    EXPECT_TRUE(e.getFile().ends_with("core/memory/utils.cpp")) << e.getFile();
                }
            }
        }

        // Both tables share this row type; the plain table leaves size at 0.
        struct AlignCase
        {
            std::uint64_t address;
            std::uint64_t size; // 0: plain alignAddress
            std::uint64_t alignment;
            // From the table: 1 rounds up, while both -1 and 0 round down.
            std::int32_t direction;
            std::uint64_t expected;
        };

        TEST(PageUtilsTest, AlignAddress)
        {
            // 4097 rounds up to 8192 and down to 4096, and an aligned 8192 stays put. Alignment 3
            // still gives multiples (7 up to 9), and alignment 0 returns the address unchanged.
            const AlignCase cases[] = {
                {4097, 0, 4096, 1, 8192},
                {4097, 0, 4096, 0, 4096},
                {4097, 0, 4096, -1, 4096},
                {8192, 0, 4096, 1, 8192},
                {8192, 0, 4096, -1, 8192},
                {0, 0, 4096, 1, 0},
                {4095, 0, 4096, 1, 4096},
                {4095, 0, 4096, 0, 0},
                {7, 0, 3, 1, 9}, // not a power of two still rounds to multiples
                {7, 0, 0, 1, 7},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.expected, alignAddress(c.address, c.alignment, c.direction))
                    << c.address << " to " << c.alignment << " dir " << c.direction;
            }
        }

        TEST(PageUtilsTest, AlignAddressWideOnlyRoundsLongRanges)
        {
            // Rounding happens only when size exceeds twice the alignment. With alignment 2048,
            // size 4096 leaves 4097 alone, while size 4097 rounds it up to 6144 or down to 4096.
            // Size 0 never rounds, the maximum size does, and an alignment of the maximum value
            // leaves 5 unchanged.
            const AlignCase cases[] = {
                {4097, 4096, 2048, 1, 4097}, // not above twice the alignment
                {4097, 4097, 2048, 1, 6144},
                {4097, 4097, 2048, 0, 4096},
                {6144, 9000, 2048, 1, 6144},
                {4097, 0, 2048, 1, 4097},
                {4097, std::numeric_limits<std::uint64_t>::max(), 2048, 1, 6144},
                {5, 100, std::numeric_limits<std::uint64_t>::max(), 1, 5},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.expected, alignAddressWide(c.address, c.size, c.alignment, c.direction))
                    << c.address << " size " << c.size << " to " << c.alignment << " dir " << c.direction;
            }
        }
    }
}
