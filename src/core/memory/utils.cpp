#include "core/memory/utils.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    std::uint32_t getPageShift(std::uint64_t page_size, bool raise_on_error)
    {
        if (page_size <= 1) {
            return 0;
        }
        std::uint64_t value = page_size;
        std::uint32_t shift = 0;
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
