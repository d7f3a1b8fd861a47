// PyTypeManager: the process-wide registry between Python types and the store
// on the module's side: it enters the module's own types in the table of type
// codes (core/python/TypeId, which answers every code question), keeps the
// registries of memo types (with their decorations) and of enums, the three
// module exception classes and the interned names, and unwraps the module's
// objects into the core objects they carry.
//
// Contract:
// - instance() builds the one manager on first use (thread-safe static); the
//   module's import is that first use. Building it starts the interpreter when
//   none runs, registers the module's types under their codes and creates the
//   exception classes "vorlen.BadPrefixError", "vorlen.ClassNotFoundError" and
//   "vorlen.ReferenceError" (all derived from Exception).
// - Codes of the module's types are by exact type object: a subclass has none.
//   Memo types answer through isMemoType (any registered memo type).
// - The memo registry keeps one decoration per memo type, and each memo type under
//   every present name variant (a later registration of a variant wins); a type
//   registered with the id "vorlen-works/vorlen/MemoBase" becomes the memo base
//   type (code 100). addEnum refuses a taken variant with InputException "Enum
//   with name '<variant>' already exists"; variants registered before it stay.
// - Unwrapping refuses the wrong kind with InputException "Expected a ..." (the
//   texts below); exact-type extractions refuse subclasses, the subtype ones
//   (Index, TagSet, WeakProxy) accept them.
// - No lock of its own: callers hold the interpreter lock, and the API lock when
//   they register or close. After the interpreter is gone the manager forgets the
//   references it holds instead of releasing them.
#pragma once

#include <Python.h>

#include "bindings/python/PyApi.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/python/TypeId.hpp"
#include "object_model/enum/EnumValue.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vln
{
    class ProcessTimer;
}

namespace vln::object_model
{
    class List;
    class Set;
    class Tuple;
    class Dict;
    class ByteArray;
    class Index;
    class Class;
    struct FieldDef;
}

namespace vln::python
{

    // The options a memo type was decorated with, kept for the life of the process.
    // One migration of a memo type: a callable and the init variables it fills in.
    struct Migration
    {
        PyRef callable;
        std::vector<std::string> vars;
    };

    // The options a memo type was decorated with, kept for the life of the process.
    // The migration map holds positions in `migrations`, so a moved decoration
    // keeps a valid map.
    struct MemoTypeDecoration
    {
        MemoTypeInfo info;
        // The module the user class was defined in.
        PyRef module;
        // The py_dyn_prefix callable, or null.
        PyRef dyn_prefix;
        // The py_file option (interned), or null.
        const char *py_file = nullptr;
        std::vector<Migration> migrations;
        std::unordered_map<std::string, std::size_t> migration_map;

        void resetPrefixUUID() { info.fixture_uuid = 0; }
        // Maps each migrated variable to its migration; InternalException
        // "Duplicate migration for variable: " + name.
        void init();
        bool hasMigrations() const { return !migrations.empty(); }
        // Offers the migration of each init variable the object lacks (in declared
        // order); stops when the callback returns false.
        void forEachMigration(const std::unordered_set<std::string> &present,
                              const std::function<bool(const Migration &)> &callback) const;
    };

    // Refusal texts of the unwrapping operations.
    namespace refusal
    {
        inline constexpr const char *MEMO = "Expected a memo object";
        inline constexpr const char *LIST = "Expected a list object";
        inline constexpr const char *SET = "Expected a set object";
        inline constexpr const char *BYTE_ARRAY = "Expected a vln.BytesArray object";
        inline constexpr const char *TUPLE = "Expected a Tuple object";
        inline constexpr const char *DICT = "Expected a Dict object";
        inline constexpr const char *INDEX = "Expected an Index object";
        inline constexpr const char *TAG_SET = "Expected a TagSet object";
        inline constexpr const char *OBJECT_ITERABLE = "Expected an ObjectIterable object";
        inline constexpr const char *ENUM_VALUE = "Expected an EnumValue object";
        inline constexpr const char *ENUM_VALUE_REPR = "Expected an EnumValueRepr object";
        inline constexpr const char *FIELD_DEF = "Expected a FieldDef object";
        inline constexpr const char *CLASS = "Expected a Class object";
    }

    struct TagSetObject;

    class PyTypeManager
    {
    public:
        static constexpr const char *MEMO_BASE_TYPE_ID = "vorlen-works/vorlen/MemoBase";

        static PyTypeManager &instance();

        PyTypeManager(const PyTypeManager &) = delete;
        PyTypeManager &operator=(const PyTypeManager &) = delete;
        ~PyTypeManager();

