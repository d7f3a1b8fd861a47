// The Python type "vorlen.Class": a stored memo class. It has no constructor:
// Python cannot make one.
#include "bindings/python/ClassReflection.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/value/ObjectId.hpp"
#include "workspace/Fixture.hpp"

namespace vln::python
{

    namespace
    {
        // Shared guard of every method below: it throws InternalException when the object was made
        // from an empty reference, or when deallocation has already released its reference.
        object_model::Class &classOf(PyObject *self)
        {
            auto *object = reinterpret_cast<ClassObject *>(self);
            if (!object->m_class || !*object->m_class) {
                THROWF(InternalException) << "Instance of type: vln::object_model::Class is no longer accessible";
            }
            // Every method reads the class in its prefix: a closed one is refused first.
            (*object->m_class)->getFixture();
            return **object->m_class;
        }

        // The memo type bound to the class (new reference), or null.
        PyTypeObject *boundType(object_model::Class &cls)
        {
            // The class's prefix; without one the call ends with InternalException before the
            // class factory is consulted.
            swine_ptr<Fixture> fixture = cls.getFixture();
            if (!fixture) {
                THROWF(InternalException) << "Object instance inaccessible";
            }
            auto &factory = fixture->getResources().select<object_model::ClassFactory>();
            // getLangType is asked only after hasLangType confirms a binding, so an unbound class
            // gives null instead of a lookup; the caller owns any reference returned.
            return factory.hasLangType(cls) ? factory.getLangType(cls) : nullptr;
        }

        PyObject *classType(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                object_model::Class &cls = classOf(self);
                // The new reference from boundType becomes the method's result as is, so it is not
                // released here.
                if (PyTypeObject *type = boundType(cls)) {
                    return reinterpret_cast<PyObject *>(type);
                }
                // A class with no bound memo type raises ClassNotFoundException carrying the class
                // name.
                THROWF(ClassNotFoundException) << "Class not found: " << cls.getName();
                return nullptr;
            });
        }

        PyObject *classTypeExists(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                PyTypeObject *type = boundType(classOf(self));
                // Only presence matters here, so the reference is dropped at once; Py_XDECREF also
                // accepts the null of an unbound class.
                Py_XDECREF(type);
                return Py_NewRef(type ? Py_True : Py_False);
            });
        }

        PyObject *classAttributes(PyObject *self, PyObject *)
        {
            return entry([&] { return getClassAttributes(classOf(self)); });
        }

        PyObject *classTypeInfo(PyObject *self, PyObject *)
        {
            return entry([&] { return getClassTypeInfo(classOf(self)); });
        }

        // is_known_type and type_exists share one implementation and always answer alike.
        PyMethodDef class_methods[] = {
            {"is_known_type", classTypeExists, METH_NOARGS, "Check if the corresponding Python type exists"},
            {"type", classType, METH_NOARGS, "Retrieve associated Python type"},
            {"type_exists", classTypeExists, METH_NOARGS,
             "Check if the associated Python type exists without raising an exception"},
            {"get_attributes", classAttributes, METH_NOARGS, "Get memo class attributes"},
            {"type_info", classTypeInfo, METH_NOARGS, "Get memo class type information"},
            {nullptr, nullptr, 0, nullptr},
        };

        // The shared pointer is deleted under the API lock, and only while the interpreter is
        // still initialized; otherwise just the Python memory is freed.
        void classDealloc(PyObject *self)
        {
            auto *object = reinterpret_cast<ClassObject *>(self);
            if (Py_IsInitialized()) {
                auto api = PyToolkit::lockApi();
                delete object->m_class;
                object->m_class = nullptr;
            }
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeClassType()
        {
            PyTypeObject type = makeStaticType("vorlen.Class", "vorlen memo class object", sizeof(ClassObject), nullptr);
            type.tp_methods = class_methods;
            type.tp_dealloc = classDealloc;
            return type;
        }

        // Turns the (prefix UUID, address, storage class) triple into the base32 text of an object
        // id, as a new Python string.
        PyObject *idText(std::uint64_t uuid, std::uint64_t unique_address, StorageClass storage_class)
        {
            const std::string text = object_model::ObjectId{uuid, unique_address, storage_class}.toBase32();
            return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
        }
    }

    PyTypeObject ClassObjectType = makeClassType();

    // The reference is moved into a heap-held shared pointer that the object owns; an empty one
    // still yields an object, which classOf then refuses.
    PyObject *ClassObject_new(std::shared_ptr<object_model::Class> cls)
    {
        PyObject *self = ClassObjectType.tp_alloc(&ClassObjectType, 0);
        if (!self) {
            return nullptr;
        }
        reinterpret_cast<ClassObject *>(self)->m_class = new std::shared_ptr<object_model::Class>(std::move(cls));
        return self;
    }

    PyObject *getClassAttributes(object_model::Class &cls)
    {
        // The class record lives in its prefix: a closed one is refused, not read.
        cls.getFixture();
        // auto drops any reference, so the list below is built from this copy of the members.
        const auto members = cls.getMembers();
        PyRef list(PyList_New(0));
        if (!list) {
            return nullptr;
        }
        // Each member becomes (name, 1) when its id's m_first.first is non-zero, else (name, 0);
        // e.g. an id whose m_first.first is 3 gives (name, 1).
        for (const auto &[name, id] : members) {
            PyRef item(Py_BuildValue("(si)", name.c_str(), id.m_first.first != 0 ? 1 : 0));
            if (!item || PyList_Append(list.get(), item.get()) < 0) {
                // On failure the PyRef destructors release the item and the partial list, and the
                // Python error stays pending.
                return nullptr;
            }
        }
        return list.release();
    }

    PyObject *getClassTypeInfo(object_model::Class &cls)
    {
        // The class record lives in its prefix: a closed one is refused, not read.
        cls.getFixture();
        const std::string name = cls.getName();
        // A class without a module name reports an empty string.
        const std::string module = cls.tryGetModuleName().value_or("");
        const std::uint64_t uuid = cls.getFixture()->getUUID();
        // The address is shifted above 14 low bits that are all set: address 5 gives (5 << 14) |
        // 0x3FFF = 81920 + 16383 = 98303.
        PyRef id(idText(uuid, (std::uint64_t(cls.getAddress()) << 14) | 0x3FFF, StorageClass::VLN_CLASS));
        if (!id) {
            return nullptr;
        }
        // A non-singleton gives (name, module, id); a singleton adds True and the instance id
        // text, or None when isExistingSingleton is false.
        if (!cls.isSingleton()) {
            return Py_BuildValue("(ssO)", name.c_str(), module.c_str(), id.get());
        }
        PyRef instance;
        if (cls.isExistingSingleton()) {
            const std::string text = cls.getSingletonObjectId().toBase32();
            instance = PyRef(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
            if (!instance) {
                return nullptr;
            }
        } else {
            // Borrowing None is enough: the "O" format of Py_BuildValue takes its own reference.
            instance = PyRef::borrow(Py_None);
        }
        return Py_BuildValue("(ssOOO)", name.c_str(), module.c_str(), id.get(), Py_True, instance.get());
    }

}
