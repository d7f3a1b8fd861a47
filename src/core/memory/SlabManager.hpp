// SlabManager: owns every slab of one realm of a prefix (even slab ids realm 0,
// odd ids realm 1). This part is its slab registry: it hands out slab ids,
// keeps the realm's two persistent slab trees (definitions by id, capacities
// for choosing a slab; see SlabTrees.hpp), opens slab allocators on demand and
// caches them, reserves slabs for special uses and removes the realm's last
// slabs again when they become empty. On top of it: choosing a slab for each
// allocation, unique instance ids, immediate and deferred frees, size and
// liveness queries, and atomic operations whose frees can be undone.
//
// Contract:
// - Slab ids of realm r are r, r + 2, r + 4, ... dense up to the largest id in
//   use; a new slab always takes the next id. The address of an id and the id of
//   an address come from the two functions the owner supplies.
// - A slab's allocator is opened once while anything holds it: the slab cache
//   maps slab addresses to weak references of their SlabItem, the recycler (if
//   any) keeps recently used items alive, and a slab whose allocator is still
//   held elsewhere (a reserved slab) is opened again over that same allocator.
// - Capacity changes are not written to the trees at once: items go on the
//   dirty list and flushDirtySlabs writes them back in one pass (before every
//   capacity search, at commit and at close).
// - commit and detach reach every slab allocator opened here that is still
//   alive, so none keeps a mapping across a commit.
// - The trees are owned (and detached) by the caller; the recycler is owned
//   outside and may be absent. A failed open leaves the cache, the trees and the
//   next slab id as they were.
// - Allocation tries at most the locality's active slab, the best two entries
//   of the capacity search and one new slab; it returns an address or raises.
// - With deferred frees on, a freed address reads as unallocated at once but
//   its slab learns of it only at flush; frees made during an atomic operation
//   are kept apart (they still read as allocated) until it ends, and are
//   dropped if it is cancelled. A cancel also forgets every open item, so that
//   each is opened again from the trees as the prefix's rollback left them.
// - A slab emptied by frees keeps its entry unless it is the realm's last, and
//   its capacity is written back so that the search can choose it again. A
//   reserved slab keeps capacity 0 in the trees whatever is freed in it, and is
//   never erased. The manager knows a slab as reserved when it reserved it or
//   reopened it with openReservedSlab (its owner does so whenever it opens the
//   prefix), never by its stored figures: a general slab filled exactly is
//   written back as (0, 0) as well, and must stay usable.
// - No locks: the owner serialises all use; managers sharing one recycler must
//   be driven under one serialisation.
#pragma once

