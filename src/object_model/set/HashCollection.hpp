// HashCollection: what the persistent set and dict share. Both keep a 44-byte
// record and a hash index: a v_bindex of bucket entries in ascending order of a
// caller-given 64-bit hash, one entry per hash. An entry holds its bucket as
// (ValueT_Address, morphology code) of a MorphingBIndex: the one item inline
// (code 1), or the address of the bucket's own storage (codes 2 to 6).
//
// Record o_set / o_dict (44 bytes, little-endian, packed, unique allocation):
//    0 u16  version, 0
//    2 8    object header (reference counts)
//   10 u16  instance id
//   12 u64  hash-index header address
//   20 u64  item count (elements, or key/value pairs)
//   28 16   reserved, zero
// Bucket entry: u64 hash, ValueT_Address<Item> (9 bytes for a set, 18 for a
// dict), u8 morphology code: 18 or 27 bytes.
//
// Contract:
// - The derived type (Set, Dict) gives the item type, its iterator type and
//   the release of one item's members (releaseItem).
// - The index is created and opened without an item callback: the buckets'
//   storage and the members' references are released by the collection.
// - Every change bumps an in-memory version and restores the live iterators;
//   detach marks them, so that each re-seeks before its next step.
// - A bucket entry's node copy of the lowest entry is never read for anything
//   but its hash.
// - Runs under the API lock and the interpreter lock; changes need a
//   FixtureLock on the collection's fixture.
#pragma once

#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/list/BaseIterator.hpp"
#include "object_model/list/CollectionBase.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/ValueT_Address.hpp"
#include "object_model/value/o_typed_item.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

typedef struct _object PyObject;

namespace vln
{
    class Fixture;
}

namespace vln::object_model
{

    using AccessFlags = FlagSet<AccessOptions>;

    // The persistent hash of a value, through the module; InputException with
    // the Python error's text when the value has none. Interpreter lock held.
    std::uint64_t persistentHash(const swine_ptr<Fixture> &owner, PyObject *value);
    // InputException with the text of the pending Python error (which is cleared).
    [[noreturn]] void throwPythonError();

    struct [[gnu::packed]] o_set
    {
        std::uint16_t m_version = 0;
        // The object header (reference counts), written in place by o_object_header.
        std::uint8_t m_header_bytes[8] = {};
        std::uint16_t m_instance_id = 0;
        std::uint64_t m_index = 0;
        std::uint64_t m_size = 0;
        std::uint8_t m_reserved[16] = {};

        o_object_header &header() { return *reinterpret_cast<o_object_header *>(m_header_bytes); }
        const o_object_header &header() const { return *reinterpret_cast<const o_object_header *>(m_header_bytes); }
    };
    static_assert(sizeof(o_set) == 44);
    // The dict's record has the set's layout.
    using o_dict = o_set;

    template <typename Item> struct [[gnu::packed]] o_bucket_item
    {
        std::uint64_t m_hash = 0;
        ValueT_Address<Item> m_address;
        bindex::type m_code = bindex::type::empty;
    };
    static_assert(sizeof(o_bucket_item<o_typed_item>) == 18 && sizeof(o_bucket_item<o_pair_item>) == 27);

    template <typename Item> struct BucketByHash
    {
        bool operator()(const o_bucket_item<Item> &a, const o_bucket_item<Item> &b) const
        {
            return a.m_hash < b.m_hash;
        }
    };

    template <typename Item> struct HashIndexTypes
    {
        using Bucket = o_bucket_item<Item>;
        using Address = ValueT_Address<Item>;
        using Index = v_bindex<Bucket, std::uint64_t, BucketByHash<Item>>;
        using Morphing = MorphingBIndex<Item, Address, std::less<Item>>;
        using Cursor = typename Morphing::IteratorImpl;
        // The sorted-vector limit of a bucket (6 doubled up to 48).
        static constexpr std::uint32_t BUCKET_HINT = 48;
    };

    template <typename Derived, typename Item, typename IteratorT>
    class HashCollection : public CollectionBase<Derived>, public HashIndexTypes<Item>
    {
    public:
        using Types = HashIndexTypes<Item>;
        using typename Types::Bucket;
        using typename Types::Address;
        using typename Types::Index;
        using typename Types::Morphing;
        using typename Types::Cursor;

        AddressType getAddress() const { return m_record.getAddress(); }
        bool isNull() const { return m_record.isNull(); }
        // Reaches the prefix first: a closed one is refused, never read.
        std::uint64_t size() const
        {
            this->getFixture();
            return m_record->m_size;
        }
        // The address of the hash index's header (offset 12 of the record).
        AddressType getIndexAddress() const { return m_record->m_index; }
        // Bumped by every change and detach (in memory only).
        std::uint64_t getVersion() const { return m_version; }

