/*
 * Exercises the base Allocator's default behaviour through two small subclasses: a bump allocator
 * that overrides only allocation, free and the size queries, and a subclass that adds unique
 * allocation on top of it. The tests check several things. The default range covers slot 0 only
 * and has no end. The realm-taking overloads answer as the realm-less ones. Unique allocation is
 * refused when not overridden. A failed try surfaces as an out-of-memory exception naming the
 * calling base method. UniqueAddress packs an address with a 14-bit instance id.
 */
#include "core/memory/Allocator.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vln
{
    namespace
    {
        // A bump allocator over [0x1000, 0x1000 + capacity) that keeps every optional slot at the base behaviour.
        class BumpAllocator : public Allocator
        {
        public:
            // m_end is the first address past the capacity; with capacity 64 the usable addresses
            // are 0x1000 through 0x103F.
            explicit BumpAllocator(std::uint64_t capacity) : m_end(0x1000 + capacity) {}

            using Allocator::getAllocSize;
            using Allocator::isAllocated;

            // Slot, alignment, realm and locality are ignored; the cursor only advances by size.
            // With capacity 100, a first alloc(60) returns 0x1000 and moves m_next to 0x103C; a
            // second needs 0x1078, past m_end 0x1064, so it returns nullopt.
            std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t, bool, std::uint8_t,
                                                std::uint8_t) override
            {
                // A request ending exactly at m_end still fits.
                if (m_next + size > m_end) {
                    return std::nullopt;
                }
                const std::uint64_t address = m_next;
                m_next += size;
                // Sizes are keyed by start address, so only exact starts are found; an interior
                // address such as a + 1 is not.
                m_sizes[address] = size;
                return AddressType(address);
            }
            // Free only forgets the size; the cursor never moves back, so freed space is never
            // handed out again.
            void free(AddressType address) override { m_sizes.erase(address); }
            // map::at throws std::out_of_range for an address that was never recorded.
            std::size_t getAllocSize(AddressType address) override { return m_sizes.at(address); }
            bool isAllocated(AddressType address, std::size_t *size_of_result) override
            {
                auto it = m_sizes.find(address);
                if (it == m_sizes.end()) {
                    return false;
                }
                // size_of_result may be null and is written only when the address is found.
                if (size_of_result) {
                    *size_of_result = it->second;
                }
                return true;
            }

            // Public so a test can see that no allocation was recorded after a refused request.
            std::map<std::uint64_t, std::size_t> m_sizes;

        private:
            std::uint64_t m_next = 0x1000;
            const std::uint64_t m_end;
        };

        // Supports unique allocation but runs out after a fixed number of them.
        class UniqueAllocator : public BumpAllocator
        {
        public:
            using BumpAllocator::BumpAllocator;
            // Reuses the bump allocation and tags it with a fixed instance id of 7; a nullopt from
            // tryAlloc is passed through, leaving the base to raise out of memory.
            std::optional<UniqueAddress> tryAllocUnique(std::size_t size, std::uint32_t slot_num, bool aligned,
                                                        std::uint8_t realm_id, std::uint8_t locality) override
            {
                auto address = tryAlloc(size, slot_num, aligned, realm_id, locality);
                if (!address) {
                    return std::nullopt;
                }
                return UniqueAddress(*address, 7);
            }
        };

        TEST(AllocatorTest, DefaultRangeIsUnboundedAndHasOnlySlotZero)
        {
            BumpAllocator allocator(64);
            const AllocRange range = allocator.getRange(0);
            EXPECT_EQ(0u, range.m_begin);
            EXPECT_FALSE(range.m_end.has_value());
            // Expected to be contained although it lies far past this allocator's capacity, since
            // the range has no end.
            EXPECT_TRUE(allocator.contains(0xFFFFFFFFull));
            try {
                // Any slot but 0 is expected to throw; the message ends in a newline and names the
                // base method.
                allocator.getRange(1);
                FAIL() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_EQ("Invalid / unsupported slot number\n", e.getMessage());
                EXPECT_EQ("vln::Allocator::getRange", e.getFunction());
            }
        }

        TEST(AllocatorTest, RealmFormsAnswerAsTheRealmLessOnes)
        {
            BumpAllocator allocator(1024);
            const AddressType a = allocator.alloc(24);
            const AddressType b = allocator.alloc(100);
            // Realms from 0 up to 255 are tried, including ones never used for allocation, to show
            // the realm argument does not change any answer.
            for (std::uint8_t realm : {0, 1, 7, 255}) {
                SCOPED_TRACE(int(realm));
                for (AddressType address : {a, b}) {
                    std::size_t with_realm = 0, without = 0;
                    EXPECT_EQ(allocator.getAllocSize(address), allocator.getAllocSize(address, realm));
                    EXPECT_TRUE(allocator.isAllocated(address, realm, &with_realm));
                    EXPECT_TRUE(allocator.isAllocated(address, &without));
                    EXPECT_EQ(without, with_realm);
                }
                // a + 1 lies inside a's block but is not a start address, so it reads as not
                // allocated for every realm.
                EXPECT_FALSE(allocator.isAllocated(AddressType(a + 1), realm, nullptr));
            }
        }

        TEST(AllocatorTest, UniqueAllocationIsRefusedWithTheAllocatorsName)
        {
            BumpAllocator allocator(1024);
            try {
                // BumpAllocator does not override tryAllocUnique, so the base version is reached
                // and throws.
                allocator.allocUnique(16);
                FAIL() << "no exception";
            } catch (const InternalException &e) {
                // A find result of 0 means the message begins with this text; the class name need
                // only appear somewhere in it.
                EXPECT_EQ(0u, e.getMessage().find("Allocator: unique allocation not supported by: "));
                EXPECT_NE(std::string::npos, e.getMessage().find("BumpAllocator"));
                EXPECT_EQ("vln::Allocator::tryAllocUnique", e.getFunction());
            }
            // The refusal comes before any underlying allocation, so no size was recorded.
            EXPECT_TRUE(allocator.m_sizes.empty());
        }

        // What a failed try leaves behind is the allocator's own affair (a slab's is
        // tested with the slab): here only the error raised in its place.
        TEST(AllocatorTest, FailedTryBecomesOutOfMemory)
        {
            struct Case
            {
                const char *function;
                bool unique;
            };
            for (const Case c : {Case{"vln::Allocator::alloc", false}, Case{"vln::Allocator::allocUnique", true}}) {
                SCOPED_TRACE(c.function);
                UniqueAllocator allocator(100);
                // Uses 60 of the 100 bytes, leaving 40, so the next 60-byte request fails inside
                // the try method.
                c.unique ? allocator.allocUnique(60).getAddress() : allocator.alloc(60);
                try {
                    c.unique ? allocator.allocUnique(60).getAddress() : allocator.alloc(60);
                    ADD_FAILURE() << "no exception";
                } catch (const InternalException &e) {
                    EXPECT_EQ("Allocator: out of memory\n", e.getMessage());
                    EXPECT_EQ(c.function, e.getFunction());
                    // The recorded file is the allocator's source, not this one, so the throw is
                    // raised in the base implementation.
                    EXPECT_EQ("core/memory/Allocator.cpp", e.getFile());
                }
            }
        }

        TEST(AllocatorTest, UniqueAddressCarriesTheInstanceIdInItsLow14Bits)
        {
            const UniqueAddress unique(AddressType(0x5000), 1);
            // The address is shifted left 14 bits and the id fills the low bits: 0x5000 << 14 is
            // 0x14000000, and OR 1 gives 0x14000001.
            EXPECT_EQ((std::uint64_t(0x5000) << 14) | 1, unique.getValue());
            EXPECT_EQ(0x5000u, unique.getAddress());
            EXPECT_EQ(1u, unique.getInstanceId());
            // The largest address and the largest 14-bit id, 0x3FFF, both round-trip, so neither
            // field spills into the other.
            const UniqueAddress top(AddressType(UniqueAddress::max_address), 0x3FFF);
            EXPECT_EQ(UniqueAddress::max_address, top.getAddress());
            EXPECT_EQ(0x3FFFu, top.getInstanceId());
        }
    }
}
