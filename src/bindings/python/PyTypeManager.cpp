/*
 * Holds the process-wide PyTypeManager, a lazily built singleton that maps Python type objects to
 * codes and registered memo types and enums. The constructor starts the interpreter if needed,
 * registers the module's own types and creates its exception classes. The extract methods check an
 * object's type, exact or by subtype, then reinterpret it as its wrapper to reach the core object
 * it carries. Memo types are keyed by type object in m_decorations and by name variant in
 * m_memo_types. Enums are keyed by variant only. close clears workspace-bound state while keeping
 * the registrations.
 */
#include "bindings/python/PyTypeManager.hpp"

#include "bindings/python/ClassReflection.hpp"
#include "bindings/python/CollectionTypes.hpp"
#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/HashCollectionTypes.hpp"
#include "bindings/python/IndexType.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "bindings/python/WeakProxy.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"

#include <optional>

namespace vln::python
{

    namespace
    {
        // Each memo type and enum is tried under variants 0 to 3; a variant the naming helper
        // reports as absent is skipped.
        constexpr int NAME_VARIANTS = 4;

        PyRef newException(const char *name)
        {
            // With a null base, Python derives the new class from Exception. Failure clears the
            // Python error and throws instead, so the constructor never leaves a half-built
            // manager with an error pending.
            PyObject *made = PyErr_NewException(name, nullptr, nullptr);
            if (!made) {
                PyErr_Clear();
                THROWF(InternalException) << "Unable to create exception class " << name;
            }
            return PyRef(made);
        }
    }

    PyTypeManager &PyTypeManager::instance()
    {
        // A function-local static, built on the first call and destroyed at process exit, possibly
        // after the interpreter has finalised.
        static PyTypeManager manager;
        return manager;
    }

    PyTypeManager::PyTypeManager()
    {
        if (!Py_IsInitialized()) {
            // Py_InitializeEx(0) starts Python without installing its signal handlers.
            Py_InitializeEx(0);
        }
        auto registerType = [](PyTypeObject *type, TypeId code) { registerTypeCode(type, code); };
        registerType(&TagObjectType, TypeId::VLN_TAG);
        registerType(&TagSetType, TypeId::VLN_TAG_SET);
        registerType(&IndexObjectType, TypeId::VLN_INDEX);
        registerType(&ListObjectType, TypeId::VLN_LIST);
        registerType(&SetObjectType, TypeId::VLN_SET);
        registerType(&DictObjectType, TypeId::VLN_DICT);
        registerType(&TupleObjectType, TypeId::VLN_TUPLE);
        registerType(&ClassObjectType, TypeId::VLN_CLASS);
        registerType(&ObjectIterableType, TypeId::OBJECT_ITERABLE);
        registerType(&ObjectIteratorType, TypeId::OBJECT_ITERATOR);
        registerType(&ByteArrayObjectType, TypeId::VLN_BYTES_ARRAY);
        registerType(&EnumObjectType, TypeId::VLN_ENUM);
        registerType(&EnumValueObjectType, TypeId::VLN_ENUM_VALUE);
        registerType(&EnumValueReprObjectType, TypeId::VLN_ENUM_VALUE_REPR);
        registerType(&FieldDefObjectType, TypeId::VLN_FIELD_DEF);
        registerType(&WeakProxyType, TypeId::VLN_WEAK_PROXY);
        registerType(&MemoExpiredRefType, TypeId::MEMO_EXPIRED_REF);
        m_bad_prefix_error = newException("vorlen.BadPrefixError");
        m_class_not_found_error = newException("vorlen.ClassNotFoundError");
        m_reference_error = newException("vorlen.ReferenceError");
    }

    PyTypeManager::~PyTypeManager()
    {
        // Abandoning drops each reference without a decref, because decrementing into a finalised
        // interpreter would touch freed memory.
        if (!PyToolkit::canReleaseObjects()) {
            // The interpreter is gone: nothing may be given back to it.
            for (auto &entry : m_memo_types) {
                entry.second.abandon();
            }
            for (auto &entry : m_enums) {
                entry.second.abandon();
            }
            m_bad_prefix_error.abandon();
            m_class_not_found_error.abandon();
            m_reference_error.abandon();
        }
    }

    PyObject *PyTypeManager::checkExact(PyObject *object, PyTypeObject &type, const char *refusal)
    {
        // Compares type pointers, so a subclass instance is refused; a null object is refused too.
        if (!object || Py_TYPE(object) != &type) {
            THROWF(InputException) << refusal;
        }
        return object;
    }

    PyObject *PyTypeManager::checkSubtype(PyObject *object, PyTypeObject &type, const char *refusal)
    {
        // PyObject_TypeCheck accepts the type and any subclass of it.
        if (!object || !PyObject_TypeCheck(object, &type)) {
            THROWF(InputException) << refusal;
        }
        return object;
    }

