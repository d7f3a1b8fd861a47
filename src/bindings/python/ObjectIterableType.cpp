// The Python type "ObjectIterable": registered at import; its query results come with the queries.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject ObjectIterableType = makeStaticType("ObjectIterable", "vorlen object iterable", sizeof(PyObject) + sizeof(std::shared_ptr<void>), allocateOnly);

}
