// EnumFactory: a prefix's registry of enums. Finds the enum of a definition
// through four catalogues of name-variant keys, creates missing enums in a
// writable prefix, loads enums by address or uid, resolves value
// representations and moves values between prefixes.
//
// o_enum_factory, 34 bytes: u16 0, then the addresses of catalogues 0 to 3
// (v_map from key text to o_enum address).
// Keys: 0 the type id; 1 "enum:" name ".pkg:" module; 2 "enum:" name "#:"
// values_hash (decimal, only when not 0); 3 none.
//
// Contract:
// - A definition with a type id is found by it alone.
// - getEnumByUID and getEnumByAddress open only a live enum-sized allocation
//   of slot 2 (uids come from stored or caller-given bytes, addresses from
//   stored catalogues): anything else is InputException "Enum not found by
//   UID: <uid>" / "Enum not found at address: <address>".
// - Loading a stored enum value (a VLN_ENUM_VALUE member) goes through
//   getEnumByUID and checks the value uid against the enum's values.
// - No lock of its own: the API lock and the interpreter lock serialise use.
#pragma once

#include "core/collections/strings/v_map.hpp"
#include "core/memory/Allocator.hpp"
#include "object_model/enum/Enum.hpp"
#include "workspace/has_fixture.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace vln::object_model
{

#pragma pack(push, 1)
    struct o_enum_factory
    {
        std::uint16_t m_version = 0;
        std::uint64_t m_catalogues[4] = {};
    };
#pragma pack(pop)
    static_assert(sizeof(o_enum_factory) == 34);

    std::optional<std::string> getEnumKeyVariant(const EnumDef &def, int variant);

    // Adds the rows of enum values to the member tables (once; every factory
    // does it, so a prefix opened in a new process can load its values).
    void registerEnumMembers();

    class EnumFactory
    {
    public:
        using Catalogue = v_map<std::uint64_t>;

        explicit EnumFactory(const swine_ptr<Fixture> &fixture);
        EnumFactory(const swine_ptr<Fixture> &fixture, AddressType address);

        AddressType getAddress() const { return m_record.getAddress(); }

        std::shared_ptr<Enum> getEnumByAddress(AddressType address);
        std::shared_ptr<Enum> getEnumByUID(std::uint32_t enum_uid);
        std::shared_ptr<Enum> getOrCreateEnum(const EnumTypeDef &def);
        std::shared_ptr<Enum> tryGetExistingEnum(const EnumDef &def);
        std::shared_ptr<Enum> getExistingEnum(const EnumTypeDef &def);

        std::optional<EnumValue> tryGetEnumValue(const EnumValueRepr &repr);
        EnumValue getEnumValue(const EnumValueRepr &repr);
        PyObject *tryGetEnumLangValue(const EnumValueRepr &repr);

        std::optional<EnumValue> tryMigrateEnumValue(const EnumValue &value);
        EnumValue migrateEnumValue(const EnumValue &value);
        PyObject *tryMigrateEnumLangValue(const EnumValue &value);
        PyObject *migrateEnumLangValue(const EnumValue &value);

        void commit();
        void detach();

        // For tests: the entries of one catalogue in key order.
        std::vector<std::pair<std::string, std::uint64_t>> getCatalogue(int variant) const;

    private:
        has_fixture<v_object<o_enum_factory>> m_record;
        std::array<Catalogue, 4> m_catalogues;
        std::unordered_map<AddressType, std::shared_ptr<Enum>> m_cache;
        AllocRange m_slot2{0, std::nullopt};

        void openCatalogues(Fixture &fixture);
        bool isEnumRecord(AddressType address) const;
        std::shared_ptr<Enum> openCached(AddressType address);
        std::optional<AddressType> findAddress(const EnumDef &def) const;
    };

}
