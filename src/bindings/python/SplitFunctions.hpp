// The module functions `split_by` and `_split_by_snapshots`.
#pragma once

#include <Python.h>

namespace vln::python
{

    PyObject *PyAPI_splitBy(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_splitBySnapshots(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
