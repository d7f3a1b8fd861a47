// Optional, named, nested scope timers for the long operations (close, commit,
// refresh, flush).
//
// Such an operation takes a `ProcessTimer *` parent, null by default. Given one,
// it creates its own timer under a fixed name for its duration and hands it to
// what it calls; given null it creates none and measures nothing, so timing costs
// nothing unless a caller supplies a root timer.
//
// When a timer with a parent is destroyed, its time and its children's are merged
// into the parent under its name: same-named records are summed, recursively, and
// new names are copied. A root timer merges nothing; read what it gathered with
// snapshot() before it goes.
//
// Threads: children of one parent may end on different threads (the parent's lock
// serialises their merges). A timer itself belongs to one thread, and every child
// must be destroyed before its parent.
#pragma once

#include "core/utils/progressive_mutex.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace vln
{

    struct TimerStopwatch
    {
        double total = 0;        // seconds gathered while running
        bool stopped = false;
        std::int64_t start = 0;  // nanoseconds of the monotonic clock

        static std::int64_t now();
        // Adds the time since the start to the total, once.
        void stop();
    };

    // The unit kept per name. Children are ordered by byte-wise name comparison.
    struct TimerRecord
    {
        std::string name;
        TimerStopwatch stopwatch;
        std::map<std::string, TimerRecord> children;

        void stopAll();
        // Adds `other`'s total to this one's and merges its children by name.
        void merge(const TimerRecord &other);
    };

    class ProcessTimer
    {
    public:
        // `stopped` makes a timer that gathers no time of its own.
        ProcessTimer(const std::string &name, ProcessTimer *parent, bool stopped = false);
        ProcessTimer(const ProcessTimer &) = delete;
        ProcessTimer &operator=(const ProcessTimer &) = delete;
        ~ProcessTimer();

        const std::string &getName() const { return m_record.name; }
        ProcessTimer *getParent() const { return m_parent; }

        // A copy of this timer's record: its name, its own stopwatch as it stands
        // (a running one has gathered nothing yet) and the children merged so far.
        TimerRecord snapshot() const;

    private:
        mutable progressive_mutex m_lock; // guards m_record.children during merges of children
        TimerRecord m_record;
        ProcessTimer *m_parent;
    };

}
