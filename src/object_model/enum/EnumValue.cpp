/*
 * Gives enum definitions their values hash, equality and printing, resolves EnumValue and
 * EnumValueRepr through a prefix's EnumFactory, and defines enum_records, the byte format both
 * serialize with. A value is written as its prefix uuid, enum uid, value uid and text, then its
 * enum definition and a zero sentinel. A repr is written as its definition, text and prefix name,
 * then a sentinel. Deserializing prefers the Python value of an enum in an available prefix and
 * otherwise builds a Python repr object from the stored definition. Every reader checks remaining
 * length against end and throws on a short buffer.
 */
#include "object_model/enum/EnumValue.hpp"

#include "core/python/ModuleServices.hpp"
#include "core/serialization/Ext.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/ResourceManager.hpp"
#include "workspace/Snapshot.hpp"

#include <cstring>

namespace vln::object_model
{

    // XORs the low 32 bits of each text's fnv1a64, so the hash ignores order, a text listed twice
    // cancels itself, and an empty list hashes to 0.
    std::uint32_t computeValuesHash(const std::vector<std::string> &values)
    {
        std::uint32_t hash = 0;
        for (const auto &value : values) {
            hash ^= static_cast<std::uint32_t>(fnv1a64(value));
        }
        return hash;
    }

    // The base EnumDef is initialized before m_values, so the hash is taken from values before the
    // member moves them out.
    EnumTypeDef::EnumTypeDef(std::string name, std::string module_name, std::vector<std::string> values,
                             std::optional<std::string> type_id)
        : EnumDef{std::move(name), std::move(module_name), computeValuesHash(values), std::move(type_id)},
          m_values(std::move(values))
    {
    }

    // Copies the definition and only attaches a prefix name.
    EnumTypeDef::EnumTypeDef(const EnumTypeDef &def, std::optional<std::string> prefix_name)
        : EnumDef(def), m_values(def.m_values), m_prefix_name(std::move(prefix_name))
    {
    }

    // Counts how many of name and module match. Neither means unequal. Exactly one falls back to
    // the values hash, so the same name in another module with the same texts in any order
    // compares equal. Both compare the value lists in order.
    bool EnumTypeDef::operator==(const EnumTypeDef &other) const
    {
        const int same = int(m_name == other.m_name) + int(m_module_name == other.m_module_name);
        if (same == 0) {
            return false;
        }
        if (same == 1) {
            return m_values_hash == other.m_values_hash;
        }
        return m_values == other.m_values;
    }

    std::ostream &operator<<(std::ostream &os, const EnumDef &def)
    {
        return os << "EnumDef {" << def.m_name << ", module_name: " << def.m_module_name << "}";
    }

    std::ostream &operator<<(std::ostream &os, const EnumTypeDef &def)
    {
        os << "EnumTypeDef {" << def.m_name << ", module_name: " << def.m_module_name << ", values: [";
        for (std::size_t i = 0; i < def.m_values.size(); ++i) {
            os << (i ? ", " : "") << def.m_values[i];
        }
        os << "], type_id: " << (def.m_type_id ? *def.m_type_id : std::string("null"))
           << ", prefix_name: " << (def.m_prefix_name ? *def.m_prefix_name : std::string("null")) << "}";
        return os;
    }

    // Hashes the text alone with MurmurHash64A and seed 0; EnumValueRepr::getHash uses fnv1a64
    // instead.
    std::uint64_t EnumValue::getHash() const { return MurmurHash64A(m_value.data(), m_value.size(), 0); }

    namespace
    {
        std::shared_ptr<Enum> enumOf(const swine_ptr<Fixture> &fixture, std::uint32_t enum_uid)
        {
            return fixture->getResources().select<EnumFactory>().getEnumByUID(enum_uid);
        }

        // A stand-in of the registered Python enum type of `def`.
        PyObject *makeRepr(const EnumDef &def, const std::string &value)
        {
            const auto &services = python::moduleServices();
            // Without either service no Python object can be built, and this is reported as the
            // type not being found.
            if (!services.findEnumTypeDef || !services.makeEnumValueRepr) {
                THROWF(InputException) << "Enum type not found: " << def;
            }
            std::shared_ptr<EnumTypeDef> type_def = services.findEnumTypeDef(def);
            PyObject *made = services.makeEnumValueRepr(std::move(type_def), value);
            if (!made) {
                THROWF(InternalException) << "Unable to create the Python value of " << value;
            }
            return made;
        }
    }

    // Locks the value's prefix and reads the definition from its enum through that prefix's
    // factory.
    EnumTypeDef EnumValue::getTypeDef() const
    {
        return enumOf(swine_ptr<Fixture>::safe_lock_weak(m_fixture), m_enum_uid)->getTypeDef();
    }

    bool EnumValue::operator==(const EnumValue &other) const
    {
        // Within one prefix the uids alone decide; the texts are not compared.
        if (m_fixture_uuid == other.m_fixture_uuid) {
            return m_enum_uid == other.m_enum_uid && m_value_uid == other.m_value_uid;
        }
        // Across prefixes the uids mean nothing: the same text of the same type.
        return m_value == other.m_value && getTypeDef() == other.getTypeDef();
    }

