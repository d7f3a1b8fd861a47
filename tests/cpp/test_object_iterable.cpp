// Query results over a real tag index: positions taken in one pass (each object
// unloaded once), sizes that count keys not filtered objects, the slice table,
// the empty result, and a walk that a flush overtakes.
#include "object_model/tags/ObjectIterable.hpp"

#include "core/python/ModuleServices.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/Fixture.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

// messageOf catches E from the statement and yields its message, which ends in a newline, so the
// expected text gets one appended.
#define EXPECT_THROW_MESSAGE(statement, E, text) EXPECT_EQ(std::string(text) + "\n", messageOf<E>([&] { statement; }))

        // Objects the test tags: only their addresses matter here.
        struct Plain : TagSubject
        {
            UniqueAddress address;
            // The number sits above the low 14 bits, so unloadNumber recovers it with a right
            // shift by 14.
            explicit Plain(std::uint64_t n) : address(UniqueAddress::fromValue(n << 14)) {}
            std::optional<UniqueAddress> tryGetUniqueAddress() const override { return address; }
            const void *identity() const override { return this; }
            bool isDropped() const override { return false; }
            bool isDefunct() const override { return false; }
            void incTagRef() override {}
            bool decTagRef() override { return false; }
            bool hasRefs() const override { return true; }
            bool isHeldElsewhere() const override { return true; }
            std::vector<std::uint64_t> getTypeTags() const override { return {}; }
        };

        // Unloading gives the object's number as a Python int and counts the calls.
        std::map<std::uint64_t, int> g_unloads;

        // Returns a new reference that the caller must release. Each call bumps g_unloads for the
        // object's number, so tests can see which positions were actually unloaded.
        PyObject *unloadNumber(const swine_ptr<Fixture> &, std::uint64_t unique_address, std::uint16_t)
        {
            ++g_unloads[unique_address >> 14];
            return PyLong_FromUnsignedLongLong(unique_address >> 14);
        }

        // Every address is reported as existing.
        bool alwaysExists(const swine_ptr<Fixture> &, std::uint64_t, std::uint16_t) { return true; }

        std::uint64_t numberOf(PyObject *object) { return PyLong_AsUnsignedLongLong(object); }

        class ObjectIterableTest : public test::FixtureTest
        {
        protected:
            swine_ptr<Fixture> m_fixture;
            TagIndex *m_tags = nullptr;
            // Held for the whole test, and released in TearDown before the fixture itself.
            std::unique_ptr<FixtureLock> m_lock;
            // The module services in force before SetUp, put back by TearDown.
            python::ModuleServices m_saved;
            PyGILState_STATE m_gil{};
            // Keeps each tagged object alive, and gives tag() and untag() the same object for a
            // given number.
            std::map<std::uint64_t, std::shared_ptr<Plain>> m_objects;
            // The one tag every test object gets and every query asks for.
            static constexpr std::uint64_t KEY = 77;

            void SetUp() override
            {
                FixtureTest::SetUp();
                // The GIL is taken before anything else and kept until TearDown, because the
                // unload hook and iteration create and release Python ints.
                m_gil = PyGILState_Ensure();
                m_fixture = newFixture("p");
                m_lock = std::make_unique<FixtureLock>(m_fixture);
                // The tag index takes the class and enum factories, so they are made first as
                // dependencies of the same fixture.
                auto *classes = m_fixture->makeDependency<ClassFactory>(m_fixture);
                auto *enums = m_fixture->makeDependency<EnumFactory>(m_fixture);
                m_tags = m_fixture->makeDependency<TagIndex>(*m_fixture, *classes, *enums,
                                                             m_fixture->getLimitedStringPool(),
                                                             m_fixture->getVObjectCache(), m_fixture->createMutationLog());
                python::ModuleServices services = python::moduleServices();
                // Swapping in these hooks routes every unload and existence check through the
                // functions above. installModuleServices returns the previous set, which is saved
                // for TearDown.
                services.unloadObject = unloadNumber;
                services.isExistingObject = alwaysExists;
                m_saved = python::installModuleServices(services);
                // Counts left by earlier tests must not leak into this one.
                g_unloads.clear();
            }

            void TearDown() override
            {
                // Undoes SetUp in reverse: hooks back first, then the objects, the lock and the
                // fixture, with the GIL released last.
                python::installModuleServices(m_saved);
                m_objects.clear();
                m_lock.reset();
                m_fixture.reset();
                PyGILState_Release(m_gil);
                FixtureTest::TearDown();
            }

            void tag(std::uint64_t n)
            {
                auto &o = m_objects[n];
                // Tagging a number again reuses its object, so repeated tags all go to one
                // identity.
                if (!o) {
                    o = std::make_shared<Plain>(n);
                }
                m_tags->addTags(o, {KEY});
            }

            // at() throws for a number that was never tagged.
            void untag(std::uint64_t n) { m_tags->removeTags(m_objects.at(n), {KEY}); }

            // The result of a query for KEY, remembering how it was asked.
            std::shared_ptr<ObjectIterable> query()
            {
                auto source = std::make_shared<QuerySource>();
                source->m_components = {TagQuery::shortTag(KEY)};
                // The iterator comes from the index's find over the same components that are then
                // recorded on the result as its source.
                auto result = std::make_shared<ObjectIterable>(m_fixture, m_tags->find(source->m_components),
                                                               nullptr, nullptr);
                result->setQuerySource(source);
                return result;
            }

            static std::vector<std::uint64_t> numbers(const ObjectIterable &iterable)
            {
                std::vector<std::uint64_t> got;
                auto it = iterable.iter();
                // next() hands out an owned reference and returns null at the end, so each object
                // is released after its number is read.
                while (PyObject *object = it->next()) {
                    got.push_back(numberOf(object));
                    Py_DECREF(object);
                }
                return got;
            }
        };

        TEST_F(ObjectIterableTest, PositionsAreTakenInOnePassEachObjectUnloadedOnce)
        {
            for (std::uint64_t n = 1; n <= 5; ++n) {
                tag(n);
            }
            auto q = query();
            // Results come in descending key order.
            ASSERT_EQ((std::vector<std::uint64_t>{5, 4, 3, 2, 1}), numbers(*q));
            g_unloads.clear();
            std::map<std::uint32_t, std::uint64_t> answers;
            // Index 3 is asked for twice. Answers are keyed by place in the request list: places 0
            // and 2 get object 2 (key position 3), and place 1 gets object 4.
            getItemsByIndices(*q, {3, 1, 3}, [&](std::uint32_t at, PyObject *object) { answers[at] = numberOf(object); });
            EXPECT_EQ((std::map<std::uint32_t, std::uint64_t>{{0, 2}, {1, 4}, {2, 2}}), answers);
            // Keys before a wanted index are passed over without unloading.
            EXPECT_EQ((std::map<std::uint64_t, int>{{2, 1}, {4, 1}}), g_unloads);

            // With five keys, the valid positions are 0 to 4.
            EXPECT_THROW_MESSAGE(getItemsByIndices(*q, {5}, [](std::uint32_t, PyObject *) {}), IndexException,
                                 "Index 5 out of range");
            // The error names the offending index even when an earlier one in the list is valid.
            EXPECT_THROW_MESSAGE(getItemsByIndices(*q, {0, 9}, [](std::uint32_t, PyObject *) {}), IndexException,
                                 "Index 9 out of range");
            // Through a slice, positions count from its start.
            ObjectIterable sliced(*q, SliceDef{2, SliceDef::NO_END, 1});
            answers.clear();
            // Slice positions 0 and 2 are key positions 2 and 4 of the query, which hold objects 3
            // and 1.
            getItemsByIndices(sliced, {0, 2}, [&](std::uint32_t at, PyObject *object) { answers[at] = numberOf(object); });
            EXPECT_EQ((std::map<std::uint32_t, std::uint64_t>{{0, 3}, {1, 1}}), answers);
        }

        TEST_F(ObjectIterableTest, SizeCountsKeysNotFilteredObjects)
        {
            for (std::uint64_t n = 1; n <= 6; ++n) {
                tag(n);
            }
            auto q = query();
            // The filter runs on unloaded objects, so it sees each object's number.
            ObjectIterable even(*q, ObjectIterable::Filters{[](PyObject *o) { return numberOf(o) % 2 == 0; }});
            EXPECT_EQ((std::vector<std::uint64_t>{6, 4, 2}), numbers(even));
            // getSize counts all six keys, not the three that pass the filter.
            EXPECT_EQ(6u, even.getSize());
            ObjectIterable none(*q, ObjectIterable::Filters{[](PyObject *) { return false; }});
            EXPECT_TRUE(numbers(none).empty());
            // isEmpty also looks at keys, so a filter that passes nothing still leaves the result
            // non-empty.
            EXPECT_FALSE(none.isEmpty());
            // The object taken at an index is the next one passing the filters.
            std::uint64_t at_one = 0;
            // Of 6, 4 and 2, the object at index 1 is 4.
            getItemsByIndices(even, {1}, [&](std::uint32_t, PyObject *object) { at_one = numberOf(object); });
            EXPECT_EQ(4u, at_one);
        }

        TEST_F(ObjectIterableTest, SliceTableOverTenKeys)
        {
            for (std::uint64_t n = 1; n <= 10; ++n) {
                tag(n);
            }
            auto q = query();
            // Keys descend: position 0 is object 10.
            const auto at = [](std::initializer_list<std::uint64_t> positions) {
                std::vector<std::uint64_t> objects;
                for (std::uint64_t p : positions) {
                    objects.push_back(10 - p);
                }
                return objects;
            };
            const std::uint64_t open = SliceDef::NO_END;
            const struct
            {
                SliceDef slice;
                std::vector<std::uint64_t> expected;
            } cases[] = {
                {{2, 5, 1}, at({2, 3, 4})},   {{0, 5, 2}, at({0, 2, 4})}, {{0, 6, 2}, at({0, 2, 4})},
                {{0, 0, 1}, {}},              {{3, 3, 1}, {}},            {{12, open, 1}, {}},
                {{8, open, 5}, at({8})},      {{9, open, 1}, at({9})},    {{0, open, 4}, at({0, 4, 8})},
            };
            // Worked cases: 0:6:2 stops before 6, giving positions 0, 2 and 4; a start of 12 is
            // past the ten keys, so the result is empty; 8 with step 5 takes 8 and then jumps to
            // 13, past the end.
            for (const auto &c : cases) {
                ObjectIterable sliced(*q, c.slice);
                EXPECT_EQ(c.expected, numbers(sliced)) << c.slice.m_start << ":" << c.slice.m_stop << ":" << c.slice.m_step;
                // Unlike filtering, slicing is reflected in getSize.
                EXPECT_EQ(c.expected.size(), sliced.getSize());
                EXPECT_EQ(c.expected.empty(), sliced.isEmpty());
                EXPECT_TRUE(sliced.isSliced());
                // A sliced result refuses a second, non-default slice.
                EXPECT_THROW_MESSAGE((void)ObjectIterable(sliced, SliceDef{1, open, 1}), InputException,
                                     "Cannot slice an already sliced iterable (Operation not supported)");
                // The default slice combines with anything.
                EXPECT_EQ(c.expected, numbers(ObjectIterable(sliced, SliceDef{})));
            }
        }

        TEST_F(ObjectIterableTest, EmptyResult)
        {
            tag(1);
            // A null iterator gives a null, empty result.
            ObjectIterable empty(m_fixture, std::unique_ptr<FT_Iterator>(), nullptr, nullptr);
            ObjectIterable other(m_fixture, std::unique_ptr<FT_Iterator>(), nullptr, nullptr);
            auto q = query();
            EXPECT_TRUE(empty.isNull());
            EXPECT_TRUE(empty.isEmpty());
            EXPECT_EQ(0u, empty.getSize());
            EXPECT_TRUE(empty.getSignature().empty());
            // compareTo gives 0.0 for two empty results or two equal queries, and 1.0 when one
            // side is empty and the other is not, in either order.
            EXPECT_EQ(0.0, empty.compareTo(other));
            EXPECT_EQ(1.0, empty.compareTo(*q));
            EXPECT_EQ(1.0, q->compareTo(empty));
            EXPECT_EQ(0.0, q->compareTo(*query()));
            // A query result carries a 32-byte signature; an empty one has none.
            EXPECT_EQ(32u, q->getSignature().size());
            EXPECT_TRUE(numbers(empty).empty());
            std::unique_ptr<FT_IteratorBase> holder;
            // Without an iterator, the result has no base iterator to hand out.
            EXPECT_THROW_MESSAGE(empty.getBaseIterator(holder), InputException, "Invalid object iterable");
        }

        TEST_F(ObjectIterableTest, WalkOvertakenByAFlushGoesOnBelowItsLastKey)
        {
            // Enough objects that the posting list is a stored tree.
            for (std::uint64_t n = 2; n <= 600; n += 2) {
                tag(n);
            }
            auto q = query();
            // The iterator is made before the changes, so the rest of the walk shows how it copes
            // with the flush.
            auto it = q->iter();
            std::vector<std::uint64_t> got;
            // The 300 even keys run from 600 down, so the 100th is 600 - 2*99 = 402, which makes
            // last 402.
            for (int i = 0; i < 100; ++i) {
                PyObject *object = it->next();
                ASSERT_NE(nullptr, object);
                got.push_back(numberOf(object));
                Py_DECREF(object);
            }
            const std::uint64_t last = got.back();
            tag(last + 1);  // above the walk: not seen
            tag(last - 1);  // below: seen
            untag(last - 2); // below: gone
            // Odd numbers 1 to 99 add 50 keys, all far below 402, which the walk should still
            // reach.
            for (std::uint64_t n = 1; n < 100; n += 2) {
                tag(n);
            }
            // The pending tag changes are flushed while the walk is part way through.
            m_tags->flush();
            while (PyObject *object = it->next()) {
                got.push_back(numberOf(object));
                Py_DECREF(object);
            }
            // The walk resumes below its last key, so no key repeats and the order never turns
            // back.
            for (std::size_t i = 1; i < got.size(); ++i) {
                ASSERT_LT(got[i], got[i - 1]) << "keys must keep descending, at " << i;
            }
            const std::set<std::uint64_t> seen(got.begin(), got.end());
            EXPECT_FALSE(seen.count(last + 1));
            EXPECT_TRUE(seen.count(last - 1));
            EXPECT_FALSE(seen.count(last - 2));
            // The odd keys added before the flush were reached. A fresh size then counts 300 + 2 -
            // 1 + 50 = 351 keys: the evens, plus 403 and 401, less 400, plus the odds.
            EXPECT_TRUE(seen.count(1) && seen.count(99));
            // A result begun afresh sees the index as it is now.
            EXPECT_EQ(300u + 2u - 1u + 50u, q->getSize());
        }

    }
}