#include "core/memory/Address.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlabItem.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/memory/SlabTrees.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vln
{

    class Prefix;

    class SlabManager
    {
    public:
        using SlabAddressFunction = std::function<AddressType(std::uint32_t)>;
        using SlabIdFunction = std::function<std::uint32_t(AddressType)>;
        using SlabCallback = std::function<void(SlabAllocator &, std::uint32_t)>;

        // The slab that serves new allocations of each locality (0 and 1); either may be empty.
        class ActiveSlab
        {
        public:
            std::shared_ptr<SlabItem> &operator[](std::uint8_t locality) { return m_items.at(locality); }
            const std::shared_ptr<SlabItem> &operator[](std::uint8_t locality) const { return m_items.at(locality); }
            // Empties the entry holding this item; InternalException when neither does.
            void erase(const SlabItem &item);
            bool holds(const SlabItem &item) const;
            bool holdsSlabId(std::uint32_t slab_id) const;
            void clear();

        private:
            std::array<std::shared_ptr<SlabItem>, 2> m_items;
        };

        SlabManager(std::shared_ptr<Prefix> prefix, SlabDefTree &slab_defs, CapacityTree &capacities,
                    SlabRecycler *recycler, std::uint32_t slab_size, std::uint32_t page_size,
                    SlabAddressFunction slab_address, SlabIdFunction slab_id, std::uint8_t realm_id,
                    bool deferred_free);
        SlabManager(const SlabManager &) = delete;
        SlabManager &operator=(const SlabManager &) = delete;
        ~SlabManager();

        // The greatest id in the definitions plus 2, or the realm id when there is none (cached).
        std::uint32_t getNextSlabId();
        // Takes the next id, formats the slab and opens its allocator; the trees are not touched.
        std::pair<std::shared_ptr<SlabAllocator>, std::uint32_t> createNewSlab();
        // A new slab for general use, entered in the trees and made the active slab of the locality.
        std::shared_ptr<SlabItem> addNewSlab(std::uint8_t locality);
        // A new slab for a special use: in the trees with capacity 0 (never chosen
        // by a capacity search), not cached; the caller allocates from it directly.
        std::shared_ptr<SlabAllocator> reserveNewSlab();

        // Opens the slab of a definition with its stored capacities and caches it.
        std::shared_ptr<SlabItem> openSlab(const SlabDef &slab_def);
        // InputException "Slab <id> does not exist" beyond the last slab.
        std::shared_ptr<SlabAllocator> openExistingSlab(const SlabDef &slab_def);
        // Reopens a reserved slab and keeps its allocator until close.
        std::shared_ptr<SlabAllocator> openReservedSlab(AddressType address, std::uint32_t slab_id);
        // The cached item, or the slab opened from its definition; null when there is no definition.
        std::shared_ptr<SlabItem> tryOpenSlab(AddressType address);
        // As tryOpenSlab; BadAddressException "Invalid address accessed" when there is no slab.
        std::shared_ptr<SlabItem> openSlab(AddressType address);
        // An active slab, else the cached or opened one; null beyond the last slab or without a definition.
        std::shared_ptr<SlabItem> tryFind(std::uint32_t slab_id);
        // As tryFind; BadAddressException "Slab <id> not found" when there is none.
        std::shared_ptr<SlabItem> find(std::uint32_t slab_id);

        // Removes the item's slab if it is the realm's last one; with cascade also
        // the empty slabs before it. Anything else is left alone.
        void erase(std::shared_ptr<SlabItem> item, bool cascade);
        // Puts an item whose allocator changed on the dirty list (once).
        void markDirty(const std::shared_ptr<SlabItem> &item);
        // Writes the capacities of every dirty item back into both trees.
        void flushDirtySlabs();

        // An address of `size` bytes from the locality's slabs (see the contract);
        // with `unique`, the page's next instance id is stored through `instance_id`.
        // The slot number is not used at this level.
        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num, bool aligned, bool unique,
                                            std::uint16_t *instance_id, std::uint8_t locality);
        // The best slab with room for `size` (and at least half a slab), made active in the locality.
        std::shared_ptr<SlabItem> findFirstSlab(std::size_t size, std::uint8_t locality);
        // The next candidate after `current` in capacity order, made active in the locality.
        std::shared_ptr<SlabItem> findNextSlab(const std::shared_ptr<SlabItem> &current, std::size_t size,
                                               std::uint8_t locality);
        // Frees now, or defers the free (see the contract).
        void free(AddressType address, std::uint32_t slab_id);
        void freeNow(AddressType address, std::uint32_t slab_id);
        // Runs every pending deferred free.
        void flush();
        std::size_t getAllocSize(AddressType address, std::uint32_t slab_id);
        bool isAllocated(AddressType address, std::uint32_t slab_id, std::size_t *size_of_result = nullptr);
        std::size_t getDeferredFreeCount() const { return m_deferred_frees.size(); }
        void beginAtomic();
        void endAtomic();
        void cancelAtomic();
        bool isAtomic() const { return m_atomic; }

        // The first address the realm's first slab hands out.
        AddressType getFirstAddress() const;
        // Opens and visits every slab of the realm in ascending id order.
        void forAllSlabs(const SlabCallback &callback);

        void commit();
        void detach();
        void close();

        std::uint8_t getRealmId() const { return m_realm_id; }
        std::uint32_t getSlabSize() const { return m_slab_size; }
        std::uint32_t getPageSize() const { return m_page_size; }
        const ActiveSlab &getActiveSlab() const { return m_active_slab; }
        // The live cached item of a slab address, or null.
        std::shared_ptr<SlabItem> getCachedItem(AddressType address) const;
        const std::vector<std::shared_ptr<SlabAllocator>> &getReservedSlabs() const { return m_reserved_slabs; }
        const std::vector<std::shared_ptr<SlabItem>> &getDirtySlabs() const { return m_dirty_slabs; }
        CapacityTree &getCapacityTree() { return m_capacities; }

    private:
        std::shared_ptr<Prefix> m_prefix;
        const std::uint8_t m_realm_id;
        SlabDefTree &m_slab_defs;
        CapacityTree &m_capacities;
        SlabRecycler *const m_recycler;
        const std::uint32_t m_slab_size;
        const std::uint32_t m_page_size;
        std::unordered_map<AddressType, std::weak_ptr<SlabItem>> m_slab_cache;
        std::vector<std::shared_ptr<SlabAllocator>> m_reserved_slabs;
        ActiveSlab m_active_slab;
        const SlabAddressFunction m_slab_address;
        const SlabIdFunction m_slab_id;
        std::optional<std::uint32_t> m_next_slab_id;
        // Addresses of the slabs created while an atomic operation is open.
        std::vector<AddressType> m_atomic_slabs;
        bool m_atomic = false;
        // Frees made while an atomic operation is open.
        std::vector<AddressType> m_atomic_deferred_frees;
        const bool m_deferred_free;
        std::unordered_set<AddressType> m_deferred_frees;
        std::vector<std::shared_ptr<SlabItem>> m_dirty_slabs;
        // Every allocator opened here, by slab address, as long as anything holds it:
        // commit and detach must reach reserved slabs too, which have no cache entry.
        std::unordered_map<AddressType, std::weak_ptr<SlabAllocator>> m_open_slabs;
        // Ids of the slabs reserved or reopened as reserved through this manager. The
        // trees cannot tell them apart: a general slab filled exactly also reads (0, 0).
        std::unordered_set<std::uint32_t> m_reserved_ids;

        // The live allocator of the address, or a newly opened one with the given capacities.
        std::shared_ptr<SlabAllocator> openAllocator(AddressType address, const SlabDef &slab_def, bool &reused);
        // The live cached item of the address; an expired entry is removed.
        std::shared_ptr<SlabItem> takeCached(AddressType address);
        void cacheItem(AddressType address, const std::shared_ptr<SlabItem> &item);
        std::optional<SlabDef> findSlabDef(std::uint32_t slab_id) const;
        template <typename F> void forOpenSlabs(F &&f);
        // Reserved slabs keep capacity 0 in the trees: no capacity write-back, no erase.
        bool isReserved(const SlabItem &item) const;
        // An address given up by an exhausted instance counter: freed later, like a deferred free.
        void giveUp(AddressType address);
    };

}
