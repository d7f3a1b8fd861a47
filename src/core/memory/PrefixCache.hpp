// PrefixCache: the page cache of one prefix. It keeps the page locks through
// which the prefix maps byte ranges, indexed by first page and state number, so
// that repeated mappings of one version share one lock, readers of an older
// state keep their version, and a write at a newer state gets a new version by
// copy on write (or by re-stamping the old one when nobody else can see it).
//
// Contract:
// - Three maps: whole pages (DP_Lock), ranges crossing one page boundary
//   (BoundaryLock) and runs of whole pages from a boundary (WideLock). The maps
//   hold weak references only: a lock lives as long as its mapped ranges, the
//   cache recycler (page and wide locks) and the dirty lists keep it.
// - A version entry stands for the state of the page's last change, not for the
//   reader's state: a lookup at s finds the newest version at or below s.
// - Every page or wide lock that is created, copied or found outside an atomic
//   section is handed to the recycler (when there is one); inside one it goes to
//   the atomic vectors instead. Boundary locks never go to the recycler.
// - Thread-safe lookups and creations: each map has its own reader/writer lock,
//   never two are held at once, and none is held while a lock is built, the
//   storage is read or the recycler is called. The atomic vectors are not
//   locked: atomic sections are serialised by the owner of the prefix.
// - Commit writes every dirty lock: boundary locks first push their bytes into
//   their page locks, then wide locks are written (they hand their tails to
//   their residual page locks), then page locks; each list first as diffs where
//   they pay, the rest as full pages. Making the written pages one new state is
//   the storage's flush, which the owner calls afterwards.
// - Atomic sections: the owner raises its working state to A and maps with
//   `atomic`; the locks made or re-stamped meanwhile wait in the atomic vectors,
//   out of the dirty lists and the recycler. mergeAtomic(A, A - 1) folds them into
//   the versions of the previous state (and hands back the locks the owner must
//   give to the recycler); cancelAtomic(A) drops them, so lookups find the
//   versions from before the section. Both leave the vectors empty. They rely on
//   the owner serialising all use of the prefix while they run.
// - The storage and the recycler must outlive the cache. Destroying the cache
//   drops dirty locks still listed, unwritten.
#pragma once

