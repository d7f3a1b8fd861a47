// The Python type "vorlen.SetObjectIterator": walks a persistent set in
// ascending hash order; after a change of the set it goes on from the first
// hash not below the one it had reached.
#include "bindings/python/HashCollectionTypes.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    namespace
    {
        PyObject *setIteratorNext(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                auto *wrapper = reinterpret_cast<SetIteratorObject *>(self);
                if (wrapper->ext()->isEnd()) {
                    return nullptr;
                }
                return wrapper->modifyExt()->next();
            });
        }

        PyTypeObject makeSetIteratorType()
        {
            PyTypeObject type = makeStaticType("vorlen.SetObjectIterator", "vorlen typed query object iterator",
                                               sizeof(SetIteratorObject), allocateOnly);
            type.tp_dealloc = wrapperDealloc<SetIteratorObject>;
            type.tp_iter = hashIteratorSelf;
            type.tp_iternext = setIteratorNext;
            return type;
        }
    }

    PyTypeObject SetIteratorObjectType = makeSetIteratorType();

}
