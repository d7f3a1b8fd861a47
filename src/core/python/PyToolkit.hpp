// The interpreter-lock and API-lock services that the core needs from the Python
// side, and the few questions it asks of Python objects.
//
// Contract:
// - The core runs inside the host interpreter (or, in tests, an embedded one) and
//   usually without its lock; whatever touches Python objects takes it through
//   ensureGIL() and gives it back when the guard dies.
// - ensureGIL() never fails or waits for good: without an initialised interpreter,
//   or once it began to finalize, it returns no guard and the caller skips what it
//   would have done in Python. Guards nest,
//   so a thread that already holds the lock may take it again.
// - A guard belongs to the thread that made it and must be destroyed there, in the
//   reverse order of creation.
// - The API lock (apiLock) is one process-wide lock that serialises every call into
//   the store. It is re-entrant for the thread that holds it. Lock order: the
//   section locks, then the API lock, then the interpreter lock; nobody waits for
//   the API lock while holding the interpreter lock (lockApi() gives it up while
//   it waits).
// - The three section locks exist from load to process end: the atomic-section
//   mutex (one atomic section at a time), the locked-section mutex and the
//   locked-section reader/writer lock (open locked sections share it; an
//   autocommit cycle takes it exclusively). They are always taken before the API
//   lock and never waited for while the API lock or the interpreter lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <shared_mutex>
#include <thread>

// The interpreter's own declarations, so that this header does not need Python.h.
typedef struct _object PyObject;
typedef struct _ts PyThreadState;
typedef struct _typeobject PyTypeObject;

namespace vln::python
{

    // Holds the interpreter lock from construction to destruction.
    class GILStateEnsure
    {
    public:
        GILStateEnsure();
        ~GILStateEnsure();
        GILStateEnsure(const GILStateEnsure &) = delete;
        GILStateEnsure &operator=(const GILStateEnsure &) = delete;

    private:
        // PyGILState_STATE, kept as int so that this header does not need Python.h.
        int m_state;
    };

    // Gives the interpreter lock up for the length of a scope; the calling thread
    // must hold it when the guard is made.
    class GILRelease
    {
    public:
        GILRelease();
        ~GILRelease();
        GILRelease(const GILRelease &) = delete;
        GILRelease &operator=(const GILRelease &) = delete;

    private:
        PyThreadState *m_state;
    };

    class PyToolkit
    {
    public:
        // The process-wide API lock: a plain mutex made re-entrant for its owner by
        // a depth count. Only the owner writes the owner field, so a thread can see
        // its own id there only while it really holds the lock.
        class ApiMutex
        {
        public:
            ApiMutex() = default;
            ApiMutex(const ApiMutex &) = delete;
            ApiMutex &operator=(const ApiMutex &) = delete;

            // The owner goes one level deeper; any other thread waits for the mutex.
            void lock();
            // lock() without waiting: false when another thread holds the mutex.
            // Inline, with unlock(): every entry from Python takes this road.
            bool tryLock()
            {
                if (isOwnedByThisThread()) {
                    ++m_depth;
                    return true;
                }
                if (!m_mutex.try_lock()) {
                    return false;
                }
                m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
                m_depth = 1;
                return true;
            }
            // One level up; the last one frees the mutex.
            void unlock()
            {
                if (--m_depth == 0) {
                    m_owner.store(std::thread::id(), std::memory_order_relaxed);
                    m_mutex.unlock();
                }
            }
            bool isOwnedByThisThread() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
            // Nested holds of the owner; meaningful only on the owning thread.
            std::int32_t depth() const { return m_depth; }

        private:
            std::mutex m_mutex;
            std::atomic<std::thread::id> m_owner{};
            std::int32_t m_depth = 0;
        };

        // One hold of the API lock, or nothing. Gives the hold back when released
        // or destroyed, so an exception leaving a scope releases the lock.
        class ApiLock
        {
        public:
            ApiLock() = default;
            explicit ApiLock(ApiMutex &mutex) : m_mutex(&mutex) {}
            ApiLock(ApiLock &&other) noexcept : m_mutex(other.m_mutex) { other.m_mutex = nullptr; }
            ApiLock &operator=(ApiLock &&other) noexcept;
            ApiLock(const ApiLock &) = delete;
            ApiLock &operator=(const ApiLock &) = delete;
            ~ApiLock() { release(); }

            void release()
            {
                if (m_mutex) {
                    m_mutex->unlock();
                    m_mutex = nullptr;
                }
            }
            bool holds() const { return m_mutex != nullptr; }

        private:
            ApiMutex *m_mutex = nullptr;
        };

        static ApiMutex apiLock;

        // The entry lock of threads that come from Python. On the owning thread it
        // returns an empty guard and changes nothing. A free lock is taken at once;
        // only when another thread holds it does it give the interpreter lock up
        // while it waits (when this thread holds it), so the holder of the API lock
        // can still take the interpreter lock.
        static ApiLock lockApi()
        {
            if (apiLock.isOwnedByThisThread()) {
                return ApiLock();
            }
            // Free: taken at once, the interpreter lock stays where it is.
            if (apiLock.tryLock()) {
                return ApiLock(apiLock);
            }
            return lockApiWaiting();
        }
        // Takes the API lock (re-entrant, depth counted) without touching the
        // interpreter lock; for threads that take the API lock first and the
        // interpreter lock after it.
        static ApiLock lockApiHoldingGIL();

        // A guard holding the interpreter lock, or null when the lock cannot be had:
        // no interpreter, or one that is finalizing (asking would never return for
        // any thread but the finalizing one). On null the caller must leave Python
        // alone: it skips its Python work.
        static std::unique_ptr<GILStateEnsure> ensureGIL();

        // True while the host interpreter is initialised.
        static bool isPythonInitialized();
        // True while the interpreter is initialised and not shutting down: the
        // only time it is safe to give objects back to it.
        static bool canReleaseObjects();

        // True when the object's reference count is above n (n = 1: someone holds
        // it besides the caller's one reference). The caller holds the interpreter lock.
        static bool hasRefs(PyObject *object, std::int64_t n);

        // Python `==` of two objects; InputException "Comparison failed" when the
        // comparison raises (the Python error is cleared). Interpreter lock held;
        // the comparison may run any Python code.
        static bool compare(PyObject *a, PyObject *b);

        // The module name under which a type's stored class is found: its
        // `__module__`; for "__main__" the stem of the memo type's py_file
        // ("/x/y/tool.py" gives "tool"), or none without one. Interpreter lock held.
        static std::optional<std::string> getModuleName(PyTypeObject *type);
        // The file name without its directories and its last extension.
        static std::string getFileStem(const std::string &path);

        // The process-wide section locks (see the contract above).
        static std::mutex &atomicSectionMutex();
        static std::mutex &lockedSectionMutex();
        static std::shared_mutex &lockedSectionLock();

    private:
        // lockApi() when another thread holds the lock: waits with the interpreter
        // lock given up.
        static ApiLock lockApiWaiting();
    };

}
