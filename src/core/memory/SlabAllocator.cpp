/*
 * Implements the allocator of one slab: formatSlab lays out the data area, the admin trees, the
 * counter vector and the header, and the constructor reopens them from the header's offsets. The
 * data area's CRDT_Allocator and the BitSpace holding the admin pages are tied by two bound
 * functions set in the constructor, so each region stops short of the other. Allocation, freeing
 * and lookups turn slab addresses into 32-bit offsets for the CRDT allocator. commit and detach
 * drop every mapping, pass the call to the bit space and the counters, and rebuild the handles
 * from their addresses; the atomic-section methods save the capacity counters and restore them on
 * cancel.
 */
#include "core/memory/SlabAllocator.hpp"

#include "core/memory/OneShotAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/utils.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"

#include <algorithm>
#include <limits>

namespace vln
{

    namespace
    {
        using Crdt = CRDT_Allocator;

        // Tree nodes are one page; the trees keep their node size in 16 bits.
        std::uint16_t nodeSizeOf(std::uint64_t page_size)
        {
            // The check runs before anything is written, so a page size above 65535 fails
            // formatSlab with the prefix untouched.
            if (page_size > std::numeric_limits<std::uint16_t>::max()) {
                THROWF(InternalException) << "Slab page size too large: " << page_size;
            }
            return static_cast<std::uint16_t>(page_size);
        }

        // The aligned-blank ordering is built from the page mask (P - 1) and the page size, e.g.
        // 4095 and 4096 for 4 KiB pages.
        Crdt::Blank::AlignedCompT alignedComp(std::uint64_t page_size)
        {
            return Crdt::Blank::AlignedCompT(static_cast<std::uint32_t>(page_size - 1),
                                             static_cast<std::uint32_t>(page_size));
        }

        // Callers pass addresses inside the slab, so the difference fits in 32 bits because the
        // slab size is itself a u32.
        std::uint32_t offsetIn(AddressType slab, AddressType address)
        {
            return static_cast<std::uint32_t>(std::uint64_t(address) - std::uint64_t(slab));
        }
    }

    // Worked at P = 4096: (6179 div 4096 = 1) + (32767 div 4096 = 7) + 7 = 15 pages, i.e. 61440
    // bytes.
    std::uint64_t SlabAllocator::getAdminSize(std::uint64_t page_size)
    {
        return page_size * ((page_size + 2083) / page_size + 32767 / page_size + 7);
    }

    std::uint64_t SlabAllocator::getLargestNewSlabAlloc(std::uint64_t slab_size, std::uint64_t page_size)
    {
        const std::uint64_t taken = getAdminSize(page_size) + RESERVE_PAGES * page_size;
        if (slab_size <= taken) {
            return 0;
        }
        // A new slab's capacity is one blank at a page boundary. A blank below four
        // pages is kept among the aligned blanks and serves a request of its whole
        // size; from a larger one a page-aligned request (any above a page) needs
        // its size plus a page less one byte.
        const std::uint64_t capacity = slab_size - taken;
        // Example with a 1 MiB slab at P = 4096: taken = 61440 + 81920 = 143360, so capacity =
        // 905216 (221 pages). That is at least 4 pages, so the result is 905216 - 4095 = 901121.
        return capacity < 4 * page_size ? capacity : capacity - page_size + 1;
    }

