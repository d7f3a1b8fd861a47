/*
 * Exercises the persisted Dict, whose pairs are grouped into buckets by a hash the caller supplies
 * and stored through a fixture. The helpers turn integers into Python keys and values and map a
 * missing key to -1. A randomised run is checked against a std::map across commit and reopen.
 * Other tests cover the reference counts of stored objects on replace, copy and removal, and that
 * a replace with any one allocation failing keeps the old pair. They also cover the bucket forms
 * as a bucket grows and shrinks, iterator kinds under concurrent changes, and moves between
 * fixtures and error paths when a dict is stored in a list.
 */
#include <Python.h>

#include "core/utils/Exceptions.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/list/List.hpp"
#include "workspace/AtomicContext.hpp"

#include "support/CollectionHarness.hpp"
#include "support/CollectionTest.hpp"
#include "support/Expect.hpp"
#include "support/FailingMetaAllocator.hpp"
#include "support/PyEval.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::CollectionHarness;
        using test::messageOf;
        using test::pyEval;
        using test::pyExec;
        using test::PyRef;
        using test::pyRepr;

        using DictTest = test::CollectionTest;

        long long asInt(PyObject *value) { return PyLong_AsLongLong(value); }

        // The hash is passed apart from the key, so a test can put unrelated keys in one bucket;
        // the local references are dropped once setItem returns.
        void put(Dict &dict, std::uint64_t hash, long long key, long long value)
        {
            PyRef k(PyLong_FromLongLong(key));
            PyRef v(PyLong_FromLongLong(value));
            dict.setItem(hash, k.get(), v.get());
        }

        // The value of the key, or -1 when absent.
        long long get(const Dict &dict, std::uint64_t hash, long long key)
        {
            PyRef k(PyLong_FromLongLong(key));
            PyObject *value = dict.getItem(hash, k.get());
            if (!value) {
                return -1;
            }
            // getItem hands back a reference the caller owns, released here after the integer is
            // read.
            PyRef held(value);
            return asInt(value);
        }

        long long pop(Dict &dict, std::uint64_t hash, long long key)
        {
            PyRef k(PyLong_FromLongLong(key));
            // A null result means the key was absent; -1 cannot be told apart from a stored -1, so
            // the tests never store -1 through this path.
            PyObject *value = dict.pop(hash, k.get());
            if (!value) {
                return -1;
            }
            PyRef held(value);
            return asInt(value);
        }

        // repr of every item in iteration order, through an iterator of the kind.
        std::vector<std::string> walk(Dict &dict, std::int32_t kind)
        {
            std::vector<std::string> result;
            // No wrapper object is passed; the kinds used are DictIterator::KEYS, VALUES and
            // ITEMS.
            auto iterator = dict.makeIterator(nullptr, kind);
            while (!iterator->isEnd()) {
                PyRef item(iterator->next());
                result.push_back(pyRepr(item.get()));
            }
            return result;
        }

        TEST_F(DictTest, RandomChangesFollowTheModelAcrossCommitAndReopen)
        {
            auto fixture = writer();
            // The fixed seed makes the 3000 steps repeat exactly. Keys 0..299 fall on four hashes,
            // so a bucket can hold up to 75 keys and pass through the larger forms.
            std::mt19937 random(3);
            std::map<long long, long long> model;
            AddressType address = 0;
            {
                FixtureLock lock(fixture);
                Dict dict(fixture);
                address = dict.getAddress();
                // The reference taken here keeps the stored dict alive after the Dict object
                // leaves scope, so it can be reopened from its address after the commit.
                dict.incRef(false);
                for (int step = 0; step < 3000; ++step) {
                    const long long key = (long long)(random() % 300);
                    const long long value = (long long)(random() % 1000);
                    const std::uint64_t hash = std::uint64_t(key % 4);
                    // Ops 2 and 3 both put, so inserts outnumber the two removal paths, pop and
                    // setItem with a null value, two to one.
                    const int op = int(random() % 4);
                    if (op == 0) {
                        const auto it = model.find(key);
                        // Popping a key the model lacks must return null, which pop turns into -1.
                        ASSERT_EQ(it == model.end() ? -1 : it->second, pop(dict, hash, key)) << step;
                        model.erase(key);
                    } else if (op == 1) {
                        PyRef k(PyLong_FromLongLong(key));
                        dict.setItem(hash, k.get(), nullptr);
                        model.erase(key);
                    } else {
                        put(dict, hash, key, value);
                        model[key] = value;
                    }
                    ASSERT_EQ(model.size(), dict.size()) << step;
                }
            }
            fixture->commit();
            // The dict is reopened from its address alone, so size, lookups and has all read the
            // committed storage.
            Dict reopened(fixture, address);
            ASSERT_EQ(model.size(), reopened.size());
            for (long long key = 0; key < 300; ++key) {
                const auto it = model.find(key);
                ASSERT_EQ(it == model.end() ? -1 : it->second, get(reopened, std::uint64_t(key % 4), key)) << key;
                PyRef k(PyLong_FromLongLong(key));
                ASSERT_EQ(it != model.end(), reopened.has(std::uint64_t(key % 4), k.get())) << key;
            }
            // Keys by ascending hash, then by key within a bucket.
            std::vector<long long> keys;
            for (const auto &entry : model) {
                keys.push_back(entry.first);
            }
            // std::map yields keys in ascending order and stable_sort keeps that order within each
            // hash; keys 1, 4, 5, 8 come out as 4, 8, 1, 5.
            std::stable_sort(keys.begin(), keys.end(), [](long long a, long long b) { return a % 4 < b % 4; });
            std::vector<std::string> expected;
            for (long long key : keys) {
                expected.push_back(std::to_string(key));
            }
            EXPECT_EQ(expected, walk(reopened, DictIterator::KEYS));
        }

        TEST_F(DictTest, ReplacingAPairReleasesTheOldKeyAndValue)
        {
            auto fixture = writer();
            // objectRefs reports how many stored references the dict's pairs hold on an object
            // made here, starting at zero.
            PyTypeObject *type = memoType();
            PyRef old_value(created(fixture, type));
            PyRef new_value(created(fixture, type));
            FixtureLock lock(fixture);
            Dict dict(fixture);
            PyRef key(pyEval("'name'"));
            dict.setItem(5, key.get(), old_value.get());
            EXPECT_EQ(1u, objectRefs(old_value.get()));
            dict.setItem(5, key.get(), new_value.get());
            EXPECT_EQ(1u, dict.size());
            // The object held only as the old value lost its last reference.
            EXPECT_EQ(0u, objectRefs(old_value.get()));
            EXPECT_EQ(1u, objectRefs(new_value.get()));
            PyRef value(dict.getItem(5, key.get()));
            EXPECT_EQ(new_value.get(), value.get());
            // The stored key was replaced too: the one inline now is a new string record.
            const auto bucket = dict.findBucket(5);
            ASSERT_TRUE(bucket);
            EXPECT_EQ(bindex::type::itty, bucket->m_code);

            // A memo object as a key: replacing the pair releases the old key member.
            PyRef memo_key(created(fixture, type));
            dict.setItem(6, memo_key.get(), Py_None);
            EXPECT_EQ(1u, objectRefs(memo_key.get()));
            dict.setItem(6, memo_key.get(), Py_True);
            EXPECT_EQ(1u, objectRefs(memo_key.get()));
            // A null value removes the pair like pop.
            dict.setItem(6, memo_key.get(), nullptr);
            EXPECT_EQ(0u, objectRefs(memo_key.get()));
            EXPECT_FALSE(dict.findBucket(6));
            EXPECT_EQ(1u, dict.size());
            PyRef missing(dict.getItem(6, memo_key.get()));
            EXPECT_EQ(nullptr, missing.get());
            // Once the pair is removed, lookup and pop both return null without raising.
            EXPECT_EQ(nullptr, dict.pop(6, memo_key.get()));
        }

        // Replacing the value of a key in buckets of every form, with each
        // allocation the replace makes failed in turn: a failed replace keeps
        // the old pair (its value, the reference it holds and the dict's count)
        // and leaves no allocation behind; the new value holds no reference.
        TEST_F(DictTest, AFailedReplaceKeepsTheOldPairItsReferenceAndTheCount)
        {
            std::shared_ptr<test::FailingMetaAllocator> meta;
            // The factory is installed before writer() so this fixture's allocator can fail on a
            // chosen allocation. It is cleared afterwards so later fixtures get the usual
            // allocator, and meta keeps a handle for failAt and getLive.
            m_make_meta = [&meta](std::shared_ptr<PrefixImpl> prefix, SlabRecycler *recycler) {
                meta = std::make_shared<test::FailingMetaAllocator>(prefix, recycler, true);
                return meta;
            };
            auto fixture = writer();
            m_make_meta = nullptr;
            PyTypeObject *type = memoType();
            std::uint64_t failures = 0;
            // One pair stays inline, two to four use the small array forms, five uses a sorted
            // vector and 60 the bindex form.
            for (long long pairs : {1LL, 2LL, 3LL, 4LL, 5LL, 60LL}) {
                std::vector<PyRef> values;
                for (long long k = 0; k < pairs; ++k) {
                    values.emplace_back(created(fixture, type));
                }
                std::vector<PyRef> fresh;
                // Two fresh values, one per target, so the second replace can be told apart from
                // the first.
                fresh.emplace_back(created(fixture, type));
                fresh.emplace_back(created(fixture, type));
                FixtureLock lock(fixture);
                Dict dict(fixture);
                // One hash: every pair shares the bucket, whose form follows the count.
                const std::uint64_t hash = 7000 + std::uint64_t(pairs);
                for (long long k = 0; k < pairs; ++k) {
                    PyRef key(PyLong_FromLongLong(k));
                    dict.setItem(hash, key.get(), values[std::size_t(k)].get());
                }
                // These are the first and last key of the bucket. With one pair both targets are
                // key 0, and the second replace overwrites the first one's value.
                const long long targets[] = {0, pairs - 1};
                for (std::size_t t = 0; t < 2; ++t) {
                    const long long target = targets[t];
                    PyObject *replacement = fresh[t].get();
                    PyRef key(PyLong_FromLongLong(target));
                    // failAt(n) arms a failure at allocation n of the replace, and n rises until a
                    // replace completes with that failure still pending.
                    for (std::uint64_t n = 0;; ++n) {
                        const std::string where = std::to_string(pairs) + " pairs, key " + std::to_string(target) +
                                                  ", failing allocation " + std::to_string(n);
                        // live is the allocator's count of live allocations before the attempt; a
                        // failed replace must return to it, leaving nothing allocated.
                        const std::int64_t live = meta->getLive();
                        meta->failAt(n);
                        try {
                            dict.setItem(hash, key.get(), replacement);
                        } catch (const InternalException &e) {
                            ++failures;
                            // The armed failure must have been consumed; an InternalException
                            // while it is still pending came from something else.
                            ASSERT_FALSE(meta->failurePending()) << where << ": " << e.what();
                            EXPECT_EQ(live, meta->getLive()) << where;
                            EXPECT_EQ(std::uint64_t(pairs), dict.size()) << where;
                            for (long long k = 0; k < pairs; ++k) {
                                PyRef k_object(PyLong_FromLongLong(k));
                                PyRef got(dict.getItem(hash, k_object.get()));
                                PyObject *want = values[std::size_t(k)].get();
                                // For the second target, key 0 already holds fresh[0] from the
                                // first target's completed replace.
                                if (t == 1 && k == targets[0]) {
                                    want = fresh[0].get();
                                }
                                ASSERT_EQ(want, got.get()) << where << ", key " << k;
                                EXPECT_EQ(1u, objectRefs(want)) << where << ", key " << k;
                            }
                            EXPECT_EQ(0u, objectRefs(replacement)) << where;
                            continue;
                        }
                        // This is read before failAt(nullopt) disarms the failure. A replace that
                        // succeeds with the failure still pending made fewer than n allocations,
                        // so every failing point has been tried.
                        const bool failed_nothing = meta->failurePending();
                        meta->failAt(std::nullopt);
                        ASSERT_TRUE(failed_nothing) << where << ": an allocation failed unseen";
                        break;
                    }
                    PyRef got(dict.getItem(hash, key.get()));
                    EXPECT_EQ(replacement, got.get());
                    EXPECT_EQ(1u, objectRefs(replacement));
                    EXPECT_EQ(std::uint64_t(pairs), dict.size());
                }
                // values[0] was replaced by fresh[0] on the first target and must no longer be
                // held.
                EXPECT_EQ(0u, objectRefs(values[0].get()));
            }
            // At least three attempts over all pair counts must hit a real failure, or the checks
            // above never saw a failing replace.
            EXPECT_GE(failures, 3u) << "the array forms allocate when a pair is replaced";
        }

        TEST_F(DictTest, KeysOfOneHashKeepTheirOwnPairs)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            Dict dict(fixture);
            put(dict, 1, 10, 100);
            put(dict, 1, 20, 200);
            // Two keys on one hash put the bucket in form type(2) instead of a single inline pair.
            EXPECT_EQ(bindex::type(2), dict.findBucket(1)->m_code);
            put(dict, 1, 20, 201);
            EXPECT_EQ(100, get(dict, 1, 10));
            EXPECT_EQ(201, get(dict, 1, 20));
            EXPECT_EQ(2u, dict.size());
            EXPECT_EQ(100, pop(dict, 1, 10));
            EXPECT_EQ(-1, get(dict, 1, 10));
            EXPECT_EQ(201, get(dict, 1, 20));
            // One of two popped: the other stands inline.
            const auto bucket = dict.findBucket(1);
            EXPECT_EQ(bindex::type::itty, bucket->m_code);
            // The inline pair stores the integer key 20 directly in m_first.
            EXPECT_EQ(20u, bucket->m_address.getItem().m_first.m_value);
            EXPECT_EQ(201, pop(dict, 1, 20));
            // Popping the last pair removes the bucket itself, not just its content.
            EXPECT_FALSE(dict.findBucket(1));
            EXPECT_EQ(0u, dict.size());
        }

        TEST_F(DictTest, BucketsGrowThroughEveryFormAndShrinkOnlyAsArrays)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            // (pairs, form after filling, form after removing all but one)
            const struct
            {
                int pairs;
                bindex::type full;
                bindex::type one_left;
            } cases[] = {
                {2, bindex::type(2), bindex::type::itty},
                {3, bindex::type(3), bindex::type::itty},
                {4, bindex::type(4), bindex::type::itty},
                {5, bindex::type::sorted_vector, bindex::type::sorted_vector},
                {48, bindex::type::sorted_vector, bindex::type::sorted_vector},
                {49, bindex::type::bindex, bindex::type::bindex},
            };
            // Pairs go in as k -> 2k on hash 7 and come out from the highest key down to key 1,
            // leaving key 0 with value 0. The sizes 2..4 then fall back to itty, while
            // sorted_vector and bindex keep their form.
            for (const auto &c : cases) {
                Dict dict(fixture);
                for (int k = 0; k < c.pairs; ++k) {
                    put(dict, 7, k, k * 2);
                }
                EXPECT_EQ(c.full, dict.findBucket(7)->m_code) << c.pairs;
                // Every pair shares hash 7, so there is one bucket whatever its form.
                EXPECT_EQ(1u, dict.bucketCount());
                for (int k = c.pairs - 1; k > 0; --k) {
                    ASSERT_EQ(k * 2, pop(dict, 7, k)) << c.pairs;
                }
                EXPECT_EQ(c.one_left, dict.findBucket(7)->m_code) << c.pairs;
                EXPECT_EQ(0, get(dict, 7, 0)) << c.pairs;
                EXPECT_EQ(0, pop(dict, 7, 0));
                EXPECT_FALSE(dict.findBucket(7)) << c.pairs;
            }
        }

        TEST_F(DictTest, ACopySharesNothingWithItsSource)
        {
            auto fixture = writer();
            PyTypeObject *type = memoType();
            PyRef memo(created(fixture, type));
            FixtureLock lock(fixture);
            // Both dicts live on the heap so each can be reset at a chosen point, after decRef, to
            // check what storage it frees.
            auto source = std::make_unique<Dict>(fixture);
            source->incRef(false);
            // A big bucket, small ones, a string key and an object value.
            for (int k = 0; k < 60; ++k) {
                // The twenty keys divisible by 3, from 0 to 57, share hash 0 and form one
                // sorted-vector bucket; the other 40 keys each get their own hash.
                put(*source, std::uint64_t(k % 3 == 0 ? 0 : k), k, k + 1000);
            }
            PyRef text(pyEval("'text'"));
            source->setItem(99, text.get(), memo.get());
            EXPECT_EQ(1u, objectRefs(memo.get()));

            // The copy gets its own buckets: bucket 0 sits at a different address, and the memo
            // value gains a second reference.
            auto copy = std::make_unique<Dict>(fixture, *source);
            copy->incRef(false);
            // 60 integer pairs plus the 'text' pair.
            EXPECT_EQ(61u, copy->size());
            EXPECT_EQ(2u, objectRefs(memo.get()));
            EXPECT_NE(source->findBucket(0)->m_address.getAddress(), copy->findBucket(0)->m_address.getAddress());
            EXPECT_EQ(walk(*source, DictIterator::ITEMS), walk(*copy, DictIterator::ITEMS));

            // Changing and clearing the source leaves the copy intact.
            put(*source, 0, 3, -1);
            // Key 3 is in the shared bucket 0, so the source's new value would show here if that
            // bucket's storage were shared.
            EXPECT_EQ(1003, get(*copy, 0, 3));
            source->clear();
            // clear drops the source's reference to memo; the copy's reference remains.
            EXPECT_EQ(1u, objectRefs(memo.get()));
            EXPECT_EQ(61u, copy->size());
            EXPECT_EQ(1003, get(*copy, 0, 3));
            PyRef value(copy->getItem(99, text.get()));
            EXPECT_EQ(memo.get(), value.get());

            // Dropping the source too.
            const AddressType source_address = source->getAddress();
            source->decRef(false);
            source.reset();
            // decRef dropped the source's only reference, so its storage is freed.
            EXPECT_FALSE(fixture->isAllocated(source_address));
            EXPECT_EQ(61u, copy->size());
            // Key 59 sits alone on hash 59 with value 59 + 1000.
            EXPECT_EQ(1059, get(*copy, 59, 59));

            // And dropping the copy releases its own references.
            const std::vector<AddressType> storage = {copy->getAddress(), copy->getIndexAddress(),
                                                      copy->findBucket(0)->m_address.getAddress()};
            // The dict record, its index and its big bucket are noted before the copy goes, then
            // each must be freed.
            copy->decRef(false);
            copy.reset();
            EXPECT_EQ(0u, objectRefs(memo.get()));
            for (AddressType address : storage) {
                EXPECT_FALSE(fixture->isAllocated(address));
            }
        }

        TEST_F(DictTest, IteratorKinds)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            Dict dict(fixture);
            // An iterator over an empty dict starts at its end.
            EXPECT_TRUE(dict.makeIterator(nullptr, DictIterator::ITEMS)->isEnd());
            put(dict, 2, 5, 50);
            put(dict, 1, 4, 40);
            put(dict, 1, 3, 30);
            // Order goes by hash, then by key within a bucket: keys 3 and 4 on hash 1 precede 5 on
            // hash 2, whatever the insertion order.
            EXPECT_EQ((std::vector<std::string>{"(3, 30)", "(4, 40)", "(5, 50)"}), walk(dict, DictIterator::ITEMS));
            EXPECT_EQ((std::vector<std::string>{"30", "40", "50"}), walk(dict, DictIterator::VALUES));
            EXPECT_EQ((std::vector<std::string>{"3", "4", "5"}), walk(dict, DictIterator::KEYS));
            // Kind 3 is outside KEYS, VALUES and ITEMS; the error comes from next, not from
            // makeIterator.
            auto wrong = dict.makeIterator(nullptr, 3);
            EXPECT_EQ("Unknown iterator type\n", messageOf<InternalException>([&] { PyRef(wrong->next()); }));
            // Nothing moved: a walk of the same kind finds the same first item.
            EXPECT_EQ((std::vector<std::string>{"3", "4", "5"}), walk(dict, DictIterator::KEYS));
        }

        TEST_F(DictTest, IteratorsFollowChanges)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            // The dict is entered into the harness's collection wrapper, and both iterators are
            // made against that wrapper so that detaching it reaches them.
            PyRef wrapper(m_collections->enter(fixture, std::make_unique<Dict>(fixture)));
            Dict &dict = CollectionHarness::of<Dict>(wrapper.get());
            for (long long k : {10, 11, 12, 20, 30}) {
                // The hash is key / 10: 10, 11 and 12 share hash 1, while 20 and 30 take hashes 2
                // and 3.
                put(dict, std::uint64_t(k / 10), k, k);
            }
            // getIterator walks keys; the second iterator walks values in the same order.
            auto keys = dict.getIterator(wrapper.get());
            auto view = dict.makeIterator(wrapper.get(), DictIterator::VALUES);
            std::vector<long long> seen_keys;
            std::vector<long long> seen_values;
            auto stepBoth = [&] {
                PyRef k(keys->next());
                seen_keys.push_back(asInt(k.get()));
                PyRef v(view->next());
                seen_values.push_back(asInt(v.get()));
            };
            stepBoth();
            // Removing the pair each would return next, adding one of a larger hash
            // and one of a smaller: both go on at 12, see 40, never see 0.
            pop(dict, 1, 11);
            put(dict, 4, 40, 40);
            put(dict, 0, 0, 0);
            while (!keys->isEnd()) {
                ASSERT_FALSE(view->isEnd());
                stepBoth();
            }
            EXPECT_TRUE(view->isEnd());
            EXPECT_EQ((std::vector<long long>{10, 12, 20, 30, 40}), seen_keys);
            // Each key was stored as its own value, so both walks must match.
            EXPECT_EQ(seen_keys, seen_values);
            // Detached at the end of an atomic section: both restore on their next step.
            auto again = dict.getIterator(wrapper.get());
            PyRef first(again->next());
            // The pair 0 added above sits on hash 0, ahead of everything, so a fresh iterator
            // starts there.
            EXPECT_EQ(0, asInt(first.get()));
            detachObject(TypeId::VLN_DICT, wrapper.get());
            EXPECT_TRUE(again->isDetached());
            PyRef second(again->next());
            // After the detach, the next step continues right after 0 and gives 10.
            EXPECT_EQ(10, asInt(second.get()));
            // Every pair removed while iterating: each key exactly once.
            std::vector<long long> removed;
            auto remover = dict.getIterator(wrapper.get());
            while (!remover->isEnd()) {
                PyRef k(remover->next());
                removed.push_back(asInt(k.get()));
                // The hash is again key / 10, matching how each key was put.
                PyRef gone(dict.pop(std::uint64_t(asInt(k.get()) / 10), k.get()));
                ASSERT_TRUE(gone.get());
            }
            EXPECT_EQ((std::vector<long long>{0, 10, 12, 20, 30, 40}), removed);
            EXPECT_EQ(0u, dict.size());
        }

        TEST_F(DictTest, MemberRowsMovesAndErrors)
        {
            // Two named fixtures let the test watch a dict move from one to the other.
            auto source = writer("source");
            auto target = writer("target");
            FixtureLock source_lock(source);
            FixtureLock target_lock(target);
            PyRef memo(created(target, memoType()));
            List owner(target);
            owner.incRef(false);
            // A Python dict becomes a stored dict of its pairs.
            PyRef python_dict(Py_BuildValue("{s: i, s: O, i: s}", "a", 1, "b", memo.get(), 7, "seven"));
            owner.append(python_dict.get());
            EXPECT_EQ(1u, objectRefs(memo.get()));
            {
                PyRef loaded(owner.getItem(0));
                Dict &stored = CollectionHarness::of<Dict>(loaded.get());
                EXPECT_EQ(3u, stored.size());
                PyRef b(pyEval("'b'"));
                // The lookup uses Python's hash of 'b'; finding memo shows the pairs were stored
                // under their Python hashes.
                PyRef value(stored.getItem(std::uint64_t(PyObject_Hash(b.get())), b.get()));
                EXPECT_EQ(memo.get(), value.get());
            }
            // Overwriting the list item releases the stored dict and, with it, memo's only
            // reference.
            owner.setItem(0, Py_None);
            EXPECT_EQ(0u, objectRefs(memo.get()));

            // Empty and unreferenced: moves; with pairs: refused, nothing changed.
            PyRef empty(m_collections->enter(source, std::make_unique<Dict>(source)));
            // This address is in the source fixture and must be freed once the dict moves.
            const AddressType old_address = CollectionHarness::of<Dict>(empty.get()).getAddress();
            owner.append(empty.get());
            Dict &moved = CollectionHarness::of<Dict>(empty.get());
            // The same wrapper now refers to a dict in the target fixture, and that dict stays
            // usable.
            EXPECT_EQ(target->getUUID(), moved.getFixture()->getUUID());
            EXPECT_FALSE(source->isAllocated(old_address));
            put(moved, 1, 1, 1);
            EXPECT_EQ(1, get(moved, 1, 1));
            PyRef full(m_collections->enter(source, std::make_unique<Dict>(source)));
            put(CollectionHarness::of<Dict>(full.get()), 1, 1, 1);
            EXPECT_EQ("Dict with items cannot be moved to another fixture\n",
                      messageOf<InputException>([&] { owner.append(full.get()); }));
            // The refused move leaves the full dict in the source with its pair.
            EXPECT_EQ(1u, CollectionHarness::of<Dict>(full.get()).size());

            // A failing comparison of keys leaves the dict as it was.
            pyExec("class FailingKey:\n"
                   "    def __hash__(self): return 1\n"
                   "    def __eq__(self, other): raise ValueError('no')\n");
            // FailingKey hashes to 1, the bucket holding key 1, so storing or looking it up
            // compares it with key 1, and that comparison raises.
            PyRef failing(pyEval("FailingKey()"));
            EXPECT_EQ("Comparison failed\n", messageOf<InputException>([&] {
                          moved.setItem(1, failing.get(), Py_None);
                      }));
            EXPECT_EQ("Comparison failed\n", messageOf<InputException>([&] { PyRef(moved.getItem(1, failing.get())); }));
            EXPECT_EQ(1u, moved.size());
            EXPECT_EQ(1, get(moved, 1, 1));
            // A value that cannot be stored: nothing changes.
            PyRef object(pyEval("object()"));
            PyRef key(PyLong_FromLong(2));
            // object() cannot be stored; the throw comes before any bucket is made for hash 2.
            EXPECT_THROW(moved.setItem(2, key.get(), object.get()), AbstractException);
            EXPECT_EQ(1u, moved.size());
            EXPECT_FALSE(moved.findBucket(2));
        }

    }
}
