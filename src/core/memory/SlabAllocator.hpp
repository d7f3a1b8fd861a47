// SlabAllocator: the Allocator of one slab, a fixed-size, page-aligned region
// of a prefix. User data grows upward from the slab's first byte (a
// CRDT_Allocator over 32-bit offsets); the allocator's own structures (the four
// CRDT trees and the per-page instance counters) live in pages handed out
// downward from the slab's end by a BitSpace; a 36-byte header at the very end
// says where everything is.
//
// Slab layout (offsets from the slab's first byte B; S slab size, P page size,
// A = P * ((P + 2083) div P + 32767 div P + 7) the admin size, 15 pages at 4096):
//   [0, S - A - 20P)        data area of the CRDT allocator (its area size)
//   [S - A - 20P, S - A)    reserve of 20 pages the admin pages may grow into
//   ... down to S - 2084    bit space pages: tree nodes, counter index and blocks
//   [S - 2084, S - 36)      the bit space's bitmap (VFixedBitset<16384>)
//   [S - 36, S)             o_slab_header
//
// Contract:
// - formatSlab lays out a new slab and returns its initial capacity (the data
//   area's size); it checks the sizes before it writes anything. The header is
//   written once and never changed.
// - The two regions watch each other through bound functions: the data area may
//   not grow into the 20 pages below the lowest admin page, and no admin page
//   may start below the highest data allocation.
// - The capacities are derived from values the slab manager supplies when it
//   opens the slab: the CRDT allocator only counts what happened since then.
// - Instance ids of unique allocations come from a u16 counter per page,
//   1 to 16383, never reused; 16383 marks an exhausted page.
// - commit and detach only drop mappings (and the CRDT stripe cache, which
//   points into mapped nodes): all state lives in the prefix's pages.
// - Not copyable or movable (the bound functions point back at the object).
//   No locks: the slab is used under the single writer of its prefix.
#pragma once

