// vorlen.ObjectId: the Python value of an object identity.
//
// Contract:
// - Fields inline after the header: prefix UUID, unique address (address << 14
//   with the instance id below), storage class (only its low byte is significant).
// - Constructed from exactly three unsigned ints (TypeError otherwise; a non-tuple
//   argument pack is ValueError "Invalid state data"); `ObjectId()` alone, through
//   the generic tp_new, leaves all three 0 only until its tp_init refuses it.
// - Ordered by (UUID, address, storage class), unsigned; comparing with anything
//   else is TypeError "Invalid object type", for every operator. Not hashable.
// - Pickles as (type, (uuid, address, storage class)).
#pragma once

#include <Python.h>

#include "bindings/python/PyTypes.hpp"

#include <cstdint>

namespace vln::object_model
{
    struct ObjectId;
}

namespace vln::python
{

    struct ObjectIdObject
    {
        PyObject_HEAD
        std::uint64_t m_uuid;
        std::uint64_t m_address;
        std::uint32_t m_storage_class;
    };

    bool ObjectId_Check(PyObject *object);
    // A new vorlen.ObjectId holding the id (new reference), or null with the error set.
    PyObject *ObjectId_new(const object_model::ObjectId &id);

}
