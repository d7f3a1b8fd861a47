// StorageClass: the one-byte code that says how the 64-bit value of a stored
// member is to be read back, and StorageClassMapper, which picks the storage
// class for a Python type code and maps a storage class back to one.
//
// Contract:
// - The codes are part of the data file: they stand in every stored member, in
//   object value tables and key-value indexes, and in object ids. A code is never
//   renumbered; reserved codes are never written.
// - The mapper is one process-wide instance, built during static construction and
//   read-only afterwards: it is safe to use from any thread without a lock.
// - Lookups past the end of a table throw InputException and change nothing; a
//   type code inside the table that has no storage class gives INVALID.
#pragma once

#include "object_model/value/TypeId.hpp"

#include <cstdint>
#include <ostream>
#include <vector>

namespace vln
{

    // Code 32 has no printed name ("ERROR!"): it holds the address of a string
    // record with the qualified name of a Python function or non-memo type.
    enum class StorageClass : std::uint8_t
    {
        UNDEFINED = 0,
        NONE = 1,
        STRING_REF = 2,
        POOLED_STRING = 3, // reserved
        INT64 = 4,
        PTIME64 = 5, // reserved
        FP_NUMERIC64 = 6,
        DATE = 7,
        DATETIME = 8,
        DATETIME_TZ = 9,
        TIME = 10,
        TIME_TZ = 11,
        DECIMAL = 12,
        OBJECT_REF = 13,
        VLN_LIST = 14,
        VLN_DICT = 15,
        VLN_SET = 16,
        VLN_TUPLE = 17,
        STR64 = 18, // reserved
        VLN_CLASS = 21,
        VLN_INDEX = 22,
        BYTES = 23,
        VLN_SERIALIZED = 24,
        BYTES_ARRAY = 25,
        VLN_ENUM_TYPE_REF = 26, // reserved
        VLN_ENUM_VALUE = 27,
        BOOLEAN = 28,
        PACK_2 = 29,
        OBJECT_WEAK_REF = 30,
        DELETED = 31,
        CALLABLE = 32,
        OBJECT_LONG_WEAK_REF = 223,
        INVALID = 255,
    };

    // The storage class's name, "ERROR!" for a code without one.
    const char *storageClassName(StorageClass storage_class) noexcept;
    std::ostream &operator<<(std::ostream &out, StorageClass storage_class);

    // Bits one member of the class takes in an object's packed word: 2 for
    // PACK_2, 0 (a full 64-bit value) for every other class.
    constexpr std::uint32_t fidelityOf(StorageClass storage_class) noexcept
    {
        return storage_class == StorageClass::PACK_2 ? 2 : 0;
    }

    class StorageClassMapper
    {
    public:
        static const StorageClassMapper &instance();

        // The storage class a value of the type is kept in; `member` selects the
        // table of memo-object attributes, whose only difference is that None and
        // bool go into the object's packed word. Throws InputException for a code
        // past the table.
        StorageClass getPreStorageClass(TypeId type_id, bool member) const;

        // The type a stored value of the class is read back as; 0xFFFF for classes
        // that stand for no single type. Throws InputException past the table.
        TypeId getTypeId(StorageClass storage_class) const;

    private:
        StorageClassMapper();

        std::vector<StorageClass> m_plain;
        std::vector<StorageClass> m_member;
        std::vector<TypeId> m_inverse;

        void add(TypeId type_id, StorageClass storage_class);
        void setMember(TypeId type_id, StorageClass storage_class);
    };

}
