// The Python faces of the persistent set and dict, their iterators and the
// dict's views, and what the rest of the module and the object model use of them.
//
// Contract:
// - Set and Dict objects carry their core collection inline (PyWrapper); their
//   iterators hold the core iterator by shared pointer (PySharedWrapper). A blank
//   instance (made by calling the type) refuses every operation with "Object
//   instance inaccessible" (iterators: "Instance of type: ... is no longer
//   accessible").
// - The make functions build a new persistent collection in the given fixture,
//   enter its Python object in the fixture's language cache and return a new
//   reference, or null with a Python error pending.
// - Everything runs with the interpreter lock held; entries take the API lock.
#pragma once

#include <Python.h>

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/set/Set.hpp"

#include <cstdint>
#include <optional>

namespace vln
{
    class Fixture;
}

namespace vln::python
{

    using SetObject = PyWrapper<object_model::Set>;
    using DictObject = PyWrapper<object_model::Dict>;
    using SetIteratorObject = PySharedWrapper<object_model::SetIterator>;
    using DictIteratorObject = PySharedWrapper<object_model::DictIterator>;

    // A view of a dict: its keys (2), values (1) or items (0). It keeps the dict's
    // Python object alive.
    struct DictViewObject
    {
        PyObject_HEAD
        object_model::Dict *dict;
        std::int32_t kind;
        PyObject *owner;
    };

    // Blank objects of the types (new references), for a caller that constructs
    // the core collection in place.
    SetObject *SetObject_new();
    DictObject *DictObject_new();

    // Exact type tests.
    bool SetObject_Check(PyObject *object);
    bool DictObject_Check(PyObject *object);

    PyObject *tryMakeSet(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t nargs);
    PyObject *tryMakeDict(const swine_ptr<Fixture> &fixture, PyObject *args, PyObject *kwargs,
                          FlagSet<AccessOptions> access);

    PyObject *DictView_new(PyObject *dict_object, object_model::Dict &dict, std::int32_t kind);

    // The stable hash of a value as a set element or a dict key in the fixture;
    // none (with a Python error pending) when the value has none.
    std::optional<std::uint64_t> elementHash(const swine_ptr<Fixture> &fixture, PyObject *value);

    // What an element or key is used for: stored (an enum its value needs is
    // made in the prefix) or looked up (nothing is made).
    enum class KeyUse
    {
        store,
        lookup
    };

    // An element or key as the collection's prefix holds it, with its hash.
    struct CollectionKey
    {
        PyRef key;
        std::uint64_t hash;
    };

    // The value as the fixture holds it: an enum value of another prefix becomes
    // the equal value of this prefix, a stand-in the value it names here, also
    // inside tuples at any depth; a persistent tuple becomes the equal Python
    // tuple; anything else stays itself. So an element is
    // hashed and compared as it is stored, whichever prefix's value or stand-in
    // names it. Storing takes the fixture's lock when an enum must be made (a
    // read-only prefix is refused). Lookups give none (no error pending) when
    // the prefix lacks the enum or its value: such a key cannot be present.
    // Failures of the translation throw.
    std::optional<PyRef> translateKey(const swine_ptr<Fixture> &fixture, PyObject *value, KeyUse use);

    // translateKey, then elementHash of the result: none with an error pending
    // when the value has no hash, none without one when a lookup cannot match.
    std::optional<CollectionKey> collectionKey(const swine_ptr<Fixture> &fixture, PyObject *value, KeyUse use);

    // Membership of a value in a persistent set or, through Python's own test,
    // in any other container: 1, 0, or -1 with an error pending. A persistent
    // tuple (unhashable) is looked for as the equal Python tuple.
    int collectionContains(PyObject *collection, PyObject *value);

    // The value itself, or for a persistent tuple (at any depth) a Python tuple
    // of the same items: what a builtin set or dict can hash. New reference;
    // null with an error pending.
    PyObject *hashableForm(PyObject *value);

    // Installs the module services for sets and dicts (the core collection behind
    // a wrapper, the wrapper of a stored collection); services installed before
    // serve every other kind.
    void initHashCollectionServices();

    PyObject *hashIteratorSelf(PyObject *object);

    // The module functions `set` and `dict`.
    PyObject *PyAPI_set(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_dict(PyObject *self, PyObject *args, PyObject *kwargs);

}
