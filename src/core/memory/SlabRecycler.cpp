/*
 * Keeps a bounded first-in-first-out list of strong slab references: append evicts from the front,
 * and erase removes the oldest match.
 */
#include "core/memory/SlabRecycler.hpp"

#include <algorithm>

namespace vln
{

    void SlabRecycler::append(std::shared_ptr<SlabItem> item)
    {
        m_items.push_back(std::move(item));
        // Capacity 2 after three appends keeps the last two; capacity 0 drops each new item at
        // once.
        while (m_items.size() > m_capacity) {
            m_items.pop_front();
        }
    }

    bool SlabRecycler::erase(const std::function<bool(const SlabItem &)> &predicate)
    {
        const auto it = std::find_if(m_items.begin(), m_items.end(),
                                     [&](const std::shared_ptr<SlabItem> &item) { return predicate(*item); });
        if (it == m_items.end()) {
            return false;
        }
        m_items.erase(it);
        return true;
    }

}
