// WriterActivity: tells a reader whether a read that found the data file inconsistent
// (a block that does not verify, a record or chunk caught in the middle of a rewrite)
// may have met the writer at work, so that reading again makes sense.
//
// Contract:
// - Evidence of a writer at work: another process holds the writer's lock on the
//   file ("<path>.lock"), or the file's size or modification time changed since the
//   previous look or lies less than QUIET in the past. Writers without a lock are
//   caught by the second: every write they make moves the modification time.
// - Without that evidence the file stays as it is, and so does the inconsistency:
//   damage, to be reported at once (naming what is damaged), never waited out.
// - Waiting never lasts longer than LIMIT in all; timedOut() then tells the caller
//   that a writer kept changing the file.
// - One object per wait; not shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vln
{

    class CFile;

    class WriterActivity
    {
    public:
        static constexpr std::chrono::milliseconds QUIET{100};
        static constexpr std::chrono::milliseconds LIMIT{2000};

        // Takes the first look at the file.
        explicit WriterActivity(const CFile &file);
        explicit WriterActivity(std::string path);

        // Sleeps a moment and looks again: true while a writer may be at work.
        bool waitForChange();
        // The last waitForChange() said no because the wait reached LIMIT.
        bool timedOut() const { return m_timed_out; }

        // Whether a process other than this one holds the writer's lock of the data
        // file at `path`.
        static bool lockHeldElsewhere(const std::string &path);

    private:
        struct Look
        {
            std::uint64_t m_size = 0;
            std::int64_t m_modified_ns = 0;
            bool operator==(const Look &) const = default;
        };

        std::string m_path;
        std::chrono::steady_clock::time_point m_start;
        std::chrono::steady_clock::time_point m_last_change;
        bool m_changed = false;
        Look m_last;
        bool m_timed_out = false;

        Look look() const;
    };

}
