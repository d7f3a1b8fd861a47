// The Python faces of the persistent list, tuple and byte array, their iterator
// types, and what the rest of the module and the object model use of them.
//
// Contract:
// - List, Tuple and ByteArray objects carry their core collection inline
//   (PyWrapper); their iterators hold the core iterator by shared pointer
//   (PySharedWrapper). A blank instance (made by calling the type) refuses every
//   operation with "Object instance inaccessible" (iterators: "Instance of type:
//   ... is no longer accessible").
// - The make functions build a new persistent collection in the given fixture,
//   enter its Python object in the fixture's language cache and return a new
//   reference, or null with a Python error pending.
// - Everything runs with the interpreter lock held; entries take the API lock.
#pragma once

#include <Python.h>

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/list/List.hpp"
#include "object_model/tuple/Tuple.hpp"

#include <cstdint>
#include <vector>

namespace vln
{
    class Fixture;
}

namespace vln::python
{

    using ListObject = PyWrapper<object_model::List>;
    using TupleObject = PyWrapper<object_model::Tuple>;
    using ByteArrayObject = PyWrapper<object_model::ByteArray>;
    using ListIteratorObject = PySharedWrapper<object_model::ListIterator>;
    using TupleIteratorObject = PySharedWrapper<object_model::TupleIterator>;

    // Blank objects of the types (new references), for a caller that constructs
    // the core collection in place.
    ListObject *ListObject_new();
    TupleObject *TupleObject_new();
    ByteArrayObject *ByteArrayObject_new();

    // Exact type tests.
    bool ListObject_Check(PyObject *object);
    bool TupleObject_Check(PyObject *object);
    bool ByteArrayObject_Check(PyObject *object);

    PyObject *tryMakeList(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t nargs,
                          FlagSet<AccessOptions> access);
    PyObject *tryMakeTuple(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t nargs,
                           FlagSet<AccessOptions> access);

    // Element-wise equality of an iterable and an iterator by Python's `!=`:
    // 1 same, 0 different, -1 a comparison or an iteration failed (error pending).
    int has_all_elements_same(PyObject *a, PyObject *iterator_b);

    // == and != of a stored sequence against a builtin one of its kind
    // (`builtin_kind`), item by item; any other kind is unequal, and orderings
    // are not offered. Call inside the entry frame.
    PyObject *compareWithBuiltin(PyObject *self, PyObject *other, int op, bool builtin_kind,
                                 const char *not_iterable);

    // The reprs of the items in iteration order, joined by ", " into `format`
    // ("[%U]" for a list, "(%U)" for a tuple). Call inside the entry frame.
    PyObject *itemsRepr(PyObject *self, const char *format);

    // Installs the module services through which the object model reaches these
    // wrappers (the core collection behind a wrapper, the wrapper of a stored
    // collection).
    void initCollectionServices();

    // Everything the iterator yields, read without any prefix lock held: the
    // iteration runs Python code, which may commit the very prefix being changed
    // (a commit waits for every holder of the prefix's lock, this thread
    // included). An iteration error is left pending with the items read before it.
    std::vector<PyRef> drainIterator(PyObject *iterator);

    // The shared iterator slots: deallocation (API lock, release the held
    // pointer, free) and iter (the iterator itself).
    template <typename Wrapper> void iteratorDealloc(PyObject *object)
    {
        wrapperDealloc<Wrapper>(object);
    }
    PyObject *iteratorSelf(PyObject *object);

}
