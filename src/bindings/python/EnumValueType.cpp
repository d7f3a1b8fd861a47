// The Python type "vorlen.EnumValue": one value of an enum persisted in a prefix.
#include "bindings/python/EnumObjects.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/ResourceManager.hpp"

namespace vln::python
{

    namespace
    {
        using object_model::EnumValue;
        using object_model::EnumValueRepr;

        // Read-only access to the EnumValue extension, which carries the prefix, the enum UID and
        // value UID, and the text.
        const EnumValue &valueOf(PyObject *self) { return reinterpret_cast<EnumValueObject *>(self)->ext(); }

        PyObject *valueStr(PyObject *self)
        {
            return runSafe([&]() -> PyObject * {
                // str() of a value is its bare text, with no enum name.
                const std::string &text = valueOf(self).m_value;
                return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
            });
        }

        PyObject *valueRepr(PyObject *self)
        {
            // The enum's name is read from the prefix: under the API lock, like
            // every other reader of prefix data.
            return entry([&]() -> PyObject * {
                const EnumValue &value = valueOf(self);
                // Locks the weak prefix reference held by the value to reach that prefix's
                // factory. The name comes from the enum found by the value's stored enum UID.
                swine_ptr<Fixture> fixture = swine_ptr<Fixture>::safe_lock_weak(value.m_fixture);
                auto &factory = fixture->getResources().select<object_model::EnumFactory>();
                const std::string name = factory.getEnumByUID(value.m_enum_uid)->getName();
                return PyUnicode_FromFormat("<EnumValue %s.%s>", name.c_str(), value.m_value.c_str());
            });
        }

        Py_hash_t valueHash(PyObject *self)
        {
            return entry([&]() -> Py_hash_t {
                // -1 becomes -2, as for any Python hash, since -1 signals an error.
                const Py_hash_t hash = Py_hash_t(valueOf(self).getHash());
                return hash == -1 ? -2 : hash;
            });
        }

        PyObject *valueCompare(PyObject *self, PyObject *other, int op)
        {
            if ((op != Py_EQ && op != Py_NE) || (!EnumValueObject_Check(other) && !EnumValueReprObject_Check(other))) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return entry([&]() -> PyObject * {
                const EnumValue &value = valueOf(self);
                const bool equal = EnumValueObject_Check(other) ? value == valueOf(other)
                                                                : enumValueEqualsRepr(value, extractEnumValueRepr(other));
                return PyBool_FromLong((op == Py_EQ) == equal);
            });
        }

        void valueDealloc(PyObject *self)
        {
            reinterpret_cast<EnumValueObject *>(self)->destroy();
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeEnumValueType()
        {
            PyTypeObject type =
                makeStaticType("vorlen.EnumValue", "Enum value object", sizeof(EnumValueObject), allocateOnly);
            type.tp_dealloc = valueDealloc;
            type.tp_str = valueStr;
            type.tp_repr = valueRepr;
            type.tp_hash = valueHash;
            type.tp_richcompare = valueCompare;
            return type;
        }
    }

    PyTypeObject EnumValueObjectType = makeEnumValueType();

    bool EnumValueObject_Check(PyObject *object) { return object && Py_TYPE(object) == &EnumValueObjectType; }

    PyObject *EnumValueObject_new(const EnumValue &value)
    {
        // On allocation failure null is returned with tp_alloc's error pending; otherwise the
        // value is placed in the extension.
        PyObject *self = EnumValueObjectType.tp_alloc(&EnumValueObjectType, 0);
        if (self) {
            reinterpret_cast<EnumValueObject *>(self)->makeNew(value);
        }
        return self;
    }

    const EnumValue &extractEnumValue(PyObject *object)
    {
        return PyTypeManager::extractExact<EnumValueObject>(object, EnumValueObjectType, refusal::ENUM_VALUE).ext();
    }

    bool enumValueEqualsRepr(const EnumValue &value, const EnumValueRepr &repr)
    {
        swine_ptr<Fixture> fixture = swine_ptr<Fixture>::safe_lock_weak(value.m_fixture);
        auto &factory = fixture->getResources().select<object_model::EnumFactory>();
        // An enum made now for the stand-in would be a new one, never the value's:
        // looking is enough, and a comparison writes nothing.
        const std::shared_ptr<object_model::Enum> found = factory.tryGetExistingEnum(*repr.m_type_def);
        if (!found || found->getUID() != value.m_enum_uid) {
            return false;
        }
        // A tryFind result of 0 is treated as an absent text, so 0 never matches.
        const std::uint32_t value_uid = found->tryFind(repr.m_value);
        return value_uid != 0 && value_uid == value.m_value_uid;
    }

    bool EnumValueObject_isForeign(const Fixture &fixture, PyObject *value)
    {
        // Foreign means stored in a prefix other than the given one, judged by the value's prefix
        // UUID.
        return extractEnumValue(value).m_fixture_uuid != fixture.getUUID();
    }

    // Returns a new reference to this prefix's value with the same text. That is the value itself
    // when it already belongs here, the existing enum's value when the prefix holds the
    // definition, and otherwise the factory's migration of the value.
    PyObject *EnumValueObject_translate(const swine_ptr<Fixture> &fixture, PyObject *value)
    {
        const EnumValue &enum_value = extractEnumValue(value);
        if (enum_value.m_fixture_uuid == fixture->getUUID()) {
            return Py_NewRef(value);
        }
        auto &factory = fixture->getResources().select<object_model::EnumFactory>();
        if (auto found = factory.tryGetExistingEnum(enum_value.getTypeDef())) {
            return found->getLangValue(enum_value.m_value);
        }
        // In a prefix opened read-write the migration runs under the prefix lock; otherwise the
        // same call runs without it.
        if (fixture->getAccessType() == AccessType::read_write) {
            FixtureLock lock(fixture);
            return factory.migrateEnumLangValue(enum_value);
        }
        return factory.migrateEnumLangValue(enum_value);
    }

}
