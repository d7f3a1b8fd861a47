/*
 * Manages the slabs of one realm: it hands out slab ids, keeps the definition and capacity trees
 * up to date, opens slab allocators on demand, and chooses a slab for each allocation. A slab's
 * allocator is wrapped in a SlabItem, which is cached weakly by slab address, kept alive by the
 * recycler and the active-slab pair, and tracked a second time in m_open_slabs so that commit,
 * detach and the atomic calls reach every live allocator. Capacity changes made by allocations and
 * frees go onto the dirty list, and flushDirtySlabs writes them into both trees before each
 * capacity search, at commit and at close. Frees can be deferred until flush, and atomic sections
 * keep their own frees and new slabs apart so that cancelAtomic can drop them.
 */
#include "core/memory/SlabManager.hpp"

#include "core/memory/Prefix.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>

namespace vln
{

    // Items are matched by pointer identity, not by slab id, so a second item opened over the same
    // slab is not found here.
    void SlabManager::ActiveSlab::erase(const SlabItem &item)
    {
        for (std::shared_ptr<SlabItem> &entry : m_items) {
            if (entry.get() == &item) {
                entry.reset();
                return;
            }
        }
        THROWF(InternalException) << "Slab not found in active slabs.";
    }

    bool SlabManager::ActiveSlab::holds(const SlabItem &item) const
    {
        // Compares pointers only; an empty entry never matches, because a reference to an item is
        // never null.
        return m_items[0].get() == &item || m_items[1].get() == &item;
    }

    bool SlabManager::ActiveSlab::holdsSlabId(std::uint32_t slab_id) const
    {
        // Compares by id and skips empty entries, so the search can pass over a slab that is
        // active in either locality even when it reaches it through another item.
        for (const std::shared_ptr<SlabItem> &entry : m_items) {
            if (entry && entry->getSlabId() == slab_id) {
                return true;
            }
        }
        return false;
    }

    void SlabManager::ActiveSlab::clear()
    {
        m_items[0].reset();
        m_items[1].reset();
    }

    SlabManager::SlabManager(std::shared_ptr<Prefix> prefix, SlabDefTree &slab_defs, CapacityTree &capacities,
                             SlabRecycler *recycler, std::uint32_t slab_size, std::uint32_t page_size,
                             SlabAddressFunction slab_address, SlabIdFunction slab_id, std::uint8_t realm_id,
                             bool deferred_free)
        : m_prefix(std::move(prefix)), m_realm_id(realm_id), m_slab_defs(slab_defs), m_capacities(capacities),
          m_recycler(recycler), m_slab_size(slab_size), m_page_size(page_size),
          m_slab_address(std::move(slab_address)), m_slab_id(std::move(slab_id)), m_deferred_free(deferred_free)
    {
        // Fills the cached next id straight away, so the definition tree is read once at
        // construction rather than on first use.
        getNextSlabId();
    }

    SlabManager::~SlabManager() = default;

    std::uint32_t SlabManager::getNextSlabId()
    {
        if (!m_next_slab_id) {
            const auto greatest = m_slab_defs.greatest();
            // Example: in realm 1, if the greatest definition is slab 5, the next id is 7; with no
            // definitions it is 1, the realm's first id.
            m_next_slab_id = greatest ? greatest->m_slab_id + 2 : m_realm_id;
        }
        return *m_next_slab_id;
    }

    std::optional<SlabDef> SlabManager::findSlabDef(std::uint32_t slab_id) const
    {
        // The key carries only the id, with zero capacities, which relies on the definition tree
        // matching entries by id.
        const auto it = m_slab_defs.find(SlabDef(slab_id, 0, 0));
        if (!it) {
            return std::nullopt;
        }
        return *it;
    }

    std::shared_ptr<SlabItem> SlabManager::takeCached(AddressType address)
    {
        const auto it = m_slab_cache.find(address);
        if (it == m_slab_cache.end()) {
            return nullptr;
        }
        // The entry is weak: once the recycler, the active slabs and every caller have let the
        // item go, lock returns null, and the stale entry is dropped here.
        std::shared_ptr<SlabItem> item = it->second.lock();
        if (!item) {
            m_slab_cache.erase(it);
        }
        return item;
    }

