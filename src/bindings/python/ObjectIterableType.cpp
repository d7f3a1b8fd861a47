// The Python type "ObjectIterable": a query result that iterates, counts, tests
// empty, slices, takes tuples of positions, compares and signs.
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"

#include "core/utils/base32.hpp"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

namespace vln::python
{

    using object_model::ObjectIterable;
    using object_model::SliceDef;

    namespace
    {
        // Reinterprets the object as the iterable wrapper; valid only for instances of this type.
        ObjectIterableObject &wrapperOf(PyObject *self) { return *reinterpret_cast<ObjectIterableObject *>(self); }

        // A result with a query reads its prefix's index: refused once closed.
        void requireOpen(const ObjectIterable &iterable)
        {
            // A null result has no query and no prefix, so it passes unchecked. Otherwise
            // getFixture is called only for its throw on a closed prefix, and the returned prefix
            // is dropped.
            if (!iterable.isNull()) {
                (void)iterable.getFixture();
            }
        }

        PyObject *iterableIter(PyObject *self)
        {
            // The prefix check runs first, so a closed prefix raises inside entry before any
            // iterator is created.
            return entry([&]() -> PyObject * {
                const auto &iterable = wrapperOf(self).ext();
                (void)iterable->getFixture();
                return ObjectIterator_new(iterable->iter());
            });
        }

        Py_ssize_t iterableLength(PyObject *self)
        {
            // Any error comes back from entry as -1, which the interpreter reads as a failed
            // len().
            return entry([&]() -> Py_ssize_t {
                const auto &iterable = wrapperOf(self).ext();
                (void)iterable->getFixture();
                return Py_ssize_t(iterable->getSize());
            });
        }

        // Run in the frame: a closed prefix must raise, never escape the slot.
        int iterableBool(PyObject *self)
        {
            // entry turns a throw into -1, which truth testing treats as an error; 0 means empty
            // and 1 means non-empty.
            return entry([&]() -> int {
                const auto &iterable = wrapperOf(self).ext();
                (void)iterable->getFixture();
                return iterable->isEmpty() ? 0 : 1;
            });
        }

        // Unsigned positions of a tuple key.
        std::vector<std::uint64_t> unpackTuple(PyObject *key)
        {
            if (!PyTuple_Check(key)) {
                THROWF(InputException) << "Expected a tuple of indexes";
            }
            std::vector<std::uint64_t> positions;
            const Py_ssize_t size = PyTuple_GET_SIZE(key);
            // Every tuple item yields exactly one position or a throw, so the vector is sized to
            // the tuple up front.
            positions.reserve(std::size_t(size));
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject *item = PyTuple_GET_ITEM(key, i);
                // bool is an int subclass, so True and False pass as positions 1 and 0.
                if (!PyLong_Check(item)) {
                    THROWF(InputException) << "Expected integer indexes in the tuple";
                }
                // The unsigned conversion fails with OverflowError for -1 and for anything from
                // 2^64 upward.
                const unsigned long long position = PyLong_AsUnsignedLongLong(item);
                if (position == (unsigned long long)-1 && PyErr_Occurred()) {
                    // A negative or too large position is out of range, never wrapped.
                    PyErr_Clear();
                    // The overflow error is cleared before str() so that the message can name the
                    // given value, for example "Index -1 out of range". A failing str() falls back
                    // to "?", and its error is cleared so that only the IndexException is
                    // reported.
                    PyRef text(PyObject_Str(item));
                    const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
                    PyErr_Clear();
                    THROWF(IndexException) << "Index " << (utf8 ? utf8 : "?") << " out of range";
                }
                positions.push_back(std::uint64_t(position));
            }
            return positions;
        }

