// The Python type "ByteArray": a persistent array of bytes with length, item
// access, append/extend/insert, count, and most read-only methods of `bytes`
// by forwarding (the stored bytes copied into a temporary `bytes` object whose
// method is called; results that are bytes become a new ByteArray in the
// current prefix).
#include "bindings/python/CollectionTypes.hpp"

#include "bindings/python/ModuleFunctions.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vln::python
{

    using object_model::ByteArray;

    namespace
    {
        // Valid only for objects of ByteArrayObjectType, whose size is that of ByteArrayObject.
        ByteArrayObject *asBytes(PyObject *object) { return reinterpret_cast<ByteArrayObject *>(object); }

        // Only the length and item slots pass refresh=true. Every other reader uses the stored
        // state without trying a refresh.
        const ByteArray &readBytes(PyObject *self, bool refresh = false)
        {
            const ByteArray &bytes = asBytes(self)->ext();
            swine_ptr<Fixture> fixture = bytes.getFixture();
            if (refresh) {
                fixture->tryRefreshOnAccess();
            }
            return bytes;
        }

        // FixtureLock is taken on the array's own fixture before modifyExt, and it is held until
        // body returns or throws. The body's return value is passed through unchanged.
        template <typename F> auto writeBytes(PyObject *self, F &&body)
        {
            ByteArrayObject *wrapper = asBytes(self);
            swine_ptr<Fixture> fixture = wrapper->ext().getFixture();
            FixtureLock lock(fixture);
            return body(wrapper->modifyExt());
        }

        // An int outside 0..255 is a ValueError and nothing is stored; any other
        // value goes on to the core, which refuses what is not an int.
        bool checkByte(PyObject *value)
        {
            // An int value is range-checked here. Anything else passes and is left for the core to
            // accept or refuse.
            if (!PyLong_Check(value)) {
                return true;
            }
            int overflow = 0;
            // The overflow flag catches ints too large for long long. For example 256 and -1 fail
            // the range test, and 2**70 sets overflow; all three end in ValueError.
            const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0 || number < 0 || number > 255) {
                PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
                return false;
            }
            return true;
        }

        void checkPosition(const ByteArray &bytes, std::uint64_t index, bool end_allowed)
        {
            const std::uint64_t n = bytes.size();
            // With size 3, index 3 is accepted for insert (end_allowed) and refused for
            // assignment. A negative index converted to uint64 is a huge value and always exceeds
            // n.
            if (index > n || (index == n && !end_allowed)) {
                THROWF(InputException) << "Index out of range: " << index;
            }
        }

        // A new array holding `data` in the fixture, entered in its language cache.
        PyObject *makeByteArray(const swine_ptr<Fixture> &fixture, std::string_view data)
        {
            // PyRef drops the new object on any early return or throw. release hands the reference
            // to the caller only once every step has succeeded.
            PyRef object(reinterpret_cast<PyObject *>(ByteArrayObject_new()));
            if (!object) {
                return nullptr;
            }
            FixtureLock lock(fixture);
            // The fixture is told of the update both before the array is created and again after
            // its bytes have been appended.
            fixture->onUpdated();
            ByteArray &bytes = asBytes(object.get())->makeNew(fixture);
            bytes.appendBytes(reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
            fixture->onUpdated();
            // Registering the address against this Python object lets the fixture's language cache
            // map the stored array back to it.
            fixture->getLangCache().add(bytes.getAddress(), object.get());
            return object.release();
        }

        // Occurrences of `pattern` in `text`, overlapping ones included: after a
        // full match the search goes on from the longest proper prefix of the
        // pattern that is also its suffix.
        std::uint64_t countOccurrences(std::string_view text, std::string_view pattern)
        {
            if (pattern.empty()) {
                // An empty pattern matches at every position, including the end: 3 bytes give 4.
                return text.size() + 1;
            }
            const std::size_t m = pattern.size();
            // border[i] holds the length of the longest proper prefix of pattern[0..i) that is
            // also its suffix. For "aab" this gives border = [0,0,1,0].
            std::vector<std::size_t> border(m + 1, 0);
            for (std::size_t i = 1, k = 0; i < m; ++i) {
                while (k > 0 && pattern[i] != pattern[k]) {
                    k = border[k];
                }
                if (pattern[i] == pattern[k]) {
                    ++k;
                }
                // k is the border length of the prefix that ends at i. On a mismatch it falls back
                // along border until the next byte extends it, or until k reaches 0.
                border[i + 1] = k;
            }
            std::uint64_t found = 0;
            std::size_t j = 0;
            for (char c : text) {
                // j is the length of the pattern prefix that is matched so far. On a mismatch it
                // shrinks along border, so text bytes are never read twice.
                while (j > 0 && c != pattern[j]) {
                    j = border[j];
                }
                if (c == pattern[j]) {
                    ++j;
                }
                if (j == m) {
                    ++found;
                    // Trace with text "aaa" and pattern "aa": j goes 1, 2 (found=1), falls back to
                    // border[2]=1, then reaches 2 again (found=2). The result is 2.
                    j = border[m];
                }
            }
            return found;
        }

        // --- own methods ---

        PyObject *bytesAppend(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // The argument count is checked before entry, so the TypeError is returned directly.
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "append() takes exactly one argument");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                const bool stored = writeBytes(self, [&](ByteArray &bytes) {
                    // The byte is checked under the fixture lock, so a refused prefix is reported
                    // ahead of a bad value. On false the ValueError stays set and nullptr is
                    // returned.
                    if (!checkByte(args[0])) {
                        return false;
                    }
                    bytes.append(args[0]);
                    return true;
                });
                if (!stored) {
                    return nullptr;
                }
                Py_RETURN_NONE;
            });
        }

        PyObject *bytesExtend(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "extend() takes one argument.");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                PyRef iterator(PyObject_GetIter(args[0]));
                // Any error raised by PyObject_GetIter is replaced by this TypeError.
                if (!iterator) {
                    PyErr_SetString(PyExc_TypeError, "extend() argument must be iterable.");
                    return nullptr;
                }
                // A read-only or closed prefix is refused before the iterable is read.
                writeBytes(self, [](ByteArray &) { return 0; });
                const std::vector<PyRef> items = drainIterator(iterator.get());
                // Any exception raised while draining is taken out and cleared here. This lets the
                // items already collected be stored first. failure is null when iteration finished
                // cleanly.
                PyRef failure(PyErr_GetRaisedException());
                const bool stored = writeBytes(self, [&](ByteArray &bytes) {
                    for (const PyRef &item : items) {
                        if (!checkByte(item.get())) {
                            // On a bad byte, the items before it in the loop have already been
                            // appended. A saved iteration failure is then dropped and the
                            // ValueError is reported instead.
                            return false;
                        }
                        bytes.append(item.get());
                    }
                    return true;
                });
                if (!stored) {
                    return nullptr;
                }
                if (failure) {
                    // The iteration error is raised again only after every drained item has been
                    // appended.
                    PyErr_SetRaisedException(failure.release());
                    return nullptr;
                }
                Py_RETURN_NONE;
            });
        }

        PyObject *bytesInsert(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 2) {
                PyErr_SetString(PyExc_TypeError, "insert() takes exactly two argument");
                return nullptr;
            }
            if (!PyLong_Check(args[0])) {
                PyErr_SetString(PyExc_TypeError, "insert() takes an integer as first argument");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                // A value outside int range makes PyLong_AsInt raise OverflowError, which is
                // returned as-is.
                const int position = PyLong_AsInt(args[0]);
                if (position == -1 && PyErr_Occurred()) {
                    return nullptr;
                }
                // The int is sign-extended first, so -1 becomes 2^64-1. checkPosition then refuses
                // it instead of counting from the end.
                const std::uint64_t index = std::uint64_t(std::int64_t(position));
                const bool stored = writeBytes(self, [&](ByteArray &bytes) {
                    // The position is checked before the value, so an out-of-range index throws
                    // InputException even when the byte is also bad.
                    checkPosition(bytes, index, true);
                    if (!checkByte(args[1])) {
                        return false;
                    }
                    bytes.insert(index, args[1]);
                    return true;
                });
                if (!stored) {
                    return nullptr;
                }
                Py_RETURN_NONE;
            });
        }

        PyObject *bytesCount(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return entry([&]() -> PyObject * {
                if (nargs != 1) {
                    PyErr_SetString(PyExc_TypeError, "count() takes exactly one argument");
                    return nullptr;
                }
                PyObject *value = args[0];
                // The entire contents are copied into a std::string for every call.
                const std::string text = readBytes(self).getBytes();
                if (PyLong_Check(value)) {
                    int overflow = 0;
                    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
                    if (overflow != 0 || number < 0 || number > 255) {
                        PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
                        return nullptr;
                    }
                    // An int argument is counted as a one-byte pattern, for example 97 counts
                    // occurrences of that single byte.
                    const char byte = char(number);
                    return PyLong_FromUnsignedLongLong(countOccurrences(text, std::string_view(&byte, 1)));
                }
                if (PyBytes_Check(value)) {
                    const std::string_view pattern(PyBytes_AS_STRING(value), std::size_t(PyBytes_GET_SIZE(value)));
                    return PyLong_FromUnsignedLongLong(countOccurrences(text, pattern));
                }
                if (ByteArrayObject_Check(value)) {
                    // A ByteArray argument contributes its stored bytes as the pattern. An empty
                    // one gives size+1, the same as empty bytes.
                    const std::string pattern = readBytes(value).getBytes();
                    return PyLong_FromUnsignedLongLong(countOccurrences(text, pattern));
                }
                PyErr_SetString(PyExc_TypeError, "count() takes an integer, bytearray or bytes as argument");
                return nullptr;
            });
        }

        // --- forwarded methods ---

        template <const char *Name, bool MakesArray>
        PyObject *forward(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            return entry([&]() -> PyObject * {
                // Each forwarded call copies all the stored bytes into a fresh bytes object. This
                // costs time proportional to the length of the array.
                const std::string data = readBytes(self).getBytes();
                PyRef copy(PyBytes_FromStringAndSize(data.data(), Py_ssize_t(data.size())));
                if (!copy) {
                    return nullptr;
                }
                PyRef method(PyObject_GetAttrString(copy.get(), Name));
                if (!method) {
                    // A failed lookup has its error replaced by this AttributeError, which names
                    // the method.
                    PyErr_Format(PyExc_AttributeError, "ByteArray object has no attribute '%s'", Name);
                    return nullptr;
                }
                PyRef result(PyObject_Call(method.get(), args, kwargs));
                // An error result, or any result of a KEEP method, is returned unchanged.
                if (!result || !MakesArray) {
                    return result.release();
                }
                // Even a MAKE method passes back a non-bytes result without wrapping it.
                if (!PyBytes_Check(result.get())) {
                    return result.release();
                }
                // The new array is created in the workspace's current fixture, which need not be
                // the fixture of self.
                swine_ptr<Fixture> fixture = PyWorkspace::instance().getWorkspace().getCurrentFixture();
                return makeByteArray(fixture, std::string_view(PyBytes_AS_STRING(result.get()),
                                                               std::size_t(PyBytes_GET_SIZE(result.get()))));
            });
        }

