// OneShotAllocator: hands out one fixed address, once.
//
// Contract:
// - tryAlloc succeeds only for exactly the configured size and only while the
//   address is not allocated; it returns the configured address. This lets an
//   object be created at a predetermined place (a header at address 0, the
//   header at the end of a slab) through the ordinary creation path.
// - free gives the address back, after which it can be allocated again. Any
//   other address, or the address while not allocated, raises BadAddressException;
//   so does a size query of anything but the allocated address.
// - No locks: the owner serialises all calls.
#pragma once

#include "core/memory/Allocator.hpp"

#include <cstdint>

namespace vln
{

    class OneShotAllocator : public Allocator
    {
    public:
        OneShotAllocator(std::uint64_t address, std::uint64_t size);

        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                            std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        void free(AddressType address) override;
        std::size_t getAllocSize(AddressType address) override;
        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) override;
        void commit() override;
        void detach() override;
        void flush() override;
        void close() override;

    private:
        const std::uint64_t m_address;
        const std::uint64_t m_size;
        bool m_allocated = false;

        bool holds(AddressType address) const { return m_allocated && std::uint64_t(address) == m_address; }
    };

}