#include "core/collections/vector/LimitedVector.hpp"
#include "core/crdt/CRDT_Allocator.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/BitSpace.hpp"
#include "core/memory/Memspace.hpp"
#include "core/vspace/v_ptr.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vln
{

    class Prefix;

#pragma pack(push, 1)
    // The slab header, 36 bytes at S - 36 (offsets are relative to the slab's first byte):
    //   0 u32 1 (never read back)
    //   4 u32 initial capacity: the CRDT area size, S - A - 20P
    //   8 u32 offset of the allocs tree's head
    //  12 u32 offset of the blanks tree's head
    //  16 u32 offset of the aligned blanks tree's head
    //  20 u32 offset of the stripes tree's head
    //  24 u32 offset of the counter index page
    //  28 u64 0
    struct o_slab_header
    {
        std::uint32_t m_version = 1;
        std::uint32_t m_initial_capacity = 0;
        std::uint32_t m_allocs_offset = 0;
        std::uint32_t m_blanks_offset = 0;
        std::uint32_t m_aligned_blanks_offset = 0;
        std::uint32_t m_stripes_offset = 0;
        std::uint32_t m_counters_offset = 0;
        std::uint64_t m_reserved = 0;
    };
#pragma pack(pop)
    static_assert(sizeof(o_slab_header) == 36);

    class SlabAllocator : public Allocator
    {
    public:
        using SpaceT = BitSpace<16384>;
        using CounterVector = LimitedVector<unsigned short>;

        static constexpr std::uint32_t HEADER_SIZE = sizeof(o_slab_header);
        static constexpr std::uint32_t RESERVE_PAGES = 20;
        // Ids a page can give out; the counter's value once they are gone.
        static constexpr unsigned short INSTANCE_LIMIT = 0x3fff;
        // Counters reserved at format: one per page of the largest slab the admin area is sized for.
        static constexpr std::uint64_t RESERVED_COUNTERS = 16384;

        // Lays out a new slab at `address`; returns the initial capacity.
        static std::uint32_t formatSlab(std::shared_ptr<Prefix> prefix, AddressType address, std::uint32_t slab_size,
                                        std::uint64_t page_size);
        // A = P * ((P + 2083) div P + 32767 div P + 7).
        static std::uint64_t getAdminSize(std::uint64_t page_size);
        // The largest request a newly formatted slab serves.
        static std::uint64_t getLargestNewSlabAlloc(std::uint64_t slab_size, std::uint64_t page_size);

        // Opens a formatted slab. The capacities are what the slab manager knew of
        // the slab when it opened it; without them the capacity queries raise.
        SlabAllocator(std::shared_ptr<Prefix> prefix, AddressType address, std::uint32_t slab_size,
                      std::uint64_t page_size, std::optional<std::uint64_t> initial_remaining_capacity = std::nullopt,
                      std::optional<std::uint64_t> initial_lost_capacity = std::nullopt);
        ~SlabAllocator() override;

        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        // Slot, realm and locality are the slab manager's business, not the slab's.
        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                            std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        void free(AddressType address) override;
        std::size_t getAllocSize(AddressType address) override;
        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) override;
        void commit() override;
        void detach() override;
        void flush() override;
        void close() override;
        bool contains(AddressType address) const override;
        AllocRange getRange(std::uint32_t slot_num = 0) const override;

        // Initial remaining capacity + initial admin footprint - bytes allocated
        // since opening - admin footprint now; never below 0.
        std::uint64_t getRemainingCapacity() const;
        // Initial lost capacity + bytes the CRDT allocator has lost since opening.
        std::uint64_t getLostCapacity() const;
        std::uint32_t getSlabSize() const { return m_slab_size; }
        // Admin pages in use plus the bitmap's page remainder (and the reserve, when asked).
        std::uint64_t getAdminSpaceSize(bool with_reserve) const;
        // S - A - 10P: the largest request the data area could ever serve.
        std::uint64_t getMaxAllocSize() const;
        // The next instance id of the page holding `address`; false when the page has none left.
        bool nextInstanceId(AddressType address, std::uint16_t &instance_id);
        // True when nothing is allocated in the data area.
        bool empty() const;

        // An atomic section of the prefix: the pages it writes are dropped when it
        // is cancelled, and with them what it allocated. The counters behind the
        // capacities are kept at its start and given back by a cancel, which answers
        // false for a slab opened during the section (its starting figures may have
        // been read from what the section wrote).
        void beginAtomic();
        void endAtomic();
        bool cancelAtomic();

        AddressType getAddress() const { return m_address; }
        std::uint64_t getPageSize() const { return m_page_size; }
        const std::shared_ptr<Prefix> &getPrefixPtr() const { return m_prefix; }

    private:
        std::shared_ptr<Prefix> m_prefix;
        const AddressType m_address;
        const std::uint64_t m_page_size;
        const std::uint32_t m_page_shift;
        const std::uint32_t m_slab_size;
        Memspace m_internal_memspace;
        v_ptr<o_slab_header> m_header;
        SpaceT m_bit_space;
        CRDT_Allocator::AllocTreeT m_allocs;
        CRDT_Allocator::BlankTreeT m_blanks;
        CRDT_Allocator::AlignedBlankTreeT m_aligned_blanks;
        CRDT_Allocator::StripeTreeT m_stripes;
        CounterVector m_counters;
        CRDT_Allocator m_crdt;
        const std::optional<std::uint64_t> m_initial_remaining_capacity;
        const std::optional<std::uint64_t> m_initial_lost_capacity;
        std::uint64_t m_initial_admin_footprint = 0;
        // The CRDT allocator's allocated and lost sizes when the open atomic section began.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> m_atomic_counters;

        const o_slab_header &header() const;
        AddressType headerAddress() const { return m_address + m_slab_size - HEADER_SIZE; }
        // Offset of the lowest admin page in use.
        std::uint32_t getAdminLimit() const;
        // Bytes from the lowest admin page to the slab's end, plus the reserve.
        std::uint64_t getAdminFootprint() const;
        // The offset of an address inside the slab; BadAddressException outside it.
        std::uint32_t offsetOf(AddressType address) const;
        void dropMappings();
        void reopenHandles();
    };

}
