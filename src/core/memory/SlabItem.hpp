// SlabItem: one open slab of a slab manager: its allocator, a copy of the
// capacity entry the trees hold for it, and whether the allocator changed since
// that entry was last written back (a dirty item is also on its manager's dirty
// list).
//
// Contract: shared through std::shared_ptr (atomic counts, because the slab
// recycler that keeps items alive is shared by every manager of a workspace);
// the fields themselves are changed only by the owning manager, under its
// caller's serialisation.
#pragma once

#include "core/memory/SlabTrees.hpp"

#include <memory>

namespace vln
{

    class SlabAllocator;

    struct SlabItem
    {
        std::shared_ptr<SlabAllocator> m_slab;
        CapacityItem m_cap_item;
        bool m_is_dirty = false;

        SlabItem(std::shared_ptr<SlabAllocator> slab, const CapacityItem &cap_item)
            : m_slab(std::move(slab)), m_cap_item(cap_item)
        {
        }

        std::uint32_t getSlabId() const { return m_cap_item.m_slab_id; }
    };

}
