// The module services through which the object model reaches the Python faces
// of the persistent list, tuple and byte array: the core collection behind a
// wrapper, and the wrapper of a stored collection (the language cache's, else
// a new one opened at the address and entered there).
#include "bindings/python/CollectionTypes.hpp"

#include "bindings/python/PyApi.hpp"
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"

namespace vln::python
{

    namespace
    {
        // Tests the three exact wrapper types in turn and returns the core collection as an
        // untyped pointer; any other object, a subclass included, gives null.
        void *collectionOf(PyObject *wrapper)
        {
            // A blank wrapper has no collection to give.
            if (ListObject_Check(wrapper)) {
                return reinterpret_cast<ListObject *>(wrapper)->tryCore();
            }
            if (TupleObject_Check(wrapper)) {
                return reinterpret_cast<TupleObject *>(wrapper)->tryCore();
            }
            if (ByteArrayObject_Check(wrapper)) {
                return reinterpret_cast<ByteArrayObject *>(wrapper)->tryCore();
            }
            return nullptr;
        }

        // The PyRef takes the blank wrapper first, so a null allocation becomes InternalException
        // with the Python error cleared, and a throw from makeNew releases the wrapper on
        // unwinding.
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
            // A wrapper already cached at this address is reused, so while it stays cached a
            // stored collection keeps a single Python object.
            if (PyObject *live = fixture->getLangCache().get(address)) {
                return live;
            }
            // Only the no_cache bit of the caller's options is carried over; e.g. options holding
            // no_cache and other bits give a set with just no_cache.
            FlagSet<AccessOptions> access;
            access.set(AccessOptions::no_cache, (access_options & std::uint16_t(AccessOptions::no_cache)) != 0);
            PyObject *wrapper = nullptr;
            switch (StorageClass(storage_class)) {
            case StorageClass::VLN_LIST:
                wrapper = openAt(ListObject_new(), fixture, AddressType(address), access);
                break;
            case StorageClass::VLN_TUPLE:
                wrapper = openAt(TupleObject_new(), fixture, AddressType(address), access);
                break;
            case StorageClass::BYTES_ARRAY:
                wrapper = openAt(ByteArrayObject_new(), fixture, AddressType(address), access);
                break;
            default:
                THROWF(InternalException) << "No Python type for collections of storage class "
                                          << int(storage_class);
            }
            // A no_cache wrapper is never entered, so a later load at the same address opens a
            // fresh wrapper.
            if (!access[AccessOptions::no_cache]) {
                fixture->getLangCache().add(address, wrapper);
            }
            return wrapper;
        }
    }

    // Takes the services from moduleServices(), replaces only getCollection and loadCollection,
    // and installs the whole set again.
    void initCollectionServices()
    {
        ModuleServices services = moduleServices();
        services.getCollection = collectionOf;
        services.loadCollection = loadCollection;
        installModuleServices(services);
    }

}
