/*
 * Tests a slab allocator that formats a fixed-size region of a prefix at address B and then
 * allocates, frees and counts capacity inside it. Most tests use a fixture that formats the slab
 * with formatSlab and opens a SlabAllocator with the returned capacity and zero lost capacity. Its
 * reopen helper carries the last-read capacities over to a fresh instance. The tests check the
 * admin layout by reading raw bytes from the prefix, the bound between data and admin pages,
 * per-page instance-id counters, and a long random run against a shadow map. Small-page tests use
 * FlatPrefix, one contiguous buffer, so that ranges can span pages.
 */
#include "core/memory/SlabAllocator.hpp"

#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/storage/Storage0.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        // Page size for the fixture tests; every expected geometry figure below is a multiple of
        // it.
        constexpr std::uint64_t P = 4096;
        constexpr std::uint32_t MIB = 1024 * 1024;
        // 16384 pages of P.
        constexpr std::uint32_t DEFAULT_SLAB = 64 * MIB;
        // Base address of the slab, 5 * P, so it lies on a page boundary and offsets from it can
        // be checked for page alignment.
        constexpr std::uint64_t B = 0x5000;

        // Splits the byte address into page number and in-page offset and copies the bytes out
        // with memcpy, so the value needs no alignment. Only one page is fetched, so the value
        // must not cross a page boundary.
        template <typename T> T readAt(DRAM_Prefix &prefix, std::uint64_t address)
        {
            T value;
            std::memcpy(&value, prefix.getPage(address / P, false) + address % P, sizeof(T));
            return value;
        }

        // One zero-filled range of memory as a prefix: ranges may span pages, as the
        // bitmap does when pages are smaller than it.
        class FlatPrefix : public Prefix
        {
        public:
            // A single DP_Lock covers the whole range [begin, begin + size) over m_storage.
            // m_storage is declared before m_lock, so it is built before its address is handed to
            // the lock.
            FlatPrefix(std::uint64_t page_size, std::uint64_t begin, std::uint64_t size)
                : Prefix("/test/flat"), m_page_size(page_size), m_begin(begin), m_size(size), m_storage(page_size),
                  m_lock(std::make_shared<DP_Lock>(StorageContext{nullptr, &m_storage}, begin, size,
                                                   FlagSet<AccessOptions>(), 0, 0, nullptr))
            {
            }

            // Every mapping is a view into the one lock's buffer at offset address - begin, and it
            // shares ownership of the lock. For example, address B + p with begin B maps to buffer
            // + p. A range that leaves the memory throws instead of being clamped.
            MappedRange mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions>) override
            {
                if (address < m_begin || address + size > m_begin + m_size) {
                    THROWF(InternalException) << "FlatPrefix: range outside the memory: " << address;
                }
                return MappedRange(m_lock->getBuffer() + (address - m_begin), m_lock);
            }
            std::uint64_t getPageSize() const override { return m_page_size; }
            // The remaining overrides report one state, no dirty bytes and nothing to flush, and
            // getSnapshot returns this same object, so a snapshot sees every later write.
            std::uint32_t getStateNum(bool) const override { return 1; }
            std::uint32_t commit(ProcessTimer *) override { return 1; }
            void close(ProcessTimer *) override {}
            std::uint64_t getLastUpdated() const override { return 0; }
            AccessType getAccessType() const override { return AccessType::read_write; }
            BaseStorage &getStorage() override { return m_storage; }
            std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t>) override { return shared_from_this(); }
            std::uint64_t getDirtySize() const override { return 0; }
            std::uint64_t flushDirty(std::uint64_t) override { return 0; }

        private:
            const std::uint64_t m_page_size;
            const std::uint64_t m_begin;
            const std::uint64_t m_size;
            Storage0 m_storage;
            std::shared_ptr<DP_Lock> m_lock;
        };

        // Each test gets a fresh DRAM prefix. slab stays null until format is called, and capacity
        // holds what formatSlab returned.
        class SlabAllocatorTest : public ::testing::Test
        {
        protected:
            std::shared_ptr<DRAM_Prefix> prefix = std::make_shared<DRAM_Prefix>(P);
            std::uint32_t slab_size = DEFAULT_SLAB;
            std::uint32_t capacity = 0;
            std::unique_ptr<SlabAllocator> slab;

            // An open slab is committed before it is released. Tests that never format leave slab
            // null and skip the commit.
            void TearDown() override
            {
                if (slab) {
                    slab->commit();
                }
                slab.reset();
            }

            // formatSlab writes the admin structures and returns the initial capacity, which the
            // allocator receives as remaining capacity together with zero lost capacity.
            void format(std::uint32_t size = DEFAULT_SLAB)
            {
                slab_size = size;
                capacity = SlabAllocator::formatSlab(prefix, B, slab_size, P);
                slab = std::make_unique<SlabAllocator>(prefix, B, slab_size, P, capacity, 0);
            }

            // What the slab manager does: keep the capacities it last read and open the slab again with them.
            void reopen(bool commit_first)
            {
                // commit_first picks commit or detach before closing. The capacities must be read
                // before the reset, because an allocator opened without them cannot report them
                // (see CapacitiesNeedTheirInitialValues).
                if (commit_first) {
                    slab->commit();
                } else {
                    slab->detach();
                }
                const std::uint64_t remaining = slab->getRemainingCapacity();
                const std::uint64_t lost = slab->getLostCapacity();
                slab.reset();
                slab = std::make_unique<SlabAllocator>(prefix, B, slab_size, P, remaining, lost);
            }
        };

        // Each bad size must throw before formatSlab writes a byte: 35 pages is one short of the
        // smallest accepted slab, and 1000000 is not a multiple of 4096.
        TEST_F(SlabAllocatorTest, FormatRejectsSizesBeforeWritingAnything)
        {
            struct Case
            {
                std::uint32_t size;
                std::string message;
            };
            for (const Case &c : {Case{35 * P, "Slab size too small: 143360\n"},
                                  Case{15 * P, "Slab size too small: 61440\n"},
                                  Case{1000000, "Slab size not multiple of page size: 1000000 % 4096\n"}}) {
                SCOPED_TRACE(c.size);
                EXPECT_EQ(c.message, test::messageOf<InternalException>(
                                         [&] { SlabAllocator::formatSlab(prefix, B, c.size, P); }));
                // A zero byte size shows that the prefix was never written.
                EXPECT_EQ(0u, prefix->getByteSize());
            }
        }

        // 36 pages less the 35 held for admin and reserve leave exactly one page. Once it is
        // taken, even 16 bytes fails and the remaining capacity reaches zero.
        TEST_F(SlabAllocatorTest, TheSmallestSlabHasOnePageOfData)
        {
            format(36 * P);
            EXPECT_EQ(P, capacity);
            EXPECT_EQ(P, slab->getRemainingCapacity());
            EXPECT_EQ(AddressType(B), slab->tryAlloc(P));
            EXPECT_FALSE(slab->tryAlloc(16));
            EXPECT_EQ(0u, slab->getRemainingCapacity());
        }

        // The figure that callers check a request against before allocating: a new
        // slab serves exactly that much and not a byte more.
        TEST_F(SlabAllocatorTest, LargestNewSlabAllocationIsExact)
        {
            // Sizes just above the 36-page minimum sit next to a mid size and the default, so the
            // bound is checked at several geometries.
            for (const std::uint64_t size : {36 * P, 38 * P, 39 * P, 40 * P, 1024 * P, std::uint64_t(DEFAULT_SLAB)}) {
                SCOPED_TRACE(size);
                // Computed from the size alone, before any slab exists.
                const std::uint64_t largest = SlabAllocator::getLargestNewSlabAlloc(size, P);
                for (const bool fits : {true, false}) {
                    // Each attempt formats untouched memory, so the failing request is not
                    // affected by the succeeding one.
                    prefix = std::make_shared<DRAM_Prefix>(P);
                    format(std::uint32_t(size));
                    // largest must succeed and largest + 1 must fail on a new slab.
                    const std::uint64_t request = fits ? largest : largest + 1;
                    EXPECT_EQ(fits, slab->tryAlloc(request).has_value()) << request;
                }
            }
        }

        TEST_F(SlabAllocatorTest, DefaultSlabGeometry)
        {
            format();
            const std::uint64_t S = DEFAULT_SLAB;
            // Here the admin size is 15 pages, getAdminSpaceSize(true) is 20 pages larger, the
            // capacity excludes all 35, and the largest single allocation excludes 25.
            EXPECT_EQ(15 * P, SlabAllocator::getAdminSize(P));
            EXPECT_EQ(S - 35 * P, capacity);
            EXPECT_EQ(S - 25 * P, slab->getMaxAllocSize());
            EXPECT_EQ(35 * P, slab->getAdminSpaceSize(true));
            EXPECT_EQ(15 * P, slab->getAdminSpaceSize(false));
            EXPECT_EQ(S - 35 * P, slab->getRemainingCapacity());
            EXPECT_EQ(0u, slab->getLostCapacity());
            EXPECT_EQ(DEFAULT_SLAB, slab->getSlabSize());
            EXPECT_TRUE(slab->empty());

            // The header at S - 36: the four tree heads and the counter index take
            // bit space pages 0 to 4, page i at S - 2P - iP.
            const std::uint64_t header = B + S - 36;
            // The header's first word is 1, and the second word equals the initial capacity.
            EXPECT_EQ(1u, readAt<std::uint32_t>(*prefix, header));
            EXPECT_EQ(S - 35 * P, readAt<std::uint32_t>(*prefix, header + 4));
            for (unsigned i = 0; i < 5; ++i) {
                EXPECT_EQ(S - 2 * P - i * P, readAt<std::uint32_t>(*prefix, header + 8 + 4 * i)) << i;
            }
            // Five 4-byte page entries end at offset 28, and the 8 bytes after them are zero.
            EXPECT_EQ(0u, readAt<std::uint64_t>(*prefix, header + 28));

            // Nine counter blocks of 2048 counters follow, recorded in the index page.
            const std::uint64_t index = B + S - 6 * P;
            // The index page starts with the block count 9, and then lists block addresses that
            // step down one page at a time from S - 7P.
            EXPECT_EQ(9u, readAt<std::uint64_t>(*prefix, index));
            for (unsigned j = 0; j < 9; ++j) {
                EXPECT_EQ(B + S - 7 * P - j * P, readAt<std::uint64_t>(*prefix, index + 8 * (j + 1))) << j;
            }
            // Slot 10, just past the nine addresses, holds zero.
            EXPECT_EQ(0u, readAt<std::uint64_t>(*prefix, index + 8 * 10));

            // The bitmap ends at the header: pages 0 to 13 are taken.
            const std::uint64_t bitmap = header - 2048;
            EXPECT_EQ(0x3fffu, readAt<std::uint16_t>(*prefix, bitmap));
            // The third byte is zero, so no bit beyond the first 16 is set.
            EXPECT_EQ(0u, readAt<std::uint8_t>(*prefix, bitmap + 2));

            // contains covers the half-open range [B, B + S).
            EXPECT_FALSE(slab->contains(B + S));
            EXPECT_TRUE(slab->contains(B + S - 1));
            EXPECT_TRUE(slab->contains(B));
            EXPECT_FALSE(slab->contains(B - 1));
            // For the argument 3, the range is the whole slab, with a bounded end at B + S.
            const AllocRange range = slab->getRange(3);
            EXPECT_EQ(B, std::uint64_t(range.m_begin));
            ASSERT_TRUE(range.m_end);
            EXPECT_EQ(B + S, std::uint64_t(*range.m_end));
        }

        TEST_F(SlabAllocatorTest, FirstAllocationsOfAFreshSlab)
        {
            format();
            // The first small request lands at the slab's base.
            EXPECT_EQ(AddressType(B), slab->tryAlloc(16));
            // Larger than a page: page-aligned, after the data allocated so far.
            EXPECT_EQ(AddressType(B + P), slab->tryAlloc(5000));
            // The 5000 bytes at B + P run past B + 2P, so the next page boundary free for the
            // aligned 100-byte request is B + 3P.
            EXPECT_EQ(AddressType(B + 3 * P), slab->tryAlloc(100, 0, true));
            EXPECT_FALSE(slab->empty());

            std::size_t size = 0;
            EXPECT_TRUE(slab->isAllocated(B + P, &size));
            EXPECT_EQ(5000u, size);
            EXPECT_EQ(16u, slab->getAllocSize(B));
            // Remaining capacity falls by exactly the requested bytes, with no rounding for page
            // size or alignment.
            EXPECT_EQ(capacity - 16 - 5000 - 100, slab->getRemainingCapacity());

            slab->free(B + P);
            EXPECT_FALSE(slab->isAllocated(B + P));
            // After a free, the size lookup throws instead of returning zero.
            EXPECT_THROW(slab->getAllocSize(B + P), BadAddressException);
        }

        TEST_F(SlabAllocatorTest, AddressesOutsideTheSlabAreRefusedNotAliased)
        {
            format();
            ASSERT_EQ(AddressType(B), slab->tryAlloc(16));
            // B + 2^32 has the same 32-bit offset as B.
            const std::uint64_t alias = B + (std::uint64_t(1) << 32);
            EXPECT_FALSE(slab->isAllocated(alias));
            EXPECT_EQ("Invalid address: " + std::to_string(alias) + "\n",
                      test::messageOf<BadAddressException>([&] { slab->free(alias); }));
            EXPECT_THROW(slab->getAllocSize(alias), BadAddressException);
            // The rejected free leaves the real allocation at B in place.
            EXPECT_TRUE(slab->isAllocated(B));
        }

        TEST_F(SlabAllocatorTest, UniqueAllocationGoesThroughInstanceIds)
        {
            format(36 * P);
            // allocUnique refuses with an InternalException, even on the smallest slab.
            EXPECT_NE(std::string::npos, test::messageOf<InternalException>([&] { slab->allocUnique(16); })
                                             .find("Allocator: unique allocation not supported by: "));
        }

        TEST_F(SlabAllocatorTest, InstanceIdsOfAPageRunOutAndAreNeverReused)
        {
            format();
            // Ids start at 1; each page allows 16383 of them before nextInstanceId reports
            // failure.
            std::uint16_t id = 0;
            for (unsigned expected = 1; expected <= 16383; ++expected) {
                // Any address in the page draws from the same counter.
                ASSERT_TRUE(slab->nextInstanceId(B + 2 * P + (expected % P), id));
                ASSERT_EQ(expected, id);
            }
            // On failure the output id is left untouched, which the value 7 detects.
            id = 7;
            EXPECT_FALSE(slab->nextInstanceId(B + 2 * P, id));
            EXPECT_EQ(7, id);
            // A neighbouring page has its own counter, starting again at 1.
            ASSERT_TRUE(slab->nextInstanceId(B + 3 * P, id));
            EXPECT_EQ(1, id);

            // The slab's last page has its counter in the last reserved block.
            const std::uint64_t high = B + DEFAULT_SLAB - P;
            ASSERT_TRUE(slab->nextInstanceId(high, id));
            EXPECT_EQ(1, id);

            // After commit and reopen the counters persist: the spent page stays spent, and the
            // other two continue at 2.
            reopen(true);
            EXPECT_FALSE(slab->nextInstanceId(B + 2 * P + 5, id));
            ASSERT_TRUE(slab->nextInstanceId(B + 3 * P, id));
            EXPECT_EQ(2, id);
            ASSERT_TRUE(slab->nextInstanceId(high, id));
            EXPECT_EQ(2, id);
        }

        TEST_F(SlabAllocatorTest, CapacitiesNeedTheirInitialValues)
        {
            // Opened without capacities, the allocator still allocates and commits, but both
            // capacity getters throw.
            SlabAllocator::formatSlab(prefix, B, DEFAULT_SLAB, P);
            SlabAllocator bare(prefix, B, DEFAULT_SLAB, P);
            EXPECT_EQ("SlabAllocator::getRemainingCapacity() called on a slab without initial capacity\n",
                      test::messageOf<InternalException>([&] { bare.getRemainingCapacity(); }));
            EXPECT_EQ("SlabAllocator::getLostCapacity() called on a slab without initial lost capacity\n",
                      test::messageOf<InternalException>([&] { bare.getLostCapacity(); }));
            // The rest works without them.
            EXPECT_EQ(AddressType(B), bare.tryAlloc(64));
            bare.commit();
        }

        TEST_F(SlabAllocatorTest, OpeningChecksThePageSizeAndTheHeader)
        {
            // The constructor rejects page size 3000 before anything is read. Unformatted memory
            // then fails the header check.
            EXPECT_THROW(SlabAllocator(prefix, B, DEFAULT_SLAB, 3000), InternalException);
            // Nothing formatted here.
            EXPECT_NE(std::string::npos,
                      test::messageOf<InternalException>([&] { SlabAllocator(prefix, B, DEFAULT_SLAB, P); })
                          .find("Invalid slab header at address: "));
        }

        TEST_F(SlabAllocatorTest, RemainingCapacityFollowsAllocationsAndAdminGrowth)
        {
            format();
            std::uint64_t expected = capacity;
            std::uint64_t admin = slab->getAdminSpaceSize(false);
            bool admin_grew = false;
            std::vector<AddressType> addresses;
            // Many distinct sizes: every one starts a stripe, so the trees need new nodes.
            for (std::uint32_t size = 8; size < 8 + 8 * 1500; size += 8) {
                const auto address = slab->tryAlloc(size);
                ASSERT_TRUE(address);
                addresses.push_back(*address);
                expected -= size;
                // Admin growth is charged against remaining capacity in whole pages, so expected
                // falls by both the data and the new admin pages.
                const std::uint64_t admin_now = slab->getAdminSpaceSize(false);
                if (admin_now != admin) {
                    // A new node in one or two trees: whole pages.
                    EXPECT_EQ(0u, (admin_now - admin) % P);
                    EXPECT_GT(admin_now, admin);
                    expected -= admin_now - admin;
                    admin = admin_now;
                    admin_grew = true;
                }
                ASSERT_EQ(expected, slab->getRemainingCapacity()) << size;
            }
            EXPECT_TRUE(admin_grew);
            // Freeing gives the bytes back; admin pages stay where they are.
            slab->free(addresses.front());
            EXPECT_EQ(expected + 8, slab->getRemainingCapacity());
        }

        TEST_F(SlabAllocatorTest, DataStopsBelowTheReserveAndCapacityNeverGoesNegative)
        {
            // 64 pages less the 35 held back leaves 29 data pages, so one-page allocations must
            // end at B + 29P.
            format(64 * P);
            std::uint64_t highest_end = 0;
            while (const auto address = slab->tryAlloc(P)) {
                highest_end = std::max<std::uint64_t>(highest_end, *address + P);
            }
            // 64 - 35 pages of data, then the bound holds.
            EXPECT_EQ(B + 29 * P, highest_end);
            EXPECT_EQ(0u, slab->getRemainingCapacity());
            EXPECT_FALSE(slab->tryAlloc(16));
            // A multi-page request fails as well, so no gap is left that a larger allocation could
            // use.
            EXPECT_FALSE(slab->tryAlloc(3 * P));
        }

        // A request the slab cannot serve raises through Allocator::alloc and leaves
        // no record behind: the capacities stay, and freeing what was there empties
        // the slab. Small requests go through stripes, large ones through aligned blanks.
        TEST_F(SlabAllocatorTest, AllocationThatDoesNotFitLeavesNothingBehind)
        {
            format(64 * P);
            std::vector<AddressType> held;
            // The slab is filled with 3-page blocks until tryAlloc returns nothing.
            while (const auto address = slab->tryAlloc(3 * P)) {
                held.push_back(*address);
            }
            ASSERT_FALSE(held.empty());
            const std::uint64_t remaining = slab->getRemainingCapacity();
            const std::uint64_t lost = slab->getLostCapacity();
            // One request is the size that just filled the slab, one is a byte over the largest
            // allocation, and one is larger than the whole slab. alloc throws for each of them
            // where tryAlloc returned nothing.
            for (std::size_t size : {std::size_t(3 * P), std::size_t(slab->getMaxAllocSize() + 1), std::size_t(40 * P)}) {
                SCOPED_TRACE(size);
                EXPECT_EQ("Allocator: out of memory\n", test::messageOf<InternalException>([&] { slab->alloc(size); }));
                EXPECT_EQ(remaining, slab->getRemainingCapacity());
                EXPECT_EQ(lost, slab->getLostCapacity());
            }
            for (AddressType address : held) {
                slab->free(address);
            }
            // Freeing every held block empties the slab, so the failed requests left no hidden
            // record.
            EXPECT_TRUE(slab->empty());
            // And the whole room serves again.
            EXPECT_EQ(AddressType(B), slab->alloc(3 * P));
        }

        // Small pages: a node holds few records, so the trees outgrow the reserve quickly.
        TEST(SlabAllocatorSmallPagesTest, DataAndAdminPagesNeverCross)
        {
            // 4096 pages of 512 bytes make a 2 MiB slab.
            constexpr std::uint64_t p = 512;
            constexpr std::uint32_t S = 4096 * p;
            auto prefix = std::make_shared<FlatPrefix>(p, B, S);
            // 75 admin pages: the bitmap is moved onto a page boundary, and fewer
            // counters fit than the slab has pages at larger sizes.
            EXPECT_EQ(75 * p, SlabAllocator::getAdminSize(p));
            const std::uint32_t capacity = SlabAllocator::formatSlab(prefix, B, S, p);
            // As with 4096-byte pages, the capacity holds back 20 pages beyond the admin size: 95
            // - 75.
            EXPECT_EQ(S - 95 * p, capacity);
            SlabAllocator slab(prefix, B, S, p, capacity, 0);
            EXPECT_EQ(S - 85 * p, slab.getMaxAllocSize());
            // 63 counter blocks fit in the index page (not the 65 of the admin size): 68 pages and the bitmap's 5.
            EXPECT_EQ(73 * p, slab.getAdminSpaceSize(false));
            // Recomputed on each call, because the admin area grows downward as the trees gain
            // nodes.
            auto lowestAdmin = [&] { return B + S - slab.getAdminSpaceSize(false); };

            // One record per page of data, so the trees keep growing; the data
            // stops 20 pages below the lowest admin page.
            std::vector<AddressType> pages;
            std::uint64_t highest_end = 0;
            // A 1-byte aligned request takes a page of its own, so each allocation adds a record
            // to the trees.
            while (const auto address = slab.tryAlloc(1, 0, true)) {
                ASSERT_EQ(0u, (*address - B) % p);
                highest_end = std::max<std::uint64_t>(highest_end, *address + 1);
                pages.push_back(*address);
            }
            EXPECT_GT(pages.size(), 3000u);
            EXPECT_GT(slab.getAdminSpaceSize(false), 73 * p);
            // highest_end - 1 is the start of the last data page. Adding one page for that page
            // and 20 more gives the lowest admin page, so 20 pages separate the two.
            EXPECT_EQ(lowestAdmin(), highest_end - 1 + 21 * p);

            // Frees shrink the trees, which lets the data grow again; refill the
            // holes and beyond until one side stops.
            for (std::size_t i = 0; i < pages.size(); i += 2) {
                slab.free(pages[i]);
            }
            std::size_t refilled = 0;
            // In this state tryAlloc may end the refill either by returning nothing or by throwing
            // out of memory, and the test accepts both.
            try {
                while (const auto address = slab.tryAlloc(1, 0, true)) {
                    highest_end = std::max<std::uint64_t>(highest_end, *address + 1);
                    ++refilled;
                }
            } catch (const InternalException &e) {
                EXPECT_EQ("Allocator: out of memory\n", e.getMessage());
            }
            EXPECT_GT(refilled, pages.size() / 4);
            // However the refill ended, no data may reach the admin area.
            EXPECT_GE(lowestAdmin(), highest_end);
            slab.commit();
        }

        TEST(SlabAllocatorSmallPagesTest, PagesBeyondTheCountersHaveNoInstanceIds)
        {
            constexpr std::uint64_t p = 512;
            // 32768 pages, more than the counters can cover at this page size.
            constexpr std::uint32_t S = 32768 * p;
            auto prefix = std::make_shared<FlatPrefix>(p, B, S);
            const std::uint32_t capacity = SlabAllocator::formatSlab(prefix, B, S, p);
            SlabAllocator slab(prefix, B, S, p, capacity, 0);
            // 63 blocks of 256 counters.
            std::uint16_t id = 0;
            // 63 blocks of 256 counters cover 16128 pages, so page 16127 is the last with a
            // counter and page 16128 is the first without one.
            EXPECT_TRUE(slab.nextInstanceId(B + 16127 * p, id));
            EXPECT_EQ(1, id);
            EXPECT_FALSE(slab.nextInstanceId(B + 16128 * p, id));
            slab.commit();
        }

        // Random allocations and frees of mixed sizes against a shadow map, with
        // commits, detaches and reopenings in between.
        TEST_F(SlabAllocatorTest, RandomOperationsAgainstAModel)
        {
            format(256 * P);
            std::mt19937_64 random(20240611);
            // Ordered by address, so check can find overlaps by walking the map once.
            std::map<std::uint64_t, std::uint64_t> live; // address -> size
            // These baselines are reset at each reopen, and the capacity checks are measured from
            // them.
            std::uint64_t opened_remaining = capacity;
            std::uint64_t opened_admin = slab->getAdminSpaceSize(true);
            std::uint64_t allocated_since_open = 0;
            const std::vector<std::uint32_t> sizes = {1, 8, 16, 24, 100, 512, 4000, 4096, 5000, 9000, 20000};

            auto check = [&](int step) {
                SCOPED_TRACE(step);
                ASSERT_EQ(live.empty(), slab->empty());
                std::uint64_t previous_end = B;
                for (const auto &[address, size] : live) {
                    ASSERT_GE(address, previous_end) << "overlap at " << address;
                    previous_end = address + size;
                    ASSERT_TRUE(slab->contains(address + size - 1));
                    std::size_t reported = 0;
                    ASSERT_TRUE(slab->isAllocated(address, &reported));
                    ASSERT_EQ(size, reported);
                    ASSERT_EQ(size, slab->getAllocSize(address));
                }
                // Expected remaining equals the baseline plus the admin space at open, minus the
                // bytes allocated since and the current admin space. For example, 100 bytes plus
                // one new admin page lower it by P + 100. Below zero, the allocator reports 0.
                const std::int64_t expected = static_cast<std::int64_t>(opened_remaining + opened_admin) -
                                              static_cast<std::int64_t>(allocated_since_open) -
                                              static_cast<std::int64_t>(slab->getAdminSpaceSize(true));
                ASSERT_EQ(expected > 0 ? std::uint64_t(expected) : 0, slab->getRemainingCapacity());
            };

            for (int step = 0; step < 4000; ++step) {
                // 0 to 54 allocate (always when nothing is live), 55 to 94 free, 95 and 96 commit,
                // 97 and 98 reopen after a commit, and 99 reopens after a detach.
                const unsigned op = random() % 100;
                if (op < 55 || live.empty()) {
                    const std::uint32_t size = sizes[random() % sizes.size()];
                    const bool aligned = random() % 8 == 0;
                    const auto address = slab->tryAlloc(size, 0, aligned);
                    // A failed allocation leaves the model unchanged.
                    if (!address) {
                        continue;
                    }
                    // Aligned requests and requests over a page must start on a page boundary
                    // relative to B.
                    if (aligned || size > P) {
                        ASSERT_EQ(0u, (*address - B) % P);
                    }
                    // A new address must not match one that is still live.
                    ASSERT_FALSE(live.contains(*address));
                    live[*address] = size;
                    allocated_since_open += size;
                } else if (op < 95) {
                    auto it = live.begin();
                    std::advance(it, random() % live.size());
                    slab->free(it->first);
                    allocated_since_open -= it->second;
                    ASSERT_FALSE(slab->isAllocated(it->first)) << it->first;
                    live.erase(it);
                } else {
                    if (op < 97) {
                        slab->commit();
                    } else {
                        reopen(op < 99);
                        opened_remaining = slab->getRemainingCapacity();
                        opened_admin = slab->getAdminSpaceSize(true);
                        allocated_since_open = 0;
                    }
                }
                // The full check runs every 50 steps and after every commit or reopen.
                if (step % 50 == 0 || op >= 95) {
                    check(step);
                    // An ASSERT inside the lambda only leaves the lambda, so a fatal failure has
                    // to be rechecked here to stop the test.
                    if (HasFatalFailure()) {
                        return;
                    }
                }
            }
            check(-1);
            // Freeing every allocation still live must leave the slab empty.
            for (const auto &[address, size] : live) {
                slab->free(address);
            }
            EXPECT_TRUE(slab->empty());
        }

    }
}
