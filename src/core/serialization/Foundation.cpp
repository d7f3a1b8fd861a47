/*
 * Constructs the size accumulator of a versioned record, and refuses a record whose version is
 * newer than the implementation can read before any of its fields is sized.
 */
#include "core/serialization/Foundation.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln::Foundation
{

    SafeSizeBase::SafeSizeBase(std::uint64_t size, std::uint16_t mode, std::uint16_t object_version,
                               std::uint16_t impl_version)
        : m_size(size), m_mode(mode), m_object_version(object_version)
    {
        assertPrecondition(impl_version, object_version);
    }

    void SafeSizeBase::assertPrecondition(std::uint16_t impl_version, std::uint16_t object_version)
    {
        // Equal versions pass; only an object newer than the implementation throws, e.g. impl 0
        // with object 1.
        if (impl_version < object_version) {
            THROWF(InternalException) << "critical internal error - object version invalid!!! "
                                      << "Precondition mode, impl version: " << impl_version
                                      << "; obj version: " << object_version;
        }
    }

}
