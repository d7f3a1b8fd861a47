// The Python type "TagSet": tags given to find as one component; `no` makes a
// negated one, which excludes the objects carrying any of its tags.
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    namespace
    {
        // Releases the reference held for each stored item and then the vector itself. m_items is
        // null when creation failed before the vector existed, and it is cleared before the items
        // are released. The memory goes back through PyObject_Free, which pairs with the
        // PyObject_New allocation in PyAPI_no.
        void tagSetDealloc(PyObject *self)
        {
            auto *set = reinterpret_cast<TagSetObject *>(self);
            if (std::vector<PyObject *> *items = set->m_items) {
                set->m_items = nullptr;
                for (PyObject *item : *items) {
                    Py_DECREF(item);
                }
                delete items;
            }
            PyObject_Free(self);
        }

        PyTypeObject makeTagSetType()
        {
            PyTypeObject type = makeStaticType("TagSet", nullptr, sizeof(TagSetObject), PyType_GenericNew);
            type.tp_dealloc = tagSetDealloc;
            return type;
        }
    }

    PyTypeObject TagSetType = makeTagSetType();

    bool TagSet_Check(PyObject *object) { return object && PyObject_TypeCheck(object, &TagSetType); }

    PyObject *PyAPI_no(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return entry([&]() -> PyObject * {
            auto *set = PyObject_New(TagSetObject, &TagSetType);
            if (!set) {
                return nullptr;
            }
            // Nulled before anything can throw, so a failure releases the owner into tagSetDealloc
            // with no vector to walk.
            set->m_items = nullptr;
            set->m_negated = 1;
            PyRef owner(reinterpret_cast<PyObject *>(set));
            set->m_items = new std::vector<PyObject *>();
            set->m_items->reserve(std::size_t(nargs));
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                // Each argument gets its own reference, which tagSetDealloc releases; no(a, b)
                // holds two.
                set->m_items->push_back(Py_NewRef(args[i]));
            }
            return owner.release();
        });
    }

}
