// The PACK_2 word: up to 21 two-bit members of one object in one u64.
//
// Slot s (0 to 20) takes bits 3s to 3s+2: a 2-bit code in bits 3s and 3s+1
// (0 None, 1 False, 2 True, 3 deleted) and a present bit 3s+2; a slot whose
// present bit is clear holds nothing. Bit 63 is unused.
#pragma once

#include <cstdint>

namespace vln::object_model::pack_2
{

    constexpr std::uint32_t slot_count = 21;

    constexpr std::uint8_t code_none = 0;
    constexpr std::uint8_t code_false = 1;
    constexpr std::uint8_t code_true = 2;
    constexpr std::uint8_t code_deleted = 3;

    // The bits of slot s.
    constexpr std::uint64_t slotMask(std::uint32_t slot) noexcept { return std::uint64_t(7) << (3 * slot); }

    // A word holding only slot s, present, with the code.
    constexpr std::uint64_t slotValue(std::uint32_t slot, std::uint8_t code) noexcept
    {
        return (std::uint64_t(code & 3) << (3 * slot)) | (std::uint64_t(1) << (3 * slot + 2));
    }

    constexpr bool isPresent(std::uint64_t word, std::uint32_t slot) noexcept
    {
        return (word >> (3 * slot + 2)) & 1;
    }

    constexpr std::uint8_t codeOf(std::uint64_t word, std::uint32_t slot) noexcept
    {
        return std::uint8_t((word >> (3 * slot)) & 3);
    }

}
