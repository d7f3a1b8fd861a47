// Process-wide settings of the memory and storage layers.
//
// Contract:
// - Everything here is a constant created on first use and alive until the process
//   ends; it is safe to use from any thread.
#pragma once

#include "core/vspace/safe_buf_t.hpp"

namespace vln
{

    struct Settings
    {
        // The handler of bounded readers of stored storage structures (change logs,
        // page diffs): a record that runs past its buffer means the file is damaged,
        // so it throws IOException "Data decoding error: corrupt data detected".
        static const safe_buf_t::Handler &decodeErrorHandler();
    };

}
