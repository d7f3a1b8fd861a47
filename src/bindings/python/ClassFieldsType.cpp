// The Python type "vorlen.ClassFields": registered at import; its field view comes with the class reflection.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject ClassFieldsObjectType = makeStaticType("vorlen.ClassFields", "ClassFields object", sizeof(PyObject), allocateOnly);

}