    std::shared_ptr<SlabItem> SlabManager::getCachedItem(AddressType address) const
    {
        const auto it = m_slab_cache.find(address);
        // Unlike takeCached, this leaves an expired entry in place, because it is const.
        return it == m_slab_cache.end() ? nullptr : it->second.lock();
    }

    void SlabManager::cacheItem(AddressType address, const std::shared_ptr<SlabItem> &item)
    {
        // Each caching also appends the item to the recycler, whose strong reference is what keeps
        // a weakly cached item alive between uses.
        m_slab_cache[address] = item;
        if (m_recycler) {
            m_recycler->append(item);
        }
    }

    std::shared_ptr<SlabAllocator> SlabManager::openAllocator(AddressType address, const SlabDef &slab_def,
                                                              bool &reused)
    {
        const auto it = m_open_slabs.find(address);
        if (it != m_open_slabs.end()) {
            if (std::shared_ptr<SlabAllocator> live = it->second.lock()) {
                // Two allocators over one slab would each keep their own view of it.
                reused = true;
                return live;
            }
        }
        // The allocator starts from the stored figures of the definition, not from the slab's
        // pages.
        auto slab = std::make_shared<SlabAllocator>(m_prefix, address, m_slab_size, m_page_size,
                                                    slab_def.m_remaining_capacity, slab_def.m_lost_capacity);
        m_open_slabs[address] = slab;
        reused = false;
        return slab;
    }

    std::pair<std::shared_ptr<SlabAllocator>, std::uint32_t> SlabManager::createNewSlab()
    {
        const std::uint32_t slab_id = getNextSlabId();
        // Formatting runs before any manager state changes, so an exception here leaves the next
        // id, the open set and the trees unchanged.
        const AddressType address = m_slab_address(slab_id);
        const std::uint32_t capacity = SlabAllocator::formatSlab(m_prefix, address, m_slab_size, m_page_size);
        auto slab = std::make_shared<SlabAllocator>(m_prefix, address, m_slab_size, m_page_size, capacity, 0);
        // Only now: a slab that failed to format or open does not use up its id.
        m_next_slab_id = slab_id + 2;
        m_open_slabs[address] = slab;
        if (m_atomic) {
            // Recorded so that cancelAtomic can forget the slab's cache entry and reserved mark
            // when the section is rolled back.
            m_atomic_slabs.push_back(address);
        }
        return {std::move(slab), slab_id};
    }

    std::shared_ptr<SlabItem> SlabManager::addNewSlab(std::uint8_t locality)
    {
        // Checked before anything is created.
        (void)m_active_slab[locality];
        auto [slab, slab_id] = createNewSlab();
        const auto remaining = static_cast<std::uint32_t>(slab->getRemainingCapacity());
        const auto lost = static_cast<std::uint32_t>(slab->getLostCapacity());
        // Both trees get the same figures as the item's m_cap_item, which later write-backs and
        // erases use as the key to find the old capacity entry.
        m_slab_defs.insert(SlabDef(slab_id, remaining, lost));
        m_capacities.insert(CapacityItem(remaining, lost, slab_id));
        auto item = std::make_shared<SlabItem>(std::move(slab), CapacityItem(remaining, lost, slab_id));
        // The item is cached by its slab's first address, the same key that takeCached and
        // tryOpenSlab use.
        cacheItem(m_slab_address(slab_id), item);
        m_active_slab[locality] = item;
        return item;
    }

    std::shared_ptr<SlabAllocator> SlabManager::reserveNewSlab()
    {
        auto [slab, slab_id] = createNewSlab();
        // Capacity 0 keeps the slab below any search threshold. It is not cached, and only
        // m_open_slabs holds a weak reference to its allocator.
        m_slab_defs.insert(SlabDef(slab_id, 0, 0));
        m_capacities.insert(CapacityItem(0, 0, slab_id));
        m_reserved_ids.insert(slab_id);
        return slab;
    }

