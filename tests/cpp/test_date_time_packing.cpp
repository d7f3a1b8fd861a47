/*
 * Checks the fixed-width 64-bit encodings of Python date, datetime, time and Decimal values. Each
 * case starts from a Python expression. getTypeId picks the matching pack and unpack pair, and the
 * value is packed, compared with extractUInt64 and, where pinned, with an exact word. It is then
 * unpacked and checked for equality and exact type. Further tests cover the offsets of aware
 * values, the messages of refused inputs, words the Python constructors reject, the digit-tuple
 * helper and raw setBits/getBits field access. The fixture defines tzinfo helpers in the
 * interpreter before each test, and the expressions below rely on them.
 */
#include <Python.h>

#include "core/python/DateTimePacking.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/PyEval.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace vln::python
{
    namespace
    {
        using test::messageOf;
        using test::pyEquals;
        using test::pyEval;
        using test::pyExec;
        using test::PyRef;
        using test::pyRepr;

        using Packer = std::uint64_t (*)(PyObject *);
        using Unpacker = PyObject *(*)(std::uint64_t);

        // One type's packer and unpacker, so a round trip is written once and works for every type
        // id.
        struct Codec
        {
            Packer pack;
            Unpacker unpack;
        };

        // Any type id other than the five date and time kinds falls through to the decimal pair,
        // so a value of another type reaches the decimal packer rather than failing here.
        Codec codecOf(TypeId type_id)
        {
            switch (type_id) {
                case TypeId::DATE:
                    return {pyDateToUint64, uint64ToPyDate};
                case TypeId::DATETIME:
                    return {pyDateTimeToUint64, uint64ToPyDateTime};
                case TypeId::DATETIME_TZ:
                    return {pyDateTimeWithTzToUint64, uint64ToPyDateTimeWithTz};
                case TypeId::TIME:
                    return {pyTimeToUint64, uint64ToPyTime};
                case TypeId::TIME_TZ:
                    return {pyTimeWithTzToUint64, uint64ToPyTimeWithTz};
                default:
                    return {pyDecimalToUint64, uint64ToPyDecimal};
            }
        }

        std::uint64_t decimalWord(std::uint64_t coefficient, std::uint64_t scale, std::uint64_t sign)
        {
            // The coefficient takes bits 0..56, the scale the six bits 57..62 and the sign bit 63;
            // Decimal('1.25') gives 125 | (2 << 57). A coefficient of 2^57 or more would spill
            // into the scale.
            return coefficient | (scale << 57) | (sign << 63);
        }

        class DateTimePackingTest : public test::PythonTest
        {
        protected:
            DateTimePackingTest()
            {
                // Defines three tzinfo classes: one whose utcoffset gives None, one whose
                // utcoffset raises, and one two days off. It also defines tz(hours, minutes),
                // which builds a fixed-offset timezone; these drive the refusal and offset cases
                // below.
                pyExec("class NoneOffset(datetime.tzinfo):\n"
                       "    def utcoffset(self, dt): return None\n"
                       "class FailingOffset(datetime.tzinfo):\n"
                       "    def utcoffset(self, dt): raise ValueError('boom')\n"
                       "class TwoDays(datetime.tzinfo):\n"
                       "    def utcoffset(self, dt): return timedelta(days=2)\n"
                       "def tz(hours, minutes=0):\n"
                       "    return timezone(timedelta(hours=hours, minutes=minutes))\n");
            }
        };

        TEST_F(DateTimePackingTest, PackedWordsAndRoundTrips)
        {
            struct Case
            {
                const char *value;
                // The exact word, when the case pins the layout.
                std::optional<std::uint64_t> word;
                // What the word reads back as (the value itself when null).
                const char *read_back = nullptr;
            };
            const std::uint64_t y2024 = 2024;
            // Pinned words fix the layout. A date is year << 9 | month << 5 | day, so date(2024,
            // 2, 29) packs to 1036288 + 64 + 29 = 1036381. An aware datetime keeps only
            // milliseconds, at bit 8, plus an offset sign at bit 7 with the offset hours below it;
            // that is why 123456 microseconds read back as 123000. An aware time puts the offset
            // sign at bit 42 and its hours from bit 43.
            const Case cases[] = {
                {"date(2024, 2, 29)", (y2024 << 9) | (2u << 5) | 29u},
                {"date(1, 1, 1)", (1u << 9) | (1u << 5) | 1u},
                {"date(9999, 12, 31)", std::nullopt},
                {"datetime.datetime(2024, 2, 29, 23, 59, 58, 999999)",
                 (y2024 << 46) | (2ull << 42) | (29ull << 37) | (23ull << 32) | (59ull << 26) | (58ull << 20) | 999999ull},
                {"datetime.datetime(2024, 1, 1, 12, 0, 0, 123456, tzinfo=timezone.utc)",
                 (y2024 << 44) | (1ull << 40) | (1ull << 35) | (12ull << 30) | (123ull << 8),
                 "datetime.datetime(2024, 1, 1, 12, 0, 0, 123000, tzinfo=timezone.utc)"},
                // -05:00 is days -1 and 19 hours, as Python normalises it.
                {"datetime.datetime(2024, 1, 1, 12, tzinfo=tz(-5))",
                 (y2024 << 44) | (1ull << 40) | (1ull << 35) | (12ull << 30) | (1ull << 7) | 19ull},
                {"datetime.datetime(2024, 1, 1, 12, tzinfo=tz(14))", std::nullopt},
                {"time(23, 59, 59, 999999)", (23ull << 32) | (59ull << 26) | (59ull << 20) | 999999ull},
                {"time(10, 20, 30, 123, tzinfo=tz(-5))",
                 (10ull << 32) | (20ull << 26) | (30ull << 20) | 123ull | (1ull << 42) | (19ull << 43)},
                {"time(0, 0, tzinfo=timezone.utc)", 0},
                {"time(1, 2, 3, tzinfo=tz(12))", (1ull << 32) | (2ull << 26) | (3ull << 20) | (12ull << 43)},
                {"Decimal('1.25')", decimalWord(125, 2, 0)},
                {"Decimal('-0.001')", decimalWord(1, 3, 1)},
                {"Decimal('0')", 0},
                {"Decimal('12345678901234567')", decimalWord(12345678901234567ull, 0, 0)},
                // 20 digits at exponent -20: the last three are dropped, not rounded.
                {"Decimal('0.12345678901234567899')", decimalWord(12345678901234567ull, 17, 0),
                 "Decimal('0.12345678901234567')"},
                {"Decimal('1E-63')", decimalWord(1, 63, 0)},
                // Positive exponents are multiplied out.
                {"Decimal('1.5E+3')", decimalWord(1500, 0, 0)},
                {"Decimal('-7E+16')", decimalWord(70000000000000000ull, 0, 1)},
            };
            for (const auto &c : cases) {
                PyRef value(pyEval(c.value));
                ASSERT_TRUE(value) << c.value;
                const TypeId type_id = getTypeId(value.get());
                const Codec codec = codecOf(type_id);
                std::uint64_t word = 0;
                // A throw from the packer or from extractUInt64 is recorded as a failure and the
                // case is skipped, so one bad case does not end the loop.
                try {
                    word = codec.pack(value.get());
                    // The generic extractUInt64 must give the same word as the type's own packer.
                    EXPECT_EQ(word, extractUInt64(value.get())) << c.value;
                } catch (const std::exception &e) {
                    ADD_FAILURE() << c.value << ": " << e.what();
                    continue;
                }
                if (c.word) {
                    EXPECT_EQ(*c.word, word) << c.value;
                }
                PyRef back(codec.unpack(word));
                ASSERT_TRUE(back) << c.value;
                // The read-back is the value itself unless the case names a lossy result, such as
                // dropped microseconds or decimal digits.
                PyRef expected(c.read_back ? pyEval(c.read_back) : PyRef(value).release());
                EXPECT_TRUE(pyEquals(expected.get(), back.get()))
                    << c.value << " read back as " << pyRepr(back.get());
                // The exact Python type must match as well as the value.
                EXPECT_EQ(Py_TYPE(expected.get()), Py_TYPE(back.get())) << c.value;
            }
        }

        TEST_F(DateTimePackingTest, AwareValuesKeepTheirOffset)
        {
            // Equality of aware values compares instants; the offset itself must
            // come back too.
            for (const char *expression : {"datetime.datetime(2024, 6, 1, 8, tzinfo=tz(-5))",
                                           "time(10, 20, 30, 123, tzinfo=tz(-5))", "time(1, tzinfo=tz(3))"}) {
                PyRef value(pyEval(expression));
                const Codec codec = codecOf(getTypeId(value.get()));
                PyRef back(codec.unpack(codec.pack(value.get())));
                ASSERT_TRUE(back) << expression;
                // The utcoffset timedeltas are compared, so tz(-5) must come back as -5 hours
                // rather than as another zone naming the same instant.
                PyRef offset(PyObject_CallMethod(value.get(), "utcoffset", nullptr));
                PyRef back_offset(PyObject_CallMethod(back.get(), "utcoffset", nullptr));
                EXPECT_TRUE(pyEquals(offset.get(), back_offset.get())) << expression << " -> " << pyRepr(back.get());
            }
        }

        TEST_F(DateTimePackingTest, RefusedValues)
        {
            struct Case
            {
                const char *value;
                const char *message;
            };
            // Each case must raise InputException with this message plus a newline. The Decimal
            // cases cover a scale past 63, more than 17 integer digits and the non-finite values;
            // the last two cases show that half-hour offsets are refused.
            const Case cases[] = {
                {"Decimal('1E-64')", "Decimal out of range."},
                {"Decimal('123456789012345678.99')", "Decimal out of range."},
                {"Decimal('123456789012345678')", "Decimal out of range."},
                {"Decimal('1E+17')", "Decimal out of range."},
                {"Decimal('NaN')", "Decimal out of range."},
                {"Decimal('-Infinity')", "Decimal out of range."},
                {"Decimal('sNaN')", "Decimal out of range."},
                {"datetime.datetime(2024, 1, 1, tzinfo=NoneOffset())", "utcoffset must return a timedelta object."},
                {"time(1, tzinfo=NoneOffset())", "utcoffset must return a timedelta object."},
                {"datetime.datetime(2024, 1, 1, tzinfo=FailingOffset())", "Failed to call utcoffset method."},
                {"datetime.datetime(2024, 1, 1, tzinfo=tz(5, 30))", "Time zone offsets must be whole hours"},
                {"time(1, tzinfo=tz(-3, -30))", "Time zone offsets must be whole hours"},
            };
            for (const auto &c : cases) {
                PyRef value(pyEval(c.value));
                ASSERT_TRUE(value) << c.value;
                const Codec codec = codecOf(getTypeId(value.get()));
                EXPECT_EQ(std::string(c.message) + "\n", messageOf<InputException>([&] { codec.pack(value.get()); }))
                    << c.value;
                // A refusal must not leave a Python error set, even when the tzinfo's own
                // utcoffset raised. The clear that follows only stops a failing case from leaking
                // into the next.
                EXPECT_FALSE(PyErr_Occurred()) << c.value;
                PyErr_Clear();
            }
            // A two-day offset and a datetime without tzinfo are only checked to throw
            // std::runtime_error, while a time without tzinfo must give an InputException with its
            // own message.
            PyRef two_days(pyEval("datetime.datetime(2024, 1, 1, tzinfo=TwoDays())"));
            EXPECT_THROW(pyDateTimeWithTzToUint64(two_days.get()), std::runtime_error);
            PyRef naive(pyEval("datetime.datetime(2024, 1, 1)"));
            EXPECT_THROW(pyDateTimeWithTzToUint64(naive.get()), std::runtime_error);
            PyRef naive_time(pyEval("time(1)"));
            EXPECT_EQ("Datetime with timezone must have tzinfo\n",
                      messageOf<InputException>([&] { pyTimeWithTzToUint64(naive_time.get()); }));
        }

        TEST_F(DateTimePackingTest, DamagedWordsFailWithTheConstructorsError)
        {
            // Day 0 and month 0 are not dates: the constructor's ValueError is left set.
            for (Unpacker unpack : {uint64ToPyDate, uint64ToPyDateTime, uint64ToPyDateTimeWithTz}) {
                // Zero decodes to day 0 and month 0 for all three date kinds.
                PyRef back(unpack(0));
                EXPECT_FALSE(back);
                EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
                PyErr_Clear();
            }
            // Hour 31 is not a time.
            PyRef bad_time(uint64ToPyTime(31ull << 32));
            EXPECT_FALSE(bad_time);
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
            PyErr_Clear();
            // An offset of 100 hours is not a timezone.
            PyRef bad_zone(uint64ToPyTimeWithTz(100ull << 43));
            EXPECT_FALSE(bad_zone);
            EXPECT_TRUE(PyErr_Occurred());
            PyErr_Clear();
        }

        TEST_F(DateTimePackingTest, DigitTuples)
        {
            // decimal_tuple_to_uint64 reads at most the given count of leading digits as a base-10
            // number. With 2 it stops at 12; with 17 all four digits give 1234.
            PyRef digits(pyEval("(1, 2, 3, 4)"));
            EXPECT_EQ(12u, decimal_tuple_to_uint64(digits.get(), 2));
            EXPECT_EQ(1234u, decimal_tuple_to_uint64(digits.get(), 17));
            PyRef list(pyEval("[1, 2]"));
            EXPECT_EQ("Invalid type of object. Tuple expected\n",
                      messageOf<InputException>([&] { decimal_tuple_to_uint64(list.get(), 17); }));
        }

        TEST(Bits, SetAndGetLeaveOtherFieldsAlone)
        {
            // setBits(word, offset, width, value) replaces only the width bits from offset;
            // clearing bits 8..11 of an all-ones word leaves ~0xF00.
            std::uint64_t word = ~std::uint64_t(0);
            setBits(word, 8, 4, 0);
            EXPECT_EQ(~std::uint64_t(0xF00), word);
            setBits(word, 8, 4, 0x1F); // only the low 4 bits go in
            EXPECT_EQ(~std::uint64_t(0), word);
            word = 0;
            // These are the decimal sign and scale fields at the top of the word; writing both
            // must leave the 57-bit coefficient below at zero.
            setBits(word, 63, 1, 1);
            setBits(word, 57, 6, 63);
            EXPECT_EQ(63u, getBits(word, 57, 6));
            EXPECT_EQ(1u, getBits(word, 63, 1));
            EXPECT_EQ(0u, getBits(word, 0, 57));
        }

    }
}
