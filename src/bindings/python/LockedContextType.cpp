// The Python type "vorlen.LockedContext": registered at import; its section comes with the locked sections.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject LockedContextObjectType = makeStaticType("vorlen.LockedContext", "vorlen locked operation context", sizeof(PyObject), allocateOnly);

}