    // Writes the value record, then the enum's definition fields (its hash but not its value
    // list), then the zero sentinel that deserialize checks.
    void EnumValue::serialize(std::vector<std::byte> &out) const
    {
        swine_ptr<Fixture> fixture = swine_ptr<Fixture>::safe_lock_weak(m_fixture);
        const std::shared_ptr<Enum> owner = enumOf(fixture, m_enum_uid);
        enum_records::writeValue(out, {fixture->getUUID(), m_enum_uid, m_value_uid, m_value});
        enum_records::writeEnumDef(out, owner->getTypeDef());
        out.push_back(std::byte{0});
    }

    PyObject *EnumValue::deserialize(Snapshot &snapshot, const std::byte *&at, const std::byte *end)
    {
        const enum_records::ValueRecord record = enum_records::readValue(at, end);
        const EnumDef def = enum_records::readEnumDef(at, end);
        enum_records::readSentinel(at, end);
        // UUID 0 would name the current prefix: no stored value carries it.
        swine_ptr<Fixture> fixture =
            record.m_fixture_uuid != 0 ? snapshot.tryGetFixture(record.m_fixture_uuid, std::nullopt) : nullptr;
        // A prefix found in the snapshot gives that enum's cached Python value; otherwise the
        // stored definition and text build a repr object.
        if (fixture) {
            return enumOf(fixture, record.m_enum_uid)->getLangValue(EnumValue_UID(record.m_enum_uid, record.m_value_uid));
        }
        return makeRepr(def, record.m_value);
    }

    // Never creates an enum: only an enum that already exists in the given prefix supplies its
    // Python value, and any other case rebuilds a repr object.
    PyObject *EnumValueRepr::deserialize(const swine_ptr<Fixture> &fixture, const std::byte *&at,
                                         const std::byte *end)
    {
        const enum_records::ReprRecord record = enum_records::readRepr(at, end);
        enum_records::readSentinel(at, end);
        if (fixture) {
            if (auto found = fixture->getResources().select<EnumFactory>().tryGetExistingEnum(record.m_def)) {
                return found->getLangValue(record.m_value);
            }
        }
        return makeRepr(record.m_def, record.m_value);
    }

    std::ostream &operator<<(std::ostream &os, const EnumValue &value)
    {
        return os << "EnumValue(" << value.m_value << ")";
    }

    std::uint64_t EnumValueRepr::getHash() const { return fnv1a64(m_value); }

    // Only the EnumDef fields of the type definition are written, so the value list is stored as
    // its hash alone.
    void EnumValueRepr::serialize(std::vector<std::byte> &out) const
    {
        enum_records::writeRepr(out, *m_type_def, m_value, m_type_def->m_prefix_name);
        out.push_back(std::byte{0});
    }

    namespace enum_records
    {
        namespace
        {
            // Copies the raw in-memory bytes of value, in host byte order, to the end of out.
            template <typename T> void append(std::vector<std::byte> &out, T value)
            {
                const std::size_t at = out.size();
                out.resize(at + sizeof(T));
                std::memcpy(out.data() + at, &value, sizeof(T));
            }

            // Encodes into an 8-byte scratch buffer and appends only the bytes the writer
            // produced, up to where it left at.
            void appendPacked(std::vector<std::byte> &out, std::uint32_t value, bool nullable)
            {
                std::byte buffer[8];
                std::byte *at = buffer;
                if (nullable) {
                    packed_nullable_u32::write(at, value, buffer + sizeof(buffer));
                } else {
                    packed_u32::write(at, value, buffer + sizeof(buffer));
                }
                out.insert(out.end(), buffer, at);
            }

            // Writes the length as a packed u32 followed by the raw bytes, with no terminator; a
            // text longer than 32 bits can count throws.
            void appendText(std::vector<std::byte> &out, const std::string &text, bool nullable)
            {
                if (text.size() > 0xFFFFFFFFu) {
                    THROWF(InputException) << "Text too long";
                }
                appendPacked(out, std::uint32_t(text.size()), nullable);
                const auto *bytes = reinterpret_cast<const std::byte *>(text.data());
                out.insert(out.end(), bytes, bytes + text.size());
            }

            [[noreturn]] void underflow()
            {
                THROWF(InputException) << "Buffer underflow";
                // Tells the compiler that control never returns past the throwing macro.
                __builtin_unreachable();
            }

            void require(const std::byte *at, const std::byte *end, std::size_t n)
            {
                // The at > end test comes first so end - at is never negative when converted to
                // size_t.
                if (at > end || std::size_t(end - at) < n) {
                    underflow();
                }
            }

            // memcpy instead of a cast, since a position in the buffer has no alignment guarantee.
            template <typename T> T take(const std::byte *&at, const std::byte *end)
            {
                require(at, end, sizeof(T));
                T value;
                std::memcpy(&value, at, sizeof(T));
                at += sizeof(T);
                return value;
            }

