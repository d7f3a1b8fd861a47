/*
 * Tests a page allocator that keeps one bit per page in a 2048-byte bitmap inside a prefix of
 * 4096-byte pages, handing out whole pages from a window of 16384 pages that grows down or up from
 * a base next to the bitmap. The fixture formats the bitmap and opens a space over one shared
 * prefix; page(i) gives the i-th page below the downward base, and bitmapBytes reads the raw
 * bitmap straight from the prefix. The tests cover placement of bitmap and base, lowest-free-first
 * allocation and the span it tracks, bounds, rejected addresses, a full window, reopening after
 * commit and detach, and a random run checked against a std::set of page indexes.
 */
#include "core/collections/SGB_Tree/SGB_TreeBase.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/BitSpace.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

namespace vln
{
    namespace
    {
        using Space = BitSpace<16384>;
        using Bits = Space::AllocatorT;

        // Page size of the prefix and of every allocation: any request from 1 to P bytes takes one
        // page.
        constexpr std::uint64_t P = 4096;
        // Far enough from 0 for a full window below it.
        constexpr std::uint64_t TOP = std::uint64_t(1) << 30;
        // Where a slab puts it: its header, 36 bytes below the end.
        constexpr std::uint64_t DOWN_ADDRESS = TOP - 36;
        // The window's base for direction -1 at DOWN_ADDRESS; pages are handed out below it.
        constexpr std::uint64_t DOWN_BASE = TOP - P;

        class BitSpaceTest : public ::testing::Test
        {
        protected:
            // One prefix shared by every space opened in a test, so a reopened space sees what
            // earlier ones wrote.
            std::shared_ptr<DRAM_Prefix> prefix = std::make_shared<DRAM_Prefix>(P);
            std::unique_ptr<Space> space;

            // Destroys the previous space first, optionally zeroes the bitmap with format, then
            // builds a new space at the address; format false reopens over an existing bitmap.
            Space &open(std::uint64_t address = DOWN_ADDRESS, std::int32_t direction = -1, bool format = true)
            {
                space.reset();
                if (format) {
                    Space::format(prefix, address, P, direction);
                }
                space = std::make_unique<Space>(prefix, address, P, direction);
                return *space;
            }
            Bits &bits() { return space->getBitsetAllocator(); }
            // Start of the i-th page below the downward base: page(0) = DOWN_BASE - P = TOP - 2 *
            // P.
            std::uint64_t page(std::uint64_t i) const { return DOWN_BASE - (i + 1) * P; }

            // Freeing an address that is not an allocated page must throw BadAddressException with
            // exactly this message.
            void expectBadFree(std::uint64_t address)
            {
                EXPECT_EQ("Invalid address: " + std::to_string(address) + "\n",
                          test::messageOf<BadAddressException>([&] { bits().free(address); }));
            }

            // The bitmap's bytes as the prefix holds them.
            std::string bitmapBytes(std::uint64_t address = DOWN_ADDRESS - 2048)
            {
                // The bitmap lies within one prefix page: it starts at offset 2012 of the page at
                // TOP - P and ends at 4060, so one getPage call covers it.
                const std::byte *bytes = prefix->getPage(address / P, false) + address % P;
                return std::string(reinterpret_cast<const char *>(bytes), 2048);
            }
        };

        // One expectation for bitmapAddress and baseAddress.
        struct PlacementCase
        {
            std::uint64_t address;
            std::uint64_t page_size;
            std::int32_t direction;
            std::uint64_t bitmap;
            std::uint64_t base;
        };

