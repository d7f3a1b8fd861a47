/*
 * Caches page versions of one storage in three PageMaps: single-page DP_Locks, BoundaryLocks
 * across one page boundary, and WideLocks over several pages whose tail sits in a residual page
 * lock. A lookup finds the newest version not above the requested state, rebuilds an expired entry
 * as a read-only lock at that version, and may re-stamp an unshared clean version to the write
 * state instead of copying it. New locks are entered in their map and offered to the recycler or,
 * inside an atomic section, kept in section lists that mergeAtomic folds into the target state or
 * cancelAtomic discards. Commit writes ranges before pages through two dirty lists.
 */
#include "core/memory/PrefixCache.hpp"

#include "core/memory/utils.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/utils/ProcessTimer.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace vln
{

    namespace
    {
        // Options of a lock rebuilt for an expired entry; only a rebuild at exactly the requested
        // state also gets the caller's options.
        const FlagSet<AccessOptions> REBUILD_ACCESS = AccessOptions::read | AccessOptions::read_only;
    }

    // Pages and ranges keep separate dirty lists fed into one meter, so commit can write them in
    // two passes. The two missing markers are locks at address 0 with size 0; findPage and
    // findRange compare against them by pointer and report a miss.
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

    // The caller's local pointer counts as one owner, since map entries are weak; a second owner
    // is allowed only when the lock sits in the recycler.
    bool PrefixCache::isUnshared(const ResourceLock &lock, long use_count)
    {
        return use_count == 1 || (use_count == 2 && lock.isRecycled());
    }

    // Re-stamping moves an existing version to the write state instead of copying it. Since find
    // never returns a state above the request, found differs from state_num only when it is older,
    // and any other holder would see its version change state under it.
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
        // Without a recycler nothing but the caller keeps the lock alive, so its weak map entry
        // expires once the caller drops it.
        if (m_recycler) {
            m_recycler->update(std::move(lock));
        }
    }

    void PrefixCache::recordPage(const std::shared_ptr<DP_Lock> &lock, FlagSet<AccessOptions> access)
    {
        m_page_map.insert(lock->getStateNum(), lock);
        // Section locks stay alive through the section list until mergeAtomic or cancelAtomic and
        // are not offered to the recycler.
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
        // The entry may belong to an older state than asked; found tells the caller which.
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
            // The lock returned may be another thread's rebuild, not the one just made.
            lock = m_page_map.refill(page, found, std::move(lock));
        }
        // markAsMissing put the marker here: report a miss so the caller builds this version anew.
        if (lock == m_missing_page) {
            return nullptr;
        }
        const bool is_atomic = access[AccessOptions::atomic];
        if (canRestamp(*lock, lock.use_count(), state_num, found, access)) {
            // Page 7 found at state 4, written at state 6: the entry moves from (7,4) to (7,6) and
            // the lock turns dirty, so commit writes it as state 6 and no copy is made.
            m_page_map.move(lock->getAddress() >> m_page_shift, found, state_num, lock);
            lock->updateStateNum(state_num, is_atomic);
            lock->setDirty();
            if (is_atomic) {
                m_atomic_pages.push_back(lock);
                // The old key is kept so cancelAtomic can leave an expired entry at (page, found)
                // for re-reading.
                m_restamped_pages.emplace_back(page, found);
            }
            found = state_num;
        }
        // Outside a section every hit is offered to the recycler; section locks are held by the
        // section list instead.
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
        // The lock reads at read_state_num but is version state_num; a cow_lock, when kept, serves
        // as its diff base.
        auto lock = std::make_shared<DP_Lock>(m_page_context, page << m_page_shift, m_page_size, access,
                                              read_state_num, state_num, std::move(cow_lock));
        recordPage(lock, access);
        return lock;
    }

    std::shared_ptr<DP_Lock> PrefixCache::copyPage(const std::shared_ptr<DP_Lock> &old_lock, std::uint32_t state_num,
                                                   FlagSet<AccessOptions> access)
    {
        auto lock = std::make_shared<DP_Lock>(old_lock, state_num, access);
        // recordPage keys the copy by its own state; old_lock keeps its entry, so lookups at older
        // states still find it.
        recordPage(lock, access);
        return lock;
    }

    void PrefixCache::insertPage(const std::shared_ptr<DP_Lock> &lock, std::uint32_t state_num)
    {
        // Keyed by the given state rather than the lock's own, with no section bookkeeping: the
        // lock is always offered to the recycler.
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
        // With 4096-byte pages, first_page 2, address 12200 and size 200: lower_size = 12288 -
        // 12200 = 88 and upper_size = 112.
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
            // A live cached lock is returned whatever access was asked, with found set to its
            // state.
            if (auto lock = entry->lock.lock()) {
                return lock;
            }
            // A rebuild needs both page locks from the caller; without them the caller gets a
            // miss.
            if (!lower_lock || !upper_lock) {
                return nullptr;
            }
            // Only a rebuild at the requested state carries the caller's options, as for pages.
            auto lock = build(found == state_num ? access : FlagSet<AccessOptions>{});
            return m_boundary_map.refill(first_page, found, std::move(lock));
        }

        std::uint32_t min_state;
        // Missing page locks are looked up here, which may re-stamp them for a write; either
        // lookup missing means no boundary lock.
        if (!lower_lock || !upper_lock) {
            std::uint32_t lower_found = 0;
            std::uint32_t upper_found = 0;
            lower_lock = findPage(first_page, state_num, access, lower_found);
            upper_lock = findPage(first_page + 1, state_num, access, upper_found);
            if (!lower_lock || !upper_lock) {
                return nullptr;
            }
            // The boundary version is as old as its older page: pages at states 5 and 3 give 3.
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
        // A lock over pages of an earlier state does not belong to the section, so it stays off
        // the section list.
        if (min_state < state_num) {
            options.remove(AccessOptions::atomic);
        }
        auto lock = build(options);
        // Keyed by the older page's state, the same state reported back in found.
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
        // Here the split comes from the lower lock's end: a lock at 8192 of size 4096 with address
        // 12200 gives 12288 - 12200 = 88.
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
        // The bool tells whether a version exists: {true, nullptr} means it exists but needs a
        // residual page lock for its tail before it can be rebuilt or re-stamped, while {false,
        // nullptr} is a plain miss.
        auto entry = m_range_map.find(first_page, state_num);
        if (!entry) {
            return {false, nullptr};
        }
        found = entry->state_num;
        // A size that is not a whole number of pages, such as two pages plus 100 bytes, has a tail
        // that needs a residual page lock.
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
        // Same pages but another tail is another range too: an address freed and
        // allocated again with another size must not get the old, shorter buffer
        // (or hand the old, longer tail over to its residual page).
        if (pageCount(lock->size()) != end_page - first_page || lock->size() != size) {
            // A read, or a write at the entry's own state, cannot replace the range, so it throws.
            if (found < state_num && !access[AccessOptions::read]) {
                // A write that reads nothing simply builds the range anew.
                return {false, nullptr};
            }
            THROWF(InternalException) << "Conflicting wide lock found";
        }
        const bool is_atomic = access[AccessOptions::atomic];
        if (canRestamp(*lock, lock.use_count(), state_num, found, access)) {
            // A re-stamp passes the residual lock to the range, so without one a range with a tail
            // goes back to the caller.
            if (!residual_lock && has_tail) {
                return {true, nullptr};
            }
            m_range_map.move(first_page, found, state_num, lock);
            lock->updateStateNum(state_num, is_atomic, residual_lock);
            lock->setDirty();
            if (is_atomic) {
                m_atomic_ranges.push_back(lock);
                m_restamped_ranges.emplace_back(first_page, found);
            }
            found = state_num;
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
        // The address is derived from first_page, so a range always starts on a page boundary.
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
        // Only a page with a cached version at or below state_num gets a marker; placed at
        // state_num itself, it hides older versions from lookups up to the next newer entry. The
        // range check covers ranges that start at this page.
        if (m_page_map.find(page, state_num)) {
            m_page_map.insertAt(page, state_num, m_missing_page);
        }
        if (m_range_map.find(page, state_num)) {
            m_range_map.insertAt(page, state_num, m_missing_range);
        }
    }

    void PrefixCache::markRangeAsMissing(std::uint64_t first_page, std::uint32_t state_num)
    {
        if (m_range_map.find(first_page, state_num)) {
            m_range_map.insertAt(first_page, state_num, m_missing_range);
        }
    }

    void PrefixCache::clearExpired(std::uint32_t state_num)
    {
        // The missing markers stay alive through this object, so their entries are never pruned
        // here.
        m_page_map.clearExpired(state_num);
        m_boundary_map.clearExpired(state_num);
        m_range_map.clearExpired(state_num);
    }

    // Safe to drop because every boundary lock can be built again from its two page locks.
    void PrefixCache::clearBoundaryLocks() { m_boundary_map.clear(); }

    // ---- commit ----

    void PrefixCache::flushBoundary()
    {
        // Brings each live boundary lock's bytes into its page locks and has each live wide lock
        // sync its residual page; expired entries are skipped.
        m_boundary_map.forEach([](std::uint64_t, std::uint32_t, BoundaryLock &lock) { lock.propagate(); });
        m_range_map.forEach([](std::uint64_t, std::uint32_t, WideLock &lock) { lock.syncResidual(); });
    }

    void PrefixCache::commit(ProcessTimer *parent)
    {
        // Timing runs only under a parent timer.
        std::optional<ProcessTimer> timer;
        if (parent) {
            timer.emplace("PrefixCache::commit", parent);
        }
        // Boundary locks are never listed: their bytes reach storage through their pages.
        m_boundary_map.forEach([](std::uint64_t, std::uint32_t, BoundaryLock &lock) { lock.propagate(); });
        // Entries of boundary locks that are gone only cost lookups; past a point
        // the map is cheaper to rebuild (a boundary lock is rebuilt from its pages).
        if (m_boundary_map.size() > MAX_BOUNDARY_ENTRIES) {
            // Live boundary locks lose their entries too; later lookups build them again from
            // their pages.
            m_boundary_map.clear();
        }
        // Ranges first: writing a wide lock hands its tail to its residual page
        // lock, which the page pass then writes.
        m_range_dirty_list.tryFlush(ResourceLock::FLUSH_DIFFS);
        // For each list the diff pass runs before flushAll.
        m_range_dirty_list.flushAll();
        m_page_dirty_list.tryFlush(ResourceLock::FLUSH_DIFFS);
        m_page_dirty_list.flushAll();
    }

    // ---- atomic sections ----

    void PrefixCache::mergeAtomic(std::uint32_t atomic_state, std::uint32_t target_state,
                                  std::vector<std::shared_ptr<ResourceLock>> &released)
    {
        // The section's boundary locks write their bytes into their (atomic) page
        // locks before those are merged below, and leave the boundary map: their
        // entries name the section's state, which the working state reaches again
        // after the next commit, and a lookup there must not find locks built over
        // page locks that became versions of the target state (writes through them
        // would miss the pages of that later state). A version at the target state
        // assembled before the section holds bytes the section replaced. Lookups
        // build both again from the merged page locks.
        for (const auto &lock : m_atomic_boundaries) {
            lock->propagate();
            const std::uint64_t page = lock->getAddress() >> m_page_shift;
            m_boundary_map.tryErase(page, atomic_state);
            m_boundary_map.tryErase(page, target_state);
        }
        m_atomic_boundaries.clear();

        // A clean residual page of a changed wide lock must still become the
        // version at the target state: the wide lock hands its tail to it later.
        std::unordered_set<const DP_Lock *> residuals;
        // Only dirty ranges with a residual lock pull that page into the merge.
        for (const auto &range : m_atomic_ranges) {
            if (range->isDirty() && range->getResidualLock()) {
                residuals.insert(range->getResidualLock().get());
            }
        }

        std::unordered_map<const DP_Lock *, std::shared_ptr<DP_Lock>> absorbed_by;
        std::unordered_set<const ResourceLock *> done;
        for (const auto &lock : m_atomic_pages) {
            // done makes sure each lock is merged only once, even when the section list holds it
            // more than once.
            if (!done.insert(lock.get()).second) {
                continue;
            }
            const std::uint64_t page = lock->getAddress() >> m_page_shift;
            // The section's entry goes even for a clean lock, which is simply dropped so lookups
            // fall back to earlier versions.
            m_page_map.tryErase(page, atomic_state);
            if (!lock->isDirty() && residuals.count(lock.get()) == 0) {
                continue;
            }
            // With a section at state 9 over target 7, a dirty page lock becomes state 7; a live
            // version at (page, 7) absorbs its bytes, otherwise this lock takes that entry.
            lock->setStateNum(target_state);
            auto absorber = m_page_map.merge(target_state, lock, page);
            if (absorber && absorber != lock) {
                // Kept so the ranges below can rebind residuals that pointed at this lock to the
                // version that absorbed it.
                absorbed_by.emplace(lock.get(), std::move(absorber));
            } else {
                lock->endAtomic();
                // Reported to the caller through released once the lock has left the section.
                released.push_back(lock);
            }
        }
        m_atomic_pages.clear();
        m_restamped_pages.clear();

        // Ranges come after pages so absorbed_by is complete before rebindResidual uses it.
        for (const auto &lock : m_atomic_ranges) {
            if (!done.insert(lock.get()).second) {
                continue;
            }
            const std::uint64_t page = lock->getAddress() >> m_page_shift;
            m_range_map.tryErase(page, atomic_state);
            // Unlike a residual page, a clean range is never carried into the target state.
            if (!lock->isDirty()) {
                continue;
            }
            lock->setStateNum(target_state);
            auto absorber = m_range_map.merge(target_state, lock, page);
            if (absorber && absorber != lock) {
                // An absorbed range has nothing to rebind or release.
                continue;
            }
            lock->endAtomic();
            lock->rebindResidual(absorbed_by);
            released.push_back(lock);
        }
        m_atomic_ranges.clear();
        m_restamped_ranges.clear();
    }

    void PrefixCache::cancelAtomic(std::uint32_t atomic_state)
    {
        // Boundary locks first: once clean they no longer write into their pages.
        for (const auto &lock : m_atomic_boundaries) {
            m_boundary_map.tryErase(lock->getAddress() >> m_page_shift, atomic_state);
            lock->resetDirty();
        }
        m_atomic_boundaries.clear();
        for (const auto &lock : m_atomic_ranges) {
            m_range_map.tryErase(lock->getAddress() >> m_page_shift, atomic_state);
            lock->resetDirty();
        }
        m_atomic_ranges.clear();
        // Pages come last, after the boundary and range locks that write into them are clean.
        for (const auto &lock : m_atomic_pages) {
            m_page_map.tryErase(lock->getAddress() >> m_page_shift, atomic_state);
            lock->resetDirty();
        }
        m_atomic_pages.clear();
        // A version re-stamped into the section left its own state; without an
        // entry there, lookups would fall back to an older cached version of the
        // page. An expired entry makes the next lookup re-read it from storage.
        for (const auto &[page, state_num] : m_restamped_ranges) {
            // A refill with null leaves an expired entry, unless a live lock already holds that
            // key, which then stays.
            m_range_map.refill(page, state_num, nullptr);
        }
        m_restamped_ranges.clear();
        for (const auto &[page, state_num] : m_restamped_pages) {
            m_page_map.refill(page, state_num, nullptr);
        }
        m_restamped_pages.clear();
    }

    // ---- statistics ----

    std::pair<std::uint64_t, std::uint64_t> PrefixCache::getCoWStats() const
    {
        std::uint64_t total = 0;
        std::uint64_t cow = 0;
        m_page_dirty_list.forEach([&](const ResourceLock &lock) {
            ++total;
            if (lock.hasCowData()) {
                ++cow;
            }
        });
        m_range_dirty_list.forEach([&](const ResourceLock &lock) {
            // Counted in pages, so a tail under one page adds nothing: 8292 bytes with 4096-byte
            // pages count 2.
            const std::uint64_t pages = lock.size() >> m_page_shift;
            total += pages;
            if (lock.hasCowData()) {
                cow += pages;
            }
        });
        return {total, cow};
    }

    std::uint64_t PrefixCache::getDirtySize() const
    {
        // Sum of what both dirty lists currently hold.
        return static_cast<std::uint64_t>(m_range_dirty_list.getSize() + m_page_dirty_list.getSize());
    }

    std::uint64_t PrefixCache::flushDirty(std::uint64_t limit)
    {
        // Ranges go first and pages get only what is left: with limit 100000 and 60000 written by
        // ranges, pages get 40000, and a range pass that reaches the limit skips pages.
        std::uint64_t written = m_range_dirty_list.flushDirty(limit);
        if (written < limit) {
            written += m_page_dirty_list.flushDirty(limit - written);
        }
        return written;
    }

}
