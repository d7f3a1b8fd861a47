// Class: the stored description of one memo type inside one prefix: name,
// module, type id and scope prefix, flags, base class, singleton object and,
// above all, its fields.
//
// A field owns one or two members: a packed one (fidelity 2, a 3-bit slot of a
// shared 64-bit row, for None and bool values) and, once it holds any other
// value, a full one (fidelity 0, a row of its own). Member id = row * 64 +
// column + 1 (0 = no member); rows have 21 columns.
//
// o_class, 78 bytes in allocator slot 2 (little-endian, packed):
//    0 u16 0
//    2 8   o_object_header (tag and object reference counts)
//   10 u64 unique id (random)
//   18 u32 name (string pool)
//   22 u32 module (string pool, 0 none)
//   26 u32 type id (string pool, 0 none)
//   30 u32 scope prefix (string pool, 0 none)
//   34 u64 field matrix (VLimitedMatrix of o_field)
//   42 u64 member vector (v_bvector of o_member_row: fidelity of packed rows)
//   50 u64 schema
//   58 u32 flags: bit 0 singleton, bit 1 no default tags, bit 2 immutable
//   62 u64 singleton unique address (0 none)
//   70 u32 base class reference (0 none)
//   74 u32 base count
// Class reference = address - first address of slot 2 + 1.
//
// Contract:
// - Fields are never removed, only renamed; the member cache only grows and is
//   brought up to date on a lookup that misses, so fields added by another
//   handle or process become visible then.
// - No lock of its own: callers serialise every call (API lock, fixture lock).
#pragma once

#include "core/collections/vector/VLimitedMatrix.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/class/Schema.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/ObjectId.hpp"
#include "object_model/value/XValue.hpp"
#include "workspace/has_fixture.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vln
{
    class Fixture;
}

namespace vln::object_model
{

#pragma pack(push, 1)
    struct o_class
    {
        std::uint16_t m_zero = 0;
        o_object_header m_header;
        std::uint64_t m_uid = 0;
        std::uint32_t m_name = 0;
        std::uint32_t m_module = 0;
        std::uint32_t m_type_id = 0;
        std::uint32_t m_prefix = 0;
        std::uint64_t m_fields = 0;
        std::uint64_t m_members = 0;
        std::uint64_t m_schema = 0;
        std::uint32_t m_flags = 0;
        std::uint64_t m_singleton = 0;
        std::uint32_t m_base_ref = 0;
        std::uint32_t m_num_bases = 0;
    };

    struct o_field
    {
        std::uint16_t m_zero = 0;
        std::uint32_t m_name = 0;
    };

    struct o_member_row
    {
        std::uint8_t m_fidelity = 0;
        std::uint8_t m_zero[3] = {};
        std::uint32_t m_row = 0;
    };
#pragma pack(pop)
    static_assert(sizeof(o_class) == 78);
    static_assert(sizeof(o_optional_item<o_field>) == 7);
    static_assert(sizeof(o_member_row) == 8);

    enum class ClassFlags : std::uint32_t
    {
        singleton = 1,
        no_default_tags = 2,
        immutable = 4,
    };

    // The member ids of one field, at most one per fidelity, the higher fidelity first.
    struct MemberID
    {
        static constexpr std::uint32_t NO_FIDELITY = 0xFFFFFFFFu;

        std::pair<std::uint32_t, std::uint32_t> m_first{0, NO_FIDELITY};
        std::pair<std::uint32_t, std::uint32_t> m_second{0, NO_FIDELITY};

        MemberID() = default;
        MemberID(std::uint32_t id, std::uint32_t fidelity) : m_first{id, fidelity} {}

        bool empty() const { return m_first.first == 0; }
        void add(std::uint32_t id, std::uint32_t fidelity);
        // The pair of that fidelity; std::runtime_error when the field has none.
        std::pair<std::uint32_t, std::uint32_t> get(std::uint32_t fidelity) const;
        // The id of that fidelity, 0 when the field has none.
        std::uint32_t tryGet(std::uint32_t fidelity) const;
        bool operator==(const MemberID &) const = default;
    };

