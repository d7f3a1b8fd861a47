// CRDT_Allocator: the allocator of a slab's data area, the 32-bit offsets
// [0, area size) from the slab's first byte.
//
// Blocks of one size that need no page alignment are grouped into stripes: runs
// of 1, 8, 24 or 56 equal units described by one Alloc record, so many small
// objects cost one record; each size's stripes grow 1, 8, 24, 56, 56, ... as
// full ones are met. Page-aligned blocks get an Alloc of one unit each. Free
// space is kept as blanks (maximal free ranges) in two trees: by size, and by
// page-aligned size for blanks whose aligned size lies in [min aligned, 4P).
//
// Records (little-endian, packed):
//   Alloc  0 u32 address of unit 0   Blank   0 u32 size      Stripe  0 u32 stride
//          4 u32 stride (unit size)          4 u32 address           4 u32 address of its Alloc
//          8 u64 FillMap
//   FillMap bits 0-55 unit i in use, 56-57 capacity code (0: 56, 1: 24, 2: 8,
//   3: 1 unit), 58 registered (has a Stripe entry), 59 lost, 60-63 zero.
//
// Invariants of the four trees (allocs by address, blanks by size then address,
// aligned blanks by aligned size then address, stripes by stride then address):
// the allocs' ranges and the blanks tile [0, area size) with no two blanks
// adjacent; a blank is in the aligned tree exactly when its aligned size
// qualifies; a Stripe exists exactly for each registered Alloc.
//
// Contract:
// - All state that matters is in the trees (which live in the slab's bit
//   space); the object can be rebuilt from them at any time. The allocated and
//   lost sizes count only what happened since construction.
// - The stripe cache holds pointers into mapped allocs-tree nodes: it is cleared
//   whenever this allocator restructures the allocs tree, and the owner must
//   clear it (clearStripeCache) before committing or detaching the trees.
// - Size lookups (getAllocSize, isAllocated) keep copies of the last allocs they
//   found, so reading many records of one stripe walks the tree once. An alloc
//   or free drops the copy of the alloc it changed; clearStripeCache drops all
//   of them, since the trees may change under a detached allocator.
// - The optional bound function gives (low, middle, high) limits: nothing new is
//   created at or above the low limit, partly used stripes are retired ("lost")
//   above the middle one, and empty allocs are kept near the high one.
// - Lack of space is an empty result; bad offsets raise BadAddressException
//   "Invalid address: "; inconsistent trees raise InternalException. A failure
//   of the memspace under the trees (no page for a new node) propagates.
// - Not an Allocator: the slab forwards offsets to it. No locks.
#pragma once

#include "core/collections/SGB_Tree/SGB_TreeBase.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

namespace vln
{

    class CRDT_Allocator
    {
    public:
        class FillMap
        {
        public:
            static constexpr std::uint64_t REGISTERED = std::uint64_t(1) << 58;
            static constexpr std::uint64_t LOST = std::uint64_t(1) << 59;
            static constexpr std::uint64_t UNITS_MASK = 0xf0ffffffffffffffull;
            static constexpr unsigned CODE_SHIFT = 56;
            static constexpr std::array<std::uint32_t, 4> CAPACITIES = {56, 24, 8, 1};
            static constexpr std::array<std::uint64_t, 4> FULL_MASKS = {0xffffffffffffffull, 0xffffffull, 0xffull,
                                                                        1ull};

            // A registered map of `unit_count` (1, 8, 24 or 56) free units.
            explicit FillMap(std::uint32_t unit_count);
            static FillMap fromValue(std::uint64_t value)
            {
                FillMap result;
                result.m_value = value;
                return result;
            }

