#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/python/PyToolkit.hpp"

namespace vln::python
{

    GILStateEnsure::GILStateEnsure()
        : m_state(static_cast<int>(PyGILState_Ensure()))
    {
    }

    GILStateEnsure::~GILStateEnsure()
    {
        PyGILState_Release(static_cast<PyGILState_STATE>(m_state));
    }

    std::unique_ptr<GILStateEnsure> PyToolkit::ensureGIL()
    {
        if (!isPythonInitialized()) {
            return nullptr;
        }
        return std::make_unique<GILStateEnsure>();
    }

    bool PyToolkit::isPythonInitialized()
    {
        return Py_IsInitialized() != 0;
    }

}
