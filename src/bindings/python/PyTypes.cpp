/*
 * Builds the module's static type objects from one shared template, gives them a common
 * constructor that only allocates, and lists the registered types in a fixed order. makeStaticType
 * returns the filled PyTypeObject by value, and each caller keeps it in its own static storage.
 * registeredTypes hands back pointers to those statics.
 */
#include "bindings/python/PyTypes.hpp"

namespace vln::python
{

    PyTypeObject makeStaticType(const char *name, const char *doc, Py_ssize_t basic_size, newfunc constructor)
    {
        // The interpreter's own header initialiser names only the header fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
        type.tp_name = name;
        type.tp_doc = doc;
        type.tp_basicsize = basic_size;
        // Zero item size makes every instance fixed-size, so tp_alloc is always asked for zero
        // extra items.
        type.tp_itemsize = 0;
        // With only the default flags, the type cannot be subclassed and is not tracked by the
        // cyclic collector.
        type.tp_flags = Py_TPFLAGS_DEFAULT;
        type.tp_alloc = PyType_GenericAlloc;
        type.tp_free = PyObject_Free;
        type.tp_new = constructor;
        return type;
    }

    PyObject *allocateOnly(PyTypeObject *type, PyObject *, PyObject *)
    {
        // Arguments are ignored. PyType_GenericAlloc zero-fills the instance, so a wrapper's live
        // flag reads zero and the instance stays blank.
        return type->tp_alloc(type, 0);
    }

    std::array<PyTypeObject *, 28> registeredTypes()
    {
        // Callers depend on this order, which must match the size in the return type.
        return {&ObjectIdType,        &ListObjectType,          &ListIteratorObjectType,  &IndexObjectType,
                &SetObjectType,       &SetIteratorObjectType,   &TupleObjectType,         &TupleIteratorObjectType,
                &DictObjectType,      &DictIteratorObjectType,  &TagsObjectType,          &SnapshotObjectType,
                &ObjectIterableType,  &ObjectIteratorType,      &JoinIterableType,        &JoinIteratorType,
                &ByteArrayObjectType, &EnumObjectType,          &EnumValueObjectType,     &EnumValueReprObjectType,
                &ClassFieldsObjectType, &FieldDefObjectType,    &ClassObjectType,         &TagSetType,
                &AtomicContextObjectType, &TagObjectType,       &LockedContextObjectType, &WeakProxyType};
    }

}
