// Wrappers of persistent collections for C++ tests: one small Python type per
// collection kind whose instances own a core collection (freed with the
// wrapper), registered under the collection's TypeId, and a module-services
// table whose getCollection / loadCollection entries use them the way the
// module's wrappers are used (loading goes through the fixture's language
// cache).
//
// Everything needs the interpreter lock and the API lock.
#pragma once

#include <Python.h>

#include "core/python/ModuleServices.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/list/CollectionMembers.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/list/List.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "workspace/Fixture.hpp"

#include <memory>
#include <string>

namespace vln::test
{

    // Python object layout shared by all five wrapper types: the object head, then an untyped
    // pointer to the core collection and a function that deletes it as its concrete type. Both
    // fields are filled by wrap, so one layout and one dealloc serve every collection kind.
    struct CollectionWrapper
    {
        PyObject_HEAD void *collection;
        void (*deleter)(void *);
    };

    // The collection is freed through the stored deleter rather than by type, because this one
    // function is the dealloc slot of every wrapper type.
    inline void collectionWrapperDealloc(PyObject *self)
    {
        auto *wrapper = reinterpret_cast<CollectionWrapper *>(self);
        if (wrapper->deleter) {
            wrapper->deleter(wrapper->collection);
        }
        // The type is read before tp_free releases the object. It is dropped last because
        // instances of a heap type made by PyType_FromSpec hold a reference to it.
        PyTypeObject *type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    }

