// State numbers, waits, prefix queries, statistics, the page-cache budget and
// copying a prefix: module functions whose bodies live in StateFunctions.cpp and
// StatsFunctions.cpp.
#pragma once

#include <Python.h>

namespace vln::python
{

    // Functions whose second parameter is unnamed take no arguments; those that also take kwargs
    // accept keyword arguments as well as positional ones.
    PyObject *PyAPI_getStateNum(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_wait(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_asyncWait(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getCurrentPrefix(PyObject *self, PyObject *args);
    PyObject *PyAPI_getMutablePrefixes(PyObject *self, PyObject *);
    PyObject *PyAPI_getPrefixes(PyObject *self, PyObject *);
    PyObject *PyAPI_getPrefixOf(PyObject *self, PyObject *args);

    // The statistics functions return new dicts, mostly of unsigned ints. getPrefixStats and
    // getStorageStats take an optional "prefix" name and otherwise use the current prefix.
    // getSlabMetrics reports only the current prefix. setCacheSize and copyPrefix return None on
    // success.
    PyObject *PyAPI_getCacheStats(PyObject *self, PyObject *);
    PyObject *PyAPI_getLangCacheStats(PyObject *self, PyObject *);
    PyObject *PyAPI_getPrefixStats(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getStorageStats(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getSlabMetrics(PyObject *self, PyObject *);
    PyObject *PyAPI_setCacheSize(PyObject *self, PyObject *args);
    PyObject *PyAPI_copyPrefix(PyObject *self, PyObject *args, PyObject *kwargs);

}