        TEST(BitSpacePlacementTest, BitmapAndBaseFollowTheDirection)
        {
            // Worked from the table: with 1024-byte pages the bitmap starts 2048 below the
            // address, at 7952; with 256-byte pages and direction -1, 10000 is first put on 9984,
            // so the bitmap and the base both start at 7936; with direction 1 it goes up to 10240
            // and the base lies 2048 bytes on, at 12288.
            const PlacementCase cases[] = {
                // Below a slab's header: the bitmap ends at the address, the window starts a page lower.
                {TOP - 36, 4096, -1, TOP - 2084, TOP - 4096},
                {TOP, 4096, -1, TOP - 2048, TOP - 4096},
                {TOP, 4096, 0, TOP - 2048, TOP - 4096},
                {TOP, 4096, 1, TOP, TOP + 4096},
                {TOP + 100, 4096, 1, TOP + 100, TOP + 4096},
                // Pages of 1024 bytes or more: the address is used as it is.
                {10000, 1024, -1, 7952, 7168},
                // Smaller pages: the address is first put on a page boundary.
                {10000, 256, -1, 7936, 7936},
                {10000, 256, 1, 10240, 12288},
                {10240, 256, 1, 10240, 12288},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(std::to_string(c.address) + "/" + std::to_string(c.page_size) + "/" +
                             std::to_string(c.direction));
                EXPECT_EQ(c.bitmap, Bits::bitmapAddress(c.address, c.page_size, c.direction));
                EXPECT_EQ(c.base, Bits::baseAddress(c.address, c.page_size, c.direction));
            }
        }

        TEST_F(BitSpaceTest, FormatZeroesExactlyTheBitmap)
        {
            std::byte *bytes = prefix->getPage(DOWN_BASE / P, false);
            // Fills the whole page with a marker so anything format writes outside the bitmap
            // would show.
            std::memset(bytes, 0xAB, P);
            Space::format(prefix, DOWN_ADDRESS, P, -1);
            EXPECT_EQ(std::string(2048, '\0'), bitmapBytes());
            // The header after it and whatever lies before it stay.
            const std::size_t begin = (DOWN_ADDRESS - 2048) % P;
            // Byte 0, the last byte of the page, and the bytes just before and just after the
            // bitmap, which starts at offset 2012.
            for (std::size_t i : {std::size_t(0), begin - 1, begin + 2048, std::size_t(P - 1)}) {
                EXPECT_EQ(std::byte(0xAB), bytes[i]) << i;
            }
        }

        TEST_F(BitSpaceTest, GrowsDownwardFromTheBase)
        {
            open();
            // Nothing allocated yet: span 0.
            EXPECT_EQ(DOWN_BASE, bits().getBase());
            EXPECT_EQ(0, bits().getSpan());
            // A full-page request takes page(0), the one just below the base; the span counts
            // pages up to the highest taken.
            EXPECT_EQ(page(0), bits().tryAlloc(P));
            EXPECT_EQ(1, bits().getSpan());
            EXPECT_EQ(page(1), bits().tryAlloc(P));
            EXPECT_EQ(2, bits().getSpan());
            // Bits are least significant first: pages 0 and 1 are the low bits of byte 0.
            EXPECT_EQ('\x03', bitmapBytes()[0]);
        }

        TEST_F(BitSpaceTest, GrowsUpwardFromTheBase)
        {
            const std::uint64_t address = TOP;
            // Direction 1 at TOP: the bitmap sits at TOP and the base is the next page, TOP + P.
            open(address, 1);
            const std::uint64_t base = TOP + P;
            EXPECT_EQ(base, bits().getBase());
            // Even a 1-byte request takes a whole page, so the next one starts a page higher.
            EXPECT_EQ(base, bits().tryAlloc(1));
            EXPECT_EQ(base + P, bits().tryAlloc(1));
            // An address inside an allocated page counts as allocated.
            EXPECT_TRUE(bits().isAllocated(base + P + 17));
            // Below the base lies the bitmap, not the window.
            EXPECT_FALSE(bits().isAllocated(base - P));
            expectBadFree(base - P);
            // A page whose end would cross the bound is refused.
            bits().setBoundFunction([&] { return base + 3 * P - 1; });
            // With the bound one byte short of base + 3P, the page at base + 2P would end past it.
            EXPECT_FALSE(bits().tryAlloc(1).has_value());
            bits().setBoundFunction([&] { return base + 3 * P; });
            // With the bound exactly at that page's end, the page is given.
            EXPECT_EQ(base + 2 * P, bits().tryAlloc(1));
        }

