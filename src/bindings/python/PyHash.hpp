// The stable hash of a Python value: the same in every process and run, so that
// persistent sets and dicts can keep it in their data files. Values that Python
// holds equal hash alike wherever the stored forms allow it.
//
// Contract: API lock and interpreter lock held. Throws InputException "Type
// unsupported by vorlen: " for a value without a type code; an unhashable value
// that reaches Python's own hash gives -1 with Python's TypeError pending.
#pragma once

#include <Python.h>

#include "core/memory/swine_ptr.hpp"

#include <cstdint>

namespace vln
{
    class Fixture;
}

namespace vln::python
{

    // `fixture` is the prefix a memo type is hashed in (its class address); it is
    // asked for only when the value is a memo type (null: the current prefix).
    std::int64_t getPyHash(const swine_ptr<Fixture> &fixture, PyObject *value);

    PyObject *PyAPI_hash(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

}
