// A counting allocator that also hands out unique allocations (with a running
// instance id), can be told to run out of room after a number of live
// allocations (for tests of what a failed allocation leaves behind) and can
// place its addresses above a given base.
#pragma once

#include "support/CountingAllocator.hpp"

#include <optional>

namespace vln::test
{

    class TestAllocator : public CountingAllocator
    {
    public:
        using CountingAllocator::CountingAllocator;
        using CountingAllocator::getAllocSize;
        using CountingAllocator::isAllocated;

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot = 0, bool aligned = false,
                                            std::uint8_t realm = 0, std::uint8_t locality = 0) override
        {
            if (m_live_limit && getLiveCount() >= *m_live_limit) {
                return std::nullopt;
            }
            const std::optional<AddressType> address = CountingAllocator::tryAlloc(size, slot, aligned, realm, locality);
            if (!address) {
                return std::nullopt;
            }
            return AddressType(*address + m_base);
        }

        void free(AddressType address) override { CountingAllocator::free(address - m_base); }
        std::size_t getAllocSize(AddressType address) override
        {
            return CountingAllocator::getAllocSize(address - m_base);
        }
        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) override
        {
            return CountingAllocator::isAllocated(address - m_base, size_of_result);
        }

        std::optional<UniqueAddress> tryAllocUnique(std::size_t size, std::uint32_t slot = 0, bool aligned = false,
                                                    std::uint8_t realm = 0, std::uint8_t locality = 0) override
        {
            const std::optional<AddressType> address = tryAlloc(size, slot, aligned, realm, locality);
            if (!address) {
                return std::nullopt;
            }
            m_instance_id = static_cast<std::uint16_t>((m_instance_id + 1) & UniqueAddress::instance_id_mask);
            return UniqueAddress(*address, m_instance_id);
        }

        // No allocation succeeds while this many are live (nullopt: no limit).
        void setLiveLimit(std::optional<std::size_t> limit) { m_live_limit = limit; }
        // Addresses handed out from now on are shifted up by `base` (a multiple of the page size).
        void setBase(std::uint64_t base) { m_base = base; }

    private:
        std::optional<std::size_t> m_live_limit;
        std::uint16_t m_instance_id = 0;
        std::uint64_t m_base = 0;
    };

    // An in-memory memspace over a DRAM prefix with a TestAllocator.
    struct TestSpace
    {
        std::shared_ptr<TestAllocator> m_allocator;
        Memspace m_memspace;

        explicit TestSpace(std::uint64_t page_size)
            : m_allocator(std::make_shared<TestAllocator>(page_size)),
              m_memspace(std::make_shared<DRAM_Prefix>(page_size), m_allocator)
        {
        }
    };

}
