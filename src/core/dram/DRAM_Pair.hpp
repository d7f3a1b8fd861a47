// DRAM_Pair: the in-memory prefix and the page allocator from which a DRAM space
// is built. Either member may be null (a data file without that space).
#pragma once

#include <memory>

namespace vln
{

    class DRAM_Prefix;
    class DRAM_Allocator;

    struct DRAM_Pair
    {
        std::shared_ptr<DRAM_Prefix> m_prefix;
        std::shared_ptr<DRAM_Allocator> m_allocator;
    };

}
