/*
 * Tests Index, which pairs an optional 64-bit key with a memo object's unique address, on a prefix
 * named p that is created per test. The IndexTest fixture takes the Python API lock and the GIL,
 * creates and commits the prefix, makes one memo type, and hands out memo objects and evaluated
 * Python keys; it releases all of them in TearDown. Changes to an index are buffered and become
 * visible through reads such as size(), through commit, through flushOp and through the
 * destructor. The tests check cancel rules, how the first key fixes the key type, object reference
 * counts, persistence across commits and reopening, rollback, moving to another prefix, and range
 * and sort iterators.
 */
#include <Python.h>

#include "core/utils/Exceptions.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/object/Object.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/MemoHarness.hpp"
#include "support/PyEval.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;
        using test::pyEval;
        using test::PyRef;
        using Items = std::vector<std::pair<std::optional<std::uint64_t>, UniqueAddress>>;

        class IndexTest : public test::FixtureTest
        {
        protected:
            // Members initialize in declaration order, so the API lock is taken first and the GIL
            // is ensured second. They are destroyed last, so all Python work in SetUp, the tests
            // and TearDown runs while both are held.
            python::PyToolkit::ApiLock m_api = python::PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> m_gil = python::PyToolkit::ensureGIL();
            std::unique_ptr<test::MemoHarness> m_memo;
            PyTypeObject *m_type = nullptr;
            swine_ptr<Fixture> m_fixture;
            // Owned references from pyEval, one per key() call even for the same expression.
            // TearDown releases them.
            std::vector<PyObject *> m_keys;

            void SetUp() override
            {
                FixtureTest::SetUp();
                m_memo = std::make_unique<test::MemoHarness>();
                m_type = test::newMemoType({.name = "Thing"});
                m_fixture = created("p");
            }

            void TearDown() override
            {
                // Release order matters. First the key references go, then the harness that owns
                // the memo instances, then the fixture is closed. The type reference is dropped
                // only after its instances, and PyGC_Collect runs before the base TearDown.
                for (PyObject *key : m_keys) {
                    Py_DECREF(key);
                }
                m_memo.reset();
                if (m_fixture) {
                    m_fixture->close(false);
                    m_fixture = {};
                }
                Py_DECREF(m_type);
                test::clearMemoTypes();
                PyGC_Collect();
                FixtureTest::TearDown();
            }

            swine_ptr<Fixture> created(const std::string &name)
            {
                // Runs the initializer on the new fixture, then commits. The commit lets later
                // read-only openings of the same name and moveTo find the prefix.
                auto fixture = newFixture(name);
                initializer()(fixture, true, false, false);
                fixture->commit();
                return fixture;
            }

            // A created memo object (borrowed: the harness owns it).
            PyObject *object()
            {
                // The harness makes the instance. postInit then runs while a FixtureLock on the
                // test fixture is held, and the lock is released when the method returns.
                PyObject *instance = m_memo->newInstance(m_fixture, m_type);
                FixtureLock lock(m_fixture);
                m_memo->objectOf(instance).postInit(m_fixture);
                return instance;
            }

            std::uint32_t refsOf(PyObject *instance)
            {
                const Object &object = m_memo->objectOf(instance);
                // Reads the reference count kept in the object's stored header, which is the
                // second member of getRefs(). The tests read it as the number of index pairs that
                // point at the object.
                return static_cast<const Object::Handle &>(object)->header().getRefs().second;
            }

            UniqueAddress addressOf(PyObject *instance) { return m_memo->objectOf(instance).getUniqueAddress(); }

            // A Python value (borrowed: the test keeps it).
            PyObject *key(const char *expression)
            {
                // The new reference is stored before it is returned. This keeps each key alive for
                // the rest of the test, whatever the index does with its own reference.
                m_keys.push_back(pyEval(expression));
                return m_keys.back();
            }
        };

        // Each case applies its ops to a new object and a new Index. add and remove use key 7.
        // flush forces pending work through size(). add_null and remove_null use the null key.
        // Example: for remove then add, no pair exists yet, so after the flush there is one pair
        // and one reference.
        TEST_F(IndexTest, BufferedChangesCancelOrStackAsTheyShould)
        {
            const struct
            {
                const char *name;
                std::vector<std::string> ops;
                bool pending;
                std::uint64_t size;
                std::uint32_t refs;
            } cases[] = {
                {"add then remove: only the remove pending", {"add", "remove"}, true, 0, 0},
                {"a stored pair added again, then removed: absent", {"add", "flush", "add", "remove"}, true, 0, 0},
                {"a stored null pair added again, then removed: absent",
                 {"add_null", "flush", "add_null", "remove_null"}, true, 0, 0},
                {"a stored pair removed, then added: present", {"add", "flush", "remove", "add"}, true, 1, 1},
                {"remove then add: present", {"remove", "add"}, true, 1, 1},
                {"one pair added twice: one reference", {"add", "add"}, true, 1, 1},
                {"null add then null remove", {"add_null", "remove_null"}, true, 0, 0},
                {"null remove then null add", {"remove_null", "add_null"}, true, 1, 1},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // A new object per case keeps references left by earlier cases out of refs.
                PyObject *value = object();
                Index index(m_fixture);
                for (const std::string &op : c.ops) {
                    if (op == "add") {
                        index.add(key("7"), value);
                    } else if (op == "remove") {
                        index.remove(key("7"), value);
                    } else if (op == "flush") {
                        (void)index.size();
                    } else if (op == "add_null") {
                        index.addNull(value);
                    } else {
                        // The null remove goes through remove with Py_None, since there is no
                        // removeNull call.
                        index.remove(Py_None, value);
                    }
                }
                // hasPending is read before size(). size() applies the buffer, so the next check
                // expects nothing pending.
                EXPECT_EQ(c.pending, index.hasPending());
                EXPECT_EQ(c.size, index.size());
                EXPECT_FALSE(index.hasPending());
                EXPECT_EQ(c.refs, refsOf(value));
            }
        }

        TEST_F(IndexTest, NullKeysKeepTheKeyTypeUnknownAndAreCounted)
        {
            PyObject *a = object();
            PyObject *b = object();
            Index index(m_fixture);
            // add with Py_None and addNull both store a null pair, and neither one fixes a key
            // type.
            index.add(Py_None, a);
            index.addNull(b);
            EXPECT_EQ(2u, index.size());
            EXPECT_EQ(IndexKeyType::UNKNOWN, index.getKeyType());
            EXPECT_EQ(IndexKeyType::UNKNOWN, index.getStoredKeyType());
            Items expected{{std::nullopt, addressOf(a)}, {std::nullopt, addressOf(b)}};
            // Null pairs come back ordered by object address, so the expected list is sorted the
            // same way before comparing.
            std::sort(expected.begin(), expected.end(),
                      [](const auto &x, const auto &y) { return x.second.getValue() < y.second.getValue(); });
            EXPECT_EQ(expected, index.getItems());
            // A later int key fixes the type; the null pairs stay in the same tree.
            PyObject *c = object();
            index.add(key("-3"), c);
            EXPECT_EQ(3u, index.size());
            EXPECT_EQ(IndexKeyType::INT64, index.getStoredKeyType());
            // -3 is stored as its two's-complement bit pattern and comes back first, ahead of the
            // null pairs.
            EXPECT_EQ(std::uint64_t(-3), *index.getItems().front().first);
        }

        TEST_F(IndexTest, TheFirstKeyFixesTheKeyType)
        {
            test::pyExec("import datetime, decimal\n");
            PyObject *a = object();
            PyObject *b = object();
            PyObject *c = object();
            {
                // A datetime first: unsigned keys, the earlier null operation kept.
                Index index(m_fixture);
                index.addNull(a);
                // A datetime first key fixes UINT64. The earlier addNull stays pending and is
                // counted in the size of 3.
                index.add(key("datetime.datetime(2024, 5, 1, 12, 0)"), b);
                EXPECT_EQ(IndexKeyType::UINT64, index.getKeyType());
                index.add(key("5"), c);
                EXPECT_EQ(3u, index.size());
                EXPECT_EQ(IndexKeyType::UINT64, index.getStoredKeyType());
                const Items items = index.getItems();
                ASSERT_EQ(3u, items.size());
                // The plain int 5 is accepted as an unsigned key and sorts before the datetime
                // key, and the null pair sorts last.
                EXPECT_EQ((std::pair<std::optional<std::uint64_t>, UniqueAddress>{5u, addressOf(c)}), items[0]);
                EXPECT_EQ(addressOf(b), items[1].second);
                EXPECT_EQ(std::nullopt, items[2].first);
            }
            const struct
            {
                const char *first;
                const char *second;
                const char *message;
            } refusals[] = {
                {"1", "datetime.datetime(2024, 5, 1)", "Expected an integer object, got datetime.datetime"},
                {nullptr, "'text'", "Unsupported index key type: 3\n"},
                {nullptr, "1.5", "Unsupported index key type: 2\n"},
                {"datetime.date(2024, 5, 1)", "'text'", "Unable to convert object of type str to UInt64\n"},
            };
            // A case may first fix the type with one key. It then adds a second key that must
            // throw InputException, with a message that begins with the expected text (find
            // returns 0). Key type, pending state and size must all be as before, so a refused add
            // leaves nothing buffered.
            for (const auto &r : refusals) {
                SCOPED_TRACE(r.second);
                Index index(m_fixture);
                if (r.first) {
                    index.add(key(r.first), a);
                }
                const std::uint64_t before = index.size();
                const std::uint16_t type = index.getKeyType();
                const std::string message = messageOf<InputException>([&] { index.add(key(r.second), b); });
                EXPECT_EQ(0u, message.find(r.message)) << message;
                EXPECT_EQ(type, index.getKeyType());
                EXPECT_FALSE(index.hasPending());
                EXPECT_EQ(before, index.size());
            }
            // A value that is no memo object fixes nothing either.
            Index index(m_fixture);
            // The value check fails before the key type would be fixed, so the type stays UNKNOWN.
            EXPECT_EQ("Expected a memo object\n",
                      messageOf<InputException>([&] { index.add(key("datetime.date(2024, 5, 1)"), key("'v'")); }));
            EXPECT_EQ(IndexKeyType::UNKNOWN, index.getKeyType());
            EXPECT_FALSE(index.hasPending());
        }

        TEST_F(IndexTest, ReferencesFollowThePairsAndAreDroppedWithTheIndex)
        {
            PyObject *a = object();
            PyObject *b = object();
            // Kept on the heap so it can be destroyed partway through the test with reset.
            auto index = std::make_unique<Index>(m_fixture);
            index->add(key("1"), a);
            index->add(key("2"), a);
            index->add(key("2"), b);
            index->addNull(b);
            EXPECT_EQ(4u, index->size());
            // a holds keys 1 and 2, and b holds key 2 and the null key, so each object has two
            // references. Removing (1, a) leaves a with one. Removing (9, b), which was never
            // added, leaves b at two.
            EXPECT_EQ(2u, refsOf(a));
            EXPECT_EQ(2u, refsOf(b));
            index->remove(key("1"), a);
            // Removing a pair the index does not hold changes nothing.
            index->remove(key("9"), b);
            EXPECT_EQ(3u, index->size());
            EXPECT_EQ(1u, refsOf(a));
            // Nothing references the index: letting it go drops it and its references.
            index.reset();
            EXPECT_EQ(0u, refsOf(a));
            EXPECT_EQ(0u, refsOf(b));
        }

        TEST_F(IndexTest, PendingChangesReachTheFileAtCommitAndThroughTheDestructor)
        {
            PyObject *a = object();
            PyObject *b = object();
            auto index = std::make_unique<Index>(m_fixture);
            // Held by a reference, as a stored member would hold it.
            {
                // The extra reference on the index's own header keeps its stored record when the
                // C++ object goes away. That is how the add of key 30 reaches the file after
                // reset.
                FixtureLock lock(m_fixture);
                (*index).modify().m_header.incRef(false);
            }
            std::vector<bool> changes;
            // The callback is expected to get true when the first change becomes pending and false
            // once it is flushed. The second add, made while changes are already pending, gives no
            // call, hence {true} before commit.
            index->setChangeCallback([&changes](bool pending) { changes.push_back(pending); });
            index->add(key("10"), a);
            index->add(key("20"), b);
            EXPECT_EQ((std::vector<bool>{true}), changes);
            m_fixture->commit();
            EXPECT_EQ((std::vector<bool>{true, false}), changes);
            EXPECT_FALSE(index->hasPending());
            index->add(key("30"), a);
            // The address is read before reset, because the reader opens the index from it.
            const AddressType address = index->getAddress();
            index.reset();
            m_fixture->commit();

            // A second, read-only handle on prefix p checks what reached storage. It should find
            // all three pairs in key order and refuse any add.
            auto reader = openFixture("p", AccessType::read_only);
            initializer()(reader, false, true, false);
            {
                Index stored(reader, address);
                EXPECT_EQ(IndexKeyType::INT64, stored.getStoredKeyType());
                const Items expected{{10u, addressOf(a)}, {20u, addressOf(b)}, {30u, addressOf(a)}};
                EXPECT_EQ(expected, stored.getItems());
                EXPECT_EQ("Cannot modify read-only prefix: p\n",
                          messageOf<InputException>([&] { stored.add(key("1"), a); }));
            }
            reader->close(false);
        }

        TEST_F(IndexTest, AnIndexKeptAcrossCommitsWritesEveryTransactionToTheFile)
        {
            PyObject *a = object();
            PyObject *b = object();
            AddressType address;
            {
                Index made(m_fixture);
                FixtureLock lock(m_fixture);
                // As in the previous test, the extra reference keeps the record when made goes out
                // of scope. The empty index is committed before it is reopened.
                made.modify().m_header.incRef(false);
                address = made.getAddress();
            }
            m_fixture->commit();
            // Opened from the file, then kept while its tree changes in several
            // transactions (its record itself changes only in the first).
            Index index(m_fixture, address);
            std::vector<bool> changes;
            index.setChangeCallback([&changes](bool pending) { changes.push_back(pending); });
            index.add(key("1"), a);
            index.add(key("2"), b);
            m_fixture->commit();
            index.add(key("3"), a);
            m_fixture->commit();
            index.remove(key("1"), a);
            // size() flushes the removal of (1, a), so 2 pairs remain before the third commit.
            EXPECT_EQ(2u, index.size());
            m_fixture->commit();
            // Flushes with nothing pending give no reference back.
            index.flushOp(false);
            m_fixture->commit();
            EXPECT_EQ((std::vector<bool>{true, false, true, false, true, false}), changes);

            auto reader = openFixture("p", AccessType::read_only);
            initializer()(reader, false, true, false);
            {
                Index stored(reader, address);
                const Items expected{{2u, addressOf(b)}, {3u, addressOf(a)}};
                EXPECT_EQ(expected, stored.getItems());
            }
            reader->close(false);
        }

        TEST_F(IndexTest, RollbackDiscardsPendingChanges)
        {
            PyObject *a = object();
            Index index(m_fixture);
            std::vector<bool> changes;
            index.setChangeCallback([&changes](bool pending) { changes.push_back(pending); });
            index.add(key("4"), a);
            // flushOp(true) discards the buffered add. The callback reports pending as cleared,
            // the key type that key 4 fixed returns to UNKNOWN, and a keeps no reference.
            index.flushOp(true);
            EXPECT_EQ((std::vector<bool>{true, false}), changes);
            EXPECT_FALSE(index.hasPending());
            EXPECT_EQ(IndexKeyType::UNKNOWN, index.getKeyType());
            EXPECT_EQ(0u, index.size());
            EXPECT_EQ(0u, refsOf(a));
        }

        TEST_F(IndexTest, OnlyAnEmptyIndexMovesToAnotherPrefix)
        {
            auto other = created("q");
            PyObject *a = object();
            {
                Index index(m_fixture);
                index.add(key("1"), a);
                // moveTo is refused while the index holds items, whether they are still pending
                // or, after the size() call, already flushed.
                EXPECT_EQ("Index with items cannot be moved to another fixture\n",
                          messageOf<InputException>([&] { index.moveTo(other); }));
                index.size();
                EXPECT_EQ("Index with items cannot be moved to another fixture\n",
                          messageOf<InputException>([&] { index.moveTo(other); }));
                EXPECT_EQ(1u, index.size());
            }
            Index index(m_fixture);
            const AddressType old_address = index.getAddress();
            // An empty index moves. It becomes live in the other fixture's GC0 and not in p's, its
            // old address is freed in p, and its new address is allocated in q.
            index.moveTo(other);
            EXPECT_TRUE(other->getGC0()->isLive(&index));
            EXPECT_FALSE(m_fixture->getGC0()->isLive(&index));
            EXPECT_FALSE(m_fixture->isAllocated(old_address));
            EXPECT_TRUE(other->isAllocated(index.getAddress()));
            EXPECT_EQ(other.get(), index.getFixture().get());
            other->close(false);
        }

    }
}

