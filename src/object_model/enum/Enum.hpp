// Enum: one enum type persisted in one prefix, its values identified by the pool
// ids of their texts. Hands out one Python object per value.
//
// o_enum, 38 bytes in allocator slot 2 (little-endian, packed):
//    0 u16 0
//    2 8   o_object_header
//   10 u32 name (string pool)
//   14 u32 module name (string pool)
//   18 u32 type id (string pool, 0 none)
//   22 u64 values set (v_bindex of pool ids)
//   30 u64 values vector (v_bvector of pool ids, declaration order)
// Enum uid = address - base of slot 2; value uid = pool id of the text.
//
// Contract:
// - Values are fixed at creation. The Python caches hold references: destroy
//   the Enum with the interpreter lock obtainable.
// - No lock of its own: the API lock and the interpreter lock serialise use.
#pragma once

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/object_header.hpp"
#include "workspace/has_fixture.hpp"

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vln::object_model
{

#pragma pack(push, 1)
    struct o_enum
    {
        std::uint16_t m_version = 0;
        o_object_header m_header;
        std::uint32_t m_name = 0;
        std::uint32_t m_module = 0;
        std::uint32_t m_type_id = 0;
        std::uint64_t m_values_set = 0;
        std::uint64_t m_values = 0;
    };

    struct EnumPoolId
    {
        std::uint32_t m_value;
        bool operator<(const EnumPoolId &other) const { return m_value < other.m_value; }
    };
#pragma pack(pop)
    static_assert(sizeof(o_enum) == 38 && sizeof(EnumPoolId) == 4);

    class Enum
    {
    public:
        static constexpr std::uint32_t SLOT = 2;

        Enum(const swine_ptr<Fixture> &fixture, const std::string &name, const std::string &module_name,
             const std::vector<std::string> &values, const char *type_id);
        Enum(const swine_ptr<Fixture> &fixture, AddressType address);
        ~Enum();
        Enum(const Enum &) = delete;
        Enum &operator=(const Enum &) = delete;

        AddressType getAddress() const { return m_record.getAddress(); }
        // The prefix of the enum while it is open, else null.
        swine_ptr<Fixture> tryGetFixture() const
        {
            swine_ptr<Fixture> fixture = m_record.tryGetFixture();
            return fixture && !fixture->isClosed() ? fixture : swine_ptr<Fixture>();
        }
        std::uint32_t getUID() const { return m_uid; }
        const EnumTypeDef &getTypeDef() const { return m_type_def; }
        std::string getName() const;
        std::string getModuleName() const;
        std::optional<std::string> getTypeId() const;
        std::uint64_t size() const { return m_values_set.size(); }
        std::pair<std::uint32_t, std::uint32_t> getRefs() const { return m_record->m_header.getRefs(); }
        void incRef(bool tag) { m_record.modify().m_header.incRef(tag); }

        std::uint32_t find(const std::string &text) const;
        std::uint32_t tryFind(const std::string &text) const;
        EnumValue getValue(const std::string &text) const;
        EnumValue get(EnumValue_UID uid) const;
        std::vector<EnumValue> getValues() const;

        // New references.
        PyObject *getLangValue(const std::string &text);
        PyObject *getLangValue(const EnumValue &value) { return getLangValue(value.m_value); }
        PyObject *getLangValue(EnumValue_UID uid) { return getLangValue(get(uid).m_value); }
        PyObject *getLangValueAt(std::uint32_t position);
        PyObject *tryGetLangValue(const std::string &text);

        void commit();
        void detach();

    private:
        has_fixture<v_object<o_enum, SLOT>> m_record;
        bool m_gc0_registered = false;
        std::uint64_t m_fixture_uuid = 0;
        std::uint32_t m_uid = 0;
        v_bindex<EnumPoolId> m_values_set;
        v_bvector<std::uint32_t> m_values;
        std::unordered_map<std::string, PyObject *> m_by_text;
        std::unordered_map<std::uint32_t, PyObject *> m_by_position;
        EnumTypeDef m_type_def;

        std::string fetch(std::uint32_t pool_id) const;
        bool hasValue(std::uint32_t pool_id) const;
        static EnumTypeDef loadTypeDef(const swine_ptr<Fixture> &fixture, AddressType address);
    };

}
