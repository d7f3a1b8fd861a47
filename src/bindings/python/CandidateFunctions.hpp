// The module function `_select_mod_candidates`.
#pragma once

#include <Python.h>

namespace vln::python
{

    PyObject *PyAPI_selectModCandidates(PyObject *self, PyObject *args, PyObject *kwargs);

}
