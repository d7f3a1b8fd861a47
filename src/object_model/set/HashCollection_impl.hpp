// The member functions of HashCollection and HashIterator; included only by
// the source files of Set and Dict, which instantiate them once.
#pragma once

#include "object_model/set/HashCollection.hpp"

#include "core/utils/Exceptions.hpp"
#include "object_model/list/CollectionBase_impl.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"

#include <algorithm>
#include <new>

namespace vln::object_model
{

    // --- HashCollection ---

    template <typename D, typename I, typename It>
    std::uint16_t HashCollection<D, I, It>::createRecord(Fixture &fixture, AccessFlags access,
                                                          v_object<o_set> &record, Index &index)
    {
        // The record is allocated and built in place, then its empty index is created.
        std::uint16_t instance_id = 0;
        void *bytes = record.initNewUnique(fixture, sizeof(o_set), access, instance_id);
        o_set *set = new (bytes) o_set();
        new (set->m_header_bytes) o_object_header();
        // Only the low 14 bits are kept: 0x4005 becomes 0x0005, and that value is both stored and
        // returned.
        instance_id &= 0x3FFF;
        set->m_instance_id = instance_id;
        // If creating the index throws, the record is destroyed, so no record is left without an
        // index.
        try {
            index = Index(fixture, std::nullopt, {}, access);
        } catch (...) {
            record.destroy();
            throw;
        }
        // The index address is known only once the index exists, so the record is written a second
        // time.
        record.modify().m_index = index.getAddress();
        return instance_id;
    }

    template <typename D, typename I, typename It>
    HashCollection<D, I, It>::HashCollection(const swine_ptr<Fixture> &fixture, AccessFlags access)
        : CollectionBase<D>(fixture, access)
    {
        this->m_instance_id = createRecord(*fixture, access, m_record, m_index);
    }

    template <typename D, typename I, typename It>
    HashCollection<D, I, It>::HashCollection(const swine_ptr<Fixture> &fixture, AddressType address,
                                             AccessFlags access)
        : CollectionBase<D>(fixture, access), m_record(*fixture, address, access)
    {
        this->m_instance_id = m_record->m_instance_id;
        // The index is opened from the header address stored in the record.
        m_index = Index(mptr(*fixture, m_record->m_index, access));
    }

    template <typename D, typename I, typename It>
    typename HashCollection<D, I, It>::Index::iterator HashCollection<D, I, It>::lowerBound(std::uint64_t hash) const
    {
        Bucket key;
        key.m_hash = hash;
        // floor gives the last entry not above the hash. With entries 10, 20, 30: a hash of 20
        // returns 20, and 25 steps from 20 to 30. A hash of 5 has no floor, so the result is
        // begin, which is 10. A hash of 35 steps past 30 to end.
        auto it = m_index.floor(key);
        if (it.isEnd()) {
            // Every entry lies above the hash (or there is none).
            return m_index.begin();
        }
        if (it->m_hash != hash) {
            ++it;
        }
        return it;
    }

    template <typename D, typename I, typename It>
    std::optional<typename HashCollection<D, I, It>::Bucket> HashCollection<D, I, It>::findBucket(std::uint64_t hash) const
    {
        Bucket key;
        key.m_hash = hash;
        // The key is returned only when findOne reports a match; otherwise the result is empty.
        if (!m_index.findOne(key)) {
            return std::nullopt;
        }
        return key;
    }

    template <typename D, typename I, typename It>
    typename HashCollection<D, I, It>::Morphing HashCollection<D, I, It>::openBucket(const Bucket &bucket) const
    {
        return Morphing(m_index.getMemspace(), bucket.m_address, bucket.m_code, Types::BUCKET_HINT);
    }

    template <typename D, typename I, typename It>
    std::vector<I> HashCollection<D, I, It>::itemsOf(const Bucket &bucket) const
    {
        std::vector<I> result;
        const Morphing morphing = openBucket(bucket);
        // beginJoin(1) starts the walk at the bucket's first item; items are read until the
        // cursor's end.
        Cursor cursor = morphing.beginJoin(1);
        for (; !cursor.isEnd(cursor.m_raw); cursor.increment(cursor.m_raw)) {
            result.push_back(*cursor.deref(cursor.m_raw));
        }
        return result;
    }

    template <typename D, typename I, typename It> void HashCollection<D, I, It>::incRef(bool tag)
    {
        // The fixture is reached first, so a closed prefix is refused before the header is
        // modified.
        this->getFixture();
        m_record.modify().header().incRef(tag);
    }

    template <typename D, typename I, typename It> void HashCollection<D, I, It>::decRef(bool tag)
    {
        this->getFixture();
        m_record.modify().header().decRef(tag);
    }

    template <typename D, typename I, typename It> bool HashCollection<D, I, It>::hasRefs() const
    {
        // A null collection counts as having no references.
        return !isNull() && m_record->header().hasAnyRefs();
    }

    template <typename D, typename I, typename It>
    std::pair<std::uint32_t, std::uint32_t> HashCollection<D, I, It>::getRefs() const
    {
        return m_record->header().getRefs();
    }

