#include "core/collections/full_text/FT_FixedKeyIterator.hpp"

#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vln
{

    namespace
    {
        std::shared_ptr<const std::vector<std::uint64_t>> sortedArray(std::vector<std::uint64_t> keys, bool sorted)
        {
            if (!sorted) {
                std::sort(keys.begin(), keys.end());
            }
            return std::make_shared<const std::vector<std::uint64_t>>(std::move(keys));
        }
    }

    FT_FixedKeyIterator::FT_FixedKeyIterator(KeyArray keys, int direction)
        : m_keys(std::move(keys)), m_direction(direction)
    {
        m_cursor = (m_keys->empty() || !ft::isDescending(m_direction)) ? 0 : m_keys->size() - 1;
    }

    FT_FixedKeyIterator::FT_FixedKeyIterator(std::vector<std::uint64_t> keys, int direction, bool sorted)
        : FT_FixedKeyIterator(sortedArray(std::move(keys), sorted), direction)
    {
    }

    namespace
    {
        std::vector<std::uint64_t> valuesOf(std::span<const UniqueAddress> keys)
        {
            std::vector<std::uint64_t> values;
            values.reserve(keys.size());
            for (UniqueAddress key : keys) {
                values.push_back(key.getValue());
            }
            return values;
        }
    }

    FT_FixedKeyIterator::FT_FixedKeyIterator(std::span<const key_t> keys, int direction, bool sorted)
        : FT_FixedKeyIterator(valuesOf(keys), direction, sorted)
    {
    }

    void FT_FixedKeyIterator::next(key_t *key)
    {
        if (isEnd()) {
            return;
        }
        if (key) {
            *key = getKey();
        }
        if (ft::isDescending(m_direction)) {
            stepBackward();
        } else {
            stepForward();
        }
    }

    FT_FixedKeyIterator::key_t FT_FixedKeyIterator::getKey() const
    {
        // Reading past the end stays inside the array: a join asks an ended child for
        // its key after joinBound.
        return isEnd() ? key_t() : key_t::fromValue(keyAt(m_cursor));
    }

    void FT_FixedKeyIterator::stepForward()
    {
        if (!isEnd()) {
            ++m_cursor;
        }
    }

    void FT_FixedKeyIterator::stepBackward()
    {
        if (isEnd()) {
            return;
        }
        m_cursor = m_cursor == 0 ? end() : m_cursor - 1;
    }

    std::size_t FT_FixedKeyIterator::search(std::uint64_t key, int direction) const
    {
        // Keys before the cursor (in the direction) cannot be reached, so only the rest of
        // the walk is searched: first galloping from the cursor, then halving the step
        // found. A join near the cursor costs a few compares, a far one O(log n).
        if (isEnd()) {
            return end();
        }
        if (!ft::isDescending(direction)) {
            // The first key not below `key` in [cursor, end).
            if (keyAt(m_cursor) >= key) {
                return m_cursor;
            }
            std::size_t low = m_cursor; // m_keys[low] < key
            std::size_t step = 1;
            while (low + step < end() && keyAt(low + step) < key) {
                low += step;
                step *= 2;
            }
            const std::size_t high = std::min(low + step, end());
            return static_cast<std::size_t>(
                std::lower_bound(m_keys->begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                 m_keys->begin() + static_cast<std::ptrdiff_t>(high), key) -
                m_keys->begin());
        }
        // The last key not above `key` in [0, cursor].
        if (keyAt(m_cursor) <= key) {
            return m_cursor;
        }
        std::size_t high = m_cursor; // m_keys[high] > key
        std::size_t step = 1;
        while (step <= high && keyAt(high - step) > key) {
            high -= step;
            step *= 2;
        }
        const std::size_t low = step <= high ? high - step : 0;
        // The first key above `key` in [low, high]; the answer is just before it.
        const auto first_above = std::upper_bound(m_keys->begin() + static_cast<std::ptrdiff_t>(low),
                                                  m_keys->begin() + static_cast<std::ptrdiff_t>(high), key);
        if (first_above == m_keys->begin()) {
            return end();
        }
        return static_cast<std::size_t>(first_above - m_keys->begin()) - 1;
    }

    bool FT_FixedKeyIterator::join(key_t key, int direction)
    {
        m_cursor = search(key.getValue(), direction);
        return !isEnd();
    }

    void FT_FixedKeyIterator::joinBound(key_t) { stop(); }

    std::optional<FT_FixedKeyIterator::key_t> FT_FixedKeyIterator::peek(key_t key)
    {
        const std::size_t at = search(key.getValue(), m_direction);
        if (at == end()) {
            return std::nullopt;
        }
        return key_t::fromValue(keyAt(at));
    }

    bool FT_FixedKeyIterator::isNextKeyDuplicated() const
    {
        if (isEnd()) {
            return false;
        }
        if (ft::isDescending(m_direction)) {
            return m_cursor > 0 && keyAt(m_cursor - 1) == keyAt(m_cursor);
        }
        return m_cursor + 1 < end() && keyAt(m_cursor + 1) == keyAt(m_cursor);
    }

    std::unique_ptr<FT_Iterator> FT_FixedKeyIterator::beginTyped(int direction) const
    {
        // The private constructor is out of make_unique's reach.
        return std::unique_ptr<FT_Iterator>(new FT_FixedKeyIterator(m_keys, direction));
    }

    std::unique_ptr<FT_IteratorBase> FT_FixedKeyIterator::beginBase() const { return beginTyped(m_direction); }

    bool FT_FixedKeyIterator::limitBy(key_t) { throw std::runtime_error("Not implemented"); }

    std::ostream &FT_FixedKeyIterator::dump(std::ostream &os) const
    {
        return os << "FIXED@" << static_cast<const void *>(this) << "[" << m_cursor << "/" << end() << "]";
    }

    double FT_FixedKeyIterator::compareToImpl(const FT_IteratorBase &other) const
    {
        if (other.typeInfo() != typeid(FT_FixedKeyIterator)) {
            return 1.0;
        }
        return static_cast<const FT_FixedKeyIterator &>(other).getKeys() == getKeys() ? 0.0 : 1.0;
    }

    void FT_FixedKeyIterator::serializeFTIterator(std::vector<std::byte> &out) const
    {
        // The count field is 32 bits wide; a longer list would be written as a shorter
        // one followed by keys read as the next iterator.
        if (end() > std::numeric_limits<std::uint32_t>::max()) {
            THROWF(InternalException) << "Too many keys to serialize: " << end();
        }
        ft::appendValue(out, serial::typeId<UniqueAddress>());
        ft::appendDirection(out, m_direction);
        ft::appendValue(out, static_cast<std::uint32_t>(end()));
        for (std::uint64_t key : *m_keys) {
            ft::appendValue(out, key);
        }
    }

}
