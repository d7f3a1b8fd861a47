// bindex::iterator: the joinable iterators a MorphingBIndex hands out, and
// Impl, the table of function pointers through which an iterator of any
// morphology is walked and joined without knowing its class.
//
// Iterator objects, by morphology code:
//   0     empty_joinable_const: always at its end
//   1..5  itty_joinable_const, array_joinable_const<N>, sorted_vector_joinable_const:
//         a joinable_const_iterator over the items in memory (the itty object's
//         item, an array's or a sorted vector's mapped record)
//   6     v_bindex_joinable_const_iterator
// The in-memory iterators also hold their morphology object, so that the
// items they point at stay mapped as long as the iterator (or a clone) lives.
// They are valid only until the index changes or morphs.
//
// Impl fields: owning pointer to the iterator, raw pointer (first argument of
// every slot), then the 13 slots in this order. The empty set refuses increment
// and decrement ("increment out of bounds with empty const iterator") and deref
// ("attempt to dereference end iterator") with InternalException; its other
// slots answer as an iterator at its end.
#pragma once

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"
#include "core/metaprog/Multimorph.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace vln::bindex::iterator
{

    struct empty_joinable_const
    {
    };

    // A joinable_const_iterator that keeps the object owning its items alive.
    template <typename Item, typename Compare> struct owning_joinable_const : joinable_const_iterator<Item, Compare>
    {
        using joinable_const_iterator<Item, Compare>::joinable_const_iterator;
        std::shared_ptr<void> m_owner;
    };

    template <typename Item, typename Compare> struct itty_joinable_const : owning_joinable_const<Item, Compare>
    {
        using owning_joinable_const<Item, Compare>::owning_joinable_const;
    };

    template <typename Item, std::size_t N, typename Compare>
    struct array_joinable_const : owning_joinable_const<Item, Compare>
    {
        using owning_joinable_const<Item, Compare>::owning_joinable_const;
    };

    template <typename Item, typename Compare>
    struct sorted_vector_joinable_const : owning_joinable_const<Item, Compare>
    {
        using owning_joinable_const<Item, Compare>::owning_joinable_const;
    };

    // What peek gives: the item found, or the key with the flag false.
    template <typename Item> using PeekResult = std::pair<Item, bool>;

    template <typename Def> struct Impl
    {
        using Item = typename Def::ItemT;

        std::shared_ptr<void> m_ptr;
        void *m_raw = nullptr;

        void (*increment)(void *) = nullptr;
        void (*decrement)(void *) = nullptr;
        const Item *(*deref)(void *) = nullptr;
        bool (*isEnd)(void *) = nullptr;
        void (*stop)(void *) = nullptr;
        bool (*join)(void *, const Item &, int) = nullptr;
        void (*joinBound)(void *, const Item &) = nullptr;
        PeekResult<Item> (*peek)(void *, const Item &) = nullptr;
        bool (*limitBy)(void *, const Item &) = nullptr;
        bool (*isLimited)(void *) = nullptr;
        const Item *(*getLimit)(void *) = nullptr;
        std::shared_ptr<void> (*clone)(void *) = nullptr;
        bool (*nextKeyEquals)(void *) = nullptr;

        // The table of an empty iterator.
        static Impl makeEmpty(std::shared_ptr<void> it)
        {
            Impl impl = withObject(std::move(it));
            impl.increment = [](void *) {
                THROWF(InternalException) << "increment out of bounds with empty const iterator";
            };
            // The refusal of a step back names the step forward too.
            impl.decrement = [](void *) {
                THROWF(InternalException) << "increment out of bounds with empty const iterator";
            };
            impl.deref = [](void *) -> const Item * {
                THROWF(InternalException) << "attempt to dereference end iterator";
                return nullptr;
            };
            impl.isEnd = [](void *) { return true; };
            impl.stop = [](void *) {};
            impl.join = [](void *, const Item &, int) { return false; };
            impl.joinBound = [](void *, const Item &) {};
            impl.peek = [](void *, const Item &key) { return PeekResult<Item>(key, false); };
            impl.limitBy = [](void *, const Item &) { return false; };
            impl.isLimited = [](void *) { return false; };
            impl.getLimit = [](void *) -> const Item * { return nullptr; };
            impl.clone = [](void *) { return make_shared_void<empty_joinable_const>(); };
            impl.nextKeyEquals = [](void *) { return false; };
            return impl;
        }

        // The table of an iterator of class It (an in-memory joinable iterator or
        // the b-index one); `pairwise` false makes nextKeyEquals always false
        // (the single item of an itty iterator has no neighbour).
        template <typename It, bool pairwise = true> static Impl make(std::shared_ptr<void> it)
        {
            Impl impl = withObject(std::move(it));
            impl.increment = [](void *p) { self<It>(p).increment(); };
            impl.decrement = [](void *p) { self<It>(p).decrement(); };
            impl.deref = [](void *p) -> const Item * { return self<It>(p).deref(); };
            impl.isEnd = [](void *p) { return self<It>(p).isEnd(); };
            impl.stop = [](void *p) { self<It>(p).stop(); };
            impl.join = [](void *p, const Item &key, int direction) { return self<It>(p).join(key, direction); };
            impl.joinBound = [](void *p, const Item &key) { self<It>(p).joinBound(key); };
            impl.peek = [](void *p, const Item &key) {
                const std::optional<Item> found = self<It>(p).peek(key);
                return found ? PeekResult<Item>(*found, true) : PeekResult<Item>(key, false);
            };
            impl.limitBy = [](void *p, const Item &key) { return self<It>(p).limitBy(key); };
            impl.isLimited = [](void *p) { return self<It>(p).isLimited(); };
            impl.getLimit = [](void *p) { return self<It>(p).getLimit(); };
            impl.clone = [](void *p) { return make_shared_void<It>(self<It>(p)); };
            if constexpr (pairwise) {
                impl.nextKeyEquals = [](void *p) { return self<It>(p).nextKeyEquals(); };
            } else {
                impl.nextKeyEquals = [](void *) { return false; };
            }
            return impl;
        }

    private:
        static Impl withObject(std::shared_ptr<void> it)
        {
            Impl impl;
            impl.m_raw = it.get();
            impl.m_ptr = std::move(it);
            return impl;
        }

        template <typename It> static It &self(void *p) { return *static_cast<It *>(p); }
    };

}
