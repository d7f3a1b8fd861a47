// SlabRecycler: keeps the most recently opened slabs alive after nothing else
// refers to them, so that a slab's allocator is not opened again and again.
//
// Contract:
// - Holds strong references, oldest first; append drops the oldest beyond the
//   capacity (the number of slabs to keep).
// - Owned outside the slab managers and shared by all managers of a workspace.
//   No lock: every manager sharing one recycler must run under one serialisation.
#pragma once

#include "core/memory/SlabItem.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace vln
{

    class SlabRecycler
    {
    public:
        static constexpr std::uint64_t DEFAULT_CAPACITY = 256;

        explicit SlabRecycler(std::uint64_t capacity = DEFAULT_CAPACITY) : m_capacity(capacity) {}

        void append(std::shared_ptr<SlabItem> item);
        // Removes the first item, from the oldest, for which the predicate holds;
        // false when there is none.
        bool erase(const std::function<bool(const SlabItem &)> &predicate);

        std::uint64_t getCapacity() const { return m_capacity; }
        std::size_t size() const { return m_items.size(); }
        const std::deque<std::shared_ptr<SlabItem>> &getItems() const { return m_items; }

    private:
        const std::uint64_t m_capacity;
        std::deque<std::shared_ptr<SlabItem>> m_items;
    };

}
