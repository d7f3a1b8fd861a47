// SlabTrees: the items of a realm's two persistent slab indexes and the tree
// types over them. Both trees always hold the same set of slab ids; a slab's two
// entries carry the same capacity pair once its changes are written back.
//
// SlabDef (12 bytes, packed, little-endian), ordered by slab id, found by slab id:
//   0 u32 slab id
//   4 u32 remaining capacity in bytes, as last written back
//   8 u32 lost capacity in bytes, as last written back
// CapacityItem (12 bytes), ordered by remaining capacity descending, then slab
// id ascending (the lost capacity takes no part); found by remaining and id:
//   0 u32 remaining capacity in bytes
//   4 u32 lost capacity in bytes
//   8 u32 slab id
// Walking the capacity tree from its start therefore meets the slab with the
// most room first and, among equals, the lower id first.
#pragma once

#include "core/collections/SGB_Tree/SGB_TreeBase.hpp"

#include <cstdint>

namespace vln
{

#pragma pack(push, 1)
    struct SlabDef
    {
        std::uint32_t m_slab_id = 0;
        std::uint32_t m_remaining_capacity = 0;
        std::uint32_t m_lost_capacity = 0;

        SlabDef() = default;
        SlabDef(std::uint32_t slab_id, std::uint32_t remaining_capacity, std::uint32_t lost_capacity)
            : m_slab_id(slab_id), m_remaining_capacity(remaining_capacity), m_lost_capacity(lost_capacity)
        {
        }

        struct CompT
        {
            bool operator()(const SlabDef &a, const SlabDef &b) const { return a.m_slab_id < b.m_slab_id; }
        };
        struct EqualT
        {
            bool operator()(const SlabDef &a, const SlabDef &b) const { return a.m_slab_id == b.m_slab_id; }
        };
    };

    struct CapacityItem
    {
        std::uint32_t m_remaining_capacity = 0;
        std::uint32_t m_lost_capacity = 0;
        std::uint32_t m_slab_id = 0;

        CapacityItem() = default;
        CapacityItem(std::uint32_t remaining_capacity, std::uint32_t lost_capacity, std::uint32_t slab_id)
            : m_remaining_capacity(remaining_capacity), m_lost_capacity(lost_capacity), m_slab_id(slab_id)
        {
        }

        struct CompT
        {
            bool operator()(const CapacityItem &a, const CapacityItem &b) const
            {
                if (a.m_remaining_capacity != b.m_remaining_capacity) {
                    return a.m_remaining_capacity > b.m_remaining_capacity;
                }
                return a.m_slab_id < b.m_slab_id;
            }
        };
        struct EqualT
        {
            bool operator()(const CapacityItem &a, const CapacityItem &b) const
            {
                return a.m_remaining_capacity == b.m_remaining_capacity && a.m_slab_id == b.m_slab_id;
            }
        };
    };
#pragma pack(pop)
    static_assert(sizeof(SlabDef) == 12 && sizeof(CapacityItem) == 12);

    using SlabDefTree = v_sgtree<SlabDef, SlabDef::CompT, SlabDef::EqualT>;
    using CapacityTree = v_sgtree<CapacityItem, CapacityItem::CompT, CapacityItem::EqualT>;

}