            // A packed u32 (the nullable form reads 80 7F as 127).
            std::uint32_t takePacked(const std::byte *&at, const std::byte *end)
            {
                std::uint64_t value = 0;
                // Each byte adds 7 bits, most significant group first, and a set top bit means
                // another byte follows: 81 00 gives 1, then (1 << 7) | 0 = 128. More than
                // packed_u32::max_size bytes or a result above 32 bits is bad data.
                for (std::size_t i = 0;; ++i) {
                    if (i == packed_u32::max_size) {
                        THROWF(InternalException) << "bad data";
                    }
                    require(at, end, 1);
                    const auto b = std::uint8_t(*at++);
                    value = (value << 7) | (b & 0x7F);
                    if ((b & 0x80) == 0) {
                        break;
                    }
                }
                if (value > 0xFFFFFFFFu) {
                    THROWF(InternalException) << "bad data";
                }
                return std::uint32_t(value);
            }

            // Checks that the whole length is present before copying, so a corrupt length throws
            // instead of reading past end.
            std::string takeBytes(const std::byte *&at, const std::byte *end, std::uint32_t length)
            {
                require(at, end, length);
                std::string text(reinterpret_cast<const char *>(at), length);
                at += length;
                return text;
            }

            std::string takeText(const std::byte *&at, const std::byte *end)
            {
                const std::uint32_t length = takePacked(at, end);
                return takeBytes(at, end, length);
            }

            // The header must be readable as version 0 by o_ext; it is then skipped.
            void takeVersion(const std::byte *&at, const std::byte *end)
            {
                require(at, end, sizeof(o_ext));
                reinterpret_cast<const o_ext *>(at)->assertReadable(0);
                at += sizeof(o_ext);
            }
        }

        // A single 0x7F byte stands for no text; present text is written with the nullable packed
        // length.
        void writeNullableText(std::vector<std::byte> &out, const std::optional<std::string> &text)
        {
            if (!text) {
                out.push_back(std::byte{0x7F});
                return;
            }
            appendText(out, *text, true);
        }

        std::optional<std::string> readNullableText(const std::byte *&at, const std::byte *end)
        {
            require(at, end, 1);
            // Peeks one byte: 0x7F is consumed as null, and anything else is left for takeText to
            // read as the length.
            if (std::uint8_t(*at) == 0x7F) {
                ++at;
                return std::nullopt;
            }
            return takeText(at, end);
        }

        // Layout is u16 version 0, u32 values hash, name, module, then the nullable type id.
        void writeEnumDef(std::vector<std::byte> &out, const EnumDef &def)
        {
            append<std::uint16_t>(out, 0);
            append<std::uint32_t>(out, def.m_values_hash);
            appendText(out, def.m_name, false);
            appendText(out, def.m_module_name, false);
            writeNullableText(out, def.m_type_id);
        }

        // Must read the fields in writeEnumDef's order; any short field throws Buffer underflow.
        EnumDef readEnumDef(const std::byte *&at, const std::byte *end)
        {
            takeVersion(at, end);
            EnumDef def;
            def.m_values_hash = take<std::uint32_t>(at, end);
            def.m_name = takeText(at, end);
            def.m_module_name = takeText(at, end);
            def.m_type_id = readNullableText(at, end);
            return def;
        }

        // Layout is u16 version 0, u64 prefix uuid, u32 enum uid, u32 value uid, then the text.
        void writeValue(std::vector<std::byte> &out, const ValueRecord &record)
        {
            append<std::uint16_t>(out, 0);
            append<std::uint64_t>(out, record.m_fixture_uuid);
            append<std::uint32_t>(out, record.m_enum_uid);
            append<std::uint32_t>(out, record.m_value_uid);
            appendText(out, record.m_value, false);
        }

        ValueRecord readValue(const std::byte *&at, const std::byte *end)
        {
            takeVersion(at, end);
            ValueRecord record;
            record.m_fixture_uuid = take<std::uint64_t>(at, end);
            record.m_enum_uid = take<std::uint32_t>(at, end);
            record.m_value_uid = take<std::uint32_t>(at, end);
            record.m_value = takeText(at, end);
            return record;
        }

        // Writes its own u16 version ahead of the nested definition, which has its own, so a repr
        // record starts with two version headers.
        void writeRepr(std::vector<std::byte> &out, const EnumDef &def, const std::string &value,
                       const std::optional<std::string> &prefix_name)
        {
            append<std::uint16_t>(out, 0);
            writeEnumDef(out, def);
            appendText(out, value, false);
            writeNullableText(out, prefix_name);
        }

        ReprRecord readRepr(const std::byte *&at, const std::byte *end)
        {
            takeVersion(at, end);
            ReprRecord record;
            record.m_def = readEnumDef(at, end);
            record.m_value = takeText(at, end);
            record.m_prefix_name = readNullableText(at, end);
            return record;
        }

        // Every record ends with the zero byte written by the serialize methods; any other byte
        // throws, and a missing one underflows.
        void readSentinel(const std::byte *&at, const std::byte *end)
        {
            if (take<std::uint8_t>(at, end) != 0) {
                THROWF(InputException) << "Invalid sentinel byte for EnumValue deserialization";
            }
        }
    }

}