    std::uint32_t SlabAllocator::formatSlab(std::shared_ptr<Prefix> prefix, AddressType address,
                                            std::uint32_t slab_size, std::uint64_t page_size)
    {
        const std::uint64_t admin_size = getAdminSize(page_size);
        // Every size check comes before SpaceT::format, so a rejected slab leaves no partial
        // layout behind.
        if (slab_size <= admin_size + RESERVE_PAGES * page_size) {
            THROWF(InternalException) << "Slab size too small: " << slab_size;
        }
        if (slab_size % page_size != 0) {
            THROWF(InternalException) << "Slab size not multiple of page size: " << slab_size << " % " << page_size;
        }
        getPageShift(page_size);
        const std::uint16_t node_size = nodeSizeOf(page_size);
        // The result fits in u32 because slab_size is a u32 and the check above ensures that admin
        // plus reserve is smaller than it.
        const std::uint32_t capacity = static_cast<std::uint32_t>(slab_size - admin_size - RESERVE_PAGES * page_size);
        const AddressType header_address = address + slab_size - HEADER_SIZE;

        SpaceT::format(prefix, header_address, page_size, -1);
        o_slab_header header;
        header.m_initial_capacity = capacity;
        {
            // The tree and counter handles live only in this block: they are needed just to create
            // the structures and read back their head addresses for the header.
            SpaceT space(prefix, header_address, page_size, -1);
            Crdt::AllocTreeT allocs(new_instance, space, node_size);
            Crdt::BlankTreeT blanks(new_instance, space, node_size);
            Crdt::AlignedBlankTreeT aligned_blanks(new_instance, space, node_size, FlagSet<AccessOptions>{},
                                                   alignedComp(page_size));
            Crdt::StripeTreeT stripes(new_instance, space, node_size);
            CounterVector counters(space, page_size, INSTANCE_LIMIT);
            // Small pages address fewer counters than a slab has pages: reserve what fits.
            counters.reserve(std::min(RESERVED_COUNTERS, counters.getCapacity()));
            // The whole data area starts out as a single blank at offset 0 of length `capacity`,
            // which is the blank described by getLargestNewSlabAlloc.
            Crdt::addBlank(blanks, aligned_blanks, Crdt::Blank(capacity, 0), static_cast<std::uint32_t>(page_size));

            header.m_allocs_offset = offsetIn(address, allocs.getAddress());
            header.m_blanks_offset = offsetIn(address, blanks.getAddress());
            header.m_aligned_blanks_offset = offsetIn(address, aligned_blanks.getAddress());
            header.m_stripes_offset = offsetIn(address, stripes.getAddress());
            header.m_counters_offset = offsetIn(address, counters.getAddress());
        }

        // The header's memspace allocator is given only the header's address and size, so the
        // v_object created next lands at S - 36.
        OneShotAllocator header_allocator(header_address, HEADER_SIZE);
        Memspace header_space(prefix, &header_allocator);
        v_object<o_slab_header> handle(new_instance, header_space, FlagSet<AccessOptions>{}, header);
        return capacity;
    }

    // The members are built in declaration order: m_header is read (and its version checked)
    // before any tree is opened from the offsets it holds.
    SlabAllocator::SlabAllocator(std::shared_ptr<Prefix> prefix, AddressType address, std::uint32_t slab_size,
                                 std::uint64_t page_size, std::optional<std::uint64_t> initial_remaining_capacity,
                                 std::optional<std::uint64_t> initial_lost_capacity)
        : m_prefix(std::move(prefix)), m_address(address), m_page_size(page_size),
          m_page_shift(getPageShift(page_size)), m_slab_size(slab_size),
          m_internal_memspace(m_prefix, static_cast<Allocator *>(nullptr)),
          m_header(m_internal_memspace, headerAddress()), m_bit_space(m_prefix, headerAddress(), page_size, -1),
          m_allocs(m_bit_space, m_address + header().m_allocs_offset, nodeSizeOf(page_size)),
          m_blanks(m_bit_space, m_address + header().m_blanks_offset, nodeSizeOf(page_size)),
          m_aligned_blanks(m_bit_space, m_address + header().m_aligned_blanks_offset, nodeSizeOf(page_size),
                           alignedComp(page_size)),
          m_stripes(m_bit_space, m_address + header().m_stripes_offset, nodeSizeOf(page_size)),
          m_counters(m_bit_space, page_size, INSTANCE_LIMIT, m_address + header().m_counters_offset),
          m_crdt(m_allocs, m_blanks, m_aligned_blanks, m_stripes, header().m_initial_capacity,
                 static_cast<std::uint32_t>(page_size)),
          m_initial_remaining_capacity(initial_remaining_capacity), m_initial_lost_capacity(initial_lost_capacity)
    {
        // Kept so that getRemainingCapacity charges only the admin growth that happens after
        // opening.
        m_initial_admin_footprint = getAdminFootprint();
        const std::uint64_t reserve = RESERVE_PAGES * m_page_size;
        const std::uint64_t half_reserve = reserve / 2;
        // The data area stops 20 pages below the admin pages and retires partly
        // used stripes once it comes within 10.
        m_crdt.setBoundFunction([this, reserve, half_reserve]() {
            const std::uint64_t limit = getAdminLimit();
            const std::uint64_t low = limit > reserve ? limit - reserve : 0;
            const std::uint64_t middle = limit > half_reserve ? limit - half_reserve : 0;
            // Example: with the lowest admin page at offset L, the bounds are L - 20P, L - 10P and
            // L. The comparisons clamp each bound to 0 rather than wrapping when L is smaller than
            // the reserve.
            return Crdt::Bounds(static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(middle),
                                static_cast<std::uint32_t>(limit));
        });
        // No admin page may start below the end of the highest data allocation.
        m_bit_space.getBitsetAllocator().setBoundFunction(
            [this]() -> std::uint64_t { return m_address + m_crdt.getHighWaterMark(); });
    }

