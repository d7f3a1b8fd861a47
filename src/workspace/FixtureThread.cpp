/*
 * Runs the workspace's worker loop and its two variants. run waits on the condition variable,
 * copies the still-alive fixtures out under the thread mutex, then calls onFixture for each
 * between beginCycle and endCycle. beginCycle creates a context. Each per-fixture step, run
 * through runStep, adds the callbacks returned by tryAutoCommit or tryRefresh to that context.
 * endCycle releases the context, which for autocommit drops the section locks before any callback
 * runs. RefreshThread keeps one mark per fixture (the prefix's last-updated value and the clock
 * time of its last refresh) to decide when a refresh is due.
 */
#include "workspace/FixtureThread.hpp"

#include "core/python/PyToolkit.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <limits>

namespace vln
{

    using python::PyToolkit;

    namespace
    {
        void report(const char *what) { std::cerr << "Exception " << what << std::endl; }

        // Steady-clock nanoseconds, in the same unit as MAX_QUIET_NS; RefreshThread falls back to
        // this when no Clock is given.
        std::int64_t nowNs()
        {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        }
    }

    void FixtureThreadCallbacksContext::add(Fixture::StateReachedCallbacks callbacks)
    {
        for (auto &callback : callbacks) {
            m_callbacks.push_back(std::move(callback));
        }
    }

    void FixtureThreadCallbacksContext::runCallbacks()
    {
        // The list is moved out before running, and the clear gives the moved-from member a
        // definite empty state.
        Fixture::StateReachedCallbacks callbacks = std::move(m_callbacks);
        m_callbacks.clear();
        for (auto &callback : callbacks) {
            // A throwing callback is reported and the remaining ones still run.
            try {
                (*callback)();
            } catch (const std::exception &e) {
                report(e.what());
            }
        }
    }

    void FixtureThreadCallbacksContext::release() { runCallbacks(); }

    AutoSaveContext::AutoSaveContext()
        : m_locked_section(PyToolkit::lockedSectionMutex()), m_locked_section_lock(PyToolkit::lockedSectionLock()),
          m_atomic(PyToolkit::atomicSectionMutex())
    {
    }

    void AutoSaveContext::release()
    {
        // Locks drop in reverse order of acquisition and before any callback runs; owns_lock means
        // a second release finds nothing to unlock.
        if (m_locked_section_lock.owns_lock()) {
            m_locked_section_lock.unlock();
        }
        if (m_atomic.owns_lock()) {
            m_atomic.unlock();
        }
        if (m_locked_section.owns_lock()) {
            m_locked_section.unlock();
        }
        runCallbacks();
    }

    FixtureThread::FixtureThread(std::int64_t interval_ms)
        : m_interval(interval_ms)
    {
    }

    void FixtureThread::setInterval(std::uint64_t interval_ms)
    {
        // Example: 2^64-1 clamps to 2^63-1, so the stored value never turns negative, which run
        // would treat as no wait.
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        m_interval.store(static_cast<std::int64_t>(std::min(interval_ms, max)));
    }

