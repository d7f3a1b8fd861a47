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
        const auto footprint = static_cast<std::int64_t>(lock->usedMem());
        m_locks.push_back(std::move(lock));
        if (m_dirty_meter) {
            m_size += footprint;
            *m_dirty_meter += footprint;
        }
    }

    void DirtyCache::forEach(const std::function<void(const ResourceLock &)> &callback) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto &lock : m_locks) {
            callback(*lock);
        }
    }

}
