// The Python type "vorlen.Tag": a memo object, an expired reference to one or
// a memo type, usable as a tag and a query component without holding it.
#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/QueryTypes.hpp"

#include "workspace/Fixture.hpp"

#include <cstdint>
#include <memory>

namespace vln::python
{

    using object_model::TagDef;

    namespace
    {
        TagObject &tagOf(PyObject *self) { return *reinterpret_cast<TagObject *>(self); }

        // A type tag names its type until resolved, and keeps hashing by it.
        Py_hash_t tagHash(PyObject *self)
        {
            TagDef *def = tagOf(self).def();
            // Without a def the hash is 0. Other tags combine the prefix UUID and the word by XOR.
            std::uint64_t value = 0;
            if (def && def->isTypeTag()) {
                value = std::uint64_t(reinterpret_cast<std::uintptr_t>(def->getObject()));
            } else if (def) {
                value = def->getPrefixUUID() ^ def->getWord();
            }
            Py_hash_t hash = Py_hash_t(value);
            // The interpreter reserves -1 to report a hash error, so that value is shifted to -2.
            return hash == -1 ? -2 : hash;
        }

        bool tagsEqual(TagDef *a, TagDef *b)
        {
            // Two missing defs are equal, and a missing def equals no present one.
            if (!a || !b) {
                return a == b;
            }
            if (a->isTypeTag() || b->isTypeTag()) {
                // Equal only for the same type, resolved or not.
                return a->isTypeTag() && b->isTypeTag() && a->getObject() == b->getObject();
            }
            return *a == *b;
        }

        PyObject *tagRichCompare(PyObject *self, PyObject *other, int op)
        {
            return entry([&]() -> PyObject * {
                if (op != Py_EQ && op != Py_NE) {
                    Py_RETURN_NOTIMPLEMENTED;
                }
                // Only an exact Tag can compare equal. Any other object is simply unequal (and !=
                // gives True) instead of returning NotImplemented.
                bool equal = Py_TYPE(other) == &TagObjectType && tagsEqual(tagOf(self).def(), tagOf(other).def());
                if (op == Py_NE) {
                    equal = !equal;
                }
                return Py_NewRef(equal ? Py_True : Py_False);
            });
        }

        void tagDealloc(PyObject *self)
        {
            TagObject &tag = tagOf(self);
            // def() stands for a constructed TagDef. m_live is cleared first, then the TagDef
            // built by placement new is destroyed explicitly, because its storage is part of the
            // Python object that tp_free releases.
            if (TagDef *def = tag.def()) {
                tag.m_live = 0;
                def->~TagDef();
            }
            Py_TYPE(self)->tp_free(self);
        }

        PyTypeObject makeTagType()
        {
            PyTypeObject type = makeStaticType("vorlen.Tag", nullptr, sizeof(TagObject), allocateOnly);
            type.tp_dealloc = tagDealloc;
            type.tp_hash = tagHash;
            type.tp_richcompare = tagRichCompare;
            return type;
        }

        template <typename... Args> PyObject *newTag(Args &&...args)
        {
            PyObject *self = TagObjectType.tp_alloc(&TagObjectType, 0);
            if (!self) {
                return nullptr;
            }
            // The TagDef is built in place inside the object's storage. m_live is set only after
            // construction has succeeded, and tagDealloc relies on it.
            new (tagOf(self).m_storage) TagDef(std::forward<Args>(args)...);
            tagOf(self).m_live = 1;
            return self;
        }
    }

    PyTypeObject TagObjectType = makeTagType();

    bool Tag_Check(PyObject *object) { return object && Py_TYPE(object) == &TagObjectType; }

    PyObject *PyAPI_asTag(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        return entry([&]() -> PyObject * {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "as_tag: Expected 1 argument");
                return nullptr;
            }
            PyObject *x = args[0];
            // A memo object gives a tag keyed by its prefix UUID and address, and the object
            // itself is passed along.
            if (PyMemo_Check(x)) {
                const std::uint64_t uuid = getMemoFixture(x)->getUUID();
                const AddressType address = getMemoAddress(x);
                return newTag(uuid, address, x);
            }
            // A memo class gives a type tag, which hashes and compares by the type pointer.
            if (PyType_Check(x) && isMemoType(reinterpret_cast<PyTypeObject *>(x))) {
                return newTag(reinterpret_cast<PyTypeObject *>(x));
            }
            // An expired reference gives a tag keyed by the prefix UUID and address that the
            // reference records.
            if (MemoExpiredRef_Check(x)) {
                const auto *ref = reinterpret_cast<const MemoExpiredRef *>(x);
                return newTag(ref->getFixtureUUID(), AddressType(ref->getAddress()), x);
            }
            PyErr_SetString(PyExc_TypeError, "as_tag: Expected a memo object");
            return nullptr;
        });
    }

}
