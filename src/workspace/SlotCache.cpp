/*
 * Keeps cached containers alive through strong references parked in a fixed ring, while
 * VObjectCache remembers them by address only weakly. SlotCache walks the ring with one hand: add
 * parks a reference in the first empty slot from it, evict clears occupied slots as it passes,
 * release empties a slot by index. VObjectCache stores each container's slot, type and functions;
 * when eviction drops the last strong reference, find or the next sweep erases the dead entry.
 * create and findOrOpen call makeRoom before inserting.
 */
#include "workspace/SlotCache.hpp"

namespace vln
{

    // Capacity 8 gives 10 slots; a capacity below 4 adds no spare slot.
    SlotCache::SlotCache(std::uint32_t capacity)
        : m_capacity(capacity), m_slots(static_cast<std::size_t>(capacity) + capacity / 4)
    {
    }

    std::uint32_t SlotCache::add(std::shared_ptr<void> reference)
    {
        // An empty slot is how the ring marks a free one, so a null reference would be counted yet
        // look free.
        if (!reference) {
            THROWF(InternalException) << "SlotCache: a null reference cannot be parked";
        }
        if (m_count >= m_slots.size()) {
            THROWF(InternalException) << "SlotCache: no free slot";
        }
        // The count check above guarantees an empty slot, so this walk ends within one round;
        // stepping past the new slot makes the next add start after it.
        while (m_slots[m_hand]) {
            step();
        }
        const auto slot = static_cast<std::uint32_t>(m_hand);
        m_slots[m_hand] = std::move(reference);
        ++m_count;
        step();
        return slot;
    }

    void SlotCache::release(std::uint32_t slot, const void *expected)
    {
        if (slot >= m_slots.size() || !m_slots[slot]) {
            return;
        }
        // Without this check, dropping an entry whose slot was evicted and refilled would free the
        // other container's reference.
        if (expected && m_slots[slot].get() != expected) {
            return;
        }
        m_slots[slot].reset();
        --m_count;
    }

    void SlotCache::evict(std::uint32_t n)
    {
        // Clamping to the count guarantees n occupied slots exist, so the loop ends; with 10 slots
        // and the hand at 0 only even slots are seen until 10 empty probes in a row switch to
        // single steps.
        n = std::min(n, m_count);
        // Two slots per step; with an even number of slots that stride sees only
        // half of them, so after a whole round without a release it goes one by one.
        std::size_t without_release = 0;
        while (n > 0) {
            if (m_slots[m_hand]) {
                m_slots[m_hand].reset();
                --m_count;
                --n;
                without_release = 0;
            } else {
                ++without_release;
            }
            step();
            if (without_release < m_slots.size()) {
                step();
            }
        }
    }

    void SlotCache::clear()
    {
        for (auto &slot : m_slots) {
            slot.reset();
        }
        m_count = 0;
        m_hand = 0;
    }

    VObjectCache::VObjectCache(Memspace &memspace, SlotCache &slot_cache)
        : m_memspace(memspace), m_slot_cache(slot_cache)
    {
    }

    void VObjectCache::makeRoom()
    {
        if (m_slot_cache.isFull()) {
            // With capacity 8 and 8 in use, 3 references go, leaving 5 of the ring's 10 slots
            // free.
            m_slot_cache.evict(m_slot_cache.size() / 4 + 1);
        }
    }

    std::shared_ptr<void> VObjectCache::find(std::uint64_t address, const std::type_info &type)
    {
        auto it = m_entries.find(address);
        if (it == m_entries.end()) {
            return nullptr;
        }
        auto container = it->second.container.lock();
        // An expired container means no strong reference was left; the stale entry goes and the
        // caller opens the container afresh.
        if (!container) {
            m_entries.erase(it);
            return nullptr;
        }
        if (*it->second.type != type) {
            THROWF(InternalException) << "VObjectCache: the object at " << address << " is of another type";
        }
        if (m_atomic) {
            m_created_in_section.insert(address);
        }
        return container;
    }

    // An older entry for the address gives its slot back first; the weak reference is set before
    // the strong one moves into the ring.
    void VObjectCache::insertEntry(std::uint64_t address, std::shared_ptr<void> container, Entry entry)
    {
        auto existing = m_entries.find(address);
        if (existing != m_entries.end()) {
            dropEntry(existing);
        }
        entry.container = container;
        entry.slot = m_slot_cache.add(std::move(container));
        m_entries.insert_or_assign(address, std::move(entry));
        if (m_atomic) {
            m_created_in_section.insert(address);
        }
    }

    void VObjectCache::dropEntry(std::unordered_map<std::uint64_t, Entry>::iterator it)
    {
        if (auto container = it->second.container.lock()) {
            m_slot_cache.release(it->second.slot, container.get());
        }
        m_entries.erase(it);
    }

    void VObjectCache::erase(std::uint64_t address)
    {
        auto it = m_entries.find(address);
        if (it != m_entries.end()) {
            dropEntry(it);
        }
    }

    void VObjectCache::sweep(const std::function<bool(std::uint64_t, Entry &)> &run)
    {
        // The live containers are held first and the functions run afterwards, so
        // a function that reaches back into this cache finds it consistent.
        std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> live;
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (auto container = it->second.container.lock()) {
                live.emplace_back(it->first, std::move(container));
                ++it;
            } else {
                it = m_entries.erase(it);
            }
        }
        // Each address is looked up again since an earlier run may have dropped entries; `live`
        // keeps the containers alive throughout, and a run returning false drops its entry.
        for (auto &[address, container] : live) {
            auto it = m_entries.find(address);
            if (it != m_entries.end() && !run(address, it->second)) {
                dropEntry(it);
            }
        }
    }

    void VObjectCache::commit()
    {
        sweep([](std::uint64_t, Entry &entry) {
            entry.commit();
            return true;
        });
    }

    void VObjectCache::beginAtomic()
    {
        commit();
        m_atomic = true;
    }

    void VObjectCache::detachAll()
    {
        sweep([](std::uint64_t, Entry &entry) {
            // Entries made without a detach function are dropped and their slots released, so only
            // detached containers stay cached.
            if (!entry.detach) {
                return false;
            }
            entry.detach();
            return true;
        });
    }

    void VObjectCache::endAtomic()
    {
        m_atomic = false;
        m_created_in_section.clear();
    }

    void VObjectCache::cancelAtomic()
    {
        // m_atomic is cleared first; each erase goes through dropEntry, releasing the slot of a
        // still-live container.
        m_atomic = false;
        for (std::uint64_t address : m_created_in_section) {
            erase(address);
        }
        m_created_in_section.clear();
    }

}
