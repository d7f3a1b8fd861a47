#include "core/collections/b_index/mb_index.hpp"
#include "core/metaprog/Multimorph.hpp"
#include "support/BucketIndex.hpp"
#include "support/CountingAllocator.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace vln
{
    namespace
    {
        using object_model::o_pair_item;
        using object_model::o_typed_item;
        using object_model::ValueT_Address;
        using SetIndex = MorphingBIndex<o_typed_item, ValueT_Address<o_typed_item>>;
        using DictIndex = MorphingBIndex<o_pair_item, ValueT_Address<o_pair_item>>;
        using SetBuckets = test::BucketIndex<o_typed_item>;
        using DictBuckets = test::BucketIndex<o_pair_item>;
        using bindex::type;

        constexpr StorageClass A = StorageClass::INT64;
        constexpr StorageClass B = StorageClass::FP_NUMERIC64;

        o_typed_item item(std::uint64_t value, StorageClass storage_class = A) { return {storage_class, value}; }
        o_pair_item pair(std::uint64_t key, std::uint64_t value, StorageClass key_class = A)
        {
            return {item(key, key_class), item(value, B)};
        }

        // Records what is allocated and freed, by size, on top of the counting allocator.
        class LoggingAllocator : public test::CountingAllocator
        {
        public:
            using CountingAllocator::CountingAllocator;
            std::vector<std::size_t> m_allocs;
            std::vector<std::size_t> m_frees;
            // Allocations left before one fails (none fails while negative).
            int m_fail_after = -1;

            std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot = 0, bool aligned = false,
                                                std::uint8_t realm = 0, std::uint8_t locality = 0) override
            {
                if (m_fail_after == 0) {
                    return std::nullopt;
                }
                if (m_fail_after > 0) {
                    --m_fail_after;
                }
                m_allocs.push_back(size);
                return CountingAllocator::tryAlloc(size, slot, aligned, realm, locality);
            }
            void free(AddressType address) override
            {
                m_frees.push_back(getAllocSize(address));
                CountingAllocator::free(address);
            }
        };

        struct Space
        {
            std::shared_ptr<LoggingAllocator> m_allocator = std::make_shared<LoggingAllocator>(4096);
            Memspace m_memspace{std::make_shared<DRAM_Prefix>(4096), m_allocator};
        };

        class MorphingTest : public ::testing::Test
        {
        protected:
            Space space;
            Memspace &ms = space.m_memspace;
            LoggingAllocator &allocator = *space.m_allocator;

            std::size_t live() const { return space.m_allocator->getLiveCount(); }

            template <typename Index> static auto itemsOf(const Index &index, int direction = 1)
            {
                std::vector<std::remove_cvref_t<decltype(*index.beginJoin(1).deref(nullptr))>> result;
                auto it = index.beginJoin(direction);
                for (; !it.isEnd(it.m_raw);) {
                    result.push_back(*it.deref(it.m_raw));
                    if (direction > 0) {
                        it.increment(it.m_raw);
                    } else {
                        it.decrement(it.m_raw);
                    }
                }
                return result;
            }

            static std::vector<std::uint64_t> values(const std::vector<o_typed_item> &items)
            {
                std::vector<std::uint64_t> result;
                for (const o_typed_item &i : items) {
                    result.push_back(i.m_value);
                }
                return result;
            }
            static std::vector<std::uint64_t> keys(const std::vector<o_pair_item> &items)
            {
                std::vector<std::uint64_t> result;
                for (const o_pair_item &i : items) {
                    result.push_back(i.m_first.m_value);
                }
                return result;
            }

            // A set bucket grown by single inserts to n items (values 10, 20, ...).
            SetIndex setOf(std::size_t n)
            {
                SetIndex index(ms, 48);
                if (n > 0) {
                    index.createNew(item(10));
                } else {
                    index.createNew(type::empty);
                }
                for (std::size_t i = 1; i < n; ++i) {
                    index.morphToAndInsert(item(10 * (i + 1)));
                }
                return index;
            }
            DictIndex dictOf(std::size_t n)
            {
                DictIndex index(ms, 48);
                if (n > 0) {
                    index.createNew(pair(10, 1));
                } else {
                    index.createNew(type::empty);
                }
                for (std::size_t i = 1; i < n; ++i) {
                    index.morphToAndInsert(pair(10 * (i + 1), i + 1));
                }
                return index;
            }
        };

        TEST_F(MorphingTest, SizeLimitAndCodeByCount)
        {
            const std::pair<std::uint32_t, std::uint32_t> limits[] = {
                {0, 6}, {6, 6}, {7, 12}, {12, 12}, {13, 24}, {48, 48}, {49, 96}, {3u << 30, 3u << 30}};
            for (const auto &[hint, limit] : limits) {
                EXPECT_EQ(limit, SetIndex::sizeLimitOf(hint)) << hint;
            }
            // Above 3 * 2^30 the doubling would wrap around to a small limit.
            EXPECT_NE("", test::messageOf<InternalException>([] { SetIndex::sizeLimitOf((3u << 30) + 1); }));

            const SetIndex index(ms, 48);
            const std::pair<std::uint64_t, type> codes[] = {
                {0, type::empty},          {1, type::itty},           {2, type::array_2},
                {3, type::array_3},        {4, type::array_4},        {5, type::sorted_vector},
                {48, type::sorted_vector}, {49, type::bindex},        {1000, type::bindex}};
            for (const auto &[n, code] : codes) {
                EXPECT_EQ(code, index.codeFor(n)) << n;
            }
        }

        TEST_F(MorphingTest, SetBucketClimbsOneFormAtATime)
        {
            SetIndex index(ms, 48);
            index.createNew(item(10));
            std::vector<type> seen = {index.getType()};
            allocator.m_allocs.clear();
            for (std::uint64_t v = 2; v <= 6; ++v) {
                index.morphToAndInsert(item(10 * v));
                seen.push_back(index.getType());
            }
            EXPECT_EQ((std::vector<type>{type::itty, type::array_2, type::array_3, type::array_4,
                                         type::sorted_vector, type::sorted_vector}),
                      seen);
            // Arrays of 18, 27 and 36 bytes; the fifth item: a vector of capacity 4
            // (48 bytes) from the four, at once grown to capacity 8 (84 bytes).
            EXPECT_EQ((std::vector<std::size_t>{18, 27, 36, 48, 84}), allocator.m_allocs);
            EXPECT_EQ(84u, index.getStorageSize());

            for (std::uint64_t v = 7; v <= 49; ++v) {
                EXPECT_EQ(v == 49, index.morphToAndInsert(item(10 * v))) << v;
            }
            EXPECT_EQ(type::bindex, index.getType());
            EXPECT_EQ(49u, index.size());
            std::vector<std::uint64_t> expected;
            for (std::uint64_t v = 1; v <= 49; ++v) {
                expected.push_back(10 * v);
            }
            EXPECT_EQ(expected, values(itemsOf(index)));
            // One node (41 bytes) besides the head and the header, one block of 64.
            EXPECT_EQ(711u, index.getStorageSize());

            index.destroy();
            EXPECT_EQ(0u, live());
        }

    }
}
