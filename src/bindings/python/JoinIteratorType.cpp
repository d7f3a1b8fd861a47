// The Python type "JoinIterator": registered at import; its iteration comes with the joins.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject JoinIteratorType = makeStaticType("JoinIterator", "vorlen join iterator", sizeof(PyObject) + sizeof(std::shared_ptr<void>), allocateOnly);

}
