// The Python type "vorlen.EnumValue": registered at import; its value comes with the enum types.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject EnumValueObjectType = makeStaticType("vorlen.EnumValue", "Enum value object", sizeof(PyObject), allocateOnly);

}
