/*
 * Times nested named phases: each ProcessTimer's TimerRecord tree starts timing at construction,
 * and on destruction the whole tree is stopped and folded into the parent's children under its
 * name, summing totals when that name already exists. Locks go parent first, then own. A timer
 * without a parent keeps its record, which snapshot copies under its lock.
 */
#include "core/utils/ProcessTimer.hpp"

#include <chrono>

namespace vln
{

    std::int64_t TimerStopwatch::now()
    {
        // Nanoseconds on the monotonic clock, so differences stay valid if wall time changes.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void TimerStopwatch::stop()
    {
        // Repeated stops add nothing, and a stopwatch built stopped never accumulates.
        if (stopped) {
            return;
        }
        stopped = true;
        // E.g. start 1000000000 ns, now 3500000000 ns: adds 2.5 seconds.
        total += static_cast<double>(now() - start) / 1e9;
    }

    void TimerRecord::stopAll()
    {
        stopwatch.stop();
        for (auto &[name, child] : children) {
            child.stopAll();
        }
    }

    void TimerRecord::merge(const TimerRecord &other)
    {
        stopwatch.total += other.stopwatch.total;
        for (const auto &[name, child] : other.children) {
            auto it = children.find(name);
            if (it != children.end()) {
                // Same-named phases from repeated runs sum recursively.
                it->second.merge(child);
            } else {
                children.emplace(name, child);
            }
        }
    }

    ProcessTimer::ProcessTimer(const std::string &name, ProcessTimer *parent, bool stopped)
        : m_parent(parent)
    {
        m_record.name = name;
        m_record.stopwatch.stopped = stopped;
        m_record.stopwatch.start = TimerStopwatch::now();
    }

    ProcessTimer::~ProcessTimer()
    {
        if (!m_parent) {
            return;
        }
        progressive_mutex::scoped_lock parent_lock(m_parent->m_lock);
        parent_lock.lockExclusive();
        // Our own lock too: a late merge of one of our children must not interleave
        // with the copy below.
        progressive_mutex::scoped_lock own_lock(m_lock);
        own_lock.lockExclusive();
        m_record.stopAll();
        auto &siblings = m_parent->m_record.children;
        auto it = siblings.find(m_record.name);
        if (it != siblings.end()) {
            it->second.merge(m_record);
        } else {
            siblings.emplace(m_record.name, m_record);
        }
    }

    TimerRecord ProcessTimer::snapshot() const
    {
        progressive_mutex::scoped_lock lock(m_lock);
        lock.lock();
        return m_record;
    }

}
