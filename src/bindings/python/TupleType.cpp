// The Python type "Tuple": a persistent tuple read like a Python tuple (length,
// items, count and index by identity, equality, text form, iteration).
#include "bindings/python/CollectionTypes.hpp"

#include "bindings/python/ModuleFunctions.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace vln::python
{

    using object_model::Tuple;

    namespace
    {
        TupleObject *asTuple(PyObject *object) { return reinterpret_cast<TupleObject *>(object); }

        // The core tuple of a live prefix (closed prefix: "Object instance inaccessible").
        const Tuple &readTuple(PyObject *self, bool refresh = false)
        {
            // The fixture handle is taken on every read. A refresh of the prefix is asked for only
            // when refresh is set, which only length and item access do.
            const Tuple &tuple = asTuple(self)->ext();
            swine_ptr<Fixture> fixture = tuple.getFixture();
            if (refresh) {
                fixture->tryRefreshOnAccess();
            }
            return tuple;
        }

        PyObject *tupleCount(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // The argument count is checked before entry, so a wrong count becomes a TypeError.
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "count() takes one argument.");
                return nullptr;
            }
            // count and index read the tuple without asking the prefix to refresh.
            return entry([&] { return PyLong_FromUnsignedLong(readTuple(self).count(args[0])); });
        }

        PyObject *tupleIndex(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "index() takes one argument.");
                return nullptr;
            }
            return entry([&] { return PyLong_FromUnsignedLong(readTuple(self).index(args[0])); });
        }

        Py_ssize_t tupleLength(PyObject *self)
        {
            // Length and item access call tryRefreshOnAccess first. Count, index, comparison and
            // iteration do not.
            return entry([&] { return Py_ssize_t(readTuple(self, true).size()); });
        }

        PyObject *tupleItem(PyObject *self, Py_ssize_t index)
        {
            return entry([&]() -> PyObject * {
                const Tuple &tuple = readTuple(self, true);
                // Positions are compared as 64-bit unsigned numbers: one still
                // negative after the interpreter's adjustment is out of range too.
                if (std::uint64_t(index) >= tuple.size()) {
                    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                    return nullptr;
                }
                // The narrowing is exact: a position that passed the check is below size, and
                // tryMakeTuple keeps every size within 32 bits.
                return tuple.getItem(std::uint32_t(index));
            });
        }

        PyObject *tupleRichCompare(PyObject *self, PyObject *other, int op)
        {
            return entry([&]() -> PyObject * {
                const Tuple &tuple = readTuple(self);
                // Two Tuples compare through the core's compare, and only for == and !=. Ordering
                // returns NotImplemented.
                if (TupleObject_Check(other)) {
                    if (op != Py_EQ && op != Py_NE) {
                        Py_RETURN_NOTIMPLEMENTED;
                    }
                    const bool equal = tuple.compare(readTuple(other));
                    return PyBool_FromLong((op == Py_EQ) == equal);
                }
                // Any other object goes to compareWithBuiltin. A built-in tuple is compared
                // element by element, while a list or any other object is simply unequal.
                return compareWithBuiltin(self, other, op, PyTuple_Check(other), "argument must be an iterable");
            });
        }

        PyObject *tupleRepr(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                // For items 1 and 'a' the parts are "1" and "'a'", joined to "1, 'a'", and the
                // format turns that into "(1, 'a')".
                return itemsRepr(self, "(%U)");
            });
        }

        PyObject *tupleIter(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                // getIterator is non-const, hence the cast. The wrapper is passed to it as well.
                Tuple &tuple = const_cast<Tuple &>(readTuple(self));
                PyRef object(PyType_GenericAlloc(&TupleIteratorObjectType, 0));
                if (!object) {
                    return nullptr;
                }
                reinterpret_cast<TupleIteratorObject *>(object.get())->set(tuple.getIterator(self));
                return object.release();
            });
        }

        PyMethodDef tuple_methods[] = {
            {"count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tupleCount)), METH_FASTCALL,
             "Returns the number of elements with the specified value."},
            {"index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tupleIndex)), METH_FASTCALL,
             "Returns the index of the first element with the specified value."},
            {nullptr, nullptr, 0, nullptr}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        PySequenceMethods tuple_sequence = {};
#pragma GCC diagnostic pop

        PyTypeObject makeTupleType()
        {
            PyTypeObject type = makeStaticType("Tuple", "vorlen tuple", sizeof(TupleObject), allocateOnly);
            // The sequence slots are filled here, when the type object is built, in the static
            // struct the type points to.
            tuple_sequence.sq_length = tupleLength;
            tuple_sequence.sq_item = tupleItem;
            type.tp_dealloc = wrapperDealloc<TupleObject>;
            type.tp_repr = tupleRepr;
            type.tp_str = tupleRepr;
            type.tp_richcompare = tupleRichCompare;
            type.tp_iter = tupleIter;
            type.tp_as_sequence = &tuple_sequence;
            type.tp_methods = tuple_methods;
            return type;
        }
    }

    PyTypeObject TupleObjectType = makeTupleType();

    TupleObject *TupleObject_new()
    {
        return reinterpret_cast<TupleObject *>(TupleObjectType.tp_alloc(&TupleObjectType, 0));
    }

    bool TupleObject_Check(PyObject *object) { return object && Py_TYPE(object) == &TupleObjectType; }

    PyObject *compareWithBuiltin(PyObject *self, PyObject *other, int op, bool builtin_kind,
                                 const char *not_iterable)
    {
        // Kinds other than the built-in one are answered without iterating: == gives False, !=
        // gives True, and ordering gives NotImplemented.
        if (!builtin_kind) {
            if (op == Py_EQ) {
                Py_RETURN_FALSE;
            }
            if (op == Py_NE) {
                Py_RETURN_TRUE;
            }
            Py_RETURN_NOTIMPLEMENTED;
        }
        // A built-in kind that cannot be iterated fails with not_iterable as a TypeError,
        // replacing the interpreter's own error.
        PyRef iterator(PyObject_GetIter(other));
        if (!iterator) {
            PyErr_SetString(PyExc_TypeError, not_iterable);
            return nullptr;
        }
        // Ordering is refused only after the iterator has been made, so a non-iterable value still
        // fails first.
        if (op != Py_EQ && op != Py_NE) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        const int same = has_all_elements_same(self, iterator.get());
        if (same < 0) {
            return nullptr;
        }
        return PyBool_FromLong((op == Py_EQ) == (same == 1));
    }

    PyObject *itemsRepr(PyObject *self, const char *format)
    {
        PyRef iterator(PyObject_GetIter(self));
        // No list is made when the iterator could not be, so one null check covers both failures.
        PyRef parts(iterator ? PyList_New(0) : nullptr);
        if (!parts) {
            return nullptr;
        }
        while (PyRef item{PyIter_Next(iterator.get())}) {
            PyRef text(PyObject_Repr(item.get()));
            if (!text || PyList_Append(parts.get(), text.get()) < 0) {
                return nullptr;
            }
        }
        // PyIter_Next returns null both at the end and on error. Only the pending error tells the
        // two apart.
        if (PyErr_Occurred()) {
            return nullptr;
        }
        PyRef separator(PyUnicode_FromString(", "));
        PyRef joined(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
        return joined ? PyUnicode_FromFormat(format, joined.get()) : nullptr;
    }

    // Returns 1 when both have the same length and pairwise equal items, 0 when they do not, and
    // -1 with a Python error pending. A non-iterable a raises an input error instead. It walks
    // both iterators in step, testing a's item != b's item.
    int has_all_elements_same(PyObject *a, PyObject *iterator_b)
    {
        PyRef iterator_a(PyObject_GetIter(a));
        if (!iterator_a) {
            PyErr_Clear();
            THROWF(InputException) << "argument must be an iterable";
        }
        PyRef b(PyIter_Next(iterator_b));
        if (!b) {
            if (PyErr_Occurred()) {
                return -1;
            }
            PyRef first(PyIter_Next(iterator_a.get()));
            // With b empty, the result is 1 only if a is empty too.
            return PyErr_Occurred() ? -1 : (first ? 0 : 1);
        }
        for (;;) {
            PyRef item(PyIter_Next(iterator_a.get()));
            if (!item) {
                // a ran out while b still held an item, so b is longer.
                return PyErr_Occurred() ? -1 : 0;
            }
            const int differs = PyObject_RichCompareBool(item.get(), b.get(), Py_NE);
            if (differs < 0) {
                return -1;
            }
            if (differs) {
                return 0;
            }
            // Example: for a=(1,2) and b=[1,2], 1 matches 1 and 2 matches 2, then b is exhausted
            // and so is a, giving 1. With b=[1,2,3], a runs out at the third step, giving 0.
            b = PyRef(PyIter_Next(iterator_b));
            if (!b) {
                if (PyErr_Occurred()) {
                    return -1;
                }
                PyRef rest(PyIter_Next(iterator_a.get()));
                // b ran out, so the result is equal only if a has nothing left.
                return PyErr_Occurred() ? -1 : (rest ? 0 : 1);
            }
        }
    }

    PyObject *tryMakeTuple(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t nargs,
                           FlagSet<AccessOptions> access)
    {
        return runSafe([&]() -> PyObject * {
            PyRef object(reinterpret_cast<PyObject *>(TupleObject_new()));
            if (!object) {
                return nullptr;
            }
            {
                // A read-only prefix is refused before the iterable is read.
                FixtureLock check(fixture);
            }
            // Built from what the iteration yields (an announced length that
            // differs from it could leave slots unset or drop elements), read
            // without the prefix's lock held.
            std::vector<PyRef> items;
            if (nargs == 1) {
                PyRef iterator(PyObject_GetIter(args[0]));
                if (!iterator) {
                    return nullptr;
                }
                // The whole iterable is drained into owned references before the prefix is locked
                // for writing.
                items = drainIterator(iterator.get());
                if (PyErr_Occurred()) {
                    return nullptr;
                }
                // Tuple sizes and positions are 32-bit, so more than 4294967295 items are refused
                // before anything is written.
                if (items.size() > std::numeric_limits<std::uint32_t>::max()) {
                    THROWF(InputException) << "Too many items for a tuple: " << items.size();
                }
            }
            FixtureLock lock(fixture);
            // The prefix is marked updated under the lock, before the tuple is created.
            fixture->onUpdated();
            auto *wrapper = asTuple(object.get());
            // makeNew creates the core tuple at its final size, and each slot is then set in order
            // from the drained items. With no argument the size is 0.
            wrapper->makeNew(new_instance, fixture, std::uint32_t(items.size()), access);
            Tuple &tuple = wrapper->modifyExt();
            for (std::size_t i = 0; i < items.size(); ++i) {
                tuple.setItem(std::uint32_t(i), items[i].get());
            }
            // The new wrapper is registered in the prefix's language cache under the tuple's
            // address.
            fixture->getLangCache().add(tuple.getAddress(), object.get());
            return object.release();
        });
    }

    PyObject *PyAPI_tuple(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // Counted before entry: tuple() gives an empty tuple and tuple(x) copies x's items.
        if (nargs > 1) {
            PyErr_SetString(PyExc_TypeError, "tuple() expected at most 1 argument");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            swine_ptr<Fixture> fixture = PyWorkspace::instance().getWorkspace().getCurrentFixture();
            // The tuple is created in the workspace's current fixture with no access options.
            return tryMakeTuple(fixture, args, nargs, {});
        });
    }

}
