// The Python types "JoinIterable" (the result of `join`) and "JoinIterator",
// and the module function `join`.
//
// Contract:
// - Shared wrappers: a blank instance (made by calling the type) fails every
//   operation with "Instance of type: vln::object_model::JoinIterable is no
//   longer accessible" (JoinIterator likewise).
// - Every slot, deallocation included, takes the API lock: releasing a join
//   releases iterators over prefix data, which must not race the autocommit.
#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/query/JoinQuery.hpp"

#include <memory>

namespace vln::python
{

    using JoinIterableObject = PySharedWrapper<object_model::JoinIterable>;
    using JoinIteratorObject = PySharedWrapper<object_model::JoinIterator>;

    PyObject *JoinIterable_new(std::shared_ptr<object_model::JoinIterable> join);
    PyObject *JoinIterator_new(std::shared_ptr<object_model::JoinIterator> iterator);

    PyObject *PyAPI_join(PyObject *self, PyObject *args, PyObject *kwargs);

}
