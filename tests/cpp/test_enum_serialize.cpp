// Enum values beyond one prefix: their serialized forms read back with and
// without the prefix at hand, equality across prefixes, stored member words,
// and the checks that keep stored or given uids and addresses from opening
// anything but an enum record.
#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/ResourceManager.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

        // A snapshot that knows the given fixtures by UUID.
        struct KnownFixtures : test::CacheOnlySnapshot
        {
            // Fixtures the snapshot can return; a test fills it before reading a serialized value
            // so the reader can find the prefix named by the stored UUID.
            std::vector<swine_ptr<Fixture>> known;

            // Finds the prefix by a linear search over the known fixtures; the access type is
            // ignored. A UUID of 0 never matches, and an empty pointer means the prefix is not at
            // hand, which makes the reader fall back to a repr.
            swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType>) override
            {
                for (auto &fixture : known) {
                    if (uuid != 0 && fixture->getUUID() == uuid) {
                        return fixture;
                    }
                }
                return {};
            }
        };

        // Stand-ins of the registered Python enum types, as the module makes them:
        // here the tuple ("repr", type name, text).
        std::vector<std::shared_ptr<EnumTypeDef>> registered;

        // Installed as the services' findEnumTypeDef hook: it matches on name and module only, so
        // values order and type id play no part. When nothing matches it throws an InputException
        // whose text includes the printed EnumDef, as ValueSerializedAndReadBack checks after
        // clearing the list.
        std::shared_ptr<EnumTypeDef> findRegistered(const EnumDef &def)
        {
            for (auto &type_def : registered) {
                if (type_def->m_name == def.m_name && type_def->m_module_name == def.m_module_name) {
                    return type_def;
                }
            }
            THROWF(InputException) << "Enum type not found: " << def;
            return nullptr;
        }

        // Installed as makeEnumValueRepr: it builds a plain 3-tuple ("repr", type name, text), so
        // tests can tell a repr from a real enum value by its first item and read the text with
        // textOf.
        PyObject *makeRepr(std::shared_ptr<EnumTypeDef> type_def, const std::string &value)
        {
            return Py_BuildValue("(sss)", "repr", type_def->m_name.c_str(), value.c_str());
        }

        // Python objects the test treats as enum values and stand-ins for the converters.
        std::vector<std::pair<PyObject *, EnumValue>> value_objects;
        // Each pair maps a Python object, compared by identity, to the value or repr the
        // getEnumValue or getEnumValueRepr hook reports for it.
        std::vector<std::pair<PyObject *, EnumValueRepr>> repr_objects;

        // Linear search by pointer. A null result tells the caller the object is not an enum
        // value, which createMemberValue reports as "Expected an EnumValue object".
        const EnumValue *valueBehind(PyObject *object)
        {
            for (auto &[key, value] : value_objects) {
                if (key == object) {
                    return &value;
                }
            }
            return nullptr;
        }

        // Same lookup as valueBehind, but over repr_objects for the getEnumValueRepr hook.
        const EnumValueRepr *reprBehind(PyObject *object)
        {
            for (auto &[key, repr] : repr_objects) {
                if (key == object) {
                    return &repr;
                }
            }
            return nullptr;
        }

        // Reads the last tuple item, which is the text in the tuple makeRepr builds.
        std::string textOf(PyObject *object)
        {
            return PyUnicode_AsUTF8(PyTuple_GetItem(object, PyTuple_Size(object) - 1));
        }

        // Each test runs with the GIL held and with module services replaced by the hooks above;
        // the global lists are reset in TearDown so no test sees another's objects.
        class EnumAcrossTest : public test::FixtureTest
        {
        protected:
            python::PyToolkit::ApiLock m_api = python::PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> m_gil = python::PyToolkit::ensureGIL();
            // The services that were installed before SetUp, put back in TearDown.
            python::ModuleServices m_previous;
            // Two values in this order; uids and hashes in the tests derive from this definition.
            std::shared_ptr<EnumTypeDef> m_color =
                std::make_shared<EnumTypeDef>("Color", "app", std::vector<std::string>{"RED", "GREEN"}, std::nullopt);

            void SetUp() override
            {
                test::FixtureTest::SetUp();
                // Starts from the installed services so any hook not overridden here keeps
                // working.
                python::ModuleServices services = python::moduleServices();
                services.findEnumTypeDef = findRegistered;
                services.makeEnumValueRepr = makeRepr;
                services.getEnumValue = valueBehind;
                services.getEnumValueRepr = reprBehind;
                // installModuleServices returns the table it replaces, which is kept so TearDown
                // can restore it.
                m_previous = python::installModuleServices(services);
                registered = {m_color};
            }

            void TearDown() override
            {
                // The lists are cleared before the old services return, so no hook that is still
                // installed can see stale pointers.
                value_objects.clear();
                repr_objects.clear();
                registered.clear();
                python::installModuleServices(m_previous);
                test::FixtureTest::TearDown();
            }

            // A read/write prefix with its garbage list and enum factory as resources.
            swine_ptr<Fixture> newWriter(const std::string &name)
            {
                auto fixture = newFixture(name);
                fixture->createGC0();
                // The enum factory is a resource of the fixture, reached later through factoryOf.
                fixture->makeDependency<EnumFactory>(fixture);
                fixture->commit();
                return fixture;
            }

            static EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
            {
                return fixture->getResources().select<EnumFactory>();
            }

            // Looks up the value under the fixture lock; judging by StandInSerializedAndReadBack,
            // getEnumValue creates the enum in the prefix when it is missing.
            static EnumValue valueIn(const swine_ptr<Fixture> &fixture, const std::shared_ptr<EnumTypeDef> &def,
                                     const std::string &text)
            {
                FixtureLock lock(fixture);
                return factoryOf(fixture).getEnumValue(EnumValueRepr(def, text));
            }
        };

        TEST_F(EnumAcrossTest, ValueSerializedAndReadBack)
        {
            auto fixture = newWriter("p");
            const EnumValue green = valueIn(fixture, m_color, "GREEN");
            std::vector<std::byte> out;
            green.serialize(out);

            // o_enum_value, the definition of its enum, the sentinel.
            std::vector<std::byte> expected;
            // A value serializes as its value record (prefix UUID, enum uid, value uid, text),
            // then its enum's definition, then a single zero sentinel byte.
            enum_records::writeValue(expected, {fixture->getUUID(), green.m_enum_uid, green.m_value_uid, "GREEN"});
            enum_records::writeEnumDef(expected, *m_color);
            expected.push_back(std::byte{0});
            EXPECT_EQ(expected, out);
            std::uint64_t uuid = 0;
            // The UUID sits at byte offsets 2 to 9 of the value record and is copied in host byte
            // order.
            std::memcpy(&uuid, out.data() + 2, 8);
            EXPECT_EQ(fixture->getUUID(), uuid);

            // The prefix is at hand: its own Python value of that value.
            KnownFixtures snapshot;
            snapshot.known = {fixture};
            const std::byte *at = out.data();
            // With the prefix known, the reader returns the prefix's own cached Python object, so
            // pointer equality holds; both results are new references and are released below.
            PyObject *read = EnumValue::deserialize(snapshot, at, out.data() + out.size());
            EXPECT_EQ(out.data() + out.size(), at);
            PyObject *own = factoryOf(fixture).getEnumByUID(green.m_enum_uid)->getLangValue(std::string("GREEN"));
            EXPECT_EQ(own, read);
            Py_DECREF(own);
            Py_DECREF(read);

            // Not at hand: a stand-in of the registered type; unregistered: refused.
            KnownFixtures none;
            at = out.data();
            // With no prefix at hand, the definition read from the bytes goes through
            // findRegistered and makeRepr, so the result is the tuple from makeRepr.
            PyObject *repr = EnumValue::deserialize(none, at, out.data() + out.size());
            ASSERT_NE(nullptr, repr);
            EXPECT_EQ("repr", std::string(PyUnicode_AsUTF8(PyTuple_GetItem(repr, 0))));
            EXPECT_EQ("GREEN", textOf(repr));
            Py_DECREF(repr);
            registered.clear();
            at = out.data();
            // Once the registry is empty, findRegistered throws, and the message prints the
            // definition read back from the bytes.
            EXPECT_EQ("Enum type not found: EnumDef {Color, module_name: app}\n",
                      messageOf<InputException>([&] { EnumValue::deserialize(none, at, out.data() + out.size()); }));
        }

        TEST_F(EnumAcrossTest, StandInSerializedAndReadBack)
        {
            auto fixture = newWriter("p");
            // A copy of Color bound to a 127-byte prefix name, which the repr writes after its
            // definition and text.
            auto scoped = std::make_shared<EnumTypeDef>(*m_color, std::string(127, 'n'));
            // Only the scoped definition is registered for this test.
            registered = {scoped};
            std::vector<std::byte> out;
            EnumValueRepr(scoped, "RED").serialize(out);
            std::vector<std::byte> expected;
            enum_records::writeRepr(expected, *scoped, "RED", scoped->m_prefix_name);
            expected.push_back(std::byte{0});
            EXPECT_EQ(expected, out);
            // The prefix name of 127 bytes takes the two-byte length.
            EXPECT_EQ(std::byte{0x80}, out[out.size() - 1 - 127 - 2]);
            EXPECT_EQ(std::byte{0x7F}, out[out.size() - 1 - 127 - 1]);

            const std::byte *end = out.data() + out.size();
            // No enum in the prefix yet, or no prefix: a stand-in (nothing is created).
            for (const swine_ptr<Fixture> &given : {fixture, swine_ptr<Fixture>()}) {
                const std::byte *at = out.data();
                // The fixture exists but has no Color enum yet, and the null pointer names no
                // prefix; both calls yield a repr tuple and read the whole input.
                PyObject *repr = EnumValueRepr::deserialize(given, at, end);
                EXPECT_EQ(end, at);
                EXPECT_EQ("repr", std::string(PyUnicode_AsUTF8(PyTuple_GetItem(repr, 0))));
                Py_DECREF(repr);
            }
            // Reading a repr must not create the enum in the prefix.
            EXPECT_EQ(nullptr, factoryOf(fixture).tryGetExistingEnum(*m_color));

            // With the enum: the prefix's value of the text.
            const EnumValue red = valueIn(fixture, m_color, "RED");
            const std::byte *at = out.data();
            // Once valueIn has created Color in the prefix, the same bytes resolve to the prefix's
            // cached object for "RED".
            PyObject *value = EnumValueRepr::deserialize(fixture, at, end);
            PyObject *own = factoryOf(fixture).getEnumByUID(red.m_enum_uid)->getLangValue(std::string("RED"));
            EXPECT_EQ(own, value);
            Py_DECREF(own);
            Py_DECREF(value);
        }

        TEST_F(EnumAcrossTest, BadSerializedInputIsRefused)
        {
            auto fixture = newWriter("p");
            const EnumValue green = valueIn(fixture, m_color, "GREEN");
            std::vector<std::byte> value_form;
            green.serialize(value_form);
            std::vector<std::byte> repr_form;
            EnumValueRepr(m_color, "GREEN").serialize(repr_form);
            KnownFixtures snapshot;
            snapshot.known = {fixture};

            // Both helpers drop the result with Py_XDECREF, because a refused read gives no
            // object.
            auto readValue = [&](const std::vector<std::byte> &bytes) {
                const std::byte *at = bytes.data();
                Py_XDECREF(EnumValue::deserialize(snapshot, at, bytes.data() + bytes.size()));
            };
            auto readRepr = [&](const std::vector<std::byte> &bytes) {
                const std::byte *at = bytes.data();
                Py_XDECREF(EnumValueRepr::deserialize(fixture, at, bytes.data() + bytes.size()));
            };
            // Every cut of either form is refused without reading past its end.
            for (std::size_t size = 0; size < value_form.size(); ++size) {
                std::vector<std::byte> cut(value_form.begin(), value_form.begin() + std::ptrdiff_t(size));
                EXPECT_EQ("Buffer underflow\n", messageOf<InputException>([&] { readValue(cut); })) << size;
            }
            for (std::size_t size = 0; size < repr_form.size(); ++size) {
                std::vector<std::byte> cut(repr_form.begin(), repr_form.begin() + std::ptrdiff_t(size));
                EXPECT_EQ("Buffer underflow\n", messageOf<InputException>([&] { readRepr(cut); })) << size;
            }
            for (auto *form : {&value_form, &repr_form}) {
                std::vector<std::byte> bad = *form;
                // The last byte is the sentinel, and any value other than zero is refused.
                bad.back() = std::byte{1};
                const std::string message = "Invalid sentinel byte for EnumValue deserialization\n";
                EXPECT_EQ(message, messageOf<InputException>([&] {
                              form == &value_form ? readValue(bad) : readRepr(bad);
                          }));
            }
            // A forged enum uid (the class record, unallocated space) or value uid.
            auto cls = std::make_shared<Class>(fixture, "C", std::nullopt, nullptr, nullptr,
                                               std::vector<std::string>{}, 0, nullptr);
            // Each uid is written into bytes 10 to 13, the enum uid field. A class record's uid
            // and a uid 4096 past the enum's must both fail the lookup, not open a non-enum
            // record.
            for (std::uint32_t uid : {cls->getUID(), green.m_enum_uid + 4096}) {
                std::vector<std::byte> forged = value_form;
                std::memcpy(forged.data() + 10, &uid, 4);
                EXPECT_EQ("Enum not found by UID: " + std::to_string(uid) + "\n",
                          messageOf<InputException>([&] { readValue(forged); }));
            }
            std::vector<std::byte> forged = value_form;
            const std::uint32_t wrong_value = green.m_value_uid + 1;
            // Bytes 14 to 17 hold the value uid. The message shows the combined stored word
            // EnumValue_UID(enum, value), not the bare value uid.
            std::memcpy(forged.data() + 14, &wrong_value, 4);
            EXPECT_EQ("Enum value not found by UID: " +
                          std::to_string(EnumValue_UID(green.m_enum_uid, wrong_value).asULong()) + "\n",
                      messageOf<InputException>([&] { readValue(forged); }));
        }

        TEST_F(EnumAcrossTest, EqualityAcrossPrefixes)
        {
            auto a = newWriter("a");
            auto b = newWriter("b");
            const EnumValue red_a = valueIn(a, m_color, "RED");
            const EnumValue red_b = valueIn(b, m_color, "RED");
            const EnumValue green_b = valueIn(b, m_color, "GREEN");
            // Values of different prefixes compare by their definitions and text, not by uids, so
            // both directions are equal and hashes agree.
            EXPECT_TRUE(red_a == red_b);
            EXPECT_TRUE(red_b == red_a);
            EXPECT_FALSE(red_a != red_b);
            EXPECT_FALSE(red_a == green_b);
            EXPECT_EQ(red_a.getHash(), red_b.getHash());

            // Definitions: only the module differs -> equal; name and module differ -> not.
            // (A type id keeps the factory from finding b's Color by its name.)
            auto moved = std::make_shared<EnumTypeDef>("Color", "lib", std::vector<std::string>{"RED", "GREEN"},
                                                       std::string("moved"));
            auto renamed = std::make_shared<EnumTypeDef>("Paint", "lib", std::vector<std::string>{"RED", "GREEN"},
                                                         std::string("renamed"));
            // Names match and only the module differs, so the values are equal. In Paint/lib both
            // differ, so the values are not equal, matching EnumDefTest's cases.
            EXPECT_TRUE(red_a == valueIn(b, moved, "RED"));
            EXPECT_FALSE(red_a == valueIn(b, renamed, "RED"));
            // One prefix: by uids alone.
            EXPECT_FALSE(red_b == valueIn(b, moved, "RED"));

            // A value whose prefix is gone cannot be compared across prefixes.
            const EnumValue gone = red_a;
            // Closing a and dropping the last pointer leaves gone referring to a prefix that can
            // no longer be opened, so comparing it across prefixes and serializing it both throw.
            a->close(false);
            a = {};
            EXPECT_EQ("Object no longer available\n", messageOf<InputException>([&] { (void)(gone == red_b); }));
            EXPECT_EQ("Object no longer available\n", messageOf<InputException>([&] {
                          std::vector<std::byte> out;
                          gone.serialize(out);
                      }));
        }

        TEST_F(EnumAcrossTest, StoredMemberWords)
        {
            auto a = newWriter("a");
            auto b = newWriter("b");
            const EnumValue green_a = valueIn(a, m_color, "GREEN");
            // Empty tuple and list used only as identity keys for the hooks; their contents never
            // matter.
            PyObject *value_object = PyTuple_New(0);
            PyObject *repr_object = PyList_New(0);
            value_objects.emplace_back(value_object, green_a);
            repr_objects.emplace_back(repr_object, EnumValueRepr(m_color, "RED"));

            FixtureLock lock(b);
            // A value of its own prefix keeps its word; another prefix's value is
            // carried over (creating the enum there); a stand-in is resolved.
            EXPECT_EQ(green_a.getUID().asULong(),
                      createMemberValue(a, TypeId::VLN_ENUM_VALUE, value_object, StorageClass::VLN_ENUM_VALUE, {}));
            // Storing a's value into b migrates it: the enum is created in b and b's word for
            // GREEN is returned.
            const std::uint64_t moved =
                createMemberValue(b, TypeId::VLN_ENUM_VALUE, value_object, StorageClass::VLN_ENUM_VALUE, {});
            const EnumValue green_b = factoryOf(b).getExistingEnum(*m_color)->getValue("GREEN");
            EXPECT_EQ(green_b.getUID().asULong(), moved);
            // A repr stored as an enum value resolves to b's own RED and stores its word.
            const std::uint64_t resolved =
                createMemberValue(b, TypeId::VLN_ENUM_VALUE_REPR, repr_object, StorageClass::VLN_ENUM_VALUE, {});
            EXPECT_EQ(factoryOf(b).getExistingEnum(*m_color)->getValue("RED").getUID().asULong(), resolved);
            EXPECT_EQ("Expected an EnumValue object\n", messageOf<InputException>([&] {
                          // repr_object is passed with the value type id, so getEnumValue finds no
                          // entry for it and the object is refused.
                          createMemberValue(b, TypeId::VLN_ENUM_VALUE, repr_object, StorageClass::VLN_ENUM_VALUE, {});
                      }));

            // Loading: the cached Python value; a damaged word is refused.
            PyObject *loaded = unloadMember(b, StorageClass::VLN_ENUM_VALUE, moved, 0, {});
            PyObject *own = factoryOf(b).getExistingEnum(*m_color)->getLangValue(std::string("GREEN"));
            EXPECT_EQ(own, loaded);
            Py_DECREF(own);
            Py_DECREF(loaded);
            auto cls = std::make_shared<Class>(b, "C", std::nullopt, nullptr, nullptr, std::vector<std::string>{}, 0,
                                               nullptr);
            // A word whose enum part is a class record's uid must not open that class record.
            const std::uint64_t at_class = EnumValue_UID(cls->getUID(), green_b.m_value_uid).asULong();
            EXPECT_EQ("Enum not found by UID: " + std::to_string(cls->getUID()) + "\n",
                      messageOf<InputException>([&] { unloadMember(b, StorageClass::VLN_ENUM_VALUE, at_class, 0, {}); }));
            // The value uid 7 is expected to name no value of Color in b.
            const std::uint64_t no_value = EnumValue_UID(green_b.m_enum_uid, 7).asULong();
            EXPECT_EQ("Enum value not found by UID: " + std::to_string(no_value) + "\n",
                      messageOf<InputException>([&] { unloadMember(b, StorageClass::VLN_ENUM_VALUE, no_value, 0, {}); }));
            EXPECT_TRUE(hasMemberLoader(StorageClass::VLN_ENUM_VALUE));
            // The entries in value_objects still point at these objects until TearDown clears
            // them, but only as identity keys.
            Py_DECREF(value_object);
            Py_DECREF(repr_object);
        }

        TEST_F(EnumAcrossTest, CatalogueAddressesAreChecked)
        {
            auto fixture = newWriter("p");
            FixtureLock lock(fixture);
            EnumFactory &factory = factoryOf(fixture);
            const AddressType address = factory.getOrCreateEnum(*m_color)->getAddress();
            auto cls = std::make_shared<Class>(fixture, "C", std::nullopt, nullptr, nullptr,
                                               std::vector<std::string>{}, 0, nullptr);
            // A second factory opened at the stored catalogue address reads its enums from
            // storage, not from the first factory's memory.
            EnumFactory fresh(fixture, factory.getAddress());
            EXPECT_EQ(address, fresh.getEnumByAddress(address)->getAddress());
            // A class record, the middle of the enum's record, the factory's own record.
            const std::uint64_t base = address;
            // Each address names something other than the start of an enum record: a class record,
            // two bytes into the enum's record, and the catalogue's own record.
            for (std::uint64_t bad :
                 {std::uint64_t(cls->getAddress()), base + 2, std::uint64_t(factory.getAddress())}) {
                EXPECT_EQ("Enum not found at address: " + std::to_string(bad) + "\n",
                          messageOf<InputException>([&] { fresh.getEnumByAddress(AddressType(bad)); }))
                    << bad;
            }
        }

    }
}