    template <typename D, typename I, typename It>
    void HashCollection<D, I, It>::insertBucket(std::uint64_t hash, const I &item)
    {
        Bucket entry;
        entry.m_hash = hash;
        entry.m_address = Address(item);
        // A new bucket holds its single item inline, with the item itself as the address, so it
        // needs no storage of its own.
        entry.m_code = bindex::type::itty;
        m_index.insert(entry);
    }

    template <typename D, typename I, typename It> void HashCollection<D, I, It>::eraseBucket(std::uint64_t hash)
    {
        Bucket key;
        key.m_hash = hash;
        // A hash with no entry is ignored.
        auto it = m_index.find(key);
        if (!it.isEnd()) {
            m_index.erase(it);
        }
    }

    template <typename D, typename I, typename It>
    void HashCollection<D, I, It>::storeBucket(const Bucket &old, const Morphing &bucket, bool in_place)
    {
        Bucket entry = old;
        entry.m_address = bucket.getAddress();
        entry.m_code = bucket.getType();
        // If the bucket's address and morphology did not change, the index entry is already right
        // and nothing is written.
        if (entry.m_address == old.m_address && entry.m_code == old.m_code) {
            return;
        }
        if (in_place) {
            // in_place rewrites the entry where it stands; otherwise the entry is erased by hash
            // and a new one is inserted.
            bindex::updateItem(m_index, entry, static_cast<Bucket *>(nullptr));
        } else {
            eraseBucket(old.m_hash);
            m_index.insert(entry);
        }
    }

    template <typename D, typename I, typename It> std::vector<I> HashCollection<D, I, It>::takeAll()
    {
        std::vector<I> items;
        std::vector<Bucket> stored;
        // The entries are copied out first, so the index is not walked while buckets are destroyed
        // and the index is cleared.
        for (auto it = m_index.begin(); !it.isEnd(); ++it) {
            stored.push_back(*it);
        }
        for (const Bucket &bucket : stored) {
            std::vector<I> held = itemsOf(bucket);
            items.insert(items.end(), held.begin(), held.end());
            // Inline buckets have no storage of their own, so only the other codes have storage to
            // destroy.
            if (bucket.m_code != bindex::type::itty) {
                openBucket(bucket).destroy();
            }
        }
        m_index.clear();
        setCount(0);
        return items;
    }

    template <typename D, typename I, typename It>
    void HashCollection<D, I, It>::releaseAll(const swine_ptr<Fixture> &fixture, const std::vector<I> &items)
    {
        for (const I &item : items) {
            D::releaseItem(fixture, item);
        }
    }

    template <typename D, typename I, typename It> void HashCollection<D, I, It>::destroy()
    {
        if (isNull()) {
            return;
        }
        swine_ptr<Fixture> fixture = this->getFixture();
        // The items are collected before the index and record are freed, and their members are
        // released last, once the stored structure is gone.
        const std::vector<I> items = takeAll();
        m_index.destroy();
        m_record.destroy();
        // The default index replaces the destroyed handle; the record was reset by its own
        // destroy.
        m_index = Index();
        releaseAll(fixture, items);
    }

    template <typename D, typename I, typename It> void HashCollection<D, I, It>::detach()
    {
        if (isNull()) {
            return;
        }
        m_record.detach();
        m_index.detach();
        // The version bump and the detach flag both make each live iterator re-seek before its
        // next step. Expired iterators are pruned first.
        ++m_version;
        std::erase_if(m_iterators, [](const std::weak_ptr<It> &it) { return it.expired(); });
        for (auto &weak : m_iterators) {
            if (auto iterator = weak.lock()) {
                iterator->detach();
            }
        }
    }

    template <typename D, typename I, typename It> void HashCollection<D, I, It>::commit()
    {
        // Unlike detach, this does not bump the version or mark iterators.
        if (!isNull()) {
            m_record.detach();
            m_index.detach();
        }
    }

    template <typename D, typename I, typename It> void HashCollection<D, I, It>::close()
    {
        this->unregisterGC0();
        m_index = Index();
        m_record = v_object<o_set>();
    }

    // Only the item count decides; the target is not examined.
    template <typename D, typename I, typename It>
    void HashCollection<D, I, It>::checkMovable(const swine_ptr<Fixture> &) const
    {
        if (size() > 0) {
            THROWF(InputException) << D::KIND << " with items cannot be moved to another fixture";
        }
    }

    template <typename D, typename I, typename It>
    void HashCollection<D, I, It>::moveTo(const swine_ptr<Fixture> &target)
    {
        // The source fixture is locked before anything changes, and a collection with items throws
        // here with nothing moved.
        swine_ptr<Fixture> source = this->getFixture();
        checkMovable(target);
        v_object<o_set> record;
        Index index;
        const std::uint16_t instance_id = createRecord(*target, this->m_access, record, index);
        const AddressType old_address = getAddress();
        // The new record exists in the target before the entries move from the old address to the
        // new one.
        this->moveEntries(*source, *target, old_address, record.getAddress());
        this->leaveSourceGC0(*source);
        // The old index is empty: only its head and header are left to free.
        m_index.destroy();
        m_record.destroy();
        m_index = std::move(index);
        m_record = std::move(record);
        this->enterTarget(target, instance_id);
        changed();
    }

