// Python values as tag keys of a prefix's tag index, and as query components.
//
// Kinds of tags: a str, an enum value, a memo class (Class), a class field
// (FieldDef), a memo object, a Tag (as_tag of an object or memo type), and a
// field pair: a list or tuple (FieldDef, value) with value a str, memo object,
// enum value or representation, or FieldDef.
//
// Contract:
// - Adding may write: a new string enters the pool, a type Tag creates its
//   class (refused on read-only prefixes). Looking up (removal, queries) never
//   writes: an unknown string, a class the prefix does not have, an enum value
//   it does not know give no key, which matches and removes nothing (apart
//   from key 0, which is a real key).
// - Texts: "Unable to interpret object of type: <type> as a tag" (or "as a
//   query"), "Invalid argument (iterable expected)", "Unable to add foreign tag",
//   "Invalid Tag (not made by as_tag)".
// - Interpreter lock and API lock held.
#pragma once

#include <Python.h>

#include "object_model/enum/EnumValue.hpp"
#include "object_model/tags/TagIndex.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vln::python
{

    // A Python error pending after a Python call made for the core becomes an
    // input error with the error's text (`fallback` when it has none).
    void throwIfPythonError(const char *fallback = "Iteration failed");

    // The short tag of a value for lookup and removal; none when the prefix
    // does not know it.
    std::optional<std::uint64_t> getShortTag(object_model::TagIndex &index, PyObject *value);
    // The short tag of a value for adding; none when the value needs a long tag
    // (a memo object or Tag of another prefix).
    std::optional<std::uint64_t> tryAddShortTag(object_model::TagIndex &index, PyObject *value);
    // The long tag of a memo object, a Tag or a field pair, for adding.
    vln::LongTagKey getLongTag(object_model::TagIndex &index, PyObject *value);
    bool isFieldPair(PyObject *value);

    // Buffers the tags for the object (a memo instance) in the index.
    void addTagsOf(object_model::TagIndex &index, PyObject *object, PyObject *const *tags, Py_ssize_t count);
    void removeTagsOf(object_model::TagIndex &index, PyObject *object, PyObject *const *tags, Py_ssize_t count);

    // A query component made of a Python value, converted when the query
    // reaches it (the value is held by the component).
    object_model::TagQuery deferredComponent(object_model::TagIndex &index, PyObject *value);

    // The short tag of an enum value (or its representation) in the index's
    // prefix: the code of this prefix's value of the same enum and text. None
    // when the prefix lacks it; when adding, a value of another prefix is
    // migrated here (failing "Unable to migrate EnumValue: ...").
    std::optional<std::uint64_t> enumValueTag(object_model::TagIndex &index, PyObject *value, bool adding);
    // This prefix's value of an enum value (or its representation), as above.
    std::optional<object_model::EnumValue> ownEnumValue(object_model::TagIndex &index, PyObject *value, bool adding);

}
