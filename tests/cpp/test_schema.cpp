/*
 * Tests Schema, which keeps per-member statistics of stored value types in a matrix of o_schema
 * cells, one cell per member key split into a row and a column. A cell stores a primary type whose
 * count is implicit (the object total from a callback minus everything stored explicitly), a
 * secondary type with an explicit count, and an optional list of further types with their summed
 * total. add and remove gather pending changes, which queries already see; flush writes them into
 * the cells and may promote or demote types, rollback drops them, and after commit the matrix can
 * be reopened from its address. The fixture reads cells directly to check those stored fields, and
 * a randomized model test compares them with an independent tally.
 */
#include "core/utils/Exceptions.hpp"
#include "object_model/class/Schema.hpp"
#include "object_model/value/pack_2.hpp"

#include "support/CountingAllocator.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;

        // Type ids built straight from storage classes, used as the expected results of folding.
        constexpr SchemaTypeId NONE = SchemaTypeId(StorageClass::NONE);
        constexpr SchemaTypeId STR = SchemaTypeId(StorageClass::STRING_REF);
        constexpr SchemaTypeId INT = SchemaTypeId(StorageClass::INT64);
        constexpr SchemaTypeId FLOAT = SchemaTypeId(StorageClass::FP_NUMERIC64);
        constexpr SchemaTypeId DATE = SchemaTypeId(StorageClass::DATE);

        // Member key of row r, column c.
        constexpr std::uint32_t keyOf(std::uint32_t row, std::uint32_t column) { return row * 64 + column + 1; }
        // X is key 1, row 0 column 0; keys use 64 columns per row, so for example keyOf(1, 3) is
        // 68 and the fixture maps 67 back to row 1, column 3.
        constexpr std::uint32_t X = keyOf(0, 0);

        TEST(SchemaTypeIdTest, FoldsStorageClasses)
        {
            struct Case
            {
                StorageClass storage_class;
                std::uint64_t value;
                SchemaTypeId expected;
            };
            // Related storage classes fold to one schema type; only PACK_2 is decided by its
            // value, and UNDEFINED folds to 0.
            const Case cases[] = {
                {StorageClass::POOLED_STRING, 7, STR},
                {StorageClass::STR64, 0, STR},
                {StorageClass::STRING_REF, 0, STR},
                {StorageClass::VLN_SERIALIZED, 0, SchemaTypeId(StorageClass::BYTES)},
                {StorageClass::PACK_2, pack_2::code_none, NONE},
                {StorageClass::PACK_2, pack_2::code_false, SchemaTypeId(StorageClass::BOOLEAN)},
                {StorageClass::PACK_2, pack_2::code_true, SchemaTypeId(StorageClass::BOOLEAN)},
                {StorageClass::PACK_2, pack_2::code_deleted, SchemaTypeId(StorageClass::DELETED)},
                {StorageClass::OBJECT_LONG_WEAK_REF, 0, SchemaTypeId(StorageClass::OBJECT_WEAK_REF)},
                {StorageClass::INT64, 12345, INT},
                {StorageClass::UNDEFINED, 0, 0},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.expected, getSchemaTypeId(std::uint8_t(c.storage_class), c.value)) << int(c.storage_class);
            }
            // The PACK_2 value 4 is rejected as input rather than folded.
            EXPECT_EQ("Invalid packed value store: 4\n",
                      messageOf<InputException>([] { getSchemaTypeId(std::uint8_t(StorageClass::PACK_2), 4); }));
            EXPECT_EQ(TypeId::INTEGER, schemaTypeToTypeId(INT));
            EXPECT_EQ(TypeId::NONE, schemaTypeToTypeId(NONE));
            EXPECT_EQ(TypeId::BOOLEAN, schemaTypeToTypeId(SchemaTypeId(StorageClass::BOOLEAN)));
        }

        class SchemaTest : public ::testing::Test
        {
        protected:
            test::CountingSpace space{4096};
            Memspace &ms = space.m_memspace;
            // The object count the schema sees through the callback below; tests raise it via
            // count and may lower it directly to model objects leaving unseen.
            std::uint32_t total = 0;
            Schema schema{ms, [this] { return total; }};

            // Models `times` new objects each holding type at key: one add per object and the same
            // rise in total.
            void count(std::uint32_t key, SchemaTypeId type, int times)
            {
                for (int i = 0; i < times; ++i) {
                    schema.add(key, type);
                }
                total += times;
            }

            o_schema cell(std::uint32_t key)
            {
                Schema::Matrix matrix(mptr(ms, schema.getAddress()));
                // The matrix index holds the row in the low 32 bits and the column in the high 32
                // bits; key X gives index 0.
                return matrix.get(std::uint64_t((key - 1) >> 6) | std::uint64_t((key - 1) & 63) << 32);
            }

            std::vector<std::pair<SchemaTypeId, std::uint32_t>> others(const o_schema &c)
            {
                std::vector<std::pair<SchemaTypeId, std::uint32_t>> result;
                // A zero m_others means the cell has no overflow list.
                if (c.m_others != 0) {
                    Schema::OthersList list(mptr(ms, c.m_others));
                    for (const o_type_item *it = list.begin(); it != list.end(); ++it) {
                        result.emplace_back(it->m_type, it->m_count);
                    }
                }
                return result;
            }

            // The stored counts hold together: the list sums to its total.
            void expectConsistent(const o_schema &c)
            {
                std::uint32_t sum = 0;
                for (const auto &[type, n] : others(c)) {
                    sum += n;
                    // No type in the list may repeat the primary or the secondary.
                    EXPECT_NE(type, c.m_primary);
                    EXPECT_NE(type, c.m_secondary.m_type);
                }
                EXPECT_EQ(sum, c.m_others_total);
            }
        };

        using Types = std::vector<SchemaTypeId>;

        TEST_F(SchemaTest, OneTypeCostsOnlyTheTotal)
        {
            count(X, INT, 5);
            schema.flush();
            EXPECT_EQ(INT, schema.getPrimaryType(X));
            EXPECT_EQ(Types{INT}, schema.getAllTypes(X));
            o_schema c = cell(X);
            // A lone type needs neither a secondary nor a list; its count is the whole total.
            EXPECT_EQ(0, c.m_secondary.m_type);
            EXPECT_EQ(0u, c.m_others);
            // More ints change nothing stored.
            count(X, INT, 3);
            schema.flush();
            o_schema after = cell(X);
            // The raw bytes are compared, so not even a count field may change: the extra ints
            // only raise the external total.
            EXPECT_EQ(0, std::memcmp(&c, &after, sizeof(o_schema)));
            EXPECT_EQ(INT, schema.getPrimaryType(X));
        }

        TEST_F(SchemaTest, NoneAmongInts)
        {
            count(X, INT, 5);
            // The none code of PACK_2 folds to NONE; queries before any flush already see the
            // pending adds.
            count(X, getSchemaTypeId(std::uint8_t(StorageClass::PACK_2), pack_2::code_none), 1);
            EXPECT_EQ(INT, schema.getPrimaryType(X));
            EXPECT_EQ((Types{INT, NONE}), schema.getAllTypes(X));
        }

        TEST_F(SchemaTest, StoredNonePrimaryReportsItsSecondary)
        {
            count(X, NONE, 5);
            count(X, INT, 3);
            // NONE wins with 5 of 8 and is stored as primary, yet getPrimaryType reports the
            // secondary INT instead, while getAllTypes keeps the stored order.
            schema.flush();
            EXPECT_EQ(NONE, cell(X).m_primary);
            EXPECT_EQ(INT, schema.getPrimaryType(X));
            EXPECT_EQ((Types{NONE, INT}), schema.getAllTypes(X));
        }

        TEST_F(SchemaTest, FirstFlushOfThreeTypes)
        {
            count(X, STR, 3);
            count(X, INT, 5);
            count(X, FLOAT, 1);
            // With a total of 9, INT has the most and becomes primary, STR the secondary, and
            // FLOAT goes to the list.
            schema.flush();
            const o_schema c = cell(X);
            EXPECT_EQ(INT, c.m_primary);
            EXPECT_EQ(STR, c.m_secondary.m_type);
            EXPECT_EQ(3u, c.m_secondary.m_count);
            EXPECT_EQ((std::vector<std::pair<SchemaTypeId, std::uint32_t>>{{FLOAT, 1}}), others(c));
            // The list's count is not part of the implicit primary count.
            EXPECT_EQ(1u, c.m_others_total);
            EXPECT_EQ((Types{INT, STR, FLOAT}), schema.getAllTypes(X));
        }

        TEST_F(SchemaTest, NewCellsListCountsDoNotInflateThePrimary)
        {
            count(X, INT, 4);
            count(X, STR, 3);
            count(X, FLOAT, 2);
            count(X, DATE, 2);
            // Total 11: INT is primary with 11 - 3 - 4 = 4, STR secondary with 3, FLOAT and DATE
            // listed with a total of 4.
            schema.flush();
            expectConsistent(cell(X));
            EXPECT_EQ(4u, cell(X).m_others_total);
            // Two ints go without being uncounted here: str now leads int by 3 to 2.
            total -= 2;
            // This flush has no pending changes yet must swap STR and INT and store INT's implicit
            // 2 as the secondary count.
            schema.flush();
            const o_schema c = cell(X);
            EXPECT_EQ(STR, c.m_primary);
            EXPECT_EQ(INT, c.m_secondary.m_type);
            EXPECT_EQ(2u, c.m_secondary.m_count);
            expectConsistent(c);
            EXPECT_EQ((Types{STR, INT, FLOAT, DATE}), schema.getAllTypes(X));
        }

        TEST_F(SchemaTest, LowerTotalSwapsPrimaryAndSecondary)
        {
            count(X, INT, 6);
            count(X, STR, 4);
            count(keyOf(0, 1), INT, 1);
            // Total 10 instead of the 11 counted: INT at X is implicit 10 - 4 = 6 over STR's 4.
            total = 10;
            schema.flush();
            EXPECT_EQ(INT, schema.getPrimaryType(X));
            // Total 7 gives INT 7 - 4 = 3, below STR's 4, so the flush swaps them.
            total = 7;
            schema.flush();
            const o_schema c = cell(X);
            EXPECT_EQ(STR, c.m_primary);
            EXPECT_EQ(INT, c.m_secondary.m_type);
            EXPECT_EQ(3u, c.m_secondary.m_count);
            // A cell with one type has nothing to swap.
            EXPECT_EQ(INT, schema.getPrimaryType(keyOf(0, 1)));
        }

        TEST_F(SchemaTest, AListItemOvertakesThePrimary)
        {
            count(X, INT, 5);
            count(X, STR, 3);
            count(X, FLOAT, 2);
            // Total 10: INT primary with 5, STR secondary with 3, FLOAT listed with 2.
            schema.flush();
            count(X, FLOAT, 4);
            // Four more floats make FLOAT 6 of 14; it becomes primary, INT moves to secondary and
            // STR drops into the list.
            schema.flush();
            const o_schema c = cell(X);
            EXPECT_EQ(FLOAT, c.m_primary);
            EXPECT_EQ(INT, c.m_secondary.m_type);
            EXPECT_EQ(5u, c.m_secondary.m_count);
            expectConsistent(c);
            // The implicit count of the new primary is its own: 14 - 5 - 3.
            EXPECT_EQ(6u, total - c.m_secondary.m_count - c.m_others_total);
            EXPECT_EQ((Types{FLOAT, INT, STR}), schema.getAllTypes(X));
        }

        TEST_F(SchemaTest, ATypeIsKeptInOnePlace)
        {
            count(X, INT, 7);
            count(X, FLOAT, 2);
            count(X, STR, 1);
            // Total 10: INT primary with 7, FLOAT secondary with 2, STR listed with 1.
            schema.flush();
            ASSERT_EQ(FLOAT, cell(X).m_secondary.m_type);
            // str falls to 0 in the list, float leaves the secondary.
            schema.remove(X, STR);
            schema.remove(X, FLOAT);
            schema.remove(X, FLOAT);
            total -= 3;
            schema.flush();
            ASSERT_EQ(0, cell(X).m_secondary.m_type);
            // With the secondary slot empty, a new STR lands there and the list holds nothing.
            count(X, STR, 1);
            schema.flush();
            const o_schema c = cell(X);
            EXPECT_EQ(STR, c.m_secondary.m_type);
            EXPECT_EQ(1u, c.m_secondary.m_count);
            expectConsistent(c);
            EXPECT_TRUE(others(c).empty());
            EXPECT_EQ((Types{INT, STR}), schema.getAllTypes(X));
        }

        TEST_F(SchemaTest, DeletedAndUndefinedAreNeverCounted)
        {
            // None of these three is counted, so X has no cell to report.
            schema.add(X, SchemaTypeId(StorageClass::DELETED));
            schema.add(X, SchemaTypeId(StorageClass::UNDEFINED));
            schema.add(X, getSchemaTypeId(std::uint8_t(StorageClass::PACK_2), pack_2::code_deleted));
            EXPECT_EQ("Index (0,0) not found\n", messageOf<InternalException>([&] { schema.getPrimaryType(X); }));
            count(X, INT, 2);
            schema.add(X, SchemaTypeId(StorageClass::DELETED));
            // A DELETED add after real counts leaves the types unchanged.
            EXPECT_EQ(Types{INT}, schema.getAllTypes(X));
        }

        TEST_F(SchemaTest, RollbackLeavesTheCellsAsTheyWere)
        {
            count(X, INT, 5);
            count(X, STR, 2);
            schema.flush();
            const o_schema before = cell(X);
            // Only pending adds, with total left as is, because all of them are rolled back.
            for (int i = 0; i < 4; ++i) {
                schema.add(X, FLOAT);
                schema.add(X, STR);
            }
            schema.rollback();
            schema.flush();
            const o_schema after = cell(X);
            // After rollback the flush writes nothing, so the cell's bytes match the earlier
            // snapshot.
            EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(o_schema)));
            EXPECT_EQ((Types{INT, STR}), schema.getAllTypes(X));
        }

        TEST_F(SchemaTest, UnknownMembersAndMissingTotals)
        {
            count(X, INT, 1);
            schema.flush();
            // A neighbouring column and a distant row were never counted, so both lookups fail,
            // naming the cell's row and column.
            EXPECT_EQ("Index (0,1) not found\n",
                      messageOf<InternalException>([&] { schema.getPrimaryType(keyOf(0, 1)); }));
            EXPECT_EQ("Index (3,0) not found\n",
                      messageOf<InternalException>([&] { schema.getAllTypes(keyOf(3, 0)); }));
            // A Schema built without a total callback.
            Schema bare(ms);
            bare.add(X, INT);
            // flush needs the total and fails while none is set.
            EXPECT_EQ("Total count function is not set!\n", messageOf<InputException>([&] { bare.flush(); }));
            // The failed flush kept the change.
            bare.setTotalFunc([] { return 1u; });
            EXPECT_EQ(INT, bare.getPrimaryType(X));
        }

        TEST_F(SchemaTest, ColumnsAndRowsAreSeparateCells)
        {
            const std::uint32_t keys[] = {keyOf(0, 0), keyOf(0, 20), keyOf(1, 3), keyOf(9, 1)};
            SchemaTypeId type = INT;
            for (std::uint32_t key : keys) {
                // Each key gets 2 of one type and 1 NONE, alternating INT and STR across keys.
                count(key, type, 2);
                count(key, NONE, 1);
                type = type == INT ? STR : INT;
            }
            // Every key had three objects, so 3 is each cell's total.
            total = 3;
            type = INT;
            for (std::uint32_t key : keys) {
                EXPECT_EQ((Types{type, NONE}), schema.getAllTypes(key)) << key;
                type = type == INT ? STR : INT;
            }
            // Reopened from the prefix.
            schema.commit();
            // Constructed from the matrix address, with a callback returning the same total of 3.
            Schema reopened(mptr(ms, schema.getAddress()), [] { return 3u; });
            EXPECT_EQ((Types{STR, NONE}), reopened.getAllTypes(keyOf(0, 20)));
        }


        // Objects come, go and change their values at random; after every flush the
        // stored cells give each type exactly the count the objects hold.
        TEST(SchemaModelTest, CountsAgreeWithTheObjects)
        {
            // Six types in a skewed draw: random() % 9 clamped to 5 picks each of the first five
            // with chance 1/9 and BOOLEAN with 4/9.
            const SchemaTypeId types[] = {NONE, STR, INT, FLOAT, DATE, SchemaTypeId(StorageClass::BOOLEAN)};
            // Keys spread over several rows and columns.
            const std::uint32_t keys[] = {keyOf(0, 0), keyOf(0, 5), keyOf(2, 0), keyOf(4, 20)};
            // Thirty fixed seeds keep every run reproducible.
            for (std::uint64_t seed = 1; seed <= 30; ++seed) {
                SCOPED_TRACE(seed);
                std::mt19937_64 random(seed);
                test::CountingSpace space(4096);
                std::vector<std::vector<SchemaTypeId>> objects;
                // The total is the live object count, so the implicit primary counts follow every
                // insert and erase.
                Schema schema(space.m_memspace, [&] { return std::uint32_t(objects.size()); });
                // Skewed, so that primaries settle and then get overtaken.
                auto pickType = [&] { return types[std::min<std::uint64_t>(random() % 9, 5)]; };
                for (int step = 0; step < 400; ++step) {
                    // Rolls 0-4 insert an object (as does any roll while none exist), 5-6 erase
                    // one, 7-8 change one value and 9 flushes and checks.
                    const auto roll = random() % 10;
                    if (roll < 5 || objects.empty()) {
                        std::vector<SchemaTypeId> values;
                        for (std::uint32_t key : keys) {
                            values.push_back(pickType());
                            schema.add(key, values.back());
                        }
                        objects.push_back(values);
                    } else if (roll < 7) {
                        const std::size_t at = random() % objects.size();
                        for (std::size_t k = 0; k < std::size(keys); ++k) {
                            // Erasing removes each of the object's values from its key.
                            schema.remove(keys[k], objects[at][k]);
                        }
                        objects.erase(objects.begin() + std::ptrdiff_t(at));
                    } else if (roll < 9) {
                        auto &values = objects[random() % objects.size()];
                        const std::size_t k = random() % std::size(keys);
                        // A change is a remove of the old type followed by an add of the new one.
                        schema.remove(keys[k], values[k]);
                        values[k] = pickType();
                        schema.add(keys[k], values[k]);
                    } else {
                        schema.flush();
                        const std::uint32_t total = std::uint32_t(objects.size());
                        Schema::Matrix matrix(mptr(space.m_memspace, schema.getAddress()));
                        for (std::size_t k = 0; k < std::size(keys); ++k) {
                            // The expected count of each type at this key, tallied from the model.
                            std::map<SchemaTypeId, std::uint32_t> expected;
                            for (const auto &values : objects) {
                                ++expected[values[k]];
                            }
                            const std::uint32_t key = keys[k];
                            const auto cell =
                                matrix.tryGet(std::uint64_t((key - 1) >> 6) | std::uint64_t((key - 1) & 63) << 32);
                            // A key with no stored cell is skipped.
                            if (!cell) {
                                continue;
                            }
                            std::map<SchemaTypeId, std::uint32_t> stored;
                            std::uint32_t others_total = 0;
                            if (cell->m_others != 0) {
                                Schema::OthersList list(mptr(space.m_memspace, cell->m_others));
                                for (const o_type_item *it = list.begin(); it != list.end(); ++it) {
                                    // Each list type must be unique.
                                    ASSERT_TRUE(stored.emplace(it->m_type, it->m_count).second);
                                    others_total += it->m_count;
                                }
                            }
                            ASSERT_EQ(others_total, cell->m_others_total) << key;
                            if (cell->m_secondary.m_type != 0) {
                                // The secondary must not repeat a listed type.
                                ASSERT_TRUE(stored.emplace(cell->m_secondary.m_type, cell->m_secondary.m_count).second);
                            }
                            // The primary's count is derived as total minus the secondary and the
                            // list total, and it must not repeat any other entry.
                            ASSERT_TRUE(stored
                                            .emplace(cell->m_primary,
                                                     total - cell->m_secondary.m_count - cell->m_others_total)
                                            .second);
                            // Zero counts are dropped before comparing, since the tally holds no
                            // zero entries.
                            std::erase_if(stored, [](const auto &e) { return e.second == 0; });
                            ASSERT_EQ(expected, stored) << "key " << key << " step " << step;
                        }
                    }
                }
            }
        }
    }
}
