// Page diff computation: compares a page's new bytes with its diff base and
// produces alternating run lengths (changed, unchanged, changed, ...), or
// reports that a diff would not pay. DiffRange keeps the byte ranges that
// writers declared as changed, so the comparison can skip them in one step.
//
// Run list: u16 lengths, changed first, always ending with a changed run (a
// trailing unchanged run is never written). A with-base list never holds the
// pair 0, 0 and is empty when nothing changed. A zero-base list starts with the
// pair 0, 0 (the reader zero-fills the page from there); an all-zero page gives
// exactly that pair.
//
// Limits: run lengths are 16-bit, so at most 0xFFFF bytes are diffed in one
// call; declared ranges live below offset 0xFFFF.
//
// Not thread-safe: a DiffRange belongs to one lock, whose spin bit guards it.
// A DiffRangeView points into its DiffRange and is valid until that changes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vln
{

    // Window [lo, hi) on the sorted, merged ranges of a DiffRange; items are
    // clipped to the window and made relative to lo.
    class DiffRangeView
    {
    public:
        using Range = std::pair<std::uint16_t, std::uint16_t>;

        DiffRangeView() = default;
        DiffRangeView(const Range *first, std::size_t count, std::uint16_t lo, std::uint16_t hi)
            : m_first(first), m_count(count), m_lo(lo), m_hi(hi)
        {
        }

        std::size_t size() const { return m_count; }
        bool empty() const { return m_count == 0; }

        Range operator[](std::size_t i) const
        {
            const Range &r = m_first[i];
            return {static_cast<std::uint16_t>(std::max(r.first, m_lo) - m_lo),
                    static_cast<std::uint16_t>(std::min(r.second, m_hi) - m_lo)};
        }

    private:
        const Range *m_first = nullptr;
        std::size_t m_count = 0;
        std::uint16_t m_lo = 0;
        std::uint16_t m_hi = 0xFFFF;
    };

    class DiffRange
    {
    public:
        using Range = DiffRangeView::Range;

        // Declares [begin, end) as changed. Past max_count ranges the whole data
        // counts as changed (overflow) and later calls are ignored until reset.
        void add(std::uint16_t begin, std::uint16_t end, std::size_t max_count);
        void setOverflow();
        void reset();

        bool isOverflow() const { return m_overflow; }
        bool isEmpty() const { return m_ranges.empty() && !m_overflow; }

        // The ranges sorted and merged (touching ranges merge); throws
        // InternalException "DiffRange overflow" once overflowed.
        const std::vector<Range> &getData();

        DiffRangeView view(std::uint16_t lo = 0, std::uint16_t hi = 0xFFFF);

    private:
        std::vector<Range> m_ranges;
        bool m_overflow = false;
        bool m_sorted = true;
    };

    // Diff of `data` against `base`. max_diff 0 means size * 3 / 4; an unset
    // max_items becomes 0xFFFF. Returns false when the size estimate (changed
    // bytes + 2 per changed run) exceeds max_diff, the item count reaches
    // max_items, or the size is beyond 0xFFFF.
    bool getDiffs(const void *base, const void *data, std::size_t size, std::vector<std::uint16_t> &result,
                  std::size_t max_diff, std::optional<std::size_t> &max_items, const DiffRangeView &view);
    bool getDiffs(const void *base, const void *data, std::size_t size, std::vector<std::uint16_t> &result,
                  std::size_t max_diff = 0, const DiffRangeView &view = {});

    // The same against a base of all zeros.
    bool getDiffsFromZero(const void *data, std::size_t size, std::vector<std::uint16_t> &result,
                          std::size_t max_diff, std::optional<std::size_t> &max_items, const DiffRangeView &view);
    bool getDiffsFromZero(const void *data, std::size_t size, std::vector<std::uint16_t> &result,
                          std::size_t max_diff = 0, const DiffRangeView &view = {});

}
