// The module functions whose bodies live in this directory, and the stand-in
// bodies of those whose features land later (they raise NotImplementedError).
#pragma once

#include <Python.h>

namespace vln::python
{

    PyObject *PyAPI_init(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_open(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_close(PyObject *self, PyObject *args);
    PyObject *PyAPI_drop(PyObject *self, PyObject *args);
    PyObject *PyAPI_commit(PyObject *self, PyObject *args);
    PyObject *PyAPI_refresh(PyObject *self, PyObject *args);
    PyObject *PyAPI_clearCache(PyObject *self, PyObject *);
    PyObject *PyAPI_buildFlags(PyObject *self, PyObject *);
    PyObject *PyAPI_getConfig(PyObject *self, PyObject *);
    PyObject *PyAPI_list(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_tuple(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_bytearray(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // Closes a workspace left open when the interpreter shuts down (registered with
    // atexit at import), while Python objects can still be given back.
    PyObject *PyAPI_closeAtExit(PyObject *self, PyObject *);

    // Tags and queries (QueryFunctions.cpp, TagsType.cpp, TagType.cpp, TagSetType.cpp).
    PyObject *PyAPI_find(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_no(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_tags(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_asTag(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // The method table of the module (null-terminated).
    PyMethodDef *moduleMethods();

}
