/*
 * Implements a page-run lock whose trailing partial page is mirrored in a residual lock: the
 * constructor reads whole pages from storage and the tail from the residual buffer, and each flush
 * that writes, like syncResidual, copies the tail and its declared ranges back into that lock.
 * FLUSH_DIFFS writes page diffs against the copy-on-write base with full page writes as fallback;
 * m_written_in_full records any full write and, while set, turns later diff flushes into false.
 */
#include "core/memory/WideLock.hpp"

#include "core/storage/BaseStorage.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <cstring>

namespace vln
{

    namespace
    {
        constexpr std::uint32_t STORAGE_MAX_DIFFS = 32;
    }

    WideLock::WideLock(StorageContext context, std::uint64_t address, std::size_t size, FlagSet<AccessOptions> access,
                       std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<DP_Lock> residual_lock,
                       std::shared_ptr<ResourceLock> cow_lock)
        : DP_Lock(NoRead{}, context, address, size, access, read_state_num, state_num, std::move(cow_lock)),
          m_residual_lock(std::move(residual_lock))
    {
        if (m_access[AccessOptions::read]) {
            // Without a residual lock the whole buffer comes from storage; with one, only the
            // page-aligned prefix does and the tail is copied from the residual lock's buffer.
            std::size_t whole = wholePagesSize();
            m_context.m_storage->read(m_address, read_state_num, whole, m_data.data(), m_access);
            if (m_residual_lock && whole < m_data.size()) {
                std::size_t tail = m_data.size() - whole;
                if (m_residual_lock->size() < tail) {
                    THROWF(InternalException) << "Residual lock of " << m_residual_lock->size()
                                              << " bytes cannot hold a tail of " << tail;
                }
                std::memcpy(m_data.data() + whole, m_residual_lock->getBuffer(), tail);
            }
            keepCowDataIfNeeded();
        }
    }

    WideLock::WideLock(const std::shared_ptr<WideLock> &other, std::uint32_t state_num, FlagSet<AccessOptions> access,
                       std::shared_ptr<DP_Lock> residual_lock)
        : DP_Lock(std::static_pointer_cast<DP_Lock>(other), state_num, access),
          m_residual_lock(std::move(residual_lock))
    {
    }

    std::size_t WideLock::pageSize() const { return m_context.m_storage->getPageSize(); }

    std::size_t WideLock::wholePagesSize() const
    {
        if (!m_residual_lock) {
            return m_data.size();
        }
        std::size_t page = pageSize();
        // E.g. 10000 bytes over 4096-byte pages: 8192 bytes of whole pages and a 1808-byte tail.
        return m_data.size() - m_data.size() % page;
    }

    void WideLock::updateStateNum(std::uint32_t state_num, bool is_atomic, std::shared_ptr<DP_Lock> residual_lock)
    {
        DP_Lock::updateStateNum(state_num, is_atomic);
        m_residual_lock = std::move(residual_lock);
    }

    void WideLock::handOverTail()
    {
        const std::size_t page = pageSize();
        const std::size_t whole = m_data.size() - m_data.size() % page;
        // A range that ends on a page boundary has no tail to hand over.
        if (whole >= m_data.size()) {
            return;
        }
        DP_Lock &residual = *m_residual_lock;
        const std::size_t tail = m_data.size() - whole;
        residual.setDirty();
        // The copy is capped at the residual lock's size, so a smaller residual receives only the
        // tail's leading bytes.
        std::memcpy(residual.getBuffer(), m_data.data() + whole, std::min(tail, residual.size()));
        if (m_dirty_ranges.isEmpty()) {
            return;
        }
        const std::uint64_t residual_address = residual.getAddress();
        // When the dirty ranges overflowed their exact extent is lost, so the whole residual lock
        // is declared dirty.
        if (m_dirty_ranges.isOverflow()) {
            residual.setDirtyRange(residual_address, residual_address + residual.size());
            return;
        }
        // Each range is clipped to the tail and shifted: with whole 8192, [8000, 8300) becomes
        // [residual, residual + 108).
        for (const auto &[begin, end] : m_dirty_ranges.getData()) {
            std::size_t b = std::max<std::size_t>(begin, whole);
            std::size_t e = std::min<std::size_t>(end, m_data.size());
            if (b < e) {
                residual.setDirtyRange(residual_address + (b - whole), residual_address + (e - whole));
            }
        }
    }

