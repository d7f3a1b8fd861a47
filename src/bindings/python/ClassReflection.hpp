// The Python faces of stored classes: vorlen.ClassFields (a memo type's
// `__fields__`), vorlen.FieldDef (one stored field) and vorlen.Class (a stored
// class, with its bound type, attributes and identity).
#pragma once

#include <Python.h>

#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFields.hpp"

#include <memory>

namespace vln::python
{

    struct ClassFieldsObject
    {
        PyObject_HEAD
        // Owning reference to the memo type.
        PyTypeObject *m_type;
        // The type's class, resolved on first use (null until then).
        std::shared_ptr<object_model::Class> *m_class;
    };

    struct FieldDefObject
    {
        PyObject_HEAD
        object_model::FieldDef *m_def;
    };

    struct ClassObject
    {
        PyObject_HEAD
        std::shared_ptr<object_model::Class> *m_class;
    };

    // InputException "Expected Memo type object" for anything but a memo type.
    PyObject *ClassFields_new(PyTypeObject *memo_type);
    PyObject *FieldDef_new(object_model::FieldDef def);
    // An empty reference gives an object whose every method fails as expired.
    PyObject *ClassObject_new(std::shared_ptr<object_model::Class> cls);

    // The list of (name, 1 or 0) of `get_attributes`, and the tuple of `type_info`.
    PyObject *getClassAttributes(object_model::Class &cls);
    PyObject *getClassTypeInfo(object_model::Class &cls);

}
