// empty_index: the morphology of a MorphingBIndex that holds nothing and costs
// no record; its address is 0 and opening it reads nothing.
//
// Contract: insert refuses with "Cannot insert to immutable collection", erase
// with "Erase operation not permitted on empty_index" (InternalException); the
// morphing index replaces it instead. Its iterator is always at its end.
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

    template <typename AddrT> class empty_index
    {
    public:
        using const_iterator = bindex::iterator::empty_joinable_const;

        explicit empty_index(Memspace &memspace) : m_memspace(&memspace) {}
        // Opening reads nothing: the stored address of an empty index is 0.
        explicit empty_index(std::pair<Memspace *, AddrT> opened) : m_memspace(opened.first) {}

        Memspace &getMemspace() const { return *m_memspace; }

        std::uint64_t size() const { return 0; }
        bool empty() const { return true; }
        template <typename Item> bool contains(const Item &) const { return false; }
        template <typename Item> bool findOne(Item &) const { return false; }
        template <typename Item> bool update(const Item &, Item *) { return false; }
        template <typename Item> std::size_t getItems(Item *) const { return 0; }
        AddrT getAddress() const { return bindex::addressOf<AddrT>(0); }
        std::uint64_t getStorageSize() const { return 0; }
        void destroy() {}
        void detach() const {}
        std::shared_ptr<void> beginJoin(int) const { return make_shared_void<const_iterator>(); }

        template <typename Item> void insert(const Item &)
        {
            THROWF(InternalException) << "Cannot insert to immutable collection";
        }
        template <typename Item> void erase(const Item &)
        {
            THROWF(InternalException) << "Erase operation not permitted on empty_index";
        }

    private:
        Memspace *m_memspace;
    };

}
