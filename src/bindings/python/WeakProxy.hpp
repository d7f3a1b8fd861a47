// WeakProxy: a Python object that holds one strong reference to another object,
// so that assigning the proxy to a memo attribute stores a weak reference to the
// object it holds. WeakProxy() from Python holds nothing.
#pragma once

#include <Python.h>

namespace vln::python
{

    struct WeakProxyObject
    {
        PyObject_HEAD
        PyObject *m_target;
    };

    // A new proxy holding a new reference to `object` (new reference), or null with
    // the Python error set.
    PyObject *WeakProxy_new(PyObject *object);
    bool WeakProxy_Check(PyObject *object);
    // The held object (borrowed; null for an empty proxy).
    PyObject *WeakProxy_get(PyObject *proxy);

    // Module functions weak_proxy(obj) and expired(obj).
    PyObject *PyAPI_weakProxy(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_expired(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
