// The Python type "vorlen.Enum": registered at import; its enum comes with the enum types.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject EnumObjectType = makeStaticType("vorlen.Enum", "Enum object", sizeof(PyObject), allocateOnly);

}
