/*
 * Lays out the meta area of a prefix and routes allocations to the slab managers of its two
 * realms. From the first page boundary at or after META_OFFSET the area is a run of equal groups,
 * each four meta pages followed by a fixed number of slabs; four function factories map pool
 * indices and slab ids to addresses and back by that layout. formatPrefix writes a header at
 * address 0 and creates each realm's two empty trees in meta pages; the constructor reads that
 * header, opens the trees and gives each realm a SlabManager. Address-based calls first turn the
 * address into a slab id and pass it to the manager owning that slab.
 */
#include "core/memory/MetaAllocator.hpp"

#include "core/memory/OneShotAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_ptr.hpp"

#include <algorithm>

namespace vln
{

    namespace
    {
        // Shared by the factories; each lambda captures its own copy of the derived sizes.
        struct Geometry
        {
            std::uint64_t m_base;
            std::uint64_t m_page_size;
            std::uint64_t m_slab_size;
            std::uint64_t m_slabs_per_group;
            std::uint64_t m_group_size;

            Geometry(std::uint64_t meta_offset, std::uint64_t page_size, std::uint64_t slab_size)
                : m_page_size(page_size), m_slab_size(slab_size)
            {
                if (page_size == 0 || slab_size == 0) {
                    THROWF(InternalException) << "Invalid meta geometry: page size " << page_size << ", slab size "
                                              << slab_size;
                }
                // Rounds the start up to a page boundary: offset 100 with 4096-byte pages gives
                // 4096, offset 8192 stays 8192.
                m_base = (meta_offset + page_size - 1) / page_size * page_size;
                m_slabs_per_group = MetaAllocator::getSlabsPerGroup(page_size, slab_size);
                // A group without slabs would make every slab computation divide by zero.
                if (m_slabs_per_group == 0) {
                    THROWF(InternalException) << "Invalid meta geometry: page size " << page_size << ", slab size "
                                              << slab_size;
                }
                // Example: 4096-byte pages and 1 MiB slabs give 77 slabs per group and a group of
                // 16384 + 77 × 1048576 = 80756736 bytes.
                m_group_size = 4 * page_size + m_slabs_per_group * slab_size;
            }
        };
    }

    std::uint64_t MetaAllocator::getSlabsPerGroup(std::uint64_t page_size, std::uint64_t slab_size)
    {
        // With 4096-byte pages, 4096 × 0.25 / 12 truncates to 85 and subtracting 8 gives 77; a k
        // below 8 is used unchanged.
        const auto k = static_cast<std::uint64_t>(static_cast<double>(page_size) * 0.25 / 12.0);
        const std::uint64_t k1 = k >= 8 ? k - 8 : k;
        // Unsigned as it stands: a slab too large for one group wraps and leaves k' in charge.
        const std::uint64_t limit = (0xFFFFFFFFull - 4 * page_size) / slab_size - 1;
        // The second bound keeps four pages plus all slabs of a group within 2^32 − 1 bytes: 1 MiB
        // slabs with 4096-byte pages allow 4094, so 77 wins.
        return std::min(k1, limit);
    }

    MetaAllocator::AddressFunction MetaAllocator::getAddressPool(std::uint64_t meta_offset, std::uint64_t page_size,
                                                                 std::uint64_t slab_size)
    {
        const Geometry g(meta_offset, page_size, slab_size);
        return [g](std::uint32_t index) -> AddressType {
            // Index i lies in group i / 4 at page i % 4: with base 4096, 4096-byte pages and
            // 80756736-byte groups, index 5 maps to 4096 + 80756736 + 4096 = 80764928.
            return g.m_base + (index / 4) * g.m_group_size + (index % 4) * g.m_page_size;
        };
    }

    MetaAllocator::IndexFunction MetaAllocator::getReverseAddressPool(std::uint64_t meta_offset,
                                                                      std::uint64_t page_size, std::uint64_t slab_size)
    {
        const Geometry g(meta_offset, page_size, slab_size);
        return [g](AddressType address) -> std::uint32_t {
            const std::uint64_t off = std::uint64_t(address) - g.m_base;
            const std::uint64_t r = off % g.m_group_size;
            // Only page starts within a group pass; address 80764928 from the example gives offset
            // 80760832, remainder 4096 and index 4 × 1 + 1 = 5.
            if (r % g.m_page_size != 0) {
                THROWF(InternalException) << "Invalid meta-address pool address: " << std::uint64_t(address);
            }
            return static_cast<std::uint32_t>(4 * (off / g.m_group_size) + r / g.m_page_size);
        };
    }

