// What the persistent collections share as stored members: the loader that
// asks the module for a collection's wrapper, the release of a counted
// reference on a collection, and the copy of a member into another owner.
//
// Contract:
// - registerCollectionTypes adds every collection's rows to the member tables
//   and its operations to the garbage list's table; the object-model
//   initializer runs it before the first member of a prefix is loaded (the
//   collections also run it when their first instance is built).
// - copyMember gives the target its own member: counted referents gain one
//   reference (in the target's prefix), records a member points to (strings,
//   bytes, serialized queries, long weak references) are duplicated, plain
//   values copied; the release of a member frees such a record.
// - Interpreter lock and API lock held; the target's FixtureLock for changes.
#pragma once

#include "core/memory/swine_ptr.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace vln::object_model
{

    // True for the classes whose member owns one object reference.
    bool isCountedClass(StorageClass storage_class);

    o_typed_item copyMember(const swine_ptr<Fixture> &source, const swine_ptr<Fixture> &target,
                            const o_typed_item &item, AccessFlags access);

    // The wrapper of a collection member, through the module.
    PyObject *loadCollectionMember(const swine_ptr<Fixture> &owner, StorageClass storage_class,
                                   std::uint64_t address, AccessFlags access);

    // Py_DECREF for code that does not include Python.h.
    void dropReference(PyObject *object);

    // What a tuple that moves to another prefix needs of the collections it
    // holds (one table row per collection storage class). `check` throws what
    // moving the collection behind the wrapper into the target would refuse
    // with, when the moving tuple's member holds its only reference, and changes
    // nothing; `adjust` adds (+1) or drops (-1) one object reference and
    // nothing else (no release, whatever is left).
    struct MoveOps
    {
        void (*check)(PyObject *wrapper, const swine_ptr<Fixture> &target) = nullptr;
        void (*adjust)(PyObject *wrapper, int delta) = nullptr;
    };
    void registerMoveOps(StorageClass storage_class, MoveOps ops);
    // InternalException for a class without a row.
    const MoveOps &moveOpsOf(StorageClass storage_class);

    // The core collection behind a wrapper (null for any other object).
    void *getCollectionOf(PyObject *wrapper);

    void registerCollectionTypes();

    // One level of a Python container being stored: a container that holds
    // itself (or nests past the interpreter's recursion limit) is refused with
    // "maximum recursion depth exceeded while storing a <kind>" before the
    // level makes anything, instead of recursing until the stack runs out.
    class NestingGuard
    {
    public:
        explicit NestingGuard(const char *kind);
        ~NestingGuard();
        NestingGuard(const NestingGuard &) = delete;
        NestingGuard &operator=(const NestingGuard &) = delete;
    };

    // The member rows of a collection type T (List, Tuple, ByteArray, Set, Dict):
    // T::KIND names it in messages ("List", ...).

    // A wrapper as a member: the collection joins the owner's prefix (moved or
    // copied while nothing references it in its own) and gains one reference.
    template <typename T>
    std::uint64_t convertCollectionWrapper(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass,
                                           AccessFlags)
    {
        T *collection = static_cast<T *>(getCollectionOf(value));
        if (!collection) {
            THROWF(InputException) << "Expected a persistent " << T::KIND;
        }
        swine_ptr<Fixture> fixture = collection->getFixture();
        if (fixture->getUUID() != owner->getUUID()) {
            if (collection->hasRefs()) {
                THROWF(InputException) << T::KIND << " with references cannot be moved to another fixture";
            }
            collection->moveTo(owner);
        }
        collection->incRef(false);
        return collection->getAddress();
    }

    template <typename T> T &requireCollection(PyObject *wrapper)
    {
        T *collection = static_cast<T *>(getCollectionOf(wrapper));
        if (!collection) {
            THROWF(InputException) << "Expected a persistent " << T::KIND;
        }
        return *collection;
    }

    template <typename T> void checkCollectionMove(PyObject *wrapper, const swine_ptr<Fixture> &target)
    {
        T &collection = requireCollection<T>(wrapper);
        const auto [tags, objects] = collection.getRefs();
        if (tags != 0 || objects > 1) {
            THROWF(InputException) << T::KIND << " with references cannot be moved to another fixture";
        }
        collection.checkMovable(target);
    }

    template <typename T> void adjustCollectionRefs(PyObject *wrapper, int delta)
    {
        T &collection = requireCollection<T>(wrapper);
        if (delta > 0) {
            collection.incRef(false);
        } else {
            collection.decRef(false);
        }
    }

    // Drops one reference of the collection at the address. A live wrapper that
    // nothing but the language cache holds lets its collection go at once;
    // otherwise a temporary opening lets the garbage list drop it when it closes.
    template <typename T> void releaseCollection(const swine_ptr<Fixture> &owner, std::uint64_t address)
    {
        if (PyObject *live = owner->getLangCache().get(address)) {
            T *collection = static_cast<T *>(getCollectionOf(live));
            if (collection && !collection->isNull()) {
                collection->decRef(false);
                // The cache's reference and ours: nobody else holds the wrapper.
                if (!collection->hasRefs() && !python::PyToolkit::hasRefs(live, 2)) {
                    owner->getLangCache().erase(address);
                    collection->close();
                }
                dropReference(live);
                return;
            }
            dropReference(live);
        }
        T temporary(owner, address);
        temporary.decRef(false);
    }

    // The rows of a collection type T stored under `storage_class`: its wrapper
    // type converts to a counted reference, the stored member loads through the
    // module and releases one reference.
    template <typename T, StorageClass storage_class> void registerCollectionMember(TypeId wrapper_type)
    {
        registerMemberConverter(wrapper_type, convertCollectionWrapper<T>);
        registerMemberLoader(storage_class, [](const swine_ptr<Fixture> &owner, std::uint64_t value, std::uint32_t,
                                               AccessFlags access) {
            return loadCollectionMember(owner, storage_class, value, access);
        });
        registerMemberReleaser(storage_class, releaseCollection<T>);
        registerMoveOps(storage_class, MoveOps{checkCollectionMove<T>, adjustCollectionRefs<T>});
    }

}
