/*
 * Hands out whole pages of a DRAM space as addresses page * page size. Pages below the next-page
 * mark that were freed are kept in an ordered set and reused first. Freeing the top page lowers
 * the mark instead, and free pages just below it are absorbed too. rebuild restores this state
 * from the set of addresses in use.
 */
#include "core/dram/DRAM_Allocator.hpp"

#include "core/utils/Exceptions.hpp"

#include <algorithm>

namespace vln
{

    DRAM_Allocator::DRAM_Allocator(std::uint64_t page_size) : m_page_size(page_size) {}

    std::optional<AddressType> DRAM_Allocator::tryAlloc(std::size_t size, std::uint32_t, bool, std::uint8_t,
                                                        std::uint8_t)
    {
        // One page is all there is: handing it out for more would let the caller
        // write into the next page.
        if (size > m_page_size) {
            return std::nullopt;
        }
        if (!m_free_pages.empty()) {
            // The set is ordered, so the lowest freed page is reused first.
            const std::uint64_t page = *m_free_pages.begin();
            m_free_pages.erase(m_free_pages.begin());
            return AddressType(page * m_page_size);
        }
        return AddressType(m_next_page++ * m_page_size);
    }

    void DRAM_Allocator::free(AddressType address)
    {
        const std::uint64_t page = address / m_page_size;
        // Page 0 is never handed out; freeing it would put address 0 into circulation.
        if (page >= m_next_page || page == 0) {
            THROWF(InternalException) << "DRAM_Allocator: invalid free address (" << address << ")";
        }
        // The range check comes first, so an address past the mark still throws, while an
        // unaligned address inside a valid page is ignored.
        if (address % m_page_size != 0) {
            return;
        }
        if (m_free_pages.contains(page)) {
            THROWF(InternalException) << "DRAM_Allocator: double free (" << address << ")";
        }
        if (page + 1 != m_next_page) {
            m_free_pages.insert(page);
            return;
        }
        // Example: pages 1 to 4 in use with 2 and 3 freed; freeing 4 sets the mark to 4, then
        // erases 3 and 2, stopping at 2. The loop never goes below 1.
        m_next_page = page;
        while (m_next_page > 1 && m_free_pages.erase(m_next_page - 1) == 1) {
            --m_next_page;
        }
    }

    // The bytes from the address to the end of its page, whether or not that page is in use: with
    // page size 4096, address 4100 gives 4092.
    std::size_t DRAM_Allocator::getAllocSize(AddressType address) { return m_page_size - address % m_page_size; }

    bool DRAM_Allocator::isAllocated(AddressType address, std::size_t *size_of_result)
    {
        if (address % m_page_size != 0) {
            return false;
        }
        const std::uint64_t page = address / m_page_size;
        if (page == 0 || page >= m_next_page || m_free_pages.contains(page)) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_page_size;
        }
        return true;
    }

    void DRAM_Allocator::update(const std::unordered_set<std::uint64_t> &addresses)
    {
        rebuild(std::vector<std::uint64_t>(addresses.begin(), addresses.end()));
    }

    void DRAM_Allocator::update(const std::set<std::uint64_t> &addresses)
    {
        rebuild(std::vector<std::uint64_t>(addresses.begin(), addresses.end()));
    }

    void DRAM_Allocator::rebuild(const std::vector<std::uint64_t> &addresses)
    {
        // An empty set leaves the allocator unchanged.
        if (addresses.empty()) {
            return;
        }
        if (!m_free_pages.empty()) {
            THROWF(InternalException) << "DRAM_Allocator: update called on non-empty allocator";
        }
        // Checked in full before anything changes, so a bad set leaves the allocator as it was.
        std::vector<std::uint64_t> pages;
        pages.reserve(addresses.size());
        for (std::uint64_t address : addresses) {
            if (address % m_page_size != 0) {
                THROWF(InternalException) << "DRAM_Allocator: invalid alloc address (" << address << ")";
            }
            pages.push_back(address / m_page_size);
        }
        std::sort(pages.begin(), pages.end());
        const std::uint64_t highest = pages.back();
        std::set<std::uint64_t> free_pages;
        auto present = pages.begin();
        // Every page from 1 to the highest that is absent from the list becomes free: addresses
        // {2P, 5P} give pages {2, 5}, free pages {1, 3, 4} and mark 6. Duplicates are skipped by
        // the inner loop, and page 0 is never marked free.
        for (std::uint64_t page = 1; page <= highest; ++page) {
            while (present != pages.end() && *present < page) {
                ++present;
            }
            if (present == pages.end() || *present != page) {
                // Pages arrive in ascending order, so the end hint makes each insertion cheap.
                free_pages.insert(free_pages.end(), page);
            }
        }
        m_free_pages = std::move(free_pages);
        m_next_page = highest + 1;
    }

}
