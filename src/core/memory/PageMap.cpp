#include "core/memory/PageMap.hpp"

#include "core/memory/BoundaryLock.hpp"
#include "core/memory/DP_Lock.hpp"
#include "core/memory/WideLock.hpp"

namespace vln
{

    // The three kinds of lock the page cache keeps; compiled once here.
    template class PageMap<DP_Lock>;
    template class PageMap<BoundaryLock>;
    template class PageMap<WideLock>;

}
