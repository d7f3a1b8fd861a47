// The Python type "Tuple": registered at import; its persistent tuple comes with the collections.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject TupleObjectType = makeStaticType("Tuple", "vorlen tuple", sizeof(PyObject), allocateOnly);

}
