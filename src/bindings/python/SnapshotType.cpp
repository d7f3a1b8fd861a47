// The Python type "Snapshot": registered at import; its views come with the snapshots.
#include "bindings/python/PyTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    PyTypeObject SnapshotObjectType = makeStaticType("Snapshot", "vorlen state snapshot object", sizeof(PyObject) + sizeof(std::shared_ptr<void>), allocateOnly);

}
