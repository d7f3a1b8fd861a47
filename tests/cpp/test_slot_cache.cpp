#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "workspace/SlotCache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        // A container that records what the cache makes it do.
        struct TestContainer
        {
            std::uint64_t address;
            std::vector<std::string> *log;

            // New: the test chooses the address it will report.
            TestContainer(Memspace &, std::vector<std::string> *log, std::uint64_t address)
                : address(address), log(log)
            {
                log->push_back("create " + std::to_string(address));
            }
            // Existing, opened at its address.
            TestContainer(Memspace &, std::uint64_t address, std::vector<std::string> *log)
                : address(address), log(log)
            {
                log->push_back("open " + std::to_string(address));
            }
            std::uint64_t getAddress() const { return address; }
            void commit() { log->push_back("commit " + std::to_string(address)); }
            void detach() { log->push_back("detach " + std::to_string(address)); }
        };

        struct OtherContainer
        {
            OtherContainer(Memspace &, std::uint64_t) {}
            std::uint64_t getAddress() const { return 0; }
            void commit() {}
        };

        struct CacheTest : ::testing::Test
        {
            Memspace memspace;
            SlotCache ring{8};
            VObjectCache cache{memspace, ring};
            std::vector<std::string> log;

            std::shared_ptr<TestContainer> create(std::uint64_t address, bool with_detach = false)
            {
                return cache.create<TestContainer>(with_detach, &log, address);
            }
            std::vector<std::string> take()
            {
                std::vector<std::string> result;
                result.swap(log);
                std::sort(result.begin(), result.end());
                return result;
            }
        };

        TEST(SlotCache, RingKeepsAQuarterFree)
        {
            const struct
            {
                std::uint32_t capacity;
                std::uint32_t slots;
            } cases[] = {{8, 10}, {16384, 20480}, {3, 3}, {0, 0}};
            for (const auto &c : cases) {
                SlotCache ring(c.capacity);
                EXPECT_EQ(c.slots, ring.getSlotCount()) << c.capacity;
                EXPECT_EQ(0u, ring.size());
                EXPECT_EQ(c.capacity == 0, ring.isFull());
            }
            SlotCache none(0);
            EXPECT_EQ("SlotCache: no free slot\n",
                      test::messageOf<InternalException>([&] { none.add(std::make_shared<int>(1)); }));
        }

        // With an even number of slots the two-slot stride meets only half of
        // them: eviction still ends, having released what it was asked to.
        TEST(SlotCache, EvictionReachesSlotsTheStrideSkips)
        {
            SlotCache ring(8);
            std::vector<std::weak_ptr<int>> refs;
            for (int i = 0; i < 8; ++i) {
                auto value = std::make_shared<int>(i);
                refs.push_back(value);
                EXPECT_EQ(static_cast<std::uint32_t>(i), ring.add(value));
            }
            for (std::uint32_t slot : {0u, 2u, 4u, 6u}) {
                ring.release(slot);
            }
            // The hand is at slot 8; only odd slots are in use.
            ring.evict(2);
            EXPECT_EQ(2u, ring.size());
            ring.evict(100);
            EXPECT_EQ(0u, ring.size());
            for (const auto &ref : refs) {
                EXPECT_TRUE(ref.expired());
            }
            ring.evict(1); // nothing in use: returns at once
        }

        // Capacity 8: ten slots; the ninth creation finds the ring full, evicts
        // 8 / 4 + 1 = 3 references (every second slot from the hand) and then
        // takes a free slot.
        TEST_F(CacheTest, NinthCreationEvictsThreeFirst)
        {
            std::vector<std::weak_ptr<TestContainer>> made;
            for (std::uint64_t i = 0; i < 8; ++i) {
                made.push_back(create(100 + i));
            }
            EXPECT_TRUE(ring.isFull());
            auto ninth = create(108);
            EXPECT_EQ(6u, ring.size());
            for (std::size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(i == 0 || i == 2 || i == 4, made[i].expired()) << i;
            }
            EXPECT_EQ(9u, cache.size()) << "dead entries stay until a sweep";
            cache.commit();
            EXPECT_EQ(6u, cache.size());
            EXPECT_FALSE(cache.contains(100));
        }

        // A container the ring let go of but somebody else holds stays cached: it
        // is found again by address and committed by the next sweep.
        TEST_F(CacheTest, EvictedButHeldContainersStayCached)
        {
            std::vector<std::shared_ptr<TestContainer>> held;
            for (std::uint64_t i = 0; i < 8; ++i) {
                auto container = create(100 + i);
                if (i == 0 || i == 2) {
                    held.push_back(container);
                }
            }
            create(108);
            take();
            EXPECT_EQ(held[0], cache.findOrOpen<TestContainer>(false, 100, &log));
            EXPECT_TRUE(log.empty()) << "found, not opened again";
            cache.commit();
            EXPECT_EQ((std::vector<std::string>{"commit 100", "commit 101", "commit 102", "commit 103", "commit 105",
                                                "commit 106", "commit 107", "commit 108"}),
                      take());
            // The dead one is opened again from its address.
            auto reopened = cache.findOrOpen<TestContainer>(false, 104, &log);
            EXPECT_EQ(std::vector<std::string>{"open 104"}, take());
            EXPECT_EQ(104u, reopened->address);
        }

        // A slot freed by eviction may serve another container by now: erasing the
        // first container must not take the second one's reference.
        TEST_F(CacheTest, EraseLeavesASlotThatServesAnotherContainer)
        {
            std::vector<std::shared_ptr<TestContainer>> held;
            for (std::uint64_t i = 0; i < 8; ++i) {
                held.push_back(create(100 + i));
            }
            // Eviction releases slots 0, 2 and 4; the new container takes slot 8.
            create(108);
            held.resize(1);
            // Slots 0, 2, 4 and 9 are free and the hand is at 9: 109 takes slot 9,
            // 110 slot 0.
            auto in_slot_9 = create(109);
            std::weak_ptr<TestContainer> newcomer = create(110);
            ASSERT_FALSE(newcomer.expired());
            cache.erase(100);
            EXPECT_FALSE(cache.contains(100));
            EXPECT_FALSE(newcomer.expired()) << "the ring still holds the container in slot 0";
            EXPECT_TRUE(cache.contains(110));
        }

        TEST_F(CacheTest, DetachAllKeepsOnlyEntriesWithADetachFunction)
        {
            std::weak_ptr<TestContainer> with = create(1, true);
            std::weak_ptr<TestContainer> without = create(2, false);
            auto held_without = create(3, false);
            take();
            cache.detachAll();
            EXPECT_EQ(std::vector<std::string>{"detach 1"}, take());
            EXPECT_TRUE(cache.contains(1));
            EXPECT_FALSE(cache.contains(2));
            EXPECT_FALSE(cache.contains(3));
            EXPECT_TRUE(without.expired()) << "its slot was released";
            EXPECT_FALSE(with.expired());
            EXPECT_EQ(1u, ring.size());
        }

        // Cancel drops what was created or found inside the section, nothing else.
        TEST_F(CacheTest, CancelAtomicDropsEntriesOfTheSection)
        {
            auto before = create(1, true);
            auto found_inside = create(2, true);
            cache.beginAtomic();
            EXPECT_EQ((std::vector<std::string>{"commit 1", "commit 2", "create 1", "create 2"}), take());
            auto inside = create(3, true);
            EXPECT_EQ(found_inside, cache.findOrOpen<TestContainer>(true, 2, &log));
            auto opened_inside = cache.findOrOpen<TestContainer>(true, 4, &log);
            cache.detachAll();
            cache.cancelAtomic();
            EXPECT_TRUE(cache.contains(1));
            EXPECT_FALSE(cache.contains(2));
            EXPECT_FALSE(cache.contains(3));
            EXPECT_FALSE(cache.contains(4));
            EXPECT_EQ(1u, ring.size());

            // After the section nothing is remembered any more.
            cache.beginAtomic();
            create(5, true);
            cache.endAtomic();
            cache.cancelAtomic();
            EXPECT_TRUE(cache.contains(5));
        }

        TEST_F(CacheTest, EraseOfAnUnknownAddressDoesNothing)
        {
            auto kept = create(1);
            cache.erase(999);
            EXPECT_TRUE(cache.contains(1));
            EXPECT_EQ(1u, ring.size());
            cache.erase(1);
            EXPECT_FALSE(cache.contains(1));
            EXPECT_EQ(0u, ring.size());
        }

        TEST_F(CacheTest, AnAddressHoldsOneTypeOfContainer)
        {
            auto kept = create(7);
            EXPECT_EQ("VObjectCache: the object at 7 is of another type\n",
                      test::messageOf<InternalException>([&] { cache.findOrOpen<OtherContainer>(false, 7); }));
        }

    }
}
