/*
 * Turns Python values into keys and queries of a TagIndex. getShortTag only looks up single 64-bit
 * keys of this prefix, while tryAddShortTag stores unknown strings and migrates enum values; both
 * give none for objects and Tags of another prefix, which getLongTag expresses as a (prefix UUID,
 * address) pair. addTagsOf and removeTagsOf sort each argument into a single tag, a (field, value)
 * pair or an iterable of tags. componentOf builds query components and wraps nested items with
 * deferredComponent, so those items are resolved only when their closure runs. Pending Python
 * errors become InputException through throwIfPythonError.
 */
#include "bindings/python/TagKeys.hpp"

#include "bindings/python/ClassReflection.hpp"
#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/Fixture.hpp"

#include <string>
#include <vector>

namespace vln::python
{

    using vln::LongTagKey;
    using object_model::TagIndex;
    using object_model::TagQuery;

    namespace
    {
        std::optional<TypeId> kindOf(PyObject *value) { return getTypeIdOpt(value); }

        // The message names the value's Python type and what it was taken for, "tag" or "query".
        [[noreturn]] void notATag(PyObject *value, const char *what)
        {
            THROWF(InputException) << "Unable to interpret object of type: " << Py_TYPE(value)->tp_name << " as a "
                                   << what;
            throw;
        }

        // The cast relies on the caller having seen the kind VLN_TAG. A def with no object and a
        // zero word counts as not made by as_tag and is refused.
        object_model::TagDef &tagDefOf(PyObject *value)
        {
            object_model::TagDef *def = reinterpret_cast<TagObject *>(value)->def();
            if (!def || (!def->getObject() && def->getWord() == 0)) {
                THROWF(InputException) << "Invalid Tag (not made by as_tag)";
            }
            return *def;
        }

        // The caller must have checked that the value is a FieldDefObject. Its key is built by
        // TagIndex::fieldTag from the field's class uid and member id.
        std::uint64_t fieldKey(PyObject *value)
        {
            const object_model::FieldDef *def = reinterpret_cast<FieldDefObject *>(value)->m_def;
            if (!def) {
                THROWF(InternalException) << "Object instance inaccessible";
            }
            return TagIndex::fieldTag(def->m_class_uid, def->m_member_id);
        }

        // A class's short tag is its address. A missing holder or an empty class pointer throws
        // InternalException.
        std::uint64_t classKey(PyObject *value)
        {
            const auto *holder = reinterpret_cast<ClassObject *>(value)->m_class;
            if (!holder || !*holder) {
                THROWF(InternalException) << "Object instance inaccessible";
            }
            return (*holder)->getAddress();
        }

        bool isSingleTag(PyObject *value)
        {
            // A str is iterable but counts as one tag, as does any type without tp_iter. So "a" is
            // single, while ["a", "b"] and ("a", "b") are not.
            if (PyUnicode_Check(value) || !Py_TYPE(value)->tp_iter) {
                return true;
            }
            // A memo class may define __iter__; its instances are still one tag.
            const auto kind = kindOf(value);
            return kind && (*kind == TypeId::MEMO_OBJECT || *kind == TypeId::VLN_TAG);
        }

        // Every item of an iterable, as new references.
        std::vector<PyRef> itemsOf(PyObject *iterable)
        {
            // When the value is not iterable or iteration raises, the items gathered so far are
            // returned with the Python error still set. Callers therefore follow with
            // throwIfPythonError.
            std::vector<PyRef> items;
            PyRef iterator(PyObject_GetIter(iterable));
            if (!iterator) {
                return items;
            }
            while (PyObject *item = PyIter_Next(iterator.get())) {
                items.emplace_back(item);
            }
            return items;
        }

        std::uint64_t itemShortTagForAdd(TagIndex &index, PyObject *item)
        {
            // Used for items of iterables and pairs, where no long tag can stand in. A foreign
            // object or Tag gives none and is refused.
            const auto key = tryAddShortTag(index, item);
            if (!key) {
                THROWF(InputException) << "Unable to add foreign tag";
            }
            return *key;
        }

