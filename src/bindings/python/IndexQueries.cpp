#include "bindings/python/IndexQueries.hpp"

namespace vln::python
{

    PyObject *selectFromIndex(object_model::Index &index, PyObject *, PyObject *, bool)
    {
        (void)index.getFixture();
        PyErr_SetString(PyExc_NotImplementedError, "Index.select is not available in this build yet");
        return nullptr;
    }

    PyObject *sortByIndex(object_model::Index &index, PyObject *, bool, bool)
    {
        (void)index.getFixture();
        PyErr_SetString(PyExc_NotImplementedError, "Index.sort is not available in this build yet");
        return nullptr;
    }

}
