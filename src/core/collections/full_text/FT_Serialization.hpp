// Readers of stored queries: rebuild a query iterator tree, or an iterator
// factory, from the bytes its serialize wrote, against the prefixes open in a
// snapshot. Also the digest text that names a stored query.
//
// Contract:
// - Every byte is untrusted (stored queries come back from data files and from
//   callers). The readers execute nothing and only build iterators: known tags
//   and type ids only; a direction byte must be 0x01 or 0xFF (InternalException
//   "Invalid direction: " + the byte in decimal); no count is trusted before its
//   items could fit in the bytes left (a child takes at least 15 bytes, a key 8),
//   so no allocation exceeds a small multiple of the input; joins and inner sorts
//   nest at most ft::MAX_QUERY_NESTING levels ("Query nesting too deep").
// - Scalars are read with serial::read: bytes that end early fail with
//   InternalException "Not enough bytes to read".
// - Other failures are InternalException with the texts below, except "Prefix:
//   <uuid> not found", "Needed at least 1 inner-iterator" and "Invalid index
//   reference", which are InputException.
// - A null result means the stored query can no longer be built (its posting
//   lists are gone): an AND with a null child is null, an OR drops null
//   children, an AND-NOT with a null positive child is null and drops null
//   negated children.
// - Rebuilt iterators take fresh ids. A failed read destroys whatever it built.
// - Prefixes are looked up by UUID only among the snapshot's own fixtures.
//
// Tagged forms (u16 tag, then the body; little-endian, no padding):
//   1 index iterator over a short-tag posting list: u64 index type id
//     (0xA00090001), u64 key type id (10), u64 index key type id (8), u64 prefix
//     UUID, u8 direction, u64 tag key
//   2 range-to-query iterator: see RangeIteratorFactory.hpp
//   3 AND:     u64 key type id, u8 unique-keys (must be 1), u8 direction,
//              u32 count (at least 1), children
//   4 OR/ORX:  u64 key type id, u8 direction, u8 ORX flag, u32 count, children
//   5 AND-NOT: u64 key type id, u8 direction, u64 count, children (positive first)
//   6 fixed:   u64 key type id, u8 direction, u32 count, keys (non-decreasing)
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/swine_ptr.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vln
{

    class Fixture;
    class IteratorFactory;
    class Snapshot;

    // One tagged iterator.
    std::unique_ptr<FT_Iterator> deserializeFT_Iterator(Snapshot &snapshot, const std::byte *&at,
                                                        const std::byte *end);
    // An index iterator body (the cursor just after its tag).
    std::unique_ptr<FT_Iterator> deserializeFT_IndexIterator(Snapshot &snapshot, const std::byte *&at,
                                                             const std::byte *end);
    // One tagged iterator factory (tag 1: a range iterator factory).
    std::unique_ptr<IteratorFactory> deserializeIteratorFactory(Snapshot &snapshot, const std::byte *&at,
                                                                const std::byte *end);

    // The SHA-256 digest of the object's serialized bytes as base32 text: 52
    // characters, no fill characters.
    std::string getDigestText(const serial::Serializable &object);

    namespace ft
    {
        // The direction stored in one byte: 0xFF is -1, 0x01 is +1, anything else
        // fails.
        int readDirection(const std::byte *&at, const std::byte *end);

        // Fails with "Not enough bytes to read" unless `count` items of at least
        // `min_size` bytes each could fit in the bytes left.
        void requireRoom(std::uint64_t count, std::uint64_t min_size, const std::byte *at, const std::byte *end);

        // A value at the cursor, read without consuming it.
        template <typename T> T peek(const std::byte *at, const std::byte *end)
        {
            return serial::read<T>(at, end);
        }

        // The snapshot's fixture of the prefix; InputException "Prefix: <uuid> not
        // found" when it holds none (0 never names a stored prefix).
        swine_ptr<Fixture> findPrefix(Snapshot &snapshot, std::uint64_t uuid);
    }

}