    std::shared_ptr<SlabItem> SlabManager::openSlab(const SlabDef &slab_def)
    {
        const AddressType address = m_slab_address(slab_def.m_slab_id);
        bool reused = false;
        // reused is true when another holder, such as a reserved slab's owner, still has an
        // allocator for this slab. That allocator's figures may differ from the definition's.
        std::shared_ptr<SlabAllocator> slab = openAllocator(address, slab_def, reused);
        const CapacityItem cap_item(slab_def.m_remaining_capacity, slab_def.m_lost_capacity, slab_def.m_slab_id);
        auto item = std::make_shared<SlabItem>(std::move(slab), cap_item);
        cacheItem(address, item);
        // An allocator that lived on may have changed since its capacities were
        // written back: the trees must learn of it.
        if (reused && !m_reserved_ids.contains(slab_def.m_slab_id) &&
            (item->m_slab->getRemainingCapacity() != slab_def.m_remaining_capacity ||
             item->m_slab->getLostCapacity() != slab_def.m_lost_capacity)) {
            markDirty(item);
        }
        return item;
    }

    std::shared_ptr<SlabAllocator> SlabManager::openExistingSlab(const SlabDef &slab_def)
    {
        // Ids at or past the next id have no slab; since ids are dense, every smaller id of the
        // realm has one.
        if (slab_def.m_slab_id >= getNextSlabId()) {
            THROWF(InputException) << "Slab " << slab_def.m_slab_id << " does not exist";
        }
        if (std::shared_ptr<SlabItem> item = takeCached(m_slab_address(slab_def.m_slab_id))) {
            return item->m_slab;
        }
        // The item returned by openSlab is only cached weakly, so only the recycler, if one is
        // set, keeps it alive once this returns.
        return openSlab(slab_def)->m_slab;
    }

    std::shared_ptr<SlabAllocator> SlabManager::openReservedSlab(AddressType address, std::uint32_t slab_id)
    {
        if (slab_id >= getNextSlabId()) {
            THROWF(InputException) << "Slab " << slab_id << " does not exist";
        }
        if (std::shared_ptr<SlabItem> item = takeCached(address)) {
            // Opened before as a general slab: from now on it is known as reserved.
            m_reserved_ids.insert(slab_id);
            return item->m_slab;
        }
        const std::optional<SlabDef> slab_def = findSlabDef(slab_id);
        if (!slab_def) {
            THROWF(InternalException) << "Slab definition not found: " << slab_id;
        }
        // Known as reserved before it is opened, so that its stored figures are taken as they are.
        m_reserved_ids.insert(slab_id);
        std::shared_ptr<SlabAllocator> slab = openSlab(*slab_def)->m_slab;
        // Holding the allocator here keeps it alive until close, so later openSlab calls reuse it
        // through m_open_slabs instead of opening a second view.
        if (std::find(m_reserved_slabs.begin(), m_reserved_slabs.end(), slab) == m_reserved_slabs.end()) {
            m_reserved_slabs.push_back(slab);
        }
        return slab;
    }

    std::shared_ptr<SlabItem> SlabManager::tryOpenSlab(AddressType address)
    {
        // Any address inside the slab: the cache is keyed by the slab's first byte.
        const std::uint32_t slab_id = m_slab_id(address);
        if (std::shared_ptr<SlabItem> item = takeCached(m_slab_address(slab_id))) {
            return item;
        }
        const std::optional<SlabDef> slab_def = findSlabDef(slab_id);
        if (!slab_def) {
            return nullptr;
        }
        return openSlab(*slab_def);
    }

    std::shared_ptr<SlabItem> SlabManager::openSlab(AddressType address)
    {
        std::shared_ptr<SlabItem> item = tryOpenSlab(address);
        if (!item) {
            THROWF(BadAddressException) << "Invalid address accessed";
        }
        return item;
    }

    std::shared_ptr<SlabItem> SlabManager::tryFind(std::uint32_t slab_id)
    {
        if (slab_id >= getNextSlabId()) {
            return nullptr;
        }
        // The active slabs are checked before the cache, because they hold strong references even
        // when the cache entry has expired.
        for (std::uint8_t locality : {0, 1}) {
            const std::shared_ptr<SlabItem> &active = m_active_slab[locality];
            if (active && active->getSlabId() == slab_id) {
                return active;
            }
        }
        return tryOpenSlab(m_slab_address(slab_id));
    }

    std::shared_ptr<SlabItem> SlabManager::find(std::uint32_t slab_id)
    {
        std::shared_ptr<SlabItem> item = tryFind(slab_id);
        if (!item) {
            THROWF(BadAddressException) << "Slab " << slab_id << " not found";
        }
        return item;
    }

