// The Python type "Set": registered at import; its persistent set comes with the collections.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject SetObjectType = makeStaticType("Set", "vorlen set collection object", sizeof(PyObject), allocateOnly);

}
