// ObjectCatalogue: the view of a fixture's object catalogue (a name map from a
// type key to the address of that type's one stored root in the prefix) through
// which the object-model resources are recorded and found.
//
// The keys are part of the data file: "vln::GC0",
// "vln::object_model::ClassFactory", "vln::object_model::EnumFactory" and
// "vln::object_model::TagIndex". They are written out here rather than derived
// from the C++ type names, which differ between compilers.
//
// Contract:
// - addUnique fails when the key is present; findUnique when it is absent
//   (InternalException, texts below).
// - No lock of its own: the fixture's open path and the API lock serialise use.
#pragma once

#include "core/memory/Address.hpp"
#include "workspace/Fixture.hpp"

#include <cstdint>

namespace vln
{
    class GC0;

    namespace object_model
    {
        class ClassFactory;
        class EnumFactory;
        // Made by the tag index; the catalogue needs only its key.
        class TagIndex;

        template <typename T> struct CatalogueKey;
        template <> struct CatalogueKey<GC0>
        {
            static constexpr const char *value = "vln::GC0";
        };
        template <> struct CatalogueKey<ClassFactory>
        {
            static constexpr const char *value = "vln::object_model::ClassFactory";
        };
        template <> struct CatalogueKey<EnumFactory>
        {
            static constexpr const char *value = "vln::object_model::EnumFactory";
        };
        template <> struct CatalogueKey<TagIndex>
        {
            static constexpr const char *value = "vln::object_model::TagIndex";
        };

        class ObjectCatalogue
        {
        public:
            explicit ObjectCatalogue(Fixture::Catalogue &map) : m_map(map) {}

            // InternalException "Object of type <key> already exists in the catalogue".
            template <typename T> void addUnique(AddressType address) { add(CatalogueKey<T>::value, address); }
            // The recorded address; InternalException "Object of type <key> not found
            // in the catalogue".
            template <typename T> AddressType findUnique() const { return find(CatalogueKey<T>::value); }

            void add(const char *key, AddressType address);
            AddressType find(const char *key) const;

        private:
            Fixture::Catalogue &m_map;
        };

    }
}
