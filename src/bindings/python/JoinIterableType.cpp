// The Python type "JoinIterable": registered at import; its joins come with the queries.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject JoinIterableType = makeStaticType("JoinIterable", "vorlen join iterable", sizeof(PyObject) + sizeof(std::shared_ptr<void>), allocateOnly);

}
