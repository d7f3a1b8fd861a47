// The Python type "vorlen.TupleIterator": registered at import; its iteration comes with the tuple.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject TupleIteratorObjectType = makeStaticType("vorlen.TupleIterator", "vorlen tuple iterator", sizeof(PyObject) + sizeof(std::shared_ptr<void>), allocateOnly);

}