            std::uint64_t getValue() const { return m_value; }
            unsigned getCode() const { return static_cast<unsigned>((m_value >> CODE_SHIFT) & 3); }
            std::uint32_t getCapacity() const { return CAPACITIES[getCode()]; }
            bool isFull() const { return (m_value & UNITS_MASK) == FULL_MASKS[getCode()]; }
            bool isEmpty() const { return (m_value & FULL_MASKS[0]) == 0; }
            bool isSet(std::uint32_t unit) const { return (m_value >> unit) & 1u; }
            void set(std::uint32_t unit) { m_value |= std::uint64_t(1) << unit; }
            void clear(std::uint32_t unit) { m_value &= ~(std::uint64_t(1) << unit); }
            // Sets the lowest clear unit and returns it; InternalException when all are set.
            std::uint32_t allocUnit();

            bool isRegistered() const { return (m_value & REGISTERED) != 0; }
            bool isLost() const { return (m_value & LOST) != 0; }
            void setRegistered(bool on) { m_value = on ? (m_value | REGISTERED) : (m_value & ~REGISTERED); }
            void setLost(bool on) { m_value = on ? (m_value | LOST) : (m_value & ~LOST); }

        private:
            FillMap() = default;
            std::uint64_t m_value = 0;
        };

#pragma pack(push, 1)
        // Fields are read by value: inside tree nodes they sit at any byte offset.
        struct Alloc
        {
            std::uint32_t m_address = 0;
            std::uint32_t m_stride = 0;
            std::uint64_t m_fill_map = 0;

            Alloc() = default;
            Alloc(std::uint32_t address, std::uint32_t stride, FillMap fill_map)
                : m_address(address), m_stride(stride), m_fill_map(fill_map.getValue())
            {
            }

            std::uint32_t address() const { return m_address; }
            std::uint32_t stride() const { return m_stride; }
            FillMap fillMap() const { return FillMap::fromValue(m_fill_map); }
            void setFillMap(FillMap fill_map) { m_fill_map = fill_map.getValue(); }
            std::uint64_t size() const { return std::uint64_t(m_stride) * fillMap().getCapacity(); }
            std::uint64_t end() const { return m_address + size(); }

            struct CompT
            {
                bool operator()(const Alloc &a, const Alloc &b) const { return a.m_address < b.m_address; }
            };
            struct EqualT
            {
                bool operator()(const Alloc &a, const Alloc &b) const { return a.m_address == b.m_address; }
            };
        };

        struct Blank
        {
            std::uint32_t m_size = 0;
            std::uint32_t m_address = 0;

            Blank() = default;
            Blank(std::uint32_t size, std::uint32_t address) : m_size(size), m_address(address) {}

            std::uint32_t size() const { return m_size; }
            std::uint32_t address() const { return m_address; }
            std::uint64_t end() const { return std::uint64_t(m_address) + m_size; }
            std::uint64_t alignedStart(std::uint32_t page_mask, std::uint32_t page_size) const
            {
                return (m_address & page_mask) == 0 ? m_address : std::uint64_t(m_address & ~page_mask) + page_size;
            }
            std::uint32_t alignedSize(std::uint32_t page_mask, std::uint32_t page_size) const
            {
                const std::uint64_t start = alignedStart(page_mask, page_size);
                return start < end() ? static_cast<std::uint32_t>(end() - start) : 0;
            }

            struct CompT
            {
                bool operator()(const Blank &a, const Blank &b) const
                {
                    return a.m_size != b.m_size ? a.m_size < b.m_size : a.m_address < b.m_address;
                }
            };
            // Ordered by the size that lies on page boundaries.
            struct AlignedCompT
            {
                std::uint32_t m_page_mask = 0;
                std::uint32_t m_page_size = 1;

                AlignedCompT() = default;
                explicit AlignedCompT(std::uint32_t page_size) : m_page_mask(page_size - 1), m_page_size(page_size) {}
                AlignedCompT(std::uint32_t page_mask, std::uint32_t page_size)
                    : m_page_mask(page_mask), m_page_size(page_size)
                {
                }