    void SlabManager::erase(std::shared_ptr<SlabItem> item, bool cascade)
    {
        const std::uint32_t slab_id = item->getSlabId();
        // Only the realm's last slab can be removed, since ids must stay dense. Example: with
        // slabs 0, 2 and 4 the next id is 6, so only slab 4 passes this check.
        if (slab_id + 2 != getNextSlabId()) {
            return;
        }
        // The item leaves the dirty list first, so a later flushDirtySlabs does not look for tree
        // entries that are about to go.
        item->m_is_dirty = false;
        std::erase(m_dirty_slabs, item);
        const AddressType address = m_slab_address(slab_id);
        m_slab_cache.erase(address);
        if (m_recycler) {
            m_recycler->erase([&](const SlabItem &held) { return &held == item.get(); });
        }
        if (m_active_slab.holds(*item)) {
            m_active_slab.erase(*item);
        }
        if (!m_slab_defs.erase(SlabDef(slab_id, 0, 0)).first) {
            THROWF(InternalException) << "Slab definition not found.";
        }
        // The stored copy, not the allocator's live figures: those may have moved on.
        if (!m_capacities.erase(item->m_cap_item).first) {
            THROWF(InternalException) << "Capacity item not found.";
        }
        // The next id drops to the removed id, so the next new slab takes that id again.
        m_next_slab_id = slab_id;
        if (!cascade) {
            return;
        }
        // Example: after slab 4 goes, the loop opens slab 2, and if it is empty and not reserved,
        // erases it and goes on to slab 0. It stops when the next id reaches the realm id, which
        // means the realm has no slabs left.
        while (getNextSlabId() != m_realm_id) {
            std::shared_ptr<SlabItem> previous = openSlab(m_slab_address(getNextSlabId() - 2));
            // A reserved slab belongs to its owner even while nothing is allocated in it.
            if (!previous->m_slab->empty() || isReserved(*previous)) {
                break;
            }
            erase(std::move(previous), false);
        }
    }

    void SlabManager::markDirty(const std::shared_ptr<SlabItem> &item)
    {
        // The flag keeps an item on the list at most once, however many allocations or frees touch
        // it between flushes.
        if (!item->m_is_dirty) {
            item->m_is_dirty = true;
            m_dirty_slabs.push_back(item);
        }
    }

    void SlabManager::flushDirtySlabs()
    {
        for (const std::shared_ptr<SlabItem> &item : m_dirty_slabs) {
            if (!item->m_is_dirty) {
                continue;
            }
            if (isReserved(*item)) {
                // A real capacity would let the search hand the slab out.
                item->m_is_dirty = false;
                continue;
            }
            const std::uint32_t slab_id = item->getSlabId();
            const auto remaining = static_cast<std::uint32_t>(item->m_slab->getRemainingCapacity());
            const auto lost = static_cast<std::uint32_t>(item->m_slab->getLostCapacity());
            // Capacity entries are keyed by remaining, lost and id, so the old entry can only be
            // found through the figures last written, which item->m_cap_item holds.
            if (!m_capacities.erase(item->m_cap_item).first) {
                THROWF(InternalException) << "Capacity item not found.";
            }
            m_capacities.insert(CapacityItem(remaining, lost, slab_id));
            auto it = m_slab_defs.find(SlabDef(slab_id, 0, 0));
            if (!it) {
                THROWF(InternalException) << "Slab definition not found.";
            }
            SlabDef *slab_def = m_slab_defs.modifyItem(it);
            slab_def->m_remaining_capacity = remaining;
            slab_def->m_lost_capacity = lost;
            // The item's copy now matches the tree again, which the next write-back or erase
            // relies on to find it.
            item->m_cap_item = CapacityItem(remaining, lost, slab_id);
            item->m_is_dirty = false;
        }
        m_dirty_slabs.clear();
    }

    AddressType SlabManager::getFirstAddress() const
    {
        // A fresh slab hands out its first byte first.
        return m_slab_address(m_realm_id);
    }

