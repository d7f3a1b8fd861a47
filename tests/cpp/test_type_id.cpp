/*
 * Checks how Python values and type objects map to TypeId codes through getTypeId and
 * getTypeIdOpt. It also covers how getTypeObject maps codes back to type objects, which codes
 * isSimpleTypeId treats as simple, the language constants, and the checked integer extraction in
 * extractInt64 and extractUInt64. The fixture defines a few Python classes that the refusal cases
 * need. Each case evaluates a Python expression with pyEval, whose namespace offers datetime,
 * date, time, timezone, timedelta, Decimal and enum. getTypeId refuses unsupported values with an
 * InputException naming the type, and getTypeIdOpt returns an empty result for them.
 */
#include <Python.h>

#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/PyEval.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vln::python
{
    namespace
    {
        using test::messageOf;
        using test::pyEval;
        using test::pyExec;
        using test::PyRef;

        class TypeIdTest : public test::PythonTest
        {
        protected:
            TypeIdTest()
            {
                // These definitions give the refusal cases an IntEnum subclass, a datetime
                // subclass and a class with its own metaclass, next to a plain function and class
                // that are accepted.
                pyExec("def plain_function(): pass\n"
                       "class PlainClass: pass\n"
                       "class Color(enum.IntEnum):\n"
                       "    RED = 1\n"
                       "class MyDateTime(datetime.datetime): pass\n"
                       "class Meta(type): pass\n"
                       "class WithMeta(metaclass=Meta): pass\n");
            }
        };

        TEST_F(TypeIdTest, ValuesGetTheirCodes)
        {
            struct Case
            {
                const char *expression;
                TypeId expected;
            };
            // Both functions must agree on every supported value. An integer far beyond 64 bits is
            // still INTEGER, a datetime splits by whether it has tzinfo, and every callable class
            // or type, builtin ones included, maps to FUNCTION.
            const Case cases[] = {
                {"None", TypeId::NONE},
                {"1", TypeId::INTEGER},
                {"-(2**70)", TypeId::INTEGER},
                {"True", TypeId::BOOLEAN},
                {"False", TypeId::BOOLEAN},
                {"1.5", TypeId::FLOAT},
                {"'text'", TypeId::STRING},
                {"[1]", TypeId::LIST},
                {"{1: 2}", TypeId::DICT},
                {"{1}", TypeId::SET},
                {"(1,)", TypeId::TUPLE},
                {"b'x'", TypeId::BYTES},
                {"datetime.datetime(2024, 1, 2, 3, 4, 5)", TypeId::DATETIME},
                {"datetime.datetime(2024, 1, 2, tzinfo=timezone.utc)", TypeId::DATETIME_TZ},
                {"date(2024, 2, 29)", TypeId::DATE},
                {"time(10, 20)", TypeId::TIME},
                {"time(10, 20, tzinfo=timezone(timedelta(hours=-5)))", TypeId::TIME_TZ},
                {"Decimal('1.25')", TypeId::DECIMAL},
                {"plain_function", TypeId::FUNCTION},
                {"PlainClass", TypeId::FUNCTION},
                {"int", TypeId::FUNCTION},
                {"datetime.datetime", TypeId::FUNCTION},
            };
            for (const auto &c : cases) {
                PyRef value(pyEval(c.expression));
                ASSERT_TRUE(value) << c.expression;
                EXPECT_EQ(c.expected, getTypeId(value.get())) << c.expression;
                EXPECT_EQ(c.expected, getTypeIdOpt(value.get())) << c.expression;
            }
        }

        TEST_F(TypeIdTest, UnsupportedValuesAreRefusedWithTheirTypeName)
        {
            struct Case
            {
                const char *expression;
                const char *type_name;
            };
            // Subclasses of registered and datetime classes are refused, as are
            // classes whose metaclass is not exactly `type`.
            const Case cases[] = {
                {"Color.RED", "Color"},
                {"MyDateTime(2024, 1, 1)", "MyDateTime"},
                {"bytearray(b'x')", "bytearray"},
                {"object()", "object"},
                {"WithMeta", "Meta"},
                {"len", "builtin_function_or_method"},
            };
            for (const auto &c : cases) {
                PyRef value(pyEval(c.expression));
                ASSERT_TRUE(value) << c.expression;
                // The message names the value's type, except for WithMeta, where it names the
                // metaclass Meta.
                EXPECT_EQ(std::string("Type unsupported by vorlen: ") + c.type_name + "\n",
                          messageOf<InputException>([&] { getTypeId(value.get()); }))
                    << c.expression;
                EXPECT_FALSE(getTypeIdOpt(value.get())) << c.expression;
            }
            // A null object is not refused: it gives UNKNOWN.
            EXPECT_EQ(TypeId::UNKNOWN, getTypeId(static_cast<PyObject *>(nullptr)));
        }

        TEST_F(TypeIdTest, TypeObjectFormGivesTheCodeOfInstances)
        {
            PyRef datetime_type(pyEval("datetime.datetime"));
            PyRef int_type(pyEval("int"));
            PyRef date_type(pyEval("date"));
            auto as_type = [](const PyRef &ref) { return reinterpret_cast<PyTypeObject *>(ref.get()); };
            // The type-object overload gives the code its instances would get.
            EXPECT_EQ(TypeId::INTEGER, getTypeId(as_type(int_type)));
            EXPECT_EQ(TypeId::DATE, getTypeId(as_type(date_type)));
            // datetime's codes depend on the value, so its type object has none.
            EXPECT_EQ("Type unsupported by vorlen: datetime.datetime\n",
                      messageOf<InputException>([&] { getTypeId(as_type(datetime_type)); }));
            // A null type object gives an empty optional instead of throwing.
            EXPECT_FALSE(getTypeIdOpt(static_cast<PyTypeObject *>(nullptr)));
        }

        TEST_F(TypeIdTest, MemoTypesAndInstances)
        {
            PyRef memo_type(reinterpret_cast<PyObject *>(test::newMemoType({.name = "Point"})));
            PyRef instance(PyObject_CallNoArgs(memo_type.get()));
            ASSERT_TRUE(instance);
            PyRef base_instance(test::newMemo());
            // A memo type is MEMO_TYPE as a value, but passed as a PyTypeObject it gives its
            // instances' code, MEMO_OBJECT.
            EXPECT_EQ(TypeId::MEMO_TYPE, getTypeId(memo_type.get()));
            EXPECT_EQ(TypeId::MEMO_OBJECT, getTypeId(instance.get()));
            EXPECT_EQ(TypeId::MEMO_OBJECT, getTypeId(base_instance.get()));
            EXPECT_EQ(TypeId::MEMO_OBJECT, getTypeId(reinterpret_cast<PyTypeObject *>(memo_type.get())));
            // The memo types made above are cleared so that the next tests start without them.
            test::clearMemoTypes();
        }

        TEST_F(TypeIdTest, TypeObjectsByCode)
        {
            struct Case
            {
                TypeId code;
                const char *expected; // expression of the expected object
            };
            // Codes with no single type object give None: the datetime and time-with-zone codes,
            // MEMO_TYPE, OBJECT_ITERATOR and UNKNOWN. FUNCTION gives `type`.
            const Case cases[] = {
                {TypeId::NONE, "type(None)"},       {TypeId::INTEGER, "int"},
                {TypeId::BOOLEAN, "bool"},          {TypeId::FUNCTION, "type"},
                {TypeId::DATE, "date"},             {TypeId::DECIMAL, "Decimal"},
                {TypeId::BYTES, "bytes"},           {TypeId::DATETIME, "None"},
                {TypeId::TIME_TZ, "None"},          {TypeId::MEMO_TYPE, "None"},
                {TypeId::OBJECT_ITERATOR, "None"},  {TypeId::UNKNOWN, "None"},
            };
            for (const auto &c : cases) {
                PyRef object(getTypeObject(c.code));
                PyRef expected(pyEval(c.expected));
                EXPECT_EQ(expected.get(), object.get()) << int(c.code);
            }
        }

        TEST_F(TypeIdTest, SimpleCodes)
        {
            for (int code = 0; code < 120; ++code) {
                // Of the codes 0 to 119, only 0–3, 7–11 and 17–19 count as simple.
                const bool expected = (code <= 3) || (code >= 7 && code <= 11) || code == 17 || code == 18 || code == 19;
                EXPECT_EQ(expected, isSimpleTypeId(TypeId(code))) << code;
            }
            EXPECT_FALSE(isSimpleTypeId(TypeId::UNKNOWN));
        }

        TEST_F(TypeIdTest, LanguageConstants)
        {
            // Codes 0, 1 and 2 give None, False and True, and any other code is refused, as 3 is
            // below.
            PyRef none(getLangConstant(0));
            PyRef no(getLangConstant(1));
            PyRef yes(getLangConstant(2));
            EXPECT_EQ(Py_None, none.get());
            EXPECT_EQ(Py_False, no.get());
            EXPECT_EQ(Py_True, yes.get());
            EXPECT_EQ("Invalid value code: 3\n", messageOf<InputException>([] { getLangConstant(3); }));
            // isNull accepts both a null pointer and None, but not False.
            EXPECT_TRUE(isNull(nullptr));
            EXPECT_TRUE(isNull(Py_None));
            EXPECT_FALSE(isNull(Py_False));
        }

        TEST_F(TypeIdTest, ExtractInt64)
        {
            struct Case
            {
                const char *expression;
                std::int64_t expected;
            };
            // True is accepted as 1, and both ends of the signed 64-bit range convert exactly.
            const Case good[] = {
                {"0", 0}, {"True", 1}, {"-1", -1}, {"2**63 - 1", INT64_MAX}, {"-(2**63)", INT64_MIN},
            };
            for (const auto &c : good) {
                PyRef value(pyEval(c.expression));
                EXPECT_EQ(c.expected, extractInt64(value.get())) << c.expression;
            }
            PyRef text(pyEval("'a'"));
            // A non-integer is refused with its type name.
            EXPECT_EQ("Expected an integer object, got str\n",
                      messageOf<InputException>([&] { extractInt64(text.get()); }));
            // Out of range fails at once: no all-ones value for a caller to store and
            // no Python error left behind.
            for (const char *expression : {"2**63", "-(2**63) - 1"}) {
                PyRef value(pyEval(expression));
                std::string message = messageOf<InputException>([&] { extractInt64(value.get()); });
                EXPECT_NE(std::string::npos, message.find("convert")) << expression << ": " << message;
                EXPECT_FALSE(PyErr_Occurred()) << expression;
            }
        }

        TEST_F(TypeIdTest, ExtractUInt64)
        {
            PyRef max(pyEval("2**64 - 1"));
            EXPECT_EQ(UINT64_MAX, extractUInt64(max.get()));
            PyRef date(pyEval("date(2024, 2, 29)"));
            // A date packs as year << 9 | month << 5 | day. For 2024-02-29 that is 1036288 | 64 |
            // 29 = 1036381, and the overload that is given the code agrees.
            EXPECT_EQ((std::uint64_t(2024) << 9) | (2u << 5) | 29u, extractUInt64(date.get()));
            EXPECT_EQ((std::uint64_t(2024) << 9) | (2u << 5) | 29u, extractUInt64(TypeId::DATE, date.get()));
            // A negative value and one past the unsigned range both fail with a message and leave
            // no pending Python error.
            for (const char *expression : {"-1", "2**64"}) {
                PyRef value(pyEval(expression));
                std::string message = messageOf<InputException>([&] { extractUInt64(value.get()); });
                EXPECT_FALSE(message.empty()) << expression;
                EXPECT_FALSE(PyErr_Occurred()) << expression;
            }
            struct Refused
            {
                const char *expression;
                const char *type_name;
            };
            // Unlike extractInt64, the unsigned form refuses bool, as well as float, str and
            // bytearray.
            for (const Refused &c : {Refused{"'a'", "str"}, Refused{"True", "bool"}, Refused{"1.5", "float"},
                                     Refused{"bytearray()", "bytearray"}}) {
                PyRef value(pyEval(c.expression));
                EXPECT_EQ(std::string("Unable to convert object of type ") + c.type_name + " to UInt64\n",
                          messageOf<InputException>([&] { extractUInt64(value.get()); }))
                    << c.expression;
            }
        }

    }
}