// Each name becomes a named constexpr char array, so that its address can serve as the Name
// template argument of forward.
#define VLN_BYTES_NAME(id) constexpr char name_##id[] = #id;
        VLN_BYTES_NAME(capitalize) VLN_BYTES_NAME(removeprefix) VLN_BYTES_NAME(removesuffix) VLN_BYTES_NAME(decode)
        VLN_BYTES_NAME(endswith) VLN_BYTES_NAME(find) VLN_BYTES_NAME(index) VLN_BYTES_NAME(join)
        VLN_BYTES_NAME(partition) VLN_BYTES_NAME(replace) VLN_BYTES_NAME(rfind) VLN_BYTES_NAME(rindex)
        VLN_BYTES_NAME(rpartition) VLN_BYTES_NAME(startswith) VLN_BYTES_NAME(translate) VLN_BYTES_NAME(center)
        VLN_BYTES_NAME(ljust) VLN_BYTES_NAME(lstrip) VLN_BYTES_NAME(rjust) VLN_BYTES_NAME(rstrip)
        VLN_BYTES_NAME(split) VLN_BYTES_NAME(strip) VLN_BYTES_NAME(expandtabs) VLN_BYTES_NAME(isalnum)
        VLN_BYTES_NAME(isalpha) VLN_BYTES_NAME(isascii) VLN_BYTES_NAME(isdigit) VLN_BYTES_NAME(islower)
        VLN_BYTES_NAME(isspace) VLN_BYTES_NAME(istitle) VLN_BYTES_NAME(isupper) VLN_BYTES_NAME(lower)
        VLN_BYTES_NAME(splitlines) VLN_BYTES_NAME(swapcase) VLN_BYTES_NAME(title) VLN_BYTES_NAME(upper)
        VLN_BYTES_NAME(zfill)
