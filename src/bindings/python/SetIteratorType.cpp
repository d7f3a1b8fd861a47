// The Python type "vorlen.SetObjectIterator": registered at import; its iteration comes with the set.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject SetIteratorObjectType = makeStaticType("vorlen.SetObjectIterator", "vorlen typed query object iterator", sizeof(PyObject) + sizeof(std::shared_ptr<void>), allocateOnly);

}
