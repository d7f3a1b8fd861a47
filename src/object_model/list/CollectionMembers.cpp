/*
 * Implements the member plumbing that the persistent collections share. copyMember gives a member
 * to another owner by one of three routes: counted classes are unloaded and converted again,
 * record-owning classes get a byte copy of their record, and other values pass through unchanged.
 * Loading a collection and finding the collection behind a wrapper both go through the module's
 * service table. A 256-row table, indexed by storage class, holds each collection's move checks
 * and is filled by the registrations that registerCollectionTypes runs. NestingGuard turns the
 * interpreter's recursion limit into an InputException while a container is stored.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "object_model/list/CollectionMembers.hpp"

#include "core/python/ModuleServices.hpp"
#include "core/vspace/vtypeless.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/list/List.hpp"
#include "object_model/tuple/Tuple.hpp"

#include <array>
#include <cstring>

namespace vln::object_model
{

    // The classes whose members copyMember re-creates through the loader and the converter instead
    // of copying their bytes.
    bool isCountedClass(StorageClass storage_class)
    {
        switch (storage_class) {
        case StorageClass::OBJECT_REF:
        case StorageClass::VLN_LIST:
        case StorageClass::VLN_DICT:
        case StorageClass::VLN_SET:
        case StorageClass::VLN_TUPLE:
        case StorageClass::VLN_INDEX:
        case StorageClass::BYTES_ARRAY:
        case StorageClass::VLN_CLASS:
            return true;
        default:
            return false;
        }
    }

    namespace
    {
        bool ownsRecord(StorageClass storage_class)
        {
            return storage_class == StorageClass::STRING_REF || storage_class == StorageClass::CALLABLE ||
                   storage_class == StorageClass::BYTES || storage_class == StorageClass::VLN_SERIALIZED ||
                   storage_class == StorageClass::OBJECT_LONG_WEAK_REF;
        }

        // Copies the whole allocation as getAllocSize measures it, not a length read from the
        // record, so every record layout is duplicated unchanged; the return value is the new
        // record's address in the target.
        std::uint64_t duplicateRecord(Fixture &source, Fixture &target, std::uint64_t address, AccessFlags access)
        {
            vtypeless from(source, address);
            const std::size_t size = source.getAllocSize(address);
            vtypeless to;
            void *bytes = to.initNew(target, size, access);
            std::memcpy(bytes, from.getData(), size);
            return to.getAddress();
        }
    }

    o_typed_item copyMember(const swine_ptr<Fixture> &source, const swine_ptr<Fixture> &target,
                            const o_typed_item &item, AccessFlags access)
    {
        // Only the no_cache bit of the caller's flags is passed on, to the loading, the conversion
        // and any new record.
        AccessFlags locality;
        locality.set(AccessOptions::no_cache, access[AccessOptions::no_cache]);
        if (isCountedClass(item.m_storage_class)) {
            // Converted again from its loaded value: the referent gains the
            // reference (or, in another prefix, follows the member rules there).
            PyObject *value = unloadMember(source, item.m_storage_class, item.m_value, 0, locality);
            // The loaded value holds one reference of its own, which is dropped whether the
            // conversion returns or throws.
            try {
                o_typed_item copy = createMember(target, value, locality);
                Py_DECREF(value);
                return copy;
            } catch (...) {
                Py_DECREF(value);
                throw;
            }
        }
        if (ownsRecord(item.m_storage_class)) {
            return o_typed_item(item.m_storage_class, duplicateRecord(*source, *target, item.m_value, locality));
        }
        // A weak reference may only be copied within one prefix; the two prefixes are matched by
        // UUID.
        if (item.m_storage_class == StorageClass::OBJECT_WEAK_REF && source->getUUID() != target->getUUID()) {
            THROWF(InputException) << "Unable to copy a weak reference to another prefix";
        }
        // Plain values carry no record and no reference, so the same item serves the target.
        return item;
    }

    PyObject *loadCollectionMember(const swine_ptr<Fixture> &owner, StorageClass storage_class,
                                   std::uint64_t address, AccessFlags access)
    {
        // Without a registered loader, a collection member cannot be turned into a wrapper.
        auto load = python::moduleServices().loadCollection;
        if (!load) {
            THROWF(InternalException) << "Collections cannot be loaded without the module";
        }
        return load(owner, std::uint8_t(storage_class), address, access.value());
    }

    void *getCollectionOf(PyObject *wrapper)
    {
        auto get = python::moduleServices().getCollection;
        // Null either when the module has not registered the lookup or when no wrapper is given.
        return get && wrapper ? get(wrapper) : nullptr;
    }

    void dropReference(PyObject *object) { Py_XDECREF(object); }

    namespace
    {
        std::array<MoveOps, 256> &moveTable()
        {
            // A function-local static, built on first use. Its value-initialized rows hold null
            // pointers, which moveOpsOf treats as missing.
            static std::array<MoveOps, 256> table{};
            return table;
        }
    }

    // A later call for the same class replaces that class's row.
    void registerMoveOps(StorageClass storage_class, MoveOps ops) { moveTable()[std::uint8_t(storage_class)] = ops; }

    const MoveOps &moveOpsOf(StorageClass storage_class)
    {
        const MoveOps &ops = moveTable()[std::uint8_t(storage_class)];
        // A row counts as missing unless both of its operations are set.
        if (!ops.check || !ops.adjust) {
            THROWF(InternalException) << "No move operations for storage class " << int(storage_class);
        }
        return ops;
    }

    NestingGuard::NestingGuard(const char *kind)
    {
        // On failure the interpreter has set a RecursionError; it is cleared so that the
        // InputException alone reports the refusal. Because the constructor throws, the destructor
        // does not run and no unmatched leave is made.
        if (Py_EnterRecursiveCall(" while storing a collection")) {
            PyErr_Clear();
            THROWF(InputException) << "maximum recursion depth exceeded while storing a " << kind;
        }
    }

    // Pairs with the successful enter in the constructor.
    NestingGuard::~NestingGuard() { Py_LeaveRecursiveCall(); }

    void registerCollectionTypes()
    {
        // Each call adds one collection type's rows, starting with the list and ending with the
        // dict.
        registerListType();
        registerTupleType();
        registerByteArrayType();
        registerSetType();
        registerDictType();
    }

}
