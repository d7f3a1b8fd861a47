/*
 * Exercises VLimitedMatrix, a matrix keyed by (row, column). A row holding an item at a column
 * from 1 to 20 gets a run of 20 slots in the column vector returned by getColumns1, and that run
 * is found through a row index kept sorted by row. The fixture tests pin the empty layout, where a
 * column lands in its run, the row-then-column iteration order and the move of the row index once
 * it outgrows 8 entries. The failure tests cap the allocator's live count so each allocation fails
 * in turn, and check that nothing leaks and nothing changes. The model tests compare random sets
 * against a std::map across commit, detach and reopening.
 */
#include "core/collections/vector/VLimitedMatrix.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/TestAllocator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vln
{
    namespace
    {
#pragma pack(push, 1)
        // The shapes of a class field (6 bytes) and of a schema entry (24 bytes).
        struct Field
        {
            std::uint32_t m_name = 0;
            std::uint16_t m_type = 0;
            // Defaulted memberwise equality lets EXPECT_EQ and the tuple comparisons compare whole
            // items.
            bool operator==(const Field &) const = default;
        };
        struct Schema
        {
            // Three 64-bit words, 24 bytes, so the model test runs the matrix with a larger item
            // than Field.
            std::uint64_t m_words[3] = {};
            bool operator==(const Schema &) const = default;
        };
#pragma pack(pop)
        // Turns a packing change into a build error rather than a silent change of item size.
        static_assert(sizeof(Field) == 6 && sizeof(Schema) == 24);

        using FieldMatrix = VLimitedMatrix<Field>;
        using matrix::key;

        // Runs call and returns the what() text of a std::runtime_error it throws, or the
        // placeholder when it returns normally; exceptions not derived from std::runtime_error
        // propagate to the test.
        std::string runtimeMessage(const std::function<void()> &call)
        {
            try {
                call();
            } catch (const std::runtime_error &e) {
                return e.what();
            }
            return "<no runtime_error>";
        }

        class LimitedMatrixTest : public ::testing::Test
        {
        protected:
            test::TestSpace space{4096};
            // Declared after space, so space is already constructed when this reference binds to
            // its memspace; members initialise in declaration order.
            Memspace &ms = space.m_memspace;

            // Drains the matrix iterator into (row, column, item) tuples in the order it yields
            // them, so a whole matrix compares against a vector literal in one assertion.
            std::vector<std::tuple<std::uint32_t, std::uint32_t, Field>> items(const FieldMatrix &m)
            {
                std::vector<std::tuple<std::uint32_t, std::uint32_t, Field>> result;
                for (auto it = m.begin(), end = m.end(); it != end; ++it) {
                    const auto entry = *it;
                    result.emplace_back(entry.m_row, entry.m_column, entry.m_item);
                }
                return result;
            }
        };

        TEST_F(LimitedMatrixTest, ANewMatrixIsEmpty)
        {
            FieldMatrix m(ms);
            EXPECT_EQ(0u, m.getRowCount());
            EXPECT_EQ(0u, m.getItemCount());
            // A missing key makes get throw InternalException with the key in its text, while
            // tryGet reports absence without throwing.
            EXPECT_EQ("Index (0,0) not found\n", test::messageOf<InternalException>([&] { m.get(key(0, 0)); }));
            EXPECT_FALSE(m.tryGet(key(0, 0)));
            // The header and row-index allocation sizes are pinned here, so a change to either
            // record layout shows up in this test.
            EXPECT_EQ(50u, space.m_allocator->getAllocSize(m.getAddress()));
            EXPECT_EQ(108u, space.m_allocator->getAllocSize(m.getRowIndex().getAddress()));
            // The empty row index already has room for 8 entries;
            // TheNinthIndexedRowMovesTheRowIndex relies on this starting capacity.
            EXPECT_EQ(8u, m.getRowIndex().capacity());
            EXPECT_TRUE(m.begin() == m.end());
        }

        TEST_F(LimitedMatrixTest, AColumnAboveZeroGivesTheRowARun)
        {
            FieldMatrix m(ms);
            m.set(key(5, 3), Field{53, 1});
            EXPECT_EQ(6u, m.getRowCount());
            EXPECT_EQ(1u, m.getItemCount());
            // Column 3 goes to slot 2 of the row's 20-slot run, so columns 1 to 20 use slots 0 to
            // 19 of the run, which here is slots 0 to 19 of the column vector.
            EXPECT_EQ(20u, m.getColumns1().size());
            EXPECT_EQ(1u, m.getColumns1().getItem(2).m_set);
            EXPECT_EQ(Field({53, 1}), m.getColumns1().getItem(2).m_item);
            EXPECT_EQ(Field({53, 1}), m.get(key(5, 3)));
            // Row 5 alone makes the row count 6, yet rows 0 to 5 still have nothing at column 0.
            for (std::uint32_t row = 0; row < 6; ++row) {
                EXPECT_FALSE(m.tryGet(key(row, 0))) << row;
            }
            EXPECT_FALSE(m.tryGet(key(4, 1)));
            EXPECT_FALSE(m.tryGet(key(5, 4)));
            // On row 5, which has a run, an unset column (0 or 20) fails with a
            // std::runtime_error. Row 4 has no run and row 6 is past the row count, so both fail
            // the lookup with InternalException instead.
            EXPECT_EQ("o_optional_item: item not set", runtimeMessage([&] { m.modifyItem(key(5, 0)); }));
            EXPECT_EQ("o_optional_item: item not set", runtimeMessage([&] { m.modifyItem(key(5, 20)); }));
            EXPECT_EQ("Index (4,1) not found\n", test::messageOf<InternalException>([&] { m.modifyItem(key(4, 1)); }));
            EXPECT_EQ("Index (6,0) not found\n", test::messageOf<InternalException>([&] { m.modifyItem(key(6, 0)); }));

            // A change made through the reference modifyItem returns is what get reads next.
            m.modifyItem(key(5, 3)).m_type = 9;
            EXPECT_EQ(Field({53, 9}), m.get(key(5, 3)));

            // Setting it again replaces the item, not the count.
            m.set(key(5, 3), Field{530, 2});
            EXPECT_EQ(1u, m.getItemCount());
            EXPECT_EQ(Field({530, 2}), m.get(key(5, 3)));

            // A second row's run follows the first; its index entry sorts before row 5's.
            m.set(key(2, 1), Field{21, 1});
            // Row 2's run is appended at slots 20 to 39, doubling the column vector to 40, rather
            // than being placed before row 5's run.
            EXPECT_EQ(40u, m.getColumns1().size());
            EXPECT_EQ(1u, m.getColumns1().getItem(20).m_set);
            ASSERT_EQ(2u, m.getRowIndex().size());
            const o_matrix_row *entries = m.getRowIndex().begin();
            // Index entries are sorted by row, and m_first gives each run's start slot: row 2 →
            // 20, row 5 → 0.
            EXPECT_EQ(2u, std::uint32_t(entries[0].m_row));
            EXPECT_EQ(20u, std::uint64_t(entries[0].m_first));
            EXPECT_EQ(5u, std::uint32_t(entries[1].m_row));
            EXPECT_EQ(0u, std::uint64_t(entries[1].m_first));
            EXPECT_EQ(2u, m.getItemCount());

            // Column 0 of row 2 counts once despite two sets, so the count rises from 2 to 3; the
            // row count stays 6 because row 2 is below it.
            m.set(key(2, 0), Field{20, 1});
            m.set(key(2, 0), Field{20, 2});
            EXPECT_EQ(3u, m.getItemCount());
            EXPECT_EQ(6u, m.getRowCount());
        }

        TEST_F(LimitedMatrixTest, IterationIsByRowThenColumn)
        {
            FieldMatrix m(ms);
            m.set(key(5, 3), Field{53, 0});
            m.set(key(2, 0), Field{20, 0});
            m.set(key(2, 1), Field{21, 0});
            using T = std::tuple<std::uint32_t, std::uint32_t, Field>;
            // Row 2's items come first even though row 5 was set first and holds slots 0 to 19.
            // Iteration follows row, then column, not insertion or slot order.
            EXPECT_EQ((std::vector<T>{{2, 0, {20, 0}}, {2, 1, {21, 0}}, {5, 3, {53, 0}}}), items(m));
            m.set(key(5, 20), Field{520, 0});
            m.set(key(7, 0), Field{70, 0});
            // Row 0, column 20 fills the last slot of a new run and still iterates first.
            m.set(key(0, 20), Field{20, 0});
            EXPECT_EQ((std::vector<T>{{0, 20, {20, 0}},
                                      {2, 0, {20, 0}},
                                      {2, 1, {21, 0}},
                                      {5, 3, {53, 0}},
                                      {5, 20, {520, 0}},
                                      {7, 0, {70, 0}}}),
                      items(m));
        }

        TEST_F(LimitedMatrixTest, TheNinthIndexedRowMovesTheRowIndex)
        {
            FieldMatrix m(ms);
            // Rows 0, 2, …, 14 each get a run, filling the 8 index entries.
            for (std::uint32_t row = 0; row < 8; ++row) {
                m.set(key(row * 2, 1), Field{row, 0});
            }
            const AddressType first = m.getRowIndex().getAddress();
            EXPECT_EQ(first, AddressType(m.getHeader().m_row_index));
            EXPECT_EQ(8u, m.getRowIndex().capacity());
            const std::size_t live = space.m_allocator->getLiveCount();
            // Row 1 is a ninth run-holding row that sorts between rows 0 and 2, and the full index
            // moves to a new record with capacity 16.
            m.set(key(1, 1), Field{99, 0});
            const AddressType moved = m.getRowIndex().getAddress();
            EXPECT_NE(first, moved);
            // The header's m_row_index follows the move, which is how a reopened matrix finds the
            // index.
            EXPECT_EQ(moved, AddressType(m.getHeader().m_row_index));
            EXPECT_EQ(16u, m.getRowIndex().capacity());
            EXPECT_FALSE(space.m_allocator->isAllocated(first)) << "the old record is freed";
            EXPECT_EQ(live, space.m_allocator->getLiveCount()) << "the new index record replaces the old one";
            // Reopened, the matrix finds every run through the moved index.
            FieldMatrix reopened(mptr(ms, m.getAddress()));
            for (std::uint32_t row = 0; row < 8; ++row) {
                EXPECT_EQ(Field({row, 0}), reopened.get(key(row * 2, 1))) << row;
            }
            EXPECT_EQ(Field({99, 0}), reopened.get(key(1, 1)));
        }

        // A column past the limit would land in the next row's run: it is refused.
        TEST_F(LimitedMatrixTest, ColumnsAboveTwentyAreRefused)
        {
            FieldMatrix m(ms);
            m.set(key(0, 1), Field{1, 0});
            m.set(key(1, 1), Field{11, 0});
            // Row 0's run is slots 0 to 19 and row 1's is 20 to 39, so column 21 of row 0 would
            // map to slot 20, which is row 1's column 1; the set throws before writing.
            EXPECT_EQ("VLimitedMatrix: column 21 above the limit 20\n",
                      test::messageOf<InternalException>([&] { m.set(key(0, 21), Field{7, 7}); }));
            // Row 3 has no run yet, and the refusal still comes before any run is made or the row
            // count grows, as the counts below show.
            EXPECT_EQ("VLimitedMatrix: column 40 above the limit 20\n",
                      test::messageOf<InternalException>([&] { m.set(key(3, 40), Field{7, 7}); }));
            EXPECT_EQ(2u, m.getItemCount());
            EXPECT_EQ(2u, m.getRowCount());
            EXPECT_EQ(Field({11, 0}), m.get(key(1, 1)));
            // tryGet also bounds the column, returning empty rather than the {11, 0} held in slot
            // 20.
            EXPECT_FALSE(m.tryGet(key(0, 21))) << "not read from row 1's run";
            EXPECT_EQ("Index (0,21) not found\n", test::messageOf<InternalException>([&] { m.modifyItem(key(0, 21)); }));
        }

        // Creating a matrix fails at each of its allocations in turn (header,
        // two column vectors, row index): each failure leaves nothing allocated.
        TEST(LimitedMatrixFailures, AFailedCreationLeavesNothingAllocated)
        {
            test::TestSpace space(4096);
            test::TestAllocator &alloc = *space.m_allocator;
            // The live count with no matrix, the baseline each failed creation must return to.
            const std::size_t empty = alloc.getLiveCount();
            std::size_t failed = 0;
            // Each pass raises the cap by one, so creation fails at a later allocation, until a
            // pass succeeds and breaks out.
            for (std::size_t limit = empty; limit < empty + 8; ++limit) {
                alloc.setLiveLimit(limit);
                try {
                    FieldMatrix probe(space.m_memspace);
                    // The cap is lifted before break, so the probe's destruction and the later
                    // checks run uncapped.
                    alloc.setLiveLimit(std::nullopt);
                    break;
                } catch (const InternalException &) {
                    alloc.setLiveLimit(std::nullopt);
                    ++failed;
                    EXPECT_EQ(empty, alloc.getLiveCount()) << "limit " << limit;
                }
            }
            // Four failed passes before the first success, one per allocation of a creation.
            EXPECT_EQ(4u, failed);
        }

        // Every allocation a set makes, failed in turn: the matrix reads exactly as
        // before (items, rows, runs, count) and the live allocations are back where
        // they were; the set then succeeds.
        TEST(LimitedMatrixFailures, FailedSetsLeaveTheMatrixAsItWas)
        {
            test::TestSpace space(4096);
            test::TestAllocator &alloc = *space.m_allocator;
            Memspace &ms = space.m_memspace;
            FieldMatrix m(ms);
            using Key = std::pair<std::uint32_t, std::uint32_t>;
            std::map<Key, Field> model;
            // The expected row count, one more than the highest row set so far.
            std::uint64_t rows = 0;
            std::mt19937 rng(5);
            std::uint64_t failures = 0;
            // Checks the count, the rows and exactly 20 column slots per indexed row, then walks
            // the matrix and the std::map together, since the map's (row, column) order is the
            // matrix's iteration order. A failing ASSERT returns only from this lambda.
            auto readsAsModel = [&](const std::string &where) {
                ASSERT_EQ(model.size(), m.getItemCount()) << where;
                ASSERT_EQ(rows, m.getRowCount()) << where;
                ASSERT_EQ(20 * m.getRowIndex().size(), m.getColumns1().size()) << where;
                auto expected = model.begin();
                for (auto it = m.begin(), end = m.end(); it != end; ++it, ++expected) {
                    ASSERT_NE(model.end(), expected) << where;
                    const auto entry = *it;
                    ASSERT_EQ(expected->first, Key(entry.m_row, entry.m_column)) << where;
                    ASSERT_EQ(expected->second, entry.m_item) << where;
                    ASSERT_EQ(expected->second, m.get(key(entry.m_row, entry.m_column))) << where;
                }
                ASSERT_EQ(model.end(), expected) << where;
            };
            for (int step = 0; step < 400; ++step) {
                // Rows close together (a class's way) and now and then far apart.
                const std::uint32_t row = rng() % 8 ? std::uint32_t(rows + rng() % 3) % 600 : rng() % 2000;
                // Half the steps use column 0, which takes no run slot; the others pick 0 to 20,
                // reaching the last slot.
                const std::uint32_t column = rng() % 2 ? rng() % 21 : 0;
                const Field value{std::uint32_t(step), std::uint16_t(row)};
                const std::size_t live = alloc.getLiveCount();
                // The cap starts at the live count and rises by one after each failure until the
                // set succeeds. The bound of 16 turns a set that never succeeds into a test
                // failure instead of an endless loop.
                for (std::size_t limit = live;; ++limit) {
                    ASSERT_LT(limit, live + 16) << "step " << step << ": the set never succeeds";
                    alloc.setLiveLimit(limit);
                    try {
                        m.set(key(row, column), value);
                        alloc.setLiveLimit(std::nullopt);
                        break;
                    } catch (const InternalException &) {
                        alloc.setLiveLimit(std::nullopt);
                        ++failures;
                        const std::string where = "step " + std::to_string(step) + ", (" + std::to_string(row) +
                                                  "," + std::to_string(column) + "), limit " + std::to_string(limit);
                        // The model is not yet updated at this point, so each failure must leave
                        // the live count and every item exactly as they were before the set.
                        ASSERT_EQ(live, alloc.getLiveCount()) << where;
                        readsAsModel(where);
                    }
                }
                // The model is updated only after the set went through.
                model[{row, column}] = value;
                rows = std::max<std::uint64_t>(rows, row + 1);
                readsAsModel("step " + std::to_string(step));
            }
            // Confirms the seed drives more than 10 sets through the failure path.
            EXPECT_GT(failures, 10u);
            // Reopened, it reads the same.
            FieldMatrix reopened(mptr(ms, m.getAddress()));
            auto expected = model.begin();
            for (auto it = reopened.begin(), end = reopened.end(); it != end; ++it, ++expected) {
                ASSERT_NE(model.end(), expected);
                EXPECT_EQ(expected->second, (*it).m_item);
            }
            EXPECT_EQ(model.end(), expected);
        }

        // Random sets of 24-byte items against a map, with commits, detaches and reopening.
        TEST(LimitedMatrixModel, SchemaItemsAgainstAMap)
        {
            test::TestSpace space(4096);
            Memspace &ms = space.m_memspace;
            // Held through a unique_ptr so the loop can swap in an instance reopened from the same
            // address.
            auto m = std::make_unique<VLimitedMatrix<Schema>>(ms);
            const AddressType address = m->getAddress();
            std::map<std::pair<std::uint32_t, std::uint32_t>, Schema> model;
            std::uint64_t rows = 0;
            std::mt19937 rng(31);
            for (int step = 0; step < 1500; ++step) {
                // Rows 0 to 149 are revisited often, so many sets hit existing runs or replace
                // items.
                const std::uint32_t row = rng() % 150;
                const std::uint32_t column = rng() % 3 ? rng() % 21 : 0;
                // The words are a random number, the step and the row, so a replacing value
                // differs from the one it replaces.
                const Schema value{{rng(), std::uint64_t(step), row}};
                m->set(key(row, column), value);
                model[{row, column}] = value;
                rows = std::max<std::uint64_t>(rows, row + 1);
                // In each 200 steps, the memspace and the matrix are committed at step 50, the
                // matrix is detached at 120 and reopened from its address at 199; the checks that
                // follow run on the changed instance.
                if (step % 200 == 50) {
                    ms.commit();
                    m->commit();
                } else if (step % 200 == 120) {
                    m->detach();
                } else if (step % 200 == 199) {
                    m = std::make_unique<VLimitedMatrix<Schema>>(mptr(ms, address));
                }
                ASSERT_EQ(model.size(), m->getItemCount()) << "step " << step;
                ASSERT_EQ(rows, m->getRowCount());
                // Probe rows reach 159, past the 150 rows ever set, and columns reach 20, so
                // absent keys are checked as well as present ones.
                const std::uint32_t probe_row = rng() % 160;
                const std::uint32_t probe_column = rng() % 21;
                const auto it = model.find({probe_row, probe_column});
                const std::optional<Schema> found = m->tryGet(key(probe_row, probe_column));
                // A key is in the map exactly when tryGet returns a value, and then the contents
                // must be equal.
                ASSERT_EQ(it != model.end(), found.has_value()) << probe_row << "," << probe_column;
                if (found) {
                    ASSERT_EQ(it->second, *found);
                }
            }
            auto expected = model.begin();
            for (auto it = m->begin(), end = m->end(); it != end; ++it, ++expected) {
                ASSERT_NE(model.end(), expected);
                const auto entry = *it;
                EXPECT_EQ(expected->first, std::make_pair(entry.m_row, entry.m_column));
                EXPECT_EQ(expected->second, entry.m_item);
            }
            EXPECT_EQ(model.end(), expected);
        }

    }
}
