// The Python type "ByteArray": registered at import; its persistent byte array comes with the collections.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject ByteArrayObjectType = makeStaticType("ByteArray", "vorlen bytearray", sizeof(PyObject), allocateOnly);

}
