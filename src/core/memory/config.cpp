/*
 * Builds the decode-error handler once, as a function-local static, and hands out references to
 * that single instance.
 */
#include "core/memory/config.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    const safe_buf_t::Handler &Settings::decodeErrorHandler()
    {
        static const safe_buf_t::Handler handler = [] {
            THROWF(IOException) << "Data decoding error: corrupt data detected";
        };
        return handler;
    }

}
