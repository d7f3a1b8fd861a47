#include "core/memory/PrefixCache.hpp"

#include "core/memory/utils.hpp"
#include "core/storage/BaseStorage.hpp"

namespace vln
{

    namespace
    {
        const FlagSet<AccessOptions> REBUILD_ACCESS = AccessOptions::read | AccessOptions::read_only;
    }

    PrefixCache::PrefixCache(BaseStorage &storage, CacheRecycler *recycler, std::atomic<std::int64_t> *dirty_meter)
        : m_page_size(storage.getPageSize()), m_page_shift(vln::getPageShift(m_page_size, true)),
          m_page_mask(getPageMask(m_page_size)), m_storage(storage), m_page_dirty_list(dirty_meter, m_page_size),
          m_range_dirty_list(dirty_meter, m_page_size), m_page_context{&m_page_dirty_list, &m_storage},
          m_range_context{&m_range_dirty_list, &m_storage}, m_page_map(m_page_shift), m_boundary_map(m_page_shift),
          m_range_map(m_page_shift), m_recycler(recycler),
          m_missing_page(std::make_shared<DP_Lock>(m_page_context, 0, 0, FlagSet<AccessOptions>{}, 0, 0, nullptr)),
          m_missing_range(std::make_shared<WideLock>(m_range_context, 0, 0, FlagSet<AccessOptions>{}, 0, 0, nullptr,
                                                     nullptr))
    {
    }

    PrefixCache::~PrefixCache() = default;

    bool PrefixCache::isUnshared(const ResourceLock &lock, long use_count)
    {
        return use_count == 1 || (use_count == 2 && lock.isRecycled());
    }

    bool PrefixCache::canRestamp(const ResourceLock &lock, long use_count, std::uint32_t state_num,
                                 std::uint32_t found, FlagSet<AccessOptions> access)
    {
        // A dirty version still has to be written at its own state, and a borrowed
        // one is what a snapshot view shows: both are copied instead.
        constexpr std::uint16_t keep = ResourceLock::FLAG_DIRTY | ResourceLock::FLAG_BORROWED;
        return access[AccessOptions::write] && state_num != found && (lock.getFlags() & keep) == 0 &&
               isUnshared(lock, use_count);
    }

    void PrefixCache::recycle(std::shared_ptr<ResourceLock> lock)
    {
        if (m_recycler) {
            m_recycler->update(std::move(lock));
        }
    }

    void PrefixCache::recordPage(const std::shared_ptr<DP_Lock> &lock, FlagSet<AccessOptions> access)
    {
        m_page_map.insert(lock->getStateNum(), lock);
        if (access[AccessOptions::atomic]) {
            m_atomic_pages.push_back(lock);
        } else {
            recycle(lock);
        }
    }

    void PrefixCache::recordRange(const std::shared_ptr<WideLock> &lock, FlagSet<AccessOptions> access)
    {
        m_range_map.insert(lock->getStateNum(), lock);
        if (access[AccessOptions::atomic]) {
            m_atomic_ranges.push_back(lock);
        } else {
            recycle(lock);
        }
    }

    // ---- pages ----

    std::shared_ptr<DP_Lock> PrefixCache::findPage(std::uint64_t page, std::uint32_t state_num,
                                                   FlagSet<AccessOptions> access, std::uint32_t &found)
    {
        auto entry = m_page_map.find(page, state_num);
        if (!entry) {
            return nullptr;
        }
        found = entry->state_num;
        std::shared_ptr<DP_Lock> lock = entry->lock.lock();
        if (!lock) {
            // Rebuilt as the version it stands for; only a lock at the requested
            // state carries the caller's options.
            FlagSet<AccessOptions> rebuild_access = REBUILD_ACCESS;
            if (found == state_num) {
                rebuild_access |= access;
            }
            lock = std::make_shared<DP_Lock>(m_page_context, page << m_page_shift, m_page_size, rebuild_access, found,
                                             found, nullptr);
            lock = m_page_map.refill(page, found, std::move(lock));
        }
        if (lock == m_missing_page) {
            return nullptr;
        }
        const bool is_atomic = access[AccessOptions::atomic];
        if (canRestamp(*lock, lock.use_count(), state_num, found, access)) {
            m_page_map.move(lock->getAddress() >> m_page_shift, found, state_num, lock);
            lock->updateStateNum(state_num, is_atomic);
            lock->setDirty();
            found = state_num;
            if (is_atomic) {
                m_atomic_pages.push_back(lock);
            }
        }
        if (!is_atomic) {
            recycle(lock);
        }
        return lock;
    }

