/*
 * Supplies the process-wide bad-address handler, the empty default buffer, and the failure path
 * that never lets a checked read go on.
 */
#include "core/vspace/safe_buf_t.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    const safe_buf_t::Handler &safe_buf_t::badAddressHandler()
    {
        // A function-local static lives until exit, so every buffer may keep pointing at it.
        static const Handler handler = [] { THROWF(BadAddressException) << "Invalid address access"; };
        return handler;
    }

    safe_buf_t::safe_buf_t() noexcept
        : safe_buf_t(badAddressHandler(), static_cast<const std::byte *>(nullptr), static_cast<const std::byte *>(nullptr))
    {
    }

    void safe_buf_t::fail() const
    {
        (*m_handler)();
        THROWF(InternalException) << "safe_buf_t: error handler returned";
        __builtin_unreachable();
    }

}
