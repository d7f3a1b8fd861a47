// The Python type "vorlen.DictIterator": registered at import; its iteration comes with the dict.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject DictIteratorObjectType = makeStaticType("vorlen.DictIterator", "vorlen dict iterator", sizeof(PyObject) + sizeof(std::shared_ptr<void>), allocateOnly);

}
