/*
 * Tests EnumFactory: the three catalogues it keeps for enums, lookup by type id or by name,
 * rejection of uids that point at no enum record, carrying enum values from one fixture to
 * another, and a read-only factory that creates nothing. Values are named through EnumValueRepr,
 * which pairs a shared type definition with a text. The migration test registers each factory as a
 * resource of its own fixture and holds both fixture locks at once.
 */
#include "core/utils/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/enum/EnumFactory.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

        class EnumFactoryTest : public test::FixtureTest
        {
        protected:
            python::PyToolkit::ApiLock m_api = python::PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> m_gil = python::PyToolkit::ensureGIL();

            swine_ptr<Fixture> newWriter(const std::string &name = "p")
            {
                auto fixture = newFixture(name);
                fixture->createGC0();
                fixture->commit();
                return fixture;
            }
        };

        TEST_F(EnumFactoryTest, CataloguesAndLookups)
        {
            auto fixture = newWriter();
            FixtureLock lock(fixture);
            EnumFactory factory(fixture);
            const EnumTypeDef with_id("Color", "app", {"RED", "GREEN"}, std::string("CID"));
            const EnumTypeDef plain("Shade", "app", {"DARK"}, std::nullopt);
            auto color = factory.getOrCreateEnum(with_id);
            auto shade = factory.getOrCreateEnum(plain);
            const std::string hash = std::to_string(with_id.m_values_hash);
            // Catalogue 0 is keyed by type id, so only Color, the one definition with a type id,
            // appears in it.
            EXPECT_EQ((std::vector<std::pair<std::string, std::uint64_t>>{{"CID", color->getAddress()}}),
                      factory.getCatalogue(0));
            // Catalogue 1 keys every enum by name and module, in the form enum:Name.pkg:module.
            EXPECT_EQ((std::vector<std::pair<std::string, std::uint64_t>>{
                          {"enum:Color.pkg:app", color->getAddress()}, {"enum:Shade.pkg:app", shade->getAddress()}}),
                      factory.getCatalogue(1));
            // Catalogue 2 keys by name and the hash of the values, in the form enum:Name#:hash.
            ASSERT_EQ(2u, factory.getCatalogue(2).size());
            EXPECT_EQ("enum:Color#:" + hash, factory.getCatalogue(2)[0].first);
            // Creation leaves the enum holding one reference.
            EXPECT_EQ(1u, color->getRefs().second);

            // Found by type id alone; found by name when the definition has no type id.
            EXPECT_EQ(color, factory.getOrCreateEnum(EnumTypeDef("Color", "app", {"RED", "GREEN"}, std::nullopt)));
            // With a type id, lookup goes by type id alone, so SID finds nothing and a second
            // Shade enum is created beside the first.
            auto second = factory.getOrCreateEnum(EnumTypeDef("Shade", "app", {"DARK"}, std::string("SID")));
            EXPECT_NE(shade, second);
            // An unknown type id yields nullptr from tryGetExistingEnum, while getExistingEnum
            // throws with the whole definition printed in its message.
            EXPECT_EQ(nullptr, factory.tryGetExistingEnum(EnumTypeDef("Shade", "lib", {"X"}, std::string("none"))));
            EXPECT_EQ("Enum not found: EnumTypeDef {Nope, module_name: app, values: [], type_id: null, prefix_name: "
                      "null}\n",
                      messageOf<InputException>(
                          [&] { factory.getExistingEnum(EnumTypeDef("Nope", "app", {}, std::nullopt)); }));
            // No values: no variant-2 key.
            factory.getOrCreateEnum(EnumTypeDef("Empty", "app", {}, std::nullopt));
            // The count goes from 2 to 3 through the SID Shade, while Empty adds nothing.
            EXPECT_EQ(3u, factory.getCatalogue(2).size());
            // Variant ids outside the known ones throw; 4 is one of them.
            EXPECT_EQ("Invalid type name variant id: 4\n",
                      messageOf<InputException>([&] { getEnumKeyVariant(with_id, 4); }));

            // getEnumByUID maps the uid back to the very same shared enum instance.
            EXPECT_EQ(color, factory.getEnumByUID(color->getUID()));
        }

        TEST_F(EnumFactoryTest, EnumUidsFromOutsideAreChecked)
        {
            auto fixture = newWriter();
            FixtureLock lock(fixture);
            EnumFactory factory(fixture);
            auto cls = std::make_shared<Class>(fixture, "C", std::nullopt, nullptr, nullptr,
                                               std::vector<std::string>{}, 0, nullptr);
            const EnumTypeDef def("Color", "app", {"RED"}, std::nullopt);
            const std::uint32_t uid = factory.getOrCreateEnum(def)->getUID();
            // A second factory opened on the first one's address reads the existing catalogue and
            // resolves the uid.
            EnumFactory fresh(fixture, factory.getAddress());
            EXPECT_EQ(uid, fresh.getEnumByUID(uid)->getUID());
            // A class record, the middle of a record, unallocated space, a uid of 2^31 and up.
            const std::uint32_t class_uid = cls->getUID();
            // Each candidate points at no enum record; streaming bad names the failing uid in the
            // gtest output.
            for (std::uint32_t bad : {class_uid, uid + 2, uid + 4096, 0x80000000u}) {
                EXPECT_EQ("Enum not found by UID: " + std::to_string(bad) + "\n",
                          messageOf<InputException>([&] { fresh.getEnumByUID(bad); }))
                    << bad;
            }
        }

        TEST_F(EnumFactoryTest, ValuesResolveAndMigrate)
        {
            auto source = newWriter("p");
            auto target = newWriter("q");
            EnumFactory source_factory(source), target_factory(target);
            source->getResources().add(ResourcePtr::of(&source_factory));
            target->getResources().add(ResourcePtr::of(&target_factory));
            auto def = std::make_shared<EnumTypeDef>("Color", "app", std::vector<std::string>{"RED", "GREEN"},
                                                     std::nullopt);
            FixtureLock source_lock(source);
            FixtureLock target_lock(target);
            // The value records the uuid of its fixture, and migrating it within that same fixture
            // returns it unchanged.
            const EnumValue red = source_factory.getEnumValue(EnumValueRepr(def, "RED"));
            EXPECT_EQ(source->getUUID(), red.m_fixture_uuid);
            EXPECT_EQ(red, *source_factory.tryMigrateEnumValue(red));

            // The target lacks the enum: migrating creates it with the source definition.
            const EnumValue moved = target_factory.migrateEnumValue(red);
            // The migrated value carries the target's uuid but keeps its text, and the new target
            // enum's definition equals the source one.
            EXPECT_EQ(target->getUUID(), moved.m_fixture_uuid);
            EXPECT_EQ("RED", moved.m_value);
            EXPECT_EQ(*def, target_factory.getExistingEnum(*def)->getTypeDef());
            PyObject *lang = target_factory.migrateEnumLangValue(red);
            PyObject *again = target_factory.tryGetEnumLangValue(EnumValueRepr(def, "RED"));
            EXPECT_EQ(lang, again);
            // Both calls return one shared object as new references, so each is released once.
            Py_DECREF(lang);
            Py_DECREF(again);

            // The target's enum of the same definition lacks the text.
            auto other = std::make_shared<EnumTypeDef>("Size", "app", std::vector<std::string>{"S", "M"}, "SIZE");
            const EnumValue medium = source_factory.getEnumValue(EnumValueRepr(other, "M"));
            // The target's Size has type id SIZE but lacks M, so migration finds the enum yet
            // throws for the text instead of adding it.
            target_factory.getOrCreateEnum(EnumTypeDef("Size", "app", {"S"}, std::string("SIZE")));
            EXPECT_EQ("Enum value not found: M\n",
                      messageOf<InputException>([&] { target_factory.migrateEnumValue(medium); }));
            // An unknown text throws on the source side too.
            EXPECT_EQ("Enum value not found: BLUE\n",
                      messageOf<InputException>([&] { source_factory.getEnumValue(EnumValueRepr(def, "BLUE")); }));
        }

        TEST_F(EnumFactoryTest, ReadOnlyPrefixCreatesNothing)
        {
            auto fixture = newWriter();
            AddressType address = 0;
            {
                EnumFactory factory(fixture);
                address = factory.getAddress();
                // Committing the factory and then the fixture makes the empty catalogue visible to
                // the read-only reader.
                factory.commit();
            }
            fixture->commit();
            auto reader = openFixture("p", AccessType::read_only);
            EnumFactory view(reader, address);
            auto def = std::make_shared<EnumTypeDef>("Color", "app", std::vector<std::string>{"RED"}, std::nullopt);
            // A read-only factory finds no Color and does not create one: getOrCreateEnum returns
            // nullptr, the try lookups report absence, and getEnumValue throws.
            EXPECT_EQ(nullptr, view.getOrCreateEnum(*def));
            EXPECT_FALSE(view.tryGetEnumValue(EnumValueRepr(def, "RED")));
            EXPECT_EQ(nullptr, view.tryGetEnumLangValue(EnumValueRepr(def, "RED")));
            EXPECT_EQ("Unable to get EnumValue of: RED\n",
                      messageOf<InputException>([&] { view.getEnumValue(EnumValueRepr(def, "RED")); }));
        }

    }
}
