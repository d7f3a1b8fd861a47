// The Python type "JoinIterable": iterating begins the join afresh; len counts
// its tuples by running through it; its truth value says whether it has any.
#include "bindings/python/JoinTypes.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    namespace
    {
        JoinIterableObject &wrapperOf(PyObject *self) { return *reinterpret_cast<JoinIterableObject *>(self); }

        PyObject *joinIter(PyObject *self)
        {
            return entry([&]() -> PyObject * { return JoinIterator_new(wrapperOf(self).ext()->iter()); });
        }

        Py_ssize_t joinLength(PyObject *self)
        {
            return entry([&]() -> Py_ssize_t {
                const auto &join = wrapperOf(self).ext();
                (void)join->getFixture();
                return Py_ssize_t(join->getSize());
            });
        }

        // In the frame like every other slot: a closed prefix raises, it never
        // ends the process.
        int joinBool(PyObject *self)
        {
            return entry([&]() -> int { return wrapperOf(self).ext()->isEmpty() ? 0 : 1; });
        }

        PyMappingMethods joinMapping = [] {
            PyMappingMethods methods{};
            methods.mp_length = joinLength;
            return methods;
        }();

        PyNumberMethods joinNumber = [] {
            PyNumberMethods methods{};
            methods.nb_bool = joinBool;
            return methods;
        }();

        PyTypeObject makeJoinIterableType()
        {
            PyTypeObject type =
                makeStaticType("JoinIterable", "vorlen join iterable", sizeof(JoinIterableObject), allocateOnly);
            type.tp_dealloc = wrapperDealloc<JoinIterableObject>;
            type.tp_iter = joinIter;
            type.tp_as_mapping = &joinMapping;
            type.tp_as_number = &joinNumber;
            return type;
        }
    }

    PyTypeObject JoinIterableType = makeJoinIterableType();

    PyObject *JoinIterable_new(std::shared_ptr<object_model::JoinIterable> join)
    {
        PyObject *self = JoinIterableType.tp_alloc(&JoinIterableType, 0);
        if (!self) {
            return nullptr;
        }
        wrapperOf(self).set(std::move(join));
        return self;
    }

}
