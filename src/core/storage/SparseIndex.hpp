// SparseIndex: where the full image of a logical page, as written at the
// latest state not above a given one, lies in the page store.
//
// Contract (beyond SparseIndexBase's):
// - lookup never fails for absence: it answers the all-zero item.
// - insert records (page, state) -> storage page and keeps the header's next
//   storage page and largest state; a storage page of 2^40 or more is refused
//   with InputException "storage page number <n> is too large" before any change.
// - Duplicates are not detected: the storage overwrites a version in place
//   instead of inserting it twice.
// - The header also carries the address of the diff index's head, so that
//   opening the sparse index finds the diff index.
#pragma once

#include "core/storage/SparseIndexBase.hpp"

#include <cstdint>
#include <optional>

namespace vln
{

    class SparseIndex : public SparseIndexBase<SI_Item, SI_CompressedItem>
    {
    public:
        using SparseIndexBase::SparseIndexBase;

        // The version of the page at the state, or the all-zero item when the
        // page has none at or below it.
        SI_Item lookup(std::uint64_t page_num, std::uint32_t state_num) const;
        // The greatest item not above (page, state), whatever its page.
        std::optional<SI_Item> lower_equal_bound(std::uint64_t page_num, std::uint32_t state_num) const;

        void insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num);

        AddressType getDiffIndexAddress() const;
        void setDiffIndexAddress(AddressType address);
    };

}
