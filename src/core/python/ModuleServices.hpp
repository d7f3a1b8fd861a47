// The seam between the core and the extension module: one table of functions
// through which the core reaches what only the module provides (memo instances
// and their types, collection wrappers).
//
// Contract:
// - The module installs the table once at import, before any core code asks for
//   it; the C++ tests install one of their own. Installing is not guarded: it must
//   not race with use.
// - An entry the installer left null means the service is absent: the wrappers
//   below then do nothing, which is right as long as no object of that kind can
//   exist (no memo instance exists without the module).
// - The wrappers are called with the interpreter lock held, except where an entry
//   says otherwise.
#pragma once

#include "core/memory/swine_ptr.hpp"
#include "core/python/PyToolkit.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _typeobject PyTypeObject;

namespace vln
{
    class Snapshot;
    class Fixture;
    namespace object_model
    {
        struct EnumValue;
        struct EnumValueRepr;
        struct EnumDef;
        struct EnumTypeDef;
        // Removes one type tag of an object through the fixture's tag index
        // (tags/TagIndex.cpp); the default of ModuleServices::removeTypeTag.
        void removeTypeTagFromIndex(Fixture &fixture, std::uint64_t tag, std::uint64_t unique_address);
        template <typename RecordT> class ObjectImpl;
        class o_object;
        class o_immutable_object;
        using Object = ObjectImpl<o_object>;
        using ObjectImmutableImpl = ObjectImpl<o_immutable_object>;
    }
}

namespace vln::python
{

    // What the store takes from a memo type's decoration.
    struct MemoTypeInfo
    {
        // The `id` and `prefix` options (absent when not given).
        std::optional<std::string> type_id;
        std::optional<std::string> prefix_name;
        // The `py_file` option (absent when not given).
        std::optional<std::string> py_file;
        // The declared init variables.
        std::vector<std::string> init_vars;
        // Decoration flags: bit 0 no_default_tags, bit 1 no_cache, bit 2 immutable.
        std::uint16_t flags = 0;
        bool singleton = false;
        // UUID of the prefix the type is bound to (its `prefix` option), 0 for none.
        std::uint64_t fixture_uuid = 0;
        // The type's base when that base is a memo type other than the memo base
        // type itself (borrowed), else null.
        PyTypeObject *base = nullptr;
    };

    struct ModuleServices
    {
        // Raise / lower the memo reference counter of a memo instance (a count of
        // the core's holds on the instance, beside its Python reference count);
        // nothing for any other object. They touch no Python reference count and
        // may be called without the interpreter lock.
        void (*incMemoRef)(PyObject *object) = nullptr;
        void (*decMemoRef)(PyObject *object) = nullptr;

        // Memo types (interpreter lock held). isMemoBaseType: the memo base type
        // itself. getMemoTypeInfo: fills the info of a memo type, false for any
        // other type. findMemoType: the registered memo type whose name-variant
        // key is `key` (borrowed), or null.
        bool (*isMemoBaseType)(PyTypeObject *type) = nullptr;
        // Any memo type, the memo base type included (interpreter lock held):
        // type codes ask it for every value, so it should be a flag test.
        bool (*isMemoType)(PyTypeObject *type) = nullptr;
        bool (*getMemoTypeInfo)(PyTypeObject *type, MemoTypeInfo &info) = nullptr;
        PyTypeObject *(*findMemoType)(const char *key) = nullptr;
        // The module's workspace, or null while the module is not initialised.
        Snapshot *(*getWorkspace)() = nullptr;
        // A new Python value object for a persisted enum value (new reference).
        PyObject *(*makeEnumValue)(const object_model::EnumValue &value) = nullptr;
        // A new Python stand-in for a value of an enum type not at hand in a
        // prefix (new reference).
        PyObject *(*makeEnumValueRepr)(std::shared_ptr<object_model::EnumTypeDef> type_def,
                                       const std::string &value) = nullptr;
        // The definition of the registered Python enum type of `def`; throws
        // InputException "Enum type not found: <def>" when none is registered.
        std::shared_ptr<object_model::EnumTypeDef> (*findEnumTypeDef)(const object_model::EnumDef &def) = nullptr;
        // The core value behind a Python enum value / stand-in, null for any
        // other object.
        const object_model::EnumValue *(*getEnumValue)(PyObject *object) = nullptr;
        const object_model::EnumValueRepr *(*getEnumValueRepr)(PyObject *object) = nullptr;

