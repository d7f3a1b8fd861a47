// The Python type "vorlen.ListIterator": walks a persistent list by position.
// The end is the list's live count, so items appended meanwhile are visited;
// after a change of the list the iterator re-seeks by the number of items it
// has returned.
#include "bindings/python/CollectionTypes.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    PyObject *iteratorSelf(PyObject *object) { return Py_NewRef(object); }

    std::vector<PyRef> drainIterator(PyObject *iterator)
    {
        std::vector<PyRef> items;
        while (PyRef item{PyIter_Next(iterator)}) {
            items.push_back(std::move(item));
        }
        return items;
    }

    namespace
    {
        PyObject *listIteratorNext(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                auto *wrapper = reinterpret_cast<ListIteratorObject *>(self);
                const std::shared_ptr<object_model::ListIterator> &iterator = wrapper->ext();
                if (iterator->atEnd()) {
                    return nullptr;
                }
                return wrapper->modifyExt()->next();
            });
        }

        PyTypeObject makeListIteratorType()
        {
            PyTypeObject type = makeStaticType("vorlen.ListIterator", "vorlen list iterator",
                                               sizeof(ListIteratorObject), allocateOnly);
            type.tp_dealloc = iteratorDealloc<ListIteratorObject>;
            type.tp_iter = iteratorSelf;
            type.tp_iternext = listIteratorNext;
            return type;
        }
    }

    PyTypeObject ListIteratorObjectType = makeListIteratorType();

}
