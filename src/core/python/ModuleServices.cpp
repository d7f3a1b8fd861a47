#include "core/python/ModuleServices.hpp"

namespace vln::python
{

    namespace
    {
        constinit ModuleServices installed;
    }

    const ModuleServices &moduleServices()
    {
        return installed;
    }

    ModuleServices installModuleServices(const ModuleServices &services)
    {
        ModuleServices previous = installed;
        installed = services;
        return previous;
    }

    void incMemoRef(PyObject *object)
    {
        if (installed.incMemoRef) {
            installed.incMemoRef(object);
        }
    }

    void decMemoRef(PyObject *object)
    {
        if (installed.decMemoRef) {
            installed.decMemoRef(object);
        }
    }

}
