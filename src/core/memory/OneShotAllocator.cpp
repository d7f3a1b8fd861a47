/*
 * Hands out one configured address at a time. A single flag records whether that address is taken:
 * tryAlloc sets it, free clears it, and the size and membership queries accept only that address
 * while the flag is set. The persistence calls do nothing, since the flag is the only state.
 */
#include "core/memory/OneShotAllocator.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    OneShotAllocator::OneShotAllocator(std::uint64_t address, std::uint64_t size) : m_address(address), m_size(size) {}

    std::optional<AddressType> OneShotAllocator::tryAlloc(std::size_t size, std::uint32_t, bool, std::uint8_t,
                                                          std::uint8_t)
    {
        // A second request while taken, or any other size (configured 46, asked 48), returns
        // nullopt instead of throwing.
        if (m_allocated || size != m_size) {
            return std::nullopt;
        }
        m_allocated = true;
        return AddressType(m_address);
    }

    void OneShotAllocator::free(AddressType address)
    {
        if (!holds(address)) {
            THROWF(BadAddressException) << "OneShotAllocator invalid address: " << std::uint64_t(address);
        }
        // From here a request of the configured size gets the same address again.
        m_allocated = false;
    }

    std::size_t OneShotAllocator::getAllocSize(AddressType address)
    {
        if (!holds(address)) {
            THROWF(BadAddressException) << "OneShotAllocator invalid address: " << std::uint64_t(address);
        }
        return m_size;
    }

    bool OneShotAllocator::isAllocated(AddressType address, std::size_t *size_of_result)
    {
        if (!holds(address)) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_size;
        }
        return true;
    }

    void OneShotAllocator::commit() {}

    void OneShotAllocator::detach() {}

    void OneShotAllocator::flush() {}

    void OneShotAllocator::close() {}

}
