/*
 * Maps byte ranges of a prefix onto page versions kept per state number, choosing a single-page,
 * boundary or wide lock and falling back to storage lookups when the page cache misses. The
 * working state m_state_num sits one above the storage's last committed state on a read/write
 * prefix, rises by one while an atomic section is open, and advances on commit only when flush
 * reports a write. An atomic section's pages are merged down into the outer state by endAtomic or
 * discarded by cancelAtomic. completeRefresh marks the pages and wide ranges another writer
 * changed as missing, then adopts the storage's newest state. Snapshots pair the shared storage
 * with this prefix's cache in a view fixed at one committed state.
 */
#include "core/memory/PrefixImpl.hpp"

#include "core/memory/PrefixViewImpl.hpp"
#include "core/memory/utils.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"

#include <optional>
#include <vector>

namespace vln
{

    PrefixImpl::PrefixImpl(std::string name, std::atomic<std::int64_t> *dirty_meter, CacheRecycler *recycler,
                           std::shared_ptr<BaseStorage> storage)
        : Prefix(std::move(name)), m_storage(std::move(storage)), m_storage_ref(m_storage.get()),
          m_access_type(m_storage_ref->getAccessType()), m_page_size(m_storage_ref->getPageSize()),
          m_page_shift(vln::getPageShift(m_page_size, true)), m_state_num(m_storage_ref->getMaxStateNum()),
          m_cache(*m_storage_ref, recycler, dirty_meter)
    {
        // A read/write prefix maps at the state being built, e.g. storage max state 5 gives
        // working state 6, while a read-only prefix stays at 5.
        if (m_access_type == AccessType::read_write) {
            ++m_state_num;
        }
    }

    PrefixImpl::~PrefixImpl() = default;

    std::uint32_t PrefixImpl::getStateNum(bool finalized) const
    {
        // Inside an atomic section the working state is one higher, so it is stepped back;
        // finalized on a read/write prefix steps back once more to the last committed state, e.g.
        // committed 5 inside an atomic section (working 7) gives 6, or 5 when finalized.
        std::uint32_t s = m_atomic ? m_state_num - 1 : m_state_num;
        if (finalized && m_access_type == AccessType::read_write) {
            return s - 1;
        }
        return s;
    }

    MappedRange PrefixImpl::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
    {
        // Locks mapped during an atomic section carry the atomic flag, which keeps them off the
        // dirty list until the section ends (see ResourceLock::setDirty).
        if (m_atomic) {
            access |= AccessOptions::atomic;
        }
        if (m_access_type == AccessType::read_only) {
            access |= AccessOptions::read_only;
        }
        // The state is read once so every page of this range is looked up at the same state.
        const std::uint32_t state_num = m_state_num;
        const std::uint64_t first = address >> m_page_shift;
        // end is one past the last page touched: with 4096-byte pages, address 4000 and size 200
        // cover bytes 4000 to 4199, so first is 0 and end is 2.
        const std::uint64_t end = ((address + size - 1) >> m_page_shift) + 1;
        std::shared_ptr<ResourceLock> lock;
        if (end == first + 1) {
            // Only a write of a whole page may skip reading it.
            if ((address & (m_page_size - 1)) != 0 || (size & (m_page_size - 1)) != 0) {
                access |= AccessOptions::read;
            }
            lock = mapPage(first, state_num, access);
        } else if (end == first + 2 && (address & (m_page_size - 1)) != 0) {
            // Reached only when the range starts inside one page and ends inside the next, so the
            // first page is only partly covered and must be read; a two-page range starting on a
            // boundary takes the wide-lock branch instead.
            lock = mapBoundaryRange(first, address, size, state_num, access | AccessOptions::read);
        } else {
            lock = mapWideRange(first, end, address, size, state_num, access);
        }
        // The pointer is offset from the lock's base address, buffer plus (address minus lock
        // address), and the lock is handed to the range with it.
        return MappedRange(lock->getBuffer() + (address - lock->getAddress()), lock);
    }

