// bindex::type: the one-byte morphology code of a MorphingBIndex, stored by
// every owner next to the index's address, and the helpers that move items and
// 64-bit addresses in and out of an owner's address type.
//
// Codes (part of the data file: never renumbered):
//   0 empty, 1 itty (the one item is the address), 2..4 an array of that many
//   items, 5 sorted vector, 6 b-index. 7 "memory" and 8 "unknown" have names
//   only; no morphology uses them.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <type_traits>

namespace vln::bindex
{

    enum class type : std::uint8_t
    {
        empty = 0,
        itty = 1,
        array_2 = 2,
        array_3 = 3,
        array_4 = 4,
        sorted_vector = 5,
        bindex = 6,
        memory = 7,
        unknown = 8,
    };

    // The printed name of a code; "" for a code without one.
    inline const char *getName(type code)
    {
        static constexpr const char *names[] = {"empty",         "itty",   "array_2", "array_3", "array_4",
                                                "sorted_vector", "bindex", "memory",  "unknown"};
        const auto at = static_cast<std::uint8_t>(code);
        return at < std::size(names) ? names[at] : "";
    }

    inline std::ostream &operator<<(std::ostream &out, type code) { return out << getName(code); }

    // An owner's address holding a 64-bit record address; the bytes after it are zero.
    template <typename AddrT> AddrT addressOf(std::uint64_t address)
    {
        static_assert(std::is_trivially_copyable_v<AddrT> && sizeof(AddrT) >= sizeof(std::uint64_t));
        std::array<std::uint8_t, sizeof(AddrT)> bytes{};
        std::memcpy(bytes.data(), &address, sizeof(address));
        return std::bit_cast<AddrT>(bytes);
    }

    // An owner's address holding one item (the bytes after it, if any, zero).
    template <typename AddrT, typename Item> AddrT addressOfItem(const Item &item)
    {
        static_assert(std::is_trivially_copyable_v<AddrT> && sizeof(AddrT) >= sizeof(Item),
                      "the address must be able to hold one item");
        std::array<std::uint8_t, sizeof(AddrT)> bytes{};
        std::memcpy(bytes.data(), &item, sizeof(Item));
        return std::bit_cast<AddrT>(bytes);
    }

    template <typename AddrT> std::uint64_t addressIn(const AddrT &address)
    {
        std::uint64_t result;
        std::memcpy(&result, &address, sizeof(result));
        return result;
    }

    template <typename Item, typename AddrT> Item itemIn(const AddrT &address)
    {
        Item result;
        std::memcpy(static_cast<void *>(&result), &address, sizeof(Item));
        return result;
    }

    // Whole-item equality: every byte (for packed records, every field).
    template <typename Item> bool sameItem(const Item &a, const Item &b)
    {
        return std::memcmp(&a, &b, sizeof(Item)) == 0;
    }

}
