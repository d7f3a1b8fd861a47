// KV_Index: the key-value index of one object, the members the object keeps
// beyond its two fixed value tables. It is the morphing b-index over 12-byte
// XValue items addressed by a 12-byte KV_Address, keyed by field index alone:
// a map from field index to (storage class, value).
//
// What the object keeps (two fields of its record) and how they follow the index:
//   KV_Address  all zero              no index, or the empty form (code 0)
//               the item's 12 bytes   itty (code 1): one item, no record at all
//               u64 address, 0 (u32)  array_2..4 (codes 2..4), sorted_vector (5),
//                                     bindex (6): the form's record
//   code        one byte, bindex::type 0..6
// Present means bytes 0..7 are not all zero; an item with zero bytes 0..7
// (field index 0, storage class UNDEFINED, low value word 0) is refused, so an
// itty index is never mistaken for none.
//
// Forms by size (size limit 48):
//   1 itty, 2..4 array_N (N * 12 bytes), 5..48 sorted_vector (12 + capacity * 12
//   bytes, capacity a power of two: the 5th item gives 8, the 9th 16, ...),
//   49 and more bindex (node records of 44 bytes, blocks of at most
//   (page size - 12) / 12 items). Inserts climb one form at a time; erases move
//   itty and array forms down (to empty at the last item); a sorted_vector or
//   bindex keeps its form down to no items.
//
// How an owner uses it (one thread at a time, under the owner's locks):
//   KV_Index index(memspace, first_item);              // a new index: itty
//   KV_Index index(memspace, address, code);           // reopen the stored pair
//   index.find(item) / index.contains(item)            // by item.getIndex() only
//   index.update(item, &old)                           // replace in place
//   index.morphToAndInsert(item)                       // a field index not held
//   index.remove(key)                                  // erase one field index
//   for (auto it = index.beginJoin(1); !it.isEnd(it.m_raw); it.increment(it.m_raw))
//       use(*it.deref(it.m_raw));                      // ascending field index
// After every change (insert, remove, and update of an itty index, whose item
// is its address) the owner compares getAddress and getType with what it keeps
// and rewrites both when either differs: a sorted vector moves to a new record
// when it grows without changing its form, and a new form's record may take an
// address just freed. At commit the owner calls detachHandles. When the owner
// goes away for good, destroy frees the records (nothing for empty and itty).
//
// Contract:
// - Items compare by their 24-bit field index alone; storage class and value
//   never count. morphToAndInsert and insert do not look for an equal field
//   index: the caller inserts only one it has found absent (update gives false).
// - Refusals (InternalException) leave the index unchanged: "unknown morphing
//   bindex type" (stored code above 6), "Cannot insert to immutable collection"
//   (insert into empty, itty, array), the erase refusals of the small forms
//   ("Erase operation not permitted on itty_index" / "... on empty_index",
//   "Operation not permitted, v_sorted_sequence is immutable collection"),
//   "Operation not allowed" (morphToAndErase on a sorted_vector or bindex), and
//   an item with zero bytes 0..7 offered for storing.
// - The handle is a view: dropping it touches nothing stored. Iterators are
//   valid until the index next changes.
#pragma once

