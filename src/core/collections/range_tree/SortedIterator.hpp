// SortedIterator: the interface of iterators that return a query's objects in
// the order of an index key. Beside the walk of FT_IteratorBase it tells
// whether it sorts an explicit query, hands out a fresh copy of that query,
// restarts itself over another query (beginSorted), and has a byte form: a u16
// tag, then the class's body.
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/serialization/Serializable.hpp"

#include <memory>
#include <vector>

namespace vln
{

    class SortedIterator : public FT_IteratorBase, public serial::Serializable
    {
    public:
        SortedIterator() = default;
        explicit SortedIterator(std::uint64_t uid) noexcept : FT_IteratorBase(uid) {}

        const std::type_info &keyTypeInfo() const override { return typeid(key_t); }

        virtual bool hasQuery() const = 0;
        // A copy of the sorted query, restarted descending; null when there is none.
        virtual std::unique_ptr<FT_Iterator> beginQuery() const = 0;
        // A new sorted iterator of the same kind and settings over `input` (taken
        // over; null: this iterator's own query, if any).
        virtual std::unique_ptr<SortedIterator> beginSorted(std::unique_ptr<FT_Iterator> input = nullptr) const = 0;
        virtual std::uint16_t getSerialTypeId() const = 0;
        virtual void serializeSortedIterator(std::vector<std::byte> &out) const = 0;

        // Where a walk stands: the index key (its 64-bit word; none for a null
        // key) and the address of the item next() returned last.
        struct Position
        {
            bool m_null = false;
            std::uint64_t m_key = 0;
            UniqueAddress m_address;
        };
        // False before the first item.
        virtual bool getLastPosition(Position &out) const = 0;
        // Passes over every item that comes at or before `last` in this order, so
        // that a walk begun again goes on where an earlier one stood. Under the
        // same key an iterator whose ties are broken by an earlier sort passes
        // over the addresses in `taken` (the ones the walk had under that key).
        virtual void seekPast(const Position &last, const std::vector<UniqueAddress> &taken) = 0;

        void serialize(std::vector<std::byte> &out) const override
        {
            const ft::NestingGuard level;
            ft::appendValue(out, getSerialTypeId());
            serializeSortedIterator(out);
        }
    };

}