    void FixtureThread::addFixture(const swine_ptr<Fixture> &fixture)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fixtures.emplace_back(fixture);
        }
        // Runs outside the thread mutex, so a subclass hook never holds up the loop's list access.
        onFixtureAdded(fixture);
    }

    void FixtureThread::stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
    }

    bool FixtureThread::runStep(const std::function<void()> &step)
    {
        try {
            // API lock first, then the interpreter lock, following the lock order.
            auto api = PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> gil;
            if (PyToolkit::isPythonInitialized()) {
                // Taking the interpreter lock once finalization began never returns.
                if (!PyToolkit::canReleaseObjects()) {
                    // Skipped quietly: no report, and the caller sees false.
                    return false;
                }
                gil = PyToolkit::ensureGIL();
            }
            step();
            return true;
        } catch (const std::exception &e) {
            report(e.what());
            return false;
        }
    }

    void FixtureThread::run()
    {
        using clock = std::chrono::steady_clock;
        for (;;) {
            std::vector<swine_ptr<Fixture>> live;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Read at every wait, so setInterval takes effect on the next cycle.
                const std::int64_t interval = m_interval.load();
                if (interval >= 1 && !m_stop) {
                    const auto now = clock::now();
                    // room is the milliseconds left before time_point::max; an interval that
                    // reaches it waits until max rather than overflowing now + interval.
                    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
                    const auto deadline =
                        interval >= room.count() ? clock::time_point::max() : now + std::chrono::milliseconds(interval);
                    // The predicate re-checks m_stop, so a spurious wakeup keeps waiting and
                    // stop() ends the wait.
                    m_cv.wait_until(lock, deadline, [this] { return m_stop; });
                }
                if (m_stop) {
                    return;
                }
            }
            try {
                // A failing beginCycle skips the whole cycle without counting it and goes straight
                // back to waiting.
                beginCycle();
            } catch (const std::exception &e) {
                report(e.what());
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Dead entries are pruned here; strong references live only in `live`, for this
                // cycle.
                std::vector<weak_swine_ptr<Fixture>> kept;
                for (auto &weak : m_fixtures) {
                    if (auto strong = swine_ptr<Fixture>::try_lock_weak(weak)) {
                        live.push_back(std::move(strong));
                        kept.push_back(std::move(weak));
                    }
                }
                m_fixtures = std::move(kept);
            }
            for (const auto &fixture : live) {
                onFixture(fixture);
            }
            try {
                endCycle();
            } catch (const std::exception &e) {
                report(e.what());
            }
            // References are let go before m_cycles advances.
            live.clear();
            m_cycles.fetch_add(1);
        }
    }

    void AutoCommitThread::beginCycle() { m_context = std::make_shared<AutoSaveContext>(); }

    void AutoCommitThread::onFixture(const swine_ptr<Fixture> &fixture)
    {
        // If the step fails, the updated flag stays set and the next cycle tries again.
        runStep([&] { m_context->add(fixture->tryAutoCommit()); });
    }

    void AutoCommitThread::endCycle()
    {
        // The member is emptied before release, so it is already reset should release throw.
        auto context = std::move(m_context);
        m_context.reset();
        context->release();
    }

    RefreshThread::RefreshThread(Clock clock) : FixtureThread(INTERVAL), m_clock(clock ? std::move(clock) : Clock(nowNs))
    {
    }

    void RefreshThread::onFixtureAdded(const swine_ptr<Fixture> &fixture)
    {
        // Seeding the mark keeps the first cycle from refreshing only because no entry existed,
        // and it starts the 5 s timer at the moment of adding.
        const std::uint64_t mark = fixture->getPrefix().getLastUpdated();
        const std::int64_t now = m_clock();
        std::lock_guard<std::mutex> lock(m_marks_mutex);
        m_marks[fixture.get()] = Mark{mark, now};
    }

    void RefreshThread::beginCycle() { m_context = std::make_shared<FixtureThreadCallbacksContext>(); }

    void RefreshThread::onFixture(const swine_ptr<Fixture> &fixture)
    {
        // A close (under the API lock) lets the fixture's prefix go: take a reference
        // under that lock, then read the file's mark without it.
        std::shared_ptr<Prefix> prefix;
        {
            auto api = PyToolkit::lockApiHoldingGIL();
            prefix = fixture->getPrefixPtr();
        }
        if (!prefix) {
            return;
        }
        std::uint64_t mark = 0;
        try {
            // Reading the file's mark may throw; that fixture is then skipped for this cycle.
            mark = prefix->getLastUpdated();
        } catch (const std::exception &e) {
            report(e.what());
            return;
        }
        const std::int64_t now = m_clock();
        bool due = false;
        {
            std::lock_guard<std::mutex> lock(m_marks_mutex);
            // operator[] creates a zeroed mark for a fixture that was never seeded.
            Mark &entry = m_marks[fixture.get()];
            // Example: with an unchanged mark and now - refreshed_at = 5.1e9 ns, the else branch
            // fires because 5.1e9 > 5e9.
            if (mark != entry.last_updated) {
                due = true;
                entry.last_updated = mark;
                entry.refreshed_at = now;
            } else if (now - entry.refreshed_at > MAX_QUIET_NS) {
                due = true;
                entry.refreshed_at = now;
            }
        }
        // Only steps that actually ran are counted.
        if (due && runStep([&] { m_context->add(fixture->tryRefresh()); })) {
            m_refreshes.fetch_add(1);
        }
    }

    void RefreshThread::endCycle()
    {
        auto context = std::move(m_context);
        m_context.reset();
        context->release();
    }

}
