// The module services through which the object model reaches the Python faces
// of the persistent set and dict: the core collection behind a wrapper, and the
// wrapper of a stored collection (the language cache's, else a new one opened at
// the address and entered there). Other kinds go to the services installed
// before these.
#include "bindings/python/HashCollectionTypes.hpp"

#include "bindings/python/PyHash.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"

namespace vln::python
{

    namespace
    {
        void *(*other_collection)(PyObject *) = nullptr;
        PyObject *(*other_load)(const swine_ptr<Fixture> &, std::uint8_t, std::uint64_t, std::uint16_t) = nullptr;

        void *collectionOf(PyObject *wrapper)
        {
            if (SetObject_Check(wrapper)) {
                auto *set = reinterpret_cast<SetObject *>(wrapper);
                return set->isLive() ? const_cast<object_model::Set *>(&set->ext()) : nullptr;
            }
            if (DictObject_Check(wrapper)) {
                auto *dict = reinterpret_cast<DictObject *>(wrapper);
                return dict->isLive() ? const_cast<object_model::Dict *>(&dict->ext()) : nullptr;
            }
            return other_collection ? other_collection(wrapper) : nullptr;
        }

        template <typename Wrapper> PyObject *openAt(Wrapper *wrapper, const swine_ptr<Fixture> &fixture,
                                                     AddressType address, FlagSet<AccessOptions> access)
        {
            PyRef object(reinterpret_cast<PyObject *>(wrapper));
            if (!object) {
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
            if (kind != StorageClass::VLN_SET && kind != StorageClass::VLN_DICT) {
                if (!other_load) {
                    THROWF(InternalException) << "No Python type for collections of storage class "
                                              << int(storage_class);
                }
                return other_load(fixture, storage_class, address, access_options);
            }
            if (PyObject *live = fixture->getLangCache().get(address)) {
                return live;
            }
            FlagSet<AccessOptions> access;
            access.set(AccessOptions::no_cache, (access_options & std::uint16_t(AccessOptions::no_cache)) != 0);
            PyObject *wrapper = kind == StorageClass::VLN_SET
                                    ? openAt(SetObject_new(), fixture, AddressType(address), access)
                                    : openAt(DictObject_new(), fixture, AddressType(address), access);
            if (!access[AccessOptions::no_cache]) {
                fixture->getLangCache().add(address, wrapper);
            }
            return wrapper;
        }
    }

    void initHashCollectionServices()
    {
        ModuleServices services = moduleServices();
        if (services.getCollection != collectionOf) {
            other_collection = services.getCollection;
            other_load = services.loadCollection;
        }
        services.getCollection = collectionOf;
        services.loadCollection = loadCollection;
        installModuleServices(services);
    }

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

    PyObject *hashIteratorSelf(PyObject *object) { return Py_NewRef(object); }

}