        // The second item of a field pair, looked up: none when unknown here.
        std::optional<std::uint64_t> pairItemLookup(TagIndex &index, PyObject *item)
        {
            // Unlike getShortTag, a memo object of another prefix throws here instead of giving
            // none. Other values are looked up without adding, so an unknown string gives none.
            const auto kind = kindOf(item);
            if (kind == TypeId::MEMO_OBJECT) {
                if (getMemoFixture(item)->getUUID() != index.getFixtureUUID()) {
                    THROWF(InputException) << "Unable to add foreign tag";
                }
                return getMemoAddress(item);
            }
            return getShortTag(index, item);
        }

        TagQuery componentOf(TagIndex &index, PyObject *value);

        std::vector<TagQuery> deferredItems(TagIndex &index, const std::vector<PyRef> &items)
        {
            // Items keep their order and are only wrapped now; each is resolved when its deferred
            // closure runs.
            std::vector<TagQuery> components;
            components.reserve(items.size());
            for (const PyRef &item : items) {
                components.push_back(deferredComponent(index, item.get()));
            }
            return components;
        }

        TagQuery componentOf(TagIndex &index, PyObject *value)
        {
            const auto kind = kindOf(value);
            if (!kind) {
                notATag(value, "query");
            }
            switch (*kind) {
            case TypeId::STRING:
            case TypeId::VLN_ENUM_VALUE:
            case TypeId::VLN_CLASS:
                // These kinds are looked up without adding, so a query never stores a new string
                // tag.
                return TagQuery::shortTag(getShortTag(index, value));
            case TypeId::VLN_TAG: {
                object_model::TagDef &def = tagDefOf(value);
                // An unresolved Tag matches nothing. One of this prefix becomes a short tag, and
                // one of another prefix a long (UUID, address) tag.
                const auto resolved = def.tryResolveExisting(index.getClassFactory());
                if (!resolved) {
                    return TagQuery::nothing();
                }
                if (resolved->first == index.getFixtureUUID()) {
                    return TagQuery::shortTag(std::uint64_t(resolved->second));
                }
                return TagQuery::longTag(resolved->first, resolved->second);
            }
            case TypeId::MEMO_OBJECT:
                // An object of another prefix cannot be among this prefix's objects.
                if (getMemoFixture(value)->getUUID() != index.getFixtureUUID()) {
                    return TagQuery::nothing();
                }
                return TagQuery::object(UniqueAddress::fromValue(getMemoUniqueAddress(value)));
            case TypeId::LIST:
            case TypeId::TUPLE: {
                // A (FieldDef, value) pair is one long tag of field key and value key, and matches
                // nothing when the value is unknown here. Otherwise a list means any of its items
                // and a tuple all of them: ["a", "b"] asks for a or b, ("a", "b") for both.
                if (isFieldPair(value)) {
                    // PySequence_Fast_GET_ITEM indexes lists and tuples directly, which the kind
                    // guarantees here.
                    PyObject *first = PySequence_Fast_GET_ITEM(value, 0);
                    PyObject *second = PySequence_Fast_GET_ITEM(value, 1);
                    const std::uint64_t field = fieldKey(first);
                    const auto item = pairItemLookup(index, second);
                    if (!item) {
                        return TagQuery::nothing();
                    }
                    return TagQuery::longTag(field, *item);
                }
                std::vector<PyRef> items = itemsOf(value);
                throwIfPythonError();
                return *kind == TypeId::LIST ? TagQuery::anyOf(deferredItems(index, items))
                                             : TagQuery::allOf(deferredItems(index, items));
            }
            case TypeId::OBJECT_ITERABLE: {
                std::shared_ptr<object_model::ObjectIterable> iterable = extractObjectIterable(value);
                if (iterable->isSliced()) {
                    // Its tree knows nothing of the slice: the component is the
                    // keys the slice yields.
                    return TagQuery::iterator([iterable]() -> std::unique_ptr<FT_Iterator> {
                        // Every key the slice yields is gathered up front. A slice that yields
                        // none gives a null iterator rather than an empty fixed one.
                        std::unique_ptr<FT_Iterator> keys = iterable->beginFTQuery(-1);
                        object_model::Slice slice(iterable->getSlice(), keys.get());
                        std::vector<std::uint64_t> taken;
                        UniqueAddress key;
                        while (!slice.isEnd()) {
                            slice.next(&key);
                            taken.push_back(key.getValue());
                        }
                        if (taken.empty()) {
                            return nullptr;
                        }
                        return std::make_unique<FT_FixedKeyIterator>(std::move(taken), -1);
                    });
                }
                // An unsliced iterable answers from its own query and passes observers on when the
                // caller supplies them.
                return TagQuery::observedIterator([iterable](object_model::QueryObservers *observers) {
                    if (observers) {
                        return iterable->beginFTQuery(*observers, -1);
                    }
                    return iterable->beginFTQuery(-1);
                });
            }
            case TypeId::VLN_TAG_SET: {
                // The cast relies on the VLN_TAG_SET kind. A set without an item list counts as
                // empty.
                auto *set = reinterpret_cast<TagSetObject *>(value);
                std::vector<PyRef> items;
                if (set->m_items) {
                    for (PyObject *item : *set->m_items) {
                        items.push_back(PyRef::borrow(item));
                    }
                }
                // A plain set stands for its items given in its place (all of them
                // required); a negated one excludes what carries any of them.
                if (set->m_negated || items.empty()) {
                    // An empty plain set asks for nothing: like a negation of
                    // nothing, it adds no condition.
                    return TagQuery::noneOf(deferredItems(index, items));
                }
                return TagQuery::allOf(deferredItems(index, items));
            }
            default:
                notATag(value, "query");
            }
        }
    }

