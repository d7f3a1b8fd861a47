/*
 * Implements the workspace-level module functions: init, open, close, drop, commit, refresh, cache
 * clearing, build flags and config. Each one parses and type-checks its Python arguments before
 * touching the workspace, then does its work in a lambda passed to `entry`. Close without a prefix
 * first stops the worker threads with the interpreter lock released, then closes the whole
 * workspace; the atexit hook reuses that path only when a workspace exists. init merges the
 * caller's config over four defaults, and getConfig returns the same defaults when the config
 * holds no dict.
 */
#include "bindings/python/ModuleFunctions.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/PrefixName.hpp"

#include <exception>
#include <optional>
#include <string>

namespace vln::python
{

    namespace
    {
        // Py_RETURN_NONE adds a reference to None, so callers can return the result as a new
        // reference.
        PyObject *none() { Py_RETURN_NONE; }

        // An optional unsigned argument: absent or None gives no value, an int its
        // value, anything else TypeError "Invalid argument type: <name>".
        bool readOptionalUnsigned(PyObject *value, const char *name, std::optional<std::uint64_t> &out)
        {
            if (!value || value == Py_None) {
                return true;
            }
            if (!PyLong_Check(value)) {
                PyErr_Format(PyExc_TypeError, "Invalid argument type: %s", name);
                return false;
            }
            // A negative int makes PyLong_AsUnsignedLongLong raise OverflowError and return -1;
            // for example slab_size=-1 fails here. A bool passes PyLong_Check, so True gives 1.
            const unsigned long long result = PyLong_AsUnsignedLongLong(value);
            if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                return false;
            }
            out = result;
            return true;
        }

