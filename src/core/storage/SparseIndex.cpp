/*
 * Implements the sparse index's item packing and its locked operations. SI_CompressedItem stores
 * an item against its node's block header: one word holds the low 24 bits of the logical page, the
 * state and the top storage bits, and the other holds the low 32 storage bits. uncompress rebuilds
 * the item from that word and the header. Every SparseIndex method takes the mutex before touching
 * the tree.
 */
#include "core/storage/SparseIndex.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    SI_CompressedItem::SI_CompressedItem(std::uint32_t, const SI_Item &item)
    {
        // Both range checks run before any field is set, so a refused item leaves nothing
        // half-built.
        if (item.storagePageNum() > MAX_STORAGE_PAGE) {
            THROWF(InputException) << "storage page number " << item.storagePageNum() << " is too large";
        }
        if (item.pageNum() > MAX_PAGE_NUM) {
            THROWF(InputException) << "logical page number " << item.pageNum() << " is too large";
        }
        // Example: page 0x1000005, state 7, storage 0x100000002. The key holds 5 in bits 40-63, 7
        // in bits 8-39 and 0x01 in bits 0-7, m_low is 2, and the header 1 restores 0x1000005.
        m_key = ((item.pageNum() << 32 | item.stateNum()) << 8) | (item.storagePageNum() >> 32);
        m_low = static_cast<std::uint32_t>(item.storagePageNum());
    }

    SI_Item SI_CompressedItem::uncompress(std::uint32_t block_header) const
    {
        const std::uint64_t key = m_key;
        return SI_Item((std::uint64_t(block_header) << 24) | (key >> 40), static_cast<std::uint32_t>(key >> 8),
                       ((key & 0xFF) << 32) | m_low);
    }

    SI_CompressedItem SI_CompressedItem::makeSearchKey(std::uint32_t, const SI_Item &key)
    {
        SI_CompressedItem result;
        result.m_key = (key.pageNum() << 32 | key.stateNum()) << 8;
        return result;
    }

    SI_Item SparseIndex::lookup(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The bound may land on an earlier page's item, which the page check rejects.
        auto found = m_tree.lower_equal_bound(SI_Item(page_num, state_num));
        if (found && found->pageNum() == page_num) {
            return *found;
        }
        return SI_Item();
    }

    std::optional<SI_Item> SparseIndex::lower_equal_bound(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_tree.lower_equal_bound(SI_Item(page_num, state_num));
    }

    void SparseIndex::insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_tree.insert(SI_Item(page_num, state_num, storage_page_num));
        // This runs only after the tree accepts the item, so a refused insert changes no header
        // field.
        bookkeep(page_num, state_num, storage_page_num);
    }

    AddressType SparseIndex::getDiffIndexAddress() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A null index has no header, so it answers 0.
        if (m_tree.isNull()) {
            return 0;
        }
        return m_tree.getTreeHeader()->m_diff_index_address;
    }

    void SparseIndex::setDiffIndexAddress(AddressType address)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_tree.modifyTreeHeader()->m_diff_index_address = address;
    }

}
