// Small helpers shared by the writers and sizers of variable-length records.
//
// Contract:
// - Cursor: where a record being written starts and where its next byte goes.
//   Writers take a cursor by value and return it advanced past what they wrote.
// - SafeSizeBase: accumulates the size of a versioned record (one that starts with
//   its u16 object version). Constructing it refuses a record written by a newer
//   implementation than this one, whose fields we could not size.
// - Both are plain values owned by the caller; no shared state.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Stored records are little-endian and read by plain copies.
static_assert(std::endian::native == std::endian::little, "vorlen stores records in the host's little-endian order");

namespace vln::Foundation
{

    struct Cursor
    {
        std::byte *base;
        std::byte *position;

        Cursor(std::byte *base, std::byte *position) noexcept : base(base), position(position) {}

        std::size_t bytesWritten() const noexcept { return static_cast<std::size_t>(position - base); }
    };

    class SafeSizeBase
    {
    public:
        // size: the record's fixed part; mode: the lowest object version that carries
        // the optional fields; impl_version: the newest version this code can size.
        SafeSizeBase(std::uint64_t size, std::uint16_t mode, std::uint16_t object_version, std::uint16_t impl_version);

        std::uint64_t getSize() const noexcept { return m_size; }
        std::uint16_t getObjectVersion() const noexcept { return m_object_version; }

        // Whether the record's version carries the optional fields; the sizer adds
        // (and reads) them only then.
        bool countsOptional() const noexcept { return m_object_version >= m_mode; }

        SafeSizeBase &operator+=(std::uint64_t bytes) noexcept
        {
            m_size += bytes;
            return *this;
        }

        static void assertPrecondition(std::uint16_t impl_version, std::uint16_t object_version);

    private:
        std::uint64_t m_size;
        std::uint16_t m_mode;
        std::uint16_t m_object_version;
    };

}
