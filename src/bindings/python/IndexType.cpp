// The Python type "Index": registered at import; its ordered index comes with the range queries.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject IndexObjectType = makeStaticType("Index", "vorlen indexing object", sizeof(PyObject), allocateOnly);

}