#undef VLN_BYTES_NAME

        template <typename F> PyCFunction cast(F function)
        {
            // Converting through void(*)() gives every handler the single pointer type a
            // PyMethodDef needs. The flags in each entry tell Python which signature to call it
            // with.
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
        }

        // FAST handlers receive (self, args array, nargs). KEYWORDS handlers receive (self, args
        // tuple, kwargs dict).
        constexpr int FAST = METH_FASTCALL;
        constexpr int KEYWORDS = METH_VARARGS | METH_KEYWORDS;

// KEEP leaves results as Python produced them, while MAKE turns a bytes result into a new
// ByteArray.
#define VLN_KEEP(id, doc) {name_##id, cast(forward<name_##id, false>), KEYWORDS, doc}
#define VLN_MAKE(id, doc) {name_##id, cast(forward<name_##id, true>), KEYWORDS, doc}

        // The all-null entry at the end marks the end of the table for Python.
        PyMethodDef bytes_methods[] = {
            {"append", cast(bytesAppend), FAST, "Append an item to the container."},
            {"extend", cast(bytesExtend), FAST, "Add the elements of a any iterable, to the end of the current BytesArray."},
            {"insert", cast(bytesInsert), FAST, "Insert the elements to position in ByteArray"},
            VLN_MAKE(capitalize, "Capitalize ByteArray"),
            VLN_MAKE(removeprefix, "Remove prefix from ByteArray"),
            VLN_MAKE(removesuffix, "Remove suffix from ByteArray"),
            VLN_KEEP(decode, "Decode the bytes into a str."),
            VLN_KEEP(endswith, "Return True if ByteArray ends with the suffix, False otherwise"),
            VLN_KEEP(find, "Return the lowest index where the subsection is found, -1 when it is not."),
            VLN_KEEP(index, "Return the lowest index where the subsection is found; ValueError when it is not."),
            VLN_MAKE(join, "Concatenate the iterable's bytes with ByteArray as the separator."),
            VLN_KEEP(partition, "Split ByteArray at the first occurrence of the separator into three parts."),
            VLN_MAKE(replace, "Return a copy with every occurrence of old replaced by new."),
            VLN_KEEP(rfind, "Return the highest index where the subsection is found, -1 when it is not."),
            VLN_KEEP(rindex, "Return the highest index where the subsection is found; ValueError when it is not."),
            VLN_KEEP(rpartition, "Split ByteArray at the last occurrence of the separator into three parts."),
            VLN_KEEP(startswith, "Return True if ByteArray starts with str, False otherwise"),
            VLN_MAKE(translate, "Return a copy with each byte mapped through the translation table."),
            VLN_MAKE(center, "Return a copy centered in a field of the given width."),
            VLN_MAKE(ljust, "Return a copy left-justified in a field of the given width."),
            VLN_MAKE(lstrip, "Return a copy with leading bytes removed."),
            VLN_MAKE(rjust, "Return a copy right-justified in a field of the given width."),
            VLN_MAKE(rstrip, "Return a copy with trailing bytes removed."),
            VLN_KEEP(split, "Return a list of the sections of ByteArray, split at the separator."),
            VLN_MAKE(strip, "Return a copy with leading and trailing bytes removed."),
            VLN_MAKE(expandtabs, "Return a copy with tabs replaced by spaces."),
            VLN_KEEP(isalnum, "Return True if every byte is an ASCII letter or digit and there is at least one."),
            VLN_KEEP(isalpha, "Return True if every byte is an ASCII letter and there is at least one."),
            VLN_KEEP(isascii, "Return True if every byte is ASCII."),
            VLN_KEEP(isdigit, "Return True if every byte is an ASCII digit and there is at least one."),
            VLN_KEEP(islower, "Return True if there is a cased byte and every cased byte is lowercase."),
            VLN_KEEP(isspace, "Return True if every byte is ASCII whitespace and there is at least one."),
            VLN_KEEP(istitle, "Return True if ByteArray is titlecased and there is at least one byte."),
            VLN_KEEP(isupper, "Return True if there is a cased byte and every cased byte is uppercase."),
            VLN_MAKE(lower, "Return a copy with ASCII letters converted to lowercase."),
            VLN_KEEP(splitlines, "Return a list of the lines of ByteArray, split at line boundaries."),
            VLN_MAKE(swapcase, "Return a copy with the case of ASCII letters swapped."),
            VLN_MAKE(title, "Return a titlecased copy."),
            VLN_MAKE(upper, "Return a copy with ASCII letters converted to uppercase."),
            VLN_MAKE(zfill, "Return a copy padded on the left with zero digits to the given width."),
            {"count", cast(bytesCount), FAST, "Count occurences of byte in ByteArray"},
            {nullptr, nullptr, 0, nullptr}};

