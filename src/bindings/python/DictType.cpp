// The two Python types named "Dict": the registered one (the persistent dict's
// face) and a second, unregistered one that the type manager does not accept as a
// dict. Their behaviour comes with the collections.
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    PyTypeObject DictObjectType = makeStaticType("Dict", "vorlen dict collection object", sizeof(PyObject), allocateOnly);
    PyTypeObject UnregisteredDictObjectType =
        makeStaticType("Dict", "vorlen dict collection object", sizeof(PyObject), allocateOnly);

}
