// The Python faces of tags and query results: Tag (an object or memo type used
// as a tag), TagSet (tags given as one query component; `no` makes a negated
// one), ObjectIterable (a query result) and ObjectIterator, and the module
// functions that make them (find, no, tags, as_tag).
//
// Contract:
// - ObjectIterable and ObjectIterator are shared wrappers: an instance made by
//   calling the type holds nothing and every use fails with "Instance of type:
//   <class> is no longer accessible".
// - A Tag made by calling the type names nothing; used as a tag or a query
//   component it is refused with InputException "Invalid Tag (not made by as_tag)".
// - Every entry takes the API lock and runs in the common frame.
#pragma once

#include <Python.h>

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "object_model/class/TagDef.hpp"
#include "object_model/tags/ObjectIterable.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace vln
{
    class Snapshot;
}

namespace vln::python
{

    using ObjectIterableObject = PySharedWrapper<object_model::ObjectIterable>;
    using ObjectIteratorObject = PySharedWrapper<object_model::ObjectIterator>;

    struct TagObject
    {
        PyObject_HEAD
        alignas(object_model::TagDef) unsigned char m_storage[sizeof(object_model::TagDef)];
        // Zero while blank (made by calling the type).
        std::uint64_t m_live;

        object_model::TagDef *def()
        {
            return m_live ? std::launder(reinterpret_cast<object_model::TagDef *>(m_storage)) : nullptr;
        }
    };

    struct TagSetObject
    {
        PyObject_HEAD
        // Null for an empty set (a set made by calling the type starts so).
        std::vector<PyObject *> *m_items;
        std::uint8_t m_negated;
    };

    bool ObjectIterable_Check(PyObject *object);
    bool ObjectIterator_Check(PyObject *object);
    bool TagSet_Check(PyObject *object);
    bool Tag_Check(PyObject *object);

    // New Python objects holding the core objects.
    PyObject *ObjectIterable_new(std::shared_ptr<object_model::ObjectIterable> iterable);
    PyObject *ObjectIterator_new(std::shared_ptr<object_model::ObjectIterator> iterator);
    // The core result held by a Python ObjectIterable (InputException "Expected an
    // ObjectIterable object" for anything else; the access error when empty).
    const std::shared_ptr<object_model::ObjectIterable> &extractObjectIterable(PyObject *object);

    // The body of find: a new ObjectIterable over `snapshot`'s prefixes; the
    // context object, when given, is kept alive by the result.
    PyObject *tryFind(Snapshot &snapshot, const std::vector<PyObject *> &args, PyObject *context,
                      const char *prefix_name);

    // Module functions.
    PyObject *PyAPI_find(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_no(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_tags(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_asTag(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
