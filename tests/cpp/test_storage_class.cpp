/*
 * Checks StorageClassMapper's two tables and how a StorageClass prints. The forward table maps a
 * TypeId to a StorageClass, with a separate answer for members. The inverse table maps a
 * StorageClass back to a type id, and a round-trip test ties the two together. Codes past either
 * table raise an InputException naming the code in decimal, while codes inside a table with no
 * entry give INVALID or 0xFFFF.
 */
#include "core/utils/Exceptions.hpp"
#include "object_model/value/StorageClass.hpp"

#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vln
{
    namespace
    {
        using test::messageOf;

        // All tests read the tables through this one shared instance.
        const StorageClassMapper &mapper() { return StorageClassMapper::instance(); }

        // One forward row: the expected class for a plain value and for a member.
        struct ForwardCase
        {
            TypeId type_id;
            StorageClass plain;
            StorageClass member;
        };

        // Only NONE and BOOLEAN depend on the member flag, becoming PACK_2 as members. Some types
        // share a class, such as LIST and VLN_LIST, or VLN_CLASS and MEMO_TYPE.
        const ForwardCase forward_cases[] = {
            {TypeId::NONE, StorageClass::NONE, StorageClass::PACK_2},
            {TypeId::BOOLEAN, StorageClass::BOOLEAN, StorageClass::PACK_2},
            {TypeId::STRING, StorageClass::STRING_REF, StorageClass::STRING_REF},
            {TypeId::INTEGER, StorageClass::INT64, StorageClass::INT64},
            {TypeId::FLOAT, StorageClass::FP_NUMERIC64, StorageClass::FP_NUMERIC64},
            {TypeId::DATETIME_TZ, StorageClass::DATETIME_TZ, StorageClass::DATETIME_TZ},
            {TypeId::TIME, StorageClass::TIME, StorageClass::TIME},
            {TypeId::DECIMAL, StorageClass::DECIMAL, StorageClass::DECIMAL},
            {TypeId::LIST, StorageClass::VLN_LIST, StorageClass::VLN_LIST},
            {TypeId::VLN_LIST, StorageClass::VLN_LIST, StorageClass::VLN_LIST},
            {TypeId::OBJECT_ITERABLE, StorageClass::VLN_SERIALIZED, StorageClass::VLN_SERIALIZED},
            {TypeId::FUNCTION, StorageClass::CALLABLE, StorageClass::CALLABLE},
            {TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, StorageClass::OBJECT_REF},
            {TypeId::VLN_CLASS, StorageClass::VLN_CLASS, StorageClass::VLN_CLASS},
            {TypeId::MEMO_TYPE, StorageClass::VLN_CLASS, StorageClass::VLN_CLASS},
            {TypeId::VLN_ENUM_VALUE, StorageClass::VLN_ENUM_VALUE, StorageClass::VLN_ENUM_VALUE},
            {TypeId::VLN_WEAK_PROXY, StorageClass::OBJECT_WEAK_REF, StorageClass::OBJECT_WEAK_REF},
            {TypeId::VLN_BYTES_ARRAY, StorageClass::BYTES_ARRAY, StorageClass::BYTES_ARRAY},
            // Types without a row.
            {TypeId::OBJECT_ITERATOR, StorageClass::INVALID, StorageClass::INVALID},
            {TypeId::VLN_ENUM, StorageClass::INVALID, StorageClass::INVALID},
            {TypeId::VLN_TAG_SET, StorageClass::INVALID, StorageClass::INVALID},
            {TypeId::MEMO_EXPIRED_REF, StorageClass::INVALID, StorageClass::INVALID},
            {TypeId(16), StorageClass::INVALID, StorageClass::INVALID},
        };

        // Each row is checked for both member flags, with the type id in the trace.
        TEST(StorageClassMapperTest, ForwardTables)
        {
            for (const auto &c : forward_cases) {
                SCOPED_TRACE(int(c.type_id));
                EXPECT_EQ(c.plain, mapper().getPreStorageClass(c.type_id, false));
                EXPECT_EQ(c.member, mapper().getPreStorageClass(c.type_id, true));
            }
        }

        TEST(StorageClassMapperTest, TypeIdsPastTheTableAreRefused)
        {
            // 118 is the last type with a row; 119 and above lie past the table.
            EXPECT_EQ(StorageClass::VLN_CLASS, mapper().getPreStorageClass(TypeId(118), false));
            // Both member flags give the same error for each code past the table.
            for (auto code : {119, 200, 0xFFFF}) {
                for (bool member : {false, true}) {
                    EXPECT_EQ("Storage class unknown for common language type ID: " + std::to_string(code) + "\n",
                              messageOf<InputException>(
                                  [&] { mapper().getPreStorageClass(TypeId(code), member); }));
                }
            }
        }

        struct InverseCase
        {
            StorageClass storage_class;
            std::uint16_t type_id;
        };

        // Several classes read back as one type, such as STRING_REF, POOLED_STRING and STR64 all
        // giving 3, so the inverse table is not one-to-one.
        const InverseCase inverse_cases[] = {
            {StorageClass::NONE, 0},
            {StorageClass::STRING_REF, 3},
            {StorageClass::POOLED_STRING, 3},
            {StorageClass::STR64, 3},
            {StorageClass::INT64, 1},
            {StorageClass::VLN_LIST, 101},
            {StorageClass::VLN_DICT, 102},
            {StorageClass::VLN_TUPLE, 103},
            {StorageClass::VLN_SET, 104},
            {StorageClass::VLN_CLASS, 118},
            {StorageClass::VLN_ENUM_VALUE, 114},
            {StorageClass::BOOLEAN, 17},
            {StorageClass::CALLABLE, 19},
            {StorageClass::VLN_SERIALIZED, 13},
            {StorageClass::OBJECT_WEAK_REF, 116},
            {StorageClass::UNDEFINED, 0xFFFF},
            {StorageClass::PTIME64, 0xFFFF},
            {StorageClass(19), 0xFFFF},
            {StorageClass(20), 0xFFFF},
            {StorageClass::VLN_ENUM_TYPE_REF, 0xFFFF},
            {StorageClass::PACK_2, 0xFFFF},
            {StorageClass::DELETED, 0xFFFF},
        };

        TEST(StorageClassMapperTest, InverseTable)
        {
            for (const auto &c : inverse_cases) {
                SCOPED_TRACE(int(c.storage_class));
                EXPECT_EQ(c.type_id, std::uint16_t(mapper().getTypeId(c.storage_class)));
            }
        }

        TEST(StorageClassMapperTest, StorageClassesPastTheTableAreRefused)
        {
            // 223 and 255 print with names below yet lie past the inverse table, just as 33 does.
            for (auto code : {33, 223, 255}) {
                EXPECT_EQ("Type ID unknown for storage class: " + std::to_string(code) + "\n",
                          messageOf<InputException>([&] { mapper().getTypeId(StorageClass(code)); }));
            }
        }

        TEST(StorageClassMapperTest, EveryMappedTypeReadsBackAsATypeOfItsClass)
        {
            // A round trip through both tables lands on a type stored the same way.
            for (int code = 0; code <= 118; ++code) {
                // Types without a row give INVALID and are skipped. Since classes are shared, the
                // check compares classes rather than ids: MEMO_TYPE maps to VLN_CLASS, which reads
                // back as type 118, which maps to VLN_CLASS again.
                const StorageClass sc = mapper().getPreStorageClass(TypeId(code), false);
                if (sc == StorageClass::INVALID) {
                    continue;
                }
                SCOPED_TRACE(code);
                EXPECT_EQ(sc, mapper().getPreStorageClass(mapper().getTypeId(sc), false));
            }
        }

        TEST(StorageClassTest, PrintedNamesAndFidelity)
        {
            // Codes without a name print "ERROR!", both gaps inside the range such as 19 and 20
            // and codes from 32 up to 222.
            const std::pair<int, const char *> names[] = {
                {0, "UNDEFINED"},     {2, "STRING_REF"}, {13, "OBJECT_REF"}, {21, "VLN_CLASS"},
                {29, "PACK_2"},       {31, "DELETED"},   {223, "OBJECT_LONG_WEAK_REF"},
                {255, "INVALID"},     {19, "ERROR!"},    {20, "ERROR!"},     {32, "ERROR!"},
                {33, "ERROR!"},       {222, "ERROR!"},
            };
            for (const auto &[code, name] : names) {
                std::ostringstream out;
                out << StorageClass(code);
                EXPECT_EQ(name, out.str()) << code;
            }
            // Of all 256 codes, only 29, PACK_2, has fidelity 2; every other code gives 0.
            for (int code = 0; code < 256; ++code) {
                EXPECT_EQ(code == 29 ? 2u : 0u, fidelityOf(StorageClass(code))) << code;
            }
        }

    }
}
