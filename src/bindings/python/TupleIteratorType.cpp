// The Python type "vorlen.TupleIterator": walks a persistent tuple's items in
// order (a tuple never changes, so there is nothing to re-seek).
#include "bindings/python/CollectionTypes.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    namespace
    {
        PyObject *tupleIteratorNext(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                auto *wrapper = reinterpret_cast<TupleIteratorObject *>(self);
                // Returning null with no error set tells the interpreter that iteration is over,
                // and the caller sees StopIteration.
                if (wrapper->ext()->atEnd()) {
                    return nullptr;
                }
                // The end test reads through ext(). Advancing needs modifyExt(), and next() gives
                // the item.
                return wrapper->modifyExt()->next();
            });
        }

        PyTypeObject makeTupleIteratorType()
        {
            PyTypeObject type = makeStaticType("vorlen.TupleIterator", "vorlen tuple iterator",
                                               sizeof(TupleIteratorObject), allocateOnly);
            type.tp_dealloc = iteratorDealloc<TupleIteratorObject>;
            // The iterator returns itself from iter(), so it can be used directly in a for loop.
            type.tp_iter = iteratorSelf;
            type.tp_iternext = tupleIteratorNext;
            return type;
        }
    }

    PyTypeObject TupleIteratorObjectType = makeTupleIteratorType();

}
