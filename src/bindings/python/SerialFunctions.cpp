/*
 * Turns query results and enum values into bytes and back, and stores query results as object
 * members. Every form starts with a two-byte type code written by appendCode; trySerialize picks
 * the writer by that code, and tryDeserialize picks the reader by it after a bounded read. For
 * members, convertQueryResult writes the code and the query's form into a length-prefixed record
 * in the owner's prefix, and loadQueryResult reads it back. initQueryMembers registers these two
 * with the member machinery. The module functions check their argument count, then run their
 * bodies through entry.
 */
#include "bindings/python/SerialFunctions.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/python/TypeId.hpp"
#include "core/vspace/vtypeless.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/query/QuerySerial.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vln::python
{

    namespace
    {
        // Appends the code as the two raw bytes of its u16 value, in the machine's own byte order.
        void appendCode(std::vector<std::byte> &out, TypeId code)
        {
            const auto raw = static_cast<std::uint16_t>(code);
            const auto *bytes = reinterpret_cast<const std::byte *>(&raw);
            out.insert(out.end(), bytes, bytes + sizeof(raw));
        }

        PyObject *trySerialize(PyObject *object)
        {
            // The code alone does not pick the writer: an object reported as OBJECT_ITERABLE must
            // also be of ObjectIterableType, and each enum branch needs its module-service hook to
            // be set; anything else ends in the InputException below.
            const TypeId code = getTypeId(object);
            std::vector<std::byte> out;
            appendCode(out, code);
            const ModuleServices &services = moduleServices();
            if (code == TypeId::OBJECT_ITERABLE && PyObject_TypeCheck(object, &ObjectIterableType)) {
                // The core result appends its own form after the two code bytes.
                extractObjectIterable(object)->serialize(out);
            } else if (const object_model::EnumValue *value =
                           code == TypeId::VLN_ENUM_VALUE && services.getEnumValue ? services.getEnumValue(object)
                                                                                   : nullptr) {
                value->serialize(out);
            } else if (const object_model::EnumValueRepr *repr =
                           code == TypeId::VLN_ENUM_VALUE_REPR && services.getEnumValueRepr
                               ? services.getEnumValueRepr(object)
                               : nullptr) {
                repr->serialize(out);
            } else {
                THROWF(InputException) << "Unsupported or non-serializable type: "
                                       << static_cast<std::uint16_t>(code);
            }
            // The whole vector, code included, becomes one Python bytes object, so a 30-byte form
            // gives 32 bytes.
            return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.data()), Py_ssize_t(out.size()));
        }

        // A query result as a stored member (VLN_SERIALIZED): an o_bytes record in
        // the owner's prefix, u32 length n then n bytes: the type code 13 and the
        // query's form. The record is the member's own; the member table frees it.
        std::uint64_t convertQueryResult(const swine_ptr<Fixture> &owner, PyObject *value,
                                         StorageClass, object_model::AccessFlags access)
        {
            if (!PyObject_TypeCheck(value, &ObjectIterableType)) {
                THROWF(InputException) << "Expected an ObjectIterable object";
            }
            std::vector<std::byte> content;
            appendCode(content, TypeId::OBJECT_ITERABLE);
            extractObjectIterable(value)->serialize(content);
            // The record's length word is a u32, so a longer form could not be described by it.
            if (content.size() > 0xFFFFFFFFu) {
                THROWF(InputException) << "Serialized query too long to store: " << content.size();
            }
            vtypeless handle;
            // The allocation holds the four-byte length word and then the form: 10 bytes of
            // content take a 14-byte record whose length word is 10.
            auto *bytes = static_cast<std::byte *>(handle.initNew(*owner, 4 + content.size(), access));
            const auto length = std::uint32_t(content.size());
            std::memcpy(bytes, &length, 4);
            std::memcpy(bytes + 4, content.data(), content.size());
            // The member table keeps this address, and loadQueryResult receives it back as
            // `value`.
            return handle.getAddress();
        }

        // The stored record is read as untrusted bytes: within its allocation
        // whatever its length word says, and through the bounded readers.
        PyObject *loadQueryResult(const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t,
                                  object_model::AccessFlags)
        {
            std::size_t allocated = 0;
            // Address zero, an address the prefix has not allocated, or an allocation too small
            // for the length word is refused before anything is read.
            if (value == 0 || !owner->isAllocated(AddressType(value), &allocated) || allocated < 4) {
                THROWF(InputException) << "Invalid serialized member at address: " << value;
            }
            vtypeless handle(*owner, AddressType(value));
            const auto *record = static_cast<const std::byte *>(handle.getData());
            std::uint32_t length = 0;
            std::memcpy(&length, record, 4);
            const std::byte *at = record + 4;
            // The end is clamped to the allocation: with 20 bytes allocated and a length word of
            // 100, only the 16 bytes after the word are taken.
            const std::byte *end = at + std::min<std::size_t>(length, allocated - 4);
            // A copy: the mapping may move while the query's readers map other pages.
            const std::vector<std::byte> content(at, end);
            const std::byte *cursor = content.data();
            const std::byte *stop = content.data() + content.size();
            // The code is read through the bounded reader with `stop` as its limit, so a content
            // shorter than two bytes is never read past.
            const auto code = serial::read<std::uint16_t>(cursor, stop);
            if (code != static_cast<std::uint16_t>(TypeId::OBJECT_ITERABLE)) {
                THROWF(InputException) << "Unsupported serialized type id: " << code;
            }
            // The query is rebuilt against the owner's prefix from the bytes after the code.
            return ObjectIterable_new(object_model::readQueryResult(owner, cursor, stop));
        }
    }

    PyObject *tryDeserialize(Snapshot &snapshot, PyObject *bytes)
    {
        // Only bytes are accepted; the TypeError is set directly instead of being thrown.
        if (!PyBytes_Check(bytes)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type (expected bytes)");
            return nullptr;
        }
        // A copy: the reader never looks at the Python object again.
        const std::vector<std::byte> data(reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(bytes)),
                                          reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(bytes)) +
                                              PyBytes_GET_SIZE(bytes));
        // Query results and enum value reprs are bound to the snapshot's current prefix; enum
        // values receive the whole snapshot.
        swine_ptr<Fixture> fixture = snapshot.getCurrentFixture();
        const std::byte *at = data.data();
        const std::byte *end = data.data() + data.size();
        // The same two-byte code that trySerialize and convertQueryResult write selects the
        // reader.
        const auto code = serial::read<std::uint16_t>(at, end);
        if (code == static_cast<std::uint16_t>(TypeId::OBJECT_ITERABLE)) {
            return ObjectIterable_new(object_model::readQueryResult(fixture, at, end));
        }
        if (code == static_cast<std::uint16_t>(TypeId::VLN_ENUM_VALUE)) {
            return object_model::EnumValue::deserialize(snapshot, at, end);
        }
        if (code == static_cast<std::uint16_t>(TypeId::VLN_ENUM_VALUE_REPR)) {
            return object_model::EnumValueRepr::deserialize(fixture, at, end);
        }
        THROWF(InputException) << "Unsupported serialized type id: " << code;
        return nullptr;
    }

    void initQueryMembers()
    {
        // A member value with type id OBJECT_ITERABLE is written by convertQueryResult, and a
        // member stored with class VLN_SERIALIZED is read by loadQueryResult.
        object_model::registerMemberConverter(TypeId::OBJECT_ITERABLE, convertQueryResult);
        object_model::registerMemberLoader(StorageClass::VLN_SERIALIZED, loadQueryResult);
    }

    PyObject *PyAPI_serialize(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // The count is checked before entry, so a wrong call raises TypeError without running the
        // body.
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "serialize requires exactly 1 argument");
            return nullptr;
        }
        return entry([&]() -> PyObject * { return trySerialize(args[0]); });
    }

    PyObject *PyAPI_deserialize(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "deserialize requires exactly 1 argument");
            return nullptr;
        }
        // The module-level form reads against the workspace, passed as the Snapshot, so its
        // current prefix is the one used.
        return entry([&]() -> PyObject * { return tryDeserialize(PyWorkspace::instance().getWorkspace(), args[0]); });
    }

}
