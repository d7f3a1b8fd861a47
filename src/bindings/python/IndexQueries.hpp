// The queries of an Index that hand back query results: `select` (the objects
// whose keys lie in a range, in tag-query order) and `sort` (the objects of
// another result in key order).
#pragma once

#include <Python.h>

#include "object_model/index/Index.hpp"

namespace vln::python
{

    // Both flush pending changes first (refused on a read-only prefix) and return
    // a new ObjectIterable.
    PyObject *selectFromIndex(object_model::Index &index, PyObject *low, PyObject *high, bool null_first);
    // `owner` is the Python object that carries `index`: a sorted result keeps it
    // to sort again when the data under it changed.
    PyObject *sortByIndex(PyObject *owner, object_model::Index &index, PyObject *source, bool ascending,
                          bool null_first);

}