                bool operator()(const Blank &a, const Blank &b) const
                {
                    const std::uint32_t sa = a.alignedSize(m_page_mask, m_page_size);
                    const std::uint32_t sb = b.alignedSize(m_page_mask, m_page_size);
                    return sa != sb ? sa < sb : a.m_address < b.m_address;
                }
            };
            struct EqualT
            {
                bool operator()(const Blank &a, const Blank &b) const
                {
                    return a.m_size == b.m_size && a.m_address == b.m_address;
                }
            };
        };

        struct Stripe
        {
            std::uint32_t m_stride = 0;
            std::uint32_t m_address = 0;

            Stripe() = default;
            Stripe(std::uint32_t stride, std::uint32_t address) : m_stride(stride), m_address(address) {}

            std::uint32_t stride() const { return m_stride; }
            std::uint32_t address() const { return m_address; }

            struct CompT
            {
                bool operator()(const Stripe &a, const Stripe &b) const
                {
                    return a.m_stride != b.m_stride ? a.m_stride < b.m_stride : a.m_address < b.m_address;
                }
            };
            struct EqualT
            {
                bool operator()(const Stripe &a, const Stripe &b) const
                {
                    return a.m_stride == b.m_stride && a.m_address == b.m_address;
                }
            };
        };
#pragma pack(pop)

        static_assert(sizeof(Alloc) == 16 && sizeof(Blank) == 8 && sizeof(Stripe) == 8);

        using AllocTreeT = v_sgtree<Alloc, Alloc::CompT, Alloc::EqualT>;
        using BlankTreeT = v_sgtree<Blank, Blank::CompT, Blank::EqualT>;
        using AlignedBlankTreeT = v_sgtree<Blank, Blank::AlignedCompT, Blank::EqualT>;
        using StripeTreeT = v_sgtree<Stripe, Stripe::CompT, Stripe::EqualT>;

        // (low, middle, high) limits, offsets in the area.
        using Bounds = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
        using BoundFunction = std::function<Bounds()>;

        // The trees are referenced, not owned: they must outlive the allocator.
        CRDT_Allocator(AllocTreeT &allocs, BlankTreeT &blanks, AlignedBlankTreeT &aligned_blanks,
                       StripeTreeT &stripes, std::uint32_t area_size, std::uint32_t page_size,
                       std::optional<std::uint32_t> min_aligned_size = std::nullopt);

        // An empty function removes the bound.
        void setBoundFunction(BoundFunction bound)
        {
            if (bound) {
                m_bound = std::move(bound);
            } else {
                m_bound.reset();
            }
        }

        // Lays a blank into the blanks tree, and into the aligned tree when its
        // aligned size is at least the min aligned size (P + 1 when absent) and below 4P.
        static void addBlank(BlankTreeT &blanks, AlignedBlankTreeT &aligned_blanks, const Blank &blank,
                             std::uint32_t page_size, std::optional<std::uint32_t> min_aligned_size = std::nullopt);

        std::optional<std::uint32_t> tryAlloc(std::uint32_t size, bool aligned = false);
        void free(std::uint32_t offset);
        std::uint32_t getAllocSize(std::uint32_t offset) const;
        bool isAllocated(std::uint32_t offset, std::uint32_t *size_of_result = nullptr) const;

        void clearStripeCache()
        {
            m_cache.clear();
            m_lookups.clear();
        }

        // The trees may have been changed under this object (a detach, a cancelled
        // atomic section): the high-water mark is read from them again at its next use.
        void forgetHighWaterMark()
        {
            clearStripeCache();
            m_high_water_mark_stale = true;
        }

        // After the trees were put back to an earlier state: the counters as they were then.
        void restoreCounters(std::uint64_t allocated_size, std::uint64_t lost_size)
        {
            m_allocated_size = allocated_size;
            m_lost_size = lost_size;
            forgetHighWaterMark();
        }

        std::uint32_t getHighWaterMark() const { return highWaterMark(); }
        std::uint64_t getAllocatedSize() const { return m_allocated_size; }
        std::uint64_t getLostSize() const { return m_lost_size; }
        std::uint32_t getAreaSize() const { return m_area_size; }

