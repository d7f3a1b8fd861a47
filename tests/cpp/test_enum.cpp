/*
 * Exercises Enum on a writable fixture: value lookup by text and by index, the Python objects for
 * values, rejection of foreign value uids, and a reopen through a read-only fixture that rebuilds
 * the type definition from the stored address. Each test holds the API lock and the GIL for its
 * whole run, and the Python calls run under them.
 */
#include "core/utils/Exceptions.hpp"
#include "object_model/enum/Enum.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

        class EnumTest : public test::FixtureTest
        {
        protected:
            // Members initialise in declaration order, so the API lock is taken before the GIL
            // state is ensured, and they are destroyed in reverse.
            python::PyToolkit::ApiLock m_api = python::PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<python::GILStateEnsure> m_gil = python::PyToolkit::ensureGIL();

            swine_ptr<Fixture> newWriter()
            {
                auto fixture = newFixture("p");
                fixture->createGC0();
                fixture->commit();
                return fixture;
            }

            // The Python value of an enum entry is a tuple whose item 0 is the text; nothing
            // checks that value is a tuple or that item 0 is a str.
            static std::string textOf(PyObject *value)
            {
                return PyUnicode_AsUTF8(PyTuple_GetItem(value, 0));
            }
        };

        TEST_F(EnumTest, ValuesPythonObjectsAndReopening)
        {
            auto fixture = newWriter();
            AddressType address = 0;
            EnumTypeDef created("Color", "app", {"RED", "GREEN"}, std::nullopt);
            {
                FixtureLock lock(fixture);
                // The two enums share the text GREEN, which is why find later returns one value
                // uid for both.
                Enum color(fixture, "Color", "app", {"RED", "GREEN"}, nullptr);
                Enum other(fixture, "Other", "app", {"GREEN", "BLUE"}, "oid");
                address = color.getAddress();
                EXPECT_EQ(2u, color.size());
                // The enum uid is derived from its address through the fixture's slot offset with
                // argument 2.
                EXPECT_EQ(fixture->toSlotOffset(address, 2), color.getUID());
                EXPECT_NE(color.getUID(), other.getUID());

                PyObject *at1 = color.getLangValueAt(1);
                PyObject *green = color.getLangValue(std::string("GREEN"));
                EXPECT_EQ(at1, green);
                EXPECT_EQ("GREEN", textOf(green));
                EXPECT_EQ(at1, color.getLangValueAt(1));
                // Three new references were taken (two getLangValueAt calls and one getLangValue),
                // all to one object, so it is released three times.
                Py_DECREF(at1);
                Py_DECREF(at1);
                Py_DECREF(green);

                // Shared text, one value uid; a pooled text that is no value of the enum.
                EXPECT_EQ(color.find("GREEN"), other.find("GREEN"));
                // BLUE is pooled through other, and Color is this enum's name, yet neither is a
                // value of color; find throws, while tryFind and tryGetLangValue report absence as
                // 0 and nullptr.
                EXPECT_EQ("Enum value not found: BLUE\n", messageOf<InputException>([&] { color.find("BLUE"); }));
                EXPECT_EQ("Enum value not found: Color\n", messageOf<InputException>([&] { color.find("Color"); }));
                EXPECT_EQ(0u, color.tryFind("nothing"));
                EXPECT_EQ(nullptr, color.tryGetLangValue("BLUE"));

                const EnumValue red = color.getValue("RED");
                EXPECT_EQ("RED", color.get(red.getUID()).m_value);
                // Pairs color's uid with a value uid that belongs to other, so get must reject it.
                const EnumValue_UID wrong(color.getUID(), other.find("BLUE"));
                EXPECT_EQ("Enum value not found by UID: " + std::to_string(wrong.asULong()) + "\n",
                          messageOf<InputException>([&] { color.get(wrong); }));
                std::vector<std::string> texts;
                for (const auto &value : color.getValues()) {
                    texts.push_back(value.m_value);
                }
                // getValues keeps declaration order.
                EXPECT_EQ((std::vector<std::string>{"RED", "GREEN"}), texts);
                EXPECT_EQ(std::optional<std::string>("oid"), other.getTypeId());
                color.incRef(false);
                other.incRef(false);
                color.commit();
                other.commit();
            }
            // The lock ends with the scope, then the fixture commit makes the enum visible to the
            // read-only reader.
            fixture->commit();
            auto reader = openFixture("p", AccessType::read_only);
            Enum reopened(reader, address);
            EXPECT_EQ(created, reopened.getTypeDef());
            EXPECT_EQ(created.m_values, reopened.getTypeDef().m_values);
            // A null type id given at creation stays null after reopening.
            EXPECT_EQ(std::nullopt, reopened.getTypeId());
            EXPECT_EQ("Color", reopened.getName());
            EXPECT_EQ("app", reopened.getModuleName());
        }

    }
}
