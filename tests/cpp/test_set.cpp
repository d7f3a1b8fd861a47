/*
 * Checks the stored Set collection through its hash-keyed interface: insert, remove, has, pop,
 * clear, insertAll and iterators. Each of these takes an explicit 64-bit hash next to a Python
 * object. Small helpers wrap C integers as Python ints, so a test can choose hashes freely and
 * crowd many values into one bucket. The tests compare results with std::set models and check
 * bucket forms, freed storage, references to stored objects and unchanged contents after failures.
 * They also check iterators under concurrent changes, moves between prefixes, detaching in atomic
 * sections and access after a prefix is closed. Most tests take a writer fixture and hold a
 * FixtureLock throughout, and SetSectionTest adds a helper that opens an atomic section.
 */
#include <Python.h>

#include "core/utils/Exceptions.hpp"
#include "object_model/list/List.hpp"
#include "object_model/set/Set.hpp"
#include "workspace/AtomicContext.hpp"

#include "support/CollectionHarness.hpp"
#include "support/CollectionTest.hpp"
#include "support/Expect.hpp"
#include "support/PyEval.hpp"
#include "support/WorkspaceSession.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;
        using test::pyEval;
        using test::pyExec;
        using test::PyRef;
        using test::CollectionHarness;

        using SetTest = test::CollectionTest;

        // Reads back the C value of an element; every element these helpers store and read is a
        // Python int.
        long long asInt(PyObject *value) { return PyLong_AsLongLong(value); }

        // Adds an int under an explicit hash.
        bool add(Set &set, std::uint64_t hash, long long value)
        {
            // The temporary int is released when item leaves scope; the result is compared
            // elsewhere with std::set::insert().second, so it is true only when the element was
            // new.
            PyRef item(PyLong_FromLongLong(value));
            return set.insert(hash, item.get());
        }

        bool drop(Set &set, std::uint64_t hash, long long value)
        {
            // The result is expected to be true only when an equal element stored under this hash
            // was removed, as std::set::erase returning 1 is for the model.
            PyRef item(PyLong_FromLongLong(value));
            return set.remove(hash, item.get());
        }

        bool contains(const Set &set, std::uint64_t hash, long long value)
        {
            // Lookup succeeds only when hash and equality both match; a right value under a wrong
            // hash is not expected to be found.
            PyRef item(PyLong_FromLongLong(value));
            return set.has(hash, item.get());
        }

        // Every element in iteration order.
        std::vector<long long> elementsOf(Set &set)
        {
            std::vector<long long> result;
            // No wrapper object is passed; each next() result is owned by the caller and released
            // through PyRef once its value is copied out.
            auto iterator = set.getIterator(nullptr);
            while (!iterator->isEnd()) {
                PyRef item(iterator->next());
                result.push_back(asInt(item.get()));
            }
            return result;
        }

        TEST_F(SetTest, RandomChangesFollowTheModelAcrossCommitAndReopen)
        {
            auto fixture = writer();
            // A fixed seed makes the 3000 steps the same on every run, so a failing step number
            // printed by the asserts can be replayed.
            std::mt19937 random(7);
            // Hash = value % 5: many values share a bucket, so buckets of every form occur.
            std::set<long long> model;
            AddressType address = 0;
            {
                FixtureLock lock(fixture);
                Set set(fixture);
                address = set.getAddress();
                // The extra reference keeps the set's record alive after the local Set is
                // destroyed at the end of the block, so it can be reopened by address after the
                // commit.
                set.incRef(false);
                for (int step = 0; step < 3000; ++step) {
                    const long long value = (long long)(random() % 400);
                    const std::uint64_t hash = std::uint64_t(value % 5);
                    // About one step in three is a removal; values below 400 over only 5 hashes
                    // make repeats and misses frequent, so both true and false results are
                    // checked.
                    if (random() % 3 == 0) {
                        ASSERT_EQ(model.erase(value) == 1, drop(set, hash, value)) << step;
                    } else {
                        ASSERT_EQ(model.insert(value).second, add(set, hash, value)) << step;
                    }
                    // Size is checked after every step, not only at the end, so a miscount is
                    // caught at the step that made it.
                    ASSERT_EQ(model.size(), set.size());
                }
            }
            // Reopening after commit shows that the stored form, not only in-memory state, matches
            // the model.
            fixture->commit();
            Set reopened(fixture, address);
            ASSERT_EQ(model.size(), reopened.size());
            std::vector<long long> elements = elementsOf(reopened);
            // Ascending hash first, then the bucket's order (the stored value).
            std::vector<long long> expected(model.begin(), model.end());
            // The model is already in ascending order, and a stable sort by hash keeps that order
            // inside each hash. For example 3, 5, 8, 10 have hashes 3, 0, 3, 0 and become 5, 10,
            // 3, 8.
            std::stable_sort(expected.begin(), expected.end(),
                             [](long long a, long long b) { return a % 5 < b % 5; });
            EXPECT_EQ(expected, elements);
            // All 400 candidate values are probed, so absent values are checked too, each under
            // its own hash.
            for (long long value = 0; value < 400; ++value) {
                ASSERT_EQ(model.count(value) == 1, contains(reopened, std::uint64_t(value % 5), value)) << value;
            }
        }

        TEST_F(SetTest, BucketsChangeFormWithTheirElements)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            Set set(fixture);
            // Kept so the test can show that the index record survives the set becoming empty.
            const AddressType record_index = set.getIndexAddress();
            EXPECT_TRUE(add(set, 9, 100));
            auto bucket = set.findBucket(9);
            ASSERT_TRUE(bucket);
            // A single element is held inline as an itty entry, with the int's value stored in the
            // item itself rather than in separate storage.
            EXPECT_EQ(bindex::type::itty, bucket->m_code);
            EXPECT_EQ(100u, bucket->m_address.getItem().m_value);

            // An equal value (same hash, == true) changes nothing.
            EXPECT_FALSE(add(set, 9, 100));
            EXPECT_EQ(1u, set.size());
            EXPECT_EQ(1u, set.bucketCount());

            // Two unequal values of one hash: a two-element array.
            EXPECT_TRUE(add(set, 9, 50));
            bucket = set.findBucket(9);
            // Code 2 here marks the two-element array, which lives in its own allocation; its
            // address is kept to prove it is freed later.
            EXPECT_EQ(bindex::type(2), bucket->m_code);
            EXPECT_TRUE(fixture->isAllocated(bucket->m_address.getAddress()));
            const AddressType array = bucket->m_address.getAddress();
            // Both elements share hash 9, so there is still one bucket while size is two.
            EXPECT_EQ(1u, set.bucketCount());

            // Removing one leaves the other inline; the array goes.
            EXPECT_TRUE(drop(set, 9, 100));
            bucket = set.findBucket(9);
            EXPECT_EQ(bindex::type::itty, bucket->m_code);
            EXPECT_EQ(50u, bucket->m_address.getItem().m_value);
            EXPECT_FALSE(fixture->isAllocated(array));
            // The element is already gone, so a second removal reports false and changes nothing.
            EXPECT_FALSE(drop(set, 9, 100));

            // Removing the last erases the entry.
            EXPECT_TRUE(drop(set, 9, 50));
            EXPECT_FALSE(set.findBucket(9));
            EXPECT_EQ(0u, set.size());
            // The last removal erases the bucket entry, but the index record itself stays where it
            // was.
            EXPECT_EQ(record_index, set.getIndexAddress());

            // A sorted vector, and a b-index past 48 elements.
            for (long long v = 0; v < 49; ++v) {
                add(set, 3, v);
                if (v == 4) {
                    EXPECT_EQ(bindex::type::sorted_vector, set.findBucket(3)->m_code);
                }
            }
            EXPECT_EQ(bindex::type::bindex, set.findBucket(3)->m_code);
            EXPECT_EQ(49u, set.size());
        }

        TEST_F(SetTest, PopTakesTheFirstElementOfTheSmallestHash)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            Set set(fixture);
            // An empty set pops nothing and returns null rather than raising.
            EXPECT_EQ(nullptr, set.pop());
            add(set, 20, 1);
            add(set, 10, 8);
            add(set, 10, 3);
            std::vector<long long> popped;
            // Each popped element is owned by the caller, hence the Py_DECREF. Hash 10 is smallest
            // and its bucket is ordered by value, so 3 and 8 come before 1 under hash 20.
            while (PyObject *item = set.pop()) {
                popped.push_back(asInt(item));
                Py_DECREF(item);
            }
            EXPECT_EQ((std::vector<long long>{3, 8, 1}), popped);
            EXPECT_EQ(0u, set.size());
            // Popping a bucket's last element removes the bucket entry as well.
            EXPECT_EQ(0u, set.bucketCount());
        }

        TEST_F(SetTest, ClearAndDropReleaseMembersAndStorage)
        {
            auto fixture = writer();
            PyTypeObject *type = memoType();
            PyRef memo(created(fixture, type));
            FixtureLock lock(fixture);
            std::vector<AddressType> storage;
            AddressType record = 0;
            AddressType index = 0;
            {
                Set set(fixture);
                // The extra reference keeps the record after this Set object is destroyed; the
                // decRef below is what finally drops it.
                set.incRef(false);
                // Buckets of 1, 2, 3, 4, 10 and 60 elements; the object in one of them.
                const int sizes[] = {1, 2, 3, 4, 10, 60};
                for (int b = 0; b < 6; ++b) {
                    for (int v = 0; v < sizes[b]; ++v) {
                        add(set, std::uint64_t(b), 1000 * b + v);
                    }
                }
                // The object joins bucket 2, making it four elements; the test expects the set to
                // hold one reference to it.
                set.insert(2, memo.get());
                EXPECT_EQ(1u, objectRefs(memo.get()));
                for (int b = 1; b < 6; ++b) {
                    storage.push_back(set.findBucket(std::uint64_t(b))->m_address.getAddress());
                    EXPECT_TRUE(fixture->isAllocated(storage.back())) << b;
                }
                index = set.getIndexAddress();
                // Clear must free every bucket's storage and release the held object, yet keep the
                // index record at the same address.
                set.clear();
                EXPECT_EQ(0u, set.size());
                EXPECT_EQ(0u, set.bucketCount());
                EXPECT_EQ(0u, objectRefs(memo.get()));
                EXPECT_EQ(index, set.getIndexAddress());
                for (AddressType address : storage) {
                    EXPECT_FALSE(fixture->isAllocated(address));
                }
                EXPECT_TRUE(elementsOf(set).empty());

                // Filled again, then dropped with its last instance.
                storage.clear();
                for (int b = 0; b < 6; ++b) {
                    for (int v = 0; v < sizes[b]; ++v) {
                        add(set, std::uint64_t(b), 1000 * b + v);
                    }
                }
                // This time the object sits in the 60-element b-index bucket, so dropping the set
                // must release it from that form too.
                set.insert(5, memo.get());
                for (int b = 1; b < 6; ++b) {
                    storage.push_back(set.findBucket(std::uint64_t(b))->m_address.getAddress());
                }
                record = set.getAddress();
                // Dropping the last reference frees the record, the index and all bucket storage,
                // and releases the object; the checks follow the block, once the Set object is
                // gone.
                set.decRef(false);
            }
            EXPECT_EQ(0u, objectRefs(memo.get()));
            EXPECT_FALSE(fixture->isAllocated(record));
            EXPECT_FALSE(fixture->isAllocated(index));
            for (AddressType address : storage) {
                EXPECT_FALSE(fixture->isAllocated(address));
            }
        }

        TEST_F(SetTest, ErrorsLeaveTheSetUnchanged)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            Set set(fixture);
            add(set, 1, 10);
            add(set, 1, 11);
            // The class hashes to 1, the same hash as 10 and 11, so every operation must call
            // __eq__, which raises.
            pyExec("class FailingEq:\n"
                   "    def __hash__(self): return 1\n"
                   "    def __eq__(self, other): raise ValueError('no')\n");
            PyRef failing(pyEval("FailingEq()"));
            const std::vector<std::pair<const char *, std::function<void()>>> calls = {
                {"has", [&] { set.has(1, failing.get()); }},
                {"insert", [&] { set.insert(1, failing.get()); }},
                {"remove", [&] { set.remove(1, failing.get()); }},
            };
            for (const auto &[name, call] : calls) {
                // The Python error becomes an InputException with this message, and the Python
                // error indicator is left clear for the caller.
                EXPECT_EQ("Comparison failed\n", messageOf<InputException>(call)) << name;
                EXPECT_FALSE(PyErr_Occurred()) << name;
                EXPECT_EQ(2u, set.size()) << name;
                // Contents and their order are checked after every failing call, not only size.
                EXPECT_EQ((std::vector<long long>{10, 11}), elementsOf(set)) << name;
            }
            // A value that cannot be stored fails before anything changes.
            PyRef object(pyEval("object()"));
            EXPECT_THROW(set.insert(2, object.get()), AbstractException);
            EXPECT_EQ(2u, set.size());
            EXPECT_FALSE(set.findBucket(2));
        }

        TEST_F(SetTest, AComparisonThatChangesTheSetSearchesAgain)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            // The set is entered through the collection harness, which yields a wrapper object
            // owning it; the Set reference below points into that wrapper.
            PyRef wrapper(m_collections->enter(fixture, std::make_unique<Set>(fixture)));
            Set &set = CollectionHarness::of<Set>(wrapper.get());
            add(set, 1, 10);
            add(set, 1, 11);
            add(set, 1, 12);
            // The probe's == removes the element it is compared with, then says equal.
            pyExec("class Remover:\n"
                   "    target = None\n"
                   "    def __eq__(self, other):\n"
                   "        Remover.target(other)\n"
                   "        return other == 12\n"
                   "    __hash__ = None\n");
            struct Context
            {
                Set *set;
            };
            // A lambda used as a C function pointer cannot capture, so the set is reached through
            // static storage that outlives this call.
            static Context context;
            context.set = &set;
            // METH_O hands the single Python argument, the compared element, to the function as
            // arg.
            static PyMethodDef method = {"remove", [](PyObject *, PyObject *arg) -> PyObject * {
                                             context.set->remove(1, arg);
                                             Py_RETURN_NONE;
                                         },
                                         METH_O, nullptr};
            PyRef function(PyCFunction_New(&method, nullptr));
            PyRef remover_type(pyEval("Remover"));
            PyObject_SetAttrString(remover_type.get(), "target", function.get());
            PyRef probe(pyEval("Remover()"));
            // Every comparison removes the element compared: the search starts over
            // after each change, and 12, found equal, is gone by then.
            EXPECT_FALSE(set.has(1, probe.get()));
            EXPECT_EQ(0u, set.size());
            EXPECT_FALSE(set.findBucket(1));
        }

        TEST_F(SetTest, MembersRowsAndMoves)
        {
            // Two separate prefixes are needed so the move between them can be seen through
            // fixture UUIDs and freed storage.
            auto source = writer("source");
            auto target = writer("target");
            FixtureLock source_lock(source);
            FixtureLock target_lock(target);
            PyTypeObject *type = memoType();
            PyRef memo(created(target, type));

            // A Python set becomes a stored set of its elements, holding the object.
            List owner(target);
            owner.incRef(false);
            PyRef items(Py_BuildValue("[i, i, O]", 1, 2, memo.get()));
            PyRef python_set(PySet_New(items.get()));
            // Appending a Python set to a List in target stores it as a Set of its three elements;
            // the test expects the held object to be counted once.
            owner.append(python_set.get());
            EXPECT_EQ(1u, objectRefs(memo.get()));
            {
                PyRef loaded(owner.getItem(0));
                Set &stored = CollectionHarness::of<Set>(loaded.get());
                EXPECT_EQ(3u, stored.size());
                // The list's slot is the only holder, so a single reference is expected.
                EXPECT_EQ(1u, stored.getRefs().second);
                PyRef two(PyLong_FromLong(2));
                // Lookups pass PyObject_Hash because the conversion from a Python set is expected
                // to store elements under Python's own hash.
                EXPECT_TRUE(stored.has(std::uint64_t(PyObject_Hash(two.get())), two.get()));
                EXPECT_TRUE(stored.has(std::uint64_t(PyObject_Hash(memo.get())), memo.get()));
            }
            // Releasing the list's item drops the set and what it held.
            owner.setItem(0, Py_None);
            EXPECT_EQ(0u, objectRefs(memo.get()));

            // An empty unreferenced set of another prefix moves.
            PyRef empty(m_collections->enter(source, std::make_unique<Set>(source)));
            Set &moving = CollectionHarness::of<Set>(empty.get());
            const AddressType old_address = moving.getAddress();
            const AddressType old_index = moving.getIndexAddress();
            // After the append the set belongs to target, its old record and index are freed in
            // source, and reading the slot back yields the same wrapper object.
            owner.append(empty.get());
            EXPECT_EQ(target->getUUID(), moving.getFixture()->getUUID());
            EXPECT_EQ(1u, moving.getRefs().second);
            EXPECT_FALSE(source->isAllocated(old_address));
            EXPECT_FALSE(source->isAllocated(old_index));
            PyRef loaded(owner.getItem(1));
            EXPECT_EQ(empty.get(), loaded.get());
            // The moved set keeps working in its new prefix.
            add(moving, 4, 4);
            EXPECT_EQ((std::vector<long long>{4}), elementsOf(moving));

            // One with elements does not.
            PyRef full(m_collections->enter(source, std::make_unique<Set>(source)));
            add(CollectionHarness::of<Set>(full.get()), 1, 1);
            // The failed append leaves the set in source and does not grow the list, which still
            // holds two items.
            EXPECT_EQ("Set with items cannot be moved to another fixture\n",
                      messageOf<InputException>([&] { owner.append(full.get()); }));
            EXPECT_EQ(source->getUUID(), CollectionHarness::of<Set>(full.get()).getFixture()->getUUID());
            EXPECT_EQ(2u, owner.size());
        }

        TEST_F(SetTest, InsertAllCopiesEveryElementWithItsOwnReference)
        {
            auto source = writer("source");
            auto target = writer("target");
            FixtureLock source_lock(source);
            FixtureLock target_lock(target);
            PyRef memo(created(target, memoType()));
            Set from(target);
            // 30 ints over hashes 0 to 3, plus the object under 7 and a string under 8, give 32
            // elements.
            for (long long v = 0; v < 30; ++v) {
                add(from, std::uint64_t(v % 4), v);
            }
            from.insert(7, memo.get());
            PyRef text(pyEval("'words'"));
            from.insert(8, text.get());
            {
                Set copy(target);
                copy.insertAll(from);
                EXPECT_EQ(32u, copy.size());
                // The copy holds its own reference, so the object is counted twice.
                EXPECT_EQ(2u, objectRefs(memo.get()));
                // Its buckets are its own.
                from.clear();
                EXPECT_EQ(1u, objectRefs(memo.get()));
                EXPECT_EQ(32u, copy.size());
                EXPECT_TRUE(contains(copy, 2, 6));
                EXPECT_TRUE(copy.has(8, text.get()));
                // Into itself: nothing new.
                copy.insertAll(copy);
                EXPECT_EQ(32u, copy.size());
            }
            // The unreferenced copy released its members when it was destroyed at the end of the
            // block, so the count is back to zero.
            EXPECT_EQ(0u, objectRefs(memo.get()));
            // From another prefix: strings and ints travel.
            Set other(source);
            add(other, 1, 5);
            other.insert(2, text.get());
            Set into(target);
            into.insertAll(other);
            EXPECT_EQ(2u, into.size());
            EXPECT_TRUE(into.has(2, text.get()));
        }

        TEST_F(SetTest, IteratorsFollowChanges)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            Set set(fixture);
            {
                auto iterator = set.getIterator(nullptr);
                // An iterator over an empty set is at its end before any step.
                EXPECT_TRUE(iterator->isEnd());
            }
            add(set, 10, 1);
            add(set, 20, 2);
            add(set, 20, 3);
            add(set, 30, 4);

            auto iterator = set.getIterator(nullptr);
            std::vector<long long> seen;
            // The lambda captures iterator by reference, so later reassigning iterator makes
            // step() drive the new one.
            auto step = [&] {
                PyRef item(iterator->next());
                seen.push_back(asInt(item.get()));
            };
            // These two steps return 1 under hash 10 and 2 under hash 20; 3 would be next.
            step();
            step();
            // A smaller hash is not returned, a larger one is; nothing twice.
            add(set, 5, 99);
            add(set, 40, 5);
            // Removing the element about to be returned moves on to the next one.
            drop(set, 20, 3);
            while (!iterator->isEnd()) {
                step();
            }
            EXPECT_EQ((std::vector<long long>{1, 2, 4, 5}), seen);
            // At its end it stays there.
            add(set, 50, 6);
            EXPECT_TRUE(iterator->isEnd());

            // Detached (end of an atomic section): restores on its next step.
            auto detached = set.getIterator(nullptr);
            seen.clear();
            // The first step returns 99, now under the smallest hash; after detach the iterator
            // must restore its place and go on with 1, 2, 4, 5 and 6 without repeating 99.
            iterator = detached;
            step();
            set.detach();
            EXPECT_TRUE(detached->isDetached());
            while (!iterator->isEnd()) {
                step();
            }
            EXPECT_EQ((std::vector<long long>{99, 1, 2, 4, 5, 6}), seen);
        }

        TEST_F(SetTest, ElementsRemovedAndPutBackBeforeTheNextStepAreStillMet)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            Set set(fixture);
            for (long long i = 1; i <= 4; ++i) {
                // One element per hash: 1 under 10, 2 under 20, 3 under 30 and 4 under 40.
                add(set, std::uint64_t(10 * i), i);
            }
            auto iterator = set.getIterator(nullptr);
            std::vector<long long> seen;
            PyRef first(iterator->next());
            seen.push_back(asInt(first.get()));
            // Every removal restores the iterator, the last one to the end; the
            // elements put back (as a cancelled atomic section does) lie after
            // where its last step left it.
            drop(set, 20, 2);
            drop(set, 30, 3);
            drop(set, 40, 4);
            // Only 2 and 3 come back; 4 stays removed, so iteration is expected to end after 3.
            add(set, 30, 3);
            add(set, 20, 2);
            while (!iterator->isEnd()) {
                PyRef item(iterator->next());
                seen.push_back(asInt(item.get()));
            }
            EXPECT_EQ((std::vector<long long>{1, 2, 3}), seen);
        }

        TEST_F(SetTest, RemovingEachElementWhileIteratingVisitsEveryOneOnce)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            Set set(fixture);
            // Buckets of one, three and six elements.
            std::multiset<long long> expected;
            // Dividing by 10 gives hash 0 for 1, hash 1 for 10 to 12 and hash 2 for 20 to 25, a
            // six-element sorted vector.
            for (long long v : {1, 10, 11, 12, 20, 21, 22, 23, 24, 25}) {
                add(set, std::uint64_t(v / 10), v);
                expected.insert(v);
            }
            auto iterator = set.getIterator(nullptr);
            // A multiset, so an element returned twice would show up as a mismatch.
            std::multiset<long long> seen;
            while (!iterator->isEnd()) {
                PyRef item(iterator->next());
                seen.insert(asInt(item.get()));
                // Each returned element is removed before the next step; removal must succeed
                // every time.
                ASSERT_TRUE(set.remove(std::uint64_t(asInt(item.get()) / 10), item.get()));
            }
            EXPECT_EQ(expected, seen);
            EXPECT_EQ(0u, set.size());
        }

        TEST_F(SetTest, IteratingWhileChangingAtRandomReturnsEveryStayingElementOnce)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            // A fixed seed keeps all 20 rounds reproducible; failing asserts print round and
            // value.
            std::mt19937 random(11);
            for (int round = 0; round < 20; ++round) {
                Set set(fixture);
                std::set<long long> present;
                for (int i = 0; i < 60; ++i) {
                    // 60 draws below 200 over 7 hashes; present records only the values actually
                    // added.
                    const long long v = (long long)(random() % 200);
                    if (add(set, std::uint64_t(v % 7), v)) {
                        present.insert(v);
                    }
                }
                // Elements present from start to end must each come exactly once.
                std::set<long long> staying = present;
                std::map<long long, int> seen;
                auto iterator = set.getIterator(nullptr);
                while (!iterator->isEnd()) {
                    PyRef item(iterator->next());
                    seen[asInt(item.get())]++;
                    // After every step a random value is either added or removed. Added values may
                    // or may not be met, but none may come twice.
                    const long long v = (long long)(random() % 200);
                    if (random() % 2) {
                        if (add(set, std::uint64_t(v % 7), v)) {
                            present.insert(v);
                        }
                    } else if (drop(set, std::uint64_t(v % 7), v)) {
                        present.erase(v);
                        // A value removed during iteration no longer counts as staying, even if it
                        // is added back later.
                        staying.erase(v);
                    }
                }
                for (const auto &[value, count] : seen) {
                    ASSERT_EQ(1, count) << "round " << round << " value " << value;
                }
                for (long long v : staying) {
                    ASSERT_EQ(1u, seen.count(v)) << "round " << round << " value " << v;
                }
                // Empties the set before the Set object is destroyed at the end of the round,
                // since all rounds share one fixture.
                set.clear();
            }
        }

        TEST_F(SetTest, AtomicSectionsDetachSetsThroughTheTable)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            PyRef wrapper(m_collections->enter(fixture, std::make_unique<Set>(fixture)));
            Set &set = CollectionHarness::of<Set>(wrapper.get());
            add(set, 1, 1);
            add(set, 2, 2);
            // This iterator is given the wrapper, unlike the others, which pass null.
            auto iterator = set.getIterator(wrapper.get());
            PyRef first(iterator->next());
            // Detaching through the type table is expected to reach the set behind the wrapper;
            // the iterator then restores itself and returns 2, the remaining element.
            detachObject(TypeId::VLN_SET, wrapper.get());
            EXPECT_TRUE(iterator->isDetached());
            ASSERT_FALSE(iterator->isEnd());
            PyRef second(iterator->next());
            EXPECT_EQ(2, asInt(second.get()));
            EXPECT_TRUE(iterator->isEnd());
            // Any other object passes: the table asks the module for the core object.
            PyRef plain(pyEval("7"));
            detachObject(TypeId::VLN_SET, plain.get());
        }

        TEST_F(SetTest, AClosedPrefixMakesTheSetInaccessible)
        {
            // A separate prefix, so closing it affects no other test.
            auto fixture = newFixture("closing");
            // Held by unique_ptr so the Set outlives the test's handle to its prefix.
            auto set = std::make_unique<Set>(fixture);
            {
                FixtureLock lock(fixture);
                add(*set, 1, 1);
            }
            // The iterator is made before the commit and close, so its next() must fail too.
            auto iterator = set->getIterator(nullptr);
            fixture->commit();
            // After the test's prefix handle is released, every operation is expected to throw
            // InternalException with this message.
            fixture.reset();
            const std::vector<std::pair<const char *, std::function<void()>>> calls = {
                {"has", [&] { contains(*set, 1, 1); }},
                {"insert", [&] { add(*set, 1, 2); }},
                {"remove", [&] { drop(*set, 1, 1); }},
                {"pop", [&] { PyRef(set->pop()); }},
                {"clear", [&] { set->clear(); }},
                {"next", [&] { PyRef(iterator->next()); }},
            };
            for (const auto &[name, call] : calls) {
                EXPECT_EQ("Object instance inaccessible\n", messageOf<InternalException>(call)) << name;
            }
        }


        // Prefixes of a workspace inside an atomic section.
        class SetSectionTest : public test::WorkspaceSession
        {
        protected:
            std::unique_ptr<AtomicContext> begin()
            {
                // Starts empty and is filled inside the inner scope. takeAtomicMutex runs while
                // the Unlocked guard is alive, and the lock is then moved into the AtomicContext,
                // which holds it.
                std::unique_lock<std::mutex> lock;
                {
                    Unlocked unlocked(*this);
                    lock = AtomicContext::takeAtomicMutex();
                }
                return std::make_unique<AtomicContext>(m_ws, std::move(lock));
            }
        };

        TEST_F(SetSectionTest, AMovedSetStaysRegisteredUnderItsNewAddressAndIsDetachedAtTheEnd)
        {
            // Two read-write prefixes: the set is created in a and moved to b.
            auto a = m_ws->getFixtureEx(PrefixName("a"), AccessType::read_write, false);
            auto b = m_ws->getFixtureEx(PrefixName("b"), AccessType::read_write, false);
            CollectionHarness harness;
            auto context = begin();
            PyRef wrapper;
            {
                FixtureLock lock(a);
                wrapper = PyRef(harness.enter(a, std::make_unique<Set>(a)));
            }
            Set &set = CollectionHarness::of<Set>(wrapper.get());
            const AddressType old_address = set.getAddress();
            // Registers the set in the atomic section under its address in a.
            context->add(*a, old_address, wrapper.get());
            {
                FixtureLock lock(b);
                List owner(b);
                owner.incRef(false);
                // Appending the empty set to a list in b moves it there, which is checked by UUID
                // before elements are added.
                owner.append(wrapper.get());
                EXPECT_EQ(b->getUUID(), set.getFixture()->getUUID());
                add(set, 1, 1);
                add(set, 2, 2);
            }
            // One entry, under the new address: adding there changes nothing.
            EXPECT_EQ(1u, context->size());
            // The table has already followed the move, so registering under the new address adds
            // no second entry.
            context->add(*b, set.getAddress(), wrapper.get());
            EXPECT_EQ(1u, context->size());
            auto iterator = set.getIterator(wrapper.get());
            PyRef first(iterator->next());
            // Approving ends the section: the table is emptied and each registered set detached,
            // so the iterator restores and goes on.
            context->approve();
            EXPECT_EQ(0u, context->size());
            // Detached through the table at the end: the iterator restores and goes on.
            EXPECT_TRUE(iterator->isDetached());
            PyRef second(iterator->next());
            EXPECT_EQ(2, asInt(second.get()));
            EXPECT_TRUE(iterator->isEnd());
            EXPECT_EQ(2u, set.size());
            iterator.reset();
            // The iterator is released before the language caches of both prefixes are cleared.
            a->getLangCache().clear(false, false);
            b->getLangCache().clear(false, false);
        }
    }
}
