// v_sorted_sequence<Item, N>: the morphology of a MorphingBIndex with exactly N
// items (2 to 4): one record of N items in ascending order, nothing else.
//
// Record (N * sizeof(Item) bytes, packed; no header, no count: N is known from
// the morphology code its owner keeps):
//   0          item 0, the smallest
//   S * k      item k
//
// Contract:
// - The count never changes in place: insert refuses with "Cannot insert to
//   immutable collection", erase with "Operation not permitted,
//   v_sorted_sequence is immutable collection" (InternalException). update
//   overwrites an equal item where it stands.
// - A new record copies the first N items of the range it is given, then sorts
//   them (stable: items equal under Compare keep their range order).
// - destroy frees the record and leaves the handle null. Allocation and mapping
//   failures propagate. No locks; the owner serialises use.
#pragma once

#include "core/collections/b_index/bindex_iterator.hpp"
#include "core/collections/b_index/bindex_types.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vln
{

    template <typename Item, std::size_t N> struct [[gnu::packed]] o_sorted_sequence
    {
        Item m_items[N];
    };

    template <typename Item, std::size_t N, typename AddrT, typename Compare = std::less<Item>>
    class v_sorted_sequence
    {
    public:
        static_assert(N >= 2 && N <= 4);
        static_assert(std::is_trivially_copyable_v<Item> && alignof(Item) == 1,
                      "array items are stored unaligned: use a packed, trivially copyable record");

        using record_type = o_sorted_sequence<Item, N>;
        using const_iterator = bindex::iterator::array_joinable_const<Item, N, Compare>;
        static_assert(sizeof(record_type) == N * sizeof(Item));

        // A new record from the first N items of [first, last), sorted.
        v_sorted_sequence(Memspace &memspace, const Item *first, const Item *last)
            : m_handle(new_instance, memspace, FlagSet<AccessOptions>{})
        {
            if (last - first < static_cast<std::ptrdiff_t>(N)) {
                THROWF(InternalException) << "v_sorted_sequence: " << (last - first) << " items given for " << N;
            }
            Item *items = m_handle.modify().m_items;
            std::copy(first, first + N, items);
            std::stable_sort(items, items + N, Compare());
        }

        // Opens the record at the stored address; nothing is read yet.
        explicit v_sorted_sequence(std::pair<Memspace *, AddrT> opened)
            : m_handle(*opened.first, bindex::addressIn(opened.second))
        {
        }

        std::uint64_t size() const { return N; }
        bool empty() const { return false; }

        bool contains(const Item &item) const { return find(item) != N; }

        bool findOne(Item &item) const
        {
            const std::size_t at = find(item);
            if (at == N) {
                return false;
            }
            item = m_handle->m_items[at];
            return true;
        }

        bool update(const Item &item, Item *old)
        {
            const std::size_t at = find(item);
            if (at == N) {
                return false;
            }
            if (old) {
                *old = m_handle->m_items[at];
            }
            m_handle.modify().m_items[at] = item;
            return true;
        }

        std::size_t getItems(Item *out) const
        {
            std::copy(begin(), end(), out);
            return N;
        }

        const Item *begin() const { return m_handle->m_items; }
        const Item *end() const { return m_handle->m_items + N; }

        AddrT getAddress() const { return bindex::addressOf<AddrT>(m_handle.getAddress()); }
        std::uint64_t getStorageSize() const { return sizeof(record_type); }

        void destroy() { m_handle.destroy(); }
        void detach() const { m_handle.detach(); }

        std::shared_ptr<void> beginJoin(int direction) const
        {
            return make_shared_void<const_iterator>(begin(), end(), direction);
        }

        void insert(const Item &) { THROWF(InternalException) << "Cannot insert to immutable collection"; }
        void erase(const Item &)
        {
            THROWF(InternalException) << "Operation not permitted, v_sorted_sequence is immutable collection";
        }

    private:
        v_object<record_type> m_handle;

        // The lower bound of item among the N items when it is equal, else N.
        std::size_t find(const Item &item) const
        {
            const Compare comp;
            const Item *items = m_handle->m_items;
            std::size_t first = 0;
            std::size_t count = N;
            while (count > 0) {
                const std::size_t half = count / 2;
                if (comp(items[first + half], item)) {
                    first += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            return first < N && !comp(item, items[first]) ? first : N;
        }
    };

}