        // The workspace stops its worker threads with the interpreter lock given up
        // and without the API lock: a worker in its cycle waits for both.
        bool stopThreadsUnlocked()
        {
            // The exception is caught and saved inside the GILRelease scope and only turned into a
            // Python error after the interpreter lock is taken back, because a Python error cannot
            // be set without that lock.
            std::exception_ptr failure;
            {
                GILRelease released;
                try {
                    PyWorkspace::instance().stopThreads();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            if (failure) {
                try {
                    // Rethrown so that setErrorFromCurrentException sees it as the current
                    // exception.
                    std::rethrow_exception(failure);
                } catch (...) {
                    detail::setErrorFromCurrentException();
                }
                return false;
            }
            return true;
        }
    }

    PyObject *PyAPI_init(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"path", "config", "lock_flags", nullptr};
        PyObject *path = nullptr;
        PyObject *config = nullptr;
        PyObject *lock_flags = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:init", const_cast<char **>(keywords), &path, &config,
                                         &lock_flags)) {
            return nullptr;
        }
        // None for path is the same as leaving it out and leaves root empty. For config and
        // lock_flags, None is rejected because only a dict passes.
        if (path && path != Py_None && !PyUnicode_Check(path)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type: path");
            return nullptr;
        }
        if (config && !PyDict_Check(config)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type: config");
            return nullptr;
        }
        if (lock_flags && !PyDict_Check(lock_flags)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type: flags");
            return nullptr;
        }
        // A null return inside the lambda relies on the failing Python call having already set the
        // error.
        return entry([&]() -> PyObject * {
            std::string root;
            if (path && path != Py_None) {
                const char *text = PyUnicode_AsUTF8(path);
                if (!text) {
                    return nullptr;
                }
                root = text;
            }
            // Exactly the four keys, in this order; a value the caller gave wins.
            struct Default
            {
                const char *key;
                PyRef value;
            };
            // Example: config {"autocommit": False, "x": 1} gives cache_size 0x80000000,
            // lang_cache_size 1024, autocommit False and autocommit_interval 367. Keys outside
            // these four, such as "x", are not copied.
            Default defaults[] = {
                {"cache_size", PyRef(PyLong_FromUnsignedLongLong(0x80000000ull))},
                {"lang_cache_size", PyRef(PyLong_FromLong(1024))},
                {"autocommit", PyRef::borrow(Py_True)},
                {"autocommit_interval", PyRef(PyLong_FromLong(367))},
            };
            PyRef settings(PyDict_New());
            if (!settings) {
                return nullptr;
            }
            for (auto &item : defaults) {
                // A failed PyLong allocation shows up here as a null value with the error set.
                if (!item.value) {
                    return nullptr;
                }
                PyObject *given = nullptr;
                if (config && PyDict_GetItemStringRef(config, item.key, &given) < 0) {
                    return nullptr;
                }
                // PyDict_GetItemStringRef hands back a new reference, or null when the key is
                // missing. owned releases it after PyDict_SetItemString has taken its own
                // reference.
                PyRef owned(given);
                if (PyDict_SetItemString(settings.get(), item.key, given ? given : item.value.get()) < 0) {
                    return nullptr;
                }
            }
            PyWorkspace::instance().initWorkspace(root, settings.get(), lock_flags);
            return none();
        });
    }

    PyObject *PyAPI_open(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"prefix_name", "open_mode", "autocommit", "slab_size", "lock_flags",
                                         "meta_io_step_size", "page_io_step_size", nullptr};
        const char *prefix_name = nullptr;
        const char *open_mode = nullptr;
        PyObject *autocommit = nullptr;
        PyObject *slab_size = nullptr;
        PyObject *lock_flags = nullptr;
        PyObject *meta_io_step_size = nullptr;
        PyObject *page_io_step_size = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|sOOOOO:open", const_cast<char **>(keywords), &prefix_name,
                                         &open_mode, &autocommit, &slab_size, &lock_flags, &meta_io_step_size,
                                         &page_io_step_size)) {
            return nullptr;
        }
        std::optional<std::uint64_t> slab, meta_step, page_step;
        if (!readOptionalUnsigned(slab_size, "slab_size", slab) ||
            !readOptionalUnsigned(meta_io_step_size, "meta_io_step_size", meta_step) ||
            !readOptionalUnsigned(page_io_step_size, "page_io_step_size", page_step)) {
            return nullptr;
        }
        if (lock_flags && !PyDict_Check(lock_flags)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type: lock_flags");
            return nullptr;
        }
        // If autocommit is left out, the optional stays empty and the workspace picks the value;
        // None is an explicit off.
        std::optional<bool> autocommit_value;
        if (autocommit) {
            if (autocommit == Py_None) {
                autocommit_value = false;
            } else if (PyLong_Check(autocommit)) {
                // An integer is on when above zero.
                int overflow = 0;
                const long long value = PyLong_AsLongLongAndOverflow(autocommit, &overflow);
                autocommit_value = overflow > 0 || (overflow == 0 && value > 0);
            } else {
                const int truth = PyObject_IsTrue(autocommit);
                if (truth < 0) {
                    return nullptr;
                }
                autocommit_value = truth != 0;
            }
        }
        return entry([&]() -> PyObject * {
            const AccessType access = open_mode ? parseAccessType(open_mode) : AccessType::read_write;
            PyWorkspace::instance().open(prefix_name, access, autocommit_value, slab, lock_flags, meta_step,
                                         page_step);
            return none();
        });
    }

    PyObject *PyAPI_close(PyObject *, PyObject *args)
    {
        const char *prefix_name = nullptr;
        if (!PyArg_ParseTuple(args, "|s:close", &prefix_name)) {
            return nullptr;
        }
        // With a prefix, only that prefix is closed in the open workspace, and the worker threads
        // are not stopped.
        if (prefix_name) {
            return entry([&] {
                PyWorkspace::instance().getWorkspace().close(PrefixName(prefix_name));
                return none();
            });
        }
        // Threads are stopped first, outside entry, because the helper above must run without the
        // API lock. Only after that is the whole workspace closed.
        if (!stopThreadsUnlocked()) {
            return nullptr;
        }
        return entry([] {
            PyWorkspace::instance().close();
            return none();
        });
    }

    PyObject *PyAPI_closeAtExit(PyObject *self, PyObject *)
    {
        if (!PyWorkspace::instance().hasWorkspace()) {
            return none();
        }
        // The empty tuple sends PyAPI_close down the close-all path, with the threads stopped
        // first.
        PyObject *args = PyTuple_New(0);
        if (!args) {
            return nullptr;
        }
        PyObject *result = PyAPI_close(self, args);
        Py_DECREF(args);
        return result;
    }

    PyObject *PyAPI_drop(PyObject *, PyObject *args)
    {
        const char *prefix_name = nullptr;
        int if_exists = 1;
        // Any parse failure is replaced by one generic TypeError. if_exists defaults to true, so
        // dropping a missing prefix does nothing unless the caller passes False.
        if (!PyArg_ParseTuple(args, "s|p", &prefix_name, &if_exists)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        return entry([&] {
            const PrefixName name(prefix_name);
            // A false result from drop means the prefix was not there.
            if (!PyWorkspace::instance().getWorkspace().drop(name) && !if_exists) {
                THROWF(InputException) << "Prefix does not exist: " << name;
            }
            return none();
        });
    }

    PyObject *PyAPI_commit(PyObject *, PyObject *args)
    {
        const char *prefix_name = nullptr;
        if (!PyArg_ParseTuple(args, "|s:commit", &prefix_name)) {
            return nullptr;
        }
        return entry([&] {
            Workspace &workspace = PyWorkspace::instance().getWorkspace();
            // Without a prefix, every prefix is committed.
            if (!prefix_name) {
                workspace.commitAll();
                return none();
            }
            const PrefixName name(prefix_name);
            // The workspace's own lookup words this differently; Python callers see this text.
            if (!workspace.tryFindFixture(name)) {
                THROWF(InputException) << "Prefix: " << name << " not found";
            }
            workspace.commit(name);
            return none();
        });
    }

    PyObject *PyAPI_refresh(PyObject *, PyObject *)
    {
        return entry([] { return PyBool_FromLong(PyWorkspace::instance().refresh() ? 1 : 0); });
    }

    PyObject *PyAPI_clearCache(PyObject *, PyObject *)
    {
        return entry([] {
            PyWorkspace::instance().getWorkspace().clearCache();
            return none();
        });
    }

    PyObject *PyAPI_buildFlags(PyObject *, PyObject *)
    {
        // No build options exist; the body cannot fail, so it runs bare under the lock.
        auto api = PyToolkit::lockApi();
        return PyUnicode_FromStringAndSize("", 0);
    }

    PyObject *PyAPI_getConfig(PyObject *, PyObject *)
    {
        return entry([]() -> PyObject * {
            Config &config = PyWorkspace::instance().getConfig();
            // A copy is returned, so changes the caller makes to the dict leave the workspace's
            // config as it was.
            if (PyObject *dict = config.getDict()) {
                return PyDict_Copy(dict);
            }
            // A workspace made by open without _init: the defaults it runs with.
            PyRef settings(Py_BuildValue("{s:K,s:l,s:O,s:l}", "cache_size", 0x80000000ull, "lang_cache_size", 1024L,
                                         "autocommit", Py_True, "autocommit_interval", 367L));
            return settings.release();
        });
    }

}