namespace vln::object_model
{
    namespace
    {
        // Drains an FT iterator into the unique-address values it yields, in iteration order.
        std::vector<std::uint64_t> walk(FT_IteratorBase &it)
        {
            std::vector<std::uint64_t> result;
            while (!it.isEnd()) {
                UniqueAddress key;
                it.next(&key);
                result.push_back(key.getValue());
            }
            return result;
        }

        // Used where the order in which an iterator yields values is not what a check is about.
        std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> values)
        {
            std::sort(values.begin(), values.end());
            return values;
        }

        TEST_F(IndexTest, RangesOnANullOnlyIndexYieldTheNullsWhenTheirSideIsOpen)
        {
            PyObject *a = object();
            PyObject *b = object();
            Index index(m_fixture);
            index.addNull(a);
            index.addNull(b);
            const std::vector<std::uint64_t> nulls = sorted({addressOf(a).getValue(), addressOf(b).getValue()});
            // A lower bound of Py_None and a null high pointer both mean open. The nulls are
            // yielded when their side of the key order is open. With null_first false they sort
            // after every key, so an upper bound of 1 excludes them. With null_first true a lower
            // bound of 1 does.
            const struct
            {
                const char *low;
                const char *high;
                bool null_first;
                bool yields;
            } cases[] = {
                {nullptr, nullptr, false, true}, {"1", nullptr, false, true}, {nullptr, "1", false, false},
                {nullptr, nullptr, true, true},  {"1", nullptr, true, false}, {nullptr, "1", true, true},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << (c.low ? c.low : "-") << ".." << (c.high ? c.high : "-")
                                                << " null_first " << c.null_first);
                auto factory = index.range(c.low ? key(c.low) : Py_None, c.high ? key(c.high) : nullptr,
                                           c.null_first);
                std::vector<std::uint64_t> got;
                // range returns null when it can yield nothing, so a null factory is taken as an
                // empty result.
                if (factory) {
                    got = sorted(walk(*factory->createFTIterator()));
                }
                EXPECT_EQ(c.yields ? nulls : std::vector<std::uint64_t>{}, got);
            }
            // An index that never had a pair has no tree: nothing under a bounded null side.
            Index empty(m_fixture);
            // With a bound on the side where nulls sort, the empty index gives no factory. With
            // both sides open it gives a factory whose iterator ends at once.
            EXPECT_EQ(nullptr, empty.range(Py_None, key("1"), false));
            auto all = empty.range(Py_None, Py_None, false);
            ASSERT_NE(nullptr, all);
            EXPECT_TRUE(all->createFTIterator()->isEnd());
        }

        TEST_F(IndexTest, RangeBoundsAreInclusiveAndSortFollowsTheKeys)
        {
            std::vector<PyObject *> objects;
            Index index(m_fixture);
            for (int k = 1; k <= 5; ++k) {
                objects.push_back(object());
                // Keys given in descending object order, so that key and address orders differ.
                index.add(key(std::to_string(6 - k).c_str()), objects.back());
            }
            PyObject *none_key = object();
            index.addNull(none_key);
            const auto addressesOf = [&](std::vector<int> keys) {
                std::vector<std::uint64_t> result;
                for (int k : keys) {
                    result.push_back(addressOf(objects[6 - k - 1]).getValue());
                }
                return result;
            };
            // Both bounds are inclusive, so keys 2, 3 and 4 are yielded. With the upper side open
            // and null_first false, the null pair comes with keys 4 and 5.
            auto factory = index.range(key("2"), key("4"), false);
            ASSERT_NE(nullptr, factory);
            EXPECT_EQ(sorted(addressesOf({2, 3, 4})), sorted(walk(*factory->createFTIterator())));
            auto upper = index.range(key("4"), Py_None, false);
            std::vector<std::uint64_t> expected = addressesOf({4, 5});
            expected.push_back(addressOf(none_key).getValue());
            EXPECT_EQ(sorted(expected), sorted(walk(*upper->createFTIterator())));

            // Sorting every object of the index by key. Nulls come first exactly when
            // the direction and the null-first flag agree.
            auto everything = index.range(Py_None, Py_None, true);
            // With both flags false the order is the null object, then keys 5 down to 1. With both
            // flags true it is the null object, then keys 1 up to 5.
            auto order = index.sort(everything->createFTIterator(), false, false);
            std::vector<std::uint64_t> descending{addressOf(none_key).getValue()};
            for (std::uint64_t address : addressesOf({5, 4, 3, 2, 1})) {
                descending.push_back(address);
            }
            EXPECT_EQ(descending, walk(*order));
            auto ascending = index.sort(index.range(Py_None, Py_None, true)->createFTIterator(), true, true);
            std::vector<std::uint64_t> nulls_first{addressOf(none_key).getValue()};
            for (std::uint64_t address : addressesOf({1, 2, 3, 4, 5})) {
                nulls_first.push_back(address);
            }
            EXPECT_EQ(nulls_first, walk(*ascending));
        }

    }
}
