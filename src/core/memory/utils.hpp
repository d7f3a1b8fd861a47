// Page and address helpers: take page sizes and addresses apart.
//
// Contract: pure functions of their arguments, safe from any thread.
// getPageShift throws InternalException for a size that is not a power of two
// only when asked to; the align helpers never throw.
#pragma once

#include "core/memory/Address.hpp"

#include <cstdint>

namespace vln
{

    // log2 of the page size; 0 for sizes 0 and 1. A size that is not a power of
    // two gives 0, or throws when raise_on_error is set.
    std::uint32_t getPageShift(std::uint64_t page_size, bool raise_on_error = true);

    // The mask of the in-page offset bits.
    constexpr std::uint64_t getPageMask(std::uint64_t page_size) { return page_size - 1; }

    // A multiple of the alignment stays as it is; otherwise rounds up when
    // direction > 0 and down when direction <= 0. Alignment 0 leaves the address.
    AddressType alignAddress(AddressType address, std::uint64_t alignment, std::int32_t direction);

    // As alignAddress, but only for ranges longer than twice the alignment;
    // shorter ranges keep their address.
    AddressType alignAddressWide(AddressType address, std::uint64_t size, std::uint64_t alignment,
                                 std::int32_t direction);

}
