/*
 * Keeps a tree index of page diffs. Each item keys a page number and a base state, holds the
 * storage page of that state, and packs later (state, storage page) pairs as variable-length
 * deltas relative to that base in a fixed buffer. insert appends a delta to the page's item at or
 * below the new state when it fits, otherwise it inserts a fresh item. planDiff decides under the
 * same mutex whether another diff is allowed within max_diffs and remembers where to append it.
 * findLower and findUpper answer readers' lookups by walking an item's deltas with
 * DI_DeltaIterator, which rejects malformed bytes with IOException.
 */
#include "core/storage/DiffIndex.hpp"

#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace vln
{

    namespace
    {
        // A packed integer that must end before `end`; stored bytes are not trusted.
        template <typename T> T readDelta(const std::byte *&at, const std::byte *end)
        {
            // Counts bytes with the high (continuation) bit set, without looking at or beyond
            // `end` and without exceeding the encoding's maximum length.
            constexpr std::size_t max_size = o_packed_int<T, false>::max_size;
            std::size_t length = 0;
            while (length < max_size && at + length < end &&
                   (std::to_integer<std::uint8_t>(at[length]) & 0x80) != 0) {
                ++length;
            }
            // The entry is malformed when every allowed byte continues, or when its final byte
            // would lie at or beyond `end`; this guarantees that value() only reads bytes inside
            // the buffer.
            if (length == max_size || at + length >= end) {
                THROWF(IOException) << "Corrupted diff index item: bad delta entry";
            }
            const T value = o_packed_int<T, false>::value(at);
            // Moves past the continuation bytes and the one terminating byte.
            at += length + 1;
            return value;
        }

        void checkStoragePage(std::uint64_t storage_page_num)
        {
            // Checked before the tree is touched, so an oversized page number leaves the index
            // unchanged.
            if (storage_page_num > SI_CompressedItem::MAX_STORAGE_PAGE) {
                THROWF(InputException) << "storage page number " << storage_page_num << " is too large";
            }
        }
    }

    DI_CompressedItem::DI_CompressedItem(std::uint32_t block_header, const DI_Item &item)
        : SI_CompressedItem(block_header, item), m_delta_size(item.m_delta_size)
    {
        // The whole delta buffer is copied, not only the m_delta_size bytes in use.
        std::memcpy(m_deltas, item.m_deltas, sizeof(m_deltas));
    }

    DI_Item DI_CompressedItem::uncompress(std::uint32_t block_header) const
    {
        // Only the base fields depend on the block header; the deltas are relative to the base and
        // are copied verbatim.
        const SI_Item base = SI_CompressedItem::uncompress(block_header);
        DI_Item result(base.pageNum(), base.stateNum(), base.storagePageNum());
        result.m_delta_size = m_delta_size;
        std::memcpy(result.m_deltas, m_deltas, sizeof(m_deltas));
        return result;
    }

    DI_CompressedItem DI_CompressedItem::makeSearchKey(std::uint32_t block_header, const SI_Item &key)
    {
        DI_CompressedItem result;
        // Only the base part is set; an empty delta buffer is enough for ordering comparisons.
        static_cast<SI_CompressedItem &>(result) = SI_CompressedItem::makeSearchKey(block_header, key);
        return result;
    }

    DI_DeltaIterator::DI_DeltaIterator(const DI_Item &item)
        : m_base_state(item.stateNum()), m_base_storage_page(item.storagePageNum()), m_next(item.deltaBytes()),
          m_end(item.deltaBytes() + item.deltaSize())
    {
        // Rejecting an oversized count here means next() can never be handed an end past the delta
        // buffer.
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
        // An item with no deltas, or an iterator after reset(), reports no further states.
        if (m_next == m_end) {
            return false;
        }
        const std::byte *at = m_next;
        // Each entry is a state difference followed by a storage-page difference, both relative to
        // the item's base rather than to the previous entry: base state 10 and storage page 100
        // with entry (3, 5) give state 13 and page 105.
        const std::uint32_t ds = readDelta<std::uint32_t>(at, m_end);
        const std::uint64_t dn = readDelta<std::uint64_t>(at, m_end);
        // m_next advances only after both halves decode, so a throwing read leaves the iterator at
        // the start of the bad entry.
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

    // Returns false and leaves the item untouched when the new pair does not fit, so the caller
    // falls back to inserting a new item.
    bool DiffIndex::appendDelta(Tree::Location &location, const DI_Item &item, std::uint64_t page_num,
                                std::uint32_t state_num, std::uint64_t storage_page_num, bool continues)
    {
        const std::size_t used = item.deltaSize();
        if (used > DI_Item::DELTA_CAPACITY) {
            THROWF(IOException) << "Corrupted diff index item: " << used << " delta bytes";
        }
        // Differences are taken from the item's base; insert guarantees the item is at or below
        // (page_num, state_num).
        const std::uint32_t ds = state_num - item.stateNum();
        const std::uint64_t dn = storage_page_num - item.storagePageNum();
        const std::size_t size = packed_u32::sizeOf(ds) + packed_u64::sizeOf(dn);
        if (used + size > DI_Item::DELTA_CAPACITY) {
            return false;
        }
        // The delta is written in place into the stored item through the location, and the item's
        // size byte is updated after both values are written.
        DI_CompressedItem *target = location.modify();
        std::byte *at = target->m_deltas + used;
        const std::byte *end = target->m_deltas + DI_Item::DELTA_CAPACITY;
        packed_u32::write(at, ds, end);
        packed_u64::write(at, dn, end);
        target->m_delta_size = static_cast<std::uint8_t>(used + size);
        bookkeep(page_num, state_num, storage_page_num + (continues ? 1 : 0));
        return true;
    }

    void DiffIndex::insertItem(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num,
                               bool continues)
    {
        // A new item starts with an empty delta buffer; its state and storage page become the base
        // for later deltas.
        m_tree.insert(DI_Item(page_num, state_num, storage_page_num));
        bookkeep(page_num, state_num, storage_page_num);
        if (continues) {
            raiseNextStoragePage(storage_page_num + 2);
        }
    }

    void DiffIndex::insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num,
                           bool continues)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        checkStoragePage(storage_page_num);
        // The greatest item at or below the key may belong to a lower page, so the page number is
        // compared before appending.
        if (auto location = m_tree.find_lower_equal(DI_Item(page_num, state_num))) {
            DI_CompressedItem stored;
            // The stored item is copied out of the tree node before it is decoded.
            std::memcpy(&stored, location.m_item, sizeof(stored));
            const DI_Item item = stored.uncompress(location.blockHeader());
            if (item.pageNum() == page_num &&
                appendDelta(location, item, page_num, state_num, storage_page_num, continues)) {
                return;
            }
        }
        insertItem(page_num, state_num, storage_page_num, continues);
    }

    void DiffIndex::insert(DiffPlan &plan, std::uint64_t page_num, std::uint32_t state_num,
                           std::uint64_t storage_page_num, bool continues)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        checkStoragePage(storage_page_num);
        // Reuses the item and location remembered by planDiff instead of searching the tree;
        // m_last_at is set only when that plan allowed the diff.
        if (plan.m_last_at &&
            appendDelta(plan.m_last_at, plan.m_last, page_num, state_num, storage_page_num, continues)) {
            return;
        }
        insertItem(page_num, state_num, storage_page_num, continues);
    }

    DiffIndex::DiffPlan DiffIndex::planDiff(std::uint64_t page_num, std::uint32_t from, std::uint32_t state_num,
                                            std::uint32_t max_diffs) const
    {
        DiffPlan plan;
        // With no diffs allowed the answer is known without a lookup; m_allowed keeps its default.
        if (max_diffs == 0) {
            plan.m_known = true;
            return plan;
        }
        // A from of 0 or one above the target state leaves the plan unknown.
        if (from == 0 || from > state_num) {
            return plan;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        const SI_ItemCompT less;
        const DI_Item from_key(page_num, from);
        const auto header = DI_CompressedItem::makeBlockHeader(from_key);
        // The page's items up to the state: the greatest at or below `from`, and those
        // above it (few: a page whose diffs pile up gets a full image instead).
        constexpr std::size_t MAX_LATER = 64;
        std::array<DI_Item, MAX_LATER> later;
        std::size_t later_count = 0;
        std::optional<DI_Item> at_from;
        const DI_CompressedItem *last_at = nullptr;
        bool usable = true;
        Tree::NodePtr node;
        // Visits every item of this page with state up to state_num in one node; `node` keeps that
        // node so the plan can later append in place.
        const bool found = m_tree.find_range_in_node(
            DI_Item(page_num, 0), DI_Item(page_num, state_num), node, [&](const DI_CompressedItem *at) {
                DI_CompressedItem stored;
                std::memcpy(&stored, at, sizeof(stored));
                const DI_Item item = stored.uncompress(header);
                // The all-zero item stands for absence in a reader's lookups.
                if (item.stateNum() == 0 && item.storagePageNum() == 0 && item.deltaSize() == 0) {
                    usable = false;
                }
                // The greatest item in range is where a new delta would be appended.
                if (!last_at || less(plan.m_last, item)) {
                    plan.m_last = item;
                    last_at = at;
                }
                if (!less(from_key, item)) {
                    if (!at_from || less(*at_from, item)) {
                        at_from = item;
                    }
                } else if (later_count < MAX_LATER) {
                    later[later_count++] = item;
                } else {
                    // More later items than the array holds leaves the plan unknown rather than
                    // counting a partial chain.
                    usable = false;
                }
            });
        if (!found || !usable) {
            return plan;
        }
        // The visit order is not relied on; later items are sorted so the walk below follows them
        // by state.
        std::sort(later.begin(), later.begin() + later_count, less);
        // The entry a reader starts at: the item holding the first diff at or above
        // `from`, else the first item above it.
        const DI_Item *entry = nullptr;
        std::size_t next = 0;
        if (at_from) {
            std::uint32_t version = at_from->stateNum();
            DI_DeltaIterator deltas(*at_from);
            bool ran_out = false;
            // Walks at_from's deltas up to `from`: base 5 with deltas 7 and 9 and from = 8 stops
            // at 9, so at_from is the entry; with from = 10 the deltas run out and the entry falls
            // to the first later item.
            while (version < from) {
                if (!deltas.next(version)) {
                    ran_out = true;
                    break;
                }
            }
            if (!ran_out && version != 0) {
                entry = &*at_from;
            }
        }
        if (!entry && later_count > 0) {
            entry = &later[next++];
        }
        // true means another diff fits: the walk passes state_num before counting max_diffs diffs.
        // With max_diffs 3, an entry with base 5 and deltas 7 and 9, and state_num 12, the walk
        // counts 5, 7 and 9 and returns false.
        const auto decide = [&]() -> std::optional<bool> {
            // Count the diffs from that entry on as a reader walks them: each entry's
            // states in order, skipping those already passed, then the first entry above.
            std::uint32_t passed = 0;
            std::uint32_t count = 0;
            for (const DI_Item *current = entry; current;) {
                std::uint32_t version = current->stateNum();
                DI_DeltaIterator deltas(*current);
                for (bool base = true; base || deltas.next(version); base = false) {
                    // A state above the target means the chain already goes past it, so a new diff
                    // is allowed.
                    if (version > state_num) {
                        return true;
                    }
                    if (version > passed) {
                        passed = version;
                        // Reaching state_num itself, or the limit, refuses the diff.
                        if (++count >= max_diffs || (version == state_num && state_num != 0)) {
                            return false;
                        }
                    }
                }
                const DI_Item *following = nullptr;
                for (; next < later_count; ++next) {
                    if (later[next].stateNum() > passed) {
                        following = &later[next++];
                        break;
                    }
                    // An item starting among states already passed: only a damaged index
                    // has one, and the reader's walk is the one to judge it.
                    if (&later[next] != current) {
                        return std::nullopt;
                    }
                }
                // The walk ends with no further item, once the target is reached, or when the next
                // item shares the current base state.
                if (!following || passed >= state_num || following->stateNum() == current->stateNum()) {
                    break;
                }
                current = following;
            }
            return true;
        };
        const std::optional<bool> allowed = decide();
        if (!allowed) {
            return plan;
        }
        plan.m_known = true;
        plan.m_allowed = *allowed;
        // The append location is kept only for an allowed diff, so insert with this plan never
        // appends where the plan refused one.
        if (*allowed && last_at) {
            plan.m_last_at.m_item = last_at;
            plan.m_last_at.m_node = std::move(node);
        }
        return plan;
    }

    std::uint32_t DiffIndex::findLower(std::uint64_t page_num, std::uint32_t state_num) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_tree.lower_equal_bound(DI_Item(page_num, state_num));
        // A state of 0 marks absence, so an empty or foreign item yields 0.
        if (!found || found->pageNum() != page_num || found->stateNum() == 0) {
            return 0;
        }
        std::uint32_t result = found->stateNum();
        DI_DeltaIterator deltas(*found);
        std::uint32_t version;
        // Deltas are taken as ascending, so the first one above state_num ends the walk: base 5
        // with deltas 7 and 9 and state_num 8 returns 7.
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
                // The item at or below the state is returned if one of its states reaches
                // state_num; otherwise the first item above is tried.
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
        // An all-zero item is the absence value that readers test for.
        return DI_Item();
    }

}
