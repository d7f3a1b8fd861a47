// AlgoAllocator: hands out the addresses of a computed pool in index order.
//
// Contract:
// - Allocation k (from 0) returns address_of(k); every allocation is one unit of
//   the allocation size, whatever size was asked. index_of must invert address_of
//   on multiples of the allocation size; the owner supplies both.
// - Only the index counter is kept, in memory: an address is allocated when its
//   index lies below the next index. Freeing the most recent allocation takes it
//   back (it is the next one handed out again); freeing an older one changes
//   nothing, so its unit is not reused until the counter falls back past it.
// - A free of an address that is not a multiple of the allocation size is ignored.
//   A free, or a size query, of an address whose index was never handed out
//   raises BadAddressException.
// - After reopening, the owner restores the counter with setNextFrom.
// - The 2^32 - 1 indexes below 0xFFFFFFFF are the whole pool: once the counter
//   reaches 0xFFFFFFFF tryAlloc refuses, since the counter cannot pass it without
//   wrapping back over addresses in use.
// - No locks: the owner serialises all calls.
#pragma once

#include "core/memory/Allocator.hpp"

#include <cstdint>
#include <functional>

namespace vln
{

    class AlgoAllocator : public Allocator
    {
    public:
        using AddressFunction = std::function<AddressType(std::uint32_t)>;
        using IndexFunction = std::function<std::uint32_t(AddressType)>;

        AlgoAllocator(AddressFunction address_of, IndexFunction index_of, std::uint64_t alloc_size);

        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        // Makes every index up to that of the unit holding the address count as allocated.
        void setNextFrom(AddressType address);
        std::uint32_t getNextIndex() const { return m_next_index; }
        std::uint64_t getAllocUnit() const { return m_alloc_size; }

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                            std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        void free(AddressType address) override;
        // The bytes from the address to the end of its unit.
        std::size_t getAllocSize(AddressType address) override;
        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) override;
        void commit() override;
        void detach() override;
        void flush() override;
        void close() override;

    private:
        static constexpr std::uint32_t INDEX_LIMIT = 0xFFFFFFFFu;

        AddressFunction m_address_of;
        IndexFunction m_index_of;
        const std::uint64_t m_alloc_size;
        std::uint32_t m_next_index = 0;
    };

}
