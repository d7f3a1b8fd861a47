// A process-wide count of changes to the range trees of ordered indexes. Range
// and sort walks keep the count they were begun at: when it moved, the blocks
// they read may have been rewritten, and they begin again past the last item
// they passed.
#pragma once

#include <cstdint>

namespace vln::object_model
{

    std::uint64_t orderedIndexChanges();
    void noteOrderedIndexChange();

}