#include "core/collections/b_index/bindex_types.hpp"
#include "core/collections/b_index/mb_index.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/value/KV_Address.hpp"
#include "object_model/value/XValue.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vln
{

    class KV_Index
    {
    public:
        using XValue = object_model::XValue;
        using KV_Address = object_model::KV_Address;
        using Index = MorphingBIndex<XValue, KV_Address, std::less<XValue>>;
        using Iterator = Index::IteratorImpl;

        // The size hint of every key-value index: sorted vectors hold up to 48 items.
        static constexpr std::uint32_t SIZE_HINT = 48;

        // A new index holding its first item, inline (itty, no record).
        KV_Index(Memspace &memspace, const XValue &first) : m_index(memspace, SIZE_HINT)
        {
            requireStorable(first);
            m_index.createNew(first);
        }

        // Opens the index an owner keeps as (address, code).
        KV_Index(Memspace &memspace, const KV_Address &address, bindex::type code, std::uint32_t hint = SIZE_HINT)
            : m_index(memspace, address, code, hint)
        {
        }

        KV_Address getAddress() const { return m_index.getAddress(); }
        bindex::type getType() const { return m_index.getType(); }
        std::uint64_t size() const { return m_index.size(); }
        bool empty() const { return m_index.empty(); }

        // Copies the stored item with item's field index into item; false, item
        // untouched, when there is none.
        bool find(XValue &item) const { return m_index.findOne(item); }
        bool contains(const XValue &item) const { return m_index.contains(item); }

        // Overwrites the stored item with item's field index by item (all 12
        // bytes), the old one going to *old unless it is null; false, nothing
        // changed, when there is none. Form and address stay, except that an
        // itty index's address is its item.
        bool update(const XValue &item, XValue *old = nullptr)
        {
            requireStorable(item);
            return m_index.update(item, old);
        }

        // Inserts an item whose field index is not held, moving to the form of the
        // new size; true when the form changed (the address may change without).
        bool morphToAndInsert(const XValue &item)
        {
            requireStorable(item);
            return m_index.morphToAndInsert(item);
        }

        // Erases the item of key's field index in whatever form the index has:
        // in place in a sorted_vector or bindex, else by moving to the next
        // smaller form (itty to empty). An absent field index changes nothing.
        void remove(const XValue &key)
        {
            if (m_index.getType() >= bindex::type::sorted_vector) {
                erase(key);
                return;
            }
            m_index.morphToAndErase(key);
        }

        // The form's own insert: only a sorted_vector or bindex takes it.
        void insert(const XValue &item)
        {
            requireStorable(item);
            const Index::Interface &table = m_index.getInterface();
            table.insert(table.m_raw, item);
        }

        // The form's own erase: only a sorted_vector or bindex takes it.
        void erase(const XValue &key)
        {
            const Index::Interface &table = m_index.getInterface();
            table.erase(table.m_raw, key);
        }

        // Erase from an itty or array form, which moves to the next smaller form
        // (itty to empty); an absent field index changes nothing.
        void morphToAndErase(const XValue &key)
        {
            if (m_index.getType() >= bindex::type::sorted_vector) {
                THROWF(InternalException) << "Operation not allowed";
            }
            m_index.morphToAndErase(key);
        }

        // Writes every item to out (room for size() items) in ascending field
        // index; gives the count.
        std::size_t copyItems(XValue *out) const { return m_index.getItems(out); }

        // Bytes of the form's records in the prefix (0 for empty and itty).
        std::uint64_t storageSize() const { return m_index.getStorageSize(); }

        // Frees the form's records; the handle is then only to be dropped.
        void destroy() { m_index.destroy(); }

        // Drops the mapped pages of the form's records; the next access maps them again.
        void detachHandles() const
        {
            const Index::Interface &table = m_index.getInterface();
            table.detach(table.m_raw);
        }

        // A joinable iterator over the items: direction > 0 ascending from the
        // first, else descending from the last.
        Iterator beginJoin(int direction) const { return m_index.beginJoin(direction); }

        Memspace &getMemspace() const { return m_index.getMemspace(); }

    private:
        Index m_index;

        // An itty index is its item, and an address whose bytes 0..7 are zero
        // reads as "no index": such an item (field index 0, storage class
        // UNDEFINED, low value word 0) would lose the whole index once it is the
        // only one left, so it is never stored.
        static void requireStorable(const XValue &item)
        {
            if (bindex::addressIn(bindex::addressOfItem<KV_Address>(item)) == 0) {
                THROWF(InternalException) << "key-value index: an item with zero bytes 0..7 cannot be stored";
            }
        }
    };

}
