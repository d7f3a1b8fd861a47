// The Python type "vorlen.Enum" and the per-prefix lookup of its persistent enum.
#include "bindings/python/EnumObjects.hpp"

#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/ResourceManager.hpp"

#include <algorithm>

namespace vln::python
{

    namespace
    {
        using object_model::Enum;
        using object_model::EnumFactory;

        // Both helpers go through the PyWorkspace singleton; workspace() assumes a workspace
        // exists, so where none may exist the code tests hasWorkspace() before reaching for it.
        bool hasWorkspace() { return PyWorkspace::instance().hasWorkspace(); }
        Workspace &workspace() { return PyWorkspace::instance().getWorkspace(); }

        // The enum factory is a resource of the prefix, picked from its resource manager by type;
        // every lookup and creation of a persistent enum below goes through it.
        EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->getResources().select<EnumFactory>();
        }

        // The Python value of every value, made once now, so that later lookups
        // hand out the cached objects.
        void makeLangValues(Enum &found)
        {
            // getLangValueAt hands back a new reference. Only the side effect of making the cached
            // Python object is wanted, so that reference is dropped at once.
            const std::uint64_t size = found.size();
            for (std::uint64_t position = 0; position < size; ++position) {
                Py_DECREF(found.getLangValueAt(std::uint32_t(position)));
            }
        }

        // Every Enum wrapper carries a PyEnumData extension. Access is mutable because lookups
        // fill in its scope and its cache.
        PyEnumData &dataOf(PyObject *self) { return reinterpret_cast<EnumObject *>(self)->modifyExt(); }

        // Linear search over the definition's value texts. It is used when no persistent enum is
        // at hand, so a name is accepted only if the definition lists it.
        bool isDefinedValue(const object_model::EnumTypeDef &def, const std::string &text)
        {
            return std::find(def.m_values.begin(), def.m_values.end(), text) != def.m_values.end();
        }

        // len() counts the values of the type definition, not of a persistent enum, so it answers
        // without any workspace or prefix.
        Py_ssize_t enumLength(PyObject *self)
        {
            return entry([&]() -> Py_ssize_t { return Py_ssize_t(dataOf(self).getTypeDef()->m_values.size()); });
        }

        PyObject *enumSubscript(PyObject *self, PyObject *key)
        {
            return entry([&]() -> PyObject * {
                if (!PyUnicode_Check(key) && !PyLong_Check(key)) {
                    PyErr_SetString(PyExc_TypeError, "Key must be a string or an integer");
                    return nullptr;
                }
                PyEnumData &data = dataOf(self);
                const auto &def = *data.getTypeDef();
                std::string text;
                long position = 0;
                if (PyUnicode_Check(key)) {
                    Py_ssize_t size = 0;
                    const char *utf8 = PyUnicode_AsUTF8AndSize(key, &size);
                    if (!utf8) {
                        return nullptr;
                    }
                    text.assign(utf8, std::size_t(size));
                } else {
                    // PyLong_AsLong returns -1 with an error set on overflow. A -1 alone is a
                    // valid index, so only -1 with a pending error means failure.
                    position = PyLong_AsLong(key);
                    if (position == -1 && PyErr_Occurred()) {
                        return nullptr;
                    }
                }
                // chooseEnum may create the enum in a writable prefix. Null means no prefix at
                // hand holds the enum or can take it.
                const std::shared_ptr<Enum> found = data.chooseEnum();
                const bool by_text = PyUnicode_Check(key);
                if (found) {
                    if (by_text) {
                        return found->getLangValue(text);
                    }
                    const long size = long(found->size());
                    // Negative positions count from the end, as in Python sequences: with 3
                    // values, -1 becomes 2 and -4 becomes -1, which the range check rejects with
                    // IndexError.
                    if (position < 0) {
                        position += size;
                    }
                    if (position < 0 || position >= size) {
                        PyErr_SetString(PyExc_IndexError, "Index out of range");
                        return nullptr;
                    }
                    return found->getLangValueAt(std::uint32_t(position));
                }
                // Fallback to the definition alone: a text must be listed in it, else KeyError.
                if (by_text) {
                    if (!isDefinedValue(def, text)) {
                        PyErr_SetString(PyExc_KeyError, "Key not found");
                        return nullptr;
                    }
                    return EnumValueReprObject_new(data.getTypeDef(), text);
                }
                // Same wrap-around as above, counted over the definition's values.
                const long size = long(def.m_values.size());
                if (position < 0) {
                    position += size;
                }
                if (position < 0 || position >= size) {
                    PyErr_SetString(PyExc_IndexError, "Index out of range");
                    return nullptr;
                }
                return EnumValueReprObject_new(data.getTypeDef(), def.m_values[std::size_t(position)]);
            });
        }

