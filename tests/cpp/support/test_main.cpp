// Main of every C++ test executable: the core calls into Python from its lowest
// layer (the writer's file lock), so an embedded interpreter is started first and
// its lock released, as the host interpreter's would be while core code runs.
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    PyThreadState *main_thread = PyEval_SaveThread();
    int result = RUN_ALL_TESTS();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return result;
}
