/*
 * Guards the interpreter lock and a thread-reentrant API mutex, and adds small object helpers.
 * GILStateEnsure and GILRelease take or give back the interpreter lock for a scope, and ensureGIL
 * hands one out only while the interpreter is up and not finalizing. Callers enter the API mutex
 * through lockApiWaiting or lockApiHoldingGIL, and the first gives up the interpreter lock while
 * it blocks.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/python/PyToolkit.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"

namespace vln::python
{

    namespace
    {
        // Built on first use, so they exist before any static constructor can ask.
        struct SectionLocks
        {
            std::mutex atomic_section;
            std::mutex locked_section;
            std::shared_mutex locked_section_rw;
        };

        SectionLocks &sectionLocks()
        {
            static SectionLocks locks;
            return locks;
        }
    }

    PyToolkit::ApiMutex PyToolkit::apiLock;

    // The state is kept as an int and cast back on release, and the guard must be destroyed on the
    // thread that built it.
    GILStateEnsure::GILStateEnsure()
        : m_state(static_cast<int>(PyGILState_Ensure()))
    {
    }

    GILStateEnsure::~GILStateEnsure()
    {
        PyGILState_Release(static_cast<PyGILState_STATE>(m_state));
    }

    // The destructor restores the saved thread state, so it must run on the same thread.
    GILRelease::GILRelease()
        : m_state(PyEval_SaveThread())
    {
    }

    GILRelease::~GILRelease()
    {
        PyEval_RestoreThread(m_state);
    }

    void PyToolkit::ApiMutex::lock()
    {
        // A repeat lock on the owning thread only raises the depth, so nested API calls on one
        // thread do not block on m_mutex.
        if (isOwnedByThisThread()) {
            ++m_depth;
            return;
        }
        m_mutex.lock();
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_depth = 1;
    }

    PyToolkit::ApiLock &PyToolkit::ApiLock::operator=(ApiLock &&other) noexcept
    {
        if (this != &other) {
            // This lock first lets go of what it held, and then other drops its pointer, leaving
            // this object alone holding the mutex.
            release();
            m_mutex = other.m_mutex;
            other.m_mutex = nullptr;
        }
        return *this;
    }

    PyToolkit::ApiLock PyToolkit::lockApiWaiting()
    {
        // A thread that came in without the interpreter lock has nothing to give up.
        if (isPythonInitialized() && PyGILState_Check()) {
            // Blocking with the interpreter lock released lets an API-lock owner that needs the
            // interpreter lock finish. The interpreter lock comes back when `released` leaves
            // scope, after the API lock is held.
            GILRelease released;
            apiLock.lock();
        } else {
            apiLock.lock();
        }
        return ApiLock(apiLock);
    }

    PyToolkit::ApiLock PyToolkit::lockApiHoldingGIL()
    {
        apiLock.lock();
        return ApiLock(apiLock);
    }

    std::unique_ptr<GILStateEnsure> PyToolkit::ensureGIL()
    {
        // Once finalization began, a thread that asks for the interpreter lock is
        // parked for good, and the interpreter reports itself uninitialised soon
        // after: every caller, the finalizing thread included, skips its Python work
        // from the first moment on (as canReleaseObjects() tells object owners).
        if (!isPythonInitialized() || Py_IsFinalizing()) {
            return nullptr;
        }
        return std::make_unique<GILStateEnsure>();
    }

    bool PyToolkit::isPythonInitialized()
    {
        return Py_IsInitialized() != 0;
    }

    bool PyToolkit::canReleaseObjects()
    {
        return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0;
    }

    bool PyToolkit::hasRefs(PyObject *object, std::int64_t n)
    {
        // The test is strictly greater: with n = 1, a refcount of 2 means a reference beyond the
        // caller's, and a refcount of 1 means none.
        return static_cast<std::int64_t>(Py_REFCNT(object)) > n;
    }

    bool PyToolkit::compare(PyObject *a, PyObject *b)
    {
        const int result = PyObject_RichCompareBool(a, b, Py_EQ);
        // -1 means the comparison raised, so the Python error is cleared to leave none pending
        // under the C++ exception.
        if (result < 0) {
            PyErr_Clear();
            THROWF(InputException) << "Comparison failed";
        }
        return result == 1;
    }

    std::mutex &PyToolkit::atomicSectionMutex()
    {
        return sectionLocks().atomic_section;
    }

    std::mutex &PyToolkit::lockedSectionMutex()
    {
        return sectionLocks().locked_section;
    }

    std::shared_mutex &PyToolkit::lockedSectionLock()
    {
        return sectionLocks().locked_section_rw;
    }

    std::string PyToolkit::getFileStem(const std::string &path)
    {
        // '\\' is searched only when there is no '/'. "/a/b/mod.py" gives "mod", and
        // "dir\y.tar.gz" gives "y.tar", because only the last suffix is cut.
        std::size_t start = path.rfind('/');
        if (start == std::string::npos) {
            start = path.rfind('\\');
        }
        std::string name = start == std::string::npos ? path : path.substr(start + 1);
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos) {
            name.erase(dot);
        }
        return name;
    }

    std::optional<std::string> PyToolkit::getModuleName(PyTypeObject *type)
    {
        PyObject *module = PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__module__");
        if (!module) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::optional<std::string> result;
        if (PyUnicode_Check(module)) {
            Py_ssize_t size = 0;
            if (const char *text = PyUnicode_AsUTF8AndSize(module, &size)) {
                result = std::string(text, std::size_t(size));
            } else {
                PyErr_Clear();
            }
        }
        Py_DECREF(module);
        // A type defined in a script run as __main__ is named by its py_file stem, and a non-memo
        // type or one without py_file gets no name.
        if (result && *result == "__main__") {
            MemoTypeInfo info;
            if (getMemoTypeInfo(type, info) && info.py_file) {
                return getFileStem(*info.py_file);
            }
            return std::nullopt;
        }
        return result;
    }

}