    std::shared_ptr<DP_Lock> PrefixImpl::mapPage(std::uint64_t page, std::uint32_t state_num,
                                                 FlagSet<AccessOptions> access)
    {
        // found receives the state the cached version is stamped with; below it decides whether a
        // writer may reuse that lock or must make a new version.
        std::uint32_t found = 0;
        auto lock = m_cache.findPage(page, state_num, access, found);
        // A read never creates a page: on a miss it loads the page's last change at or before the
        // working state.
        if (!access[AccessOptions::write]) {
            if (lock) {
                return lock;
            }
            // Keyed by the state of the page's last change, so readers of every
            // later state share the version.
            const std::uint32_t m = m_storage_ref->findMutation(page, state_num);
            // A page read at its mutation state is shared across states, so it is created without
            // the atomic flag.
            access.remove(AccessOptions::atomic);
            return m_cache.createPage(page, m, 0, access, nullptr);
        }
        // A writer reuses a cached lock only when it already belongs to the working state; an
        // older one becomes the base of a new version.
        if (lock && found == state_num) {
            return lock;
        }
        // A whole-page overwrite need not read: an older cached lock becomes the copy-on-write
        // base, and otherwise the page is built fresh, flagged create when a read/write store has
        // no version of it yet.
        if (!access[AccessOptions::read]) {
            if (lock) {
                return m_cache.createPage(page, 0, state_num, access, lock);
            }
            std::uint32_t m = 0;
            if (m_access_type == AccessType::read_write && !m_storage_ref->tryFindMutation(page, state_num, m)) {
                access |= AccessOptions::create;
            }
            return m_cache.createPage(page, 0, state_num, access, nullptr);
        }
        // A partial write over an older cached version copies it into the working state.
        if (lock) {
            return m_cache.copyPage(lock, state_num, access);
        }
        // On a miss the newest stored version at or before the working state is read; a page with
        // no version is created instead, since reading it would fail.
        std::uint32_t m = 0;
        if (m_storage_ref->tryFindMutation(page, state_num, m)) {
            return m_cache.createPage(page, m, state_num, access, nullptr);
        }
        access.remove(AccessOptions::read);
        access |= AccessOptions::create;
        return m_cache.createPage(page, 0, state_num, access, nullptr);
    }

    std::shared_ptr<BoundaryLock> PrefixImpl::mapBoundaryRange(std::uint64_t first, std::uint64_t address,
                                                               std::uint64_t size, std::uint32_t state_num,
                                                               FlagSet<AccessOptions> access)
    {
        std::shared_ptr<DP_Lock> lower, upper;
        std::uint32_t found = 0;
        std::shared_ptr<BoundaryLock> lock;
        // The second attempt has both page locks, at the working state for a write.
        for (int attempt = 0; attempt < 2 && !lock; ++attempt) {
            // On the first pass lower and upper are empty; after a miss both pages are mapped with
            // read through mapPage and handed to the second lookup.
            lock = m_cache.findBoundaryRange(first, address, size, state_num, access, found, lower, upper);
            if (!lock) {
                lower = mapPage(first, state_num, access | AccessOptions::read);
                upper = mapPage(first + 1, state_num, access | AccessOptions::read);
            }
        }
        // Two failed lookups, the second with both pages mapped, count as an internal error.
        if (!lock) {
            THROWF(InternalException) << "Unable to map a boundary range at " << address << ", size " << size;
        }
        // A boundary lock stamped at an older state cannot be written in place: it is copied onto
        // the working state's page locks, which are mapped here when the first pass hit and left
        // them empty.
        if (access[AccessOptions::write] && found != state_num) {
            if (!lower) {
                lower = mapPage(first, state_num, access | AccessOptions::read);
            }
            if (!upper) {
                upper = mapPage(first + 1, state_num, access | AccessOptions::read);
            }
            return m_cache.copyBoundaryRange(address, size, lock, lower, upper, state_num, access);
        }
        return lock;
    }

