// Readers of the stored forms of sort iterators, range iterator factories and
// range-to-query iterators, and the opening of an ordered index's range tree
// from its record.
//
// Forms (little-endian, no padding; key type id 4 int64 or 8 uint64, value
// type id 10):
//   sort:    u16 tag 1, key type id, value type id, prefix UUID, index address,
//            u8 ascending, u8 null-first, u8 has-inner, then the inner sort's
//            form (tag included), or u8 has-query and, when set, the query's
//            tagged form
//   factory: u16 tag 1, key type id, value type id, prefix UUID, index address,
//            KeyRange, u8 null-first
//   range-to-query iterator: u16 tag 2, then the factory's form after its tag
//
// Contract (beside that of FT_Serialization.hpp):
// - The index address comes from untrusted bytes: it must be a live allocation
//   of the prefix sized for an index record (24 bytes) whose data type fits the
//   key type id (1 or 2 with int64, 1 or 3 with uint64), and a non-zero tree
//   address one sized for a tree record (30 bytes); otherwise InputException
//   "Invalid index reference". Only then is anything opened at them.
// - Failures in a sort body are InputException ("Deserialize: invalid key
//   type", "Deserialize: invalid value type"); the dispatcher's and the
//   factory's are InternalException.
// - A set has-query byte always rebuilds a sort of that query, also when the
//   query can no longer be built (null): such a sort yields nothing.
#pragma once

#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_Common.hpp"

#include <cstddef>
#include <memory>

namespace vln
{

    class SortedIterator;
    template <typename K> class RT_SortIterator;

    // The range tree of the index record behind the handle (its u64 at byte 16),
    // or empty when the record has none. Signed and unsigned keys.
    template <typename K> RangeTreePtr<K> tryOpenRangeTree(const IndexHandle &index);

    // One tagged sort iterator form.
    std::unique_ptr<SortedIterator> deserializeSortedIterator(Snapshot &snapshot, const std::byte *&at,
                                                              const std::byte *end);
    // The sort iterator body after the tag (the key type checked by the caller).
    template <typename K>
    std::unique_ptr<RT_SortIterator<K>> deserializeRT_SortIterator(Snapshot &snapshot, const std::byte *&at,
                                                                   const std::byte *end);
    // The factory form after its tag.
    template <typename K>
    std::unique_ptr<IteratorFactory> deserializeRangeIteratorFactory(Snapshot &snapshot, const std::byte *&at,
                                                                     const std::byte *end);
    // The range-to-query iterator form after its tag: a new iterator of the
    // rebuilt factory.
    template <typename K>
    std::unique_ptr<FT_Iterator> deserializeRT_FTIterator(Snapshot &snapshot, const std::byte *&at,
                                                          const std::byte *end);

}
