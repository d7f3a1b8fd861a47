// o_ext: the version word with which a versioned record begins.
//
// Layout: u16 little-endian at offset 0 of the record, the record's fixed part
// after it, then its dynamic part. Records written today carry version 0.
//
// Contract:
// - A reader refuses a record whose version is above the version it implements
//   (InternalException "critical internal error - object version invalid!!! ...");
//   it could not size or read fields added later.
// - getDynFirst refuses a record older than the operation needs (InputException
//   "Version too low to support operation. Current is: ...").
// - A plain 2-byte value placed as the first member of its record; no alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vln
{

    class o_ext
    {
    public:
        explicit o_ext(std::uint16_t version = 0) noexcept;

        std::uint16_t getVersion() const noexcept;

        // Throws unless a reader of impl_version can read the record.
        void assertReadable(std::uint16_t impl_version) const;

        // The start of the dynamic part, base_size bytes from the record's start
        // (this object's address); throws when the record is older than min_version.
        const std::byte *getDynFirst(std::size_t base_size, std::uint16_t min_version) const;
        std::byte *getDynFirst(std::size_t base_size, std::uint16_t min_version)
        {
            return const_cast<std::byte *>(static_cast<const o_ext *>(this)->getDynFirst(base_size, min_version));
        }

    private:
        std::uint8_t m_version[2];
    };

    static_assert(sizeof(o_ext) == 2 && alignof(o_ext) == 1);

}