    MetaAllocator::AddressFunction MetaAllocator::getSlabAddressFunction(std::uint64_t meta_offset,
                                                                         std::uint64_t page_size,
                                                                         std::uint64_t slab_size)
    {
        const Geometry g(meta_offset, page_size, slab_size);
        return [g](std::uint32_t slab_id) -> AddressType {
            // Slabs sit after the four pages of their group: with 77 slabs per group, slab id 80
            // is slot 3 of group 1.
            return g.m_base + 4 * g.m_page_size + (slab_id / g.m_slabs_per_group) * g.m_group_size +
                   (slab_id % g.m_slabs_per_group) * g.m_slab_size;
        };
    }

    MetaAllocator::IndexFunction MetaAllocator::getSlabIdFunction(std::uint64_t meta_offset, std::uint64_t page_size,
                                                                  std::uint64_t slab_size)
    {
        const Geometry g(meta_offset, page_size, slab_size);
        return [g](AddressType address) -> std::uint32_t {
            const std::uint64_t off = std::uint64_t(address) - g.m_base;
            // Inverse of the slab address function: the remainder past the four pages divided by
            // the slab size gives the slot, to which the group number times the slabs per group is
            // added.
            return static_cast<std::uint32_t>(((off % g.m_group_size) - 4 * g.m_page_size) / g.m_slab_size +
                                              (off / g.m_group_size) * g.m_slabs_per_group);
        };
    }

    o_meta_header MetaAllocator::readHeader(const std::shared_ptr<Prefix> &prefix)
    {
        // A one-shot allocator over [0, META_OFFSET) lets the header at address 0 be mapped before
        // the meta layout is known.
        OneShotAllocator one_shot(0, META_OFFSET);
        Memspace memspace(prefix, &one_shot);
        v_ptr<o_meta_header> header(memspace, AddressType(0));
        // Returned by value, so the header copy outlives the temporary memspace.
        return header.fetch();
    }

    void MetaAllocator::formatPrefix(std::shared_ptr<Prefix> prefix, std::uint64_t page_size,
                                     std::uint64_t slab_size)
    {
        if (page_size >= 65536) {
            // The trees record their node size (P) in 16 bits.
            THROWF(InternalException) << "Meta page size too large: " << page_size;
        }
        const AddressFunction pool = getAddressPool(META_OFFSET, page_size, slab_size);
        const IndexFunction reverse = getReverseAddressPool(META_OFFSET, page_size, slab_size);
        OneShotAllocator one_shot(0, META_OFFSET);
        Memspace header_space(prefix, &one_shot);
        v_ptr<o_meta_header> header(header_space, header_space.alloc(META_OFFSET));
        o_meta_header &h = header.modify();
        // Resets every header field to its default before the sizes are set, so no earlier bytes
        // at that address survive.
        h = o_meta_header();
        h.m_page_size = static_cast<std::uint32_t>(page_size);
        h.m_slab_size = static_cast<std::uint32_t>(slab_size);

        AlgoAllocator meta_pages(pool, reverse, page_size);
        Memspace meta(prefix, &meta_pages);
        // The check above keeps the page size below 65536, so the node size fits in 16 bits.
        const auto node_size = static_cast<std::uint16_t>(page_size);
        // Each realm entry receives the addresses of two freshly created trees, whose nodes come
        // from meta_pages.
        for (o_realm_entry &entry : h.m_realms) {
            SlabDefTree defs(new_instance, meta, node_size);
            CapacityTree caps(new_instance, meta, node_size);
            entry.m_slab_defs = defs.getAddress();
            entry.m_capacities = caps.getAddress();
        }
    }

    MetaAllocator::Realm::Realm(Memspace &memspace, const o_realm_entry &entry, std::uint16_t node_size)
        : m_slab_defs(memspace, AddressType(entry.m_slab_defs), node_size),
          m_capacities(memspace, AddressType(entry.m_capacities), node_size)
    {
    }

