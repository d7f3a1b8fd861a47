// MutationLog: which open locked sections saw a change. One signed byte per
// locked-section slot number:
//   -1 closed (no section with this slot is open for this log)
//    0 open, not modified since the section opened
//    1 open, modified
// Trailing closed slots are trimmed, so the array is as long as the highest open
// slot plus one. The all-marked flag says every open slot is already 1, so that
// setDirty, called on every modification, costs one test once a slot is marked.
//
// Contract:
// - beginSlot opens (or reopens clean) a slot, growing the array with closed
//   slots; endSlot closes it and reports whether it was modified.
// - setDirty marks every open clean slot; without open slots it does nothing and
//   leaves the flag clear, so a slot opened later is still marked.
// - merge takes, per slot, the larger value compared as signed bytes (modified
//   beats clean beats closed).
// - Thread-safety: setDirty may run on several threads at once (each holds a
//   shared fixture lock); concurrent markers only turn 0 into 1. Every other
//   operation runs alone (the section hooks run under the section locks).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace vln
{

    class MutationLog
    {
    public:
        static constexpr std::int8_t CLOSED = -1;
        static constexpr std::int8_t CLEAN = 0;
        static constexpr std::int8_t MODIFIED = 1;

        // n slots, all open and clean.
        explicit MutationLog(int n = 0);
        MutationLog(const MutationLog &) = delete;
        MutationLog &operator=(const MutationLog &) = delete;

        void beginSlot(std::uint32_t slot);
        // True when the slot was open and modified.
        bool endSlot(std::uint32_t slot);
        void setDirty();
        // Calls back every modified slot in ascending order, then empties the log.
        void drain(const std::function<void(std::uint32_t)> &callback);
        void merge(const MutationLog &other);

        std::size_t size() const { return m_slots.size(); }
        // The slot's value; closed for a slot beyond the array.
        std::int8_t get(std::uint32_t slot) const;
        bool isAllMarked() const { return m_all_marked.load(std::memory_order_relaxed); }

    private:
        // Relaxed atomics: concurrent setDirty calls write the same values.
        std::vector<std::atomic<std::int8_t>> m_slots;
        std::atomic<bool> m_all_marked{false};

        void resize(std::size_t n);
        void trim();
    };

}
