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
// - All three are index iterators (FT_IndexIterator) over a v_bindex; next
//   writes the current key, then steps to the next lower address.
#pragma once

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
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

    // Blocks and the null-key block are v_bindexes walked by address.
    template <typename Item, typename Compare> struct FT_IndexTraits<v_bindex<Item, AddressType, Compare>>
    {
        using Index = v_bindex<Item, AddressType, Compare>;
        using Cursor = v_bindex_joinable_const_iterator<Item, AddressType, Compare>;
        using Items = ft_block::ItemTraits<Item>;

        static Cursor begin(const Index &index, int direction) { return Cursor(index, direction); }
        static bool isEnd(const Cursor &c) { return c.isEnd(); }
        static void increment(Cursor &c) { c.increment(); }
        static void decrement(Cursor &c) { c.decrement(); }
        static void stop(Cursor &c) { c.stop(); }
        static UniqueAddress key(const Cursor &c) { return Items::address(*c); }
        static bool join(Cursor &c, UniqueAddress key, int direction)
        {
            return c.join(direction >= 1 ? Items::lowest(key) : Items::highest(key), direction);
        }
        static void joinBound(Cursor &c, UniqueAddress key) { c.joinBound(Items::lowest(key)); }
        static std::optional<UniqueAddress> peek(const Cursor &c, UniqueAddress key)
        {
            const std::optional<Item> found = c.peek(Items::highest(key));
            if (!found) {
                return std::nullopt;
            }
            return Items::address(*found);
        }
        // The limit compares addresses alone: the item standing for the address at
        // the far end of its run in the walk's direction.
        static bool limitBy(Cursor &c, UniqueAddress key)
        {
            return c.limitBy(ft::isDescending(c.getDirection()) ? Items::highest(key) : Items::lowest(key));
        }
        static bool nextKeyEquals(const Cursor &c) { return c.nextKeyEquals(); }
        // (item type id << 32) | (address type id << 16) | 2: 2 marks a v_bindex.
        // Block items have no registered type id: reaching here fails in the lookup.
        static std::uint64_t indexTypeId()
        {
            return (serial::typeId<Item>() << 32) | (serial::typeId<std::uint64_t>() << 16) | 2;
        }
        static std::uint64_t addressOf(const Index &index) { return index.getAddress(); }
        static Memspace &memspaceOf(const Index &index) { return index.getMemspace(); }
    };

    template <typename Item, typename Compare>
    class FT_BlockIterator : public FT_IndexIterator<v_bindex<Item, AddressType, Compare>, UniqueAddress, std::uint64_t>
    {
    public:
        using base_t = FT_IndexIterator<v_bindex<Item, AddressType, Compare>, UniqueAddress, std::uint64_t>;
        using Index = v_bindex<Item, AddressType, Compare>;
        using base_t::base_t;

        const std::type_info &typeInfo() const override { return typeid(FT_BlockIterator); }

        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override
        {
            return std::make_unique<FT_BlockIterator>(this->getUID(), this->m_index, direction, this->m_index_key);
        }

        // The whole item the iterator stands on (defined while not at the end).
        const Item &getItem() const { return *this->m_cursor; }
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

        void next(key_t *key = nullptr) override
        {
            if (key) {
                *key = this->getKey();
            }
            stepBackward();
        }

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
