// Atomic and locked sections from Python: the module functions begin_atomic and
// begin_locked and the two context types they return.
//
// Contract:
// - begin_atomic waits for the process-wide atomic-section mutex with the
//   interpreter lock given up and before the API lock, then opens an
//   AtomicContext over every read/write prefix. One section at a time: a second
//   begin_atomic on another thread waits until the first completes.
// - begin_locked waits for a running autocommit cycle to end, then shares the
//   locked-section lock until its context closes; any number may be open.
// - A thread never waits for itself: begin_atomic on the thread whose atomic
//   section is open fails ("An atomic section is already open on this thread"); a
//   second begin_locked on a thread with an open locked section shares the hold it
//   has; an entry made while this thread already runs inside a vorlen call (a
//   user __init__, a filter) takes a section lock only when it is free, else fails
//   ("Cannot wait for a section inside another vorlen call").
// - Deallocating an open context ends its section: an atomic one is cancelled, a
//   locked one ends without a report.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vln
{
    class Workspace;
}

namespace vln::python
{

    PyObject *PyAPI_beginAtomic(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_beginLocked(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // The shared hold of the locked-section lock that every open locked section of
    // one thread has in common; released with the last of them.
    struct LockedSectionHold
    {
        std::shared_lock<std::shared_mutex> lock;
    };

    // One open locked section: its id in the workspace and, once closed, the
    // prefixes it modified with their state numbers.
    class LockedContext
    {
    public:
        LockedContext(std::shared_ptr<Workspace> workspace, std::shared_ptr<LockedSectionHold> hold);
        LockedContext(const LockedContext &) = delete;
        LockedContext &operator=(const LockedContext &) = delete;
        // An open section ends without a report.
        ~LockedContext();

        // Fills the mutation log and gives up the hold; InputException "Locked
        // section already closed" the second time.
        void close();
        bool isOpen() const { return static_cast<bool>(m_hold); }
        const std::vector<std::pair<std::string, std::uint64_t>> &getMutationLog() const { return m_log; }

    private:
        std::shared_ptr<Workspace> m_workspace;
        std::uint32_t m_id;
        std::vector<std::pair<std::string, std::uint64_t>> m_log;
        std::shared_ptr<LockedSectionHold> m_hold;
    };

    // Fills the AtomicContext and LockedContext types (called from their files).
    PyObject *AtomicContext_new(std::shared_ptr<Workspace> workspace, std::unique_lock<std::mutex> lock);
    PyObject *LockedContext_new(std::shared_ptr<Workspace> workspace, std::shared_ptr<LockedSectionHold> hold);

    // The thread whose atomic section is open (a default id when none is).
    std::thread::id atomicSectionOwner();
    void setAtomicSectionOwner(std::thread::id owner);
    // Forgets `owner` as the owner of the open atomic section (when it still is).
    void clearAtomicSectionOwner(std::thread::id owner);

}
