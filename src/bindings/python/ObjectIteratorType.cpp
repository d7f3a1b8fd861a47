// The Python type "ObjectIterator": registered at import; its iteration comes with the queries.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject ObjectIteratorType = makeStaticType("ObjectIterator", "vorlen object iterator", sizeof(PyObject) + sizeof(std::shared_ptr<void>), allocateOnly);

}