    PyObject *PyTypeManager::extractMemo(PyObject *object) const
    {
        // A WeakProxy is unwrapped first. If it yields null, the null check below refuses it.
        if (object && WeakProxy_Check(object)) {
            object = WeakProxy_get(object);
        }
        if (!object || !isMemoType(Py_TYPE(object))) {
            THROWF(InputException) << refusal::MEMO;
        }
        return object;
    }

    const object_model::List &PyTypeManager::extractList(PyObject *object)
    {
        return extractExact<ListObject>(object, ListObjectType, refusal::LIST).ext();
    }

    object_model::List &PyTypeManager::extractMutableList(PyObject *object)
    {
        return extractExact<ListObject>(object, ListObjectType, refusal::LIST).modifyExt();
    }

    const object_model::Set &PyTypeManager::extractSet(PyObject *object)
    {
        return extractExact<SetObject>(object, SetObjectType, refusal::SET).ext();
    }

    object_model::Set &PyTypeManager::extractMutableSet(PyObject *object)
    {
        return extractExact<SetObject>(object, SetObjectType, refusal::SET).modifyExt();
    }

    const object_model::Tuple &PyTypeManager::extractTuple(PyObject *object)
    {
        return extractExact<TupleObject>(object, TupleObjectType, refusal::TUPLE).ext();
    }

    object_model::Tuple &PyTypeManager::extractMutableTuple(PyObject *object)
    {
        return extractExact<TupleObject>(object, TupleObjectType, refusal::TUPLE).modifyExt();
    }

    const object_model::Dict &PyTypeManager::extractDict(PyObject *object)
    {
        return extractExact<DictObject>(object, DictObjectType, refusal::DICT).ext();
    }

    object_model::Dict &PyTypeManager::extractMutableDict(PyObject *object)
    {
        return extractExact<DictObject>(object, DictObjectType, refusal::DICT).modifyExt();
    }

    object_model::ByteArray &PyTypeManager::extractMutableByteArray(PyObject *object)
    {
        return extractExact<ByteArrayObject>(object, ByteArrayObjectType, refusal::BYTE_ARRAY).modifyExt();
    }

    const object_model::Index &PyTypeManager::extractIndex(PyObject *object)
    {
        return extractSubtype<IndexObject>(object, IndexObjectType, refusal::INDEX).ext();
    }

    object_model::Index &PyTypeManager::extractMutableIndex(PyObject *object)
    {
        return extractSubtype<IndexObject>(object, IndexObjectType, refusal::INDEX).modifyExt();
    }

    TagSetObject &PyTypeManager::extractTagSet(PyObject *object)
    {
        return extractSubtype<TagSetObject>(object, TagSetType, refusal::TAG_SET);
    }

    const object_model::FieldDef &PyTypeManager::extractFieldDef(PyObject *object)
    {
        const FieldDefObject &field = extractExact<FieldDefObject>(object, FieldDefObjectType, refusal::FIELD_DEF);
        // A wrapper without a definition is treated as an internal fault, not as bad input.
        if (!field.m_def) {
            THROWF(InternalException) << "Object instance inaccessible";
        }
        return *field.m_def;
    }

    std::shared_ptr<object_model::Class> PyTypeManager::extractConstClass(PyObject *object)
    {
        const ClassObject &holder = extractExact<ClassObject>(object, ClassObjectType, refusal::CLASS);
        // m_class points to a shared_ptr; copying it shares ownership with the caller, and a null
        // pointer gives an empty result.
        return holder.m_class ? *holder.m_class : std::shared_ptr<object_model::Class>();
    }

    PyObject *PyTypeManager::extractMutableObject(PyObject *object) const
    {
        // Unlike extractMemo, this does not unwrap a WeakProxy, so a proxy is refused here.
        PyObject *memo = tryExtractObject(object);
        if (!memo) {
            THROWF(InputException) << refusal::MEMO;
        }
        // modifyExt is called only for its effect of preparing the object; the returned reference
        // is discarded.
        if (isImmutableMemo(memo)) {
            reinterpret_cast<MemoImmutableObject *>(memo)->modifyExt();
        } else {
            reinterpret_cast<MemoObject *>(memo)->modifyExt();
        }
        return memo;
    }

    PyObject *PyTypeManager::tryExtractObject(PyObject *object) const
    {
        return object && isMemoType(Py_TYPE(object)) ? object : nullptr;
    }

    bool PyTypeManager::isMemoType(PyTypeObject *type) const
    {
        // Only types passed through addMemoType count, since membership is tested in
        // m_decorations.
        return type && m_decorations.find(type) != m_decorations.end();
    }

