// IttyIndex: the morphology of a MorphingBIndex with exactly one item, which
// costs no record: the item is itself the index's address. The owner keeps the
// item in its address field, and opening copies it back.
//
// Contract:
// - The count never changes in place: insert refuses with "Cannot insert to
//   immutable collection", erase with "Erase operation not permitted on
//   itty_index" (InternalException); the morphing index replaces it instead.
// - update changes only the in-memory item: it is persistent once the owner
//   stores getAddress again.
// - Iterators point at the object's own item. No locks; the owner serialises use.
#pragma once

#include "core/collections/b_index/bindex_iterator.hpp"
#include "core/collections/b_index/bindex_types.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace vln
{

    template <typename Item, typename AddrT, typename Compare = std::less<Item>> class IttyIndex
    {
    public:
        using const_iterator = bindex::iterator::itty_joinable_const<Item, Compare>;

        IttyIndex(Memspace &, const Item &item) : m_item(item) {}
        // From a range holding one item: takes its first.
        IttyIndex(Memspace &, const Item *first, const Item *) : m_item(*first) {}
        // Opens from the stored address: all its item bytes are the item.
        explicit IttyIndex(std::pair<Memspace *, AddrT> opened) : m_item(bindex::itemIn<Item>(opened.second)) {}

        const Item &getItem() const { return m_item; }

        std::uint64_t size() const { return 1; }
        bool empty() const { return false; }
        bool contains(const Item &item) const { return equal(item); }

        bool findOne(Item &item) const
        {
            if (!equal(item)) {
                return false;
            }
            item = m_item;
            return true;
        }

        bool update(const Item &item, Item *old)
        {
            if (!equal(item)) {
                return false;
            }
            if (old) {
                *old = m_item;
            }
            m_item = item;
            return true;
        }

        std::size_t getItems(Item *out) const
        {
            out[0] = m_item;
            return 1;
        }

        AddrT getAddress() const { return bindex::addressOfItem<AddrT>(m_item); }
        std::uint64_t getStorageSize() const { return 0; }
        void destroy() {}
        void detach() const {}

        std::shared_ptr<void> beginJoin(int direction) const
        {
            return make_shared_void<const_iterator>(&m_item, &m_item + 1, direction);
        }

        void insert(const Item &) { THROWF(InternalException) << "Cannot insert to immutable collection"; }
        void erase(const Item &) { THROWF(InternalException) << "Erase operation not permitted on itty_index"; }

    private:
        Item m_item;

        bool equal(const Item &item) const { return !Compare()(item, m_item) && !Compare()(m_item, item); }
    };

}
