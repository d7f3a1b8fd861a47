/*
 * Tests a SlabManager that keeps slab definitions and capacity entries in two trees on a DRAM
 * memspace, caches open slabs in a bounded SlabRecycler, and gives each realm the ids that start
 * at the realm number and step by 2. The fixture owns the trees and the manager. make replaces
 * only the manager, so the trees carry over as after a reopen, while fresh also replaces the trees
 * for a new realm. Allocations change only the allocators: a slab must be passed to markDirty and
 * then written back by flushDirtySlabs or commit before the trees show it. Every manager is closed
 * before it is dropped or replaced.
 */
#include "core/memory/SlabManager.hpp"

#include "core/dram/DRAMSpace.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace vln
{
    namespace
    {
        // Page size, given both to DRAM_Prefix and to the manager.
        constexpr std::uint64_t P = 4096;
        // Slab size of 48 pages (196608 bytes), which is also the stride between consecutive slab
        // addresses.
        constexpr std::uint32_t SLAB = 48 * P;
        // Address of slab 0. Slab id n starts at BASE + n * SLAB, so slab 2 starts at 0x5000 +
        // 393216.
        constexpr std::uint64_t BASE = 0x5000;
        // A fresh slab's capacity: 48 pages less 15 admin and 20 reserve pages.
        constexpr std::uint32_t CAP = 13 * P;
        // Small tree nodes, so that the trees split early.
        constexpr std::uint16_t NODE = 256;

        using Triple = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

        // slabAddress and slabIdOf are inverses handed to the manager. Integer division drops any
        // offset inside a slab, so slabIdOf(slabAddress(3) + 100) is 3.
        AddressType slabAddress(std::uint32_t id) { return BASE + std::uint64_t(id) * SLAB; }
        std::uint32_t slabIdOf(AddressType address) { return static_cast<std::uint32_t>((address - BASE) / SLAB); }

        // The fixture starts with empty trees and no manager; each test calls make or fresh to
        // build one.
        class SlabRegistryTest : public ::testing::Test
        {
        protected:
            std::shared_ptr<DRAM_Prefix> prefix = std::make_shared<DRAM_Prefix>(P);
            // Both trees share this one metadata memspace.
            Memspace meta = DRAMSpace::create(NODE);
            std::unique_ptr<SlabDefTree> defs =
                std::make_unique<SlabDefTree>(new_instance, meta, NODE);
            std::unique_ptr<CapacityTree> caps = std::make_unique<CapacityTree>(new_instance, meta, NODE);
            // Recycler that holds at most 8 slab items.
            std::unique_ptr<SlabRecycler> recycler = std::make_unique<SlabRecycler>(8);
            std::unique_ptr<SlabManager> manager;

            // The manager is closed before it is reset, and the recycler is reset only afterwards
            // because the manager was given a raw pointer to it.
            void TearDown() override
            {
                if (manager) {
                    manager->close();
                }
                manager.reset();
                recycler.reset();
            }

            // Closes any previous manager, then builds a new one over the current trees. A new
            // recycler is built each time so the new manager starts with no held items. Passing
            // with_recycler false gives the manager a null recycler, and slab_size can be set
            // below what a slab needs.
            void make(std::uint8_t realm, bool with_recycler = true, std::uint32_t slab_size = SLAB)
            {
                if (manager) {
                    manager->close();
                    manager.reset();
                }
                recycler = std::make_unique<SlabRecycler>(8);
                manager = std::make_unique<SlabManager>(prefix, *defs, *caps, with_recycler ? recycler.get() : nullptr,
                                                        slab_size, static_cast<std::uint32_t>(P), slabAddress,
                                                        slabIdOf, realm, true);
            }

            // A new realm: fresh trees and manager.
            void fresh(std::uint8_t realm, bool with_recycler = true)
            {
                if (manager) {
                    manager->close();
                    manager.reset();
                }
                // The new trees sit on the same metadata memspace but start empty.
                defs = std::make_unique<SlabDefTree>(new_instance, meta, NODE);
                caps = std::make_unique<CapacityTree>(new_instance, meta, NODE);
                make(realm, with_recycler);
            }

            // Slab definitions as (id, remaining, lost), in tree order.
            std::vector<Triple> defItems() const
            {
                std::vector<Triple> result;
                // Definition tree order is by slab id, as the expectations throughout the tests
                // show.
                for (auto it = defs->begin(); it != defs->end(); ++it) {
                    result.emplace_back(it->m_slab_id, it->m_remaining_capacity, it->m_lost_capacity);
                }
                return result;
            }

            // Capacity items as (remaining, lost, id), in tree order.
            std::vector<Triple> capItems() const
            {
                std::vector<Triple> result;
                // Capacity tree order puts larger remaining capacity first and breaks ties by
                // ascending id (see WriteBackKeepsTheCapacityOrder).
                for (auto it = caps->begin(); it != caps->end(); ++it) {
                    result.emplace_back(it->m_remaining_capacity, it->m_lost_capacity, it->m_slab_id);
                }
                return result;
            }

            // Compares by pointer identity, so a different item for the same slab id does not
            // count.
            bool inRecycler(const SlabItem *item) const
            {
                for (const auto &held : recycler->getItems()) {
                    if (held.get() == item) {
                        return true;
                    }
                }
                return false;
            }
        };

        TEST_F(SlabRegistryTest, AFreshRealmStartsAtItsOwnId)
        {
            // Realm 1 runs first, then realm 0, each on fresh trees, so neither realm sees ids
            // from the other.
            for (std::uint8_t realm : {std::uint8_t(1), std::uint8_t(0)}) {
                SCOPED_TRACE(int(realm));
                fresh(realm);
                EXPECT_EQ(realm, manager->getNextSlabId());
                EXPECT_EQ(slabAddress(realm), manager->getFirstAddress());
                std::shared_ptr<SlabItem> item = manager->addNewSlab(0);
                EXPECT_EQ(realm, item->getSlabId());
                // Ids step by 2 within a realm, so realm 1 goes 1 → 3 and realm 0 goes 0 → 2.
                EXPECT_EQ(realm + 2u, manager->getNextSlabId());
                EXPECT_FALSE(item->m_is_dirty);
                // The new slab takes the active slot given to addNewSlab, here slot 0; slot 1
                // stays empty.
                EXPECT_EQ(item, manager->getActiveSlab()[0]);
                EXPECT_EQ(nullptr, manager->getActiveSlab()[1]);
                EXPECT_EQ(item, manager->getCachedItem(slabAddress(realm)));
                EXPECT_TRUE(inRecycler(item.get()));
                // The first allocation in a fresh slab lands at the slab's first address.
                EXPECT_EQ(manager->getFirstAddress(), item->m_slab->tryAlloc(16));
                EXPECT_EQ(item, manager->find(realm));
                // An address 100 bytes into the slab still resolves to that slab through slabIdOf.
                EXPECT_EQ(item, manager->openSlab(slabAddress(realm) + 100));
                EXPECT_EQ(std::vector<Triple>{Triple(realm, CAP, 0)}, defItems());
                EXPECT_EQ(std::vector<Triple>{Triple(CAP, 0, realm)}, capItems());
            }
        }

        TEST_F(SlabRegistryTest, ReservedSlabsHaveNoCapacityNoCacheEntryAndArePinned)
        {
            // Runs once with a recycler and once without, because the cache entry after reopening
            // depends on it (see the check below).
            for (bool with_recycler : {true, false}) {
                SCOPED_TRACE(with_recycler);
                fresh(0, with_recycler);
                manager->addNewSlab(0);
                std::shared_ptr<SlabAllocator> reserved = manager->reserveNewSlab();
                const AddressType address = slabAddress(2);
                EXPECT_EQ(address, reserved->getAddress());
                // The reserved slab 2 is recorded with remaining and lost capacity both 0, so the
                // capacity tree sorts it after slab 0.
                EXPECT_EQ((std::vector<Triple>{Triple(0, CAP, 0), Triple(2, 0, 0)}), defItems());
                EXPECT_EQ((std::vector<Triple>{Triple(CAP, 0, 0), Triple(0, 0, 2)}), capItems());
                EXPECT_EQ(nullptr, manager->getCachedItem(address));
                // The manager does not keep the reserved allocator while the caller still holds
                // it.
                EXPECT_TRUE(manager->getReservedSlabs().empty());
                EXPECT_EQ(AddressType(address), reserved->tryAlloc(100));

                // While the caller holds the allocator, opening the slab gives that same one.
                EXPECT_EQ(reserved, manager->openReservedSlab(address, 2));
                // Once the only strong reference is dropped, the next open builds a new allocator,
                // and the manager keeps that one in its reserved list.
                reserved.reset();
                std::shared_ptr<SlabAllocator> pinned = manager->openReservedSlab(address, 2);
                ASSERT_EQ(1u, manager->getReservedSlabs().size());
                EXPECT_EQ(pinned, manager->getReservedSlabs()[0]);
                // The 100-byte allocation made before the reset is still seen, so it was stored in
                // the slab itself and not only in the dropped allocator.
                EXPECT_TRUE(pinned->isAllocated(address));
                EXPECT_EQ(pinned, manager->openReservedSlab(address, 2));
                // Opening the slab again does not add a second pin.
                EXPECT_EQ(1u, manager->getReservedSlabs().size());
                // A cache entry for the reserved slab appears only when a recycler exists.
                EXPECT_EQ(with_recycler, manager->getCachedItem(address) != nullptr);
                // The trees still say capacity 0: the slab is never a candidate.
                EXPECT_EQ(Triple(0, 0, 2), capItems().back());

                // Id 4 equals the next id, so the slab was never created and an InputException is
                // thrown.
                EXPECT_EQ("Slab 4 does not exist\n",
                          test::messageOf<InputException>([&] { manager->openReservedSlab(slabAddress(4), 4); }));
                // An id below the next one, but of the other realm.
                EXPECT_EQ("Slab definition not found: 1\n",
                          test::messageOf<InternalException>([&] { manager->openReservedSlab(slabAddress(1), 1); }));
                // Committed and detached before the loop builds the next realm.
                manager->commit();
                manager->detach();
            }
        }

        TEST_F(SlabRegistryTest, LookupsOfSlabsThatDoNotExist)
        {
            make(0);
            for (int i = 0; i < 3; ++i) {
                manager->addNewSlab(0);
            }
            // Three slabs take ids 0, 2 and 4, so the next id is 6.
            ASSERT_EQ(6u, manager->getNextSlabId());
            // Any id at or past the next id, here 7 and 6, is reported as not existing.
            EXPECT_EQ("Slab 7 does not exist\n",
                      test::messageOf<InputException>([&] { manager->openExistingSlab(SlabDef(7, 0, 0)); }));
            EXPECT_EQ("Slab 6 does not exist\n",
                      test::messageOf<InputException>([&] { manager->openExistingSlab(SlabDef(6, 0, 0)); }));
            // tryFind returns null where find throws a BadAddressException.
            EXPECT_EQ(nullptr, manager->tryFind(9));
            EXPECT_EQ("Slab 9 not found\n", test::messageOf<BadAddressException>([&] { manager->find(9); }));
            // Below the next id but not a slab of this realm.
            EXPECT_EQ(nullptr, manager->tryFind(3));
            EXPECT_EQ("Slab 3 not found\n", test::messageOf<BadAddressException>([&] { manager->find(3); }));
            EXPECT_EQ(nullptr, manager->tryOpenSlab(slabAddress(3)));
            // An address inside slab 8, past the last slab, is rejected as an invalid address.
            EXPECT_EQ("Invalid address accessed\n",
                      test::messageOf<BadAddressException>([&] { manager->openSlab(slabAddress(8)); }));
            // Opening an existing slab returns the allocator that is already cached for it.
            EXPECT_EQ(manager->find(2)->m_slab, manager->openExistingSlab(SlabDef(2, CAP, 0)));
        }

        TEST_F(SlabRegistryTest, AnExpiredCacheEntryIsOpenedAgain)
        {
            // No recycler, so only the active slots keep slab items alive.
            make(0, false);
            manager->addNewSlab(0);
            manager->addNewSlab(0);
            // The second addNewSlab took active slot 0 from slab 0, leaving nothing to hold its
            // allocator.
            std::weak_ptr<SlabAllocator> first = manager->find(0)->m_slab;
            // Nothing holds slab 0 any more: no active entry, no recycler.
            EXPECT_TRUE(first.expired());
            // tryFind opens the slab again and puts the new item back in the cache.
            std::shared_ptr<SlabItem> item = manager->tryFind(0);
            ASSERT_TRUE(item);
            EXPECT_EQ(item, manager->getCachedItem(slabAddress(0)));
            EXPECT_EQ(item, manager->tryOpenSlab(slabAddress(0)));
            EXPECT_EQ(Triple(CAP, 0, 0), Triple(item->m_cap_item.m_remaining_capacity,
                                                item->m_cap_item.m_lost_capacity, item->m_cap_item.m_slab_id));
        }

        TEST_F(SlabRegistryTest, EraseRemovesOnlyTheLastSlabsAndCascadesOverEmptyOnes)
        {
            // second_empty says whether slab 2 stays empty; next_after and defs_after are the next
            // id and the definitions expected after slab 4 is erased.
            struct Case
            {
                bool second_empty;
                std::uint32_t next_after;
                std::vector<Triple> defs_after;
            };
            // With slab 2 empty, erasing slab 4 cascades over 2 and stops at the non-empty slab 0,
            // giving next id 2. Otherwise it stops at 2, giving next id 4.
            for (const Case &c : {Case{true, 2, {Triple(0, CAP, 0)}},
                                  Case{false, 4, {Triple(0, CAP, 0), Triple(2, CAP, 0)}}}) {
                SCOPED_TRACE(c.second_empty);
                fresh(0);
                std::shared_ptr<SlabItem> s0 = manager->addNewSlab(0);
                std::shared_ptr<SlabItem> s2 = manager->addNewSlab(1);
                std::shared_ptr<SlabItem> s4 = manager->addNewSlab(0);
                ASSERT_TRUE(s0->m_slab->tryAlloc(64));
                if (!c.second_empty) {
                    ASSERT_TRUE(s2->m_slab->tryAlloc(64));
                }
                // Not the last slab: nothing happens, with or without cascade.
                manager->erase(s2, true);
                manager->erase(s0, false);
                EXPECT_EQ(6u, manager->getNextSlabId());
                EXPECT_EQ(3u, defItems().size());
                EXPECT_EQ(3u, capItems().size());

                manager->erase(s4, true);
                EXPECT_EQ(c.next_after, manager->getNextSlabId());
                EXPECT_EQ(c.defs_after, defItems());
                EXPECT_EQ(c.defs_after.size(), capItems().size());
                EXPECT_EQ(nullptr, manager->getCachedItem(slabAddress(4)));
                EXPECT_FALSE(inRecycler(s4.get()));
                // Slot 0 held slab 4 (it replaced slab 0), so erasing slab 4 clears it; slot 1 is
                // cleared only when slab 2 is also erased.
                EXPECT_EQ(nullptr, manager->getActiveSlab()[0]);
                EXPECT_EQ(c.second_empty, manager->getActiveSlab()[1] == nullptr);
                EXPECT_EQ(c.second_empty, manager->getCachedItem(slabAddress(2)) == nullptr);
                EXPECT_EQ(nullptr, manager->tryFind(4));

                // The id is taken again by a newly formatted slab.
                std::shared_ptr<SlabItem> again = manager->addNewSlab(0);
                EXPECT_EQ(c.next_after, again->getSlabId());
                EXPECT_TRUE(again->m_slab->empty());
                EXPECT_EQ(slabAddress(c.next_after), again->m_slab->tryAlloc(64));
            }
        }

        TEST_F(SlabRegistryTest, EraseFindsTheCapacityEntryByTheStoredCopy)
        {
            make(0);
            std::shared_ptr<SlabItem> s0 = manager->addNewSlab(0);
            ASSERT_TRUE(s0->m_slab->tryAlloc(64));
            std::shared_ptr<SlabItem> s2 = manager->addNewSlab(0);
            const auto address = s2->m_slab->tryAlloc(2 * P);
            ASSERT_TRUE(address);
            // Marking the same slab twice leaves one entry in the dirty list.
            manager->markDirty(s2);
            manager->markDirty(s2);
            EXPECT_EQ(1u, manager->getDirtySlabs().size());
            manager->flushDirtySlabs();
            // After the write-back, slab 2 has the smallest remaining capacity and is last in the
            // capacity tree.
            EXPECT_EQ(Triple(CAP - 2 * P, 0, 2), capItems().back());
            // The allocator now says CAP again; the trees still hold CAP - 2P.
            s2->m_slab->free(*address);
            manager->markDirty(s2);
            // The allocator now reports CAP, but the tree entry holds CAP - 2P, so erase must
            // locate the entry through the copy kept in m_cap_item.
            manager->erase(s2, true);
            EXPECT_EQ(2u, manager->getNextSlabId());
            // Slab 0 was never marked dirty: its entry keeps the formatted capacity.
            EXPECT_EQ(std::vector<Triple>{Triple(CAP, 0, 0)}, capItems());
            EXPECT_EQ(std::vector<Triple>{Triple(0, CAP, 0)}, defItems());
            // A later write-back does not bring the erased slab back.
            manager->flushDirtySlabs();
            EXPECT_EQ(1u, capItems().size());
            EXPECT_EQ(1u, defItems().size());
        }

        TEST_F(SlabRegistryTest, WriteBackKeepsTheCapacityOrder)
        {
            make(0);
            std::vector<std::shared_ptr<SlabItem>> items;
            for (int i = 0; i < 4; ++i) {
                items.push_back(manager->addNewSlab(0));
            }
            // Remaining after write-back: slab 0 CAP - 3P, 2 and 4 CAP - P, 6 untouched.
            const std::vector<std::uint32_t> pages = {3, 1, 1, 0};
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (pages[i]) {
                    ASSERT_TRUE(items[i]->m_slab->tryAlloc(pages[i] * P, 0, true));
                    manager->markDirty(items[i]);
                }
            }
            // Nothing reaches the trees before the write-back.
            EXPECT_EQ(Triple(CAP, 0, 0), capItems().front());
            manager->flushDirtySlabs();
            EXPECT_TRUE(manager->getDirtySlabs().empty());
            // Order after write-back: CAP for slab 6, then the CAP - P tie ordered by id (2 before
            // 4), then CAP - 3P for slab 0.
            EXPECT_EQ((std::vector<Triple>{Triple(CAP, 0, 6), Triple(CAP - P, 0, 2), Triple(CAP - P, 0, 4),
                                           Triple(CAP - 3 * P, 0, 0)}),
                      capItems());
            EXPECT_EQ((std::vector<Triple>{Triple(0, CAP - 3 * P, 0), Triple(2, CAP - P, 0), Triple(4, CAP - P, 0),
                                           Triple(6, CAP, 0)}),
                      defItems());
            for (const auto &item : items) {
                EXPECT_FALSE(item->m_is_dirty);
                // After the write-back, each stored capacity copy matches its allocator.
                EXPECT_EQ(item->m_slab->getRemainingCapacity(), item->m_cap_item.m_remaining_capacity);
            }
            // commit writes back too.
            ASSERT_TRUE(items[3]->m_slab->tryAlloc(4 * P, 0, true));
            // commit, like flushDirtySlabs, writes the dirty slab back: slab 6 drops to CAP - 4P
            // and moves to the end.
            manager->markDirty(items[3]);
            manager->commit();
            EXPECT_EQ(Triple(CAP - 4 * P, 0, 6), capItems().back());
        }

        TEST_F(SlabRegistryTest, DetachForgetsTheNextId)
        {
            make(0);
            manager->addNewSlab(0);
            std::shared_ptr<SlabItem> s2 = manager->addNewSlab(0);
            EXPECT_EQ(4u, manager->getNextSlabId());
            // As if the trees went back to an older state under the manager.
            ASSERT_TRUE(defs->erase(SlabDef(2, 0, 0)).first);
            ASSERT_TRUE(caps->erase(s2->m_cap_item).first);
            // The manager keeps its own next id, so it still says 4 after the trees change.
            EXPECT_EQ(4u, manager->getNextSlabId());
            // detach drops that value; the next id is then worked out from the trees, giving 2,
            // and slab 2 can no longer be found.
            manager->detach();
            EXPECT_EQ(2u, manager->getNextSlabId());
            EXPECT_EQ(nullptr, manager->tryFind(2));
        }

        TEST_F(SlabRegistryTest, ForAllSlabsVisitsEverySlabInIdOrder)
        {
            // Realm 1 gives ids 1, 3, the reserved slab 5, and 7; the visit includes the reserved
            // slab and hands over the same allocator the caller holds.
            make(1);
            manager->addNewSlab(0);
            manager->addNewSlab(1);
            std::shared_ptr<SlabAllocator> reserved = manager->reserveNewSlab();
            manager->addNewSlab(0);
            std::vector<std::uint32_t> ids;
            manager->forAllSlabs([&](SlabAllocator &slab, std::uint32_t id) {
                ids.push_back(id);
                EXPECT_EQ(slabAddress(id), slab.getAddress());
                if (id == 5) {
                    EXPECT_EQ(reserved.get(), &slab);
                }
            });
            EXPECT_EQ((std::vector<std::uint32_t>{1, 3, 5, 7}), ids);
        }

        TEST_F(SlabRegistryTest, AFailedCreationChangesNothing)
        {
            // 35 pages (143360 bytes) is exactly the admin and reserve pages that CAP subtracts,
            // leaving no room for any capacity.
            make(1, true, 35 * P);
            EXPECT_EQ("Slab size too small: 143360\n",
                      test::messageOf<InternalException>([&] { manager->addNewSlab(0); }));
            // The failed creation leaves the next id, both trees, the cache and the recycler as
            // they were.
            EXPECT_EQ(1u, manager->getNextSlabId());
            EXPECT_TRUE(defItems().empty());
            EXPECT_TRUE(capItems().empty());
            EXPECT_EQ(nullptr, manager->getCachedItem(slabAddress(1)));
            EXPECT_EQ(0u, recycler->size());
            // Slot index 2 is past the two active slots, so addNewSlab throws std::out_of_range.
            EXPECT_THROW(manager->addNewSlab(2), std::out_of_range);
        }

        TEST_F(SlabRegistryTest, ActiveSlabEraseNeedsAnEntry)
        {
            make(0);
            std::shared_ptr<SlabItem> item = manager->addNewSlab(1);
            SlabManager::ActiveSlab active;
            // Erasing from an ActiveSlab that has no entry for the slab throws.
            EXPECT_EQ("Slab not found in active slabs.\n",
                      test::messageOf<InternalException>([&] { active.erase(*item); }));
            active[1] = item;
            // The item in slot 1 has slab id 0, which holdsSlabId finds; erase then clears that
            // slot.
            EXPECT_TRUE(active.holdsSlabId(0));
            active.erase(*item);
            EXPECT_EQ(nullptr, active[1]);
        }

        TEST(SlabRecyclerTest, KeepsTheNewestAndErasesTheFirstMatch)
        {
            // A recycler of size 2: appending a third item drops the oldest one.
            SlabRecycler recycler(2);
            auto a = std::make_shared<SlabItem>(nullptr, CapacityItem(0, 0, 0));
            auto b = std::make_shared<SlabItem>(nullptr, CapacityItem(0, 0, 2));
            auto c = std::make_shared<SlabItem>(nullptr, CapacityItem(0, 0, 4));
            std::weak_ptr<SlabItem> weak_a = a;
            recycler.append(std::move(a));
            recycler.append(b);
            recycler.append(c);
            ASSERT_EQ(2u, recycler.size());
            // a was moved in, so the recycler held its only reference, and dropping it expires the
            // weak pointer.
            EXPECT_TRUE(weak_a.expired());
            EXPECT_EQ(b, recycler.getItems()[0]);
            EXPECT_EQ(c, recycler.getItems()[1]);
            // erase removes only the first match: b (id 2) goes, and c (id 4), which also matches,
            // stays.
            EXPECT_TRUE(recycler.erase([](const SlabItem &item) { return item.getSlabId() >= 2; }));
            ASSERT_EQ(1u, recycler.size());
            EXPECT_EQ(c, recycler.getItems()[0]);
            // No item with id 2 is left, so erase reports false.
            EXPECT_FALSE(recycler.erase([](const SlabItem &item) { return item.getSlabId() == 2; }));
        }

        // Random slab work against a model of the realm: slabs appear, fill, empty
        // and go away; the trees, the next id and every allocation are checked
        // after write-backs, commits, detaches and reopenings of the manager.
        TEST_F(SlabRegistryTest, RandomOperationsAgainstAModel)
        {
            make(1);
            // A fixed seed makes every run take the same steps.
            std::mt19937_64 random(77);
            struct ModelSlab
            {
                bool reserved = false;
                // live maps each allocation address the model knows of to its size.
                std::map<std::uint64_t, std::uint32_t> live;
            };
            // The map is ordered by id, so rbegin is always the realm's last slab.
            std::map<std::uint32_t, ModelSlab> model;
            std::size_t erased = 0;

            // Realm 1 starts at id 1. Erasing only ever removes slabs from the end, so the next id
            // is always the last id plus 2.
            auto nextId = [&] { return model.empty() ? 1u : model.rbegin()->first + 2; };
            auto pickSlab = [&]() -> std::uint32_t {
                auto it = model.begin();
                std::advance(it, random() % model.size());
                return it->first;
            };
            // Remaining capacity is CAP less the bytes allocated and less any admin space above 35
            // pages, floored at 0. A reserved slab always expects 0.
            auto expectedRemaining = [&](SlabAllocator &slab, const ModelSlab &m) -> std::uint32_t {
                if (m.reserved) {
                    return 0;
                }
                std::uint64_t used = 0;
                for (const auto &entry : m.live) {
                    used += entry.second;
                }
                const std::int64_t value = std::int64_t(CAP) - std::int64_t(used) -
                                           std::int64_t(slab.getAdminSpaceSize(true) - 35 * P);
                return value > 0 ? static_cast<std::uint32_t>(value) : 0;
            };

            auto check = [&](int step) {
                SCOPED_TRACE(step);
                // Dirty slabs are written back first, because the trees lag behind the allocators
                // until then.
                manager->flushDirtySlabs();
                ASSERT_EQ(nextId(), manager->getNextSlabId());
                std::vector<Triple> want_defs;
                std::vector<Triple> want_caps;
                for (auto &[id, m] : model) {
                    std::shared_ptr<SlabItem> item = manager->find(id);
                    // find opens any slab that is not cached, including reserved slabs, so each
                    // allocation is checked against what the slab stores.
                    ASSERT_EQ(m.live.empty(), item->m_slab->empty()) << id;
                    for (const auto &[address, size] : m.live) {
                        ASSERT_EQ(size, item->m_slab->getAllocSize(address));
                    }
                    const std::uint32_t remaining = m.reserved ? 0 : expectedRemaining(*item->m_slab, m);
                    want_defs.emplace_back(id, remaining, 0);
                    want_caps.emplace_back(remaining, 0, id);
                }
                // Sorted the way the capacity tree orders its entries: remaining capacity
                // descending, then id ascending.
                std::sort(want_caps.begin(), want_caps.end(), [](const Triple &a, const Triple &b) {
                    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b)
                                                            : std::get<2>(a) < std::get<2>(b);
                });
                ASSERT_EQ(want_defs, defItems());
                ASSERT_EQ(want_caps, capItems());
            };

            for (int step = 0; step < 3000; ++step) {
                // op chooses the action: 3% new slab, 1% reserve, 46% allocate, 40% free, 4%
                // check, 2% commit, 2% commit and detach, 2% reopen. An empty model always adds a
                // slab.
                const unsigned op = random() % 100;
                if (op < 3 || model.empty()) {
                    std::shared_ptr<SlabItem> item = manager->addNewSlab(static_cast<std::uint8_t>(random() % 2));
                    ASSERT_EQ(nextId(), item->getSlabId());
                    // operator[] adds an empty model entry for the new id.
                    model[item->getSlabId()];
                } else if (op < 4) {
                    std::shared_ptr<SlabAllocator> slab = manager->reserveNewSlab();
                    // nextId() is worked out before the insert, so the model entry gets the same
                    // id the reserve just used.
                    model[nextId()].reserved = true;
                    // The caller keeps it going: one allocation now, and nothing else holds it.
                    const auto address = slab->tryAlloc(32);
                    ASSERT_TRUE(address);
                    // Each reserved slab keeps a 32-byte allocation, so it is never empty and a
                    // cascading erase stops at it.
                    model.rbegin()->second.live[*address] = 32;
                } else if (op < 50) {
                    const std::uint32_t id = pickSlab();
                    ModelSlab &m = model[id];
                    // Reserved slabs are only changed through their allocator, so this step skips
                    // them.
                    if (m.reserved) {
                        continue;
                    }
                    std::shared_ptr<SlabItem> item = manager->find(id);
                    const std::uint32_t size = 16 + static_cast<std::uint32_t>(random() % 3000);
                    const auto address = item->m_slab->tryAlloc(size);
                    // A failed allocation, for example in a full slab, leaves the model and the
                    // dirty list unchanged.
                    if (address) {
                        m.live[*address] = size;
                        manager->markDirty(item);
                    }
                } else if (op < 90) {
                    const std::uint32_t id = pickSlab();
                    ModelSlab &m = model[id];
                    if (m.live.empty() || m.reserved) {
                        continue;
                    }
                    auto it = m.live.begin();
                    std::advance(it, random() % m.live.size());
                    std::shared_ptr<SlabItem> item = manager->find(id);
                    item->m_slab->free(it->first);
                    m.live.erase(it);
                    // The manager is asked to erase every slab that becomes empty, but it only
                    // acts when the slab is the realm's last.
                    if (item->m_slab->empty()) {
                        const std::size_t before = model.size();
                        manager->erase(item, true);
                        // Only the realm's last slabs go, as long as they are empty.
                        if (id + 2 == nextId()) {
                            while (!model.empty() && model.rbegin()->second.live.empty()) {
                                model.erase(std::prev(model.end()));
                            }
                        }
                        erased += before - model.size();
                    }
                    // Only a slab that still exists is marked dirty; an erased one must not be
                    // written back.
                    if (model.contains(id)) {
                        manager->markDirty(item);
                    }
                } else if (op < 94) {
                    check(step);
                } else if (op < 96) {
                    manager->commit();
                } else if (op < 98) {
                    manager->commit();
                    manager->detach();
                } else {
                    // Reopened as a new manager over the same trees, as after closing the prefix.
                    manager->commit();
                    // The new manager gets a new recycler but the same trees, so every slab is
                    // found again through the trees.
                    make(1);
                }
                // An ASSERT inside check or in this loop only leaves that scope, so the test stops
                // here.
                if (HasFatalFailure()) {
                    return;
                }
            }
            check(-1);
            // Guards that the run built enough slabs and erased enough of them to test the
            // cascade.
            EXPECT_GT(model.size(), 3u);
            EXPECT_GT(erased, 5u);
        }

    }
}