        // start, stop (-1 when open) and step of a slice, with negative bounds
        // counted from the end of the result (counted once, on first need).
        SliceDef unboundSlice(PyObject *slice, const ObjectIterable &iterable)
        {
            if (!PySlice_Check(slice)) {
                THROWF(InputException) << "Expected a slice object";
            }
            // The raw step is read before unpacking so that a zero int step gets this message. If
            // AsLong fails on a huge step, its pending error is dropped by the PyErr_Clear that
            // follows.
            PyObject *step_value = reinterpret_cast<PySliceObject *>(slice)->step;
            if (step_value && PyLong_Check(step_value) && PyLong_AsLong(step_value) == 0 && !PyErr_Occurred()) {
                THROWF(InputException) << "Slice step cannot be zero";
            }
            PyErr_Clear();
            Py_ssize_t start = 0, stop = 0, step = 0;
            // PySlice_Unpack replaces None bounds, giving start 0 and stop PY_SSIZE_T_MAX for a
            // positive step, and clamps out-of-range ints to the Py_ssize_t range.
            if (PySlice_Unpack(slice, &start, &stop, &step) < 0) {
                PyErr_Clear();
                THROWF(InputException) << "Invalid slice object";
            }
            if (step == 0) {
                THROWF(InputException) << "Slice step cannot be zero";
            }
            std::optional<std::int64_t> length;
            auto lengthOf = [&]() {
                if (!length) {
                    length = std::int64_t(iterable.getSize());
                }
                return *length;
            };
            // A stop equal to PY_SSIZE_T_MAX counts as no stop, whether it came from None or from
            // a huge int clamped by the unpack.
            const bool open_stop = stop == PY_SSIZE_T_MAX;
            std::int64_t first = start, last = stop;
            // Negative bounds count from the end; for example, [-3:-1] on 10 results gives first 7
            // and last 9.
            if (first < 0) {
                first += lengthOf();
            }
            if (!open_stop && last < 0) {
                last += lengthOf();
            }
            // Bounds still negative after adding the length are clamped to 0; for example, [-15:]
            // on 10 results starts at 0.
            if (first < 0) {
                first = 0;
            }
            if (!open_stop && last < 0) {
                last = 0;
            }
            // A None step arrives here as 1, and any negative step is refused even after the
            // bounds were resolved.
            if (step < 0) {
                THROWF(InputException) << "Reversed order iteration over vln query results is not supported";
            }
            if (!open_stop && last < first) {
                std::swap(first, last);
            }
            // The step is stored in 32 bits, so larger steps are clamped to INT32_MAX rather than
            // wrapped.
            if (step > INT32_MAX) {
                step = INT32_MAX;
            }
            SliceDef def;
            def.m_start = std::uint64_t(first);
            // An open stop becomes SliceDef::NO_END; for example, [2:] gives start 2, stop NO_END
            // and step 1.
            def.m_stop = open_stop ? SliceDef::NO_END : std::uint64_t(last);
            def.m_step = std::int32_t(step);
            return def;
        }

        PyObject *iterableSubscript(PyObject *self, PyObject *key)
        {
            return entry([&]() -> PyObject * {
                const auto &iterable = wrapperOf(self).ext();
                if (PyTuple_Check(key)) {
                    const std::vector<std::uint64_t> positions = unpackTuple(key);
                    // The tuple is created at full size and each slot is filled by the lookup
                    // callback. If the lookup throws, PyRef drops the partly filled tuple and
                    // entry reports the error.
                    PyRef result(PyTuple_New(Py_ssize_t(positions.size())));
                    if (!result) {
                        return nullptr;
                    }
                    (void)iterable->getFixture();
                    object_model::getItemsByIndices(*iterable, positions, [&](std::uint32_t at, PyObject *object) {
                        // The callback's object is borrowed, so a reference is taken before
                        // PyTuple_SET_ITEM steals one.
                        Py_INCREF(object);
                        PyTuple_SET_ITEM(result.get(), Py_ssize_t(at), object);
                    });
                    return result.release();
                }
                if (Py_TYPE(key) == &PySlice_Type) {
                    // Slicing begins the query: its prefix must still be open.
                    (void)iterable->getFixture();
                    const SliceDef def = unboundSlice(key, *iterable);
                    // A default slice returns the same wrapper with a new reference rather than
                    // building a new result.
                    if (def.isDefault()) {
                        return Py_NewRef(self);
                    }
                    // Only one slice per result: a non-default slice of an already sliced result
                    // is refused.
                    if (iterable->isSliced()) {
                        THROWF(InputException) << "Cannot slice an already sliced iterable (Operation not supported)";
                    }
                    // The new result is built from the original and the slice. The original is
                    // passed by const reference and keeps serving its own wrapper.
                    return ObjectIterable_new(std::make_shared<ObjectIterable>(*iterable, def));
                }
                THROWF(InputException) << "Invalid subscript type for ObjectIterable: " << Py_TYPE(key)->tp_name;
                return nullptr;
            });
        }

