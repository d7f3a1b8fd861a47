// The Python type "vorlen.EnumValueRepr": a value of an enum type named by its
// definition only, standing in until a prefix at hand holds the enum.
#include "bindings/python/EnumObjects.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "core/utils/hash.hpp"

namespace vln::python
{

    namespace
    {
        using object_model::EnumValueRepr;

        // Read-only access to the EnumValueRepr extension, which holds the definition and the
        // value text.
        const EnumValueRepr &reprOf(PyObject *self) { return reinterpret_cast<EnumValueReprObject *>(self)->ext(); }

        PyObject *reprStr(PyObject *self)
        {
            return runSafe([&]() -> PyObject * {
                const std::string &text = reprOf(self).m_value;
                return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
            });
        }

        PyObject *reprRepr(PyObject *self)
        {
            return runSafe(
                [&]() -> PyObject * { return PyUnicode_FromFormat("<EnumValue ???.%s>", reprOf(self).m_value.c_str()); });
        }

        // The hash of the value it stands for, so that builtin sets and dicts
        // find the one by the other (stored hashes keep their own functions).
        Py_hash_t reprHash(PyObject *self)
        {
            // MurmurHash64A with seed 0 over the text bytes. A result of -1 is mapped to -2
            // because CPython reserves -1 as the error return of a hash.
            return runSafe([&]() -> Py_hash_t {
                const std::string &text = reprOf(self).m_value;
                const Py_hash_t hash = Py_hash_t(MurmurHash64A(text.data(), text.size(), 0));
                return hash == -1 ? -2 : hash;
            });
        }

        PyObject *reprCompare(PyObject *self, PyObject *other, int op)
        {
            if ((op != Py_EQ && op != Py_NE) || (!EnumValueObject_Check(other) && !EnumValueReprObject_Check(other))) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return entry([&]() -> PyObject * {
                const EnumValueRepr &repr = reprOf(self);
                const bool equal = EnumValueReprObject_Check(other) ? repr == reprOf(other)
                                                                    : enumValueEqualsRepr(extractEnumValue(other), repr);
                // Comparing with Py_EQ inverts the result for !=: equal values give False for !=,
                // and unequal ones give True.
                return PyBool_FromLong((op == Py_EQ) == equal);
            });
        }

        void reprDealloc(PyObject *self)
        {
            reinterpret_cast<EnumValueReprObject *>(self)->destroy();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeEnumValueReprType()
        {
            PyTypeObject type = makeStaticType("vorlen.EnumValueRepr", "Enum value object", sizeof(EnumValueReprObject),
                                               allocateOnly);
            type.tp_dealloc = reprDealloc;
            type.tp_str = reprStr;
            type.tp_repr = reprRepr;
            type.tp_hash = reprHash;
            type.tp_richcompare = reprCompare;
            return type;
        }
    }

    PyTypeObject EnumValueReprObjectType = makeEnumValueReprType();

    bool EnumValueReprObject_Check(PyObject *object) { return object && Py_TYPE(object) == &EnumValueReprObjectType; }

    PyObject *EnumValueReprObject_new(std::shared_ptr<object_model::EnumTypeDef> type_def, const std::string &value)
    {
        // On allocation failure null is returned, with the Python error from tp_alloc left
        // pending. The definition is moved into the new object.
        PyObject *self = EnumValueReprObjectType.tp_alloc(&EnumValueReprObjectType, 0);
        if (self) {
            reinterpret_cast<EnumValueReprObject *>(self)->makeNew(std::move(type_def), value);
        }
        return self;
    }

    const EnumValueRepr &extractEnumValueRepr(PyObject *object)
    {
        // Exact type check; other objects are refused with the ENUM_VALUE_REPR code.
        return PyTypeManager::extractExact<EnumValueReprObject>(object, EnumValueReprObjectType,
                                                                 refusal::ENUM_VALUE_REPR)
            .ext();
    }

}
