/*
 * Maps data pages' relative numbers to their absolute slots through runs kept in a lookup tree,
 * one item per run, plus three cached fields: the current run's starts and the highest relative
 * page. assignRelative and addMapping extend or start runs, getAbsolute and getRelative translate
 * through the run holding a page, and writeHeader and loadHeader move the cached fields to and
 * from the tree's head.
 */
#include "core/storage/REL_Index.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    // Relative page 0x100000005 splits into block header 1 and low word 5; an item whose high word
    // differs belongs to another node and is refused.
    REL_CompressedItem::REL_CompressedItem(std::uint32_t block_header, const REL_Item &item)
        : m_relative_low(static_cast<std::uint32_t>(item.m_relative_page)), m_absolute_page(item.m_absolute_page),
          m_flags(item.m_flags)
    {
        if (makeBlockHeader(item) != block_header) {
            THROWF(InternalException) << "REL_Index: relative page " << item.m_relative_page
                                      << " does not belong to the node of block header " << block_header;
        }
    }

    REL_Index::REL_Index(new_instance_t, Memspace &memspace, std::uint16_t node_size)
        : Tree(new_instance, memspace, node_size)
    {
        loadHeader();
    }

    REL_Index::REL_Index(Memspace &memspace, AddressType head, std::uint16_t node_size, AccessType access_type)
        : Tree(memspace, head, node_size, access_type)
    {
        loadHeader();
    }

    std::uint64_t REL_Index::getAbsolute(std::uint64_t relative_page) const
    {
        auto found = lower_equal_bound(REL_Item{relative_page, 0, 0});
        if (!found) {
            THROWF(InternalException) << "REL_Index: page lookup failed on: " << relative_page;
        }
        // Example: run {relative 10, absolute 40} maps relative 13 to absolute 43.
        return found->m_absolute_page + (relative_page - found->m_relative_page);
    }

    std::uint64_t REL_Index::getRelative(std::uint64_t absolute_page) const
    {
        // The tree is ordered by relative page while this predicate tests absolute pages; the two
        // orders agree because runs start behind earlier ones. With run {relative 10, absolute
        // 40}, absolute 43 maps back to 13.
        auto found = lower_equal_bound_if(
            [absolute_page](const REL_Item &item) { return item.m_absolute_page <= absolute_page; });
        if (!found) {
            THROWF(InternalException) << "REL_Index: page lookup failed on: " << absolute_page;
        }
        return absolute_page - found->m_absolute_page + found->m_relative_page;
    }

    std::uint64_t REL_Index::assignRelative(std::uint64_t absolute_page, bool opens_new_step)
    {
        // A repeated call for the current run's first page reuses that run instead of inserting a
        // second item. Example: highest relative 7 and a new group at absolute 30 insert {8, 30}
        // and return 8; absolute 31 then gives 9.
        if (opens_new_step && absolute_page != m_absolute_start) {
            const std::uint64_t relative = m_max_relative + 1;
            insert(REL_Item{relative, absolute_page, 0});
            m_max_relative = relative;
            m_relative_start = relative;
            m_absolute_start = absolute_page;
        }
        const std::uint64_t result = absolute_page - m_absolute_start + m_relative_start;
        if (result > m_max_relative) {
            m_max_relative = result;
        }
        return result;
    }

    void REL_Index::addMapping(std::uint64_t absolute_page, std::uint64_t relative_page, std::uint32_t count)
    {
        // The copy gives whole stretches; an empty one records nothing.
        if (count == 0) {
            return;
        }
        // With current run {absolute 40, relative 10}, absolute 50 at relative 20 continues it,
        // while absolute 60 at relative 20 starts a new item.
        const bool continues =
            !empty() && absolute_page - m_absolute_start == relative_page - m_relative_start;
        if (!continues) {
            insert(REL_Item{relative_page, absolute_page, 0});
            m_absolute_start = absolute_page;
            m_relative_start = relative_page;
        }
        // Set, not raised: it becomes the stretch's last relative page.
        m_max_relative = relative_page + count - 1;
    }

    void REL_Index::writeHeader()
    {
        REL_IndexTypes::o_rel_index_header *header = modifyTreeHeader();
        header->m_absolute_start = m_absolute_start;
        header->m_relative_start = m_relative_start;
        header->m_max_relative = m_max_relative;
    }

    void REL_Index::loadHeader()
    {
        const REL_IndexTypes::o_rel_index_header *header = getTreeHeader();
        m_absolute_start = header->m_absolute_start;
        m_relative_start = header->m_relative_start;
        m_max_relative = header->m_max_relative;
    }

}
