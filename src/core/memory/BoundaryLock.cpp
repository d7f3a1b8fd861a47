/*
 * Presents a byte range that straddles two page locks as one contiguous buffer. The constructors
 * check that each part fits inside its page lock, then fill the buffer either from the page locks'
 * bytes (under read access) or from an earlier boundary lock. propagate() copies the buffer back
 * into both page locks and marks on each the dirty ranges that fall on its side. flush and the
 * destructor both run propagate first, so edits reach the page locks before those are flushed or
 * when the boundary lock goes away.
 */
#include "core/memory/BoundaryLock.hpp"

#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <cstring>

namespace vln
{

    BoundaryLock::BoundaryLock(StorageContext context, std::uint64_t address, std::shared_ptr<DP_Lock> left_lock,
                               std::size_t left_size, std::shared_ptr<DP_Lock> right_lock, std::size_t right_size,
                               FlagSet<AccessOptions> access)
        : ResourceLock(context, address, left_size + right_size, access | AccessOptions::no_dirty_list, nullptr),
          m_left_lock(std::move(left_lock)), m_left_size(left_size), m_right_lock(std::move(right_lock)),
          m_right_size(right_size)
    {
        checkLayout();
        // The page bytes are copied in only under read access; the left part fills the start of
        // the buffer and the right part follows it at offset m_left_size.
        if (m_access[AccessOptions::read]) {
            std::memcpy(m_data.data(), m_left_lock->getBuffer() + leftOffset(), m_left_size);
            std::memcpy(m_data.data() + m_left_size, m_right_lock->getBuffer() + rightOffset(), m_right_size);
        }
    }

    BoundaryLock::BoundaryLock(StorageContext context, std::uint64_t address, const BoundaryLock &source,
                               std::shared_ptr<DP_Lock> left_lock, std::size_t left_size,
                               std::shared_ptr<DP_Lock> right_lock, std::size_t right_size,
                               FlagSet<AccessOptions> access)
        : ResourceLock(context, address, left_size + right_size, access | AccessOptions::no_dirty_list, nullptr),
          m_left_lock(std::move(left_lock)), m_left_size(left_size), m_right_lock(std::move(right_lock)),
          m_right_size(right_size)
    {
        checkLayout();
        if (source.size() != m_data.size()) {
            THROWF(InternalException) << "Boundary lock copy of " << source.size() << " bytes into " << m_data.size();
        }
        // Unlike the first constructor, the bytes come from source whatever the access flags; the
        // size check above keeps the copy within both buffers.
        std::memcpy(m_data.data(), source.getBuffer(), m_data.size());
    }

    BoundaryLock::~BoundaryLock()
    {
        // Changes made through this lock live nowhere else yet.
        propagate();
    }

    void BoundaryLock::checkLayout() const
    {
        // The two parts must lie inside their page locks, or propagate would write past them.
        if (!m_left_lock || !m_right_lock || m_address < m_left_lock->getAddress() ||
            leftOffset() + m_left_size > m_left_lock->size() ||
            m_address + m_left_size < m_right_lock->getAddress() ||
            rightOffset() + m_right_size > m_right_lock->size()) {
            THROWF(InternalException) << "Boundary lock at " << m_address << " does not fit its page locks";
        }
    }

    void BoundaryLock::propagate()
    {
        SpinHold hold(*this);
        if (!hold.acquired()) {
            return;
        }
        DP_Lock &left = *m_left_lock;
        DP_Lock &right = *m_right_lock;
        left.setDirty();
        std::memcpy(left.getBuffer() + leftOffset(), m_data.data(), m_left_size);
        right.setDirty();
        std::memcpy(right.getBuffer() + rightOffset(), m_data.data() + m_left_size, m_right_size);

        // Dirty ranges are offsets from m_address and are split at the boundary: with m_address
        // 0x1FF0, left size 16 and right size 8, a range [12,20) marks [0x1FFC,0x2000) on the left
        // lock and [0x2000,0x2004) on the right.
        const std::uint64_t split = m_address + m_left_size;
        // An overflowed range set no longer tells which bytes changed, so each half is marked
        // dirty in full.
        if (m_dirty_ranges.isOverflow()) {
            left.setDirtyRange(m_address, split);
            right.setDirtyRange(split, split + m_right_size);
        } else if (!m_dirty_ranges.isEmpty()) {
            for (const auto &[begin, end] : m_dirty_ranges.getData()) {
                std::size_t lb = begin, le = std::min<std::size_t>(end, m_left_size);
                if (lb < le) {
                    left.setDirtyRange(m_address + lb, m_address + le);
                }
                std::size_t rb = std::max<std::size_t>(begin, m_left_size);
                std::size_t re = std::min<std::size_t>(end, m_left_size + m_right_size);
                if (rb < re) {
                    right.setDirtyRange(m_address + rb, m_address + re);
                }
            }
        }
        hold.markClean();
    }

    bool BoundaryLock::flush(int mode)
    {
        if (mode == FLUSH_DIFFS) {
            return false;
        }
        propagate();
        bool left = m_left_lock->flush(mode);
        // Both page locks are flushed even when the left one fails, and the result is true only
        // when both succeed.
        bool right = m_right_lock->flush(mode);
        return left && right;
    }

    bool BoundaryLock::flush()
    {
        propagate();
        m_left_lock->flush(FLUSH_FULL);
        return m_right_lock->flush(FLUSH_FULL);
    }

}
