// The Python type "vorlen.DictIterator": walks a persistent dict in ascending
// hash order, handing out its keys, values or (key, value) tuples.
#include "bindings/python/HashCollectionTypes.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    namespace
    {
        // A null with no error pending ends Python's iteration; the end is tested on the read-only
        // core before modifyExt is taken to advance it.
        PyObject *dictIteratorNext(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                auto *wrapper = reinterpret_cast<DictIteratorObject *>(self);
                if (wrapper->ext()->isEnd()) {
                    return nullptr;
                }
                return wrapper->modifyExt()->next();
            });
        }

        PyTypeObject makeDictIteratorType()
        {
            // allocateOnly yields a blank iterator; dictIter and viewIter fill one through set().
            PyTypeObject type = makeStaticType("vorlen.DictIterator", "vorlen dict iterator",
                                               sizeof(DictIteratorObject), allocateOnly);
            type.tp_dealloc = wrapperDealloc<DictIteratorObject>;
            // iter returns the iterator itself, as the iterator protocol needs.
            type.tp_iter = hashIteratorSelf;
            type.tp_iternext = dictIteratorNext;
            return type;
        }
    }

    PyTypeObject DictIteratorObjectType = makeDictIteratorType();

}
