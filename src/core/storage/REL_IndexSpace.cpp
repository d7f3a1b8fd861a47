/*
 * Builds, opens, syncs and tears down a relative page index stored in a DRAM space. Creating one
 * derives the node size from the DRAM page size, lays a zeroed root record over one page, creates
 * the index tree and records its head address in the root. Opening reads the root at the
 * allocator's first address and reopens the tree at that head. flush and refresh detach the
 * mappings around writing or reloading the index's cached header.
 */
#include "core/storage/REL_IndexSpace.hpp"

#include "core/dram/DRAMSpace.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstring>

namespace vln
{

    o_rel_index_root::o_rel_index_root(std::uint32_t page_size) : m_size(page_size)
    {
        // Zeroes the page past the 20 packed bytes of fields, e.g. 4076 bytes for a 4096-byte
        // page; nodeSize guarantees the page is at least that large.
        std::memset(reinterpret_cast<std::byte *>(this) + sizeof(*this), 0, page_size - sizeof(*this));
    }

    std::uint16_t REL_IndexSpace::nodeSize(const Memspace &memspace)
    {
        // Node sizes are u16 fields; a larger DRAM page would be cut short silently.
        const std::uint64_t page_size = memspace.getPageSize();
        // A 65536-byte page is rejected here, while a 4096-byte page yields node size 4096.
        if (page_size > 0xFFFF || page_size < sizeof(o_rel_index_root)) {
            THROWF(InternalException) << "REL_IndexSpace: unusable DRAM page size " << page_size;
        }
        return static_cast<std::uint16_t>(page_size);
    }

    REL_IndexSpace::REL_IndexSpace(new_instance_t, const DRAM_Pair &pair)
        : m_pair(pair), m_memspace(DRAMSpace::create(pair)), m_access_type(AccessType::read_write)
    {
        const std::uint16_t node_size = nodeSize(m_memspace);
        m_root = v_object<o_rel_index_root>(new_instance, m_memspace, {}, std::uint32_t(node_size));
        // The root is allocated before the index, so it takes the allocator's first address that
        // the opening constructor reads back.
        m_index = std::make_unique<REL_Index>(new_instance, m_memspace, node_size);
        m_root.modify().m_head = m_index->getAddress();
    }

    REL_IndexSpace::REL_IndexSpace(const DRAM_Pair &pair, AccessType access_type)
        : m_pair(pair), m_memspace(pair), m_access_type(access_type)
    {
        // A null pair leaves m_index empty, so hasIndex is false and getIndex throws.
        if (!m_pair.m_prefix || !m_pair.m_allocator) {
            return;
        }
        const std::uint16_t node_size = nodeSize(m_memspace);
        m_root = v_object<o_rel_index_root>(m_memspace, m_pair.m_allocator->getFirstAddress());
        const AddressType head = m_root->head();
        // A zero head means the root record was never linked to a tree.
        if (head == 0) {
            THROWF(IOException) << "REL_IndexSpace: the relative page index has no head";
        }
        m_index = std::make_unique<REL_Index>(m_memspace, head, node_size, access_type);
    }

    REL_IndexSpace::~REL_IndexSpace()
    {
        // Handles before the memspace they point into.
        m_index.reset();
        m_root = v_object<o_rel_index_root>();
    }

    REL_Index &REL_IndexSpace::getIndex()
    {
        if (!m_index) {
            THROWF(InternalException) << "REL_IndexSpace: no relative page index";
        }
        return *m_index;
    }

    const REL_Index &REL_IndexSpace::getIndex() const
    {
        return const_cast<REL_IndexSpace *>(this)->getIndex();
    }

    void REL_IndexSpace::flush()
    {
        if (!m_index) {
            return;
        }
        m_root.detach();
        // Read-only spaces only drop mappings and never write the header into DRAM.
        if (m_access_type == AccessType::read_write) {
            m_index->writeHeader();
        }
        m_index->detach();
    }

    void REL_IndexSpace::refresh()
    {
        if (!m_index) {
            return;
        }
        m_root.detach();
        m_index->detach();
        // Runs after both detaches, so the reload maps the DRAM pages afresh and sees changes the
        // stream applied.
        m_index->loadHeader();
    }

    std::optional<REL_Index::const_iterator> REL_IndexSpace::begin() const
    {
        if (!m_index) {
            return std::nullopt;
        }
        return m_index->begin();
    }

}
