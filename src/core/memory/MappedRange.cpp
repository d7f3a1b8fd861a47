// MappedRange is header-only; this unit keeps the header compiling on its own.
#include "core/memory/MappedRange.hpp"
