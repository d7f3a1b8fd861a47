// Schema: per member of a class, how many stored values of each type its objects
// hold, and from that the member's primary type.
//
// The count of a member's most frequent type is not stored: it is the class's
// total (a function the class supplies) minus the stored counts of the other
// types, so the common case, every object storing the same type, costs nothing
// but the change of the total. Changes are gathered in memory (the builder) and
// written to the prefix on flush: before every commit and every read.
//
// Stored form: a VLimitedMatrix of o_schema with 21 columns, one cell per member
// key (row = (key - 1) >> 6, column = (key - 1) & 63). A cell is 24 bytes and a
// present byte.
//
// o_schema (24 bytes, little-endian, unaligned):
//   0   u16  reserved 0
//   2   u16  primary: SchemaTypeId of the primary type (its count is implicit)
//   4   8    secondary, an o_type_item: u16 reserved 0, u16 type (0 none), u32 count
//   12  u32  others total: the sum of the counts in the others list
//   16  u64  address of the others list (0 none): a sorted vector of o_type_item
//            ordered by type, created with room for 8; it never shrinks
// Implicit primary count = total - secondary count - others total (u32 arithmetic).
//
// Contract:
// - add and remove only touch memory; flush writes the touched cells, or, with
//   nothing pending, rebalances the cells whose secondary outgrew the primary
//   after the total changed. A failed flush keeps the pending changes.
// - rollback drops the pending changes; the stored cells stay as they were.
// - Reads flush first. Reading a member whose cell was never written throws
//   InternalException "Index (row,column) not found".
// - No lock of its own: the class's callers serialise every call.
#pragma once

#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/collections/vector/VLimitedMatrix.hpp"
#include "core/memory/Memspace.hpp"
#include "core/vspace/mptr.hpp"
#include "object_model/value/StorageClass.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vln::object_model
{

    // The kind of a value as the schema counts it: a storage class, with the
    // string, byte-string, packed and cross-prefix forms folded together.
    using SchemaTypeId = std::uint16_t;

    // Throws InputException "Invalid packed value store: " for a PACK_2 code
    // outside 0..3.
    SchemaTypeId getSchemaTypeId(std::uint8_t storage_class, std::uint64_t value);
    // The Python type code of a schema type.
    TypeId schemaTypeToTypeId(SchemaTypeId type);

    struct [[gnu::packed]] o_type_item
    {
        std::uint16_t m_reserved = 0;
        SchemaTypeId m_type = 0;
        std::uint32_t m_count = 0;

        o_type_item() = default;
        o_type_item(SchemaTypeId type, std::uint32_t count) : m_type(type), m_count(count) {}
    };

    static_assert(sizeof(o_type_item) == 8 && alignof(o_type_item) == 1);

    struct TypeItemOrder
    {
        bool operator()(const o_type_item &a, const o_type_item &b) const { return a.m_type < b.m_type; }
    };

    struct [[gnu::packed]] o_schema
    {
        std::uint16_t m_reserved = 0;
        SchemaTypeId m_primary = 0;
        o_type_item m_secondary;
        std::uint32_t m_others_total = 0;
        std::uint64_t m_others = 0;
    };

    static_assert(sizeof(o_schema) == 24 && alignof(o_schema) == 1);

    class Schema
    {
    public:
        static constexpr std::uint32_t columns = 21;
        static constexpr std::uint32_t others_capacity = 8;

        using TotalFunc = std::function<std::uint32_t()>;
        using Matrix = VLimitedMatrix<o_schema, columns>;
        using OthersList = v_sorted_vector<o_type_item, std::uint64_t, TypeItemOrder>;

        // A new, empty schema in the memspace.
        Schema(Memspace &memspace, TotalFunc total_func = {});
        // The schema stored at ptr's address.
        Schema(const mptr &ptr, TotalFunc total_func = {});
        ~Schema();

        Schema(const Schema &) = delete;
        Schema &operator=(const Schema &) = delete;

        AddressType getAddress() const;
        void setTotalFunc(TotalFunc total_func);

        // Counts or uncounts one value of the type for the member key (nothing for
        // UNDEFINED and DELETED).
        void add(std::uint32_t key, SchemaTypeId type);
        void remove(std::uint32_t key, SchemaTypeId type);

        void flush();
        void rollback();

        SchemaTypeId getPrimaryType(std::uint32_t key);
        // The primary, the secondary, then the others by falling count.
        std::vector<SchemaTypeId> getAllTypes(std::uint32_t key);

        void commit();
        void detach();

    private:
        struct Builder;
        struct Change;

        Memspace &m_memspace;
        Matrix m_matrix;
        TotalFunc m_total_func;
        std::uint32_t m_last_total = 0;
        std::unique_ptr<Builder> m_builder;

        void update(std::uint32_t key, SchemaTypeId type, std::int32_t change);
        std::uint32_t total() const;
        void apply(std::uint32_t total);
        void followTotal(std::uint32_t total);
        void applyRun(o_schema &cell, const Change *first, const Change *last);
        o_schema createCell(const Change *first, const Change *last);
        void normalise(o_schema &cell, std::uint32_t total);
        o_schema readCell(std::uint32_t key);
    };

}
