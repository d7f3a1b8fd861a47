// Main of every C++ test executable: the core calls into Python from its lowest
// layer (the writer's file lock), so an embedded interpreter is started first and
// its lock released, as the host interpreter's would be while core code runs. The
// module-services table is filled with the small test types of PyTestTypes. The
// extension module is a built-in of this interpreter, so `import vorlen` works in
// every test (importing it replaces only the table's workspace entry).
#include <Python.h>
#include <gtest/gtest.h>

#include "bindings/python/Module.hpp"
#include "support/PyTestTypes.hpp"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (PyImport_AppendInittab("vorlen", &vln::python::initModule) < 0) {
        return 2;
    }
    Py_InitializeEx(0);
    vln::test::installTestModuleServices();
    PyThreadState *main_thread = PyEval_SaveThread();
    int result = RUN_ALL_TESTS();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return result;
}
