// The Python type "Index": the face of the persistent ordered index, with the
// module function `index` and the member rows of stored indexes.
//
// Contract:
// - An Index carries its core index inline (PyWrapper); one made by calling the
//   type is blank and every method refuses it ("Object instance inaccessible").
// - While the core index has changes that are not flushed yet, it holds one
//   reference to its Python object (the pending-changes callback), so dropping
//   the last Python reference does not lose them; the flush at commit (or a
//   rollback) gives that reference back.
// - Every method and slot takes the API lock and runs in the common frame.
#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/index/Index.hpp"

#include <cstdint>

namespace vln::python
{

    // A change through an Index registers it with its prefix's open atomic section.
    template <> struct WrapperTraits<object_model::Index>
    {
        static void beforeChange(PyObject *self, object_model::Index &index);
    };

    using IndexObject = PyWrapper<object_model::Index>;

    bool IndexObject_Check(PyObject *object);
    // A blank Index (the type's tp_alloc).
    IndexObject *IndexObject_new();
    // The Index of the stored index at the address (new reference): the one in the
    // prefix's language cache, else a new one entered there unless no_cache.
    PyObject *unloadIndex(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint16_t access_options);

    // Registers the member rows of stored indexes and their atomic-section detach.
    void initIndexType();

    PyObject *PyAPI_index(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