    private:
        using AllocIt = AllocTreeT::ConstItemIterator;

        // The four most recently used stripes with free units, most recent first.
        class StripeCache
        {
        public:
            struct Entry
            {
                AllocIt m_alloc;
                std::uint32_t m_capacity = 0;
                std::uint32_t m_hint = 0;
            };
            static constexpr std::size_t CAPACITY = 4;

            void add(AllocIt alloc, std::uint32_t capacity, std::uint32_t hint);
            // The first entry whose alloc has this stride, or null.
            Entry *find(std::uint32_t stride);
            void drop(Entry *entry);
            void clear();
            std::size_t size() const { return m_size; }

        private:
            std::array<Entry, CAPACITY> m_entries;
            std::size_t m_size = 0;
        };

        // Copies of allocs found by size lookups, replaced in turn.
        class LookupCache
        {
        public:
            struct Entry
            {
                std::uint32_t m_address = 0;
                std::uint32_t m_stride = 0;
                std::uint64_t m_end = 0; // 0: empty
                FillMap m_fill_map = FillMap::fromValue(0);
            };
            static constexpr std::size_t CAPACITY = 8;

            const Entry *find(std::uint32_t offset) const
            {
                for (const Entry &entry : m_entries) {
                    if (offset >= entry.m_address && offset < entry.m_end) {
                        return &entry;
                    }
                }
                return nullptr;
            }
            void remember(const Alloc &alloc);
            // Drops the copy of the alloc that holds this offset.
            void forget(std::uint32_t offset);
            void clear() { m_entries = {}; }

        private:
            std::array<Entry, CAPACITY> m_entries{};
            std::size_t m_next = 0;
        };

        AllocTreeT &m_allocs;
        BlankTreeT &m_blanks;
        AlignedBlankTreeT &m_aligned_blanks;
        StripeTreeT &m_stripes;
        const std::uint32_t m_area_size;
        const std::uint32_t m_page_size;
        const std::uint32_t m_page_size_2;
        const std::uint32_t m_min_aligned_size;
        const std::uint32_t m_page_shift;
        const std::uint32_t m_page_mask;
        std::optional<BoundFunction> m_bound;
        mutable std::uint32_t m_high_water_mark = 0;
        mutable bool m_high_water_mark_stale = false;
        std::uint64_t m_allocated_size = 0;
        std::uint64_t m_lost_size = 0;
        StripeCache m_cache;
        mutable LookupCache m_lookups;

        std::optional<Bounds> bounds() const;
        bool qualifiesAligned(const Blank &blank) const;
        std::uint64_t startOf(const Blank &blank, bool aligned) const;

        std::optional<std::uint32_t> tryAllocFromStripes(std::uint32_t size, std::uint32_t &full_capacity);
        std::optional<std::uint32_t> tryAllocFromCache(std::uint32_t size, std::optional<std::uint32_t> limit);
        std::optional<std::uint32_t> tryAllocFromStripe(const Stripe &stripe, std::optional<std::uint32_t> limit,
                                                        std::uint32_t &full_capacity);
        std::optional<std::uint32_t> tryAllocNewStripe(std::uint32_t stride, std::uint32_t capacity);
        std::optional<std::uint32_t> tryAllocAligned(std::uint32_t size);
        template <typename TreeT> std::optional<Blank> takeBlank(TreeT &tree, std::uint64_t request);
        void addBlank(const Blank &blank);
        template <typename TreeT> void eraseBlank(TreeT &tree, const Blank &blank);
        void release(const Alloc &alloc, const std::optional<Alloc> &previous, const std::optional<Alloc> &next);
        std::uint32_t computeHighWaterMark() const;
        std::uint32_t highWaterMark() const
        {
            if (m_high_water_mark_stale) {
                m_high_water_mark = computeHighWaterMark();
                m_high_water_mark_stale = false;
            }
            return m_high_water_mark;
        }
    };

}
