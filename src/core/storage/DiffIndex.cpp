#include "core/storage/DiffIndex.hpp"

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstring>

namespace vln
{

    namespace
    {
        // A packed integer that must end before `end`; stored bytes are not trusted.
        template <typename T> T readDelta(const std::byte *&at, const std::byte *end)
        {
            constexpr std::size_t max_size = o_packed_int<T, false>::max_size;
            std::size_t length = 0;
            while (length < max_size && at + length < end &&
                   (std::to_integer<std::uint8_t>(at[length]) & 0x80) != 0) {
                ++length;
            }
            if (length == max_size || at + length >= end) {
                THROWF(IOException) << "Corrupted diff index item: bad delta entry";
            }
            const T value = o_packed_int<T, false>::value(at);
            at += length + 1;
            return value;
        }

        void checkStoragePage(std::uint64_t storage_page_num)
        {
            if (storage_page_num > SI_CompressedItem::MAX_STORAGE_PAGE) {
                THROWF(InputException) << "storage page number " << storage_page_num << " is too large";
            }
        }
    }

    DI_CompressedItem::DI_CompressedItem(std::uint32_t block_header, const DI_Item &item)
        : SI_CompressedItem(block_header, item), m_delta_size(item.m_delta_size)
    {
        std::memcpy(m_deltas, item.m_deltas, sizeof(m_deltas));
    }

    DI_Item DI_CompressedItem::uncompress(std::uint32_t block_header) const
    {
        const SI_Item base = SI_CompressedItem::uncompress(block_header);
        DI_Item result(base.pageNum(), base.stateNum(), base.storagePageNum());
        result.m_delta_size = m_delta_size;
        std::memcpy(result.m_deltas, m_deltas, sizeof(m_deltas));
        return result;
    }

    DI_CompressedItem DI_CompressedItem::makeSearchKey(std::uint32_t block_header, const SI_Item &key)
    {
        DI_CompressedItem result;
        static_cast<SI_CompressedItem &>(result) = SI_CompressedItem::makeSearchKey(block_header, key);
        return result;
    }

    DI_DeltaIterator::DI_DeltaIterator(const DI_Item &item)
        : m_base_state(item.stateNum()), m_base_storage_page(item.storagePageNum()), m_next(item.deltaBytes()),
          m_end(item.deltaBytes() + item.deltaSize())
    {
        if (item.deltaSize() > DI_Item::DELTA_CAPACITY) {
            THROWF(IOException) << "Corrupted diff index item: " << item.deltaSize() << " delta bytes";
        }
    }

    bool DI_DeltaIterator::next(std::uint32_t &state_num)
    {
        std::uint64_t storage_page_num;
        return next(state_num, storage_page_num);
    }

    bool DI_DeltaIterator::next(std::uint32_t &state_num, std::uint64_t &storage_page_num)
    {
        if (m_next == m_end) {
            return false;
        }
        const std::byte *at = m_next;
        const std::uint32_t ds = readDelta<std::uint32_t>(at, m_end);
        const std::uint64_t dn = readDelta<std::uint64_t>(at, m_end);
        m_next = at;
        state_num = m_base_state + ds;
        storage_page_num = m_base_storage_page + dn;
        return true;
    }

    void DI_DeltaIterator::reset()
    {
        m_next = nullptr;
        m_end = nullptr;
    }

    void DiffIndex::insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num,
                           bool continues)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        checkStoragePage(storage_page_num);
        if (auto location = m_tree.find_lower_equal(DI_Item(page_num, state_num))) {
            DI_CompressedItem stored;
            std::memcpy(&stored, location.m_item, sizeof(stored));
            const DI_Item item = stored.uncompress(location.blockHeader());
            if (item.pageNum() == page_num) {
                const std::size_t used = item.deltaSize();
                if (used > DI_Item::DELTA_CAPACITY) {
                    THROWF(IOException) << "Corrupted diff index item: " << used << " delta bytes";
                }
                const std::uint32_t ds = state_num - item.stateNum();
                const std::uint64_t dn = storage_page_num - item.storagePageNum();
                const std::size_t size = packed_u32::sizeOf(ds) + packed_u64::sizeOf(dn);
                if (used + size <= DI_Item::DELTA_CAPACITY) {
                    DI_CompressedItem *target = location.modify();
                    std::byte *at = target->m_deltas + used;
                    const std::byte *end = target->m_deltas + DI_Item::DELTA_CAPACITY;
                    packed_u32::write(at, ds, end);
                    packed_u64::write(at, dn, end);
                    target->m_delta_size = static_cast<std::uint8_t>(used + size);
                    bookkeep(page_num, state_num, storage_page_num + (continues ? 1 : 0));
                    return;
                }
            }
        }
        m_tree.insert(DI_Item(page_num, state_num, storage_page_num));
        bookkeep(page_num, state_num, storage_page_num);
        if (continues) {
            raiseNextStoragePage(storage_page_num + 2);
        }
    }

    std::uint32_t DiffIndex::findLower(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_tree.lower_equal_bound(DI_Item(page_num, state_num));
        if (!found || found->pageNum() != page_num || found->stateNum() == 0) {
            return 0;
        }
        std::uint32_t result = found->stateNum();
        DI_DeltaIterator deltas(*found);
        std::uint32_t version;
        while (result != state_num && deltas.next(version)) {
            if (version > state_num) {
                break;
            }
            result = version;
        }
        return result;
    }

    DI_Item DiffIndex::findUpper(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (auto location = m_tree.find_lower_equal(DI_Item(page_num, state_num))) {
            DI_CompressedItem stored;
            std::memcpy(&stored, location.m_item, sizeof(stored));
            const DI_Item item = stored.uncompress(location.blockHeader());
            if (item.pageNum() == page_num) {
                std::uint32_t version = item.stateNum();
                DI_DeltaIterator deltas(item);
                bool ran_out = false;
                while (version < state_num) {
                    if (!deltas.next(version)) {
                        ran_out = true;
                        break;
                    }
                }
                if (!ran_out && version != 0) {
                    return item;
                }
            }
        }
        const auto found = m_tree.lower_bound(DI_Item(page_num, state_num));
        if (found && found->pageNum() == page_num) {
            return *found;
        }
        return DI_Item();
    }

}
