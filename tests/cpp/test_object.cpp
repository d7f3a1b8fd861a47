/*
 * Exercises the stored-object layer through Python memo types. It covers creation from staged
 * members; setting, reading and deleting attributes; member conversions and the records they own;
 * references within one prefix and across prefixes; equality; commits; and immutable objects. The
 * ObjectTest fixture holds the interpreter lock for each test and opens writer prefixes whose
 * ClassFactory follows their flush and commit handlers. Each writer is registered in a snapshot
 * map so references to another prefix can resolve. Helpers stage attributes, finish creation under
 * a FixtureLock and put each live instance in the language cache. Tests read records back through
 * fresh wrappers, read-only readers, and random change sequences checked against a std::map model.
 */
#include <Python.h>

#include "core/python/TypeId.hpp"
#include "core/python/PythonErrorPending.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/vtypeless.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/Member.hpp"

#include "workspace/GC0.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/MemoHarness.hpp"
#include "support/PyEval.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;
        using test::MemoTypeSpec;
        using test::pyEquals;
        using test::pyEval;
        using test::pyExec;
        using test::PyRef;
        using test::pyRepr;

        // A snapshot that serves the fixtures the test opened, by UUID.
        struct TwoPrefixSnapshot : test::CacheOnlySnapshot
        {
            // Fixtures keyed by UUID; writer adds each new prefix here, and erasing one makes
            // later lookups of that prefix fail.
            std::map<std::uint64_t, swine_ptr<Fixture>> fixtures;
            // Returns an empty pointer for an unknown UUID and ignores the access type; the
            // using-declaration below keeps the base class's other tryGetFixture overloads
            // visible, which this override would otherwise hide.
            swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType>) override
            {
                auto it = fixtures.find(uuid);
                return it == fixtures.end() ? swine_ptr<Fixture>() : it->second;
            }
            using test::CacheOnlySnapshot::tryGetFixture;
        };

        // Gives each test the interpreter lock, a memo harness and writer prefixes, and releases
        // them in TearDown so that cached instances go before their types.
        class ObjectTest : public test::FixtureTest
        {
        protected:
            // Default member initializers run before SetUp, so the API lock is taken with the GIL
            // held for the whole test; members are destroyed in reverse order, so the fixtures,
            // the harness and the types go before the GIL state and the API lock.
            python::PyToolkit::ApiLock m_api = python::PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> m_gil = python::PyToolkit::ensureGIL();
            std::vector<PyTypeObject *> m_types;
            std::unique_ptr<test::MemoHarness> m_memo;
            std::vector<swine_ptr<Fixture>> m_fixtures;

            // The base SetUp runs first, then the snapshot is replaced by one that serves this
            // test's writers; the exec imports posixpath and collections into the namespace that
            // the value and callable tests name.
            void SetUp() override
            {
                FixtureTest::SetUp();
                m_snapshot = std::make_shared<TwoPrefixSnapshot>();
                m_memo = std::make_unique<test::MemoHarness>();
                pyExec("import posixpath, collections\n"
                       "__name__ = 'scratch'\n");
            }

            // The memo harness goes first. Each writer's language cache is then cleared, releasing
            // the instances created put there, before the fixtures are dropped and each recorded
            // type loses its reference. A garbage collection runs before the base TearDown.
            void TearDown() override
            {
                m_memo.reset();
                for (auto &fixture : m_fixtures) {
                    fixture->getLangCache().clear(false, false);
                }
                m_fixtures.clear();
                for (PyTypeObject *type : m_types) {
                    Py_DECREF(type);
                }
                test::clearMemoTypes();
                PyGC_Collect();
                FixtureTest::TearDown();
            }

            // SetUp installs a TwoPrefixSnapshot before any test runs, which this cast relies on.
            TwoPrefixSnapshot &snapshot() { return static_cast<TwoPrefixSnapshot &>(*m_snapshot); }

            // Each new type is kept in m_types so that TearDown releases it.
            PyTypeObject *type(const MemoTypeSpec &spec)
            {
                m_types.push_back(test::newMemoType(spec));
                return m_types.back();
            }

            // Creates a prefix ready for objects: a GC0 and a ClassFactory dependency whose flush
            // and commit follow the fixture's, then a first commit.
            swine_ptr<Fixture> writer(const std::string &name = "p")
            {
                auto fixture = newFixture(name);
                fixture->createGC0();
                ClassFactory *factory = fixture->makeDependency<ClassFactory>(fixture);
                // The handlers capture the raw factory pointer, which the fixture owns as a
                // dependency.
                fixture->addFlushHandler([factory] { factory->flush(); });
                fixture->addCommitHandler([factory](bool is_commit) { factory->commit(is_commit); });
                fixture->commit();
                // Registering by UUID lets a reference from another prefix reach this one, and
                // m_fixtures keeps it for TearDown.
                snapshot().fixtures[fixture->getUUID()] = fixture;
                m_fixtures.push_back(fixture);
                return fixture;
            }

            PyObject *instance(const swine_ptr<Fixture> &fixture, PyTypeObject *memo_type)
            {
                return m_memo->newInstance(fixture, memo_type);
            }

            // Goes through the memo harness, which maps an instance to its Object.
            Object &objectOf(PyObject *instance) { return m_memo->objectOf(instance); }

            // A created object with the attributes staged in order.
            PyObject *created(const swine_ptr<Fixture> &fixture, PyTypeObject *memo_type,
                              std::vector<std::pair<const char *, const char *>> attributes = {})
            {
                // Staged values are applied in order under the lock, so a name staged twice keeps
                // its last value; postInit then writes the record.
                PyObject *memo = instance(fixture, memo_type);
                Object &object = objectOf(memo);
                FixtureLock lock(fixture);
                for (const auto &[name, expression] : attributes) {
                    PyRef value(pyEval(expression));
                    object.setPreInit(name, python::getTypeId(value.get()), value.get());
                }
                object.postInit(fixture);
                // A live instance is in the language cache, as the module keeps it.
                fixture->getLangCache().add(object.getAddress(), memo);
                return memo;
            }

            void set(const swine_ptr<Fixture> &fixture, PyObject *memo, const char *name, PyObject *value)
            {
                FixtureLock lock(fixture);
                // A null value is stored with TypeId::NONE; otherwise the value's own type id is
                // passed to Object::set under the lock.
                objectOf(memo).set(fixture, name, value ? python::getTypeId(value) : TypeId::NONE, value);
            }

            void setExpr(const swine_ptr<Fixture> &fixture, PyObject *memo, const char *name, const char *expression)
            {
                PyRef value(pyEval(expression));
                set(fixture, memo, name, value.get());
            }

            PyRef get(PyObject *memo, const char *name, bool *default_used = nullptr)
            {
                // An absent member comes back as an empty PyRef, which tests check with
                // EXPECT_FALSE; default_used, when given, tells whether a declared default
                // supplied the value.
                return PyRef(objectOf(memo).get(name, default_used));
            }

            // The second of the header's reference pair, which these tests read as the count of
            // references that other objects hold.
            std::uint32_t objectRefs(PyObject *memo) { return objectOf(memo)->header().getRefs().second; }

            // A created object held by a reference, so that the wrappers a test
            // opens over its record (and drops) leave it alone.
            PyObject *held(const swine_ptr<Fixture> &fixture, PyTypeObject *memo_type,
                           std::vector<std::pair<const char *, const char *>> attributes)
            {
                PyObject *memo = created(fixture, memo_type, std::move(attributes));
                // The reference is taken under the prefix lock once postInit has made the record.
                FixtureLock lock(fixture);
                objectOf(memo).incRef(false);
                return memo;
            }
        };

        TEST_F(ObjectTest, ValuesRoundTripAsAttributes)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Values"});
            const char *values[] = {
                "None",
                "True",
                "False",
                "2**63 - 1",
                "-(2**63)",
                "1.5",
                "'text with ü'",
                "''",
                "b''",
                "b'\\x00bytes'",
                "date(2024, 2, 29)",
                "datetime.datetime(2024, 2, 29, 1, 2, 3, 456789)",
                "datetime.datetime(2024, 2, 29, 1, 2, 3, 456000, tzinfo=timezone(timedelta(hours=-5)))",
                "time(10, 20, 30, 123)",
                "time(10, 20, 30, 123, tzinfo=timezone(timedelta(hours=-5)))",
                "Decimal('-0.001')",
                "posixpath.join",
                "collections.OrderedDict",
            };
            // The object is created with no members, so every value below is set after creation.
            PyObject *memo = created(fixture, memo_type);
            int n = 0;
            for (const char *expression : values) {
                // Names run a0, a1 and so on in the order of the values array, so the second loop
                // finds each value by the same counter.
                const std::string name = "a" + std::to_string(n++);
                setExpr(fixture, memo, name.c_str(), expression);
            }
            // Committing before the reads checks that each value survives the commit, not only the
            // writable state.
            fixture->commit();
            n = 0;
            for (const char *expression : values) {
                const std::string name = "a" + std::to_string(n++);
                PyRef expected(pyEval(expression));
                PyRef back = get(memo, name.c_str());
                ASSERT_TRUE(back) << expression;
                EXPECT_TRUE(pyEquals(expected.get(), back.get())) << expression << " -> " << pyRepr(back.get());
                // The type check catches values that compare equal across types, such as False and
                // 0.
                EXPECT_EQ(Py_TYPE(expected.get()), Py_TYPE(back.get())) << expression;
            }
            // Set after creation, all went to the key-value index; None and the
            // bools share one packed row there.
            const ObjectLayout layout = objectOf(memo).getLayout();
            // Eighteen values give sixteen rows: None, True and False share one PACK_2 row, so 18
            // - 3 + 1 = 16, the size minus two checked below.
            std::size_t packed_rows = 0;
            for (auto [index, storage_class] : layout.m_kv_index) {
                packed_rows += storage_class == StorageClass::PACK_2;
            }
            EXPECT_EQ(1u, packed_rows);
            EXPECT_EQ(std::size(values) - 2, layout.m_kv_index.size());
        }

        TEST_F(ObjectTest, MemberConversionsAndTheirRecords)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            AccessFlags none;
            // One str stored twice: two records.
            PyRef text(pyEval("'twice'"));
            // The same str passed twice gets two distinct addresses, so records are not shared by
            // value.
            const auto a = createMemberValue(fixture, TypeId::STRING, text.get(), StorageClass::STRING_REF, none);
            const auto b = createMemberValue(fixture, TypeId::STRING, text.get(), StorageClass::STRING_REF, none);
            EXPECT_NE(a, b);
            // b"" is a record of its 4-byte length alone.
            PyRef empty(pyEval("b''"));
            const auto bytes = createMemberValue(fixture, TypeId::BYTES, empty.get(), StorageClass::BYTES, none);
            std::size_t size = 0;
            // isAllocated also reports the record's size through its second argument.
            ASSERT_TRUE(fixture->isAllocated(bytes, &size));
            EXPECT_EQ(4u, size);
            // Codes of the plain table: None and bool.
            EXPECT_EQ(0u, createMemberValue(fixture, TypeId::NONE, Py_None, StorageClass::NONE, none));
            // For bool the result is a code rather than an address: False gives 1 and True gives
            // 2, next to the 0 of None.
            EXPECT_EQ(2u, createMemberValue(fixture, TypeId::BOOLEAN, Py_True, StorageClass::BOOLEAN, none));
            EXPECT_EQ(1u, createMemberValue(fixture, TypeId::BOOLEAN, Py_False, StorageClass::BOOLEAN, none));
            // Types without a converter.
            for (TypeId id : {TypeId::OBJECT_ITERATOR, TypeId::VLN_CLASS, TypeId::VLN_TAG, TypeId::UNKNOWN}) {
                // The message carries the type id as an unsigned number, so each id gives its own
                // text, and these failures are InternalException rather than InputException.
                EXPECT_EQ("Value of TypeID: " + std::to_string(unsigned(id)) + " cannot be converted to a member\n",
                          messageOf<InternalException>(
                              [&] { createMemberValue(fixture, id, Py_None, StorageClass::NONE, none); }));
            }
            // Callables that could not be found again by name are refused.
            PyRef lambda(pyEval("lambda: 1"));
            // Both refusals are InputException, each with its own message.
            EXPECT_EQ("Lambda functions are not allowed as CALLABLE members\n",
                      messageOf<InputException>([&] {
                          createMemberValue(fixture, TypeId::FUNCTION, lambda.get(), StorageClass::CALLABLE, none);
                      }));
            PyRef builtin(pyEval("len"));
            EXPECT_EQ("Built-in C functions are not allowed as CALLABLE members\n",
                      messageOf<InputException>([&] {
                          createMemberValue(fixture, TypeId::FUNCTION, builtin.get(), StorageClass::CALLABLE, none);
                      }));
            // No loader for classes that are never stored as members.
            EXPECT_EQ("No loader for storage class: 31\n",
                      messageOf<InputException>([&] { unloadMember(fixture, StorageClass::DELETED, 0, 0, none); }));
            // The codes seen above for None and the bools are 0 to 2; PACK_2 rejects code 3.
            EXPECT_EQ("Invalid value code: 3\n",
                      messageOf<InputException>([&] { unloadMember(fixture, StorageClass::PACK_2, 3, 0, none); }));
            // materialize refuses an object that is not a memo instance, here a bool.
            EXPECT_EQ("Unable to materialize non-memo object\n",
                      messageOf<InputException>([&] { materialize(fixture, Py_False); }));
        }

        TEST_F(ObjectTest, ReleasingAMemberFreesTheRecordItOwns)
        {
            auto fixture = writer();
            AccessFlags none;
            struct Owned
            {
                TypeId type_id;
                StorageClass storage_class;
                const char *expression;
            };
            const Owned cases[] = {
                {TypeId::STRING, StorageClass::STRING_REF, "'some text'"},
                {TypeId::BYTES, StorageClass::BYTES, "b'raw'"},
                {TypeId::FUNCTION, StorageClass::CALLABLE, "posixpath.join"},
            };
            // Each owned kind is created and committed, then released and committed again; the
            // record must be allocated in between and gone afterwards.
            for (const Owned &c : cases) {
                PyRef value(pyEval(c.expression));
                std::uint64_t address = 0;
                {
                    FixtureLock lock(fixture);
                    address = createMemberValue(fixture, c.type_id, value.get(), c.storage_class, none);
                }
                fixture->commit();
                // The case's expression is streamed into the failure message, so a failure names
                // the kind.
                ASSERT_TRUE(fixture->isAllocated(address)) << c.expression;
                {
                    FixtureLock lock(fixture);
                    unrefMember(fixture, c.storage_class, address);
                }
                fixture->commit();
                EXPECT_FALSE(fixture->isAllocated(address)) << c.expression;
            }
            // Plain values own nothing: releasing them touches no record.
            {
                FixtureLock lock(fixture);
                // Here 12345 is the int value itself, which has no record, and NONE has no address
                // to release.
                unrefMember(fixture, StorageClass::INT64, 12345);
                unrefMember(fixture, StorageClass::NONE, 0);
            }
        }

        TEST_F(ObjectTest, AStoredBytesLengthNeverReadsPastItsRecord)
        {
            auto fixture = writer();
            AccessFlags none;
            PyRef value(pyEval("b'raw'"));
            FixtureLock lock(fixture);
            const std::uint64_t address =
                createMemberValue(fixture, TypeId::BYTES, value.get(), StorageClass::BYTES, none);
            // A normal load comes first and shows that the record is well formed before it is
            // damaged.
            PyRef loaded(unloadMember(fixture, StorageClass::BYTES, address, 0, none));
            EXPECT_EQ("b'raw'", pyRepr(loaded.get()));
            // A damaged length word claims far more than the record holds.
            vtypeless record(*fixture, address);
            const std::uint32_t huge = 0x7FFFFFF0u;
            std::memcpy(record.modify(), &huge, sizeof(huge));
            // The load must fail with an InputException that names the address, rather than read
            // the claimed length.
            EXPECT_EQ("Invalid bytes member at address: " + std::to_string(address) + "\n",
                      messageOf<InputException>([&] { unloadMember(fixture, StorageClass::BYTES, address, 0, none); }));
        }

        TEST_F(ObjectTest, StoredCallablesLoadOnlyFromImportedModules)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            AccessFlags none;
            // A stored text names the callable; loading never imports.
            auto load = [&](const std::string &text) {
                PyRef value(PyUnicode_FromString(text.c_str()));
                const auto address =
                    createMemberValue(fixture, TypeId::STRING, value.get(), StorageClass::STRING_REF, none);
                return PyRef(unloadMember(fixture, StorageClass::CALLABLE, address, 0, none));
            };
            PyRef join = load("posixpath.join");
            PyRef expected(pyEval("posixpath.join"));
            // A successful load returns the very object found in the imported module.
            EXPECT_EQ(expected.get(), join.get());
            struct Refused
            {
                const char *text;
                const char *message;
            };
            // The refused texts are a module that was never imported, a module attribute that is
            // not a function or class, a missing attribute, a function reached through another
            // module, and a text with no dot.
            const Refused refused[] = {
                {"antigravity.fly", "Failed to unload CALLABLE: antigravity.fly is not an imported function or class\n"},
                {"posixpath.sep", "Failed to unload CALLABLE: posixpath.sep is not an imported function or class\n"},
                {"posixpath.missing",
                 "Failed to unload CALLABLE: posixpath.missing is not an imported function or class\n"},
                // Reached through another module: its own name differs from the text.
                {"posixpath.os.getcwd",
                 "Failed to unload CALLABLE: posixpath.os.getcwd is not an imported function or class\n"},
                {"posixpath", "Failed to unload CALLABLE: not a fully qualified name\n"},
            };
            for (const auto &c : refused) {
                // The text is streamed into the failure message, so a failure names the case.
                EXPECT_EQ(c.message, messageOf<InputException>([&] { load(c.text); })) << c.text;
                // Each refusal arrives as a C++ exception with no Python error left set.
                EXPECT_FALSE(PyErr_Occurred());
            }
            // This is checked after the loop, so no failed lookup may have imported the module.
            PyRef modules(pyEval("'antigravity' in sys.modules"));
            EXPECT_EQ(Py_False, modules.get()) << "loading must not import";
        }

        TEST_F(ObjectTest, OutOfRangeIntLeavesTheOldValue)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Ints"});
            // n starts at the staged value 7.
            PyObject *memo = created(fixture, memo_type, {{"n", "7"}});
            PyRef big(pyEval("2**63"));
            // The interpreter's own error stays set for the caller to see.
            EXPECT_THROW(set(fixture, memo, "n", big.get()), PythonErrorPending);
            // The error is cleared here so that the get below starts with no error set.
            ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_OverflowError));
            PyErr_Clear();
            PyRef back = get(memo, "n");
            // The failed set left the stored 7 unchanged.
            EXPECT_EQ(7, PyLong_AsLong(back.get()));
        }

        TEST_F(ObjectTest, CreationFromStagedMembers)
        {
            auto fixture = writer();
            // init_vars declares the name 'declared', which the class knows without a value.
            PyTypeObject *memo_type = type({.name = "Staged", .init_vars = {"declared"}});

            // No members: 26 + 4 + 1 + 3 bytes.
            PyObject *bare = created(fixture, memo_type);
            EXPECT_EQ(34u, objectOf(bare)->sizeOf());
            // A fresh object has no references from other objects.
            EXPECT_EQ(0u, objectRefs(bare));

            // Assigned twice: the last value; True then an int: only the int;
            // True and None in one packed row: one PACK_2 word.
            PyObject *memo = created(fixture, memo_type,
                                     {{"x", "1"}, {"x", "2"}, {"flag", "True"}, {"flag", "5"}, {"yes", "True"},
                                      {"nothing", "None"}});
            // x keeps 2, the later of its two stagings.
            PyRef x = get(memo, "x");
            EXPECT_EQ(2, PyLong_AsLong(x.get()));
            PyRef flag = get(memo, "flag");
            EXPECT_EQ(5, PyLong_AsLong(flag.get()));
            PyRef yes = get(memo, "yes");
            EXPECT_EQ(Py_True, yes.get());
            bool default_used = true;
            // default_used starts true, so the check below shows that get set it to false for a
            // stored None.
            PyRef nothing = get(memo, "nothing", &default_used);
            EXPECT_EQ(Py_None, nothing.get());
            EXPECT_FALSE(default_used);
            // Packed members can sit in pos_vt or index_vt, so both are counted: yes and nothing
            // together give one PACK_2 word, and flag, which ends as an int, adds none.
            const ObjectLayout layout = objectOf(memo).getLayout();
            std::size_t packed_words = 0;
            for (StorageClass storage_class : layout.m_pos_vt) {
                packed_words += storage_class == StorageClass::PACK_2;
            }
            for (auto [index, storage_class] : layout.m_index_vt) {
                packed_words += storage_class == StorageClass::PACK_2;
            }
            EXPECT_EQ(1u, packed_words);

            // A declared name without a value reads as None with the default flag.
            PyRef declared = get(memo, "declared", &default_used);
            EXPECT_EQ(Py_None, declared.get());
            EXPECT_TRUE(default_used);
            // A name that is neither stored nor declared gives an empty result, with no default.
            EXPECT_FALSE(get(memo, "undeclared"));

            // Deleting an unknown name in __init__.
            PyObject *pending = instance(fixture, memo_type);
            // The object has no record yet: removePreInit checks staged names, and getAddress
            // throws until postInit runs.
            EXPECT_EQ("Attribute not found: unknown\n",
                      messageOf<InputException>([&] { objectOf(pending).removePreInit("unknown"); }));
            EXPECT_EQ(
                "Object instance does not exist yet (did you forget to use vln.materialized(self) in constructor ?)\n",
                messageOf<InternalException>([&] { objectOf(pending).getAddress(); }));
        }

        TEST_F(ObjectTest, SingletonsAndTwoObjectsUnderConstruction)
        {
            auto fixture = writer();
            PyTypeObject *single = type({.name = "Single", .singleton = true});
            PyObject *memo = created(fixture, single);
            // The class that the ClassFactory built for the type records the singleton's address.
            auto cls = fixture->getResources().select<ClassFactory>().getExistingType(single);
            EXPECT_TRUE(cls->isExistingSingleton());
            EXPECT_EQ(objectOf(memo).getAddress(), cls->getSingletonAddress());
            // The one reference comes from the class's singleton slot.
            EXPECT_EQ(1u, objectRefs(memo));
            EXPECT_TRUE(objectOf(memo).dropSingleton()) << "the singleton slot held the only reference";
            EXPECT_FALSE(cls->isExistingSingleton());

            // Two pending objects each find their own initializer; the last used first.
            PyTypeObject *plain = type({.name = "Plain"});
            PyObject *a = instance(fixture, plain);
            PyObject *b = instance(fixture, plain);
            // The manager keeps the initializers of objects under construction; at(0) is the one
            // used most recently, as the checks after each setPreInit show.
            auto &manager = ObjectInitializerManager::instance();
            PyRef one(pyEval("1")), two(pyEval("2"));
            {
                FixtureLock lock(fixture);
                objectOf(a).setPreInit("v", TypeId::INTEGER, one.get());
                EXPECT_EQ(&objectOf(a), manager.at(0).getObject());
                objectOf(b).setPreInit("v", TypeId::INTEGER, two.get());
                EXPECT_EQ(&objectOf(b), manager.at(0).getObject());
                // Each postInit finishes its own object even though b's initializer was used last,
                // and afterwards no initializer stays active.
                objectOf(a).postInit(fixture);
                objectOf(b).postInit(fixture);
            }
            EXPECT_EQ(1, PyLong_AsLong(get(a, "v").get()));
            EXPECT_EQ(2, PyLong_AsLong(get(b, "v").get()));
            EXPECT_EQ(0u, manager.getActiveCount());
        }

        TEST_F(ObjectTest, SetPrefix)
        {
            auto p = writer("p");
            auto q = writer("q");
            PyTypeObject *memo_type = type({.name = "Movable"});
            PyObject *done = created(p, memo_type);
            // An object that already has its record cannot move.
            EXPECT_EQ("set_prefix failed: object already initialized\n",
                      messageOf<InputException>([&] { objectOf(done).setFixture(q); }));

            PyObject *staged = instance(p, memo_type);
            PyRef one(pyEval("1"));
            {
                FixtureLock lock(p);
                objectOf(staged).setPreInit("v", TypeId::INTEGER, one.get());
            }
            // Once a member is staged, the object can no longer move.
            EXPECT_EQ("set_prefix failed: must be called before initializing any object members\n",
                      messageOf<InputException>([&] { objectOf(staged).setFixture(q); }));

            // Own prefix: nothing changes; another: the object is created there.
            PyObject *moving = instance(p, memo_type);
            // Setting the prefix the object already has leaves it in p.
            objectOf(moving).setFixture(p);
            EXPECT_EQ(p->getUUID(), objectOf(moving).getFixture()->getUUID());
            {
                FixtureLock lock(q);
                objectOf(moving).setFixture(q);
                // The move and postInit run under q's lock, because the record is written in q.
                objectOf(moving).postInit();
            }
            EXPECT_EQ(q->getUUID(), objectOf(moving).getFixture()->getUUID());

            // A singleton that already exists in the target: BadPrefixError pending
            // with the UUID of the present class's prefix, the object unchanged.
            test::MemoHarness::bad_prefix_error = PyExc_LookupError;
            PyTypeObject *single = type({.name = "One", .singleton = true});
            {
                FixtureLock lock(q);
                // A singleton of One now exists in q.
                created(q, single);
            }
            PyObject *second = instance(p, single);
            objectOf(second).setFixture(q);
            ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_LookupError));
            // Taking the raised exception clears it from the interpreter; its first argument
            // carries p's UUID.
            PyObject *error = PyErr_GetRaisedException();
            PyRef args(PyObject_GetAttrString(error, "args"));
            EXPECT_EQ(p->getUUID(), PyLong_AsUnsignedLongLong(PyTuple_GetItem(args.get(), 0)));
            Py_DECREF(error);
            test::MemoHarness::bad_prefix_error = nullptr;
            EXPECT_EQ(p->getUUID(), objectOf(second).getFixture()->getUUID());
        }

        TEST_F(ObjectTest, ReferencesBetweenObjects)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Node"});
            PyObject *target = created(fixture, memo_type);
            PyObject *owner = created(fixture, memo_type);
            set(fixture, owner, "a", target);
            set(fixture, owner, "b", target);
            // Members a and b both point at target, so it counts two; overwriting b with an int
            // drops one.
            EXPECT_EQ(2u, objectRefs(target));
            setExpr(fixture, owner, "b", "1");
            EXPECT_EQ(1u, objectRefs(target));
            PyRef back = get(owner, "a");
            EXPECT_EQ(target, back.get()) << "loaded through the language cache";

            // A same-prefix WeakProxy: the unique address, no count.
            PyObject *proxy = m_memo->proxyOf(target);
            set(fixture, owner, "weak", proxy);
            // Storing the proxy adds no count, so target stays at one.
            EXPECT_EQ(1u, objectRefs(target));
            {
                const ObjectLayout layout = objectOf(owner).getLayout();
                bool weak = false;
                // The weak member is found by its storage class in the key-value index, since it
                // was set after creation.
                for (auto [index, storage_class] : layout.m_kv_index) {
                    weak = weak || storage_class == StorageClass::OBJECT_WEAK_REF;
                }
                EXPECT_TRUE(weak);
            }
            PyRef weak_back = get(owner, "weak");
            // The weak member loads back as the target instance itself.
            EXPECT_EQ(target, weak_back.get());

            // A pending object cannot be referenced yet.
            PyObject *pending = instance(fixture, memo_type);
            EXPECT_EQ(
                "Object instance does not exist yet (did you forget to use vln.materialized(self) in constructor ?)\n",
                messageOf<InternalException>([&] { set(fixture, owner, "c", pending); }));
            // The failed set left the count as it was.
            EXPECT_EQ(1u, objectRefs(target));
            {
                FixtureLock lock(fixture);
                materialize(fixture, pending);
            }
            // materialize, run under the lock, makes the pending object exist, as hasInstance
            // shows.
            EXPECT_TRUE(objectOf(pending).hasInstance());

            // Dropping the last reference of an object nobody else holds destroys it.
            PyObject *temp = created(fixture, memo_type, {{"v", "'payload'"}});
            const UniqueAddress temp_address = objectOf(temp).getUniqueAddress();
            set(fixture, owner, "temp", temp);
            // Overwriting with None releases temp's only reference, so its count falls to 0.
            setExpr(fixture, owner, "temp", "None");
            EXPECT_EQ(0u, objectRefs(temp));
            (void)temp_address;
        }

        TEST_F(ObjectTest, WeakReferencesAcrossPrefixesAndExpiry)
        {
            auto p = writer("p");
            auto q = writer("q");
            PyTypeObject *memo_type = type({.name = "Far"});
            PyObject *far = created(q, memo_type, {{"v", "1"}});
            PyObject *owner = created(p, memo_type);
            // The unique address pairs the record address with an instance id; the expired tuple
            // below reports its whole value.
            const UniqueAddress far_address = objectOf(far).getUniqueAddress();
            set(p, owner, "far", far);
            EXPECT_EQ(0u, objectRefs(far)) << "no count across prefixes";
            bool long_weak = false;
            // A reference across prefixes is stored as OBJECT_LONG_WEAK_REF, unlike the
            // OBJECT_WEAK_REF of a same-prefix proxy.
            for (auto [index, storage_class] : objectOf(owner).getLayout().m_kv_index) {
                long_weak = long_weak || storage_class == StorageClass::OBJECT_LONG_WEAK_REF;
            }
            EXPECT_TRUE(long_weak);
            PyRef back = get(owner, "far");
            // While far is alive, the long weak reference loads as the instance itself.
            EXPECT_EQ(far, back.get());

            // Deleted there: an expired reference naming it.
            {
                // Deleting takes three steps under q's lock: the cache entry is erased, the record
                // is destroyed, and the wrapper is marked expired.
                FixtureLock lock(q);
                q->getLangCache().erase(far_address.getAddress());
                objectOf(far).destroy();
                objectOf(far).setExpired();
            }
            PyRef expired = get(owner, "far");
            // The expired value is a tuple of the text "expired", the target prefix's UUID and the
            // unique address value.
            PyRef expected(Py_BuildValue("(sKK)", "expired", (unsigned long long)q->getUUID(),
                                         (unsigned long long)far_address.getValue()));
            EXPECT_TRUE(pyEquals(expected.get(), expired.get())) << pyRepr(expired.get());

            // A snapshot without that prefix.
            snapshot().fixtures.erase(q->getUUID());
            // Without q in the snapshot the far reference cannot be resolved, and get throws with
            // q's UUID in the message.
            EXPECT_EQ("Prefix: " + std::to_string(q->getUUID()) + " not found\n",
                      messageOf<InputException>([&] { get(owner, "far"); }));

            // A memo type scoped to another prefix.
            PyTypeObject *scoped = type({.name = "Scoped", .prefix_name = "q"});
            // A type scoped to q cannot be referenced from an object in p.
            EXPECT_EQ("Unable to create a reference to a scoped type from a different prefix: Scoped\n",
                      messageOf<InputException>(
                          [&] { set(p, owner, "t", reinterpret_cast<PyObject *>(scoped)); }));
            // An unscoped memo type: the class form, one reference on the class.
            set(p, owner, "t", reinterpret_cast<PyObject *>(memo_type));
            // The unscoped class round-trips to the same type object.
            PyRef type_back = get(owner, "t");
            EXPECT_EQ(reinterpret_cast<PyObject *>(memo_type), type_back.get());
        }

        TEST_F(ObjectTest, WeakReferenceToAReusedAddressIsExpired)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Reused"});
            PyObject *target = created(fixture, memo_type);
            PyObject *owner = created(fixture, memo_type);
            const UniqueAddress old_address = objectOf(target).getUniqueAddress();
            set(fixture, owner, "w", m_memo->proxyOf(target));
            {
                FixtureLock lock(fixture);
                // The same three deletion steps as in the previous test, here in one prefix.
                fixture->getLangCache().erase(old_address.getAddress());
                objectOf(target).destroy();
                objectOf(target).setExpired();
            }
            // Opening the destroyed record by its unique address fails.
            EXPECT_EQ("Invalid UUID or object has been deleted\n",
                      messageOf<InputException>([&] {
                          Object::unloadStem(fixture, old_address.getAddress(), old_address.getInstanceId());
                      }));
            PyRef gone = get(owner, "w");
            // The weak member now loads as a tuple rather than an object.
            EXPECT_TRUE(PyTuple_Check(gone.get())) << pyRepr(gone.get());
            // An address that holds another object now: the stored instance id
            // tells them apart, so the weak reference does not reach it.
            PyObject *live = created(fixture, memo_type);
            const UniqueAddress live_address = objectOf(live).getUniqueAddress();
            // (id % 0x3FFE) + 1 is never zero and never equal to the live id: an id of 5 gives 6,
            // and an id of 0x3FFE gives 1.
            const std::uint16_t other_id = std::uint16_t((live_address.getInstanceId() % 0x3FFE) + 1);
            const UniqueAddress stale(live_address.getAddress(), other_id);
            {
                FixtureLock lock(fixture);
                // The stale value has live's address but another instance id, so it must not
                // resolve to live.
                PyRef weak(unloadMember(fixture, StorageClass::OBJECT_WEAK_REF, stale.getValue(), 0, {}));
                EXPECT_NE(live, weak.get()) << "a weak reference must not reach another object at its address";
                EXPECT_TRUE(PyTuple_Check(weak.get())) << pyRepr(weak.get());
                // The correct unique address still reaches the live instance.
                PyRef right(unloadMember(fixture, StorageClass::OBJECT_WEAK_REF, live_address.getValue(), 0, {}));
                EXPECT_EQ(live, right.get());
            }
        }

        TEST_F(ObjectTest, AttributesAfterCreation)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Attrs"});
            // Field indexes 0 and 2 staged: pos_vt covers 0..2 with slot 1 empty.
            PyObject *memo = created(fixture, memo_type, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
            {
                FixtureLock lock(fixture);
                // b is removed while a and c stay.
                objectOf(memo).remove(fixture, "b");
            }
            // A name new to the class after creation goes to the key-value index,
            // held inline in the record.
            setExpr(fixture, memo, "late", "10");
            // One key-value item is held inline, and getKVType reports 1.
            EXPECT_EQ(1u, objectOf(memo).getKVType());
            const KV_Address first = objectOf(memo).getKVAddress();
            setExpr(fixture, memo, "late", "11");
            // Changing the value of the one inline item changes the KV address itself.
            EXPECT_FALSE(first == objectOf(memo).getKVAddress()) << "each change rewrites the inline item";
            EXPECT_EQ(11, PyLong_AsLong(get(memo, "late").get()));
            // int -> True -> int keeps one value at a time.
            setExpr(fixture, memo, "a", "True");
            EXPECT_EQ(Py_True, get(memo, "a").get());
            setExpr(fixture, memo, "a", "7");
            EXPECT_EQ(7, PyLong_AsLong(get(memo, "a").get()));
            // Deleted packed attribute: absent, and skipped by forAll.
            setExpr(fixture, memo, "p", "False");
            {
                FixtureLock lock(fixture);
                // A packed member set after creation is removed.
                objectOf(memo).remove(fixture, "p");
            }
            EXPECT_FALSE(get(memo, "p"));
            std::vector<std::string> names;
            objectOf(memo).forAll([&](const std::string &name, PyObject *) {
                names.push_back(name);
                return true;
            });
            // forAll gives a and c first, then the key-value member late; b and p are gone.
            EXPECT_EQ((std::vector<std::string>{"a", "c", "late"}), names);
            EXPECT_EQ((std::unordered_set<std::string>{"a", "c", "late"}), objectOf(memo).getMemberNames());
            // Deleting twice marks the place again; a name the object never had fails.
            {
                FixtureLock lock(fixture);
                objectOf(memo).remove(fixture, "p");
                // other never had late, which only memo set, so its remove fails just as an
                // unknown name does.
                PyObject *other = created(fixture, memo_type);
                EXPECT_EQ("Attribute not found: late\n",
                          messageOf<InputException>([&] { objectOf(other).remove(fixture, "late"); }));
                EXPECT_EQ("Attribute not found: nosuch\n",
                          messageOf<InputException>([&] { objectOf(other).remove(fixture, "nosuch"); }));
            }
            // Expired.
            {
                FixtureLock lock(fixture);
                // After the erase, destroy and setExpired, any get on the wrapper throws.
                fixture->getLangCache().erase(objectOf(memo).getAddress());
                objectOf(memo).destroy();
                objectOf(memo).setExpired();
            }
            EXPECT_EQ("Object does not exist\n", messageOf<InputException>([&] { get(memo, "a"); }));
        }

        TEST_F(ObjectTest, LayoutAndDestruction)
        {
            auto fixture = writer();
            PyTypeObject *base = type({.name = "Base"});
            PyTypeObject *middle = type({.name = "Middle", .base = base});
            // Leaf derives from Middle, which derives from Base.
            PyTypeObject *leaf = type({.name = "Leaf", .base = middle});
            // Full values at field indexes 1 and 2 (row 0 holds the packed members).
            PyTypeObject *layout_type = type({.name = "Layout"});
            PyObject *memo = created(fixture, layout_type, {{"one", "1"}, {"two", "'x'"}});
            const ObjectLayout layout = objectOf(memo).getLayout();
            // Three rows: row 0 is UNDEFINED because neither member is packed, then the int and
            // the str at rows 1 and 2.
            ASSERT_EQ(3u, layout.m_pos_vt.size());
            EXPECT_EQ(StorageClass::UNDEFINED, layout.m_pos_vt[0]);
            EXPECT_EQ(StorageClass::INT64, layout.m_pos_vt[1]);
            EXPECT_EQ(StorageClass::STRING_REF, layout.m_pos_vt[2]);

            // Tag count 0: the tag index is not asked.
            {
                FixtureLock lock(fixture);
                objectOf(memo).destroy();
            }
            // The harness records each tag removal, and none came from this destroy.
            EXPECT_TRUE(test::MemoHarness::removed_tags.empty());

            // With tags: the class and its two bases.
            PyObject *tagged = created(fixture, leaf, {{"t", "True"}});
            const UniqueAddress address = objectOf(tagged).getUniqueAddress();
            {
                FixtureLock lock(fixture);
                // The object takes incRef(true) before destroy; three removals follow, for Leaf
                // and then for each base, from the class outward.
                objectOf(tagged).incRef(true);
                objectOf(tagged).destroy();
            }
            auto &factory = fixture->getResources().select<ClassFactory>();
            ASSERT_EQ(3u, test::MemoHarness::removed_tags.size());
            EXPECT_EQ(factory.getExistingType(leaf)->getAddress(), std::get<1>(test::MemoHarness::removed_tags[0]));
            EXPECT_EQ(factory.getExistingType(middle)->getAddress(),
                      std::get<1>(test::MemoHarness::removed_tags[1]));
            EXPECT_EQ(factory.getExistingType(base)->getAddress(), std::get<1>(test::MemoHarness::removed_tags[2]));
            // The third element of each removal is the object's unique address value.
            EXPECT_EQ(address.getValue(), std::get<2>(test::MemoHarness::removed_tags[0]));
            // The destroyed record can no longer be opened.
            EXPECT_EQ("Invalid UUID or object has been deleted\n",
                      messageOf<InputException>(
                          [&] { Object::unloadStem(fixture, address.getAddress(), address.getInstanceId()); }));
        }

        TEST_F(ObjectTest, DestroyReleasesWhatMembersHold)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Holder"});
            PyObject *target = created(fixture, memo_type);
            PyObject *holder = created(fixture, memo_type);
            set(fixture, holder, "ref", target);
            setExpr(fixture, holder, "kv", "'late string'");
            set(fixture, holder, "kv_ref", target);
            // ref and kv_ref both point at target, so it counts two.
            EXPECT_EQ(2u, objectRefs(target));
            auto cls = fixture->getResources().select<ClassFactory>().getExistingType(memo_type);
            // This is the class's count before destroy; destroying holder releases one class
            // reference and both references to target.
            const auto class_refs = cls->getRefs().second;
            const KV_Address kv = objectOf(holder).getKVAddress();
            {
                FixtureLock lock(fixture);
                objectOf(holder).destroy();
            }
            EXPECT_EQ(0u, objectRefs(target));
            EXPECT_EQ(class_refs - 1, cls->getRefs().second);
            // The key-value index held two items in its own record: freed too.
            ASSERT_FALSE(kv.isNull());
            // getFirst names the index's own record, which destroy frees.
            EXPECT_FALSE(fixture->isAllocated(kv.getFirst()));
        }

        TEST_F(ObjectTest, Equality)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Eq", .init_vars = {"d"}});
            PyTypeObject *other_type = type({.name = "Other"});
            // Equal strings live in records of their own: their texts are compared.
            PyObject *a = created(fixture, memo_type, {{"x", "1"}, {"flag", "True"}, {"s", "'same'"}});
            PyObject *b = created(fixture, memo_type, {{"x", "1"}, {"flag", "True"}, {"s", "'same'"}});
            PyObject *c = created(fixture, memo_type, {{"x", "2"}, {"flag", "True"}, {"s", "'same'"}});
            PyObject *e = created(fixture, memo_type, {{"x", "1"}, {"flag", "True"}, {"s", "'other'"}});
            // a and e differ only in the text of s.
            EXPECT_FALSE(objectOf(a).equalTo(objectOf(e)));
            PyObject *d = created(fixture, other_type, {{"x", "1"}, {"flag", "True"}});
            EXPECT_TRUE(objectOf(a).equalTo(objectOf(b)));
            EXPECT_FALSE(objectOf(a).equalTo(objectOf(c)));
            EXPECT_FALSE(objectOf(a).equalTo(objectOf(d))) << "different classes are never equal";
            // A member only the other has: equal from this side.
            setExpr(fixture, b, "extra", "3");
            // b now has extra. a still matches b because a's own members all match, but b's extra
            // finds nothing in a.
            EXPECT_TRUE(objectOf(a).equalTo(objectOf(b)));
            EXPECT_FALSE(objectOf(b).equalTo(objectOf(a)));
            // The same object: decided by its sections.
            EXPECT_TRUE(objectOf(b).equalTo(objectOf(b)));
            PyObject *pending = instance(fixture, memo_type);
            // Comparing with an object that has no record throws.
            EXPECT_EQ("Object not initialized\n",
                      messageOf<InputException>([&] { objectOf(a).equalTo(objectOf(pending)); }));
        }

        TEST_F(ObjectTest, CommitDetachesAndTheNextChangeTouchesAgain)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Touchy"});
            PyTypeObject *no_cache = type({.name = "Uncached", .flags = 2});
            PyObject *memo = created(fixture, memo_type, {{"a", "1"}});
            fixture->commit();
            Object &object = objectOf(memo);
            EXPECT_FALSE(object.isWritable()) << "commit drops the writable mapping";
            // Reading a member does not make the object writable again.
            EXPECT_EQ(1, PyLong_AsLong(get(memo, "a").get()));
            EXPECT_FALSE(object.isWritable());
            // A change that goes only to the key-value index still touches the record once.
            setExpr(fixture, memo, "late", "2");
            EXPECT_TRUE(object.isWritable());
            fixture->commit();
            EXPECT_FALSE(object.isWritable());
            setExpr(fixture, memo, "late", "3");
            EXPECT_TRUE(object.isWritable()) << "the flag was cleared by the commit";
            fixture->commit();
            // The last commit kept 3, the latest value.
            EXPECT_EQ(3, PyLong_AsLong(get(memo, "late").get()));

            // Objects of a no_cache class carry the option to their mapping.
            PyObject *uncached = created(fixture, no_cache, {{"s", "'x'"}});
            // Objects of the Uncached class carry no_cache in their access options, while the
            // Touchy object does not.
            EXPECT_TRUE(objectOf(uncached).getAccessOptions()[AccessOptions::no_cache]);
            EXPECT_FALSE(object.getAccessOptions()[AccessOptions::no_cache]);
        }

        TEST_F(ObjectTest, OneObjectAtTwoStatesIsComparedByItsStoredItems)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Versioned"});
            PyObject *memo = created(fixture, memo_type, {{"a", "1"}});
            setExpr(fixture, memo, "late", "'before'");
            fixture->commit();
            // The reader needs the ClassFactory at the same address to find the object's class.
            const AddressType factory_address = fixture->getResources().select<ClassFactory>().getAddress();
            auto reader = openFixture("p", AccessType::read_only);
            reader->makeDependency<ClassFactory>(reader, factory_address);
            // This Object is built over the committed record in the read-only prefix.
            Object committed(reader, objectOf(memo).getAddress());
            EXPECT_TRUE(objectOf(memo).equalTo(committed));
            // Only the key-value item changes: the fixed sections match and the
            // key-value indexes decide.
            setExpr(fixture, memo, "late", "'after'");
            // The writer's change is not committed, so the reader still sees 'before', and both
            // directions compare unequal.
            EXPECT_FALSE(objectOf(memo).equalTo(committed));
            EXPECT_FALSE(committed.equalTo(objectOf(memo)));
        }

        TEST_F(ObjectTest, ImmutableObjectsAreWrittenOnceAndRead)
        {
            auto fixture = writer();
            PyTypeObject *frozen = type({.name = "Frozen", .flags = 4});
            // getOrCreateType gives the class directly, without a memo instance.
            auto cls = fixture->getResources().select<ClassFactory>().getOrCreateType(frozen);
            auto make = [&](std::vector<std::pair<const char *, const char *>> attributes) {
                // Each immutable object is staged and created under one lock and returned still
                // owned by its unique_ptr.
                auto object = std::make_unique<ObjectImmutableImpl>(cls);
                FixtureLock lock(fixture);
                for (const auto &[name, expression] : attributes) {
                    PyRef value(pyEval(expression));
                    object->setPreInit(name, python::getTypeId(value.get()), value.get());
                }
                object->postInit(fixture);
                return object;
            };
            auto empty = make({});
            EXPECT_EQ(19u, (*empty)->sizeOf()) << "11 + 4 + 1 + 3 bytes";
            auto a = make({{"n", "1"}, {"s", "'text'"}, {"flag", "True"}});
            auto b = make({{"n", "1"}, {"s", "'text'"}, {"flag", "True"}});
            auto c = make({{"n", "2"}, {"s", "'text'"}, {"flag", "True"}});
            // Reads work directly on the created objects.
            EXPECT_EQ(1, PyLong_AsLong(PyRef(a->get("n")).get()));
            PyRef text(a->get("s"));
            EXPECT_STREQ("text", PyUnicode_AsUTF8(text.get()));
            EXPECT_EQ(Py_True, PyRef(a->get("flag")).get());
            EXPECT_TRUE(a->equalTo(*b));
            EXPECT_FALSE(a->equalTo(*c));
            EXPECT_EQ((std::unordered_set<std::string>{"n", "s", "flag"}), a->getMemberNames());
            // The key-value index is empty: every member was staged before creation.
            EXPECT_TRUE(a->getLayout().m_kv_index.empty());
            // Its unique address round-trips through the stem.
            const UniqueAddress address = a->getUniqueAddress();
            fixture->commit();
            {
                // unloadStem returns a handle, which ObjectImmutableImpl takes over together with
                // the class to rebuild the object.
                ObjectImmutableImpl::Handle stem =
                    ObjectImmutableImpl::unloadStem(fixture, address.getAddress(), address.getInstanceId());
                ObjectImmutableImpl opened(fixture, std::move(stem), cls);
                // The rebuilt object equals a and reads the same n.
                EXPECT_TRUE(opened.equalTo(*a));
                EXPECT_EQ(1, PyLong_AsLong(PyRef(opened.get("n")).get()));
            }
            {
                FixtureLock lock(fixture);
                c->destroy();
            }
            // destroy leaves c without its record.
            EXPECT_FALSE(c->hasInstance());
        }

        TEST_F(ObjectTest, ModelOfRandomChangesAcrossCommits)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Model"});
            const char *pool[] = {"None", "True", "False", "0", "-5", "2**40", "1.25", "'s'", "'longer text'",
                                  "b'raw'", "date(2020, 1, 2)", "Decimal('3.14')"};
            const int names = 70;
            PyObject *memo = created(fixture, memo_type, {{"n0", "1"}, {"n3", "2"}});
            std::map<std::string, std::string> model{{"n0", "1"}, {"n3", "2"}};
            // A fixed seed makes every run take the same 1500 steps, so a step number in a failure
            // reproduces.
            std::mt19937 random(12345);
            for (int step = 0; step < 1500; ++step) {
                const std::string name = "n" + std::to_string(random() % names);
                // op 0 to 6 sets a value from the pool, 7 and 8 remove a name if present, and 9
                // commits: about 70, 20 and 10 percent of steps.
                const int op = int(random() % 10);
                if (op < 7) {
                    const char *expression = pool[random() % std::size(pool)];
                    setExpr(fixture, memo, name.c_str(), expression);
                    model[name] = expression;
                } else if (op < 9) {
                    // Only names in the model are removed, because removing a name the object
                    // lacks throws.
                    if (model.count(name)) {
                        FixtureLock lock(fixture);
                        objectOf(memo).remove(fixture, name.c_str());
                        model.erase(name);
                    }
                } else {
                    fixture->commit();
                }
                // Every 97 steps and at the last one, all 70 names are compared with the model,
                // absent ones included.
                if (step % 97 == 0 || step == 1499) {
                    for (int i = 0; i < names; ++i) {
                        const std::string key = "n" + std::to_string(i);
                        PyRef value = get(memo, key.c_str());
                        auto it = model.find(key);
                        if (it == model.end()) {
                            EXPECT_FALSE(value) << key << " at step " << step;
                        } else {
                            PyRef expected(pyEval(it->second));
                            ASSERT_TRUE(value) << key << " at step " << step;
                            EXPECT_TRUE(pyEquals(expected.get(), value.get()))
                                << key << " at step " << step << ": " << pyRepr(value.get());
                        }
                    }
                    // getMemberNames must count exactly the model's names.
                    EXPECT_EQ(model.size(), objectOf(memo).getMemberNames().size()) << step;
                }
            }
            // What was committed reads the same from a reader of the data file.
            fixture->commit();
            // The reader opens the same prefix read-only and needs the ClassFactory address to
            // rebuild the object's class.
            const AddressType address = objectOf(memo).getAddress();
            const AddressType factory_address = fixture->getResources().select<ClassFactory>().getAddress();
            auto reader = openFixture("p", AccessType::read_only);
            reader->makeDependency<ClassFactory>(reader, factory_address);
            {
                // stored is a second wrapper over the committed record, scoped so it is gone
                // before the test ends.
                Object stored(reader, address);
                for (const auto &[key, expression] : model) {
                    PyRef value(stored.get(key.c_str()));
                    PyRef expected(pyEval(expression));
                    ASSERT_TRUE(value) << key;
                    EXPECT_TRUE(pyEquals(expected.get(), value.get())) << key << ": " << pyRepr(value.get());
                }
                EXPECT_EQ(model.size(), stored.getMemberNames().size());
            }
        }


        // The fields an object gets after creation live in its key-value index;
        // the record names the index's current form after every change, so a
        // fresh wrapper over the record finds all of them.
        TEST_F(ObjectTest, KeyValueFieldsFollowEveryChangeOfForm)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Wide"});
            // Held, so that dropping the views below leaves the record alone.
            PyObject *memo = held(fixture, memo_type, {{"fixed", "1"}});
            Object &object = objectOf(memo);
            auto name = [](int i) { return "f" + std::to_string(i); };
            // Opens a second wrapper over the record and checks that f0 up to f(count-1) hold i*7,
            // that the name count includes fixed, and that the view equals the live object.
            auto expectReopened = [&](int count) {
                Object view(fixture, object.getAddress());
                for (int i = 0; i < count; ++i) {
                    PyRef value(view.get(name(i).c_str()));
                    ASSERT_TRUE(value) << name(i) << " of " << count;
                    EXPECT_EQ(i * 7, PyLong_AsLong(value.get())) << name(i);
                }
                EXPECT_EQ(std::size_t(count + 1), view.getMemberNames().size());
                EXPECT_TRUE(view.equalTo(object));
            };
            std::vector<AddressType> records;
            KV_Address before;
            // Each pass adds field f(n-1) with value (n-1)*7, then checks the form code, the
            // address and, at chosen sizes, a reopened view.
            for (int n = 1; n <= 60; ++n) {
                setExpr(fixture, memo, name(n - 1).c_str(), std::to_string((n - 1) * 7).c_str());
                // The code equals the field count up to 4, is 5 from 5 to 48 fields and 6 from 49:
                // for example, 10 fields give 5 and 60 give 6.
                const int code = n <= 4 ? n : n <= 48 ? 5 : 6;
                ASSERT_EQ(code, object.getKVType()) << n << " fields";
                const KV_Address address = object.getKVAddress();
                const ObjectLayout layout = object.getLayout();
                ASSERT_EQ(std::size_t(n), layout.m_kv_index.size());
                if (n == 1) {
                    // One field: the item itself, no record.
                    const XValue item(layout.m_kv_index[0].first, layout.m_kv_index[0].second, 0);
                    // The address's first four bytes are those of the single item.
                    EXPECT_EQ(0, std::memcmp(&item, &address, 4));
                } else {
                    // From two fields on, the address names an allocated record with a zero second
                    // part; each one is kept for the check after destroy.
                    EXPECT_EQ(0u, address.getSecond());
                    EXPECT_TRUE(fixture->isAllocated(address.getFirst())) << n;
                    records.push_back(address.getFirst());
                }
                if (n == 9) {
                    // The full sorted vector moved without changing its form.
                    EXPECT_TRUE(address != before);
                    EXPECT_FALSE(fixture->isAllocated(before.getFirst()));
                }
                before = address;
                // Views are checked at the small sizes, on both sides of the change at 48 and 49
                // fields, and at the last size.
                if (n <= 10 || n == 48 || n == 49 || n == 60) {
                    expectReopened(n);
                }
            }
            // Replacing a value keeps the form and the record.
            setExpr(fixture, memo, "f5", "35");
            // before still holds the address from the 60th field.
            EXPECT_FALSE(before != object.getKVAddress());
            fixture->commit();
            expectReopened(60);
            // Destroy frees every record the index still has (the bindex here);
            // the ones of earlier forms were freed as it grew.
            {
                FixtureLock lock(fixture);
                fixture->getLangCache().erase(object.getAddress());
                object.destroy();
            }
            // One entry per size from 2 to 60, 59 in all, possibly repeating addresses; every one
            // must be free after destroy.
            for (AddressType record : records) {
                EXPECT_FALSE(fixture->isAllocated(record)) << record;
            }
        }

        TEST_F(ObjectTest, KeyValueFormsMoveDownAndEmptyStartsAgain)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "Shrink"});
            PyObject *memo = held(fixture, memo_type, {{"fixed", "1"}});
            Object &object = objectOf(memo);
            // Four full ints set after creation give four items, code 4.
            for (const char *name : {"a", "b", "c", "d"}) {
                setExpr(fixture, memo, name, "5");
            }
            ASSERT_EQ(4u, object.getKVType());
            // A full field turned into a flag leaves its item; the flags share one
            // group item, so the index moves down one form per field.
            const struct
            {
                const char *name;
                std::uint8_t code;
            } steps[] = {{"a", 4}, {"b", 3}, {"c", 2}, {"d", 1}};
            // Turning a into True leaves three full items and one group item, still 4; each later
            // flag removes one more full item, so b gives 3, c 2 and d 1.
            for (const auto &step : steps) {
                setExpr(fixture, memo, step.name, "True");
                EXPECT_EQ(step.code, object.getKVType()) << step.name;
                // Each step is checked through a fresh view: the flag reads back, and all five
                // names, fixed plus a to d, remain.
                Object view(fixture, object.getAddress());
                EXPECT_EQ(Py_True, PyRef(view.get(step.name)).get()) << step.name;
                EXPECT_EQ(5u, view.getMemberNames().size());
            }
            // The last one: the group item, inline.
            const KV_Address group = object.getKVAddress();
            // Byte 3 of the inline address holds the item's storage class.
            EXPECT_EQ(std::uint8_t(StorageClass::PACK_2), reinterpret_cast<const std::uint8_t *>(&group)[3]);
            // Flags in slots 0..3 of one group keep each other's codes.
            setExpr(fixture, memo, "b", "False");
            for (const auto &[name, expected] : std::vector<std::pair<const char *, PyObject *>>{
                     {"a", Py_True}, {"b", Py_False}, {"c", Py_True}, {"d", Py_True}}) {
                EXPECT_EQ(expected, PyRef(Object(fixture, object.getAddress()).get(name)).get()) << name;
            }

            // A single full field turned into a flag empties the index, and the
            // flag makes it one item again.
            PyObject *single = held(fixture, memo_type, {{"fixed", "1"}});
            setExpr(fixture, single, "e", "5");
            ASSERT_EQ(1u, objectOf(single).getKVType());
            // e goes from 5 to False: the index empties, then the flag comes back as one inline
            // group item, so the code stays 1.
            setExpr(fixture, single, "e", "False");
            EXPECT_EQ(1u, objectOf(single).getKVType());
            const KV_Address inline_item = objectOf(single).getKVAddress();
            EXPECT_EQ(std::uint8_t(StorageClass::PACK_2), reinterpret_cast<const std::uint8_t *>(&inline_item)[3]);
            EXPECT_EQ(Py_False, PyRef(Object(fixture, objectOf(single).getAddress()).get("e")).get());
        }

        // Random sets, replacements and deletes of up to 200 fields (full and
        // packed) against a model, each change read back through a fresh wrapper
        // over the record; then the committed state from a read-only reader.
        TEST_F(ObjectTest, KeyValueFieldsModelWithReopenAndReader)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "KVModel"});
            const char *pool[] = {"True", "False", "None", "0", "-5", "2**40", "1.5", "'s'", "'a longer text'"};
            const int names = 200;
            PyObject *memo = held(fixture, memo_type, {{"fixed", "1"}});
            Object &object = objectOf(memo);
            std::map<std::string, std::string> model{{"fixed", "1"}};
            // Compares one key read through a view with the model: an absent key must read empty,
            // and a present key must equal its evaluated expression.
            auto expectSame = [&](Object &view, const std::string &key, int step) {
                PyRef value(view.get(key.c_str()));
                auto it = model.find(key);
                if (it == model.end()) {
                    EXPECT_FALSE(value) << key << " at step " << step;
                    return;
                }
                PyRef expected(pyEval(it->second));
                ASSERT_TRUE(value) << key << " at step " << step;
                EXPECT_TRUE(pyEquals(expected.get(), value.get())) << key << " at step " << step;
            };
            std::mt19937 random(2024);
            std::uint8_t highest_code = 0;
            for (int step = 0; step < 3000; ++step) {
                const std::string key = "k" + std::to_string(random() % names);
                // op 0 to 12 sets (13 in 20), 13 to 18 removes a present key (6 in 20), and 19
                // commits.
                const int op = int(random() % 20);
                if (op < 13) {
                    const char *expression = pool[random() % std::size(pool)];
                    setExpr(fixture, memo, key.c_str(), expression);
                    model[key] = expression;
                } else if (op < 19) {
                    if (!model.count(key)) {
                        // continue skips the per-step checks when there is nothing to remove.
                        continue;
                    }
                    FixtureLock lock(fixture);
                    object.remove(fixture, key.c_str());
                    model.erase(key);
                } else {
                    fixture->commit();
                }
                // Tracks the largest form code seen, so that the end can check that 200 names
                // drove the index to code 6.
                highest_code = std::max(highest_code, object.getKVType());
                // A fresh view per step checks the touched key and the total count; every 250
                // steps it also checks all 200 keys and equality with the live object.
                Object view(fixture, object.getAddress());
                expectSame(view, key, step);
                ASSERT_EQ(model.size(), view.getMemberNames().size()) << step;
                if (step % 250 == 0) {
                    for (int i = 0; i < names; ++i) {
                        expectSame(view, "k" + std::to_string(i), step);
                    }
                    EXPECT_TRUE(view.equalTo(object));
                }
            }
            EXPECT_EQ(6u, highest_code) << "the model reached the b-index";
            fixture->commit();
            const AddressType address = object.getAddress();
            const KV_Address kv = object.getKVAddress();
            const AddressType factory_address = fixture->getResources().select<ClassFactory>().getAddress();
            {
                auto reader = openFixture("p", AccessType::read_only);
                reader->makeDependency<ClassFactory>(reader, factory_address);
                Object stored(reader, address);
                for (const auto &[key, expression] : model) {
                    expectSame(stored, key, -1);
                }
                EXPECT_EQ(model.size(), stored.getMemberNames().size());
                // The reader's layout must list the same key-value items in the same order.
                EXPECT_EQ(object.getLayout().m_kv_index, stored.getLayout().m_kv_index);
                // Equality is checked in both directions, since equalTo compares from the
                // receiver's side.
                EXPECT_TRUE(stored.equalTo(object));
                EXPECT_TRUE(object.equalTo(stored));
            }
            {
                FixtureLock lock(fixture);
                fixture->getLangCache().erase(address);
                object.destroy();
            }
            ASSERT_FALSE(kv.isNull());
            // destroy frees the index's record.
            EXPECT_FALSE(fixture->isAllocated(kv.getFirst()));
        }


        TEST_F(ObjectTest, DeletedKeyValueItemsWalkStopAndIndexEquality)
        {
            auto fixture = writer();
            PyTypeObject *memo_type = type({.name = "KVWalk"});
            PyObject *memo = held(fixture, memo_type, {{"fixed", "1"}});
            Object &object = objectOf(memo);
            // gone holds a string in its own record and is the first key-value item, so its
            // deleted entry sits at index 0.
            setExpr(fixture, memo, "gone", "'a text in its own record'");
            for (const char *name : {"k1", "k2", "k3"}) {
                setExpr(fixture, memo, name, "3");
            }
            {
                FixtureLock lock(fixture);
                object.remove(fixture, "gone");
            }
            // The deleted item stays in the index: listed in the layout only.
            const ObjectLayout layout = object.getLayout();
            // Four items: the deleted gone plus k1 to k3.
            ASSERT_EQ(4u, layout.m_kv_index.size());
            EXPECT_EQ(StorageClass::DELETED, layout.m_kv_index[0].second);
            std::vector<std::string> names;
            object.forAll([&](const std::string &name, PyObject *) {
                names.push_back(name);
                return true;
            });
            EXPECT_EQ((std::vector<std::string>{"fixed", "k1", "k2", "k3"}), names);
            EXPECT_EQ((std::unordered_set<std::string>{"fixed", "k1", "k2", "k3"}), object.getMemberNames());
            // A walk stopped at the first key-value member sees no further one.
            names.clear();
            // forAll stops when the callback returns false; here it returns true only for fixed,
            // so k1 is the last name visited.
            object.forAll([&](const std::string &name, PyObject *) {
                names.push_back(name);
                return name == "fixed";
            });
            EXPECT_EQ((std::vector<std::string>{"fixed", "k1"}), names);

            // Index equality: all 12 bytes of every item, and both walks end together.
            PyObject *same = held(fixture, memo_type, {{"fixed", "1"}});
            PyObject *other_value = held(fixture, memo_type, {{"fixed", "1"}});
            PyObject *extra = held(fixture, memo_type, {{"fixed", "1"}});
            PyObject *none = held(fixture, memo_type, {{"fixed", "1"}});
            // same, other_value and extra each get a deleted first item like memo's; none gets no
            // key-value items at all.
            for (PyObject *each : {same, other_value, extra}) {
                setExpr(fixture, each, "gone", "1");
                FixtureLock lock(fixture);
                objectOf(each).remove(fixture, "gone");
            }
            for (const char *name : {"k1", "k2", "k3"}) {
                setExpr(fixture, same, name, "3");
                // other_value differs from memo only in k2, which holds 4.
                setExpr(fixture, other_value, name, std::strcmp(name, "k2") == 0 ? "4" : "3");
                setExpr(fixture, extra, name, "3");
            }
            // extra has one more item, k4, so it differs from memo in both directions.
            setExpr(fixture, extra, "k4", "3");
            EXPECT_TRUE(object.equalKVIndex(objectOf(same)));
            EXPECT_TRUE(objectOf(same).equalKVIndex(object));
            EXPECT_FALSE(object.equalKVIndex(objectOf(other_value)));
            EXPECT_FALSE(object.equalKVIndex(objectOf(extra)));
            EXPECT_FALSE(objectOf(extra).equalKVIndex(object));
            // none has an empty index, so it differs from memo's four items but equals itself.
            EXPECT_FALSE(object.equalKVIndex(objectOf(none)));
            EXPECT_TRUE(objectOf(none).equalKVIndex(objectOf(none)));

            // Destroy releases only what is held: the deleted string was released
            // when it was deleted, and its record is not touched again.
            {
                FixtureLock lock(fixture);
                // Each object is erased from the cache before destroy, as in the other destroy
                // steps.
                for (PyObject *each : {memo, same, other_value, extra, none}) {
                    fixture->getLangCache().erase(objectOf(each).getAddress());
                    objectOf(each).destroy();
                }
            }
        }


        // An unreferenced immutable object still held at a commit is listed by
        // the garbage list and dropped when the prefix next opens for writing:
        // by the layout of its own kind, not the mutable one.
        TEST_F(ObjectTest, GarbageListDropsAnImmutableRecordByItsOwnLayout)
        {
            // These addresses are kept from the first session so that the second can reopen GC0,
            // the factory and both records.
            AddressType gc0_address = 0, factory_address = 0;
            UniqueAddress frozen_address, mutable_address;
            PyTypeObject *frozen = type({.name = "FrozenGC", .flags = 4});
            PyTypeObject *plain = type({.name = "PlainGC"});
            {
                auto fixture = newFixture("g");
                gc0_address = fixture->createGC0()->getAddress();
                ClassFactory *factory = fixture->makeDependency<ClassFactory>(fixture);
                factory_address = factory->getAddress();
                fixture->addFlushHandler([factory] { factory->flush(); });
                fixture->addCommitHandler([factory](bool is_commit) { factory->commit(is_commit); });
                auto frozen_class = factory->getOrCreateType(frozen);
                auto plain_class = factory->getOrCreateType(plain);
                // Both objects get the same str member: one object is immutable and the other
                // mutable.
                auto held_frozen = std::make_unique<ObjectImmutableImpl>(frozen_class);
                auto held_plain = std::make_unique<Object>(plain_class);
                {
                    FixtureLock lock(fixture);
                    PyRef text(pyEval("'a frozen text'"));
                    held_frozen->setPreInit("s", python::getTypeId(text.get()), text.get());
                    held_frozen->postInit(fixture);
                    held_plain->setPreInit("s", python::getTypeId(text.get()), text.get());
                    held_plain->postInit(fixture);
                }
                frozen_address = held_frozen->getUniqueAddress();
                mutable_address = held_plain->getUniqueAddress();
                // This commit happens while the C++ wrappers still hold both objects.
                fixture->commit();
                // Closed while both are still held (and changed, so the closing
                // commit visits them): they are listed as unreferenced.
                {
                    FixtureLock lock(fixture);
                    held_frozen->modify();
                    held_plain->modify();
                }
                // The wrappers are released only after the prefix is closed.
                fixture->close(false);
                held_frozen.reset();
                held_plain.reset();
            }
            auto fixture = openFixture("g", AccessType::read_write);
            // The reopened prefix needs the factory at its stored address, so the class of each
            // record is known.
            ClassFactory *factory = fixture->makeDependency<ClassFactory>(fixture, factory_address);
            fixture->addCommitHandler([factory](bool is_commit) { factory->commit(is_commit); });
            GC0 *gc0 = fixture->openGC0(gc0_address, false);
            // Both records survive the reopen until GC0 collects.
            ASSERT_TRUE(fixture->isAllocated(frozen_address.getAddress()));
            ASSERT_TRUE(fixture->isAllocated(mutable_address.getAddress()));
            {
                FixtureLock lock(fixture);
                // collect must drop each record by the layout of its own kind, after which both
                // records are freed.
                gc0->collect();
            }
            EXPECT_FALSE(fixture->isAllocated(frozen_address.getAddress()));
            EXPECT_FALSE(fixture->isAllocated(mutable_address.getAddress()));
            fixture->commit();
            fixture->close(false);
        }

    }
}
