// The Python type "vorlen.FieldDef": registered at import; its field comes with the class reflection.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject FieldDefObjectType = makeStaticType("vorlen.FieldDef", "FieldDef object", sizeof(PyObject), allocateOnly);

}
