// The Python type "vorlen.ObjectId": registered at import; its ids and tp_init come with the uuid functions.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject ObjectIdType = makeStaticType("vorlen.ObjectId", "Type representing generic object ID in vorlen.", sizeof(PyObject) + 2 * sizeof(std::uint64_t), PyType_GenericNew);

}
