// FT_MemoryIndex: a view of a sorted run of object addresses held in memory by
// someone else (ascending, repeats allowed), and FT_MemoryIndexIterator, the
// query iterator that reads it, so that a run collected in memory (the objects
// that share one sort key) can be joined with any other query iterator.
//
// Contract:
// - The view owns nothing: the array must stay alive and unchanged while any
//   iterator over it exists.
// - The iterator stands on the greatest value when descending, on the smallest
//   when ascending; an empty run gives an iterator at its end.
// - limitBy sets an exclusive limit in the iterator's direction; any move that
//   lands on a value not strictly before it ends the iterator. joinBound on a
//   limited iterator throws InternalException "Operation not permitted over
//   bounded iterator".
// - Two memory-index iterators without index key compare 0.0 whatever they
//   hold. Without an index key the byte form and the signature fail with
//   InternalException "Index key is required for serialization"; with one, at
//   the prefix UUID, since a run belongs to no prefix.
// - next writes the current value, then steps to the next lower one.
#pragma once

#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/utils/Exceptions.hpp"

#include <functional>
#include <optional>
#include <ostream>

namespace vln
{

    struct FT_MemoryIndex
    {
        const UniqueAddress *m_begin = nullptr;
        const UniqueAddress *m_end = nullptr;

        FT_MemoryIndex() = default;
        FT_MemoryIndex(const UniqueAddress *begin, const UniqueAddress *end) : m_begin(begin), m_end(end) {}

        std::size_t size() const noexcept { return static_cast<std::size_t>(m_end - m_begin); }
    };

    template <> struct FT_IndexTraits<FT_MemoryIndex>
    {
        using Cursor = joinable_const_iterator<UniqueAddress, std::less<UniqueAddress>>;

        static Cursor begin(const FT_MemoryIndex &index, int direction)
        {
            return Cursor(index.m_begin, index.m_end, direction);
        }
        static bool isEnd(const Cursor &c) { return c.isEnd(); }
        static void increment(Cursor &c) { c.increment(); }
        static void decrement(Cursor &c) { c.decrement(); }
        static void stop(Cursor &c) { c.stop(); }
        static UniqueAddress key(const Cursor &c) { return *c; }
        static bool join(Cursor &c, UniqueAddress key, int direction) { return c.join(key, direction); }
        static void joinBound(Cursor &c, UniqueAddress key) { c.joinBound(key); }
        static std::optional<UniqueAddress> peek(const Cursor &c, UniqueAddress key) { return c.peek(key); }
        // Nothing can follow an iterator at its end: false there (the array cursor answers true).
        static bool limitBy(Cursor &c, UniqueAddress key)
        {
            const bool at_end = c.isEnd();
            const bool inside = c.limitBy(key);
            return !at_end && inside;
        }
        static bool nextKeyEquals(const Cursor &c) { return c.nextKeyEquals(); }
        // (key type id << 16) | 3: 3 marks a memory index, which has no address type.
        static std::uint64_t indexTypeId() { return (serial::typeId<UniqueAddress>() << 16) | 3; }
        // Runs have no identity of their own: two iterators without index key are at distance 0.
        static std::uint64_t addressOf(const FT_MemoryIndex &) { return 0; }
        // A run belongs to no prefix: the memspace without UUID refuses the byte form
        // ("Memspace.UUID is not set"); nothing gives a run an index key.
        static Memspace &memspaceOf(const FT_MemoryIndex &)
        {
            static Memspace none;
            return none;
        }
    };

    using FT_MemoryIndexIterator = FT_IndexIterator<FT_MemoryIndex, UniqueAddress, std::uint64_t>;

}
