/*
 * Wraps one Python object in a "WeakProxy" that keeps a counted reference to it until the proxy is
 * freed, and lets the core read the object back. Module functions create a proxy (weakProxy) and
 * tell whether a value is an expired memo reference (expired).
 */
#include "bindings/python/WeakProxy.hpp"

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    namespace
    {
        void weakProxyDealloc(PyObject *object)
        {
            auto api = PyToolkit::lockApi();
            auto *proxy = reinterpret_cast<WeakProxyObject *>(object);
            // The reference is dropped while the API lock is held, before the proxy's memory is
            // freed.
            Py_CLEAR(proxy->m_target);
            Py_TYPE(object)->tp_free(object);
        }

        PyTypeObject makeWeakProxyType()
        {
            PyTypeObject type = makeStaticType("WeakProxy", nullptr, sizeof(WeakProxyObject), PyType_GenericNew);
            type.tp_dealloc = weakProxyDealloc;
            return type;
        }
    }

    PyTypeObject WeakProxyType = makeWeakProxyType();

    PyObject *WeakProxy_new(PyObject *object)
    {
        WeakProxyObject *proxy = PyObject_New(WeakProxyObject, &WeakProxyType);
        if (!proxy) {
            return nullptr;
        }
        // A null target is accepted; the proxy then holds nothing.
        Py_XINCREF(object);
        proxy->m_target = object;
        return reinterpret_cast<PyObject *>(proxy);
    }

    bool WeakProxy_Check(PyObject *object)
    {
        // Subclasses pass as well. The object must not be null, since it is dereferenced.
        return PyObject_TypeCheck(object, &WeakProxyType);
    }

    PyObject *WeakProxy_get(PyObject *proxy)
    {
        // A borrowed pointer: no new reference is taken, and it stays valid while the proxy holds
        // it.
        return reinterpret_cast<WeakProxyObject *>(proxy)->m_target;
    }

    PyObject *PyAPI_weakProxy(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "weakProxy requires exactly 1 argument");
            return nullptr;
        }
        return entry([&] { return WeakProxy_new(args[0]); });
    }

    PyObject *PyAPI_expired(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "expired requires exactly 1 argument");
            return nullptr;
        }
        // True only for MemoExpiredRef instances; every other value, live memo objects included,
        // gives False.
        return entry([&] { return PyBool_FromLong(MemoExpiredRef_Check(args[0]) ? 1 : 0); });
    }

}