        // Attribute access looks up enum values first and falls back to normal attribute lookup. A
        // value whose text equals a method name such as "values" therefore hides that method.
        PyObject *enumGetAttr(PyObject *self, PyObject *name)
        {
            return entry([&]() -> PyObject * {
                Py_ssize_t size = 0;
                const char *utf8 = PyUnicode_AsUTF8AndSize(name, &size);
                if (!utf8) {
                    return nullptr;
                }
                const std::string text(utf8, std::size_t(size));
                PyEnumData &data = dataOf(self);
                // When the enum already exists, only its values are consulted. An unknown text
                // falls through to generic lookup, not to the definition.
                if (data.enumExists()) {
                    if (PyObject *value = data.getEnum()->tryGetLangValue(text)) {
                        return value;
                    }
                } else {
                    const std::shared_ptr<Enum> found = hasWorkspace() ? data.tryGetEnum() : nullptr;
                    if (found) {
                        if (PyObject *value = found->tryGetLangValue(text)) {
                            return value;
                        }
                    } else if (isDefinedValue(*data.getTypeDef(), text)) {
                        return EnumValueReprObject_new(data.getTypeDef(), text);
                    }
                }
                return PyObject_GenericGetAttr(self, name);
            });
        }

        PyObject *enumValues(PyObject *self, PyObject *)
        {
            return entry([&]() -> PyObject * {
                PyEnumData &data = dataOf(self);
                const std::shared_ptr<Enum> found = data.chooseEnum();
                const auto &def = *data.getTypeDef();
                const std::size_t size = found ? std::size_t(found->size()) : def.m_values.size();
                // PyTuple_New fills the slots with null. If a later value fails, PyRef drops the
                // partly filled tuple, which CPython's tuple deallocation tolerates.
                PyRef tuple(PyTuple_New(Py_ssize_t(size)));
                if (!tuple) {
                    return nullptr;
                }
                for (std::size_t i = 0; i < size; ++i) {
                    PyObject *value = found ? found->getLangValueAt(std::uint32_t(i))
                                            : EnumValueReprObject_new(data.getTypeDef(), def.m_values[i]);
                    if (!value) {
                        return nullptr;
                    }
                    // PyTuple_SET_ITEM steals the new reference, so value needs no release of its
                    // own.
                    PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(i), value);
                }
                return tuple.release();
            });
        }

        // The extension is destroyed while the API lock is held. The lock is released at the end
        // of the inner block, before the memory goes back through tp_free.
        void enumDealloc(PyObject *self)
        {
            {
                auto api = PyToolkit::lockApi();
                reinterpret_cast<EnumObject *>(self)->destroy();
            }
            Py_TYPE(self)->tp_free(self);
        }

        PyMethodDef enum_methods[] = {
            {"values", enumValues, METH_NOARGS, "Get enum values"},
            {nullptr, nullptr, 0, nullptr},
        };

        // Supports len() and subscripting only. There is no assignment slot, so item assignment
        // raises TypeError.
        PyMappingMethods enum_mapping = {enumLength, enumSubscript, nullptr};

        PyTypeObject makeEnumType()
        {
            PyTypeObject type = makeStaticType("vorlen.Enum", "Enum object", sizeof(EnumObject), allocateOnly);
            type.tp_dealloc = enumDealloc;
            type.tp_as_mapping = &enum_mapping;
            type.tp_getattro = enumGetAttr;
            type.tp_methods = enum_methods;
            return type;
        }
    }

    PyTypeObject EnumObjectType = makeEnumType();

    // Exact type match: subclasses are refused, and null yields false.
    bool EnumObject_Check(PyObject *object) { return object && Py_TYPE(object) == &EnumObjectType; }

    // --- PyEnumData ---

    void PyEnumData::resolveScope()
    {
        // m_scope stays empty while unresolved, and 0 marks a definition without a prefix name,
        // meaning the current prefix. When no workspace exists or the named prefix cannot be
        // opened read-only, m_scope stays empty, so a later call tries again.
        const char *prefix_name = m_type_def->getPrefixName();
        if (!prefix_name) {
            m_scope = 0;
            return;
        }
        if (!hasWorkspace()) {
            return;
        }
        if (swine_ptr<Fixture> fixture = workspace().tryGetFixture(PrefixName(prefix_name), AccessType::read_only)) {
            m_scope = fixture->getUUID();
        }
    }

    // Resolves m_scope if needed, then maps it to a UUID. A named prefix gives its own UUID; scope
    // 0 gives the current prefix's UUID, which needs a workspace. A named prefix that cannot be
    // resolved throws PrefixNotFoundException.
    std::uint64_t PyEnumData::getFixtureUUID()
    {
        if (!m_scope) {
            resolveScope();
        }
        if (!m_scope) {
            THROWF(PrefixNotFoundException) << "Prefix does not exist or unable to open: "
                                            << (m_type_def->getPrefixName() ? m_type_def->getPrefixName() : "");
        }
        if (*m_scope != 0) {
            return *m_scope;
        }
        if (!hasWorkspace()) {
            THROWF(InputException) << "Unable to resolve the scope of: " << *m_type_def;
        }
        return workspace().getCurrentFixture()->getUUID();
    }

    // m_cache holds weak references keyed by prefix UUID. An entry counts only while its enum is
    // alive and still reaches its prefix; otherwise the entry is dropped and null is returned.
    std::shared_ptr<Enum> PyEnumData::cached(std::uint64_t uuid)
    {
        auto it = m_cache.find(uuid);
        if (it == m_cache.end()) {
            return nullptr;
        }
        std::shared_ptr<Enum> found = it->second.lock();
        if (found && found->tryGetFixture()) {
            return found;
        }
        // Its prefix was closed: look it up anew.
        m_cache.erase(it);
        return nullptr;
    }

    // Only enums that were found are cached, after their Python values have been made. A null
    // result is therefore retried on the next call.
    std::shared_ptr<Enum> PyEnumData::remember(std::uint64_t uuid, std::shared_ptr<Enum> found)
    {
        if (found) {
            makeLangValues(*found);
            m_cache[uuid] = found;
        }
        return found;
    }

    // Answers without creating anything: true when the enum is cached, or when the prefix, opened
    // with no required access type, already holds it.
    bool PyEnumData::enumExists()
    {
        if (!m_scope) {
            resolveScope();
        }
        // Without a workspace no prefix is open to hold it.
        if (!m_scope || !hasWorkspace()) {
            return false;
        }
        const std::uint64_t uuid = getFixtureUUID();
        if (cached(uuid)) {
            return true;
        }
        swine_ptr<Fixture> fixture = workspace().tryGetFixture(uuid, std::nullopt);
        return fixture && factoryOf(fixture).tryGetExistingEnum(*m_type_def) != nullptr;
    }

    // Expects the enum to exist, as enumExists reports. It opens the prefix and asks for the
    // existing enum rather than trying for it.
    std::shared_ptr<Enum> PyEnumData::getEnum()
    {
        const std::uint64_t uuid = getFixtureUUID();
        if (auto found = cached(uuid)) {
            return found;
        }
        swine_ptr<Fixture> fixture = workspace().getFixture(uuid);
        return remember(uuid, factoryOf(fixture).getExistingEnum(*m_type_def));
    }

    std::shared_ptr<Enum> PyEnumData::tryGetEnum()
    {
        if (!hasWorkspace()) {
            return nullptr;
        }
        if (!m_scope) {
            resolveScope();
        }
        if (!m_scope) {
            return nullptr;
        }
        const std::uint64_t uuid = getFixtureUUID();
        if (auto found = cached(uuid)) {
            return found;
        }
        swine_ptr<Fixture> fixture = workspace().tryGetFixture(uuid, std::nullopt);
        if (!fixture) {
            return nullptr;
        }
        EnumFactory &factory = factoryOf(fixture);
        std::shared_ptr<Enum> found = factory.tryGetExistingEnum(*m_type_def);
        // An absent enum is created only in a prefix opened read-write, and then under the prefix
        // lock. In a read-only prefix the result stays null.
        if (!found && fixture->getAccessType() == AccessType::read_write) {
            FixtureLock lock(fixture);
            found = factory.getOrCreateEnum(*m_type_def);
        }
        return remember(uuid, std::move(found));
    }

    // Prefers an existing enum. Only when none exists does tryGetEnum get a chance to create one.
    std::shared_ptr<Enum> PyEnumData::chooseEnum() { return enumExists() ? getEnum() : tryGetEnum(); }

    // Forgets the resolved scope and every cached enum, so the next lookup resolves the prefix
    // again.
    void PyEnumData::reset()
    {
        m_scope.reset();
        m_cache.clear();
    }

    // Objects that are not enum wrappers, or whose extension is no longer live, are left
    // untouched.
    void resetEnumScope(PyObject *enum_object)
    {
        if (EnumObject_Check(enum_object)) {
            auto *wrapper = reinterpret_cast<EnumObject *>(enum_object);
            if (wrapper->isLive()) {
                wrapper->modifyExt().reset();
            }
        }
    }

    // Throws InputException when the registered object is missing, is not an enum wrapper or is no
    // longer live. Otherwise it shares the wrapper's type definition.
    std::shared_ptr<object_model::EnumTypeDef> PyTypeManager::findEnumTypeDef(const object_model::EnumDef &def) const
    {
        PyRef found(findEnum(def));
        if (!found || !EnumObject_Check(found.get()) || !reinterpret_cast<EnumObject *>(found.get())->isLive()) {
            THROWF(InputException) << "Enum type not found: " << def;
        }
        return reinterpret_cast<EnumObject *>(found.get())->ext().getTypeDef();
    }

}