    MetaAllocator::MetaAllocator(std::shared_ptr<Prefix> prefix, SlabRecycler *recycler, bool deferred_free)
        : m_prefix(std::move(prefix)), m_header(readHeader(m_prefix)),
          m_meta_allocator(getAddressPool(META_OFFSET, m_header.m_page_size, m_header.m_slab_size),
                           getReverseAddressPool(META_OFFSET, m_header.m_page_size, m_header.m_slab_size),
                           m_header.m_page_size),
          m_meta_memspace(m_prefix, &m_meta_allocator), m_recycler(recycler)
    {
        const std::uint64_t page_size = m_header.m_page_size;
        const std::uint64_t slab_size = m_header.m_slab_size;
        // Until the trees are open every meta page counts as allocated, so that
        // opening them cannot trip over a page not yet handed out.
        m_meta_allocator.setNextFrom(getAddressPool(META_OFFSET, page_size, slab_size)(0xFFFFFFFEu));
        // Realm r gets its trees from header entry r and a manager bound to realm id r, which
        // reaches its slabs through the same layout functions.
        for (std::uint8_t r : {0, 1}) {
            m_realms[r] = std::make_unique<Realm>(m_meta_memspace, m_header.m_realms[r],
                                                  static_cast<std::uint16_t>(page_size));
            m_realms[r]->m_manager = std::make_unique<SlabManager>(
                m_prefix, m_realms[r]->m_slab_defs, m_realms[r]->m_capacities, recycler,
                static_cast<std::uint32_t>(slab_size), static_cast<std::uint32_t>(page_size),
                getSlabAddressFunction(META_OFFSET, page_size, slab_size),
                getSlabIdFunction(META_OFFSET, page_size, slab_size), r, deferred_free);
        }
        m_slab_id = getSlabIdFunction(META_OFFSET, page_size, slab_size);
        m_atomic = false;
        // Scans every node of all four trees and hands the highest address to setNextFrom in place
        // of the mark set above; when no node address is found, that mark stays.
        AddressType greatest = 0;
        for (const std::unique_ptr<Realm> &realm : m_realms) {
            for (AddressType a : realm->m_slab_defs.getNodeAddresses()) {
                greatest = std::max(greatest, a);
            }
            for (AddressType a : realm->m_capacities.getNodeAddresses()) {
                greatest = std::max(greatest, a);
            }
        }
        if (greatest != AddressType(0)) {
            m_meta_allocator.setNextFrom(greatest);
        }
    }

    MetaAllocator::~MetaAllocator() = default;

    std::optional<AddressType> MetaAllocator::tryAlloc(std::size_t size, std::uint32_t slot_num, bool aligned,
                                                       std::uint8_t realm_id, std::uint8_t locality)
    {
        std::uint16_t scratch = 0;
        // The instance id written by the manager is discarded; false asks for a plain, non-unique
        // allocation.
        return m_realms.at(realm_id)->m_manager->tryAlloc(size, slot_num, aligned, false, &scratch, locality);
    }

    std::optional<UniqueAddress> MetaAllocator::tryAllocUnique(std::size_t size, std::uint32_t slot_num, bool aligned,
                                                               std::uint8_t realm_id, std::uint8_t locality)
    {
        std::uint16_t instance_id = 0;
        const std::optional<AddressType> address =
            m_realms.at(realm_id)->m_manager->tryAlloc(size, slot_num, aligned, true, &instance_id, locality);
        if (!address) {
            return std::nullopt;
        }
        // Pairs the address with the instance id the manager filled in.
        return UniqueAddress(*address, instance_id);
    }

    void MetaAllocator::free(AddressType address)
    {
        // No realm check here: the slab id alone picks the manager.
        const std::uint32_t slab_id = m_slab_id(address);
        managerOf(slab_id).free(address, slab_id);
    }

    std::size_t MetaAllocator::getAllocSize(AddressType address, std::uint8_t realm_id)
    {
        const std::uint32_t slab_id = m_slab_id(address);
        // The check treats bit 0 of the slab id as its realm, so an address in the other realm's
        // slab is rejected.
        if (realm_id != (slab_id & 1)) {
            THROWF(BadAddressException) << "Invalid address accessed";
        }
        return managerOf(slab_id).getAllocSize(address, slab_id);
    }