    std::shared_ptr<DP_Lock> PrefixCache::createPage(std::uint64_t page, std::uint32_t read_state_num,
                                                     std::uint32_t state_num, FlagSet<AccessOptions> access,
                                                     std::shared_ptr<ResourceLock> cow_lock)
    {
        // Inside an atomic section the version before it stays as it was: no diff base from it.
        if (access[AccessOptions::atomic]) {
            cow_lock.reset();
        }
        auto lock = std::make_shared<DP_Lock>(m_page_context, page << m_page_shift, m_page_size, access,
                                              read_state_num, state_num, std::move(cow_lock));
        recordPage(lock, access);
        return lock;
    }

    std::shared_ptr<DP_Lock> PrefixCache::copyPage(const std::shared_ptr<DP_Lock> &old_lock, std::uint32_t state_num,
                                                   FlagSet<AccessOptions> access)
    {
        auto lock = std::make_shared<DP_Lock>(old_lock, state_num, access);
        recordPage(lock, access);
        return lock;
    }

    void PrefixCache::insertPage(const std::shared_ptr<DP_Lock> &lock, std::uint32_t state_num)
    {
        m_page_map.insert(state_num, lock);
        recycle(lock);
    }

    // ---- boundary ranges ----

    std::shared_ptr<BoundaryLock> PrefixCache::findBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                                 std::uint64_t size, std::uint32_t state_num,
                                                                 FlagSet<AccessOptions> access, std::uint32_t &found,
                                                                 std::shared_ptr<DP_Lock> lower_lock,
                                                                 std::shared_ptr<DP_Lock> upper_lock)
    {
        const std::uint64_t lower_size = ((first_page + 1) << m_page_shift) - address;
        const std::uint64_t upper_size = size - lower_size;
        // A boundary lock always assembles its bytes from its page locks (a memory
        // copy), so a later reader of the same lock never sees unread bytes.
        auto build = [&](FlagSet<AccessOptions> options) {
            return std::make_shared<BoundaryLock>(m_page_context, address, lower_lock, lower_size, upper_lock,
                                                  upper_size, options | AccessOptions::read);
        };

        auto entry = m_boundary_map.find(first_page, state_num);
        if (entry) {
            found = entry->state_num;
            if (auto lock = entry->lock.lock()) {
                return lock;
            }
            if (!lower_lock || !upper_lock) {
                return nullptr;
            }
            auto lock = build(found == state_num ? access : FlagSet<AccessOptions>{});
            return m_boundary_map.refill(first_page, found, std::move(lock));
        }

        std::uint32_t min_state;
        if (!lower_lock || !upper_lock) {
            std::uint32_t lower_found = 0;
            std::uint32_t upper_found = 0;
            lower_lock = findPage(first_page, state_num, access, lower_found);
            upper_lock = findPage(first_page + 1, state_num, access, upper_found);
            if (!lower_lock || !upper_lock) {
                return nullptr;
            }
            min_state = std::min(lower_found, upper_found);
        } else {
            min_state = std::min(lower_lock->getStateNum(), upper_lock->getStateNum());
        }
        found = min_state;
        if (min_state != state_num && access[AccessOptions::write]) {
            // The pages must first be mapped for writing at the new state.
            return nullptr;
        }
        FlagSet<AccessOptions> options = access;
        if (min_state < state_num) {
            options.remove(AccessOptions::atomic);
        }
        auto lock = build(options);
        m_boundary_map.insertAt(first_page, min_state, lock);
        if (options[AccessOptions::atomic]) {
            m_atomic_boundaries.push_back(lock);
        }
        return lock;
    }

    std::shared_ptr<BoundaryLock> PrefixCache::copyBoundaryRange(std::uint64_t address, std::uint64_t size,
                                                                 const std::shared_ptr<BoundaryLock> &old_lock,
                                                                 std::shared_ptr<DP_Lock> lower_lock,
                                                                 std::shared_ptr<DP_Lock> upper_lock,
                                                                 std::uint32_t state_num, FlagSet<AccessOptions> access)
    {
        const std::uint64_t lower_size = lower_lock->getAddress() + lower_lock->size() - address;
        const std::uint64_t upper_size = size - lower_size;
        auto lock = std::make_shared<BoundaryLock>(m_page_context, address, *old_lock, std::move(lower_lock),
                                                   lower_size, std::move(upper_lock), upper_size, access);
        m_boundary_map.insertAt(address >> m_page_shift, state_num, lock);
        if (access[AccessOptions::atomic]) {
            m_atomic_boundaries.push_back(lock);
        }
        return lock;
    }

    // ---- wide ranges ----

    std::pair<bool, std::shared_ptr<WideLock>>
    PrefixCache::findRange(std::uint64_t first_page, std::uint64_t end_page, std::uint64_t address, std::uint64_t size,
                           std::uint32_t state_num, FlagSet<AccessOptions> access, std::uint32_t &found,
                           std::shared_ptr<DP_Lock> residual_lock)
    {
        auto entry = m_range_map.find(first_page, state_num);
        if (!entry) {
            return {false, nullptr};
        }
        found = entry->state_num;
        const bool has_tail = (size & m_page_mask) != 0;
        std::shared_ptr<WideLock> lock = entry->lock.lock();
        if (!lock) {
            if (!residual_lock && has_tail) {
                return {true, nullptr};
            }
            FlagSet<AccessOptions> rebuild_access = REBUILD_ACCESS;
            if (found == state_num) {
                rebuild_access |= access;
            }
            lock = std::make_shared<WideLock>(m_range_context, address, size, rebuild_access, found, found,
                                              residual_lock, nullptr);
            lock = m_range_map.refill(first_page, found, std::move(lock));
        }
        if (lock == m_missing_range) {
            return {false, nullptr};
        }
        if (pageCount(lock->size()) != end_page - first_page) {
            if (found < state_num && !access[AccessOptions::read]) {
                // A write that reads nothing simply builds the range anew.
                return {false, nullptr};
            }
            THROWF(InternalException) << "Conflicting wide lock found";
        }
        const bool is_atomic = access[AccessOptions::atomic];
        if (canRestamp(*lock, lock.use_count(), state_num, found, access)) {
            if (!residual_lock && has_tail) {
                return {true, nullptr};
            }
            m_range_map.move(first_page, found, state_num, lock);
            lock->updateStateNum(state_num, is_atomic, residual_lock);
            lock->setDirty();
            found = state_num;
            if (is_atomic) {
                m_atomic_ranges.push_back(lock);
            }
        }
        if (!is_atomic) {
            recycle(lock);
        }
        return {true, lock};
    }

    std::shared_ptr<WideLock> PrefixCache::createRange(std::uint64_t first_page, std::uint64_t size,
                                                       std::uint32_t read_state_num, std::uint32_t state_num,
                                                       FlagSet<AccessOptions> access,
                                                       std::shared_ptr<DP_Lock> residual_lock,
                                                       std::shared_ptr<ResourceLock> cow_lock)
    {
        if (access[AccessOptions::atomic]) {
            cow_lock.reset();
        }
        auto lock = std::make_shared<WideLock>(m_range_context, first_page << m_page_shift, size, access,
                                               read_state_num, state_num, std::move(residual_lock),
                                               std::move(cow_lock));
        recordRange(lock, access);
        return lock;
    }

    std::shared_ptr<WideLock> PrefixCache::copyRange(const std::shared_ptr<WideLock> &old_lock,
                                                     std::uint32_t state_num, FlagSet<AccessOptions> access,
                                                     std::shared_ptr<DP_Lock> residual_lock)
    {
        auto lock = std::make_shared<WideLock>(old_lock, state_num, access, std::move(residual_lock));
        recordRange(lock, access);
        return lock;
    }

    void PrefixCache::insertRange(const std::shared_ptr<WideLock> &lock, std::uint32_t state_num)
    {
        m_range_map.insert(state_num, lock);
        recycle(lock);
    }

    // ---- refresh and pruning ----

    void PrefixCache::markAsMissing(std::uint64_t page, std::uint32_t state_num)
    {
        if (m_page_map.find(page, state_num)) {
            m_page_map.insertAt(page, state_num, m_missing_page);
        }
        if (m_range_map.find(page, state_num)) {
            m_range_map.insertAt(page, state_num, m_missing_range);
        }
    }

    void PrefixCache::clearExpired(std::uint32_t state_num)
    {
        m_page_map.clearExpired(state_num);
        m_boundary_map.clearExpired(state_num);
        m_range_map.clearExpired(state_num);
    }

    std::uint64_t PrefixCache::getDirtySize() const
    {
        return static_cast<std::uint64_t>(m_range_dirty_list.getSize() + m_page_dirty_list.getSize());
    }

    std::uint64_t PrefixCache::flushDirty(std::uint64_t limit)
    {
        std::uint64_t written = m_range_dirty_list.flushDirty(limit);
        if (written < limit) {
            written += m_page_dirty_list.flushDirty(limit - written);
        }
        return written;
    }

}
