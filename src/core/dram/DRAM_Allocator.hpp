// DRAM_Allocator: hands out whole pages of a DRAM space, from page 1 up, and
// reuses freed pages, lowest first.
//
// Contract:
// - Every allocation is exactly one page; address 0 (page 0) is never handed out
//   and cannot be freed. A request larger than a page is refused (empty result).
// - A page is allocated when its number is below the next page and not free.
//   Freeing the highest page shrinks the next page past every free page below it.
// - Freeing does not touch the prefix: the page's bytes stay and a later
//   allocation of the same page sees them.
// - update rebuilds the allocator from the pages found in a data file; it is for
//   an allocator without free pages and changes nothing when it fails.
// - No lock: callers serialise use of one DRAM space.
#pragma once

#include "core/memory/Allocator.hpp"

#include <cstdint>
#include <set>
#include <unordered_set>
#include <vector>

namespace vln
{

    class DRAM_Allocator : public Allocator
    {
    public:
        explicit DRAM_Allocator(std::uint64_t page_size);

        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                            std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        void free(AddressType address) override;
        // The bytes from the address to the end of its page.
        std::size_t getAllocSize(AddressType address) override;
        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) override;

        // Where the first record of a DRAM space lives: page 1.
        AddressType getFirstAddress() const { return m_page_size; }
        void update(const std::unordered_set<std::uint64_t> &addresses);
        void update(const std::set<std::uint64_t> &addresses);

        std::uint64_t getPageSize() const { return m_page_size; }
        std::uint64_t getNextPage() const { return m_next_page; }
        // Page numbers free for reuse, ascending.
        std::vector<std::uint64_t> getFreePages() const { return {m_free_pages.begin(), m_free_pages.end()}; }
        // Pages currently allocated.
        std::uint64_t getAllocatedCount() const { return m_next_page - 1 - m_free_pages.size(); }

    private:
        const std::uint64_t m_page_size;
        std::uint64_t m_next_page = 1;
        std::set<std::uint64_t> m_free_pages;

        void rebuild(const std::vector<std::uint64_t> &addresses);
    };

}
