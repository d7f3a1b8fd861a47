/*
 * Exercises Tuple, a fixed-size collection stored in a fixture. The tests cover its record size
 * for each packed count, item access, index, count, compare and iteration, the release of its
 * members when it is dropped, and its move into another fixture when a list there takes it. Every
 * test gets fixtures from writer() and holds a FixtureLock around store calls. Python values
 * become stored tuples through m_collections->newTuple, and tupleOf reaches the Tuple behind the
 * returned wrapper. The last test wraps the target's allocator so that each allocation of a move
 * fails in turn, and compares the source before and after.
 */
#include <Python.h>

#include "object_model/tuple/Tuple.hpp"

#include "support/CollectionTest.hpp"
#include "support/FailingMetaAllocator.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;
        using test::pyEval;
        using test::PyRef;
        using test::pyRepr;

        using TupleTest = test::CollectionTest;

        // The returned reference belongs to the wrapper object, so it is valid only while the
        // caller keeps that wrapper alive.
        Tuple &tupleOf(PyObject *wrapper) { return test::CollectionHarness::of<Tuple>(wrapper); }

        TEST_F(TupleTest, RecordSizeFollowsThePackedCount)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            // The sizes are 12 bytes, plus the packed count's own length, plus 9 bytes per item.
            // The count takes 1 byte up to 127, 2 bytes from 128 and 3 bytes at 16384. For
            // example, 128 items give 12 + 2 + 128 * 9 = 1166.
            const std::vector<std::pair<std::uint32_t, std::size_t>> cases = {
                {0, 13}, {1, 22}, {127, 12 + 1 + 127 * 9}, {128, 1166}, {16384, 12 + 3 + 16384 * 9}};
            for (const auto &[n, size] : cases) {
                EXPECT_EQ(size, Tuple::recordSize(n)) << n;
                Tuple tuple(new_instance, fixture, n);
                // The fixture's own allocation record must agree with recordSize, so a record is
                // never over- or under-allocated.
                EXPECT_EQ(size, fixture->getAllocSize(tuple.getAddress())) << n;
                // Reopening from the bare address must read the count back out of the packed
                // header.
                Tuple reopened(fixture, tuple.getAddress());
                EXPECT_EQ(n, reopened.size());
            }
            // A zero-length tuple still gets a record (13 bytes above), but any index on it is out
            // of range for both reading and writing.
            Tuple empty(new_instance, fixture, 0);
            EXPECT_EQ("Index out of range: 0\n", messageOf<InputException>([&] { PyRef(empty.getItem(0)); }));
            EXPECT_EQ("Index out of range: 0\n", messageOf<InputException>([&] { empty.setItem(0, Py_None); }));
        }

        TEST_F(TupleTest, ItemsIndexCompareAndIteration)
        {
            auto fixture = writer();
            PyRef memo(created(fixture, memoType()));
            FixtureLock lock(fixture);
            // The built tuple holds 5, 'text', None and the memo object, in that order.
            PyRef items(Py_BuildValue("(isOO)", 5, "text", Py_None, memo.get()));
            PyRef wrapper(m_collections->newTuple(fixture, items.get()));
            Tuple &tuple = tupleOf(wrapper.get());
            // Storing the tuple adds exactly one stored reference to the memo object.
            EXPECT_EQ(1u, objectRefs(memo.get()));
            PyRef text(tuple.getItem(1));
            EXPECT_EQ("'text'", pyRepr(text.get()));
            // The string read back from position 1 is not found by index, while None and the memo
            // object are found by position.
            EXPECT_EQ("Item is not in a list \n", messageOf<InputException>([&] { tuple.index(text.get()); }));
            EXPECT_EQ(2u, tuple.index(Py_None));
            EXPECT_EQ(3u, tuple.index(memo.get()));
            EXPECT_EQ(1u, tuple.count(memo.get()));

            PyRef ints(pyEval("(1, 2)"));
            PyRef strings(pyEval("('a', 'b')"));
            // Tuples a and b get equal integers, c and d the same string, and e a different one,
            // so that equal, unequal and differently sized pairs can be compared.
            Tuple a(new_instance, fixture, 2), b(new_instance, fixture, 2), c(new_instance, fixture, 1),
                d(new_instance, fixture, 1), e(new_instance, fixture, 1);
            for (Tuple *t : {&a, &b}) {
                t->setItem(0, PyTuple_GET_ITEM(ints.get(), 0));
                t->setItem(1, PyTuple_GET_ITEM(ints.get(), 1));
            }
            c.setItem(0, PyTuple_GET_ITEM(strings.get(), 0));
            d.setItem(0, PyTuple_GET_ITEM(strings.get(), 0));
            e.setItem(0, PyTuple_GET_ITEM(strings.get(), 1));
            EXPECT_TRUE(a.compare(b));
            // Equal strings stored apart compare by their contents.
            EXPECT_TRUE(c.compare(d));
            EXPECT_FALSE(c.compare(e));
            // Tuples of different sizes compare unequal.
            EXPECT_FALSE(a.compare(c));

            PyRef three(pyEval("(1, 'two', 3.0)"));
            PyRef small(m_collections->newTuple(fixture, three.get()));
            // The iterator is built from the wrapper, and each next() result is a new reference
            // held by PyRef until the loop's end.
            auto iterator = tupleOf(small.get()).getIterator(small.get());
            std::vector<std::string> seen;
            while (!iterator->isEnd()) {
                PyRef item(iterator->next());
                seen.push_back(pyRepr(item.get()));
            }
            EXPECT_EQ((std::vector<std::string>{"1", "'two'", "3.0"}), seen);
            // The iterator stays at its end once the last item has been taken.
            EXPECT_TRUE(iterator->isEnd());
        }

        TEST_F(TupleTest, DropReleasesEveryMember)
        {
            auto fixture = writer();
            PyRef memo(created(fixture, memoType()));
            FixtureLock lock(fixture);
            AddressType address = 0;
            {
                // The memo object is held twice: once directly and once inside the nested list,
                // which gives the count of 2 below.
                PyRef items(Py_BuildValue("(O[O])", memo.get(), memo.get()));
                List holder(fixture);
                holder.append(items.get());
                EXPECT_EQ(2u, objectRefs(memo.get()));
                PyRef loaded(holder.getItem(0));
                address = tupleOf(loaded.get()).getAddress();
                // Clearing the list removes its reference to the tuple, but the wrapper loaded
                // from it keeps the tuple allocated.
                holder.clear();
                // Still held by the loaded wrapper.
                EXPECT_TRUE(fixture->isAllocated(address));
            }
            // The last wrapper goes with the cache entry: the tuple is dropped with its members.
            fixture->getLangCache().clear(true, false);
            // Both memo references go: the tuple's own one and the one of the list it held.
            EXPECT_EQ(0u, objectRefs(memo.get()));
            EXPECT_FALSE(fixture->isAllocated(address));
        }

        TEST_F(TupleTest, MovingCopiesItemsIntoTheTargetPrefix)
        {
            auto source = writer("source");
            auto target = writer("target");
            PyRef memo(created(source, memoType()));
            FixtureLock source_lock(source);
            FixtureLock target_lock(target);
            // The tuple holds 7, 'text', an empty list and b'raw', so the move has to carry plain
            // values, a nested collection and bytes.
            PyRef items(Py_BuildValue("(is[]y)", 7, "text", "raw"));
            PyRef wrapper(m_collections->newTuple(source, items.get()));
            Tuple &tuple = tupleOf(wrapper.get());
            const AddressType old_address = tuple.getAddress();
            PyRef nested(tuple.getItem(2));
            // The nested list's address is taken before the move, so the test can check afterwards
            // that the source freed it.
            const AddressType nested_address = test::CollectionHarness::of<List>(nested.get()).getAddress();

            List owner(target);
            // Appending to a list in the target moves the tuple there, leaving one reference (the
            // owner's) and freeing its old record in the source.
            owner.append(wrapper.get());
            EXPECT_EQ(target->getUUID(), tuple.getFixture()->getUUID());
            EXPECT_EQ(1u, tuple.getRefs().second);
            EXPECT_FALSE(source->isAllocated(old_address));
            // The nested list had only the tuple's reference: it moved along.
            List &moved_list = test::CollectionHarness::of<List>(nested.get());
            EXPECT_EQ(target->getUUID(), moved_list.getFixture()->getUUID());
            EXPECT_EQ(1u, moved_list.getRefs().second);
            EXPECT_FALSE(source->isAllocated(nested_address));
            PyRef text(tuple.getItem(1));
            EXPECT_EQ("'text'", pyRepr(text.get()));
            PyRef raw(tuple.getItem(3));
            EXPECT_EQ("b'raw'", pyRepr(raw.get()));
            PyRef loaded(owner.getItem(0));
            // The owner hands back the same wrapper object that was moved, rebound to the new
            // record.
            EXPECT_EQ(wrapper.get(), loaded.get());

            PyRef with_object(Py_BuildValue("(O)", memo.get()));
            PyRef refused(m_collections->newTuple(source, with_object.get()));
            // A tuple that refers to an object is refused as a whole: the memo keeps its single
            // reference and the tuple stays in the source.
            EXPECT_EQ("Tuple with object references cannot be moved to another fixture\n",
                      messageOf<InputException>([&] { owner.append(refused.get()); }));
            EXPECT_EQ(1u, objectRefs(memo.get()));
            EXPECT_EQ(source->getUUID(), tupleOf(refused.get()).getFixture()->getUUID());

            // A member that cannot follow leaves the tuple where it was, references intact.
            PyRef with_items(Py_BuildValue("(s[i])", "kept", 1));
            PyRef stays(m_collections->newTuple(source, with_items.get()));
            PyRef full(tupleOf(stays.get()).getItem(1));
            // The refusal comes from the nested non-empty list, and the tuple is left unchanged
            // with it.
            EXPECT_EQ("List with items cannot be moved to another fixture\n",
                      messageOf<InputException>([&] { owner.append(stays.get()); }));
            EXPECT_EQ(source->getUUID(), tupleOf(stays.get()).getFixture()->getUUID());
            EXPECT_EQ(1u, test::CollectionHarness::of<List>(full.get()).getRefs().second);
            // Neither refused append added anything to the owner.
            EXPECT_EQ(1u, owner.size());
        }

        // What a tuple reads as, with the prefix and references of each list and
        // tuple it holds.
        std::vector<std::string> readTuple(const Tuple &tuple)
        {
            // Each list or tuple member is described by size, fixture UUID and reference count,
            // and nested tuples are listed under it, indented two spaces. Two reads can therefore
            // be compared as plain string vectors.
            std::vector<std::string> result;
            for (std::uint32_t i = 0; i < tuple.size(); ++i) {
                PyRef item(tuple.getItem(i));
                const std::string type = Py_TYPE(item.get())->tp_name;
                // The harness wrapper type names tell collections apart from plain values, which
                // are compared by their repr.
                if (type == "test.PList") {
                    const List &list = test::CollectionHarness::of<List>(item.get());
                    result.push_back("list of " + std::to_string(list.size()) + " in " +
                                     std::to_string(list.getFixture()->getUUID()) + ", refs " +
                                     std::to_string(list.getRefs().second));
                } else if (type == "test.PTuple") {
                    const Tuple &inner = tupleOf(item.get());
                    result.push_back("tuple in " + std::to_string(inner.getFixture()->getUUID()) + ", refs " +
                                     std::to_string(inner.getRefs().second));
                    for (const std::string &text : readTuple(inner)) {
                        result.push_back("  " + text);
                    }
                } else {
                    result.push_back(pyRepr(item.get()));
                }
            }
            return result;
        }

        // A move that runs out of room in the target at each of its allocations in
        // turn: the source tuple reads as before (the collections it holds back in
        // its prefix, one reference each) and the target keeps nothing.
        TEST_F(TupleTest, AMoveThatRunsOutOfRoomLeavesTheSourceAsItWas)
        {
            auto source = writer("source");
            std::shared_ptr<test::FailingMetaAllocator> meta;
            // The hook is set only while the target is created, so only the target's allocator is
            // the failing one.
            m_make_meta = [&meta](std::shared_ptr<PrefixImpl> prefix, SlabRecycler *recycler) {
                meta = std::make_shared<test::FailingMetaAllocator>(prefix, recycler, true);
                return meta;
            };
            auto target = writer("target");
            // Clearing the hook keeps later fixtures on the default allocator.
            m_make_meta = nullptr;
            FixtureLock source_lock(source);
            FixtureLock target_lock(target);
            // The owner's place exists already: writing it allocates nothing after the move.
            List owner(target);
            // Storing None first makes the owner's slot exist, so the move is the only thing in
            // setItem that allocates in the target.
            owner.append(Py_None);
            std::uint64_t failures = 0;
            // Round n makes the n-th allocation of the move fail. The loop ends at the first round
            // whose failure is never reached, so every allocation point before it has been tried
            // once.
            for (std::uint64_t n = 0;; ++n) {
                // A fresh tuple is built each round, because a successful move changes the earlier
                // one. Its three empty lists and the nested tuple with a list give the move
                // several allocations.
                PyRef items(Py_BuildValue("([]s[]y([]i)[])", "text", "raw", 5));
                PyRef wrapper(m_collections->newTuple(source, items.get()));
                Tuple &tuple = tupleOf(wrapper.get());
                const std::vector<std::string> before = readTuple(tuple);
                // This is the target's count of live allocations, taken before the attempt; a
                // failed move must return it to this value.
                const std::int64_t live = meta->getLive();
                meta->failAt(n);
                try {
                    owner.setItem(0, wrapper.get());
                } catch (const InternalException &) {
                    ++failures;
                    // The caught exception must have come from the injected failure, which is then
                    // used up.
                    ASSERT_FALSE(meta->failurePending());
                    EXPECT_EQ(source->getUUID(), tuple.getFixture()->getUUID()) << n;
                    EXPECT_EQ(before, readTuple(tuple)) << "failing allocation " << n;
                    EXPECT_EQ(live, meta->getLive()) << "failing allocation " << n;
                    PyRef kept(owner.getItem(0));
                    EXPECT_EQ(Py_None, kept.get());
                    continue;
                }
                // A move that succeeded while the failure was still pending made fewer than n + 1
                // allocations, so every point has been covered.
                ASSERT_TRUE(meta->failurePending()) << "an allocation failed unseen";
                meta->failAt(std::nullopt);
                EXPECT_EQ(target->getUUID(), tuple.getFixture()->getUUID());
                PyRef stored(owner.getItem(0));
                EXPECT_EQ(wrapper.get(), stored.get());
                break;
            }
            // More than five rounds failed, so the move has more than five allocation points and
            // each was exercised.
            EXPECT_GT(failures, 5u);
        }

    }
}
