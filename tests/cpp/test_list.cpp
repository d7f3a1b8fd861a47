/*
 * Tests the persistent List of Python objects. Random append, overwrite, delete and pop are
 * checked against a std::vector across commit and reopening. Other tests cover refusal of
 * positions at or past the size, how pop and deletion fill a gap, identity-based index and count,
 * compare, iterators across removals, the references stored members take and release, and moving
 * lists between fixtures. Python.h is included before any standard header, as Python requires.
 */
#include <Python.h>

#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/list/List.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/Member.hpp"

#include "support/CollectionHarness.hpp"
#include "support/CollectionTest.hpp"
#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/MemoHarness.hpp"
#include "support/PyEval.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;
        using test::MemoTypeSpec;
        using test::pyEval;
        using test::pyExec;
        using test::PyRef;
        using test::pyRepr;

        using ListTest = test::CollectionTest;

        TEST_F(ListTest, RandomOperationsFollowTheModelAcrossCommitAndReopen)
        {
            auto fixture = writer();
            std::mt19937 random(42);
            std::vector<long long> model;
            AddressType address = 0;
            {
                FixtureLock lock(fixture);
                List list(fixture);
                address = list.getAddress();
                // The added reference keeps the list stored after this instance goes out of scope,
                // so it can be reopened at address once the lock is released.
                list.incRef(false);
                for (int step = 0; step < 3000; ++step) {
                    // Ops 0 to 4 append, as does any step on an empty model since the others need
                    // an index; 5 and 6 overwrite, 7 deletes with a null item, and 8 and 9 pop.
                    const int op = int(random() % 10);
                    // Values span -50000 to 49999.
                    const long long value = (long long)(random() % 100000) - 50000;
                    PyRef item(PyLong_FromLongLong(value));
                    if (op < 5 || model.empty()) {
                        list.append(item.get());
                        model.push_back(value);
                    } else if (op < 7) {
                        const std::size_t index = random() % model.size();
                        list.setItem(index, item.get());
                        model[index] = value;
                    } else if (op == 7) {
                        const std::size_t index = random() % model.size();
                        list.setItem(index, nullptr);
                        // Deletion shifts the later items down, as erase does on the model.
                        model.erase(model.begin() + std::ptrdiff_t(index));
                    } else {
                        // pop fills the gap with the last item.
                        const std::size_t index = random() % model.size();
                        PyRef popped(list.pop(index));
                        ASSERT_EQ(model[index], PyLong_AsLongLong(popped.get()));
                        // When index is the last position, this copies the item onto itself before
                        // pop_back removes it.
                        model[index] = model.back();
                        model.pop_back();
                    }
                    ASSERT_EQ(model.size(), list.size());
                }
            }
            // Committed after the lock's scope ends, then read through a new instance at the same
            // address.
            fixture->commit();
            List reopened(fixture, address);
            ASSERT_EQ(model.size(), reopened.size());
            for (std::size_t i = 0; i < model.size(); ++i) {
                PyRef item(reopened.getItem(i));
                ASSERT_EQ(model[i], PyLong_AsLongLong(item.get())) << i;
            }
        }

        TEST_F(ListTest, PositionsAtOrPastTheCountAreRefused)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            List list(fixture);
            PyRef value(pyEval("7"));
            // Even position 0 is refused while the list is empty.
            EXPECT_EQ("Index out of range: 0\n", messageOf<IndexException>([&] { PyRef(list.getItem(0)); }));
            appendAll(list, {"1", "2", "3"});
            const std::vector<std::pair<const char *, std::function<void()>>> cases = {
                {"getItem", [&] { PyRef(list.getItem(3)); }},
                {"setItem", [&] { list.setItem(3, value.get()); }},
                {"pop", [&] { PyRef(list.pop(3)); }},
            };
            // Each refused call, at position 3 on a list of 3 items, leaves the contents
            // unchanged.
            for (const auto &[name, call] : cases) {
                EXPECT_EQ("Index out of range: 3\n", messageOf<IndexException>(call)) << name;
                EXPECT_EQ("[1, 2, 3]", reprOf(list)) << name;
            }
        }

        TEST_F(ListTest, PopFillsTheGapWhileDeletionKeepsTheOrder)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            List popped(fixture);
            appendAll(popped, {"'A'", "'B'", "'C'"});
            // Popping position 0 of [A, B, C] moves C, the last item, into the gap, giving [C, B];
            // popping the last position just removes it.
            PyRef first(popped.pop(0));
            EXPECT_EQ("'A'", pyRepr(first.get()));
            EXPECT_EQ("['C', 'B']", reprOf(popped));
            PyRef last(popped.pop(1));
            EXPECT_EQ("'B'", pyRepr(last.get()));
            EXPECT_EQ("['C']", reprOf(popped));

            List deleted(fixture);
            appendAll(deleted, {"'A'", "'B'", "'C'"});
            // Deleting keeps the order, shifting B and C down.
            deleted.setItem(0, nullptr);
            EXPECT_EQ("['B', 'C']", reprOf(deleted));
        }

        TEST_F(ListTest, IndexAndCountMatchByIdentityAndCompareLooksAtStoredMembers)
        {
            auto fixture = writer();
            PyRef memo(created(fixture, memoType()));
            FixtureLock lock(fixture);
            List list(fixture);
            appendAll(list, {"'text'", "None", "True"});
            list.append(memo.get());
            PyRef text(pyEval("'text'"));
            // A string built separately is a different object, so index throws and count gives 0
            // even though an equal string is stored; None, True and the memo object are found by
            // identity.
            EXPECT_EQ("Item is not in a list \n", messageOf<InputException>([&] { list.index(text.get()); }));
            EXPECT_EQ(0u, list.count(text.get()));
            EXPECT_EQ(1u, list.index(Py_None));
            EXPECT_EQ(2u, list.index(Py_True));
            EXPECT_EQ(3u, list.index(memo.get()));
            EXPECT_EQ(1u, list.count(memo.get()));

            List ints_a(fixture);
            List ints_b(fixture);
            appendAll(ints_a, {"1", "2"});
            appendAll(ints_b, {"1", "2"});
            // Equal ints compare equal; appending None makes the lengths differ.
            EXPECT_TRUE(ints_a.compare(ints_b));
            ints_b.append(Py_None);
            EXPECT_FALSE(ints_a.compare(ints_b));

            // Strings and bytes stored apart compare by their contents.
            List strings_a(fixture);
            List strings_b(fixture);
            List strings_c(fixture);
            appendAll(strings_a, {"'a'", "b'x'"});
            appendAll(strings_b, {"'a'", "b'x'"});
            appendAll(strings_c, {"'a'", "b'y'"});
            EXPECT_TRUE(strings_a.compare(strings_b));
            EXPECT_FALSE(strings_a.compare(strings_c));
        }

        TEST_F(ListTest, IteratorsFollowRemovalsAndAppends)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            PyRef wrapper(m_collections->newList(fixture));
            List &list = listOf(wrapper.get());
            appendAll(list, {"0", "1", "2", "3", "4"});
            auto iterator = list.getIterator(wrapper.get());
            std::vector<std::string> seen;
            for (int i = 0; i < 3; ++i) {
                // Three steps read 0, 1 and 2, leaving the position at 3.
                PyRef item(iterator->next());
                seen.push_back(pyRepr(item.get()));
            }
            PyRef popped(list.pop(0));
            // [4, 1, 2, 3]: the iterator goes on at position 3.
            EXPECT_EQ(3u, iterator->getPosition());
            // Appended after the pop, 5 is reached at position 4, while the 4 moved into position
            // 0 is never seen, so the iterator yields 0, 1, 2, 3, 5.
            appendAll(list, {"5"});
            while (!iterator->isEnd()) {
                PyRef item(iterator->next());
                seen.push_back(pyRepr(item.get()));
            }
            EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3", "5"}), seen);

            // Detached: the next step restores first.
            list.clear();
            iterator->detach();
            // After clear and detach, the iterator reports its end.
            EXPECT_TRUE(iterator->isEnd());
        }

        TEST_F(ListTest, StoredMembersHoldOneReferenceEach)
        {
            auto fixture = writer();
            PyTypeObject *type = memoType();
            PyRef memo(created(fixture, type));
            PyRef other(created(fixture, type));
            AddressType outer_address = 0;
            {
                FixtureLock lock(fixture);
                List outer(fixture);
                outer_address = outer.getAddress();
                outer.incRef(false);
                outer.append(memo.get());
                // objectRefs counts the references stored members hold; outer's slot holds one.
                EXPECT_EQ(1u, objectRefs(memo.get()));
                // A nested Python list becomes a list of its own holding the object.
                PyRef nested(Py_BuildValue("[O, O]", memo.get(), other.get()));
                outer.append(nested.get());
                // The nested list, stored as a list of its own, adds one reference to memo and one
                // to other.
                EXPECT_EQ(2u, objectRefs(memo.get()));
                EXPECT_EQ(1u, objectRefs(other.get()));

                {
                    List copy(fixture, outer);
                    // The copy holds memo once directly, making 3. The nested list is shared
                    // rather than copied, so its own count rises to 2 while memo gains nothing
                    // from it.
                    EXPECT_EQ(3u, objectRefs(memo.get()));
                    // The same object and the same nested list, each counted once more.
                    EXPECT_TRUE(copy.compare(outer));
                    PyRef nested_wrapper(outer.getItem(1));
                    EXPECT_EQ(2u, listOf(nested_wrapper.get()).getRefs().second);
                }
                // The unreferenced copy went with its instance, releasing its members.
                EXPECT_EQ(2u, objectRefs(memo.get()));

                // Overwriting the nested list releases it and so what it held.
                outer.setItem(1, Py_None);
                // Dropping the nested list's last reference releases memo (2 → 1) and other (1 →
                // 0).
                EXPECT_EQ(1u, objectRefs(memo.get()));
                EXPECT_EQ(0u, objectRefs(other.get()));
                outer.setItem(1, other.get());
                EXPECT_EQ(1u, objectRefs(other.get()));
                // Drops the reference taken by incRef, so the list goes when this instance does.
                outer.decRef(false);
            }
            // The last instance went with no references: the members are released.
            EXPECT_EQ(0u, objectRefs(memo.get()));
            EXPECT_EQ(0u, objectRefs(other.get()));
            // outer's record no longer exists.
            EXPECT_FALSE(fixture->isAllocated(outer_address));
        }

        TEST_F(ListTest, ClearReleasesMembersAndFreesBlocks)
        {
            auto fixture = writer();
            PyRef memo(created(fixture, memoType()));
            FixtureLock lock(fixture);
            List list(fixture);
            for (int i = 0; i < 2000; ++i) {
                list.append(memo.get());
            }
            // The same object appended 2000 times holds 2000 references, and clear releases all of
            // them.
            EXPECT_EQ(2000u, objectRefs(memo.get()));
            list.clear();
            EXPECT_EQ(0u, list.size());
            EXPECT_EQ(0u, objectRefs(memo.get()));
        }

        TEST_F(ListTest, ListMembersLoadAsTheirWrapperAndCopiesAreCounted)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            PyRef inner(m_collections->newList(fixture));
            List outer(fixture);
            outer.append(inner.get());
            outer.append(inner.get());
            // Appending the same list twice stores two references to one list, not two copies.
            EXPECT_EQ(2u, listOf(inner.get()).getRefs().second);
            PyRef loaded(outer.getItem(0));
            // getItem returns the very wrapper that was appended; pop then drops one of the two
            // references.
            EXPECT_EQ(inner.get(), loaded.get());
            EXPECT_EQ(0u, outer.index(inner.get()));
            PyRef popped(outer.pop(1));
            EXPECT_EQ(1u, listOf(inner.get()).getRefs().second);
        }

        TEST_F(ListTest, MovingToAnotherPrefixOnlyWhenEmptyAndUnreferenced)
        {
            auto source = writer("source");
            auto target = writer("target");
            FixtureLock source_lock(source);
            FixtureLock target_lock(target);
            PyRef empty(m_collections->newList(source));
            // The empty, unreferenced list still lives in source here.
            const AddressType old_address = listOf(empty.get()).getAddress();
            List owner(target);
            owner.append(empty.get());
            List &moved = listOf(empty.get());
            // Appending it to a list in target moves it: its fixture becomes target, its old
            // record in source is freed, and the wrapper stays the same object, now with one
            // reference.
            EXPECT_EQ(target->getUUID(), moved.getFixture()->getUUID());
            EXPECT_EQ(1u, moved.getRefs().second);
            EXPECT_FALSE(source->isAllocated(old_address));
            PyRef loaded(owner.getItem(0));
            EXPECT_EQ(empty.get(), loaded.get());
            moved.append(Py_None);
            EXPECT_EQ(1u, moved.size());

            PyRef full(m_collections->newList(source));
            listOf(full.get()).append(Py_None);
            // A list holding items is refused and stays in source, and owner keeps its one item.
            EXPECT_EQ("List with items cannot be moved to another fixture\n",
                      messageOf<InputException>([&] { owner.append(full.get()); }));
            EXPECT_EQ(1u, owner.size());
            EXPECT_EQ(source->getUUID(), listOf(full.get()).getFixture()->getUUID());

            PyRef referenced(m_collections->newList(source));
            List holder(source);
            holder.append(referenced.get());
            // A list already referenced by holder in source is refused as well.
            EXPECT_EQ("List with references cannot be moved to another fixture\n",
                      messageOf<InputException>([&] { owner.append(referenced.get()); }));
        }

    }
}
