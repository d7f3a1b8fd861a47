// The test fixture of the persistent collections: prefixes with a garbage
// list and a class factory, memo instances and collection wrappers as the
// module would provide them, and a few helpers.
#pragma once

#include <Python.h>

#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/list/List.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/Member.hpp"

#include "support/CollectionHarness.hpp"
#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/MemoHarness.hpp"
#include "support/PyEval.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vln::test
{
    using object_model::List;
    using object_model::Object;
    using object_model::ClassFactory;

        // Resolves fixtures by UUID from a map that writer fills. An unknown UUID gives an empty
        // pointer. The using-declaration brings back the base's other tryGetFixture overloads,
        // which this override would otherwise hide.
        struct TwoPrefixSnapshot : CacheOnlySnapshot
        {
            std::map<std::uint64_t, swine_ptr<Fixture>> fixtures;
            swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType>) override
            {
                auto it = fixtures.find(uuid);
                return it == fixtures.end() ? swine_ptr<Fixture>() : it->second;
            }
            using CacheOnlySnapshot::tryGetFixture;
        };

        // Fixtures with a garbage list and a class factory, memo instances and
        // collection wrappers as the module would provide them.
        class CollectionTest : public FixtureTest
        {
        protected:
            // Members are built in declaration order, so the API lock and GIL are taken before the
            // harnesses exist. They are released after the harnesses in reverse order.
            python::PyToolkit::ApiLock m_api = python::PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> m_gil = python::PyToolkit::ensureGIL();
            std::vector<PyTypeObject *> m_types;
            std::unique_ptr<MemoHarness> m_memo;
            std::unique_ptr<CollectionHarness> m_collections;
            std::vector<swine_ptr<Fixture>> m_fixtures;

            void SetUp() override
            {
                FixtureTest::SetUp();
                // The snapshot must be replaced before any writer call, since snapshot()
                // static-casts it to TwoPrefixSnapshot.
                m_snapshot = std::make_shared<TwoPrefixSnapshot>();
                m_memo = std::make_unique<MemoHarness>();
                m_collections = std::make_unique<CollectionHarness>();
            }

            void TearDown() override
            {
                // Clearing the caches and collecting first lets wrappers die while their types and
                // the installed services still exist. Then the harnesses, fixtures and types go,
                // and a second collection catches what that freed.
                for (auto &fixture : m_fixtures) {
                    fixture->getLangCache().clear(false, false);
                }
                PyGC_Collect();
                m_collections.reset();
                m_memo.reset();
                m_fixtures.clear();
                for (PyTypeObject *type : m_types) {
                    Py_DECREF(type);
                }
                clearMemoTypes();
                PyGC_Collect();
                FixtureTest::TearDown();
            }

            TwoPrefixSnapshot &snapshot() { return static_cast<TwoPrefixSnapshot &>(*m_snapshot); }

            swine_ptr<Fixture> writer(const std::string &name = "p")
            {
                // Each writer gets a GC0 and a class factory kept as a fixture dependency, flushed
                // and committed with the fixture. The first commit fixes that state, and the
                // fixture is registered by UUID for the snapshot and kept for TearDown.
                auto fixture = newFixture(name);
                fixture->createGC0();
                ClassFactory *factory = fixture->makeDependency<ClassFactory>(fixture);
                fixture->addFlushHandler([factory] { factory->flush(); });
                fixture->addCommitHandler([factory](bool is_commit) { factory->commit(is_commit); });
                fixture->commit();
                snapshot().fixtures[fixture->getUUID()] = fixture;
                m_fixtures.push_back(fixture);
                return fixture;
            }

            PyTypeObject *memoType()
            {
                // Each call makes a new type named "Item", owned through m_types until TearDown.
                m_types.push_back(newMemoType(MemoTypeSpec{.name = "Item"}));
                return m_types.back();
            }

            // A created memo object, live in the language cache.
            PyObject *created(const swine_ptr<Fixture> &fixture, PyTypeObject *memo_type)
            {
                PyObject *memo = m_memo->newInstance(fixture, memo_type);
                Object &object = m_memo->objectOf(memo);
                // postInit runs under the fixture lock. The memo is then entered in the language
                // cache under its address, so later loads return this same object.
                FixtureLock lock(fixture);
                object.postInit(fixture);
                fixture->getLangCache().add(object.getAddress(), memo);
                return memo;
            }

            // Reads the second member of the header's reference-count pair.
            std::uint32_t objectRefs(PyObject *memo) { return m_memo->objectOf(memo)->header().getRefs().second; }

            static List &listOf(PyObject *wrapper) { return CollectionHarness::of<List>(wrapper); }

            // The list's items as a Python repr of a plain list.
            static std::string reprOf(const List &list)
            {
                std::string result = "[";
                // The repr items are joined with ", ", so a list holding 1 and 'a' gives "[1,
                // 'a']" and an empty list gives "[]".
                for (std::uint64_t i = 0; i < list.size(); ++i) {
                    PyRef item(list.getItem(i));
                    result += (i ? ", " : "") + pyRepr(item.get());
                }
                return result + "]";
            }

            void appendAll(List &list, const std::vector<const char *> &expressions)
            {
                for (const char *expression : expressions) {
                    // Each expression is evaluated and appended. PyRef then drops the evaluation's
                    // own reference.
                    PyRef value(pyEval(expression));
                    list.append(value.get());
                }
            }
        };


}