    std::shared_ptr<WideLock> PrefixImpl::mapWideRange(std::uint64_t first, std::uint64_t end, std::uint64_t address,
                                                       std::uint64_t size, std::uint32_t state_num,
                                                       FlagSet<AccessOptions> access)
    {
        // A size that is not a page multiple leaves the last page partly covered, held as a
        // residual; e.g. 4096-byte pages, address 8192, size 10000 give first 2, end 5, whole_end
        // 4.
        const bool has_tail = (size & (m_page_size - 1)) != 0;
        const std::uint64_t whole_end = has_tail ? end - 1 : end;
        std::uint32_t found = 0;
        std::shared_ptr<DP_Lock> residual;
        auto result = m_cache.findRange(first, end, address, size, state_num, access, found, residual);
        // A cache hit (first) without a usable lock (second) is retried once with the last page
        // mapped as the residual.
        if (result.first && !result.second) {
            residual = mapPage(end - 1, state_num, access | AccessOptions::read);
            result = m_cache.findRange(first, end, address, size, state_num, access, found, residual);
        }
        auto lock = result.second;
        // The partial last page is always mapped with read, since the range covers only its front.
        auto tailLock = [&]() -> std::shared_ptr<DP_Lock> {
            return has_tail ? mapPage(end - 1, state_num, access | AccessOptions::read) : nullptr;
        };
        if (!access[AccessOptions::write]) {
            if (lock) {
                return lock;
            }
            // The pages may have last changed at different states (a page whose diff
            // was empty is not rewritten): read each at its newest version up to the
            // newest of them. A page never written fails as a single page would.
            const std::uint32_t m = findNewestMutation(*m_storage_ref, first, whole_end, state_num, true);
            auto tail = tailLock();
            access.remove(AccessOptions::atomic);
            return m_cache.createRange(first, size, m, 0, access, tail, nullptr);
        }
        if (lock && found == state_num) {
            return lock;
        }
        // A write that reads nothing is built at the working state, any older cached range serving
        // as its copy-on-write base.
        if (!access[AccessOptions::read]) {
            return m_cache.createRange(first, size, 0, state_num, access, tailLock(), lock);
        }
        if (lock) {
            // A partial write over an older cached range copies it to the working state together
            // with the residual page.
            return m_cache.copyRange(lock, state_num, access, tailLock());
        }
        // Nothing cached: read the whole pages at their newest version, or create
        // them when none was ever written (a read at state 0 would find no page).
        auto tail = tailLock();
        const std::uint32_t m = findNewestMutation(*m_storage_ref, first, whole_end, state_num, false);
        // m is 0 when none of the whole pages has a stored version at or before the working state.
        if (m == 0) {
            access.remove(AccessOptions::read);
            access |= AccessOptions::create;
        }
        return m_cache.createRange(first, size, m, state_num, access, tail, nullptr);
    }

