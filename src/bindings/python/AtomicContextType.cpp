// The Python type "vorlen.AtomicContext": registered at import; its section comes with the atomic sections.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject AtomicContextObjectType = makeStaticType("vorlen.AtomicContext", "vorlen atomic operation context", sizeof(PyObject), allocateOnly);

}
