// Callables as stored values: which functions and classes get a storable name,
// and which stored names are resolved back (never by importing anything).
#include <Python.h>

#include "core/python/QualifiedName.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/PyEval.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vln::python
{
    namespace
    {
        using test::messageOf;
        using test::pyEval;
        using test::pyExec;

        // The message without the line end the throw builder ends it with.
        std::string bare(std::string text)
        {
            // Removes every trailing line end, so "x\n\n" becomes "x"; an empty string stays
            // empty.
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            return text;
        }

        class QualifiedNameTest : public test::PythonTest
        {
        protected:
            // The sys.modules check builds the module once per process; every fixture after that
            // reuses it, including any attribute a test adds.
            QualifiedNameTest()
            {
                // A module `m` with a function, a class with a static method and a
                // nested function, entered in sys.modules like an imported one.
                pyExec("import types as _types\n"
                       "if 'qn_m' not in sys.modules:\n"
                       "    _m = _types.ModuleType('qn_m')\n"
                       "    exec('''\n"
                       "def f():\n"
                       "    return 1\n"
                       "class C:\n"
                       "    @staticmethod\n"
                       "    def g():\n"
                       "        return 2\n"
                       "    def method(self):\n"
                       "        return 3\n"
                       "def outer():\n"
                       "    def inner():\n"
                       "        return 4\n"
                       "    return inner\n"
                       "lam = lambda: 5\n"
                       "''', _m.__dict__)\n"
                       "    sys.modules['qn_m'] = _m\n");
            }

            static std::string nameOf(const std::string &expression)
            {
                PyObject *callable = pyEval(expression);
                // pyEval returns a new reference, released only after the name has been taken.
                std::string result = getFullyQualifiedName(callable);
                Py_DECREF(callable);
                return result;
            }

            static std::string refusalOf(const std::string &expression)
            {
                PyObject *callable = pyEval(expression);
                // messageOf runs the lambda and returns the message of the InputException it is
                // expected to throw.
                std::string message = bare(messageOf<InputException>([&] { getFullyQualifiedName(callable); }));
                Py_DECREF(callable);
                return message;
            }

            static std::string resolveRefusal(const char *text)
            {
                return bare(messageOf<InputException>([&] {
                    // The length is passed explicitly, and an object returned instead of a throw
                    // is released so nothing leaks.
                    PyObject *found = getFunctionFromFullyQualifiedName(text, std::strlen(text));
                    Py_XDECREF(found);
                }));
            }
        };

        TEST_F(QualifiedNameTest, NamesOfStorableCallables)
        {
            EXPECT_EQ("qn_m.f", nameOf("sys.modules['qn_m'].f"));
            // A static method is named through its class, giving module, class and function.
            EXPECT_EQ("qn_m.C.g", nameOf("sys.modules['qn_m'].C.g"));
            EXPECT_EQ("qn_m.C", nameOf("sys.modules['qn_m'].C"));
            EXPECT_FALSE(PyErr_Occurred());
        }

        TEST_F(QualifiedNameTest, RefusedCallables)
        {
            struct Case
            {
                const char *expression;
                const char *message;
            };
            const std::vector<Case> cases = {
                {"sys.modules['qn_m'].lam", "Lambda functions are not allowed as CALLABLE members"},
                {"sys.modules['qn_m'].outer()", "Decorated or nested functions are not allowed as CALLABLE members"},
                {"sys.modules['qn_m'].C().method", "Methods are not allowed as CALLABLE members"},
                {"len", "Built-in C functions are not allowed as CALLABLE members"},
            };
            for (const Case &c : cases) {
                // Each refusal must also leave no Python error set.
                EXPECT_EQ(c.message, refusalOf(c.expression)) << c.expression;
                EXPECT_FALSE(PyErr_Occurred()) << c.expression;
            }
        }

        TEST_F(QualifiedNameTest, StoredNamesResolveOnlyToImportedFunctionsAndClasses)
        {
            for (const char *text : {"qn_m.f", "qn_m.C.g", "qn_m.C"}) {
                PyObject *found = getFunctionFromFullyQualifiedName(text, std::strlen(text));
                ASSERT_NE(nullptr, found) << text;
                // Resolving and naming must round-trip to the same text.
                EXPECT_EQ(text, getFullyQualifiedName(found));
                Py_DECREF(found);
            }
            // A name with no dot is refused as not fully qualified, not as not imported.
            EXPECT_EQ("Failed to unload CALLABLE: not a fully qualified name", resolveRefusal("m"));
            // os is imported so its module exists; qn_never_imported is removed so the check at
            // the end shows resolution did not import it.
            pyExec("import os\n"
                   "sys.modules.pop('qn_never_imported', None)\n");
            // os.system is a builtin reached through another module; the module of
            // the last name was never imported, and looking does not import it.
            for (const char *text : {"os.system", "qn_never_imported.f", "qn_m.nosuch",
                                     "qn_m.", "qn_m..f", "sys.modules"}) {
                EXPECT_EQ(std::string("Failed to unload CALLABLE: ") + text + " is not an imported function or class",
                          resolveRefusal(text))
                    << text;
                EXPECT_FALSE(PyErr_Occurred()) << text;
            }
            // Still absent from sys.modules, so the lookup above imported nothing.
            PyObject *imported = pyEval("'qn_never_imported' in sys.modules");
            EXPECT_EQ(Py_False, imported);
            Py_XDECREF(imported);
        }

        TEST_F(QualifiedNameTest, AnAliasThatNamesAnotherObjectIsRefused)
        {
            // qn_m.alias is qn_m.f under another name: the object does not give the
            // stored text back, so the name is refused.
            pyExec("sys.modules['qn_m'].alias = sys.modules['qn_m'].f\n");
            // The alias stays on the shared module for the rest of the process.
            EXPECT_EQ("Failed to unload CALLABLE: qn_m.alias is not an imported function or class",
                      resolveRefusal("qn_m.alias"));
        }
    }
}
