/*
 * Finds, creates and caches the enum records of one prefix. A definition is looked up through four
 * catalogues, each a v_map from one key variant of getEnumKeyVariant to an o_enum address. A newly
 * created enum is inserted under every variant its definition yields. Opened Enum objects stay in
 * m_cache by address, so lookups by address, by uid (the offset from the start of slot 2) and by
 * definition share one Enum per record, and addresses or uids not yet cached must pass
 * isEnumRecord first. Values of another prefix are moved by reading their definition from that
 * prefix's factory and getting or creating the same definition here.
 */
#include "object_model/enum/EnumFactory.hpp"

#include "core/memory/SlotAllocator.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/ResourceManager.hpp"

namespace vln::object_model
{

    namespace
    {
        // Number of key variants, matching the four catalogue addresses of o_enum_factory and the
        // size of m_catalogues.
        constexpr int VARIANTS = 4;
    }

    // Builds the catalogue key for one variant, or nullopt when the definition has none: for name
    // "Color" and module "m", variant 1 gives "enum:Color.pkg:m". Variant 3 never yields a key, so
    // catalogue 3 is created and opened but gets no entries from here.
    std::optional<std::string> getEnumKeyVariant(const EnumDef &def, int variant)
    {
        switch (variant) {
        case 0:
            return def.m_type_id;
        case 1:
            return "enum:" + def.m_name + ".pkg:" + def.m_module_name;
        case 2:
            // computeValuesHash gives 0 for an empty value list or when the per-text hashes
            // cancel, such as a list holding the same text twice; such definitions get no variant
            // 2 key.
            if (def.m_values_hash == 0) {
                return std::nullopt;
            }
            return "enum:" + def.m_name + "#:" + std::to_string(def.m_values_hash);
        case 3:
            return std::nullopt;
        default:
            THROWF(InputException) << "Invalid type name variant id: " << variant;
        }
        return std::nullopt;
    }

    EnumFactory::EnumFactory(const swine_ptr<Fixture> &fixture) : m_record(fixture)
    {
        registerEnumMembers();
        Fixture &fx = *fixture;
        o_enum_factory record;
        for (int i = 0; i < VARIANTS; ++i) {
            Catalogue catalogue(new_instance, fx);
            record.m_catalogues[i] = catalogue.getAddress();
        }
        // The catalogues were allocated first because the factory record is written once, already
        // holding their addresses; this replaces the record inside m_record with that new one, and
        // openCatalogues then reads the addresses back from it.
        static_cast<v_object<o_enum_factory> &>(m_record) = v_object<o_enum_factory>(new_instance, fx, {}, record);
        openCatalogues(fx);
    }

    EnumFactory::EnumFactory(const swine_ptr<Fixture> &fixture, AddressType address)
        : m_record(fixture, *fixture, address)
    {
        registerEnumMembers();
        openCatalogues(*fixture);
    }

    void EnumFactory::openCatalogues(Fixture &fixture)
    {
        for (int i = 0; i < VARIANTS; ++i) {
            const std::uint64_t address = m_record->m_catalogues[i];
            // Zero means a catalogue address was never stored in the record, so the factory cannot
            // be used.
            if (address == 0) {
                THROWF(InternalException) << "Use of the uninitialized v_object";
            }
            m_catalogues[i] = Catalogue(mptr(fixture, address));
        }
        m_slot2 = fixture.getSlotAllocator()->getRange(Enum::SLOT);
    }

