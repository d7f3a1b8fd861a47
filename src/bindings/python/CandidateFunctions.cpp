// The module function `_select_mod_candidates`: a query result narrowed to the
// objects that commits in a range of states may have modified.
#include "bindings/python/CandidateFunctions.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "core/memory/Prefix.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/query/ModCandidates.hpp"
#include "workspace/Fixture.hpp"

#include <cstdint>
#include <optional>

namespace vln::python
{

    namespace
    {
        // A state number: an unsigned 32-bit value (above it: OverflowError, never
        // a truncated number).
        bool readState(PyObject *value, std::uint32_t &state)
        {
            // Negative values make PyLong_AsUnsignedLong raise OverflowError.
            const unsigned long number = PyLong_AsUnsignedLong(value);
            if (PyErr_Occurred()) {
                return false;
            }
            // For example 2**32 passes the conversion where long is 64 bits, and is refused by
            // this check.
            if (number > 0xFFFFFFFFul) {
                PyErr_SetString(PyExc_OverflowError, "state number does not fit in 32 bits");
                return false;
            }
            state = std::uint32_t(number);
            return true;
        }

        PyObject *trySelectModCandidates(PyObject *query, std::uint32_t first, std::optional<std::uint32_t> last)
        {
            const auto &source = extractObjectIterable(query);
            swine_ptr<Fixture> fixture = source->getFixture();
            Prefix &prefix = fixture->getPrefix();
            // With no last state given, the prefix's current state number is used.
            const std::uint32_t last_state = last ? *last : prefix.getStateNum(true);
            // The range is inclusive, so first == last is accepted. For example, first 5 with last
            // 4 throws InputException.
            if (last_state < first) {
                THROWF(InputException) << "Invalid state range: " << first << " - " << last_state;
            }
            // The observers are filled in by beginFTQuery and then moved into the new iterable.
            object_model::QueryObservers observers;
            std::unique_ptr<FT_Iterator> begun = source->beginFTQuery(observers, -1);
            std::unique_ptr<FT_Iterator> candidates = object_model::selectModCandidates(
                std::move(begun), prefix.getStorage(), prefix.getPageSize(), first, last_state);
            // The new iterable keeps the source's fixture, type, language type and filters. Only
            // the iterator is replaced by the narrowed one.
            return ObjectIterable_new(std::make_shared<object_model::ObjectIterable>(
                fixture, std::move(candidates), source->getType(), source->getLangType(), std::move(observers),
                source->getFilters()));
        }
    }

    PyObject *PyAPI_selectModCandidates(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"query", "scope", nullptr};
        PyObject *query = nullptr, *scope = nullptr;
        // Both arguments are required, positionally or by keyword.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|", const_cast<char **>(keywords), &query, &scope)) {
            return nullptr;
        }
        const auto invalid = [] {
            PyErr_SetString(PyExc_RuntimeError, "Invalid argument type");
            return nullptr;
        };
        // query must be exactly an ObjectIterable, and scope must be a 2-tuple such as (3, 7) or
        // (3, None).
        if (Py_TYPE(query) != &ObjectIterableType || !PyTuple_Check(scope) || PyTuple_GET_SIZE(scope) != 2) {
            return invalid();
        }
        PyObject *first = PyTuple_GET_ITEM(scope, 0);
        PyObject *last = PyTuple_GET_ITEM(scope, 1);
        if (!PyLong_Check(first) || (last != Py_None && !PyLong_Check(last))) {
            return invalid();
        }
        std::uint32_t first_state = 0;
        std::optional<std::uint32_t> last_state;
        // Both numbers are converted before entry, so their Python errors are returned directly.
        if (!readState(first, first_state)) {
            return nullptr;
        }
        if (last != Py_None) {
            std::uint32_t value = 0;
            if (!readState(last, value)) {
                return nullptr;
            }
            last_state = value;
        }
        // Exceptions thrown by the core inside the lambda are handled by entry.
        return entry([&]() -> PyObject * { return trySelectModCandidates(query, first_state, last_state); });
    }

}
