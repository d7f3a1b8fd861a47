// Thrown when the interpreter itself refused an operation (an int too big for 64
// bits, text that cannot be encoded): its error stays set, so the caller sees the
// interpreter's exception and text, not a translation of it. The call frame keeps
// a pending error for this exception instead of replacing it.
#pragma once

#include <exception>

namespace vln
{

    class PythonErrorPending : public std::exception
    {
    public:
        const char *what() const noexcept override { return "A Python error is pending"; }
    };

}
