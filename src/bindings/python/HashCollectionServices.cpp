// The module services through which the object model reaches the Python faces
// of the persistent set and dict: the core collection behind a wrapper, and the
// wrapper of a stored collection (the language cache's, else a new one opened at
// the address and entered there). Other kinds go to the services installed
// before these. Also the one place where an element or key becomes what the
// collection's prefix stores and compares: its own enum values, Python tuples.
#include "bindings/python/HashCollectionTypes.hpp"

#include "bindings/python/CollectionTypes.hpp"
#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/PyHash.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/python/PythonErrorPending.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"

#include <string>
#include <utility>

namespace vln::python
{

    namespace
    {
        // The services installed before these are kept here, so that kinds other than set and dict
        // are passed on to them.
        void *(*other_collection)(PyObject *) = nullptr;
        PyObject *(*other_load)(const swine_ptr<Fixture> &, std::uint8_t, std::uint64_t, std::uint16_t) = nullptr;

        // Returns the core collection behind a persistent set or dict wrapper through tryCore. Any
        // other object is handed to the previous service, or gets null when there is none.
        void *collectionOf(PyObject *wrapper)
        {
            if (SetObject_Check(wrapper)) {
                return reinterpret_cast<SetObject *>(wrapper)->tryCore();
            }
            if (DictObject_Check(wrapper)) {
                return reinterpret_cast<DictObject *>(wrapper)->tryCore();
            }
            return other_collection ? other_collection(wrapper) : nullptr;
        }

        template <typename Wrapper> PyObject *openAt(Wrapper *wrapper, const swine_ptr<Fixture> &fixture,
                                                     AddressType address, FlagSet<AccessOptions> access)
        {
            // The freshly allocated wrapper is owned by PyRef at once, so if makeNew throws, the
            // wrapper is released.
            PyRef object(reinterpret_cast<PyObject *>(wrapper));
            if (!object) {
                // The pending Python allocation error is cleared because the failure is reported
                // as a C++ exception instead.
                PyErr_Clear();
                THROWF(InternalException) << "Allocation of a collection wrapper failed";
            }
            wrapper->makeNew(fixture, address, access);
            return object.release();
        }

        PyObject *loadCollection(const swine_ptr<Fixture> &fixture, std::uint8_t storage_class,
                                 std::uint64_t address, std::uint16_t access_options)
        {
            const StorageClass kind = StorageClass(storage_class);
            // Only VLN_SET and VLN_DICT are built here. Other storage classes go to the previous
            // loader, and without one an InternalException names the class.
            if (kind != StorageClass::VLN_SET && kind != StorageClass::VLN_DICT) {
                if (!other_load) {
                    THROWF(InternalException) << "No Python type for collections of storage class "
                                              << int(storage_class);
                }
                return other_load(fixture, storage_class, address, access_options);
            }
            // A wrapper already registered in the prefix's language cache for this address is
            // handed out, so a cached stored collection keeps one Python face.
            if (PyObject *live = fixture->getLangCache().get(address)) {
                return live;
            }
            FlagSet<AccessOptions> access;
            // Of the access options, only the no_cache bit is carried over to the wrapper.
            access.set(AccessOptions::no_cache, (access_options & std::uint16_t(AccessOptions::no_cache)) != 0);
            PyObject *wrapper = kind == StorageClass::VLN_SET
                                    ? openAt(SetObject_new(), fixture, AddressType(address), access)
                                    : openAt(DictObject_new(), fixture, AddressType(address), access);
            // With no_cache set, the wrapper is not entered in the language cache, so a later load
            // of the same address builds another one.
            if (!access[AccessOptions::no_cache]) {
                fixture->getLangCache().add(address, wrapper);
            }
            return wrapper;
        }
    }

    void initHashCollectionServices()
    {
        ModuleServices services = moduleServices();
        // Guards a repeated call. If these services are already installed, the saved earlier ones
        // are kept, since saving the current ones would point the fallbacks back at these
        // functions and recurse without end.
        if (services.getCollection != collectionOf) {
            other_collection = services.getCollection;
            other_load = services.loadCollection;
        }
        services.getCollection = collectionOf;
        services.loadCollection = loadCollection;
        installModuleServices(services);
    }

