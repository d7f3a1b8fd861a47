// How memory of a prefix is accessed: the access type of the prefix as a whole
// and the per-request options that travel with every mapping down to the page
// locks.
//
// Contract: plain values, no shared state; parseAccessType throws
// InternalException on any character other than 'r' and 'w'.
#pragma once

#include "core/utils/FlagSet.hpp"

#include <cstdint>
#include <string>

namespace vln
{

    enum class AccessType : std::uint32_t
    {
        read_only = 1,
        read_write = 2
    };

    // The bits are stored in handles and locks; they must not change.
    enum class AccessOptions : std::uint16_t
    {
        // read the existing bytes from storage when the lock is created
        read = 0x0001,
        // the mapping is writable (lock at the current state, copy on write)
        write = 0x0002,
        // no stored version exists: the diff base is the zero page
        create = 0x0004,
        // records go to locality 1; the recycler keeps such locks apart
        no_cache = 0x0008,
        // inside an atomic section: not queued, flush is a no-op until it ends
        atomic = 0x0010,
        // the prefix is read-only: no copy-on-write base is kept
        read_only = 0x0020,
        // never queued in a dirty list (boundary locks)
        no_dirty_list = 0x0040
    };

    constexpr FlagSet<AccessOptions> operator|(AccessOptions a, AccessOptions b)
    {
        return FlagSet<AccessOptions>{a, b};
    }

    // "" -> read_only; any 'w' -> read_write; anything but 'r'/'w' throws.
    AccessType parseAccessType(const std::string &open_mode);

}
