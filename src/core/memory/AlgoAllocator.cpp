/*
 * Hands out pool addresses by running an index counter up through address_of and maps addresses
 * back through index_of to test or release them. Every query first rounds the address down to its
 * unit start, so any byte inside a unit counts as that unit. Only the counter is state, so free
 * can only roll back the latest allocation; commit, detach, flush and close have nothing to do.
 */
#include "core/memory/AlgoAllocator.hpp"

#include "core/utils/Exceptions.hpp"

#include <utility>

namespace vln
{

    AlgoAllocator::AlgoAllocator(AddressFunction address_of, IndexFunction index_of, std::uint64_t alloc_size)
        : m_address_of(std::move(address_of)), m_index_of(std::move(index_of)), m_alloc_size(alloc_size)
    {
        if (!m_address_of || !m_index_of || m_alloc_size == 0) {
            THROWF(InternalException) << "AlgoAllocator: address functions and a non-zero unit required";
        }
    }

    void AlgoAllocator::setNextFrom(AddressType address)
    {
        // Rounds down to the unit start, e.g. unit 64 and address 200 give index_of(192), so the
        // counter ends one past that unit.
        const std::uint32_t index = m_index_of(AddressType(address - address % m_alloc_size));
        if (index >= INDEX_LIMIT) {
            // index + 1 would wrap to 0 and free the whole pool.
            THROWF(InternalException) << "AlgoAllocator: index out of range " << index;
        }
        m_next_index = index + 1;
    }

    std::optional<AddressType> AlgoAllocator::tryAlloc(std::size_t, std::uint32_t, bool, std::uint8_t, std::uint8_t)
    {
        if (m_next_index >= INDEX_LIMIT) {
            return std::nullopt;
        }
        // Post-increment: the address of the current index is returned, then the counter moves on.
        return m_address_of(m_next_index++);
    }

    void AlgoAllocator::free(AddressType address)
    {
        if (address % m_alloc_size != 0) {
            return;
        }
        const std::uint32_t index = m_index_of(address);
        if (index >= m_next_index) {
            THROWF(BadAddressException) << "AlgoAllocator: invalid address " << std::uint64_t(address);
        }
        // Only the top allocation rolls the counter back; an older one stays counted as allocated.
        if (index == m_next_index - 1) {
            --m_next_index;
        }
    }

    std::size_t AlgoAllocator::getAllocSize(AddressType address)
    {
        const std::uint64_t remainder = address % m_alloc_size;
        if (m_index_of(AddressType(address - remainder)) < m_next_index) {
            return m_alloc_size - remainder;
        }
        THROWF(BadAddressException) << "AlgoAllocator: invalid address " << std::uint64_t(address);
        return 0;
    }

    bool AlgoAllocator::isAllocated(AddressType address, std::size_t *size_of_result)
    {
        const std::uint64_t remainder = address % m_alloc_size;
        // Unlike getAllocSize, an index never handed out gives false here instead of throwing.
        if (m_index_of(AddressType(address - remainder)) >= m_next_index) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_alloc_size - remainder;
        }
        return true;
    }

    void AlgoAllocator::commit() {}

    void AlgoAllocator::detach() {}

    void AlgoAllocator::flush() {}

    void AlgoAllocator::close() {}

}
