// The Python type "vorlen.Tags": registered at import; its tag operations come with the tags.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject TagsObjectType = makeStaticType("vorlen.Tags", "vorlen tag manager object", sizeof(PyObject), allocateOnly);

}