#undef VLN_KEEP
#undef VLN_MAKE

        // --- slots ---

        Py_ssize_t bytesLength(PyObject *self)
        {
            // Length is the one caller, besides item access, that asks the fixture to try a
            // refresh.
            return entry([&] { return Py_ssize_t(readBytes(self, true).size()); });
        }

        PyObject *bytesItem(PyObject *self, Py_ssize_t index)
        {
            return entry([&]() -> PyObject * {
                const ByteArray &bytes = readBytes(self, true);
                // IndexError, so that iteration, `in` and bytes() end at the last byte.
                if (std::uint64_t(index) >= bytes.size()) {
                    THROWF(IndexException) << "Index out of range: " << std::uint64_t(index);
                }
                return bytes.getItem(std::uint64_t(index));
            });
        }

        int bytesAssignItem(PyObject *self, Py_ssize_t index, PyObject *value)
        {
            return entry([&]() -> int {
                // A null value means `del a[i]`, which is always refused.
                if (!value) {
                    PyErr_SetString(PyExc_TypeError, "ByteArray does not support item deletion");
                    return -1;
                }
                const bool stored = writeBytes(self, [&](ByteArray &bytes) {
                    // Assignment may only replace an existing byte: index == size is refused.
                    checkPosition(bytes, std::uint64_t(index), false);
                    if (!checkByte(value)) {
                        return false;
                    }
                    bytes.setItem(std::uint64_t(index), value);
                    return true;
                });
                return stored ? 0 : -1;
            });
        }

        PyObject *bytesRichCompare(PyObject *self, PyObject *other, int op)
        {
            // Only == and != between two ByteArrays are handled here. Any other pairing gets
            // NotImplemented, so Python uses its fallback, for example identity for ==.
            if (!ByteArrayObject_Check(other) || (op != Py_EQ && op != Py_NE)) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return entry([&]() -> PyObject * {
                const bool equal = readBytes(self).getBytes() == readBytes(other).getBytes();
                // For Py_NE the comparison flips, so equal contents give False.
                return PyBool_FromLong((op == Py_EQ) == equal);
            });
        }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        // The table has static storage because the type object keeps a pointer to it.
        PySequenceMethods bytes_sequence = {};
