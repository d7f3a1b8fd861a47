// The entry of the extension module: builds `vorlen` with its functions, the
// submodule `vorlen.types` with the 28 registered types, and the three exception
// classes. The shared object's PyInit_vorlen calls it; an embedding host (the C++
// tests) registers it as the built-in module "vorlen".
#pragma once

#include <Python.h>

namespace vln::python
{

    // A new reference to the module, or null with the Python error set (a failed
    // import leaves no module behind).
    PyObject *initModule();

}
