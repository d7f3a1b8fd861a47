// The Python type "List": registered at import; its persistent list comes with the collections.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject ListObjectType = makeStaticType("List", "vorlen indexed collection object", sizeof(PyObject), allocateOnly);

}
