/*
 * Tests the staging of object members in ObjectInitializer. Writes are either full values or
 * 2-bit-slot codes merged into a PACK_2 word under a slot mask, and withdrawals can remove a
 * single slot or a whole item. Small helpers turn scripted Op lists into set/remove calls and
 * flatten splitMembers() into one ascending item list, so fixed cases and a seeded random model
 * can be compared against it. Other tests check when the staging buffer sorts, how splitMembers
 * divides fields between a positional run and indexed items, how MemberKeySet tracks plain and
 * slot keys, and that clearMembers resets everything.
 */
#include "core/utils/Exceptions.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/value/pack_2.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln::object_model
{
    namespace
    {
        // Short aliases keep the case tables below readable.
        constexpr auto PACK_2 = StorageClass::PACK_2;
        constexpr auto INT64 = StorageClass::INT64;

        // Puts the slot in the high 32 bits and the field index in the low 32, so slot 2 of field
        // 7 gives 0x0000000200000007. Slot 0 of a field has the same key as the plain field index,
        // so a full write and a slot-0 write on one field share a key.
        std::uint64_t packedKey(std::uint32_t slot, std::uint32_t index) { return std::uint64_t(slot) << 32 | index; }

        // One staged operation: a packed slot write, a full value, or a withdrawal.
        struct Op
        {
            // SET_SLOT and REMOVE_SLOT use the slot field. SET_FULL and REMOVE_FULL ignore it and
            // address the plain index.
            enum Kind { SET_SLOT, SET_FULL, REMOVE_SLOT, REMOVE_FULL } kind;
            std::uint32_t index;
            std::uint32_t slot = 0;
            std::uint64_t value = 0; // the code of a slot write, the value of a full one
        };

        // Turns one Op into the matching ObjectInitializer call, so every test stages through the
        // same calls.
        void apply(ObjectInitializer &init, const Op &op)
        {
            switch (op.kind) {
                case Op::SET_SLOT:
                    // The code is narrowed to 8 bits before slotValue places it in its slot. The
                    // slot mask tells set which bits of the word this write owns.
                    init.set(packedKey(op.slot, op.index), PACK_2, pack_2::slotValue(op.slot, std::uint8_t(op.value)),
                             pack_2::slotMask(op.slot));
                    break;
                // A mask of 0 marks a full write. The cases below expect it to replace everything
                // staged at that index, including earlier slot writes.
                case Op::SET_FULL: init.set(op.index, INT64, op.value, 0); break;
                // Withdrawing a slot names both the packed key and the slot's mask, so the other
                // slots of the word can survive.
                case Op::REMOVE_SLOT: init.remove(packedKey(op.slot, op.index), pack_2::slotMask(op.slot)); break;
                case Op::REMOVE_FULL: init.remove(op.index, 0); break;
            }
        }

        // Flattens splitMembers() into one list. It takes the filled entries of the positional
        // run, each at m_first plus its offset, and then the indexed items. Comparing with an
        // index-ordered expectation works because the split cases show indexed items lying beyond
        // the run.
        std::vector<XValue> consolidated(ObjectInitializer &init)
        {
            auto split = init.splitMembers();
            std::vector<XValue> items;
            for (std::size_t i = 0; i < split.m_pos_vt.size(); ++i) {
                // UNDEFINED marks a gap in the run, and it is not reported as an item.
                if (split.m_pos_vt.m_types[i] != StorageClass::UNDEFINED) {
                    items.emplace_back(split.m_first + i, split.m_pos_vt.m_types[i], split.m_pos_vt.m_values[i]);
                }
            }
            items.insert(items.end(), split.m_index_vt.begin(), split.m_index_vt.end());
            return items;
        }

        // Builds a readable dump of the items for failure messages, one "{index type value}" group
        // per item.
        std::string describe(const std::vector<XValue> &items)
        {
            std::string out;
            for (const auto &item : items) {
                out += "{" + std::to_string(item.getIndex()) + " " + storageClassName(item.getType()) + " " +
                       std::to_string(item.getValue()) + "} ";
            }
            return out;
        }

        // Each case stages its ops on a fresh initializer and compares the consolidated result
        // with the expected items in index order.
        TEST(MemberStagingTest, WritesAndWithdrawals)
        {
            struct Case
            {
                const char *name;
                std::vector<Op> ops;
                std::vector<XValue> expected;
            };
            const Case cases[] = {
                {"the same full value twice keeps the second",
                 {{Op::SET_FULL, 3, 0, 10}, {Op::SET_FULL, 3, 0, 11}},
                 {XValue(3, INT64, 11)}},
                {"True in slot 0 and None in slot 1 share one word",
                 {{Op::SET_SLOT, 0, 0, pack_2::code_true}, {Op::SET_SLOT, 0, 1, pack_2::code_none}},
                 {XValue(0, PACK_2, 38)}},
                {"True then False in one slot keeps False",
                 {{Op::SET_SLOT, 0, 0, pack_2::code_true}, {Op::SET_SLOT, 0, 0, pack_2::code_false}},
                 {XValue(0, PACK_2, 5)}},
                {"a deleted marker replaces a slot",
                 {{Op::SET_SLOT, 2, 4, pack_2::code_true}, {Op::SET_SLOT, 2, 4, pack_2::code_deleted}},
                 {XValue(2, PACK_2, pack_2::slotValue(4, pack_2::code_deleted))}},
                {"withdrawing the only slot erases the item",
                 {{Op::SET_SLOT, 0, 3, pack_2::code_true}, {Op::REMOVE_SLOT, 0, 3}},
                 {}},
                {"withdrawing one of two slots keeps the other",
                 {{Op::SET_SLOT, 0, 0, pack_2::code_true}, {Op::SET_SLOT, 0, 1, pack_2::code_false},
                  {Op::REMOVE_SLOT, 0, 0}},
                 {XValue(0, PACK_2, pack_2::slotValue(1, pack_2::code_false))}},
                {"withdrawing a full value erases it",
                 {{Op::SET_FULL, 1, 0, 5}, {Op::SET_FULL, 2, 0, 6}, {Op::REMOVE_FULL, 1}},
                 {XValue(2, INT64, 6)}},
                {"withdrawing what was never staged does nothing",
                 {{Op::SET_FULL, 1, 0, 5}, {Op::REMOVE_FULL, 2}, {Op::REMOVE_SLOT, 1, 3}},
                 {XValue(1, INT64, 5)}},
                {"a slot written after a withdrawal comes back alone",
                 {{Op::SET_SLOT, 0, 0, pack_2::code_true}, {Op::SET_SLOT, 0, 1, pack_2::code_true},
                  {Op::REMOVE_SLOT, 0, 1}, {Op::SET_SLOT, 0, 1, pack_2::code_none}},
                 {XValue(0, PACK_2, 6 | 4 << 3)}},
                {"a full value hides the partial writes before it",
                 {{Op::SET_SLOT, 0, 0, pack_2::code_true}, {Op::SET_FULL, 0, 0, 0},
                  {Op::SET_SLOT, 0, 1, pack_2::code_none}},
                 {XValue(0, PACK_2, 4 << 3)}},
            };
            // SCOPED_TRACE tags any failure with the case name.
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                ObjectInitializer init;
                for (const auto &op : c.ops) {
                    apply(init, op);
                }
                const auto items = consolidated(init);
                EXPECT_EQ(c.expected, items) << describe(items);
            }
        }

        // 31 writes at indexes 100 down to 70 stay unsorted. The 32nd write, at 69, sorts all 32
        // entries.
        TEST(MemberStagingTest, ThirtySecondWriteConsolidates)
        {
            ObjectInitializer init;
            for (std::uint32_t i = 0; i < 31; ++i) {
                init.set(100 - i, INT64, i, 0);
            }
            EXPECT_EQ(0u, init.getStagingBuffer().getSortedCount());
            init.set(69, INT64, 31, 0);
            EXPECT_EQ(32u, init.getStagingBuffer().getSortedCount());
            // Index 5 lands after the sorted block, so the buffer now holds one unsorted entry.
            init.set(5, INT64, 32, 0);
            // The 33rd stays unsorted, but a read still finds it.
            EXPECT_EQ(33u, init.getStagingBuffer().size());
            EXPECT_EQ(32u, init.getStagingBuffer().getSortedCount());
            // A read must search both the unsorted tail (index 5) and the sorted block (index
            // 100), and neither read may trigger a sort.
            EXPECT_EQ(TypedValue(INT64, 32), init.get(5));
            EXPECT_EQ(TypedValue(INT64, 0), init.get(100));
            EXPECT_EQ(32u, init.getStagingBuffer().getSortedCount());
            // A withdrawal sorts first.
            init.remove(100, 0);
            // The sort merges all 33 entries and then drops index 100, leaving 32 sorted entries
            // with the smallest index, 5, at the front.
            EXPECT_EQ(32u, init.getStagingBuffer().getSortedCount());
            EXPECT_EQ(32u, init.getStagingBuffer().size());
            EXPECT_FALSE(init.get(100));
            EXPECT_EQ(5u, init.getStagingBuffer().getItems().front().getIndex());
        }

        // The slot-0 write at field 7 is sorted in by the first consolidation. The later slot-2
        // write stays unsorted, so a read has to combine both.
        TEST(MemberStagingTest, PartialWritesMergeAcrossConsolidations)
        {
            ObjectInitializer init;
            init.set(packedKey(0, 7), PACK_2, pack_2::slotValue(0, pack_2::code_true), pack_2::slotMask(0));
            // 31 other writes make the first consolidation.
            for (std::uint32_t i = 0; i < 31; ++i) {
                init.set(100 + i, INT64, i, 0);
            }
            ASSERT_EQ(32u, init.getStagingBuffer().getSortedCount());
            init.set(packedKey(2, 7), PACK_2, pack_2::slotValue(2, pack_2::code_false), pack_2::slotMask(2));
            // The expected word is the union of both slot values, each at its own slot position.
            const std::uint64_t both =
                pack_2::slotValue(0, pack_2::code_true) | pack_2::slotValue(2, pack_2::code_false);
            // Read from the unsorted write over the sorted one.
            EXPECT_EQ(TypedValue(PACK_2, both), init.get(packedKey(0, 7)));
            EXPECT_EQ(TypedValue(PACK_2, both), init.get(packedKey(2, 7)));
            // A slot that was never staged is not answered, even though its word is.
            EXPECT_FALSE(init.get(packedKey(1, 7)));
            auto split = init.splitMembers();
            // Field 7 is the lowest index staged (the others are 100 to 130), so the run starts
            // there and its first entry holds the merged word.
            ASSERT_EQ(7u, split.m_first);
            EXPECT_EQ(PACK_2, split.m_pos_vt.m_types[0]);
            EXPECT_EQ(both, split.m_pos_vt.m_values[0]);
        }

        TEST(MemberStagingTest, SplitIntoRunAndIndexedItems)
        {
            struct Case
            {
                std::vector<std::uint32_t> indexes;
                std::uint32_t first;
                // run[i] describes field first + i. Each staged value is 1000 plus its field
                // index, so a misplaced value names the field it came from.
                std::vector<std::uint32_t> run; // field indexes with a value, in run order; 0 marks an empty slot
                std::vector<std::uint32_t> indexed;
            };
            // Cases fix where the run starts, how long it is and which fields fall back to indexed
            // items. For example, {5, 9} gives a five-entry run with three gaps, while {5, 10}
            // keeps only 5 in the run and moves 10 to the indexed list.
            const Case cases[] = {
                {{0, 1, 2, 10}, 0, {1, 1, 1}, {10}},
                {{1, 2}, 0, {0, 1, 1}, {}},
                {{5, 9}, 5, {1, 0, 0, 0, 1}, {}},
                // A first index beyond the item count: at most 2 n + 1 slots still.
                {{5, 10}, 5, {1}, {10}},
                {{3, 20000}, 3, {1}, {20000}},
                {{40, 41, 42, 30000, 30001}, 40, {1, 1, 1}, {30000, 30001}},
                {{}, 0, {}, {}},
                {{7}, 7, {1}, {}},
                {{0}, 0, {1}, {}},
                // f = 1, but the run is too sparse to start at 0.
                {{1, 3, 4}, 1, {1, 0, 1, 1}, {}},
                {{0, 1, 2, 3, 100, 101}, 0, {1, 1, 1, 1}, {100, 101}},
                {{0, 4, 8, 12, 16, 20}, 0, {1, 0, 0, 0, 1}, {8, 12, 16, 20}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::PrintToString(c.indexes));
                ObjectInitializer init;
                // Staged out of order: the split sorts.
                for (auto it = c.indexes.rbegin(); it != c.indexes.rend(); ++it) {
                    init.set(*it, INT64, 1000 + *it, 0);
                }
                const auto split = init.splitMembers();
                EXPECT_EQ(c.first, split.m_first);
                ASSERT_EQ(c.run.size(), split.m_pos_vt.size());
                for (std::size_t i = 0; i < c.run.size(); ++i) {
                    const std::uint32_t index = c.first + std::uint32_t(i);
                    if (c.run[i]) {
                        EXPECT_EQ(INT64, split.m_pos_vt.m_types[i]) << i;
                        EXPECT_EQ(1000u + index, split.m_pos_vt.m_values[i]) << i;
                    } else {
                        EXPECT_EQ(StorageClass::UNDEFINED, split.m_pos_vt.m_types[i]) << i;
                        // Gaps in the run must carry value 0 as well as UNDEFINED.
                        EXPECT_EQ(0u, split.m_pos_vt.m_values[i]) << i;
                    }
                }
                std::vector<std::uint32_t> indexed;
                for (const auto &item : split.m_index_vt) {
                    indexed.push_back(item.getIndex());
                    EXPECT_EQ(1000u + item.getIndex(), item.getValue());
                }
                EXPECT_EQ(c.indexed, indexed);
            }
        }

        // Runs 5000 random sets and clears on a MemberKeySet, checked against std::set. It probes
        // after every step, and the fixed seed 3 makes a failing step reproducible.
        TEST(MemberKeySetTest, PlainAndSlotKeys)
        {
            MemberKeySet keys;
            EXPECT_TRUE(keys.empty());
            std::set<std::uint64_t> model;
            std::mt19937_64 random(3);
            for (int step = 0; step < 5000; ++step) {
                // Up to 30 field indexes with slot keys: the list passes its threshold.
                const std::uint64_t key = (random() % 3 == 0) ? random() % 300
                                                                 : packedKey(1 + random() % 20, random() % 30);
                if (random() % 3 == 0) {
                    keys.clear(key);
                    model.erase(key);
                } else {
                    keys.set(key);
                    model.insert(key);
                }
                const std::uint64_t probe = (random() % 2) ? random() % 300 : packedKey(1 + random() % 20, random() % 30);
                ASSERT_EQ(model.count(probe) == 1, keys.test(probe)) << step;
                ASSERT_EQ(model.empty(), keys.empty());
            }
            // Every key the model still holds must test true before clearAll.
            for (std::uint64_t key : model) {
                EXPECT_TRUE(keys.test(key));
            }
            keys.clearAll();
            EXPECT_TRUE(keys.empty());
            for (std::uint64_t key : model) {
                EXPECT_FALSE(keys.test(key));
            }
            // Setting the plain key 1 << 24 must raise InternalException. Testing a key with slot
            // 100 must simply answer false, without throwing.
            EXPECT_THROW(keys.set(1u << 24), InternalException);
            EXPECT_FALSE(keys.test(packedKey(100, 1)));
        }

        // Random writes, withdrawals and reads against a map of the merged values.
        TEST(MemberStagingTest, AgreesWithAModel)
        {
            // Forty seeds, each with 50 to 449 random steps. The model maps a field index to its
            // merged type and value, and staged records which keys (plain or packed) were written
            // and not yet withdrawn.
            for (std::uint64_t seed = 1; seed <= 40; ++seed) {
                SCOPED_TRACE(seed);
                std::mt19937_64 random(seed);
                ObjectInitializer init;
                std::map<std::uint32_t, TypedValue> model;
                std::set<std::uint64_t> staged;
                // Packed words at field indexes 40..47; full values mostly below, but now
                // and then over a packed word, which they replace.
                auto pick = [&](Op::Kind set_kind) {
                    Op op{set_kind, 0};
                    if (set_kind == Op::SET_FULL || set_kind == Op::REMOVE_FULL) {
                        op.index = std::uint32_t(random() % 48);
                    } else {
                        op.index = 40 + std::uint32_t(random() % 8);
                        op.slot = std::uint32_t(random() % pack_2::slot_count);
                    }
                    return op;
                };
                const int steps = 50 + int(random() % 400);
                for (int step = 0; step < steps; ++step) {
                    // The roll picks an op: 0-3 full write, 4-6 slot write, 7 whole withdrawal, 8
                    // slot withdrawal, 9 read.
                    const auto roll = random() % 10;
                    if (roll < 4) {
                        Op op = pick(Op::SET_FULL);
                        op.value = random() % 1000;
                        apply(init, op);
                        model[op.index] = TypedValue(INT64, op.value);
                        staged.insert(op.index);
                    } else if (roll < 7) {
                        Op op = pick(Op::SET_SLOT);
                        op.value = random() % 4;
                        apply(init, op);
                        // A slot write over a full value switches the item to PACK_2 but keeps the
                        // full value's other bits, and only this slot's bits are replaced.
                        auto &entry = model[op.index];
                        entry.first = PACK_2;
                        entry.second = (entry.second & ~pack_2::slotMask(op.slot)) |
                                       pack_2::slotValue(op.slot, std::uint8_t(op.value));
                        staged.insert(packedKey(op.slot, op.index));
                    } else if (roll < 8) {
                        Op op = pick(Op::REMOVE_FULL);
                        apply(init, op);
                        // Only a key that is still staged changes the model. Withdrawing something
                        // never written leaves everything as it was.
                        if (staged.erase(op.index)) {
                            model.erase(op.index);
                        }
                    } else if (roll < 9) {
                        Op op = pick(Op::REMOVE_SLOT);
                        apply(init, op);
                        if (staged.erase(packedKey(op.slot, op.index))) {
                            auto it = model.find(op.index);
                            if (it != model.end()) {
                                it->second.second &= ~pack_2::slotMask(op.slot);
                                // Once every slot bit is gone the item disappears, matching the
                                // case where withdrawing the only slot erases the item.
                                if (it->second.second == 0) {
                                    model.erase(it);
                                }
                            }
                        }
                    } else {
                        // Reads probe either a plain index below 48 or a slot of fields 40 to 47,
                        // whether or not it was written.
                        Op op = pick(random() % 2 ? Op::SET_FULL : Op::SET_SLOT);
                        const std::uint64_t key = op.kind == Op::SET_FULL ? op.index : packedKey(op.slot, op.index);
                        const auto found = init.get(key);
                        // A key stays staged after another key of its field withdrew the whole item.
                        std::optional<TypedValue> expected;
                        // A read answers only when its own key is still staged and the field still
                        // exists in the model. It then returns the whole merged item, not just one
                        // slot.
                        if (staged.count(key) && model.count(op.index)) {
                            expected = model.at(op.index);
                        }
                        ASSERT_EQ(expected, found) << key;
                    }
                }
                // The ordered map gives the expected items in ascending index order, which is the
                // order consolidated produces.
                std::vector<XValue> expected;
                for (const auto &[index, value] : model) {
                    expected.emplace_back(index, value.first, value.second);
                }
                const auto items = consolidated(init);
                ASSERT_EQ(expected, items) << describe(items);
            }
        }

        TEST(MemberStagingTest, ClearedInitializerStartsEmpty)
        {
            // 40 slot writes on fields 0 to 39, with slots cycling 0 to 20. This is more than the
            // 32 writes that trigger a sort in ThirtySecondWriteConsolidates, so the clear meets a
            // buffer that has already been consolidated.
            ObjectInitializer init;
            for (std::uint32_t i = 0; i < 40; ++i) {
                init.set(packedKey(i % 21, i), PACK_2, pack_2::slotValue(i % 21, 1), pack_2::slotMask(i % 21));
            }
            EXPECT_TRUE(init.hasMembers());
            // After clearMembers, the initializer must report no members, answer no reads, hold an
            // empty buffer and split into an empty run with no indexed items.
            init.clearMembers();
            EXPECT_FALSE(init.hasMembers());
            EXPECT_FALSE(init.get(packedKey(1, 1)));
            EXPECT_EQ(0u, init.getStagingBuffer().size());
            const auto split = init.splitMembers();
            EXPECT_EQ(0u, split.m_pos_vt.size());
            EXPECT_TRUE(split.m_index_vt.empty());
        }

    }
}
