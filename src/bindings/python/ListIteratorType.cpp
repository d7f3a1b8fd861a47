// The Python type "vorlen.ListIterator": registered at import; its iteration comes with the list.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject ListIteratorObjectType = makeStaticType("vorlen.ListIterator", "vorlen list iterator", sizeof(PyObject) + sizeof(std::shared_ptr<void>), allocateOnly);

}
