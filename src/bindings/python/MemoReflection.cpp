// Reflection on memo types and instances (attribute lists, deduced schemas,
// descriptions) and the loading of stored object graphs into plain Python values.
#include "bindings/python/MemoReflection.hpp"

#include "bindings/python/ClassReflection.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/Schema.hpp"
#include "object_model/value/ObjectId.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

#include <functional>
#include <unordered_set>

namespace vln::python
{

    namespace
    {
        using object_model::Class;
        using object_model::ClassFactory;

        // Returns the prefix, opened read-only, whose class factory holds the class of a memo
        // type.
        swine_ptr<Fixture> fixtureOfType(PyTypeObject *type)
        {
            Workspace &ws = PyWorkspace::instance().getWorkspace();
            MemoTypeDecoration &decoration = PyTypeManager::instance().getMemoTypeDecoration(type);
            // A type declared with a prefix name and no fixture UUID recorded yet has that prefix
            // opened read-write once. Its UUID is then written back into the type's decoration, so
            // later calls go straight to the UUID lookup.
            if (decoration.info.prefix_name && decoration.info.fixture_uuid == 0) {
                decoration.info.fixture_uuid =
                    ws.getFixture(PrefixName(*decoration.info.prefix_name), AccessType::read_write)->getUUID();
            }
            return ws.getFixture(decoration.info.fixture_uuid, AccessType::read_only);
        }

        // Finds the stored class for a memo type. A type bound to a named prefix must be known to
        // that prefix's class factory. An unbound type is looked up first in its own prefix, then
        // in each other open prefix. InputException "Class not found" follows when no prefix knows
        // it.
        std::shared_ptr<Class> findClass(PyTypeObject *type)
        {
            swine_ptr<Fixture> fixture = fixtureOfType(type);
            auto &factory = fixture->getResources().select<ClassFactory>();
            if (PyTypeManager::instance().getMemoTypeDecoration(type).info.prefix_name) {
                return factory.getExistingType(type);
            }
            if (auto cls = factory.tryGetExistingType(type)) {
                return cls;
            }
            // Any other open prefix may know it.
            Workspace &ws = PyWorkspace::instance().getWorkspace();
            std::shared_ptr<Class> found;
            // The callback skips the prefix already searched, and it returns false once a class
            // has been found and true to keep looking.
            ws.forEachFixture(std::function<bool(Fixture &)>([&](Fixture &other) {
                if (&other == fixture.get()) {
                    return true;
                }
                found = other.getResources().select<ClassFactory>().tryGetExistingType(type);
                return !found;
            }));
            if (!found) {
                THROWF(InputException) << "Class not found: " << type->tp_name;
            }
            return found;
        }

        // Maps a stored schema type to its Python type object, so a schema reports the builtin
        // list, dict, tuple or set for the library's own container kinds. A code with no type
        // object comes back as None.
        PyObject *typeObjectOfSchema(object_model::SchemaTypeId schema_type)
        {
            TypeId code = object_model::schemaTypeToTypeId(schema_type);
            switch (code) {
            case TypeId::VLN_LIST: code = TypeId::LIST; break;
            case TypeId::VLN_DICT: code = TypeId::DICT; break;
            case TypeId::VLN_TUPLE: code = TypeId::TUPLE; break;
            case TypeId::VLN_SET: code = TypeId::SET; break;
            case TypeId::VLN_BYTES_ARRAY: code = TypeId(16); break;
            default: break;
            }
            PyObject *type = getTypeObject(code);
            return type ? type : Py_NewRef(Py_None);
        }

