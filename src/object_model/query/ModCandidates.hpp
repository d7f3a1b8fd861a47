// Modification candidates: a query narrowed to the objects whose storage lies
// on a data page that some commit in a range of states wrote. Only the
// prefix's page change logs are read, never the objects; the answer is a
// superset (every object sharing a written page is a candidate).
//
// Contract:
// - Both states are included. A null query or no written page gives null.
// - The storage's page size must be a power of two (InternalException "Page
//   size is not a power of 2: <size>").
// - The result's tree holds a span iterator, which has no serialized form.
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"

#include <cstdint>
#include <memory>

namespace vln
{
    class BaseStorage;
}

namespace vln::object_model
{

    // log2 of the page size; sizes 0 and 1 give 0.
    int getStrictPageShift(std::uint64_t page_size);
    // The UniqueAddress of the last byte of the page, with the largest instance id.
    std::uint64_t pageKey(std::uint64_t page, int shift);

    std::unique_ptr<FT_Iterator> selectModCandidates(std::unique_ptr<FT_Iterator> query, const BaseStorage &storage,
                                                     std::uint64_t page_size, std::uint32_t first_state,
                                                     std::uint32_t last_state);

}
