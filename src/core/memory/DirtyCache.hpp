// DirtyCache: the dirty list of a prefix's page locks, in the order in which
// they became dirty, and the writing of them to storage.
//
// Contract:
// - Locks enter by themselves (ResourceLock::setDirty calls add) and the list
//   holds a shared reference to each until it is written or reset.
// - With a dirty meter, the footprints of the listed locks are kept in `size`
//   and added to the meter shared by all lists of a workspace; without one the
//   size stays 0.
// - Every operation takes the list's mutex, also while it calls the locks'
//   flush; a lock flushed from here must not add locks to this same list.
#pragma once

#include "core/memory/ResourceLock.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vln
{

    class DirtyCache
    {
    public:
        DirtyCache(std::atomic<std::int64_t> *dirty_meter, std::uint64_t page_size);
        DirtyCache(const DirtyCache &) = delete;
        DirtyCache &operator=(const DirtyCache &) = delete;

        void add(std::shared_ptr<ResourceLock> lock);

        void forEach(const std::function<void(const ResourceLock &)> &callback) const;

        // Footprint of the listed locks (0 without a dirty meter).
        std::int64_t getSize() const { return m_size.load(); }

    private:
        std::atomic<std::int64_t> *const m_dirty_meter;
        mutable std::mutex m_mutex;
        std::deque<std::shared_ptr<ResourceLock>> m_locks;
        const std::uint64_t m_page_size;
        const std::uint32_t m_page_shift;
        std::atomic<std::int64_t> m_size = 0;
    };

}
