/*
 * Computes page shifts and aligned addresses with plain arithmetic, and scans a run of pages in a
 * BaseStorage for the state at which each page last changed. The three scans call findMutation or
 * tryFindMutation once per page, from first_page up to end_page, and differ only in how they
 * combine the answers: one demands that every page agree, one demands agreement only among pages
 * that have a version, and one takes the newest.
 */
#include "core/memory/utils.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    std::uint32_t getPageShift(std::uint64_t page_size, bool raise_on_error)
    {
        // Sizes 0 and 1 leave early; 0 must, because its low bit is never set and the loop below
        // would not end.
        if (page_size <= 1) {
            return 0;
        }
        std::uint64_t value = page_size;
        std::uint32_t shift = 0;
        // Strips trailing zero bits: 4096 reaches 1 after 12 shifts, while 4097 keeps its low bit
        // set, so value stays above 1 and the size is refused.
        while ((value & 1) == 0) {
            value >>= 1;
            ++shift;
        }
        if (value == 1) {
            return shift;
        }
        if (raise_on_error) {
            THROWF(InternalException) << "Page size is not a power of 2: " << page_size;
        }
        return 0;
    }

    AddressType alignAddress(AddressType address, std::uint64_t alignment, std::int32_t direction)
    {
        // An alignment of 0 has no multiples to round to; leaving the address is the only sane answer.
        if (alignment == 0) {
            return address;
        }
        // For example, address 5000 with alignment 4096 leaves remainder 904: rounding up gives
        // 8192 and rounding down gives 4096.
        std::uint64_t remainder = address % alignment;
        if (remainder == 0) {
            return address;
        }
        if (direction > 0) {
            return address - remainder + alignment;
        }
        return address - remainder;
    }

    AddressType alignAddressWide(AddressType address, std::uint64_t size, std::uint64_t alignment,
                                 std::int32_t direction)
    {
        // size > 2 * alignment, written so that it cannot overflow.
        if (size == 0 || (size - 1) / 2 < alignment) {
            return address;
        }
        return alignAddress(address, alignment, direction);
    }

}

#include "core/storage/BaseStorage.hpp"

#include <algorithm>

namespace vln
{

    std::uint32_t findUniqueMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                     std::uint32_t state_num)
    {
        std::uint32_t result = 0;
        for (std::uint64_t page = first_page; page < end_page; ++page) {
            const std::uint32_t m = storage.findMutation(page, state_num);
            // The first page sets the expected state, and every later page must report that same
            // state.
            if (page != first_page && m != result) {
                THROWF(InternalException) << "Inconsistent mutations found in a wide range";
            }
            result = m;
        }
        return result;
    }

    std::uint32_t tryFindUniqueMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                        std::uint32_t state_num)
    {
        std::uint32_t result = 0;
        bool any = false;
        for (std::uint64_t page = first_page; page < end_page; ++page) {
            std::uint32_t m = 0;
            if (!storage.tryFindMutation(page, state_num, m)) {
                continue;
            }
            // any becomes true at the first page that has a version, so pages without one neither
            // set the expected state nor break the agreement.
            if (any && m != result) {
                THROWF(InternalException) << "Inconsistent mutations found in a wide range";
            }
            result = m;
            any = true;
        }
        return result;
    }

    std::uint32_t findNewestMutation(const BaseStorage &storage, std::uint64_t first_page, std::uint64_t end_page,
                                     std::uint32_t state_num, bool required)
    {
        std::uint32_t newest = 0;
        for (std::uint64_t page = first_page; page < end_page; ++page) {
            std::uint32_t m = 0;
            if (required) {
                m = storage.findMutation(page, state_num);
            } else if (!storage.tryFindMutation(page, state_num, m)) {
                continue;
            }
            newest = std::max(newest, m);
        }
        return newest;
    }

}
