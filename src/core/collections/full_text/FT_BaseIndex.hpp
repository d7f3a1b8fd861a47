// The inverted index of tag keys: a persistent b-index of (key, reference word)
// items, one per key that has objects, each word naming the key's posting list
// (PostingList.hpp for the word). Two instances per prefix: short tags (u64
// keys) and long tags (num_pack of two u64, ordered by word 0, then word 1).
//
// Records (little-endian, packed), items of the b-index, ordered by key alone:
//   short-tag item (16 bytes)  0 u64 key            8 u64 word
//   long-tag item  (24 bytes)  0 u64 key word 0     8 u64 key word 1   16 u64 word
// The b-index's node size is the memspace's page size. A key is in the index
// only while its posting list is not in the empty form (the word 0 stands in an
// item only during the flush that creates its list).
//
// Changes come only in batches (BatchOperation): tag additions and removals of
// (key, object) pairs collect in pending sets where opposite changes cancel; a
// flush sorts them by key and changes each posting list with one bulk insert or
// bulk erase, rewriting a key's word only when the list moved or changed form.
//
// Contract:
// - Lookups (tryGetInvertedList, addIterator, makeIterator) may run on several
//   threads at once and during a flush: the key is searched under a shared hold
//   of the list lock, without touching the index object's search caches, and the
//   posting list is opened (object cache) under an exclusive hold. A flush holds
//   the flush lock for its whole length and the list lock exclusively while it
//   changes the index, a posting list or the cache; callbacks run with no list
//   lock held. Lock order: flush lock, operation mutex, list lock.
// - getChangeCount rises with every flush step that changed a posting list; it
//   is read without any lock. Query iterators built before a change walk what
//   they were built on: a query layer compares change counts to know when its
//   iterators are stale.
// - Posting lists are cached by their whole reference word (an itty list's word
//   holds its object, which may equal another list's record address).
// - Object callbacks see every object really added to or removed from a list,
//   once; key callbacks every key added to or removed from the index, once.
// - A flush refuses (InternalException, before anything is written) an object
//   whose value needs bits 60..63: a one-object list keeps its object in its word.
// - An object without an address is named by a cell; its pairs wait in the
//   operation until a flush finds an address in the cell, and then count as
//   older than any pair given by that address: the last change of a pair wins.
#pragma once

