// TagDef: an object or a class used as a tag, named by (prefix UUID, address).
// A tag made from a memo type resolves to its class on first use, creating the
// class when the prefix is writable.
//
// Contract:
// - Equal when both prefix UUIDs and both addresses are equal.
// - Holds a Python reference: create, resolve and destroy with the interpreter lock.
#pragma once

#include "core/memory/Address.hpp"

#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace vln::object_model
{

    class ClassFactory;

    class TagDef
    {
    public:
        // A type tag, unresolved.
        explicit TagDef(PyTypeObject *memo_type);
        TagDef(std::uint64_t prefix_uuid, AddressType address, PyObject *object);
        ~TagDef();
        TagDef(const TagDef &) = delete;
        TagDef &operator=(const TagDef &) = delete;

        bool isTypeTag() const { return m_type_tag; }
        std::uint64_t getPrefixUUID() const { return m_prefix_uuid; }

        // (prefix UUID, address), resolving a type tag through the factory once.
        std::pair<std::uint64_t, AddressType> resolve(ClassFactory &factory);
        AddressType resolveAddress(ClassFactory &factory);
        // As resolve, but never creates a class: absent while the type has no
        // class in the factory's prefix (nothing can carry it there).
        std::optional<std::pair<std::uint64_t, AddressType>> tryResolveExisting(ClassFactory &factory);
        // What the tag was made from (borrowed); null for a tag made blank.
        PyObject *getObject() const { return m_object; }
        // The words as they are now (0 and 0 for an unresolved type tag).
        std::uint64_t getWord() const { return m_address; }

        bool operator==(const TagDef &other) const
        {
            return m_prefix_uuid == other.m_prefix_uuid && m_address == other.m_address;
        }
        bool operator!=(const TagDef &other) const { return !(*this == other); }

    private:
        std::uint64_t m_prefix_uuid = 0;
        AddressType m_address = 0;
        bool m_type_tag = false;
        PyObject *m_object = nullptr;
    };

}
