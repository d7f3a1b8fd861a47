#include "bindings/python/SerialFunctions.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "core/python/TypeId.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/query/QuerySerial.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

#include <cstdint>
#include <vector>

namespace vln::python
{

    namespace
    {
        PyObject *trySerialize(PyObject *object)
        {
            const TypeId code = getTypeId(object);
            std::vector<std::byte> out;
            const auto raw = static_cast<std::uint16_t>(code);
            const auto *bytes = reinterpret_cast<const std::byte *>(&raw);
            out.insert(out.end(), bytes, bytes + sizeof(raw));
            if (code == TypeId::OBJECT_ITERABLE && PyObject_TypeCheck(object, &ObjectIterableType)) {
                extractObjectIterable(object)->serialize(out);
            } else {
                THROWF(InputException) << "Unsupported or non-serializable type: " << raw;
            }
            return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.data()), Py_ssize_t(out.size()));
        }
    }

    PyObject *tryDeserialize(Snapshot &snapshot, PyObject *bytes)
    {
        if (!PyBytes_Check(bytes)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type (expected bytes)");
            return nullptr;
        }
        // A copy: the reader never looks at the Python object again.
        const std::vector<std::byte> data(reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(bytes)),
                                          reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(bytes)) +
                                              PyBytes_GET_SIZE(bytes));
        swine_ptr<Fixture> fixture = snapshot.getCurrentFixture();
        const std::byte *at = data.data();
        const std::byte *end = data.data() + data.size();
        const auto code = serial::read<std::uint16_t>(at, end);
        if (code == static_cast<std::uint16_t>(TypeId::OBJECT_ITERABLE)) {
            return ObjectIterable_new(object_model::readQueryResult(fixture, at, end));
        }
        THROWF(InputException) << "Unsupported serialized type id: " << code;
        return nullptr;
    }

    PyObject *PyAPI_serialize(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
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
        return entry([&]() -> PyObject * { return tryDeserialize(PyWorkspace::instance().getWorkspace(), args[0]); });
    }

}
