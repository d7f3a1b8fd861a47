/*
 * Keeps a list of dirty page locks in the order they were added and empties it in passes. add
 * appends under the mutex and, only when a shared meter was given, adds the lock's footprint both
 * to the list's own size and to that meter. Every flushing entry point runs through drain, which
 * keeps the locks its step refuses in their original order and subtracts the released footprint
 * once at the end, on the exception path too before rethrowing. forEach only reads.
 */
#include "core/memory/DirtyCache.hpp"

#include "core/memory/utils.hpp"

namespace vln
{

    DirtyCache::DirtyCache(std::atomic<std::int64_t> *dirty_meter, std::uint64_t page_size)
        : m_dirty_meter(dirty_meter), m_page_size(page_size), m_page_shift(getPageShift(page_size, false))
    {
    }

    void DirtyCache::add(std::shared_ptr<ResourceLock> lock)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Footprint read before the lock is moved into the list, since `lock` is empty afterwards.
        const auto footprint = static_cast<std::int64_t>(lock->usedMem());
        m_locks.push_back(std::move(lock));
        if (m_dirty_meter) {
            m_size += footprint;
            *m_dirty_meter += footprint;
        }
    }

    void DirtyCache::release(std::int64_t footprint)
    {
        // Without a meter add never counted anything, so nothing is subtracted here either;
        // callers already hold m_mutex.
        if (m_dirty_meter) {
            m_size -= footprint;
            *m_dirty_meter -= footprint;
        }
    }

    template <typename StepF, typename StopF> std::int64_t DirtyCache::drain(StepF step, StopF stop)
    {
        std::deque<std::shared_ptr<ResourceLock>> kept;
        std::int64_t released = 0;
        auto it = m_locks.begin();
        try {
            for (; it != m_locks.end() && !stop(released); ++it) {
                // Taken before step runs; a lock that step accepts is simply not copied into
                // `kept`, so it drops out when m_locks is replaced below.
                const auto footprint = static_cast<std::int64_t>((*it)->usedMem());
                if (step(*it)) {
                    released += footprint;
                } else {
                    kept.push_back(std::move(*it));
                }
            }
        } catch (...) {
            // `it` still points at the lock whose step threw; it was not moved, so it and every
            // later lock go back after the kept ones, in order.
            kept.insert(kept.end(), std::make_move_iterator(it), std::make_move_iterator(m_locks.end()));
            m_locks = std::move(kept);
            release(released);
            throw;
        }
        kept.insert(kept.end(), std::make_move_iterator(it), std::make_move_iterator(m_locks.end()));
        m_locks = std::move(kept);
        release(released);
        return released;
    }

    void DirtyCache::tryFlush(int mode)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // stop never fires, so the pass covers the whole list; a lock whose flush reports false
        // stays listed for a later pass.
        drain([mode](const std::shared_ptr<ResourceLock> &lock) { return lock->flush(mode); },
              [](std::int64_t) { return false; });
    }

    void DirtyCache::flushAll()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        drain(
            [](const std::shared_ptr<ResourceLock> &lock) {
                // The result is ignored: every lock leaves the list, written or not, unless flush
                // throws.
                lock->flush();
                return true;
            },
            [](std::int64_t) { return false; });
    }

    std::uint64_t DirtyCache::flushDirty(std::uint64_t limit)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Beyond the list's reference and one more, someone is using the lock right now.
        const auto released = drain(
            [](const std::shared_ptr<ResourceLock> &lock) {
                if (lock.use_count() > 2) {
                    return false;
                }
                lock->flush();
                return true;
            },
            [limit](std::int64_t released) { return static_cast<std::uint64_t>(released) >= limit; });
        return static_cast<std::uint64_t>(released);
    }

    void DirtyCache::flush(const std::function<void(std::uint64_t page_num, const void *bytes)> &callback)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        drain(
            [&](const std::shared_ptr<ResourceLock> &lock) {
                if (lock->isDirty()) {
                    std::uint64_t address = lock->getAddress();
                    // With 4096-byte pages the shift is 12 and address 12288 gives page 3; with
                    // 3000-byte pages the shift is 0 and 9000 / 3000 gives 3; page size 0 leaves
                    // the address itself.
                    std::uint64_t page_num = m_page_shift     ? address >> m_page_shift
                                             : m_page_size > 0 ? address / m_page_size
                                                               : address;
                    // Hand the bytes over before marking the lock clean: if the callback
                    // fails, the lock keeps its changes.
                    callback(page_num, lock->getBuffer());
                    lock->resetDirty();
                }
                // Clean locks leave the list as well.
                return true;
            },
            [](std::int64_t) { return false; });
    }

    void DirtyCache::forEach(const std::function<void(const ResourceLock &)> &callback) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            // m_mutex is held during the callback, so the callback must not call back into this
            // list.
            callback(*lock);
        }
    }

}
