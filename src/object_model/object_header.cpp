/*
 * Keeps the two reference counts and the kind word of the 8-byte header. The kind word is split
 * over the two reserved bytes, low byte first. The counts are read together as a pair from the
 * packed counter, and only the changed one is written back. Each change is checked before anything
 * is written, so a throw leaves the header as it was.
 */
#include "object_model/object_header.hpp"

#include "core/utils/Exceptions.hpp"

#include <limits>

namespace vln::object_model
{

    o_object_header::o_object_header(std::uint32_t tag_refs, std::uint32_t object_refs)
        : m_reserved{0, 0}, m_ref_counter(tag_refs, object_refs)
    {
    }

    std::uint16_t o_object_header::getKindWord() const
    {
        // Byte 0 is the low half and byte 1 the high half: a stored 0x02, 0x01 reads back as
        // 0x0102.
        return std::uint16_t(m_reserved[0] | (m_reserved[1] << 8));
    }

    void o_object_header::setKindWord(std::uint16_t word)
    {
        m_reserved[0] = std::uint8_t(word & 0xFF);
        m_reserved[1] = std::uint8_t(word >> 8);
    }

    void o_object_header::incRef(bool tag)
    {
        const auto [tags, objects] = m_ref_counter.get();
        constexpr auto max = std::numeric_limits<std::uint32_t>::max();
        if (tag) {
            // The check comes before setFirst, so a count at the u32 maximum throws without
            // writing.
            if (tags == max) {
                THROWF(InternalException) << "Too many tag references";
            }
            m_ref_counter.setFirst(tags + 1);
        } else {
            if (objects == max) {
                THROWF(InternalException) << "Too many object references";
            }
            m_ref_counter.setSecond(objects + 1);
        }
    }

    bool o_object_header::decRef(bool tag)
    {
        auto [tags, objects] = m_ref_counter.get();
        // The binding holds copies, so count points into the local pair and not into the header;
        // only the chosen half is written back below.
        std::uint32_t &count = tag ? tags : objects;
        if (count == 0) {
            THROWF(InternalException) << "ref_counter underflow";
        }
        --count;
        if (tag) {
            m_ref_counter.setFirst(tags);
        } else {
            m_ref_counter.setSecond(objects);
        }
        // Both values are checked after the decrement. For example, tags 1 and objects 0 with
        // decRef(true) gives true.
        return tags == 0 && objects == 0;
    }

    bool o_object_header::hasAnyRefs() const
    {
        const auto [tags, objects] = m_ref_counter.get();
        return tags != 0 || objects != 0;
    }

    bool o_object_header::hasRefs(std::uint32_t default_tag_count) const
    {
        const auto [tags, objects] = m_ref_counter.get();
        // Tags up to the default count alone do not count. For example, default 2, tags 2 and
        // objects 0 gives false, while tags 3 gives true.
        return tags > default_tag_count || objects != 0;
    }

}
