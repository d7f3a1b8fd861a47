#include "support/PyTestTypes.hpp"

#include "core/python/ModuleServices.hpp"
#include "object_model/enum/EnumValue.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace vln::test
{

    namespace
    {
        // Layout of an instance: the standard object header followed by the counter; memo_spec
        // sizes instances from this struct.
        struct TestMemoObject
        {
            PyObject_HEAD
            std::atomic<std::int64_t> memo_refs;
        };

        PyTypeObject *memo_type = nullptr;
        // Counts deallocations that happened while memo_refs was nonzero, so tests can detect
        // memos freed while still referenced.
        std::atomic<std::int64_t> freed_with_memo_refs{0};
        std::atomic<std::int64_t> freed{0};

        void testMemoDealloc(PyObject *self)
        {
            auto *memo = reinterpret_cast<TestMemoObject *>(self);
            if (memo->memo_refs.load() != 0) {
                ++freed_with_memo_refs;
            }
            ++freed;
            PyTypeObject *type = Py_TYPE(self);
            type->tp_free(self);
            // A heap-type instance holds a reference to its type, so the type is released only
            // after the memory is freed.
            Py_DECREF(type);
        }

        PyObject *testMemoNew(PyTypeObject *type, PyObject *, PyObject *)
        {
            PyObject *self = type->tp_alloc(type, 0);
            if (self) {
                // tp_alloc returns raw memory, so the atomic is constructed in place and the count
                // starts at zero.
                new (&reinterpret_cast<TestMemoObject *>(self)->memo_refs) std::atomic<std::int64_t>(0);
            }
            return self;
        }

        // A memo instance is recognised by its deallocator, as the module does.
        void incTestMemoRef(PyObject *object)
        {
            if (isMemo(object)) {
                ++reinterpret_cast<TestMemoObject *>(object)->memo_refs;
            }
        }

        void decTestMemoRef(PyObject *object)
        {
            if (isMemo(object)) {
                --reinterpret_cast<TestMemoObject *>(object)->memo_refs;
            }
        }

        PyType_Slot memo_slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(testMemoDealloc)},
            {Py_tp_new, reinterpret_cast<void *>(testMemoNew)},
            {0, nullptr},
        };

        std::map<PyTypeObject *, python::MemoTypeInfo> &memoTypes()
        {
            static std::map<PyTypeObject *, python::MemoTypeInfo> types;
            return types;
        }

        bool isTestMemoBaseType(PyTypeObject *type) { return type == memo_type; }

        // True for the base type itself and for every subclass newMemoType has registered and
        // clearMemoTypes has not yet dropped.
        bool isTestMemoType(PyTypeObject *type) { return type == memo_type || memoTypes().count(type) != 0; }

        bool getTestMemoTypeInfo(PyTypeObject *type, python::MemoTypeInfo &info)
        {
            auto it = memoTypes().find(type);
            if (it == memoTypes().end()) {
                return false;
            }
            info = it->second;
            return true;
        }

        std::optional<std::string> moduleOf(PyTypeObject *type)
        {
            // A failed lookup has its error cleared and yields nullopt, and a non-string
            // __module__ also yields nullopt.
            PyObject *module = PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__module__");
            if (!module) {
                PyErr_Clear();
                return std::nullopt;
            }
            std::optional<std::string> result;
            if (PyUnicode_Check(module)) {
                result = PyUnicode_AsUTF8(module);
            }
            Py_DECREF(module);
            return result;
        }

        // The registered type whose type id, or "cls:" key, is `key`.
        PyTypeObject *findTestMemoType(const char *key)
        {
            for (const auto &[type, info] : memoTypes()) {
                if (info.type_id && *info.type_id == key) {
                    return type;
                }
                // For example, a type named Point with module "app" gives "cls:Point.pkg:app", and
                // one without a module gives "cls:Point".
                std::string cls_key = std::string("cls:") + type->tp_name;
                if (auto module = moduleOf(type)) {
                    cls_key += ".pkg:" + *module;
                }
                if (cls_key == key) {
                    return type;
                }
            }
            return nullptr;
        }

        // A new 1-tuple holding the value text: a distinct object on every call.
        PyObject *makeTestEnumValue(const object_model::EnumValue &value)
        {
            // "s#" takes an explicit length, so embedded zero bytes in the value are kept.
            return Py_BuildValue("(s#)", value.m_value.data(), Py_ssize_t(value.m_value.size()));
        }

        // Py_TPFLAGS_BASETYPE is what lets newMemoType derive subclasses from this type.
        PyType_Spec memo_spec = {
            "vorlen_test.TestMemo", static_cast<int>(sizeof(TestMemoObject)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, memo_slots,
        };
    }

    void installTestModuleServices()
    {
        memo_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&memo_spec));
        if (!memo_type) {
            // Without the type no test can run, so the Python error is printed and the process
            // stops.
            PyErr_Print();
            std::fprintf(stderr, "cannot create the test memo type\n");
            std::abort();
        }
        python::ModuleServices services;
        services.incMemoRef = incTestMemoRef;
        services.decMemoRef = decTestMemoRef;
        services.isMemoBaseType = isTestMemoBaseType;
        services.isMemoType = isTestMemoType;
        services.getMemoTypeInfo = getTestMemoTypeInfo;
        services.findMemoType = findTestMemoType;
        services.makeEnumValue = makeTestEnumValue;
        python::installModuleServices(services);
    }

    PyObject *newMemo()
    {
        return PyObject_CallNoArgs(reinterpret_cast<PyObject *>(memo_type));
    }

    PyObject *newPlain()
    {
        return PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    }

    bool isMemo(PyObject *object)
    {
        // Compares the deallocator pointer rather than the type object, the way the comment on
        // incTestMemoRef describes.
        return Py_TYPE(object)->tp_dealloc == testMemoDealloc;
    }

    std::int64_t memoRefs(PyObject *object)
    {
        // No type check: the caller must pass a TestMemo instance.
        return reinterpret_cast<TestMemoObject *>(object)->memo_refs.load();
    }

    std::int64_t memosFreedWithMemoRefs()
    {
        return freed_with_memo_refs.load();
    }

    std::int64_t memosFreed()
    {
        return freed.load();
    }

    PyTypeObject *newMemoType(const MemoTypeSpec &spec)
    {
        // A null base in the spec means a direct subclass of TestMemo.
        PyObject *base = reinterpret_cast<PyObject *>(spec.base ? spec.base : memo_type);
        PyObject *dict = PyDict_New();
        if (spec.module) {
            PyObject *module = PyUnicode_FromString(spec.module->c_str());
            PyDict_SetItemString(dict, "__module__", module);
            Py_DECREF(module);
        }
        // "s(O)O" passes the name, a one-element bases tuple and the class dict, the same call as
        // type(name, (base,), dict).
        PyObject *type = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O)O",
                                               spec.name.c_str(), base, dict);
        Py_DECREF(dict);
        if (!type) {
            PyErr_Print();
            std::abort();
        }
        if (!spec.module) {
            // type() fills __module__ from the caller's globals; a type without one has none.
            PyObject_DelAttrString(type, "__module__");
            PyErr_Clear();
        }
        python::MemoTypeInfo info;
        info.type_id = spec.type_id;
        info.prefix_name = spec.prefix_name;
        info.init_vars = spec.init_vars;
        info.flags = spec.flags;
        info.singleton = spec.singleton;
        info.base = spec.base;
        // The registry keeps its own reference besides the one returned, so the caller may drop
        // theirs; clearMemoTypes releases it.
        Py_INCREF(type);
        memoTypes()[reinterpret_cast<PyTypeObject *>(type)] = info;
        return reinterpret_cast<PyTypeObject *>(type);
    }

    void clearMemoTypes()
    {
        // The map is taken out and emptied before any Py_DECREF, so while types may be destroyed
        // the registry is already empty and is not being iterated.
        auto types = std::move(memoTypes());
        memoTypes().clear();
        for (auto &[type, info] : types) {
            Py_DECREF(type);
        }
    }

    PyTypeObject *memoBaseType() { return memo_type; }

}