#include "core/collections/b_index/PostingList.hpp"
#include "core/collections/b_index/mb_index_generic_input_range.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/progressive_mutex.hpp"
#include "core/vspace/mptr.hpp"
#include "workspace/SlotCache.hpp"

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vln
{

    // A key of N words of T, compared word by word.
    template <typename T, std::size_t N> struct [[gnu::packed]] num_pack
    {
        T m_data[N] = {};

        friend bool operator==(const num_pack &a, const num_pack &b)
        {
            for (std::size_t i = 0; i < N; ++i) {
                const T x = a.m_data[i];
                const T y = b.m_data[i];
                if (x != y) {
                    return false;
                }
            }
            return true;
        }
        friend bool operator<(const num_pack &a, const num_pack &b)
        {
            for (std::size_t i = 0; i < N; ++i) {
                const T x = a.m_data[i];
                const T y = b.m_data[i];
                if (x != y) {
                    return x < y;
                }
            }
            return false;
        }
    };

    using LongTagKey = num_pack<std::uint64_t, 2>;
    static_assert(sizeof(LongTagKey) == 16);

    // An item of the inverted index: ordered by key only.
    template <typename KeyT, typename ValueT> struct [[gnu::packed]] key_value
    {
        KeyT m_key{};
        ValueT m_value{};

        key_value() = default;
        key_value(const KeyT &key, const ValueT &value) : m_key(key), m_value(value) {}

        KeyT getKey() const { return m_key; }
        ValueT getValue() const { return m_value; }

        friend bool operator<(const key_value &a, const key_value &b) { return a.getKey() < b.getKey(); }
    };

    namespace ft
    {
        template <typename KeyT> struct KeyHash
        {
            std::size_t operator()(const KeyT &key) const
            {
                if constexpr (std::is_integral_v<KeyT>) {
                    return std::hash<KeyT>()(key);
                } else {
                    std::uint64_t words[sizeof(KeyT) / 8];
                    std::memcpy(words, &key, sizeof(words));
                    std::uint64_t h = 0x9E3779B97F4A7C15ull;
                    for (std::uint64_t w : words) {
                        h ^= w + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
                    }
                    return static_cast<std::size_t>(h);
                }
            }
        };

        template <typename KeyT, typename V> struct PairHash
        {
            std::size_t operator()(const std::pair<KeyT, V> &p) const
            {
                const std::size_t h = KeyHash<KeyT>()(p.first);
                return h ^ (std::hash<V>()(p.second) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
            }
        };
    }

    template <typename KeyT>
    class InvertedIndex : public v_bindex<key_value<KeyT, std::uint64_t>, AddressType, std::less<key_value<KeyT, std::uint64_t>>>
    {
    public:
        using Item = key_value<KeyT, std::uint64_t>;
        using Base = v_bindex<Item, AddressType, std::less<Item>>;
        using IteratorT = FT_IndexIterator<PostingListIndex, UniqueAddress, KeyT>;

        // A new, empty index.
        InvertedIndex(Memspace &memspace, VObjectCache &cache)
            : Base(memspace, static_cast<std::uint32_t>(memspace.getPageSize())), m_cache(cache)
        {
        }

        // Opens the index stored at address.
        InvertedIndex(Memspace &memspace, AddressType address, VObjectCache &cache)
            : Base(mptr(memspace, address), static_cast<std::uint32_t>(memspace.getPageSize())), m_cache(cache)
        {
        }

        // The key's posting list, or null when the key is not in the index.
        std::shared_ptr<PostingList> tryGetInvertedList(const KeyT &key)
        {
            progressive_mutex::scoped_lock lock(m_list_lock);
            return lookup(lock, key);
        }

        std::uint64_t getChangeCount() const { return m_change_count.load(std::memory_order_acquire); }

        VObjectCache &getObjectCache() const { return m_cache; }

    protected:
        progressive_mutex m_list_lock;
        VObjectCache &m_cache;
        std::atomic<std::uint64_t> m_change_count{0};

        // Searches under a shared hold; opens the list under an exclusive one,
        // taken by a non-waiting upgrade or, failing that, by waiting and
        // searching again. The hold is kept on return.
        std::shared_ptr<PostingList> lookup(progressive_mutex::scoped_lock &lock, const KeyT &key)
        {
            lock.lock();
            for (;;) {
                const std::optional<std::uint64_t> word = searchWord(key);
                if (!word) {
                    return nullptr;
                }
                if (lock.isExclusive() || lock.tryUpgrade()) {
                    return openList(*word);
                }
                // Another reader is upgrading: give the shared hold up, wait for
                // the exclusive one, and search again (the key may have gone).
                lock.lock();
            }
        }

        // A search that keeps no mapping in the index object, so that shared
        // holders never write to it.
        std::optional<std::uint64_t> searchWord(const KeyT &key) const
        {
            using NodePtr = typename Base::NodePtr;
            using Nodes = typename Base::Nodes;
            using Block = typename Base::Block;
            const Item probe(key, 0);
            const NodePtr head(this->getMemspace(), this->getHead().getAddress(), this->getAccessOptions());
            const NodePtr node = Nodes::find(head, probe, typename Base::NodeComp());
            if (node.getAddress() == head.getAddress()) {
                return std::nullopt;
            }
            const Block block(mptr(this->getMemspace(), node->m_block, this->getAccessOptions()));
            const Item *items = block.begin();
            const std::uint32_t size = block.size();
            const std::uint32_t at = Block::search(items, size, probe);
            if (at < size && !(probe < items[at])) {
                return items[at].getValue();
            }
            return std::nullopt;
        }

        std::shared_ptr<PostingList> openList(std::uint64_t word)
        {
            return m_cache.template findOrOpen<PostingList>(false, word, posting::LIMIT_HINT);
        }

        std::shared_ptr<PostingList> createList()
        {
            return m_cache.template create<PostingList>(false, bindex::type::empty, posting::LIMIT_HINT);
        }
    };

    template <typename KeyT> class FT_BaseIndex : public InvertedIndex<KeyT>
    {
    public:
        using Base = InvertedIndex<KeyT>;
        using Item = typename Base::Item;
        using IteratorT = typename Base::IteratorT;
        using ObjectCallback = std::function<void(UniqueAddress)>;
        using KeyCallback = std::function<void(const KeyT &)>;

        FT_BaseIndex(Memspace &memspace, VObjectCache &cache) : Base(memspace, cache) {}
        FT_BaseIndex(Memspace &memspace, AddressType address, VObjectCache &cache) : Base(memspace, address, cache) {}
        virtual ~FT_BaseIndex() = default;

        // A descending iterator over the key's list, handed to the factory; false
        // (the factory unchanged) when the key is not in the index.
        bool addIterator(FT_IteratorFactory &factory, const KeyT &key)
        {
            std::unique_ptr<FT_Iterator> it = makeIterator(key, -1);
            if (!it) {
                return false;
            }
            factory.add(std::move(it));
            return true;
        }

        // An iterator over the key's list in the direction, or null.
        std::unique_ptr<FT_Iterator> makeIterator(const KeyT &key, int direction)
        {
            progressive_mutex::scoped_lock lock(this->m_list_lock);
            const std::shared_ptr<PostingList> list = this->lookup(lock, key);
            if (!list) {
                return nullptr;
            }
            // Built under the hold: no flush changes the list while it is copied.
            return std::make_unique<IteratorT>(*list, direction, key);
        }

        // Who is to be tagged: an object by its UniqueAddress, or, for an object
        // that has none yet, a cell of the caller that holds 0 until it gets one.
        // Pairs of a cell still 0 at a flush wait in the operation for a later
        // flush (dropCell gives them up); the cell must outlive them.
        struct TagTarget
        {
            std::uint64_t m_address = 0;
            const std::uint64_t *m_cell = nullptr;

            static TagTarget of(UniqueAddress address) { return {address.getValue(), nullptr}; }
            static TagTarget ofCell(const std::uint64_t *cell) { return {0, cell}; }
            bool isAddress() const { return m_address != 0; }
        };

        struct FlushStats
        {
            std::int32_t m_total = 0;
            std::int32_t m_added = 0;
            std::int32_t m_removed = 0;
        };

        class BatchOperation
        {
        public:
            explicit BatchOperation(FT_BaseIndex &index) : m_index(&index) {}
            virtual ~BatchOperation() = default;

            void add(const KeyT &key, const TagTarget &target)
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                addLocked(key, target);
            }
            void remove(const KeyT &key, const TagTarget &target)
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                removeLocked(key, target);
            }
            // One add (remove) per key, in order, under one hold.
            void add(const std::vector<KeyT> &keys, const TagTarget &target)
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                for (const KeyT &key : keys) {
                    addLocked(key, target);
                }
            }
            void remove(const std::vector<KeyT> &keys, const TagTarget &target)
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                for (const KeyT &key : keys) {
                    removeLocked(key, target);
                }
            }

            void discardObject(UniqueAddress address)
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_add.m_discarded.insert(address.getValue());
                m_remove.m_discarded.insert(address.getValue());
            }

            // The pairs recorded through the cell, which now holds its object's
            // address, take the address form (see resolveCellsLocked).
            void resolveCell(const std::uint64_t *cell)
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                resolveCellsLocked(cell);
            }

            // Drops every pair recorded through the cell (its object will never
            // get an address).
            void dropCell(const std::uint64_t *cell)
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_add.m_by_cell.erase(cell);
                m_remove.m_by_cell.erase(cell);
            }

            // Whether an add of the pair is pending in the address form.
            bool hasPendingAdd(const KeyT &key, UniqueAddress address)
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                return m_add.m_by_address.count({key, address.getValue()}) != 0;
            }

            // Whether pairs wait for a cell that still holds 0.
            bool hasWaiting()
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                return m_add.hasWaiting() || m_remove.hasWaiting();
            }

            // The keys of the pairs that wait for a cell that still holds 0.
            std::vector<KeyT> waitingKeys()
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                std::vector<KeyT> keys;
                for (const PendingSet *set : {&m_add, &m_remove}) {
                    for (const auto &[cell, cell_keys] : set->m_by_cell) {
                        if (*cell == 0) {
                            keys.insert(keys.end(), cell_keys.begin(), cell_keys.end());
                        }
                    }
                }
                return keys;
            }

            void clear()
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_add.clear();
                m_remove.clear();
            }

            FlushStats flush(const ObjectCallback *add_object = nullptr, const ObjectCallback *remove_object = nullptr,
                             const KeyCallback *add_key = nullptr, const KeyCallback *remove_key = nullptr)
            {
                FlushStats stats;
                progressive_mutex::scoped_lock flush_lock(m_index->m_flush_lock);
                flush_lock.lockExclusive();
                std::lock_guard<std::mutex> guard(m_mutex);
                resolveCellsLocked(nullptr);
                // Adds first: a pair added through one cell and removed through
                // another ends removed.
                {
                    std::vector<std::pair<KeyT, std::uint64_t>> pairs = m_add.collect();
                    m_index->applyAdds(pairs, stats, add_object, add_key);
                }
                {
                    std::vector<std::pair<KeyT, std::uint64_t>> pairs = m_remove.collect();
                    m_index->applyRemoves(pairs, stats, remove_object, remove_key);
                }
                return stats;
            }

        private:
            friend class FT_BaseIndex;

            struct PendingSet
            {
                std::unordered_set<std::pair<KeyT, std::uint64_t>, ft::PairHash<KeyT, std::uint64_t>> m_by_address;
                // Pairs of objects named by a cell, grouped by cell.
                std::unordered_map<const std::uint64_t *, std::unordered_set<KeyT, ft::KeyHash<KeyT>>> m_by_cell;
                std::unordered_set<std::uint64_t> m_discarded;

                void clear()
                {
                    m_by_address.clear();
                    m_by_cell.clear();
                    m_discarded.clear();
                }

                void record(const KeyT &key, const TagTarget &target)
                {
                    if (target.isAddress()) {
                        m_by_address.emplace(key, target.m_address);
                    } else {
                        m_by_cell[target.m_cell].insert(key);
                    }
                }

                bool cancel(const KeyT &key, const TagTarget &target)
                {
                    if (target.isAddress()) {
                        return m_by_address.erase({key, target.m_address}) != 0;
                    }
                    auto it = m_by_cell.find(target.m_cell);
                    if (it == m_by_cell.end() || it->second.erase(key) == 0) {
                        return false;
                    }
                    if (it->second.empty()) {
                        m_by_cell.erase(it);
                    }
                    return true;
                }

                bool effectivelyEmpty() const
                {
                    for (const auto &pair : m_by_address) {
                        if (!m_discarded.count(pair.second)) {
                            return false;
                        }
                    }
                    for (const auto &[cell, keys] : m_by_cell) {
                        // A cell still 0 waits for its object's address: nothing to apply yet.
                        if (*cell != 0 && !m_discarded.count(*cell) && !keys.empty()) {
                            return false;
                        }
                    }
                    return true;
                }

                // Drops everything but the pairs that wait for a cell still 0.
                void purge()
                {
                    m_by_address.clear();
                    m_discarded.clear();
                    std::erase_if(m_by_cell, [](const auto &entry) { return *entry.first != 0; });
                }

                bool hasWaiting() const
                {
                    for (const auto &[cell, keys] : m_by_cell) {
                        if (*cell == 0 && !keys.empty()) {
                            return true;
                        }
                    }
                    return false;
                }

                // The pairs to apply (cells resolved before); pairs of cells still
                // 0 stay for a later flush, everything else is emptied.
                std::vector<std::pair<KeyT, std::uint64_t>> collect()
                {
                    std::vector<std::pair<KeyT, std::uint64_t>> pairs;
                    pairs.reserve(m_by_address.size());
                    for (const auto &pair : m_by_address) {
                        if (!m_discarded.count(pair.second)) {
                            pairs.push_back(pair);
                        }
                    }
                    m_by_address.clear();
                    m_discarded.clear();
                    return pairs;
                }
            };

            std::mutex m_mutex;
            FT_BaseIndex *m_index;
            PendingSet m_add;
            PendingSet m_remove;

            // Moves the pairs of the cell (of every cell when null) that holds an
            // address into the address form. A cell stands for its object only
            // until the object has an address, so its pairs are older than any
            // pair given by that address: such a pair, in either set, wins over
            // them (the last change of a pair wins). Pairs of different cells are
            // peers and keep the flush order: adds, then removes.
            void resolveCellsLocked(const std::uint64_t *only)
            {
                using Pair = std::pair<KeyT, std::uint64_t>;
                std::vector<Pair> adds;
                std::vector<Pair> removes;
                const auto take = [&](PendingSet &set, std::vector<Pair> &out) {
                    for (auto it = set.m_by_cell.begin(); it != set.m_by_cell.end();) {
                        const std::uint64_t address = *it->first;
                        if ((only && it->first != only) || address == 0) {
                            ++it;
                            continue;
                        }
                        for (const KeyT &key : it->second) {
                            const Pair pair(key, address);
                            if (!m_add.m_by_address.count(pair) && !m_remove.m_by_address.count(pair)) {
                                out.push_back(pair);
                            }
                        }
                        it = set.m_by_cell.erase(it);
                    }
                };
                take(m_add, adds);
                take(m_remove, removes);
                m_add.m_by_address.insert(adds.begin(), adds.end());
                m_remove.m_by_address.insert(removes.begin(), removes.end());
            }

            void addLocked(const KeyT &key, const TagTarget &target)
            {
                if (!m_remove.cancel(key, target)) {
                    m_add.record(key, target);
                }
            }
            void removeLocked(const KeyT &key, const TagTarget &target)
            {
                if (!m_add.cancel(key, target)) {
                    m_remove.record(key, target);
                }
            }
        };

        class BatchOperationBuilder
        {
        public:
            BatchOperationBuilder() = default;
            explicit BatchOperationBuilder(std::shared_ptr<BatchOperation> operation)
                : m_operation(std::move(operation))
            {
            }
            virtual ~BatchOperationBuilder() = default;

            bool empty() const { return m_operation == nullptr; }
            explicit operator bool() const { return m_operation != nullptr; }
            BatchOperation *operator->() const { return m_operation.get(); }
            BatchOperation &operator*() const { return *m_operation; }

            bool isEffectivelyEmpty() const
            {
                if (!m_operation) {
                    return true;
                }
                std::lock_guard<std::mutex> guard(m_operation->m_mutex);
                return m_operation->m_add.effectivelyEmpty() && m_operation->m_remove.effectivelyEmpty();
            }

            bool purgeIfEffectivelyEmpty()
            {
                if (!m_operation) {
                    return true;
                }
                std::lock_guard<std::mutex> guard(m_operation->m_mutex);
                if (!m_operation->m_add.effectivelyEmpty()) {
                    return false;
                }
                m_operation->m_add.purge();
                if (!m_operation->m_remove.effectivelyEmpty()) {
                    return false;
                }
                m_operation->m_remove.purge();
                return true;
            }

            void clear()
            {
                if (m_operation) {
                    m_operation->clear();
                }
            }

            void reset()
            {
                clear();
                m_operation.reset();
            }

        private:
            std::shared_ptr<BatchOperation> m_operation;
        };

        BatchOperationBuilder beginBatchUpdate() { return BatchOperationBuilder(std::make_shared<BatchOperation>(*this)); }

    private:
        using Pairs = std::vector<std::pair<KeyT, std::uint64_t>>;
        using PairIt = typename Pairs::const_iterator;
        using AddressRun = bindex::ConverterIteratorAdapter<PairIt, bindex::GetPairSecond>;
        using ItemCallback = typename PostingListIndex::ItemCallbackT;

        progressive_mutex m_flush_lock;

        struct ToItem
        {
            PostingItem operator()(const std::pair<KeyT, std::uint64_t> &pair) const
            {
                return PostingItem::fromValue(pair.second);
            }
        };
        using ItemRun = bindex::ConverterIteratorAdapter<PairIt, ToItem>;

        static void sortPairs(Pairs &pairs)
        {
            std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
                if (a.first < b.first) {
                    return true;
                }
                if (b.first < a.first) {
                    return false;
                }
                return a.second < b.second;
            });
            pairs.erase(std::unique(pairs.begin(), pairs.end(),
                                    [](const auto &a, const auto &b) { return a.first == b.first && a.second == b.second; }),
                        pairs.end());
        }

        // The end of the run of pairs of one key that starts at `from`.
        static PairIt runEnd(PairIt from, PairIt end)
        {
            PairIt at = from;
            while (at != end && at->first == from->first) {
                ++at;
            }
            return at;
        }

        typename Base::Base::iterator findItem(const KeyT &key) { return this->find(Item(key, 0)); }

        void bumpChanges() { this->m_change_count.fetch_add(1, std::memory_order_acq_rel); }

        void applyAdds(Pairs &pairs, FlushStats &stats, const ObjectCallback *add_object, const KeyCallback *add_key)
        {
            if (pairs.empty()) {
                return;
            }
            for (const auto &pair : pairs) {
                if ((pair.second & ~posting::ADDRESS_MASK) != 0) {
                    THROWF(InternalException) << "Object key does not fit a posting list: " << pair.second;
                }
            }
            sortPairs(pairs);
            // Every new key of the batch in one bulk insert, with the word 0.
            std::vector<KeyT> new_keys;
            {
                std::vector<Item> keys;
                for (PairIt at = pairs.begin(); at != pairs.end(); at = runEnd(at, pairs.end())) {
                    keys.emplace_back(at->first, 0);
                }
                const std::function<void(const Item &)> on_key = [&new_keys](const Item &item) {
                    new_keys.push_back(item.getKey());
                };
                progressive_mutex::scoped_lock lock(this->m_list_lock);
                lock.lockExclusive();
                this->bulkInsert(keys.begin(), keys.end(), true, &on_key);
            }
            if (add_key && *add_key) {
                for (const KeyT &key : new_keys) {
                    (*add_key)(key);
                }
            }
            std::vector<UniqueAddress> inserted;
            const ItemCallback on_item = [&inserted](const PostingItem &item) { inserted.push_back(item.get()); };
            for (PairIt at = pairs.begin(); at != pairs.end();) {
                const PairIt end = runEnd(at, pairs.end());
                const KeyT key = at->first;
                inserted.clear();
                {
                    progressive_mutex::scoped_lock lock(this->m_list_lock);
                    lock.lockExclusive();
                    auto item = findItem(key);
                    if (item.isEnd()) {
                        THROWF(InternalException) << "Inverted index: a key inserted by this flush is missing";
                    }
                    const std::uint64_t noted = item->getValue();
                    const std::shared_ptr<PostingList> list = noted != 0 ? this->openList(noted) : this->createList();
                    const auto counts = list->bulkInsert(ItemRun(at), ItemRun(end), &on_item);
                    const std::uint64_t word = list->getWord();
                    if (word != noted) {
                        item = findItem(key);
                        this->overwrite(item, Item(key, word));
                        this->m_cache.erase(noted);
                    }
                    if (counts.m_inserted != 0) {
                        bumpChanges();
                    }
                    stats.m_total += static_cast<std::int32_t>(counts.m_taken);
                    stats.m_added += static_cast<std::int32_t>(counts.m_inserted);
                }
                if (add_object && *add_object) {
                    for (UniqueAddress address : inserted) {
                        (*add_object)(address);
                    }
                }
                at = end;
            }
            pairs.clear();
        }

        void applyRemoves(Pairs &pairs, FlushStats &stats, const ObjectCallback *remove_object,
                          const KeyCallback *remove_key)
        {
            if (pairs.empty()) {
                return;
            }
            sortPairs(pairs);
            std::vector<UniqueAddress> erased_objects;
            const ItemCallback on_item = [&erased_objects](const PostingItem &item) {
                erased_objects.push_back(item.get());
            };
            for (PairIt at = pairs.begin(); at != pairs.end();) {
                const PairIt end = runEnd(at, pairs.end());
                const KeyT key = at->first;
                erased_objects.clear();
                bool key_erased = false;
                {
                    progressive_mutex::scoped_lock lock(this->m_list_lock);
                    const std::shared_ptr<PostingList> list = this->lookup(lock, key);
                    if (!list) {
                        at = end;
                        continue;
                    }
                    lock.lockExclusive();
                    const std::uint64_t noted = list->getWord();
                    const std::uint64_t erased = list->bulkErase(ItemRun(at), ItemRun(end), &on_item);
                    const std::uint64_t word = list->getWord();
                    if (word != noted) {
                        auto item = findItem(key);
                        if (!item.isEnd()) {
                            if (posting::typeOf(word) == bindex::type::empty) {
                                this->erase(item);
                                key_erased = true;
                            } else {
                                this->overwrite(item, Item(key, word));
                            }
                        }
                        this->m_cache.erase(noted);
                    }
                    if (!erased_objects.empty()) {
                        bumpChanges();
                    }
                    stats.m_total -= static_cast<std::int32_t>(erased);
                    stats.m_removed += static_cast<std::int32_t>(erased);
                }
                if (remove_object && *remove_object) {
                    for (UniqueAddress address : erased_objects) {
                        (*remove_object)(address);
                    }
                }
                if (key_erased && remove_key && *remove_key) {
                    (*remove_key)(key);
                }
                at = end;
            }
            pairs.clear();
        }
    };

    using FT_ShortTagIndex = FT_BaseIndex<std::uint64_t>;
    using FT_LongTagIndex = FT_BaseIndex<LongTagKey>;

}
