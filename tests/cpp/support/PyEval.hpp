// Evaluating small Python snippets in C++ tests: one namespace per process with
// datetime, decimal and enum imported, where statements define helpers and
// expressions give new references. The caller holds the interpreter lock.
#pragma once

#include <Python.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vln::test
{

    inline PyObject *pyGlobals()
    {
        static PyObject *globals = [] {
            PyObject *dict = PyDict_New();
            PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
            PyObject *done = PyRun_String("import datetime, decimal, enum, sys\n"
                                          "from datetime import date, time, timedelta, timezone\n"
                                          "from decimal import Decimal\n",
                                          Py_file_input, dict, dict);
            if (!done) {
                PyErr_Print();
                std::abort();
            }
            Py_DECREF(done);
            return dict;
        }();
        return globals;
    }

    // Runs statements in the shared namespace; a Python error fails the test.
    inline void pyExec(const std::string &code)
    {
        PyObject *done = PyRun_String(code.c_str(), Py_file_input, pyGlobals(), pyGlobals());
        if (!done) {
            PyErr_Print();
            ADD_FAILURE() << "Python statements failed: " << code;
            return;
        }
        Py_DECREF(done);
    }

    // A new reference to the expression's value; a Python error fails the test.
    inline PyObject *pyEval(const std::string &expression)
    {
        PyObject *value = PyRun_String(expression.c_str(), Py_eval_input, pyGlobals(), pyGlobals());
        if (!value) {
            PyErr_Print();
            ADD_FAILURE() << "Python expression failed: " << expression;
        }
        return value;
    }

    // Python `==` of two objects; an error counts as unequal.
    inline bool pyEquals(PyObject *a, PyObject *b)
    {
        int result = PyObject_RichCompareBool(a, b, Py_EQ);
        if (result < 0) {
            PyErr_Clear();
            return false;
        }
        return result == 1;
    }

    inline std::string pyRepr(PyObject *value)
    {
        if (!value) {
            return "<null>";
        }
        PyObject *repr = PyObject_Repr(value);
        std::string text = repr ? PyUnicode_AsUTF8(repr) : "<repr failed>";
        Py_XDECREF(repr);
        if (!repr) {
            PyErr_Clear();
        }
        return text;
    }

    // Owns one reference.
    class PyRef
    {
    public:
        PyRef() = default;
        explicit PyRef(PyObject *object) : m_object(object) {}
        PyRef(const PyRef &other) : m_object(other.m_object) { Py_XINCREF(m_object); }
        PyRef &operator=(PyRef other)
        {
            std::swap(m_object, other.m_object);
            return *this;
        }
        ~PyRef() { Py_XDECREF(m_object); }
        PyObject *get() const { return m_object; }
        PyObject *release()
        {
            PyObject *object = m_object;
            m_object = nullptr;
            return object;
        }
        explicit operator bool() const { return m_object != nullptr; }

    private:
        PyObject *m_object = nullptr;
    };

}
