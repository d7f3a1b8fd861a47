// The module functions `serialize` and `deserialize` and the body that the
// Snapshot type's `deserialize` shares: a u16 type code, then the value's form.
// Bytes handed to `deserialize` are untrusted: every read is bounded and a
// prefix UUID only selects a prefix that is already open.
#pragma once

#include <Python.h>

namespace vln
{
    class Snapshot;
}

namespace vln::python
{

    // Query results as stored members (storage class VLN_SERIALIZED).
    void initQueryMembers();

    PyObject *tryDeserialize(Snapshot &snapshot, PyObject *bytes);

    PyObject *PyAPI_serialize(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_deserialize(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
