// The static Python types of the module, in one place: the 28 registered in
// `vorlen.types` (in registration order, see registeredTypes) and the two that are
// not (MemoExpiredRef and the unregistered second Dict).
//
// Contract:
// - Every type is a statically allocated PyTypeObject, filled when the library is
//   loaded: not a base type, not tracked by the cyclic collector, tp_alloc
//   PyType_GenericAlloc, tp_free PyObject_Free.
// - Most types construct through allocateOnly (a blank instance, nothing behind
//   it); ObjectId, TagSet and WeakProxy through PyType_GenericNew; Class has no
//   constructor at all.
#pragma once

#include <Python.h>

#include <array>

namespace vln::python
{

    // A type with the module's common settings.
    PyTypeObject makeStaticType(const char *name, const char *doc, Py_ssize_t basic_size, newfunc constructor);

    // The common allocate-only tp_new: a blank instance of the type.
    PyObject *allocateOnly(PyTypeObject *type, PyObject *args, PyObject *kwargs);

    extern PyTypeObject ObjectIdType;
    extern PyTypeObject ListObjectType;
    extern PyTypeObject ListIteratorObjectType;
    extern PyTypeObject IndexObjectType;
    extern PyTypeObject SetObjectType;
    extern PyTypeObject SetIteratorObjectType;
    extern PyTypeObject TupleObjectType;
    extern PyTypeObject TupleIteratorObjectType;
    extern PyTypeObject DictObjectType;
    extern PyTypeObject DictIteratorObjectType;
    extern PyTypeObject TagsObjectType;
    extern PyTypeObject SnapshotObjectType;
    extern PyTypeObject ObjectIterableType;
    extern PyTypeObject ObjectIteratorType;
    extern PyTypeObject JoinIterableType;
    extern PyTypeObject JoinIteratorType;
    extern PyTypeObject ByteArrayObjectType;
    extern PyTypeObject EnumObjectType;
    extern PyTypeObject EnumValueObjectType;
    extern PyTypeObject EnumValueReprObjectType;
    extern PyTypeObject ClassFieldsObjectType;
    extern PyTypeObject FieldDefObjectType;
    extern PyTypeObject ClassObjectType;
    extern PyTypeObject TagSetType;
    extern PyTypeObject AtomicContextObjectType;
    extern PyTypeObject TagObjectType;
    extern PyTypeObject LockedContextObjectType;
    extern PyTypeObject WeakProxyType;

    // Not registered in `vorlen.types`.
    extern PyTypeObject MemoExpiredRefType;
    extern PyTypeObject UnregisteredDictObjectType;

    // The 28 registered types in their order of registration.
    std::array<PyTypeObject *, 28> registeredTypes();

}
