// TypeId: the 16-bit code of a Python value's type, as the type registry of the
// binding gives it. The object model keys its conversion tables on these codes,
// and serialized query objects carry them, so a code is never reused for another
// type.
#pragma once

#include <cstdint>

namespace vln
{

    enum class TypeId : std::uint16_t
    {
        NONE = 0,
        INTEGER = 1,
        FLOAT = 2,
        STRING = 3,
        LIST = 4,
        DICT = 5,
        SET = 6,
        DATETIME = 7,
        DATETIME_TZ = 8,
        DATE = 9,
        TIME = 10,
        TIME_TZ = 11,
        TUPLE = 12,
        OBJECT_ITERABLE = 13,
        OBJECT_ITERATOR = 14,
        BYTES = 15,
        BOOLEAN = 17,
        DECIMAL = 18,
        // A function or a type that is not a memo type.
        FUNCTION = 19,
        MEMO_OBJECT = 100,
        VLN_LIST = 101,
        VLN_DICT = 102,
        VLN_TUPLE = 103,
        VLN_SET = 104,
        VLN_TAG_SET = 107,
        VLN_INDEX = 108,
        VLN_BYTES_ARRAY = 109,
        VLN_ENUM = 110,
        VLN_ENUM_VALUE = 111,
        VLN_FIELD_DEF = 112,
        VLN_CLASS = 113,
        VLN_ENUM_VALUE_REPR = 114,
        VLN_TAG = 115,
        VLN_WEAK_PROXY = 116,
        MEMO_EXPIRED_REF = 117,
        MEMO_TYPE = 118,
        MEMO_IMMUTABLE_OBJECT = 119,
        // No object at all.
        UNKNOWN = 0xFFFF,
    };

}
