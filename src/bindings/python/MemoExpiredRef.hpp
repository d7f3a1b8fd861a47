// MemoExpiredRef: what loading a weak reference yields once its memo object was
// deleted. It remembers which object is gone (prefix UUID and unique address)
// and refuses every attribute access, __class__ included, with
// vorlen.ReferenceError "Memo instance expired". Not in `vorlen.types`.
//
// Also: getStringOrBytesArg, the reader of the str-or-bytes `prefix` arguments.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vln::python
{

    struct MemoExpiredRef
    {
        PyObject_HEAD
        std::uint64_t m_fixture_uuid;
        std::uint64_t m_unique_address;

        std::uint64_t getFixtureUUID() const { return m_fixture_uuid; }
        std::uint64_t getUniqueAddress() const { return m_unique_address; }
        // The address without the instance id (the low 14 bits).
        std::uint64_t getAddress() const { return m_unique_address >> 14; }
    };

    // A new instance (new reference), or null with the Python error set.
    PyObject *MemoExpiredRef_new(std::uint64_t fixture_uuid, std::uint64_t unique_address);
    bool MemoExpiredRef_Check(PyObject *object);

    // The UTF-8 text of a str or the bytes of a bytes object (borrowed from it);
    // otherwise null with TypeError "<function>() argument '<argument>' must be str
    // or bytes, not <type>".
    const char *getStringOrBytesArg(PyObject *object, const char *function, const char *argument);

}