    // Tries the variants in order and returns the first hit. A definition with a type id that is
    // missing from catalogue 0 yields nullopt at once, so name or hash keys never match it;
    // without a type id, variant 0 is skipped and lookup falls through to variants 1 and 2.
    std::optional<AddressType> EnumFactory::findAddress(const EnumDef &def) const
    {
        for (int i = 0; i < VARIANTS; ++i) {
            const auto key = getEnumKeyVariant(def, i);
            if (!key) {
                continue;
            }
            std::uint64_t address = 0;
            if (m_catalogues[i].findValue(key->c_str(), address)) {
                return address;
            }
            if (i == 0) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    bool EnumFactory::isEnumRecord(AddressType address) const
    {
        // Addresses come from stored catalogues and uids from stored or given
        // bytes: open only a live record of an enum's size inside slot 2.
        if (address < m_slot2.m_begin || (m_slot2.m_end && address >= *m_slot2.m_end) ||
            address - m_slot2.m_begin >= 0x80000000u) {
            return false;
        }
        // The allocation must be exactly 38 bytes, the size of o_enum, so a live allocation of
        // another size in the same slot is refused.
        std::size_t size = 0;
        return m_record.getFixture()->isAllocated(address, &size) && size == sizeof(o_enum);
    }

    // Opens the Enum on first request and keeps it, so later calls for the same address return the
    // same object with its Python value caches.
    std::shared_ptr<Enum> EnumFactory::openCached(AddressType address)
    {
        auto it = m_cache.find(address);
        if (it == m_cache.end()) {
            it = m_cache.emplace(address, std::make_shared<Enum>(m_record.getFixture(), address)).first;
        }
        return it->second;
    }

    std::shared_ptr<Enum> EnumFactory::getEnumByAddress(AddressType address)
    {
        if (!m_cache.contains(address) && !isEnumRecord(address)) {
            THROWF(InputException) << "Enum not found at address: " << address;
        }
        return openCached(address);
    }

    std::shared_ptr<Enum> EnumFactory::getEnumByUID(std::uint32_t enum_uid)
    {
        // Uids are offsets into slot 2: with the slot starting at B, uid 40 names address B+40.
        // Uids of 2^31 or more are refused before any allocation lookup.
        const AddressType address = m_slot2.m_begin + enum_uid;
        if (!m_cache.contains(address) && (enum_uid >= 0x80000000u || !isEnumRecord(address))) {
            THROWF(InputException) << "Enum not found by UID: " << enum_uid;
        }
        return openCached(address);
    }

    std::shared_ptr<Enum> EnumFactory::tryGetExistingEnum(const EnumDef &def)
    {
        const auto address = findAddress(def);
        return address ? getEnumByAddress(*address) : nullptr;
    }

    std::shared_ptr<Enum> EnumFactory::getExistingEnum(const EnumTypeDef &def)
    {
        auto result = tryGetExistingEnum(def);
        if (!result) {
            THROWF(InputException) << "Enum not found: " << def;
        }
        return result;
    }

    // Returns the stored enum when any catalogue finds the definition; otherwise creates one only
    // in a read_write prefix and returns null in any other.
    std::shared_ptr<Enum> EnumFactory::getOrCreateEnum(const EnumTypeDef &def)
    {
        if (auto found = tryGetExistingEnum(def)) {
            return found;
        }
        swine_ptr<Fixture> fixture = m_record.getFixture();
        if (fixture->getAccessType() != AccessType::read_write) {
            return nullptr;
        }
        auto created = std::make_shared<Enum>(fixture, def.m_name, def.m_module_name, def.m_values, def.getTypeId());
        created->incRef(false);
        const AddressType address = created->getAddress();
        for (int i = 0; i < VARIANTS; ++i) {
            // Keys come from the created enum's own type definition, so the stored keys follow the
            // definition the record holds.
            if (const auto key = getEnumKeyVariant(created->getTypeDef(), i)) {
                m_catalogues[i].insert(key->c_str(), address);
            }
        }
        return m_cache.emplace(address, created).first->second;
    }

    std::optional<EnumValue> EnumFactory::tryGetEnumValue(const EnumValueRepr &repr)
    {
        // This and tryGetEnumLangValue may both create the enum; an empty result means it was
        // missing and the prefix is not writable.
        auto found = getOrCreateEnum(*repr.m_type_def);
        if (!found) {
            return std::nullopt;
        }
        return found->getValue(repr.m_value);
    }

    EnumValue EnumFactory::getEnumValue(const EnumValueRepr &repr)
    {
        auto value = tryGetEnumValue(repr);
        if (!value) {
            THROWF(InputException) << "Unable to get EnumValue of: " << repr.m_value;
        }
        return *value;
    }

    PyObject *EnumFactory::tryGetEnumLangValue(const EnumValueRepr &repr)
    {
        auto found = getOrCreateEnum(*repr.m_type_def);
        return found ? found->getLangValue(repr.m_value) : nullptr;
    }

    std::optional<EnumValue> EnumFactory::tryMigrateEnumValue(const EnumValue &value)
    {
        swine_ptr<Fixture> fixture = m_record.getFixture();
        if (value.m_fixture_uuid == fixture->getUUID()) {
            return value;
        }
        // The value holds its source prefix only weakly; if that prefix is gone its definition
        // cannot be read, so this throws instead of returning nullopt.
        swine_ptr<Fixture> source = swine_ptr<Fixture>::try_lock_weak(value.m_fixture);
        if (!source) {
            THROWF(InputException) << "Object no longer available";
        }
        auto &source_factory = source->getResources().select<EnumFactory>();
        // The definition comes from the source enum, so the target is matched by that enum's name,
        // module, values hash and type id, and the value by its text.
        const EnumTypeDef def = source_factory.getEnumByUID(value.m_enum_uid)->getTypeDef();
        auto target = getOrCreateEnum(def);
        if (!target) {
            return std::nullopt;
        }
        return target->getValue(value.m_value);
    }

    EnumValue EnumFactory::migrateEnumValue(const EnumValue &value)
    {
        auto migrated = tryMigrateEnumValue(value);
        if (!migrated) {
            THROWF(InputException) << "Unable to migrate EnumValue: " << value
                                   << " to prefix: " << m_record.getFixture()->getPrefixName();
        }
        return *migrated;
    }

    PyObject *EnumFactory::tryMigrateEnumLangValue(const EnumValue &value)
    {
        auto migrated = tryMigrateEnumValue(value);
        if (!migrated) {
            return nullptr;
        }
        return getEnumByUID(migrated->m_enum_uid)->getLangValue(migrated->m_value);
    }

    PyObject *EnumFactory::migrateEnumLangValue(const EnumValue &value)
    {
        const EnumValue migrated = migrateEnumValue(value);
        return getEnumByUID(migrated.m_enum_uid)->getLangValue(migrated.m_value);
    }

    void EnumFactory::commit()
    {
        for (auto &catalogue : m_catalogues) {
            catalogue.commit();
        }
        for (auto &[address, cached] : m_cache) {
            cached->commit();
        }
        m_record.detach();
    }

    void EnumFactory::detach()
    {
        for (auto &catalogue : m_catalogues) {
            catalogue.detach();
        }
        for (auto &[address, cached] : m_cache) {
            cached->detach();
        }
        m_record.detach();
    }

    std::vector<std::pair<std::string, std::uint64_t>> EnumFactory::getCatalogue(int variant) const
    {
        std::vector<std::pair<std::string, std::uint64_t>> entries;
        // at() throws std::out_of_range for a variant outside 0 to 3; keys are copied into owned
        // strings while walking the nodes.
        const Catalogue &catalogue = m_catalogues.at(std::size_t(variant));
        for (auto node = catalogue.first(); !catalogue.isEnd(node); node = Catalogue::next(node)) {
            entries.emplace_back(std::string(Catalogue::keyOf(node)), Catalogue::valueOf(node));
        }
        return entries;
    }

}
