/*
 * Holds the one handler that reports a count running past a counter's bytes as bad data.
 */
#include "core/serialization/ref_counter.hpp"

namespace vln::detail
{

    const safe_buf_t::Handler &refCounterBadDataHandler()
    {
        static const safe_buf_t::Handler handler = [] { THROWF(InternalException) << "bad data"; };
        return handler;
    }

}
