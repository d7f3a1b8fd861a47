// Enum definitions and values: the identity of an enum type (EnumDef), its full
// definition shared by every value of the type (EnumTypeDef), the stored word of
// a persisted value (EnumValue_UID), a value named by definition only
// (EnumValueRepr), and the serialized records exchanged with Python.
//
// Records (little-endian, packed, each opened by the version word 0):
//   o_enum_def:        u16 0, u32 values_hash, packed name, packed module,
//                      nullable packed type id
//   o_enum_value:      u16 0, u64 prefix UUID, u32 enum uid, u32 value uid, packed text
//   o_enum_value_repr: u16 0, o_enum_def, packed text, nullable packed prefix name
// Nullable packed text: 7F alone is absent; a length of 127 is written 80 7F.
//
// Contract:
// - values_hash is the XOR of the low 32 bits of each value text's FNV-1a hash:
//   independent of order, 0 without values, always computed, never taken.
// - Definition equality: name and module both equal -> equal values lists;
//   exactly one equal -> equal values_hash; none -> different. type id and
//   prefix name take no part.
// - Readers never read past the end: short input throws InputException
//   "Buffer underflow"; a record of a later version the o_ext error.
// - Value equality: one prefix (by UUID) compares the uids; two prefixes load
//   each value's enum through its own prefix's factory and compare the
//   definitions and the texts (both prefixes must still be open: InputException
//   "Object no longer available" otherwise).
// - Deserializers return a new Python object: the prefix's value when the
//   prefix (or its enum) is at hand, else the registered Python enum type's
//   stand-in (through the module); caller holds the API and interpreter locks.
#pragma once

#include "core/memory/swine_ptr.hpp"
#include "workspace/Fixture.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

typedef struct _object PyObject;

namespace vln
{
    class Snapshot;
}

namespace vln::object_model
{

    std::uint32_t computeValuesHash(const std::vector<std::string> &values);

    struct EnumDef
    {
        std::string m_name;
        std::string m_module_name;
        std::uint32_t m_values_hash = 0;
        std::optional<std::string> m_type_id;
    };

    struct EnumTypeDef : EnumDef
    {
        std::vector<std::string> m_values;
        std::optional<std::string> m_prefix_name;

        EnumTypeDef(std::string name, std::string module_name, std::vector<std::string> values,
                    std::optional<std::string> type_id);
        EnumTypeDef(const EnumTypeDef &def, std::optional<std::string> prefix_name);

        const char *getTypeId() const { return m_type_id ? m_type_id->c_str() : nullptr; }
        const char *getPrefixName() const { return m_prefix_name ? m_prefix_name->c_str() : nullptr; }

        bool operator==(const EnumTypeDef &other) const;
        bool operator!=(const EnumTypeDef &other) const { return !(*this == other); }
    };

    std::ostream &operator<<(std::ostream &os, const EnumDef &def);
    std::ostream &operator<<(std::ostream &os, const EnumTypeDef &def);

    struct EnumValue_UID
    {
        std::uint32_t m_enum_uid = 0;
        std::uint32_t m_value_uid = 0;

        EnumValue_UID() = default;
        EnumValue_UID(std::uint32_t enum_uid, std::uint32_t value_uid) : m_enum_uid(enum_uid), m_value_uid(value_uid) {}
        // Decodes a stored word.
        explicit EnumValue_UID(std::uint64_t word)
            : m_enum_uid(std::uint32_t(word >> 32) & 0x7FFFFFFFu), m_value_uid(std::uint32_t(word))
        {
        }
        std::uint64_t asULong() const
        {
            return (std::uint64_t(1) << 63) | (std::uint64_t(m_enum_uid & 0x7FFFFFFFu) << 32) | m_value_uid;
        }
        bool operator==(const EnumValue_UID &) const = default;
    };

    // One value of a persisted enum of a prefix.
    struct EnumValue
    {
        weak_swine_ptr<Fixture> m_fixture;
        std::uint64_t m_fixture_uuid = 0;
        std::uint32_t m_enum_uid = 0;
        std::uint32_t m_value_uid = 0;
        std::string m_value;

        EnumValue_UID getUID() const { return {m_enum_uid, m_value_uid}; }
        bool operator==(const EnumValue &other) const;
        bool operator!=(const EnumValue &other) const { return !(*this == other); }
        // MurmurHash64A of the text, seed 0.
        std::uint64_t getHash() const;
        // The definition of the value's enum, from its own prefix.
        EnumTypeDef getTypeDef() const;

        // o_enum_value, the o_enum_def of its enum, then the sentinel 0.
        void serialize(std::vector<std::byte> &out) const;
        // Reads what serialize wrote; the value of the open prefix of that UUID
        // in `snapshot`, else a stand-in of the registered Python enum type.
        static PyObject *deserialize(Snapshot &snapshot, const std::byte *&at, const std::byte *end);
    };

    std::ostream &operator<<(std::ostream &os, const EnumValue &value);

    struct EnumValueRepr
    {
        std::shared_ptr<EnumTypeDef> m_type_def;
        std::string m_value;

        EnumValueRepr(std::shared_ptr<EnumTypeDef> type_def, std::string value)
            : m_type_def(std::move(type_def)), m_value(std::move(value))
        {
        }
        // 64-bit FNV-1a of the text.
        std::uint64_t getHash() const;
        // Same definition object and equal texts.
        bool operator==(const EnumValueRepr &other) const
        {
            return m_type_def == other.m_type_def && m_value == other.m_value;
        }
        bool operator!=(const EnumValueRepr &other) const { return !(*this == other); }

        // o_enum_value_repr, then the sentinel 0.
        void serialize(std::vector<std::byte> &out) const;
        // Reads what serialize wrote; the value of the prefix's existing enum of
        // that definition (none is created), else a stand-in of the registered
        // Python enum type. `fixture` may be null (no prefix at hand).
        static PyObject *deserialize(const swine_ptr<Fixture> &fixture, const std::byte *&at, const std::byte *end);
    };

    namespace enum_records
    {
        struct ValueRecord
        {
            std::uint64_t m_fixture_uuid = 0;
            std::uint32_t m_enum_uid = 0;
            std::uint32_t m_value_uid = 0;
            std::string m_value;
        };

        struct ReprRecord
        {
            EnumDef m_def;
            std::string m_value;
            std::optional<std::string> m_prefix_name;
        };

        void writeEnumDef(std::vector<std::byte> &out, const EnumDef &def);
        void writeValue(std::vector<std::byte> &out, const ValueRecord &record);
        void writeRepr(std::vector<std::byte> &out, const EnumDef &def, const std::string &value,
                       const std::optional<std::string> &prefix_name);
        void writeNullableText(std::vector<std::byte> &out, const std::optional<std::string> &text);

        // Readers advance `at`; InputException "Buffer underflow" on short input.
        EnumDef readEnumDef(const std::byte *&at, const std::byte *end);
        ValueRecord readValue(const std::byte *&at, const std::byte *end);
        ReprRecord readRepr(const std::byte *&at, const std::byte *end);
        std::optional<std::string> readNullableText(const std::byte *&at, const std::byte *end);
        // The closing byte; InputException "Invalid sentinel byte for EnumValue deserialization".
        void readSentinel(const std::byte *&at, const std::byte *end);
    }

}
