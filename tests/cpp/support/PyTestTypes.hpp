// Small Python types made in C++ that stand in for what the extension module
// provides, and the module-services table the tests install with them.
//
// - TestMemo: a memo-like instance that counts its memo references; the installed
//   incMemoRef / decMemoRef raise and lower that count for TestMemo instances and
//   leave every other object alone, as the module's do for memo instances.
// - Plain objects: instances of `object`, which have no memo reference.
//
// Everything here needs the interpreter lock, except memoRefs.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vln::test
{

    // Creates the types and installs the table; called once by the test main
    // while it holds the interpreter lock.
    void installTestModuleServices();

    // A new TestMemo instance (new reference).
    PyObject *newMemo();
    // A new plain object (new reference).
    PyObject *newPlain();
    bool isMemo(PyObject *object);
    // The memo references of a TestMemo instance.
    std::int64_t memoRefs(PyObject *object);
    // TestMemo instances deallocated while memo references were still counted.
    std::int64_t memosFreedWithMemoRefs();
    // TestMemo instances deallocated so far.
    std::int64_t memosFreed();

    // Memo-like types: subclasses of TestMemo (the memo base type) made with
    // type(name, (base,), {"__module__": module}) and registered with the decoration
    // the installed getMemoTypeInfo reports and findMemoType searches.
    struct MemoTypeSpec
    {
        std::string name = {};
        std::optional<std::string> module = std::string("app");
        std::optional<std::string> type_id = std::nullopt;
        // A memo type made here, or null for a direct subclass of the memo base type.
        PyTypeObject *base = nullptr;
        std::vector<std::string> init_vars = {};
        std::uint16_t flags = 0;
        bool singleton = false;
        std::optional<std::string> prefix_name = std::nullopt;
    };
    // A new registered memo type (new reference).
    PyTypeObject *newMemoType(const MemoTypeSpec &spec);
    // Forgets every registered memo type (drops the registry's references).
    void clearMemoTypes();
    PyTypeObject *memoBaseType();

}
