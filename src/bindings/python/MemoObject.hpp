// Memo types and their instances: the decorator that turns a user class into a
// memo type, the instance slots (creation, attributes, comparison, hash, text,
// deallocation), deletion, singletons, fetching by identity and the module
// services through which the core reaches memo instances.
//
// Contract:
// - A memo instance is the Python object header followed by the handle of one
//   persistent object (PyWrapper over Object, or ObjectImmutableImpl for the
//   immutable kind); the two kinds share MemoObject_dealloc, which is what marks
//   a memo type.
// - Every slot and module function takes the API lock; the interpreter lock is
//   held throughout.
// - One stored object has at most one live Python object per prefix: every
//   stored reference comes back through unloadMemoObject, which consults and
//   fills the prefix's language cache (unless the class is declared no_cache).
#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/object/Object.hpp"

#include <cstdint>
#include <memory>

namespace vln::object_model
{
    class TagSubject;
}

namespace vln
{
    class Fixture;
    class Snapshot;
}

namespace vln::python
{

    // A memo instance whose stored object is about to change registers with the
    // open atomic section of its prefix (nothing outside a section, before the
    // object is stored, or once its prefix is gone).
    template <> struct WrapperTraits<object_model::Object>
    {
        static void beforeChange(PyObject *self, object_model::Object &core);
    };

    using MemoObject = PyWrapper<object_model::Object, 1, _object>;
    using MemoImmutableObject = PyWrapper<object_model::ObjectImmutableImpl, 1, _object>;

    void MemoObject_dealloc(PyObject *self);
    // A memo type of either kind (its tp_dealloc is MemoObject_dealloc).
    bool isMemoType(PyTypeObject *type);
    bool PyMemo_Check(PyObject *object);
    // The instance's type is of the immutable kind.
    bool isImmutableMemo(PyObject *object);
    bool isImmutableMemoType(PyTypeObject *type);
    bool isSingletonType(PyTypeObject *type);

    // The memo instance stored at the unique address (new reference): the one in
    // the fixture's language cache, else a new one (entered there unless the
    // access flags or the class say no_cache). InputException "Invalid UUID or
    // object has been deleted" when nothing lives there.
    PyObject *unloadMemoObject(const swine_ptr<Fixture> &fixture, std::uint64_t unique_address,
                               std::uint16_t access_options);

    // The existing singleton of the memo type in the fixture (new reference), or
    // null: from the language cache, else loaded (migrations run) and cached.
    // A failing migration leaves its error pending and returns null.
    PyObject *tryMemoObject_open_singleton(PyTypeObject *type, const swine_ptr<Fixture> &fixture);

    // The instance with its stored object made now (new reference): under a
    // fixture lock, entered in the language cache and given its type tags as at
    // the end of __init__. An instance that exists is returned as it is.
    PyObject *materializeMemo(PyObject *self);

    // The stored object at the unique address as an instance of `type` (new
    // reference): the cached instance when it has exactly that type, else a new
    // instance of `type` kept out of the language cache.
    PyObject *unloadMemoObjectAs(const swine_ptr<Fixture> &fixture, std::uint64_t unique_address,
                                 PyTypeObject *type);

    // fetch and exists read through a snapshot (the workspace or a view): the
    // module functions' bodies with the snapshot's fixtures.
    PyObject *fetchWithin(Snapshot &snapshot, PyObject *identifier, PyObject *expected, const char *prefix);
    PyObject *existsWithin(Snapshot &snapshot, PyObject *args, PyObject *kwargs);
    // What the tag layer needs of a memo instance (either kind). A blank
    // instance fails with InternalException "Object instance inaccessible".
    // The instance as a tagged object (holds a reference to it).
    std::shared_ptr<object_model::TagSubject> makeMemoTagSubject(PyObject *memo);
    // The instance's prefix: "Object is no longer accessible" when it has none.
    swine_ptr<Fixture> getMemoFixture(PyObject *memo);
    // The address of the stored record: "Object instance does not exist yet
    // (did you forget to use vln.materialized(self) in constructor ?)" before it exists.
    AddressType getMemoAddress(PyObject *memo);
    std::uint64_t getMemoUniqueAddress(PyObject *memo);
    bool memoHasTagRefs(PyObject *memo);

    // Registers the memo base type (id "vorlen-works/vorlen/MemoBase") as
    // vorlen.MemoBase and fills the module-services entries for memo objects.
    void initMemoTypes(PyObject *module);

    // Module functions.
    PyObject *PyAPI_wrapMemoType(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_memo(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_isMemo(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_delete(PyObject *self, PyObject *args);
    PyObject *PyAPI_fetch(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_exists(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_setPrefix(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_compare(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getAddress(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_getMemoClass(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_isSingleton(PyObject *self, PyObject *args);
    PyObject *PyAPI_findSingleton(PyObject *self, PyObject *args, PyObject *kwargs);

}
