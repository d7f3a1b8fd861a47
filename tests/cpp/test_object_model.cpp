/*
 * Checks that the object model's initializer builds a prefix's fixture and reopens it the same
 * way. It covers the fixed order of the shared GC0 type-ops table and the four catalogue roots a
 * new prefix records. It also covers refusals for bad opens and how the fixture's flush, commit,
 * atomic and close handlers drive the tag index. A fake tag index, installed through swappable
 * hooks, writes each handler call into a static log that SetUp clears and TearDown follows by
 * restoring the saved hooks. Other tests tag memo objects from a harness with the real index, then
 * commit, close and reopen read-only to see what was stored. The workspace tests repeat this
 * through a Workspace built with the same initializer.
 */
#include <Python.h>

#include "core/utils/Exceptions.hpp"
#include "object_model/ObjectCatalogue.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/list/List.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/GC0.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/MemoHarness.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"
#include "support/WorkspaceSession.hpp"
#include "workspace/WorkspaceView.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

        // Stands in for the tag index: a record of its own and a log of what the
        // fixture's handlers asked of it.
        struct FakeTagIndex
        {
            // Static, so the hooks' fakes and the test body share one log; it outlives each test,
            // which is why SetUp clears it.
            static inline std::vector<std::string> calls;
            // Handed to TagIndexOps::of by both hooks. On create it is a fresh 16-byte allocation,
            // and on open it is the address read back from the prefix.
            AddressType address;

            // Used by the create hook: allocates a new record in the fixture.
            explicit FakeTagIndex(const swine_ptr<Fixture> &fixture) : address(fixture->alloc(16)) {}
            // Used by the open hook: takes the stored address and allocates nothing.
            explicit FakeTagIndex(AddressType at) : address(at) {}

            // Each handler only appends its own name, so the log shows which handlers ran and in
            // what order.
            void commit() { calls.push_back("commit"); }
            void close() { calls.push_back("close"); }
            void detach() { calls.push_back("detach"); }
            void rollback() { calls.push_back("rollback"); }
            void flush() { calls.push_back("flush"); }
        };

        // Replaces the real tag index constructors. create runs for a new prefix and open runs
        // with the catalogued address on reopen. The factories and the mutation log passed in are
        // ignored.
        TagIndexHooks fakeTagIndexHooks()
        {
            TagIndexHooks hooks;
            hooks.create = [](const swine_ptr<Fixture> &fixture, ClassFactory &, EnumFactory &,
                              std::shared_ptr<MutationLog>) {
                auto *index = fixture->makeDependency<FakeTagIndex>(fixture);
                return TagIndexOps::of(index, index->address);
            };
            hooks.open = [](const swine_ptr<Fixture> &fixture, AddressType address, ClassFactory &, EnumFactory &,
                            std::shared_ptr<MutationLog>) {
                auto *index = fixture->makeDependency<FakeTagIndex>(address);
                return TagIndexOps::of(index, address);
            };
            return hooks;
        }

        // Copies the catalogue into an ordered map of type name to address, so a whole set of
        // roots can be compared in one EXPECT_EQ. An empty catalogue gives an empty map.
        std::map<std::string, std::uint64_t> entriesOf(Fixture &fixture)
        {
            std::map<std::string, std::uint64_t> result;
            Fixture::Catalogue &map = fixture.getCatalogue();
            // Walks nodes from first() until isEnd; next, keyOf and valueOf are static on the
            // catalogue type.
            for (auto node = map.first(); !map.isEnd(node); node = Fixture::Catalogue::next(node)) {
                result.emplace(std::string(Fixture::Catalogue::keyOf(node)), Fixture::Catalogue::valueOf(node));
            }
            return result;
        }

        // Drains the iterator into the unique-address values it yields, in iteration order. A null
        // iterator yields an empty vector.
        std::vector<std::uint64_t> walk(std::unique_ptr<FT_Iterator> it)
        {
            std::vector<std::uint64_t> keys;
            while (it && !it->isEnd()) {
                UniqueAddress key;
                it->next(&key);
                keys.push_back(key.getValue());
            }
            return keys;
        }

        class ObjectModelTest : public test::FixtureTest
        {
        protected:
            // Members initialize in declaration order: the API lock is taken while holding the GIL
            // and the GIL is ensured before any memo type is built. They are destroyed in reverse
            // order.
            python::PyToolkit::ApiLock m_api = python::PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> m_gil = python::PyToolkit::ensureGIL();
            // Called as (fixture, new, read-only, third flag). In this file the third flag is set
            // only for the snapshot fixture.
            Initializer m_init = initializer();
            // Holds the hooks that were in force before useFakeTagIndex. It stays empty when a
            // test uses the real tag index, and TearDown then restores nothing.
            std::optional<TagIndexHooks> m_saved_hooks;

            void SetUp() override
            {
                FixtureTest::SetUp();
                // The log is static, so without this a test would see calls left by the previous
                // one.
                FakeTagIndex::calls.clear();
            }

            void TearDown() override
            {
                if (m_saved_hooks) {
                    // Puts the real hooks back so prefixes created by later tests get a real tag
                    // index again.
                    setTagIndexHooks(*m_saved_hooks);
                }
                // Memo types are cleared and a Python collection runs before the base teardown
                // closes its prefixes.
                test::clearMemoTypes();
                PyGC_Collect();
                FixtureTest::TearDown();
            }

            // setTagIndexHooks returns the hooks it replaces; they are kept for TearDown.
            void useFakeTagIndex() { m_saved_hooks = setTagIndexHooks(fakeTagIndexHooks()); }

            // A new prefix through the initializer, committed as the workspace does.
            swine_ptr<Fixture> created(const std::string &name)
            {
                // Formats and opens a fresh prefix, runs the initializer with the new flag, then
                // commits so the roots reach the prefix. With the fake index this commit is the
                // one that logs flush then commit.
                auto fixture = newFixture(name);
                m_init(fixture, true, false, false);
                fixture->commit();
                return fixture;
            }

            swine_ptr<Fixture> opened(const std::string &name, AccessType access)
            {
                auto fixture = openFixture(name, access);
                // The read-only flag is derived from the access mode, so one helper serves both
                // kinds of reopen.
                m_init(fixture, false, access == AccessType::read_only, false);
                return fixture;
            }
        };

        TEST_F(ObjectModelTest, TypeRowsRegisterOnceInTableOrder)
        {
            // Taken before any prefix exists, to show that creating prefixes neither replaces the
            // table nor adds rows.
            auto shared = registerTypeOps();
            std::vector<swine_ptr<Fixture>> fixtures;
            for (const char *name : {"a", "b", "c"}) {
                fixtures.push_back(created(name));
            }
            // Repeated registration returns the same shared table.
            EXPECT_EQ(shared, registerTypeOps());
            ASSERT_TRUE(shared->isRegistered());
            // Nine places in table order, then immutable memo objects under a kind of
            // their own.
            EXPECT_EQ(10u, shared->size());
            // Each row pairs a storage class with the table place it must occupy.
            const struct
            {
                StorageClass storage_class;
                std::optional<std::uint32_t> index;
            } rows[] = {
                {StorageClass::VLN_CLASS, 0u},      {StorageClass::OBJECT_REF, 1u},
                {StorageClass::VLN_LIST, 2u},       {StorageClass::VLN_SET, 3u},
                {StorageClass::VLN_DICT, 4u},       {StorageClass::VLN_TUPLE, 5u},
                {StorageClass::VLN_INDEX, 6u},      {StorageClass::VLN_ENUM_TYPE_REF, 7u},
                {StorageClass::BYTES_ARRAY, 8u},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(unsigned(row.storage_class));
                // The table is looked up by the storage class's byte value.
                EXPECT_EQ(row.index, shared->findIndexOf(std::uint8_t(row.storage_class)));
            }
            // The compile-time GC0_OpsIndex of each type must agree with the runtime place of its
            // storage class, or objects would be dropped through another type's ops.
            EXPECT_EQ(0u, GC0_OpsIndex<Class>::value);
            EXPECT_EQ(1u, GC0_OpsIndex<Object>::value);
            EXPECT_EQ(6u, GC0_OpsIndex<Index>::value);
            EXPECT_EQ(7u, GC0_OpsIndex<Enum>::value);
            EXPECT_EQ(9u, GC0_OpsIndex<ObjectImmutableImpl>::value);
            // Immutable memo records share place 9 with ObjectImmutableImpl and are found by their
            // own kind value rather than by a storage class. That place still needs a drop
            // function.
            EXPECT_EQ(9u, shared->findIndexOf(immutableObjectKind()));
            EXPECT_NE(nullptr, shared->getOps(9).drop);
            EXPECT_EQ(2u, GC0_OpsIndex<List>::value);
            EXPECT_EQ(5u, GC0_OpsIndex<Tuple>::value);
            EXPECT_EQ(8u, GC0_OpsIndex<ByteArray>::value);
            EXPECT_EQ(3u, GC0_OpsIndex<Set>::value);
            EXPECT_EQ(4u, GC0_OpsIndex<Dict>::value);
            // Places 2, 3, 4, 5 and 8 are the list, set, dict, tuple and byte-array rows checked
            // above; each needs a drop function.
            for (std::uint32_t place : {2u, 3u, 4u, 5u, 8u}) {
                EXPECT_NE(nullptr, shared->getOps(place).drop) << place;
            }
            // Opening a prefix is enough for the collections' members to load and be
            // released: a process may read a stored list before it builds one.
            for (StorageClass storage_class :
                 {StorageClass::VLN_LIST, StorageClass::VLN_TUPLE, StorageClass::BYTES_ARRAY,
                  StorageClass::VLN_SET, StorageClass::VLN_DICT}) {
                EXPECT_TRUE(hasMemberLoader(storage_class)) << unsigned(storage_class);
            }
            // Closed without further work; the fixtures only existed to show registration happens
            // once.
            for (auto &fixture : fixtures) {
                fixture->close(false);
            }
        }

        TEST_F(ObjectModelTest, ANewPrefixRecordsItsFourRootsAndFindsThemAfterReopening)
        {
            std::map<std::string, std::uint64_t> recorded;
            {
                // The addresses read from the creating fixture serve as the expected values for
                // every reopen below.
                auto fixture = created("p");
                recorded = {
                    {"vln::GC0", fixture->getGC0()->getAddress()},
                    {"vln::object_model::ClassFactory", fixture->getResources().select<ClassFactory>().getAddress()},
                    {"vln::object_model::EnumFactory", fixture->getResources().select<EnumFactory>().getAddress()},
                    {"vln::object_model::TagIndex", fixture->getResources().select<TagIndex>().getAddress()},
                };
                // The catalogue holds exactly these four entries and nothing else.
                EXPECT_EQ(recorded, entriesOf(*fixture));
                EXPECT_FALSE(fixture->getGC0()->isReadOnly());
                fixture->close(false);
            }
            // Both access modes must find the same four addresses. Only the GC0 read-only flag
            // differs between them.
            for (AccessType access : {AccessType::read_write, AccessType::read_only}) {
                auto fixture = opened("p", access);
                EXPECT_EQ(recorded, entriesOf(*fixture));
                EXPECT_EQ(recorded["vln::GC0"], fixture->getGC0()->getAddress());
                EXPECT_EQ(access == AccessType::read_only, fixture->getGC0()->isReadOnly());
                EXPECT_EQ(recorded["vln::object_model::ClassFactory"],
                          fixture->getResources().select<ClassFactory>().getAddress());
                EXPECT_EQ(recorded["vln::object_model::EnumFactory"],
                          fixture->getResources().select<EnumFactory>().getAddress());
                EXPECT_EQ(recorded["vln::object_model::TagIndex"],
                          fixture->getResources().select<TagIndex>().getAddress());
                fixture->close(false);
            }
        }

        TEST_F(ObjectModelTest, CatalogueKeysAreAddedOnceAndMissingOnesNamed)
        {
            auto fixture = created("p");
            // Wraps the already initialized catalogue, so ClassFactory is present before addUnique
            // is called.
            ObjectCatalogue catalogue(fixture->getCatalogue());
            EXPECT_EQ("Object of type vln::object_model::ClassFactory already exists in the catalogue\n",
                      messageOf<InternalException>([&] { catalogue.addUnique<ClassFactory>(64); }));
            EXPECT_EQ(4u, fixture->getCatalogue().size());
            fixture->close(false);

            // A prefix the initializer never saw has an empty catalogue.
            auto bare = newFixture("q");
            ObjectCatalogue empty(bare->getCatalogue());
            EXPECT_EQ("Object of type vln::object_model::TagIndex not found in the catalogue\n",
                      messageOf<InternalException>([&] { empty.findUnique<TagIndex>(); }));
            bare->close(false);
        }

        TEST_F(ObjectModelTest, ANewFixtureOpenedReadOnlyIsRefusedBeforeAnyResourceExists)
        {
            // Gives the prefix a layout so it can be opened read-only without running the
            // initializer.
            formatPrefix("p");
            auto fixture = openFixture("p", AccessType::read_only);
            EXPECT_EQ("Cannot create a new fixture in read-only mode\n",
                      messageOf<InternalException>([&] { m_init(fixture, true, true, false); }));
            EXPECT_EQ(nullptr, fixture->getGC0());
            EXPECT_EQ(nullptr, fixture->getResources().trySelect<ClassFactory>());
            EXPECT_EQ(nullptr, fixture->getResources().trySelect<EnumFactory>());
            EXPECT_EQ(0u, fixture->getCatalogue().size());
            fixture->close(false);
        }

        TEST_F(ObjectModelTest, APrefixWithoutATagIndexEntryFailsAfterTheOtherResourcesOpened)
        {
            {
                // A prefix laid out with every root but the tag index's.
                auto fixture = newFixture("p");
                // Builds GC0 and both factories by hand and catalogues them, but leaves TagIndex
                // out.
                GC0 *gc0 = fixture->createGC0();
                auto *classes = fixture->makeDependency<ClassFactory>(fixture);
                auto *enums = fixture->makeDependency<EnumFactory>(fixture);
                ObjectCatalogue catalogue(fixture->getCatalogue());
                catalogue.addUnique<ClassFactory>(classes->getAddress());
                catalogue.addUnique<EnumFactory>(enums->getAddress());
                catalogue.addUnique<GC0>(gc0->getAddress());
                // Committed so the three entries are on the prefix when it is reopened.
                fixture->commit();
                fixture->close(false);
            }
            auto fixture = openFixture("p", AccessType::read_write);
            EXPECT_EQ("Object of type vln::object_model::TagIndex not found in the catalogue\n",
                      messageOf<InternalException>([&] { m_init(fixture, false, false, false); }));
            EXPECT_NE(nullptr, fixture->getGC0());
            EXPECT_NE(nullptr, fixture->getResources().trySelect<ClassFactory>());
            EXPECT_NE(nullptr, fixture->getResources().trySelect<EnumFactory>());
            EXPECT_EQ(nullptr, fixture->getResources().trySelect<TagIndex>());
            // The workspace drops a fixture whose open failed without writing anything back.
            fixture->getPrefix().close();
        }

        TEST_F(ObjectModelTest, SnapshotFixturesHaveNoGarbageListAndReadOnlyOnesNeverCollect)
        {
            auto writer = created("p");
            // Taken from the committed writer through the snapshot source the base fixture
            // provides.
            auto snapshot = writer->createSnapshot(*m_snapshot);
            // Read-only with the third flag set: the snapshot gets no GC0, but still reads the
            // class factory at the writer's address and opens an enum factory.
            m_init(snapshot, false, true, true);
            EXPECT_EQ(nullptr, snapshot->getGC0());
            EXPECT_EQ(writer->getResources().select<ClassFactory>().getAddress(),
                      snapshot->getResources().select<ClassFactory>().getAddress());
            EXPECT_NE(nullptr, snapshot->getResources().trySelect<EnumFactory>());
            snapshot->close(false);
            writer->close(false);
        }

        TEST_F(ObjectModelTest, HandlersDriveTheTagIndexInTheirOrder)
        {
            // Must run before created, so the new prefix's tag index comes from the create hook.
            useFakeTagIndex();
            auto fixture = created("p");
            // The opening commit: flush handlers, then commit handlers with true.
            EXPECT_EQ((std::vector<std::string>{"flush", "commit"}), FakeTagIndex::calls);
            FakeTagIndex::calls.clear();

            // Cancelling an atomic section calls rollback and then detach on the tag index.
            fixture->beginAtomic(nullptr);
            fixture->cancelAtomic();
            EXPECT_EQ((std::vector<std::string>{"rollback", "detach"}), FakeTagIndex::calls);
            FakeTagIndex::calls.clear();

            // A read/write close: the closing commit (true), then the handlers with false.
            fixture->close(false);
            EXPECT_EQ((std::vector<std::string>{"commit", "close"}), FakeTagIndex::calls);
            FakeTagIndex::calls.clear();

            // A read-only reopen goes through the open hook. Closing it runs only the close
            // handler, because it makes no closing commit.
            auto reader = opened("p", AccessType::read_only);
            reader->close(false);
            EXPECT_EQ((std::vector<std::string>{"close"}), FakeTagIndex::calls);
        }

        TEST_F(ObjectModelTest, TheRealTagIndexKeepsOnlyWhatACommitApplied)
        {
            // Created before the fixture and reset only after every fixture is closed, because it
            // owns the memo objects the prefix refers to.
            auto memo = std::make_unique<test::MemoHarness>();
            // The new type carries a reference released by Py_DECREF at the end.
            PyTypeObject *type = test::newMemoType({.name = "Thing"});
            auto fixture = created("p");
            // The harness owns the objects: the subjects' pointers do not delete them.
            auto shared = [&](PyObject *instance) {
                // The no-op deleter leaves each Object to the harness while tag subjects hold
                // shared pointers to it.
                return std::shared_ptr<Object>(&memo->objectOf(instance), [](Object *) {});
            };
            std::shared_ptr<Object> kept = shared(memo->newInstance(fixture, type));
            std::shared_ptr<Object> cancelled = shared(memo->newInstance(fixture, type));
            auto &tags = fixture->getResources().select<TagIndex>();
            // Each call interns "green" as a string tag and adds it to the object's subject under
            // the fixture lock; the tag stays buffered until a flush.
            auto tag = [&](const std::shared_ptr<Object> &object) {
                FixtureLock lock(fixture);
                tags.addTags(std::make_shared<ObjectTagSubject>(object), {tags.addStringTag("green")});
            };
            {
                FixtureLock lock(fixture);
                // Objects are finished with postInit before tagging, under the lock the fixture
                // requires.
                kept->postInit(fixture);
                cancelled->postInit(fixture);
            }
            // What was buffered before an atomic section is committed as it begins;
            // what was buffered inside it is discarded when it is cancelled.
            tag(kept);
            fixture->flushBeforeAtomic();
            // The flush ahead of the section applied the buffered tag, so the header's tag count
            // (the first of the pair) is already 1.
            EXPECT_EQ(1u, (*kept)->header().getRefs().first);
            fixture->beginAtomic(nullptr);
            tag(cancelled);
            fixture->cancelAtomic();
            fixture->commit();
            // The tag added inside the cancelled section never reaches the header, even after a
            // later commit.
            EXPECT_EQ(0u, (*cancelled)->header().getRefs().first);
            // Read before the pointers and the harness are released, for comparison with the
            // reader's query.
            const std::uint64_t address = kept->getUniqueAddress().getValue();
            kept.reset();
            cancelled.reset();
            // Memo objects are cleared before close, so the fixture closes with no live instances.
            memo->clear();
            fixture->close(false);

            auto reader = opened("p", AccessType::read_only);
            auto &stored = reader->getResources().select<TagIndex>();
            // findStringTag gives an empty optional for a string never stored; the tag must exist
            // here.
            const auto green = stored.findStringTag("green");
            ASSERT_TRUE(green);
            // Only the object tagged outside the section is found by the stored index.
            EXPECT_EQ((std::vector<std::uint64_t>{address}), walk(stored.find({TagQuery::shortTag(*green)})));
            reader->close(false);
            memo.reset();
            Py_DECREF(type);
        }

        TEST_F(ObjectModelTest, AStringNewToThePoolInACancelledSectionLeavesNoTrace)
        {
            auto memo = std::make_unique<test::MemoHarness>();
            PyTypeObject *type = test::newMemoType({.name = "Thing"});
            auto fixture = created("p");
            auto shared = [&](PyObject *instance) {
                return std::shared_ptr<Object>(&memo->objectOf(instance), [](Object *) {});
            };
            std::shared_ptr<Object> object = shared(memo->newInstance(fixture, type));
            auto &tags = fixture->getResources().select<TagIndex>();
            auto tag = [&](const char *text) {
                FixtureLock lock(fixture);
                tags.addTags(std::make_shared<ObjectTagSubject>(object), {tags.addStringTag(text)});
            };
            {
                FixtureLock lock(fixture);
                object->postInit(fixture);
            }
            fixture->commit();
            // Baseline taken after the first commit; every cancelled section below must return the
            // pool to this size.
            const std::uint32_t strings = fixture->getLimitedStringPool().getMap().size();
            // Twice: a second section starts from what the first one left.
            for (const char *text : {"blue", "blue"}) {
                fixture->flushBeforeAtomic();
                fixture->beginAtomic(nullptr);
                tag(text);
                fixture->cancelAtomic();
                // The new string tag is taken back out of the pool when its section is cancelled.
                EXPECT_EQ(strings, fixture->getLimitedStringPool().getMap().size()) << text;
            }
            // Added to the pool directly (as a new field name is) and never given back.
            fixture->flushBeforeAtomic();
            fixture->beginAtomic(nullptr);
            {
                FixtureLock lock(fixture);
                // Added straight to the pool, not through a tag, to show cancellation also removes
                // pool entries from outside the tag index.
                fixture->getLimitedStringPool().add("field-of-a-cancelled-section");
            }
            fixture->cancelAtomic();
            EXPECT_EQ(strings, fixture->getLimitedStringPool().getMap().size());
            pools::RC_LimitedStringPool::PtrT kept_ptr = 0;
            {
                FixtureLock lock(fixture);
                // Added outside any section, so it survives; its pointer is checked after
                // reopening.
                kept_ptr = fixture->getLimitedStringPool().add("kept-field");
            }
            fixture->commit();
            // The same string given outside a section is kept.
            tag("red");
            fixture->commit();
            const std::uint64_t address = object->getUniqueAddress().getValue();
            object.reset();
            memo->clear();
            // Closing must not trip over strings that were added and then taken back during
            // cancelled sections.
            EXPECT_NO_THROW(fixture->close(false));

            auto reader = opened("p", AccessType::read_only);
            auto &stored = reader->getResources().select<TagIndex>();
            EXPECT_FALSE(stored.findStringTag("blue"));
            const auto red = stored.findStringTag("red");
            ASSERT_TRUE(red);
            EXPECT_EQ((std::vector<std::uint64_t>{address}), walk(stored.find({TagQuery::shortTag(*red)})));
            // The reopened pool is two entries above the baseline, while the blue tag and the
            // cancelled field name are absent.
            EXPECT_EQ(strings + 2, reader->getLimitedStringPool().getMap().size());
            // The pointer returned at insertion stays valid in a later process.
            EXPECT_EQ("kept-field", reader->getLimitedStringPool().fetch(kept_ptr));
            pools::RC_LimitedStringPool::PtrT found = 0;
            EXPECT_FALSE(reader->getLimitedStringPool().find("field-of-a-cancelled-section", found));
            reader->close(false);
            memo.reset();
            Py_DECREF(type);
        }

        TEST_F(ObjectModelTest, ObjectsLeftListedByAnEarlierWriterAreDroppedByTheNextWritableOpen)
        {
            auto memo = std::make_unique<test::MemoHarness>();
            PyTypeObject *type = test::newMemoType({.name = "Thing"});
            AddressType address;
            {
                auto writer = created("p");
                PyObject *instance = memo->newInstance(writer, type);
                Object &object = memo->objectOf(instance);
                {
                    FixtureLock lock(writer);
                    object.postInit(writer);
                }
                // Saved so allocation can be checked after each reopen.
                address = object.getAddress();
                // The closing commit lists the unreferenced object still held here; the
                // prefix closes before the object goes, so nothing drops it: the state a
                // writer killed after that commit leaves.
                writer->close(false);
                memo->clear();
            }
            {
                // A read-only open leaves the object listed and allocated.
                auto reader = opened("p", AccessType::read_only);
                EXPECT_TRUE(reader->isAllocated(address));
                reader->close(false);
            }
            {
                auto writer = opened("p", AccessType::read_write);
                // A writable open already drops it during initialization, before any commit.
                EXPECT_FALSE(writer->isAllocated(address));
                writer->commit();
                // The commit writes the drop back, so the next reader sees it too.
                writer->close(false);
            }
            auto reader = opened("p", AccessType::read_only);
            EXPECT_FALSE(reader->isAllocated(address));
            reader->close(false);
            memo.reset();
            Py_DECREF(type);
        }

    
        // The workspace and its views open every prefix through the initializer.
        class ObjectModelWorkspaceTest : public test::WorkspaceSession
        {
        protected:
            void SetUp() override
            {
                // The session base runs first to provide the directory and helpers that
                // makeWorkspace and openRW use.
                test::WorkspaceSession::SetUp();
                m_ws = makeWorkspace();
            }

            std::shared_ptr<Workspace> makeWorkspace()
            {
                // The last argument passes the object model's initializer, so every prefix the
                // workspace or its views open goes through it.
                return std::make_shared<Workspace>(m_dir, 1 << 26, std::nullopt, std::nullopt, std::nullopt,
                                                   initializer());
            }
        };

        TEST_F(ObjectModelWorkspaceTest, OpensViewsAndReopensThroughTheInitializer)
        {
            std::map<std::string, std::uint64_t> recorded;
            {
                auto fixture = openRW("p");
                // Taken from a prefix the workspace created, so the four roots come from its
                // initializer run.
                recorded = entriesOf(*fixture);
                EXPECT_EQ(4u, recorded.size());
                EXPECT_EQ(recorded["vln::object_model::TagIndex"],
                          fixture->getResources().select<TagIndex>().getAddress());
                EXPECT_EQ(recorded["vln::GC0"], fixture->getGC0()->getAddress());
                EXPECT_EQ(recorded["vln::object_model::ClassFactory"],
                          fixture->getResources().select<ClassFactory>().getAddress());
                // The commit makes the roots visible to a workspace view.
                m_ws->commit(PrefixName("p"));

                auto view = m_ws->getWorkspaceView(std::nullopt);
                // A view's current fixture is a snapshot, so it has no GC0 but finds both the enum
                // factory and the tag index at the recorded addresses.
                auto snapshot = view->getCurrentFixture();
                ASSERT_TRUE(snapshot);
                EXPECT_EQ(nullptr, snapshot->getGC0());
                EXPECT_EQ(recorded["vln::object_model::EnumFactory"],
                          snapshot->getResources().select<EnumFactory>().getAddress());
                EXPECT_EQ(recorded["vln::object_model::TagIndex"],
                          snapshot->getResources().select<TagIndex>().getAddress());
            }
            // Everything is closed and a fresh workspace built, so the reopen reads only what
            // reached the prefix.
            closeAll();
            m_ws = makeWorkspace();
            auto reader = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
            EXPECT_EQ(recorded, entriesOf(*reader));
            // Opened read-only through the workspace, GC0 is read-only too.
            EXPECT_TRUE(reader->getGC0()->isReadOnly());
            EXPECT_EQ(recorded["vln::object_model::ClassFactory"],
                      reader->getResources().select<ClassFactory>().getAddress());
            EXPECT_EQ(recorded["vln::object_model::TagIndex"],
                      reader->getResources().select<TagIndex>().getAddress());
        }

        TEST_F(ObjectModelWorkspaceTest, ATagGivenInANewPrefixIsFoundAfterReopeningReadOnly)
        {
            auto memo = std::make_unique<test::MemoHarness>();
            PyTypeObject *type = test::newMemoType({.name = "Thing"});
            std::uint64_t tagged = 0;
            {
                auto fixture = openRW("p");
                PyObject *first = memo->newInstance(fixture, type);
                // An untagged neighbour: the queries must not find it.
                PyObject *second = memo->newInstance(fixture, type);
                // The harness owns the objects: the subject's pointer does not delete them.
                std::shared_ptr<Object> object(&memo->objectOf(first), [](Object *) {});
                {
                    FixtureLock lock(fixture);
                    object->postInit(fixture);
                    memo->objectOf(second).postInit(fixture);
                    auto &tags = fixture->getResources().select<TagIndex>();
                    // Two tags on one object add two tag references once committed.
                    tags.addTags(std::make_shared<ObjectTagSubject>(object),
                                 {tags.addStringTag("red"), tags.addStringTag("round")});
                }
                tagged = object->getUniqueAddress().getValue();
                // The commit flushes the buffered tags into the stored index.
                m_ws->commit(PrefixName("p"));
                // After the commit the object's tag count is 2, one for each tag.
                EXPECT_EQ(2u, (*object)->header().getRefs().first);
                object.reset();
            }
            // Memo objects are cleared before closeAll closes the prefix.
            memo->clear();
            closeAll();

            m_ws = makeWorkspace();
            auto reader = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
            auto &tags = reader->getResources().select<TagIndex>();
            const auto red = tags.findStringTag("red");
            const auto round = tags.findStringTag("round");
            ASSERT_TRUE(red && round);
            EXPECT_FALSE(tags.findStringTag("blue"));
            // A one-tag query and a two-tag query both return only the tagged object, not its
            // untagged neighbour.
            EXPECT_EQ((std::vector<std::uint64_t>{tagged}), walk(tags.find({TagQuery::shortTag(*red)})));
            EXPECT_EQ((std::vector<std::uint64_t>{tagged}),
                      walk(tags.find({TagQuery::shortTag(*red), TagQuery::shortTag(*round)})));
            closeAll();
            m_ws.reset();
            memo.reset();
            Py_DECREF(type);
            // Cleared here because this fixture class does not clear memo types in its teardown.
            test::clearMemoTypes();
        }

    }
}
