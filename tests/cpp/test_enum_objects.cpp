// The module's enum value objects as other parts of the module use them: telling
// a value of another prefix, translating it into a prefix (dict keys), and
// writing and reading their serialized forms.
#include <Python.h>

#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/ResourceManager.hpp"

#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

namespace vln::python
{
    namespace
    {
        using object_model::EnumFactory;
        using object_model::EnumTypeDef;
        using object_model::EnumValueRepr;
        using test::messageOf;

        // Importing the module installs its enum value factories in the services table.
        PyObject *vorlenModule()
        {
            static PyObject *module = [] {
                PyObject *made = PyImport_ImportModule("vorlen");
                EXPECT_NE(nullptr, made);
                return made;
            }();
            return module;
        }

        class EnumObjectsTest : public test::FixtureTest
        {
        protected:
            PyToolkit::ApiLock m_api = PyToolkit::lockApiHoldingGIL();
            std::unique_ptr<GILStateEnsure> m_gil = PyToolkit::ensureGIL();
            // The definition the module's registry holds for the enum "Tone".
            std::shared_ptr<EnumTypeDef> m_tone;

            void SetUp() override
            {
                test::FixtureTest::SetUp();
                ASSERT_NE(nullptr, vorlenModule());
                static PyObject *tone = PyObject_CallMethod(vorlenModule(), "_make_enum", "s[ss]", "Tone", "LOW", "HIGH");
                ASSERT_NE(nullptr, tone);
                m_tone = reinterpret_cast<EnumObject *>(tone)->ext().getTypeDef();
            }

            swine_ptr<Fixture> newWriter(const std::string &name)
            {
                auto fixture = newFixture(name);
                fixture->createGC0();
                fixture->makeDependency<EnumFactory>(fixture);
                fixture->commit();
                return fixture;
            }

            static EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
            {
                return fixture->getResources().select<EnumFactory>();
            }

            // The prefix's Python value of a text of Tone (new reference).
            PyObject *valueIn(const swine_ptr<Fixture> &fixture, const std::string &text)
            {
                FixtureLock lock(fixture);
                return factoryOf(fixture).tryGetEnumLangValue(EnumValueRepr(m_tone, text));
            }
        };

        TEST_F(EnumObjectsTest, ForeignValuesAreTranslated)
        {
            auto a = newWriter("a");
            auto b = newWriter("b");
            PyRef low_a(valueIn(a, "LOW"));
            ASSERT_TRUE(EnumValueObject_Check(low_a.get()));
            EXPECT_FALSE(EnumValueObject_isForeign(*a, low_a.get()));
            EXPECT_TRUE(EnumValueObject_isForeign(*b, low_a.get()));

            PyRef same(EnumValueObject_translate(a, low_a.get()));
            EXPECT_EQ(low_a.get(), same.get());
            // b lacks the enum: it is made there, and the value is b's own object.
            PyRef low_b(EnumValueObject_translate(b, low_a.get()));
            ASSERT_TRUE(EnumValueObject_Check(low_b.get()));
            EXPECT_FALSE(EnumValueObject_isForeign(*b, low_b.get()));
            PyRef again(valueIn(b, "LOW"));
            EXPECT_EQ(again.get(), low_b.get());
            EXPECT_EQ(1, PyObject_RichCompareBool(low_a.get(), low_b.get(), Py_EQ));

            // A read-only prefix without the enum cannot take the value.
            b->commit();
            a->commit();
            auto writer = newWriter("c");
            const AddressType factory_address = factoryOf(writer).getAddress();
            auto c = openFixture("c", AccessType::read_only);
            c->makeDependency<EnumFactory>(c, factory_address);
            EXPECT_EQ("Unable to migrate EnumValue: EnumValue(LOW) to prefix: c\n",
                      messageOf<InputException>([&] { EnumValueObject_translate(c, low_a.get()); }));
            EXPECT_EQ("Expected an EnumValue object\n",
                      messageOf<InputException>([&] { EnumValueObject_translate(a, Py_None); }));
        }

        TEST_F(EnumObjectsTest, SerializedValuesReadBack)
        {
            auto a = newWriter("a");
            PyRef high(valueIn(a, "HIGH"));
            std::vector<std::byte> value_form;
            serializeEnumValue(high.get(), value_form);
            PyRef repr(EnumValueReprObject_new(m_tone, "LOW"));
            std::vector<std::byte> repr_form;
            serializeEnumValue(repr.get(), repr_form);

            // The fixture's snapshot does not know the prefix: the registered
            // type's stand-in, equal to the prefix's value.
            const std::byte *at = value_form.data();
            PyRef read(deserializeEnumValue(a, at, value_form.data() + value_form.size()));
            ASSERT_TRUE(EnumValueReprObject_Check(read.get()));
            EXPECT_EQ(m_tone, extractEnumValueRepr(read.get()).m_type_def);
            EXPECT_EQ(1, PyObject_RichCompareBool(read.get(), high.get(), Py_EQ));
            EXPECT_EQ(PyObject_Hash(read.get()), PyObject_Hash(high.get()));

            // A stand-in read against a prefix holding the enum: the prefix's value.
            at = repr_form.data();
            PyRef low(deserializeEnumValueRepr(a, at, repr_form.data() + repr_form.size()));
            PyRef own(valueIn(a, "LOW"));
            EXPECT_EQ(own.get(), low.get());
            EXPECT_EQ("Expected an EnumValue object\n", messageOf<InputException>([&] {
                          std::vector<std::byte> out;
                          serializeEnumValue(Py_None, out);
                      }));
        }

    }
}
