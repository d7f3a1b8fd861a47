// PageMap<T>: the versions of cached locks of one kind, keyed by (first page
// number, state number), each entry a weak reference to its lock.
//
// Contract:
// - An entry stands for the version of its page at its state; a lookup at state
//   s finds the entry of the page with the greatest state not above s.
// - Entries never keep a lock alive. An entry whose lock has gone stays as an
//   expired entry until it is refilled or removed by clearExpired.
// - Every operation takes the map's reader/writer lock itself (shared for
//   lookups and visits, exclusive for changes) and releases it before
//   returning; none of them builds a lock, reads storage or calls the recycler,
//   so callers may do those things between calls without holding the map.
// - forEach runs its callback with the map held shared: the callback must not
//   call back into the same map.
//
// T is DP_Lock, BoundaryLock or WideLock.
#pragma once

#include "core/memory/ResourceLock.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace vln
{

    template <typename T> class PageMap
    {
    public:
        struct Entry
        {
            std::uint32_t state_num;
            std::weak_ptr<T> lock;
        };

        explicit PageMap(std::uint32_t shift) : m_shift(shift) {}
        PageMap(const PageMap &) = delete;
        PageMap &operator=(const PageMap &) = delete;

        std::uint32_t getShift() const { return m_shift; }

        // The version of `page` with the greatest state not above `state_num`.
        std::optional<Entry> find(std::uint64_t page, std::uint32_t state_num) const
        {
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            auto it = findEntry(page, state_num);
            if (it == m_entries.end()) {
                return std::nullopt;
            }
            return Entry{it->first.second, it->second};
        }

        // Sets the entry (lock address >> shift, state) to the lock, replacing what it held.
        void insert(std::uint32_t state_num, const std::shared_ptr<T> &lock)
        {
            insertAt(lock->getAddress() >> m_shift, state_num, lock);
        }

        // As insert, for an explicit page (the missing-version markers live at address 0).
        void insertAt(std::uint64_t page, std::uint32_t state_num, const std::shared_ptr<T> &lock)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            m_entries[{page, state_num}] = lock;
        }

        // Removes the entry; it must exist.
        void erase(std::uint64_t page, std::uint32_t state_num)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            if (m_entries.erase({page, state_num}) == 0) {
                THROWF(InternalException) << "Attempt to erase non-existing lock from PageMap";
            }
        }

        // Removes the entry when there is one; true when it was there.
        bool tryErase(std::uint64_t page, std::uint32_t state_num)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            return m_entries.erase({page, state_num}) != 0;
        }

        // Moves the lock's entry from one state to another in one exclusive hold,
        // so no lookup sees the version missing in between. The old entry must exist.
        void move(std::uint64_t page, std::uint32_t from_state, std::uint32_t to_state, const std::shared_ptr<T> &lock)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            if (m_entries.erase({page, from_state}) == 0) {
                THROWF(InternalException) << "Attempt to erase non-existing lock from PageMap";
            }
            m_entries[{page, to_state}] = lock;
        }

        // Fills an entry whose lock had gone with a rebuilt one. When another
        // thread refilled it first, its lock wins and is returned, so a version
        // never has two locks.
        std::shared_ptr<T> refill(std::uint64_t page, std::uint32_t state_num, std::shared_ptr<T> lock)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            auto &entry = m_entries[{page, state_num}];
            if (auto existing = entry.lock()) {
                return existing;
            }
            entry = lock;
            return lock;
        }

        void clear()
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            m_entries.clear();
        }

        // Every entry whose lock is alive, in key order.
        void forEach(const std::function<void(std::uint64_t page, std::uint32_t state_num, T &lock)> &callback) const
        {
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            for (const auto &[key, weak] : m_entries) {
                if (auto lock = weak.lock()) {
                    callback(key.first, key.second, *lock);
                }
            }
        }

        std::size_t size() const
        {
            std::shared_lock<std::shared_mutex> guard(m_mutex);
            return m_entries.size();
        }

        // Folds the lock into the version at (page, state): a live lock there
        // absorbs its bytes and is returned; otherwise the lock becomes that version.
        std::shared_ptr<T> merge(std::uint32_t state_num, const std::shared_ptr<T> &lock, std::uint64_t page)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            auto it = m_entries.find({page, state_num});
            if (it != m_entries.end()) {
                if (auto existing = it->second.lock()) {
                    existing->absorb(*lock);
                    return existing;
                }
                it->second = lock;
                return nullptr;
            }
            m_entries[{lock->getAddress() >> m_shift, state_num}] = lock;
            return nullptr;
        }

        // Per page, removes the expired entries from the oldest on, up to the
        // first live entry or the first one newer than `state_num`.
        void clearExpired(std::uint32_t state_num)
        {
            std::unique_lock<std::shared_mutex> guard(m_mutex);
            auto it = m_entries.begin();
            while (it != m_entries.end()) {
                const std::uint64_t page = it->first.first;
                while (it != m_entries.end() && it->first.first == page && it->first.second <= state_num &&
                       it->second.expired()) {
                    it = m_entries.erase(it);
                }
                if (page == UINT64_MAX) {
                    break;
                }
                // Skip what stays of this page.
                it = m_entries.lower_bound({page + 1, 0});
            }
        }

    private:
        using Key = std::pair<std::uint64_t, std::uint32_t>;
        using Map = std::map<Key, std::weak_ptr<T>>;

        const std::uint32_t m_shift;
        mutable std::shared_mutex m_mutex;
        Map m_entries;

        typename Map::const_iterator findEntry(std::uint64_t page, std::uint32_t state_num) const
        {
            auto it = m_entries.lower_bound({page, state_num});
            if (it != m_entries.end() && it->first == Key{page, state_num}) {
                return it;
            }
            if (it == m_entries.begin()) {
                return m_entries.end();
            }
            --it;
            return it->first.first == page ? it : m_entries.end();
        }
    };

}