        // --- unwrapping ---
        // The object checked as exactly `type` (subtypes refused) or as `type` or a
        // subtype; InputException with `refusal` otherwise.
        static PyObject *checkExact(PyObject *object, PyTypeObject &type, const char *refusal);
        static PyObject *checkSubtype(PyObject *object, PyTypeObject &type, const char *refusal);
        template <typename Wrapper>
        static Wrapper &extractExact(PyObject *object, PyTypeObject &type, const char *refusal)
        {
            return *reinterpret_cast<Wrapper *>(checkExact(object, type, refusal));
        }
        template <typename Wrapper>
        static Wrapper &extractSubtype(PyObject *object, PyTypeObject &type, const char *refusal)
        {
            return *reinterpret_cast<Wrapper *>(checkSubtype(object, type, refusal));
        }
        // A memo instance, or the memo instance a WeakProxy holds (borrowed);
        // "Expected a memo object" otherwise.
        PyObject *extractMemo(PyObject *object) const;

        // The core object a wrapper of the kind carries, refused with the kind's
        // text for any other object. List, Set, Tuple, Dict and ByteArray are taken
        // by exact type, Index and TagSet with their subtypes. A blank wrapper (made
        // by calling the type) carries none: InternalException "Object instance
        // inaccessible". The Mutable forms prepare the object for change (the open
        // atomic section of its prefix keeps the wrapper).
        static const object_model::List &extractList(PyObject *object);
        static object_model::List &extractMutableList(PyObject *object);
        static const object_model::Set &extractSet(PyObject *object);
        static object_model::Set &extractMutableSet(PyObject *object);
        static const object_model::Tuple &extractTuple(PyObject *object);
        static object_model::Tuple &extractMutableTuple(PyObject *object);
        static const object_model::Dict &extractDict(PyObject *object);
        static object_model::Dict &extractMutableDict(PyObject *object);
        static object_model::ByteArray &extractMutableByteArray(PyObject *object);
        static const object_model::Index &extractIndex(PyObject *object);
        static object_model::Index &extractMutableIndex(PyObject *object);
        static TagSetObject &extractTagSet(PyObject *object);
        static const object_model::FieldDef &extractFieldDef(PyObject *object);
        // A new reference to the class; empty once the wrapper let it go.
        static std::shared_ptr<object_model::Class> extractConstClass(PyObject *object);
        // A memo instance (borrowed) with its object prepared for change; "Expected a
        // memo object" for anything else (a WeakProxy included).
        PyObject *extractMutableObject(PyObject *object) const;
        // A memo instance (borrowed), or null for any other object.
        PyObject *tryExtractObject(PyObject *object) const;

        // --- memo types ---
        bool isMemoType(PyTypeObject *type) const;
        void addMemoType(PyTypeObject *type, const char *type_id, MemoTypeDecoration &&decoration);
        const MemoTypeDecoration &getMemoTypeDecoration(PyTypeObject *type) const;
        MemoTypeDecoration &getMemoTypeDecoration(PyTypeObject *type);
        // The memo type under a name variant (borrowed), or null.
        PyTypeObject *findMemoType(const std::string &variant) const;
        void forEachMemoType(const std::function<void(PyTypeObject *)> &visit) const;
        // New reference; InternalException "MemoBase type not found" before one is registered.
        PyObject *getMemoBaseType() const;
        bool isMemoBaseType(PyTypeObject *type) const { return m_memo_base && type == m_memo_base; }

        // --- enums ---
        void addEnum(PyObject *enum_object, const object_model::EnumDef &def);
        // New reference to the enum registered under the first present variant, or null.
        PyObject *findEnum(const object_model::EnumDef &def) const;
        // The definition of the enum found as by findEnum; InputException "Enum
        // type not found: <def>" when none is registered.
        std::shared_ptr<object_model::EnumTypeDef> findEnumTypeDef(const object_model::EnumDef &def) const;

        // --- names ---
        const char *internString(const char *text);
        const char *internString(std::string &&text);

        // --- exception classes (borrowed) ---
        PyObject *getBadPrefixError() const { return m_bad_prefix_error.get(); }
        PyObject *getClassNotFoundError() const { return m_class_not_found_error.get(); }
        PyObject *getReferenceError() const { return m_reference_error.get(); }

        // Forgets what was resolved against the workspace that is closing.
        void close(ProcessTimer *parent = nullptr);

    private:
        PyTypeManager();

        std::unordered_map<PyTypeObject *, MemoTypeDecoration> m_decorations;
        std::unordered_map<std::string, PyRef> m_memo_types;
        std::unordered_map<std::string, PyRef> m_enums;
        PyRef m_bad_prefix_error;
        PyRef m_class_not_found_error;
        PyRef m_reference_error;
        PyTypeObject *m_memo_base = nullptr;
        std::list<std::string> m_interned;
    };

}
