// mptr: the opener of an existing persistent record: where it lives and the
// access options its handle adds to every mapping. Passed to the constructors
// that open instead of create; opening reads nothing.
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"

namespace vln
{

    class Memspace;

    struct mptr
    {
        Memspace *m_memspace = nullptr;
        AddressType m_address;
        FlagSet<AccessOptions> m_access;

        mptr() = default;
        mptr(Memspace &memspace, AddressType address, FlagSet<AccessOptions> access = {})
            : m_memspace(&memspace), m_address(address), m_access(access)
        {
        }
    };

}
