/*
 * Tracks, for each locked-section slot, whether it changed while open. beginSlot grows the array
 * and opens a slot, and setDirty marks open clean slots. endSlot closes a slot and trims the
 * closed tail, and drain reports modified slots and empties the log.
 */
#include "workspace/MutationLog.hpp"

#include <algorithm>

namespace vln
{

    // A negative n gives an empty log. The flag starts clear, so the first setDirty marks every
    // slot.
    MutationLog::MutationLog(int n) : m_slots(static_cast<std::size_t>(std::max(n, 0)))
    {
        for (auto &slot : m_slots) {
            slot.store(CLEAN, std::memory_order_relaxed);
        }
    }

    void MutationLog::resize(std::size_t n)
    {
        // std::atomic is not movable: rebuild the array with the values carried over.
        std::vector<std::atomic<std::int8_t>> slots(n);
        // Kept slots carry their value over and new ones start closed: growing from 2 to 5 slots
        // leaves slots 2 to 4 closed.
        for (std::size_t i = 0; i < n; ++i) {
            slots[i].store(i < m_slots.size() ? m_slots[i].load(std::memory_order_relaxed) : CLOSED,
                           std::memory_order_relaxed);
        }
        m_slots.swap(slots);
    }

    void MutationLog::trim()
    {
        std::size_t n = m_slots.size();
        // Example: [0, -1, -1] trims to one slot, and an all-closed array trims to none.
        while (n > 0 && m_slots[n - 1].load(std::memory_order_relaxed) == CLOSED) {
            --n;
        }
        if (n != m_slots.size()) {
            resize(n);
        }
    }

    void MutationLog::beginSlot(std::uint32_t slot)
    {
        if (slot >= m_slots.size()) {
            resize(std::size_t(slot) + 1);
        }
        m_slots[slot].store(CLEAN, std::memory_order_relaxed);
        // The reopened slot is clean, so a flag left set would make setDirty skip it.
        m_all_marked.store(false, std::memory_order_relaxed);
    }

    bool MutationLog::endSlot(std::uint32_t slot)
    {
        if (slot >= m_slots.size()) {
            return false;
        }
        // One exchange reads the old value and closes the slot; the trim afterwards keeps the
        // array ending at the highest open slot.
        const std::int8_t was = m_slots[slot].exchange(CLOSED, std::memory_order_relaxed);
        trim();
        return was == MODIFIED;
    }

    void MutationLog::setDirty()
    {
        if (m_all_marked.load(std::memory_order_relaxed) || m_slots.empty()) {
            return;
        }
        for (auto &slot : m_slots) {
            std::int8_t expected = CLEAN;
            // Only clean turns into modified, so closed slots stay closed and concurrent markers
            // write the same value.
            slot.compare_exchange_strong(expected, MODIFIED, std::memory_order_relaxed);
        }
        m_all_marked.store(true, std::memory_order_relaxed);
    }

    void MutationLog::drain(const std::function<void(std::uint32_t)> &callback)
    {
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].load(std::memory_order_relaxed) == MODIFIED) {
                callback(static_cast<std::uint32_t>(i));
            }
        }
        // Swapping with an empty vector frees the storage, not just the size.
        std::vector<std::atomic<std::int8_t>>().swap(m_slots);
        m_all_marked.store(false, std::memory_order_relaxed);
    }

    void MutationLog::merge(const MutationLog &other)
    {
        if (other.m_slots.size() > m_slots.size()) {
            resize(other.m_slots.size());
        }
        for (std::size_t i = 0; i < other.m_slots.size(); ++i) {
            const std::int8_t theirs = other.m_slots[i].load(std::memory_order_relaxed);
            if (theirs > m_slots[i].load(std::memory_order_relaxed)) {
                m_slots[i].store(theirs, std::memory_order_relaxed);
            }
        }
        // A slot may still be clean after merging, so the next setDirty must walk the array again.
        m_all_marked.store(false, std::memory_order_relaxed);
    }

    std::int8_t MutationLog::get(std::uint32_t slot) const
    {
        return slot < m_slots.size() ? m_slots[slot].load(std::memory_order_relaxed) : CLOSED;
    }

}