    void SlabManager::forAllSlabs(const SlabCallback &callback)
    {
        // Collected first: the callback may change the trees.
        std::vector<SlabDef> slab_defs;
        // If openExistingSlab throws partway, the callback has already run for the slabs before
        // it.
        for (auto it = m_slab_defs.begin(); it != m_slab_defs.end(); ++it) {
            slab_defs.push_back(*it);
        }
        for (const SlabDef &slab_def : slab_defs) {
            std::shared_ptr<SlabAllocator> slab = openExistingSlab(slab_def);
            callback(*slab, slab_def.m_slab_id);
        }
    }

    template <typename F> void SlabManager::forOpenSlabs(F &&f)
    {
        // Expired entries are pruned in the same pass, so the map does not grow with allocators
        // that no longer exist.
        for (auto it = m_open_slabs.begin(); it != m_open_slabs.end();) {
            if (std::shared_ptr<SlabAllocator> slab = it->second.lock()) {
                f(*slab);
                ++it;
            } else {
                it = m_open_slabs.erase(it);
            }
        }
    }

    void SlabManager::commit()
    {
        // Capacities go into the trees before the allocators commit, so the tree writes made by
        // the flush are in place when the allocators commit.
        flushDirtySlabs();
        forOpenSlabs([](SlabAllocator &slab) { slab.commit(); });
    }

    void SlabManager::detach()
    {
        forOpenSlabs([](SlabAllocator &slab) { slab.detach(); });
        // Dropping the cached id makes the next getNextSlabId read the definition tree again after
        // the prefix changes.
        m_next_slab_id.reset();
    }

    void SlabManager::close()
    {
        m_active_slab.clear();
        m_reserved_slabs.clear();
        // The flush runs before the reserved ids are cleared, because isReserved must still hold
        // during it; otherwise reserved slabs would get their real capacities written back.
        flushDirtySlabs();
        m_reserved_ids.clear();
        m_slab_cache.clear();
        m_open_slabs.clear();
    }


    bool SlabManager::isReserved(const SlabItem &item) const
    {
        // Not by its figures: a general slab filled exactly is written back as (0, 0) too.
        return m_reserved_ids.contains(item.getSlabId());
    }

    void SlabManager::giveUp(AddressType address)
    {
        if (m_atomic) {
            // Inside an atomic section the address joins that section's frees, so cancelAtomic
            // drops it along with the rest.
            m_atomic_deferred_frees.push_back(address);
        } else {
            m_deferred_frees.insert(address);
        }
    }

    std::optional<AddressType> SlabManager::tryAlloc(std::size_t size, std::uint32_t, bool aligned, bool unique,
                                                     std::uint16_t *instance_id, std::uint8_t locality)
    {
        std::shared_ptr<SlabItem> current = m_active_slab[locality];
        bool first_search = true;
        bool new_slab = false;
        // Two capacity searches at most: findFirstSlab, then one findNextSlab; after that a new
        // slab is added.
        int searches_left = 2;
        for (;;) {
            if (current) {
                std::optional<AddressType> address;
                bool gave_up = false;
                for (;;) {
                    // The allocator is called with zeros for its own slot and id arguments;
                    // slot_num and instance_id are dealt with only at this level.
                    address = current->m_slab->tryAlloc(size, 0, aligned, 0, 0);
                    if (!address || !unique) {
                        break;
                    }
                    std::uint16_t id = 0;
                    // When the page has no id left, the address is given up, not freed now, and
                    // the same slab is tried again for another address.
                    if (current->m_slab->nextInstanceId(*address, id)) {
                        *instance_id = id;
                        break;
                    }
                    // The page has no ids left: this address cannot carry one.
                    giveUp(*address);
                    gave_up = true;
                }
                if (address || gave_up) {
                    // Addresses given up still used the slab's room.
                    markDirty(current);
                }
                if (address) {
                    return address;
                }
                if (m_active_slab[locality] == current) {
                    // The active slab is cleared only if it is still this item, so a failed
                    // candidate does not replace an active slab chosen since.
                    m_active_slab[locality].reset();
                }
                const std::uint64_t max_size = current->m_slab->getMaxAllocSize();
                // A size larger than any slab can hold is reported here, before a new slab would
                // be added for nothing.
                if (max_size < size) {
                    THROWF(InternalException)
                        << "Requested allocation size " << size << " is larger than the slab size " << max_size;
                }
                if (new_slab) {
                    // A freshly formatted slab that still cannot serve the size ends the loop,
                    // which otherwise would add new slabs without end.
                    THROWF(InternalException) << "Slab is new but cannot allocate " << size;
                }
            }
            if (first_search) {
                current = findFirstSlab(size, locality);
                first_search = false;
            } else {
                // Example: after the active slab and the first search both fail, searches_left is
                // 1, so findNextSlab runs once; on the next failure it is 0, and a new slab is
                // added.
                current = searches_left <= 0 ? nullptr : findNextSlab(current, size, locality);
            }
            --searches_left;
            // An empty search result, even on the first search, goes straight to a new slab.
            if (!current) {
                current = addNewSlab(locality);
                new_slab = true;
            }
        }
    }

