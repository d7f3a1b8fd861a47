// ValueT_Address<ItemT>: where a morphing index over ItemT lives, as its owner
// stores it: as wide as one item, holding either the one item itself (an index
// of exactly one item) or, in its first 8 bytes, the 64-bit address of the
// index's record. Which of the two is told by the morphology code the owner
// keeps beside it; this type does not know.
//
// An address form always zeroes bytes 8 onwards, so that two unions of one
// record compare equal byte for byte (owners compare all bytes to decide
// whether their stored copy needs rewriting).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vln::object_model
{

    template <typename ItemT> class [[gnu::packed]] ValueT_Address
    {
    public:
        static_assert(std::is_trivially_copyable_v<ItemT> && sizeof(ItemT) >= 8 && alignof(ItemT) == 1);

        ValueT_Address() noexcept : ValueT_Address(std::uint64_t(0)) {}
        explicit ValueT_Address(std::uint64_t address) noexcept
        {
            std::memset(m_bytes, 0, sizeof(m_bytes));
            std::memcpy(m_bytes, &address, sizeof(address));
        }
        explicit ValueT_Address(const ItemT &item) noexcept { std::memcpy(m_bytes, &item, sizeof(ItemT)); }

        std::uint64_t getAddress() const noexcept
        {
            std::uint64_t address;
            std::memcpy(&address, m_bytes, sizeof(address));
            return address;
        }
        ItemT getItem() const noexcept
        {
            ItemT item;
            std::memcpy(&item, m_bytes, sizeof(ItemT));
            return item;
        }

        bool operator==(const ValueT_Address &other) const noexcept
        {
            return std::memcmp(m_bytes, other.m_bytes, sizeof(m_bytes)) == 0;
        }

    private:
        std::uint8_t m_bytes[sizeof(ItemT)];
    };

}
