// The Python type "vorlen.AtomicContext": one open atomic section, made by
// begin_atomic. close approves it (nothing once it completed), cancel drops what
// it changed; deallocating an open one cancels it.
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/SectionFunctions.hpp"
#include "workspace/AtomicContext.hpp"

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>

namespace vln::python
{

    namespace
    {
        using AtomicContextObject = PyWrapper<AtomicContext>;

        // Casting is valid because every object of this type is allocated with the size of
        // AtomicContextObject, which the type declares in makeType.
        AtomicContextObject &wrapperOf(PyObject *self) { return *reinterpret_cast<AtomicContextObject *>(self); }

        // Whatever way the section ended, its owner stops being inside one.
        struct ForgetOwnerWhenDone
        {
            AtomicContextObject &wrapper;
            // The destructor runs when the surrounding lambda returns or throws. If approve or
            // cancel throws and leaves the context open, the owner stays registered.
            ~ForgetOwnerWhenDone()
            {
                if (wrapper.isLive() && !wrapper.ext().isOpen()) {
                    clearAtomicSectionOwner(wrapper.ext().getOwnerThread());
                }
            }
        };

        PyObject *atomicClose(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                auto &wrapper = wrapperOf(self);
                // This is declared before the context is touched, so its destructor runs after
                // approve or cancel and sees the state they left.
                ForgetOwnerWhenDone forget{wrapper};
                AtomicContext &context = wrapper.modifyExt();
                // Completed already: nothing to approve.
                if (context.isOpen()) {
                    // Calling close a second time skips approve and just returns None.
                    context.approve();
                }
                Py_RETURN_NONE;
            });
        }

        PyObject *atomicCancel(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                auto &wrapper = wrapperOf(self);
                ForgetOwnerWhenDone forget{wrapper};
                wrapper.modifyExt().cancel();
                Py_RETURN_NONE;
            });
        }

        void atomicDealloc(PyObject *self)
        {
            auto &wrapper = wrapperOf(self);
            if (wrapper.isLive()) {
                // The lock from lockApi is held while the context is destroyed and its owner is
                // cleared.
                auto api = PyToolkit::lockApi();
                // The owner thread is read first because after destroy the context no longer
                // exists.
                const std::thread::id owner = wrapper.ext().getOwnerThread();
                // An open section is cancelled by the context's destructor.
                wrapper.destroy();
                clearAtomicSectionOwner(owner);
            }
            // The object's memory is freed whether or not a context was ever built in it.
            Py_TYPE(self)->tp_free(self);
        }

        PyMethodDef methods[] = {
            {"close", atomicClose, METH_NOARGS, "Close/commit atomic operation"},
            {"cancel", atomicCancel, METH_NOARGS, "Cancel/rollback atomic operation"},
            {nullptr, nullptr, 0, nullptr},
        };

        PyTypeObject makeType()
        {
            PyTypeObject type = makeStaticType("vorlen.AtomicContext", "vorlen atomic operation context",
                                               sizeof(AtomicContextObject), allocateOnly);
            type.tp_methods = methods;
            type.tp_dealloc = atomicDealloc;
            return type;
        }
    }

    PyTypeObject AtomicContextObjectType = makeType();

    PyObject *AtomicContext_new(std::shared_ptr<Workspace> workspace, std::unique_lock<std::mutex> lock)
    {
        // tp_alloc returns null with a Python error set, and that null is passed straight back.
        PyObject *self = AtomicContextObjectType.tp_alloc(&AtomicContextObjectType, 0);
        if (!self) {
            return nullptr;
        }
        try {
            // The workspace and the lock are moved into the context, so the lock stays held for as
            // long as the context lives.
            AtomicContext &context = wrapperOf(self).makeNew(std::move(workspace), std::move(lock));
            // The owner is registered only after the context has been built. If makeNew throws,
            // the raw object is freed and the exception goes on to the caller.
            setAtomicSectionOwner(context.getOwnerThread());
        } catch (...) {
            Py_TYPE(self)->tp_free(self);
            throw;
        }
        return self;
    }

}
