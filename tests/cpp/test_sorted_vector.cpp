/*
 * Checks v_sorted_vector, a sorted array of fixed-size items held in one record allocated from a
 * memspace. The tests use a packed 9-byte item whose tag the comparator ignores, which makes the
 * placement of equal items visible. The fixture supplies a counting memory space and a helper that
 * builds the items 10, 20 and so on in a record of a chosen capacity. Tests cover capacity from
 * runs and growth by doubling, shrinking, equal-item placement, and agreement with std::multiset
 * under random edits. They also cover callback reporting on erase, split and destroy, reading back
 * from an address, and append.
 */
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/CountingAllocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace vln
{
    namespace
    {
        // A 9-byte item ordered by its value; the tag does not take part, so equal
        // items can still be told apart.
        struct [[gnu::packed]] o_tagged
        {
            // Packed, so each item takes 9 bytes. The first test expects a record of 12 + 8 * 9
            // bytes for capacity 8.
            std::uint8_t m_tag = 0;
            std::uint64_t m_value = 0;
        };
        struct TaggedComp
        {
            // Compares values only, so items with equal value and different tags are equivalent.
            bool operator()(const o_tagged &a, const o_tagged &b) const { return a.m_value < b.m_value; }
        };
        using Vector = v_sorted_vector<o_tagged, std::uint64_t, TaggedComp>;

        o_tagged item(std::uint64_t value, std::uint8_t tag = 0) { return o_tagged{tag, value}; }

        std::vector<std::uint64_t> valuesOf(const Vector &vector)
        {
            std::vector<std::uint64_t> result;
            for (const o_tagged *it = vector.begin(); it != vector.end(); ++it) {
                result.push_back(it->m_value);
            }
            return result;
        }

        // Builds n already-sorted items 10, 20, up to 10 * n, each with tag 0.
        std::vector<o_tagged> run(std::uint64_t n)
        {
            std::vector<o_tagged> result;
            for (std::uint64_t i = 0; i < n; ++i) {
                result.push_back(item(10 * (i + 1)));
            }
            return result;
        }

        class SortedVectorTest : public ::testing::Test
        {
        protected:
            test::CountingSpace space{4096};
            Memspace &ms = space.m_memspace;

            // Counts the records the space's allocator holds, which lets a test check that destroy
            // frees its record.
            std::size_t live() const { return space.m_allocator->getLiveCount(); }

            // A vector of `size` items (10, 20, ...) in a record of `capacity` slots.
            Vector make(std::uint32_t size, std::uint32_t capacity, Vector::CallbackT callback = {})
            {
                const std::vector<o_tagged> items = run(size);
                return Vector(ms, items.data(), items.data() + size, capacity, 0, std::move(callback));
            }
        };

        // A run of length n gets the smallest power of two not below n, and at least 1: 0 gives 1,
        // 5 gives 8 and 9 gives 16.
        TEST_F(SortedVectorTest, NewVectorsAndRunsGetTheirCapacity)
        {
            Vector fresh(ms, 8);
            EXPECT_EQ(8u, fresh.capacity());
            EXPECT_EQ(0u, fresh.size());
            EXPECT_EQ(12u + 8 * 9, space.m_allocator->getAllocSize(fresh.getAddress()));

            const std::pair<std::uint32_t, std::uint32_t> from_runs[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {5, 8}, {9, 16}};
            for (auto [length, expected] : from_runs) {
                const std::vector<o_tagged> items = run(length);
                Vector vector(ms, items.data(), items.data() + length);
                EXPECT_EQ(expected, vector.capacity()) << "run of " << length;
                EXPECT_EQ(length, vector.size());
            }
        }

        TEST_F(SortedVectorTest, ReserveDoublesAndMovesTheRecord)
        {
            std::vector<std::uint64_t> seen;
            Vector vector(ms, 8, 0, [&](const o_tagged *p) { seen.push_back(p->m_value); });
            for (std::uint64_t v : {50, 10, 40, 20, 30, 80, 60, 70}) {
                // reserve returns false while the current capacity already suffices.
                EXPECT_FALSE(vector.reserve(vector.size() + 1));
                vector.insert(item(v));
            }
            const AddressType before = vector.getAddress();
            // Nine items do not fit in 8, so the capacity doubles to 16 and the record moves to a
            // new address.
            EXPECT_TRUE(vector.reserve(9));
            EXPECT_NE(before, vector.getAddress());
            EXPECT_EQ(16u, vector.capacity());
            vector.insert(item(90));
            EXPECT_EQ((std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60, 70, 80, 90}), valuesOf(vector));
            EXPECT_FALSE(ms.getAllocator().isAllocated(before)) << "the old record is freed";
            // The callback fires only for items leaving the vector, never for those carried into
            // the new record.
            EXPECT_TRUE(seen.empty()) << "items that only move are not reported";

            // The maximum clips the doubling: 453, not 512.
            Vector clipped(ms, 8);
            EXPECT_TRUE(clipped.reserve(453, 453));
            EXPECT_EQ(453u, clipped.capacity());
            // A maximum below what is needed cannot make room and changes nothing.
            Vector full = make(8, 8);
            // Needing 9 with a maximum of 4 fails: it returns false and keeps capacity 8 and all 8
            // items.
            EXPECT_FALSE(full.reserve(9, 4));
            EXPECT_EQ(8u, full.capacity());
            EXPECT_EQ(8u, full.size());
        }

        // The target is the smallest power of two that holds the items. Shrinking happens only
        // when that target is at least 8 and below the capacity. So 6 of 32 becomes 8 and 17 of 64
        // becomes 32, but 3 of 32 would target 4 and stays at 32.
        TEST_F(SortedVectorTest, ShrinkToFitOnlyToEightOrMoreAndBelowTheCapacity)
        {
            struct Case
            {
                std::uint32_t size, capacity;
                bool shrinks;
                std::uint32_t after;
            };
            const Case cases[] = {{0, 8, false, 8},   {1, 8, false, 8},   {3, 8, false, 8},   {3, 32, false, 32},
                                  {6, 32, true, 8},   {9, 16, false, 16}, {9, 64, true, 16},  {16, 16, false, 16},
                                  {17, 64, true, 32}, {8, 8, false, 8},   {1, 64, false, 64}, {453, 453, false, 453}};
            for (const Case &c : cases) {
                Vector vector = make(c.size, c.capacity);
                EXPECT_EQ(c.shrinks, vector.shrinkToFit()) << c.size << " of " << c.capacity;
                EXPECT_EQ(c.after, vector.capacity()) << c.size << " of " << c.capacity;
                EXPECT_EQ(run(c.size).size(), vector.size());
                // Shrinking keeps the values and their order, compared against a fresh vector of
                // the same shape.
                EXPECT_EQ(valuesOf(make(c.size, c.capacity)), valuesOf(vector));
            }
        }

        TEST_F(SortedVectorTest, EqualItemsGoBeforeTheOneTheSearchEndsOn)
        {
            Vector vector(ms, 8);
            vector.insert(item(5, 1));
            vector.insert(item(5, 2));
            vector.insert(item(3, 3));
            vector.insert(item(5, 4));
            std::vector<std::uint8_t> tags;
            for (const o_tagged *it = vector.begin(); it != vector.end(); ++it) {
                tags.push_back(it->m_tag);
            }
            // Two items: the scan stops at the first equal one. Three: the bisection
            // meets an equal item in the middle (tag 2) and the new one goes before it.
            EXPECT_EQ((std::vector<std::uint8_t>{3, 4, 2, 1}), tags);
            // Returns some item with the value, not a particular tag. Values 4 and 6 fall between
            // or beyond the stored ones.
            const o_tagged *found = vector.findExact(item(5));
            ASSERT_NE(nullptr, found);
            EXPECT_EQ(5u, found->m_value);
            EXPECT_EQ(nullptr, vector.findExact(item(4)));
            EXPECT_EQ(nullptr, vector.findExact(item(6)));
        }

        TEST_F(SortedVectorTest, AgreesWithAMultisetUnderRandomChanges)
        {
            // A fixed seed makes the 3000 steps repeat identically, and the multiset serves as the
            // reference for contents and order.
            std::mt19937 random(3);
            std::multiset<std::uint64_t> model;
            Vector vector(ms, 8);
            for (int step = 0; step < 3000; ++step) {
                const std::uint64_t value = random() % 200;
                // Up to 256 items: a record stays within one page.
                const bool grow = model.size() < 150 ? random() % 3 != 0 : model.size() < 256 && random() % 2 == 0;
                if (grow || model.empty()) {
                    // Makes room for one more item before insert, doubling the record when it is
                    // full.
                    vector.reserve(vector.size() + 1);
                    vector.insert(item(value));
                    model.insert(value);
                } else {
                    const o_tagged *found = vector.findExact(item(value));
                    ASSERT_EQ(model.count(value) != 0, found != nullptr) << value;
                    if (found) {
                        vector.erase(found);
                        // Removes a single occurrence, matching the vector, which erases only the
                        // one item found.
                        model.erase(model.find(value));
                    }
                }
                if (step % 97 == 0) {
                    // Shrinking before the reopen also exercises the smaller record it leaves
                    // behind.
                    vector.shrinkToFit();
                    // Reopened from its address, the vector reads the same.
                    vector = Vector(mptr(ms, vector.getAddress()));
                }
                ASSERT_EQ(std::vector<std::uint64_t>(model.begin(), model.end()), valuesOf(vector)) << "step " << step;
            }
        }

        TEST_F(SortedVectorTest, EraseReportsTheItemBeforeTheRestMoves)
        {
            std::vector<std::uint64_t> seen;
            Vector *self = nullptr;
            // The callback sees the erased item still in its slot, with the size still at 5. Only
            // afterwards do the later items shift down.
            Vector vector = make(5, 8, [&](const o_tagged *p) {
                seen.push_back(p->m_value);
                // Still in place: the following item has not moved over it yet.
                EXPECT_EQ(p->m_value, self->begin()[1].m_value);
                EXPECT_EQ(5u, self->size());
            });
            self = &vector;
            vector.erase(vector.begin() + 1);
            EXPECT_EQ(std::vector<std::uint64_t>{20}, seen);
            EXPECT_EQ((std::vector<std::uint64_t>{10, 30, 40, 50}), valuesOf(vector));
        }

        TEST_F(SortedVectorTest, SplitMovesTheTailIntoAVectorOfTheSameCapacity)
        {
            int calls = 0;
            Vector vector = make(8, 16, [&](const o_tagged *) { ++calls; });
            // Splitting at begin() + 2 leaves 10 and 20 behind and moves 30 to 80 into a new
            // vector of capacity 16. No callback fires, because the items only move.
            Vector tail = vector.split(vector.begin() + 2);
            EXPECT_EQ((std::vector<std::uint64_t>{10, 20}), valuesOf(vector));
            EXPECT_EQ((std::vector<std::uint64_t>{30, 40, 50, 60, 70, 80}), valuesOf(tail));
            EXPECT_EQ(16u, tail.capacity());
            EXPECT_EQ(16u, vector.capacity());
            EXPECT_EQ(0, calls);
            // The tail keeps the callback and the flags.
            Vector flagged(ms, 8, 0x5a);
            flagged.insert(item(1));
            flagged.insert(item(2));
            EXPECT_EQ(0x5au, flagged.split(flagged.begin() + 1).flags());
            tail.destroy();
            // Destroying the tail reports its six items through the callback it inherited.
            EXPECT_EQ(6, calls);
        }

        TEST_F(SortedVectorTest, DestroyReportsEveryUsedSlotOnceAndFreesTheRecord)
        {
            const std::size_t baseline = live();
            std::multiset<std::uint64_t> seen;
            // Stale bytes in the unused slots must not be reported.
            Vector vector = make(8, 16, [&](const o_tagged *p) { seen.insert(p->m_value); });
            vector.erase(vector.begin() + 7);
            vector.erase(vector.begin());
            // Drops the reports from the two erasures, so that only destroy's reports remain.
            seen.clear();
            vector.destroy();
            EXPECT_EQ((std::multiset<std::uint64_t>{20, 30, 40, 50, 60, 70}), seen);
            EXPECT_TRUE(vector.isNull());
            // Destroy freed the record and brought the live count back to its starting value.
            EXPECT_EQ(baseline, live());
        }

        // Opened for reading, a block takes its size from its own capacity word and
        // never asks the allocator, unless that word makes it larger than allowed.
        // The allocator of this space answers only for live records, so a record
        // released behind the vector's back shows which way the size was found.
        TEST_F(SortedVectorTest, OpenedForReadingTheSizeComesFromTheHeaderWhenPlausible)
        {
            // Capacities 1, 8 and 453, each holding up to 5 items. The record is freed after the
            // first read, so the second read can rely only on the header.
            for (std::uint32_t capacity : {1u, 8u, 453u}) {
                Vector vector = make(std::min(capacity, 5u), capacity);
                const AddressType address = vector.getAddress();
                const std::vector<std::uint64_t> expected = valuesOf(vector);
                EXPECT_EQ(expected, valuesOf(Vector::openSized(mptr(ms, address), 4096))) << capacity;
                space.m_allocator->free(address);
                EXPECT_EQ(expected, valuesOf(Vector::openSized(mptr(ms, address), 4096))) << capacity;
                // The plain open asks the allocator, which no longer knows the record.
                EXPECT_THROW(valuesOf(Vector(mptr(ms, address))), InternalException);
                // A capacity beyond the limit is not trusted.
                EXPECT_THROW(valuesOf(Vector::openSized(mptr(ms, address), Vector::record_type::sizeOf(capacity) - 1)),
                             InternalException);
            }
            // A capacity word of 0 is not trusted either.
            Vector vector = make(3, 8);
            const AddressType address = vector.getAddress();
            {
                // A raw handle writes a capacity of 0 into the record's header.
                Vector::handle_type raw(mptr(ms, address));
                raw.modify().m_capacity = 0;
            }
            space.m_allocator->free(address);
            EXPECT_THROW(valuesOf(Vector::openSized(mptr(ms, address), 4096)), InternalException);
        }

        TEST_F(SortedVectorTest, AppendGrowsAndKeepsTheOrder)
        {
            Vector vector = make(3, 4);
            const std::vector<o_tagged> more = {item(40), item(40), item(50)};
            // Appending one item to 3 of 4 needs no growth and returns false.
            EXPECT_FALSE(vector.append(more.data(), more.data() + 1));
            // Two more items need 6 slots, so the capacity doubles to 8 and append returns true.
            // The duplicate 40 is kept.
            EXPECT_TRUE(vector.append(more.data() + 1, more.data() + 3));
            EXPECT_EQ(8u, vector.capacity());
            EXPECT_EQ((std::vector<std::uint64_t>{10, 20, 30, 40, 40, 50}), valuesOf(vector));
        }

    }
}
