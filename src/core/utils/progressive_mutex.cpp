#include "core/utils/progressive_mutex.hpp"

namespace vln
{

    void progressive_mutex::lockSharedSlow()
    {
        std::uint32_t seen = m_counter.load();
        for (;;) {
            if (seen == EXCLUSIVE) {
                // Wait out the writer at the gate without keeping it, and pass the
                // wake-up on: the writer's release signals only one waiter.
                bool others = false;
                {
                    std::unique_lock<std::mutex> gate(m_gate_mutex);
                    waitForGate(gate);
                    others = m_gate_waiters > 0;
                }
                if (others) {
                    m_gate_cv.notify_one();
                }
                seen = m_counter.load();
                continue;
            }
            if (m_counter.compare_exchange_weak(seen, seen + 1)) {
                return;
            }
        }
    }

    void progressive_mutex::signalDrain()
    {
        if (m_drain_waiters.load() != 0) {
            // Under the mutex, so a gate owner between its check and its wait cannot miss it.
            std::lock_guard<std::mutex> drain(m_drain_mutex);
            m_drain_cv.notify_one();
        }
    }

    void progressive_mutex::waitForGate(std::unique_lock<std::mutex> &gate)
    {
        if (m_gate == 0) {
            return;
        }
        ++m_gate_waiters;
        m_gate_cv.wait(gate, [this] { return m_gate == 0; });
        --m_gate_waiters;
    }

    void progressive_mutex::takeGate()
    {
        std::unique_lock<std::mutex> gate(m_gate_mutex);
        waitForGate(gate);
        m_gate = -1;
    }

    bool progressive_mutex::tryTakeGate()
    {
        std::lock_guard<std::mutex> gate(m_gate_mutex);
        if (m_gate != 0) {
            return false;
        }
        m_gate = -1;
        return true;
    }

    void progressive_mutex::drainToExclusive()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> drain(m_drain_mutex);
                if (m_counter.load() != 0) {
                    m_drain_waiters.fetch_add(1);
                    m_drain_cv.wait(drain, [this] { return m_counter.load() == 0; });
                    m_drain_waiters.fetch_sub(1);
                }
            }
            // A reader may have entered since the wait saw 0; then drain again.
            std::uint32_t expected = 0;
            if (m_counter.compare_exchange_strong(expected, EXCLUSIVE)) {
                return;
            }
        }
    }

    void progressive_mutex::lockExclusive()
    {
        takeGate();
        drainToExclusive();
    }

    void progressive_mutex::unlockExclusive()
    {
        // The counter is cleared before the gate opens: a reader that sees the
        // gate free must not find the exclusive mark still set for this holder.
        m_counter.store(0);
        bool waiters = false;
        {
            std::lock_guard<std::mutex> gate(m_gate_mutex);
            m_gate = 0;
            waiters = m_gate_waiters > 0;
        }
        if (waiters) {
            m_gate_cv.notify_one();
        }
        signalDrain();
    }

    void progressive_mutex::scoped_lock::lockExclusive()
    {
        if (m_state == EXCLUSIVE) {
            return;
        }
        unlock();
        m_mutex->lockExclusive();
        m_state = EXCLUSIVE;
    }

    bool progressive_mutex::scoped_lock::tryUpgrade()
    {
        if (m_state == EXCLUSIVE) {
            return true;
        }
        if (!m_mutex->tryTakeGate()) {
            return false;
        }
        if (m_state == SHARED) {
            // Owning the gate keeps other writers out while this hold is given up.
            // The last reader out takes the mutex at once; otherwise the others drain.
            m_state = EXCLUSIVE;
            if (m_mutex->m_counter.fetch_sub(1) == 1) {
                std::uint32_t expected = 0;
                if (m_mutex->m_counter.compare_exchange_strong(expected, EXCLUSIVE)) {
                    return true;
                }
            }
            m_mutex->drainToExclusive();
            return true;
        }
        m_state = EXCLUSIVE;
        m_mutex->drainToExclusive();
        return true;
    }

}
