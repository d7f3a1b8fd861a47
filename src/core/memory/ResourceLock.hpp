// ResourceLock: the in-memory image of a byte range of a prefix at one state
// number, the unit the page cache hands out, copies on write and writes back.
//
// Contract:
// - Locks are always owned by shared pointers (a lock queues a shared reference
//   to itself in its dirty list when it turns dirty).
// - The data buffer is fixed in size and address for the lock's lifetime.
// - The diff base of the next flush is, in this order: the copy-on-write lock's
//   data, the lock's own copy-on-write bytes, the zero page when `create` is set.
// - The flags word changes only by compare-and-swap. Its spin bit serialises
//   flush, resetDirty, absorb, tail hand-over and propagate on one lock; a waiter
//   that sees the lock turn clean returns at once. setDirty takes no spin bit:
//   the clean-to-dirty compare-and-swap decides who queues the lock.
// - Writing through the data and declaring ranges is serialised by the callers.
//
// Flags word (u16): 0x0010 spin, 0x0100 dirty, 0x0200 held by the cache
// recycler, 0x0400 borrowed into a snapshot view's cache.
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/memory/diff_utils.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vln
{

    class BaseStorage;
    class DirtyCache;

    // Where a lock is queued when it turns dirty (may be null: never queued), and
    // the storage it reads from and writes to.
    struct StorageContext
    {
        DirtyCache *m_cache = nullptr;
        BaseStorage *m_storage = nullptr;
    };

    class ResourceLock : public std::enable_shared_from_this<ResourceLock>
    {
    public:
        static constexpr std::uint16_t FLAG_SPIN = 0x0010;
        static constexpr std::uint16_t FLAG_DIRTY = 0x0100;
        static constexpr std::uint16_t FLAG_RECYCLED = 0x0200;
        static constexpr std::uint16_t FLAG_BORROWED = 0x0400;
        // Declared ranges beyond this count make the whole data count as changed.
        static constexpr std::size_t MAX_DIFF_RANGES = 64;
        // Per-lock bookkeeping counted on top of its data.
        static constexpr std::size_t LOCK_OVERHEAD = 160;
        // Flush modes: diffs where they pay (false otherwise), or full pages.
        static constexpr int FLUSH_DIFFS = 1;
        static constexpr int FLUSH_FULL = 2;

        ResourceLock(StorageContext context, std::uint64_t address, std::size_t size, FlagSet<AccessOptions> access,
                     std::shared_ptr<ResourceLock> cow_lock);
        // A copy of another lock's bytes whose diff base is that lock.
        ResourceLock(const std::shared_ptr<ResourceLock> &other, FlagSet<AccessOptions> access);
        ResourceLock(const ResourceLock &) = delete;
        ResourceLock &operator=(const ResourceLock &) = delete;
        virtual ~ResourceLock();

        virtual bool flush(int mode) = 0;
        virtual bool flush() = 0;

        // The shared sentinel standing for a diff base of zeros; never read.
        static const std::byte *zeroPage();

        void setDirty();
        // Marks the memspace addresses [begin, end) as changed.
        void setDirtyRange(std::uint64_t begin, std::uint64_t end);
        // Forgets the changes; returns whether the lock was dirty.
        bool resetDirty();
        // Takes over the bytes and declared ranges of another version of the same range.
        void absorb(ResourceLock &other);
        // Leaves an atomic section: queues the lock if it is dirty.
        void endAtomic();

        const std::byte *getCowData() const;
        bool hasCowData() const;
        // Run list of the data against `base` (see diff_utils); false when no
        // diff can be produced or declared ranges have overflowed.
        bool getDiffs(const std::byte *base, std::vector<std::uint16_t> &result);

        std::uint64_t getAddress() const { return m_address; }
        std::uint64_t getAddressOf(const void *ptr) const
        {
            return m_address + static_cast<std::uint64_t>(static_cast<const std::byte *>(ptr) - m_data.data());
        }
        std::size_t size() const { return m_data.size(); }
        std::byte *getBuffer() { return m_data.data(); }
        const std::byte *getBuffer() const { return m_data.data(); }

        std::uint16_t getFlags() const { return m_flags.load(); }
        bool isDirty() const { return (m_flags.load() & FLAG_DIRTY) != 0; }
        bool isRecycled() const { return (m_flags.load() & FLAG_RECYCLED) != 0; }
        bool isBorrowed() const { return (m_flags.load() & FLAG_BORROWED) != 0; }
        FlagSet<AccessOptions> getAccessOptions() const { return m_access; }
        const StorageContext &getContext() const { return m_context; }
        const std::shared_ptr<ResourceLock> &getCowLock() const { return m_cow_lock; }
        DiffRange &getDirtyRanges() { return m_dirty_ranges; }

        // Memory footprint as counted by the dirty lists and the cache recycler.
        std::size_t usedMem() const;

        void setRecycled(bool recycled);
        void setBorrowed();
        // Owned by the cache recycler while FLAG_RECYCLED is set.
        std::uintptr_t &recyclerPosition() { return m_recycler_position; }

    protected:
        StorageContext m_context;
        const std::uint64_t m_address;
        std::atomic<std::uint16_t> m_flags;
        FlagSet<AccessOptions> m_access;
        std::vector<std::byte> m_data;
        std::uintptr_t m_recycler_position = 0;
        std::shared_ptr<ResourceLock> m_cow_lock;
        std::vector<std::byte> m_cow_data;
        DiffRange m_dirty_ranges;

        // Holds the spin bit of a dirty lock for one operation and releases it on
        // every way out; markClean() also clears the dirty bit and the ranges.
        class SpinHold
        {
        public:
            explicit SpinHold(ResourceLock &lock);
            SpinHold(const SpinHold &) = delete;
            SpinHold &operator=(const SpinHold &) = delete;
            ~SpinHold();
            // False when the lock turned clean before the spin bit was free.
            bool acquired() const { return m_held; }
            void markClean();

        private:
            ResourceLock &m_lock;
            bool m_held;
        };

        // The first flush against the stored bytes needs them as a base: kept
        // unless read-only (no writes) or `create` (the base is the zero page)
        // or there is a copy-on-write lock (its data is the base).
        void keepCowDataIfNeeded();
    };

}