    void WideLock::syncResidual()
    {
        // Atomic locks are not handed over here, matching flush, which never writes them.
        if (!m_residual_lock || m_access[AccessOptions::atomic]) {
            return;
        }
        SpinHold hold(*this);
        // If the hold is not acquired nothing is copied and the call returns silently.
        if (hold.acquired()) {
            handOverTail();
        }
    }

    void WideLock::rebindResidual(const std::unordered_map<const DP_Lock *, std::shared_ptr<DP_Lock>> &replaced)
    {
        if (!m_residual_lock) {
            return;
        }
        auto it = replaced.find(m_residual_lock.get());
        if (it != replaced.end()) {
            m_residual_lock = it->second;
        }
    }

    bool WideLock::flush(int mode)
    {
        if (m_access[AccessOptions::atomic] || !isDirty()) {
            return true;
        }
        SpinHold hold(*this);
        if (!hold.acquired()) {
            // An unacquired hold is also reported as success, leaving the lock dirty.
            return true;
        }
        BaseStorage &storage = *m_context.m_storage;
        const std::size_t page = pageSize();
        const std::size_t whole = wholePagesSize();

        if (mode == FLUSH_FULL) {
            // Writes whole pages only, which is all the data when there is no residual lock.
            storage.write(m_address, m_state_num, whole, m_data.data());
            m_written_in_full = true;
        } else {
            const std::byte *base = getCowData();
            // Diffs are taken page by page; a range that ends inside a page without a
            // residual lock would leave its last bytes out, so it goes in full.
            if (!base || m_written_in_full || m_dirty_ranges.isOverflow() || whole % page != 0) {
                return false;
            }
            const bool from_zero = base == zeroPage();
            std::size_t pending = 0;
            bool any_diffed = false;
            std::vector<std::uint16_t> runs;
            for (std::size_t o = 0; o + page <= whole; o += page) {
                // Declared ranges live below 0xFFFF; pages past that have none.
                DiffRangeView view;
                if (o < 0xFFFF) {
                    view = m_dirty_ranges.view(static_cast<std::uint16_t>(o),
                                               static_cast<std::uint16_t>(std::min<std::size_t>(o + page, 0xFFFF)));
                }
                const std::byte *data = m_data.data() + o;
                bool diffed = from_zero ? getDiffsFromZero(data, page, runs, 0, view)
                                        : vln::getDiffs(base + o, data, page, runs, 0, view);
                if (diffed) {
                    // pending grows only before the first diffed page, so it counts bytes from the
                    // lock's start: pages 0 and 1 undiffable and page 2 diffed give one 2-page
                    // write at m_address, then page 2's diffs.
                    if (pending > 0) {
                        storage.write(m_address, m_state_num, pending, m_data.data());
                        m_written_in_full = true;
                        pending = 0;
                    }
                    // Empty runs mean the page equals its base, so nothing is written for it; a
                    // failed writeDiffs falls back to writing the page in full.
                    if (!runs.empty() &&
                        !storage.writeDiffs(m_address + o, m_state_num, page, data, runs, STORAGE_MAX_DIFFS)) {
                        storage.write(m_address + o, m_state_num, page, data);
                        m_written_in_full = true;
                    }
                    any_diffed = true;
                } else if (any_diffed) {
                    storage.write(m_address + o, m_state_num, page, data);
                    m_written_in_full = true;
                } else {
                    pending += page;
                }
            }
            // pending still set means no page diffed, since the first diffed page clears it;
            // nothing was written, and false reports that.
            if (pending > 0) {
                return false;
            }
        }
        // The tail goes to the residual lock after either mode, before the lock is marked clean.
        if (m_residual_lock) {
            handOverTail();
        }
        hold.markClean();
        return true;
    }

    bool WideLock::flush() { return flush(FLUSH_FULL); }

}