        TEST_F(BitSpaceTest, FreedPagesAreTakenAgainLowestFirstAndTheSpanFollowsTheHighest)
        {
            open();
            // Six pages taken in order, page(0) to page(5).
            for (std::uint64_t i = 0; i < 6; ++i) {
                ASSERT_EQ(page(i), bits().tryAlloc(P));
            }
            // Freeing page 0 leaves the highest at 5, so the span stays 6, and the next request
            // takes the freed page 0.
            bits().free(page(0));
            EXPECT_EQ(6, bits().getSpan());
            EXPECT_EQ(page(0), bits().tryAlloc(P));
            EXPECT_EQ(6, bits().getSpan());

            bits().free(page(3));
            // Freeing 5 as well as 3 drops the span to 5.
            bits().free(page(5));
            // The hole at 3 does not count: the highest page left is 4.
            EXPECT_EQ(5, bits().getSpan());
            // Freeing the rest in mixed order empties the span and clears every bit.
            for (std::uint64_t i : {4, 2, 1, 0}) {
                bits().free(page(i));
            }
            EXPECT_EQ(0, bits().getSpan());
            EXPECT_EQ(std::string(2048, '\0'), bitmapBytes());
        }

        TEST_F(BitSpaceTest, ABoundRefusesTheNextPageAndChangesNothing)
        {
            open();
            // Going down, the bound is a lower limit: page(2) starts exactly at DOWN_BASE - 3P and
            // is allowed, page(3) starts below it.
            bits().setBoundFunction([] { return DOWN_BASE - 3 * P; });
            for (std::uint64_t i = 0; i < 3; ++i) {
                EXPECT_EQ(page(i), bits().tryAlloc(P)) << i;
            }
            const std::string before = bitmapBytes();
            // A refused request writes nothing to the bitmap and leaves the span at 3.
            EXPECT_FALSE(bits().tryAlloc(P).has_value());
            EXPECT_EQ(before, bitmapBytes());
            EXPECT_EQ(3, bits().getSpan());
            // The candidate is always the lowest free page: a freed page under the bound is taken again.
            bits().free(page(1));
            EXPECT_EQ(page(1), bits().tryAlloc(P));
        }

        TEST_F(BitSpaceTest, SizesAndFreesInsideAndAroundPages)
        {
            open();
            ASSERT_EQ(page(0), bits().tryAlloc(P));
            // An address inside a page reports the bytes from it to the page end: 4096 - 100 =
            // 3996.
            EXPECT_EQ(3996u, bits().getAllocSize(page(0) + 100));
            EXPECT_EQ(P, bits().getAllocSize(page(0)));
            std::size_t size = 0;
            // At the last byte of the page the size output is 1.
            EXPECT_TRUE(bits().isAllocated(page(0) + P - 1, &size));
            EXPECT_EQ(1u, size);
            // A tree frees its first node by an address inside the head's page: nothing happens.
            bits().free(page(0) + 100);
            EXPECT_TRUE(bits().isAllocated(page(0)));
            EXPECT_EQ(1, bits().getSpan());

            const std::string before = bitmapBytes();
            // DOWN_BASE is the bitmap's page, above the window; page(1) is free; page(16384) lies
            // past the 16384-page window; P is far below it. For each, isAllocated is false, and
            // free and getAllocSize both throw.
            for (std::uint64_t address : {DOWN_BASE, page(1), page(16384), std::uint64_t(P)}) {
                SCOPED_TRACE(address);
                EXPECT_FALSE(bits().isAllocated(address));
                expectBadFree(address);
                const std::string message =
                    test::messageOf<BadAddressException>([&] { bits().getAllocSize(address); });
                // The message starts with the allocator name and contains the address.
                EXPECT_EQ(0u, message.rfind("BitsetAllocator ", 0)) << message;
                EXPECT_NE(std::string::npos, message.find(" invalid address: " + std::to_string(address) + "\n"))
                    << message;
            }
            // The rejected calls changed no bit.
            EXPECT_EQ(before, bitmapBytes());
        }

