/*
 * Builds the `vorlen` extension module: it creates the top module and its `types` submodule,
 * readies each registered type and adds it to the submodule, and adds the three exception objects
 * held by the type manager. It then runs the memo, collection, index and query initializers.
 * Failures inside the try block are C++ exceptions, which become a RuntimeError, and each failure
 * path drops the module so no half-built module is returned. After an atexit hook is registered,
 * the module's lookup functions are installed as module services, and hash collection services are
 * set up last.
 */
#include "bindings/python/Module.hpp"

#include "bindings/python/CollectionTypes.hpp"
#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/HashCollectionTypes.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/ModuleFunctions.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/IndexType.hpp"
#include "bindings/python/SerialFunctions.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/python/ModuleServices.hpp"

#include <stdexcept>
#include <string>

namespace vln::python
{

    namespace
    {
        // The method table is left null here; initModule fills in m_methods just before the module
        // is created.
        PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "vorlen", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
        PyModuleDef typesDef = {PyModuleDef_HEAD_INIT, "vorlen.types", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

        // The atexit callback is METH_NOARGS, so Python calls it with no arguments and it gets a
        // null second parameter.
        PyMethodDef atExitDef = {"_close_at_exit", PyAPI_closeAtExit, METH_NOARGS, nullptr};

        // The Python error is cleared and replaced by a C++ exception, so initModule's single
        // catch reports every registration failure as one RuntimeError naming the type.
        void registerType(PyObject *types, PyTypeObject *type)
        {
            if (PyType_Ready(type) < 0) {
                PyErr_Clear();
                throw std::runtime_error(std::string("Initialization of type ") + type->tp_name + " failed");
            }
            // PyModule_AddObject takes over this extra reference on success, so the caller's hold
            // on the static type object stays balanced.
            Py_INCREF(type);
            if (PyModule_AddObject(types, type->tp_name, reinterpret_cast<PyObject *>(type)) < 0) {
                // Stolen only on success.
                Py_DECREF(type);
                PyErr_Clear();
                throw std::runtime_error(std::string("Initialization of type ") + type->tp_name + " failed");
            }
        }

        // A null error object counts as a failure too. The incref gives PyModule_AddObject a
        // reference to take over, so the manager keeps its own.
        void registerError(PyObject *module, PyObject *error, const char *name)
        {
            Py_XINCREF(error);
            if (!error || PyModule_AddObject(module, name, error) < 0) {
                Py_XDECREF(error);
                PyErr_Clear();
                throw std::runtime_error(std::string("Initialization of error ") + name + " failed");
            }
        }

        bool moduleIsMemoType(PyTypeObject *type) { return PyTypeManager::instance().isMemoType(type); }
        bool moduleIsMemoBaseType(PyTypeObject *type) { return PyTypeManager::instance().isMemoBaseType(type); }

        // Returns null when no workspace is open, so service users can tell that case apart
        // without an exception.
        Snapshot *currentWorkspace()
        {
            auto &holder = PyWorkspace::instance();
            return holder.hasWorkspace() ? &holder.getWorkspace() : nullptr;
        }

        // A workspace still open when the interpreter shuts down is closed by atexit,
        // while its worker threads can still take the interpreter lock and its Python
        // objects can still be given back.
        bool registerAtExitClose()
        {
            // Each step runs only if the one before it succeeded. On any failure a Python error is
            // left set, false is returned, and PyRef releases whatever was made.
            PyRef atexit(PyImport_ImportModule("atexit"));
            PyRef close(atexit ? PyCFunction_New(&atExitDef, nullptr) : nullptr);
            PyRef done(close ? PyObject_CallMethod(atexit.get(), "register", "O", close.get()) : nullptr);
            return static_cast<bool>(done);
        }
    }

    PyObject *initModule()
    {
        moduleDef.m_methods = moduleMethods();
        PyObject *module = PyModule_Create2(&moduleDef, 1013);
        if (!module) {
            return nullptr;
        }
        PyObject *types = PyModule_Create2(&typesDef, 1013);
        if (!types) {
            Py_DECREF(module);
            return nullptr;
        }
        // On success the module owns the submodule, so later failures only need to drop the
        // module, which takes the submodule and its types with it.
        if (PyModule_AddObject(module, "types", types) < 0) {
            Py_DECREF(types);
            Py_DECREF(module);
            return nullptr;
        }
        // Anything thrown here leaves the module partly filled; the catch sets RuntimeError and
        // releases it.
        try {
            for (PyTypeObject *type : registeredTypes()) {
                registerType(types, type);
            }
            // Not in vorlen.types, but made by the loader at any time.
            if (PyType_Ready(&MemoExpiredRefType) < 0 || PyType_Ready(&UnregisteredDictObjectType) < 0) {
                PyErr_Clear();
                throw std::runtime_error("Initialization of type MemoExpiredRef failed");
            }
            auto &manager = PyTypeManager::instance();
            registerError(module, manager.getBadPrefixError(), "BadPrefixError");
            registerError(module, manager.getClassNotFoundError(), "ClassNotFoundError");
            registerError(module, manager.getReferenceError(), "ReferenceError");
            initMemoTypes(module);
            initCollectionServices();
            // Pickled ids name their type as vorlen.ObjectId.
            if (PyModule_AddObjectRef(module, "ObjectId", reinterpret_cast<PyObject *>(&ObjectIdType)) < 0) {
                PyErr_Clear();
                throw std::runtime_error("Initialization of type vorlen.ObjectId failed");
            }
            initIndexType();
            initQueryMembers();
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            Py_DECREF(module);
            return nullptr;
        }
        if (!registerAtExitClose()) {
            Py_DECREF(module);
            return nullptr;
        }
        // Starts from the services moduleServices returns and overrides the workspace, memo-type
        // and hash lookups with this module's own before installing them.
        ModuleServices services = moduleServices();
        services.getWorkspace = currentWorkspace;
        services.isMemoType = moduleIsMemoType;
        services.isMemoBaseType = moduleIsMemoBaseType;
        services.getPyHash = getPyHash;
        addEnumServices(services);
        installModuleServices(services);
        // Last: it keeps the collection services installed before it for other kinds.
        initHashCollectionServices();
        return module;
    }

}
