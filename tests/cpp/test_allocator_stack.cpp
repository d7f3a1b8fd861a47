// The whole allocator stack on a real data file: the meta allocator formatting
// and serving a file-backed prefix through a memspace. Records allocated in both
// realms keep their sizes and bytes across commits and reopening, snapshots read
// earlier states, and a randomized run checks allocation, writes, deferred frees,
// atomic sections (ended and cancelled) and reopening against a std::map model.
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/Expect.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        // P (4096) is given to storage creation as its page size; P and S (1024 * 1024) are passed
        // together both to formatPrefix and to getSlabIdFunction when slab ids are decoded.
        constexpr std::uint64_t P = 4096;
        constexpr std::uint64_t S = 1024 * 1024;

        const FlagSet<AccessOptions> READ = AccessOptions::read;
        const FlagSet<AccessOptions> WRITE = AccessOptions::write;

        // Bytes depend on seed and index only, so a record can be regenerated for comparison; i >>
        // 8 shifts the stride every 256 bytes. For seed 1, byte 0 is 31 and byte 256 is (31 + 1792
        // + 1) mod 256 = 32.
        Bytes pattern(std::size_t size, std::uint32_t seed)
        {
            Bytes bytes(size);
            for (std::size_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
            }
            return bytes;
        }

        void write(Prefix &prefix, std::uint64_t address, const Bytes &bytes)
        {
            // Maps exactly the bytes being written with write access; the mapping lives only for
            // this call.
            auto range = prefix.mapRange(address, bytes.size(), WRITE);
            std::memcpy(range.modify(), bytes.data(), bytes.size());
        }

        Bytes read(Prefix &prefix, std::uint64_t address, std::uint64_t size)
        {
            // The bytes are copied out so the result stays valid once the read-only range goes
            // away.
            auto range = prefix.mapRange(address, size, READ);
            const auto *b = static_cast<const std::uint8_t *>(range.getBuffer());
            return Bytes(b, b + size);
        }

        class AllocatorStackTest : public test::TempDirTest
        {
        protected:
            // One counter shared by the cache recycler and the prefix, both given its address.
            std::atomic<std::int64_t> meter{0};
            std::unique_ptr<CacheRecycler> cache_recycler;
            std::unique_ptr<SlabRecycler> slab_recycler;
            std::shared_ptr<PrefixImpl> prefix;
            std::shared_ptr<MetaAllocator> meta;
            std::unique_ptr<Memspace> memspace;

            void SetUp() override
            {
                TempDirTest::SetUp();
                // The storage file is created first, then the prefix is opened and formatted
                // before the meta allocator is constructed over it.
                BDevStorage::create(m_path, P, 16128);
                openPrefix();
                MetaAllocator::formatPrefix(prefix, P, S);
                openSpace();
            }

            // Released in reverse of construction: the memspace is closed first, and the recyclers
            // go last because the prefix and meta allocator were given raw pointers to them.
            void TearDown() override
            {
                if (memspace) {
                    memspace->close();
                }
                memspace.reset();
                meta.reset();
                prefix.reset();
                slab_recycler.reset();
                cache_recycler.reset();
                TempDirTest::TearDown();
            }

            void openPrefix()
            {
                // The recyclers are rebuilt on every open because reopen destroys them after the
                // prefix.
                cache_recycler = std::make_unique<CacheRecycler>(1 << 24, &meter);
                slab_recycler = std::make_unique<SlabRecycler>(8);
                prefix = std::make_shared<PrefixImpl>("px", &meter, cache_recycler.get(),
                                                      std::make_shared<BDevStorage>(m_path, AccessType::read_write));
            }

            void openSpace()
            {
                meta = std::make_shared<MetaAllocator>(prefix, slab_recycler.get(), true);
                memspace = std::make_unique<Memspace>(prefix, meta);
            }

            // Closes everything (allocator before prefix) and opens the file again.
            void reopen()
            {
                // The memspace is closed before anything it uses is released, and the prefix only
                // after the allocator.
                memspace->close();
                memspace.reset();
                meta.reset();
                prefix.reset();
                slab_recycler.reset();
                cache_recycler.reset();
                openPrefix();
                openSpace();
            }
        };

        TEST_F(AllocatorStackTest, RecordsSurviveReopenAndSnapshotsReadEarlierStates)
        {
            struct Record
            {
                std::size_t size;
                std::uint8_t realm;
                bool unique;
            };
            // Small, slab-crossing and multi-page records in both realms.
            const std::vector<Record> cases{
                {16, 0, false},  {16, 1, false},   {1, 0, true},     {100, 1, true},   {4095, 0, false},
                {4096, 1, false}, {5000, 0, false}, {12345, 1, true}, {70000, 0, false}, {333, 1, false},
            };
            // model maps each address to its current bytes; order keeps allocation order so
            // cases[i] pairs with order[i].
            std::map<std::uint64_t, Bytes> model;
            std::vector<std::uint64_t> order;
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const Record &c = cases[i];
                std::uint64_t a;
                if (c.unique) {
                    const UniqueAddress u = memspace->allocUnique(c.size, 0, c.realm);
                    // A unique allocation is expected to carry a nonzero instance id.
                    EXPECT_NE(0u, u.getInstanceId());
                    a = u.getAddress();
                } else {
                    a = memspace->alloc(c.size, 0, c.realm);
                }
                // 0 stands for no allocation.
                ASSERT_NE(0u, a);
                Bytes bytes = pattern(c.size, static_cast<std::uint32_t>(i + 1));
                write(*prefix, a, bytes);
                model[a] = std::move(bytes);
                order.push_back(a);
            }
            memspace->commit();
            // Number of the state just committed, used later to open a snapshot of it.
            const std::uint32_t first_state = prefix->getStateNum(true);

            // Overwrite one record and commit again: the snapshot keeps the old bytes.
            const std::uint64_t changed = order[0];
            // The old bytes are copied before the model entry is replaced, for the snapshot
            // comparison below.
            const Bytes old_bytes = model[changed];
            model[changed] = pattern(old_bytes.size(), 999);
            write(*prefix, changed, model[changed]);
            memspace->commit();

            reopen();
            // Decodes an address to its slab id with the same offset, page and slab sizes the
            // prefix was formatted with.
            const auto slab_id = MetaAllocator::getSlabIdFunction(MetaAllocator::META_OFFSET, P, S);
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const std::uint64_t a = order[i];
                std::size_t size = 0;
                EXPECT_TRUE(memspace->isAllocated(a, &size)) << a;
                EXPECT_EQ(cases[i].size, size) << a;
                // The record's realm is expected in the low bit of its slab id: realm 1 records
                // lie in odd-numbered slabs.
                EXPECT_EQ(cases[i].realm, slab_id(a) & 1) << a;
                EXPECT_EQ(model[a], read(*prefix, a, model[a].size())) << a;
            }
            // New allocations of small, mid and multi-page sizes in both realms must not overlap a
            // surviving record: upper_bound finds the first record starting after a, and the one
            // before it must end at or before a.
            for (std::size_t size : {16u, 3000u, 9000u}) {
                for (std::uint8_t realm : {0, 1}) {
                    const std::uint64_t a = memspace->alloc(size, 0, realm);
                    auto it = model.upper_bound(a);
                    if (it != model.end()) {
                        EXPECT_LE(a + size, it->first);
                    }
                    if (it != model.begin()) {
                        --it;
                        EXPECT_LE(it->first + it->second.size(), a);
                    }
                }
            }

            const std::shared_ptr<Prefix> snapshot = prefix->getSnapshot(first_state);
            // The snapshot of the first commit still reads the bytes from before the overwrite.
            EXPECT_EQ(old_bytes, read(*snapshot, changed, old_bytes.size()));
            // Starts at 1 because order[0] is the record that was overwritten; all others must
            // read the same in the snapshot.
            for (std::size_t i = 1; i < order.size(); ++i) {
                EXPECT_EQ(model[order[i]], read(*snapshot, order[i], model[order[i]].size()));
            }
            // Reading the snapshot must not disturb the live prefix, which still shows the new
            // bytes.
            EXPECT_EQ(model[changed], read(*prefix, changed, model[changed].size()));
        }

        // A multi-page record freed and its address given to a record with the same
        // pages but another tail: the new record's range must be its own, not the
        // cached range of the old one (which was shorter: writing it overran its buffer).
        TEST_F(AllocatorStackTest, ReusedAddressWithAnotherTailGetsItsOwnRange)
        {
            // The allocator hands a freed address out again at its own discretion;
            // the range it would then map is made here directly.
            const std::uint64_t a = 300 * P;
            // Both sizes span two pages (4277 and 4592 lie between 4096 and 8192), tried
            // shorter-then-longer and longer-then-shorter. A neighbour at a + 5000 shares the
            // second page.
            for (const auto &[first, second] : {std::pair<std::size_t, std::size_t>{4277, 4592}, {4592, 4277}}) {
                write(*prefix, a, pattern(first, 1));
                write(*prefix, a + 5000, pattern(2000, 2));
                memspace->commit();
                // Read back before the overwrite, so a range of length first is in use when the
                // same address is written with another length.
                EXPECT_EQ(pattern(first, 1), read(*prefix, a, first));
                write(*prefix, a, pattern(second, 3));
                memspace->commit();
                EXPECT_EQ(pattern(second, 3), read(*prefix, a, second));
                // The neighbour sharing the tail page must keep its bytes after the overwrite, and
                // again after reopening.
                EXPECT_EQ(pattern(2000, 2), read(*prefix, a + 5000, 2000));
                reopen();
                EXPECT_EQ(pattern(second, 3), read(*prefix, a, second));
                EXPECT_EQ(pattern(2000, 2), read(*prefix, a + 5000, 2000));
            }
        }

        // The stack as a fixture builds it: a slot allocator over the meta allocator,
        // with a reserved slab of realm 0 in slot 2, reopened by address every time
        // the prefix is opened.
        class SlotTwoTest : public AllocatorStackTest
        {
        protected:
            std::shared_ptr<SlotAllocator> slots;
            std::shared_ptr<SlabAllocator> reserved;
            // Address of the reserved slab, kept so it can be opened again after each reopen.
            AddressType slab_address = 0;

            void SetUp() override
            {
                AllocatorStackTest::SetUp();
                meta->alloc(154);
                // Only the address of the reserved realm-0 slab is kept; the commit makes the
                // reservation part of the stored state that reopens read.
                slab_address = meta->reserveNewSlab(0)->getAddress();
                memspace->commit();
                openSlots();
            }

            void TearDown() override
            {
                // The meta allocator is closed here, since the slot allocator leaves closing it to
                // its owner; slots and reserved are dropped before the base releases meta and the
                // prefix.
                if (meta) {
                    meta->close();
                }
                slots.reset();
                reserved.reset();
                AllocatorStackTest::TearDown();
            }

            void openSlots()
            {
                // The slab is opened by its saved address, giving the one allocator the fixture
                // holds for it; setSlot routes slot 2 requests to it.
                reserved = meta->openReservedSlab(slab_address);
                slots = std::make_shared<SlotAllocator>(meta);
                slots->setSlot(2, reserved);
                // Replaces the base fixture's memspace with one over the slot allocator, so frees
                // and allocations pass through slots.
                memspace = std::make_unique<Memspace>(prefix, slots);
            }

            void reopenSlots()
            {
                // Order matters: commit, close meta, drop slots and the reserved slab, reopen the
                // prefix and meta, then reopen the slab by address.
                memspace->commit();
                // The slot allocator leaves closing the meta allocator to its owner.
                meta->close();
                slots.reset();
                reserved.reset();
                reopen();
                openSlots();
            }

            std::pair<std::uint32_t, std::uint32_t> reservedCapacity()
            {
                SlabManager &manager = meta->getManager(0);
                // Dirty slabs are flushed first so the capacity tree reflects the latest frees.
                manager.flushDirtySlabs();
                const auto slab_id = MetaAllocator::getSlabIdFunction(MetaAllocator::META_OFFSET, P, S);
                const std::uint32_t id = slab_id(slab_address);
                // {~0u, ~0u} is returned when the slab id is absent from the capacity tree, so a
                // result of (0, 0) shows it is listed with no capacity.
                std::pair<std::uint32_t, std::uint32_t> result{~0u, ~0u};
                // Every allocator visited for the reserved slab's id must be the held one, not a
                // second instance over the same slab.
                meta->forAllSlabs([&](SlabAllocator &slab, std::uint32_t each) {
                    if (each == id) {
                        EXPECT_EQ(reserved.get(), &slab) << "a second allocator over the reserved slab";
                    }
                });
                auto &caps = manager.getCapacityTree();
                for (auto it = caps.begin(); it != caps.end(); ++it) {
                    if (it->m_slab_id == id) {
                        result = {it->m_remaining_capacity, it->m_lost_capacity};
                    }
                }
                return result;
            }
        };

        // A record of slot 2 is freed through the meta allocator like any other: the
        // free is deferred, checked against its realm, and reaches the one allocator
        // the owner holds for the slab, which keeps capacity 0 in the trees.
        TEST_F(SlotTwoTest, SlotTwoFreesAreDeferredAndReachTheHeldSlabAllocator)
        {
            // The second pass runs after reopenSlots, so the same holds once the reserved slab has
            // been reopened by address.
            for (bool reopened : {false, true}) {
                SCOPED_TRACE(reopened);
                if (reopened) {
                    reopenSlots();
                }
                const AddressType x = memspace->alloc(78, 2);
                ASSERT_TRUE(reserved->contains(x));
                write(*prefix, x, pattern(78, 7));
                memspace->commit();
                // The record belongs to realm 0, so asking with realm 1 raises
                // BadAddressException.
                EXPECT_EQ("Invalid address accessed\n",
                          test::messageOf<BadAddressException>([&] { memspace->getAllocSize(x, 1); }));
                EXPECT_EQ(78u, memspace->getAllocSize(x, 0));

                memspace->free(x);
                EXPECT_FALSE(memspace->isAllocated(x));
                // The free is queued: the memspace already reports it gone while the slab still
                // holds it.
                EXPECT_EQ(1u, meta->getDeferredFreeCount());
                // The slab learns of it only when the deferred frees run.
                EXPECT_TRUE(reserved->isAllocated(x));
                memspace->commit();
                EXPECT_EQ(0u, meta->getDeferredFreeCount());
                EXPECT_FALSE(reserved->isAllocated(x));
                EXPECT_TRUE(reserved->empty());
                // The emptied reserved slab shows no remaining or lost capacity, which keeps
                // general requests from being sent to it.
                EXPECT_EQ((std::pair<std::uint32_t, std::uint32_t>(0, 0)), reservedCapacity());
                // Its room goes to slot 2 again, never to a general request.
                EXPECT_EQ(x, memspace->alloc(78, 2));
                for (int i = 0; i < 50; ++i) {
                    // Fifty 9000-byte requests without a slot, none of which may land in the
                    // reserved slab.
                    EXPECT_FALSE(reserved->contains(memspace->alloc(9000)));
                }
                // Freed and committed so the next pass starts with an empty reserved slab.
                memspace->free(x);
                memspace->commit();
            }
        }

        TEST_F(SlotTwoTest, ACancelledAtomicSectionKeepsASlotTwoRecord)
        {
            const AddressType x = memspace->alloc(78, 2);
            const Bytes bytes = pattern(78, 11);
            write(*prefix, x, bytes);
            memspace->commit();

            // Sections are opened memspace first, then meta, and cancelled in the reverse order.
            memspace->beginAtomic();
            meta->beginAtomic();
            memspace->free(x);
            // Until the section ends, the record is still there.
            EXPECT_TRUE(memspace->isAllocated(x));
            EXPECT_TRUE(reserved->isAllocated(x));
            // An allocation made inside the section, which the cancel must also undo.
            const AddressType y = memspace->alloc(38, 2);
            meta->cancelAtomic();
            memspace->cancelAtomic();

            std::size_t size = 0;
            EXPECT_TRUE(memspace->isAllocated(x, &size));
            EXPECT_EQ(78u, size);
            EXPECT_EQ(bytes, read(*prefix, x, 78));
            EXPECT_TRUE(reserved->isAllocated(x));
            EXPECT_FALSE(reserved->isAllocated(y));
            // The free made inside the cancelled section was dropped, not left queued.
            EXPECT_EQ(0u, meta->getDeferredFreeCount());
            memspace->commit();
            reopenSlots();
            EXPECT_TRUE(memspace->isAllocated(x, &size));
            EXPECT_EQ(78u, size);
            EXPECT_EQ(bytes, read(*prefix, x, 78));
            const AddressType z = memspace->alloc(78, 2);
            // After reopening, a new slot 2 record must not overlap the kept one, so its room was
            // never handed out again.
            EXPECT_TRUE(z + 78 <= x || x + 78 <= z) << x << " " << z;
        }

        // Random allocate / write / free / commit / atomic end or cancel / reopen
        // against a model of the live allocations and their bytes.
        TEST_F(AllocatorStackTest, RandomOperationsMatchAModel)
        {
            // A fixed seed makes a failing run repeatable.
            std::mt19937 rng(20261214);
            std::map<std::uint64_t, Bytes> live;
            // Copy of live taken when a section begins, restored when it is cancelled.
            std::map<std::uint64_t, Bytes> before_atomic;
            // Freed inside the open atomic section: they still read as allocated.
            std::map<std::uint64_t, std::size_t> atomic_freed;
            bool atomic = false;
            std::uint32_t seed = 1;

            // Every live record must be allocated with its model size; with contents set, the
            // bytes are compared too and the first differing offset is reported.
            auto verify = [&](bool contents) {
                for (const auto &[a, bytes] : live) {
                    std::size_t size = 0;
                    ASSERT_TRUE(memspace->isAllocated(a, &size)) << a;
                    ASSERT_EQ(bytes.size(), size) << a;
                    if (contents) {
                        const Bytes got = read(*prefix, a, bytes.size());
                        std::size_t diff = 0;
                        while (diff < got.size() && got[diff] == bytes[diff]) {
                            ++diff;
                        }
                        ASSERT_EQ(bytes.size(), diff) << "record " << a << " size " << bytes.size() << " differs at " << diff;
                    }
                }
            };
            // A new block is checked against its neighbours in both live and atomic_freed, using
            // the same upper_bound and predecessor pattern as above.
            auto noOverlap = [&](std::uint64_t a, std::size_t size) {
                auto it = live.upper_bound(a);
                if (it != live.end()) {
                    ASSERT_LE(a + size, it->first) << a;
                }
                if (it != live.begin()) {
                    --it;
                    ASSERT_LE(it->first + it->second.size(), a) << a;
                }
                auto jt = atomic_freed.upper_bound(a);
                if (jt != atomic_freed.end()) {
                    ASSERT_LE(a + size, jt->first) << a;
                }
                if (jt != atomic_freed.begin()) {
                    --jt;
                    ASSERT_LE(jt->first + jt->second, a) << a;
                }
            };

            // op picks the action: 0-44 allocate (40-44 large), 45-59 rewrite part of a record,
            // 60-79 free, 80-86 commit, 87-95 begin, end or cancel a section, 96-99 reopen when
            // outside a section.
            for (int step = 0; step < 3000; ++step) {
                const int op = std::uniform_int_distribution<int>(0, 99)(rng);
                if (op < 45) {
                    const std::uint8_t realm = std::uniform_int_distribution<int>(0, 1)(rng);
                    const std::size_t size = op < 40 ? std::uniform_int_distribution<std::size_t>(1, 600)(rng)
                                                     : std::uniform_int_distribution<std::size_t>(601, 9000)(rng);
                    std::uint64_t a;
                    // op values 0, 5, ..., 40 take the unique path: 9 of the 45 allocation values,
                    // one of them (40) with a large size.
                    if (op % 5 == 0) {
                        a = memspace->allocUnique(size, 0, realm).getAddress();
                    } else {
                        a = memspace->alloc(size, 0, realm);
                    }
                    ASSERT_NE(0u, a);
                    noOverlap(a, size);
                    // An ASSERT failure inside noOverlap only leaves the lambda, so the fatal
                    // failure is checked here to stop the run.
                    if (HasFatalFailure()) {
                        return;
                    }
                    Bytes bytes = pattern(size, ++seed);
                    write(*prefix, a, bytes);
                    live[a] = std::move(bytes);
                } else if (op < 60) {
                    if (live.empty()) {
                        continue;
                    }
                    auto it = live.begin();
                    std::advance(it, std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng));
                    // Rewrite a part of a live record.
                    const std::size_t from = std::uniform_int_distribution<std::size_t>(0, it->second.size() - 1)(rng);
                    const std::size_t len =
                        std::uniform_int_distribution<std::size_t>(1, it->second.size() - from)(rng);
                    const Bytes part = pattern(len, ++seed);
                    // Through the record's own range, as its owner maps it: a wide
                    // range and a page lock inside it are separate images.
                    auto range = prefix->mapRange(it->first, it->second.size(), READ | WRITE);
                    std::memcpy(static_cast<std::uint8_t *>(range.modify()) + from, part.data(), len);
                    std::memcpy(it->second.data() + from, part.data(), len);
                } else if (op < 80) {
                    if (live.empty()) {
                        continue;
                    }
                    auto it = live.begin();
                    std::advance(it, std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng));
                    memspace->free(it->first);
                    // Inside a section the freed record still reads as allocated; outside it is
                    // gone at once.
                    if (atomic) {
                        ASSERT_TRUE(memspace->isAllocated(it->first)) << it->first;
                        atomic_freed[it->first] = it->second.size();
                    } else {
                        ASSERT_FALSE(memspace->isAllocated(it->first)) << it->first;
                    }
                    // Dropped from live either way; inside a section its size lives on in
                    // atomic_freed for the overlap checks.
                    live.erase(it);
                } else if (op < 87) {
                    // No prefix commit inside an atomic section (its owner never
                    // commits there); the allocator may still write back.
                    if (atomic) {
                        meta->commit();
                    } else {
                        memspace->commit();
                    }
                } else if (op < 96) {
                    if (!atomic) {
                        memspace->beginAtomic();
                        meta->beginAtomic();
                        // Snapshot of the model, so a cancel can restore it exactly.
                        before_atomic = live;
                        atomic = true;
                    } else if (op % 2 == 0) {
                        meta->endAtomic();
                        memspace->endAtomic();
                        // Once the section ends, every record freed inside it must read as
                        // unallocated.
                        for (const auto &entry : atomic_freed) {
                            ASSERT_FALSE(memspace->isAllocated(entry.first)) << entry.first;
                        }
                        atomic_freed.clear();
                        atomic = false;
                    } else {
                        // Everything the section did is undone: allocations, frees and writes.
                        meta->cancelAtomic();
                        memspace->cancelAtomic();
                        live = before_atomic;
                        atomic_freed.clear();
                        atomic = false;
                        // Contents are checked at once, so any write or allocation the cancel
                        // failed to undo shows here.
                        verify(true);
                    }
                } else if (!atomic) {
                    memspace->commit();
                    reopen();
                    verify(true);
                }
                // Sizes are checked every 100 steps, and bytes every 500 steps.
                if (step % 100 == 0) {
                    verify(step % 500 == 0);
                }
                if (HasFatalFailure()) {
                    return;
                }
            }
            // An open section is ended, not cancelled, so the final commit and reopen check the
            // state including its effects.
            if (atomic) {
                meta->endAtomic();
                memspace->endAtomic();
            }
            memspace->commit();
            reopen();
            verify(true);
        }

    }
}
