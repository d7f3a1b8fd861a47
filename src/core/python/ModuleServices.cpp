/*
 * Keeps one process-wide services table and replaces it whole, returning the previous table so a
 * caller can put it back.
 */
#include "core/python/ModuleServices.hpp"

namespace vln::python
{

    namespace detail
    {
        constinit ModuleServices installed_services;
    }

    ModuleServices installModuleServices(const ModuleServices &services)
    {
        ModuleServices previous = detail::installed_services;
        detail::installed_services = services;
        return previous;
    }

}
