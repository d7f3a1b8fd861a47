#include "core/memory/BitSpace.hpp"

#include "core/memory/Prefix.hpp"

namespace vln
{

    template <std::size_t N>
    BitSpace<N>::BitSpace(std::shared_ptr<Prefix> prefix, AddressType address, std::uint64_t page_size,
                          std::int32_t direction)
        : m_bit_page_size(page_size), m_bitmap_space(prefix, static_cast<Allocator *>(nullptr)),
          m_bitset_allocator(std::make_shared<AllocatorT>(m_bitmap_space, address, page_size, direction))
    {
        // Only now can the outer memspace hand out pages: its allocator needed the bitmap's memspace first.
        init(std::move(prefix), m_bitset_allocator);
    }

    template <std::size_t N> BitSpace<N>::~BitSpace()
    {
        // The allocator may outlive this object through the outer part's share; it
        // must not keep a mapping in a memspace that goes first.
        m_bitset_allocator->detach();
    }

    template <std::size_t N>
    void BitSpace<N>::format(std::shared_ptr<Prefix> prefix, AddressType address, std::uint64_t page_size,
                             std::int32_t direction)
    {
        Memspace memspace(std::move(prefix), static_cast<Allocator *>(nullptr));
        BitsetT::format(memspace, AllocatorT::bitmapAddress(address, page_size, direction));
    }

    template class BitsetAllocator<VFixedBitset<16384>>;
    template class BitSpace<16384>;

}
