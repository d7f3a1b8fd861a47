// Helpers of the range and sort iterator tests: an index handle over a record
// shaped as the ordered index's, a memspace with a UUID, and plain models of
// what a range walk and a sort must return.
#pragma once

#include "core/collections/range_tree/RT_Common.hpp"
#include "core/vspace/v_object.hpp"

#include "support/CountingAllocator.hpp"
#include "support/RangeTreeHarness.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vln::test
{

    // The ordered index's record: the common object header, two u16 fields (the
    // second the index data type) and the range tree's address.
    struct [[gnu::packed]] o_index_shape
    {
        std::uint8_t m_header[12] = {};
        std::uint16_t m_flags = 0;
        std::uint16_t m_data_type = 1;
        std::uint64_t m_tree_addr = 0;
    };
    static_assert(sizeof(o_index_shape) == 24);

    // An in-memory space whose memspace carries a UUID.
    struct UuidSpace
    {
        std::shared_ptr<CountingAllocator> m_allocator;
        Memspace m_memspace;

        UuidSpace(std::uint64_t page_size, std::uint64_t uuid)
            : m_allocator(std::make_shared<CountingAllocator>(page_size)),
              m_memspace(std::make_shared<DRAM_Prefix>(page_size), m_allocator, uuid)
        {
        }
    };

    inline IndexHandle makeIndexRecord(Memspace &memspace, std::uint16_t data_type, AddressType tree_address)
    {
        v_object<o_index_shape> record(new_instance, memspace, FlagSet<AccessOptions>{});
        record.modify().m_data_type = data_type;
        record.modify().m_tree_addr = tree_address;
        return IndexHandle(memspace, record.getAddress());
    }

    // A tree reference that does not own the tree (the harness does).
    template <typename K> RangeTreePtr<K> borrow(RangeTree<K> &tree)
    {
        return RangeTreePtr<K>(RangeTreePtr<K>(), &tree);
    }

    using Addresses = std::vector<std::uint64_t>;

    // What one ordered index holds.
    template <typename K> struct IndexModel
    {
        std::set<std::pair<K, std::uint64_t>> m_items;
        std::set<std::uint64_t> m_nulls;

        void fill(RangeTreeHarness<K> &h) const
        {
            for (const auto &[k, a] : m_items) {
                h.add(k, a);
            }
            for (std::uint64_t a : m_nulls) {
                h.addNull(a);
            }
            h.flush();
        }

        // The addresses of the range as a sorted multiset (one per item).
        Addresses rangeMultiset(const KeyRange<K> &range, bool null_first) const
        {
            Addresses result;
            for (const auto &[k, a] : m_items) {
                if (range.contains(k)) {
                    result.push_back(a);
                }
            }
            if (range.takesNulls(null_first)) {
                result.insert(result.end(), m_nulls.begin(), m_nulls.end());
            }
            std::sort(result.begin(), result.end());
            return result;
        }
    };

    // One level of a (possibly nested) sort.
    template <typename K> struct SortLevel
    {
        const IndexModel<K> *m_index;
        bool m_ascending;
        bool m_null_first;
    };

    // The addresses a sort returns: the selected items of the first level in
    // (key, address) order, nulls (descending addresses) first exactly when
    // ascending equals null-first; with further levels, every run of equal keys
    // and the null group sorted by the next level over the run's objects.
    template <typename K>
    Addresses sortModel(const std::vector<SortLevel<K>> &levels, std::size_t at,
                        const std::optional<std::set<std::uint64_t>> &query)
    {
        const SortLevel<K> &level = levels[at];
        const auto selected = [&](std::uint64_t a) { return !query || query->count(a) != 0; };
        std::vector<std::pair<K, std::uint64_t>> items;
        for (const auto &item : level.m_index->m_items) {
            if (selected(item.second)) {
                items.push_back(item);
            }
        }
        if (!level.m_ascending) {
            std::reverse(items.begin(), items.end());
        }
        std::set<std::uint64_t> nulls;
        for (std::uint64_t a : level.m_index->m_nulls) {
            if (selected(a)) {
                nulls.insert(a);
            }
        }
        const bool last = at + 1 == levels.size();
        Addresses null_part;
        if (last) {
            null_part.assign(nulls.rbegin(), nulls.rend());
        } else if (!nulls.empty()) {
            null_part = sortModel(levels, at + 1, nulls);
        }
        Addresses keyed;
        for (std::size_t i = 0; i < items.size();) {
            if (last) {
                keyed.push_back(items[i].second);
                ++i;
                continue;
            }
            std::set<std::uint64_t> group;
            std::size_t j = i;
            for (; j < items.size() && items[j].first == items[i].first; ++j) {
                group.insert(items[j].second);
            }
            const Addresses sorted = sortModel(levels, at + 1, group);
            keyed.insert(keyed.end(), sorted.begin(), sorted.end());
            i = j;
        }
        Addresses result;
        if (level.m_ascending == level.m_null_first) {
            result = null_part;
            result.insert(result.end(), keyed.begin(), keyed.end());
        } else {
            result = keyed;
            result.insert(result.end(), null_part.begin(), null_part.end());
        }
        return result;
    }

    // Runs fn and checks that it throws E with exactly this message.
    template <typename E, typename Fn> void expectThrowWithMessage(Fn &&fn, const std::string &message)
    {
        try {
            fn();
            ADD_FAILURE() << "nothing was thrown; expected: " << message;
        } catch (const E &e) {
            if constexpr (requires { e.getMessage(); }) {
                EXPECT_EQ(message + "\n", e.getMessage());
            } else {
                EXPECT_EQ(message, std::string(e.what()));
            }
        }
    }

    // Every key an iterator yields through next.
    inline Addresses walkBase(FT_IteratorBase &it)
    {
        Addresses keys;
        while (!it.isEnd()) {
            UniqueAddress k;
            it.next(&k);
            keys.push_back(k.getValue());
        }
        return keys;
    }

    inline Addresses sortedCopy(Addresses values)
    {
        std::sort(values.begin(), values.end());
        return values;
    }

}
