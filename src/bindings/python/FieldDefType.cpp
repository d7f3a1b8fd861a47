// The Python type "vorlen.FieldDef": one stored field of a memo class.
#include "bindings/python/ClassReflection.hpp"

#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    namespace
    {
        // The wrapper owns the heap FieldDef made by FieldDef_new. It is deleted, and the pointer
        // cleared, before the object memory is freed.
        void fieldDefDealloc(PyObject *self)
        {
            auto *field = reinterpret_cast<FieldDefObject *>(self);
            delete field->m_def;
            field->m_def = nullptr;
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeFieldDefType()
        {
            PyTypeObject type = makeStaticType("vorlen.FieldDef", "FieldDef object", sizeof(FieldDefObject), allocateOnly);
            type.tp_dealloc = fieldDefDealloc;
            return type;
        }
    }

    PyTypeObject FieldDefObjectType = makeFieldDefType();

    // The definition is moved into a heap copy owned by the new object. On allocation failure null
    // is returned and the definition is discarded.
    PyObject *FieldDef_new(object_model::FieldDef def)
    {
        PyObject *self = FieldDefObjectType.tp_alloc(&FieldDefObjectType, 0);
        if (!self) {
            return nullptr;
        }
        reinterpret_cast<FieldDefObject *>(self)->m_def = new object_model::FieldDef(std::move(def));
        return self;
    }

}
