// The two Python types named "Dict": the registered one, a persistent dict read
// and changed like a Python dict, and the view of its keys, values or items
// (returned by keys(), values() and items(), not registered in vorlen.types).
//
// Python iterables are read before any prefix lock is taken: reading them runs
// Python code, which may commit the very prefix being changed.
#include "bindings/python/HashCollectionTypes.hpp"

#include "bindings/python/ModuleFunctions.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vln::python
{

    using object_model::Dict;

    namespace
    {
        // TypeError text for an argument of update or fromkeys that cannot be iterated.
        constexpr const char *NOT_ITERABLE = "argument must be a sequence or dict";

        DictObject *asDict(PyObject *object) { return reinterpret_cast<DictObject *>(object); }

        // Reads the fixture through ext(), takes the prefix lock and runs body on the writable
        // dict, holding the lock until body returns. A body that does nothing still takes the
        // lock, which is how callers get a read-only or closed prefix refused before they change
        // anything.
        template <typename F> auto writeDict(PyObject *self, F &&body)
        {
            swine_ptr<Fixture> fixture = asDict(self)->ext().getFixture();
            FixtureLock lock(fixture);
            return body(asDict(self)->modifyExt());
        }

        // PyIter_Next returns null both at the end and on an error, so callers test PyErr_Occurred
        // afterwards; the items read before an error are returned either way.
        std::vector<PyRef> drain(PyObject *iterator)
        {
            std::vector<PyRef> items;
            while (PyRef item{PyIter_Next(iterator)}) {
                items.push_back(std::move(item));
            }
            return items;
        }

        // str() of a value for messages; any failure is swallowed and yields an empty string.
        std::string textOf(PyObject *value)
        {
            PyRef text(PyObject_Str(value));
            const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            if (!utf8) {
                PyErr_Clear();
                return std::string();
            }
            return utf8;
        }

        // A key as the dict's prefix holds it, with its hash, for a lookup; none
        // when it cannot be present (no error) or has no hash (error pending).
        std::optional<CollectionKey> lookupKey(const Dict &dict, PyObject *key)
        {
            return collectionKey(dict.getFixture(), key, KeyUse::lookup);
        }

        // KeyError carrying str(key); if str itself fails, that error is left pending instead.
        void raiseMissing(PyObject *key)
        {
            PyRef text(PyObject_Str(key));
            if (text) {
                PyErr_SetObject(PyExc_KeyError, text.get());
            }
        }

        // d[k]: the value (new reference) or null with KeyError raised.
        PyObject *getItem(PyObject *self, PyObject *key)
        {
            const Dict &dict = asDict(self)->ext();
            // No key means either that the prefix cannot hold it (no error, so a plain KeyError)
            // or that it has no hash (the pending error is replaced by a KeyError naming the key's
            // text).
            const std::optional<CollectionKey> found = lookupKey(dict, key);
            if (!found) {
                if (!PyErr_Occurred()) {
                    raiseMissing(key);
                    return nullptr;
                }
                PyErr_Clear();
                PyErr_SetString(PyExc_KeyError, ("Cannot get hash for key: " + textOf(key)).c_str());
                return nullptr;
            }
            // A null without an error from the dict means the key is absent; e.g. d["x"] on a dict
            // without "x" raises KeyError('x').
            PyObject *value = dict.getItem(found->hash, found->key.get());
            if (!value && !PyErr_Occurred()) {
                PyRef text(PyObject_Str(key));
                if (text) {
                    PyErr_SetObject(PyExc_KeyError, text.get());
                }
            }
            return value;
        }

        // d[k] = v, or del d[k] with a null value. False with an error pending.
        // Deletion looks the key up: a key the prefix cannot hold is simply absent.
        bool setItem(PyObject *self, PyObject *key, PyObject *value)
        {
            // Storing translates the key into the prefix's form; deleting only looks it up, so a
            // deletion never adds anything to the prefix.
            const swine_ptr<Fixture> fixture = asDict(self)->ext().getFixture();
            const std::optional<PyRef> translated =
                translateKey(fixture, key, value ? KeyUse::store : KeyUse::lookup);
            if (!translated) {
                // Only a deletion gets here; the caller has found the key first.
                writeDict(self, [](Dict &) { return 0; });
                return true;
            }
            // The hash is computed on the translated key and outside the lock; a missing hash
            // replaces any pending error with a TypeError naming the key's type.
            const std::optional<std::uint64_t> hash = elementHash(fixture, translated->get());
            if (!hash) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "Unable to find hash function for key of type: %s",
                             Py_TYPE(translated->get())->tp_name);
                return false;
            }
            writeDict(self, [&](Dict &dict) {
                // A null value makes this a removal of the key, as del d[k].
                dict.setItem(*hash, translated->get(), value);
                return 0;
            });
            return true;
        }

        // 1, 0, or -1 with an error pending.
        int hasKey(PyObject *self, PyObject *key)
        {
            const Dict &dict = asDict(self)->ext();
            // The same lookup as getItem, but absence without an error gives 0 instead of
            // KeyError.
            const std::optional<CollectionKey> found = lookupKey(dict, key);
            if (!found) {
                return PyErr_Occurred() ? -1 : 0;
            }
            return dict.has(found->hash, found->key.get()) ? 1 : 0;
        }

        // Enters the new wrapper in the prefix's language cache under its dict address, then hands
        // the caller the reference the PyRef held.
        PyObject *enterNew(const swine_ptr<Fixture> &fixture, PyRef &object)
        {
            fixture->getLangCache().add(asDict(object.get())->ext().getAddress(), object.get());
            return object.release();
        }

        // A pair to store, read from the argument of update.
        struct Pair
        {
            PyRef key;
            PyRef value;
        };

        // The pairs of update's positional argument, read before anything is
        // stored. False with an error pending.
        bool pairsOf(PyObject *source, std::vector<Pair> &pairs)
        {
            // Anything that cannot be iterated gets the NOT_ITERABLE TypeError in place of the
            // error from PyObject_GetIter.
            PyRef iterator(PyObject_GetIter(source));
            if (!iterator) {
                PyErr_SetString(PyExc_TypeError, NOT_ITERABLE);
                return false;
            }
            // All elements are drained before any is used, so no Python code from the source runs
            // once a prefix lock is taken later.
            const std::vector<PyRef> elements = drain(iterator.get());
            if (PyErr_Occurred()) {
                return false;
            }
            for (const PyRef &element : elements) {
                // For a Python dict or a stored Dict the elements are keys, and each value is
                // fetched by subscript; any other source must yield two-item sequences, e.g.
                // [("a", 1), ("b", 2)] gives the pairs a→1 and b→2.
                if (PyDict_Check(source) || DictObject_Check(source)) {
                    PyRef value(PyObject_GetItem(source, element.get()));
                    if (!value) {
                        return false;
                    }
                    pairs.push_back({element, std::move(value)});
                    continue;
                }
                const Py_ssize_t length = PyObject_Size(element.get());
                // Any length other than 2, or an element without a length (-1 with an error), is
                // reported with this ValueError after the earlier error is cleared.
                if (length != 2) {
                    PyErr_Clear();
                    PyErr_SetString(PyExc_ValueError,
                                    "dictionary update sequence element #0 has length 1; 2 is required");
                    return false;
                }
                PyRef key(PySequence_GetItem(element.get(), 0));
                // The value is read only if the key was read; either failure leaves its own error
                // pending.
                PyRef value(key ? PySequence_GetItem(element.get(), 1) : nullptr);
                if (!value) {
                    return false;
                }
                pairs.push_back({std::move(key), std::move(value)});
            }
            return true;
        }

        // update's body. False with an error pending; pairs stored before a
        // failing one stay.
        bool updateDict(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            // A null args counts as no positional argument.
            const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
            if (nargs > 1) {
                PyErr_SetString(PyExc_TypeError, "dict expected at most 1 argument");
                return false;
            }
            std::vector<Pair> pairs;
            if (nargs == 1 && !pairsOf(PyTuple_GET_ITEM(args, 0), pairs)) {
                return false;
            }
            // Keyword pairs come after the positional ones, so in update({"a": 1}, a=2) the
            // keyword value is stored last and is the one kept.
            if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
                PyObject *key = nullptr;
                PyObject *value = nullptr;
                Py_ssize_t position = 0;
                while (PyDict_Next(kwargs, &position, &key, &value)) {
                    pairs.push_back({PyRef::borrow(key), PyRef::borrow(value)});
                }
            }
            // A read-only or closed prefix is refused even with nothing to store.
            writeDict(self, [](Dict &) { return 0; });
            // Each pair is stored through setItem under its own lock; a failure stops the loop,
            // and the pairs stored before it stay.
            for (const Pair &pair : pairs) {
                if (!setItem(self, pair.key.get(), pair.value.get())) {
                    return false;
                }
            }
            return true;
        }

        PyRef newDictIn(const swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access)
        {
            // A failed allocation becomes InternalException, with the Python error cleared first
            // so that it does not stay pending alongside the C++ exception.
            PyRef object(reinterpret_cast<PyObject *>(DictObject_new()));
            if (!object) {
                PyErr_Clear();
                THROWF(InternalException) << "Failed to create new dict";
            }
            {
                // onUpdated and the dict's creation happen under one lock; the cache entry is made
                // after the lock is released.
                FixtureLock lock(fixture);
                fixture->onUpdated();
                asDict(object.get())->makeNew(fixture, access);
            }
            return PyRef(enterNew(fixture, object));
        }

        // The keys of a dict, loaded.
        std::optional<std::vector<PyRef>> keysOf(PyObject *self)
        {
            // Goes through the dict's own tp_iter; null means iteration failed and an error is
            // pending.
            PyRef iterator(PyObject_GetIter(self));
            if (!iterator) {
                return std::nullopt;
            }
            std::vector<PyRef> keys = drain(iterator.get());
            if (PyErr_Occurred()) {
                return std::nullopt;
            }
            return keys;
        }

        // --- methods ---

        PyObject *dictClear(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                // clear takes the prefix lock, so a read-only or closed prefix raises instead of
                // clearing.
                writeDict(self, [](Dict &dict) {
                    dict.clear();
                    return 0;
                });
                Py_RETURN_NONE;
            });
        }

        PyObject *dictCopy(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                // The copy is made in the source's prefix, and makeNew fills it from the source
                // while the lock is held.
                const Dict &source = asDict(self)->ext();
                swine_ptr<Fixture> fixture = source.getFixture();
                // Unlike newDictIn, a failed allocation here returns null with Python's error
                // pending.
                PyRef object(reinterpret_cast<PyObject *>(DictObject_new()));
                if (!object) {
                    return nullptr;
                }
                {
                    FixtureLock lock(fixture);
                    asDict(object.get())->makeNew(fixture, source);
                    fixture->onUpdated();
                }
                return enterNew(fixture, object);
            });
        }

        PyObject *dictFromKeys(PyObject *, PyObject *const *args, Py_ssize_t nargs)
        {
            // The argument count is checked before entry, so a bad call never touches the
            // workspace.
            if (nargs > 2) {
                PyErr_SetString(PyExc_TypeError, "fromkeys expected at most 2 arguments");
                return nullptr;
            }
            if (nargs < 1) {
                PyErr_SetString(PyExc_TypeError, " fromkeys expected at least 1 argument");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                // Keys are read before the new dict exists, so an iterable that fails leaves
                // nothing created.
                PyRef iterator(PyObject_GetIter(args[0]));
                if (!iterator) {
                    PyErr_SetString(PyExc_TypeError, NOT_ITERABLE);
                    return nullptr;
                }
                const std::vector<PyRef> keys = drain(iterator.get());
                if (PyErr_Occurred()) {
                    return nullptr;
                }
                // fromkeys(["a", "b"]) stores None under both keys, and fromkeys(["a"], 0) stores
                // 0; every key gets the same value object.
                PyObject *value = nargs == 2 ? args[1] : Py_None;
                // The result goes into the workspace's current prefix with default access options;
                // the object fromkeys is called on is not used.
                PyRef result = newDictIn(PyWorkspace::instance().getWorkspace().getCurrentFixture(), {});
                for (const PyRef &key : keys) {
                    if (!setItem(result.get(), key.get(), value)) {
                        return nullptr;
                    }
                }
                return result.release();
            });
        }

        PyObject *dictGet(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs > 2) {
                PyErr_SetString(PyExc_TypeError, "get expected at most 2 arguments");
                return nullptr;
            }
            if (nargs < 1) {
                PyErr_SetString(PyExc_TypeError, " get expected at least 1 argument");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                // get is hasKey followed by getItem, so a missing key returns the default and
                // never raises.
                const int found = hasKey(self, args[0]);
                if (found < 0) {
                    return nullptr;
                }
                if (found) {
                    return getItem(self, args[0]);
                }
                return Py_NewRef(nargs == 2 ? args[1] : Py_None);
            });
        }

        PyObject *dictPop(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs < 1 || nargs > 2) {
                PyErr_SetString(PyExc_TypeError, "pop expected 1 or 2 arguments");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                const Dict &dict = asDict(self)->ext();
                // A key without a hash fails here, before the write check; a key the prefix cannot
                // hold falls through as absent.
                const std::optional<CollectionKey> found = lookupKey(dict, args[0]);
                if (!found && PyErr_Occurred()) {
                    return nullptr;
                }
                // A read-only prefix is refused whether or not the key is there.
                writeDict(self, [](Dict &) { return 0; });
                // Presence is tested outside the lock and the pop runs under a second lock; the
                // popped value is the result.
                if (found && dict.has(found->hash, found->key.get())) {
                    return writeDict(self,
                                     [&](Dict &target) { return target.pop(found->hash, found->key.get()); });
                }
                // pop(k, default) on a missing key returns default without raising.
                if (nargs == 2) {
                    return Py_NewRef(args[1]);
                }
                PyErr_SetString(PyExc_KeyError, "not found");
                return nullptr;
            });
        }

        PyObject *dictSetDefault(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs < 1) {
                PyErr_SetString(PyExc_TypeError, "setdefault expected at least 1 argument");
                return nullptr;
            }
            if (nargs > 2) {
                PyErr_SetString(PyExc_TypeError, "setdefault expected at most 2 arguments");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                const int found = hasKey(self, args[0]);
                if (found < 0) {
                    return nullptr;
                }
                // An existing key keeps its value; without a second argument the default is None.
                if (!found && !setItem(self, args[0], nargs == 2 ? args[1] : Py_None)) {
                    return nullptr;
                }
                // The stored value, loaded anew.
                return getItem(self, args[0]);
            });
        }

        PyObject *dictUpdate(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            return entry([&]() -> PyObject * {
                if (!updateDict(self, args, kwargs)) {
                    return nullptr;
                }
                Py_RETURN_NONE;
            });
        }

        PyObject *viewOf(PyObject *self, std::int32_t kind)
        {
            return entry([&]() -> PyObject * {
                // ext() gives a const Dict; the view keeps a raw pointer to it plus a reference to
                // self, and kind selects keys, values or items.
                Dict &dict = const_cast<Dict &>(asDict(self)->ext());
                return DictView_new(self, dict, kind);
            });
        }

        PyObject *dictKeys(PyObject *self, PyObject *) { return viewOf(self, object_model::DictIterator::KEYS); }
        PyObject *dictValues(PyObject *self, PyObject *) { return viewOf(self, object_model::DictIterator::VALUES); }
        PyObject *dictItems(PyObject *self, PyObject *) { return viewOf(self, object_model::DictIterator::ITEMS); }

        // --- slots ---

        Py_ssize_t dictLength(PyObject *self)
        {
            // Unlike viewLength, this first asks the prefix to try a refresh and only then reads
            // the size.
            return entry([&]() -> Py_ssize_t {
                const Dict &dict = asDict(self)->ext();
                dict.getFixture()->tryRefreshOnAccess();
                return Py_ssize_t(dict.size());
            });
        }

        PyObject *dictSubscript(PyObject *self, PyObject *key)
        {
            return entry([&]() -> PyObject * {
                asDict(self)->ext().getFixture()->tryRefreshOnAccess();
                return getItem(self, key);
            });
        }

        int dictAssign(PyObject *self, PyObject *key, PyObject *value)
        {
            return entry([&]() -> int {
                // A null value is Python's del d[k].
                if (!value) {
                    // Deleting a missing key is an error, as for a Python dict.
                    const int found = hasKey(self, key);
                    // found is -1 with an error pending or 0 for an absent key; only 0 gets a
                    // KeyError, and -1 keeps the lookup's error.
                    if (found <= 0) {
                        if (found == 0) {
                            raiseMissing(key);
                        }
                        return -1;
                    }
                }
                return setItem(self, key, value) ? 0 : -1;
            });
        }

        // The slot behind `in`; -1 passes on errors such as a key without a hash.
        int dictContains(PyObject *self, PyObject *key)
        {
            return entry([&]() -> int {
                asDict(self)->ext().getFixture()->tryRefreshOnAccess();
                return hasKey(self, key);
            });
        }

        PyObject *dictIter(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                Dict &dict = const_cast<Dict &>(asDict(self)->ext());
                dict.getFixture()->tryRefreshOnAccess();
                // The blank iterator is allocated before being filled; while the PyRef owns it,
                // any failure frees it.
                PyRef object(PyType_GenericAlloc(&DictIteratorObjectType, 0));
                if (!object) {
                    return nullptr;
                }
                // The core iterator is made with self passed along and is stored in the wrapper
                // through set().
                reinterpret_cast<DictIteratorObject *>(object.get())->set(dict.getIterator(self));
                return object.release();
            });
        }

        PyObject *dictRepr(PyObject *self)
        {
            if (!asDict(self)->isLive()) {
                // A blank dict (made by calling the type) has nothing to show.
                return PyBaseObject_Type.tp_repr(self);
            }
            return entry([&]() -> PyObject * {
                Dict &dict = const_cast<Dict &>(asDict(self)->ext());
                // The repr walks an items view, so each step yields a (key, value) tuple; e.g.
                // "a"→1 and "b"→2 are shown as {'a': 1, 'b': 2} in iteration order.
                PyRef view(DictView_new(self, dict, object_model::DictIterator::ITEMS));
                PyRef iterator(view ? PyObject_GetIter(view.get()) : nullptr);
                // Each step runs only when the one before it succeeded, so a single null test
                // covers all three.
                PyRef parts(iterator ? PyList_New(0) : nullptr);
                if (!parts) {
                    return nullptr;
                }
                // The loop ends on PyIter_Next's null both at the end and on an error; the
                // PyErr_Occurred test below tells the two apart.
                while (PyRef pair{PyIter_Next(iterator.get())}) {
                    PyRef key(PyObject_Repr(PyTuple_GET_ITEM(pair.get(), 0)));
                    PyRef value(key ? PyObject_Repr(PyTuple_GET_ITEM(pair.get(), 1)) : nullptr);
                    PyRef text(value ? PyUnicode_FromFormat("%U: %U", key.get(), value.get()) : nullptr);
                    if (!text || PyList_Append(parts.get(), text.get()) < 0) {
                        return nullptr;
                    }
                }
                if (PyErr_Occurred()) {
                    return nullptr;
                }
                PyRef separator(PyUnicode_FromString(", "));
                PyRef joined(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
                return joined ? PyUnicode_FromFormat("{%U}", joined.get()) : nullptr;
            });
        }

        PyObject *dictRichCompare(PyObject *self, PyObject *other, int op)
        {
            // Orderings return NotImplemented, so Python tries the other operand or raises
            // TypeError.
            if (op != Py_EQ && op != Py_NE) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return entry([&]() -> PyObject * {
                const bool python_dict = PyDict_Check(other);
                // Any object other than a Python dict or a stored Dict is simply unequal, with no
                // error raised.
                if (!python_dict && !DictObject_Check(other)) {
                    return PyBool_FromLong(op == Py_NE);
                }
                const Py_ssize_t own = Py_ssize_t(asDict(self)->ext().size());
                const Py_ssize_t theirs =
                    python_dict ? PyDict_Size(other) : Py_ssize_t(asDict(other)->ext().size());
                // When the sizes differ the answer is settled before any value is loaded.
                if (own != theirs) {
                    return PyBool_FromLong(op == Py_NE);
                }
                // Only self's keys are walked: with equal sizes, finding every one of them in
                // other with an equal value is enough for equality.
                auto keys = keysOf(self);
                if (!keys) {
                    return nullptr;
                }
                for (const PyRef &key : *keys) {
                    PyRef value(getItem(self, key.get()));
                    if (!value) {
                        return nullptr;
                    }
                    PyRef other_value;
                    if (python_dict) {
                        PyObject *found = nullptr;
                        // The stored key is converted to its hashable form before probing the
                        // Python dict; on a miss PyDict_GetItemRef leaves found null, which counts
                        // as unequal.
                        PyRef probe(hashableForm(key.get()));
                        if (!probe || PyDict_GetItemRef(other, probe.get(), &found) < 0) {
                            return nullptr;
                        }
                        other_value = PyRef(found);
                    } else {
                        // For a stored Dict presence is tested first, so a missing key means
                        // inequality instead of a KeyError.
                        const int present = hasKey(other, key.get());
                        if (present < 0) {
                            return nullptr;
                        }
                        if (present) {
                            other_value = PyRef(getItem(other, key.get()));
                            if (!other_value) {
                                return nullptr;
                            }
                        }
                    }
                    if (!other_value) {
                        return PyBool_FromLong(op == Py_NE);
                    }
                    // Values are compared with Python's ==, so 1 and 1.0 count as equal.
                    const int equal = PyObject_RichCompareBool(value.get(), other_value.get(), Py_EQ);
                    if (equal < 0) {
                        return nullptr;
                    }
                    if (!equal) {
                        return PyBool_FromLong(op == Py_NE);
                    }
                }
                return PyBool_FromLong(op == Py_EQ);
            });
        }

        // Casts each method signature to PyCFunction through a plain function pointer; the flags
        // of each entry tell Python the signature it really has.
        template <typename F> PyCFunction method(F function)
        {
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
        }

        PyMethodDef dict_methods[] = {
            {"clear", method(dictClear), METH_NOARGS, "Clear all items from dict."},
            {"copy", method(dictCopy), METH_NOARGS, "Copy dict."},
            {"fromkeys", method(dictFromKeys), METH_FASTCALL, "Make dict from keys."},
            {"get", method(dictGet), METH_FASTCALL, "Get element or return default value."},
            {"pop", method(dictPop), METH_FASTCALL, "Pops element from dict."},
            {"setdefault", method(dictSetDefault), METH_FASTCALL,
             "If key is in the dictionary, return its value. If not, insert key with a value of default ."},
            {"update", method(dictUpdate), METH_VARARGS | METH_KEYWORDS, "Update dict values"},
            {"keys", method(dictKeys), METH_NOARGS, "Get keys dict view."},
            {"values", method(dictValues), METH_NOARGS, "Get values dict view."},
            {"items", method(dictItems), METH_NOARGS, "Get items dict view."},
            {nullptr, nullptr, 0, nullptr}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        // Zero-initialised so that every slot makeDictType leaves unset stays null.
        PySequenceMethods dict_sequence = {};
        PyMappingMethods dict_mapping = {};
        PyMappingMethods view_mapping = {};
#pragma GCC diagnostic pop

        PyTypeObject makeDictType()
        {
            // allocateOnly: calling the type gives a blank dict, which dictRepr shows with the
            // base repr.
            PyTypeObject type =
                makeStaticType("Dict", "vorlen dict collection object", sizeof(DictObject), allocateOnly);
            dict_sequence.sq_contains = dictContains;
            dict_mapping.mp_length = dictLength;
            dict_mapping.mp_subscript = dictSubscript;
            dict_mapping.mp_ass_subscript = dictAssign;
            type.tp_dealloc = wrapperDealloc<DictObject>;
            type.tp_repr = dictRepr;
            // str and repr are the same function.
            type.tp_str = dictRepr;
            type.tp_richcompare = dictRichCompare;
            type.tp_iter = dictIter;
            type.tp_as_sequence = &dict_sequence;
            type.tp_as_mapping = &dict_mapping;
            type.tp_methods = dict_methods;
            return type;
        }

        // --- the view ---

        DictViewObject *asView(PyObject *object) { return reinterpret_cast<DictViewObject *>(object); }

        // A view without a dict pointer is refused; otherwise the dict is read through the owner
        // wrapper and not through the stored pointer.
        const Dict &viewedDict(PyObject *self)
        {
            DictViewObject *view = asView(self);
            if (!view->dict) {
                THROWF(InternalException) << "Object instance inaccessible";
            }
            // Through the owner: a closed prefix is refused there.
            return asDict(view->owner)->ext();
        }

        void viewDealloc(PyObject *self)
        {
            {
                // The owner reference is dropped under the API lock before the view's memory is
                // freed.
                auto api = PyToolkit::lockApi();
                Py_CLEAR(asView(self)->owner);
            }
            Py_TYPE(self)->tp_free(self);
        }

        Py_ssize_t viewLength(PyObject *self)
        {
            // Counts the whole dict, the same for keys, values and items.
            return entry([&] { return Py_ssize_t(viewedDict(self).size()); });
        }

        PyObject *viewIter(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                Dict &dict = const_cast<Dict &>(viewedDict(self));
                // The fixture call refuses a closed prefix before any iterator is allocated.
                dict.getFixture();
                PyRef object(PyType_GenericAlloc(&DictIteratorObjectType, 0));
                if (!object) {
                    return nullptr;
                }
                reinterpret_cast<DictIteratorObject *>(object.get())
                    ->set(dict.makeIterator(asView(self)->owner, asView(self)->kind));
                return object.release();
            });
        }

        // Calling the view type allocates under the API lock; nothing else is set up, so
        // viewedDict has to guard against a missing dict.
        PyObject *viewAllocate(PyTypeObject *type, PyObject *, PyObject *)
        {
            auto api = PyToolkit::lockApi();
            return type->tp_alloc(type, 0);
        }

        PyTypeObject makeViewType()
        {
            PyTypeObject type =
                makeStaticType("Dict", "vorlen dict collection object", sizeof(DictViewObject), viewAllocate);
            view_mapping.mp_length = viewLength;
            type.tp_dealloc = viewDealloc;
            type.tp_iter = viewIter;
            type.tp_as_mapping = &view_mapping;
            return type;
        }
    }

    PyTypeObject DictObjectType = makeDictType();
    PyTypeObject UnregisteredDictObjectType = makeViewType();

    // A blank dict; the caller sets it up with makeNew before it is used.
    DictObject *DictObject_new() { return reinterpret_cast<DictObject *>(DictObjectType.tp_alloc(&DictObjectType, 0)); }

    // Exact type test: a subclass of Dict does not pass.
    bool DictObject_Check(PyObject *object) { return object && Py_TYPE(object) == &DictObjectType; }

    PyObject *DictView_new(PyObject *dict_object, Dict &dict, std::int32_t kind)
    {
        return entry([&]() -> PyObject * {
            // The view holds a new reference to the owning wrapper, and the Dict that its raw
            // pointer names is reached through that wrapper.
            PyObject *object = UnregisteredDictObjectType.tp_alloc(&UnregisteredDictObjectType, 0);
            if (!object) {
                return nullptr;
            }
            DictViewObject *view = asView(object);
            view->dict = &dict;
            view->kind = kind;
            view->owner = Py_NewRef(dict_object);
            return object;
        });
    }

    // The argument count is checked before a dict is created, so a call with two positional
    // arguments creates nothing.
    PyObject *tryMakeDict(const swine_ptr<Fixture> &fixture, PyObject *args, PyObject *kwargs,
                          FlagSet<AccessOptions> access)
    {
        return runSafe([&]() -> PyObject * {
            if (args && PyTuple_GET_SIZE(args) > 1) {
                PyErr_SetString(PyExc_TypeError, "dict expected at most 1 argument");
                return nullptr;
            }
            // The dict exists in the prefix before update runs; if update fails, null is returned
            // and the PyRef drops its reference to the wrapper.
            PyRef result = newDictIn(fixture, access);
            if (!updateDict(result.get(), args, kwargs)) {
                return nullptr;
            }
            return result.release();
        });
    }

    PyObject *PyAPI_dict(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return entry([&]() -> PyObject * {
            // dict(...) from Python builds in the current prefix with default access; e.g.
            // dict(a=1) gives a stored dict holding one pair.
            swine_ptr<Fixture> fixture = PyWorkspace::instance().getWorkspace().getCurrentFixture();
            return tryMakeDict(fixture, args, kwargs, {});
        });
    }

}
