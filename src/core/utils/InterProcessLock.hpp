// The writer's lock: one process at a time may open a data file for writing.
//
// Contract:
// - An InterProcessLock exists only while it holds the lock: the constructor either
//   returns with the lock taken or throws InternalException holding nothing, and the
//   destructor gives the lock back. There is no separate unlock.
// - The lock is the inter-process lock of the Python package `fasteners`, imported
//   at run time in the host interpreter; its lock file lives at the path given (the
//   data file's path with ".lock" appended, chosen by the data file layer).
// - Construction and destruction take the interpreter lock themselves (nested is
//   fine). Once the interpreter is shutting down or gone the destructor leaves Python
//   alone; the operating system frees the lock when the process exits.
// - The lock file is never deleted: two live writers never both hold a lock.
// - The lock is between processes: `fasteners` locks files with POSIX record locks,
//   which a process holds once however many objects ask for them, so within one
//   process exactly one object may own the lock of a path.
// - Not thread-safe; owned by one data file object.
#pragma once

#include <cstdint>
#include <string>

struct _object;
using PyObject = _object;

namespace vln
{

    // How a data file is locked; every field is false or 0 unless set.
    struct LockFlags
    {
        // Passed to the lock's acquire().
        bool blocking = false;
        // Passed to the lock's acquire(), in seconds.
        std::int32_t timeout = 0;
        // Carried along for the layers above; the lock does not read it.
        bool relock_on_removed_lock = false;
        // Do not let a lock file that no live process holds stand in the way. The lock
        // dies with its holder, so such a file is locked again in place; a held file is
        // never deleted, and a live holder refuses (or delays) the lock with or without
        // this flag.
        bool force_unlock = false;
        // Open a read/write data file without any lock. Never set from configuration.
        bool no_lock = false;

        LockFlags() = default;
        explicit LockFlags(bool no_lock)
            : no_lock(no_lock)
        {
        }
        LockFlags(bool blocking, std::int32_t timeout, bool relock_on_removed_lock, bool force_unlock)
            : blocking(blocking)
            , timeout(timeout)
            , relock_on_removed_lock(relock_on_removed_lock)
            , force_unlock(force_unlock)
        {
        }

        // From the "lock_flags" settings: a dict with the optional keys "blocking",
        // "timeout", "relock_on_removed_lock" and "force_unlock"; null or None gives
        // the defaults. The caller holds the interpreter lock. A value Python cannot
        // convert, or a timeout beyond 32 bits, throws InputException.
        static LockFlags fromConfig(PyObject *lock_flags);
    };

    class InterProcessLock
    {
    public:
        // Takes the lock of `path` as `flags` say, or throws InternalException.
        InterProcessLock(const std::string &path, const LockFlags &flags);
        ~InterProcessLock();

        InterProcessLock(const InterProcessLock &) = delete;
        InterProcessLock &operator=(const InterProcessLock &) = delete;

        const std::string &getPath() const { return m_path; }
        const LockFlags &getFlags() const { return m_flags; }

    private:
        // The `fasteners.InterProcessLock` instance (owned reference).
        PyObject *m_lock = nullptr;
        LockFlags m_flags;
        std::string m_path;

        // acquire() on the lock object with the flags; throws unless it says true.
        void assureLocked();
    };

}