        // Memo objects as stored members (interpreter lock held).
        // getMemoObject: the core object of a mutable memo instance, null for any
        // other object; getImmutableMemoObject the same for immutable ones.
        // getWeakProxyTarget: the target of a WeakProxy (borrowed), null for any
        // other object or an empty proxy.
        object_model::Object *(*getMemoObject)(PyObject *object) = nullptr;
        object_model::ObjectImmutableImpl *(*getImmutableMemoObject)(PyObject *object) = nullptr;
        PyObject *(*getWeakProxyTarget)(PyObject *object) = nullptr;
        // The memo instance stored at the unique address (new reference): the one
        // in the fixture's language cache, else a new one entered there. An
        // instance id of 0 is not checked. Throws InputException "Invalid UUID
        // or object has been deleted" when no such object exists.
        PyObject *(*unloadObject)(const swine_ptr<Fixture> &fixture, std::uint64_t unique_address,
                                  std::uint16_t access_options) = nullptr;
        // Whether an object lives at the address (instance id compared when not 0).
        bool (*isExistingObject)(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                 std::uint16_t instance_id) = nullptr;
        // Whether the object a weak reference names still lives: it exists and is
        // held by Python beyond the store's own holds, or is referenced in the
        // store beyond its default type tags (which alone do not keep it).
        bool (*isLiveObject)(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                             std::uint16_t instance_id) = nullptr;
        // The expired-reference placeholder for a gone object (new reference),
        // kept in the fixture's language cache under `address`.
        PyObject *(*makeExpiredRef)(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                    std::uint64_t prefix_uuid, std::uint64_t unique_address) = nullptr;
        // Removes one type tag (a class address) of the object from the prefix's
        // tag index; interpreter lock not needed. Filled by default with the
        // fixture's own tag index.
        void (*removeTypeTag)(Fixture &fixture, std::uint64_t tag,
                              std::uint64_t unique_address) = &object_model::removeTypeTagFromIndex;
        // The class vorlen.BadPrefixError (borrowed), or null.
        PyObject *(*getBadPrefixError)() = nullptr;

        // Persistent collections (lists, tuples, byte arrays, sets, dicts and
        // indexes; interpreter lock held). getCollection: the core collection behind a
        // wrapper of one of their types, null for any other object; the caller
        // knows the kind from the value's TypeId. loadCollection: the wrapper of
        // the collection of `storage_class` at the address (new reference): the
        // one in the fixture's language cache, else a new one that opens the
        // collection and enters the cache (kept out of it with no_cache).
        void *(*getCollection)(PyObject *wrapper) = nullptr;
        PyObject *(*loadCollection)(const swine_ptr<Fixture> &fixture, std::uint8_t storage_class,
                                    std::uint64_t address, std::uint16_t access_options) = nullptr;

        // The persistent hash of a value that keys set elements and dict keys
        // (interpreter lock held); -1 with a Python error set when it has none.
        std::int64_t (*getPyHash)(const swine_ptr<Fixture> &fixture, PyObject *value) = nullptr;
    };

    namespace detail
    {
        // Written only by installModuleServices.
        extern ModuleServices installed_services;
    }

    // The installed table (all entries null until something is installed).
    inline const ModuleServices &moduleServices() { return detail::installed_services; }
    // Replaces the table; returns the one it replaced.
    ModuleServices installModuleServices(const ModuleServices &services);

    // Inline: the language cache calls them on every hit.
    inline void incMemoRef(PyObject *object)
    {
        if (auto inc = detail::installed_services.incMemoRef) {
            inc(object);
        }
    }

    inline bool isMemoBaseType(PyTypeObject *type)
    {
        auto check = detail::installed_services.isMemoBaseType;
        return check && check(type);
    }

    inline bool getMemoTypeInfo(PyTypeObject *type, MemoTypeInfo &info)
    {
        auto get = detail::installed_services.getMemoTypeInfo;
        return get && get(type, info);
    }

    inline PyTypeObject *findMemoType(const char *key)
    {
        auto find = detail::installed_services.findMemoType;
        return find ? find(key) : nullptr;
    }

    inline Snapshot *getWorkspace()
    {
        auto get = detail::installed_services.getWorkspace;
        return get ? get() : nullptr;
    }

    inline void decMemoRef(PyObject *object)
    {
        if (auto dec = detail::installed_services.decMemoRef) {
            dec(object);
        }
    }

}
