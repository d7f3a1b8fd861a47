// The tag index over stored objects: tag references in the object headers,
// objects tagged before their record exists, and type tags removed by the
// deletion of an object through the fixture's index.
#include <Python.h>

#include "core/python/ModuleServices.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/TagIndex.hpp"

#include "support/FixtureStack.hpp"
#include "support/MemoHarness.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

namespace vln::object_model
{
    namespace
    {
        using test::MemoTypeSpec;

        // Tests that the tag index counts tags in object headers, holds tags added to an object
        // before its record exists, and drops an object's type tags when the object is deleted.
        // SetUp builds one fixture with class, enum and tag-index dependencies, and wires their
        // flush and commit into the fixture, so each test calls flush on the index to see its
        // changes. The harness creates Python memo instances whose Objects the tests wrap without
        // ownership. The walk helper drains an iterator into a vector of unique addresses, and a
        // null iterator gives an empty vector.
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

        class TagIndexObjectsTest : public test::FixtureTest
        {
        protected:
            // Members initialize in declaration order, so the API lock and the GIL are taken
            // before SetUp runs and are held for the whole test. They are released in reverse
            // order, GIL first.
            python::PyToolkit::ApiLock m_api = python::PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> m_gil = python::PyToolkit::ensureGIL();
            std::vector<PyTypeObject *> m_types;
            std::unique_ptr<test::MemoHarness> m_memo;
            swine_ptr<Fixture> m_fixture;
            // Set in SetUp from the fixture's dependencies; the tests use it only while m_fixture
            // is alive.
            TagIndex *m_tags = nullptr;

            void SetUp() override
            {
                FixtureTest::SetUp();
                m_memo = std::make_unique<test::MemoHarness>();
                // Deletion reaches the fixture's own tag index, as in production.
                python::ModuleServices services = python::moduleServices();
                // Swaps the currently installed removeTypeTag for the one a default ModuleServices
                // carries, and keeps every other service as installed.
                services.removeTypeTag = python::ModuleServices{}.removeTypeTag;
                python::installModuleServices(services);

                m_fixture = newFixture("p");
                m_fixture->createGC0();
                FixtureLock lock(m_fixture);
                auto *classes = m_fixture->makeDependency<ClassFactory>(m_fixture);
                auto *enums = m_fixture->makeDependency<EnumFactory>(m_fixture);
                m_tags = m_fixture->makeDependency<TagIndex>(*m_fixture, *classes, *enums,
                                                             m_fixture->getLimitedStringPool(),
                                                             m_fixture->getVObjectCache(),
                                                             m_fixture->createMutationLog());
                TagIndex *tags = m_tags;
                m_fixture->addFlushHandler([classes, tags] {
                    classes->flush();
                    tags->flush();
                });
                // On rollback the index discards its pending changes instead of committing them.
                m_fixture->addCommitHandler([classes, tags](bool is_commit) {
                    classes->commit(is_commit);
                    if (is_commit) {
                        tags->commit();
                    } else {
                        tags->clear();
                    }
                });
            }

            void TearDown() override
            {
                // The harness and its objects go first, then the language cache and the fixture,
                // and only then the Python types those instances were built from.
                m_memo.reset();
                m_fixture->getLangCache().clear(false, false);
                m_fixture.reset();
                for (PyTypeObject *type : m_types) {
                    Py_DECREF(type);
                }
                test::clearMemoTypes();
                PyGC_Collect();
                FixtureTest::TearDown();
            }

            PyTypeObject *type(const MemoTypeSpec &spec)
            {
                m_types.push_back(test::newMemoType(spec));
                return m_types.back();
            }

            // The harness owns the object: the subject's pointer does not delete it.
            std::shared_ptr<Object> shared(PyObject *memo)
            {
                // The returned pointer must not outlive m_memo, which TearDown resets first.
                return std::shared_ptr<Object>(&m_memo->objectOf(memo), [](Object *) {});
            }

            // The first value of the header's reference pair is what these tests count as tag
            // references.
            std::uint32_t tagRefs(PyObject *memo) { return m_memo->objectOf(memo)->header().getRefs().first; }
        };

