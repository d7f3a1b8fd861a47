// The Python type "vorlen.Class": registered at import; it has no constructor: Python cannot make one.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject ClassObjectType = makeStaticType("vorlen.Class", "vorlen memo class object", sizeof(PyObject) + sizeof(std::shared_ptr<void>), nullptr);

}
