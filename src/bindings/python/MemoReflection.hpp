// Module functions on memo types and instances: get_attributes, get_schema,
// describe, load and load_all.
#pragma once

#include <Python.h>

namespace vln::python
{

    PyObject *PyAPI_getAttributes(PyObject *self, PyObject *args);
    PyObject *PyAPI_getSchema(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_describe(PyObject *self, PyObject *args);
    PyObject *PyAPI_load(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_loadAll(PyObject *self, PyObject *args, PyObject *kwargs);

}