        // Builds the describe() dict. It holds "field_layout" (the positional storage classes as a
        // list, and the indexed and key-value fields as dicts from field number to storage class
        // name), "uuid" (the object's id in base32), "type" (the stored class name) and "size_of".
        // It is templated so both memo kinds share it. A failed allocation returns null with the
        // Python error pending.
        template <typename Core> PyObject *describeCore(PyObject *self, const Core &core)
        {
            // An instance still in its __init__ has no identity to describe.
            if (!core.hasInstance()) {
                THROWF(InputException) << "Cannot get UUID of an uninitialized object";
            }
            PyRef result(PyDict_New());
            PyRef layout(PyDict_New());
            PyRef pos(PyList_New(0));
            PyRef index(PyDict_New());
            PyRef kv(PyDict_New());
            if (!result || !layout || !pos || !index || !kv) {
                return nullptr;
            }
            std::size_t size = 0;
            if (core.hasInstance()) {
                const object_model::ObjectLayout fields = core.getLayout();
                for (StorageClass storage_class : fields.m_pos_vt) {
                    PyRef name(PyUnicode_FromString(storageClassName(storage_class)));
                    if (!name || PyList_Append(pos.get(), name.get()) < 0) {
                        return nullptr;
                    }
                }
                // Both field tables are filled the same way: a pair (3, c) becomes key 3 with the
                // name of storage class c as its value.
                const std::pair<PyObject *, const std::vector<std::pair<std::uint32_t, StorageClass>> *> tables[] = {
                    {index.get(), &fields.m_index_vt}, {kv.get(), &fields.m_kv_index}};
                for (const auto &[target, list] : tables) {
                    for (const auto &[field, storage_class] : *list) {
                        PyRef key(PyLong_FromUnsignedLong(field));
                        PyRef name(PyUnicode_FromString(storageClassName(storage_class)));
                        if (!key || !name || PyDict_SetItem(target, key.get(), name.get()) < 0) {
                            return nullptr;
                        }
                    }
                }
                size = core->sizeOf();
            }
            PyDict_SetItemString(layout.get(), "pos_vt", pos.get());
            PyDict_SetItemString(layout.get(), "index_vt", index.get());
            PyDict_SetItemString(layout.get(), "kv_index", kv.get());
            PyDict_SetItemString(result.get(), "field_layout", layout.get());
            // The uuid text combines the prefix's UUID with the object's unique address, tagged as
            // an object reference.
            const std::string text = object_model::ObjectId{core.getFixture()->getUUID(),
                                                            core.getUniqueAddress().getValue(),
                                                            StorageClass::OBJECT_REF}
                                         .toBase32();
            PyRef uuid(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
            const std::string type_name = core.hasInstance() ? core.getClass().getName() : Py_TYPE(self)->tp_name;
            PyRef type_text(PyUnicode_FromString(type_name.c_str()));
            PyRef size_of(PyLong_FromSize_t(size));
            if (!uuid || !type_text || !size_of) {
                return nullptr;
            }
            PyDict_SetItemString(result.get(), "uuid", uuid.get());
            PyDict_SetItemString(result.get(), "type", type_text.get());
            PyDict_SetItemString(result.get(), "size_of", size_of.get());
            return result.release();
        }

        using Visited = std::unordered_set<PyObject *>;
        // Declared ahead because loading is mutually recursive: container items, memo attributes
        // and __load__ results all come back through tryLoad.
        PyObject *tryLoad(PyObject *object, PyObject *kwargs, PyObject *exclude, Visited &visited, bool load_all);

        // Keeps only the keyword arguments whose names appear in
        // inspect.signature(method).parameters. Example: kwargs {"depth": 2, "verbose": True}
        // against a bound def __load__(self, depth) gives {"depth": 2}, so the call never receives
        // a name the method does not take.
        PyObject *filterKwargs(PyObject *method, PyObject *kwargs)
        {
            PyRef inspect(PyImport_ImportModule("inspect"));
            PyRef signature(inspect ? PyObject_CallMethod(inspect.get(), "signature", "O", method) : nullptr);
            if (!signature) {
                return nullptr;
            }
            PyRef parameters(PyObject_GetAttrString(signature.get(), "parameters"));
            if (!parameters) {
                PyErr_SetString(PyExc_RuntimeError, "Failed to get parameters");
                return nullptr;
            }
            PyRef iterator(PyObject_GetIter(parameters.get()));
            if (!iterator) {
                PyErr_SetString(PyExc_RuntimeError, "Failed to get iterator");
                return nullptr;
            }
            PyRef result(PyDict_New());
            while (PyRef name{PyIter_Next(iterator.get())}) {
                PyObject *value = PyDict_GetItemWithError(kwargs, name.get());
                if (value && PyDict_SetItem(result.get(), name.get(), value) < 0) {
                    return nullptr;
                }
            }
            // The loop also stops on an iteration or lookup error, so a pending error, not the
            // partly filled dict, decides the result.
            return PyErr_Occurred() ? nullptr : result.release();
        }

        // Calls a user __load__ and then loads whatever it returns like any other value, so a
        // __load__ may return memo instances or containers of them. The caller's object is still
        // in the visited set during this, so a __load__ that returns its own object fails with
        // RecursionError.
        PyObject *callLoadMethod(PyObject *method, PyObject *kwargs, PyObject *exclude, Visited &visited)
        {
            // Exclusion cannot apply to a user-defined __load__, so any exclude sequence is
            // refused with AttributeError; None counts as no exclusion.
            if (exclude && exclude != Py_None && PySequence_Check(exclude)) {
                PyErr_SetString(PyExc_AttributeError, "Cannot exclude values when __load__ is implemented");
                return nullptr;
            }
            PyRef result;
            // Without keyword arguments the method is called with none. Otherwise only the
            // filtered keywords are passed, and never any positional arguments.
            if (kwargs) {
                PyRef filtered(filterKwargs(method, kwargs));
                if (!filtered) {
                    return nullptr;
                }
                PyRef args(PyTuple_New(0));
                result = PyRef(PyObject_Call(method, args.get(), filtered.get()));
            } else {
                result = PyRef(PyObject_CallNoArgs(method));
            }
            if (!result) {
                return nullptr;
            }
            return tryLoad(result.get(), kwargs, nullptr, visited, false);
        }

        // Loads a memo instance as a dict from attribute name to loaded value. Unless load_all is
        // set, an instance with a __load__ attribute is loaded through it instead, and a missing
        // attribute just clears the lookup error.
        PyObject *tryLoadMemo(PyObject *object, PyObject *kwargs, PyObject *exclude, Visited &visited, bool load_all)
        {
            if (!load_all) {
                PyRef method(PyObject_GetAttrString(object, "__load__"));
                if (method) {
                    return callLoadMethod(method.get(), kwargs, exclude, visited);
                }
                PyErr_Clear();
            }
            // Names are gathered from the stored object first. Each value is then read through
            // getattr on the instance, so values arrive as the instance's own attribute access
            // yields them.
            std::vector<std::string> names;
            // The walk keeps the value's reference itself and drops it after the visit.
            const auto collect = [&](const auto &core) {
                core.forAll([&](const std::string &name, PyObject *) {
                    names.push_back(name);
                    return true;
                });
            };
            // Both kinds load alike: an immutable object is read as a mutable one is.
            if (isImmutableMemo(object)) {
                collect(reinterpret_cast<MemoImmutableObject *>(object)->ext());
            } else {
                collect(reinterpret_cast<MemoObject *>(object)->ext());
            }
            PyRef result(PyDict_New());
            for (const std::string &name : names) {
                PyRef value(PyObject_GetAttrString(object, name.c_str()));
                if (!value) {
                    return nullptr;
                }
                // Each attribute name is tested as a str against the exclude sequence, so
                // exclude=["a"] drops attribute a. Nested values are loaded with no exclusion, so
                // it applies to the top-level instance only.
                if (exclude && exclude != Py_None) {
                    PyRef key(PyUnicode_FromString(name.c_str()));
                    const int contained = PySequence_Contains(exclude, key.get());
                    if (contained < 0) {
                        return nullptr;
                    }
                    if (contained) {
                        continue;
                    }
                }
                PyRef loaded(tryLoad(value.get(), kwargs, nullptr, visited, false));
                if (!loaded || PyDict_SetItemString(result.get(), name.c_str(), loaded.get()) < 0) {
                    return nullptr;
                }
            }
            return result.release();
        }

        // A stored list, tuple or set: its items loaded in iteration order, as a
        // list (a tuple for a stored tuple).
        PyObject *loadItems(PyObject *object, PyObject *kwargs, Visited &visited, bool as_tuple)
        {
            PyRef iterator(PyObject_GetIter(object));
            if (!iterator) {
                // Any failure to iterate is reported as this TypeError, replacing the original
                // error.
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "argument must be a sequence or set");
                return nullptr;
            }
            PyRef list(PyList_New(0));
            if (!list) {
                return nullptr;
            }
            while (PyRef item{PyIter_Next(iterator.get())}) {
                PyRef loaded(tryLoad(item.get(), kwargs, nullptr, visited, false));
                if (!loaded || PyList_Append(list.get(), loaded.get()) < 0) {
                    return nullptr;
                }
            }
            if (PyErr_Occurred()) {
                return nullptr;
            }
            // A stored tuple (1, m) with m a memo becomes (1, {...}). A stored set comes back as a
            // list in its iteration order.
            return as_tuple ? PyList_AsTuple(list.get()) : list.release();
        }

