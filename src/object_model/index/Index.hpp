// Index: a persistent ordered index from keys to memo objects. Its pairs
// (key, object) live in a range tree, those with a None key in the tree's
// null-key block. The key type is fixed by the first non-None key: int gives
// signed 64-bit keys; naive datetime, date and naive time give unsigned 64-bit
// keys (their packed forms). Aware datetimes and times and decimals are refused
// ("Unsupported index key type: <code>"): their packings do not keep order. Changes are buffered and applied in bulk (erases
// before inserts) when the index is flushed: before it is read, at commit, when
// it is moved and when it goes from memory. The index holds one object
// reference on every object it contains.
//
// o_index, 24 bytes with a unique address (little-endian, packed):
//    0 u16 0 (version)
//    2 8   object header (reference counts)
//   10 u16 instance id
//   12 u16 kind, 1
//   14 u16 key type: 1 unknown, 2 int64, 3 uint64
//   16 u64 range tree record, 0 until a flush has something to write
//
// Contract:
// - A pending remove is not cancelled by a later add of the same pair: both
//   stay, and the flush (removes first) leaves the pair present. A remove
//   drops a pending add of the same pair and stays pending itself, so the pair
//   is absent after the flush whether or not it was stored before.
// - Objects named by pending operations are kept alive (their Python objects
//   are held) until the flush or rollback.
// - An index holding pairs cannot move to another prefix: its pairs name
//   objects counted in its own prefix (InputException "Index with items
//   cannot be moved to another fixture").
// - The destructor flushes pending changes and never throws.
// - No lock of its own: callers hold the API lock and the interpreter lock;
//   reads that flush take the fixture lock.
#pragma once

#include <Python.h>

#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/memory/Address.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/TypeId.hpp"
#include "workspace/GC0.hpp"
#include "workspace/has_fixture.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace vln
{
    class FixtureLock;
    class MutationLog;
}

namespace vln::object_model
{

#pragma pack(push, 1)
    struct o_index
    {
        std::uint16_t m_version = 0;
        o_object_header m_header;
        std::uint16_t m_instance_id = 0;
        std::uint16_t m_kind = 1;
        std::uint16_t m_key_type = 1;
        std::uint64_t m_tree = 0;
    };
#pragma pack(pop)
    static_assert(sizeof(o_index) == 24);

    struct IndexKeyType
    {
        static constexpr std::uint16_t UNKNOWN = 1;
        static constexpr std::uint16_t INT64 = 2;
        static constexpr std::uint16_t UINT64 = 3;
    };

    // The key type of a key's TypeId; InputException "Unsupported index key
    // type: " + code for any other.
    std::uint16_t getIndexDataType(TypeId type_id);

    // Pending changes of one key type.
    template <typename K> class IndexBuilder
    {
    public:
        using Pair = std::pair<K, std::uint64_t>;
        struct PairHash
        {
            std::size_t operator()(const Pair &pair) const noexcept
            {
                return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(pair.first) * 0x9E3779B97F4A7C15ull ^
                                                  pair.second);
            }
        };

        std::unordered_set<Pair, PairHash> m_removes;
        std::unordered_set<Pair, PairHash> m_adds;
        std::unordered_set<std::uint64_t> m_null_removes;
        std::unordered_set<std::uint64_t> m_null_adds;
        // Unique address -> owned reference to the memo object.
        std::unordered_map<std::uint64_t, PyObject *> m_held;

        IndexBuilder() = default;
        IndexBuilder(const IndexBuilder &) = delete;
        IndexBuilder &operator=(const IndexBuilder &) = delete;
        ~IndexBuilder() { release(); }

