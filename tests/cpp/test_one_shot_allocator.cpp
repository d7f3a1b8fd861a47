#include "core/dram/DRAMSpace.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/OneShotAllocator.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vln
{
    namespace
    {
        void expectBadAddress(const std::function<void()> &call, std::uint64_t address)
        {
            try {
                call();
                ADD_FAILURE() << "no exception for " << address;
            } catch (const BadAddressException &e) {
                EXPECT_EQ("OneShotAllocator invalid address: " + std::to_string(address) + "\n", e.getMessage());
            }
        }

        TEST(OneShotAllocatorTest, HandsOutItsAddressOnceForExactlyItsSize)
        {
            OneShotAllocator allocator(1000, 36);
            // Other sizes are refused whether or not the address is free.
            for (std::size_t size : {0u, 35u, 40u, 4096u}) {
                EXPECT_FALSE(allocator.tryAlloc(size).has_value()) << size;
            }
            // Slot, alignment, realm and locality do not matter.
            EXPECT_EQ(1000u, allocator.tryAlloc(36, 2, true, 1, 1));
            EXPECT_FALSE(allocator.tryAlloc(36).has_value());
            EXPECT_THROW(allocator.alloc(36), InternalException);

            allocator.free(1000);
            EXPECT_FALSE(allocator.isAllocated(1000));
            EXPECT_EQ(1000u, allocator.alloc(36));
            EXPECT_TRUE(allocator.isAllocated(1000));
        }

        TEST(OneShotAllocatorTest, OnlyTheAllocatedAddressIsKnown)
        {
            OneShotAllocator allocator(1000, 36);
            // Nothing is allocated yet: even the configured address is invalid.
            expectBadAddress([&] { allocator.free(1000); }, 1000);
            expectBadAddress([&] { allocator.getAllocSize(1000); }, 1000);
            EXPECT_FALSE(allocator.isAllocated(1000));

            allocator.alloc(36);
            std::size_t size = 0;
            EXPECT_TRUE(allocator.isAllocated(1000, &size));
            EXPECT_EQ(36u, size);
            EXPECT_EQ(36u, allocator.getAllocSize(1000));
            EXPECT_EQ(36u, allocator.getAllocSize(1000, 1));
            EXPECT_TRUE(allocator.isAllocated(1000, 1, nullptr));
            // Addresses inside or around the record are not allocations of their own.
            for (std::uint64_t other : {0ull, 999ull, 1001ull, 1035ull, 1036ull}) {
                SCOPED_TRACE(other);
                size = 7;
                EXPECT_FALSE(allocator.isAllocated(other, &size));
                EXPECT_EQ(7u, size);
                expectBadAddress([&] { allocator.getAllocSize(other); }, other);
                expectBadAddress([&] { allocator.free(other); }, other);
            }
            // A refused free leaves the allocation in place; a second free of it is refused.
            EXPECT_TRUE(allocator.isAllocated(1000));
            allocator.free(1000);
            expectBadAddress([&] { allocator.free(1000); }, 1000);
        }

        struct o_header
        {
            std::uint16_t m_reserved = 0;
            std::uint32_t m_page_size;
            std::uint32_t m_slab_size;

            o_header(std::uint32_t page_size, std::uint32_t slab_size) : m_page_size(page_size), m_slab_size(slab_size)
            {
            }
        };

        // The way a header is written at a predetermined place: the ordinary creation
        // path through a memspace whose allocator can only give that place.
        TEST(OneShotAllocatorTest, CreatesAnObjectAtThePredeterminedAddress)
        {
            const DRAM_Pair pair = DRAMSpace::makePair(4096);
            constexpr std::uint64_t AT = 4096 * 3 - sizeof(o_header);
            {
                Memspace writer(pair.m_prefix, std::make_shared<OneShotAllocator>(AT, sizeof(o_header)));
                v_object<o_header> header(new_instance, writer, {}, 4096u, 0x100000u);
                EXPECT_EQ(AT, header.getAddress());
                // The place is taken: a second header cannot be made there.
                EXPECT_THROW((v_object<o_header>(new_instance, writer, {}, 1u, 1u)), InternalException);
            }
            Memspace reader(pair.m_prefix, std::make_shared<OneShotAllocator>(AT, sizeof(o_header)));
            const v_object<o_header> opened(reader, AddressType(AT));
            EXPECT_EQ(4096u, opened->m_page_size);
            EXPECT_EQ(0x100000u, opened->m_slab_size);
        }
    }
}