    SlabAllocator::~SlabAllocator()
    {
        // The bit space's allocator is shared and could outlive this object.
        m_bit_space.getBitsetAllocator().setBoundFunction(nullptr);
        // Cleared because the stripe cache points into mapped nodes of the trees, which are
        // destroyed along with this object.
        m_crdt.clearStripeCache();
    }

    const o_slab_header &SlabAllocator::header() const
    {
        const o_slab_header &result = m_header.fetch();
        // Zeros here mean nothing was ever formatted at this address.
        if (result.m_version != 1) {
            THROWF(InternalException) << "Invalid slab header at address: " << std::uint64_t(headerAddress());
        }
        return result;
    }

    std::uint32_t SlabAllocator::getAdminLimit() const
    {
        const auto &bits = m_bit_space.getBitsetAllocator();
        // The bitmap's base offset minus the admin pages in use: the pages grow downward from the
        // bitmap, so this is the lowest admin byte.
        return offsetIn(m_address, bits.getBase()) - static_cast<std::uint32_t>(bits.getSpan() * m_page_size);
    }

    std::uint64_t SlabAllocator::getAdminFootprint() const
    {
        return getAdminSpaceSize(true);
    }

    std::uint64_t SlabAllocator::getAdminSpaceSize(bool with_reserve) const
    {
        const auto &bits = m_bit_space.getBitsetAllocator();
        // The span pages plus everything from the bitmap's base to the slab's end, which covers
        // the bitmap and the 36-byte header.
        const std::uint64_t size = m_page_size * static_cast<std::uint64_t>(bits.getSpan()) +
                                   (m_address + m_slab_size - std::uint64_t(bits.getBase()));
        return with_reserve ? size + RESERVE_PAGES * m_page_size : size;
    }

    std::uint64_t SlabAllocator::getMaxAllocSize() const
    {
        // Using 17 in place of getAdminSize's 7 subtracts 10 more pages, giving S - A - 10P, the
        // middle bound the data area may reach.
        return m_slab_size - m_page_size * ((m_page_size + 2083) / m_page_size + 32767 / m_page_size + 17);
    }

    std::uint64_t SlabAllocator::getRemainingCapacity() const
    {
        if (!m_initial_remaining_capacity) {
            THROWF(InternalException)
                << "SlabAllocator::getRemainingCapacity() called on a slab without initial capacity";
        }
        // Signed arithmetic lets the result go below zero, and it is then clamped. Example:
        // initial 905216, 4096 bytes allocated and one admin page (4096) added since opening give
        // 896_024.
        const std::int64_t result = static_cast<std::int64_t>(*m_initial_remaining_capacity) +
                                    static_cast<std::int64_t>(m_initial_admin_footprint) -
                                    static_cast<std::int64_t>(m_crdt.getAllocatedSize()) -
                                    static_cast<std::int64_t>(getAdminFootprint());
        return result > 0 ? static_cast<std::uint64_t>(result) : 0;
    }

    std::uint64_t SlabAllocator::getLostCapacity() const
    {
        if (!m_initial_lost_capacity) {
            THROWF(InternalException)
                << "SlabAllocator::getLostCapacity() called on a slab without initial lost capacity";
        }
        return *m_initial_lost_capacity + m_crdt.getLostSize();
    }

    std::uint32_t SlabAllocator::offsetOf(AddressType address) const
    {
        // Outside the slab a 32-bit offset could alias a live allocation.
        if (!contains(address)) {
            THROWF(BadAddressException) << "Invalid address: " << std::uint64_t(address);
        }
        return offsetIn(m_address, address);
    }

    std::optional<AddressType> SlabAllocator::tryAlloc(std::size_t size, std::uint32_t, bool aligned, std::uint8_t,
                                                       std::uint8_t)
    {
        // Besides rejecting oversized requests, this keeps the u32 cast below from truncating,
        // because m_slab_size is a u32.
        if (size > m_slab_size) {
            return std::nullopt;
        }
        const std::optional<std::uint32_t> offset =
            m_crdt.tryAlloc(static_cast<std::uint32_t>(size), aligned || size > m_page_size);
        if (!offset) {
            return std::nullopt;
        }
        return AddressType(m_address + *offset);
    }

    void SlabAllocator::free(AddressType address) { m_crdt.free(offsetOf(address)); }

    std::size_t SlabAllocator::getAllocSize(AddressType address) { return m_crdt.getAllocSize(offsetOf(address)); }

