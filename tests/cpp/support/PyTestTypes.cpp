#include "support/PyTestTypes.hpp"

#include "core/python/ModuleServices.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vln::test
{

    namespace
    {
        struct TestMemoObject
        {
            PyObject_HEAD
            std::atomic<std::int64_t> memo_refs;
        };

        PyTypeObject *memo_type = nullptr;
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
            Py_DECREF(type);
        }

        PyObject *testMemoNew(PyTypeObject *type, PyObject *, PyObject *)
        {
            PyObject *self = type->tp_alloc(type, 0);
            if (self) {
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

        PyType_Spec memo_spec = {
            "vorlen_test.TestMemo", static_cast<int>(sizeof(TestMemoObject)), 0, Py_TPFLAGS_DEFAULT, memo_slots,
        };
    }

    void installTestModuleServices()
    {
        memo_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&memo_spec));
        if (!memo_type) {
            PyErr_Print();
            std::fprintf(stderr, "cannot create the test memo type\n");
            std::abort();
        }
        python::ModuleServices services;
        services.incMemoRef = incTestMemoRef;
        services.decMemoRef = decTestMemoRef;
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
        return Py_TYPE(object)->tp_dealloc == testMemoDealloc;
    }

    std::int64_t memoRefs(PyObject *object)
    {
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

}
