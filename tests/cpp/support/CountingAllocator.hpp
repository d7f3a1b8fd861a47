// A byte-granular allocator for tests of small records: it carves allocations
// out of pages of a given size (never across a page boundary, as the DRAM
// prefix maps one page at a time), reuses freed blocks of the same size and
// counts what is live, so that "everything was freed" is one check.
#pragma once

#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"

#include <map>
#include <memory>
#include <vector>

namespace vln::test
{

    class CountingAllocator : public Allocator
    {
    public:
        explicit CountingAllocator(std::uint64_t page_size) : m_page_size(page_size), m_next(page_size) {}

        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t = 0, bool = false, std::uint8_t = 0,
                                            std::uint8_t = 0) override
        {
            if (size == 0 || size > m_page_size || m_allocs_left == 0) {
                return std::nullopt;
            }
            if (m_allocs_left) {
                --*m_allocs_left;
            }
            const std::uint64_t rounded = (size + 7) & ~std::uint64_t(7);
            AddressType address;
            auto &reusable = m_free[rounded];
            if (!reusable.empty()) {
                address = reusable.back();
                reusable.pop_back();
            } else {
                if (m_next % m_page_size + rounded > m_page_size) {
                    m_next = (m_next / m_page_size + 1) * m_page_size;
                }
                address = m_next;
                m_next += rounded;
            }
            m_live[address] = Block{size, rounded};
            ++m_alloc_count;
            return address;
        }

        void free(AddressType address) override
        {
            auto it = m_live.find(address);
            if (it == m_live.end()) {
                THROWF(InternalException) << "CountingAllocator: free of an address not allocated: " << address;
            }
            m_free[it->second.m_rounded].push_back(address);
            m_live.erase(it);
            ++m_free_count;
        }

        std::size_t getAllocSize(AddressType address) override
        {
            auto it = m_live.find(address);
            if (it == m_live.end()) {
                THROWF(InternalException) << "CountingAllocator: not allocated: " << address;
            }
            return it->second.m_size;
        }

        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) override
        {
            auto it = m_live.find(address);
            if (it == m_live.end()) {
                return false;
            }
            if (size_of_result) {
                *size_of_result = it->second.m_size;
            }
            return true;
        }

        std::size_t getLiveCount() const { return m_live.size(); }
        // Lets the next `count` allocations succeed and refuses every later one
        // (std::nullopt: no allocation left without one).
        void failAfter(std::optional<std::size_t> count) { m_allocs_left = count; }
        std::size_t getAllocCount() const { return m_alloc_count; }
        std::size_t getFreeCount() const { return m_free_count; }

    private:
        struct Block
        {
            std::size_t m_size;
            std::uint64_t m_rounded;
        };
        const std::uint64_t m_page_size;
        std::uint64_t m_next;
        std::map<AddressType, Block> m_live;
        std::map<std::uint64_t, std::vector<AddressType>> m_free;
        std::size_t m_alloc_count = 0;
        std::size_t m_free_count = 0;
        std::optional<std::size_t> m_allocs_left;
    };

    // An in-memory memspace over a DRAM prefix with a counting allocator.
    struct CountingSpace
    {
        std::shared_ptr<CountingAllocator> m_allocator;
        Memspace m_memspace;

        explicit CountingSpace(std::uint64_t page_size)
            : m_allocator(std::make_shared<CountingAllocator>(page_size)),
              m_memspace(std::make_shared<DRAM_Prefix>(page_size), m_allocator)
        {
        }
    };

}