    std::size_t MetaAllocator::getAllocSize(AddressType address)
    {
        const std::uint32_t slab_id = m_slab_id(address);
        return managerOf(slab_id).getAllocSize(address, slab_id);
    }

    bool MetaAllocator::isAllocated(AddressType address, std::uint8_t realm_id, std::size_t *size_of_result)
    {
        const std::uint32_t slab_id = m_slab_id(address);
        if (realm_id != (slab_id & 1)) {
            THROWF(BadAddressException) << "Invalid address accessed";
        }
        return managerOf(slab_id).isAllocated(address, slab_id, size_of_result);
    }

    bool MetaAllocator::isAllocated(AddressType address, std::size_t *size_of_result)
    {
        const std::uint32_t slab_id = m_slab_id(address);
        return managerOf(slab_id).isAllocated(address, slab_id, size_of_result);
    }

    void MetaAllocator::commit()
    {
        // Inside an atomic section the managers' buffered changes are not flushed here; each
        // manager still commits and both trees are detached.
        if (!m_atomic) {
            flush();
        }
        for (const std::unique_ptr<Realm> &realm : m_realms) {
            realm->m_manager->commit();
            realm->m_slab_defs.detach();
            realm->m_capacities.detach();
        }
    }

    void MetaAllocator::detach()
    {
        for (const std::unique_ptr<Realm> &realm : m_realms) {
            realm->m_slab_defs.detach();
            realm->m_capacities.detach();
            realm->m_manager->detach();
        }
    }

    void MetaAllocator::flush()
    {
        for (const std::unique_ptr<Realm> &realm : m_realms) {
            realm->m_manager->flush();
        }
    }

    void MetaAllocator::close()
    {
        if (m_recycler) {
            const Prefix *prefix = m_prefix.get();
            // Erases, one at a time until erase reports none left, each recycler item whose slab
            // belongs to this prefix; items of other prefixes stay. Each manager closes
            // afterwards.
            while (m_recycler->erase(
                [prefix](const SlabItem &item) { return item.m_slab->getPrefixPtr().get() == prefix; })) {
            }
        }
        for (const std::unique_ptr<Realm> &realm : m_realms) {
            realm->m_manager->close();
        }
    }

    void MetaAllocator::beginAtomic()
    {
        // The flag only decides whether commit flushes; the section itself is begun in each
        // manager.
        m_atomic = true;
        for (const std::unique_ptr<Realm> &realm : m_realms) {
            realm->m_manager->beginAtomic();
        }
    }

    void MetaAllocator::endAtomic()
    {
        m_atomic = false;
        for (const std::unique_ptr<Realm> &realm : m_realms) {
            realm->m_manager->endAtomic();
        }
    }

    void MetaAllocator::cancelAtomic()
    {
        m_atomic = false;
        for (const std::unique_ptr<Realm> &realm : m_realms) {
            realm->m_manager->cancelAtomic();
        }
    }

    // Realm 0's manager alone answers this.
    AddressType MetaAllocator::getFirstAddress() const { return m_realms[0]->m_manager->getFirstAddress(); }

    std::shared_ptr<SlabAllocator> MetaAllocator::reserveNewSlab(std::uint8_t realm_id)
    {
        return m_realms.at(realm_id)->m_manager->reserveNewSlab();
    }

    std::shared_ptr<SlabAllocator> MetaAllocator::openReservedSlab(AddressType address)
    {
        const std::uint32_t slab_id = m_slab_id(address);
        return managerOf(slab_id).openReservedSlab(address, slab_id);
    }

    void MetaAllocator::forAllSlabs(const SlabManager::SlabCallback &callback)
    {
        for (const std::unique_ptr<Realm> &realm : m_realms) {
            realm->m_manager->forAllSlabs(callback);
        }
    }

    std::size_t MetaAllocator::getDeferredFreeCount() const
    {
        // Sums the counts of both realms' managers.
        return m_realms[0]->m_manager->getDeferredFreeCount() + m_realms[1]->m_manager->getDeferredFreeCount();
    }

    std::uint64_t MetaAllocator::getLargestAlloc() const
    {
        // Computed from the header's slab and page sizes, not from any realm.
        return SlabAllocator::getLargestNewSlabAlloc(m_header.m_slab_size, m_header.m_page_size);
    }

}