#pragma GCC diagnostic pop

        PyTypeObject makeByteArrayType()
        {
            PyTypeObject type = makeStaticType("ByteArray", "vorlen bytearray", sizeof(ByteArrayObject), allocateOnly);
            bytes_sequence.sq_length = bytesLength;
            bytes_sequence.sq_item = bytesItem;
            bytes_sequence.sq_ass_item = bytesAssignItem;
            // The deallocator comes from wrapperDealloc and tears down the wrapped array.
            type.tp_dealloc = wrapperDealloc<ByteArrayObject>;
            type.tp_richcompare = bytesRichCompare;
            type.tp_as_sequence = &bytes_sequence;
            type.tp_methods = bytes_methods;
            return type;
        }
    }

    PyTypeObject ByteArrayObjectType = makeByteArrayType();

    ByteArrayObject *ByteArrayObject_new()
    {
        // The object is only allocated here; makeNew must be called before the array can be used.
        // The result is null if allocation fails.
        return reinterpret_cast<ByteArrayObject *>(ByteArrayObjectType.tp_alloc(&ByteArrayObjectType, 0));
    }

    // The test is for the exact type, so subclass instances are not recognized.
    bool ByteArrayObject_Check(PyObject *object) { return object && Py_TYPE(object) == &ByteArrayObjectType; }

    PyObject *PyAPI_bytearray(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "make_bytearray() takes exacly 1 arguments");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            // The array goes into the current fixture of the workspace.
            swine_ptr<Fixture> fixture = PyWorkspace::instance().getWorkspace().getCurrentFixture();
            {
                // A read-only current prefix is refused before the argument is looked at.
                FixtureLock lock(fixture);
            }
            // Only bytes are accepted; a ByteArray argument is refused here.
            if (!PyBytes_Check(args[0])) {
                PyErr_SetString(PyExc_TypeError, "bytearray() argument needs to be bytearray");
                return nullptr;
            }
            return makeByteArray(fixture, std::string_view(PyBytes_AS_STRING(args[0]),
                                                           std::size_t(PyBytes_GET_SIZE(args[0]))));
        });
    }

}