        TEST_F(TagIndexObjectsTest, HeadersCountTheTagsOfEachObject)
        {
            PyTypeObject *base = type({.name = "Base"});
            PyTypeObject *derived = type({.name = "Derived", .base = base});
            PyObject *memo = m_memo->newInstance(m_fixture, derived);
            auto object = shared(memo);
            auto subject = std::make_shared<ObjectTagSubject>(object);
            FixtureLock lock(m_fixture);

            // Tagged before its record exists: held (memo reference) until the
            // flush, then the tags land on its unique address.
            const std::uint64_t red = m_tags->addStringTag("red");
            m_tags->addTags(subject, {red, m_tags->addStringTag("blue")});
            // Derived's type tags come with Derived's own tag first and Base's second, which is
            // why types[1] is used below.
            const auto types = subject->getTypeTags();
            ASSERT_EQ(2u, types.size());
            for (std::uint64_t t : types) {
                m_tags->addTag(subject, t, true);
            }
            // One memo reference holds the object while its tags wait for a record.
            EXPECT_EQ(1u, object->getMemoRefs());
            object->postInit(m_fixture);
            m_tags->flush();
            // postInit gave the object an address, so the flush moved the pending tags onto it and
            // released the hold.
            EXPECT_EQ(0u, object->getMemoRefs());
            // 4 = red + blue + the two type tags.
            EXPECT_EQ(4u, tagRefs(memo));
            const std::uint64_t at = object->getUniqueAddress().getValue();
            EXPECT_EQ((std::vector<std::uint64_t>{at}), walk(m_tags->find({TagQuery::shortTag(red)})));
            // The type tag of the base class finds objects of the derived class.
            EXPECT_EQ((std::vector<std::uint64_t>{at}), walk(m_tags->findByType(types[1])));

            m_tags->removeTags(subject, {red});
            m_tags->flush();
            // Removing red leaves blue and the two type tags, so 4 - 1 = 3.
            EXPECT_EQ(3u, tagRefs(memo));
            EXPECT_TRUE(walk(m_tags->find({TagQuery::shortTag(red)})).empty());
            // No object carries red any more, so its string tag is gone from the index too.
            EXPECT_FALSE(m_tags->findStringTag("red"));
        }

        TEST_F(TagIndexObjectsTest, DeletionRemovesTheTypeTags)
        {
            PyTypeObject *base = type({.name = "Base"});
            PyTypeObject *derived = type({.name = "Derived", .base = base});
            FixtureLock lock(m_fixture);
            // Each instance gets postInit at once, so its tags go straight to its address instead
            // of being held.
            const auto created = [&](PyTypeObject *memo_type) {
                PyObject *instance = m_memo->newInstance(m_fixture, memo_type);
                m_memo->objectOf(instance).postInit(m_fixture);
                return instance;
            };
            PyObject *memo = created(derived);
            PyObject *other = created(base);
            auto object = shared(memo);
            auto subject = std::make_shared<ObjectTagSubject>(object);
            // Held by a variable, as a live instance is; a new object nothing
            // holds or references would get no type tags.
            auto other_object = shared(other);
            auto other_subject = std::make_shared<ObjectTagSubject>(other_object);
            PyObject *third = created(base);
            auto loose = std::make_shared<ObjectTagSubject>(shared(third));
            for (std::uint64_t t : subject->getTypeTags()) {
                m_tags->addTag(subject, t, true);
            }
            for (std::uint64_t t : other_subject->getTypeTags()) {
                m_tags->addTag(other_subject, t, true);
                // loose receives the same Base type tag, but the count on third below shows it is
                // not recorded.
                m_tags->addTag(loose, t, true);
            }
            m_tags->flush();
            // other is a Base, so the front of its type tags is Base's tag.
            const std::uint64_t base_tag = other_subject->getTypeTags().front();
            const std::uint64_t other_at = m_memo->objectOf(other).getUniqueAddress().getValue();
            // The two matches are memo, through its Base type tag, and other. third is not among
            // them.
            ASSERT_EQ(2u, walk(m_tags->findByType(base_tag)).size());
            EXPECT_EQ(0u, tagRefs(third));

            const std::uint64_t derived_tag = subject->getTypeTags().front();
            // The object leaves the language cache before destroy, and the flush then applies the
            // removal of its type tags.
            m_fixture->getLangCache().erase(object->getAddress());
            object->destroy();
            m_tags->flush();
            // Only other keeps the Base tag, and Derived's tag, which memo alone carried, now
            // finds nothing.
            EXPECT_EQ((std::vector<std::uint64_t>{other_at}), walk(m_tags->findByType(base_tag)));
            EXPECT_TRUE(walk(m_tags->findByType(derived_tag)).empty());
        }

    }
}
