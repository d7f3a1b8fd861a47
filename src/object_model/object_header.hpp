// o_object_header: the 8 bytes with which every record that other records can
// reference counts its references.
//
// Layout (little-endian, unaligned):
//   0  u16       kind word: 0, except in an immutable memo object's record,
//                whose layout differs from the mutable one's and which loaders
//                that know only an address must tell apart (o_object.hpp)
//   2  6 bytes   tag-reference count (packed u32), followed at once by the
//                object-reference count (packed u32); the bytes after it are
//                not significant
// The two counts share the 6 bytes, which caps them together (both below 2^21,
// or a tag count below 2^28 with an object count below 128, ...).
//
// Contract:
// - incRef and decRef are the only ways the counts change. A change that does not
//   fit throws InternalException and leaves the header as it was.
// - Decrementing a count that is already 0 throws InternalException: it would
//   wrap to a count that keeps the record alive for ever.
// - Callers serialise access (the fixture lock).
#pragma once

#include "core/serialization/ref_counter.hpp"

#include <cstdint>
#include <utility>

namespace vln::object_model
{

    class o_object_header
    {
    public:
        o_object_header(std::uint32_t tag_refs = 0, std::uint32_t object_refs = 0);

        // (tag count, object count)
        std::pair<std::uint32_t, std::uint32_t> getRefs() const { return m_ref_counter.get(); }

        // Adds one to the tag count (tag) or to the object count.
        void incRef(bool tag);
        // Takes one from the chosen count; true when both counts are 0 afterwards.
        bool decRef(bool tag);

        std::uint16_t getKindWord() const;
        void setKindWord(std::uint16_t word);

        // Any reference at all, the default type tags included.
        bool hasAnyRefs() const;
        // References beyond the object's own default type tags, which alone do not
        // keep it alive.
        bool hasRefs(std::uint32_t default_tag_count) const;

    private:
        std::uint8_t m_reserved[2];
        o_ref_counter<std::uint32_t, 6> m_ref_counter;
    };

    static_assert(sizeof(o_object_header) == 8 && alignof(o_object_header) == 1);

}
