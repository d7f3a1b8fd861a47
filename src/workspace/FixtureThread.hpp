// FixtureThread: the loop of the workspace's two worker threads over a list of
// weakly held fixtures. AutoCommitThread commits read/write fixtures whose updated
// flag is set; RefreshThread moves read-only fixtures to the newest state another
// process committed (at once when the data file's last write time changes, else at
// least every 5 s).
//
// Contract:
// - run() loops until stop(): wait the interval (from the end of the previous
//   cycle; below 1 ms no wait; stop() ends the wait at once), then one cycle:
//   beginCycle, onFixture for every fixture still alive (dead ones leave the list),
//   endCycle. A cycle runs with no fixture as well.
// - A step that throws is reported on stderr ("Exception " + its text) and the loop
//   goes on with the next fixture: a failed commit keeps the fixture's updated flag
//   and is tried again next cycle. An exception leaving the thread would end the
//   process with every prefix's uncommitted work.
// - Each per-fixture step holds the API lock, then the interpreter lock when the
//   interpreter runs; a step is skipped while the interpreter finalizes (taking its
//   lock then would hang). State-reached callbacks run at the end of the cycle with
//   no lock held.
// - An autocommit cycle holds the locked-section mutex, the locked-section lock
//   (exclusively) and the atomic-section mutex from beginCycle to endCycle, so it
//   never overlaps a locked or atomic section; they are released in the order
//   shared lock, atomic mutex, locked-section mutex.
// - The thread mutex guards only the list and the stop flag: addFixture never waits
//   for a cycle. No fixture is kept alive beyond one cycle.
#pragma once

#include "core/memory/swine_ptr.hpp"
#include "workspace/Fixture.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace vln
{

    class FixtureThreadContextBase
    {
    public:
        virtual ~FixtureThreadContextBase() = default;
        virtual void release() = 0;
    };

    class FixtureThreadCallbacksContext : public FixtureThreadContextBase
    {
    public:
        void release() override;
        void add(Fixture::StateReachedCallbacks callbacks);

    protected:
        Fixture::StateReachedCallbacks m_callbacks;
        void runCallbacks();
    };

    class AutoSaveContext : public FixtureThreadCallbacksContext
    {
    public:
        // Takes the three section locks in their order.
        AutoSaveContext();
        void release() override;

    private:
        std::unique_lock<std::mutex> m_locked_section;
        std::unique_lock<std::shared_mutex> m_locked_section_lock;
        std::unique_lock<std::mutex> m_atomic;
    };

    class FixtureThread
    {
    public:
        explicit FixtureThread(std::int64_t interval_ms);
        virtual ~FixtureThread() = default;

        void run();
        void addFixture(const swine_ptr<Fixture> &fixture);
        void stop();
        // Takes effect at the next wait; values beyond the signed range are clamped.
        void setInterval(std::uint64_t interval_ms);
        std::int64_t getInterval() const { return m_interval.load(); }
        // Completed cycles, for observers.
        std::uint64_t getCycleCount() const { return m_cycles.load(); }

    protected:
        virtual void onFixture(const swine_ptr<Fixture> &fixture) = 0;
        virtual void onFixtureAdded(const swine_ptr<Fixture> &) {}
        virtual void beginCycle() = 0;
        virtual void endCycle() = 0;

        // Runs step under the API lock and, when the interpreter runs, its lock;
        // reports what it throws. False when the step could not run.
        static bool runStep(const std::function<void()> &step);

    private:
        std::atomic<std::int64_t> m_interval;
        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_stop = false;
        std::vector<weak_swine_ptr<Fixture>> m_fixtures;
        std::atomic<std::uint64_t> m_cycles{0};
    };

    class AutoCommitThread : public FixtureThread
    {
    public:
        static constexpr std::int64_t DEFAULT_INTERVAL = 367;
        explicit AutoCommitThread(std::int64_t interval_ms = DEFAULT_INTERVAL) : FixtureThread(interval_ms) {}

    protected:
        void onFixture(const swine_ptr<Fixture> &fixture) override;
        void beginCycle() override;
        void endCycle() override;

    private:
        std::shared_ptr<AutoSaveContext> m_context;
    };

    class RefreshThread : public FixtureThread
    {
    public:
        static constexpr std::int64_t INTERVAL = 250;
        static constexpr std::int64_t MAX_QUIET_NS = 5'000'000'000;
        // Nanoseconds of a monotonic clock; the steady clock unless one is given
        // (tests drive the 5 s rule with a clock of their own instead of waiting).
        using Clock = std::function<std::int64_t()>;
        explicit RefreshThread(Clock clock = {});

        // Refresh steps run, for observers.
        std::uint64_t getRefreshCount() const { return m_refreshes.load(); }

    protected:
        void onFixture(const swine_ptr<Fixture> &fixture) override;
        void onFixtureAdded(const swine_ptr<Fixture> &fixture) override;
        void beginCycle() override;
        void endCycle() override;

    private:
        struct Mark
        {
            std::uint64_t last_updated = 0;
            std::int64_t refreshed_at = 0;
        };

        // Written by addFixture's caller and read by the loop. Keyed by fixture, not
        // UUID: a copied prefix open beside its source shares the source's UUID.
        std::mutex m_marks_mutex;
        std::unordered_map<const Fixture *, Mark> m_marks;
        std::shared_ptr<FixtureThreadCallbacksContext> m_context;
        const Clock m_clock;
        std::atomic<std::uint64_t> m_refreshes{0};
    };

}
