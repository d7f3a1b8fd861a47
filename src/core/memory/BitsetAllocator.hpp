// BitsetAllocator<BitsetT>: hands out whole pages, one at a time, from a window
// of BitsetT::bit_count pages next to a persistent bitmap (BitsetT, e.g.
// VFixedBitset<16384>) that records which pages are taken.
//
// Placement, for the constructor's address A, page size P and direction d:
//   A'     = A, or A rounded to a page boundary (down for d <= 0, up otherwise)
//            when the pages are under 1024 bytes and A is not on a boundary
//   bitmap = A' - |bitmap| for d <= 0 (the bitmap ends at A'), else A'
//   base   = (A' - |bitmap|) rounded down to P for d <= 0,
//            (A' + |bitmap|) rounded up to P otherwise
//   page i = [base - (i+1)P, base - iP) for d <= 0, [base + iP, base + (i+1)P) otherwise
// so the window grows away from the bitmap, downward or upward.
//
// Contract:
// - tryAlloc takes the lowest free page whatever size it is asked for (every
//   user allocates objects of exactly one page). An installed bound function
//   (an address) refuses a page that would cross it; the refusal ends the
//   attempt and leaves the bitmap as it was. A page that would start at or
//   below address 0 is refused too.
// - free of an address that is not page-aligned does nothing (the trees free
//   their first node by an address inside the head's page); free of a page
//   outside the window or not taken raises BadAddressException.
// - getAllocSize / isAllocated answer for any address inside a taken page:
//   the bytes from it to the page's end.
// - commit and detach only drop the bitmap's mapping: the bitmap lives in the
//   prefix's pages and follows their state. The span (1 + highest taken page,
//   0 when none) is kept in memory and recomputed after every change.
// - The bitmap's memspace must outlive the allocator. No locks.
#pragma once

