// ReadMostlyLock: a reader/writer lock for structures that are read far more
// often than changed (the language cache): a shared hold costs one atomic
// add to take and one to give back; waiting blocks on the lock word.
//
// Contract:
// - Any number of shared holders, or one exclusive holder. A writer that wants
//   the lock holds new readers off until it has had its turn (no writer
//   starvation); readers that arrive meanwhile wait.
// - Not recursive, in either mode.
// - Meets the standard Lockable and SharedLockable requirements, so
//   std::unique_lock and std::shared_lock work with it.
#pragma once

#include <atomic>
#include <cstdint>

namespace vln
{

    class ReadMostlyLock
    {
    public:
        ReadMostlyLock() = default;
        ReadMostlyLock(const ReadMostlyLock &) = delete;
        ReadMostlyLock &operator=(const ReadMostlyLock &) = delete;

        void lock_shared()
        {
            while ((m_state.fetch_add(1, std::memory_order_acquire) & WRITER) != 0) {
                // A writer holds or wants the lock: undo the count and wait it out.
                unlock_shared();
                waitWhileWriter();
            }
        }

        void unlock_shared()
        {
            const std::uint32_t seen = m_state.fetch_sub(1, std::memory_order_release);
            // The last reader out wakes the writer that waits for the readers to drain.
            if ((seen & WRITER) != 0 && (seen & READERS) == 1) {
                m_state.notify_all();
            }
        }

        void lock()
        {
            std::uint32_t seen = m_state.load(std::memory_order_relaxed);
            for (;;) {
                if ((seen & WRITER) != 0) {
                    waitWhileWriter();
                    seen = m_state.load(std::memory_order_relaxed);
                } else if (m_state.compare_exchange_weak(seen, seen | WRITER, std::memory_order_acquire,
                                                         std::memory_order_relaxed)) {
                    break;
                }
            }
            // The writer bit keeps new readers out; wait for the ones inside.
            seen = m_state.load(std::memory_order_acquire);
            while ((seen & READERS) != 0) {
                m_state.wait(seen, std::memory_order_acquire);
                seen = m_state.load(std::memory_order_acquire);
            }
        }

        void unlock()
        {
            // Only a thread that announced itself is woken: the uncontended path makes no call.
            if ((m_state.fetch_and(~(WRITER | WAITERS), std::memory_order_release) & WAITERS) != 0) {
                m_state.notify_all();
            }
        }

    private:
        static constexpr std::uint32_t WRITER = 0x80000000u;
        // Set by whoever sleeps until the writer is done; cleared (and answered) by unlock.
        static constexpr std::uint32_t WAITERS = 0x40000000u;
        static constexpr std::uint32_t READERS = 0x3FFFFFFFu;
        // The two flags and the number of readers inside (or on their way out).
        std::atomic<std::uint32_t> m_state{0};

        void waitWhileWriter()
        {
            std::uint32_t seen = m_state.load(std::memory_order_relaxed);
            while ((seen & WRITER) != 0) {
                if ((seen & WAITERS) == 0 &&
                    !m_state.compare_exchange_weak(seen, seen | WAITERS, std::memory_order_relaxed)) {
                    continue;
                }
                // Sleeps only while the word is exactly what was seen: any unlock changes it.
                m_state.wait(seen | WAITERS, std::memory_order_relaxed);
                seen = m_state.load(std::memory_order_relaxed);
            }
        }
    };

}