    std::shared_ptr<SlabItem> SlabManager::findFirstSlab(std::size_t size, std::uint8_t locality)
    {
        // Dirty figures are written first, so the search sees every capacity as it is now.
        flushDirtySlabs();
        // Example: with a 65536-byte slab, a 100-byte request needs 32768 remaining bytes, while a
        // 40000-byte request needs 40000.
        const std::uint64_t threshold = std::max<std::uint64_t>(size, m_slab_size >> 1);
        for (auto it = m_capacities.begin(); it != m_capacities.end(); ++it) {
            // The loop stops at the first entry below the threshold, without looking at later
            // entries.
            if (it->m_remaining_capacity < threshold) {
                return nullptr;
            }
            if (m_active_slab.holdsSlabId(it->m_slab_id)) {
                continue;
            }
            const std::uint32_t slab_id = it->m_slab_id;
            std::shared_ptr<SlabItem> item = openSlab(m_slab_address(slab_id));
            m_active_slab[locality] = item;
            return item;
        }
        return nullptr;
    }

    std::shared_ptr<SlabItem> SlabManager::findNextSlab(const std::shared_ptr<SlabItem> &current, std::size_t size,
                                                        std::uint8_t locality)
    {
        flushDirtySlabs();
        const std::uint64_t threshold = std::max<std::uint64_t>(size, m_slab_size >> 1);
        // The key has the current slab's last written figures and its id plus 2, so lower_bound
        // lands at or after the entry next to current's own.
        CapacityItem key(current->m_cap_item.m_remaining_capacity, current->m_cap_item.m_lost_capacity,
                         current->getSlabId() + 2);
        for (;;) {
            auto it = m_capacities.lower_bound(key);
            if (!it || it->m_remaining_capacity < threshold) {
                return nullptr;
            }
            if (m_active_slab.holdsSlabId(it->m_slab_id)) {
                // A slab active in either locality is stepped over by moving the key just past its
                // entry.
                key = CapacityItem(it->m_remaining_capacity, it->m_lost_capacity, it->m_slab_id + 2);
                continue;
            }
            const std::uint32_t slab_id = it->m_slab_id;
            std::shared_ptr<SlabItem> item = openSlab(m_slab_address(slab_id));
            m_active_slab[locality] = item;
            return item;
        }
    }

    void SlabManager::free(AddressType address, std::uint32_t slab_id)
    {
        if (!m_deferred_free) {
            freeNow(address, slab_id);
        } else if (m_atomic) {
            m_atomic_deferred_frees.push_back(address);
        } else {
            m_deferred_frees.insert(address);
        }
    }

    void SlabManager::freeNow(AddressType address, std::uint32_t slab_id)
    {
        std::shared_ptr<SlabItem> item = find(slab_id);
        item->m_slab->free(address);
        // The allocator has taken the free, but the reserved slab stays at capacity 0 in the trees
        // and is never erased.
        if (isReserved(*item)) {
            // Its owner allocates from it directly; the trees keep it at capacity 0.
            return;
        }
        if (item->m_slab->empty()) {
            erase(item, true);
            // If the erase removed the slab, the next id is now at or below slab_id, and the item
            // must not go onto the dirty list, since it has no tree entries to write to.
            if (slab_id < getNextSlabId()) {
                // Not the realm's last: it stays, and the search must see its room again.
                markDirty(item);
            }
            return;
        }
        markDirty(item);
    }