    // A new wrapper type named `name`, registered under `type_id` (new reference).
    inline PyTypeObject *newCollectionWrapperType(const char *name, TypeId type_id)
    {
        // Only the dealloc slot is set. getCollection recognises wrappers by this very function
        // pointer, so every type made here must keep it.
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(collectionWrapperDealloc)},
                                      {0, nullptr}};
        PyType_Spec spec{name, sizeof(CollectionWrapper), 0, Py_TPFLAGS_DEFAULT, slots};
        auto *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
        python::registerTypeCode(type, type_id);
        return type;
    }

    class CollectionHarness
    {
    public:
        CollectionHarness()
        {
            // load is installed as a plain function pointer with no captured state, so it reaches
            // the live harness through this static. That allows one harness at a time, and the
            // destructor clears it.
            s_current = this;
            m_list_type = newCollectionWrapperType("test.PList", TypeId::VLN_LIST);
            m_tuple_type = newCollectionWrapperType("test.PTuple", TypeId::VLN_TUPLE);
            m_bytes_type = newCollectionWrapperType("test.PByteArray", TypeId::VLN_BYTES_ARRAY);
            m_set_type = newCollectionWrapperType("test.PSet", TypeId::VLN_SET);
            m_dict_type = newCollectionWrapperType("test.PDict", TypeId::VLN_DICT);
            // The table starts as a copy of the installed services, so every entry other than the
            // three overridden here stays as it was.
            python::ModuleServices services = python::moduleServices();
            services.getCollection = [](PyObject *object) -> void * {
                // Any object whose dealloc is not collectionWrapperDealloc yields nullptr. This
                // covers plain Python values as well as foreign types.
                if (Py_TYPE(object)->tp_dealloc != collectionWrapperDealloc) {
                    return nullptr;
                }
                return reinterpret_cast<CollectionWrapper *>(object)->collection;
            };
            services.loadCollection = load;
            // Python's own hash stands in for the module's persistent one.
            services.getPyHash = [](const swine_ptr<Fixture> &, PyObject *value) -> std::int64_t {
                return std::int64_t(PyObject_Hash(value));
            };
            // The previous table is kept so the destructor can put it back.
            m_previous = python::installModuleServices(services);
            object_model::registerCollectionTypes();
        }

        ~CollectionHarness()
        {
            // The services are restored before the types are dropped, so no installed entry
            // outlives the harness state it relies on.
            python::installModuleServices(m_previous);
            Py_DECREF(m_list_type);
            Py_DECREF(m_tuple_type);
            Py_DECREF(m_bytes_type);
            Py_DECREF(m_set_type);
            Py_DECREF(m_dict_type);
            s_current = nullptr;
        }

        // A new wrapper that owns the collection (new reference).
        template <typename T> PyObject *wrap(std::unique_ptr<T> collection)
        {
            PyTypeObject *type = typeOf<T>();
            // PyObject_New runs no initialiser, so both fields are set right here before the
            // object is handed out.
            auto *wrapper = PyObject_New(CollectionWrapper, type);
            wrapper->collection = collection.release();
            // A capture-less lambda converts to the plain function pointer the field holds. It
            // remembers T so that the deleter frees with the right type.
            wrapper->deleter = [](void *c) { delete static_cast<T *>(c); };
            return reinterpret_cast<PyObject *>(wrapper);
        }

        // Nothing checks the wrapper's type, so the caller must pass a wrapper that really holds a
        // T.
        template <typename T> static T &of(PyObject *wrapper)
        {
            return *static_cast<T *>(reinterpret_cast<CollectionWrapper *>(wrapper)->collection);
        }

        // A new list wrapper in the fixture, entered in its language cache.
        PyObject *newList(const swine_ptr<Fixture> &fixture)
        {
            auto list = std::make_unique<object_model::List>(fixture);
            // The address is read before the list is moved into the wrapper, because the
            // unique_ptr is empty after the move.
            const AddressType address = list->getAddress();
            PyObject *wrapper = wrap(std::move(list));
            fixture->getLangCache().add(address, wrapper);
            return wrapper;
        }

        // A wrapper of a new tuple built from a Python tuple, entered in the language cache.
        PyObject *newTuple(const swine_ptr<Fixture> &fixture, PyObject *items)
        {
            // The size of the Python tuple fixes the core tuple's length. Each slot i is then set
            // from item i, so (1, 2) gives n = 2 and items 0 and 1.
            const auto n = std::uint32_t(PyTuple_GET_SIZE(items));
            auto tuple = std::make_unique<object_model::Tuple>(new_instance, fixture, n);
            for (std::uint32_t i = 0; i < n; ++i) {
                tuple->setItem(i, PyTuple_GET_ITEM(items, Py_ssize_t(i)));
            }
            return enter(fixture, std::move(tuple));
        }

        template <typename T> PyObject *enter(const swine_ptr<Fixture> &fixture, std::unique_ptr<T> collection)
        {
            // As in newList, the address must be taken before the move.
            const AddressType address = collection->getAddress();
            PyObject *wrapper = wrap(std::move(collection));
            fixture->getLangCache().add(address, wrapper);
            return wrapper;
        }

    private:
        static inline CollectionHarness *s_current = nullptr;
        python::ModuleServices m_previous;
        PyTypeObject *m_list_type = nullptr;
        PyTypeObject *m_tuple_type = nullptr;
        PyTypeObject *m_bytes_type = nullptr;
        PyTypeObject *m_set_type = nullptr;
        PyTypeObject *m_dict_type = nullptr;

        template <typename T> PyTypeObject *typeOf()
        {
            // The choice is made at compile time. Any T other than the five collection types fails
            // the static_assert.
            if constexpr (std::is_same_v<T, object_model::List>) {
                return m_list_type;
            } else if constexpr (std::is_same_v<T, object_model::Tuple>) {
                return m_tuple_type;
            } else if constexpr (std::is_same_v<T, object_model::Set>) {
                return m_set_type;
            } else if constexpr (std::is_same_v<T, object_model::Dict>) {
                return m_dict_type;
            } else {
                static_assert(std::is_same_v<T, object_model::ByteArray>);
                return m_bytes_type;
            }
        }

        static PyObject *load(const swine_ptr<Fixture> &fixture, std::uint8_t storage_class, std::uint64_t address,
                              std::uint16_t access_options)
        {
            // An address already live in the language cache is answered with its existing wrapper,
            // so one address maps to one wrapper.
            if (PyObject *live = fixture->getLangCache().get(address)) {
                return live;
            }
            FlagSet<AccessOptions> access;
            // Only the no_cache bit is carried over from the raw option bits; every other bit is
            // dropped.
            access.set(AccessOptions::no_cache, (access_options & std::uint16_t(AccessOptions::no_cache)) != 0);
            PyObject *wrapper = nullptr;
            switch (StorageClass(storage_class)) {
            case StorageClass::VLN_LIST:
                wrapper = s_current->wrap(std::make_unique<object_model::List>(fixture, AddressType(address), access));
                break;
            case StorageClass::VLN_TUPLE:
                wrapper = s_current->wrap(std::make_unique<object_model::Tuple>(fixture, AddressType(address), access));
                break;
            case StorageClass::BYTES_ARRAY:
                wrapper = s_current->wrap(std::make_unique<object_model::ByteArray>(fixture, AddressType(address), access));
                break;
            case StorageClass::VLN_SET:
                wrapper = s_current->wrap(std::make_unique<object_model::Set>(fixture, AddressType(address), access));
                break;
            case StorageClass::VLN_DICT:
                wrapper = s_current->wrap(std::make_unique<object_model::Dict>(fixture, AddressType(address), access));
                break;
            default:
                // A storage class with no matching wrapper type throws instead of returning null.
                THROWF(InternalException) << "No test wrapper for storage class " << int(storage_class);
            }
            // With no_cache the wrapper is left out of the cache, so a second load of the same
            // address builds a fresh wrapper.
            if (!access[AccessOptions::no_cache]) {
                fixture->getLangCache().add(address, wrapper);
            }
            return wrapper;
        }
    };

}
