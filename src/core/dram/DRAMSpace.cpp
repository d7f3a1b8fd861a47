/*
 * Builds Memspace objects over a DRAM prefix and allocator pair, and gets the concrete DRAM types
 * back from a memspace. create(page_size) goes through makePair and then the pair overload, which
 * checks both shared pointers before wrapping them.
 */
#include "core/dram/DRAMSpace.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    Memspace DRAMSpace::create(const DRAM_Pair &pair)
    {
        if (!pair.m_prefix || !pair.m_allocator) {
            THROWF(InternalException) << "Invalid DRAM_Pair provided to DRAMSpace::create";
        }
        return Memspace(pair.m_prefix, pair.m_allocator, std::nullopt);
    }

    Memspace DRAMSpace::create(std::uint64_t page_size) { return create(makePair(page_size)); }

    DRAM_Pair DRAMSpace::makePair(std::uint64_t page_size)
    {
        return DRAM_Pair{std::make_shared<DRAM_Prefix>(page_size), std::make_shared<DRAM_Allocator>(page_size)};
    }

    DRAM_Allocator &DRAMSpace::getAllocator(Memspace &memspace)
    {
        // A reference dynamic_cast throws std::bad_cast when the memspace's allocator is not a
        // DRAM_Allocator.
        return dynamic_cast<DRAM_Allocator &>(memspace.getAllocator());
    }

    DRAM_Prefix &DRAMSpace::getPrefix(Memspace &memspace) { return dynamic_cast<DRAM_Prefix &>(memspace.getPrefix()); }

}