    template <typename D, typename I, typename It> void HashCollection<D, I, It>::changed()
    {
        // Bumping the version before restoring lets each iterator record the version it was
        // brought up to date with.
        ++m_version;
        restoreIterators();
    }

    template <typename D, typename I, typename It> void HashCollection<D, I, It>::restoreIterators()
    {
        std::erase_if(m_iterators, [](const std::weak_ptr<It> &it) { return it.expired(); });
        for (auto &weak : m_iterators) {
            if (auto iterator = weak.lock()) {
                iterator->restore();
            }
        }
    }

    template <typename D, typename I, typename It>
    void HashCollection<D, I, It>::registerIterator(const std::shared_ptr<It> &iterator)
    {
        // Expired weak pointers are pruned before each new one is added, so the list grows only
        // with live iterators.
        std::erase_if(m_iterators, [](const std::weak_ptr<It> &it) { return it.expired(); });
        m_iterators.push_back(iterator);
    }

    // --- HashIterator ---

    template <typename C, typename I>
    HashIterator<C, I>::HashIterator(C &collection, PyObject *wrapper, FlagSet<AccessOptions> access)
        : BaseIterator<C>(collection, wrapper, access)
    {
        // The version is recorded before the first seek, and the start is marked as the reached
        // point for later re-seeks.
        m_seen_version = collection.getVersion();
        m_entry = collection.begin();
        seekEntry();
        markReached();
    }

    template <typename C, typename I> void HashIterator<C, I>::markReached()
    {
        m_reached_hash = m_hash;
        m_reached = m_remembered;
        m_reached_end = m_end;
    }

    template <typename C, typename I> void HashIterator<C, I>::restoreIfStale()
    {
        // Both a detach and any change since the last sync trigger a re-seek; the detach flag is
        // cleared afterwards.
        if (this->m_detached || m_seen_version != this->m_collection->getVersion()) {
            restore();
            this->m_detached = false;
        }
    }

    template <typename C, typename I> bool HashIterator<C, I>::isEnd()
    {
        restoreIfStale();
        return m_end;
    }

    template <typename C, typename I> void HashIterator<C, I>::seekEntry()
    {
        for (;;) {
            if (m_entry.isEnd()) {
                m_end = true;
                m_cursor = typename Types::Cursor();
                m_bucket.reset();
                return;
            }
            const auto entry = *m_entry;
            m_hash = entry.m_hash;
            // The fixture is reached before the bucket is opened, so a closed prefix is refused
            // here.
            this->m_collection->getFixture();
            m_bucket.emplace(this->m_collection->openBucket(entry));
            m_cursor = m_bucket->beginJoin(1);
            if (!m_cursor.isEnd(m_cursor.m_raw)) {
                m_remembered = current();
                return;
            }
            // A bucket is never left empty; pass one by should it be.
            ++m_entry;
        }
    }

    template <typename C, typename I> void HashIterator<C, I>::step()
    {
        // When the bucket runs out, the walk moves to the next entry. Either way, the new position
        // becomes the reached mark.
        m_cursor.increment(m_cursor.m_raw);
        if (m_cursor.isEnd(m_cursor.m_raw)) {
            ++m_entry;
            seekEntry();
        } else {
            m_remembered = current();
        }
        markReached();
    }

    template <typename C, typename I> void HashIterator<C, I>::restore()
    {
        m_seen_version = this->m_collection->getVersion();
        // An iterator that had already finished stays finished, even if items were added since.
        if (m_reached_end) {
            m_end = true;
            m_entry = this->m_collection->end();
            m_cursor = typename Types::Cursor();
            m_bucket.reset();
            return;
        }
        m_end = false;
        m_hash = m_reached_hash;
        m_remembered = m_reached;
        // The walk resumes at the reached hash and item, not at the current ones. Example: reached
        // hash 20, item b. If bucket 20 is gone, the walk resumes at the next hash, say 30. If the
        // bucket now holds a and c, the join moves to c. If it holds only a, the walk passes on to
        // the next entry.
        m_entry = this->m_collection->lowerBound(m_hash);
        if (m_entry.isEnd() || m_entry->m_hash != m_hash) {
            // The bucket is gone: go on from the next hash.
            seekEntry();
            return;
        }
        this->m_collection->getFixture();
        m_bucket.emplace(this->m_collection->openBucket(*m_entry));
        m_cursor = m_bucket->beginJoin(1);
        // The join moves to the first item not below the remembered one, and that item becomes the
        // remembered item.
        if (!m_cursor.isEnd(m_cursor.m_raw) && m_cursor.join(m_cursor.m_raw, m_remembered, 1)) {
            m_remembered = current();
            return;
        }
        // Every item left in the bucket lies before the remembered one.
        ++m_entry;
        seekEntry();
    }

}
