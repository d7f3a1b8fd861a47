// joinable_const_iterator: walks one contiguous sorted array of items in place
// (a sorted vector's record, a small morphology's inline items, one b-index
// block, an in-memory sorted run) and joins it by key, the step of a merge join.
//
// State: [begin, end) of the array, the current position (end once the
// iterator has run off either side: both directions share this one end state),
// the direction (> 0 ascending, otherwise descending) and an optional bound.
// A bound is exclusive in its direction: ascending, items not less than it are
// out; descending, items not greater than it are out; a bound direction of 0
// lets no item in.
//
// Contract:
// - The array is read in place; whoever owns it keeps it mapped and unchanged
//   while the iterator is used. Nothing is owned; copies are independent.
// - Keys may be of another type than the items when Compare orders both ways
//   (Compare(item, key) and Compare(key, item)).
// - At its end the iterator is exhausted: increment and decrement keep it there,
//   join returns false, joinBound stays at the end and peek finds nothing (none
//   of them reads past the last item).
// - joinBound on a bounded iterator throws InternalException "Operation not
//   permitted over bounded iterator".
#pragma once

#include "core/utils/Exceptions.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace vln
{

    template <typename Item, typename Compare = std::less<Item>> class joinable_const_iterator
    {
    public:
        using item_type = Item;

        joinable_const_iterator() = default;

        // Stands on the first item when ascending, on the last otherwise.
        joinable_const_iterator(const Item *begin, const Item *end, int direction, const Compare &comp = Compare())
            : m_begin(begin), m_end(end), m_current(begin == end ? end : (direction > 0 ? begin : end - 1)),
              m_direction(direction), m_bound_direction(direction), m_comp(comp)
        {
        }

        const Item *begin() const { return m_begin; }
        const Item *end() const { return m_end; }
        const Item *current() const { return m_current; }
        int getDirection() const { return m_direction; }
        bool isEnd() const { return m_current == m_end; }
        const Item &operator*() const { return *m_current; }
        const Item *deref() const { return m_current; }
        void stop() { m_current = m_end; }

        // Places the iterator on an item of its array (or at the end); the bound is not tested.
        void setCurrent(const Item *position) { m_current = position; }

        void increment()
        {
            if (isEnd()) {
                return;
            }
            ++m_current;
            if (!isEnd() && m_bounded && !inBound(*m_current)) {
                stop();
            }
        }

        void decrement()
        {
            if (isEnd()) {
                return;
            }
            if (m_current == m_begin) {
                stop();
                return;
            }
            --m_current;
            if (m_bounded && !inBound(*m_current)) {
                stop();
            }
        }

        // Ascending (direction >= 1): to the first item not less than key from the
        // current one on; descending: to the last item not greater than key up to
        // the current one. False, and at the end, when there is none or it is out
        // of the bound.
        template <typename KeyT> bool join(const KeyT &key, int direction)
        {
            if (isEnd()) {
                return false;
            }
            if (direction >= 1) {
                m_current = searchAscending(m_current, m_end, key);
            } else {
                m_current = searchDescending(m_begin, m_current + 1, key);
            }
            if (isEnd()) {
                return false;
            }
            if (m_bounded && !inBound(*m_current)) {
                stop();
                return false;
            }
            return true;
        }

        // Moves back to the first item not less than key among the items up to the
        // current one; when there is none the iterator ends.
        template <typename KeyT> void joinBound(const KeyT &key)
        {
            if (m_bounded) {
                THROWF(InternalException) << "Operation not permitted over bounded iterator";
            }
            if (isEnd()) {
                return;
            }
            const Item *found = searchAscending(m_begin, m_current + 1, key);
            m_current = found == m_current + 1 ? m_end : found;
        }

        // The greatest item not greater than key among the items up to the current
        // one, when inside the bound; the iterator does not move.
        template <typename KeyT> std::optional<Item> peek(const KeyT &key) const
        {
            if (isEnd()) {
                return std::nullopt;
            }
            const Item *found = searchDescending(m_begin, m_current + 1, key);
            if (found == m_end || (m_bounded && !inBound(*found))) {
                return std::nullopt;
            }
            return *found;
        }

        // Sets the bound. At the end: true. Otherwise false, and at the end, when
        // the current item is out of the new bound.
        bool limitBy(const Item &bound)
        {
            m_bound = bound;
            m_bounded = true;
            if (isEnd()) {
                return true;
            }
            if (!inBound(*m_current)) {
                stop();
                return false;
            }
            return true;
        }

        bool isLimited() const { return m_bounded; }
        const Item *getLimit() const { return m_bounded ? &m_bound : nullptr; }

        // Whether the neighbour in the iteration direction is equal to the current item.
        bool nextKeyEquals() const
        {
            if (isEnd()) {
                return false;
            }
            if (m_direction > 0) {
                return m_current + 1 != m_end && equal(m_current[1], *m_current);
            }
            return m_current != m_begin && equal(m_current[-1], *m_current);
        }

        // Whether item lies inside the bound (always, when unbounded).
        bool inBound(const Item &item) const
        {
            if (!m_bounded) {
                return true;
            }
            if (m_bound_direction > 0) {
                return m_comp(item, m_bound);
            }
            if (m_bound_direction < 0) {
                return m_comp(m_bound, item);
            }
            return false;
        }

        // The array search over [lo, hi): bisects while more than two items remain
        // (an equal item ends it at once), then scans. Ascending: the first item not
        // less than key; descending: the last item not greater than key. m_end when
        // there is none.
        template <typename KeyT> const Item *searchAscending(const Item *lo, const Item *hi, const KeyT &key) const
        {
            std::size_t n = static_cast<std::size_t>(hi - lo);
            while (n > 2) {
                const Item *mid = lo + n / 2;
                if (m_comp(*mid, key)) {
                    lo = mid + 1;
                } else if (m_comp(key, *mid)) {
                    hi = mid + 1;
                } else {
                    return mid;
                }
                n = static_cast<std::size_t>(hi - lo);
            }
            for (; lo != hi; ++lo) {
                if (!m_comp(*lo, key)) {
                    return lo;
                }
            }
            return m_end;
        }

        template <typename KeyT> const Item *searchDescending(const Item *lo, const Item *hi, const KeyT &key) const
        {
            std::size_t n = static_cast<std::size_t>(hi - lo);
            while (n > 2) {
                const Item *mid = lo + n / 2;
                if (m_comp(*mid, key)) {
                    lo = mid;
                } else if (m_comp(key, *mid)) {
                    hi = mid;
                } else {
                    return mid;
                }
                n = static_cast<std::size_t>(hi - lo);
            }
            while (hi != lo) {
                --hi;
                if (!m_comp(key, *hi)) {
                    return hi;
                }
            }
            return m_end;
        }

    private:
        const Item *m_begin = nullptr;
        const Item *m_end = nullptr;
        const Item *m_current = nullptr;
        int m_direction = 1;
        int m_bound_direction = 1;
        bool m_bounded = false;
        Item m_bound{};
        Compare m_comp{};

        bool equal(const Item &a, const Item &b) const { return !m_comp(a, b) && !m_comp(b, a); }
    };

}
