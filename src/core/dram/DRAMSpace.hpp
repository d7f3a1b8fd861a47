// DRAMSpace: builds the Memspace of a DRAM space from its prefix and allocator.
//
// The memspace shares both objects with whoever else holds the pair (the DRAM
// stream); its page size is the DRAM page size, which need not be a power of two.
// For tests and small in-memory structures, create(page_size) makes a fresh pair
// and its memspace in one step; the allocator stays reachable through
// getAllocator() (a DRAM_Allocator) for counting pages in use.
#pragma once

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Pair.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/Memspace.hpp"

#include <cstdint>

namespace vln
{

    class DRAMSpace
    {
    public:
        // Throws InternalException when either member of the pair is null.
        static Memspace create(const DRAM_Pair &pair);
        static Memspace create(std::uint64_t page_size);
        static DRAM_Pair makePair(std::uint64_t page_size);
        // The allocator of a memspace made by create.
        static DRAM_Allocator &getAllocator(Memspace &memspace);
        static DRAM_Prefix &getPrefix(Memspace &memspace);
    };

}
