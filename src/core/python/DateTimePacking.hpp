// Dates, times, datetimes and decimals as one unsigned 64-bit word each: the
// stored value of a member, an index key or a hash input. The packings are part
// of the data file format.
//
// Word layouts, as (field, first bit, width), bit 0 the least significant; bits
// not listed are zero:
//   date                 day 0/5, month 5/4, year 9/16
//   naive datetime       microsecond 0/20, second 20/6, minute 26/6, hour 32/5,
//                        day 37/5, month 42/4, year 46/16
//   aware datetime       offset hours 0/7, offset sign 7/1, millisecond 8/10,
//                        second 18/6, minute 24/6, hour 30/5, day 35/5,
//                        month 40/4, year 44/16
//   naive time           microsecond 0/20, second 20/6, minute 26/6, hour 32/5
//   aware time           as naive time, plus offset sign 42/1, offset hours 43/7
//   decimal              coefficient 0/57, scale 57/6, sign 63/1
// An offset is kept as Python normalises a timedelta: sign 1 when its days are -1
// (a negative offset), hours = its seconds / 3600. Only whole-hour offsets are
// accepted, since anything finer would read back as another instant. A decimal
// keeps at most 17 digits (further digits are truncated) and a scale of 0..63,
// its value being (sign ? -1 : 1) * coefficient * 10^-scale.
//
// Contract:
// - Every function needs the interpreter lock.
// - Packing only computes: it writes nothing anywhere and leaves no Python error
//   pending; a value it cannot keep throws (InputException or std::runtime_error,
//   with the texts below). The caller has checked the value's type by its code.
// - Unpacking returns a new reference, or null with the Python error of the
//   constructor that rejected the fields (a damaged word).
// - The datetime C API capsule is imported on first use, once for the process.
#pragma once

#include <cstdint>
#include <utility>

typedef struct _object PyObject;
typedef struct _typeobject PyTypeObject;

namespace vln::python
{

    // Writes the low `width` bits of `value` into the field, leaving other bits.
    constexpr void setBits(std::uint64_t &word, unsigned first_bit, unsigned width, std::uint64_t value) noexcept
    {
        const std::uint64_t mask = (width >= 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << width) - 1)) << first_bit;
        word = (word & ~mask) | ((value << first_bit) & mask);
    }

    constexpr std::uint64_t getBits(std::uint64_t word, unsigned first_bit, unsigned width) noexcept
    {
        const std::uint64_t mask = width >= 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << width) - 1);
        return (word >> first_bit) & mask;
    }

    // The datetime module's classes (borrowed; the capsule keeps them alive).
    // Throw InternalException when the datetime C API cannot be imported.
    PyTypeObject *dateTimeType();
    PyTypeObject *dateType();
    PyTypeObject *timeType();
    PyTypeObject *deltaType();
    // Whether a datetime or time object carries a tzinfo.
    bool hasTzInfo(PyObject *value);

    // The class decimal.Decimal (borrowed, cached for the process), or null when
    // the module or the class cannot be had; the import is tried once.
    PyObject *getDecimalType();

    // The UTC offset of an aware datetime or time as (days, hours): days is -1 or
    // 0 for every offset Python allows. `value` is what utcoffset is called with:
    // the datetime itself, or None for a time (as time.utcoffset() does).
    // Throws std::runtime_error "tzinfo must have a utcoffset method.",
    // InputException "Failed to call utcoffset method.", "utcoffset must return a
    // timedelta object." and "Time zone offsets must be whole hours".
    std::pair<int, int> get_utc_offset(PyObject *tzinfo, PyObject *value);

    // The first `max_count` digits of a digit tuple as an integer; the others
    // are dropped. InputException "Invalid type of object. Tuple expected" for a
    // non-tuple or an item that is not a digit.
    std::uint64_t decimal_tuple_to_uint64(PyObject *digits, int max_count);

    std::uint64_t pyDateToUint64(PyObject *date);
    std::uint64_t pyDateTimeToUint64(PyObject *datetime);
    std::uint64_t pyDateTimeWithTzToUint64(PyObject *datetime);
    std::uint64_t pyTimeToUint64(PyObject *time);
    std::uint64_t pyTimeWithTzToUint64(PyObject *time);
    // "as_tuple failed", "Decimal out of range." (NaN, infinities, a scale past
    // 63, more than 17 digits at a scale that cannot drop them, a positive
    // exponent whose coefficient does not fit 17 digits once multiplied out).
    std::uint64_t pyDecimalToUint64(PyObject *decimal);

    PyObject *uint64ToPyDate(std::uint64_t word);
    PyObject *uint64ToPyDateTime(std::uint64_t word);
    PyObject *uint64ToPyDateTimeWithTz(std::uint64_t word);
    PyObject *uint64ToPyTime(std::uint64_t word);
    PyObject *uint64ToPyTimeWithTz(std::uint64_t word);
    PyObject *uint64ToPyDecimal(std::uint64_t word);

}
