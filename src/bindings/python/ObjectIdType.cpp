// The Python type "vorlen.ObjectId": the identity of one stored object (prefix
// UUID, unique address, storage class) as an ordered, picklable value whose repr
// is the base32 identity text. It is deliberately unhashable (rich comparison
// without a hash).
#include "bindings/python/ObjectIdType.hpp"

#include "bindings/python/PyApi.hpp"
#include "object_model/value/ObjectId.hpp"

#include <string>

namespace vln::python
{

    namespace
    {
        // Reinterprets the object as ObjectIdObject; callers pass either an instance handed to one
        // of this type's slots or one that passed ObjectId_Check.
        ObjectIdObject &fieldsOf(PyObject *self) { return *reinterpret_cast<ObjectIdObject *>(self); }

        // Keeps only the low byte of the stored storage class, so a field holding 0x102 gives
        // storage class 0x02.
        object_model::ObjectId idOf(const ObjectIdObject &object)
        {
            return object_model::ObjectId{object.m_uuid, object.m_address,
                                          static_cast<StorageClass>(object.m_storage_class & 0xFF)};
        }

        // Exactly three unsigned ints; anything else is refused before a field is
        // written, so a half-built id never exists.
        int objectIdInit(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            // A non-tuple argument pack is refused as bad state data, a ValueError rather than a
            // TypeError.
            if (!PyTuple_Check(args)) {
                PyErr_SetString(PyExc_ValueError, "Invalid state data");
                return -1;
            }
            if (kwargs && PyDict_Size(kwargs) != 0) {
                PyErr_SetString(PyExc_TypeError, "ObjectId takes no keyword arguments");
                return -1;
            }
            if (PyTuple_GET_SIZE(args) != 3) {
                PyErr_SetString(PyExc_TypeError, "ObjectId requires exactly 3 integers: prefix UUID, address, storage class");
                return -1;
            }
            std::uint64_t values[3] = {};
            for (Py_ssize_t i = 0; i < 3; ++i) {
                PyObject *item = PyTuple_GET_ITEM(args, i);
                if (!PyLong_Check(item)) {
                    PyErr_SetString(PyExc_TypeError, "ObjectId requires exactly 3 integers: prefix UUID, address, storage class");
                    return -1;
                }
                // Negative values and values above 2^64-1 fail with OverflowError. A result of all
                // ones counts as an error only when an error is also pending, because 2^64-1 is
                // itself a valid id part.
                const unsigned long long value = PyLong_AsUnsignedLongLong(item);
                if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    return -1;
                }
                values[i] = value;
            }
            // The field holds 32 bits, so 2^32 and above are refused here instead of being
            // truncated. Any value within 32 bits is accepted, though idOf uses only its low byte.
            if (values[2] > 0xFFFFFFFFull) {
                PyErr_SetString(PyExc_OverflowError, "ObjectId storage class out of range");
                return -1;
            }
            auto &fields = fieldsOf(self);
            fields.m_uuid = values[0];
            fields.m_address = values[1];
            fields.m_storage_class = static_cast<std::uint32_t>(values[2]);
            return 0;
        }

        PyObject *objectIdRepr(PyObject *self)
        {
            // Runs inside entry because producing the base32 text can throw; such a throw becomes
            // a Python error.
            return entry([&]() -> PyObject * {
                const std::string text = idOf(fieldsOf(self)).toBase32();
                return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
            });
        }

        // Three-way result of -1, 0 or 1, compared in the field's own unsigned type.
        template <typename T> int order(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

        PyObject *objectIdRichCompare(PyObject *self, PyObject *other, int op)
        {
            // Both sides must be exact ObjectId instances. Even == and != against another type
            // raise TypeError instead of returning NotImplemented.
            if (!ObjectId_Check(self) || !ObjectId_Check(other)) {
                PyErr_SetString(PyExc_TypeError, "Invalid object type");
                return nullptr;
            }
            const auto &a = fieldsOf(self);
            const auto &b = fieldsOf(other);
            // Lexicographic order: UUID first, then address, then storage class. For example, (1,
            // 9, 0) sorts before (2, 0, 0) because the UUIDs already differ.
            int c = order(a.m_uuid, b.m_uuid);
            if (c == 0) {
                c = order(a.m_address, b.m_address);
            }
            if (c == 0) {
                c = order(a.m_storage_class, b.m_storage_class);
            }
            // Compares the three-way result with 0 for the requested operator; for example, c = -1
            // under Py_LT gives True.
            Py_RETURN_RICHCOMPARE(c, 0, op);
        }

        PyObject *objectIdReduce(PyObject *self, PyObject *)
        {
            if (!ObjectId_Check(self)) {
                PyErr_SetString(PyExc_TypeError, "Invalid object type");
                return nullptr;
            }
            const auto &fields = fieldsOf(self);
            // Unpickling calls the type with (uuid, address, storage class), which runs
            // objectIdInit again. The 32-bit storage class always passes its range check there.
            return Py_BuildValue("(O(KKI))", reinterpret_cast<PyObject *>(Py_TYPE(self)),
                                 static_cast<unsigned long long>(fields.m_uuid),
                                 static_cast<unsigned long long>(fields.m_address),
                                 static_cast<unsigned int>(fields.m_storage_class));
        }

        // The fields hold no Python references, so freeing the memory is all that is needed.
        void objectIdDealloc(PyObject *self) { Py_TYPE(self)->tp_free(self); }

        PyMethodDef object_id_methods[] = {
            {"__reduce__", objectIdReduce, METH_VARARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };

        PyTypeObject makeObjectIdType()
        {
            // Instances come zeroed from PyType_GenericNew and are filled by tp_init. Because
            // tp_richcompare is set and no tp_hash is set, the readied type is unhashable.
            PyTypeObject type = makeStaticType("vorlen.ObjectId", "Type representing generic object ID in vorlen.",
                                               sizeof(ObjectIdObject), PyType_GenericNew);
            type.tp_init = objectIdInit;
            type.tp_repr = objectIdRepr;
            type.tp_richcompare = objectIdRichCompare;
            type.tp_dealloc = objectIdDealloc;
            type.tp_methods = object_id_methods;
            return type;
        }
    }

    PyTypeObject ObjectIdType = makeObjectIdType();

    // Exact type test: subclasses do not pass, and null is refused.
    bool ObjectId_Check(PyObject *object) { return object && Py_TYPE(object) == &ObjectIdType; }

    PyObject *ObjectId_new(const object_model::ObjectId &id)
    {
        // Skips tp_init, so no range check runs; the storage class comes straight from a core
        // ObjectId and is widened to 32 bits.
        PyObject *self = ObjectIdType.tp_alloc(&ObjectIdType, 0);
        if (!self) {
            return nullptr;
        }
        auto &fields = fieldsOf(self);
        fields.m_uuid = id.m_uuid;
        fields.m_address = id.m_address;
        fields.m_storage_class = static_cast<std::uint32_t>(id.m_storage_class);
        return self;
    }

}
