// The interface of a MorphingBIndex: MorphingBIndexDefinition, which names one
// instance (item, owner's address type, order) and its seven morphologies, the
// input ranges of the bulk slots, and interface::Impl, the table of function
// pointers through which the index reaches its current morphology.
//
// Impl fields: an owning pointer to the morphology object, the raw pointer
// passed as the first argument of every slot, then 17 slots in this order:
//   insertRange insert eraseRange empty getAddress countNew contains update
//   findOne countExisting size getItems getStorageSize destroy beginJoin erase
//   detach
// A table is built whole for one morphology (make<T>) and replaced whole on a
// morph; copies keep the morphology object alive. A table whose pointer is
// empty belongs to a null index.
//
// Searches report absence by false; the immutable morphologies refuse insert
// and erase (see their headers). The sorted vector inserts after making room.
// The sorted vector and the b-index erase one item equal under the order: the
// one equal in all bytes when there is one (two pairs of a dict may share a key
// value), else the one their search finds; nothing when there is none.
#pragma once

#include "core/collections/b_index/IttyIndex.hpp"
#include "core/collections/b_index/bindex_iterator.hpp"
#include "core/collections/b_index/bindex_types.hpp"
#include "core/collections/b_index/empty_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_sorted_sequence.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/metaprog/Multimorph.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vln::bindex
{

    // Overwrites the stored item equal to item (under the order) in place, in
    // its block mapped for writing; the old bytes go to *old unless it is null.
    // False, and nothing changed, when no equal item is stored.
    template <typename Item, typename AddrT, typename Compare>
    bool updateItem(v_bindex<Item, AddrT, Compare> &index, const Item &item, Item *old)
    {
        using Index = v_bindex<Item, AddrT, Compare>;
        // Searches may keep read mappings of blocks; the write below would not
        // reach them, so none is kept across it.
        index.detach();
        const typename Index::NodePtr node = index.lowerBoundNode(item);
        if (index.isHead(node)) {
            return false;
        }
        typename Index::Block block = index.openBlock(node);
        const Item *found = block.findExact(item);
        if (!found) {
            return false;
        }
        if (old) {
            *old = *found;
        }
        *block.modifyItem(found) = item;
        index.detach();
        return true;
    }

    template <typename Item, typename AddrT, typename Compare> struct MorphingBIndexDefinition
    {
        using ItemT = Item;
        using AddressT = AddrT;
        using CompareT = Compare;
        using CallbackT = std::function<void(const Item *)>;

        // The morphologies in code order.
        struct ContainersDefinition
        {
            using Empty = empty_index<AddrT>;
            using Itty = IttyIndex<Item, AddrT, Compare>;
            using Array2 = v_sorted_sequence<Item, 2, AddrT, Compare>;
            using Array3 = v_sorted_sequence<Item, 3, AddrT, Compare>;
            using Array4 = v_sorted_sequence<Item, 4, AddrT, Compare>;
            using SortedVector = v_sorted_vector<Item, AddrT, Compare>;
            using BIndex = v_bindex<Item, AddrT, Compare>;
        };

        // What a bulk input range does with one morphology: insert or erase its
        // items (the callback, when set, sees each item inserted or erased), or
        // count those the morphology does not / does hold, up to a bound.
        template <typename C> class IContainerInputRange
        {
        public:
            virtual ~IContainerInputRange() = default;
            // (items in the range, items inserted)
            virtual std::pair<std::uint64_t, std::uint64_t> insert(C &, const CallbackT &) = 0;
            virtual std::uint64_t erase(C &, const CallbackT &) = 0;
            virtual std::uint64_t countNew(const C &, std::uint64_t bound) const = 0;
            virtual std::uint64_t countExisting(const C &, std::uint64_t bound) const = 0;
        };

        using CD = ContainersDefinition;
        class IInputRange : public IContainerInputRange<typename CD::Empty>,
                            public IContainerInputRange<typename CD::Itty>,
                            public IContainerInputRange<typename CD::Array2>,
                            public IContainerInputRange<typename CD::Array3>,
                            public IContainerInputRange<typename CD::Array4>,
                            public IContainerInputRange<typename CD::SortedVector>,
                            public IContainerInputRange<typename CD::BIndex>
        {
        };
    };

    namespace interface
    {

        // The operations of morphology C as the slots call them. The small
        // morphologies have these names themselves; the sorted vector and the
        // b-index are adapted below.
        template <typename C, typename Item, typename AddrT> struct Ops
        {
            static void insert(C &c, const Item &item) { c.insert(item); }
            static bool empty(const C &c) { return c.empty(); }
            static AddrT getAddress(const C &c) { return c.getAddress(); }
            static bool contains(const C &c, const Item &item) { return c.contains(item); }
            static bool update(C &c, const Item &item, Item *old) { return c.update(item, old); }
            static bool findOne(const C &c, Item &item) { return c.findOne(item); }
            static std::uint64_t size(const C &c) { return c.size(); }
            static std::size_t getItems(const C &c, Item *out) { return c.getItems(out); }
            static std::uint64_t getStorageSize(const C &c) { return c.getStorageSize(); }
            static void destroy(C &c) { c.destroy(); }
            static std::shared_ptr<void> beginJoin(const C &c, int direction) { return c.beginJoin(direction); }
            static void erase(C &c, const Item &item) { c.erase(item); }
            static void detach(const C &c) { c.detach(); }
        };

        template <typename Item, typename AddrT, typename Compare>
        struct Ops<v_sorted_vector<Item, AddrT, Compare>, Item, AddrT>
        {
            using C = v_sorted_vector<Item, AddrT, Compare>;
            static void insert(C &c, const Item &item)
            {
                c.reserve(c.size() + 1);
                c.insert(item);
            }
            static bool empty(const C &c) { return c.empty(); }
            static AddrT getAddress(const C &c) { return addressOf<AddrT>(c.getAddress()); }
            static bool contains(const C &c, const Item &item) { return c.findExact(item) != nullptr; }
            static bool update(C &c, const Item &item, Item *old)
            {
                const Item *found = c.findExact(item);
                if (!found) {
                    return false;
                }
                if (old) {
                    *old = *found;
                }
                *c.modifyItem(found) = item;
                return true;
            }
            static bool findOne(const C &c, Item &item)
            {
                const Item *found = c.findExact(item);
                if (!found) {
                    return false;
                }
                item = *found;
                return true;
            }
            static std::uint64_t size(const C &c) { return c.size(); }
            static std::size_t getItems(const C &c, Item *out)
            {
                const Item *first = c.begin();
                const std::size_t n = c.size();
                std::memcpy(static_cast<void *>(out), first, n * sizeof(Item));
                return n;
            }
            static std::uint64_t getStorageSize(const C &c) { return c.storageSize(); }
            static void destroy(C &c) { c.destroy(); }
            static std::shared_ptr<void> beginJoin(const C &c, int direction)
            {
                using It = iterator::sorted_vector_joinable_const<Item, Compare>;
                return make_shared_void<It>(c.begin(), c.end(), direction);
            }
            // Among the items equal under the order, the one equal in all bytes
            // goes; without one, the one the search finds.
            static void erase(C &c, const Item &item)
            {
                const Item *found = c.findExact(item);
                if (!found) {
                    return;
                }
                const Compare comp;
                const Item *first = found;
                while (first != c.begin() && !comp(first[-1], item)) {
                    --first;
                }
                for (const Item *at = first, *end = c.end(); at != end && !comp(item, *at); ++at) {
                    if (sameItem(*at, item)) {
                        found = at;
                        break;
                    }
                }
                c.erase(found);
            }
            static void detach(const C &c) { c.detach(); }
        };

        template <typename Item, typename AddrT, typename Compare>
        struct Ops<v_bindex<Item, AddrT, Compare>, Item, AddrT>
        {
            using C = v_bindex<Item, AddrT, Compare>;
            static void insert(C &c, const Item &item) { c.insert(item); }
            static bool empty(const C &c) { return c.empty(); }
            static AddrT getAddress(const C &c) { return addressOf<AddrT>(c.getAddress()); }
            static bool contains(const C &c, const Item &item) { return !c.find(item).isEnd(); }
            static bool update(C &c, const Item &item, Item *old) { return updateItem(c, item, old); }
            static bool findOne(const C &c, Item &item) { return c.findOne(item); }
            static std::uint64_t size(const C &c) { return c.size(); }
            static std::size_t getItems(const C &c, Item *out)
            {
                std::size_t n = 0;
                for (auto it = c.begin(); !it.isEnd(); ++it) {
                    out[n++] = *it;
                }
                return n;
            }
            // Node size for each node, the head and the header, plus every block.
            static std::uint64_t getStorageSize(const C &c)
            {
                const typename C::StorageStats stats = c.getStorageStats();
                return stats.m_node_size + stats.m_node_bytes + stats.m_block_bytes;
            }
            static void destroy(C &c) { c.destroy(); }
            static std::shared_ptr<void> beginJoin(const C &c, int direction)
            {
                return make_shared_void<typename C::joinable_const_iterator>(c, direction);
            }
            // As the sorted vector's: the item equal in all bytes among the equal
            // ones, else the one find gives.
            static void erase(C &c, const Item &item)
            {
                auto found = c.find(item);
                if (found.isEnd()) {
                    return;
                }
                if (sameItem(*found, item) || !holdsWhole(c, item)) {
                    c.erase(found);
                    return;
                }
                // Equal items with other bytes stand in the way (rare: two dict keys
                // sharing a key value); they are taken out until the whole item
                // goes, then put back.
                std::vector<Item> others;
                for (;;) {
                    auto at = c.find(item);
                    const Item taken = *at;
                    c.erase(at);
                    if (sameItem(taken, item)) {
                        break;
                    }
                    others.push_back(taken);
                }
                for (const Item &other : others) {
                    c.insert(other);
                }
            }
            // Whether an item equal in all bytes is stored: a walk of the equal run,
            // which may span blocks, from its first item.
            static bool holdsWhole(const C &c, const Item &item)
            {
                const Compare comp;
                typename C::joinable_const_iterator it(c, 1);
                if (!it.join(item, 1)) {
                    return false;
                }
                it.joinBound(item);
                for (; !it.isEnd() && !comp(item, *it.deref()); it.increment()) {
                    if (sameItem(*it.deref(), item)) {
                        return true;
                    }
                }
                return false;
            }
            static void detach(const C &c) { c.detach(); }
        };

        template <typename Def> struct Impl
        {
            using Item = typename Def::ItemT;
            using AddrT = typename Def::AddressT;
            using CallbackT = typename Def::CallbackT;
            using InputRange = typename Def::IInputRange;

            std::shared_ptr<void> m_ptr;
            void *m_raw = nullptr;

            std::pair<std::uint64_t, std::uint64_t> (*insertRange)(void *, InputRange &, const CallbackT &) = nullptr;
            void (*insert)(void *, const Item &) = nullptr;
            std::uint64_t (*eraseRange)(void *, InputRange &, const CallbackT &) = nullptr;
            bool (*empty)(void *) = nullptr;
            AddrT (*getAddress)(void *) = nullptr;
            std::uint64_t (*countNew)(void *, const InputRange &, std::uint64_t) = nullptr;
            bool (*contains)(void *, const Item &) = nullptr;
            bool (*update)(void *, const Item &, Item *) = nullptr;
            bool (*findOne)(void *, Item &) = nullptr;
            std::uint64_t (*countExisting)(void *, const InputRange &, std::uint64_t) = nullptr;
            std::uint64_t (*size)(void *) = nullptr;
            std::size_t (*getItems)(void *, Item *) = nullptr;
            std::uint64_t (*getStorageSize)(void *) = nullptr;
            void (*destroy)(void *) = nullptr;
            std::shared_ptr<void> (*beginJoin)(void *, int) = nullptr;
            void (*erase)(void *, const Item &) = nullptr;
            void (*detach)(void *) = nullptr;

            bool isNull() const { return m_ptr == nullptr; }

            // The table of morphology C over the object (which must be a C).
            template <typename C> static Impl make(std::shared_ptr<void> object)
            {
                using O = Ops<C, Item, AddrT>;
                using Range = typename Def::template IContainerInputRange<C>;
                Impl impl;
                impl.m_raw = object.get();
                impl.m_ptr = std::move(object);
                impl.insertRange = [](void *p, InputRange &range, const CallbackT &callback) {
                    return static_cast<Range &>(range).insert(self<C>(p), callback);
                };
                impl.insert = [](void *p, const Item &item) { O::insert(self<C>(p), item); };
                impl.eraseRange = [](void *p, InputRange &range, const CallbackT &callback) {
                    return static_cast<Range &>(range).erase(self<C>(p), callback);
                };
                impl.empty = [](void *p) { return O::empty(self<C>(p)); };
                impl.getAddress = [](void *p) { return O::getAddress(self<C>(p)); };
                impl.countNew = [](void *p, const InputRange &range, std::uint64_t bound) {
                    return static_cast<const Range &>(range).countNew(self<C>(p), bound);
                };
                impl.contains = [](void *p, const Item &item) { return O::contains(self<C>(p), item); };
                impl.update = [](void *p, const Item &item, Item *old) { return O::update(self<C>(p), item, old); };
                impl.findOne = [](void *p, Item &item) { return O::findOne(self<C>(p), item); };
                impl.countExisting = [](void *p, const InputRange &range, std::uint64_t bound) {
                    return static_cast<const Range &>(range).countExisting(self<C>(p), bound);
                };
                impl.size = [](void *p) { return O::size(self<C>(p)); };
                impl.getItems = [](void *p, Item *out) { return O::getItems(self<C>(p), out); };
                impl.getStorageSize = [](void *p) { return O::getStorageSize(self<C>(p)); };
                impl.destroy = [](void *p) { O::destroy(self<C>(p)); };
                impl.beginJoin = [](void *p, int direction) { return O::beginJoin(self<C>(p), direction); };
                impl.erase = [](void *p, const Item &item) { O::erase(self<C>(p), item); };
                impl.detach = [](void *p) { O::detach(self<C>(p)); };
                return impl;
            }

        private:
            template <typename C> static C &self(void *p) { return *static_cast<C *>(p); }
        };

    }

}
