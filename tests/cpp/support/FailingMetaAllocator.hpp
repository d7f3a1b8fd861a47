// A meta allocator that can be told to fail one allocation a given number of
// allocations from now, and that counts what it holds live, for tests of what
// a failed change leaves behind in a real fixture (where a limit on the live
// count cannot reach a step that allocates right after freeing).
#pragma once

#include "core/memory/MetaAllocator.hpp"

#include <cstdint>
#include <optional>

namespace vln::test
{

    class FailingMetaAllocator : public MetaAllocator
    {
    public:
        using MetaAllocator::MetaAllocator;

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                            std::uint8_t realm_id = 0, std::uint8_t locality = 0) override
        {
            if (failsNow()) {
                return std::nullopt;
            }
            auto result = MetaAllocator::tryAlloc(size, slot_num, aligned, realm_id, locality);
            m_live += result ? 1 : 0;
            return result;
        }

        std::optional<UniqueAddress> tryAllocUnique(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                                    std::uint8_t realm_id = 0, std::uint8_t locality = 0) override
        {
            if (failsNow()) {
                return std::nullopt;
            }
            auto result = MetaAllocator::tryAllocUnique(size, slot_num, aligned, realm_id, locality);
            m_live += result ? 1 : 0;
            return result;
        }

        void free(AddressType address) override
        {
            --m_live;
            MetaAllocator::free(address);
        }

        // The allocation `n` allocations from now (0: the next one) fails, once;
        // nullopt: none fails.
        void failAt(std::optional<std::uint64_t> n) { m_countdown = n; }
        bool failurePending() const { return m_countdown.has_value(); }
        // Allocations minus frees since the allocator was made.
        std::int64_t getLive() const { return m_live; }

    private:
        std::optional<std::uint64_t> m_countdown;
        std::int64_t m_live = 0;

        bool failsNow()
        {
            if (!m_countdown) {
                return false;
            }
            if (*m_countdown == 0) {
                m_countdown.reset();
                return true;
            }
            --*m_countdown;
            return false;
        }
    };

}
