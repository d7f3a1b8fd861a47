// WideLock: the lock of a run of pages starting at a page boundary. When the
// range does not end on a page boundary its last, partial page is also held by a
// separate DP_Lock, the residual lock, which receives the tail's bytes and
// declared ranges on every flush (tail hand-over) and on syncResidual.
//
// Contract (beyond DP_Lock's):
// - flush(FLUSH_DIFFS) diffs page by page; leading pages that cannot be diffed
//   are written together as full pages once a later page diffs, and when no page
//   can be diffed nothing is written and the result is false.
// - The residual lock must not be queued in the same DirtyCache as the wide lock:
//   the tail hand-over marks it dirty while that cache may be flushing.
#pragma once

#include "core/memory/DP_Lock.hpp"

#include <unordered_map>

namespace vln
{

    class WideLock : public DP_Lock
    {
    public:
        WideLock(StorageContext context, std::uint64_t address, std::size_t size, FlagSet<AccessOptions> access,
                 std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<DP_Lock> residual_lock,
                 std::shared_ptr<ResourceLock> cow_lock);
        WideLock(const std::shared_ptr<WideLock> &other, std::uint32_t state_num, FlagSet<AccessOptions> access,
                 std::shared_ptr<DP_Lock> residual_lock);

        bool flush(int mode) override;
        bool flush() override;

        void updateStateNum(std::uint32_t state_num, bool is_atomic, std::shared_ptr<DP_Lock> residual_lock);

        // Hands the tail to the residual lock now; the wide lock stays dirty.
        void syncResidual();
        // Switches the residual lock when it was replaced (absorbed) by another.
        void rebindResidual(const std::unordered_map<const DP_Lock *, std::shared_ptr<DP_Lock>> &replaced);

        const std::shared_ptr<DP_Lock> &getResidualLock() const { return m_residual_lock; }

    private:
        std::shared_ptr<DP_Lock> m_residual_lock;

        std::size_t pageSize() const;
        // Bytes held in whole pages: everything but the residual tail.
        std::size_t wholePagesSize() const;
        void handOverTail();
    };

}
