/*
 * Collects declared dirty byte ranges and encodes how a buffer differs from a base copy, or from
 * zeros, as 16-bit run lengths. DiffRange appends ranges unsorted, sorts and merges them lazily in
 * getData and serves the ones touching a window through view. computeRuns walks the data once,
 * counting bytes in declared ranges as changed even when they match, and emits alternating changed
 * and unchanged lengths, returning false once the cost estimate passes max_diff or the list
 * reaches max_items.
 */
#include "core/memory/diff_utils.hpp"

#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace vln
{

    void DiffRange::add(std::uint16_t begin, std::uint16_t end, std::size_t max_count)
    {
        // Overflow is sticky until reset: later ranges are ignored because everything already
        // counts as changed.
        if (m_overflow) {
            return;
        }
        // An inverted range cannot be represented; counting everything as changed is always safe.
        if (begin > end || m_ranges.size() >= max_count) {
            setOverflow();
            return;
        }
        m_ranges.emplace_back(begin, end);
        m_sorted = false;
    }

    void DiffRange::setOverflow()
    {
        m_overflow = true;
        m_ranges.clear();
    }

    void DiffRange::reset()
    {
        m_ranges.clear();
        m_overflow = false;
        // An empty list counts as sorted, so getData returns it without work.
        m_sorted = true;
    }

    const std::vector<DiffRange::Range> &DiffRange::getData()
    {
        if (m_overflow) {
            // Callers must test for overflow first; view also reaches here through getData.
            THROWF(InternalException) << "DiffRange overflow";
        }
        if (m_sorted) {
            return m_ranges;
        }
        std::sort(m_ranges.begin(), m_ranges.end());
        std::size_t current = 0;
        // Ranges that overlap or touch merge: [5,9), [0,3), [2,4) sort to [0,3), [2,4), [5,9) and
        // merge to [0,4), [5,9); [0,4) and [4,8) give [0,8).
        for (std::size_t i = 1; i < m_ranges.size(); ++i) {
            if (m_ranges[current].second < m_ranges[i].first) {
                m_ranges[++current] = m_ranges[i];
            } else {
                m_ranges[current].second = std::max(m_ranges[current].second, m_ranges[i].second);
            }
        }
        // Guarded because current is 0 for an empty list, and resizing to 1 would invent a range.
        if (!m_ranges.empty()) {
            m_ranges.resize(current + 1);
        }
        m_sorted = true;
        return m_ranges;
    }

    DiffRangeView DiffRange::view(std::uint16_t lo, std::uint16_t hi)
    {
        const auto &ranges = getData();
        auto by_begin = [](const Range &r, std::uint16_t value) { return r.first < value; };
        auto first = std::lower_bound(ranges.begin(), ranges.end(), lo, by_begin);
        // A range starting before lo but ending after it still touches the window, so it is
        // included: with [0,4), [5,9), [20,30) and a window [6,25), first moves back to [5,9) and
        // last is the end, giving two ranges.
        if (first != ranges.begin() && std::prev(first)->second > lo) {
            --first;
        }
        auto last = std::lower_bound(first, ranges.end(), hi, by_begin);
        return DiffRangeView(ranges.data() + (first - ranges.begin()), static_cast<std::size_t>(last - first), lo, hi);
    }

    namespace
    {
        constexpr std::size_t no_position = std::numeric_limits<std::size_t>::max();

        // Copies rather than casts so unaligned positions are readable; the word is in native byte
        // order.
        std::uint64_t loadWord(const std::uint8_t *bytes)
        {
            std::uint64_t word;
            std::memcpy(&word, bytes, sizeof(word));
            return word;
        }

        // The first byte at or after `pos` and below `limit` where the data differs
        // from its base (a null base: from zero), else `limit`. Long unchanged
        // stretches, the common case, are passed 32 bytes, then a word, at a time.
        template <bool FROM_ZERO>
        std::size_t skipEqual(const std::uint8_t *base, const std::uint8_t *data, std::size_t pos,
                              std::size_t limit)
        {
            auto baseWord = [base](std::size_t i) {
                if constexpr (FROM_ZERO) {
                    return std::uint64_t(0);
                } else {
                    return loadWord(base + i);
                }
            };
            while (pos + 32 <= limit) {
                const std::uint64_t x = (loadWord(data + pos) ^ baseWord(pos)) |
                                        (loadWord(data + pos + 8) ^ baseWord(pos + 8)) |
                                        (loadWord(data + pos + 16) ^ baseWord(pos + 16)) |
                                        (loadWord(data + pos + 24) ^ baseWord(pos + 24));
                if (x != 0) {
                    break;
                }
                pos += 32;
            }
            // A 32-byte block that differs falls through to here, where the differing word is
            // found exactly.
            while (pos + 8 <= limit) {
                const std::uint64_t x = loadWord(data + pos) ^ baseWord(pos);
                if (x != 0) {
                    // The lowest-addressed differing byte of the word.
                    if constexpr (std::endian::native == std::endian::little) {
                        // On a little-endian host the lowest address is the least significant
                        // byte: x = 0xFF0000 has 16 trailing zero bits, so the answer is pos + 2.
                        return pos + static_cast<std::size_t>(std::countr_zero(x)) / 8;
                    } else {
                        return pos + static_cast<std::size_t>(std::countl_zero(x)) / 8;
                    }
                }
                pos += 8;
            }
            // Fewer than 8 bytes remain; they are compared one by one.
            while (pos < limit && data[pos] == (FROM_ZERO ? 0 : base[pos])) {
                ++pos;
            }
            return pos;
        }

        // One pass over the data against its base (null: zeros).
        bool computeRuns(const std::uint8_t *base, const std::uint8_t *data, std::size_t size,
                         std::vector<std::uint16_t> &result,
                         std::size_t max_diff, std::optional<std::size_t> &max_items, const DiffRangeView &view,
                         bool from_zero)
        {
            if (max_diff == 0) {
                // The default budget is three quarters of the data: 3072 for a 4096-byte page.
                max_diff = size * 3 / 4;
            }
            if (!max_items) {
                // The default is written back through the caller's optional.
                max_items = 0xFFFF;
            }
            result.clear();
            if (from_zero) {
                // The from-zero list begins with the zero-fill pair, which counts toward
                // max_items.
                result.push_back(0);
                result.push_back(0);
            }
            // Runs are 16-bit: a longer range could produce lengths that do not fit.
            if (size > 0xFFFF || result.size() >= *max_items) {
                return false;
            }

            // Declared ranges, clipped to the data; `dirty_start` is where the next one begins.
            std::size_t next_range = 0;
            std::size_t dirty_start = no_position;
            std::size_t dirty_end = 0;
            std::size_t pos = 0;
            auto seekRange = [&]() {
                dirty_start = no_position;
                while (next_range < view.size()) {
                    auto r = view[next_range];
                    std::size_t end = std::min<std::size_t>(r.second, size);
                    // Ranges wholly before pos or empty after clipping to size are skipped; a
                    // range that starts before pos is entered at pos.
                    if (end > pos && r.first < end) {
                        dirty_start = std::max<std::size_t>(r.first, pos);
                        dirty_end = end;
                        return;
                    }
                    ++next_range;
                }
            };
            seekRange();

            auto equal = [base, data](std::size_t i) { return data[i] == (base ? base[i] : 0); };
            std::size_t estimate = 0;
            std::size_t changed_total = 0;
            for (;;) {
                std::size_t changed = 0;
                while (pos < size) {
                    // A declared range is counted as changed in one step, whether or not its bytes
                    // differ.
                    if (pos == dirty_start) {
                        changed += dirty_end - pos;
                        pos = dirty_end;
                        ++next_range;
                        seekRange();
                    } else if (equal(pos)) {
                        break;
                    } else {
                        ++changed;
                        ++pos;
                    }
                }
                // Each changed run costs its length plus 2, so data changed throughout exceeds the
                // default three-quarter budget.
                estimate += changed + 2;
                if (estimate > max_diff) {
                    return false;
                }
                changed_total += changed;
                // With changed 0, pos can equal size here only for empty data, which leaves the
                // list as it was.
                if (changed == 0 && pos == size) {
                    break;
                }
                result.push_back(static_cast<std::uint16_t>(changed));
                if (pos == size) {
                    break;
                }

                // Up to the next changed byte, the next declared range (which starts at
                // or after pos) or the end.
                const std::size_t limit = std::min(size, dirty_start);
                // Trace with a base, 16 bytes differing only at 4 and 5: the first changed run is
                // 0, skipEqual stops at 4, then 2 bytes change and the rest match, giving [0, 4,
                // 2].
                const std::size_t stop =
                    base ? skipEqual<false>(base, data, pos, limit) : skipEqual<true>(base, data, pos, limit);
                const std::size_t unchanged = stop - pos;
                pos = stop;
                if (pos == size) {
                    // Nothing follows the leading empty changed run: the list says no more than
                    // the zero-fill pair (or nothing at all, with a base).
                    if (changed == 0) {
                        result.pop_back();
                    }
                    break;
                }
                // Fits in 16 bits because size was checked against 0xFFFF.
                result.push_back(static_cast<std::uint16_t>(unchanged));
                if (result.size() >= *max_items) {
                    return false;
                }
            }
            if (!from_zero && changed_total == 0) {
                // With a base, data equal throughout yields an empty list, which still returns
                // true.
                result.clear();
            }
            return true;
        }
    }

    bool getDiffs(const void *base, const void *data, std::size_t size, std::vector<std::uint16_t> &result,
                  std::size_t max_diff, std::optional<std::size_t> &max_items, const DiffRangeView &view)
    {
        const auto *b = static_cast<const std::uint8_t *>(base);
        const auto *d = static_cast<const std::uint8_t *>(data);
        return computeRuns(b, d, size, result, max_diff, max_items, view, false);
    }

    bool getDiffs(const void *base, const void *data, std::size_t size, std::vector<std::uint16_t> &result,
                  std::size_t max_diff, const DiffRangeView &view)
    {
        // A local, unset optional: the default limit of 0xFFFF items applies and is not reported
        // back.
        std::optional<std::size_t> max_items;
        return getDiffs(base, data, size, result, max_diff, max_items, view);
    }

    bool getDiffsFromZero(const void *data, std::size_t size, std::vector<std::uint16_t> &result,
                          std::size_t max_diff, std::optional<std::size_t> &max_items, const DiffRangeView &view)
    {
        const auto *d = static_cast<const std::uint8_t *>(data);
        return computeRuns(nullptr, d, size, result, max_diff, max_items, view, true);
    }

    bool getDiffsFromZero(const void *data, std::size_t size, std::vector<std::uint16_t> &result,
                          std::size_t max_diff, const DiffRangeView &view)
    {
        // Same as above, for the from-zero encoding.
        std::optional<std::size_t> max_items;
        return getDiffsFromZero(data, size, result, max_diff, max_items, view);
    }

}
