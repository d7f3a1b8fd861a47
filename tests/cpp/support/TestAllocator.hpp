// A counting allocator that also hands out unique allocations (with a running
// instance id) and can be told to run out of room after a number of live
// allocations, for tests of what a failed allocation leaves behind.
#pragma once

#include "support/CountingAllocator.hpp"

#include <optional>

namespace vln::test
{

    class TestAllocator : public CountingAllocator
    {
    public:
        using CountingAllocator::CountingAllocator;

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot = 0, bool aligned = false,
                                            std::uint8_t realm = 0, std::uint8_t locality = 0) override
        {
            if (m_live_limit && getLiveCount() >= *m_live_limit) {
                return std::nullopt;
            }
            return CountingAllocator::tryAlloc(size, slot, aligned, realm, locality);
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

    private:
        std::optional<std::size_t> m_live_limit;
        std::uint16_t m_instance_id = 0;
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
