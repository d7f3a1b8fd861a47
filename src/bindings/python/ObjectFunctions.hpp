// Module functions that act on single objects and types: identity (uuid),
// inspection (get_type, get_type_info, getrefcount), materializing and touching,
// assign, getattr_as, rename_field and the listing of a prefix's memo classes;
// with the two per-type-code helpers the rest of the binding asks: the identity
// text of a value and the prefix a value belongs to.
//
// Contract:
// - Both helper tables are built once (thread-safe) on first use, indexed by
//   type code, and only read afterwards.
// - Callers hold the API lock and the interpreter lock.
#pragma once

#include <Python.h>

#include "core/memory/swine_ptr.hpp"

#include <cstdint>
#include <functional>

namespace vln
{
    class Fixture;
}

namespace vln::python
{

    // The identity text of a value (new str): InputException "Type unsupported by
    // vorlen: <type>" for a value without type code, "Unable to generate UUID for:
    // <type> type" for one without identity, "Cannot get UUID of an uninitialized
    // object" for a memo instance whose stored object does not exist yet.
    PyObject *tryGetUUID(PyObject *object);

    // The open prefix a value belongs to; empty for values that belong to none.
    // "Type unsupported by vorlen: <type>" for a value without type code.
    swine_ptr<Fixture> getFixtureOf(PyObject *object);

    // Lets a type whose module part lands separately answer the two questions
    // (called at import, before the tables are first used; a later call for a
    // code already answered is ignored).
    using UUIDGetter = PyObject *(*)(PyObject *object);
    using FixtureGetter = swine_ptr<Fixture> (*)(PyObject *object);
    void registerIdentityGetters(std::uint16_t type_code, UUIDGetter uuid, FixtureGetter fixture);

    PyObject *PyAPI_uuid(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_getType(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_getTypeInfo(PyObject *self, PyObject *args);
    PyObject *PyAPI_getRefCount(PyObject *self, PyObject *args);
    PyObject *PyAPI_materialized(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_touch(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_assign(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getattrAs(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_renameField(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getMemoClasses(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_filter(PyObject *self, PyObject *args, PyObject *kwargs);

}
