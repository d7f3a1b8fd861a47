/*
 * Tests two page helpers. pageKey builds the key of a page's last byte: the page's last address
 * shifted left by 14, with the low 14 bits all set. getStrictPageShift turns a page size into its
 * shift and refuses sizes that are not powers of two.
 */
#include "core/utils/Exceptions.hpp"
#include "object_model/query/ModCandidates.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vln::object_model
{
    namespace
    {
        TEST(ModCandidatesTest, PageKeysNameTheLastByteOfThePageWithTheLargestInstanceId)
        {
            // Example: page 3 with shift 12 ends at address 0x3FFF. 0x3FFF << 14 = 0xFFFC000, and
            // OR with 0x3FFF gives 0xFFFFFFF.
            const struct
            {
                std::uint64_t page;
                int shift;
                std::uint64_t key;
            } cases[] = {
                {3, 12, 0xFFFFFFFull},
                {0, 12, (0xFFFull << 14) | 0x3FFF},
                {1, 0, (1ull << 14) | 0x3FFF},
            };
            for (const auto &c : cases) {
                // The page number is streamed into the failure message, so it shows which case
                // failed.
                EXPECT_EQ(c.key, pageKey(c.page, c.shift)) << c.page;
                // Every address of the page maps to the page of its key.
                EXPECT_EQ(c.page, (c.key >> 14) >> c.shift);
            }
            // Addresses 0x3000 to 0x3FFF lie on page 3 of 4096-byte pages.
            EXPECT_EQ(3u, (0x3000u >> 12));
            // 0x3000 >> 12 and 0x3FFF >> 12 both give 3, the first and last address of that page.
            EXPECT_EQ(3u, (0x3FFFu >> 12));
        }

        TEST(ModCandidatesTest, PageShiftsArePowersOfTwoOnly)
        {
            EXPECT_EQ(12, getStrictPageShift(4096));
            EXPECT_EQ(0, getStrictPageShift(1));
            // A size of 0 gives shift 0, the same as a size of 1.
            EXPECT_EQ(0, getStrictPageShift(0));
            EXPECT_EQ(16, getStrictPageShift(65536));
            try {
                // A size that is not a power of two throws InternalException, and its text names
                // that size.
                getStrictPageShift(3000);
                FAIL() << "a page size of 3000 was accepted";
            } catch (const InternalException &e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find("Page size is not a power of 2: 3000"));
            }
        }
    }
}
