// SlotCache: the workspace-wide ring of strong references that keeps cached
// persistent containers alive. VObjectCache: one fixture's cache of open
// containers by address, holding them only weakly.
//
// Contract:
// - The ring has capacity + capacity / 4 slots, so a quarter stays free when it is
//   full. Before a new container enters a full ring, count / 4 + 1 references are
//   evicted at once; a container that nobody else holds then disappears, and the
//   fixture's cache forgets it at its next sweep. Eviction never reaches past the
//   slots in use, however the two-slot stride falls.
// - A slot is released on behalf of a container only while it still holds that
//   container: a slot freed by eviction may already serve another one.
// - An entry of VObjectCache is live while its container is. Sweeps (commit,
//   beginAtomic, detachAll) run the entries' functions on live containers and
//   drop dead entries. In an atomic section every address created or found is
//   remembered, and cancelAtomic drops those entries: their state may hold the
//   cancelled changes.
// - Neither takes a lock: both are used under the API lock, the sweeps under the
//   fixture's exclusive lock or the atomic-section lock.
#pragma once

#include "core/utils/Exceptions.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vln
{

    class Memspace;

    class SlotCache
    {
    public:
        static constexpr std::uint32_t DEFAULT_CAPACITY = 0x4000;

        explicit SlotCache(std::uint32_t capacity = DEFAULT_CAPACITY);
        SlotCache(const SlotCache &) = delete;
        SlotCache &operator=(const SlotCache &) = delete;

        // Parks the reference in the first free slot from the hand; returns the slot.
        std::uint32_t add(std::shared_ptr<void> reference);
        // Empties the slot if it is in use (and, when `expected` is given, still
        // holds that object).
        void release(std::uint32_t slot, const void *expected = nullptr);
        // Releases n slots in use (all of them when fewer are in use).
        void evict(std::uint32_t n);
        bool isFull() const { return m_count == m_capacity; }
        std::uint32_t size() const { return m_count; }
        std::uint32_t capacity() const { return m_capacity; }
        std::uint32_t getSlotCount() const { return static_cast<std::uint32_t>(m_slots.size()); }
        void clear();

    private:
        std::uint32_t m_capacity;
        std::uint32_t m_count = 0;
        std::vector<std::shared_ptr<void>> m_slots;
        std::size_t m_hand = 0;

        void step() { m_hand = (m_hand + 1) % m_slots.size(); }
    };

    class VObjectCache
    {
    public:
        // Containers are constructed in `memspace`: new ones as T(memspace,
        // args...), existing ones as T(memspace, address, args...). T gives
        // getAddress() and commit(), and detach() when asked for a detach function.
        VObjectCache(Memspace &memspace, SlotCache &slot_cache);
        VObjectCache(const VObjectCache &) = delete;
        VObjectCache &operator=(const VObjectCache &) = delete;

        template <typename T, typename... Args> std::shared_ptr<T> create(bool with_detach, Args &&...args)
        {
            checkDetachable<T>(with_detach);
            makeRoom();
            auto container = std::make_shared<T>(m_memspace, std::forward<Args>(args)...);
            insert<T>(container->getAddress(), container, with_detach);
            return container;
        }

        // The live container cached at the address, else the one stored there, opened.
        template <typename T, typename... Args>
        std::shared_ptr<T> findOrOpen(bool with_detach, std::uint64_t address, Args &&...args)
        {
            checkDetachable<T>(with_detach);
            if (auto found = find(address, typeid(T))) {
                return std::static_pointer_cast<T>(found);
            }
            makeRoom();
            auto container = std::make_shared<T>(m_memspace, address, std::forward<Args>(args)...);
            insert<T>(address, container, with_detach);
            return container;
        }

        void erase(std::uint64_t address);
        void commit();
        void beginAtomic();
        void detachAll();
        void endAtomic();
        void cancelAtomic();

        std::size_t size() const { return m_entries.size(); }
        bool contains(std::uint64_t address) const { return m_entries.count(address) != 0; }

    private:
        struct Entry
        {
            std::function<void()> detach;
            std::function<void()> commit;
            std::uint32_t slot = 0;
            std::weak_ptr<void> container;
            const std::type_info *type = nullptr;
        };

        Memspace &m_memspace;
        SlotCache &m_slot_cache;
        std::unordered_map<std::uint64_t, Entry> m_entries;
        bool m_atomic = false;
        std::unordered_set<std::uint64_t> m_created_in_section;

        void makeRoom();
        std::shared_ptr<void> find(std::uint64_t address, const std::type_info &type);
        void insertEntry(std::uint64_t address, std::shared_ptr<void> container, Entry entry);
        // Releases the entry's slot when its container is still alive, and drops it.
        void dropEntry(std::unordered_map<std::uint64_t, Entry>::iterator it);
        // Drops dead entries; runs `run` on each live one (with the container held).
        void sweep(const std::function<bool(std::uint64_t, Entry &)> &run);

        template <typename T> static void checkDetachable(bool with_detach)
        {
            if constexpr (!requires(T &t) { t.detach(); }) {
                if (with_detach) {
                    THROWF(InternalException) << "VObjectCache: " << typeid(T).name() << " cannot be detached";
                }
            }
        }

        template <typename T>
        void insert(std::uint64_t address, const std::shared_ptr<T> &container, bool with_detach)
        {
            T *raw = container.get();
            Entry entry;
            if constexpr (requires(T &t) { t.detach(); }) {
                if (with_detach) {
                    entry.detach = [raw] { raw->detach(); };
                }
            }
            entry.commit = [raw] { raw->commit(); };
            entry.type = &typeid(T);
            insertEntry(address, container, std::move(entry));
        }
    };

}