    void SlabManager::flush()
    {
        // Taken out first: a failing free must not run twice.
        std::unordered_set<AddressType> pending;
        pending.swap(m_deferred_frees);
        for (auto it = pending.begin(); it != pending.end();) {
            const AddressType address = *it;
            // Each address leaves pending before its free runs. On an exception the rest goes back
            // into m_deferred_frees, and the failing address is not among them.
            it = pending.erase(it);
            try {
                freeNow(address, m_slab_id(address));
            } catch (...) {
                m_deferred_frees.insert(pending.begin(), pending.end());
                throw;
            }
        }
    }

    std::size_t SlabManager::getAllocSize(AddressType address, std::uint32_t slab_id)
    {
        // An address waiting in the deferred set already reads as freed, although its slab still
        // counts it.
        if (m_deferred_frees.contains(address)) {
            THROWF(BadAddressException) << "Address " << std::uint64_t(address) << " not found (pending deferred free)";
        }
        return find(slab_id)->m_slab->getAllocSize(address);
    }

    bool SlabManager::isAllocated(AddressType address, std::uint32_t slab_id, std::size_t *size_of_result)
    {
        // Only the non-atomic deferred set is checked; frees made during an atomic section still
        // read as allocated until it ends.
        if (m_deferred_frees.contains(address)) {
            return false;
        }
        std::shared_ptr<SlabItem> item = tryFind(slab_id);
        if (!item) {
            return false;
        }
        return item->m_slab->isAllocated(address, size_of_result);
    }

    void SlabManager::beginAtomic()
    {
        m_atomic = true;
        // The flag is set before the allocators are told, and slabs created during the section are
        // added to m_atomic_slabs in createNewSlab.
        forOpenSlabs([](SlabAllocator &slab) { slab.beginAtomic(); });
    }

    void SlabManager::endAtomic()
    {
        forOpenSlabs([](SlabAllocator &slab) { slab.endAtomic(); });
        // Frees kept apart during the section join the ordinary deferred set now, so from here on
        // they read as freed and run at the next flush.
        m_deferred_frees.insert(m_atomic_deferred_frees.begin(), m_atomic_deferred_frees.end());
        m_atomic_deferred_frees.clear();
        m_atomic_slabs.clear();
        m_atomic = false;
    }

    void SlabManager::cancelAtomic()
    {
        // What the section allocated goes with its pages: the slabs' counters must
        // not keep it, or their capacities would be written back short of it. A slab
        // opened during the section is opened afresh from the trees as they will be
        // (its owner keeps a reserved one, whose capacity the trees do not follow).
        for (auto it = m_open_slabs.begin(); it != m_open_slabs.end();) {
            std::shared_ptr<SlabAllocator> slab = it->second.lock();
            // An entry is kept only while its allocator is alive and either its cancelAtomic
            // returns true or its slab is reserved; every other entry is dropped, so the next open
            // builds a fresh allocator from the trees.
            if (!slab || (!slab->cancelAtomic() && !m_reserved_ids.contains(m_slab_id(it->first)))) {
                it = m_open_slabs.erase(it);
            } else {
                ++it;
            }
        }
        m_atomic_deferred_frees.clear();
        for (const AddressType address : m_atomic_slabs) {
            // A slab reserved during the operation is rolled back with it; its id may be taken again.
            m_reserved_ids.erase(m_slab_id(address));
            const auto it = m_slab_cache.find(address);
            if (it == m_slab_cache.end()) {
                continue;
            }
            if (std::shared_ptr<SlabItem> item = it->second.lock()) {
                // The flag is cleared before the entry goes, in case the recycler or a caller
                // still holds the item.
                item->m_is_dirty = false;
            }
            m_slab_cache.erase(it);
        }
        // Capacities written back during the operation are discarded with its
        // pages, so the copies the open items keep no longer match the trees (and
        // could not be found there at the next write-back). Every item is opened
        // again from the trees as they are after the cancel.
        for (const std::shared_ptr<SlabItem> &item : m_dirty_slabs) {
            item->m_is_dirty = false;
        }
        m_dirty_slabs.clear();
        m_slab_cache.clear();
        // With the active slabs cleared, the next allocation begins with a capacity search over
        // the rolled-back trees.
        m_active_slab.clear();
        m_atomic_slabs.clear();
        m_atomic = false;
    }

}