        // A stored dict: each key and the value read from the dict, both loaded.
        PyObject *loadMapping(PyObject *object, PyObject *kwargs, Visited &visited)
        {
            PyRef iterator(PyObject_GetIter(object));
            PyRef result(PyDict_New());
            if (!iterator || !result) {
                return nullptr;
            }
            while (PyRef key{PyIter_Next(iterator.get())}) {
                PyRef value(PyObject_GetItem(object, key.get()));
                if (!value) {
                    return nullptr;
                }
                // The key is loaded before its value, and the value only if the key succeeded. A
                // key that loads into a dict, as a memo key would, is unhashable, so
                // PyDict_SetItem fails and leaves the error pending.
                PyRef loaded_key(tryLoad(key.get(), kwargs, nullptr, visited, false));
                PyRef loaded_value(loaded_key ? tryLoad(value.get(), kwargs, nullptr, visited, false) : nullptr);
                if (!loaded_value || PyDict_SetItem(result.get(), loaded_key.get(), loaded_value.get()) < 0) {
                    return nullptr;
                }
            }
            return PyErr_Occurred() ? nullptr : result.release();
        }

        // Dispatches on the value's type id. visited holds the objects on the current path from
        // the root, and the Leave guard removes each one when its own load returns, on every exit
        // including exceptions. So a cycle, such as a memo whose attribute refers back to it,
        // raises RecursionError, while an object reached along separate branches, as in [m, m], is
        // simply loaded twice.
        PyObject *tryLoad(PyObject *object, PyObject *kwargs, PyObject *exclude, Visited &visited, bool load_all)
        {
            if (!visited.insert(object).second) {
                PyErr_SetString(PyExc_RecursionError, "Recursive loading detected");
                return nullptr;
            }
            struct Leave
            {
                Visited &visited;
                PyObject *object;
                ~Leave() { visited.erase(object); }
            } leave{visited, object};
            // A value with no type id is returned as it is. The exception is that, outside
            // load_all, a callable __load__ on it is used; a missing or non-callable one is
            // ignored.
            const std::optional<TypeId> code = getTypeIdOpt(object);
            if (!code) {
                if (!load_all) {
                    PyRef method(PyObject_GetAttrString(object, "__load__"));
                    if (method && PyCallable_Check(method.get())) {
                        return callLoadMethod(method.get(), kwargs, nullptr, visited);
                    }
                    PyErr_Clear();
                }
                return Py_NewRef(object);
            }
            switch (*code) {
            // None, scalars, date and time values, decimals and functions are already plain, so
            // they come back as the same object with a new reference.
            case TypeId::NONE: case TypeId::INTEGER: case TypeId::FLOAT: case TypeId::STRING: case TypeId::DATETIME:
            case TypeId::DATETIME_TZ: case TypeId::DATE: case TypeId::TIME: case TypeId::TIME_TZ: case TypeId::BOOLEAN:
            case TypeId::DECIMAL: case TypeId::FUNCTION:
                return Py_NewRef(object);
            case TypeId::LIST: case TypeId::TUPLE: case TypeId::SET:
            case TypeId::VLN_LIST: case TypeId::VLN_TUPLE: case TypeId::VLN_SET:
                return loadItems(object, kwargs, visited, *code == TypeId::TUPLE || *code == TypeId::VLN_TUPLE);
            // A builtin dict is walked with PyDict_Next, which lends each key and value. Both are
            // loaded as in loadMapping, key first.
            case TypeId::DICT: {
                PyRef result(PyDict_New());
                PyObject *key = nullptr;
                PyObject *value = nullptr;
                Py_ssize_t position = 0;
                while (PyDict_Next(object, &position, &key, &value)) {
                    PyRef loaded_key(tryLoad(key, kwargs, nullptr, visited, false));
                    PyRef loaded_value(loaded_key ? tryLoad(value, kwargs, nullptr, visited, false) : nullptr);
                    if (!loaded_value || PyDict_SetItem(result.get(), loaded_key.get(), loaded_value.get()) < 0) {
                        return nullptr;
                    }
                }
                return result.release();
            }
            case TypeId::VLN_DICT:
                return loadMapping(object, kwargs, visited);
            // An enum value loads as its str() text.
            case TypeId::VLN_ENUM_VALUE:
                return PyObject_Str(object);
            case TypeId::MEMO_OBJECT:
            case TypeId::MEMO_IMMUTABLE_OBJECT:
                return tryLoadMemo(object, kwargs, exclude, visited, load_all);
            // Any other type id raises InputException naming the Python type.
            default:
                THROWF(InputException) << "__load__ not implemented for type: " << Py_TYPE(object)->tp_name;
                return nullptr;
            }
        }
    }