    // The stored code of an enum value as this prefix knows it. Lookups find a
    // value of another prefix by its enum's definition and text, and match
    // nothing when this prefix lacks it; adding one it lacks fails, since no key
    // can stand for it and no enum is created for a tag.
    std::optional<std::uint64_t> enumValueTag(TagIndex &index, PyObject *value, bool adding)
    {
        const std::optional<object_model::EnumValue> own = ownEnumValue(index, value, adding);
        if (!own) {
            return std::nullopt;
        }
        return own->getUID().asULong();
    }

    // Repr objects are looked up in this prefix's enum factory, whatever adding says. A value of
    // this prefix is used as is. A foreign value is migrated when adding; otherwise it goes
    // through tryMigrateEnumValue, which can give none.
    std::optional<object_model::EnumValue> ownEnumValue(TagIndex &index, PyObject *value, bool adding)
    {
        object_model::EnumFactory &factory = index.getEnumFactory();
        std::optional<object_model::EnumValue> own;
        if (EnumValueReprObject_Check(value)) {
            own = factory.tryGetEnumValue(extractEnumValueRepr(value));
        } else {
            const object_model::EnumValue &enum_value = extractEnumValue(value);
            if (enum_value.m_fixture_uuid == index.getFixtureUUID()) {
                own = enum_value;
            } else if (adding) {
                own = factory.migrateEnumValue(enum_value);
            } else {
                own = factory.tryMigrateEnumValue(enum_value);
            }
        }
        return own;
    }

    // PyErr_GetRaisedException takes the pending exception out, and its str() becomes the message.
    // If str() itself fails, fallback is used and PyErr_Clear drops that second error. The message
    // is read while text is still alive.
    void throwIfPythonError(const char *fallback)
    {
        if (PyErr_Occurred()) {
            PyObject *raised = PyErr_GetRaisedException();
            PyRef text(PyObject_Str(raised));
            Py_DECREF(raised);
            const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            PyErr_Clear();
            THROWF(InputException) << (utf8 ? utf8 : fallback);
        }
    }

