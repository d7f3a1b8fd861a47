// The Python type "Snapshot" (a shared wrapper of a workspace view or of the
// workspace itself) and the module functions `snapshot` and `get_snapshot_of`.
//
// Contract:
// - Every method checks its object is a Snapshot ("Invalid argument type"), runs
//   under the API lock (except __enter__) and fails with "Instance of type:
//   vln::Snapshot is no longer accessible" once __exit__ dropped the pointer.
// - get_snapshot_of takes no API lock; a prefix whose snapshot is gone fails
//   with the text of std::bad_weak_ptr.
#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "workspace/Snapshot.hpp"

#include <memory>

namespace vln::python
{

    using SnapshotObject = PySharedWrapper<Snapshot>;

    bool SnapshotObject_Check(PyObject *object);
    // A new Snapshot sharing ownership of the snapshot.
    PyObject *SnapshotObject_new(std::shared_ptr<Snapshot> snapshot);

    PyObject *PyAPI_snapshot(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getSnapshotOf(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
