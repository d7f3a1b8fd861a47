// The Python type "ObjectIterator": one pass over a query result.
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    namespace
    {
        ObjectIteratorObject &wrapperOf(PyObject *self) { return *reinterpret_cast<ObjectIteratorObject *>(self); }

        // An iterator is its own iterable, as the iterator protocol requires; the caller gets a
        // new reference.
        PyObject *iteratorIter(PyObject *self) { return Py_NewRef(self); }

        PyObject *iteratorNext(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                const auto &iterator = wrapperOf(self).ext();
                // next() hands over a new reference, which PyRef frees if building the tuple
                // fails.
                PyRef object(iterator->next());
                if (!object) {
                    // The end: no error set means StopIteration to the interpreter.
                    return nullptr;
                }
                // Without observers, each step yields the bare object.
                if (!iterator->hasObservers()) {
                    return object.release();
                }
                // A split result: the object, then the decoration of each observer.
                const auto &decorations = iterator->getDecorations();
                // For example, two observers give a 3-tuple (object, first decoration, second
                // decoration).
                PyRef result(PyTuple_New(Py_ssize_t(decorations.size() + 1)));
                if (!result) {
                    return nullptr;
                }
                PyTuple_SET_ITEM(result.get(), 0, object.release());
                for (std::size_t i = 0; i < decorations.size(); ++i) {
                    // A missing decoration shows as None, and each item gets its own reference
                    // because the tuple steals one.
                    PyObject *decoration = decorations[i] ? decorations[i] : Py_None;
                    PyTuple_SET_ITEM(result.get(), Py_ssize_t(i + 1), Py_NewRef(decoration));
                }
                return result.release();
            });
        }

        PyTypeObject makeObjectIteratorType()
        {
            PyTypeObject type = makeStaticType("ObjectIterator", "vorlen object iterator", sizeof(ObjectIteratorObject),
                                               allocateOnly);
            type.tp_dealloc = wrapperDealloc<ObjectIteratorObject>;
            type.tp_iter = iteratorIter;
            type.tp_iternext = iteratorNext;
            return type;
        }
    }

    PyTypeObject ObjectIteratorType = makeObjectIteratorType();

    bool ObjectIterator_Check(PyObject *object) { return object && Py_TYPE(object) == &ObjectIteratorType; }

    PyObject *ObjectIterator_new(std::shared_ptr<object_model::ObjectIterator> iterator)
    {
        // A failed allocation returns null with the error set by tp_alloc; otherwise the wrapper
        // shares ownership of the core iterator.
        PyObject *self = ObjectIteratorType.tp_alloc(&ObjectIteratorType, 0);
        if (!self) {
            return nullptr;
        }
        wrapperOf(self).set(std::move(iterator));
        return self;
    }

}
