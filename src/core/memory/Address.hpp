// Addresses inside a prefix's address space.
//
// Contract:
// - AddressType is a byte offset in a memspace; 0 is null. It converts freely to
//   and from u64 so that offset arithmetic reads naturally, but it is a type of
//   its own so that serialized values can tell an address from a plain number.
// - UniqueAddress names one allocation: two allocations that receive the same
//   address one after the other differ in their instance id.
// - Both are plain 8-byte values, trivially copyable, safe to share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace vln
{

    class AddressType
    {
    public:
        constexpr AddressType() noexcept = default;
        constexpr AddressType(std::uint64_t offset) noexcept : m_offset(offset) {}

        // No comparison operators of its own: they would compete with the built-in
        // ones reached through this conversion and make "address == 0" ambiguous.
        constexpr operator std::uint64_t() const noexcept { return m_offset; }

        constexpr bool isNull() const noexcept { return m_offset == 0; }

    private:
        std::uint64_t m_offset = 0;
    };

    // value: bits 63..14 the address, bits 13..0 the instance id (1 to 0x3FFF).
    class UniqueAddress
    {
    public:
        static constexpr unsigned instance_id_bits = 14;
        static constexpr std::uint64_t instance_id_mask = (std::uint64_t(1) << instance_id_bits) - 1;
        // Addresses above this do not survive the shift.
        static constexpr std::uint64_t max_address = ~std::uint64_t(0) >> instance_id_bits;

        constexpr UniqueAddress() noexcept = default;

        // The instance id comes from the slab's per-page counter, which never exceeds
        // the mask, so it is combined as it is.
        constexpr UniqueAddress(AddressType address, std::uint16_t instance_id) noexcept
            : m_value((std::uint64_t(address) << instance_id_bits) | instance_id)
        {
        }

        static constexpr UniqueAddress fromValue(std::uint64_t value) noexcept
        {
            UniqueAddress result;
            result.m_value = value;
            return result;
        }

        constexpr AddressType getAddress() const noexcept { return m_value >> instance_id_bits; }
        constexpr std::uint16_t getInstanceId() const noexcept
        {
            return static_cast<std::uint16_t>(m_value & instance_id_mask);
        }
        constexpr std::uint64_t getValue() const noexcept { return m_value; }
        constexpr bool isNull() const noexcept { return m_value == 0; }

        constexpr auto operator<=>(const UniqueAddress &) const noexcept = default;
        constexpr bool operator==(const UniqueAddress &) const noexcept = default;

    private:
        std::uint64_t m_value = 0;
    };

    static_assert(sizeof(AddressType) == 8 && sizeof(UniqueAddress) == 8);

}

template <> struct std::hash<vln::AddressType>
{
    std::size_t operator()(vln::AddressType address) const noexcept
    {
        return std::hash<std::uint64_t>()(address);
    }
};

template <> struct std::hash<vln::UniqueAddress>
{
    std::size_t operator()(const vln::UniqueAddress &address) const noexcept
    {
        return std::hash<std::uint64_t>()(address.getValue());
    }
};
