// The shared object's entry point; everything else lives in the bindings library.
#include "bindings/python/Module.hpp"

PyMODINIT_FUNC PyInit_vorlen(void) { return vln::python::initModule(); }
