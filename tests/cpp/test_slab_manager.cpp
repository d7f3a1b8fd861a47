/*
 * Tests SlabManager through two realms, ids 0 and 1, that share one DRAM prefix, one tree memspace
 * and one SlabRecycler. Slabs sit at a fixed stride from BASE, so an address maps back to its slab
 * id by division. Each Realm owns a definitions tree and a capacity tree, and it can close and
 * rebuild its manager over them, so tests can check what survives a commit followed by a reopen.
 * The tests cover locality slots, full and emptied slabs, deferred, immediate and atomic frees,
 * reserved slabs and per-page unique ids. They read results from the manager and straight from the
 * capacity tree. A final randomized test checks both managers against a model of live, pending and
 * atomically freed addresses.
 */
#include "core/memory/SlabManager.hpp"

#include "core/dram/DRAMSpace.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        // Page size, given both to DRAM_Prefix and to every manager; the block sizes below are
        // multiples of it.
        constexpr std::uint64_t P = 4096;
        // Large enough that a fresh slab's capacity (128 - 15 admin - 20 reserve
        // pages) is above half the slab, so that the search can choose slabs again.
        constexpr std::uint32_t SLAB = 128 * P;
        // Remaining capacity of a fresh general slab: 93 × 4096 = 380928 bytes. Tests compare a
        // slab that was emptied and written back against it.
        constexpr std::uint32_t CAP = 93 * P;
        constexpr std::uint64_t BASE = 0x5000;
        // Used both as the argument to DRAMSpace::create and as the node size of each tree.
        constexpr std::uint16_t NODE = 256;

        // Slab ids map to addresses at a stride of SLAB; e.g. slab 2 starts at 0x5000 + 2 × 524288
        // = 1069056.
        AddressType slabAddress(std::uint32_t id) { return BASE + std::uint64_t(id) * SLAB; }
        // Any address inside a slab divides down to that slab's id; e.g. 1069056 + 5000 gives
        // (1053576) / 524288 = 2.
        std::uint32_t slabIdOf(AddressType address) { return static_cast<std::uint32_t>((address - BASE) / SLAB); }

        // One realm: its two trees and its manager, reopened on demand over the same trees.
        struct Realm
        {
            std::shared_ptr<DRAM_Prefix> prefix;
            // Given to the manager; the tests show each realm's slab ids keep this parity and step
            // by two (0, 2, 4 or 1, 3, 5).
            std::uint8_t id;
            // When false, free acts at once (next slab id changes without a flush); when true,
            // frees wait on a list until flush.
            bool deferred;
            // Not owned: it points at the fixture's recycler, which every realm of the test
            // shares.
            SlabRecycler *recycler;
            // Both trees outlive any one manager, so reopen builds the next manager over the state
            // the previous one wrote back.
            std::unique_ptr<SlabDefTree> defs;
            std::unique_ptr<CapacityTree> caps;
            // Declared after the trees, so it is destroyed before them and never outlives the
            // trees it was given references to.
            std::unique_ptr<SlabManager> manager;

            // The trees are initialised before the body runs, so they exist when reopen hands the
            // manager references to them.
            Realm(std::shared_ptr<DRAM_Prefix> prefix_, Memspace &meta, std::uint8_t id_, bool deferred_,
                  SlabRecycler *recycler_)
                : prefix(std::move(prefix_)), id(id_), deferred(deferred_), recycler(recycler_),
                  defs(std::make_unique<SlabDefTree>(new_instance, meta, NODE)),
                  caps(std::make_unique<CapacityTree>(new_instance, meta, NODE))
            {
                reopen();
            }

            ~Realm()
            {
                // A manager is closed before destruction so that whatever it still holds reaches
                // the trees.
                if (manager) {
                    manager->close();
                }
            }

            void reopen()
            {
                // The old manager is closed and dropped first; the new one then starts from the
                // trees alone, which is what the reopen checks rely on.
                if (manager) {
                    manager->close();
                    manager.reset();
                }
                // slabAddress and slabIdOf are handed over as the manager's mapping between ids
                // and addresses, with SLAB as slab size and P as page size.
                manager = std::make_unique<SlabManager>(prefix, *defs, *caps, recycler, SLAB,
                                                        static_cast<std::uint32_t>(P), slabAddress, slabIdOf, id,
                                                        deferred);
            }

            AddressType alloc(std::size_t size, std::uint8_t locality = 0)
            {
                // Receives the id slot from tryAlloc; plain allocations here ignore it.
                std::uint16_t scratch = 0;
                // The result is dereferenced directly, so every call site expects the request to
                // succeed.
                return *manager->tryAlloc(size, 0, false, false, &scratch, locality);
            }

            // The capacity entry of a slab as (remaining, lost); InternalException-free lookup.
            std::pair<std::uint32_t, std::uint32_t> capacityOf(std::uint32_t slab_id) const
            {
                // Walks every entry and matches on slab id alone, since only the id is known here.
                for (auto it = caps->begin(); it != caps->end(); ++it) {
                    if (it->m_slab_id == slab_id) {
                        return {it->m_remaining_capacity, it->m_lost_capacity};
                    }
                }
                // Non-fatal, so the test goes on. The returned (0, 0) equals the pair of a
                // reserved or exactly filled slab, so only this failure message tells a missing
                // entry apart.
                ADD_FAILURE() << "no capacity entry for slab " << slab_id;
                return {};
            }
        };

        class SlabManagerTest : public ::testing::Test
        {
        protected:
            std::shared_ptr<DRAM_Prefix> prefix = std::make_shared<DRAM_Prefix>(P);
            Memspace meta = DRAMSpace::create(NODE);
            // Each realm gets a pointer to this one recycler.
            SlabRecycler recycler{8};

            // Realms defer frees unless told otherwise.
            std::unique_ptr<Realm> realm(std::uint8_t id, bool deferred = true)
            {
                return std::make_unique<Realm>(prefix, meta, id, deferred, &recycler);
            }
        };

        TEST_F(SlabManagerTest, FirstAllocationsOfEachLocalityTakeTheirOwnSlab)
        {
            // Realm 0 runs, then realm 1 on the same prefix and memspace after realm 0's manager
            // has been closed by reset.
            for (std::uint8_t id : {std::uint8_t(0), std::uint8_t(1)}) {
                SCOPED_TRACE(int(id));
                auto r = realm(id);
                const AddressType a = r->alloc(100, 0);
                // The first allocation of a fresh realm sits at the address the manager reports as
                // its first.
                EXPECT_EQ(r->manager->getFirstAddress(), a);
                EXPECT_EQ(id, slabIdOf(a));
                // The other locality skips the slab active in locality 0.
                const AddressType b = r->alloc(100, 1);
                EXPECT_EQ(id + 2u, slabIdOf(b));
                // Two slabs are in use (id and id + 2), so the next id is id + 4.
                EXPECT_EQ(id + 4u, r->manager->getNextSlabId());
                EXPECT_EQ(id + 0u, r->manager->getActiveSlab()[0]->getSlabId());
                EXPECT_EQ(id + 2u, r->manager->getActiveSlab()[1]->getSlabId());
                // Further requests stay on their locality's slab.
                EXPECT_EQ(id + 0u, slabIdOf(r->alloc(200, 0)));
                EXPECT_EQ(id + 2u, slabIdOf(r->alloc(200, 1)));
                // Reports the requested 100 bytes.
                EXPECT_EQ(100u, r->manager->getAllocSize(a, slabIdOf(a)));
                std::size_t size = 0;
                EXPECT_TRUE(r->manager->isAllocated(b, slabIdOf(b), &size));
                EXPECT_EQ(100u, size);
                // Not a slab of this realm, or not a slab at all.
                EXPECT_FALSE(r->manager->isAllocated(slabAddress(9), 9));
                // Runs ~Realm, closing this manager before the next iteration builds one over the
                // shared prefix.
                r.reset();
                // Nothing was left on the dirty list of a closed manager: the trees know the use.
            }
        }

        TEST_F(SlabManagerTest, OversizedRequestFailsAtTheFirstSlab)
        {
            auto r = realm(0);
            r->alloc(16);
            // Read from the slab the first allocation created, so the limit comes from a real
            // slab.
            const std::uint64_t max = r->manager->getActiveSlab()[0]->m_slab->getMaxAllocSize();
            const std::uint32_t next = r->manager->getNextSlabId();
            EXPECT_EQ("Requested allocation size " + std::to_string(max + 1) + " is larger than the slab size " +
                          std::to_string(max) + "\n",
                      test::messageOf<InternalException>([&] { r->alloc(max + 1); }));
            // The id counter did not move: the refused request created no slab.
            EXPECT_EQ(next, r->manager->getNextSlabId());
            // In an empty realm the new slab is the first to refuse.
            auto r1 = realm(1);
            EXPECT_EQ("Requested allocation size " + std::to_string(max + 1) + " is larger than the slab size " +
                          std::to_string(max) + "\n",
                      test::messageOf<InternalException>([&] { r1->alloc(max + 1); }));
        }

        TEST_F(SlabManagerTest, FullSlabsMoveOnAndEmptiedSlabsAreChosenAgain)
        {
            auto r = realm(0);
            std::vector<AddressType> first;
            // Stops at the first block outside slab 0; that block stays allocated in slab 2.
            while (true) {
                const AddressType a = r->alloc(8 * P);
                if (slabIdOf(a) != 0) {
                    break;
                }
                first.push_back(a);
            }
            ASSERT_FALSE(first.empty());
            // The spill opened slab 2 and made it locality 0's active slab.
            EXPECT_EQ(2u, r->manager->getActiveSlab()[0]->getSlabId());
            for (AddressType a : first) {
                r->manager->free(a, 0);
            }
            // With deferral, each free is only counted until flush applies them.
            EXPECT_EQ(first.size(), r->manager->getDeferredFreeCount());
            r->manager->flush();
            EXPECT_EQ(0u, r->manager->getDeferredFreeCount());
            // The commit writes slab 0's emptied state back to the capacity tree, which capacityOf
            // reads below.
            r->manager->commit();
            // Slab 0 is empty but not the last: it stays, with its whole room written back.
            EXPECT_EQ(4u, r->manager->getNextSlabId());
            EXPECT_EQ(CAP, r->capacityOf(0).first);
            // Filling slab 2 sends the next request back to slab 0, not to a new slab.
            std::uint32_t landed = 2;
            for (int i = 0; i < 64 && landed == 2; ++i) {
                landed = slabIdOf(r->alloc(8 * P));
            }
            EXPECT_EQ(0u, landed);
            // Still 4: the overflow of slab 2 created no new slab.
            EXPECT_EQ(4u, r->manager->getNextSlabId());
        }

        // A general slab filled to the last byte is written back as (0, 0), the pair
        // a reserved slab has. It must stay an ordinary slab: written back, erased
        // when it is the last, chosen again otherwise, also after reopening.
        TEST_F(SlabManagerTest, AGeneralSlabFilledExactlyIsErasedOrReusedAfterReopen)
        {
            struct Case
            {
                std::vector<std::uint64_t> pages;
                bool slab_after;
            };
            const std::vector<std::uint64_t> single(93, 1);
            // Every layout sums to exactly 93 pages: 93 × 1, 92 + 1 and 46 + 46 + 1. Each runs
            // once with slab 0 last and once with a slab after it.
            const std::vector<Case> cases{{single, false}, {{92, 1}, false}, {{46, 46, 1}, false},
                                          {single, true},  {{92, 1}, true},  {{46, 46, 1}, true}};
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.pages.size() << " blocks, slab after: " << c.slab_after);
                auto r = realm(0);
                std::vector<AddressType> blocks;
                for (std::uint64_t pages : c.pages) {
                    blocks.push_back(r->alloc(pages * P));
                    ASSERT_EQ(0u, slabIdOf(blocks.back()));
                    // Page-sized blocks start on page boundaries, which is what makes them fill
                    // the slab with nothing left over.
                    ASSERT_EQ(0u, blocks.back() % P);
                }
                if (c.slab_after) {
                    // A locality 1 request opens slab 2, so slab 0 is no longer the realm's last
                    // slab.
                    ASSERT_EQ(2u, slabIdOf(r->alloc(16, 1)));
                }
                r->manager->commit();
                ASSERT_EQ((std::pair<std::uint32_t, std::uint32_t>(0, 0)), r->capacityOf(0))
                    << "the slab is not filled exactly";

                for (AddressType a : blocks) {
                    r->manager->free(a, 0);
                }
                r->manager->flush();
                r->manager->commit();
                // The new manager sees only what the commit wrote, so the checks below test the
                // tree state.
                r->reopen();
                if (c.slab_after) {
                    EXPECT_EQ(4u, r->manager->getNextSlabId());
                    EXPECT_EQ(CAP, r->capacityOf(0).first);
                } else {
                    // Slab 0 was empty and last, so it was erased and its id is free again.
                    EXPECT_EQ(0u, r->manager->getNextSlabId());
                    EXPECT_TRUE(r->caps->begin() == r->caps->end());
                }
                // Either way its whole room serves the same blocks again.
                for (std::uint64_t pages : c.pages) {
                    ASSERT_EQ(0u, slabIdOf(r->alloc(pages * P)));
                }
            }
        }

        TEST_F(SlabManagerTest, FreeingTheLastSlabEmptyRemovesItAndItsIdIsReused)
        {
            // Immediate frees, so each free below changes the slab set at once.
            auto r = realm(0, false);
            const AddressType a = r->alloc(64, 0);
            const AddressType b = r->alloc(64, 1);
            ASSERT_EQ(2u, slabIdOf(b));
            // Slab 0 is not last: emptied, it stays.
            r->manager->free(a, 0);
            // Slab 0 is emptied but slab 2 comes after it, so the id counter stays at 4.
            EXPECT_EQ(4u, r->manager->getNextSlabId());
            r->manager->free(b, 2);
            // Slab 2 goes, and slab 0 with it (empty, now last).
            EXPECT_EQ(0u, r->manager->getNextSlabId());
            EXPECT_TRUE(r->caps->begin() == r->caps->end());
            // The freed id 0 is handed out again.
            EXPECT_EQ(0u, slabIdOf(r->alloc(64, 0)));
            // Slab 2 no longer exists, so a second free of b is refused.
            EXPECT_EQ("Slab 2 not found\n", test::messageOf<BadAddressException>([&] { r->manager->freeNow(b, 2); }));
        }

        TEST_F(SlabManagerTest, DeferredFreesReadAsFreedUntilTheFlush)
        {
            auto r = realm(0);
            // A neighbour in the same slab, to show that the flush frees only the pending address.
            const AddressType keep = r->alloc(10);
            const AddressType a = r->alloc(300);
            r->manager->free(a, 0);
            // A pending free already reads as freed through the manager.
            EXPECT_FALSE(r->manager->isAllocated(a, 0));
            EXPECT_EQ("Address " + std::to_string(std::uint64_t(a)) + " not found (pending deferred free)\n",
                      test::messageOf<BadAddressException>([&] { r->manager->getAllocSize(a, 0); }));
            // The slab itself has not heard of it yet.
            EXPECT_TRUE(r->manager->find(0)->m_slab->isAllocated(a));
            r->manager->flush();
            // After flush the slab itself has released it too.
            EXPECT_FALSE(r->manager->find(0)->m_slab->isAllocated(a));
            EXPECT_FALSE(r->manager->isAllocated(a, 0));
            EXPECT_TRUE(r->manager->isAllocated(keep, 0));
        }

        TEST_F(SlabManagerTest, AtomicFreesAreUndoneByCancelAndDeferredByEnd)
        {
            auto r = realm(0);
            const AddressType a = r->alloc(40);
            const AddressType b = r->alloc(40);
            // The cancel pass must come first: after the end pass, a is freed and could not be
            // freed again.
            for (bool cancel : {true, false}) {
                SCOPED_TRACE(cancel);
                r->manager->beginAtomic();
                r->manager->free(a, 0);
                // Inside the operation the address is still allocated.
                EXPECT_TRUE(r->manager->isAllocated(a, 0));
                // Frees inside an open operation are held apart, not put on the deferred list.
                EXPECT_EQ(0u, r->manager->getDeferredFreeCount());
                if (cancel) {
                    r->manager->cancelAtomic();
                    EXPECT_TRUE(r->manager->isAllocated(a, 0));
                    EXPECT_EQ(0u, r->manager->getDeferredFreeCount());
                    r->manager->flush();
                    // Nothing was pending, so a keeps its 40 bytes after the flush.
                    EXPECT_EQ(40u, r->manager->getAllocSize(a, 0));
                } else {
                    r->manager->endAtomic();
                    EXPECT_FALSE(r->manager->isAllocated(a, 0));
                    // endAtomic turns the held free into an ordinary pending one.
                    EXPECT_EQ(1u, r->manager->getDeferredFreeCount());
                    r->manager->flush();
                    EXPECT_FALSE(r->manager->find(0)->m_slab->isAllocated(a));
                }
            }
            EXPECT_TRUE(r->manager->isAllocated(b, 0));
        }

        TEST_F(SlabManagerTest, CancelForgetsTheSlabsCreatedDuringTheOperation)
        {
            auto r = realm(0);
            // Slab 0 and its active slot exist before the operation starts.
            r->alloc(40);
            r->manager->beginAtomic();
            const AddressType b = r->alloc(40, 1);
            ASSERT_EQ(2u, slabIdOf(b));
            r->manager->cancelAtomic();
            // Cancel clears both locality slots, including slab 0's, which predates the operation.
            EXPECT_EQ(nullptr, r->manager->getActiveSlab()[0]);
            EXPECT_EQ(nullptr, r->manager->getActiveSlab()[1]);
            // Holds if slab 2 is not cached at all or is cached but clean.
            EXPECT_FALSE(r->manager->getCachedItem(slabAddress(2)) && r->manager->getCachedItem(slabAddress(2))->m_is_dirty);
            // Without the page rollback of a real prefix, allocation carries on soundly.
            const AddressType c = r->alloc(40, 0);
            EXPECT_NE(b, c);
            // The DRAM prefix keeps the pages written during the cancelled section, so b is still
            // found in slab 2.
            EXPECT_TRUE(r->manager->isAllocated(b, 2));
            EXPECT_TRUE(r->manager->isAllocated(c, slabIdOf(c)));
        }

        // A real prefix discards the pages written during a cancelled operation,
        // the trees' capacity write-backs among them; here the rollback is done by hand.
        TEST_F(SlabManagerTest, CancelAfterAWriteBackLeavesTheTreesUsable)
        {
            // Immediate frees, so the free of a below acts at once.
            auto r = realm(0, false);
            const AddressType a = r->alloc(5000);
            r->manager->commit();
            // Slab 0's committed entry, which the hand-made rollback restores.
            const auto before = r->capacityOf(0);
            r->manager->beginAtomic();
            r->alloc(7000);
            // The write-back of the search changes slab 0's entries.
            r->manager->flushDirtySlabs();
            const auto during = r->capacityOf(0);
            ASSERT_NE(before, during);
            r->manager->cancelAtomic();
            // Erasing needs the exact entry now in the tree, so the pair read during the section
            // is used; the assert checks that it was found.
            ASSERT_TRUE(r->caps->erase(CapacityItem(during.first, during.second, 0)).first);
            r->caps->insert(CapacityItem(before.first, before.second, 0));
            auto it = r->defs->find(SlabDef(0, 0, 0));
            SlabDef *def = r->defs->modifyItem(it);
            def->m_remaining_capacity = before.first;
            def->m_lost_capacity = before.second;
            // The checks below expect slab 0's counters, read after this call, to match the
            // restored entries.
            r->manager->detach();
            // The slab's own counters went back with the section too: its capacity is
            // what the trees hold, not short of what the cancelled section allocated.
            EXPECT_EQ(before.first, r->manager->find(0)->m_slab->getRemainingCapacity());
            EXPECT_EQ(before.second, r->manager->find(0)->m_slab->getLostCapacity());
            // Changing slab 0 again and writing it back must find its entry as it now is.
            r->manager->free(a, 0);
            r->alloc(100);
            // The write-back must find slab 0's entry in its restored form and replace it without
            // throwing.
            EXPECT_NO_THROW(r->manager->commit());
            const auto after = r->capacityOf(0);
            EXPECT_EQ(r->manager->find(0)->m_slab->getRemainingCapacity(), after.first);
        }

        TEST_F(SlabManagerTest, ReservedSlabsKeepCapacityZeroWhateverIsFreed)
        {
            for (bool reopen : {false, true}) {
                SCOPED_TRACE(reopen);
                // Immediate frees, so emptying the reserved slab could otherwise erase it at once.
                auto r = realm(0, false);
                r->alloc(16);
                // Takes the next id after slab 0, that is slab 2, outside the general search.
                std::shared_ptr<SlabAllocator> reserved = r->manager->reserveNewSlab();
                const AddressType x = *reserved->tryAlloc(5000);
                const AddressType y = *reserved->tryAlloc(5000);
                const AddressType z = *reserved->tryAlloc(5000);
                if (reopen) {
                    // The test's own reference is dropped before commit and reopen close the
                    // manager.
                    reserved.reset();
                    r->manager->commit();
                    r->reopen();
                    // Its owner opens it again as reserved whenever the prefix is opened.
                    reserved = r->manager->openReservedSlab(slabAddress(2), 2);
                }
                // Frees go through the manager by slab id, whether the slab was reserved now or
                // reopened.
                r->manager->freeNow(x, 2);
                r->manager->commit();
                // A reserved slab reports (0, 0) however much room it has.
                EXPECT_EQ((std::pair<std::uint32_t, std::uint32_t>(0, 0)), r->capacityOf(2));
                // Emptied, and the realm's last slab: it stays reserved all the same.
                r->manager->freeNow(y, 2);
                r->manager->freeNow(z, 2);
                r->manager->commit();
                // Slab 2 is empty and last yet not erased, so the counter stays at 4.
                EXPECT_EQ(4u, r->manager->getNextSlabId());
                EXPECT_EQ((std::pair<std::uint32_t, std::uint32_t>(0, 0)), r->capacityOf(2));
                // So no search hands it out, however much is asked of the realm.
                for (int i = 0; i < 40; ++i) {
                    // 40 × 4 = 160 pages is more than slab 0's 93, so the search must open other
                    // slabs, and none of them may be slab 2.
                    EXPECT_NE(2u, slabIdOf(r->alloc(4 * P)));
                }
            }
        }

        TEST_F(SlabManagerTest, AnEmptyReservedSlabStopsTheCascade)
        {
            auto r = realm(0, false);
            r->alloc(16, 0);
            std::shared_ptr<SlabAllocator> reserved = r->manager->reserveNewSlab();
            // The reserved slab takes id 2, the next after slab 0.
            ASSERT_EQ(slabAddress(2), reserved->getAddress());
            const AddressType b = r->alloc(16, 1);
            // Locality 1 skips the reserved slab and gets a new slab 4.
            ASSERT_EQ(4u, slabIdOf(b));
            r->manager->free(b, 4);
            // Slab 4 goes; slab 2 is empty but reserved, so it stays with its id.
            EXPECT_EQ(4u, r->manager->getNextSlabId());
            EXPECT_EQ((std::pair<std::uint32_t, std::uint32_t>(0, 0)), r->capacityOf(2));
            // Id 4 is given out again.
            EXPECT_EQ(4u, slabIdOf(r->alloc(16, 1)));
        }

        TEST_F(SlabManagerTest, AnExhaustedPageGivesUpItsAddress)
        {
            auto r = realm(0, false);
            r->alloc(16);
            std::uint16_t id = 0;
            // The fourth argument asks for a unique id; the first one on a page is 1.
            const AddressType first = *r->manager->tryAlloc(16, 0, false, true, &id, 0);
            EXPECT_EQ(1u, id);
            // Page index of the first unique block; the loop runs until a block lands on another
            // page.
            const std::uint64_t page = std::uint64_t(first) / P;
            AddressType last = first;
            std::uint16_t previous = id;
            // Every id of the page goes once, in order.
            while (true) {
                // Freeing before each new request keeps the page from filling with blocks, so only
                // the ids run out.
                r->manager->freeNow(last, 0);
                last = *r->manager->tryAlloc(16, 0, false, true, &id, 0);
                if (std::uint64_t(last) / P != page) {
                    break;
                }
                // Each new unique block on the page gets the next id.
                ASSERT_EQ(previous + 1, id);
                previous = id;
            }
            // The page left only after id INSTANCE_LIMIT was used, and the new page starts again
            // at 1.
            EXPECT_EQ(SlabAllocator::INSTANCE_LIMIT, previous);
            EXPECT_EQ(1u, id);
            // The address that could not carry an id waits as a pending free.
            EXPECT_LE(1u, r->manager->getDeferredFreeCount());
            r->manager->flush();
            EXPECT_EQ(0u, r->manager->getDeferredFreeCount());
            // The flush leaves the newest block, on the new page, allocated.
            EXPECT_TRUE(r->manager->isAllocated(last, 0));
        }

        // Random operations on both realms against a plain model of what is allocated.
        TEST_F(SlabManagerTest, RandomOperationsAgainstAModel)
        {
            // Fixed seed, so a failure replays with the same sequence.
            std::mt19937 rng(20261214);
            // Both realms defer frees, so the pending set models their lists.
            std::array<std::unique_ptr<Realm>, 2> realms{realm(0), realm(1)};
            struct Live
            {
                std::size_t size;
                std::uint8_t realm;
            };
            // Still allocated in the slabs: live ones, frees of an open atomic operation, pending frees.
            std::map<std::uint64_t, Live> live;
            // Addresses freed inside the open operation; cancel restores them to live and end
            // moves them to pending.
            std::vector<std::uint64_t> atomic_freed;
            // Frees waiting for a flush; the slabs still hold them.
            std::set<std::uint64_t> pending;
            // Never cleared, so an (address, id) pair may never repeat, even after the address was
            // freed and reused.
            std::set<std::pair<std::uint64_t, std::uint16_t>> unique_ids;
            bool atomic = false;

            // Half-open overlap test against live blocks; e.g. 100+10 and 105+10 overlap since 100
            // < 115 and 105 < 110.
            auto occupied = [&](std::uint64_t a, std::size_t size) {
                auto check = [&](std::uint64_t b, std::size_t bsize) {
                    EXPECT_FALSE(a < b + bsize && b < a + size) << a << "+" << size << " overlaps " << b;
                };
                for (const auto &[b, l] : live) {
                    check(b, l.size);
                }
            };
            // Keeps the size of each atomic free so a cancel can put the entry back in live with
            // it.
            std::map<std::uint64_t, std::size_t> freed_sizes;
            // Every live block must be allocated with its exact size, and every pending address
            // must read as freed.
            auto verify = [&] {
                for (const auto &[a, l] : live) {
                    std::size_t size = 0;
                    ASSERT_TRUE(realms[l.realm]->manager->isAllocated(a, slabIdOf(a), &size)) << a;
                    ASSERT_EQ(l.size, size);
                }
                for (std::uint64_t a : pending) {
                    // A pending address's realm is recovered from its slab id's parity.
                    ASSERT_FALSE(realms[slabIdOf(a) & 1]->manager->isAllocated(a, slabIdOf(a)));
                }
            };

            for (int step = 0; step < 20000; ++step) {
                // 0–49 allocate, 50–79 free, 80–85 flush and commit, 86–89 detach, 90–96 begin,
                // end or cancel an operation, 97–99 reopen.
                const int op = std::uniform_int_distribution<int>(0, 99)(rng);
                const std::uint8_t r = std::uniform_int_distribution<int>(0, 1)(rng);
                SlabManager &m = *realms[r]->manager;
                if (op < 50) {
                    // Ops 0–4 ask for up to 40000 bytes; the rest ask for at most 3000.
                    const std::size_t size = std::uniform_int_distribution<std::size_t>(1, op < 5 ? 40000 : 3000)(rng);
                    // Every third op asks for a unique id; the locality and the third argument
                    // also follow from op.
                    const bool unique = op % 3 == 0;
                    const std::uint8_t locality = op % 2;
                    std::uint16_t id = 0;
                    const AddressType a = *m.tryAlloc(size, 0, op % 7 == 0, unique, &id, locality);
                    // The block must come from a slab of the realm that was asked.
                    ASSERT_EQ(r, slabIdOf(a) & 1);
                    occupied(a, size);
                    // Blocks still held by a slab, atomic or pending, must not be handed out
                    // again.
                    for (std::uint64_t b : atomic_freed) {
                        ASSERT_NE(b, std::uint64_t(a));
                    }
                    for (std::uint64_t b : pending) {
                        ASSERT_NE(b, std::uint64_t(a));
                    }
                    if (unique) {
                        ASSERT_NE(0u, id);
                        ASSERT_TRUE(unique_ids.emplace(std::uint64_t(a), id).second);
                    }
                    live[a] = {size, r};
                } else if (op < 80) {
                    if (live.empty()) {
                        continue;
                    }
                    auto it = live.begin();
                    std::advance(it, std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng));
                    const std::uint64_t a = it->first;
                    // The free goes to the block's own realm, whichever realm was drawn this step.
                    realms[it->second.realm]->manager->free(a, slabIdOf(a));
                    if (atomic) {
                        atomic_freed.push_back(a);
                        freed_sizes[a] = it->second.size;
                    } else {
                        pending.insert(a);
                    }
                    live.erase(it);
                } else if (op < 86) {
                    // Inside an operation the flush is skipped, so pending entries stay and the
                    // model keeps them.
                    if (!atomic) {
                        for (auto &rr : realms) {
                            rr->manager->flush();
                        }
                        pending.clear();
                    }
                    for (auto &rr : realms) {
                        rr->manager->commit();
                    }
                } else if (op < 90) {
                    // Only checked through later steps: detaching must not change what the model
                    // expects.
                    for (auto &rr : realms) {
                        rr->manager->detach();
                    }
                } else if (op < 97) {
                    if (!atomic) {
                        for (auto &rr : realms) {
                            rr->manager->beginAtomic();
                        }
                        atomic = true;
                    } else if (op % 2 == 0) {
                        for (auto &rr : realms) {
                            rr->manager->endAtomic();
                        }
                        // Ended frees behave like ordinary deferred frees from here on.
                        pending.insert(atomic_freed.begin(), atomic_freed.end());
                        atomic_freed.clear();
                        atomic = false;
                    } else {
                        for (auto &rr : realms) {
                            rr->manager->cancelAtomic();
                        }
                        // Those frees never happen.
                        for (std::uint64_t a : atomic_freed) {
                            // The realm comes from the slab id's parity, and the size from
                            // freed_sizes.
                            live[a] = {freed_sizes[a], std::uint8_t(slabIdOf(a) & 1)};
                        }
                        atomic_freed.clear();
                        atomic = false;
                    }
                } else if (!atomic) {
                    for (auto &rr : realms) {
                        rr->manager->flush();
                        rr->manager->commit();
                        rr->reopen();
                    }
                    pending.clear();
                }
                // A full check every 100 steps, plus one at the end.
                if (step % 100 == 0) {
                    verify();
                }
                // Stops at the first fatal failure rather than piling up follow-on failures.
                if (HasFatalFailure()) {
                    return;
                }
            }
            verify();
            // The model's pending set must match what the two managers still hold on their
            // deferred lists.
            ASSERT_EQ(pending.size(),
                      realms[0]->manager->getDeferredFreeCount() + realms[1]->manager->getDeferredFreeCount());
        }

    }
}