#include "core/memory/BoundaryLock.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "core/memory/PageMap.hpp"
#include "core/memory/WideLock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vln
{

    class BaseStorage;
    class ProcessTimer;

    class PrefixCache
    {
    public:
        // The dirty meter is the workspace's (null for snapshot views: no dirty sizes).
        PrefixCache(BaseStorage &storage, CacheRecycler *recycler, std::atomic<std::int64_t> *dirty_meter);
        PrefixCache(const PrefixCache &) = delete;
        PrefixCache &operator=(const PrefixCache &) = delete;
        ~PrefixCache();

        std::uint64_t getPageSize() const { return m_page_size; }
        std::uint32_t getPageShift() const { return m_page_shift; }
        CacheRecycler *getRecycler() const { return m_recycler; }
        BaseStorage &getStorage() const { return m_storage; }

        // The newest cached version of the page at or below `state_num` (its state in
        // `found`), or null. A write at a newer state re-stamps an unshared, clean,
        // unborrowed version in place; when `found` differs from `state_num` on
        // return, the caller must copy the lock (copyPage) to write.
        std::shared_ptr<DP_Lock> findPage(std::uint64_t page, std::uint32_t state_num, FlagSet<AccessOptions> access,
                                          std::uint32_t &found);
        // A new page lock at max(read state, state), reading the page at the read state when `read` is set.
        std::shared_ptr<DP_Lock> createPage(std::uint64_t page, std::uint32_t read_state_num, std::uint32_t state_num,
                                            FlagSet<AccessOptions> access, std::shared_ptr<ResourceLock> cow_lock);
        // A copy of an older version at `state_num`, with the old one as its diff base.
        std::shared_ptr<DP_Lock> copyPage(const std::shared_ptr<DP_Lock> &old_lock, std::uint32_t state_num,
                                          FlagSet<AccessOptions> access);
        // Adopts an existing lock as the version at `state_num` (a snapshot view borrowing from its head).
        void insertPage(const std::shared_ptr<DP_Lock> &lock, std::uint32_t state_num);

        // The boundary lock of [address, address + size), which crosses from page
        // `first_page` into the next. With the page locks given, an expired version
        // is rebuilt over them; without, they are looked up here. Null when the
        // pages are missing, or for a write at a state newer than the pages'.
        std::shared_ptr<BoundaryLock> findBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                        std::uint64_t size, std::uint32_t state_num,
                                                        FlagSet<AccessOptions> access, std::uint32_t &found,
                                                        std::shared_ptr<DP_Lock> lower_lock,
                                                        std::shared_ptr<DP_Lock> upper_lock);
        std::shared_ptr<BoundaryLock> copyBoundaryRange(std::uint64_t address, std::uint64_t size,
                                                        const std::shared_ptr<BoundaryLock> &old_lock,
                                                        std::shared_ptr<DP_Lock> lower_lock,
                                                        std::shared_ptr<DP_Lock> upper_lock, std::uint32_t state_num,
                                                        FlagSet<AccessOptions> access);

        // The wide lock of pages [first_page, end_page). Returns (whether a version
        // exists, its lock). (true, null) asks the caller for the residual page lock
        // (the range's last page) and to ask again.
        std::pair<bool, std::shared_ptr<WideLock>> findRange(std::uint64_t first_page, std::uint64_t end_page,
                                                             std::uint64_t address, std::uint64_t size,
                                                             std::uint32_t state_num, FlagSet<AccessOptions> access,
                                                             std::uint32_t &found,
                                                             std::shared_ptr<DP_Lock> residual_lock);
        std::shared_ptr<WideLock> createRange(std::uint64_t first_page, std::uint64_t size,
                                              std::uint32_t read_state_num, std::uint32_t state_num,
                                              FlagSet<AccessOptions> access, std::shared_ptr<DP_Lock> residual_lock,
                                              std::shared_ptr<ResourceLock> cow_lock);
        std::shared_ptr<WideLock> copyRange(const std::shared_ptr<WideLock> &old_lock, std::uint32_t state_num,
                                            FlagSet<AccessOptions> access, std::shared_ptr<DP_Lock> residual_lock);
        void insertRange(const std::shared_ptr<WideLock> &lock, std::uint32_t state_num);

        // Hides the cached versions of the page (and of a wide lock starting at it)
        // from lookups at `state_num` and later; earlier states still find them.
        void markAsMissing(std::uint64_t page, std::uint32_t state_num);
        // The same for the wide lock starting at `first_page` alone (a refresh that
        // changed a page inside it, not its first).
        void markRangeAsMissing(std::uint64_t first_page, std::uint32_t state_num);
        // Removes expired entries not newer than `state_num` from all three maps.
        void clearExpired(std::uint32_t state_num);

        // Empties the boundary map (a refresh does this first: a boundary lock
        // composes two pages that may have changed independently).
        void clearBoundaryLocks();

        // Footprint of all dirty locks (0 without a dirty meter).
        std::uint64_t getDirtySize() const;
        // Writes unused dirty locks in full, ranges first, until about `limit` bytes
        // of footprint were written; returns the footprint written.
        std::uint64_t flushDirty(std::uint64_t limit);
        // Dirty pages (a wide lock counts its whole pages), and how many of them
        // have a diff base.
        std::pair<std::uint64_t, std::uint64_t> getCoWStats() const;

        // Writes every dirty lock to the storage; both dirty lists are empty
        // afterwards. Timed as "PrefixCache::commit" under `parent` when given.
        void commit(ProcessTimer *parent = nullptr);
        // Pushes the bytes of every boundary lock into its page locks and the tail
        // of every (non-atomic) wide lock into its residual page lock, so that the
        // page locks hold everything written so far (before an atomic section).
        void flushBoundary();

        // Approves the atomic section at `atomic_state`: its changed versions become
        // the versions at `target_state`, either by being absorbed into a live lock
        // there or by taking its place. Locks that took a place are queued in the
        // dirty lists when dirty and appended to `released`, for the recycler.
        void mergeAtomic(std::uint32_t atomic_state, std::uint32_t target_state,
                         std::vector<std::shared_ptr<ResourceLock>> &released);
        // Drops the versions made at `atomic_state`, with their changes. A version
        // that was re-stamped into the section leaves an expired entry at the state
        // it came from, so the next lookup re-reads it from storage.
        void cancelAtomic(std::uint32_t atomic_state);

        // Above this many entries the boundary map is emptied at commit.
        static constexpr std::size_t MAX_BOUNDARY_ENTRIES = 512;

        const PageMap<DP_Lock> &getPageMap() const { return m_page_map; }
        const PageMap<BoundaryLock> &getBoundaryMap() const { return m_boundary_map; }
        const PageMap<WideLock> &getRangeMap() const { return m_range_map; }
        DirtyCache &getPageDirtyList() { return m_page_dirty_list; }
        DirtyCache &getRangeDirtyList() { return m_range_dirty_list; }
        const std::vector<std::shared_ptr<DP_Lock>> &getAtomicPages() const { return m_atomic_pages; }
        const std::vector<std::shared_ptr<WideLock>> &getAtomicRanges() const { return m_atomic_ranges; }
        const std::vector<std::shared_ptr<BoundaryLock>> &getAtomicBoundaries() const { return m_atomic_boundaries; }

    private:
        const std::uint64_t m_page_size;
        const std::uint32_t m_page_shift;
        const std::uint64_t m_page_mask;
        BaseStorage &m_storage;
        // Declared before everything that may hold locks: a lock released late
        // (a boundary lock writing back, say) may still queue into these.
        DirtyCache m_page_dirty_list;
        DirtyCache m_range_dirty_list;
        const StorageContext m_page_context;
        const StorageContext m_range_context;
        PageMap<DP_Lock> m_page_map;
        PageMap<BoundaryLock> m_boundary_map;
        PageMap<WideLock> m_range_map;
        CacheRecycler *const m_recycler;
        const std::shared_ptr<DP_Lock> m_missing_page;
        const std::shared_ptr<WideLock> m_missing_range;
        std::vector<std::shared_ptr<DP_Lock>> m_atomic_pages;
        std::vector<std::shared_ptr<WideLock>> m_atomic_ranges;
        std::vector<std::shared_ptr<BoundaryLock>> m_atomic_boundaries;
        // (first page, state it left) of the versions re-stamped into the open
        // atomic section, so that a cancellation can put their entries back.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> m_restamped_pages;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> m_restamped_ranges;

        // Nobody but this lookup (and the recycler) holds the lock. Takes the use
        // count of the lookup's own reference: converting that reference to a
        // shared_ptr of the base class would count one more.
        static bool isUnshared(const ResourceLock &lock, long use_count);
        static bool canRestamp(const ResourceLock &lock, long use_count, std::uint32_t state_num, std::uint32_t found,
                               FlagSet<AccessOptions> access);
        void recycle(std::shared_ptr<ResourceLock> lock);
        void recordPage(const std::shared_ptr<DP_Lock> &lock, FlagSet<AccessOptions> access);
        void recordRange(const std::shared_ptr<WideLock> &lock, FlagSet<AccessOptions> access);
        std::uint64_t pageCount(std::uint64_t size) const { return ((size - 1) >> m_page_shift) + 1; }
    };

}