        bool empty() const
        {
            return m_removes.empty() && m_adds.empty() && m_null_removes.empty() && m_null_adds.empty();
        }
        void hold(std::uint64_t address, PyObject *object);
        // Applies the changes to the tree (removes, null removes, adds, null adds),
        // moving object references by what the tree reports; releases the held
        // objects.
        void flush(RangeTree<K> &tree);
        void clear();
        void release();
    };

    class Index : public has_fixture<v_object<o_index>>
    {
    public:
        using ChangeCallback = std::function<void(bool)>;

        // A new, empty index (kind 1, key type unknown).
        explicit Index(const swine_ptr<Fixture> &fixture);
        // The index stored at the address.
        Index(const swine_ptr<Fixture> &fixture, AddressType address);
        ~Index();
        Index(const Index &) = delete;
        Index &operator=(const Index &) = delete;

        // A None key goes to addNull / removeNull.
        void add(PyObject *key, PyObject *value);
        void remove(PyObject *key, PyObject *value);
        void addNull(PyObject *value);
        void removeNull(PyObject *value);

        // Pairs, keyed and null, after a flush; 0 without a tree.
        std::uint64_t size();

        // The pairs with keys from low to high, both inclusive (None or null:
        // unbounded). Without keyed pairs: the null-key pairs when the bound on
        // the side where nulls sort is unbounded, else nothing (null).
        std::unique_ptr<IteratorFactory> range(PyObject *low, PyObject *high, bool null_first);
        // The objects of a query, or of an already sorted iterator (ties broken by
        // its order), in the order of their keys here.
        std::unique_ptr<SortedIterator> sort(std::unique_ptr<FT_Iterator> query, bool ascending, bool null_first);
        std::unique_ptr<SortedIterator> sort(std::unique_ptr<SortedIterator> sorted, bool ascending,
                                             bool null_first);

        void commit();
        void detach();
        // Unreferences every object held and frees the tree and the record.
        void destroy();
        void moveTo(const swine_ptr<Fixture> &target);
        // Throws what moveTo would refuse with ("Index with items cannot be moved
        // to another fixture"), changing nothing.
        void checkMovable();
        // The garbage list's flush operation: discard (rollback) or apply.
        void flushOp(bool discard);

        void setChangeCallback(ChangeCallback callback) { m_change_callback = std::move(callback); }
        UniqueAddress getUniqueAddress() const;
        bool hasRefs() const;
        std::pair<std::uint32_t, std::uint32_t> getRefs() const;
        // The references of the objects and tags that hold this index as a member.
        void incRef(bool tag);
        void decRef(bool tag);
        std::uint16_t getKeyType() const { return m_builder.current(); }
        std::uint16_t getStoredKeyType() const;
        bool hasPending() const { return m_builder.empty(); }

        // The stored pairs in key order (keys as their 64-bit words), then the
        // null-key pairs (no key) in address order; flushes first.
        std::vector<std::pair<std::optional<std::uint64_t>, UniqueAddress>> getItems();

        // The index's builder. `empty` answers true when operations ARE pending.
        class Builder
        {
        public:
            explicit Builder(Index &index) : m_index(&index) {}

            void update(TypeId type_id);
            void flush();
            void rollback();
            bool empty() const;

            std::uint16_t current() const
            {
                sync();
                return m_current;
            }
            std::uint16_t stored() const
            {
                sync();
                return m_stored;
            }
            void setStored(std::uint16_t type)
            {
                m_stored = m_current = type;
                m_stale = false;
            }
            // The record's key type may have changed behind the builder (a
            // cancelled section took back the flush that wrote it, a refresh
            // brought another process's): read it again on the next use.
            void markStale() { m_stale = true; }
            IndexBuilder<std::int64_t> &int64();
            IndexBuilder<std::uint64_t> &uint64();

        private:
            friend class Index;
            Index *m_index;
            mutable std::uint16_t m_stored = IndexKeyType::UNKNOWN;
            mutable std::uint16_t m_current = IndexKeyType::UNKNOWN;
            mutable bool m_stale = false;
            std::variant<std::monostate, std::shared_ptr<IndexBuilder<std::int64_t>>,
                         std::shared_ptr<IndexBuilder<std::uint64_t>>>
                m_builder;

            // Reads the record's key type when it is stale; pending changes keep
            // the current type they were buffered under.
            void sync() const;
        };

    private:
        bool m_gc0_registered = false;
        ChangeCallback m_change_callback;
        Builder m_builder{*this};
        std::shared_ptr<MutationLog> m_mutation_log;
        std::shared_ptr<RangeTree<std::int64_t>> m_tree_int;
        std::shared_ptr<RangeTree<std::uint64_t>> m_tree_uint;

        // created: the record was made now (not opened), see GC0::add.
        void registerGC0(Fixture &fixture, bool created = true);
        // Steps 2 to 4 of a buffered change: the flush list, the callback, the object.
        std::uint64_t prepare(PyObject *value, const swine_ptr<Fixture> &fixture, bool &first_pending);
        template <typename Apply> void bufferKeyed(PyObject *key, PyObject *value, Apply apply);
        template <typename K, typename Apply>
        void bufferKeyed(FixtureLock &lock, PyObject *key, PyObject *value, std::uint16_t type, Apply apply);
        template <typename Apply> void bufferNull(PyObject *value, Apply apply);
        // After a change went into the builder: the flush list and callback on
        // the first pending change, the mutation log's dirty mark.
        void afterBuffered(FixtureLock &lock, bool first_pending);
        template <typename K> RangeTree<K> &openTree(bool create);
        template <typename K> RangeTree<K> *tryOpenTree();
        // The tree when the record has one, else null.
        template <typename K> RangeTreePtr<K> treePtr();
        template <typename K> std::unique_ptr<IteratorFactory> rangeOf(PyObject *low, PyObject *high, bool null_first);
        void flushForRead();
        // Takes this index off the fixture's list of instances with pending changes.
        void unlistPending(Fixture &fixture);
        void callChange(bool pending);
    };

    GC0_TypeOps indexTypeOps();

}
