// FT_IndexIterator<IndexT, KeyT, IndexKeyT>: the leaf of a query, walking one
// sorted index of object keys (a tag's posting list; other index kinds plug in
// through FT_IndexTraits) through the query-iterator interface.
//
// FT_IndexTraits<IndexT> says how to walk one index kind:
//   Cursor                          the joinable cursor type
//   begin(index, direction)         a cursor on the first key in the direction
//   isEnd, increment, decrement, stop, join, joinBound, peek, limitBy,
//   nextKeyEquals, key(cursor)      the cursor's moves, keys as KeyT
//   indexTypeId()                   the serial id of the index kind
//   addressOf(index)                the index's own address (distance rule)
//   memspaceOf(index)               where the index lives (UUID when serialized)
//
// Contract:
// - The iterator holds its own copy of the index handle, so the representation
//   it walks stays alive as long as it does; it is not told of later changes to
//   the index (whoever changes the index while queries run must re-run them).
// - next writes the current key and then steps to the next lower key, whatever
//   the direction (the step of every query the system walks, which is descending).
// - getKey at the end gives the null key instead of reading past the cursor.
// - Serialized body (after the u16 tag 1): u64 index type id, u64 key type id,
//   u64 index key type id, u64 prefix UUID, u8 direction (low byte), the index
//   key's bytes. Without an index key nothing is written and InternalException
//   "Index key is required for serialization" is thrown; an index key type
//   without a serial id fails after the first 16 bytes.
// - Simple, depth 1; one thread at a time; takes no lock.
#pragma once

#include "core/collections/b_index/PostingList.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/utils/Exceptions.hpp"

#include <memory>
#include <optional>
#include <ostream>

namespace vln
{

    template <typename IndexT> struct FT_IndexTraits;

    // Any morphing b-index whose items convert to and from UniqueAddress.
    template <typename Item, typename AddrT, typename Compare>
    struct FT_IndexTraits<MorphingBIndex<Item, AddrT, Compare>>
    {
        using Index = MorphingBIndex<Item, AddrT, Compare>;
        using Cursor = typename Index::IteratorImpl;

        static Cursor begin(const Index &index, int direction) { return index.beginJoin(direction); }
        static bool isEnd(const Cursor &c) { return c.isEnd(c.m_raw); }
        static void increment(Cursor &c) { c.increment(c.m_raw); }
        static void decrement(Cursor &c) { c.decrement(c.m_raw); }
        static void stop(Cursor &c) { c.stop(c.m_raw); }
        static UniqueAddress key(const Cursor &c) { return UniqueAddress::fromValue(c.deref(c.m_raw)->m_value); }
        static bool join(Cursor &c, UniqueAddress key, int direction) { return c.join(c.m_raw, Item(key), direction); }
        static void joinBound(Cursor &c, UniqueAddress key) { c.joinBound(c.m_raw, Item(key)); }
        static std::optional<UniqueAddress> peek(const Cursor &c, UniqueAddress key)
        {
            const auto [item, found] = c.peek(c.m_raw, Item(key));
            if (!found) {
                return std::nullopt;
            }
            return UniqueAddress::fromValue(item.m_value);
        }
        static bool limitBy(Cursor &c, UniqueAddress key) { return c.limitBy(c.m_raw, Item(key)); }
        static bool nextKeyEquals(const Cursor &c) { return c.nextKeyEquals(c.m_raw); }

        // (key type id << 32) | (address type id << 16) | 1: 1 marks a morphing b-index.
        static std::uint64_t indexTypeId()
        {
            static const std::uint64_t id = serial::typeId<Index>((serial::typeId<UniqueAddress>() << 32) |
                                                                  (serial::typeId<AddrT>() << 16) | 1);
            return id;
        }
        static std::uint64_t addressOf(const Index &index) { return bindex::addressIn(index.getAddress()); }
        static Memspace &memspaceOf(const Index &index) { return index.getMemspace(); }
    };

