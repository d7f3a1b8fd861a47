// The Python face of enums: "vorlen.Enum" (an enum type defined once per
// process by name and value texts), "vorlen.EnumValue" (a value of the enum as
// persisted in one prefix) and "vorlen.EnumValueRepr" (a stand-in for a value
// of an enum type that no prefix at hand holds yet).
//
// Contract:
// - A vorlen.Enum lives for the process (the type manager's registry holds it).
//   It finds its persistent enum per prefix lazily: its scope is the prefix
//   named at definition (opened read-only when needed) or, without a name,
//   whichever prefix is current at each use. The type manager's close forgets
//   the resolved scope and the per-prefix enums.
// - Per-prefix enums are held weakly: a prefix closed and opened again is
//   looked up anew, never through an enum of the closed fixture.
// - Without a persistent enum the Enum's slots answer from the definition with
//   new EnumValueRepr objects.
// - A stand-in hashes like the value it stands for (MurmurHash64A of the
//   text), so builtin sets and dicts find either by the other.
// - Everything but the str, repr and dealloc slots of the value types runs
//   under the API lock in the common call frame.
#pragma once

#include <Python.h>

#include "bindings/python/PyWrapper.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumValue.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vln::python
{

    struct ModuleServices;

    // The core of a vorlen.Enum.
    class PyEnumData
    {
    public:
        explicit PyEnumData(std::shared_ptr<object_model::EnumTypeDef> type_def) : m_type_def(std::move(type_def)) {}

        const std::shared_ptr<object_model::EnumTypeDef> &getTypeDef() const { return m_type_def; }

        // The UUID of the prefix the enum is used in (see the header contract).
        std::uint64_t getFixtureUUID();
        // Whether the enum is at hand in its prefix (cached or stored); creates nothing.
        bool enumExists();
        // The stored enum of the prefix ("Enum not found: " when absent).
        std::shared_ptr<object_model::Enum> getEnum();
        // The enum when its prefix is open, created there when writable; else null.
        std::shared_ptr<object_model::Enum> tryGetEnum();
        // getEnum when the enum exists, else tryGetEnum.
        std::shared_ptr<object_model::Enum> chooseEnum();
        // Forgets the scope and the per-prefix enums.
        void reset();

    private:
        std::shared_ptr<object_model::EnumTypeDef> m_type_def;
        // Unset until resolved; 0 stands for the current prefix.
        std::optional<std::uint64_t> m_scope;
        std::unordered_map<std::uint64_t, std::weak_ptr<object_model::Enum>> m_cache;

        void resolveScope();
        std::shared_ptr<object_model::Enum> cached(std::uint64_t uuid);
        std::shared_ptr<object_model::Enum> remember(std::uint64_t uuid, std::shared_ptr<object_model::Enum> found);
    };

    using EnumObject = PyWrapper<PyEnumData>;
    using EnumValueObject = PyWrapper<object_model::EnumValue>;
    using EnumValueReprObject = PyWrapper<object_model::EnumValueRepr>;

    // New references; null with a Python error set on allocation failure.
    PyObject *EnumValueObject_new(const object_model::EnumValue &value);
    PyObject *EnumValueReprObject_new(std::shared_ptr<object_model::EnumTypeDef> type_def, const std::string &value);

    bool EnumObject_Check(PyObject *object);
    bool EnumValueObject_Check(PyObject *object);
    bool EnumValueReprObject_Check(PyObject *object);

    // Whether the value (a vorlen.EnumValue) belongs to a prefix other than `fixture`.
    bool EnumValueObject_isForeign(const Fixture &fixture, PyObject *value);
    // New reference: the value itself when it belongs to `fixture`, else the
    // equal value of that prefix's enum (created there when writable; InputException
    // "Unable to migrate EnumValue: ..." when impossible).
    PyObject *EnumValueObject_translate(const swine_ptr<Fixture> &fixture, PyObject *value);

    // The core values behind the value types; InputException "Expected an
    // EnumValue object" / "Expected an EnumValueRepr object" for anything else.
    const object_model::EnumValue &extractEnumValue(PyObject *object);
    const object_model::EnumValueRepr &extractEnumValueRepr(PyObject *object);
    // Whether the stand-in names `value` in the value's own prefix (nothing is created).
    bool enumValueEqualsRepr(const object_model::EnumValue &value, const object_model::EnumValueRepr &repr);

    // The serialized form of a vorlen.EnumValue or vorlen.EnumValueRepr (after
    // the type code, which the caller writes); InputException "Expected an
    // EnumValue object" for anything else.
    void serializeEnumValue(PyObject *value, std::vector<std::byte> &out);
    // Read one serialized value / stand-in (new reference): a value through the
    // snapshot of `fixture` (the workspace without one), a stand-in against
    // `fixture`'s enums (may be null).
    PyObject *deserializeEnumValue(const swine_ptr<Fixture> &fixture, const std::byte *&at, const std::byte *end);
    PyObject *deserializeEnumValueRepr(const swine_ptr<Fixture> &fixture, const std::byte *&at,
                                       const std::byte *end);

    // Module functions.
    PyObject *PyAPI_makeEnum(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_isEnum(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
    PyObject *PyAPI_isEnumValue(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

    // The enum entries of the seam between the core and the module.
    void addEnumServices(ModuleServices &services);

    // Forgets the scope and the per-prefix enums of a vorlen.Enum (type manager's close).
    void resetEnumScope(PyObject *enum_object);

}
