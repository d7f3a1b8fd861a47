// Query iterators over the blocks of a range tree, so that a range condition
// can be joined with tag queries:
// - FT_BlockIterator over a range-tree block (items (key, address) in block
//   order: address first, key second) yields every object of the block;
// - FT_BlockIterator over the null-key block (bare addresses) yields every
//   object stored under a null key;
// - FT_BoundIterator over a range-tree block passes only the items whose key
//   lies within a KeyRange.
//
// Contract:
// - The iterator's key is the item's UniqueAddress; the key word of a block item
//   is only a tie-break (items of one object under two keys come one after the
//   other, the greater key first when descending). Joins, peeks and limits look
//   at the address alone.
// - Each iterator keeps its own copy of the block handle, so the caller's handle
//   may go at once; the block must not change while the iterator is used.
// - Block order is address order, so bounds cannot be sought: the bound filter
//   tests items one by one. A block with no item inside the bounds gives an
//   iterator at its end right after construction.
// - The bound iterator reports its base's type, so a bound and a block iterator
//   over one block compare 0.0 whatever the bounds. Its beginTyped takes a new
//   id and carries no index key; peek is not supported.
// - Without an index key (none that the range iterators build has one) the byte
//   form and the signature fail with InternalException "Index key is required
//   for serialization".
// - next writes the current key, then moves one item in the iterator's own
//   direction.
#pragma once

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/range_tree/KeyRange.hpp"
#include "core/collections/range_tree/RangeTreeBlock.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/utils/Exceptions.hpp"

