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

namespace vln
{

    class BaseStorage;

    // The one state at which every page of [first_page, end_page) last changed at
    // or before `state_num` (0 for an empty run). A page without a version throws
    // the storage's IOException; differing states throw InternalException.
    std::uint32_t findUniqueMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                     std::uint32_t state_num);
    // The same, skipping pages without a version; 0 when none has one.
    std::uint32_t tryFindUniqueMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                        std::uint32_t state_num);
    // The newest state at which any page of the run last changed at or before
    // `state_num`, 0 when none has a version. With `required`, a page without a
    // version throws the storage's IOException (reading unwritten memory). A wide range is read at this state:
    // a page whose diff was empty is not rewritten, so the pages of one range may
    // have last changed at different states, and reading each page at its newest
    // version up to the newest of them gives exactly the range's bytes.
    std::uint32_t findNewestMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                     std::uint32_t state_num, bool required);

}
