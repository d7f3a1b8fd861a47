/*
 * Checks DRAM_Allocator, which hands out exactly one page per allocation, with page numbers
 * starting at 1 and addresses equal to page * P. The tests use a P that is not a power of two.
 * They cover how freed pages are reused lowest first, and how freeing the top page lowers the next
 * page past free pages below it. They also check the error text of bad frees and bad updates,
 * rebuilding from a set of existing addresses, and a random run against a std::set model.
 */
#include "core/dram/DRAM_Allocator.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace vln
{
    namespace
    {
        // Not a power of two, as DRAM pages are.
        constexpr std::uint64_t P = 16352;

        // Runs call and returns the message of the InternalException it throws, or a fixed marker
        // when nothing was thrown, so each test can compare exact error text.
        std::string messageOf(const std::function<void()> &call)
        {
            try {
                call();
            } catch (const InternalException &e) {
                return e.getMessage();
            }
            return "<no exception>";
        }

        TEST(DRAM_AllocatorTest, HandsOutWholePagesFromPageOne)
        {
            DRAM_Allocator allocator(P);
            // The first address is P, not 0, because page 0 is never handed out.
            EXPECT_EQ(P, allocator.getFirstAddress());
            for (std::uint64_t page = 1; page <= 4; ++page) {
                // Every argument is ignored but the size.
                EXPECT_EQ(page * P, allocator.alloc(page == 2 ? 1 : P, 3, true, 1, 1));
            }
            // The next page is one past the highest page handed out, so four allocations leave it
            // at 5, with four pages counted.
            EXPECT_EQ(5u, allocator.getNextPage());
            EXPECT_EQ(4u, allocator.getAllocatedCount());
        }

        TEST(DRAM_AllocatorTest, RefusesMoreThanOnePage)
        {
            DRAM_Allocator allocator(P);
            // A request one byte over a page fails: tryAlloc returns an empty optional, alloc
            // throws out of memory, and the next page stays at 1.
            EXPECT_FALSE(allocator.tryAlloc(P + 1).has_value());
            EXPECT_EQ("Allocator: out of memory\n", messageOf([&] { allocator.alloc(2 * P); }));
            EXPECT_EQ(1u, allocator.getNextPage());
        }

        TEST(DRAM_AllocatorTest, ReusesFreedPagesLowestFirst)
        {
            DRAM_Allocator allocator(P);
            for (int i = 0; i < 5; ++i) {
                allocator.alloc(P);
            }
            allocator.free(4 * P);
            allocator.free(2 * P);
            allocator.free(3 * P);
            // Pages freed in the order 4, 2, 3 come back as 2, 3, 4, lowest first; only after that
            // does page 6 follow the five handed out before.
            EXPECT_EQ(2 * P, allocator.alloc(P));
            EXPECT_EQ(3 * P, allocator.alloc(P));
            EXPECT_EQ(4 * P, allocator.alloc(P));
            EXPECT_EQ(6 * P, allocator.alloc(P));
        }

        TEST(DRAM_AllocatorTest, FreeingTheTopPageShrinksPastFreePages)
        {
            DRAM_Allocator allocator(P);
            for (int i = 0; i < 3; ++i) {
                allocator.alloc(P);
            }
            allocator.free(P);
            allocator.free(2 * P);
            EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), allocator.getFreePages());
            // Freeing page 3, the top, lowers the next page to 3 and then past the free pages 2
            // and 1 down to 1, which empties the free list and leaves no page counted.
            allocator.free(3 * P);
            EXPECT_EQ(1u, allocator.getNextPage());
            EXPECT_TRUE(allocator.getFreePages().empty());
            EXPECT_EQ(0u, allocator.getAllocatedCount());
            EXPECT_EQ(P, allocator.alloc(P));
        }

        TEST(DRAM_AllocatorTest, FreeErrors)
        {
            DRAM_Allocator allocator(P);
            allocator.alloc(P);
            allocator.alloc(P);
            // Inside a page: ignored.
            allocator.free(P + 10);
            // P + 10 is not a page start, so that free does nothing and page 1 stays allocated.
            EXPECT_TRUE(allocator.isAllocated(AddressType(P)));
            allocator.free(P);
            EXPECT_EQ("DRAM_Allocator: double free (" + std::to_string(P) + ")\n",
                      messageOf([&] { allocator.free(P); }));
            // The next page is 3, so page 3 was never handed out.
            EXPECT_EQ("DRAM_Allocator: invalid free address (" + std::to_string(3 * P) + ")\n",
                      messageOf([&] { allocator.free(3 * P); }));
            // Page 0 is never allocated; freeing it must not make address 0 allocatable.
            EXPECT_EQ("DRAM_Allocator: invalid free address (0)\n", messageOf([&] { allocator.free(0); }));
            // Address 5 lies inside page 0 but is not a page start.
            EXPECT_EQ("DRAM_Allocator: invalid free address (5)\n", messageOf([&] { allocator.free(5); }));
            // After all the failed frees only page 1 is on the free list, and the next alloc
            // reuses it.
            EXPECT_EQ((std::vector<std::uint64_t>{1}), allocator.getFreePages());
            EXPECT_EQ(P, allocator.alloc(P));
        }

        TEST(DRAM_AllocatorTest, SizesAndAllocationQueries)
        {
            DRAM_Allocator allocator(P);
            allocator.alloc(P);
            std::size_t size = 0;
            EXPECT_TRUE(allocator.isAllocated(AddressType(P), &size));
            EXPECT_EQ(P, size);
            EXPECT_TRUE(allocator.isAllocated(AddressType(P), std::uint8_t(1), nullptr));
            EXPECT_FALSE(allocator.isAllocated(AddressType(P + 1)));
            EXPECT_FALSE(allocator.isAllocated(AddressType(0)));
            EXPECT_FALSE(allocator.isAllocated(AddressType(2 * P)));
            // getAllocSize gives the bytes from the address to its page end: P + 10 leaves P - 10,
            // and the extra argument does not change that.
            EXPECT_EQ(P - 10, allocator.getAllocSize(AddressType(P + 10)));
            EXPECT_EQ(P - 10, allocator.getAllocSize(AddressType(P + 10), 1));
        }

        TEST(DRAM_AllocatorTest, UpdateRebuildsFromExistingPages)
        {
            DRAM_Allocator allocator(P);
            allocator.update(std::unordered_set<std::uint64_t>{P, 3 * P});
            // Pages 1 and 3 are taken, so the next page becomes 4 and the gap at page 2 goes on
            // the free list; allocation fills the gap first and then uses page 4.
            EXPECT_EQ(4u, allocator.getNextPage());
            EXPECT_EQ((std::vector<std::uint64_t>{2}), allocator.getFreePages());
            EXPECT_TRUE(allocator.isAllocated(AddressType(3 * P)));
            EXPECT_FALSE(allocator.isAllocated(AddressType(2 * P)));
            EXPECT_EQ(2 * P, allocator.alloc(P));
            EXPECT_EQ(4 * P, allocator.alloc(P));
        }

        TEST(DRAM_AllocatorTest, UpdateWithNothingChangesNothing)
        {
            DRAM_Allocator allocator(P);
            allocator.alloc(P);
            // An empty set leaves the allocator's existing state as it was.
            allocator.update(std::set<std::uint64_t>{});
            EXPECT_EQ(2u, allocator.getNextPage());
            EXPECT_TRUE(allocator.isAllocated(AddressType(P)));
        }

        TEST(DRAM_AllocatorTest, UpdateErrors)
        {
            DRAM_Allocator busy(P);
            busy.alloc(P);
            busy.alloc(P);
            // Page 2 is still allocated, so the allocator is not empty and update is refused.
            busy.free(P);
            EXPECT_EQ("DRAM_Allocator: update called on non-empty allocator\n",
                      messageOf([&] { busy.update(std::set<std::uint64_t>{P}); }));

            DRAM_Allocator fresh(P);
            // 5 * P + 1 is not a multiple of P, and the error names that address.
            EXPECT_EQ("DRAM_Allocator: invalid alloc address (" + std::to_string(5 * P + 1) + ")\n",
                      messageOf([&] { fresh.update(std::set<std::uint64_t>{2 * P, 5 * P + 1, 9 * P}); }));
            // Checked before anything changed.
            EXPECT_EQ(1u, fresh.getNextPage());
            // The valid address 2 * P listed before it was not applied either.
            EXPECT_TRUE(fresh.getFreePages().empty());
        }

        // Random allocations and frees against a set of allocated pages.
        TEST(DRAM_AllocatorTest, MatchesAModelUnderRandomUse)
        {
            constexpr std::uint64_t page = 64;
            DRAM_Allocator allocator(page);
            std::set<std::uint64_t> allocated;
            // A fixed seed makes every run take the same steps.
            std::mt19937_64 random(20261214);
            for (int step = 0; step < 4000; ++step) {
                // Allocates whenever nothing is held, and otherwise on about 55 of each 100 steps.
                if (allocated.empty() || random() % 100 < 55) {
                    // Lowest page that is not allocated.
                    std::uint64_t expected = 1;
                    while (allocated.contains(expected)) {
                        ++expected;
                    }
                    ASSERT_EQ(expected * page, allocator.alloc(page));
                    allocated.insert(expected);
                } else {
                    auto it = allocated.begin();
                    std::advance(it, random() % allocated.size());
                    allocator.free(*it * page);
                    allocated.erase(it);
                }
                ASSERT_EQ(allocated.size(), allocator.getAllocatedCount());
                // With nothing allocated top is 0, so the next page must be 1.
                const std::uint64_t top = allocated.empty() ? 0 : *allocated.rbegin();
                ASSERT_EQ(top + 1, allocator.getNextPage());
                // The range takes in page 0, which is never allocated, and the first page past
                // top.
                for (std::uint64_t p = 0; p <= top + 1; ++p) {
                    ASSERT_EQ(allocated.contains(p), allocator.isAllocated(AddressType(p * page))) << p;
                }
            }
        }
    }
}
