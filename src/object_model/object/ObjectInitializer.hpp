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

#include "core/memory/swine_ptr.hpp"
#include "object_model/object/o_object.hpp"
#include "workspace/Fixture.hpp"
#include "object_model/value/XValue.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

    class Class;
    class ObjectInitializerManager;

    // What an object holds while its record does not exist yet: its class (or
    // the resolver of a class deferred until set_prefix binds a prefix), the
    // members staged by __init__, the reference counts taken meanwhile and the
    // bound prefix. Pooled by the ObjectInitializerManager.
    class ObjectInitializer
    {
    public:
        using ClassResolver = std::function<std::shared_ptr<Class>(const swine_ptr<Fixture> &fixture)>;

        // A free-standing initializer (staging only) has no manager.
        explicit ObjectInitializer(ObjectInitializerManager *manager = nullptr, std::uint32_t index = 0);
        ~ObjectInitializer();
        ObjectInitializer(const ObjectInitializer &) = delete;
        ObjectInitializer &operator=(const ObjectInitializer &) = delete;

        // The class; a deferred one is resolved with the bound prefix
        // (InternalException "ObjectInitializer: Unable to initialize type
        // because Fixture not set" without one).
        const std::shared_ptr<Class> &getClassPtr();
        Class &getClass() { return *getClassPtr(); }
        bool isClassDeferred() const { return !m_class; }
        // The class's prefix, resolving a deferred class first.
        swine_ptr<Fixture> getFixture();
        // The body of set_prefix before the record exists; false when the class
        // is a singleton whose object already exists in that prefix.
        bool trySetFixture(const swine_ptr<Fixture> &fixture);
        const swine_ptr<Fixture> &getBoundFixture() const { return m_fixture; }

        void incRef(bool tag);
        std::uint32_t getTagRefs() const { return m_tag_refs; }
        std::uint32_t getObjectRefs() const { return m_object_refs; }

        // The object it prepares (either kind of object, named by its address in memory).
        const void *getObject() const { return m_object; }
        std::uint32_t getIndex() const { return m_index; }
        bool isClosed() const { return m_closed != 0; }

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
        friend class ObjectInitializerManager;

        ObjectInitializerManager *m_manager;
        std::uint32_t m_index;
        std::uint8_t m_closed = 0;
        const void *m_object = nullptr;
        std::shared_ptr<Class> m_class;
        MemberStagingBuffer m_staging;
        MemberKeySet m_keys;
        std::uint32_t m_tag_refs = 0;
        std::uint32_t m_object_refs = 0;
        swine_ptr<Fixture> m_fixture;
        ClassResolver m_resolver;
    };

    // The process-wide pool of initializers: those below the count in use are
    // active, the rest wait for reuse. The last one found moves to the front, so
    // the usual case (one object under construction) costs one comparison.
    // No lock of its own: used under the API lock.
    class ObjectInitializerManager
    {
    public:
        static ObjectInitializerManager &instance();

        ObjectInitializer &addInitializer(const void *object, std::shared_ptr<Class> cls);
        ObjectInitializer &addInitializer(const void *object, ObjectInitializer::ClassResolver resolver);
        // InternalException "Initializer not found" when the object has none.
        ObjectInitializer &getInitializer(const void *object);
        ObjectInitializer *findInitializer(const void *object);
        void releaseInitializer(std::uint32_t index);

        std::uint32_t getActiveCount() const { return m_active; }
        std::uint32_t getAllocatedCount() const { return std::uint32_t(m_initializers.size()); }
        // For tests: the initializer at a position of the array.
        ObjectInitializer &at(std::uint32_t index) { return *m_initializers.at(index); }

    private:
        std::vector<std::unique_ptr<ObjectInitializer>> m_initializers;
        std::uint32_t m_active = 0;

        ObjectInitializer &take(const void *object);
        void swapPositions(std::uint32_t a, std::uint32_t b);
    };

}
