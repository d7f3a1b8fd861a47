// The interpreter-lock services that the core needs from the Python side.
//
// Contract:
// - The core runs inside the host interpreter (or, in tests, an embedded one) and
//   usually without its lock; whatever touches Python objects takes it through
//   ensureGIL() and gives it back when the guard dies.
// - ensureGIL() never fails: without an initialised interpreter there is nothing to
//   lock and it returns no guard. Guards nest, so a thread that already holds the
//   lock may take it again.
// - A guard belongs to the thread that made it and must be destroyed there, in the
//   reverse order of creation.
#pragma once

#include <memory>

namespace vln::python
{

    // Holds the interpreter lock from construction to destruction.
    class GILStateEnsure
    {
    public:
        GILStateEnsure();
        ~GILStateEnsure();
        GILStateEnsure(const GILStateEnsure &) = delete;
        GILStateEnsure &operator=(const GILStateEnsure &) = delete;

    private:
        // PyGILState_STATE, kept as int so that this header does not need Python.h.
        int m_state;
    };

    class PyToolkit
    {
    public:
        // A guard holding the interpreter lock, or null when there is no interpreter.
        static std::unique_ptr<GILStateEnsure> ensureGIL();

        // True while the host interpreter is initialised.
        static bool isPythonInitialized();
    };

}