        PyObject *iterableCompare(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return entry([&]() -> PyObject * {
                // Argument errors are set directly and returned as null; runSafe sees the pending
                // error and passes the null through.
                if (nargs != 1) {
                    PyErr_SetString(PyExc_TypeError, "Expected exactly one argument");
                    return nullptr;
                }
                if (!ObjectIterable_Check(args[0])) {
                    PyErr_SetString(PyExc_TypeError, "Expected an ObjectIterable");
                    return nullptr;
                }
                const auto &iterable = wrapperOf(self).ext();
                const auto &other = wrapperOf(args[0]).ext();
                // Both sides go through requireOpen, so a null result on either side is compared
                // without a prefix check.
                requireOpen(*iterable);
                requireOpen(*other);
                return PyFloat_FromDouble(iterable->compareTo(*other));
            });
        }

        PyObject *iterableSignature(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                const auto &iterable = wrapperOf(self).ext();
                requireOpen(*iterable);
                const std::vector<std::byte> bytes = iterable->getSignature();
                // Twice the byte count plus one is the buffer handed to the encoder. Only the
                // returned length becomes text, so the unused tail is never seen.
                std::string text(bytes.size() * 2 + 1, '\0');
                const std::uint64_t length = base32Encode(bytes.data(), bytes.size(), text.data());
                return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(length));
            });
        }

        PyMethodDef iterableMethods[] = {
            {"compare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(iterableCompare)), METH_FASTCALL,
             "Compare two iterables"},
            {"signature", iterableSignature, METH_NOARGS, "Get the signature of the query"},
            {nullptr, nullptr, 0, nullptr},
        };

        // len() uses the length slot and [] uses the subscript slot; item assignment has no slot
        // and is unsupported.
        PyMappingMethods iterableMapping = {iterableLength, iterableSubscript, nullptr};

        PyNumberMethods makeNumberMethods()
        {
            PyNumberMethods methods{};
            // Since nb_bool is set, truth testing uses isEmpty instead of falling back to len().
            methods.nb_bool = iterableBool;
            return methods;
        }
        PyNumberMethods iterableNumber = makeNumberMethods();

        PyTypeObject makeObjectIterableType()
        {
            PyTypeObject type = makeStaticType("ObjectIterable", "vorlen object iterable", sizeof(ObjectIterableObject),
                                               allocateOnly);
            type.tp_dealloc = wrapperDealloc<ObjectIterableObject>;
            type.tp_iter = iterableIter;
            type.tp_as_mapping = &iterableMapping;
            type.tp_as_number = &iterableNumber;
            type.tp_methods = iterableMethods;
            return type;
        }
    }

    PyTypeObject ObjectIterableType = makeObjectIterableType();

    // Exact type test: subclasses do not pass, and null is refused.
    bool ObjectIterable_Check(PyObject *object) { return object && Py_TYPE(object) == &ObjectIterableType; }

    PyObject *ObjectIterable_new(std::shared_ptr<ObjectIterable> iterable)
    {
        PyObject *self = ObjectIterableType.tp_alloc(&ObjectIterableType, 0);
        if (!self) {
            return nullptr;
        }
        // The wrapper shares ownership of the result, so several wrappers can hold the same query.
        wrapperOf(self).set(std::move(iterable));
        return self;
    }

    const std::shared_ptr<ObjectIterable> &extractObjectIterable(PyObject *object)
    {
        // Only exact instances pass; anything else is refused with the OBJECT_ITERABLE refusal.
        // The returned reference lives as long as the Python object.
        return PyTypeManager::extractExact<ObjectIterableObject>(object, ObjectIterableType, refusal::OBJECT_ITERABLE)
            .ext();
    }

}