    // Lookup only: unknown strings, enum values this prefix lacks, and objects and Tags of another
    // prefix give none. Fields and classes always give a key.
    std::optional<std::uint64_t> getShortTag(TagIndex &index, PyObject *value)
    {
        const auto kind = kindOf(value);
        if (!kind) {
            notATag(value, "tag");
        }
        switch (*kind) {
        case TypeId::STRING: {
            Py_ssize_t size = 0;
            // The size is taken together with the text, so a string with embedded NUL characters
            // keeps its full length.
            const char *text = PyUnicode_AsUTF8AndSize(value, &size);
            if (!text) {
                throwIfPythonError();
            }
            return index.findStringTag(std::string_view(text, std::size_t(size)));
        }
        case TypeId::MEMO_OBJECT:
            // An object of another prefix is a long tag here.
            if (getMemoFixture(value)->getUUID() != index.getFixtureUUID()) {
                return std::nullopt;
            }
            return getMemoAddress(value);
        case TypeId::VLN_TAG: {
            object_model::TagDef &def = tagDefOf(value);
            const auto resolved = def.tryResolveExisting(index.getClassFactory());
            // Another prefix's object or class is a long tag here, which no
            // short key stands for.
            if (!resolved || resolved->first != index.getFixtureUUID()) {
                return std::nullopt;
            }
            return resolved->second;
        }
        case TypeId::VLN_ENUM_VALUE:
        case TypeId::VLN_ENUM_VALUE_REPR:
            return enumValueTag(index, value, false);
        case TypeId::VLN_FIELD_DEF:
            return fieldKey(value);
        case TypeId::VLN_CLASS:
            return classKey(value);
        default:
            notATag(value, "tag");
        }
    }

    // Like getShortTag, but unknown strings are stored, Tags are resolved with resolve instead of
    // tryResolveExisting, and foreign enum values are migrated. Enum value reprs are not handled
    // here and fall to the error.
    std::optional<std::uint64_t> tryAddShortTag(TagIndex &index, PyObject *value)
    {
        const auto kind = kindOf(value);
        if (!kind) {
            notATag(value, "tag");
        }
        switch (*kind) {
        case TypeId::STRING: {
            Py_ssize_t size = 0;
            const char *text = PyUnicode_AsUTF8AndSize(value, &size);
            if (!text) {
                throwIfPythonError();
            }
            return index.addStringTag(std::string_view(text, std::size_t(size)));
        }
        case TypeId::MEMO_OBJECT:
            if (getMemoFixture(value)->getUUID() != index.getFixtureUUID()) {
                return std::nullopt;
            }
            return getMemoAddress(value);
        case TypeId::VLN_TAG: {
            const auto resolved = tagDefOf(value).resolve(index.getClassFactory());
            if (resolved.first != index.getFixtureUUID()) {
                return std::nullopt;
            }
            return resolved.second;
        }
        case TypeId::VLN_ENUM_VALUE:
            return enumValueTag(index, value, true);
        case TypeId::VLN_FIELD_DEF:
            return fieldKey(value);
        case TypeId::VLN_CLASS:
            return classKey(value);
        default:
            notATag(value, "tag");
        }
    }

    // A Tag or memo object becomes (prefix UUID, address): an object at address A of the prefix
    // with UUID U gives {U, A}. A field pair becomes (field key, value key), adding the value if
    // needed.
    LongTagKey getLongTag(TagIndex &index, PyObject *value)
    {
        const auto kind = kindOf(value);
        if (kind == TypeId::VLN_TAG) {
            const auto resolved = tagDefOf(value).resolve(index.getClassFactory());
            return LongTagKey{{resolved.first, resolved.second}};
        }
        if (kind == TypeId::MEMO_OBJECT) {
            return LongTagKey{{getMemoFixture(value)->getUUID(), getMemoAddress(value)}};
        }
        // A str and a non-iterable are refused before isFieldPair is called, as is any iterable
        // that is not a pair.
        if (PyUnicode_Check(value) || !Py_TYPE(value)->tp_iter || !isFieldPair(value)) {
            THROWF(InputException) << "Invalid argument (iterable expected)";
        }
        PyObject *first = PySequence_GetItem(value, 0);
        PyRef first_ref(first);
        PyObject *second = PySequence_GetItem(value, 1);
        PyRef second_ref(second);
        // Both items are owned by their PyRefs before this check, so a failed fetch throws without
        // leaking the other.
        throwIfPythonError();
        return LongTagKey{{itemShortTagForAdd(index, first), itemShortTagForAdd(index, second)}};
    }

