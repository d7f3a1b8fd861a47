// The Python type "TagSet": registered at import; its tag negation comes with the queries.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject TagSetType = makeStaticType("TagSet", nullptr, sizeof(PyObject), PyType_GenericNew);

}
