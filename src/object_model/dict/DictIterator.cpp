/*
 * Produces the values of a dict iterator from the pair under HashIterator's cursor. Each call to
 * next first restores the position if the dict changed since the last step, reads the current pair
 * and steps, and only then loads members. The cursor has therefore moved on even when a load
 * throws.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "object_model/dict/DictIterator.hpp"

#include "object_model/dict/Dict.hpp"
#include "object_model/set/HashCollection_impl.hpp"

namespace vln::object_model
{

    template class HashIterator<Dict, o_pair_item>;

    DictIterator::DictIterator(Dict &dict, PyObject *wrapper, FlagSet<AccessOptions> access, std::int32_t kind)
        : HashIterator(dict, wrapper, access), m_kind(kind)
    {
    }

    PyObject *DictIterator::next()
    {
        // The kind is checked on every call, before the cursor is touched, so an unknown kind
        // throws and leaves the position where it was.
        if (m_kind != ITEMS && m_kind != VALUES && m_kind != KEYS) {
            THROWF(InternalException) << "Unknown iterator type";
        }
        restoreIfStale();
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        const o_pair_item pair = current();
        // Stepped before loading: a pair that fails to load is passed by.
        step();
        if (m_kind == KEYS) {
            return m_collection->load(fixture, pair.m_first);
        }
        if (m_kind == VALUES) {
            return m_collection->load(fixture, pair.m_second);
        }
        PyObject *key = m_collection->load(fixture, pair.m_first);
        PyObject *value = nullptr;
        try {
            value = m_collection->load(fixture, pair.m_second);
        } catch (...) {
            Py_DECREF(key);
            throw;
        }
        // On failure both loaded references are dropped before the Python error is raised; on
        // success PyTuple_SET_ITEM takes them over.
        PyObject *result = PyTuple_New(2);
        if (!result) {
            Py_DECREF(key);
            Py_DECREF(value);
            throwPythonError();
        }
        PyTuple_SET_ITEM(result, 0, key);
        PyTuple_SET_ITEM(result, 1, value);
        return result;
    }

}
