/*
 * Tests ClassFactory, which binds Python memo types to Class records in a prefix. Python is held
 * under the API lock and the GIL for each whole test. Types come from `test::newMemoType` through
 * `type()`, which keeps one reference that `TearDown` releases before it clears the memo registry
 * and runs a cycle collection. The tests cover creating and finding classes by type, address and
 * class reference, making the base with a derived type, a read-only reopened factory, rollback of
 * cached bindings, the factory keeping its type keys alive, copying type bindings, ClassFields
 * resolution through an installed workspace, and TagDef resolution.
 */
#include "core/memory/SlotAllocator.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/ClassFields.hpp"
#include "object_model/class/TagDef.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;
        using test::MemoTypeSpec;

        class ClassFactoryTest : public test::FixtureTest
        {
        protected:
            // The members are initialised in declaration order, so the API lock is taken before
            // the GIL is ensured, and both are held for the fixture's lifetime.
            python::PyToolkit::ApiLock m_api = python::PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> m_gil = python::PyToolkit::ensureGIL();
            std::vector<PyTypeObject *> m_types;

            // The test's own type references are dropped first and the registry is cleared next.
            // The types stay in cycles through their mro, so the collection must follow before the
            // base teardown.
            void TearDown() override
            {
                for (PyTypeObject *type : m_types) {
                    Py_DECREF(type);
                }
                test::clearMemoTypes();
                // Types live in reference cycles (their mro holds them): collect them now.
                PyGC_Collect();
                FixtureTest::TearDown();
            }

            // Records the new type so that `TearDown` releases it; callers only borrow the
            // pointer.
            PyTypeObject *type(const MemoTypeSpec &spec)
            {
                m_types.push_back(test::newMemoType(spec));
                return m_types.back();
            }

            swine_ptr<Fixture> newWriter()
            {
                auto fixture = newFixture("p");
                fixture->createGC0();
                fixture->commit();
                return fixture;
            }
        };

        TEST_F(ClassFactoryTest, CreatesFindsAndLoadsClasses)
        {
            auto fixture = newWriter();
            FixtureLock lock(fixture);
            auto factory = std::make_unique<ClassFactory>(fixture);
            PyTypeObject *plain = type({.name = "Plain", .module = "app"});
            PyTypeObject *with_id = type({.name = "Plain", .module = "app", .type_id = "T-1"});

            // The same type gives the same shared pointer twice. The first class sits at the start
            // of slot 2's range with one reference.
            auto a = factory->getOrCreateType(plain);
            EXPECT_EQ(a, factory->getOrCreateType(plain));
            EXPECT_EQ(fixture->getSlotAllocator()->getRange(2).m_begin, a->getAddress());
            EXPECT_EQ(1u, a->getRefs().second);
            EXPECT_EQ("Plain", a->getName());

            // A type id no class carries gets a new class although its "cls:" key exists.
            auto b = factory->getOrCreateType(with_id);
            EXPECT_NE(a, b);
            // Map 1 holds the "cls:" keys and both classes register the same one, hence two equal
            // entries. Map 0 holds type ids with their class address.
            const auto cls_keys = factory->getMapEntries(1);
            ASSERT_EQ(2u, cls_keys.size());
            EXPECT_EQ("cls:Plain.pkg:app", cls_keys[0].first);
            EXPECT_EQ("cls:Plain.pkg:app", cls_keys[1].first);
            EXPECT_EQ((std::vector<std::pair<std::string, std::uint64_t>>{{"T-1", b->getAddress()}}),
                      factory->getMapEntries(0));

            // One address looked up twice gives one class; the class reference finds it.
            auto by_ptr = factory->getTypeByPtr(a->getAddress());
            // `getTypeByPtr` pairs the class with its type, and the test releases the type it gets
            // back once it has compared it.
            EXPECT_EQ(a, by_ptr.first);
            EXPECT_EQ(plain, by_ptr.second);
            Py_XDECREF(by_ptr.second);
            // Class reference 1 is the first class made, a.
            auto by_ref = factory->getTypeByClassRef(1);
            EXPECT_EQ(a, by_ref.first);
            Py_XDECREF(by_ref.second);

            // An unknown address gives an empty result from the try form and `InputException` from
            // `getTypeByPtr`.
            EXPECT_FALSE(factory->tryGetTypeByPtr(12345));
            EXPECT_EQ("Class not found: 12345\n", messageOf<InputException>([&] { factory->getTypeByPtr(12345); }));
            // The memo base type itself is refused. The free `getNameVariant` rejects variant 4 as
            // Class does.
            EXPECT_EQ("Cannot create MemoBase type\n",
                      messageOf<InputException>([&] { factory->getOrCreateType(test::memoBaseType()); }));
            EXPECT_EQ("Invalid type name variant id: 4\n",
                      messageOf<InputException>([&] { getNameVariant(plain, nullptr, 4); }));

            std::vector<std::string> visited;
            // `forAll` visits each class the factory holds, here a and b.
            factory->forAll([&](Class &cls) { visited.push_back(cls.getName()); });
            EXPECT_EQ(2u, visited.size());
        }

        TEST_F(ClassFactoryTest, DerivedTypeCreatesItsBaseFirst)
        {
            auto fixture = newWriter();
            FixtureLock lock(fixture);
            ClassFactory factory(fixture);
            PyTypeObject *base = type({.name = "Base", .module = "app", .init_vars = {"a"}});
            // Base declares init variable a. Derived has no module, declares b, and carries flags
            // 1 | 2 | 4 and the singleton mark.
            PyTypeObject *derived = type({.name = "Derived", .module = std::nullopt, .base = base,
                                          .init_vars = {"b"}, .flags = 1 | 2 | 4, .singleton = true});
            // Creating derived also creates base's class, which is the one `getExistingType(base)`
            // returns.
            auto cls = factory.getOrCreateType(derived);
            ASSERT_TRUE(cls->getBaseClass());
            EXPECT_EQ("Base", cls->getBaseClass()->getName());
            EXPECT_EQ(1u, cls->getNumBases());
            EXPECT_EQ(cls->getBaseClass(), factory.getExistingType(base));
            // With no module, variant 1 is "cls:Derived" with no ".pkg:" part.
            EXPECT_EQ(std::optional<std::string>("cls:Derived"), cls->getNameVariant(1));
            // The type's flags 1 | 2 | 4 come out as these three ClassFlags, and the class also
            // reports no-cache.
            EXPECT_EQ(std::uint32_t(ClassFlags::singleton) | std::uint32_t(ClassFlags::no_default_tags) |
                          std::uint32_t(ClassFlags::immutable),
                      cls->getFlags());
            EXPECT_TRUE(cls->isNoCache());
            // The declared init variables include the base's a as well as the class's own b.
            EXPECT_TRUE(cls->findField("a").second);
            EXPECT_TRUE(cls->findField("b").second);
        }

        TEST_F(ClassFactoryTest, ReopenedFactoryFindsClassesAndTheirTypes)
        {
            auto fixture = newWriter();
            PyTypeObject *base = type({.name = "Base", .module = "app"});
            PyTypeObject *derived = type({.name = "Derived", .module = "app", .type_id = "D", .base = base});
            AddressType factory_address = 0, derived_address = 0;
            {
                FixtureLock lock(fixture);
                ClassFactory factory(fixture);
                factory_address = factory.getAddress();
                auto cls = factory.getOrCreateType(derived);
                derived_address = cls->getAddress();
                cls->addField("x", 0);
                // The factory is flushed and committed inside the lock, and the fixture is
                // committed after it, so the reader opened next sees both class records.
                factory.flush();
                factory.commit();
            }
            fixture->commit();
            auto reader = openFixture("p", AccessType::read_only);
            // Opens the factory at its address on the read-only prefix.
            ClassFactory view(reader, factory_address);
            // Loaded by address without a type: the type is found by its keys, the base chain loaded.
            auto typed = view.getTypeByPtr(derived_address);
            // The memo registry still holds derived, so the class loaded by address finds its type
            // by its keys.
            EXPECT_EQ(derived, typed.second);
            Py_XDECREF(typed.second);
            ASSERT_TRUE(typed.first->getBaseClass());
            // `getLangType` hands back a reference to base, which the next line releases.
            EXPECT_EQ(base, view.getLangType(*typed.first->getBaseClass()));
            Py_DECREF(base);
            EXPECT_FALSE(typed.first->findField("x").first.empty());
            // `getExistingType(derived)` now returns the class already loaded by address.
            EXPECT_EQ(typed.first, view.getExistingType(derived));

            // Read-only: a type without class gives nothing and caches nothing.
            PyTypeObject *other = type({.name = "Other", .module = "app"});
            // On a read-only prefix the try forms give empty. `getOrCreateType` throws
            // `AccessTypeException`, and `getExistingType` throws `InputException` naming the
            // type.
            EXPECT_FALSE(view.tryGetOrCreateType(other));
            EXPECT_FALSE(view.tryGetExistingType(other));
            EXPECT_EQ("Unable to update the read-only prefix: p\n",
                      messageOf<AccessTypeException>([&] { view.getOrCreateType(other); }));
            EXPECT_EQ("Class not found: Other\n", messageOf<InputException>([&] { view.getExistingType(other); }));
        }

        TEST_F(ClassFactoryTest, RollbackForgetsWhatWasCachedSinceTheLastFlush)
        {
            auto fixture = newWriter();
            FixtureLock lock(fixture);
            ClassFactory factory(fixture);
            PyTypeObject *kept = type({.name = "Kept", .module = "app"});
            PyTypeObject *dropped = type({.name = "Dropped", .module = "app"});
            // k is bound before the flush and survives the rollback; d is bound after it and is
            // forgotten.
            auto k = factory.getOrCreateType(kept);
            factory.flush();
            auto d = factory.getOrCreateType(dropped);
            EXPECT_TRUE(factory.hasLangType(*d));
            factory.rollback();
            EXPECT_EQ(k, factory.getOrCreateType(kept));
            EXPECT_FALSE(factory.hasLangType(*d));
            EXPECT_EQ("Class not found: Dropped\n",
                      messageOf<InternalException>([&] { factory.getLangType(*d); }));
            // Looked up in the maps again: a new in-memory class of the same record.
            auto again = factory.getOrCreateType(dropped);
            // The record of d remains, so the new lookup builds a new in-memory class at the same
            // address.
            EXPECT_NE(d, again);
            EXPECT_EQ(d->getAddress(), again->getAddress());
            // A default TypedClass has no class, and the message carries no name.
            EXPECT_EQ("Class not found\n",
                      messageOf<InputException>([&] { factory.getLangType(ClassFactory::TypedClass{}); }));
        }

        // A memo type defined again (a module reloaded, a cell run again) is keyed
        // in the type cache beside the first one. While it is a key the factory
        // holds it: were it to die, a type made later at its address would be
        // handed its class.
        TEST_F(ClassFactoryTest, ATypeStaysAliveWhileItIsAKey)
        {
            auto fixture = newWriter();
            FixtureLock lock(fixture);
            auto factory = std::make_unique<ClassFactory>(fixture);
            PyTypeObject *first = type({.name = "Again", .module = "app"});
            auto cls = factory->getOrCreateType(first);
            factory->flush();
            // second does not go through `type()`, so besides the registry the test holds the only
            // other reference the test knows of.
            PyTypeObject *second = test::newMemoType({.name = "Again", .module = "app"});
            // Same name and module: second maps to the class made for first.
            EXPECT_EQ(cls, factory->getOrCreateType(second));
            factory->flush();
            PyObject *weak = PyWeakref_NewRef(reinterpret_cast<PyObject *>(second), nullptr);
            ASSERT_TRUE(weak);
            // `PyWeakref_GetRef` returns 1 with a new reference while the object lives; the
            // reference is released at once.
            auto alive = [weak] {
                PyObject *object = nullptr;
                const int found = PyWeakref_GetRef(weak, &object);
                Py_XDECREF(object);
                return found == 1;
            };
            // Every other holder lets go: the memo-type registry and the test.
            test::clearMemoTypes();
            Py_DECREF(second);
            // Once the registry and the test have let go, only the factory's key can keep second
            // alive through the collection.
            PyGC_Collect();
            EXPECT_TRUE(alive()) << "the factory keeps its key alive";
            EXPECT_EQ(cls, factory->tryGetExistingType(second));
            // Destroying the factory drops its keys, and the following collection frees second.
            factory.reset();
            PyGC_Collect();
            EXPECT_FALSE(alive()) << "and lets it go with the factory";
            Py_DECREF(weak);
        }

        TEST_F(ClassFactoryTest, CopyTypeBindingsBindsTheHeadsTypes)
        {
            auto fixture = newWriter();
            PyTypeObject *early = type({.name = "Early", .module = "app"});
            PyTypeObject *late = type({.name = "Late", .module = "app"});
            ClassFactory head(fixture);
            AddressType early_address = 0;
            {
                FixtureLock lock(fixture);
                // early is committed before the reader opens. late is committed after, so the
                // reader's snapshot holds only early's class, as `forAll`'s count of 1 shows.
                early_address = head.getOrCreateType(early)->getAddress();
                head.flush();
                head.commit();
            }
            fixture->commit();
            auto reader = openFixture("p", AccessType::read_only);
            {
                FixtureLock lock(fixture);
                head.getOrCreateType(late);
                head.flush();
                head.commit();
            }
            fixture->commit();
            test::clearMemoTypes(); // the view cannot find the types by their keys
            ClassFactory view(reader, head.getAddress());
            // `copyTypeBindings` takes the bindings that head holds, so `getTypeByPtr` returns
            // early without the registry.
            view.copyTypeBindings(head);
            auto typed = view.getTypeByPtr(early_address);
            EXPECT_EQ(early, typed.second);
            Py_XDECREF(typed.second);
            int count = 0;
            view.forAll([&](Class &) { ++count; });
            EXPECT_EQ(1, count);
        }

            // A workspace whose current prefix is the one given.
        struct OnePrefixWorkspace : test::CacheOnlySnapshot
        {
            swine_ptr<Fixture> current;
            swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType>) override
            {
                // Uuid 0 and the current fixture's uuid give the current fixture; any other gives
                // an empty pointer, and the access type is ignored.
                return (uuid == 0 || uuid == current->getUUID()) ? current : swine_ptr<Fixture>();
            }
        };

        TEST_F(ClassFactoryTest, ClassFieldsResolveTheClassOnceAndGiveFieldDefinitions)
        {
            auto fixture = newWriter();
            ClassFactory factory(fixture);
            // With the workspace installed below handing out this fixture, this is the setup under
            // which `fields.getClass()` equals the factory's class.
            fixture->getResources().add(ResourcePtr::of(&factory));
            // Static so that the capture-free lambda given to `getWorkspace` can reach it; it is
            // reset to null at the end.
            static OnePrefixWorkspace *workspace = nullptr;
            auto owned = std::make_shared<OnePrefixWorkspace>();
            owned->current = fixture;
            workspace = owned.get();
            python::ModuleServices services = python::moduleServices();
            services.getWorkspace = [] { return static_cast<Snapshot *>(workspace); };
            // `installModuleServices` returns the services it replaced, which are put back at the
            // end of the test.
            const python::ModuleServices previous = python::installModuleServices(services);

            PyTypeObject *memo = type({.name = "Fielded", .module = "app"});
            ClassFields fields;
            PyObject *plain = test::newPlain();
            // `init` rejects an object that is not a memo type.
            EXPECT_EQ("Expected Memo type object\n", messageOf<InputException>([&] { fields.init(plain); }));
            Py_DECREF(plain);
            fields.init(reinterpret_cast<PyObject *>(memo));
            {
                FixtureLock lock(fixture);
                // The first request creates the (empty) class.
                EXPECT_FALSE(fields.getField("x"));
                auto cls = factory.getExistingType(memo);
                EXPECT_EQ(cls, fields.getClass());
                const MemberID x = cls->addField("x", 0);
                // The definition carries the class UID, x's packed id, fidelity 2 and the name.
                const auto def = fields.getField("x");
                ASSERT_TRUE(def);
                EXPECT_EQ(cls->getUID(), def->m_class_uid);
                EXPECT_EQ(x.m_first.first, def->m_member_id);
                EXPECT_EQ(2u, def->m_fidelity);
                EXPECT_EQ("x", def->m_name);
            }
            python::installModuleServices(previous);
            workspace = nullptr;
        }

        TEST_F(ClassFactoryTest, TagDefinitions)
        {
            auto fixture = newWriter();
            // A second prefix "q" supplies a different UUID.
            formatPrefix("q");
            auto other = openFixture("q", AccessType::read_write);
            PyObject *object = test::newPlain();
            // Tags built from the same UUID and address compare equal; the same address in another
            // prefix compares unequal.
            const TagDef a(fixture->getUUID(), 4096, object), b(fixture->getUUID(), 4096, object);
            const TagDef elsewhere(other->getUUID(), 4096, object);
            Py_DECREF(object);
            EXPECT_TRUE(a == b);
            EXPECT_TRUE(a != elsewhere);

            PyTypeObject *memo = type({.name = "Tagged", .module = "app"});
            ClassFactory factory(fixture);
            // A tag made from a memo type is a type tag. Resolving it through the factory gives
            // the prefix UUID and the class address, and `resolveAddress` gives the address alone.
            TagDef by_type(memo);
            EXPECT_TRUE(by_type.isTypeTag());
            const auto [uuid, address] = by_type.resolve(factory);
            EXPECT_EQ(fixture->getUUID(), uuid);
            EXPECT_EQ(factory.getExistingType(memo)->getAddress(), address);
            EXPECT_EQ(address, by_type.resolveAddress(factory));
            // Committed so that the read-only reader sees Tagged's class.
            fixture->commit();

            // A read-only prefix cannot create the class a type tag names.
            auto reader = openFixture("p", AccessType::read_only);
            ClassFactory view(reader, factory.getAddress());
            // Unknown has no class in the reader's prefix, so resolving it throws, while Tagged
            // resolves to the same address.
            TagDef unknown(type({.name = "Unknown", .module = "app"}));
            EXPECT_EQ("Cannot modify read-only prefix: p\n",
                      messageOf<InputException>([&] { unknown.resolve(view); }));
            TagDef known(memo);
            EXPECT_EQ(address, known.resolve(view).second);
        }

    }
}