    // Lists a memo type's attributes from its stored class. The class comes from findClass, so an
    // unbound type may be answered by any open prefix that knows it.
    PyObject *PyAPI_getAttributes(PyObject *, PyObject *args)
    {
        PyObject *type = nullptr;
        if (!PyArg_ParseTuple(args, "O", &type)) {
            return nullptr;
        }
        if (!PyType_Check(type) || !isMemoType(reinterpret_cast<PyTypeObject *>(type))) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        return entry([&] { return getClassAttributes(*findClass(reinterpret_cast<PyTypeObject *>(type))); });
    }

    // Deduces a memo type's schema as {name: {"primary_type": type, "all_types": [types]}}, each
    // stored schema type turned into its Python type object or None. Unlike get_attributes, only
    // the type's own prefix is asked for the class.
    PyObject *PyAPI_getSchema(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "get_schema requires exactly 1 argument");
            return nullptr;
        }
        if (!PyType_Check(args[0])) {
            PyErr_SetString(PyExc_TypeError, "get_schema: type expected");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            auto *type = reinterpret_cast<PyTypeObject *>(args[0]);
            if (!isMemoType(type)) {
                PyErr_SetString(PyExc_TypeError, "Expected a memo type");
                return nullptr;
            }
            swine_ptr<Fixture> fixture = fixtureOfType(type);
            std::shared_ptr<Class> cls = fixture->getResources().select<ClassFactory>().getExistingType(type);
            PyRef result(PyDict_New());
            bool failed = false;
            cls->getSchema([&](const std::string &name, object_model::SchemaTypeId primary,
                               const std::vector<object_model::SchemaTypeId> &all) {
                // Once a dict insertion has failed, later attributes are skipped, so the first
                // error stays the pending one.
                if (failed) {
                    return;
                }
                PyRef entry_dict(PyDict_New());
                PyRef primary_type(typeObjectOfSchema(primary));
                PyRef all_types(PyList_New(0));
                for (object_model::SchemaTypeId id : all) {
                    PyRef item(typeObjectOfSchema(id));
                    PyList_Append(all_types.get(), item.get());
                }
                failed = PyDict_SetItemString(entry_dict.get(), "primary_type", primary_type.get()) < 0 ||
                         PyDict_SetItemString(entry_dict.get(), "all_types", all_types.get()) < 0 ||
                         PyDict_SetItemString(result.get(), name.c_str(), entry_dict.get()) < 0;
            });
            return failed ? nullptr : result.release();
        });
    }

    // Describes a memo instance of either kind; any other argument is a TypeError before any
    // lookup.
    PyObject *PyAPI_describe(PyObject *, PyObject *args)
    {
        PyObject *object = nullptr;
        if (!PyArg_ParseTuple(args, "O", &object)) {
            return nullptr;
        }
        if (!PyMemo_Check(object)) {
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            if (isImmutableMemo(object)) {
                return describeCore(object, reinterpret_cast<MemoImmutableObject *>(object)->ext());
            }
            return describeCore(object, reinterpret_cast<MemoObject *>(object)->ext());
        });
    }

    // Loads any value into plain Python values, with memo instances becoming dicts. All keyword
    // arguments, exclude included, travel on to every nested __load__ call, filtered for each
    // method by its signature.
    PyObject *PyAPI_load(PyObject *, PyObject *args, PyObject *kwargs)
    {
        PyObject *object = nullptr;
        if (!PyArg_ParseTuple(args, "O", &object)) {
            return nullptr;
        }
        if (kwargs && !PyArg_ValidateKeywordArguments(kwargs)) {
            return nullptr;
        }
        PyObject *exclude = kwargs ? PyDict_GetItemString(kwargs, "exclude") : nullptr;
        if (exclude) {
            // A str is refused even though it is a sequence, because membership in it tests
            // substrings: exclude="ab" would drop attributes "a", "b" and "ab".
            if (!PySequence_Check(exclude) || PyUnicode_Check(exclude)) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type. Exclude shoud be a sequence");
                return nullptr;
            }
            // Exclusion names attributes, so it is accepted only when the argument itself is a
            // memo instance.
            if (!PyMemo_Check(object)) {
                PyErr_SetString(PyExc_TypeError, "Exclude is only supported for memo objects");
                return nullptr;
            }
        }
        return entry([&] {
            Visited visited;
            // Each call starts with an empty visited set, so separate loads never see each other's
            // path.
            return tryLoad(object, kwargs, exclude, visited, false);
        });
    }

    // Loads like load, but with load_all at the top only. The argument's own __load__ is bypassed
    // and all its stored attributes are loaded, while nested values go through tryLoad with
    // load_all off and so still use their __load__. No exclusion is taken, and the keyword
    // arguments are passed on to nested __load__ calls.
    PyObject *PyAPI_loadAll(PyObject *, PyObject *args, PyObject *kwargs)
    {
        PyObject *object = nullptr;
        if (!PyArg_ParseTuple(args, "O", &object)) {
            return nullptr;
        }
        return entry([&] {
            Visited visited;
            return tryLoad(object, kwargs, nullptr, visited, true);
        });
    }

}
