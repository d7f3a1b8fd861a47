// BaseIterator: what every collection iterator holds (lists, tuples, sets,
// dicts): the collection's own cursor (in the derived type), the collection,
// a strong reference to its Python wrapper (which keeps the collection alive),
// the no-cache option and a detached flag.
//
// Contract:
// - next returns a new reference; the caller checks the end first.
// - restore re-seeks after the collection changed; detach only sets the flag,
//   so that the iterator restores itself on its next step.
#pragma once

#include "core/memory/AccessOptions.hpp"

#include <Python.h>

namespace vln::object_model
{

    template <typename CollectionT> class BaseIterator
    {
    public:
        BaseIterator(CollectionT &collection, PyObject *wrapper, FlagSet<AccessOptions> access)
            : m_collection(&collection), m_wrapper(Py_XNewRef(wrapper)), m_access(access)
        {
        }
        BaseIterator(const BaseIterator &) = delete;
        BaseIterator &operator=(const BaseIterator &) = delete;

        virtual PyObject *next() = 0;
        virtual void restore() = 0;

        void detach() { m_detached = true; }
        bool isDetached() const { return m_detached; }

    protected:
        // Not virtual: iterators are owned through shared pointers of their own type.
        ~BaseIterator() { Py_XDECREF(m_wrapper); }

        CollectionT *m_collection;
        PyObject *m_wrapper;
        FlagSet<AccessOptions> m_access;
        bool m_detached = false;

        void restoreIfDetached()
        {
            if (m_detached) {
                restore();
                m_detached = false;
            }
        }
    };

    // An iterator over a collection read by position (lists, tuples): at the end
    // once the position reaches the collection's size.
    template <typename CollectionT, typename PositionT> class PositionIterator : public BaseIterator<CollectionT>
    {
    public:
        using BaseIterator<CollectionT>::BaseIterator;

        bool isEnd() const { return m_position >= this->m_collection->size(); }
        PositionT getPosition() const { return m_position; }

    protected:
        ~PositionIterator() = default;

        PositionT m_position = 0;
    };

}
