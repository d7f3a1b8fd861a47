// Callables as stored values: a Python function, or a class that is not a memo
// type, is stored as the text "<module>.<qualified name>" and read back from it.
//
// Contract:
// - getFullyQualifiedName refuses what could not be found again by that text:
//   bound methods, built-in C functions, lambdas and nested functions
//   (InputException with the texts in the implementation).
// - getFunctionFromFullyQualifiedName never imports anything: reading a data
//   file must not run code named by it. The module must already be in
//   sys.modules, and the object reached must be a function or class whose own
//   module and qualified name give the stored text back; otherwise
//   InputException "Failed to unload CALLABLE: " + text + " is not an imported
//   function or class". Malformed texts fail with their own messages.
// - Both need the interpreter lock and leave no Python error pending.
#pragma once

#include <cstddef>
#include <string>

typedef struct _object PyObject;

namespace vln::python
{

    std::string getFullyQualifiedName(PyObject *callable);
    // A new reference to the callable named by the text.
    PyObject *getFunctionFromFullyQualifiedName(const char *text, std::size_t length);

}
