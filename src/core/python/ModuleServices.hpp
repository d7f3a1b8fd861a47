// The seam between the core and the extension module: one table of functions
// through which the core reaches what only the module provides (memo instances
// and their types, collection wrappers).
//
// Contract:
// - The module installs the table once at import, before any core code asks for
//   it; the C++ tests install one of their own. Installing is not guarded: it must
//   not race with use.
// - An entry the installer left null means the service is absent: the wrappers
//   below then do nothing, which is right as long as no object of that kind can
//   exist (no memo instance exists without the module).
// - The wrappers are called with the interpreter lock held, except where an entry
//   says otherwise.
#pragma once

#include "core/python/PyToolkit.hpp"

namespace vln::python
{

    struct ModuleServices
    {
        // Raise / lower the memo reference counter of a memo instance (a count of
        // the core's holds on the instance, beside its Python reference count);
        // nothing for any other object. They touch no Python reference count and
        // may be called without the interpreter lock.
        void (*incMemoRef)(PyObject *object) = nullptr;
        void (*decMemoRef)(PyObject *object) = nullptr;
    };

    namespace detail
    {
        // Written only by installModuleServices.
        extern ModuleServices installed_services;
    }

    // The installed table (all entries null until something is installed).
    inline const ModuleServices &moduleServices() { return detail::installed_services; }
    // Replaces the table; returns the one it replaced.
    ModuleServices installModuleServices(const ModuleServices &services);

    // Inline: the language cache calls them on every hit.
    inline void incMemoRef(PyObject *object)
    {
        if (auto inc = detail::installed_services.incMemoRef) {
            inc(object);
        }
    }

    inline void decMemoRef(PyObject *object)
    {
        if (auto dec = detail::installed_services.decMemoRef) {
            dec(object);
        }
    }

}
