// RangeTree: the persistent storage of one ordered index. Its keyed items
// (key, object address) are cut into blocks, each holding one interval of the
// key order in block order (by address, so that a block reads like a posting
// list); a block index maps every block's lower bound to the block. The
// addresses of objects whose key is null live in one further block.
//
// Tree record o_range_tree (30 bytes, packed, little-endian):
//    0  u16  reserved, written 0
//    2  u32  max_block_size: the most items a block may hold (0x40000 when new)
//    6  u64  index_addr: the block index's v_bindex header
//   14  u64  null_block_addr: the null-key block's v_bindex header, 0 while none
//   22  u64  size: keyed items plus null keys
//
// Invariants kept by every bulk change:
//   1. block-index entries are distinct, sorted by `first` in key order, and
//      name distinct blocks;
//   2. every item of a block is not below its entry's `first` and below the
//      next entry's `first` (the last block has no upper limit);
//   3. no block holds more than max_block_size items;
//   4. no item is stored twice;
//   5. size = items of all blocks + items of the null-key block.
//
// Contract:
// - Two instances: signed and unsigned 64-bit keys. The object holds the record
//   handle and the block index; blocks and the null-key block open on demand.
//   Dropping the object touches nothing stored; the owner keeps the record's
//   address and reopens from it.
// - The bulk changes (RangeIterator::bulkInsert, bulkErase) report every item
//   really stored or removed exactly once through the optional callback and
//   move `size` by those counts only. Null keys go through insertNullKeys and
//   eraseNullKeys, which report and return their counts; the owner moves
//   `size` by them (addSize, subSize).
// - destroy frees blocks, the null-key block and the block index; the owner
//   frees the tree record. A block entry with block address 0 fails with
//   InternalException "Use of the uninitialized v_object" when it is opened.
// - No locks: the owner serialises all use.
// - Ranges read blocks through key-ordered views kept in memory
//   (BlockKeyView.hpp); every bulk change, destroy and detach drops them.
#pragma once