    std::uint32_t PrefixImpl::commit(ProcessTimer *parent_timer)
    {
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("Prefix::commit", parent_timer);
        }
        // The timer exists only under a parent timer; otherwise the cache and storage get a null
        // timer.
        ProcessTimer *t = timer ? &*timer : nullptr;
        // Dirty pages are written between beginCommit and endCommit; a flush that wrote nothing
        // leaves the state, so such a commit returns the same number again, e.g. working state 6
        // becomes 7 only after a writing flush.
        m_storage_ref->beginCommit();
        m_cache.commit(t);
        if (m_storage_ref->flush(t)) {
            ++m_state_num;
        }
        m_storage_ref->endCommit();
        return m_state_num;
    }

    void PrefixImpl::close(ProcessTimer *parent_timer)
    {
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("Prefix::close", parent_timer);
        }
        // The timer only scopes the storage close under the parent's measurement.
        m_storage_ref->close();
    }

    std::uint64_t PrefixImpl::getLastUpdated() const { return m_storage_ref->getLastUpdated(); }

    bool PrefixImpl::refresh() { return m_storage_ref->beginRefresh(); }

    std::uint64_t PrefixImpl::completeRefresh()
    {
        // All boundary locks are dropped first; each page the storage reports changed is marked
        // missing at its new state and collected for the wide-range check.
        m_cache.clearBoundaryLocks();
        std::vector<std::pair<std::uint64_t, std::uint32_t>> changed;
        const std::uint64_t result =
            m_storage_ref->completeRefresh([this, &changed](std::uint64_t page, std::uint32_t state_num) {
                m_cache.markAsMissing(page, state_num);
                changed.emplace_back(page, state_num);
            });
        if (!changed.empty()) {
            hideStaleRanges(changed);
        }
        // A zero result keeps the working state; otherwise it jumps to the storage's newest state.
        if (result != 0) {
            m_state_num = m_storage_ref->getMaxStateNum();
        }
        return result;
    }

    void PrefixImpl::hideStaleRanges(const std::vector<std::pair<std::uint64_t, std::uint32_t>> &changed)
    {
        // A wide lock copies all its pages, so a change of any page inside it, not
        // only of its first, makes it stale. An expired entry does not tell its
        // size: drop those, they would be rebuilt at their old state.
        m_cache.clearExpired(m_state_num);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges; // first page, end page
        m_cache.getRangeMap().forEach([&](std::uint64_t first, std::uint32_t, WideLock &lock) {
            if (lock.size() != 0) { // not the cache's marker of a missing range
                // A lock of size bytes from page first spans ((size - 1) >> shift) + 1 pages, e.g.
                // 4096-byte pages and size 8193 give 3 pages, so end is first + 3.
                ranges.emplace_back(first, first + (((lock.size() - 1) >> m_page_shift) + 1));
            }
        });
        for (const auto &[first, end] : ranges) {
            for (const auto &[page, state_num] : changed) {
                // Only pages after the range's first and before its end are checked, e.g. range 10
                // to 13 is marked missing for a change to page 11 or 12.
                if (page > first && page < end) {
                    m_cache.markRangeAsMissing(first, state_num);
                }
            }
        }
    }

    AccessType PrefixImpl::getAccessType() const { return m_storage_ref->getAccessType(); }

    std::shared_ptr<Prefix> PrefixImpl::getSnapshot(std::optional<std::uint32_t> state_num)
    {
        std::uint32_t s = 0;
        if (state_num) {
            s = *state_num;
            // An explicit state must be committed: 1 to working minus one on a read/write prefix,
            // 1 to the working state on a read-only one, e.g. read/write working state 6 accepts 1
            // to 5.
            if (s == 0 || (m_access_type == AccessType::read_write && s >= m_state_num) ||
                (m_access_type == AccessType::read_only && s > m_state_num)) {
                THROWF(InputException) << "Requested state number is not available (" << getName() << "): " << s;
            }
        } else if (m_access_type == AccessType::read_write) {
            // With no state given, a read/write prefix takes its last committed state; a working
            // state below 2 means nothing was committed yet.
            if (m_state_num < 2) {
                THROWF(InputException) << "Unable to create snapshot, no data transaction yet";
            }
            s = m_state_num - 1;
        } else {
            s = m_state_num;
        }
        return std::make_shared<PrefixViewImpl>(getName(), m_storage, &m_cache, s);
    }

    void PrefixImpl::beginAtomic()
    {
        // Boundary data is flushed while still at the outer state; the section then maps one state
        // higher with its locks flagged atomic.
        m_cache.flushBoundary();
        ++m_state_num;
        m_atomic = true;
    }

    void PrefixImpl::endAtomic()
    {
        std::vector<std::shared_ptr<ResourceLock>> released;
        // The section's locks at state N are merged into N minus 1; locks the merge releases go to
        // the recycler, if there is one, after the state drops back.
        m_cache.mergeAtomic(m_state_num, m_state_num - 1, released);
        --m_state_num;
        m_atomic = false;
        if (auto *recycler = m_cache.getRecycler()) {
            for (auto &lock : released) {
                recycler->update(std::move(lock));
            }
        }
    }

    void PrefixImpl::cancelAtomic()
    {
        // The section's locks at state N are discarded; nothing is passed to the recycler.
        m_cache.cancelAtomic(m_state_num);
        --m_state_num;
        m_atomic = false;
    }

    void PrefixImpl::clearExpired() { m_cache.clearExpired(m_state_num); }

    std::uint64_t PrefixImpl::flushDirty(std::uint64_t limit) { return m_cache.flushDirty(limit); }

    void PrefixImpl::getStats(StatsCallback callback) const
    {
        // Reports three counters: dirty cache bytes, then the pair of copy-on-write counts the
        // cache keeps.
        callback("dirty_cache_bytes", getDirtySize());
        const auto cow = m_cache.getCoWStats();
        callback("dirty_dp_total", cow.first);
        callback("dirty_dp_cow", cow.second);
    }

}
