// The Python type "List": a persistent list read and changed like a Python
// list, with the store's own rules where they differ (identity matching in
// count/index/remove, pop and remove fill the gap with the last item, pop
// indexes are not normalised, == between two persistent lists compares the
// stored values without loading them).
#include "bindings/python/CollectionTypes.hpp"

#include "bindings/python/ModuleFunctions.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vln::python
{

    using object_model::List;

    namespace
    {
        ListObject *asList(PyObject *object) { return reinterpret_cast<ListObject *>(object); }

        // The write path: the fixture (closed prefix refused), its lock (read-only
        // refused) for the whole operation, the core list through the modifying
        // access.
        template <typename F> auto writeList(PyObject *self, F &&body)
        {
            ListObject *wrapper = asList(self);
            swine_ptr<Fixture> fixture = wrapper->ext().getFixture();
            FixtureLock lock(fixture);
            // Hands back whatever body returns, so callers with nothing to return pass a lambda
            // yielding 0, and pop passes the removed item out through it.
            return body(wrapper->modifyExt());
        }

        // Appends the first `count` items of `source` to `target` (the same list
        // included: a list extended by itself doubles instead of growing forever).
        void appendItemsOf(List &target, const List &source, std::uint64_t count)
        {
            // count is fixed by the caller before the loop, so growth meanwhile is not read: a
            // list of 3 items extended by itself gets items 0 to 2 appended once and ends with 6.
            for (std::uint64_t i = 0; i < count; ++i) {
                // getItem gives a new reference, which PyRef drops once append has used it.
                PyRef item(source.getItem(i));
                target.append(item.get());
            }
        }

        // extend's body. False with a Python error pending when `items` cannot be
        // iterated or its iteration failed.
        bool extendList(PyObject *self, PyObject *items)
        {
            // An identity test only: another persistent list holding the same items takes the
            // general iterator path below.
            if (items == self) {
                writeList(self, [](List &list) {
                    appendItemsOf(list, list, list.size());
                    return 0;
                });
                return true;
            }
            // A failure of PyObject_GetIter is reported as the TypeError set here, which replaces
            // the error it left.
            PyRef iterator(PyObject_GetIter(items));
            if (!iterator) {
                PyErr_SetString(PyExc_TypeError, "extend() argument must be iterable.");
                return false;
            }
            // A read-only or closed prefix is refused before the iterable is read.
            writeList(self, [](List &) { return 0; });
            // drainIterator stops at the first null from PyIter_Next, whether that is the end or
            // an error left pending. No fixture lock is held here, since the write path above has
            // already returned.
            const std::vector<PyRef> items_read = drainIterator(iterator.get());
            // Items read before an iteration error are appended all the same.
            PyRef failure(PyErr_GetRaisedException());
            // The lock is taken a second time for the appends; with nothing read, the write path
            // still runs and appends nothing.
            writeList(self, [&](List &list) {
                for (const PyRef &item : items_read) {
                    list.append(item.get());
                }
                return 0;
            });
            // Restoring the saved error after the appends makes extend report the iteration error
            // while keeping the items read before it.
            if (failure) {
                PyErr_SetRaisedException(failure.release());
                return false;
            }
            return true;
        }

        // Enters a new list object in its fixture's language cache and hands it over.
        PyObject *enterNew(const swine_ptr<Fixture> &fixture, PyRef &object)
        {
            // Keyed by the new core list's address; release then passes the reference held by
            // object to the caller.
            fixture->getLangCache().add(asList(object.get())->ext().getAddress(), object.get());
            return object.release();
        }

        // A new list in the source's prefix: a copy of it, or empty.
        PyObject *newListFrom(PyObject *source, bool copy_items)
        {
            const List &list = asList(source)->ext();
            swine_ptr<Fixture> fixture = list.getFixture();
            // The Python object is allocated before anything is locked, so a failed allocation
            // creates nothing in the prefix.
            PyRef object(reinterpret_cast<PyObject *>(ListObject_new()));
            if (!object) {
                return nullptr;
            }
            {
                FixtureLock lock(fixture);
                fixture->onUpdated();
                if (copy_items) {
                    // Both branches pass the source's access options, so the new list gets the
                    // same ones; only the copying branch also takes the source's items.
                    asList(object.get())->makeNew(fixture, list, list.getAccess());
                } else {
                    asList(object.get())->makeNew(fixture, list.getAccess());
                }
                fixture->onUpdated();
            }
            return enterNew(fixture, object);
        }

        std::uint64_t readPopIndex(PyObject *value, bool &failed)
        {
            // PyLong_AsInt limits the index to int range, so 2**31 fails with OverflowError.
            // failed is set only when -1 comes with a pending error, so a real -1 is not taken for
            // a failure.
            const int index = PyLong_AsInt(value);
            failed = index == -1 && PyErr_Occurred();
            // A negative index is sign-extended: -1 becomes 2**64 - 1 and reaches pop as that
            // value.
            return std::uint64_t(std::int64_t(index));
        }

        // --- methods ---

        PyObject *listAppend(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // The argument count is checked before entry, so this TypeError is raised without
            // touching the list.
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "append() takes exactly one argument");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                writeList(self, [&](List &list) {
                    list.append(args[0]);
                    return 0;
                });
                Py_RETURN_NONE;
            });
        }

        PyObject *listPop(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return entry([&]() -> PyObject * {
                if (nargs > 1) {
                    PyErr_SetString(PyExc_TypeError, "pop() takes zero or one argument.");
                    return nullptr;
                }
                if (nargs == 1) {
                    bool failed = false;
                    const std::uint64_t index = readPopIndex(args[0], failed);
                    if (failed) {
                        return nullptr;
                    }
                    // pop's result is the removed item and becomes the method's return value
                    // through writeList.
                    return writeList(self, [&](List &list) { return list.pop(index); });
                }
                // size() - 1 of an empty list is the largest index: it fails as such.
                return writeList(self, [&](List &list) { return list.pop(list.size() - 1); });
            });
        }

        // clear and copy take the fastcall signature but ignore any arguments passed.
        PyObject *listClear(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            return entry([&]() -> PyObject * {
                writeList(self, [](List &list) {
                    list.clear();
                    return 0;
                });
                Py_RETURN_NONE;
            });
        }

        PyObject *listCopy(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            // The copy is a new list in the source's prefix, with its access options, entered in
            // the language cache.
            return entry([&] { return newListFrom(self, true); });
        }

        PyObject *listCount(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "count() takes one argument.");
                return nullptr;
            }
            // A read only: no fixture lock and no modifying access are taken.
            return entry([&] { return PyLong_FromUnsignedLongLong(asList(self)->ext().count(args[0])); });
        }

        PyObject *listExtend(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "extend() takes one argument.");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                if (!extendList(self, args[0])) {
                    return nullptr;
                }
                Py_RETURN_NONE;
            });
        }

        PyObject *listIndex(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "index() takes one argument.");
                return nullptr;
            }
            // index's position is returned as an unsigned Python int; a missing item fails inside
            // index itself.
            return entry([&] { return PyLong_FromUnsignedLongLong(asList(self)->ext().index(args[0])); });
        }

        PyObject *listRemove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "remove() takes one argument.");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                // Found first: a missing item is refused before anything is locked.
                const std::uint64_t index = asList(self)->ext().index(args[0]);
                writeList(self, [&](List &list) {
                    list.erase(index);
                    return 0;
                });
                Py_RETURN_NONE;
            });
        }

        // --- slots ---

        Py_ssize_t listLength(PyObject *self)
        {
            // The fixture may refresh before size is read; listItem does the same before getItem.
            return entry([&]() -> Py_ssize_t {
                const List &list = asList(self)->ext();
                list.getFixture()->tryRefreshOnAccess();
                return Py_ssize_t(list.size());
            });
        }

        PyObject *listItem(PyObject *self, Py_ssize_t index)
        {
            return entry([&]() -> PyObject * {
                const List &list = asList(self)->ext();
                list.getFixture()->tryRefreshOnAccess();
                // When sq_length is set, CPython adds the length to a negative index before
                // calling sq_item, so index is normally non-negative here; it is cast unchanged.
                return list.getItem(std::uint64_t(index));
            });
        }

        int listAssignItem(PyObject *self, Py_ssize_t index, PyObject *value)
        {
            return entry([&]() -> int {
                writeList(self, [&](List &list) {
                    // As with listItem, a negative index reaching this slot through the sequence
                    // protocol has already had the length added; writes take the fixture lock.
                    list.setItem(std::uint64_t(index), value);
                    return 0;
                });
                return 0;
            });
        }

        // Builds a Python list of the items at positions, in order; PyList_SET_ITEM takes over
        // each reference getItem returns.
        PyObject *itemsAt(const List &list, const std::vector<std::uint64_t> &positions)
        {
            PyRef result(PyList_New(Py_ssize_t(positions.size())));
            if (!result) {
                return nullptr;
            }
            for (std::size_t i = 0; i < positions.size(); ++i) {
                PyList_SET_ITEM(result.get(), Py_ssize_t(i), list.getItem(positions[i]));
            }
            return result.release();
        }

        PyObject *tryListObject_GetItemSlice(PyObject *self, PyObject *key)
        {
            const List &list = asList(self)->ext();
            // Called for its effect only; the fixture it returns is discarded.
            list.getFixture();
            const std::uint64_t count = list.size();
            if (PyLong_Check(key)) {
                int index = PyLong_AsInt(key);
                if (index == -1 && PyErr_Occurred()) {
                    return nullptr;
                }
                // A negative int wraps through 32-bit unsigned arithmetic: -1 on 5 items gives
                // 4294967295 + 5, which wraps to 4. The result goes to getItem with no bounds
                // check here.
                if (index < 0) {
                    index = int(std::uint32_t(index) + std::uint32_t(count));
                }
                return list.getItem(std::uint64_t(std::int64_t(index)));
            }
            // A tuple picks several items: (0, -1) on 5 items gives positions 0 and 4. Every
            // element is checked to be an int before any index is read, so a bad element raises
            // InputException first.
            if (PyTuple_Check(key)) {
                const Py_ssize_t n = PyTuple_GET_SIZE(key);
                for (Py_ssize_t i = 0; i < n; ++i) {
                    if (!PyLong_Check(PyTuple_GET_ITEM(key, i))) {
                        THROWF(InputException) << "Expected integer indexes in the tuple";
                    }
                }
                std::vector<std::uint64_t> positions;
                positions.reserve(std::size_t(n));
                for (Py_ssize_t i = 0; i < n; ++i) {
                    long long index = PyLong_AsLongLong(PyTuple_GET_ITEM(key, i));
                    if (index == -1 && PyErr_Occurred()) {
                        return nullptr;
                    }
                    if (index < 0) {
                        index += (long long)count;
                    }
                    // Unlike the single-int path, each tuple index is checked against count here
                    // and fails with IndexError.
                    if (index < 0 || std::uint64_t(index) >= count) {
                        PyErr_SetString(PyExc_IndexError, "list index out of range");
                        return nullptr;
                    }
                    positions.push_back(std::uint64_t(index));
                }
                return itemsAt(list, positions);
            }
            // Only exact slice objects; PySlice_AdjustIndices clamps to count and gives the item
            // count: [1:10:2] on 5 items yields start 1, step 2, n 2, so positions 1 and 3; [::-1]
            // on 3 items yields 2, 1, 0.
            if (Py_TYPE(key) == &PySlice_Type) {
                Py_ssize_t start = 0;
                Py_ssize_t stop = 0;
                Py_ssize_t step = 0;
                if (PySlice_Unpack(key, &start, &stop, &step) < 0) {
                    return nullptr;
                }
                const Py_ssize_t n = PySlice_AdjustIndices(Py_ssize_t(count), &start, &stop, step);
                std::vector<std::uint64_t> positions;
                positions.reserve(std::size_t(n));
                for (Py_ssize_t k = 0; k < n; ++k) {
                    positions.push_back(std::uint64_t(start + k * step));
                }
                return itemsAt(list, positions);
            }
            THROWF(InputException) << "Invalid index type: " << Py_TYPE(key)->tp_name;
            return nullptr;
        }

        PyObject *listSubscript(PyObject *self, PyObject *key)
        {
            // l[k] from Python reaches here, because the mapping slot is tried before sq_item.
            return entry([&] { return tryListObject_GetItemSlice(self, key); });
        }

        PyObject *listAdd(PyObject *left, PyObject *right)
        {
            if (!ListObject_Check(left)) {
                // A foreign left operand is never used as a persistent list.
                Py_RETURN_NOTIMPLEMENTED;
            }
            return entry([&]() -> PyObject * {
                // l + x copies l and then extends the copy with x, so x may be any iterable; if
                // extending fails the copy is not returned.
                PyRef result(newListFrom(left, true));
                if (!result || !extendList(result.get(), right)) {
                    return nullptr;
                }
                return result.release();
            });
        }

        PyObject *listMultiply(PyObject *left, PyObject *right)
        {
            PyObject *source = left;
            PyObject *times = right;
            // Either operand order is accepted; when neither is a persistent list, NotImplemented
            // lets Python try the other operand.
            if (!ListObject_Check(left)) {
                if (!ListObject_Check(right)) {
                    Py_RETURN_NOTIMPLEMENTED;
                }
                // n * l is l * n.
                source = right;
                times = left;
            }
            return entry([&]() -> PyObject * {
                // times must fit an int; a non-integer or an out-of-range value fails here.
                const int n = PyLong_AsInt(times);
                if (n == -1 && PyErr_Occurred()) {
                    return nullptr;
                }
                // n <= 0 gives an empty list and n >= 1 starts from a copy. With 3 items and n = 3
                // the copy holds 3, and the loop appends 3 twice, ending with 9.
                PyRef result(newListFrom(source, n > 0));
                const List &from = asList(source)->ext();
                // count is read from the source before any append, so each round adds exactly the
                // original items.
                const std::uint64_t count = from.size();
                if (!result || n <= 1 || count == 0) {
                    return result.release();
                }
                writeList(result.get(), [&](List &list) {
                    for (int i = 1; i < n; ++i) {
                        appendItemsOf(list, from, count);
                    }
                    return 0;
                });
                return result.release();
            });
        }

        PyObject *listRichCompare(PyObject *self, PyObject *other, int op)
        {
            return entry([&]() -> PyObject * {
                const List &list = asList(self)->ext();
                list.getFixture();
                if (ListObject_Check(other)) {
                    // Ordering between two persistent lists is not supported; NotImplemented lets
                    // Python try the other side or raise TypeError.
                    if (op != Py_EQ && op != Py_NE) {
                        Py_RETURN_NOTIMPLEMENTED;
                    }
                    const List &other_list = asList(other)->ext();
                    other_list.getFixture();
                    const bool equal = list.compare(other_list);
                    return PyBool_FromLong((op == Py_EQ) == equal);
                }
                // Any other operand goes to compareWithBuiltin, which is told whether it is a
                // built-in list.
                return compareWithBuiltin(self, other, op, PyList_Check(other), "argument must be a sequence");
            });
        }

        PyObject *listRepr(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                // repr and str share this slot; itemsRepr fills the bracket pattern with the
                // items.
                return itemsRepr(self, "[%U]");
            });
        }

        PyObject *listIter(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                // Iterating changes nothing stored: no modifying access.
                List &list = const_cast<List &>(asList(self)->ext());
                PyRef object(PyType_GenericAlloc(&ListIteratorObjectType, 0));
                if (!object) {
                    return nullptr;
                }
                // The core iterator is made from the list and given self; the new wrapper then
                // holds it through set.
                reinterpret_cast<ListIteratorObject *>(object.get())->set(list.getIterator(self));
                return object.release();
            });
        }

        // Every entry is METH_FASTCALL, so each function receives an argument array and a count;
        // the cast through a plain function pointer fits them to the PyCFunction field.
        PyMethodDef list_methods[] = {
            {"append", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listAppend)), METH_FASTCALL,
             "Append an item to the container."},
            {"pop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listPop)), METH_FASTCALL,
             "Removes the element at the specified position."},
            {"clear", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listClear)), METH_FASTCALL,
             "Clears all items from the container."},
            {"copy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listCopy)), METH_FASTCALL,
             "Returns a copy of the list."},
            {"count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listCount)), METH_FASTCALL,
             "Returns the number of elements with the specified value."},
            {"extend", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listExtend)), METH_FASTCALL,
             "Add the elements of a list (or any iterable), to the end of the current list."},
            {"index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listIndex)), METH_FASTCALL,
             "Returns the index of the first element with the specified value."},
            {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listRemove)), METH_FASTCALL,
             "Removes first element with the specified value."},
            {nullptr, nullptr, 0, nullptr}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        // Zero-filled slot tables with static storage, so the pointers the type stores stay valid;
        // makeListType fills in the slots.
        PyNumberMethods list_number = {};
        PySequenceMethods list_sequence = {};
        PyMappingMethods list_mapping = {};