#include "core/collections/range_tree/BlockKeyView.hpp"
#include "core/collections/range_tree/RangeTreeBlock.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vln
{

    struct [[gnu::packed]] o_range_tree
    {
        std::uint16_t m_reserved = 0;
        std::uint32_t m_max_block_size = 0x40000;
        std::uint64_t m_index_addr = 0;
        std::uint64_t m_null_block_addr = 0;
        std::uint64_t m_size = 0;
    };
    static_assert(sizeof(o_range_tree) == 30);

    template <typename K> class RangeTree
    {
    public:
        using ItemT = BlockItemT<K>;
        using KeyComp = typename ItemT::KeyComp;
        using Entry = BlockEntry<K>;
        using Block = RangeTreeBlock<K>;
        using BlockIndex = v_bindex<Entry, AddressType, typename Entry::Comp>;
        using IndexIterator = typename BlockIndex::iterator;
        using NullBlock = v_bindex<NullKeyItem, AddressType, NullKeyItem::Comp>;
        using CallbackT = std::function<void(UniqueAddress)>;

        static constexpr std::uint32_t DEFAULT_MAX_BLOCK_SIZE = 0x40000;

        // The cursor over the blocks, shared by the bulk changes and the range
        // iterators: the entry it stands on (`current`), the entry one step on in
        // its direction (`next`), their `first`s (`lower`, `upper`), and the
        // current block, opened on first request and dropped on every move.
        class RangeIterator
        {
        public:
            explicit RangeIterator(bool asc = true) : m_asc(asc) {}

            RangeIterator(RangeTree &tree, IndexIterator current, IndexIterator begin, IndexIterator end,
                          bool is_first, bool asc)
                : m_tree(&tree), m_current(std::move(current)), m_begin(std::move(begin)), m_end(std::move(end)),
                  m_is_first(is_first), m_asc(asc)
            {
                m_next = step(m_current);
                if (!m_current.isEnd()) {
                    m_lower = m_current->m_first;
                }
                if (!m_next.isEnd()) {
                    m_upper = m_next->m_first;
                }
            }

            bool isEnd() const { return m_current.isEnd(); }
            bool isFirst() const { return m_is_first; }
            bool isAscending() const { return m_asc; }
            const std::optional<ItemT> &getLower() const { return m_lower; }
            const std::optional<ItemT> &getUpper() const { return m_upper; }
            const IndexIterator &getCurrent() const { return m_current; }
            const IndexIterator &getNext() const { return m_next; }

            // The current block, opened through its entry's pointer on first request.
            Block &getBlock()
            {
                if (!m_block) {
                    m_block.emplace(m_current->getBlockPtr()(m_tree->getMemspace()));
                }
                return *m_block;
            }

            void advance()
            {
                m_current = m_next;
                m_block.reset();
                if (m_current.isEnd()) {
                    m_lower.reset();
                    m_upper.reset();
                    return;
                }
                m_is_first = false;
                m_lower = m_current->m_first;
                m_next = step(m_current);
                m_upper.reset();
                if (!m_next.isEnd()) {
                    m_upper = m_next->m_first;
                }
            }

            // Stores every item of the batch that the tree does not hold in the block
            // whose interval contains it, reporting each once; blocks are created and
            // full blocks split as needed. The batch is reordered in place. Returns
            // the number stored.
            template <typename It>
            static std::uint64_t bulkInsert(RangeTree &tree, It begin, It end, const CallbackT *callback)
            {
                const KeyComp less;
                const auto greater = [](const ItemT &a, const ItemT &b) { return KeyComp()(b, a); };
                if (begin == end) {
                    return 0;
                }
                tree.dropViews();
                std::make_heap(begin, end, greater);
                const typename Block::ItemCallbackT forward = forwarding(callback);
                const typename Block::ItemCallbackT *on_item = callback ? &forward : nullptr;
                const std::uint64_t max = tree.getMaxBlockSize();
                It heap_end = end;
                std::uint64_t stored = 0;
                while (begin != heap_end) {
                    const ItemT g = *begin;
                    RangeIterator it;
                    if (tree.m_index.empty()) {
                        Block block(tree.getMemspace());
                        tree.insertEntry(g, block.getAddress());
                        it = tree.cursorOn(tree.findEntry(g));
                    } else {
                        IndexIterator at = tree.findBlock(g);
                        if (at.isEnd()) {
                            at = tree.lastEntry();
                        }
                        it = tree.cursorOn(std::move(at));
                    }
                    for (;;) {
                        Block &block = it.getBlock();
                        const std::uint64_t count = block.size();
                        std::uint64_t room = count < max ? max - count : 0;
                        const bool last = it.m_next.isEnd();
                        if (!last && room == 0) {
                            it.splitAndRegister();
                            continue;
                        }
                        // The run: items popped to the back of the array, largest first.
                        const It run_end = heap_end;
                        while (begin != heap_end && room > 0) {
                            const ItemT &x = *begin;
                            if (!it.m_is_first && it.m_lower && less(x, *it.m_lower)) {
                                break;
                            }
                            if (it.m_upper && !less(x, *it.m_upper)) {
                                break;
                            }
                            std::pop_heap(begin, heap_end, greater);
                            --heap_end;
                            --room;
                        }
                        if (heap_end != run_end) {
                            const ItemT smallest = *(run_end - 1);
                            const auto counts = block.bulkInsert(heap_end, run_end, true, on_item);
                            if (counts.m_inserted != 0) {
                                tree.addSize(counts.m_inserted);
                                stored += counts.m_inserted;
                            }
                            if (it.m_is_first && less(smallest, *it.m_lower)) {
                                // The first block's lower bound follows its new smallest item.
                                tree.rewriteFirst(it.m_current, smallest);
                                it = tree.cursorOn(tree.findEntry(smallest));
                            }
                        }
                        if (!last || begin == heap_end) {
                            break;
                        }
                        // The last block, and items remain that did not go into it.
                        Block &last_block = it.getBlock();
                        const ItemT first = *it.m_lower;
                        const std::optional<ItemT> greatest = greatestOf(last_block);
                        heap_end = dropHeld(last_block, first, greatest, begin, heap_end);
                        if (begin == heap_end) {
                            break;
                        }
                        const ItemT h = *begin;
                        const bool inside = !less(h, first);
                        if (inside && last_block.size() < max) {
                            // Held items took room that is still free: fill on.
                            continue;
                        }
                        if (inside && greatest && less(h, *greatest)) {
                            // h lies within the full last block's span: a new block under h
                            // would hold items of this one's interval. Split instead.
                            it.splitAndRegister();
                            continue;
                        }
                        Block fresh(tree.getMemspace());
                        tree.insertEntry(h, fresh.getAddress());
                        it = tree.cursorOn(tree.findEntry(h));
                    }
                }
                return stored;
            }

            // Removes every item of the batch that the tree holds, reporting each
            // once; a block left without items is destroyed with its entry. The
            // batch is reordered in place (untouched when the tree has no block).
            // Returns the number removed.
            template <typename It>
            static std::uint64_t bulkErase(RangeTree &tree, It begin, It end, const CallbackT *callback)
            {
                if (tree.m_index.empty()) {
                    return 0;
                }
                tree.dropViews();
                const KeyComp less;
                const auto greater = [](const ItemT &a, const ItemT &b) { return KeyComp()(b, a); };
                std::make_heap(begin, end, greater);
                const typename Block::ItemCallbackT forward = forwarding(callback);
                const typename Block::ItemCallbackT *on_item = callback ? &forward : nullptr;
                It heap_end = end;
                std::uint64_t total = 0;
                while (begin != heap_end) {
                    IndexIterator at = tree.findBlock(*begin);
                    if (at.isEnd()) {
                        // Below every block: such items are not stored.
                        at = tree.m_index.begin();
                    }
                    RangeIterator it = tree.cursorOn(std::move(at));
                    const It run_end = heap_end;
                    while (begin != heap_end && (!it.m_upper || less(*begin, *it.m_upper))) {
                        std::pop_heap(begin, heap_end, greater);
                        --heap_end;
                    }
                    // The smallest popped items lie at the back; drop those below `lower`.
                    It run_last = run_end;
                    while (run_last != heap_end && less(*(run_last - 1), *it.m_lower)) {
                        --run_last;
                    }
                    if (run_last == heap_end) {
                        continue;
                    }
                    Block &block = it.getBlock();
                    const std::uint64_t n = block.bulkErase(heap_end, run_last, on_item);
                    if (n != 0) {
                        tree.subSize(n);
                        total += n;
                    }
                    if (block.empty()) {
                        block.destroy();
                        it.m_block.reset();
                        tree.eraseEntry(it.m_current);
                    }
                }
                return total;
            }

            // Moves the upper part of the current (full) block into a new block,
            // from the pivot: the item at position n/2 of the block's items arranged
            // bottom-up into a min-heap in key order. The block index is not touched.
            Block split() { return splitWithPivot().first; }

        private:
            friend class RangeTree;

            RangeTree *m_tree = nullptr;
            IndexIterator m_current;
            IndexIterator m_next;
            IndexIterator m_begin;
            IndexIterator m_end;
            std::optional<Block> m_block;
            std::optional<ItemT> m_lower;
            std::optional<ItemT> m_upper;
            bool m_is_first = false;
            bool m_asc = true;

            IndexIterator step(const IndexIterator &at) const
            {
                IndexIterator result = at;
                if (result.isEnd()) {
                    return result;
                }
                if (m_asc) {
                    ++result;
                } else if (result == m_begin) {
                    result = m_end;
                } else {
                    --result;
                }
                return result;
            }

            static typename Block::ItemCallbackT forwarding(const CallbackT *callback)
            {
                if (!callback) {
                    return {};
                }
                return [callback](const ItemT &item) { (*callback)(item.getValue()); };
            }

            std::pair<Block, ItemT> splitWithPivot()
            {
                const KeyComp less;
                Block &block = getBlock();
                std::vector<ItemT> items;
                items.reserve(block.size());
                for (auto i = block.begin(); !i.isEnd(); ++i) {
                    items.push_back(*i);
                }
                // Bottom-up heap: each inner position sifts down to its smaller child.
                const std::size_t n = items.size();
                for (std::size_t start = n / 2; start-- > 0;) {
                    std::size_t at = start;
                    for (;;) {
                        std::size_t child = 2 * at + 1;
                        if (child >= n) {
                            break;
                        }
                        if (child + 1 < n && less(items[child + 1], items[child])) {
                            ++child;
                        }
                        if (!less(items[child], items[at])) {
                            break;
                        }
                        std::swap(items[child], items[at]);
                        at = child;
                    }
                }
                const ItemT pivot = items[n / 2];
                block.eraseIf([&pivot](const ItemT &item) { return !KeyComp()(item, pivot); });
                std::vector<ItemT> moved;
                for (const ItemT &item : items) {
                    if (!less(item, pivot)) {
                        moved.push_back(item);
                    }
                }
                Block fresh(m_tree->getMemspace());
                fresh.bulkInsert(moved.begin(), moved.end(), false);
                return {std::move(fresh), pivot};
            }

            // Splits the current block, registers the new one and stands again on
            // the current block's entry, now bounded by the pivot.
            void splitAndRegister()
            {
                const ItemT lower = *m_lower;
                RangeTree &tree = *m_tree;
                auto [fresh, pivot] = splitWithPivot();
                tree.insertEntry(pivot, fresh.getAddress());
                *this = tree.cursorOn(tree.findEntry(lower));
            }

            // The greatest item of a block in key order (blocks are kept by address).
            static std::optional<ItemT> greatestOf(const Block &block)
            {
                std::optional<ItemT> result;
                const KeyComp less;
                for (auto i = block.begin(); !i.isEnd(); ++i) {
                    if (!result || less(*result, *i)) {
                        result = *i;
                    }
                }
                return result;
            }

            // Removes from the heap the items that the block holds; returns the new heap end.
            template <typename It>
            static It dropHeld(const Block &block, const ItemT &first, const std::optional<ItemT> &greatest, It begin,
                               It heap_end)
            {
                const KeyComp less;
                if (!greatest) {
                    return heap_end;
                }
                bool dropped = false;
                for (It at = begin; at != heap_end;) {
                    ItemT probe = *at;
                    if (!less(probe, first) && !less(*greatest, probe) && block.findOne(probe)) {
                        --heap_end;
                        std::iter_swap(at, heap_end);
                        dropped = true;
                    } else {
                        ++at;
                    }
                }
                if (dropped) {
                    std::make_heap(begin, heap_end, [](const ItemT &a, const ItemT &b) { return KeyComp()(b, a); });
                }
                return heap_end;
            }
        };

        // A new, empty tree: the record, then an empty block index.
        explicit RangeTree(Memspace &memspace)
            : m_memspace(&memspace), m_record(new_instance, memspace, FlagSet<AccessOptions>{}), m_index(memspace)
        {
            m_record.modify().m_index_addr = m_index.getAddress();
        }

        // Opens the tree whose record is at the pointer's address.
        explicit RangeTree(const mptr &ptr)
            : m_memspace(ptr.m_memspace), m_record(ptr), m_index(mptr(*ptr.m_memspace, m_record->m_index_addr))
        {
            // A block split needs room for two items; a smaller bound (never
            // written) would make bulk insert split or create blocks for ever.
            if (m_record->m_max_block_size < 2) {
                THROWF(IOException) << "Damaged range tree record at address: " << ptr.m_address
                                    << " (max block size " << m_record->m_max_block_size << ")";
            }
        }

        // A copy of source in target: same max_block_size, size and items; every
        // block and the null-key block copied; no record shared with the source.
        RangeTree(Memspace &target, const RangeTree &source)
            : m_memspace(&target), m_record(new_instance, target, FlagSet<AccessOptions>{}),
              m_index(BlockIndex::copyOf(target, source.m_index, [&](const Entry &entry) {
                  const Block block = entry.getBlockPtr()(source.getMemspace());
                  Entry copy = entry;
                  copy.m_block = Block::base_t::copyOf(target, block).getAddress();
                  return copy;
              }))
        {
            o_range_tree &record = m_record.modify();
            record.m_max_block_size = source.getMaxBlockSize();
            record.m_size = source.size();
            record.m_index_addr = m_index.getAddress();
            if (const AddressType null_block = source.getNullBlockAddress(); null_block != 0) {
                const NullBlock source_nulls(mptr(source.getMemspace(), null_block));
                record.m_null_block_addr = NullBlock::copyOf(target, source_nulls).getAddress();
            }
        }

        AddressType getAddress() const { return m_record.getAddress(); }
        Memspace &getMemspace() const { return *m_memspace; }

        std::uint32_t getMaxBlockSize() const { return m_record->m_max_block_size; }
        void setMaxBlockSize(std::uint32_t max_block_size) { m_record.modify().m_max_block_size = max_block_size; }
        AddressType getNullBlockAddress() const { return m_record->m_null_block_addr; }
        void setNullBlockAddress(AddressType address) { m_record.modify().m_null_block_addr = address; }
        std::uint64_t size() const { return m_record->m_size; }
        void addSize(std::uint64_t n) { m_record.modify().m_size += n; }
        void subSize(std::uint64_t n) { m_record.modify().m_size -= n; }

        const BlockIndex &getIndex() const { return m_index; }

        // The entry with the greatest `first` not above item, or the end.
        IndexIterator findBlock(const ItemT &item) const { return m_index.floor(Entry(item, 0)); }
        // The entry whose `first` equals first, or the end.
        IndexIterator findEntry(const ItemT &first) const { return m_index.find(Entry(first, 0)); }
        IndexIterator lastEntry() const
        {
            IndexIterator result = m_index.end();
            --result;
            return result;
        }
        void insertEntry(const ItemT &first, AddressType block) { m_index.insert(Entry(first, block)); }
        void eraseEntry(IndexIterator &at) { m_index.erase(at); }
        void rewriteFirst(IndexIterator &at, const ItemT &first)
        {
            Entry entry = *at;
            entry.m_first = first;
            m_index.overwrite(at, entry);
        }

        // An ascending cursor on an entry of the block index.
        RangeIterator cursorOn(IndexIterator at)
        {
            IndexIterator begin = m_index.begin();
            const bool is_first = !at.isEnd() && at == begin;
            return RangeIterator(*this, std::move(at), std::move(begin), m_index.end(), is_first, true);
        }

        // Ascending: on the first block; descending: on the last one.
        RangeIterator beginRange(bool asc)
        {
            IndexIterator begin = m_index.begin();
            IndexIterator current = asc ? begin : lastEntry();
            return RangeIterator(*this, std::move(current), std::move(begin), m_index.end(), true, asc);
        }

        // An ascending cursor on the block where items with key start.
        RangeIterator lowerBound(K key)
        {
            IndexIterator at = findBlock(ItemT(key, UniqueAddress()));
            if (at.isEnd()) {
                at = m_index.begin();
            }
            return cursorOn(std::move(at));
        }

        // --- null keys ---

        std::optional<NullBlock> openNullBlock() const
        {
            const AddressType address = getNullBlockAddress();
            if (address == 0) {
                return std::nullopt;
            }
            return NullBlock(mptr(*m_memspace, address));
        }

        // Stores the addresses not yet held (creating the null-key block when
        // missing), reporting each; returns the number stored. `size` is the owner's.
        template <typename It> std::uint64_t insertNullKeys(It first, It last, const CallbackT *callback)
        {
            std::optional<NullBlock> block = openNullBlock();
            if (!block) {
                block.emplace(*m_memspace);
                setNullBlockAddress(block->getAddress());
            }
            const auto forward = nullForwarding(callback);
            return block->bulkInsert(first, last, true, callback ? &forward : nullptr).m_inserted;
        }

        // Removes the addresses held, reporting each; returns the number removed.
        template <typename It> std::uint64_t eraseNullKeys(It first, It last, const CallbackT *callback)
        {
            std::optional<NullBlock> block = openNullBlock();
            if (!block) {
                return 0;
            }
            const auto forward = nullForwarding(callback);
            return block->bulkErase(first, last, callback ? &forward : nullptr);
        }

        // Every value: block by block in key order, each block in address order;
        // then the null keys in address order.
        void forAll(const CallbackT &fn) const
        {
            for (IndexIterator at = m_index.begin(); !at.isEnd(); ++at) {
                const Block block = at->getBlockPtr()(*m_memspace);
                for (auto i = block.begin(); !i.isEnd(); ++i) {
                    fn(i->getValue());
                }
            }
            if (const auto nulls = openNullBlock()) {
                for (auto i = nulls->begin(); !i.isEnd(); ++i) {
                    fn(i->getValue());
                }
            }
        }

        // Visits every value (when fn is given), then frees every block, the
        // null-key block and the block index. The owner frees the tree record.
        void destroy(const CallbackT *fn = nullptr)
        {
            dropViews();
            if (fn) {
                forAll(*fn);
            }
            for (IndexIterator at = m_index.begin(); !at.isEnd(); ++at) {
                Block block = at->getBlockPtr()(*m_memspace);
                block.destroy();
            }
            if (auto nulls = openNullBlock()) {
                nulls->destroy();
            }
            m_index.destroy();
        }

        // The key-ordered views of this tree's blocks (shared with every other
        // object open on the same stored tree in this memspace).
        BlockKeyViews<K> &views() const
        {
            if (!m_views) {
                m_views = BlockKeyViews<K>::shared(m_memspace, getAddress());
            }
            return *m_views;
        }
        // Every change of a block, and anything that may have changed them
        // behind this object (commit, refresh, atomic sections), drops the views.
        void dropViews() const { views().dropAll(); }

        // Drops the cached mappings; the next use maps again.
        void detach() const
        {
            dropViews();
            m_index.detach();
            m_record.detach();
        }

    private:
        Memspace *m_memspace = nullptr;
        v_object<o_range_tree> m_record;
        BlockIndex m_index;
        mutable std::shared_ptr<BlockKeyViews<K>> m_views;

        static typename NullBlock::ItemCallbackT nullForwarding(const CallbackT *callback)
        {
            if (!callback) {
                return {};
            }
            return [callback](const NullKeyItem &item) { (*callback)(item.getValue()); };
        }
    };

}