#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace vln
{

    namespace ft_block
    {
        // How an item yields its address, and the items that stand for an address
        // at the low and at the high end of its run (the key word at its extreme).
        template <typename Item> struct ItemTraits;

        template <typename K> struct ItemTraits<BlockItemT<K>>
        {
            static UniqueAddress address(const BlockItemT<K> &item) { return item.getValue(); }
            static BlockItemT<K> lowest(UniqueAddress address)
            {
                return BlockItemT<K>(std::numeric_limits<K>::min(), address);
            }
            static BlockItemT<K> highest(UniqueAddress address)
            {
                return BlockItemT<K>(std::numeric_limits<K>::max(), address);
            }
        };

        template <> struct ItemTraits<NullKeyItem>
        {
            static UniqueAddress address(const NullKeyItem &item) { return item.getValue(); }
            static NullKeyItem lowest(UniqueAddress address) { return NullKeyItem(address); }
            static NullKeyItem highest(UniqueAddress address) { return NullKeyItem(address); }
        };
    }

    template <typename Item, typename Compare> class FT_BlockIterator : public FT_Iterator
    {
    public:
        using Index = v_bindex<Item, AddressType, Compare>;
        using Cursor = v_bindex_joinable_const_iterator<Item, AddressType, Compare>;
        using Traits = ft_block::ItemTraits<Item>;

        static constexpr std::uint16_t SERIAL_TYPE_ID = 1;

        // Takes a fresh id.
        FT_BlockIterator(const Index &index, int direction, std::optional<std::uint64_t> index_key = std::nullopt)
            : m_index(index), m_direction(direction), m_cursor(m_index, direction), m_index_key(index_key)
        {
        }

        FT_BlockIterator(std::uint64_t uid, const Index &index, int direction,
                         std::optional<std::uint64_t> index_key)
            : FT_Iterator(uid), m_index(index), m_direction(direction), m_cursor(m_index, direction),
              m_index_key(index_key)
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

        const std::type_info &typeInfo() const override { return typeid(FT_BlockIterator); }
        std::ostream &dump(std::ostream &os) const override { return os << "FTIndex@" << static_cast<const void *>(this); }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeInfo() != typeInfo()) {
                return 1.0;
            }
            const auto &that = static_cast<const FT_BlockIterator &>(other);
            if (m_index_key && that.m_index_key) {
                return *m_index_key == *that.m_index_key ? 0.0 : 1.0;
            }
            return m_index.getAddress() == that.m_index.getAddress() ? 0.0 : 1.0;
        }

        using FT_Iterator::getKey;
        key_t getKey() const override { return Traits::address(*m_cursor); }
        // The whole item the iterator stands on (defined while not at the end).
        const Item &getItem() const { return *m_cursor; }

        void stepForward() override { m_cursor.increment(); }
        void stepBackward() override { m_cursor.decrement(); }

        bool join(key_t key, int direction) override
        {
            return m_cursor.join(direction >= 1 ? Traits::lowest(key) : Traits::highest(key), direction);
        }

        void joinBound(key_t key) override { m_cursor.joinBound(Traits::lowest(key)); }

        std::optional<key_t> peek(key_t key) override
        {
            const std::optional<Item> found = m_cursor.peek(Traits::highest(key));
            if (!found) {
                return std::nullopt;
            }
            return Traits::address(*found);
        }

        bool isNextKeyDuplicated() const override { return m_cursor.nextKeyEquals(); }

        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override
        {
            return std::make_unique<FT_BlockIterator>(getUID(), m_index, direction, m_index_key);
        }

        bool limitBy(key_t key) override
        {
            return m_cursor.limitBy(ft::isDescending(m_direction) ? Traits::highest(key) : Traits::lowest(key));
        }

        void stop() override { m_cursor.stop(); }
        std::uint16_t getSerialTypeId() const override { return SERIAL_TYPE_ID; }

        void serializeFTIterator(std::vector<std::byte> &out) const override
        {
            if (!m_index_key) {
                THROWF(InternalException) << "Index key is required for serialization";
            }
            // 2 marks a v_bindex. Block items have no registered type id: reaching
            // here with one fails in the lookup.
            const std::uint64_t index_type =
                (serial::typeId<Item>() << 32) | (serial::typeId<std::uint64_t>() << 16) | 2;
            const std::uint64_t uuid = m_index.getMemspace().getUUID();
            ft::appendValue(out, index_type);
            ft::appendValue(out, serial::typeId<UniqueAddress>());
            ft::appendValue(out, serial::typeId<std::uint64_t>());
            ft::appendValue(out, uuid);
            ft::appendDirection(out, m_direction);
            ft::appendValue(out, *m_index_key);
        }

        int getDirection() const noexcept { return m_direction; }
        const Index &getIndex() const noexcept { return m_index; }

    protected:
        Index m_index;
        int m_direction;
        Cursor m_cursor;
        std::optional<std::uint64_t> m_index_key;
    };

    template <typename K>
    using FT_RangeBlockIterator = FT_BlockIterator<BlockItemT<K>, typename BlockItemT<K>::CompT>;
    using FT_NullBlockIterator = FT_BlockIterator<NullKeyItem, NullKeyItem::Comp>;

    template <typename K> class FT_BoundIterator : public FT_RangeBlockIterator<K>
    {
    public:
        using base_t = FT_RangeBlockIterator<K>;
        using typename base_t::Index;
        using key_t = typename base_t::key_t;

        // Takes a fresh id and stands on the first item within the bounds.
        FT_BoundIterator(const Index &index, int direction, const KeyRange<K> &range)
            : base_t(index, direction), m_range(range)
        {
            skipOutside(!ft::isDescending(direction));
        }

        const std::type_info &typeInfo() const override { return typeid(base_t); }

        void stepForward() override
        {
            base_t::stepForward();
            skipOutside(true);
        }

        void stepBackward() override
        {
            base_t::stepBackward();
            skipOutside(false);
        }

        bool join(key_t key, int direction) override
        {
            if (!base_t::join(key, direction)) {
                return false;
            }
            skipOutside(direction >= 1);
            return !this->isEnd();
        }

        void joinBound(key_t key) override
        {
            base_t::joinBound(key);
            skipOutside(!ft::isDescending(this->m_direction));
        }

        std::optional<key_t> peek(key_t) override { throw std::runtime_error("Not implemented"); }

        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override
        {
            return std::make_unique<FT_BoundIterator>(this->m_index, direction, m_range);
        }

        const KeyRange<K> &getRange() const noexcept { return m_range; }

    private:
        KeyRange<K> m_range;

        // Moves past the items outside the bounds (the limit, when set, still ends
        // the walk through the cursor's own moves).
        void skipOutside(bool forward)
        {
            while (!this->m_cursor.isEnd() && !m_range.contains(this->m_cursor.deref()->getKey())) {
                if (forward) {
                    this->m_cursor.increment();
                } else {
                    this->m_cursor.decrement();
                }
            }
        }
    };

}