    // The lookup key of a type: 0 type id, 1 "cls:" name [".pkg:" module], 2 and 3 none.
    // InputException for another variant.
    std::optional<std::string> getNameVariant(const std::optional<std::string> &type_id, const std::string &name,
                                              const std::optional<std::string> &module, int variant);

    // The class reference of an address in the slot-2 range; BadAddressException outside it.
    std::uint32_t classRef(AddressType address, const AllocRange &slot2);

    class Class : public std::enable_shared_from_this<Class>
    {
    public:
        static constexpr std::uint32_t COLUMNS = 21;
        static constexpr std::uint32_t SLOT = 2;
        using FieldMatrix = VLimitedMatrix<o_field, COLUMNS>;
        using BaseLoader = std::function<std::shared_ptr<Class>(std::uint32_t class_ref)>;

        struct Member
        {
            std::uint32_t m_id = 0;
            std::uint32_t m_fidelity = 0;
            std::string m_name;
        };

        struct FieldEntry
        {
            MemberID m_member_id;
            bool m_init_var = false;
        };

        // A new class, written to the prefix and registered with its garbage list.
        Class(const swine_ptr<Fixture> &fixture, const std::string &name, const std::optional<std::string> &module,
              const char *type_id, const char *prefix_name, const std::vector<std::string> &init_vars,
              std::uint32_t flags, std::shared_ptr<Class> base_class);
        // The class stored at the address; its base class comes from base_loader
        // (the fixture's class factory), which is not called when it has no base.
        Class(const swine_ptr<Fixture> &fixture, AddressType address, const BaseLoader &base_loader = {});
        ~Class();

        Class(const Class &) = delete;
        Class &operator=(const Class &) = delete;

        AddressType getAddress() const { return m_record.getAddress(); }
        swine_ptr<Fixture> getFixture() const { return m_record.getFixture(); }
        // False once the class's prefix is closed (its fixture gone or closed).
        bool isOpen() const;
        const o_class &getRecord() const { return *m_record; }

        std::string getName() const;
        std::string getModuleName() const;
        std::optional<std::string> tryGetModuleName() const;
        std::optional<std::string> tryGetTypeId() const;
        std::optional<std::string> tryGetPrefixName() const;
        std::optional<std::string> getNameVariant(int variant) const;

        UniqueAddress getUniqueAddress() const;
        ObjectId getClassId() const;
        std::uint32_t getClassRef() const { return classRef(getAddress(), m_slot2); }
        std::uint32_t getUID() const { return m_uid; }
        std::uint32_t getNumBases() const { return m_record->m_num_bases; }
        const std::shared_ptr<Class> &getBaseClass() const { return m_base_class; }
        Class *getBaseClassPtr() const { return m_base_class.get(); }
        std::uint32_t getFlags() const { return m_record->m_flags; }

        bool isSingleton() const;
        bool hasDefaultTags() const;
        bool isExistingSingleton() const;
        AddressType getSingletonAddress() const;
        ObjectId getSingletonObjectId() const;
        void setSingleton(std::uint64_t unique_address);
        void resetSingleton();

        // Object-reference count changes (the factory's own reference, objects, VLN_CLASS members).
        void incRef(bool tag);
        bool decRef(bool tag);
        std::pair<std::uint32_t, std::uint32_t> getRefs() const { return m_record->m_header.getRefs(); }

        std::pair<MemberID, bool> findField(const char *name);
        MemberID addField(const char *name, std::uint32_t fidelity);
        bool hasMember(const char *name, std::uint32_t fidelity) const;
        Member getMember(std::uint32_t member_id);
        Member getMember(std::uint32_t row, std::uint32_t column);
        std::optional<Member> getMember(const char *name);
        std::unordered_map<std::string, MemberID> getMembers();
        void renameField(const char *old_name, const char *new_name);

