// The Python type "vorlen.EnumValueRepr": registered at import; its value comes with the enum types.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject EnumValueReprObjectType = makeStaticType("vorlen.EnumValueRepr", "Enum value object", sizeof(PyObject), allocateOnly);

}
