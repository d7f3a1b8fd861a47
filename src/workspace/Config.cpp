/*
 * Holds an optional Python dict and reads typed values from it by key. Each read takes the
 * interpreter lock through PyToolkit::ensureGIL and returns no value when there is no dict, the
 * interpreter is finalizing, or the key is absent. lookup hands back a new reference wrapped in
 * PyRef, so it is released on every exit, including a throw. A value of the wrong type or out of
 * range ends in InputException, through notAnInteger for the two integer reads.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "workspace/Config.hpp"

#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"

#include <memory>

namespace vln
{

    using python::PyToolkit;

    namespace
    {
        struct PyDecRef
        {
            // The PyRef deleter calls Py_DECREF, so a PyRef must die while the interpreter lock is
            // held; in each getter gil is declared before value, so value is destroyed first.
            void operator()(PyObject *object) const { Py_DECREF(object); }
        };
        using PyRef = std::unique_ptr<PyObject, PyDecRef>;

        // The value under key as a new reference, or null when absent.
        PyRef lookup(PyObject *dict, const std::string &key)
        {
            PyObject *value = nullptr;
            // PyDict_GetItemStringRef returns -1 on error, 0 with value left null when the key is
            // absent, and 1 with a new reference when it is found. Only the error case throws, so
            // an absent key comes back as a null PyRef.
            if (PyDict_GetItemStringRef(dict, key.c_str(), &value) < 0) {
                PyErr_Clear();
                THROWF(InputException) << "Invalid configuration key: " << key;
            }
            return PyRef(value);
        }

        [[noreturn]] void notAnInteger(const std::string &key, PyObject *value)
        {
            // Clears any error set by a failed conversion, so it is not left pending on the thread
            // after the C++ exception is thrown.
            PyErr_Clear();
            const std::string type = Py_TYPE(value)->tp_name;
            THROWF(InputException) << "Invalid type of: " << key << ". Integer expected but got: " << type;
            std::abort(); // not reached: the builder throws
        }
    }

    Config::Config(PyObject *dict)
    {
        // A null dict returns before ensureGIL, so a Config without configuration is built without
        // touching the interpreter.
        if (!dict) {
            return;
        }
        auto gil = PyToolkit::ensureGIL();
        if (dict == Py_None) {
            return;
        }
        if (!PyDict_Check(dict)) {
            THROWF(InputException) << "Invalid type of: config. Dict expected but got: " << Py_TYPE(dict)->tp_name;
        }
        // This is the one strong reference the Config keeps; the destructor gives it back.
        Py_INCREF(dict);
        m_dict = dict;
    }

    Config::~Config()
    {
        // When objects can no longer be released, the pointer is dropped without a decref.
        if (m_dict && PyToolkit::canReleaseObjects()) {
            auto gil = PyToolkit::ensureGIL();
            Py_DECREF(m_dict);
        }
    }

    std::optional<long> Config::getLong(const std::string &key) const
    {
        if (!m_dict) {
            return std::nullopt;
        }
        auto gil = PyToolkit::ensureGIL();
        if (!gil) {
            // The interpreter is finalizing: nothing can be read, the defaults apply.
            return std::nullopt;
        }
        PyRef value = lookup(m_dict, key);
        if (!value) {
            return std::nullopt;
        }
        // PyLong_Check also accepts bool, a subclass of int, so True reads as 1 here, while
        // getBool rejects 1.
        if (!PyLong_Check(value.get())) {
            notAnInteger(key, value.get());
        }
        const long result = PyLong_AsLong(value.get());
        // -1 with no error set is a real value. -1 with an error set means an integer beyond the
        // range of long, and it is reported with the same "Integer expected" message.
        if (result == -1 && PyErr_Occurred()) {
            notAnInteger(key, value.get());
        }
        return result;
    }

    std::optional<unsigned long long> Config::getUnsignedLongLong(const std::string &key) const
    {
        if (!m_dict) {
            return std::nullopt;
        }
        auto gil = PyToolkit::ensureGIL();
        if (!gil) {
            // The interpreter is finalizing: nothing can be read, the defaults apply.
            return std::nullopt;
        }
        PyRef value = lookup(m_dict, key);
        if (!value) {
            return std::nullopt;
        }
        if (!PyLong_Check(value.get())) {
            notAnInteger(key, value.get());
        }
        const unsigned long long result = PyLong_AsUnsignedLongLong(value.get());
        // A negative integer such as -1 makes PyLong_AsUnsignedLongLong raise OverflowError and
        // return (unsigned long long)-1, so it fails here with the type message even though it is
        // an int.
        if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            notAnInteger(key, value.get());
        }
        return result;
    }

    std::optional<bool> Config::getBool(const std::string &key) const
    {
        if (!m_dict) {
            return std::nullopt;
        }
        auto gil = PyToolkit::ensureGIL();
        if (!gil) {
            // The interpreter is finalizing: nothing can be read, the defaults apply.
            return std::nullopt;
        }
        PyRef value = lookup(m_dict, key);
        if (!value) {
            return std::nullopt;
        }
        // Only the two bool objects pass, so 0 and 1 fail here.
        if (!PyBool_Check(value.get())) {
            THROWF(InputException) << "Invalid type of: " << key << ". Boolean expected";
        }
        // True and False are singletons, so comparing pointers is enough.
        return value.get() == Py_True;
    }

}
