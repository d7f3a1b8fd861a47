/*
 * Turns a C++ exception escaping an entry body into the matching Python error. The catch order
 * picks the Python exception class, and the message loses its trailing line ends.
 */
#include "bindings/python/PyApi.hpp"

#include "bindings/python/PyTypeManager.hpp"
#include "core/python/PythonErrorPending.hpp"
#include "core/utils/Exceptions.hpp"

#include <exception>
#include <new>
#include <string>

namespace vln::python
{

    namespace
    {
        // Core texts end with a line end, which has no place in a Python message.
        std::string chomp(std::string text)
        {
            // Both '\n' and '\r' are cut, so a text ending in "\r\n" loses both characters.
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
            return text;
        }

        void raise(PyObject *type, const std::string &text)
        {
            // A null type, which managerClass gives when the vorlen class cannot be had, falls
            // back to RuntimeError with the same text.
            PyErr_SetString(type ? type : PyExc_RuntimeError, chomp(text).c_str());
        }

        PyObject *managerClass(PyObject *(PyTypeManager::*get)() const)
        {
            // Any throw from the manager is swallowed so that the mapping itself never throws.
            try {
                return (PyTypeManager::instance().*get)();
            } catch (...) {
                return nullptr;
            }
        }
    }

    void detail::setErrorFromCurrentException() noexcept
    {
        try {
            // Rethrows the exception in flight so that the catch clauses below can test its type.
            throw;
        } catch (const PythonErrorPending &) {
            // The interpreter's own error is kept; a fallback is set only when none is pending.
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_RuntimeError, "Unknown Python error");
            }
        } catch (const BadAddressException &e) {
            raise(managerClass(&PyTypeManager::getReferenceError), e.what());
        } catch (const ClassNotFoundException &e) {
            raise(managerClass(&PyTypeManager::getClassNotFoundError), e.what());
        } catch (const IndexException &e) {
            raise(PyExc_IndexError, e.what());
        } catch (const AbstractException &e) {
            raise(PyExc_RuntimeError, e.getMessage());
        } catch (const std::exception &e) {
            raise(PyExc_RuntimeError, e.what());
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
        }
    }

}
