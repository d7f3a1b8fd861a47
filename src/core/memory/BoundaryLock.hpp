// BoundaryLock: a range that crosses exactly one page boundary, assembled from
// the bytes of the two page locks it spans. It is never queued in a dirty list
// (`no_dirty_list`): propagate() writes its bytes and declared ranges back into
// the two page locks, which carry them to storage.
//
// Contract (beyond ResourceLock's):
// - propagate runs on flush and in the destructor, so changes made through a
//   boundary lock always reach its page locks.
// - flush(FLUSH_DIFFS) reports false at once: only the page locks are diffed.
// - The page locks are kept alive by the boundary lock.
#pragma once

#include "core/memory/DP_Lock.hpp"

namespace vln
{

    class BoundaryLock : public ResourceLock
    {
    public:
        BoundaryLock(StorageContext context, std::uint64_t address, std::shared_ptr<DP_Lock> left_lock,
                     std::size_t left_size, std::shared_ptr<DP_Lock> right_lock, std::size_t right_size,
                     FlagSet<AccessOptions> access);
        // A new version over new page locks whose bytes are those of `source`.
        BoundaryLock(StorageContext context, std::uint64_t address, const BoundaryLock &source,
                     std::shared_ptr<DP_Lock> left_lock, std::size_t left_size, std::shared_ptr<DP_Lock> right_lock,
                     std::size_t right_size, FlagSet<AccessOptions> access);
        ~BoundaryLock() override;

        // Writes pending changes into the page locks and marks this lock clean.
        void propagate();

        bool flush(int mode) override;
        bool flush() override;

        const std::shared_ptr<DP_Lock> &getLeftLock() const { return m_left_lock; }
        const std::shared_ptr<DP_Lock> &getRightLock() const { return m_right_lock; }

    private:
        std::shared_ptr<DP_Lock> m_left_lock;
        std::size_t m_left_size;
        std::shared_ptr<DP_Lock> m_right_lock;
        std::size_t m_right_size;

        void checkLayout() const;
        std::size_t leftOffset() const { return m_address - m_left_lock->getAddress(); }
        std::size_t rightOffset() const { return m_address + m_left_size - m_right_lock->getAddress(); }
    };

}
