// SGB_NodePtr: the handle of one node, or of the head, of a tree whose first
// node lives inside the head's allocation (the sorted-block trees and the
// compressed lookup trees).
//
// Such a tree has three record sizes: the head record (H bytes at the head's
// address), the first node (node size - H bytes at head + H) and every other
// node (node size bytes at an allocation of its own). The handle carries that
// layout, so a handle reached by following a link maps exactly its record.
//
// Contract (beyond vtypeless's):
// - getLink(word) opens the address in word 0, 1 or 2 with the same memspace
//   and layout, unmapped and with access 0; a null handle gives a null handle.
// - setLink and modify remap the record writable (v_object::modify rules).
// - initNode allocates node-size bytes for a new node and maps them writable
//   without reading; the bytes are not initialised.
#pragma once

#include "core/memory/Address.hpp"
#include "core/vspace/vtypeless.hpp"

#include <cstddef>
#include <cstdint>

namespace vln
{

    struct SGB_Layout
    {
        AddressType m_head;
        std::uint32_t m_head_size = 0;
        std::uint32_t m_node_size = 0;

        std::size_t recordSize(AddressType address) const
        {
            if (address == m_head) {
                return m_head_size;
            }
            if (address == m_head + m_head_size) {
                return m_node_size - m_head_size;
            }
            return m_node_size;
        }
        AddressType firstNodeAddress() const { return m_head + m_head_size; }
    };

    class SGB_NodePtr : public vtypeless
    {
    public:
        SGB_NodePtr() = default;
        SGB_NodePtr(Memspace &memspace, AddressType address, const SGB_Layout &layout,
                    FlagSet<AccessOptions> access = {});

        const std::byte *getData() const
        {
            return static_cast<const std::byte *>(fetchMapped(m_layout.recordSize(getAddress())));
        }
        std::byte *modify() { return static_cast<std::byte *>(modifyMapped(m_layout.recordSize(getAddress()))); }

        SGB_NodePtr getLink(unsigned word) const;
        void setLink(unsigned word, AddressType address);

        std::byte *initNode(Memspace &memspace, const SGB_Layout &layout, FlagSet<AccessOptions> access = {});

        const SGB_Layout &getLayout() const { return m_layout; }

    private:
        SGB_Layout m_layout;
    };

}
