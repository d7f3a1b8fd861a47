/*
 * Turns a Python function or class into the text "<module>.<qualified name>" and back.
 * getFullyQualifiedName reads `__name__`, `__qualname__` and `__module__` through textAttribute
 * and refuses what that text could not find again. getFunctionFromFullyQualifiedName splits the
 * text at its first dot and looks that part up only in the dictionary of modules already imported.
 * It then walks the remaining parts attribute by attribute and accepts the result only if
 * getFullyQualifiedName on it gives the same text back. Both run under the interpreter lock and
 * clear every Python error they cause.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/python/QualifiedName.hpp"

#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace vln::python
{

    namespace
    {
        // The attribute as UTF-8 text; none when it is missing or not a str.
        std::optional<std::string> textAttribute(PyObject *object, const char *name, bool &decode_failed)
        {
            // A new reference; a missing attribute raises, and the error is cleared so that
            // nothing stays pending.
            PyObject *value = PyObject_GetAttrString(object, name);
            if (!value) {
                PyErr_Clear();
                return std::nullopt;
            }
            std::optional<std::string> result;
            if (PyUnicode_Check(value)) {
                Py_ssize_t size = 0;
                // The size keeps embedded NUL characters; the call fails for a str that cannot be
                // encoded as UTF-8.
                if (const char *utf8 = PyUnicode_AsUTF8AndSize(value, &size)) {
                    result = std::string(utf8, std::size_t(size));
                } else {
                    PyErr_Clear();
                    decode_failed = true;
                }
            } else {
                // An attribute that exists but is not a str also counts as a decode failure, so it
                // gets the UTF-8 message rather than the "failed to get" one.
                decode_failed = true;
            }
            Py_DECREF(value);
            return result;
        }

        [[noreturn]] void notImported(std::string_view text)
        {
            THROWF(InputException) << "Failed to unload CALLABLE: " << text << " is not an imported function or class";
            __builtin_unreachable();
        }
    }

    std::string getFullyQualifiedName(PyObject *callable)
    {
        if (!callable) {
            THROWF(InputException) << "Null function object";
        }
        if (PyMethod_Check(callable)) {
            THROWF(InputException) << "Methods are not allowed as CALLABLE members";
        }
        if (PyCFunction_Check(callable)) {
            THROWF(InputException) << "Built-in C functions are not allowed as CALLABLE members";
        }
        // All three attributes share one flag and are read before any check, so a failure in any
        // of them gives the decode message first.
        bool decode_failed = false;
        auto name = textAttribute(callable, "__name__", decode_failed);
        auto qualname = textAttribute(callable, "__qualname__", decode_failed);
        auto module = textAttribute(callable, "__module__", decode_failed);
        if (decode_failed) {
            THROWF(InputException) << "Failed to decode function attributes as UTF-8";
        }
        if (!name || !qualname || !module) {
            THROWF(InputException) << "Failed to get function name, qualname, or module";
        }
        if (*name == "<lambda>") {
            THROWF(InputException) << "Lambda functions are not allowed as CALLABLE members";
        }
        // A function defined inside another has a qualname such as "outer.<locals>.inner", which
        // no attribute walk can reach.
        if (qualname->find("<locals>") != std::string::npos) {
            THROWF(InputException) << "Decorated or nested functions are not allowed as CALLABLE members";
        }
        // A function `helper` defined at the top of class C in module "pkg.mod" gives
        // "pkg.mod.C.helper".
        return *module + "." + *qualname;
    }

    PyObject *getFunctionFromFullyQualifiedName(const char *text, std::size_t length)
    {
        const std::string name(text, length);
        // Only the text before the first dot is a module key: "pkg.mod.f" looks up "pkg", then
        // attribute "mod", then "f".
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) {
            THROWF(InputException) << "Failed to unload CALLABLE: not a fully qualified name";
        }
        // Only modules the program has imported itself are looked at: importing
        // here would run whatever code the stored text names.
        PyObject *modules = PyImport_GetModuleDict();
        // PyDict_GetItemString returns a borrowed reference, which Py_NewRef below turns into an
        // owned one.
        PyObject *module = modules ? PyDict_GetItemString(modules, name.substr(0, dot).c_str()) : nullptr;
        if (!module || !PyModule_Check(module)) {
            PyErr_Clear();
            notImported(name);
        }
        PyObject *current = Py_NewRef(module);
        std::size_t start = dot + 1;
        // Trace of "pkg.mod.f": start 4, end 7 gives "mod"; start 8, end 9 gives "f"; start 10
        // ends the loop. A trailing or doubled dot produces an empty component, which fails.
        while (start <= name.size()) {
            const std::size_t end = std::min(name.find('.', start), name.size());
            const std::string component = name.substr(start, end - start);
            PyObject *next = component.empty() ? nullptr : PyObject_GetAttrString(current, component.c_str());
            // The previous object is released before the null check, so the failure path holds no
            // reference.
            Py_DECREF(current);
            if (!next) {
                PyErr_Clear();
                notImported(name);
            }
            current = next;
            start = end + 1;
        }
        // What was reached must name itself by the same text, so that an attribute
        // chain through a module cannot hand back an arbitrary object.
        const bool callable_kind = PyFunction_Check(current) || PyType_CheckExact(current);
        std::optional<std::string> own_name;
        if (callable_kind) {
            try {
                // A refusal from getFullyQualifiedName counts as a mismatch, so every failure here
                // gives the same "not imported" message.
                own_name = getFullyQualifiedName(current);
            } catch (const InputException &) {
                own_name.reset();
            }
        }
        // If `alias = f` is set in module "pkg", then "pkg.alias" reaches f, but f names itself
        // "pkg.mod.f", so it is refused.
        if (!own_name || *own_name != name) {
            Py_DECREF(current);
            notImported(name);
        }
        return current;
    }

}
