// The Python type "JoinIterator": one pass over a join, a tuple per step.
#include "bindings/python/JoinTypes.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    namespace
    {
        // Reinterprets the Python object as the shared wrapper; this holds only for objects
        // allocated as JoinIteratorType.
        JoinIteratorObject &wrapperOf(PyObject *self) { return *reinterpret_cast<JoinIteratorObject *>(self); }

        // Returns itself with a new reference, as the iterator protocol asks of an iterator's
        // __iter__.
        PyObject *iteratorIter(PyObject *self) { return Py_NewRef(self); }

        PyObject *iteratorNext(PyObject *self)
        {
            // No error set at the end: StopIteration to the interpreter.
            return entry([&]() -> PyObject * { return wrapperOf(self).ext()->next(); });
        }

        PyTypeObject makeJoinIteratorType()
        {
            PyTypeObject type =
                makeStaticType("JoinIterator", "vorlen join iterator", sizeof(JoinIteratorObject), allocateOnly);
            type.tp_dealloc = wrapperDealloc<JoinIteratorObject>;
            type.tp_iter = iteratorIter;
            type.tp_iternext = iteratorNext;
            return type;
        }
    }

    PyTypeObject JoinIteratorType = makeJoinIteratorType();

    // Allocates through tp_alloc and hands the join iterator to the wrapper; a failed allocation
    // returns null with the Python error already set.
    PyObject *JoinIterator_new(std::shared_ptr<object_model::JoinIterator> iterator)
    {
        PyObject *self = JoinIteratorType.tp_alloc(&JoinIteratorType, 0);
        if (!self) {
            return nullptr;
        }
        // The wrapper takes over the shared pointer, so the Python object keeps the core iterator
        // alive.
        wrapperOf(self).set(std::move(iterator));
        return self;
    }

}