    bool isFieldPair(PyObject *value)
    {
        // True only for a non-str sequence of exactly two items. The first must be exactly a
        // FieldDefObject, not a subtype. The second must be a string, memo object, enum value,
        // enum repr or field; a class or Tag there does not qualify.
        if (PyUnicode_Check(value) || !PySequence_Check(value)) {
            return false;
        }
        const Py_ssize_t size = PySequence_Size(value);
        if (size != 2) {
            // A failed size query gives -1, so any error is cleared here and the value is simply
            // not a pair.
            PyErr_Clear();
            return false;
        }
        PyRef first(PySequence_GetItem(value, 0));
        PyRef second(PySequence_GetItem(value, 1));
        if (!first || !second) {
            PyErr_Clear();
            return false;
        }
        if (Py_TYPE(first.get()) != &FieldDefObjectType) {
            return false;
        }
        const auto kind = kindOf(second.get());
        return kind == TypeId::STRING || kind == TypeId::MEMO_OBJECT || kind == TypeId::VLN_ENUM_VALUE ||
               kind == TypeId::VLN_FIELD_DEF || kind == TypeId::VLN_ENUM_VALUE_REPR;
    }

    void addTagsOf(TagIndex &index, PyObject *object, PyObject *const *tags, Py_ssize_t count)
    {
        // An empty tag list returns before a subject is made for the object.
        if (count <= 0) {
            return;
        }
        const object_model::TagSubjectPtr subject = makeMemoTagSubject(object);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *tag = tags[i];
            // A single tag with no short key here, meaning an object or Tag of another prefix, is
            // stored as a long tag. Items of a plain iterable must each have a short key, so a
            // foreign object inside a list is refused.
            if (isSingleTag(tag)) {
                if (const auto key = tryAddShortTag(index, tag)) {
                    index.addTag(subject, *key);
                } else {
                    index.addLongTag(subject, getLongTag(index, tag));
                }
            } else if (isFieldPair(tag)) {
                index.addLongTag(subject, getLongTag(index, tag));
            } else {
                std::vector<PyRef> items = itemsOf(tag);
                throwIfPythonError();
                for (const PyRef &item : items) {
                    index.addTag(subject, itemShortTagForAdd(index, item.get()));
                }
            }
        }
    }

    void removeTagsOf(TagIndex &index, PyObject *object, PyObject *const *tags, Py_ssize_t count)
    {
        if (count <= 0) {
            return;
        }
        // Removal only looks tags up, so it never stores a string or migrates an enum value. A tag
        // this prefix does not know is skipped, since nothing can carry it.
        const object_model::TagSubjectPtr subject = makeMemoTagSubject(object);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *tag = tags[i];
            std::vector<std::uint64_t> keys;
            if (isSingleTag(tag)) {
                if (const auto key = getShortTag(index, tag)) {
                    keys.push_back(*key);
                } else if (const auto kind = kindOf(tag);
                           kind && (*kind == TypeId::MEMO_OBJECT || *kind == TypeId::VLN_TAG)) {
                    // An object or Tag of another prefix is a long tag here.
                    index.removeLongTag(subject, getLongTag(index, tag));
                }
            } else if (isFieldPair(tag)) {
                // The pair as one tag, not its two items; looked up without
                // adding a string the prefix does not know (then nothing carries it).
                PyRef first(PySequence_GetItem(tag, 0));
                PyRef second(PySequence_GetItem(tag, 1));
                throwIfPythonError();
                const auto field = getShortTag(index, first.get());
                const auto value = getShortTag(index, second.get());
                if (field && value) {
                    index.removeLongTag(subject, LongTagKey{{*field, *value}});
                }
            } else {
                std::vector<PyRef> items = itemsOf(tag);
                throwIfPythonError();
                for (const PyRef &item : items) {
                    if (const auto key = getShortTag(index, item.get())) {
                        keys.push_back(*key);
                    }
                }
            }
            // The keys are gathered per argument and removed in one call, which also runs with no
            // keys after a pair or a long tag.
            index.removeTags(subject, keys);
        }
    }

    // The index is captured by address and must outlive the query. The value is held in the
    // closure as a PyRef, and componentOf runs only when the closure is called, so nested lists
    // are expanded one level per call.
    TagQuery deferredComponent(TagIndex &index, PyObject *value)
    {
        TagIndex *target = &index;
        PyRef held = PyRef::borrow(value);
        return TagQuery::deferred([target, held]() { return componentOf(*target, held.get()); });
    }

}
