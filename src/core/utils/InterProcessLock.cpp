#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/utils/InterProcessLock.hpp"

#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Config.hpp"

#include <cstdio>
#include <limits>
#include <memory>

namespace vln
{

    namespace
    {
        struct PyDecRef
        {
            void operator()(PyObject *object) const { Py_DECREF(object); }
        };
        // A new reference, released (under the interpreter lock the caller holds) on every path out.
        using PyRef = std::unique_ptr<PyObject, PyDecRef>;

        bool pythonUsable() { return python::PyToolkit::isPythonInitialized() && !Py_IsFinalizing(); }
    }

    LockFlags LockFlags::fromConfig(PyObject *lock_flags)
    {
        LockFlags result;
        if (!lock_flags || lock_flags == Py_None) {
            return result;
        }
        if (!PyDict_Check(lock_flags)) {
            THROWF(InputException) << "lock_flags must be a dict";
        }
        // The same typed reads as the workspace settings, with their messages: a flag
        // must be a bool, the timeout an int.
        const Config settings(lock_flags);
        result.blocking = settings.getBool("blocking").value_or(false);
        if (auto timeout = settings.getLong("timeout")) {
            if (*timeout < std::numeric_limits<std::int32_t>::min() || *timeout > std::numeric_limits<std::int32_t>::max()) {
                THROWF(InputException) << "lock_flags timeout out of range: " << *timeout;
            }
            result.timeout = static_cast<std::int32_t>(*timeout);
        }
        result.relock_on_removed_lock = settings.getBool("relock_on_removed_lock").value_or(false);
        result.force_unlock = settings.getBool("force_unlock").value_or(false);
        return result;
    }

    InterProcessLock::InterProcessLock(const std::string &path, const LockFlags &flags)
        : m_flags(flags)
        , m_path(path)
    {
        // Without a running interpreter nothing can be imported, and touching Python would
        // crash (none) or hang this thread for good (one that is shutting down).
        const bool live = pythonUsable();
        // Declared first so that it is released last, after every reference below.
        auto gil = live ? python::PyToolkit::ensureGIL() : nullptr;
        PyRef name(gil ? PyUnicode_DecodeFSDefault("fasteners") : nullptr);
        PyRef module(name ? PyImport_Import(name.get()) : nullptr);
        if (!module) {
            if (gil) {
                PyErr_Clear();
            }
            THROWF(InternalException) << "Failed to load fasteners module";
        }
        PyRef lock_class(PyObject_GetAttrString(module.get(), "InterProcessLock"));
        if (!lock_class) {
            PyErr_Clear();
            THROWF(InternalException) << "Failed to load InterProcessLock class";
        }
        // force_unlock deletes nothing. The lock is a record lock on the file, which the
        // system drops when its holder dies, so a file left by a dead process is simply
        // locked again below. Deleting the file instead would let this process lock a new
        // file while a live holder keeps the old one: two writers on one prefix.
        PyRef py_path(PyUnicode_DecodeFSDefault(m_path.c_str()));
        PyRef args(py_path ? PyTuple_Pack(1, py_path.get()) : nullptr);
        m_lock = args ? PyObject_Call(lock_class.get(), args.get(), nullptr) : nullptr;
        if (!m_lock) {
            PyErr_Clear();
            THROWF(InternalException) << "Failed to create InterProcessLock object";
        }
        try {
            assureLocked();
        } catch (...) {
            // Dropping the object closes its lock file; nothing is held after a failed construction.
            Py_CLEAR(m_lock);
            throw;
        }
    }

    void InterProcessLock::assureLocked()
    {
        auto gil = python::PyToolkit::ensureGIL();
        PyRef kwargs(PyDict_New());
        PyRef blocking(PyBool_FromLong(m_flags.blocking ? 1 : 0));
        PyRef timeout(PyLong_FromLong(m_flags.timeout));
        bool built = kwargs && blocking && timeout
            && PyDict_SetItemString(kwargs.get(), "blocking", blocking.get()) == 0
            && PyDict_SetItemString(kwargs.get(), "timeout", timeout.get()) == 0;
        PyRef acquire(PyObject_GetAttrString(m_lock, "acquire"));
        if (!acquire) {
            PyErr_Clear();
            THROWF(InternalException) << "Failed to get acquire method";
        }
        PyRef args(built ? PyTuple_New(0) : nullptr);
        PyRef result(args ? PyObject_Call(acquire.get(), args.get(), kwargs.get()) : nullptr);
        long acquired = result ? PyLong_AsLong(result.get()) : 0;
        if (!result || acquired == 0 || (acquired == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            THROWF(InternalException) << "Failed to aquire lock of: " << m_path;
        }
    }

    InterProcessLock::~InterProcessLock()
    {
        if (!m_lock) {
            return;
        }
        if (!pythonUsable()) {
            // The interpreter is gone (or going, and would hang this thread for good); the
            // process is exiting and the operating system drops the lock with it.
            m_lock = nullptr;
            return;
        }
        auto gil = python::PyToolkit::ensureGIL();
        PyObject *result = PyObject_CallMethod(m_lock, "release", nullptr);
        if (result) {
            Py_DECREF(result);
        } else {
            // Nothing can be reported from here; dropping the object closes the lock file,
            // which gives the lock back all the same.
            PyErr_Clear();
        }
        Py_CLEAR(m_lock);
    }

}
