// DP_Lock: the lock of exactly one data page at one state number.
//
// Contract (beyond ResourceLock's):
// - Created reading the page from storage when `read` is requested; the bytes
//   read become the diff base of the first flush unless another base applies.
// - flush(FLUSH_DIFFS) writes the page as a diff against its base, or reports
//   false (no base, diff does not pay, ranges overflowed, storage refused, or
//   already written in full at this state) and stays dirty; flush()/flush(FLUSH_FULL) writes the full page. Under `atomic`
//   a flush writes nothing and reports true.
// - updateStateNum re-stamps a lock in place; callers make sure nobody else
//   holds it at the old state.
#pragma once

#include "core/memory/ResourceLock.hpp"

namespace vln
{

    class DP_Lock : public ResourceLock
    {
    public:
        DP_Lock(StorageContext context, std::uint64_t address, std::size_t size, FlagSet<AccessOptions> access,
                std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<ResourceLock> cow_lock);
        // Copy on write of an older version, at a newer state.
        DP_Lock(const std::shared_ptr<DP_Lock> &other, std::uint32_t state_num, FlagSet<AccessOptions> access);

        std::uint32_t getStateNum() const { return m_state_num; }
        void setStateNum(std::uint32_t state_num);

        // Moves the lock to a newer state. Outside an atomic section the current
        // bytes become the diff base; inside one the base stays and the lock is
        // kept out of the dirty list until endAtomic.
        void updateStateNum(std::uint32_t state_num, bool is_atomic);

        bool flush(int mode) override;
        bool flush() override;

    protected:
        struct NoRead
        {
        };
        // For subclasses that read the storage themselves.
        DP_Lock(NoRead, StorageContext context, std::uint64_t address, std::size_t size, FlagSet<AccessOptions> access,
                std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<ResourceLock> cow_lock);

        std::uint32_t m_state_num;
        // Written as full pages at m_state_num: the storage then holds those bytes
        // for this state, no longer the diff base, so diffs are off until the
        // state changes (a diff of bytes that went back to the base would be empty
        // and leave the full write's bytes in place).
        bool m_written_in_full = false;
    };

}
