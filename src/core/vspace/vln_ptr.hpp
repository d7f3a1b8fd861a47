// vln_ptr<T>: a persistent pointer to a container of type T, stored inside
// records as the container's u64 address (0 = not set).
//
// Contract: trivially copyable, 8 bytes, laid out as the bare address. Opening
// (operator()) reads nothing: it builds T from an mptr with access 0; opening a
// pointer that is not set throws InternalException.
#pragma once

#include "core/memory/Address.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/mptr.hpp"

#include <cstdint>

namespace vln
{

    class Memspace;

    template <typename T> class vln_ptr
    {
    public:
        vln_ptr() = default;
        explicit vln_ptr(AddressType address) : m_address(address) {}

        T operator()(Memspace &memspace) const
        {
            if (m_address == 0) {
                THROWF(InternalException) << "Use of the uninitialized v_object";
            }
            return T(mptr(memspace, m_address));
        }

        AddressType getAddress() const { return m_address; }
        bool isNull() const { return m_address == 0; }
        explicit operator bool() const { return m_address != 0; }
        vln_ptr &operator=(AddressType address)
        {
            m_address = address;
            return *this;
        }
        bool operator==(const vln_ptr &) const = default;

    private:
        std::uint64_t m_address = 0;
    };

}
