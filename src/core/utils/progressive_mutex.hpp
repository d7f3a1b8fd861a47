// A reader/writer mutex whose holders start shared and become exclusive only
// when they find they must change something (a block vector's block cache, a
// registered resource, a timer's statistics).
//
// Contract:
// - Any number of shared holders, or one exclusive holder.
// - Becoming exclusive goes through a gate that one thread owns at a time; the
//   gate owner waits until the shared holders drain away. New readers are not
//   stopped while it waits, so a steady stream of readers can delay it.
// - scoped_lock::tryUpgrade never waits at the gate: when another thread already
//   owns it, it fails and keeps the shared hold, so two readers that both try to
//   upgrade cannot wait for each other.
// - Not recursive: a thread holding the mutex shared that asks a second
//   scoped_lock for the exclusive hold waits for itself.
// - A scoped_lock belongs to one thread; the mutex itself is safe to share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vln
{

    class progressive_mutex
    {
    public:
        class scoped_lock;

        progressive_mutex() = default;
        progressive_mutex(const progressive_mutex &) = delete;
        progressive_mutex &operator=(const progressive_mutex &) = delete;

    private:
        static constexpr std::uint32_t EXCLUSIVE = 0xFFFFFFFFu;

        // Shared holders, or EXCLUSIVE. The only word changed outside a mutex.
        std::atomic<std::uint32_t> m_counter{0};
        std::mutex m_gate_mutex;
        std::condition_variable m_gate_cv;
        // -1 while a thread is or is about to become the exclusive holder, 0 when free.
        int m_gate = 0;
        // Threads waiting on the gate condition (guarded by the gate mutex): a
        // release signals only when someone waits.
        int m_gate_waiters = 0;
        std::mutex m_drain_mutex;
        std::condition_variable m_drain_cv;
        // Threads waiting on the drain condition. Raised under the drain mutex
        // before the counter is checked; the last reader out reads it after its
        // decrement, so either the waiter sees the counter at 0 or the reader sees
        // the waiter and signals it. Readers that leave while nobody waits touch
        // no mutex.
        std::atomic<std::uint32_t> m_drain_waiters{0};

        // The uncontended paths are inline: a shared hold and its release are one
        // compare-and-swap and one decrement when no writer is about.
        void lockShared()
        {
            std::uint32_t seen = m_counter.load(std::memory_order_relaxed);
            if (seen != EXCLUSIVE && m_counter.compare_exchange_weak(seen, seen + 1)) [[likely]] {
                return;
            }
            lockSharedSlow();
        }
        void unlockShared()
        {
            if (m_counter.fetch_sub(1) == 1) {
                signalDrain();
            }
        }
        void lockSharedSlow();
        void lockExclusive();
        void unlockExclusive();
        // Owns the gate already; waits for the readers to drain, then marks the counter.
        void drainToExclusive();
        void takeGate();
        bool tryTakeGate();
        // Waits under `gate` until the gate is free, counted among the gate's waiters.
        void waitForGate(std::unique_lock<std::mutex> &gate);
        // Wakes the thread waiting for the readers to drain, if there is one.
        void signalDrain();
    };

    // Remembers how it holds its mutex and gives the hold up when it goes out of
    // scope. Constructed without a hold.
    class progressive_mutex::scoped_lock
    {
    public:
        explicit scoped_lock(progressive_mutex &mutex) : m_mutex(&mutex) {}
        scoped_lock(const scoped_lock &) = delete;
        scoped_lock &operator=(const scoped_lock &) = delete;
        ~scoped_lock() { unlock(); }

        // Not held: take a shared hold. Held shared: give it up and take the
        // exclusive hold (another writer may get in between). Exclusive: nothing.
        void lock()
        {
            if (m_state == NOT_HELD) [[likely]] {
                m_mutex->lockShared();
                m_state = SHARED;
            } else if (m_state == SHARED) {
                lockExclusive();
            }
        }
        // Take the exclusive hold, giving up a shared one first.
        void lockExclusive();
        // Become exclusive without giving the shared hold up to another writer.
        // Fails, keeping the shared hold, when another thread owns the gate.
        bool tryUpgrade();
        void unlock()
        {
            if (m_state == SHARED) {
                m_state = NOT_HELD;
                m_mutex->unlockShared();
            } else if (m_state == EXCLUSIVE) {
                m_state = NOT_HELD;
                m_mutex->unlockExclusive();
            }
        }

        bool isLocked() const { return m_state != NOT_HELD; }
        bool isExclusive() const { return m_state == EXCLUSIVE; }

    private:
        static constexpr std::uint32_t NOT_HELD = 0;
        static constexpr std::uint32_t SHARED = 1;
        static constexpr std::uint32_t EXCLUSIVE = progressive_mutex::EXCLUSIVE;

        progressive_mutex *m_mutex;
        std::uint32_t m_state = NOT_HELD;
    };

}
