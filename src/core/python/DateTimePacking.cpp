/*
 * Converts Python date, datetime, time and Decimal values into 64-bit words and back, through the
 * datetime C API and the decimal module. Each packer writes fixed bit fields with setBits, and its
 * matching unpacker reads the same fields with getBits, so a field's position and width must be
 * changed in both places together. Time zone values pass through get_utc_offset, which keeps only
 * whole-hour offsets, and their zone is rebuilt with makeTimeZone. Decimals go through as_tuple
 * into a 57-bit coefficient, a 6-bit scale and a sign bit. Packing reports errors as C++
 * exceptions, while unpacking returns null with a Python error set.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>

#include "core/python/DateTimePacking.hpp"

#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <string>
#include <stdexcept>

namespace vln::python
{

    namespace
    {
        // The capsule is looked up once; the pointer stays valid for the life of
        // the interpreter (the datetime module is never unloaded).
        const PyDateTime_CAPI *capi()
        {
            // PyDateTime_IMPORT fills PyDateTimeAPI from the datetime capsule; a failed import
            // leaves it null, and its Python error is cleared so that only the C++ exception
            // carries the failure.
            if (!PyDateTimeAPI) {
                PyDateTime_IMPORT;
                if (!PyDateTimeAPI) {
                    PyErr_Clear();
                    THROWF(InternalException) << "Unable to import the datetime C API";
                }
            }
            return PyDateTimeAPI;
        }

        struct Offset
        {
            int days;
            int hours;
        };

        // The offset of a value whose tzinfo is known to be set (not None).
        Offset checkedOffset(PyObject *tzinfo, PyObject *argument)
        {
            auto [days, hours] = get_utc_offset(tzinfo, argument);
            // utcoffset returns a timedelta normalised so that its seconds lie in 0..86399, which
            // gives an offset within one day in either direction days of -1 (negative) or 0; any
            // other days value cannot be packed.
            if (days != -1 && days != 0) {
                throw std::runtime_error("Invalid timezone days: should be -1 or 0");
            }
            return {days, hours};
        }

        // A timezone of whole hours, days being -1 or 0, as it was stored.
        PyObject *makeTimeZone(bool negative, int hours)
        {
            const PyDateTime_CAPI *api = capi();
            // Rebuilds the offset from the stored sign and hours with normalisation on: sign set
            // and hours 19 give -1 day + 19 h, which is UTC-05:00. The timezone holds its own
            // reference to the delta, so this one is dropped.
            PyObject *delta = api->Delta_FromDelta(negative ? -1 : 0, hours * 3600, 0, 1, api->DeltaType);
            if (!delta) {
                return nullptr;
            }
            PyObject *zone = api->TimeZone_FromTimeZone(delta, nullptr);
            Py_DECREF(delta);
            return zone;
        }

        PyObject *tzInfoOf(PyObject *value)
        {
            // Datetime and time keep tzinfo in different struct layouts, so the macro must match
            // the value's type.
            if (PyDateTime_Check(value)) {
                return PyDateTime_DATE_GET_TZINFO(value);
            }
            return PyDateTime_TIME_GET_TZINFO(value);
        }

        [[noreturn]] void outOfRange()
        {
            THROWF(InputException) << "Decimal out of range.";
            __builtin_unreachable();
        }
    }

    PyTypeObject *dateTimeType() { return capi()->DateTimeType; }
    PyTypeObject *dateType() { return capi()->DateType; }
    PyTypeObject *timeType() { return capi()->TimeType; }
    PyTypeObject *deltaType() { return capi()->DeltaType; }

    bool hasTzInfo(PyObject *value)
    {
        return _PyDateTime_HAS_TZINFO(value);
    }

    PyObject *getDecimalType()
    {
        // Imported once, on the first call. A failed import yields null, and that null is kept for
        // every later call because the lambda is not run again.
        static PyObject *decimal_type = [] {
            PyObject *module = PyImport_ImportModule("decimal");
            if (!module) {
                PyErr_Clear();
                return static_cast<PyObject *>(nullptr);
            }
            PyObject *type = PyObject_GetAttrString(module, "Decimal");
            Py_DECREF(module);
            if (!type) {
                PyErr_Clear();
            }
            // Kept for the life of the process.
            return type;
        }();
        return decimal_type;
    }

    std::pair<int, int> get_utc_offset(PyObject *tzinfo, PyObject *value)
    {
        // A pending Python error is printed, which also clears it, before the C++ exception is
        // thrown.
        if (!tzinfo || !PyObject_HasAttrString(tzinfo, "utcoffset")) {
            if (PyErr_Occurred()) {
                PyErr_Print();
            }
            throw std::runtime_error("tzinfo must have a utcoffset method.");
        }
        PyObject *offset = PyObject_CallMethod(tzinfo, "utcoffset", "O", value);
        if (!offset) {
            PyErr_Clear();
            THROWF(InputException) << "Failed to call utcoffset method.";
        }
        if (!PyDelta_Check(offset)) {
            Py_DECREF(offset);
            THROWF(InputException) << "utcoffset must return a timedelta object.";
        }
        // For example, UTC-05:00 arrives as days -1 and seconds 68400 and leaves as {-1, 19},
        // while UTC+03:00 leaves as {0, 3}.
        const int days = PyDateTime_DELTA_GET_DAYS(offset);
        const int seconds = PyDateTime_DELTA_GET_SECONDS(offset);
        const int microseconds = PyDateTime_DELTA_GET_MICROSECONDS(offset);
        Py_DECREF(offset);
        // The word keeps whole hours only: +05:30 would read back as +05:00, another
        // instant, so such an offset is refused rather than silently moved.
        if (seconds % 3600 != 0 || microseconds != 0) {
            THROWF(InputException) << "Time zone offsets must be whole hours";
        }
        return {days, seconds / 3600};
    }

    std::uint64_t decimal_tuple_to_uint64(PyObject *digits, int max_count)
    {
        if (!digits || !PyTuple_Check(digits)) {
            THROWF(InputException) << "Invalid type of object. Tuple expected";
        }
        std::uint64_t result = 0;
        // Only the first max_count digits are read. The callers below pass 17, which keeps the
        // result under 10^17 and so within the 57-bit coefficient field (2^57 is about 1.44e17).
        const Py_ssize_t count = std::min<Py_ssize_t>(PyTuple_GET_SIZE(digits), max_count);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *item = PyTuple_GET_ITEM(digits, i);
            // Non-int items and failed conversions become -1 and fail the range check; PyErr_Clear
            // drops any error PyLong_AsLong left behind. For example, (4, 0, 7) gives 407.
            const long digit = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
            if (digit < 0 || digit > 9) {
                PyErr_Clear();
                THROWF(InputException) << "Invalid type of object. Tuple expected";
            }
            result = result * 10 + std::uint64_t(digit);
        }
        return result;
    }

    std::uint64_t pyDateToUint64(PyObject *date)
    {
        std::uint64_t word = 0;
        // Date word: day in bits 0-4, month in bits 5-8, year in bits 9-24.
        setBits(word, 0, 5, PyDateTime_GET_DAY(date));
        setBits(word, 5, 4, PyDateTime_GET_MONTH(date));
        setBits(word, 9, 16, PyDateTime_GET_YEAR(date));
        return word;
    }

    std::uint64_t pyDateTimeToUint64(PyObject *datetime)
    {
        std::uint64_t word = 0;
        // Microseconds need 20 bits (999999 < 2^20); the date fields sit above the time fields,
        // with the year ending at bit 61.
        setBits(word, 0, 20, PyDateTime_DATE_GET_MICROSECOND(datetime));
        setBits(word, 20, 6, PyDateTime_DATE_GET_SECOND(datetime));
        setBits(word, 26, 6, PyDateTime_DATE_GET_MINUTE(datetime));
        setBits(word, 32, 5, PyDateTime_DATE_GET_HOUR(datetime));
        setBits(word, 37, 5, PyDateTime_GET_DAY(datetime));
        setBits(word, 42, 4, PyDateTime_GET_MONTH(datetime));
        setBits(word, 46, 16, PyDateTime_GET_YEAR(datetime));
        return word;
    }

    std::uint64_t pyDateTimeWithTzToUint64(PyObject *datetime)
    {
        // Loads the C API first, because PyDateTime_Check in tzInfoOf reads PyDateTimeAPI.
        capi();
        if (!hasTzInfo(datetime) || tzInfoOf(datetime) == Py_None) {
            throw std::runtime_error("Datetime with timezone must have tzinfo");
        }
        const Offset offset = checkedOffset(tzInfoOf(datetime), datetime);
        std::uint64_t word = 0;
        // The sign goes in bit 7 and hours 0-23 in bits 0-6. Only milliseconds are kept, in 10
        // bits, so 123456 microseconds are stored as 123 and read back as 123000.
        setBits(word, 0, 7, std::uint64_t(offset.hours));
        setBits(word, 7, 1, offset.days == -1 ? 1 : 0);
        setBits(word, 8, 10, PyDateTime_DATE_GET_MICROSECOND(datetime) / 1000);
        setBits(word, 18, 6, PyDateTime_DATE_GET_SECOND(datetime));
        setBits(word, 24, 6, PyDateTime_DATE_GET_MINUTE(datetime));
        setBits(word, 30, 5, PyDateTime_DATE_GET_HOUR(datetime));
        setBits(word, 35, 5, PyDateTime_GET_DAY(datetime));
        setBits(word, 40, 4, PyDateTime_GET_MONTH(datetime));
        setBits(word, 44, 16, PyDateTime_GET_YEAR(datetime));
        return word;
    }

    std::uint64_t pyTimeToUint64(PyObject *time)
    {
        std::uint64_t word = 0;
        setBits(word, 0, 20, PyDateTime_TIME_GET_MICROSECOND(time));
        setBits(word, 20, 6, PyDateTime_TIME_GET_SECOND(time));
        setBits(word, 26, 6, PyDateTime_TIME_GET_MINUTE(time));
        setBits(word, 32, 5, PyDateTime_TIME_GET_HOUR(time));
        return word;
    }

    std::uint64_t pyTimeWithTzToUint64(PyObject *time)
    {
        capi();
        if (!hasTzInfo(time) || tzInfoOf(time) == Py_None) {
            THROWF(InputException) << "Datetime with timezone must have tzinfo";
        }
        // A time has no date to resolve its offset with: its tzinfo is asked with
        // None, which is what time.utcoffset() does and what every tzinfo accepts.
        const Offset offset = checkedOffset(tzInfoOf(time), Py_None);
        std::uint64_t word = pyTimeToUint64(time);
        // The offset fields sit above the plain time layout, which ends at bit 36: the sign goes
        // in bit 42 and the hours in bits 43-49.
        setBits(word, 42, 1, offset.days == -1 ? 1 : 0);
        setBits(word, 43, 7, std::uint64_t(offset.hours));
        return word;
    }

    std::uint64_t pyDecimalToUint64(PyObject *decimal)
    {
        // as_tuple gives (sign, digits, exponent); the sign is 1 for a negative value and becomes
        // bit 63.
        PyObject *tuple = PyObject_CallMethod(decimal, "as_tuple", nullptr);
        if (!tuple) {
            PyErr_Clear();
            THROWF(InputException) << "as_tuple failed";
        }
        if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) < 3) {
            Py_DECREF(tuple);
            THROWF(InputException) << "as_tuple failed";
        }
        PyObject *exponent_object = PyTuple_GET_ITEM(tuple, 2);
        // NaN and the infinities carry a text in place of the exponent.
        if (!PyLong_Check(exponent_object)) {
            Py_DECREF(tuple);
            outOfRange();
        }
        const long long exponent = PyLong_AsLongLong(exponent_object);
        // -1 is also a valid exponent, so only a pending error marks a failed conversion, such as
        // an exponent too large for long long.
        if (exponent == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_DECREF(tuple);
            outOfRange();
        }
        const int truth = PyObject_IsTrue(PyTuple_GET_ITEM(tuple, 0));
        PyObject *digits = PyTuple_GET_ITEM(tuple, 1);
        const Py_ssize_t count = PyTuple_Check(digits) ? PyTuple_GET_SIZE(digits) : 0;
        std::uint64_t coefficient = 0;
        long long scale = 0;
        // From here on every exit, normal or thrown, must release the tuple, since digits is
        // borrowed from it.
        try {
            if (truth < 0) {
                PyErr_Clear();
                THROWF(InputException) << "as_tuple failed";
            }
            if (exponent > 0) {
                // The word has no positive exponent: the coefficient is multiplied
                // out while it still fits the 17 digits the word keeps.
                if (count + exponent > 17) {
                    outOfRange();
                }
                coefficient = decimal_tuple_to_uint64(digits, 17);
                for (long long i = 0; i < exponent; ++i) {
                    coefficient *= 10;
                }
            } else {
                // The scale is the number of digits after the point and must fit the 6-bit field.
                scale = -exponent;
                if (scale > 63) {
                    outOfRange();
                }
                // Beyond 17 digits only the leading 17 are read, so the scale drops by the excess:
                // 20 digits at exponent -5 keep scale 2, and the three trailing digits are cut
                // off. When that scale would go negative, the value cannot be represented.
                if (count > 17) {
                    scale = scale + 17 - count;
                    if (scale < 0) {
                        outOfRange();
                    }
                }
                coefficient = decimal_tuple_to_uint64(digits, 17);
            }
        } catch (...) {
            Py_DECREF(tuple);
            throw;
        }
        Py_DECREF(tuple);
        std::uint64_t word = 0;
        // Word layout: coefficient in bits 0-56, scale in bits 57-62, sign in bit 63.
        setBits(word, 0, 57, coefficient);
        setBits(word, 57, 6, std::uint64_t(scale));
        setBits(word, 63, 1, truth ? 1 : 0);
        return word;
    }

    PyObject *uint64ToPyDate(std::uint64_t word)
    {
        const PyDateTime_CAPI *api = capi();
        return api->Date_FromDate(int(getBits(word, 9, 16)), int(getBits(word, 5, 4)), int(getBits(word, 0, 5)),
                                  api->DateType);
    }

    PyObject *uint64ToPyDateTime(std::uint64_t word)
    {
        const PyDateTime_CAPI *api = capi();
        // A naive datetime, with tzinfo None, read from the fields written by pyDateTimeToUint64.
        return api->DateTime_FromDateAndTime(int(getBits(word, 46, 16)), int(getBits(word, 42, 4)),
                                             int(getBits(word, 37, 5)), int(getBits(word, 32, 5)),
                                             int(getBits(word, 26, 6)), int(getBits(word, 20, 6)),
                                             int(getBits(word, 0, 20)), Py_None, api->DateTimeType);
    }

    PyObject *uint64ToPyDateTimeWithTz(std::uint64_t word)
    {
        const PyDateTime_CAPI *api = capi();
        PyObject *zone = makeTimeZone(getBits(word, 7, 1) != 0, int(getBits(word, 0, 7)));
        if (!zone) {
            return nullptr;
        }
        // Reads the fields written by pyDateTimeWithTzToUint64, scaling the stored milliseconds
        // back to microseconds.
        PyObject *result = api->DateTime_FromDateAndTime(
            int(getBits(word, 44, 16)), int(getBits(word, 40, 4)), int(getBits(word, 35, 5)),
            int(getBits(word, 30, 5)), int(getBits(word, 24, 6)), int(getBits(word, 18, 6)),
            int(getBits(word, 8, 10)) * 1000, zone, api->DateTimeType);
        Py_DECREF(zone);
        return result;
    }

    PyObject *uint64ToPyTime(std::uint64_t word)
    {
        const PyDateTime_CAPI *api = capi();
        return api->Time_FromTime(int(getBits(word, 32, 5)), int(getBits(word, 26, 6)), int(getBits(word, 20, 6)),
                                  int(getBits(word, 0, 20)), Py_None, api->TimeType);
    }

    PyObject *uint64ToPyTimeWithTz(std::uint64_t word)
    {
        const PyDateTime_CAPI *api = capi();
        PyObject *zone = makeTimeZone(getBits(word, 42, 1) != 0, int(getBits(word, 43, 7)));
        if (!zone) {
            return nullptr;
        }
        PyObject *result = api->Time_FromTime(int(getBits(word, 32, 5)), int(getBits(word, 26, 6)),
                                              int(getBits(word, 20, 6)), int(getBits(word, 0, 20)), zone,
                                              api->TimeType);
        Py_DECREF(zone);
        return result;
    }

    PyObject *uint64ToPyDecimal(std::uint64_t word)
    {
        PyObject *decimal_type = getDecimalType();
        if (!decimal_type) {
            PyErr_SetString(PyExc_RuntimeError, "The decimal module is not available");
            return nullptr;
        }
        // Built from (sign, digits, exponent): exact whatever the caller's
        // context (precision, rounding, traps), and a signed zero keeps its sign
        // and exponent. An all-zero word is the plain zero.
        const std::uint64_t coefficient = getBits(word, 0, 57);
        // The coefficient's decimal digits become the digit tuple, and a coefficient of 0 gives
        // the single digit 0.
        const std::string text = std::to_string(coefficient);
        PyObject *digits = PyTuple_New(Py_ssize_t(text.size()));
        if (!digits) {
            return nullptr;
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            PyObject *digit = PyLong_FromLong(text[i] - '0');
            if (!digit) {
                Py_DECREF(digits);
                return nullptr;
            }
            PyTuple_SET_ITEM(digits, Py_ssize_t(i), digit);
        }
        // The N format hands the digits reference over to the new tuple, so digits must not be
        // released afterwards; the exponent is the negated scale.
        PyObject *parts = Py_BuildValue("(iNL)", int(getBits(word, 63, 1)), digits,
                                        -static_cast<long long>(getBits(word, 57, 6)));
        if (!parts) {
            return nullptr;
        }
        PyObject *result = PyObject_CallOneArg(decimal_type, parts);
        Py_DECREF(parts);
        return result;
    }

}