    // C++ exceptions from hashing become a Python TypeError, and -1 with a pending error is a
    // Python failure; both give nullopt. The signed hash is reinterpreted as unsigned, so -2
    // becomes 18446744073709551614.
    std::optional<std::uint64_t> elementHash(const swine_ptr<Fixture> &fixture, PyObject *value)
    {
        std::int64_t hash = -1;
        try {
            hash = getPyHash(fixture, value);
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_TypeError, e.what());
            return std::nullopt;
        }
        if (hash == -1 && PyErr_Occurred()) {
            return std::nullopt;
        }
        return std::uint64_t(hash);
    }

    namespace
    {
        // This prefix's value of a stand-in or of another prefix's value, looked up
        // only: null when the prefix lacks the enum or the text.
        PyObject *existingValue(const swine_ptr<Fixture> &fixture, const object_model::EnumTypeDef &def,
                                const std::string &text)
        {
            auto &factory = fixture->getResources().select<object_model::EnumFactory>();
            auto found = factory.tryGetExistingEnum(def);
            return found ? found->tryGetLangValue(text) : nullptr;
        }

        PyObject *storedValueOfRepr(const swine_ptr<Fixture> &fixture, PyObject *value)
        {
            const object_model::EnumValueRepr &repr = extractEnumValueRepr(value);
            auto &factory = fixture->getResources().select<object_model::EnumFactory>();
            if (PyObject *found = existingValue(fixture, *repr.m_type_def, repr.m_value)) {
                return found;
            }
            FixtureLock lock(fixture);
            const object_model::EnumValue resolved = factory.getEnumValue(repr);
            return factory.getEnumByUID(resolved.m_enum_uid)->getLangValue(resolved.m_value);
        }

        // New reference; null (no error) when a lookup cannot match.
        PyObject *translate(const swine_ptr<Fixture> &fixture, PyObject *value, KeyUse use)
        {
            if (TupleObject_Check(value)) {
                // A persistent tuple compares with another by its stored members,
                // with a Python tuple item by item: a stored element is matched
                // against, and stored as, the equal Python tuple.
                PyRef plain(hashableForm(value));
                if (!plain) {
                    // A null from hashableForm comes with a Python error set, which is passed to
                    // the caller as PythonErrorPending.
                    throw PythonErrorPending();
                }
                return translate(fixture, plain.get(), use);
            }
            if (EnumValueReprObject_Check(value)) {
                if (use == KeyUse::lookup) {
                    const object_model::EnumValueRepr &repr = extractEnumValueRepr(value);
                    return existingValue(fixture, *repr.m_type_def, repr.m_value);
                }
                return storedValueOfRepr(fixture, value);
            }
            if (EnumValueObject_Check(value)) {
                // A value of this same prefix is used as is. One from another prefix is looked up
                // by its definition and text, or translated when storing.
                if (!EnumValueObject_isForeign(*fixture, value)) {
                    return Py_NewRef(value);
                }
                if (use == KeyUse::lookup) {
                    const object_model::EnumValue &foreign = extractEnumValue(value);
                    return existingValue(fixture, foreign.getTypeDef(), foreign.m_value);
                }
                return EnumValueObject_translate(fixture, value);
            }
            // Anything that is neither an enum value nor a tuple passes through unchanged.
            if (!PyTuple_Check(value)) {
                return Py_NewRef(value);
            }
            // A tuple is rebuilt only when an item changes.
            const Py_ssize_t size = PyTuple_GET_SIZE(value);
            // Copy-on-change example: for (a, s, c) where only s translates, a is skipped. The
            // change at position 1 copies a into a new tuple, and c is then set too because the
            // rebuilt tuple exists.
            PyRef rebuilt;
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject *item = PyTuple_GET_ITEM(value, i);
                PyRef translated(translate(fixture, item, use));
                // One item that cannot be translated makes the whole tuple untranslatable, since
                // no stored key can contain it.
                if (!translated) {
                    return nullptr;
                }
                if (translated.get() == item && !rebuilt) {
                    continue;
                }
                if (!rebuilt) {
                    rebuilt = PyRef(PyTuple_New(size));
                    if (!rebuilt) {
                        throw PythonErrorPending();
                    }
                    for (Py_ssize_t j = 0; j < i; ++j) {
                        // PyTuple_SET_ITEM steals a reference. The copied items therefore get new
                        // references, and the translated item is released into its slot.
                        PyTuple_SET_ITEM(rebuilt.get(), j, Py_NewRef(PyTuple_GET_ITEM(value, j)));
                    }
                }
                PyTuple_SET_ITEM(rebuilt.get(), i, translated.release());
            }
            return rebuilt ? rebuilt.release() : Py_NewRef(value);
        }
    }

    // nullopt stands for a key that cannot match any stored entry.
    std::optional<PyRef> translateKey(const swine_ptr<Fixture> &fixture, PyObject *value, KeyUse use)
    {
        PyRef translated(translate(fixture, value, use));
        if (!translated) {
            return std::nullopt;
        }
        return translated;
    }

    std::optional<CollectionKey> collectionKey(const swine_ptr<Fixture> &fixture, PyObject *value, KeyUse use)
    {
        std::optional<PyRef> key = translateKey(fixture, value, use);
        if (!key) {
            return std::nullopt;
        }
        const std::optional<std::uint64_t> hash = elementHash(fixture, key->get());
        if (!hash) {
            return std::nullopt;
        }
        return CollectionKey{std::move(*key), *hash};
    }

    // Turns a persistent tuple into a Python tuple through a list copy, converting nested items
    // that are themselves persistent tuples. Any other object is returned with a new reference.
    PyObject *hashableForm(PyObject *value)
    {
        if (!TupleObject_Check(value)) {
            return Py_NewRef(value);
        }
        PyRef items(PySequence_List(value));
        if (!items) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject *item = PyList_GET_ITEM(items.get(), i);
            if (TupleObject_Check(item)) {
                PyObject *plain = hashableForm(item);
                if (!plain) {
                    return nullptr;
                }
                // PyList_SetItem steals plain and releases the item it replaces.
                PyList_SetItem(items.get(), i, plain);
            }
        }
        return PyList_AsTuple(items.get());
    }

    // Iterator __iter__: returns the iterator itself with a new reference.
    PyObject *hashIteratorSelf(PyObject *object) { return Py_NewRef(object); }

}
