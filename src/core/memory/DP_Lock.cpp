#include "core/memory/DP_Lock.hpp"

#include "core/storage/BaseStorage.hpp"

#include <algorithm>

namespace vln
{

    namespace
    {
        // Passed through to the storage's diff writer.
        constexpr std::uint32_t STORAGE_MAX_DIFFS = 32;
    }

    DP_Lock::DP_Lock(NoRead, StorageContext context, std::uint64_t address, std::size_t size,
                     FlagSet<AccessOptions> access, std::uint32_t read_state_num, std::uint32_t state_num,
                     std::shared_ptr<ResourceLock> cow_lock)
        : ResourceLock(context, address, size, access, std::move(cow_lock)),
          m_state_num(std::max(read_state_num, state_num))
    {
    }

    DP_Lock::DP_Lock(StorageContext context, std::uint64_t address, std::size_t size, FlagSet<AccessOptions> access,
                     std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<ResourceLock> cow_lock)
        : DP_Lock(NoRead{}, context, address, size, access, read_state_num, state_num, std::move(cow_lock))
    {
        // Only bytes actually read from storage may serve as the diff base: the
        // zeros of an unread page say nothing about the stored version.
        if (m_access[AccessOptions::read]) {
            m_context.m_storage->read(m_address, read_state_num, m_data.size(), m_data.data(), m_access);
            keepCowDataIfNeeded();
        }
    }

    DP_Lock::DP_Lock(const std::shared_ptr<DP_Lock> &other, std::uint32_t state_num, FlagSet<AccessOptions> access)
        : ResourceLock(std::static_pointer_cast<ResourceLock>(other), access), m_state_num(state_num)
    {
    }

    void DP_Lock::setStateNum(std::uint32_t state_num)
    {
        if (state_num != m_state_num) {
            m_written_in_full = false;
        }
        m_state_num = state_num;
    }

    void DP_Lock::updateStateNum(std::uint32_t state_num, bool is_atomic)
    {
        // Moving to a later state makes the current bytes the diff base, also for an
        // atomic section: against an older base a byte changed at the previous state
        // and set back would count as unchanged and never reach storage.
        if (!is_atomic || state_num != m_state_num) {
            m_cow_lock.reset();
            m_access.remove(AccessOptions::create);
            m_cow_data = m_data;
        }
        if (is_atomic) {
            m_access.set(AccessOptions::atomic);
        }
        setStateNum(state_num);
        setDirty();
    }

    bool DP_Lock::flush(int mode)
    {
        if (m_access[AccessOptions::atomic]) {
            return true;
        }
        SpinHold hold(*this);
        if (!hold.acquired()) {
            return true;
        }
        BaseStorage &storage = *m_context.m_storage;
        if (mode == FLUSH_FULL) {
            storage.write(m_address, m_state_num, m_data.size(), m_data.data());
            m_written_in_full = true;
        } else {
            const std::byte *base = getCowData();
            if (!base || m_written_in_full) {
                return false;
            }
            std::vector<std::uint16_t> runs;
            if (!getDiffs(base, runs)) {
                return false;
            }
            // An empty run list means the page equals its base: nothing to write.
            if (!runs.empty() &&
                !storage.writeDiffs(m_address, m_state_num, m_data.size(), m_data.data(), runs, STORAGE_MAX_DIFFS)) {
                return false;
            }
        }
        hold.markClean();
        return true;
    }

    bool DP_Lock::flush() { return flush(FLUSH_FULL); }

}
