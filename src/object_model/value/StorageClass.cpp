/*
 * Names each storage class for printing and builds the single StorageClassMapper. Its constructor
 * uses add to fill the plain and member tables, indexed by type code, and the inverse table,
 * indexed by storage class. setMember then changes member rows and direct writes change inverse
 * rows, so each of those must come after the add that grew its table. getPreStorageClass and
 * getTypeId only index the finished vectors.
 */
#include "object_model/value/StorageClass.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    const char *storageClassName(StorageClass storage_class) noexcept
    {
        // CALLABLE, and any byte with no enumerator such as 19 or 20, fall through to "ERROR!".
        switch (storage_class) {
            case StorageClass::UNDEFINED: return "UNDEFINED";
            case StorageClass::NONE: return "NONE";
            case StorageClass::STRING_REF: return "STRING_REF";
            case StorageClass::POOLED_STRING: return "POOLED_STRING";
            case StorageClass::INT64: return "INT64";
            case StorageClass::PTIME64: return "PTIME64";
            case StorageClass::FP_NUMERIC64: return "FP_NUMERIC64";
            case StorageClass::DATE: return "DATE";
            case StorageClass::DATETIME: return "DATETIME";
            case StorageClass::DATETIME_TZ: return "DATETIME_TZ";
            case StorageClass::TIME: return "TIME";
            case StorageClass::TIME_TZ: return "TIME_TZ";
            case StorageClass::DECIMAL: return "DECIMAL";
            case StorageClass::OBJECT_REF: return "OBJECT_REF";
            case StorageClass::VLN_LIST: return "VLN_LIST";
            case StorageClass::VLN_DICT: return "VLN_DICT";
            case StorageClass::VLN_SET: return "VLN_SET";
            case StorageClass::VLN_TUPLE: return "VLN_TUPLE";
            case StorageClass::STR64: return "STR64";
            case StorageClass::VLN_CLASS: return "VLN_CLASS";
            case StorageClass::VLN_INDEX: return "VLN_INDEX";
            case StorageClass::BYTES: return "BYTES";
            case StorageClass::VLN_SERIALIZED: return "VLN_SERIALIZED";
            case StorageClass::BYTES_ARRAY: return "BYTES_ARRAY";
            case StorageClass::VLN_ENUM_TYPE_REF: return "VLN_ENUM_TYPE_REF";
            case StorageClass::VLN_ENUM_VALUE: return "VLN_ENUM_VALUE";
            case StorageClass::BOOLEAN: return "BOOLEAN";
            case StorageClass::PACK_2: return "PACK_2";
            case StorageClass::OBJECT_WEAK_REF: return "OBJECT_WEAK_REF";
            case StorageClass::DELETED: return "DELETED";
            case StorageClass::OBJECT_LONG_WEAK_REF: return "OBJECT_LONG_WEAK_REF";
            case StorageClass::INVALID: return "INVALID";
            case StorageClass::CALLABLE: break;
        }
        return "ERROR!";
    }

    std::ostream &operator<<(std::ostream &out, StorageClass storage_class)
    {
        return out << storageClassName(storage_class);
    }

    const StorageClassMapper &StorageClassMapper::instance()
    {
        // A function-local static is constructed exactly once, even if several threads make the
        // first call together.
        static const StorageClassMapper mapper;
        return mapper;
    }

    // Built once, at static construction of the module, before any other thread runs.
    namespace
    {
        [[maybe_unused]] const StorageClassMapper &g_mapper = StorageClassMapper::instance();
    }

    StorageClassMapper::StorageClassMapper()
    {
        // Rows in this order: a later row for the same storage class decides the
        // type it maps back to (a collection reads back as its persistent wrapper,
        // a class as the memo type, an enum value as its representation).
        add(TypeId::NONE, StorageClass::NONE);
        add(TypeId::STRING, StorageClass::STRING_REF);
        add(TypeId::FLOAT, StorageClass::FP_NUMERIC64);
        add(TypeId::INTEGER, StorageClass::INT64);
        add(TypeId::DATETIME, StorageClass::DATETIME);
        add(TypeId::DATETIME_TZ, StorageClass::DATETIME_TZ);
        add(TypeId::DATE, StorageClass::DATE);
        add(TypeId::TIME, StorageClass::TIME);
        add(TypeId::TIME_TZ, StorageClass::TIME_TZ);
        add(TypeId::DECIMAL, StorageClass::DECIMAL);
        add(TypeId::LIST, StorageClass::VLN_LIST);
        add(TypeId::DICT, StorageClass::VLN_DICT);
        add(TypeId::SET, StorageClass::VLN_SET);
        add(TypeId::TUPLE, StorageClass::VLN_TUPLE);
        add(TypeId::BYTES, StorageClass::BYTES);
        add(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF);
        add(TypeId::VLN_CLASS, StorageClass::VLN_CLASS);
        // m_inverse[21] held VLN_CLASS (113) after the row above and now holds MEMO_TYPE (118).
        add(TypeId::MEMO_TYPE, StorageClass::VLN_CLASS);
        // Inverse entry 14, set to LIST (4) by the earlier row, is overwritten here with VLN_LIST
        // (101).
        add(TypeId::VLN_LIST, StorageClass::VLN_LIST);
        add(TypeId::VLN_DICT, StorageClass::VLN_DICT);
        add(TypeId::VLN_SET, StorageClass::VLN_SET);
        add(TypeId::VLN_TUPLE, StorageClass::VLN_TUPLE);
        add(TypeId::VLN_INDEX, StorageClass::VLN_INDEX);
        add(TypeId::OBJECT_ITERABLE, StorageClass::VLN_SERIALIZED);
        add(TypeId::VLN_ENUM_VALUE, StorageClass::VLN_ENUM_VALUE);
        add(TypeId::VLN_ENUM_VALUE_REPR, StorageClass::VLN_ENUM_VALUE);
        add(TypeId::BOOLEAN, StorageClass::BOOLEAN);
        add(TypeId::VLN_BYTES_ARRAY, StorageClass::BYTES_ARRAY);
        add(TypeId::VLN_WEAK_PROXY, StorageClass::OBJECT_WEAK_REF);
        // CALLABLE (32) is the highest class added, so m_inverse ends with 33 entries. MEMO_TYPE
        // (118) is the highest type, so the forward tables end with 119.
        add(TypeId::FUNCTION, StorageClass::CALLABLE);
        // Attributes keep None and bool in the object's packed word.
        setMember(TypeId::NONE, StorageClass::PACK_2);
        // setMember neither grows nor checks m_member, so these calls rely on NONE (0) and BOOLEAN
        // (17) having been added above. m_inverse[29] is never set, so PACK_2 reads back as
        // UNKNOWN.
        setMember(TypeId::BOOLEAN, StorageClass::PACK_2);
        // Strings from every representation read back as str.
        m_inverse[std::size_t(StorageClass::POOLED_STRING)] = TypeId::STRING;
        // POOLED_STRING (3) and STR64 (18) get no forward rows, so no type is ever mapped to them.
        // These plain writes work only because the rows above already grew m_inverse past 18.
        m_inverse[std::size_t(StorageClass::STR64)] = TypeId::STRING;
    }

    void StorageClassMapper::add(TypeId type_id, StorageClass storage_class)
    {
        const auto forward = std::size_t(type_id);
        if (m_plain.size() <= forward) {
            // Both forward tables grow together and fill with INVALID, so a code inside the table
            // that no row names, such as OBJECT_ITERATOR (14), reads back as INVALID.
            m_plain.resize(forward + 1, StorageClass::INVALID);
            m_member.resize(forward + 1, StorageClass::INVALID);
        }
        m_plain[forward] = storage_class;
        // The member table copies the plain row until setMember changes it.
        m_member[forward] = storage_class;
        const auto inverse = std::size_t(storage_class);
        if (m_inverse.size() <= inverse) {
            // Gaps fill with UNKNOWN; DELETED (31), for example, has no row and maps back to
            // UNKNOWN.
            m_inverse.resize(inverse + 1, TypeId::UNKNOWN);
        }
        // A later row for the same class replaces this entry, and the constructor's row order
        // relies on that.
        m_inverse[inverse] = type_id;
    }

    void StorageClassMapper::setMember(TypeId type_id, StorageClass storage_class)
    {
        m_member[std::size_t(type_id)] = storage_class;
    }

    StorageClass StorageClassMapper::getPreStorageClass(TypeId type_id, bool member) const
    {
        // Whatever the tables say, a str is a string record.
        if (type_id == TypeId::STRING) {
            return StorageClass::STRING_REF;
        }
        const auto &table = member ? m_member : m_plain;
        const auto index = std::size_t(type_id);
        // Only codes past the table throw. MEMO_IMMUTABLE_OBJECT (119) or UNKNOWN (65535) throw,
        // while VLN_TAG_SET (107) returns INVALID.
        if (index >= table.size()) {
            THROWF(InputException) << "Storage class unknown for common language type ID: " << index;
        }
        return table[index];
    }

    TypeId StorageClassMapper::getTypeId(StorageClass storage_class) const
    {
        const auto index = std::size_t(storage_class);
        // OBJECT_LONG_WEAK_REF (223) and INVALID (255) lie past the 33 entries and throw;
        // UNDEFINED (0) lies inside and gives UNKNOWN.
        if (index >= m_inverse.size()) {
            THROWF(InputException) << "Type ID unknown for storage class: " << index;
        }
        return m_inverse[index];
    }

}
