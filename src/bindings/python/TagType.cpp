// The Python type "vorlen.Tag": registered at import; its tag comes with the tags.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject TagObjectType = makeStaticType("vorlen.Tag", nullptr, sizeof(PyObject), allocateOnly);

}
