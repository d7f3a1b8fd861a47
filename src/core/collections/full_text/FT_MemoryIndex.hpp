// FT_MemoryIndex: a view of a sorted run of object addresses held in memory by
// someone else (ascending, repeats allowed), and FT_MemoryIndexIterator, the
// query iterator that reads it, so that a run collected in memory (the objects
// that share one sort key) can be joined with any other query iterator.
//
// Contract:
// - The view owns nothing: the array must stay alive and unchanged while any
//   iterator over it exists.
// - The iterator stands on the greatest value when descending, on the smallest
//   when ascending; an empty run gives an iterator at its end.
// - limitBy sets an exclusive limit in the iterator's direction; any move that
//   lands on a value not strictly before it ends the iterator. joinBound on a
//   limited iterator throws InternalException "Operation not permitted over
//   bounded iterator".
// - Two memory-index iterators without index key compare 0.0 whatever they
//   hold. Without an index key the byte form and the signature fail with
//   InternalException "Index key is required for serialization".
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/utils/Exceptions.hpp"

#include <functional>
#include <optional>
#include <ostream>

namespace vln
{

    struct FT_MemoryIndex
    {
        const UniqueAddress *m_begin = nullptr;
        const UniqueAddress *m_end = nullptr;

        FT_MemoryIndex() = default;
        FT_MemoryIndex(const UniqueAddress *begin, const UniqueAddress *end) : m_begin(begin), m_end(end) {}

        std::size_t size() const noexcept { return static_cast<std::size_t>(m_end - m_begin); }
    };

    class FT_MemoryIndexIterator : public FT_Iterator
    {
    public:
        using Cursor = joinable_const_iterator<UniqueAddress, std::less<UniqueAddress>>;

        static constexpr std::uint16_t SERIAL_TYPE_ID = 1;

        // Takes a fresh id.
        explicit FT_MemoryIndexIterator(const FT_MemoryIndex &index, int direction = -1,
                                        std::optional<std::uint64_t> index_key = std::nullopt)
            : m_index(index), m_direction(direction), m_cursor(index.m_begin, index.m_end, direction),
              m_index_key(index_key)
        {
        }

        FT_MemoryIndexIterator(std::uint64_t uid, const FT_MemoryIndex &index, int direction,
                               std::optional<std::uint64_t> index_key)
            : FT_Iterator(uid), m_index(index), m_direction(direction),
              m_cursor(index.m_begin, index.m_end, direction), m_index_key(index_key)
        {
        }

        bool isEnd() const override { return m_cursor.isEnd(); }

        void next(key_t *key = nullptr) override
        {
            if (key) {
                *key = getKey();
            }
            if (ft::isDescending(m_direction)) {
                stepBackward();
            } else {
                stepForward();
            }
        }

        const std::type_info &typeInfo() const override { return typeid(FT_MemoryIndexIterator); }
        std::ostream &dump(std::ostream &os) const override { return os << "FTIndex@" << static_cast<const void *>(this); }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeInfo() != typeInfo()) {
                return 1.0;
            }
            const auto &that = static_cast<const FT_MemoryIndexIterator &>(other);
            if (m_index_key && that.m_index_key && *m_index_key != *that.m_index_key) {
                return 1.0;
            }
            return 0.0;
        }

        using FT_Iterator::getKey;
        key_t getKey() const override { return *m_cursor; }
        void stepForward() override { m_cursor.increment(); }
        void stepBackward() override { m_cursor.decrement(); }
        bool join(key_t key, int direction) override { return m_cursor.join(key, direction); }
        void joinBound(key_t key) override { m_cursor.joinBound(key); }
        std::optional<key_t> peek(key_t key) override { return m_cursor.peek(key); }
        bool isNextKeyDuplicated() const override { return m_cursor.nextKeyEquals(); }

        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override
        {
            return std::make_unique<FT_MemoryIndexIterator>(getUID(), m_index, direction, m_index_key);
        }

        bool limitBy(key_t key) override
        {
            // The cursor answers true at its end; nothing can follow there.
            const bool at_end = m_cursor.isEnd();
            const bool inside = m_cursor.limitBy(key);
            return !at_end && inside;
        }

        void stop() override { m_cursor.stop(); }
        std::uint16_t getSerialTypeId() const override { return SERIAL_TYPE_ID; }

        void serializeFTIterator(std::vector<std::byte> &out) const override
        {
            if (!m_index_key) {
                THROWF(InternalException) << "Index key is required for serialization";
            }
            // 3 marks a memory index; it belongs to no prefix, so its UUID is written as 0.
            const std::uint64_t index_type = (serial::typeId<UniqueAddress>() << 16) | 3;
            ft::appendValue(out, index_type);
            ft::appendValue(out, serial::typeId<UniqueAddress>());
            ft::appendValue(out, serial::typeId<std::uint64_t>());
            ft::appendValue(out, std::uint64_t(0));
            ft::appendDirection(out, m_direction);
            ft::appendValue(out, *m_index_key);
        }

        const FT_MemoryIndex &getIndex() const noexcept { return m_index; }

    private:
        FT_MemoryIndex m_index;
        int m_direction;
        Cursor m_cursor;
        std::optional<std::uint64_t> m_index_key;
    };

}
