// MetaAllocator: the allocator at the top of a prefix. It lays the address
// space out as repeating groups of four meta pages followed by N equal slabs,
// keeps a 46-byte header at address 0, and splits the slabs into two realms
// (even and odd slab ids), each served by its own SlabManager over its own pair
// of slab trees kept in the meta pages.
//
// Geometry (P page size, S slab size from the header; unsigned 64-bit unless said):
//   base = 46 rounded up to a multiple of P
//   k = integer part of P * 0.25 / 12.0 (in double), k' = k - 8 when k >= 8
//   N = min(k', (0xFFFFFFFF - 4P) div S - 1) slabs per group, G = 4P + N * S
//   meta page i at base + (i div 4) G + (i mod 4) P
//   slab s at base + 4P + (s div N) G + (s mod N) S; realm of slab s = s & 1
//
// Contract:
// - Every request goes to the manager of the realm it names or the address
//   belongs to; a realm id of 2 or more is an out-of-range error.
// - New meta pages are taken after the highest one in use at open (pages freed
//   below it are not reused); the trees grow one meta page per node.
// - commit runs the pending deferred frees (unless an atomic operation is open),
//   writes back every manager and then drops the trees' mappings.
// - formatPrefix writes through the prefix only; the caller commits.
// - Not copyable or movable (the managers point at the trees and the memspace).
//   No locks: the owner serialises all use, also of a shared recycler.
#pragma once

#include "core/memory/AlgoAllocator.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/SlabManager.hpp"
#include "core/memory/SlabTrees.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace vln
{

    class Prefix;
    class SlabRecycler;

#pragma pack(push, 1)
    // A realm's entry in the meta header, 18 bytes:
    //   0 u16 reserved, 0
    //   2 u64 address of the head of the slab-definition tree
    //  10 u64 address of the head of the capacity tree
    struct o_realm_entry
    {
        std::uint16_t m_reserved = 0;
        std::uint64_t m_slab_defs = 0;
        std::uint64_t m_capacities = 0;
    };

    // The meta header, 46 bytes at address 0:
    //   0 u16 reserved, 0
    //   2 u32 page size P
    //   6 u32 slab size S
    //  10 18  realm 0 entry
    //  28 18  realm 1 entry
    struct o_meta_header
    {
        std::uint16_t m_reserved = 0;
        std::uint32_t m_page_size = 0;
        std::uint32_t m_slab_size = 0;
        o_realm_entry m_realms[2];
    };
#pragma pack(pop)
    static_assert(sizeof(o_realm_entry) == 18 && sizeof(o_meta_header) == 46);

    class MetaAllocator : public Allocator
    {
    public:
        static constexpr std::uint64_t META_OFFSET = sizeof(o_meta_header);
        using AddressFunction = std::function<AddressType(std::uint32_t)>;
        using IndexFunction = std::function<std::uint32_t(AddressType)>;

        MetaAllocator(std::shared_ptr<Prefix> prefix, SlabRecycler *recycler, bool deferred_free);
        ~MetaAllocator() override;

        // Lays out a new, empty prefix (nothing committed).
        static void formatPrefix(std::shared_ptr<Prefix> prefix, std::uint64_t page_size, std::uint64_t slab_size);

        // Meta page index -> address, and back (InternalException off a page boundary).
        static AddressFunction getAddressPool(std::uint64_t meta_offset, std::uint64_t page_size,
                                              std::uint64_t slab_size);
        static IndexFunction getReverseAddressPool(std::uint64_t meta_offset, std::uint64_t page_size,
                                                   std::uint64_t slab_size);
        // Slab id -> address, and address -> slab id (meaningful inside slabs only).
        static AddressFunction getSlabAddressFunction(std::uint64_t meta_offset, std::uint64_t page_size,
                                                      std::uint64_t slab_size);
        static IndexFunction getSlabIdFunction(std::uint64_t meta_offset, std::uint64_t page_size,
                                               std::uint64_t slab_size);
        // N, the slabs per group.
        static std::uint64_t getSlabsPerGroup(std::uint64_t page_size, std::uint64_t slab_size);

        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                            std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        std::optional<UniqueAddress> tryAllocUnique(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                                    std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        void free(AddressType address) override;
        std::size_t getAllocSize(AddressType address, std::uint8_t realm_id) override;
        std::size_t getAllocSize(AddressType address) override;
        bool isAllocated(AddressType address, std::uint8_t realm_id, std::size_t *size_of_result) override;
        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) override;
        void commit() override;
        void detach() override;
        void flush() override;
        void close() override;

        void beginAtomic();
        void endAtomic();
        void cancelAtomic();

        AddressType getFirstAddress() const;
        std::shared_ptr<SlabAllocator> reserveNewSlab(std::uint8_t realm_id);
        std::shared_ptr<SlabAllocator> openReservedSlab(AddressType address);
        void forAllSlabs(const SlabManager::SlabCallback &callback);
        std::size_t getDeferredFreeCount() const;
        SlabRecycler *getSlabRecycler() const { return m_recycler; }

        const o_meta_header &getHeader() const { return m_header; }
        // The largest single allocation this prefix can always serve (in a new slab).
        std::uint64_t getLargestAlloc() const;
        SlabManager &getManager(std::uint8_t realm_id) { return *m_realms.at(realm_id)->m_manager; }

    private:
        struct Realm
        {
            SlabDefTree m_slab_defs;
            CapacityTree m_capacities;
            std::unique_ptr<SlabManager> m_manager;

            Realm(Memspace &memspace, const o_realm_entry &entry, std::uint16_t node_size);
        };

        std::shared_ptr<Prefix> m_prefix;
        const o_meta_header m_header;
        AlgoAllocator m_meta_allocator;
        Memspace m_meta_memspace;
        std::array<std::unique_ptr<Realm>, 2> m_realms;
        SlabRecycler *const m_recycler;
        IndexFunction m_slab_id;
        bool m_atomic = false;

        static o_meta_header readHeader(const std::shared_ptr<Prefix> &prefix);
        SlabManager &managerOf(std::uint32_t slab_id) { return *m_realms[slab_id & 1]->m_manager; }
    };

}
