/*
 * Implements the identity and reflection functions of the Python module: object UUIDs, a memo
 * instance's Python type and type info, reference counts, touching, bulk assignment, casting
 * attribute reads, field renaming, listing a prefix's classes and callable filters on queries.
 * Identity goes through two tables of function pointers indexed by the object's type code, one
 * producing UUID text and one the owning prefix. They are filled once with the built-in kinds on
 * first use and can be extended through registerIdentityGetters. Memo instances come in a mutable
 * and an immutable wrapper; visitMemo and modifyMemo pick the right core so each helper is one
 * generic lambda. Public functions turn bad argument shapes into Python errors first, then run the
 * rest inside entry, where helpers report failures with THROWF.
 */
#include "bindings/python/ObjectFunctions.hpp"

#include "bindings/python/ClassReflection.hpp"
#include "bindings/python/CollectionTypes.hpp"
#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/HashCollectionTypes.hpp"
#include "bindings/python/IndexType.hpp"
#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/base32.hpp"
#include "core/utils/hash.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/ObjectId.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

#include <array>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace vln::python
{

    namespace
    {
        using object_model::Class;
        using object_model::ClassFactory;
        using object_model::Object;
        using object_model::ObjectImmutableImpl;

        // Slot count of each identity table. A type code at or above it has no slot: tryGetUUID
        // raises, getFixtureOf returns an empty pointer and registerIdentityGetters drops the
        // registration silently.
        constexpr std::size_t TABLE_SIZE = 120;

        Workspace &workspace() { return PyWorkspace::instance().getWorkspace(); }

        // Each prefix keeps its own ClassFactory among its resources. As a result, one Python memo
        // type can have a separate Class in each prefix, and getrefcount on a type sums over them.
        ClassFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->getResources().select<ClassFactory>();
        }

        // Runs `visit` on the core object of a memo instance of either kind.
        template <typename Visit> decltype(auto) visitMemo(PyObject *object, Visit &&visit)
        {
            // isImmutableMemo selects the wrapper layout, because reading one layout as the other
            // would reach the wrong core. The visitor is called with either core type, so callers
            // pass generic lambdas. decltype(auto) needs both branches to yield the same type.
            if (isImmutableMemo(object)) {
                return visit(reinterpret_cast<MemoImmutableObject *>(object)->ext());
            }
            return visit(reinterpret_cast<MemoObject *>(object)->ext());
        }

        // Same dispatch as visitMemo, but through modifyExt, the mutable access path; touch uses
        // it to mark objects as modified.
        template <typename Visit> decltype(auto) modifyMemo(PyObject *object, Visit &&visit)
        {
            if (isImmutableMemo(object)) {
                return visit(reinterpret_cast<MemoImmutableObject *>(object)->modifyExt());
            }
            return visit(reinterpret_cast<MemoObject *>(object)->modifyExt());
        }

        // The length is passed explicitly, so the text need not be zero-terminated. Bytes that are
        // not valid UTF-8 give null with a Python error set.
        PyObject *textOf(const std::string &text) { return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())); }

        // --- identity ---

        PyObject *tryGetUUIDOf(PyObject *object)
        {
            // An instance that has neither storage nor an expired mark is rejected as
            // uninitialized. An expired one passes this check and then fails inside getFixture.
            // The ID joins the prefix UUID, the unique address and OBJECT_REF, so equal addresses
            // in different prefixes still give different text.
            return visitMemo(object, [&](const auto &core) -> PyObject * {
                if (!core.hasInstance() && !core.isExpired()) {
                    THROWF(InputException) << "Cannot get UUID of an uninitialized object";
                }
                // An expired instance fails here with "Object is no longer accessible".
                swine_ptr<Fixture> fixture = core.getFixture();
                const object_model::ObjectId id{fixture->getUUID(), core.getUniqueAddress().getValue(),
                                                StorageClass::OBJECT_REF};
                return textOf(id.toBase32());
            });
        }

        // An expired reference keeps the prefix UUID and unique address itself, so its UUID is
        // built without opening the prefix. It is the same three inputs and encoding tryGetUUIDOf
        // used while the object was alive, so the text matches.
        PyObject *expiredRefUUID(PyObject *object)
        {
            const auto &ref = *reinterpret_cast<MemoExpiredRef *>(object);
            const object_model::ObjectId id{ref.getFixtureUUID(), ref.getUniqueAddress(), StorageClass::OBJECT_REF};
            return textOf(id.toBase32());
        }

        // A query result's identity: the base32 text of the SHA-256 digest of its
        // serialized form (52 characters).
        PyObject *queryUUID(PyObject *object)
        {
            const auto &iterable = reinterpret_cast<ObjectIterableObject *>(object)->ext();
            std::vector<std::byte> bytes;
            // Queries that serialize to equal bytes get equal identities, however they were built.
            iterable->serialize(bytes);
            std::byte digest[SHA256_DIGEST_SIZE];
            sha256(bytes.data(), bytes.size(), digest);
            // The buffer holds the encoded digest plus one byte for a terminator. The returned
            // length, not the terminator, bounds the string.
            char text[base32EncodedSize(SHA256_DIGEST_SIZE) + 1];
            const std::uint64_t length = base32Encode(digest, SHA256_DIGEST_SIZE, text);
            return PyUnicode_FromStringAndSize(text, Py_ssize_t(length));
        }

        swine_ptr<Fixture> queryFixture(PyObject *object)
        {
            return reinterpret_cast<ObjectIterableObject *>(object)->ext()->getFixture();
        }

        swine_ptr<Fixture> queryIteratorFixture(PyObject *object)
        {
            return reinterpret_cast<ObjectIteratorObject *>(object)->ext()->getFixture();
        }

        swine_ptr<Fixture> memoFixture(PyObject *object)
        {
            return visitMemo(object, [](const auto &core) { return core.getFixture(); });
        }

        // The prefix of a persistent collection held by a wrapper of type W.
        template <typename W> swine_ptr<Fixture> collectionFixture(PyObject *object)
        {
            // One instantiation per wrapper type is registered in the fixture table; W must be the
            // exact wrapper for that type code, since the cast is unchecked.
            return reinterpret_cast<W *>(object)->ext().getFixture();
        }

        swine_ptr<Fixture> enumValueFixture(PyObject *object)
        {
            const auto &value = reinterpret_cast<EnumValueObject *>(object)->ext();
            // An enum value holds only a weak link to its prefix. Once the prefix is gone, the
            // lock gives an empty pointer, which is raised as an error instead of being returned,
            // because getFixtureOf callers read an empty pointer as "this kind has no prefix".
            swine_ptr<Fixture> fixture = swine_ptr<Fixture>::safe_lock_weak(value.m_fixture);
            if (!fixture) {
                THROWF(InputException) << "Object no longer available";
            }
            return fixture;
        }

        struct IdentityTables
        {
            // Value-initialized, so every slot starts null, and a null slot means the type code is
            // unsupported for that lookup.
            std::array<UUIDGetter, TABLE_SIZE> uuid{};
            std::array<FixtureGetter, TABLE_SIZE> fixture{};
        };

        IdentityTables &tables()
        {
            // Function-local statics plus call_once fill the built-in slots exactly once, even if
            // several threads arrive first together. Only memos, expired references and query
            // results have UUID getters; collections, query iterators and enum values have only
            // prefix getters, so, for example, uuid() on a persistent list raises.
            static IdentityTables instance;
            static std::once_flag built;
            std::call_once(built, [] {
                instance.uuid[std::size_t(TypeId::MEMO_OBJECT)] = tryGetUUIDOf;
                instance.uuid[std::size_t(TypeId::MEMO_EXPIRED_REF)] = expiredRefUUID;
                instance.uuid[std::size_t(TypeId::OBJECT_ITERABLE)] = queryUUID;
                instance.fixture[std::size_t(TypeId::MEMO_OBJECT)] = memoFixture;
                instance.fixture[std::size_t(TypeId::OBJECT_ITERABLE)] = queryFixture;
                instance.fixture[std::size_t(TypeId::OBJECT_ITERATOR)] = queryIteratorFixture;
                instance.fixture[std::size_t(TypeId::VLN_LIST)] = collectionFixture<ListObject>;
                instance.fixture[std::size_t(TypeId::VLN_DICT)] = collectionFixture<DictObject>;
                instance.fixture[std::size_t(TypeId::VLN_TUPLE)] = collectionFixture<TupleObject>;
                instance.fixture[std::size_t(TypeId::VLN_SET)] = collectionFixture<SetObject>;
                instance.fixture[std::size_t(TypeId::VLN_INDEX)] = collectionFixture<IndexObject>;
                instance.fixture[std::size_t(TypeId::VLN_BYTES_ARRAY)] = collectionFixture<ByteArrayObject>;
                instance.fixture[std::size_t(TypeId::VLN_ENUM_VALUE)] = enumValueFixture;
            });
            return instance;
        }

        // The wrapper's TypeId is used directly as the table index; values outside the tables are
        // caught by the callers' bounds checks.
        std::size_t codeOf(PyObject *object) { return std::size_t(getTypeId(object)); }

        // --- reference counts ---

        template <typename Core> std::uint64_t refCountOf(const Core &core)
        {
            // The usual error for an object that does not exist yet.
            (void)core.getAddress();
            // Buffered tag operations for this address are applied before reading: the prefix is
            // locked, marked updated and flushed so the header's counts include them.
            swine_ptr<Fixture> fixture = core.getFixture();
            if (object_model::TagIndex::hasPendingOps(fixture, core.getUniqueAddress())) {
                // Buffered tag changes count once applied.
                FixtureLock lock(fixture);
                fixture->onUpdated();
                fixture->flush();
            }
            // The header holds tag and object reference counts. Default tags are subtracted only
            // while some tag reference exists: tags=3, objects=2, defaults=1 gives 3+2-1=4, while
            // tags=0, objects=2 gives 2 whatever the default count.
            const auto [tags, objects] = core->header().getRefs();
            const std::uint64_t defaults = core->getDefaultTagCount();
            return tags != 0 ? std::uint64_t(tags) + objects - defaults : objects;
        }

        std::uint64_t classRefs(const Class &cls)
        {
            // The counts live in the class's prefix: a closed one is refused, not read.
            cls.getFixture();
            // A class's counts are simply added, with no default-tag correction: 2 tag and 5
            // object references give 7.
            const auto [tags, objects] = cls.getRefs();
            return std::uint64_t(tags) + objects;
        }

        // The prefix a memo type's objects are made in: its declared prefix, else
        // the current one.
        swine_ptr<Fixture> fixtureOfType(PyTypeObject *type, AccessType access)
        {
            Workspace &ws = workspace();
            MemoTypeDecoration &decoration = PyTypeManager::instance().getMemoTypeDecoration(type);
            // A declared prefix name is resolved only once: its UUID is stored back into the
            // shared type decoration, so later calls go straight to the UUID lookup. The resolving
            // lookup asks for read_write whatever access the caller wanted; the requested access
            // applies only to the final getFixture.
            if (decoration.info.prefix_name && decoration.info.fixture_uuid == 0) {
                decoration.info.fixture_uuid =
                    ws.getFixture(PrefixName(*decoration.info.prefix_name), AccessType::read_write)->getUUID();
            }
            return ws.getFixture(decoration.info.fixture_uuid, access);
        }

        // The pending Python error as an exception with the interpreter's text.
        [[noreturn]] void throwPythonError()
        {
            // Taking the raised exception also clears the error indicator. If str() of it fails,
            // the default text stays and the error from str() is cleared. Only the message
            // survives: callers see an InputException, not the original Python exception type.
            PyObject *raised = PyErr_GetRaisedException();
            std::string text = "Unknown Python error";
            if (raised) {
                if (PyObject *str = PyObject_Str(raised)) {
                    if (const char *utf8 = PyUnicode_AsUTF8(str)) {
                        text = utf8;
                    }
                    Py_DECREF(str);
                }
                PyErr_Clear();
                Py_DECREF(raised);
            }
            THROWF(InputException) << text;
            // THROWF is a macro the compiler cannot see as non-returning; this keeps the
            // [[noreturn]] promise without a warning.
            __builtin_unreachable();
        }

        PyObject *memoClassesOf(const swine_ptr<Fixture> &fixture)
        {
            PyRef list(PyList_New(0));
            if (!list) {
                return nullptr;
            }
            bool failed = false;
            // The visitor returns nothing and so cannot end the walk; after the first failure it
            // skips the remaining classes. Null is then returned with the error from
            // getClassTypeInfo or PyList_Append still set, and PyRef releases the partial list.
            factoryOf(fixture).forAll([&](Class &cls) {
                if (failed) {
                    return;
                }
                PyRef info(getClassTypeInfo(cls));
                failed = !info || PyList_Append(list.get(), info.get()) < 0;
            });
            return failed ? nullptr : list.release();
        }
    }

    PyObject *tryGetUUID(PyObject *object)
    {
        IdentityTables &t = tables();
        const std::size_t code = codeOf(object);
        // The bounds check comes before indexing, because getTypeId may yield codes the tables do
        // not cover. The error names the Python type so the caller sees which object was refused.
        if (code >= TABLE_SIZE || !t.uuid[code]) {
            THROWF(InputException) << "Unable to generate UUID for: " << Py_TYPE(object)->tp_name << " type";
        }
        return t.uuid[code](object);
    }

    swine_ptr<Fixture> getFixtureOf(PyObject *object)
    {
        IdentityTables &t = tables();
        const std::size_t code = codeOf(object);
        if (code >= TABLE_SIZE || !t.fixture[code]) {
            // Unsupported kinds give an empty pointer instead of an error; registered getters can
            // still throw, for example for an expired memo or an enum value whose prefix is
            // closed.
            return {};
        }
        return t.fixture[code](object);
    }

    // Registration never overrides: null getters are skipped, and an occupied slot, including
    // every built-in one since tables() fills those first, keeps its getter. A code at or above
    // TABLE_SIZE is ignored without an error.
    void registerIdentityGetters(std::uint16_t type_code, UUIDGetter uuid, FixtureGetter fixture)
    {
        IdentityTables &t = tables();
        if (type_code >= TABLE_SIZE) {
            return;
        }
        if (uuid && !t.uuid[type_code]) {
            t.uuid[type_code] = uuid;
        }
        if (fixture && !t.fixture[type_code]) {
            t.fixture[type_code] = fixture;
        }
    }

    PyObject *PyAPI_uuid(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // The argument count is checked outside entry, so a wrong count is a plain TypeError;
        // which object kinds are accepted is decided by tryGetUUID.
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "Invalid number of arguments");
            return nullptr;
        }
        return entry([&] { return tryGetUUID(args[0]); });
    }

    PyObject *PyAPI_getType(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "getType requires exactly 1 argument");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            PyObject *object = args[0];
            // A non-memo object's answer is its own Python type, as a new reference. For a memo,
            // the answer is the Python type that the object's own prefix has registered for its
            // class, and ClassNotFoundException is raised if none is registered.
            if (!PyMemo_Check(object)) {
                return Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(object)));
            }
            return visitMemo(object, [&](const auto &core) -> PyObject * {
                swine_ptr<Fixture> fixture = core.getFixture();
                const Class &cls = core.getClass();
                ClassFactory &factory = factoryOf(fixture);
                if (!factory.hasLangType(cls)) {
                    THROWF(ClassNotFoundException) << "Could not find type: " << cls.getName();
                }
                return reinterpret_cast<PyObject *>(factory.getLangType(cls));
            });
        });
    }

    PyObject *PyAPI_getTypeInfo(PyObject *, PyObject *args)
    {
        PyObject *object = nullptr;
        if (!parseOneObject(args, object)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // Only memo types are accepted. The result is a dict with "singleton" (bool) and
            // "prefix" (the declared prefix name, or an empty string when none is declared).
            if (!PyType_Check(object) || !isMemoType(reinterpret_cast<PyTypeObject *>(object))) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return nullptr;
            }
            auto *type = reinterpret_cast<PyTypeObject *>(object);
            const MemoTypeDecoration &decoration = PyTypeManager::instance().getMemoTypeDecoration(type);
            const std::string prefix = decoration.info.prefix_name.value_or("");
            PyRef text(textOf(prefix));
            if (!text) {
                return nullptr;
            }
            // The "O" format takes its own reference to the text, so PyRef can still release the
            // local one.
            return Py_BuildValue("{sOsO}", "singleton", isSingletonType(type) ? Py_True : Py_False, "prefix",
                                 text.get());
        });
    }

    PyObject *PyAPI_getRefCount(PyObject *, PyObject *args)
    {
        PyObject *object = nullptr;
        if (!parseOneObject(args, object)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // Three kinds are accepted: a memo instance (its own counts via refCountOf), a Class
            // reflection object (that class's counts in its prefix) and a memo type. For a type,
            // the counts are summed over every open prefix where the type already has a class,
            // e.g. 3 in one prefix and 4 in another give 7. tryGetExistingType is used, so the
            // walk does not create classes.
            if (PyMemo_Check(object)) {
                const std::uint64_t count = visitMemo(object, [](const auto &core) { return refCountOf(core); });
                return PyLong_FromUnsignedLongLong(count);
            }
            if (Py_TYPE(object) == &ClassObjectType) {
                const std::shared_ptr<Class> cls = PyTypeManager::extractConstClass(object);
                if (!cls) {
                    THROWF(InternalException) << "Instance of type: vln::object_model::Class is no longer accessible";
                }
                return PyLong_FromUnsignedLongLong(classRefs(*cls));
            }
            if (PyType_Check(object) && isMemoType(reinterpret_cast<PyTypeObject *>(object))) {
                auto *type = reinterpret_cast<PyTypeObject *>(object);
                std::uint64_t total = 0;
                workspace().forEachFixture(std::function<bool(Fixture &)>([&](Fixture &fixture) {
                    if (auto cls = fixture.getResources().select<ClassFactory>().tryGetExistingType(type)) {
                        total += classRefs(*cls);
                    }
                    return true;
                }));
                return PyLong_FromUnsignedLongLong(total);
            }
            THROWF(InputException) << "Unable to retrieve ref count for type: " << Py_TYPE(object)->tp_name;
            // Not reached after THROWF; it gives the lambda a return on every path.
            return nullptr;
        });
    }

    PyObject *PyAPI_materialized(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "materialized requires exactly 1 argument");
            return nullptr;
        }
        // Non-memo arguments come back unchanged as a new reference, without going through entry.
        if (!PyMemo_Check(args[0])) {
            return Py_NewRef(args[0]);
        }
        return entry([&] { return materializeMemo(args[0]); });
    }

    PyObject *PyAPI_touch(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // Every argument is checked before any is touched, so a bad argument anywhere leaves all
        // of them unmodified. No arguments gives None.
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (!PyMemo_Check(args[i])) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return nullptr;
            }
        }
        return entry([&]() -> PyObject * {
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                PyObject *object = args[i];
                if (!PyMemo_Check(object)) {
                    THROWF(InputException) << "Invalid object type: " << Py_TYPE(object)->tp_name << " (Memo expected)";
                }
                // A memo that has no storage yet is skipped silently instead of raising.
                const bool exists = visitMemo(object, [](const auto &core) { return core.hasInstance(); });
                if (!exists) {
                    continue;
                }
                swine_ptr<Fixture> fixture = memoFixture(object);
                // Refuses a read-only prefix before anything is registered.
                FixtureLock lock(fixture);
                modifyMemo(object, [](auto &core) { core.touch(); });
            }
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_assign(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // At least one keyword is required; an empty call is a TypeError before anything runs.
        if (!kwargs || !PyDict_Check(kwargs) || PyDict_GET_SIZE(kwargs) == 0) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            const Py_ssize_t count = PyTuple_GET_SIZE(args);
            // Assignments run target by target, each over all keywords in dict order: assign(a, b,
            // x=1, y=2) sets a.x, a.y, b.x, b.y. Nothing is undone on failure, so earlier
            // assignments stay. With no positional targets, nothing is assigned and None is
            // returned.
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject *target = PyTuple_GET_ITEM(args, i);
                PyObject *key = nullptr;
                PyObject *value = nullptr;
                Py_ssize_t position = 0;
                while (PyDict_Next(kwargs, &position, &key, &value)) {
                    if (!PyUnicode_Check(key)) {
                        PyErr_SetString(PyExc_TypeError, "Dictionary keys must be strings");
                        return nullptr;
                    }
                    if (PyObject_SetAttr(target, key, value) < 0) {
                        // The caller learns which name failed; the assignment's own
                        // error is replaced.
                        PyErr_Clear();
                        PyErr_Format(PyExc_RuntimeError, "Failed to set attribute '%U'", key);
                        return nullptr;
                    }
                }
            }
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_getattrAs(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 3) {
            PyErr_SetString(PyExc_TypeError, "getattr_as requires exactly 3 arguments");
            return nullptr;
        }
        PyObject *object = args[0];
        PyObject *name = args[1];
        // For a non-memo object, this is a plain getattr and the third argument is not even
        // checked.
        if (!PyMemo_Check(object)) {
            return PyObject_GetAttr(object, name);
        }
        if (!PyType_Check(args[2])) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        auto *type = reinterpret_cast<PyTypeObject *>(args[2]);
        return entry([&]() -> PyObject * {
            PyRef value(PyObject_GetAttr(object, name));
            if (!value) {
                return nullptr;
            }
            // The attribute is returned as read unless it is a memo whose exact type differs from
            // the requested memo type. The comparison is by identity, so an instance of a subclass
            // is still re-read as the requested type.
            if (!PyMemo_Check(value.get()) || Py_TYPE(value.get()) == type || !isMemoType(type)) {
                return value.release();
            }
            // The value is re-read from the same prefix and unique address, but wrapped as the
            // requested type; the value first read is released by PyRef.
            const auto [fixture, unique_address] = visitMemo(value.get(), [](const auto &core) {
                return std::make_pair(core.getFixture(), core.getUniqueAddress().getValue());
            });
            return unloadMemoObjectAs(fixture, unique_address, type);
        });
    }

    PyObject *PyAPI_renameField(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"class_obj", "from_name", "to_name", nullptr};
        PyObject *class_obj = nullptr;
        const char *from_name = nullptr;
        const char *to_name = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oss:rename_field", const_cast<char **>(keywords), &class_obj,
                                         &from_name, &to_name)) {
            return nullptr;
        }
        if (!PyType_Check(class_obj)) {
            PyErr_SetString(PyExc_TypeError, "First argument must be a type");
            return nullptr;
        }
        auto *type = reinterpret_cast<PyTypeObject *>(class_obj);
        return entry([&]() -> PyObject * {
            // The prefix is found through the type's declaration, or the current prefix when none
            // is declared. The rename is applied to that prefix's Class for the type.
            swine_ptr<Fixture> fixture = fixtureOfType(type, AccessType::read_only);
            FixtureLock lock(fixture);
            std::shared_ptr<Class> cls = factoryOf(fixture).getExistingType(type);
            cls->renameField(from_name, to_name);
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_getMemoClasses(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"prefix_name", "prefix_uuid", nullptr};
        PyObject *name_object = nullptr;
        unsigned long long uuid = 0;
        // K reads an unsigned long long without overflow checking. Any parse failure, including a
        // wrongly typed UUID, is replaced by one generic TypeError.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OK", const_cast<char **>(keywords), &name_object, &uuid)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        const char *name = nullptr;
        if (name_object && name_object != Py_None) {
            if (!PyUnicode_Check(name_object)) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type: prefix_name");
                return nullptr;
            }
            name = PyUnicode_AsUTF8(name_object);
            if (!name) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "Unable to extract prefix name");
                return nullptr;
            }
        }
        return entry([&]() -> PyObject * {
            Workspace &ws = workspace();
            // A UUID of 0 counts as not given. With neither name nor UUID, the current prefix is
            // listed.
            if (!name && uuid == 0) {
                return memoClassesOf(ws.getCurrentFixture());
            }
            swine_ptr<Fixture> fixture;
            if (name) {
                const PrefixName prefix(name);
                // A lookup: a name without a data file is not created here.
                if (!ws.exists(prefix)) {
                    THROWF(InputException) << "Prefix: " << prefix.raw() << " not found";
                }
                fixture = ws.getFixture(prefix, AccessType::read_only);
                if (uuid != 0 && fixture->getUUID() != uuid) {
                    THROWF(InputException) << "Prefix name and UUID mismatch";
                }
            } else {
                fixture = ws.getFixture(std::uint64_t(uuid), AccessType::read_only);
            }
            return memoClassesOf(fixture);
        });
    }

    PyObject *PyAPI_filter(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"filter", "query", nullptr};
        PyObject *callable = nullptr;
        PyObject *query = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:filter", const_cast<char **>(keywords), &callable, &query)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // Both arguments are validated inside entry, so a bad callable or query is raised as
            // InputException, not TypeError.
            if (!PyCallable_Check(callable)) {
                THROWF(InputException) << "Invalid filter object";
            }
            if (!ObjectIterable_Check(query)) {
                THROWF(InputException) << "Invalid query object";
            }
            const std::shared_ptr<object_model::ObjectIterable> &source = extractObjectIterable(query);
            // The callable is captured by value in the predicate. The predicate only runs when the
            // result is iterated, so exceptions from the callable appear then, as InputException
            // carrying the exception's text.
            PyRef held = PyRef::borrow(callable);
            // Runs on whichever thread iterates the result, inside that iteration's
            // entry (API lock and interpreter lock held).
            object_model::ObjectFilter predicate = [held](PyObject *item) -> bool {
                PyObject *result = PyObject_CallOneArg(held.get(), item);
                if (!result) {
                    throwPythonError();
                }
                // Truthiness follows Python rules and can itself raise, for example from a
                // __bool__ that fails; that case is reported the same way as a failing call.
                const int truth = PyObject_IsTrue(result);
                Py_DECREF(result);
                if (truth < 0) {
                    throwPythonError();
                }
                return truth != 0;
            };
            // The query passed in is left as it is: the filter goes to a new result.
            return ObjectIterable_new(std::make_shared<object_model::ObjectIterable>(
                *source, object_model::ObjectIterable::Filters{std::move(predicate)}));
        });
    }

}
