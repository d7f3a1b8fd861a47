// Allocator: the one interface behind which every allocator of a memspace stands.
//
// Contract:
// - Addresses are byte offsets in the memspace; 0 is null and never handed out.
//   The "try" operations report lack of space as an empty optional, never as 0;
//   alloc / allocUnique turn that into InternalException "Allocator: out of memory"
//   and change nothing beyond what the failed "try" did.
// - A UniqueAddress is (address << 14) | instance id (see Address.hpp); only
//   allocators that keep instance ids support allocUnique.
// - The realm forms of getAllocSize / isAllocated ignore the realm unless an
//   allocator has realms.
// - No locks: calls on one allocator are serialised by its owner.
#pragma once

#include "core/memory/Address.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vln
{

    // [begin, end); no end means no upper bound.
    struct AllocRange
    {
        AddressType m_begin;
        std::optional<AddressType> m_end;
    };

    class Allocator
    {
    public:
        Allocator() = default;
        Allocator(const Allocator &) = delete;
        Allocator &operator=(const Allocator &) = delete;
        // Virtual so that an owner may release any allocator through this interface.
        virtual ~Allocator();

        // slot_num picks a sub-allocator (0 = general); aligned asks for a page
        // boundary; realm_id and locality pick a realm and one of its active slabs.
        virtual std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                                    std::uint8_t realm_id = 0, std::uint8_t locality = 0) = 0;
        virtual std::optional<UniqueAddress> tryAllocUnique(std::size_t size, std::uint32_t slot_num = 0,
                                                            bool aligned = false, std::uint8_t realm_id = 0,
                                                            std::uint8_t locality = 0);
        virtual void free(AddressType address) = 0;

        virtual std::size_t getAllocSize(AddressType address, std::uint8_t realm_id);
        virtual std::size_t getAllocSize(AddressType address) = 0;
        // When true and size_of_result is given, the allocation's size is stored there.
        virtual bool isAllocated(AddressType address, std::uint8_t realm_id, std::size_t *size_of_result);
        virtual bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) = 0;

        // Makes the in-memory bookkeeping durable in the prefix, before the prefix commits.
        virtual void commit();
        // Drops every cached mapping of persistent allocator state.
        virtual void detach();
        // Carries out deferred frees.
        virtual void flush();
        virtual bool contains(AddressType address) const;
        virtual AllocRange getRange(std::uint32_t slot_num = 0) const;
        // Releases caches and references before destruction.
        virtual void close();

        AddressType alloc(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false, std::uint8_t realm_id = 0,
                          std::uint8_t locality = 0);
        UniqueAddress allocUnique(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                  std::uint8_t realm_id = 0, std::uint8_t locality = 0);
    };

}
