// Key-ordered views of range-tree blocks, so that a range costs what its
// result costs rather than what its blocks cost.
//
// A block keeps its items in address order, which a range by key cannot seek.
// BlockKeyViews keeps, for the blocks a range has touched, a copy of their
// items sorted by key (the key order of BlockItemT); a range then finds its
// part of a block by two binary searches and sorts only that part back into
// block order for the walk (FT_SliceIterator).
//
// Contract:
// - One BlockKeyViews per stored tree and memspace in a process, shared by
//   every RangeTree object open on it (RangeTree::views), so that a change made
//   through any of them drops the views of all.
// - A view is valid only at the state number it was built at and while its
//   block holds as many items as the view; the tree drops every view on each
//   bulk change, split, destroy and detach (commit, refresh, atomic sections).
// - Memory bound: at most budget() items (16 bytes each) over all views of one
//   tree after each get; the least recently used views go first, and a block
//   larger than the whole budget gets no view (its ranges walk it item by item
//   as before).
// - Views are immutable once built and shared: an iterator keeps the slice it
//   walks alive after its view is dropped.
// - Thread-safe (its own mutex); the callers are serialised anyway.
#pragma once

#include "core/collections/full_text/FT_BlockIterator.hpp"
#include "core/collections/range_tree/KeyRange.hpp"
#include "core/collections/range_tree/RangeTreeBlock.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vln
{

    template <typename K> class BlockKeyViews
    {
    public:
        using ItemT = BlockItemT<K>;
        using Items = std::vector<ItemT>;
        using ItemsPtr = std::shared_ptr<const Items>;
        using Block = RangeTreeBlock<K>;

        // 2^21 items: 32 MiB of views per tree.
        static constexpr std::uint64_t DEFAULT_BUDGET = std::uint64_t(1) << 21;

        static std::uint64_t budget() { return budgetWord().load(std::memory_order_relaxed); }
        // Sets the bound (in items); the process-wide knob, applied at the next get.
        static void setBudget(std::uint64_t items) { budgetWord().store(items, std::memory_order_relaxed); }

        // The views of the tree at `tree_address` in the memspace (one per pair).
        static std::shared_ptr<BlockKeyViews> shared(const void *memspace, std::uint64_t tree_address)
        {
            static std::mutex mutex;
            static std::map<std::pair<const void *, std::uint64_t>, std::weak_ptr<BlockKeyViews>> registry;
            std::lock_guard<std::mutex> lock(mutex);
            const auto key = std::make_pair(memspace, tree_address);
            if (auto found = registry[key].lock()) {
                return found;
            }
            // Drop expired entries now and then, so the registry stays small.
            for (auto it = registry.begin(); it != registry.end();) {
                it = it->second.expired() ? registry.erase(it) : std::next(it);
            }
            auto fresh = std::make_shared<BlockKeyViews>();
            registry[key] = fresh;
            return fresh;
        }

        // The block's items in key order, built now when missing or stale; null
        // when the block is larger than the budget.
        ItemsPtr get(const Block &block, std::uint32_t state)
        {
            const std::uint64_t address = block.getAddress();
            const std::uint64_t count = block.size();
            const std::uint64_t limit = budget();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // A budget lowered since the views were built applies at once.
                evictTo(limit);
                auto it = m_views.find(address);
                if (it != m_views.end()) {
                    if (it->second.state == state && it->second.items->size() == count) {
                        it->second.last_use = ++m_clock;
                        return it->second.items;
                    }
                    m_items -= it->second.items->size();
                    m_views.erase(it);
                }
            }
            if (count == 0 || count > limit) {
                return nullptr;
            }
            auto items = std::make_shared<Items>();
            items->reserve(count);
            for (auto i = block.begin(); !i.isEnd(); ++i) {
                items->push_back(*i);
            }
            std::sort(items->begin(), items->end(), typename ItemT::KeyComp());
            std::lock_guard<std::mutex> lock(m_mutex);
            evictTo(limit - items->size());
            m_items += items->size();
            m_views[address] = View{items, state, ++m_clock};
            return items;
        }

        void dropAll()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_views.clear();
            m_items = 0;
        }

        // Items held by the views now (for tests of the bound).
        std::uint64_t itemCount() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_items;
        }
        std::size_t viewCount() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_views.size();
        }

        // The items of a key-ordered view within the range, in block order.
        static ItemsPtr slice(const Items &view, const KeyRange<K> &range)
        {
            const auto first = std::partition_point(view.begin(), view.end(),
                                                    [&](const ItemT &item) { return range.isBelowLow(item.getKey()); });
            const auto last = std::partition_point(first, view.end(),
                                                   [&](const ItemT &item) { return !range.isAboveHigh(item.getKey()); });
            auto result = std::make_shared<Items>(first, last);
            sortInBlockOrder(*result);
            return result;
        }

        // Items in key order into block order (address, then key). Larger runs
        // take a stable radix sort by address over the bytes that differ: equal
        // addresses keep their key order, which is what block order asks of them.
        static void sortInBlockOrder(Items &items)
        {
            if (items.size() < RADIX_MIN) {
                std::sort(items.begin(), items.end(), typename ItemT::CompT());
                return;
            }
            std::uint64_t any = 0, all = ~std::uint64_t(0);
            for (const ItemT &item : items) {
                const std::uint64_t value = item.m_value;
                any |= value;
                all &= value;
            }
            const std::uint64_t varying = any ^ all;
            Items buffer(items.size());
            for (unsigned shift = 0; shift < 64; shift += 8) {
                if (((varying >> shift) & 0xFF) == 0) {
                    continue;
                }
                std::size_t starts[257] = {};
                for (const ItemT &item : items) {
                    ++starts[((std::uint64_t(item.m_value) >> shift) & 0xFF) + 1];
                }
                for (std::size_t i = 1; i < 257; ++i) {
                    starts[i] += starts[i - 1];
                }
                for (const ItemT &item : items) {
                    buffer[starts[(std::uint64_t(item.m_value) >> shift) & 0xFF]++] = item;
                }
                items.swap(buffer);
            }
        }

        static constexpr std::size_t RADIX_MIN = 256;

    private:
        struct View
        {
            ItemsPtr items;
            std::uint32_t state = 0;
            std::uint64_t last_use = 0;
        };

        mutable std::mutex m_mutex;
        std::unordered_map<std::uint64_t, View> m_views;
        std::uint64_t m_items = 0;
        std::uint64_t m_clock = 0;

        // Drops the least recently used views until at most `items` remain held.
        void evictTo(std::uint64_t items)
        {
            while (!m_views.empty() && m_items > items) {
                auto oldest = m_views.begin();
                for (auto it = m_views.begin(); it != m_views.end(); ++it) {
                    if (it->second.last_use < oldest->second.last_use) {
                        oldest = it;
                    }
                }
                m_items -= oldest->second.items->size();
                m_views.erase(oldest);
            }
        }

        static std::atomic<std::uint64_t> &budgetWord()
        {
            static std::atomic<std::uint64_t> word{DEFAULT_BUDGET};
            return word;
        }
    };

    // The items of one block within a key range, walked as a block iterator
    // would walk the block with the range applied item by item (FT_BoundIterator):
    // the same items in the same order, the same joins and limits. It reports
    // the block iterator's type and compares by the block, as the bound
    // iterator does. joinBound moves to the first item of the slice not below
    // the key; peek is not supported.
    template <typename K> class FT_SliceIterator : public FT_RangeBlockIterator<K>
    {
    public:
        using base_t = FT_RangeBlockIterator<K>;
        using typename base_t::Index;
        using key_t = typename base_t::key_t;
        using ItemT = BlockItemT<K>;
        using ItemsPtr = std::shared_ptr<const std::vector<ItemT>>;

        // Takes a fresh id; `items` are the block's items within the range, in block order.
        FT_SliceIterator(const Index &block, int direction, ItemsPtr items)
            : base_t(block, direction), m_items(std::move(items)), m_limit_direction(direction)
        {
            if (m_items->empty()) {
                m_pos = END;
            } else {
                m_pos = direction > 0 ? 0 : static_cast<std::ptrdiff_t>(m_items->size()) - 1;
            }
        }

        bool isEnd() const override { return m_pos == END; }

        void next(key_t *key = nullptr) override
        {
            if (key && !isEnd()) {
                *key = getKey();
            }
            stepBackward();
        }

        using base_t::getKey;
        key_t getKey() const override { return isEnd() ? key_t() : item().getValue(); }

        void stepForward() override
        {
            if (isEnd()) {
                return;
            }
            if (++m_pos == size()) {
                m_pos = END;
                return;
            }
            applyLimit();
        }

        void stepBackward() override
        {
            if (isEnd()) {
                return;
            }
            if (m_pos == 0) {
                m_pos = END;
                return;
            }
            --m_pos;
            applyLimit();
        }

        bool join(key_t key, int direction) override
        {
            const typename ItemT::CompT comp;
            const ItemT probe = direction >= 1 ? ItemT(std::numeric_limits<K>::min(), key)
                                               : ItemT(std::numeric_limits<K>::max(), key);
            if (m_limited && !inLimit(probe)) {
                m_pos = END;
                return false;
            }
            if (isEnd()) {
                return false;
            }
            const auto &items = *m_items;
            if (direction >= 1) {
                // The first item not less than the probe from the current one on.
                const auto at = std::lower_bound(items.begin() + m_pos, items.end(), probe, comp);
                if (at == items.end()) {
                    m_pos = END;
                    return false;
                }
                m_pos = at - items.begin();
            } else {
                // The last item not greater than the probe up to the current one.
                const auto at = std::upper_bound(items.begin(), items.begin() + m_pos + 1, probe, comp);
                if (at == items.begin()) {
                    m_pos = END;
                    return false;
                }
                m_pos = (at - items.begin()) - 1;
            }
            return applyLimit();
        }

        void joinBound(key_t key) override
        {
            if (m_limited) {
                THROWF(InternalException)
                    << "joinBound cannot be used with limited iterator, first call joinBound, set limits next";
            }
            if (isEnd()) {
                return;
            }
            const typename ItemT::CompT comp;
            const ItemT probe(std::numeric_limits<K>::min(), key);
            const auto &items = *m_items;
            if (comp(item(), probe)) {
                m_pos = END;
                return;
            }
            m_pos = std::lower_bound(items.begin(), items.begin() + m_pos + 1, probe, comp) - items.begin();
        }

        std::optional<key_t> peek(key_t) override { throw std::runtime_error("Not implemented"); }
        bool isNextKeyDuplicated() const override { return false; }

        bool limitBy(key_t key) override
        {
            m_limit = ft::isDescending(this->m_direction) ? ItemT(std::numeric_limits<K>::max(), key)
                                                          : ItemT(std::numeric_limits<K>::min(), key);
            m_limited = true;
            if (isEnd()) {
                return false;
            }
            return applyLimit();
        }

        void stop() override { m_pos = END; }

        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override
        {
            return std::make_unique<FT_SliceIterator>(this->m_index, direction, m_items);
        }

        const std::type_info &typeInfo() const override { return typeid(base_t); }

        const ItemT &getItem() const { return item(); }
        std::size_t sliceSize() const { return m_items->size(); }

    private:
        static constexpr std::ptrdiff_t END = -1;

        ItemsPtr m_items;
        std::ptrdiff_t m_pos = END;
        int m_limit_direction;
        bool m_limited = false;
        ItemT m_limit;

        std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(m_items->size()); }
        const ItemT &item() const { return (*m_items)[static_cast<std::size_t>(m_pos)]; }

        // The limit is exclusive in the walk's first direction (0 admits nothing).
        bool inLimit(const ItemT &x) const
        {
            if (!m_limited) {
                return true;
            }
            const typename ItemT::CompT comp;
            if (m_limit_direction > 0) {
                return comp(x, m_limit);
            }
            if (m_limit_direction < 0) {
                return comp(m_limit, x);
            }
            return false;
        }

        bool applyLimit()
        {
            if (!isEnd() && !inLimit(item())) {
                m_pos = END;
            }
            return !isEnd();
        }
    };

}
