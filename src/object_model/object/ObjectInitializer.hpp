// Staging of a memo object's members before its record exists.
//
// While the user's __init__ runs, every attribute write and deletion is appended
// to a MemberStagingBuffer; a MemberKeySet remembers which member keys were
// staged. When the record is created the staging is consolidated (one item per
// field index, partial PACK_2 writes merged) and split into the two sections of
// the record: a dense run for PosVT and the rest for IndexVT.
//
// Member key (u64): slot << 32 | field index. A full value uses slot 0, so its
// key is its field index; a PACK_2 member at slot s > 0 carries s in the high
// half. A staged write has a mask: 0 for a full value that replaces whatever was
// staged for its field index before, else the bits of one PACK_2 slot
// (7 << 3s) of which the write is made; its other value bits are 0.
//
// Contract:
// - Writes are appended; the buffer sorts and merges only when 32 unsorted items
//   have gathered, when a withdrawal needs the sorted order, and at the split.
//   Reads never change the buffer.
// - Merging follows the order of the writes: a write with a mask changes only the
//   bits under its mask of whatever the field held before it (the latest full
//   value, or nothing), so consolidating never changes what a read gives.
// - Reading or withdrawing a key that was not staged finds nothing and does
//   nothing.
// - Used by one thread at a time (the one constructing the object, under the API
//   lock); no lock of its own.
#pragma once

#include "object_model/object/o_object.hpp"
#include "object_model/value/XValue.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vln::object_model
{

    class MemberStagingBuffer
    {
    public:
        static constexpr std::uint32_t default_threshold = 32;
        static constexpr std::size_t initial_capacity = 128;

        explicit MemberStagingBuffer(std::uint32_t threshold = default_threshold);

        // Appends a write; consolidates when the unsorted items reach the threshold.
        void add(const XValue &item, std::uint64_t mask);
        // Withdraws the field's whole item (mask 0) or the bits under the mask,
        // dropping an item left with value 0.
        void remove(std::uint32_t index, std::uint64_t mask);
        // The field's class and value as the writes so far make them.
        std::optional<TypedValue> find(std::uint32_t index) const;
        // One item per field index, sorted, all masks cleared.
        void consolidate();
        // Empties the buffer, keeping its storage.
        void clear();

        std::size_t size() const { return m_items.size(); }
        bool empty() const { return m_items.empty(); }
        std::size_t getSortedCount() const { return m_sorted_count; }
        const std::vector<XValue> &getItems() const { return m_items; }

    private:
        std::vector<XValue> m_items;
        std::vector<std::uint64_t> m_masks;
        std::size_t m_sorted_count = 0;
        std::uint32_t m_threshold;

        // Position of the field's item among the sorted ones.
        std::optional<std::size_t> findSorted(std::uint32_t index) const;
    };

    class MemberKeySet
    {
    public:
        static constexpr std::size_t field_bits = 21;
        static constexpr std::size_t list_threshold = 8;

        bool test(std::uint64_t key) const;
        void set(std::uint64_t key);
        void clear(std::uint64_t key);
        void clearAll();
        bool empty() const { return m_count == 0; }

    private:
        struct FieldBits
        {
            std::uint32_t m_index;
            std::uint64_t m_bits;
        };

        std::vector<std::uint64_t> m_plain;
        std::vector<FieldBits> m_fields;
        bool m_fields_sorted = false;
        // Keys set, so that emptiness needs no scan.
        std::size_t m_count = 0;

        FieldBits *findField(std::uint32_t index);
        const FieldBits *findField(std::uint32_t index) const;
        FieldBits &addField(std::uint32_t index);
    };

    // The members of a new record, split into its two sections.
    struct SplitMembers
    {
        PosVT::Data m_pos_vt;
        std::uint32_t m_first = 0;
        std::vector<XValue> m_index_vt;
    };

    // The staging half of an object's initializer: what is written to the object
    // before its record exists.
    class ObjectInitializer
    {
    public:
        static std::uint32_t fieldIndexOf(std::uint64_t key) { return std::uint32_t(key) & XValue::max_index; }

        void set(std::uint64_t key, StorageClass storage_class, std::uint64_t value, std::uint64_t mask);
        void remove(std::uint64_t key, std::uint64_t mask);
        std::optional<TypedValue> get(std::uint64_t key) const;
        // Consolidates and splits the staged members for the record.
        SplitMembers splitMembers();

        // Whether any member was staged.
        bool hasMembers() const { return !m_keys.empty(); }
        // Drops the staged members, keeping the storage for the next object.
        void clearMembers();

        const MemberStagingBuffer &getStagingBuffer() const { return m_staging; }

    private:
        MemberStagingBuffer m_staging;
        MemberKeySet m_keys;
    };

}
