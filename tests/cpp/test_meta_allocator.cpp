/*
 * Tests MetaAllocator on an in-memory DRAM prefix. First come the static geometry functions: slabs
 * per group, the meta-page address pool and its reverse, and slab address and slab id mappings.
 * Next come the header written by `formatPrefix` and the routing of allocations to realm 0 or 1.
 * After that: unique addresses, deferred frees across atomic sections, removal of this allocator's
 * slabs from a shared SlabRecycler on close, and reopening reserved slabs. A seeded random run
 * then compares allocation state with maps of live, pending and atomically freed blocks while
 * committing, detaching, toggling atomic sections and reopening the allocator.
 */
#include "core/memory/MetaAllocator.hpp"

#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vln
{
    namespace
    {
        // P is the page size and S the slab size. G spans one group: four meta pages followed by
        // 62 slabs, the count the table gives for 4096-byte pages and 64 MiB slabs.
        constexpr std::uint64_t MiB = 1024 * 1024;
        constexpr std::uint64_t P = 4096;
        constexpr std::uint64_t S = 64 * MiB;
        constexpr std::uint64_t G = 4 * P + 62 * S;

        // Maps a read-only range and copies its bytes out, so fields at unaligned offsets such as
        // 2 or 6 can be read.
        template <typename T> T readAt(const std::shared_ptr<Prefix> &prefix, std::uint64_t address)
        {
            MappedRange range = prefix->mapRange(address, sizeof(T), {AccessOptions::read});
            T value;
            std::memcpy(&value, range.getBuffer(), sizeof(T));
            return value;
        }

        // Expected slab counts per group for each pair of page size and slab size.
        TEST(MetaGeometry, SlabsPerGroup)
        {
            // (page size, slab size, N)
            const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> cases{
                {512, 1 * MiB, 2},     {512, 64 * MiB, 2},     {1024, 16 * MiB, 13},  {2048, 64 * MiB, 34},
                {4096, 1 * MiB, 77},   {4096, 16 * MiB, 77},   {4096, 64 * MiB, 62},  {8192, 16 * MiB, 162},
                {8192, 64 * MiB, 62},  {16384, 4 * MiB, 333},  {16384, 16 * MiB, 254}, {16384, 64 * MiB, 62},
            };
            for (const auto &[page, slab, n] : cases) {
                EXPECT_EQ(n, MetaAllocator::getSlabsPerGroup(page, slab)) << page << " " << slab;
            }
        }

        // Pool entries 0 to 3 are the pages 0x1000 to 0x4000 of the first group. Entry 4 onward
        // begins one group later at P + G. Slabs 0 to 61 start at 0x5000, and slab 62 starts after
        // the second group's four meta pages.
        TEST(MetaGeometry, AddressFunctions)
        {
            const auto pool = MetaAllocator::getAddressPool(46, P, S);
            const auto reverse = MetaAllocator::getReverseAddressPool(46, P, S);
            const auto slab_address = MetaAllocator::getSlabAddressFunction(46, P, S);
            const auto slab_id = MetaAllocator::getSlabIdFunction(46, P, S);
            for (std::uint32_t i = 0; i < 4; ++i) {
                EXPECT_EQ(AddressType(0x1000 * (i + 1)), pool(i));
                EXPECT_EQ(AddressType(P + G + i * P), pool(4 + i));
            }
            for (std::uint32_t i : {0u, 3u, 4u, 7u, 8u, 1001u}) {
                EXPECT_EQ(i, reverse(pool(i)));
            }
            EXPECT_EQ(4u, reverse(P + G));
            // 0x1001 is no pool page, so the reverse mapping throws and prints the address in
            // decimal.
            EXPECT_EQ("Invalid meta-address pool address: 4097\n",
                      test::messageOf<InternalException>([&] { reverse(0x1001); }));
            EXPECT_EQ(AddressType(0x5000), slab_address(0));
            EXPECT_EQ(AddressType(0x5000 + 61 * S), slab_address(61));
            EXPECT_EQ(AddressType(P + G + 4 * P), slab_address(62));
            EXPECT_EQ(0u, slab_id(0x5000));
            EXPECT_EQ(61u, slab_id(slab_address(61) + 12345));
            EXPECT_EQ(62u, slab_id(slab_address(62)));
            // The last byte of slab 62 still maps to 62.
            EXPECT_EQ(62u, slab_id(slab_address(62) + S - 1));
            for (std::uint32_t s : {0u, 1u, 61u, 62u, 63u, 123u, 124u, 500u}) {
                EXPECT_EQ(s, slab_id(slab_address(s)));
            }
        }

        // 32-byte pages with 1 MiB slabs fit no slab in a group.
        TEST(MetaGeometry, ZeroSlabsPerGroupIsRefused)
        {
            // A group without slabs would make the slab functions divide by zero.
            EXPECT_EQ(0u, MetaAllocator::getSlabsPerGroup(32, 1 * MiB));
            EXPECT_THROW(MetaAllocator::getSlabIdFunction(46, 32, 1 * MiB), InternalException);
        }

        class MetaAllocatorTest : public ::testing::Test
        {
        protected:
            std::shared_ptr<DRAM_Prefix> prefix = std::make_shared<DRAM_Prefix>(P);
            // One recycler shared by every allocator a test opens.
            SlabRecycler recycler{16};
            std::unique_ptr<MetaAllocator> meta;

            // The prefix must be formatted before the allocator opens it.
            void SetUp() override
            {
                MetaAllocator::formatPrefix(prefix, P, S);
                meta = std::make_unique<MetaAllocator>(prefix, &recycler, true);
            }

            // Tests that close and reset `meta` themselves leave nothing here to close.
            void TearDown() override
            {
                if (meta) {
                    meta->close();
                }
            }
        };

        TEST_F(MetaAllocatorTest, FormatWritesTheHeader)
        {
            // Header: a zero word at 0, the page size at 2 and the slab size at 6, as the first
            // fields.
            EXPECT_EQ(0u, readAt<std::uint16_t>(prefix, 0));
            EXPECT_EQ(P, readAt<std::uint32_t>(prefix, 2));
            EXPECT_EQ(S, readAt<std::uint32_t>(prefix, 6));
            // (offset, value): both realm entries, reserved words and head addresses.
            const std::vector<std::pair<std::uint64_t, std::uint64_t>> entries{
                {12, 0x1000}, {20, 0x2000}, {30, 0x3000}, {38, 0x4000}};
            for (const auto &[offset, value] : entries) {
                EXPECT_EQ(value, readAt<std::uint64_t>(prefix, offset)) << offset;
            }
            EXPECT_EQ(0u, readAt<std::uint16_t>(prefix, 10));
            EXPECT_EQ(0u, readAt<std::uint16_t>(prefix, 28));
            // Realm 1's slab definitions are the 0x3000 stored at offset 30.
            const std::uint64_t realm1_defs = meta->getHeader().m_realms[1].m_slab_defs;
            EXPECT_EQ(0x3000u, realm1_defs);
        }

        TEST_F(MetaAllocatorTest, AllocationsGoToTheirRealm)
        {
            // The first address is slab 0's start, 0x5000, and realm 0's first allocation lands
            // there. Realm 1's allocation falls inside slab 1, between 0x5000 + S and 0x5000 + 2S.
            EXPECT_EQ(AddressType(0x5000), meta->getFirstAddress());
            const AddressType a = meta->alloc(100, 0, false, 0);
            EXPECT_EQ(AddressType(0x5000), a);
            const AddressType b = meta->alloc(100, 0, false, 1);
            EXPECT_LE(std::uint64_t(0x5000 + S), std::uint64_t(b));
            EXPECT_GT(std::uint64_t(0x5000 + 2 * S), std::uint64_t(b));
            EXPECT_EQ(100u, meta->getAllocSize(b));
            EXPECT_EQ(100u, meta->getAllocSize(b, 1));
            // Asking with the wrong realm throws rather than answering.
            EXPECT_EQ("Invalid address accessed\n",
                      test::messageOf<BadAddressException>([&] { meta->getAllocSize(b, 0); }));
            EXPECT_EQ("Invalid address accessed\n",
                      test::messageOf<BadAddressException>([&] { meta->isAllocated(a, 1, nullptr); }));
            std::size_t size = 0;
            EXPECT_TRUE(meta->isAllocated(a, 0, &size));
            EXPECT_EQ(100u, size);
            // Only realms 0 and 1 exist, so realm 2 is out of range for every entry point.
            EXPECT_THROW(meta->tryAlloc(10, 0, false, 2), std::out_of_range);
            EXPECT_THROW(meta->tryAllocUnique(10, 0, false, 2), std::out_of_range);
            EXPECT_THROW(meta->reserveNewSlab(2), std::out_of_range);
        }

        TEST_F(MetaAllocatorTest, UniqueAddressesCarryAnInstanceId)
        {
            std::set<std::uint64_t> seen;
            for (int i = 0; i < 200; ++i) {
                // The value holds the address shifted left by 14 with a nonzero instance id in the
                // low 14 bits. Values never repeat, even while every third address is freed and
                // its space reused.
                const UniqueAddress u = meta->allocUnique(24 + i % 50, 0, false, i % 2);
                EXPECT_NE(0u, u.getValue() & 0x3FFF);
                EXPECT_EQ(u.getAddress(), AddressType(u.getValue() >> 14));
                EXPECT_TRUE(meta->isAllocated(u.getAddress()));
                EXPECT_TRUE(seen.insert(u.getValue()).second);
                if (i % 3 == 0) {
                    meta->free(u.getAddress());
                }
            }
        }

        TEST_F(MetaAllocatorTest, CommitInsideAnAtomicOperationKeepsDeferredFrees)
        {
            const AddressType a = meta->alloc(64);
            const AddressType b = meta->alloc(64, 0, false, 1);
            // `a` is freed outside the section and stays deferred; `b` is freed inside it.
            meta->free(a);
            meta->beginAtomic();
            meta->free(b);
            // A commit inside the section still keeps a single deferred free and leaves `b`
            // allocated. Ending the section adds `b`'s free, and the next commit performs both.
            meta->commit();
            EXPECT_EQ(1u, meta->getDeferredFreeCount());
            EXPECT_TRUE(meta->isAllocated(b));
            meta->endAtomic();
            EXPECT_EQ(2u, meta->getDeferredFreeCount());
            meta->commit();
            EXPECT_EQ(0u, meta->getDeferredFreeCount());
            EXPECT_FALSE(meta->isAllocated(a));
            EXPECT_FALSE(meta->isAllocated(b));
        }

        TEST_F(MetaAllocatorTest, CloseRemovesOnlyItsOwnRecycledSlabs)
        {
            auto other_prefix = std::make_shared<DRAM_Prefix>(P);
            MetaAllocator::formatPrefix(other_prefix, P, S);
            MetaAllocator other(other_prefix, &recycler, true);
            // `other` takes one slab and `meta` takes one per realm, all in the shared recycler.
            other.alloc(10);
            meta->alloc(10);
            meta->alloc(10, 0, false, 1);
            ASSERT_EQ(3u, recycler.size());
            // Closing `meta` removes only its two slabs; what remains belongs to `other_prefix`.
            meta->close();
            meta.reset();
            ASSERT_EQ(1u, recycler.size());
            EXPECT_EQ(other_prefix, recycler.getItems()[0]->m_slab->getPrefixPtr());
            other.close();
            EXPECT_EQ(0u, recycler.size());
        }

        TEST_F(MetaAllocatorTest, ReservedSlabsReopenByAddress)
        {
            meta->alloc(10);
            // Realm 1's first slab is slab 1, at 0x5000 + S.
            std::shared_ptr<SlabAllocator> reserved = meta->reserveNewSlab(1);
            const AddressType r = reserved->getAddress();
            EXPECT_EQ(AddressType(0x5000 + S), r);
            const AddressType x = *reserved->tryAlloc(1000);
            reserved.reset();
            // After commit, close and a fresh open on the same prefix, the reserved slab reopens
            // by its address and still holds `x`. Only slabs 0 and 1 exist.
            meta->commit();
            meta->close();
            meta = std::make_unique<MetaAllocator>(prefix, &recycler, true);
            std::shared_ptr<SlabAllocator> again = meta->openReservedSlab(r);
            EXPECT_TRUE(again->isAllocated(x));
            std::vector<std::uint32_t> ids;
            meta->forAllSlabs([&](SlabAllocator &, std::uint32_t id) { ids.push_back(id); });
            EXPECT_EQ((std::vector<std::uint32_t>{0, 1}), ids);
        }

        // Small slabs, whose room is never above half a slab, so that every full
        // slab is followed by a new one: hundreds of slabs, slab trees over several
        // meta pages and groups.
        TEST(MetaAllocatorModel, RandomOperationsWithReopen)
        {
            // 4096-byte pages with 48-page slabs give hundreds of slabs over 10000 steps.
            constexpr std::uint64_t SP = 4096;
            constexpr std::uint64_t SS = 48 * SP;
            auto prefix = std::make_shared<DRAM_Prefix>(SP);
            SlabRecycler recycler{4};
            MetaAllocator::formatPrefix(prefix, SP, SS);
            auto meta = std::make_unique<MetaAllocator>(prefix, &recycler, true);
            const auto slab_id = MetaAllocator::getSlabIdFunction(46, SP, SS);
            std::mt19937 rng(4242);
            // `live` maps address to size; `atomic_freed` holds frees made inside an atomic
            // section; `pending` holds frees outside one that await commit; `unique_ids` catches
            // reused unique values.
            std::map<std::uint64_t, std::size_t> live;
            std::map<std::uint64_t, std::size_t> atomic_freed;
            std::set<std::uint64_t> pending;
            std::set<std::uint64_t> unique_ids;
            bool atomic = false;
            std::uint32_t max_slab = 0;

            auto verify = [&] {
                for (const auto &[a, size] : live) {
                    std::size_t got = 0;
                    // A block's realm is its slab id's parity, as asserted on each allocation.
                    ASSERT_TRUE(meta->isAllocated(a, slab_id(a) & 1, &got)) << a;
                    ASSERT_EQ(size, got);
                }
                for (std::uint64_t a : pending) {
                    ASSERT_FALSE(meta->isAllocated(a));
                }
                // Every pending free is counted as deferred.
                ASSERT_EQ(pending.size(), meta->getDeferredFreeCount());
            };
            // A new block must not overlap its neighbours in `live` or in `atomic_freed`, whose
            // frees may still be cancelled, and must not reuse a pending address.
            auto noOverlap = [&](std::uint64_t a, std::size_t size) {
                for (const auto *m : {&live, &atomic_freed}) {
                    auto it = m->upper_bound(a);
                    if (it != m->end()) {
                        ASSERT_LE(a + size, it->first) << a;
                    }
                    if (it != m->begin()) {
                        --it;
                        ASSERT_LE(it->first + it->second, a) << a;
                    }
                }
                ASSERT_FALSE(pending.contains(a));
            };

            for (int step = 0; step < 10000; ++step) {
                // Op ranges: below 55 allocates (every fourth a unique address), below 80 frees,
                // below 86 commits, below 89 detaches, below 96 opens or ends an atomic section,
                // and the rest reopens.
                const int op = std::uniform_int_distribution<int>(0, 99)(rng);
                const std::uint8_t realm = std::uniform_int_distribution<int>(0, 1)(rng);
                if (op < 55) {
                    const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 8000)(rng);
                    std::uint64_t a;
                    if (op % 4 == 0) {
                        const UniqueAddress u = meta->allocUnique(size, 0, false, realm, op % 2);
                        ASSERT_NE(0u, u.getInstanceId());
                        ASSERT_TRUE(unique_ids.insert(u.getValue()).second);
                        a = u.getAddress();
                    } else {
                        a = meta->alloc(size, 0, false, realm, op % 2);
                    }
                    // Each slab belongs to one realm.
                    ASSERT_EQ(realm, slab_id(a) & 1);
                    max_slab = std::max(max_slab, slab_id(a));
                    noOverlap(a, size);
                    live[a] = size;
                } else if (op < 80) {
                    if (live.empty()) {
                        continue;
                    }
                    auto it = live.begin();
                    std::advance(it, std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng));
                    meta->free(it->first);
                    // Frees inside a section are held apart until the section ends or is
                    // cancelled.
                    if (atomic) {
                        atomic_freed.insert(*it);
                    } else {
                        pending.insert(it->first);
                    }
                    live.erase(it);
                } else if (op < 86) {
                    meta->commit();
                    // Inside a section, commit does not perform frees; the model keeps `pending`
                    // as it is.
                    if (!atomic) {
                        pending.clear();
                    }
                } else if (op < 89) {
                    meta->detach();
                } else if (op < 96) {
                    if (!atomic) {
                        // Committing first leaves no deferred frees when the section opens.
                        meta->commit();
                        meta->beginAtomic();
                        pending.clear();
                        atomic = true;
                    } else if (op % 2 == 0) {
                        meta->endAtomic();
                        meta->detach();
                        // Ending the section turns its frees into deferred frees, as in the
                        // earlier two-free test.
                        for (const auto &[a, size] : atomic_freed) {
                            pending.insert(a);
                        }
                        atomic_freed.clear();
                        atomic = false;
                    } else {
                        meta->cancelAtomic();
                        meta->detach();
                        // Those frees never happen (the in-memory prefix keeps what was written).
                        live.insert(atomic_freed.begin(), atomic_freed.end());
                        atomic_freed.clear();
                        atomic = false;
                    }
                } else if (!atomic) {
                    meta->commit();
                    pending.clear();
                    meta->close();
                    meta = std::make_unique<MetaAllocator>(prefix, &recycler, true);
                }
                if (step % 250 == 0) {
                    verify();
                }
                // ASSERT inside a lambda returns only from the lambda, so fatal failures are
                // checked here.
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
            verify();
            // More than 700 as the highest slab id, and over 1000 slabs in all, means each realm's
            // slab tree spans several meta pages and groups.
            EXPECT_LT(700u, max_slab);
            std::size_t slabs = 0;
            meta->forAllSlabs([&](SlabAllocator &, std::uint32_t) { ++slabs; });
            // Several hundred slabs a realm: each tree needs more than one node (meta page).
            EXPECT_LT(1000u, slabs);
            meta->close();
        }

    }
}
