// The call frame of every entry from Python: the API lock, the body run inside
// one exception handler (runSafe), and the mapping of escaping exceptions to
// Python exceptions.
//
// Contract:
// - runSafe(body, args...) returns the body's result unchanged unless the body
//   throws or returns with a Python error pending; then the Python error is set
//   (a throw replaces any error that was pending) and the error value returned:
//   NULL for object results, -1 for int and Py_ssize_t results, an empty owner
//   for owned results (the body's result is released first).
// - Mapping, first match wins: PythonErrorPending keeps the interpreter's own
//   error, BadAddressException -> vorlen.ReferenceError and
//   ClassNotFoundException -> vorlen.ClassNotFoundError with the full text,
//   IndexException -> IndexError with the full text, any other core exception ->
//   RuntimeError with the bare message, std::exception -> RuntimeError what(),
//   anything else -> RuntimeError "Unknown exception". A core text's trailing line
//   end is cut off.
// - runSafe takes no lock; an entry takes PyToolkit::lockApi() first (see
//   entry(...) below) and holds the interpreter lock throughout.
#pragma once

#include <Python.h>

#include "core/python/PyToolkit.hpp"

#include <type_traits>
#include <utility>

namespace vln::python
{

    // An owned reference to a Python object (one strong reference, released on
    // destruction while the interpreter can still take it back).
    class PyRef
    {
    public:
        PyRef() = default;
        // Takes over a new reference (may be null).
        explicit PyRef(PyObject *owned) : m_object(owned) {}
        static PyRef borrow(PyObject *object)
        {
            Py_XINCREF(object);
            return PyRef(object);
        }
        PyRef(const PyRef &other) : m_object(other.m_object) { Py_XINCREF(m_object); }
        PyRef(PyRef &&other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
        PyRef &operator=(PyRef other) noexcept
        {
            std::swap(m_object, other.m_object);
            return *this;
        }
        ~PyRef() { reset(); }

        void reset()
        {
            if (m_object && PyToolkit::canReleaseObjects()) {
                Py_DECREF(m_object);
            }
            m_object = nullptr;
        }
        // Hands the reference over to the caller.
        PyObject *release() { return std::exchange(m_object, nullptr); }
        // Forgets the reference without releasing it (after the interpreter is gone).
        void abandon() { m_object = nullptr; }
        PyObject *get() const { return m_object; }
        explicit operator bool() const { return m_object != nullptr; }

    private:
        PyObject *m_object = nullptr;
    };

    namespace detail
    {
        // Sets the Python error for the exception being handled; call only inside a
        // catch block.
        void setErrorFromCurrentException() noexcept;

        template <typename R> R errorValue()
        {
            if constexpr (std::is_pointer_v<R>) {
                return nullptr;
            } else if constexpr (std::is_same_v<R, PyRef>) {
                return PyRef();
            } else {
                static_assert(std::is_integral_v<R>, "runSafe bodies return an object, an owner or an int status");
                return static_cast<R>(-1);
            }
        }

        template <typename R> void dropResult(R &result)
        {
            if constexpr (std::is_same_v<R, PyObject *>) {
                Py_XDECREF(result);
            } else if constexpr (std::is_same_v<R, PyRef>) {
                result.reset();
            } else {
                (void)result;
            }
        }
    }

    template <typename Body, typename... Args> auto runSafe(Body &&body, Args &&...args)
    {
        using R = std::decay_t<std::invoke_result_t<Body, Args...>>;
        try {
            R result = std::forward<Body>(body)(std::forward<Args>(args)...);
            if (PyErr_Occurred()) {
                detail::dropResult(result);
                return detail::errorValue<R>();
            }
            return result;
        } catch (...) {
            detail::setErrorFromCurrentException();
            return detail::errorValue<R>();
        }
    }

    // The single positional argument of an entry taking exactly one object; any
    // other arguments fail with TypeError "Invalid argument type".
    inline bool parseOneObject(PyObject *args, PyObject *&object)
    {
        if (PyArg_ParseTuple(args, "O", &object)) {
            return true;
        }
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Invalid argument type");
        return false;
    }

    // The common frame of an entry: the API lock (the interpreter lock given up
    // while waiting), then runSafe; the lock is released on every way out.
    template <typename Body, typename... Args> auto entry(Body &&body, Args &&...args)
    {
        auto api = PyToolkit::lockApi();
        return runSafe(std::forward<Body>(body), std::forward<Args>(args)...);
    }

}