#pragma GCC diagnostic pop

        PyTypeObject makeListType()
        {
            PyTypeObject type =
                makeStaticType("List", "vorlen indexed collection object", sizeof(ListObject), allocateOnly);
            list_number.nb_add = listAdd;
            list_number.nb_multiply = listMultiply;
            // Length is reachable through both the sequence and the mapping tables, each pointing
            // at listLength.
            list_sequence.sq_length = listLength;
            list_sequence.sq_item = listItem;
            list_sequence.sq_ass_item = listAssignItem;
            list_mapping.mp_length = listLength;
            list_mapping.mp_subscript = listSubscript;
            type.tp_dealloc = wrapperDealloc<ListObject>;
            type.tp_repr = listRepr;
            type.tp_str = listRepr;
            type.tp_richcompare = listRichCompare;
            type.tp_iter = listIter;
            type.tp_as_number = &list_number;
            type.tp_as_sequence = &list_sequence;
            type.tp_as_mapping = &list_mapping;
            type.tp_methods = list_methods;
            return type;
        }
    }

    // Defined after the slot tables in this file, so they are initialised before makeListType
    // fills them.
    PyTypeObject ListObjectType = makeListType();

    // Only allocates; the core list is made later by makeNew, as newListFrom and tryMakeList do.
    ListObject *ListObject_new()
    {
        return reinterpret_cast<ListObject *>(ListObjectType.tp_alloc(&ListObjectType, 0));
    }

    // An exact type match: a subclass or null is not taken for a persistent list here.
    bool ListObject_Check(PyObject *object) { return object && Py_TYPE(object) == &ListObjectType; }

    PyObject *tryMakeList(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t nargs,
                          FlagSet<AccessOptions> access)
    {
        return runSafe([&]() -> PyObject * {
            PyRef object(reinterpret_cast<PyObject *>(ListObject_new()));
            if (!object) {
                return nullptr;
            }
            {
                FixtureLock lock(fixture);
                fixture->onUpdated();
                // The empty list is created under the lock; extendList then takes the write path
                // on its own.
                asList(object.get())->makeNew(fixture, access);
            }
            // If the initial items fail, object is dropped before it is entered in the language
            // cache.
            if (nargs == 1 && !extendList(object.get(), args[0])) {
                return nullptr;
            }
            return enterNew(fixture, object);
        });
    }

    PyObject *PyAPI_list(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs > 1) {
            PyErr_SetString(PyExc_TypeError, "list() takes exactly one or zero argument");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // New lists go to the workspace's current fixture with no access options.
            swine_ptr<Fixture> fixture = PyWorkspace::instance().getWorkspace().getCurrentFixture();
            return tryMakeList(fixture, args, nargs, {});
        });
    }

}