        // The hash index at its first entry.
        typename Index::iterator begin() const { return m_index.begin(); }
        typename Index::iterator end() const { return m_index.end(); }
        // The first entry whose hash is not below `hash`.
        typename Index::iterator lowerBound(std::uint64_t hash) const;
        std::optional<Bucket> findBucket(std::uint64_t hash) const;
        Morphing openBucket(const Bucket &bucket) const;
        // Every item of a bucket in bucket order.
        std::vector<Item> itemsOf(const Bucket &bucket) const;
        // The number of bucket entries.
        std::uint64_t bucketCount() const { return m_index.size(); }

        // Reference counts of the stored header.
        void incRef(bool tag);
        void decRef(bool tag);
        bool hasRefs() const;
        std::pair<std::uint32_t, std::uint32_t> getRefs() const;

        // Garbage-list operations: drop the stored collection, detach (marking
        // iterators), the lighter detach of the handles alone.
        void destroy();
        void detach();
        void commit();
        // Unregisters from the garbage list (which may drop the stored
        // collection) and leaves the instance null.
        void close();

        // Moves an empty collection into `target`; InputException "<Kind> with
        // items cannot be moved to another fixture" when it has items.
        void moveTo(const swine_ptr<Fixture> &target);
        // Throws what moveTo would refuse with, changing nothing.
        void checkMovable(const swine_ptr<Fixture> &target) const;

        void restoreIterators();

    protected:
        // A new empty collection in the fixture.
        HashCollection(const swine_ptr<Fixture> &fixture, AccessFlags access);
        // The collection stored at the address.
        HashCollection(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access);
        ~HashCollection() = default;

        v_object<o_set> m_record;
        Index m_index;
        std::vector<std::weak_ptr<IteratorT>> m_iterators;
        std::uint64_t m_version = 0;

        // Builds the record and its empty index in the fixture (instance id returned).
        static std::uint16_t createRecord(Fixture &fixture, AccessFlags access, v_object<o_set> &record,
                                          Index &index);
        void setCount(std::uint64_t n) { m_record.modify().m_size = n; }
        void addToCount(std::int64_t delta) { setCount(size() + std::uint64_t(delta)); }
        // A new entry holding a one-item bucket.
        void insertBucket(std::uint64_t hash, const Item &item);
        void eraseBucket(std::uint64_t hash);
        // Stores a changed bucket: a new entry in place of the old (set) or the
        // entry rewritten where it stands (dict).
        void storeBucket(const Bucket &old, const Morphing &bucket, bool in_place);
        // Empties the collection: every bucket's storage and every index entry
        // go, the count becomes 0; returns the items for the caller to release.
        std::vector<Item> takeAll();
        void changed();
        void registerIterator(const std::shared_ptr<IteratorT> &iterator);
        // Releases the members of the items (after the structure is changed:
        // releasing may run Python code).
        static void releaseAll(const swine_ptr<Fixture> &fixture, const std::vector<Item> &items);
    };

    // The iterator walk shared by SetIterator and DictIterator: the hash index's
    // cursor, the current bucket with its cursor, the current hash and the item
    // about to be returned. After a change of the collection it re-seeks to the
    // first hash not below the one it reached by stepping and, in that bucket, to
    // the first item not below the one reached. A re-seek never moves that mark:
    // items removed and then put back before the next step (or a cancelled
    // atomic section) are still met.
    template <typename CollectionT, typename Item> class HashIterator : public BaseIterator<CollectionT>
    {
    public:
        using Types = HashIndexTypes<Item>;

        HashIterator(CollectionT &collection, PyObject *wrapper, FlagSet<AccessOptions> access);

        // Restores first when the collection was detached or changed since.
        bool isEnd();
        void restore() override;

    protected:
        ~HashIterator() = default;

        typename Types::Index::iterator m_entry;
        std::optional<typename Types::Morphing> m_bucket;
        typename Types::Cursor m_cursor;
        std::uint64_t m_hash = 0;
        Item m_remembered{};
        bool m_end = false;
        std::uint64_t m_seen_version = 0;
        // Where the last step (or the start) left the walk.
        std::uint64_t m_reached_hash = 0;
        Item m_reached{};
        bool m_reached_end = false;

        void restoreIfStale();
        void markReached();
        // Enters the bucket under m_entry (or the end).
        void seekEntry();
        // Steps past the current item.
        void step();
        const Item &current() const { return *m_cursor.deref(m_cursor.m_raw); }
    };

}
