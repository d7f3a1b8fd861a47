// The Python type "vorlen.LockedContext": one open locked section, made by
// begin_locked. close reports the prefixes modified meanwhile into the mutation
// log; get_mutation_log gives them as (prefix name, state number) pairs.
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/SectionFunctions.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    namespace
    {
        using LockedContextObject = PyWrapper<LockedContext>;

        // Reinterprets the Python object as the wrapper; valid only for objects of
        // LockedContextObjectType.
        LockedContextObject &wrapperOf(PyObject *self) { return *reinterpret_cast<LockedContextObject *>(self); }

        PyObject *lockedClose(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                // close is reached only through modifyExt, the wrapper's mutable access; the const
                // access suffices for reading the log.
                wrapperOf(self).modifyExt().close();
                Py_RETURN_NONE;
            });
        }

        PyObject *lockedMutationLog(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                const auto &log = wrapperOf(self).ext().getMutationLog();
                PyRef result(PyList_New(static_cast<Py_ssize_t>(log.size())));
                if (!result) {
                    return nullptr;
                }
                Py_ssize_t i = 0;
                for (const auto &[name, state] : log) {
                    // "(sK)" builds a tuple of the name as str and the state as an unsigned long
                    // long; if building fails, result releases the partly filled list.
                    PyObject *item = Py_BuildValue("(sK)", name.c_str(), static_cast<unsigned long long>(state));
                    if (!item) {
                        return nullptr;
                    }
                    PyList_SET_ITEM(result.get(), i++, item);
                }
                return result.release();
            });
        }

        PyMethodDef methods[] = {
            {"close", lockedClose, METH_NOARGS, "Close/exit the locked context"},
            {"get_mutation_log", lockedMutationLog, METH_NOARGS, "Retrieve state numbers of all modified prefixes"},
            {nullptr, nullptr, 0, nullptr},
        };

        PyTypeObject makeType()
        {
            PyTypeObject type = makeStaticType("vorlen.LockedContext", "vorlen locked operation context",
                                               sizeof(LockedContextObject), allocateOnly);
            type.tp_methods = methods;
            type.tp_dealloc = wrapperDealloc<LockedContextObject>;
            return type;
        }
    }

    PyTypeObject LockedContextObjectType = makeType();

    PyObject *LockedContext_new(std::shared_ptr<Workspace> workspace, std::shared_ptr<LockedSectionHold> hold)
    {
        PyObject *self = LockedContextObjectType.tp_alloc(&LockedContextObjectType, 0);
        if (!self) {
            return nullptr;
        }
        try {
            // makeNew builds the context inside the allocated object. If it throws, the raw memory
            // goes back through tp_free rather than tp_dealloc, since no context exists to
            // destroy, and the exception continues to the caller.
            wrapperOf(self).makeNew(std::move(workspace), std::move(hold));
        } catch (...) {
            Py_TYPE(self)->tp_free(self);
            throw;
        }
        return self;
    }

}
