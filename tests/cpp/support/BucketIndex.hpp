// A small owner of morphing-index buckets for tests: a hash index (a v_bindex
// of bucket records ordered by hash) whose records each keep one bucket's
// (address, code), used the way sets and dicts use theirs.
//   Set bucket record (18 bytes):  0 u64 hash, 8 address (9), 17 u8 code
//   Dict bucket record (27 bytes): 0 u64 hash, 8 address (18), 26 u8 code
// A set rewrites a changed bucket by erasing its record and inserting a new
// one; a dict overwrites the record in place in its block.
#pragma once

#include "core/collections/b_index/mb_index.hpp"
#include "object_model/value/ValueT_Address.hpp"
#include "object_model/value/o_typed_item.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vln::test
{

    using object_model::o_pair_item;
    using object_model::o_typed_item;

    template <typename Item> struct [[gnu::packed]] o_bucket
    {
        std::uint64_t m_hash = 0;
        object_model::ValueT_Address<Item> m_address;
        bindex::type m_code = bindex::type::empty;
    };
    static_assert(sizeof(o_bucket<o_typed_item>) == 18 && sizeof(o_bucket<o_pair_item>) == 27);

    template <typename Item> struct BucketComp
    {
        bool operator()(const o_bucket<Item> &a, const o_bucket<Item> &b) const { return a.m_hash < b.m_hash; }
    };

    template <typename Item> class BucketIndex
    {
    public:
        using Bucket = o_bucket<Item>;
        using Address = object_model::ValueT_Address<Item>;
        using Index = v_bindex<Bucket, std::uint64_t, BucketComp<Item>>;
        using Morphing = MorphingBIndex<Item, Address, std::less<Item>>;
        static constexpr std::uint32_t HINT = 48;

        explicit BucketIndex(Memspace &memspace) : m_memspace(memspace), m_index(memspace) {}

        Index &index() { return m_index; }

        std::optional<Bucket> find(std::uint64_t hash) const
        {
            Bucket key;
            key.m_hash = hash;
            if (!m_index.findOne(key)) {
                return std::nullopt;
            }
            return key;
        }

        Morphing open(const Bucket &bucket) const
        {
            return Morphing(m_memspace, bucket.m_address, bucket.m_code, HINT);
        }

        // The items of every bucket, rebuilt from the stored pairs.
        std::vector<Item> items(std::uint64_t hash) const
        {
            std::vector<Item> result;
            if (const auto bucket = find(hash)) {
                const Morphing bucket_index = open(*bucket);
                auto it = bucket_index.beginJoin(1);
                for (; !it.isEnd(it.m_raw); it.increment(it.m_raw)) {
                    result.push_back(*it.deref(it.m_raw));
                }
            }
            return result;
        }

        // A set's add: nothing when an equal item is held.
        void add(std::uint64_t hash, const Item &item)
        {
            const auto bucket = find(hash);
            if (!bucket) {
                Morphing fresh(m_memspace, HINT);
                fresh.createNew(item);
                insertRecord(hash, fresh);
                return;
            }
            Morphing index = open(*bucket);
            if (index.contains(item)) {
                return;
            }
            index.morphToAndInsert(item);
            storeSet(*bucket, index);
        }

        // A set's remove of the item equal in all bytes: false when absent.
        bool remove(std::uint64_t hash, const Item &item)
        {
            const auto bucket = find(hash);
            if (!bucket) {
                return false;
            }
            Morphing index = open(*bucket);
            Item held = item;
            if (!index.findOne(held)) {
                return false;
            }
            if (index.size() == 1) {
                index.destroy();
                eraseRecord(hash);
                return true;
            }
            index.morphToAndErase(item);
            storeSet(*bucket, index);
            return true;
        }

        // A dict's set: the pair with an equal key (all of the key's bytes) goes,
        // then the new pair comes; the record is rewritten in place.
        void set(std::uint64_t hash, const Item &pair)
        {
            const auto bucket = find(hash);
            if (!bucket) {
                Morphing fresh(m_memspace, HINT);
                fresh.createNew(pair);
                insertRecord(hash, fresh);
                return;
            }
            Morphing index = open(*bucket);
            if (const auto old = pairOfKey(index, pair)) {
                index.morphToAndErase(*old);
            }
            index.morphToAndInsert(pair);
            storeDict(*bucket, index);
        }

        // A dict's remove of the pair with the key of `pair`.
        bool removeKey(std::uint64_t hash, const Item &pair)
        {
            const auto bucket = find(hash);
            if (!bucket) {
                return false;
            }
            Morphing index = open(*bucket);
            const auto old = pairOfKey(index, pair);
            if (!old) {
                return false;
            }
            if (index.size() == 1) {
                index.destroy();
                eraseRecord(hash);
                return true;
            }
            index.morphToAndErase(*old);
            storeDict(*bucket, index);
            return true;
        }

        void destroy()
        {
            for (auto it = m_index.begin(); !it.isEnd(); ++it) {
                open(*it).destroy();
            }
            m_index.destroy();
        }

    private:
        Memspace &m_memspace;
        Index m_index;

        // The pair whose key equals the key of `pair`, found as a dict finds it: by a
        // walk from the first pair (a join may land inside a run of equal key values).
        static std::optional<Item> pairOfKey(const Morphing &index, const Item &pair)
        {
            auto it = index.beginJoin(1);
            for (; !it.isEnd(it.m_raw); it.increment(it.m_raw)) {
                const Item &held = *it.deref(it.m_raw);
                if (held.m_first == pair.m_first) {
                    return held;
                }
            }
            return std::nullopt;
        }

        void insertRecord(std::uint64_t hash, const Morphing &index)
        {
            Bucket record;
            record.m_hash = hash;
            record.m_address = index.getAddress();
            record.m_code = index.getType();
            m_index.insert(record);
        }

        void eraseRecord(std::uint64_t hash)
        {
            Bucket key;
            key.m_hash = hash;
            auto it = m_index.find(key);
            m_index.erase(it);
        }

        static bool changed(const Bucket &bucket, const Morphing &index)
        {
            return !(index.getAddress() == bucket.m_address) || index.getType() != bucket.m_code;
        }

        void storeSet(const Bucket &bucket, const Morphing &index)
        {
            if (changed(bucket, index)) {
                eraseRecord(bucket.m_hash);
                insertRecord(bucket.m_hash, index);
            }
        }

        void storeDict(const Bucket &bucket, const Morphing &index)
        {
            if (changed(bucket, index)) {
                Bucket record = bucket;
                record.m_address = index.getAddress();
                record.m_code = index.getType();
                bindex::updateItem(m_index, record, static_cast<Bucket *>(nullptr));
            }
        }
    };

}