#include "core/memory/Allocator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/VFixedBitset.hpp"
#include "core/memory/utils.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace vln
{

    template <typename BitsetT> class BitsetAllocator : public Allocator
    {
    public:
        using BoundFunction = std::function<std::uint64_t()>;
        static constexpr std::size_t page_count = BitsetT::bit_count;
        static constexpr std::uint64_t bitmap_size = BitsetT::byte_size;

        // The bitmap must already exist (formatted) at its place for `address`.
        BitsetAllocator(Memspace &bitmap_space, AddressType address, std::uint64_t page_size, std::int32_t direction)
            : m_bitmap_space(bitmap_space), m_bitmap(bitmap_space, bitmapAddress(address, page_size, direction)),
              m_page_size(page_size), m_base(baseAddress(address, page_size, direction)), m_direction(direction),
              m_base_correction(direction <= 0 ? page_size : 0)
        {
            if (page_size == 0) {
                THROWF(InternalException) << "BitsetAllocator: page size must not be 0";
            }
            m_span = static_cast<std::int64_t>(m_bitmap.span());
        }

        static AddressType adjustedAddress(AddressType address, std::uint64_t page_size, std::int32_t direction)
        {
            // Pages smaller than the bitmap's half: the bitmap starts on a page of its own.
            return alignAddressWide(address, bitmap_size, page_size, direction);
        }
        static AddressType bitmapAddress(AddressType address, std::uint64_t page_size, std::int32_t direction)
        {
            const std::uint64_t a = adjustedAddress(address, page_size, direction);
            return direction <= 0 ? a - bitmap_size : a;
        }
        static AddressType baseAddress(AddressType address, std::uint64_t page_size, std::int32_t direction)
        {
            const std::uint64_t a = adjustedAddress(address, page_size, direction);
            return direction <= 0 ? alignAddress(a - bitmap_size, page_size, -1)
                                  : alignAddress(a + bitmap_size, page_size, 1);
        }

        using Allocator::getAllocSize;
        using Allocator::isAllocated;

        std::optional<AddressType> tryAlloc(std::size_t, std::uint32_t = 0, bool = false, std::uint8_t = 0,
                                            std::uint8_t = 0) override
        {
            const std::optional<std::size_t> candidate = m_bitmap.firstClear();
            if (!candidate) {
                return std::nullopt;
            }
            const std::uint64_t b = *candidate;
            if (m_direction <= 0) {
                // Below address 0, or at the null address, there is nothing to hand out.
                if (m_base <= (b + 1) * m_page_size) {
                    return std::nullopt;
                }
                if (m_bound && m_base - b * m_page_size - m_page_size < (*m_bound)()) {
                    return std::nullopt;
                }
            } else if (m_bound && (b + 1) * m_page_size + m_base > (*m_bound)()) {
                return std::nullopt;
            }
            m_bitmap.set(b, true);
            m_span = std::max<std::int64_t>(getSpan(), static_cast<std::int64_t>(b + 1));
            return pageAddress(b);
        }

        void free(AddressType address) override
        {
            if (address % m_page_size != 0) {
                return;
            }
            const std::uint64_t index = pageIndexOf(address);
            if (index >= page_count || !m_bitmap.get(index)) {
                THROWF(BadAddressException) << "Invalid address: " << std::uint64_t(address);
            }
            m_bitmap.set(index, false);
            if (static_cast<std::int64_t>(index + 1) == getSpan()) {
                m_span = static_cast<std::int64_t>(m_bitmap.span());
            }
        }

        std::size_t getAllocSize(AddressType address) override
        {
            std::size_t size = 0;
            if (!isAllocated(address, &size)) {
                THROWF(BadAddressException) << "BitsetAllocator " << static_cast<const void *>(this)
                                            << " invalid address: " << std::uint64_t(address);
            }
            return size;
        }

        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) override
        {
            const std::uint64_t offset = address % m_page_size;
            const std::uint64_t index = pageIndexOf(address - offset);
            if (index >= page_count || !m_bitmap.get(index)) {
                return false;
            }
            if (size_of_result) {
                *size_of_result = m_page_size - offset;
            }
            return true;
        }

        void commit() override { dropMapping(); }
        // The bitmap may have changed under a detached allocator (a cancelled atomic
        // section, a refresh): the span is read from it again at its next use.
        void detach() override
        {
            dropMapping();
            m_span_stale = true;
        }
        void flush() override {}
        void close() override {}

        // The owner's limit: no page may cross this address (see tryAlloc). An
        // empty function removes the bound.
        void setBoundFunction(BoundFunction bound)
        {
            if (bound) {
                m_bound = std::move(bound);
            } else {
                m_bound.reset();
            }
        }

        std::int64_t getSpan() const
        {
            if (m_span_stale) {
                m_span = static_cast<std::int64_t>(m_bitmap.span());
                m_span_stale = false;
            }
            return m_span;
        }
        AddressType getBase() const { return m_base; }
        std::uint64_t getPageSize() const { return m_page_size; }
        std::int32_t getDirection() const { return m_direction; }
        AddressType getBitmapAddress() const { return m_bitmap.getAddress(); }
        // The start of page i of the window.
        AddressType pageAddress(std::uint64_t i) const
        {
            return static_cast<std::uint64_t>(m_direction <= 0 ? -1 : 1) * m_page_size * i + m_base -
                   m_base_correction;
        }

    private:
        Memspace &m_bitmap_space;
        BitsetT m_bitmap;
        const std::uint64_t m_page_size;
        const AddressType m_base;
        const std::int32_t m_direction;
        const std::uint64_t m_base_correction;
        std::optional<BoundFunction> m_bound;
        mutable std::int64_t m_span = 0;
        mutable bool m_span_stale = false;

        // Unsigned on purpose: a page on the wrong side of the base gives a huge index.
        std::uint64_t pageIndexOf(std::uint64_t page_start) const
        {
            return m_direction > 0 ? (page_start - m_base) / m_page_size
                                   : (m_base - m_base_correction - page_start) / m_page_size;
        }

        void dropMapping()
        {
            m_bitmap.detach();
            // Nobody commits the bitmap's memspace: take the handle's entries out of
            // its modified list, which would otherwise grow by one every cycle.
            m_bitmap.reopen();
            m_bitmap_space.getModified();
        }
    };

}
