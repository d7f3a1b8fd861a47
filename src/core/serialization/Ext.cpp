/*
 * o_ext stores a 16-bit version in a byte array and guards access to the variable-length data that
 * follows its fixed part. getDynFirst refuses headers older than the version the caller needs;
 * assertReadable passes the version to Foundation's precondition check.
 */
#include "core/serialization/Ext.hpp"

#include "core/serialization/Foundation.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstring>

namespace vln
{

    o_ext::o_ext(std::uint16_t version) noexcept
    {
        // Copied as raw bytes in host byte order, so no aligned 16-bit field is required.
        std::memcpy(m_version, &version, sizeof(version));
    }

    std::uint16_t o_ext::getVersion() const noexcept
    {
        std::uint16_t version;
        std::memcpy(&version, m_version, sizeof(version));
        return version;
    }

    void o_ext::assertReadable(std::uint16_t impl_version) const
    {
        Foundation::SafeSizeBase::assertPrecondition(impl_version, getVersion());
    }

    const std::byte *o_ext::getDynFirst(std::size_t base_size, std::uint16_t min_version) const
    {
        if (getVersion() < min_version) {
            THROWF(InputException) << "Version too low to support operation. Current is: " << getVersion()
                                   << ", for minimum support you need " << min_version;
        }
        // The dynamic data starts base_size bytes after the start of this object.
        return reinterpret_cast<const std::byte *>(this) + base_size;
    }

}
