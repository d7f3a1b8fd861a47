// ObjectId: the identity of one stored object across all prefixes, and its
// base32 text (what users see as an object's UUID and pass back to fetch it).
//
// Byte form, which the text encodes (10 to 20 bytes):
//   0..7   uuid of the prefix, u64 little-endian
//   8..    address (UniqueAddress value) as a packed u64, 1 to 10 bytes
//   then   storage class as a packed u64, 1 or 2 bytes (223 is 81 5F)
// Text form: the byte form in base32 (alphabet A-Z 2-7, no "=" fill), so 16 to 32
// characters. Example: uuid 0x0102030405060708, address (0x1000 << 14) | 5, class
// OBJECT_REF give 08 07 06 05 04 03 02 01 A0 80 80 05 0D, "BADQMBIEAMBADIEAQACQ2".
//
// Contract:
// - An id with any field 0 is invalid; fromBase32 never returns one.
// - Parsing reads the decoded bytes through a bounded cursor: a packed field that
//   runs past them throws InputException "Invalid UUID", one with no end within
//   10 bytes throws InternalException "bad data". Texts that do not have the
//   shape of an id (too long, too short, bytes left over) give the zero id from
//   tryParseBase32 and InputException "Invalid UUID: <text>" from fromBase32.
// - Ids order by uuid, then address, then storage class, all unsigned.
// - Pure values and functions; safe from any thread.
#pragma once

#include "object_model/value/StorageClass.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vln::object_model
{

    struct ObjectId
    {
        // The longest text and its NUL.
        static constexpr std::size_t text_buffer_size = 33;
        // Longer texts are refused before they are decoded.
        static constexpr std::size_t max_text_length = 36;

        std::uint64_t m_uuid = 0;
        // UniqueAddress value: the address << 14 with the instance id below.
        std::uint64_t m_address = 0;
        StorageClass m_storage_class = StorageClass::UNDEFINED;

        bool isInvalid() const noexcept
        {
            return m_uuid == 0 || m_address == 0 || m_storage_class == StorageClass::UNDEFINED;
        }

        // Writes the text and a NUL into `out` (text_buffer_size bytes); returns the
        // number of characters.
        std::size_t toBase32(char *out) const;
        std::string toBase32() const;

        static ObjectId fromBase32(const char *text);
        static ObjectId fromBase32(const std::string &text) { return fromBase32(text.c_str()); }
        // The zero id when the text does not have the shape of an id.
        static ObjectId tryParseBase32(const char *text);
        static ObjectId tryParseBase32(const std::string &text) { return tryParseBase32(text.c_str()); }

        bool operator==(const ObjectId &) const = default;
        std::strong_ordering operator<=>(const ObjectId &other) const noexcept;
    };

}
