// Type codes of Python values: which `TypeId` a value carries, the type object
// registered for a code, the three language constants, and the integer and
// 64-bit word extraction the object model stores values with.
//
// Contract:
// - One process-wide table, filled with the built-in types on first use (int,
//   float, bool, None, str, functions, type, list, set, dict, tuple, bytes,
//   datetime.date, decimal.Decimal when importable). The extension module adds
//   its own types with registerTypeCode (exact-type lookup: subclasses of a
//   registered type get no code) and the memo base type with setTypeObject.
// - Memo types and their instances are recognised through the module seam
//   (ModuleServices::isMemoType), not through the table: any memo type, however
//   many there are, gives 118 as a value and 100 for its instances.
// - Every function needs the interpreter lock; the table has no lock of its
//   own, and registration happens at import (with the API lock held).
// - Once the interpreter is finalised the table forgets its references without
//   giving them back.
//
// Codes that no lookup yields: 16, 20..99, 105, 106, and 119 (reserved).
#pragma once

#include "object_model/value/TypeId.hpp"

#include <cstdint>
#include <optional>
#include <string>

typedef struct _object PyObject;
typedef struct _typeobject PyTypeObject;

namespace vln::python
{

    using vln::TypeId;

    // The code of a value, in this order: null -> 0xFFFF; a memo type object ->
    // 118; exactly datetime.datetime -> 7 (8 with tzinfo); exactly
    // datetime.time -> 10 (11 with tzinfo); an instance of a memo type -> 100;
    // then the registered exact types. Otherwise InputException "Type
    // unsupported by vorlen: " + the type's name.
    TypeId getTypeId(PyObject *value);
    // The code of a type's instances: a memo type -> 100, else the registered
    // exact types (datetime.datetime itself is not one). Same failure.
    TypeId getTypeId(PyTypeObject *type);
    // As above, without throwing: no code when no rule applies. A null value
    // gives 0xFFFF, a null type no code.
    std::optional<TypeId> getTypeIdOpt(PyObject *value);
    std::optional<TypeId> getTypeIdOpt(PyTypeObject *type);

    // Codes whose values loading returns as they are:
    // {0, 1, 2, 3, 7, 8, 9, 10, 11, 17, 18, 19}.
    bool isSimpleTypeId(TypeId type_id);

    // A new reference to the type object registered for the code, or to None.
    // Code 19 gives `type`; 7, 8, 10, 11 and 118 have none.
    PyObject *getTypeObject(TypeId type_id);

    // True for a null pointer and for None.
    bool isNull(PyObject *value);

    // A new reference to None (0), False (1) or True (2): the 2-bit codes of a
    // packed member. InputException "Invalid value code: " + code otherwise.
    PyObject *getLangConstant(std::uint32_t code);

    // The type's tp_name (empty when absent).
    std::string getLangTypeName(PyTypeObject *type);

    // The value of an int (bool included). InputException "Expected an integer
    // object, got " + type name for anything else; an int outside the signed
    // 64-bit range throws InputException with the interpreter's text and leaves
    // no Python error pending (nothing is returned for a caller to store).
    std::int64_t extractInt64(PyObject *value);

    // The value as a 64-bit word by its code: 1 (an int in 0..2^64-1; negative or
    // too large ints throw InputException with the interpreter's text), 7, 8, 9,
    // 10, 11, 18 (the date, time and decimal packings). Any other code:
    // InputException "Unable to convert object of type " + name + " to UInt64".
    std::uint64_t extractUInt64(PyObject *value);
    std::uint64_t extractUInt64(TypeId type_id, PyObject *value);

    // Registration by the extension module (interpreter lock and API lock held).
    // registerTypeCode: the type's instances get the code, and the code maps
    // back to the type (a later registration of the same code wins that way).
    // setTypeObject: only the way back, for the memo base type under 100.
    // Both keep a reference to the type.
    void registerTypeCode(PyTypeObject *type, TypeId type_id, bool simple = false);
    void setTypeObject(TypeId type_id, PyTypeObject *type);

}
