/*
 * Implements the node handle's link access and node creation. getLink reads an address word from
 * the mapped record and opens it as a new handle with the same memspace and layout, setLink writes
 * a word through the writable mapping, and initNode records the layout before allocating a
 * node-size record.
 */
#include "core/collections/SGB_Tree/SGB_NodePtr.hpp"

#include <cstring>

namespace vln
{

    SGB_NodePtr::SGB_NodePtr(Memspace &memspace, AddressType address, const SGB_Layout &layout,
                             FlagSet<AccessOptions> access)
        : vtypeless(memspace, address, access), m_layout(layout)
    {
    }

    SGB_NodePtr SGB_NodePtr::getLink(unsigned word) const
    {
        // A handle without a memspace has nothing to read, so it yields a null handle, just as a
        // null handle does.
        if (isNull() || !getMemspacePtr()) {
            return SGB_NodePtr();
        }
        std::uint64_t address;
        // Word w starts at byte 8 * w; memcpy reads it whatever the alignment of the mapped bytes.
        std::memcpy(&address, getData() + 8 * word, sizeof(address));
        return SGB_NodePtr(getMemspace(), address, m_layout);
    }

    void SGB_NodePtr::setLink(unsigned word, AddressType address)
    {
        const std::uint64_t value = address;
        std::memcpy(modify() + 8 * word, &value, sizeof(value));
    }

    std::byte *SGB_NodePtr::initNode(Memspace &memspace, const SGB_Layout &layout, FlagSet<AccessOptions> access)
    {
        // The layout is stored first so that later getData and modify calls size this record from
        // it.
        m_layout = layout;
        return static_cast<std::byte *>(createMapped(memspace, layout.m_node_size, access, false, nullptr, 0, 0));
    }

}
