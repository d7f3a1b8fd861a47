// The inverted index and its batch updates: lookups, iterators, the pending
// sets and their cancel rules, flushes with their callbacks, a model test
// against std::map<key, std::set<object>> across commits and reopens, and
// lookups racing a flush.
#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"

#include "support/CountingAllocator.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        constexpr std::uint64_t PAGE = 1024;

        // Wraps a raw value as a UniqueAddress, so the tests can name objects by small numbers.
        UniqueAddress ua(std::uint64_t v) { return UniqueAddress::fromValue(v); }

        // A null iterator gives an empty list. The tests rely on this where makeIterator returns
        // null for a key that has no list.
        std::vector<std::uint64_t> walk(FT_Iterator *it)
        {
            std::vector<std::uint64_t> result;
            while (it && !it->isEnd()) {
                UniqueAddress key;
                it->next(&key);
                result.push_back(key.getValue());
            }
            return result;
        }

        // What the callbacks of a flush saw.
        template <typename KeyT> struct Recorder
        {
            // Net count per object of add_object calls minus remove_object calls, over every flush
            // made through this recorder.
            std::map<std::uint64_t, int> objects;
            // Net count per key of add_key calls minus remove_key calls. It should be 1 exactly
            // for keys that have a list.
            std::map<KeyT, int> keys;
            std::vector<KeyT> added_keys;
            std::vector<KeyT> removed_keys;
            typename FT_BaseIndex<KeyT>::ObjectCallback add_object = [this](UniqueAddress a) { ++objects[a.getValue()]; };
            typename FT_BaseIndex<KeyT>::ObjectCallback remove_object = [this](UniqueAddress a) {
                --objects[a.getValue()];
            };
            typename FT_BaseIndex<KeyT>::KeyCallback add_key = [this](const KeyT &k) {
                ++keys[k];
                added_keys.push_back(k);
            };
            typename FT_BaseIndex<KeyT>::KeyCallback remove_key = [this](const KeyT &k) {
                --keys[k];
                removed_keys.push_back(k);
            };

            // Passes all four callbacks to the batch's flush and returns its counts. The callbacks
            // capture this, so a Recorder must not be copied or moved while flushes still use it.
            typename FT_BaseIndex<KeyT>::FlushStats flush(typename FT_BaseIndex<KeyT>::BatchOperationBuilder &builder)
            {
                return builder->flush(&add_object, &remove_object, &add_key, &remove_key);
            }
        };

        class InvertedIndexTest : public ::testing::Test
        {
        protected:
            // Built in declaration order: the memspace with 1024-byte pages, then the references
            // into it and the caches over it. Each test gets fresh ones.
            test::CountingSpace space{PAGE};
            Memspace &ms = space.m_memspace;
            SlotCache slots{64};
            VObjectCache cache{ms, slots};
            using Short = FT_ShortTagIndex;
            using Target = Short::TagTarget;
        };

        TEST_F(InvertedIndexTest, KeysEnterAndLeaveWithTheirObjects)
        {
            Short index(ms, cache);
            Recorder<std::uint64_t> rec;
            FT_ANDIteratorFactory<true> factory;
            // For a key without a list, addIterator returns false and adds nothing to the factory,
            // and makeIterator returns null.
            EXPECT_FALSE(index.addIterator(factory, 3));
            EXPECT_EQ(0u, factory.size());
            EXPECT_EQ(nullptr, index.makeIterator(3, -1));

            auto batch = index.beginBatchUpdate();
            batch->add(3, Target::of(ua(7)));
            batch->add(3, Target::of(ua(9)));
            const std::uint64_t changes = index.getChangeCount();
            const auto stats = rec.flush(batch);
            // m_total is added minus removed, so two adds give 2. The key callback fires once, for
            // key 3 as a new key.
            EXPECT_EQ(2, stats.m_total);
            EXPECT_EQ(2, stats.m_added);
            EXPECT_GT(index.getChangeCount(), changes);
            EXPECT_EQ(std::vector<std::uint64_t>{3}, rec.added_keys);
            EXPECT_EQ(1u, index.size());
            auto it = index.makeIterator(3, -1);
            // Lists are walked from the highest address down, so 9 comes before 7.
            EXPECT_EQ((std::vector<std::uint64_t>{9, 7}), walk(it.get()));
            EXPECT_TRUE(index.addIterator(factory, 3));
            // Two lookups share one open list while the cache keeps it.
            EXPECT_EQ(index.tryGetInvertedList(3), index.tryGetInvertedList(3));

            // A second object in a later flush: no key callback.
            batch->add(3, Target::of(ua(5)));
            rec.flush(batch);
            // Adding object 5 to key 3, which already has a list, leaves added_keys at one entry.
            EXPECT_EQ(1u, rec.added_keys.size());

            // A removal of a key not in the index changes nothing.
            const std::uint64_t before = index.getChangeCount();
            batch->remove(4, Target::of(ua(5)));
            const auto none = rec.flush(batch);
            EXPECT_EQ(0, none.m_total);
            EXPECT_EQ(0, none.m_removed);
            EXPECT_EQ(before, index.getChangeCount());
            EXPECT_TRUE(rec.removed_keys.empty());

            for (std::uint64_t o : {5, 7, 9}) {
                batch->remove(3, Target::of(ua(o)));
            }
            const auto removed = rec.flush(batch);
            // Three removes give a total of -3. Emptying this three-object list drops the key, so
            // the key callback fires, no list remains, and each object's net count returns to 0.
            EXPECT_EQ(-3, removed.m_total);
            EXPECT_EQ(3, removed.m_removed);
            EXPECT_EQ(std::vector<std::uint64_t>{3}, rec.removed_keys);
            EXPECT_EQ(0u, index.size());
            EXPECT_EQ(nullptr, index.tryGetInvertedList(3));
            for (const auto &[object, count] : rec.objects) {
                EXPECT_EQ(0, count) << object;
            }
        }

        TEST_F(InvertedIndexTest, LargeListsKeepTheirKeyWhenEmptied)
        {
            Short index(ms, cache);
            Recorder<std::uint64_t> rec;
            auto batch = index.beginBatchUpdate();
            for (std::uint64_t key : {1, 2}) {
                // By the expected types, 10 objects are kept as a sorted_vector and 100 as a
                // bindex.
                const std::uint64_t n = key == 1 ? 10 : 100;
                for (std::uint64_t o = 1; o <= n; ++o) {
                    batch->add(key, Target::of(ua(o)));
                }
            }
            rec.flush(batch);
            EXPECT_EQ(bindex::type::sorted_vector, index.tryGetInvertedList(1)->getType());
            EXPECT_EQ(bindex::type::bindex, index.tryGetInvertedList(2)->getType());
            for (std::uint64_t key : {1, 2}) {
                for (std::uint64_t o = 1; o <= 100; ++o) {
                    batch->remove(key, Target::of(ua(o)));
                }
            }
            const auto stats = rec.flush(batch);
            // Removes of objects 11 to 100 under key 1 were never added, so only the 110 stored
            // pairs are counted. Unlike the three-object list above, neither key leaves the index.
            // makeIterator still returns an iterator, which is already at its end.
            EXPECT_EQ(110, stats.m_removed);
            EXPECT_TRUE(rec.removed_keys.empty());
            for (std::uint64_t key : {1, 2}) {
                auto it = index.makeIterator(key, -1);
                ASSERT_NE(nullptr, it);
                EXPECT_TRUE(it->isEnd());
            }
        }

        TEST_F(InvertedIndexTest, PendingChangesCancelAndDiscard)
        {
            Short index(ms, cache);
            Recorder<std::uint64_t> rec;
            auto batch = index.beginBatchUpdate();
            // A new batch is not empty(), since it holds a pending set. It is still effectively
            // empty until it holds a change that does not cancel.
            EXPECT_FALSE(batch.empty());
            EXPECT_TRUE(batch.isEffectivelyEmpty());

            // add then remove, and remove then add, cancel.
            batch->add(1, Target::of(ua(10)));
            batch->remove(1, Target::of(ua(10)));
            batch->remove(2, Target::of(ua(10)));
            batch->add(2, Target::of(ua(10)));
            EXPECT_TRUE(batch.isEffectivelyEmpty());
            auto stats = rec.flush(batch);
            EXPECT_EQ(0, stats.m_total);
            EXPECT_TRUE(rec.objects.empty());
            EXPECT_EQ(0u, index.size());

            // add twice: one insert, one callback.
            batch->add(1, Target::of(ua(10)));
            // The second identical add is absorbed, so there is one insert and one object
            // callback.
            batch->add(1, Target::of(ua(10)));
            stats = rec.flush(batch);
            EXPECT_EQ(1, stats.m_added);
            EXPECT_EQ(1, rec.objects[10]);

            // Cells: one with an address applies; one still 0 at the flush waits
            // (the batch counts as empty while only such pairs are left) and
            // applies at the flush after it got its address.
            std::uint64_t unset = 0;
            std::uint64_t set = 0;
            // One call registers the unset cell for both keys 5 and 6.
            batch->add(std::vector<std::uint64_t>{5, 6}, Target::ofCell(&unset));
            batch->add(5, Target::ofCell(&set));
            EXPECT_TRUE(batch.isEffectivelyEmpty());
            // Giving set a value before the flush is what makes the batch no longer effectively
            // empty.
            set = 77;
            EXPECT_FALSE(batch.isEffectivelyEmpty());
            stats = rec.flush(batch);
            // Only set's pair applies, under key 5 with value 77. Key 6 has no list yet.
            EXPECT_EQ(1, stats.m_added);
            EXPECT_EQ((std::vector<std::uint64_t>{77}), walk(index.makeIterator(5, -1).get()));
            EXPECT_EQ(nullptr, index.makeIterator(6, -1));
            EXPECT_TRUE(batch.isEffectivelyEmpty());
            EXPECT_TRUE(batch->hasWaiting());
            EXPECT_EQ((std::set<std::uint64_t>{5, 6}), [&] {
                const auto keys = batch->waitingKeys();
                return std::set<std::uint64_t>(keys.begin(), keys.end());
            }());
            // The purge reports the batch as effectively empty but keeps the waiting pairs, so
            // they can apply once unset gets 78.
            EXPECT_TRUE(batch.purgeIfEffectivelyEmpty());
            EXPECT_TRUE(batch->hasWaiting());
            unset = 78;
            stats = rec.flush(batch);
            // Both of unset's pairs apply now, to keys 5 and 6, with address 78.
            EXPECT_EQ(2, stats.m_added);
            EXPECT_EQ((std::vector<std::uint64_t>{78, 77}), walk(index.makeIterator(5, -1).get()));
            EXPECT_EQ((std::vector<std::uint64_t>{78}), walk(index.makeIterator(6, -1).get()));
            EXPECT_FALSE(batch->hasWaiting());
            // dropCell gives a waiting cell's pairs up.
            std::uint64_t abandoned = 0;
            batch->add(5, Target::ofCell(&abandoned));
            batch->dropCell(&abandoned);
            // The value is given after dropCell, which shows the dropped pair is not read again.
            // Key 5 keeps 78 and 77.
            abandoned = 79;
            rec.flush(batch);
            EXPECT_EQ((std::vector<std::uint64_t>{78, 77}), walk(index.makeIterator(5, -1).get()));
            // Of a cell's pairs and those given by the address it got later, the
            // later win: a remove through the cell and an add by address ends added.
            std::uint64_t later = 0;
            batch->remove(5, Target::ofCell(&later));
            batch->add(6, Target::ofCell(&later));
            later = 80;
            // later is 80 at the flush. So the cell's remove under 5 and add under 6 face an add
            // of (5, 80) and a remove of (6, 80) by address. The address pairs win: 80 is added
            // under key 5 and nothing changes under key 6.
            batch->add(5, Target::of(ua(80)));
            batch->remove(6, Target::of(ua(80)));
            rec.flush(batch);
            EXPECT_EQ((std::vector<std::uint64_t>{80, 78, 77}), walk(index.makeIterator(5, -1).get()));
            EXPECT_EQ((std::vector<std::uint64_t>{78}), walk(index.makeIterator(6, -1).get()));

            // A tag added through a cell and removed by address in one batch ends removed.
            std::uint64_t cell = 88;
            // The cell already holds 88, so both forms name the same object. The remove by address
            // wins, and key 7 never gets a list.
            batch->add(7, Target::ofCell(&cell));
            batch->remove(7, Target::of(ua(88)));
            rec.flush(batch);
            EXPECT_EQ(nullptr, index.makeIterator(7, -1));

            // discardObject drops the object's changes in both forms.
            std::uint64_t doomed_cell = 50;
            batch->add(8, Target::of(ua(50)));
            batch->add(9, Target::ofCell(&doomed_cell));
            batch->remove(1, Target::of(ua(50)));
            // This drops the add under key 8, the remove under key 1 and the add through the cell
            // that holds 50, leaving nothing to apply.
            batch->discardObject(ua(50));
            EXPECT_TRUE(batch.isEffectivelyEmpty());
            EXPECT_TRUE(batch.purgeIfEffectivelyEmpty());
            batch->add(8, Target::of(ua(50)));
            batch->add(8, Target::of(ua(51)));
            batch->discardObject(ua(50));
            // The pending pair for object 51 stops the purge, and the flush adds only (8, 51).
            EXPECT_FALSE(batch.purgeIfEffectivelyEmpty());
            stats = rec.flush(batch);
            EXPECT_EQ(1, stats.m_added);
            EXPECT_EQ(std::vector<std::uint64_t>{51}, walk(index.makeIterator(8, -1).get()));

            // clear and reset drop what is pending.
            batch->add(20, Target::of(ua(1)));
            // clear drops the pending pairs but keeps the batch. reset empties only this handle,
            // so copy, taken before, still holds a batch. purge on an empty handle returns true.
            batch.clear();
            EXPECT_TRUE(batch.isEffectivelyEmpty());
            auto copy = batch;
            batch.reset();
            EXPECT_TRUE(batch.empty());
            EXPECT_TRUE(batch.purgeIfEffectivelyEmpty());
            EXPECT_FALSE(copy.empty());

            // An object value that needs the type bits of a word is refused before
            // anything is written.
            auto other = index.beginBatchUpdate();
            other->add(30, Target::of(ua(std::uint64_t(1) << 62)));
            EXPECT_THROW(rec.flush(other), InternalException);
            EXPECT_EQ(nullptr, index.makeIterator(30, -1));
        }

        TEST_F(InvertedIndexTest, LongKeysOrderWordByWord)
        {
            FT_LongTagIndex index(ms, cache);
            Recorder<LongTagKey> rec;
            auto batch = index.beginBatchUpdate();
            // Keys compare word by word, first word first, so {0,9} < {1,2} < {1,3}.
            const LongTagKey k12{{1, 2}}, k13{{1, 3}}, k09{{0, 9}};
            batch->add(k13, FT_LongTagIndex::TagTarget::of(ua(1)));
            batch->add(k12, FT_LongTagIndex::TagTarget::of(ua(2)));
            batch->add(k09, FT_LongTagIndex::TagTarget::of(ua(3)));
            rec.flush(batch);
            // The add_key callbacks arrive in key order, not in the order of the adds, and the
            // index's own iterator lists the keys the same way.
            EXPECT_EQ((std::vector<LongTagKey>{k09, k12, k13}), rec.added_keys);
            std::vector<LongTagKey> stored;
            for (auto it = index.begin(); !it.isEnd(); ++it) {
                stored.push_back(it->getKey());
            }
            EXPECT_EQ((std::vector<LongTagKey>{k09, k12, k13}), stored);
            EXPECT_EQ(std::vector<std::uint64_t>{2}, walk(index.makeIterator(k12, -1).get()));
        }

        // Random batches of adds, removes and discards, applied to the index and to
        // std::map<key, std::set<object>>; after every flush, queries built from
        // index iterators (AND, ORX, AND-NOT) are checked against the model, and
        // the index is committed and opened again from its address now and then.
        TEST_F(InvertedIndexTest, ModelOfRandomBatches)
        {
            // A fixed seed makes every run draw the same batches, so the round number in a failure
            // message reproduces it.
            std::mt19937_64 rng(2024);
            // Both bounds are inclusive.
            const auto pick = [&rng](std::uint64_t low, std::uint64_t high) {
                return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
            };
            auto index = std::make_unique<Short>(ms, cache);
            // Read once. Every 50 rounds the index is opened again from this address.
            const AddressType address = index->getAddress();
            Recorder<std::uint64_t> rec;
            std::map<std::uint64_t, std::set<std::uint64_t>> model;
            std::set<bindex::type> forms_seen;
            constexpr std::uint64_t KEYS = 12;
            for (int round = 0; round < 2000; ++round) {
                auto batch = index->beginBatchUpdate();
                // The pending sets as the batch keeps them: an opposite change cancels.
                std::set<std::pair<std::uint64_t, std::uint64_t>> adds, removes;
                std::set<std::uint64_t> discarded;
                // Some keys swing between a few objects and many, to cross every form both ways.
                const std::uint64_t objects = round % 40 < 20 ? 6 : 300;
                const std::uint64_t n = pick(0, round % 5 == 0 ? 300 : 30);
                // Objects without an address yet: each change through its own cell,
                // which gets the object's value before the flush or stays 0 (its
                // pairs wait, and go with the batch).
                std::deque<std::uint64_t> cells;
                std::vector<std::pair<std::uint64_t, std::uint64_t>> cell_adds, cell_removes;
                for (std::uint64_t i = 0; i < n; ++i) {
                    const std::uint64_t key = pick(1, KEYS);
                    const std::uint64_t object = pick(1, objects);
                    const bool add = pick(0, 99) < (round % 40 < 20 ? 35 : 60);
                    // About one change in ten goes through a cell. Three in four of those cells
                    // get the object's value before the flush, and the rest stay 0.
                    if (pick(0, 9) == 0) {
                        const bool given = pick(0, 3) != 0;
                        // push_back on a deque keeps references to earlier elements valid, so each
                        // cell pointer given to the batch stays valid while more cells are added.
                        cells.push_back(0);
                        const Target target = Target::ofCell(&cells.back());
                        if (add) {
                            batch->add(key, target);
                        } else {
                            batch->remove(key, target);
                        }
                        if (given) {
                            cells.back() = object;
                            (add ? cell_adds : cell_removes).emplace_back(key, object);
                        }
                        continue;
                    }
                    if (add) {
                        batch->add(key, Target::of(ua(object)));
                    } else {
                        batch->remove(key, Target::of(ua(object)));
                    }
                    const std::pair<std::uint64_t, std::uint64_t> pair{key, object};
                    if (add) {
                        if (!removes.erase(pair)) {
                            adds.insert(pair);
                        }
                    } else if (!adds.erase(pair)) {
                        removes.insert(pair);
                    }
                    // About one change in 200 also discards its object. The model then skips every
                    // pair of that object for this round, including cell pairs.
                    if (pick(0, 199) == 0) {
                        batch->discardObject(ua(object));
                        discarded.insert(object);
                    }
                }
                rec.flush(batch);
                // A cell's pairs count as older than those given by address: a pair
                // given by address wins over them. Adds before removes.
                std::set<std::pair<std::uint64_t, std::uint64_t>> resolved_adds, resolved_removes;
                // A cell pair counts only when no pair given by address for the same key and
                // object is still pending after cancellation.
                for (const auto &[from, into] : {std::pair{&cell_adds, &resolved_adds}, {&cell_removes, &resolved_removes}}) {
                    for (const auto &pair : *from) {
                        if (!adds.count(pair) && !removes.count(pair)) {
                            into->insert(pair);
                        }
                    }
                }
                adds.insert(resolved_adds.begin(), resolved_adds.end());
                removes.insert(resolved_removes.begin(), resolved_removes.end());
                // Adds are applied before removes. So a pair in both sets, which only a cell add
                // and a cell remove of the same pair can produce, ends up removed.
                for (const auto &pair : adds) {
                    if (!discarded.count(pair.second)) {
                        model[pair.first].insert(pair.second);
                    }
                }
                for (const auto &pair : removes) {
                    if (!discarded.count(pair.second)) {
                        model[pair.first].erase(pair.second);
                    }
                }
                // Every key's list against the model.
                for (std::uint64_t key = 1; key <= KEYS; ++key) {
                    // operator[] makes an empty set for a key that has no entry yet, and the query
                    // below relies on that as well.
                    const auto &expected = model[key];
                    auto it = index->makeIterator(key, -1);
                    if (!expected.empty()) {
                        ASSERT_NE(nullptr, it) << "round " << round << " key " << key;
                    }
                    // The model's sets are ascending and lists walk from the highest address down,
                    // so the expected list is the set reversed.
                    ASSERT_EQ(std::vector<std::uint64_t>(expected.rbegin(), expected.rend()), walk(it.get()))
                        << "round " << round << " key " << key;
                    // Only keys in the index have a key reference.
                    ASSERT_EQ(index->tryGetInvertedList(key) ? 1 : 0, rec.keys[key]) << "round " << round;
                    if (auto list = index->tryGetInvertedList(key)) {
                        forms_seen.insert(list->getType());
                    }
                }
                // A query: (k1 AND k2) OR k3, then minus k4.
                const std::uint64_t k1 = pick(1, KEYS), k2 = pick(1, KEYS), k3 = pick(1, KEYS), k4 = pick(1, KEYS);
                std::set<std::uint64_t> both;
                std::set_intersection(model[k1].begin(), model[k1].end(), model[k2].begin(), model[k2].end(),
                                      std::inserter(both, both.end()));
                std::set<std::uint64_t> any = both;
                any.insert(model[k3].begin(), model[k3].end());
                std::set<std::uint64_t> result;
                std::set_difference(any.begin(), any.end(), model[k4].begin(), model[k4].end(),
                                    std::inserter(result, result.end()));
                // A tag without a list makes its AND empty: the join is left out.
                FT_ANDIteratorFactory<true> and_factory;
                // & rather than &&, so both addIterator calls run even when the first key has no
                // list. The join is complete only if both keys have one.
                const bool complete = index->addIterator(and_factory, k1) & index->addIterator(and_factory, k2);
                FT_ORXIteratorFactory orx;
                if (complete) {
                    orx.add(and_factory.release(-1));
                }
                index->addIterator(orx, k3);
                // If k3 also has no list, positive may be null, and walk treats null as an empty
                // result.
                std::unique_ptr<FT_Iterator> positive = orx.release(-1);
                std::unique_ptr<FT_Iterator> query;
                // A missing k4 list leaves nothing to subtract, so the query is then the positive
                // side alone.
                std::unique_ptr<FT_Iterator> negative = index->makeIterator(k4, -1);
                if (positive && negative) {
                    std::vector<std::unique_ptr<FT_Iterator>> children;
                    children.push_back(std::move(positive));
                    children.push_back(std::move(negative));
                    query = std::make_unique<FT_ANDNOTIterator>(std::move(children), -1);
                } else {
                    query = std::move(positive);
                }
                ASSERT_EQ(std::vector<std::uint64_t>(result.rbegin(), result.rend()), walk(query.get()))
                    << "round " << round << " query " << k1 << " " << k2 << " " << k3 << " " << k4 << " sizes "
                    << model[k1].size() << " " << model[k2].size() << " " << model[k3].size() << " "
                    << model[k4].size() << " " << (model[k4].empty() ? 0 : *model[k4].begin());

                // Every 25 rounds the cache is committed and the index detached, so later rounds
                // work on what was written.
                if (round % 25 == 24) {
                    cache.commit();
                    index->detach();
                }
                if (round % 50 == 49) {
                    // Reopen from the stored address with a fresh object cache.
                    index.reset();
                    cache.detachAll();
                    index = std::make_unique<Short>(ms, address, cache);
                }
            }
            // The object callbacks counted one reference per stored pair.
            std::map<std::uint64_t, int> expected_refs;
            for (const auto &[key, objects] : model) {
                for (std::uint64_t o : objects) {
                    ++expected_refs[o];
                }
            }
            for (const auto &[object, count] : rec.objects) {
                ASSERT_EQ(expected_refs[object], count) << object;
            }
            // The +1 is the empty form, which is never seen as a stored list.
            EXPECT_EQ(7u, forms_seen.size() + 1) << "every form but the empty one was met";
        }

        // Lookups on other threads while batches are flushed: no deadlock, and no
        // lookup sees a half-written index (checked by the sanitizer build).
        TEST_F(InvertedIndexTest, LookupsDuringFlushes)
        {
            Short index(ms, cache);
            std::atomic<bool> done{false};
            std::atomic<std::uint64_t> found{0};
            std::vector<std::thread> readers;
            for (int t = 0; t < 3; ++t) {
                readers.emplace_back([&, t] {
                    // Each reader starts at a different key and then cycles through keys 1 to 40.
                    std::uint64_t key = static_cast<std::uint64_t>(t);
                    while (!done.load()) {
                        key = key % 40 + 1;
                        if (index.tryGetInvertedList(key)) {
                            // found only shows that lookups ran. The test checks nothing about
                            // which lists they saw.
                            found.fetch_add(1);
                        }
                    }
                });
            }
            auto batch = index.beginBatchUpdate();
            for (int round = 0; round < 60; ++round) {
                for (std::uint64_t key = 1; key <= 40; ++key) {
                    // (round % 7) * 10 objects per key, from 0 to 60. Even rounds add and odd
                    // rounds remove the values o * 3 + key, so lists grow and shrink and keys come
                    // and go. Removes may name pairs that are absent.
                    for (std::uint64_t o = 1; o <= static_cast<std::uint64_t>(round % 7) * 10; ++o) {
                        if (round % 2 == 0) {
                            batch->add(key, Target::of(ua(o * 3 + key)));
                        } else {
                            batch->remove(key, Target::of(ua(o * 3 + key)));
                        }
                    }
                }
                // Flushes without callbacks.
                batch->flush();
            }
            // done is set only after the last flush. The readers are joined before index, batch
            // and the atomics they reference go out of scope.
            done.store(true);
            for (auto &reader : readers) {
                reader.join();
            }
            SUCCEED() << found.load() << " lookups found a list";
        }

    }
}