        TEST_F(BitSpaceTest, AFullWindowIsOutOfMemory)
        {
            open();
            // Takes every page of the window, page(0) to page(16383).
            for (std::uint64_t i = 0; i < 16384; ++i) {
                ASSERT_EQ(page(i), bits().tryAlloc(P)) << i;
            }
            EXPECT_EQ(16384, bits().getSpan());
            // tryAlloc reports a full window as an empty optional, while the space's alloc throws
            // InternalException.
            EXPECT_FALSE(bits().tryAlloc(P).has_value());
            EXPECT_EQ("Allocator: out of memory\n", test::messageOf<InternalException>([&] { space->alloc(P); }));
            // Every bit is set: 16384 bits fill the 2048 bytes.
            EXPECT_EQ(std::string(2048, '\xff'), bitmapBytes());
        }

        TEST_F(BitSpaceTest, NoPageAtOrBelowAddressZero)
        {
            // A window of 16384 pages does not fit below this base.
            const std::uint64_t address = 4 * P;
            // Opened at 4P going down, the base is 3P.
            open(address, -1);
            EXPECT_EQ(3 * P, bits().getBase());
            EXPECT_EQ(2 * P, bits().tryAlloc(P));
            EXPECT_EQ(P, bits().tryAlloc(P));
            // Pages at 2P and P are given; a third would start at 0 and is refused.
            EXPECT_FALSE(bits().tryAlloc(P).has_value());
        }

        TEST_F(BitSpaceTest, UniqueAllocationIsRefused)
        {
            open();
            // allocUnique throws instead of allocating, and the message names the allocator.
            const std::string message = test::messageOf<InternalException>([&] { bits().allocUnique(P); });
            EXPECT_EQ(0u, message.rfind("Allocator: unique allocation not supported by: ", 0)) << message;
            EXPECT_NE(std::string::npos, message.find("BitsetAllocator")) << message;
        }

        TEST_F(BitSpaceTest, ObjectsCreatedInTheSpaceTakeAPageEach)
        {
            open();
#pragma pack(push, 1)
            struct o_item
            {
                std::uint32_t m_key;
                std::uint32_t m_value;
            };
#pragma pack(pop)
            struct Comp
            {
                bool operator()(const o_item &a, const o_item &b) const { return a.m_key < b.m_key; }
            };
            struct Equal
            {
                bool operator()(const o_item &a, const o_item &b) const { return a.m_key == b.m_key; }
            };
            // Small nodes: the tree needs several, each one a page of the window.
            v_sgtree<o_item, Comp, Equal> tree(new_instance, *space, 256);
            for (std::uint32_t i = 0; i < 200; ++i) {
                // i * 7 % 200 visits every key 0 to 199 once, in a scattered order, since 7 and
                // 200 share no factor.
                tree.insert(o_item{i * 7 % 200, i});
            }
            const auto nodes = tree.getNodeAddresses();
            EXPECT_EQ(page(0), nodes[0]);
            // The first node is inside the head's page; every other node has a page of its own.
            EXPECT_EQ(static_cast<std::int64_t>(nodes.size() - 1), bits().getSpan());
            for (std::size_t i = 1; i < nodes.size(); ++i) {
                EXPECT_TRUE(bits().isAllocated(nodes[i])) << i;
            }
            for (std::uint32_t i = 0; i < 200; ++i) {
                // Erases each key by an item carrying value 0; .first must report that a match was
                // removed.
                ASSERT_TRUE(tree.erase(o_item{i, 0}).first) << i;
            }
            // Only the head stays.
            EXPECT_EQ(1, bits().getSpan());
        }

