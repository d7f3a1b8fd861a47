// The Python type "Snapshot" and the module functions that make one (`snapshot`,
// `get_snapshot_of`). A Snapshot carries a shared pointer to a read picture of
// the store: a workspace view at fixed state numbers, or the workspace itself.
// The head view is shared by every Snapshot made without state numbers between
// two commits, so `close` on one closes it for all; `__exit__` only lets go of
// this object's share.
#include "bindings/python/SnapshotType.hpp"

#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "bindings/python/SerialFunctions.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vln::python
{

    namespace
    {
        SnapshotObject &wrapperOf(PyObject *self) { return *reinterpret_cast<SnapshotObject *>(self); }

        // Each method first checks it was given a Snapshot.
        bool checkSelf(PyObject *self)
        {
            if (!SnapshotObject_Check(self)) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return false;
            }
            return true;
        }

        // Implements len() on a Snapshot by returning the shared view's prefix count. On a wrong
        // type it returns -1 with a Python error set, which is the sq_length failure convention.
        Py_ssize_t snapshotLength(PyObject *self)
        {
            if (!checkSelf(self)) {
                return -1;
            }
            return entry([&]() -> Py_ssize_t {
                return static_cast<Py_ssize_t>(wrapperOf(self).ext()->getPrefixCount());
            });
        }

        // Implements the `in` operator. It returns 1 or 0 for a found or missing prefix, and -1
        // with an error set. A non-string key raises TypeError instead of giving False, so `5 in
        // snap` fails rather than answering.
        int snapshotContains(PyObject *self, PyObject *key)
        {
            if (!checkSelf(self)) {
                return -1;
            }
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "Prefix name must be a string");
                return -1;
            }
            return entry([&]() -> int {
                const std::shared_ptr<Snapshot> &snapshot = wrapperOf(self).ext();
                // Returns null with an exception set when the string cannot be encoded as UTF-8.
                // The buffer belongs to `key` and lives as long as it does.
                const char *text = PyUnicode_AsUTF8(key);
                if (!text) {
                    return -1;
                }
                return snapshot->exists(PrefixName(text)) ? 1 : 0;
            });
        }

        // The arguments are handed on unparsed, so existsWithin does all argument checking for
        // `exists`.
        PyObject *snapshotExists(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            return entry([&]() -> PyObject * { return existsWithin(*wrapperOf(self).ext(), args, kwargs); });
        }

        PyObject *snapshotFetch(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            // "O|Os" makes `id` required, `type` an optional object of any kind and `prefix` an
            // optional str. The parser's own message is replaced by the generic one below.
            static const char *keywords[] = {"id", "type", "prefix", nullptr};
            PyObject *identifier = nullptr, *expected = nullptr;
            const char *prefix = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Os", const_cast<char **>(keywords), &identifier,
                                             &expected, &prefix)) {
                PyErr_SetString(PyExc_TypeError, "Invalid arguments");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                return fetchWithin(*wrapperOf(self).ext(), identifier, expected, prefix);
            });
        }

        PyObject *snapshotFind(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            // `prefix` is read only as a keyword, because every positional argument becomes a find
            // component. A str prefix is encoded as UTF-8, and a bytes prefix is used as its raw
            // buffer.
            const char *prefix_name = nullptr;
            if (kwargs) {
                if (PyObject *prefix = PyDict_GetItemString(kwargs, "prefix")) {
                    if (PyUnicode_Check(prefix)) {
                        prefix_name = PyUnicode_AsUTF8(prefix);
                    } else if (PyBytes_Check(prefix)) {
                        prefix_name = PyBytes_AsString(prefix);
                    } else {
                        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or bytes, not %s", "find",
                                     "prefix", Py_TYPE(prefix)->tp_name);
                        return nullptr;
                    }
                    // A null result here means conversion failed and an exception is already set,
                    // so it is passed straight up.
                    if (!prefix_name) {
                        return nullptr;
                    }
                }
            }
            // The components are borrowed references from `args`, so they are valid only while
            // this call lasts.
            std::vector<PyObject *> components;
            const Py_ssize_t count = PyTuple_GET_SIZE(args);
            for (Py_ssize_t i = 0; i < count; ++i) {
                components.push_back(PyTuple_GET_ITEM(args, i));
            }
            return entry([&]() -> PyObject * {
                // The result keeps this Snapshot (and so its view) alive.
                return tryFind(*wrapperOf(self).ext(), components, self, prefix_name);
            });
        }

        // METH_FASTCALL passes a plain array of `nargs` positional objects and no keywords. The
        // one allowed argument is the serialized data.
        PyObject *snapshotDeserialize(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "deserialize requires exactly 1 argument");
                return nullptr;
            }
            return entry([&]() -> PyObject * { return tryDeserialize(*wrapperOf(self).ext(), args[0]); });
        }

        PyObject *snapshotClose(PyObject *self, PyObject *)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            // This closes the shared view itself rather than this object's share, and the object
            // keeps its pointer afterwards. Compare `__exit__`, which only drops the share.
            return entry([&]() -> PyObject * {
                wrapperOf(self).ext()->close(false, nullptr);
                Py_RETURN_NONE;
            });
        }

        PyObject *snapshotGetStateNum(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            static const char *keywords[] = {"prefix", nullptr};
            const char *prefix = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s", const_cast<char **>(keywords), &prefix)) {
                PyErr_SetString(PyExc_RuntimeError, "Invalid argument type");
                return nullptr;
            }
            // With a prefix, this reports the state number of that prefix's fixture. Without one,
            // it reports the current fixture's state number.
            return entry([&]() -> PyObject * {
                const std::shared_ptr<Snapshot> &snapshot = wrapperOf(self).ext();
                swine_ptr<Fixture> fixture;
                if (prefix) {
                    fixture = snapshot->findFixture(PrefixName(prefix));
                } else {
                    fixture = snapshot->getCurrentFixture();
                }
                return PyLong_FromUnsignedLong(fixture->getPrefix().getStateNum(false));
            });
        }

        // Returns a new reference to itself, so `with snapshot() as s` binds `s` to this same
        // object.
        PyObject *snapshotEnter(PyObject *self, PyObject *)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            return Py_NewRef(self);
        }

        // Accepts and ignores the exception triple passed by `with`. It returns None, which is
        // falsy, so an exception raised inside the block still propagates.
        PyObject *snapshotExit(PyObject *self, PyObject *)
        {
            if (!checkSelf(self)) {
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                // The view ends here when this was its last owner (which closes it).
                wrapperOf(self).reset();
                Py_RETURN_NONE;
            });
        }

        // Converts each handler to PyCFunction through `void (*)()`, whatever its real signature.
        // The flags in the method table tell Python how to call each one, so each flag must match
        // its handler's real parameter list.
        template <typename F> PyCFunction cast(F function)
        {
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
        }

        // CPython stops reading this table at the all-null entry, so that entry must stay last.
        PyMethodDef snapshotMethods[] = {
            {"exists", cast(snapshotExists), METH_VARARGS | METH_KEYWORDS,
             "Check if a specific UUID points to a valid vorlen object instance or if singleton of a given type exists"},
            {"fetch", cast(snapshotFetch), METH_VARARGS | METH_KEYWORDS,
             "Fetch vorlen object instance by its ID or type (in case of a singleton)"},
            {"find", cast(snapshotFind), METH_VARARGS | METH_KEYWORDS, nullptr},
            {"deserialize", cast(snapshotDeserialize), METH_FASTCALL, "Deserialize from bytes within the snapshot's context"},
            {"close", cast(snapshotClose), METH_NOARGS, "Close vorlen snapshot"},
            {"get_state_num", cast(snapshotGetStateNum), METH_VARARGS | METH_KEYWORDS, "Get state number of the snapshot"},
            {"__enter__", cast(snapshotEnter), METH_NOARGS, "Enter vorlen snapshot context"},
            {"__exit__", cast(snapshotExit), METH_VARARGS, "Exit vorlen snapshot's context"},
            {nullptr, nullptr, 0, nullptr},
        };

        // The struct is value-initialized, so every slot other than length and contains is null
        // and unsupported.
        PySequenceMethods snapshotSequence = [] {
            PySequenceMethods methods{};
            methods.sq_length = snapshotLength;
            methods.sq_contains = snapshotContains;
            return methods;
        }();

        // Built once, when `SnapshotObjectType` is initialized at load time. The sequence slots
        // and method table it points to are file-level objects that live as long as the type.
        PyTypeObject makeSnapshotType()
        {
            PyTypeObject type =
                makeStaticType("Snapshot", "vorlen state snapshot object", sizeof(SnapshotObject), allocateOnly);
            type.tp_dealloc = wrapperDealloc<SnapshotObject>;
            type.tp_as_sequence = &snapshotSequence;
            type.tp_methods = snapshotMethods;
            return type;
        }

        // Reads {prefix name: state number} into the map; a name asked twice must
        // ask for the same state.
        bool readStateMap(PyObject *dict, Workspace::StateMap &map)
        {
            // Keys must be str and values int; a mixed dict fails on its first bad pair.
            // PyLong_AsUnsignedLongLong raises OverflowError for negative or too-large values. One
            // dict cannot hold a key twice, so a conflict arises only when both positional
            // arguments are dicts. For example, ({"a": 3}, {"a": 4}) fails, while ({"a": 3}, {"a":
            // 3}) stores a→3 once.
            PyObject *key = nullptr, *value = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(dict, &pos, &key, &value)) {
                if (!PyUnicode_Check(key) || !PyLong_Check(value)) {
                    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                    return false;
                }
                const char *text = PyUnicode_AsUTF8(key);
                if (!text) {
                    return false;
                }
                const unsigned long long state = PyLong_AsUnsignedLongLong(value);
                if (PyErr_Occurred()) {
                    return false;
                }
                const PrefixName name(text);
                // The map is keyed by the prefix's raw name, so names that give the same raw name
                // count as the same prefix.
                auto [it, inserted] = map.emplace(name.raw(), state);
                if (!inserted && it->second != state) {
                    PyErr_Format(PyExc_TypeError, "Conflicting state numbers requested for the same prefix: %s",
                                 name.raw().c_str());
                    return false;
                }
            }
            return true;
        }

        // An int for the current prefix or a dict of prefixes; anything else adds
        // nothing.
        bool readStateArgument(PyObject *arg, std::optional<std::uint64_t> &state, Workspace::StateMap &map)
        {
            if (!arg) {
                return true;
            }
            // Both arguments share `state`, so two ints fail even when they are equal. For
            // example, snapshot(5, 6) raises TypeError, while snapshot(5, {"a": 1}) gives state 5
            // and map {a: 1}.
            if (PyLong_Check(arg)) {
                if (state) {
                    PyErr_SetString(PyExc_TypeError, "Duplicate state_num argument");
                    return false;
                }
                const unsigned long long value = PyLong_AsUnsignedLongLong(arg);
                if (PyErr_Occurred()) {
                    return false;
                }
                state = value;
                return true;
            }
            if (PyDict_Check(arg)) {
                return readStateMap(arg, map);
            }
            return true;
        }
    }

    // Initialized at load time, before any Python code can create a Snapshot.
    PyTypeObject SnapshotObjectType = makeSnapshotType();

    bool SnapshotObject_Check(PyObject *object)
    {
        return PyObject_TypeCheck(object, &SnapshotObjectType) != 0;
    }

    // tp_alloc returns a new reference that the caller owns. If allocation fails, the returned
    // null leaves the Python error set, and the shared pointer is released with the parameter.
    PyObject *SnapshotObject_new(std::shared_ptr<Snapshot> snapshot)
    {
        PyObject *self = SnapshotObjectType.tp_alloc(&SnapshotObjectType, 0);
        if (!self) {
            return nullptr;
        }
        wrapperOf(self).set(std::move(snapshot));
        return self;
    }

    // There are three cases. A frozen snapshot gets the frozen head view and rejects any requested
    // state number. A request with no state numbers refreshes the workspace and takes the shared
    // head view. Anything else builds a view at the requested states; an empty map is allowed when
    // a current-prefix number is given.
    PyObject *tryGetSnapshot(std::optional<std::uint64_t> state_num, const Workspace::StateMap &map, bool frozen)
    {
        Workspace &ws = PyWorkspace::instance().getWorkspace();
        std::shared_ptr<Snapshot> view;
        if (frozen) {
            if (state_num || !map.empty()) {
                THROWF(InputException)
                    << "Frozen snapshot can only be taken for the head state (i.e. no state numbers can be requested)";
            }
            view = ws.getFrozenWorkspaceHeadView();
        } else if (!state_num && map.empty()) {
            ws.refresh(true);
            view = ws.getWorkspaceHeadView();
        } else {
            view = ws.getWorkspaceView(state_num, map);
        }
        return SnapshotObject_new(std::move(view));
    }

    // Because both positional slots go through readStateArgument, either may hold an int or a dict
    // whatever its keyword name. For example, prefix_state_nums=7 sets the current-prefix state.
    // `frozen` uses truthiness ("p"), so any truthy object selects the frozen head view.
    PyObject *PyAPI_snapshot(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"state_num", "prefix_state_nums", "frozen", nullptr};
        PyObject *first = nullptr, *second = nullptr;
        int frozen = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOp", const_cast<char **>(keywords), &first, &second,
                                         &frozen)) {
            PyErr_SetString(PyExc_TypeError, "Invalid arguments");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            std::optional<std::uint64_t> state;
            Workspace::StateMap map;
            // Short-circuit order means a bad first argument stops the reading before the second
            // argument is touched.
            if (!readStateArgument(first, state, map) || !readStateArgument(second, state, map)) {
                return nullptr;
            }
            return tryGetSnapshot(state, map, frozen != 0);
        });
    }

    // Returns a Snapshot sharing ownership of the view that the memo's prefix belongs to, rather
    // than a new view. Two calls on memos from the same view therefore share one view.
    PyObject *PyAPI_getSnapshotOf(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "get_snapshot_of requires exactly 1 argument");
            return nullptr;
        }
        // The fixture lookup below assumes a memo object, so other types are rejected before the
        // API lock is taken.
        if (!PyMemo_Check(args[0])) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type (must be a memo object)");
            return nullptr;
        }
        // Under the API lock like every entry: the prefix it follows may be closing
        // on another thread.
        return entry([&]() -> PyObject * {
            swine_ptr<Fixture> fixture = getMemoFixture(args[0]);
            // A closed prefix may have outlived its view: never follow its owner then.
            if (!fixture->getSlotAllocator()) {
                throw std::bad_weak_ptr();
            }
            // shared_from_this needs the owner to already be held by a shared_ptr, and it throws
            // std::bad_weak_ptr otherwise. The two explicit throws make a closed prefix and a
            // missing owner fail the same way.
            Snapshot *owner = fixture->getWorkspace();
            if (!owner) {
                throw std::bad_weak_ptr();
            }
            return SnapshotObject_new(owner->shared_from_this());
        });
    }

}