    template <typename IndexT, typename KeyT, typename IndexKeyT> class FT_IndexIterator : public FT_Iterator
    {
    public:
        using Traits = FT_IndexTraits<IndexT>;
        using Cursor = typename Traits::Cursor;
        static constexpr std::uint16_t SERIAL_TYPE_ID = 1;
        static constexpr int SHORT_JOIN_STEPS = 4;

        FT_IndexIterator(const IndexT &index, int direction, std::optional<IndexKeyT> index_key = std::nullopt)
            : m_index(index), m_direction(direction), m_cursor(Traits::begin(m_index, direction)),
              m_index_key(std::move(index_key))
        {
        }

        // A walk of the same index that keeps the id of the iterator it restarts.
        FT_IndexIterator(std::uint64_t uid, const IndexT &index, int direction, std::optional<IndexKeyT> index_key)
            : FT_Iterator(uid), m_index(index), m_direction(direction), m_cursor(Traits::begin(m_index, direction)),
              m_index_key(std::move(index_key))
        {
        }

        bool isEnd() const override { return Traits::isEnd(m_cursor); }

        void next(key_t *key = nullptr) override
        {
            // An ended cursor has no key to read (an array cursor would read past
            // its items); the step still goes to the cursor, which refuses it for
            // an empty list.
            if (key && !isEnd()) {
                *key = Traits::key(m_cursor);
            }
            Traits::decrement(m_cursor);
        }

        const std::type_info &typeInfo() const override { return typeid(FT_IndexIterator); }
        std::ostream &dump(std::ostream &os) const override
        {
            return os << "FTIndex@" << static_cast<const void *>(this);
        }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeInfo() != typeInfo()) {
                return 1.0;
            }
            const auto &that = static_cast<const FT_IndexIterator &>(other);
            if (m_index_key && that.m_index_key) {
                return *m_index_key == *that.m_index_key ? 0.0 : 1.0;
            }
            return Traits::addressOf(m_index) == Traits::addressOf(that.m_index) ? 0.0 : 1.0;
        }

        using FT_Iterator::getKey;
        key_t getKey() const override { return isEnd() ? key_t() : Traits::key(m_cursor); }
        void stepForward() override { Traits::increment(m_cursor); }
        void stepBackward() override { Traits::decrement(m_cursor); }
        bool join(key_t key, int direction) override
        {
            // The joins of a merge mostly move a few keys: those are stepped over
            // before the cursor searches. Steps and the search end on the same key
            // (the first at or past `key` in the direction), and a limit that the
            // search would hit ends the steps too.
            if (!isEnd() && ft::isDescending(direction) == ft::isDescending(m_direction)) {
                const bool descending = ft::isDescending(direction);
                for (int step = 0; step < SHORT_JOIN_STEPS; ++step) {
                    const std::uint64_t current = Traits::key(m_cursor).getValue();
                    if (descending ? current <= key.getValue() : current >= key.getValue()) {
                        return true;
                    }
                    if (descending) {
                        Traits::decrement(m_cursor);
                    } else {
                        Traits::increment(m_cursor);
                    }
                    if (isEnd()) {
                        return false;
                    }
                }
            }
            return Traits::join(m_cursor, key, direction);
        }
        void joinBound(key_t key) override { Traits::joinBound(m_cursor, key); }
        std::optional<key_t> peek(key_t key) override { return Traits::peek(m_cursor, key); }
        bool isNextKeyDuplicated() const override { return Traits::nextKeyEquals(m_cursor); }

        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override
        {
            return std::make_unique<FT_IndexIterator>(getUID(), m_index, direction, m_index_key);
        }

        bool limitBy(key_t key) override { return Traits::limitBy(m_cursor, key); }
        void stop() override { Traits::stop(m_cursor); }
        std::uint16_t getSerialTypeId() const override { return SERIAL_TYPE_ID; }

        void serializeFTIterator(std::vector<std::byte> &out) const override
        {
            if (!m_index_key) {
                THROWF(InternalException) << "Index key is required for serialization";
            }
            ft::appendValue(out, Traits::indexTypeId());
            ft::appendValue(out, serial::typeId<KeyT>());
            ft::appendValue(out, serial::typeId<IndexKeyT>());
            ft::appendValue(out, Traits::memspaceOf(m_index).getUUID());
            ft::appendDirection(out, m_direction);
            ft::appendValue(out, *m_index_key);
        }

        int getDirection() const noexcept { return m_direction; }
        const std::optional<IndexKeyT> &getIndexKey() const noexcept { return m_index_key; }
        const IndexT &getIndex() const noexcept { return m_index; }

    protected:
        IndexT m_index;
        int m_direction;
        Cursor m_cursor;
        std::optional<IndexKeyT> m_index_key;
    };

}
