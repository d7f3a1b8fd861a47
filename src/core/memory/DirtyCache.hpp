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
// - A failing flush (or callback) leaves that lock and all later ones listed,
//   still dirty, so that nothing is dropped unwritten.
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

        // Asks every lock, in list order, to flush in `mode`; those that succeed leave the list.
        void tryFlush(int mode);
        // Writes every lock as full pages and empties the list.
        void flushAll();
        // Writes the oldest locks nobody else holds (use count up to 2: the list and
        // one more) as full pages until their footprint reaches `limit`; returns it.
        std::uint64_t flushDirty(std::uint64_t limit);
        // Hands each dirty lock's page number and bytes to the callback, marks it
        // clean and empties the list (the in-memory prefix's way of writing back).
        void flush(const std::function<void(std::uint64_t page_num, const void *bytes)> &callback);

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

        // Runs `step` on each lock in order; a lock for which it returns true
        // leaves the list, and `stop` ends the pass early. On an exception the
        // current lock and the rest stay. Returns the footprint released.
        template <typename StepF, typename StopF> std::int64_t drain(StepF step, StopF stop);
        void release(std::int64_t footprint);
    };

}