        TEST_F(BitSpaceTest, TheBitmapIsReadAgainAfterCommitDetachAndReopen)
        {
            open();
            // Pages 0 to 39.
            for (int i = 0; i < 40; ++i) {
                bits().tryAlloc(P);
            }
            bits().free(page(39));
            bits().free(page(7));
            // 39 and 7 were freed before commit, so the committed bitmap's highest set bit is page
            // 38.
            bits().commit();
            // A write behind the allocator's back (another handle, a refresh) is seen after detach.
            prefix->getPage((DOWN_ADDRESS - 2048) / P, false)[(DOWN_ADDRESS - 2048) % P] &= std::byte(0xFE);
            // The write above cleared bit 0 of byte 0, page 0's bit; after detach the allocator
            // reads the bitmap again and sees page 0 free.
            bits().detach();
            EXPECT_FALSE(bits().isAllocated(page(0)));
            EXPECT_EQ(page(0), bits().tryAlloc(P));

            // Reopened without format over the same prefix: the span comes from the highest set
            // bit, page 38.
            open(DOWN_ADDRESS, -1, false);
            EXPECT_EQ(39, bits().getSpan());
            EXPECT_TRUE(bits().isAllocated(page(38)));
            EXPECT_FALSE(bits().isAllocated(page(7)));
            // Lowest free first: the hole at 7 is taken before page 39.
            EXPECT_EQ(page(7), bits().tryAlloc(P));
            EXPECT_EQ(page(39), bits().tryAlloc(P));
            EXPECT_EQ(40, bits().getSpan());
            // The span follows such a write too (a cancelled atomic section drops the
            // page that took the highest bit): it is read again from the bitmap.
            bits().commit();
            // Clears bit 7 of byte 4, the bit of page 4 * 8 + 7 = 39.
            prefix->getPage((DOWN_ADDRESS - 2048) / P, false)[(DOWN_ADDRESS - 2048) % P + 4] &= std::byte(0x7F);
            bits().detach();
            EXPECT_EQ(39, bits().getSpan());
        }

        TEST_F(BitSpaceTest, RandomOperationsMatchASetOfPages)
        {
            open();
            // Fixed seed for a repeatable sequence.
            std::mt19937_64 random(20240611);
            std::set<std::uint64_t> taken;
            std::optional<std::uint64_t> bound;
            // An unset bound returns 0, which no page address lies below, so nothing is refused.
            bits().setBoundFunction([&] { return bound.value_or(0); });
            for (int step = 0; step < 20000; ++step) {
                const int op = static_cast<int>(random() % 100);
                // About 55% of steps allocate; the model's lowest free index is the page expected.
                if (op < 55) {
                    std::uint64_t lowest = 0;
                    while (taken.count(lowest)) {
                        ++lowest;
                    }
                    // Going down, a bound refuses a page that starts below it.
                    const bool refused = bound && page(lowest) < *bound;
                    // A size from 1 to P bytes must still take one whole page.
                    const auto address = bits().tryAlloc(1 + random() % P);
                    if (refused || lowest >= 16384) {
                        ASSERT_FALSE(address.has_value()) << step;
                    } else {
                        ASSERT_EQ(page(lowest), address) << step;
                        taken.insert(lowest);
                    }
                } else if (op < 90 && !taken.empty()) {
                    auto it = taken.begin();
                    std::advance(it, random() % taken.size());
                    bits().free(page(*it));
                    taken.erase(it);
                } else if (op < 93) {
                    const std::uint64_t i = random() % 300;
                    if (!taken.count(i)) {
                        ASSERT_THROW(bits().free(page(i)), BadAddressException) << step;
                    }
                } else if (op < 96) {
                    bound = random() % 2 ? std::optional<std::uint64_t>(page(random() % 300)) : std::nullopt;
                } else if (op < 98) {
                    bits().commit();
                } else {
                    open(DOWN_ADDRESS, -1, false);
                    bits().setBoundFunction([&] { return bound.value_or(0); });
                }
                // The span the model expects: one past the highest taken index, or 0 when none is
                // taken.
                const std::int64_t span = taken.empty() ? 0 : static_cast<std::int64_t>(*taken.rbegin() + 1);
                ASSERT_EQ(span, bits().getSpan()) << step;
            }
            for (std::uint64_t i = 0; i < 320; ++i) {
                // Probes an address inside each page, at an offset that varies with i.
                EXPECT_EQ(taken.count(i) == 1, bits().isAllocated(page(i) + i % P)) << i;
            }
        }

    }
}