        void setInitVars(const std::vector<std::string> &init_vars);
        const std::unordered_set<std::string> &getInitVars() const { return m_init_vars; }
        void setNoCache(std::uint16_t decoration_flags) { m_no_cache = (decoration_flags & 2) != 0; }
        bool isNoCache() const { return m_no_cache; }

        std::function<std::uint32_t()> getTotalFunc() const;
        std::function<void(const Member &)> getRefreshCallback();

        void addToSchema(std::uint32_t member_id, std::uint32_t fidelity, SchemaTypeId type);
        void removeFromSchema(std::uint32_t member_id, std::uint32_t fidelity, SchemaTypeId type);
        void updateSchema(std::uint32_t member_id, std::uint32_t fidelity, SchemaTypeId old_type,
                          SchemaTypeId new_type);
        void addToSchema(const XValue &value);
        void removeFromSchema(const XValue &value);
        void addToSchema(std::uint32_t first_index, const std::vector<StorageClass> &types,
                         const std::vector<std::uint64_t> &values);
        void removeFromSchema(std::uint32_t first_index, const std::vector<StorageClass> &types,
                              const std::vector<std::uint64_t> &values);
        void getSchema(const std::function<void(const std::string &, SchemaTypeId,
                                                const std::vector<SchemaTypeId> &)> &callback);
        void flushSchema() { m_schema->flush(); }
        void rollbackSchema() { m_schema->rollback(); }

        // Once per commit pass of the garbage list (GC0::currentCommitPass): every
        // object of the class commits it, and nothing in the pass changes it.
        void commit();
        // Always, also inside a pass (the class's own commit operation, run after
        // the list asked its counts, which maps the record again).
        void commitAlways();
        void detach();

        bool operator!=(const Class &other) const;
        bool operator==(const Class &other) const { return !(*this != other); }

        // For tests: the member vector's {fidelity, row} items and the schema key table.
        std::vector<std::pair<std::uint8_t, std::uint32_t>> getMemberRows() const;
        const std::vector<std::uint32_t> &getSchemaKeys() const { return m_schema_keys; }

    private:
        has_fixture<v_object<o_class, SLOT>> m_record;
        bool m_gc0_registered = false;
        // The commit pass that last committed the class (0: none).
        std::uint64_t m_committed_pass = 0;
        AllocRange m_slot2{0, std::nullopt};
        std::unique_ptr<FieldMatrix> m_fields;
        v_bvector<o_member_row> m_member_rows;
        std::unique_ptr<Schema> m_schema;
        std::shared_ptr<Class> m_base_class;
        // Looked up by the attribute's text as given, without making a string of it.
        struct NameHash
        {
            using is_transparent = void;
            std::size_t operator()(std::string_view name) const noexcept
            {
                return std::hash<std::string_view>{}(name);
            }
        };
        std::unordered_map<std::string, FieldEntry, NameHash, std::equal_to<>> m_field_map;
        std::vector<std::uint32_t> m_schema_keys;
        std::unordered_set<std::string> m_init_vars;
        std::uint32_t m_uid = 0;
        // Member cache: loaded members by (row, column).
        std::uint64_t m_loaded_count = 0;
        std::vector<std::vector<std::optional<Member>>> m_member_cache;
        bool m_no_cache = false;

        void openParts(Fixture &fixture);
        void registerGC0(Fixture &fixture);
        std::string fetchString(std::uint32_t ptr) const;
        std::optional<std::string> tryFetchString(std::uint32_t ptr) const;
        std::uint32_t fidelityOfRow(std::uint32_t row) const;
        const std::optional<Member> *cached(std::uint32_t row, std::uint32_t column) const;
        // Loads the members not yet in the cache; true when any was loaded.
        bool refreshMembers();
        void loadPosition(std::uint32_t row, std::uint32_t column);
        void onMemberLoaded(const Member &member);
        std::pair<std::uint32_t, std::uint32_t> choosePosition(std::uint32_t fidelity);
        std::uint32_t schemaKey(std::uint32_t member_id, std::uint32_t fidelity) const;
        void countXValue(const XValue &value, int change);
    };

}
