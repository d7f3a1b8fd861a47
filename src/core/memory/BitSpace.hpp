// BitSpace<N>: a small address space for administrative structures: a
// Memspace whose allocator (a BitsetAllocator over a VFixedBitset<N>) hands out
// one page per allocation from a window of N pages beside the bitmap.
//
// Contract:
// - The bitmap must be written once with format before a bit space is opened
//   over it; opening reads it once to learn the span.
// - Everything created in the bit space (Memspace::alloc) takes one page of the
//   window, whatever its size; "Allocator: out of memory" when the window is full
//   or the owner's bound refuses the next page.
// - The bit space owns its allocator (shared with the Memspace part) and an
//   internal allocator-less memspace that only maps the bitmap. It is neither
//   copyable nor movable: handles keep pointers to both memspaces.
// - No locks: the owner (a slab) serialises all use.
#pragma once

#include "core/memory/BitsetAllocator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/VFixedBitset.hpp"

#include <cstdint>
#include <memory>

namespace vln
{

    class Prefix;

    template <std::size_t N> class BitSpace : public Memspace
    {
    public:
        using BitsetT = VFixedBitset<N>;
        using AllocatorT = BitsetAllocator<BitsetT>;

        // `address` is where the bitmap ends (direction <= 0) or starts (direction > 0).
        BitSpace(std::shared_ptr<Prefix> prefix, AddressType address, std::uint64_t page_size, std::int32_t direction);
        BitSpace(const BitSpace &) = delete;
        BitSpace &operator=(const BitSpace &) = delete;
        ~BitSpace() override;

        // Writes a zeroed bitmap for a new bit space at `address`.
        static void format(std::shared_ptr<Prefix> prefix, AddressType address, std::uint64_t page_size,
                           std::int32_t direction);

        AllocatorT &getBitsetAllocator() const { return *m_bitset_allocator; }

    private:
        std::uint64_t m_bit_page_size;
        Memspace m_bitmap_space;
        std::shared_ptr<AllocatorT> m_bitset_allocator;
    };

    extern template class BitsetAllocator<VFixedBitset<16384>>;
    extern template class BitSpace<16384>;

}