    void PyTypeManager::addMemoType(PyTypeObject *type, const char *type_id, MemoTypeDecoration &&decoration)
    {
        // Registering the same type again replaces its decoration.
        m_decorations[type] = std::move(decoration);
        for (int variant = 0; variant < NAME_VARIANTS; ++variant) {
            // Each present variant overwrites any earlier entry, so two types sharing a variant
            // leave the later one findable under it.
            if (auto key = object_model::getNameVariant(type, type_id, variant)) {
                m_memo_types[*key] = PyRef::borrow(reinterpret_cast<PyObject *>(type));
            }
        }
        // Only the base type id also records m_memo_base and ties the MEMO_OBJECT code to this
        // type.
        if (type_id && std::string(type_id) == MEMO_BASE_TYPE_ID) {
            m_memo_base = type;
            setTypeObject(TypeId::MEMO_OBJECT, type);
        }
    }

    const MemoTypeDecoration &PyTypeManager::getMemoTypeDecoration(PyTypeObject *type) const
    {
        auto it = m_decorations.find(type);
        if (it == m_decorations.end()) {
            THROWF(InputException) << "Not a registered memo type: " << (type && type->tp_name ? type->tp_name : "");
        }
        return it->second;
    }

    MemoTypeDecoration &PyTypeManager::getMemoTypeDecoration(PyTypeObject *type)
    {
        // Delegates to the const overload, so both share one lookup and one refusal.
        return const_cast<MemoTypeDecoration &>(static_cast<const PyTypeManager &>(*this).getMemoTypeDecoration(type));
    }

    PyTypeObject *PyTypeManager::findMemoType(const std::string &variant) const
    {
        auto it = m_memo_types.find(variant);
        // Returns a borrowed pointer; the map keeps the reference.
        return it == m_memo_types.end() ? nullptr : reinterpret_cast<PyTypeObject *>(it->second.get());
    }

    void PyTypeManager::forEachMemoType(const std::function<void(PyTypeObject *)> &visit) const
    {
        for (const auto &entry : m_memo_types) {
            // A type registered under several variants is visited once per variant.
            visit(reinterpret_cast<PyTypeObject *>(entry.second.get()));
        }
    }

    PyObject *PyTypeManager::getMemoBaseType() const
    {
        if (!m_memo_base) {
            THROWF(InternalException) << "MemoBase type not found";
        }
        PyObject *base = reinterpret_cast<PyObject *>(m_memo_base);
        Py_INCREF(base);
        return base;
    }

    void PyTypeManager::addEnum(PyObject *enum_object, const object_model::EnumDef &def)
    {
        for (int variant = 0; variant < NAME_VARIANTS; ++variant) {
            auto key = object_model::getEnumKeyVariant(def, variant);
            if (!key) {
                continue;
            }
            // Each variant is checked just before it is inserted. Example: a clash at variant 2
            // throws after variants 0 and 1 are already stored.
            if (m_enums.find(*key) != m_enums.end()) {
                THROWF(InputException) << "Enum with name '" << *key << "' already exists";
            }
            m_enums.emplace(*key, PyRef::borrow(enum_object));
        }
    }

    PyObject *PyTypeManager::findEnum(const object_model::EnumDef &def) const
    {
        // Variants are tried in order 0 to 3, and the first registered one wins.
        for (int variant = 0; variant < NAME_VARIANTS; ++variant) {
            auto key = object_model::getEnumKeyVariant(def, variant);
            if (!key) {
                continue;
            }
            auto it = m_enums.find(*key);
            if (it != m_enums.end()) {
                // Copying the stored PyRef and releasing the copy gives the caller its own
                // reference while the map keeps its own.
                return PyRef(it->second).release();
            }
        }
        return nullptr;
    }

    const char *PyTypeManager::internString(const char *text)
    {
        if (!text) {
            return nullptr;
        }
        // A std::list never moves existing nodes, so returned pointers stay valid for the
        // manager's life. Each call appends, so a repeated text is stored again.
        return m_interned.emplace_back(text).c_str();
    }

    const char *PyTypeManager::internString(std::string &&text)
    {
        return m_interned.emplace_back(std::move(text)).c_str();
    }

    void PyTypeManager::close(ProcessTimer *parent)
    {
        // A timer is created only when a parent is given.
        std::optional<ProcessTimer> timer;
        if (parent) {
            timer.emplace("PyTypeManager::close", parent);
        }
        for (auto &entry : m_enums) {
            // Enums and memo types stay registered; only their workspace-bound state is cleared.
            resetEnumScope(entry.second.get());
        }
        for (auto &entry : m_decorations) {
            // Sets each decoration's fixture_uuid to 0, dropping the prefix it was resolved
            // against.
            entry.second.resetPrefixUUID();
        }
    }

}