    bool SlabAllocator::isAllocated(AddressType address, std::size_t *size_of_result)
    {
        // Unlike offsetOf, an address outside the slab answers false here instead of throwing.
        if (!contains(address)) {
            return false;
        }
        std::uint32_t size = 0;
        if (!m_crdt.isAllocated(offsetIn(m_address, address), &size)) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = size;
        }
        return true;
    }

    bool SlabAllocator::nextInstanceId(AddressType address, std::uint16_t &instance_id)
    {
        // Example: offset 0x5000 with 4 KiB pages (shift 12) gives page 5.
        const std::uint64_t page = offsetOf(address) >> m_page_shift;
        // Beyond what the counter vector can address (huge slabs of small pages) a
        // page has no ids to give.
        if (page >= m_counters.getCapacity()) {
            return false;
        }
        // Counters start at 0, so the first id handed out is 1; once a counter reaches
        // INSTANCE_LIMIT it stays there and the page gives no more ids.
        const unsigned short current = m_counters.get(page);
        if (current >= INSTANCE_LIMIT) {
            return false;
        }
        const unsigned short next = static_cast<unsigned short>(current + 1);
        m_counters.set(page, next);
        instance_id = next;
        return true;
    }

    bool SlabAllocator::empty() const { return m_allocs.empty(); }

    void SlabAllocator::dropMappings()
    {
        // The stripe cache points into mapped nodes of the allocs tree: it goes first.
        m_crdt.clearStripeCache();
        // The header and the four trees each release their mapping; the counter vector is handled
        // by its own commit or detach.
        m_header.detach();
        m_allocs.detach();
        m_blanks.detach();
        m_aligned_blanks.detach();
        m_stripes.detach();
    }

    void SlabAllocator::reopenHandles()
    {
        // Nobody commits the bit space's memspace, so its list of modified handles
        // would keep one entry per handle and cycle (and one hole per node ever
        // written). Fresh handles take their entries out; the compaction drops the holes.
        m_allocs = CRDT_Allocator::AllocTreeT(m_bit_space, m_allocs.getAddress(), nodeSizeOf(m_page_size));
        m_blanks = CRDT_Allocator::BlankTreeT(m_bit_space, m_blanks.getAddress(), nodeSizeOf(m_page_size));
        m_aligned_blanks = CRDT_Allocator::AlignedBlankTreeT(m_bit_space, m_aligned_blanks.getAddress(),
                                                             nodeSizeOf(m_page_size), alignedComp(m_page_size));
        m_stripes = CRDT_Allocator::StripeTreeT(m_bit_space, m_stripes.getAddress(), nodeSizeOf(m_page_size));
        m_counters = CounterVector(m_bit_space, m_page_size, INSTANCE_LIMIT, m_counters.getAddress());
        // Called only to drain the list of modified handles; its result is not used.
        m_bit_space.getModified();
    }

    void SlabAllocator::commit()
    {
        // The mappings are dropped before the bit space allocator and the counters commit, and the
        // handles are rebuilt afterwards.
        dropMappings();
        m_bit_space.getBitsetAllocator().commit();
        m_counters.commit();
        reopenHandles();
    }

    void SlabAllocator::detach()
    {
        // Same order as commit, but the bit space and counters are detached instead of committed.
        dropMappings();
        m_bit_space.getBitsetAllocator().detach();
        m_counters.detach();
        reopenHandles();
        // The trees may be about to change under it (a cancelled section's pages are
        // dropped right after): the high-water mark is read again at its next use.
        m_crdt.forgetHighWaterMark();
    }

    void SlabAllocator::beginAtomic()
    {
        // emplace replaces any figures already saved, so a second beginAtomic without an end keeps
        // only the later start.
        m_atomic_counters.emplace(m_crdt.getAllocatedSize(), m_crdt.getLostSize());
    }

    void SlabAllocator::endAtomic() { m_atomic_counters.reset(); }

    bool SlabAllocator::cancelAtomic()
    {
        const bool known = m_atomic_counters.has_value();
        // With no saved figures the CRDT counters are reset to 0 and 0, and the result is false.
        const auto [allocated, lost] = m_atomic_counters.value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
        m_crdt.restoreCounters(allocated, lost);
        m_atomic_counters.reset();
        return known;
    }

    // Nothing is buffered here, since all state lives in the prefix's pages.
    void SlabAllocator::flush() {}

    void SlabAllocator::close() {}

    bool SlabAllocator::contains(AddressType address) const
    {
        // A half-open range [B, B + S), so the slab's end address itself is outside.
        return std::uint64_t(address) >= m_address && std::uint64_t(address) < m_address + m_slab_size;
    }

    AllocRange SlabAllocator::getRange(std::uint32_t) const
    {
        // The slot number is ignored: a slab has one range.
        return AllocRange{m_address, AddressType(m_address + m_slab_size)};
    }

}
