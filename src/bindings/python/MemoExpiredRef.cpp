/*
 * Defines the Python type that stands in for a memo which can no longer be reached: any attribute
 * read or write raises the type manager's reference error with "Memo instance expired".
 * MemoExpiredRef_new readies the type on first use, then stores the fixture uuid and unique
 * address in the new object. A separate helper reads a str or bytes argument as a C string.
 */
#include "bindings/python/MemoExpiredRef.hpp"

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    namespace
    {
        PyObject *refuseGet(PyObject *, PyObject *)
        {
            PyErr_SetString(PyTypeManager::instance().getReferenceError(), "Memo instance expired");
            return nullptr;
        }

        int refuseSet(PyObject *, PyObject *, PyObject *)
        {
            PyErr_SetString(PyTypeManager::instance().getReferenceError(), "Memo instance expired");
            return -1;
        }

        PyTypeObject makeMemoExpiredRefType()
        {
            // No constructor from Python: only the loader makes these.
            PyTypeObject type = makeStaticType("MemoExpiredRef", nullptr, sizeof(MemoExpiredRef), nullptr);
            type.tp_getattro = refuseGet;
            type.tp_setattro = refuseSet;
            return type;
        }
    }

    PyTypeObject MemoExpiredRefType = makeMemoExpiredRefType();

    PyObject *MemoExpiredRef_new(std::uint64_t fixture_uuid, std::uint64_t unique_address)
    {
        // The type is readied lazily on the first call, and only when the ready flag is not yet
        // set.
        if (!(MemoExpiredRefType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&MemoExpiredRefType) < 0) {
            return nullptr;
        }
        MemoExpiredRef *ref = PyObject_New(MemoExpiredRef, &MemoExpiredRefType);
        if (!ref) {
            return nullptr;
        }
        ref->m_fixture_uuid = fixture_uuid;
        ref->m_unique_address = unique_address;
        return reinterpret_cast<PyObject *>(ref);
    }

    bool MemoExpiredRef_Check(PyObject *object)
    {
        // PyObject_TypeCheck also accepts subtypes.
        return PyObject_TypeCheck(object, &MemoExpiredRefType);
    }

    // Returns UTF-8 text for str or the raw buffer for bytes, both owned by object; any other type
    // sets a TypeError naming function and argument and returns null.
    const char *getStringOrBytesArg(PyObject *object, const char *function, const char *argument)
    {
        if (PyUnicode_Check(object)) {
            return PyUnicode_AsUTF8(object);
        }
        if (PyBytes_Check(object)) {
            return PyBytes_AsString(object);
        }
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or bytes, not %s", function, argument,
                     Py_TYPE(object)->tp_name);
        return nullptr;
    }

}
