// v_bindex: the persistent ordered multiset of fixed-size items for large
// sorted collections. Items live in sorted blocks (v_sorted_vector records) of
// at most one page each; one tree node per block, keyed by the block's first
// item, forms a scapegoat-balanced binary search tree (SGB_IntrusiveNode).
//
// Records (little-endian, packed):
//   o_bindex, the header (26 bytes)
//     0  4 bytes  zero
//     4  6 bytes  two packed u32 written as 0 (one byte each, the rest zero); never read
//    10  u64      head node address
//    18  u64      item count
//   o_bindex_node, one per block (24 + item size + 8 bytes)
//     0  u64   parent (the head for the root)   |  head:  root (0 while empty)
//     8  u64   left child (0 = none)            |         leftmost (the head itself while empty)
//    16  u64   right child (0 = none)           |         rightmost (the head itself while empty)
//    24  item  key: a copy of the block's first item | u32 node count at 24, u32 largest node
//                                                    |   count since the last rebuild at 28
//    24+S u64  block address                    |  (rest of the head zero)
//   The head node is not part of the order; it is the end of the index.
//
// Invariants: a node's key equals its block's first item; the blocks in node
// order hold consecutive runs of the sorted items; no block is empty; a single
// insert never leaves a block above the node capacity, (page size - 12) / S.
// Equal items may sit in neighbouring blocks (bulkInsert and the split of a
// full block of one equal run place them so); searches allow it.
//
// Contract:
// - Items are packed, trivially copyable records (alignment 1); Compare is a
//   strict weak order. Duplicates are kept; owners that need a set check with
//   findOne first.
// - The object holds handles only: dropping it touches nothing stored; owners
//   keep the header address (getAddress) and reopen from it. destroy frees
//   every record explicitly.
// - Page sizes that leave no room for one item in a block are refused with
//   InternalException; nothing else is refused. Allocation and mapping failures
//   propagate; an interrupted change leaves the records as far as it wrote them.
// - The item callback sees every item erase removes and every item clear drops,
//   never an item that only moves between blocks, and nothing in destroy.
// - Iterators (v_bindex_iterator here, the joinable one beside it) are valid
//   until the index changes. No locks: the owner serialises all use.
// - Searches keep the read mappings of the nodes and blocks they meet and reuse
//   them in later searches of the same object. Any change made through the
//   object drops them first and searches without them: a write may move a page
//   to a new copy that an older mapping would not see. Whoever changes the index
//   through another object, commits, or ends an atomic section calls detach,
//   which drops them with the mappings of the header and the head.
#pragma once

#include "core/collections/SGB_Tree/SGB_IntrusiveNode.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/memory/Memspace.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vln
{

    struct [[gnu::packed]] o_bindex
    {
        std::uint8_t m_zero[4] = {};
        std::uint8_t m_counters[6] = {};
        std::uint64_t m_head = 0;
        std::uint64_t m_size = 0;
    };
    static_assert(sizeof(o_bindex) == 26);

    template <typename Item> struct [[gnu::packed]] o_bindex_node
    {
        std::uint64_t m_parent = 0;
        std::uint64_t m_left = 0;
        std::uint64_t m_right = 0;
        Item m_key{};
        std::uint64_t m_block = 0;

        o_bindex_node() = default;
        explicit o_bindex_node(const Item &key) : m_key(key) {}
    };

    template <typename Item, typename AddrT, typename Compare> class v_bindex_joinable_const_iterator;
    template <typename Item, typename AddrT, typename Compare> class v_bindex;

    // The plain forward iterator of find, begin and erase.
    template <typename Item, typename AddrT, typename Compare>
    using v_bindex_iterator = typename v_bindex<Item, AddrT, Compare>::iterator;

    template <typename Item, typename AddrT = std::uint64_t, typename Compare = std::less<Item>> class v_bindex
    {
    public:
        static_assert(std::is_trivially_copyable_v<Item> && alignof(Item) == 1,
                      "b-index items are stored unaligned: use a packed, trivially copyable record");

        using item_type = Item;
        using node_record = o_bindex_node<Item>;
        using NodePtr = v_object<node_record>;
        using Nodes = SGB_IntrusiveNode<NodePtr>;
        // For 4-byte items the largest count lies over the head's unused block address.
        using Counters = SGB_HeadCounters32;
        using Block = v_sorted_vector<Item, AddrT, Compare>;
        using CallbackT = std::function<void(const Item *)>;
        using joinable_const_iterator = v_bindex_joinable_const_iterator<Item, AddrT, Compare>;

        static constexpr std::size_t ITEM_SIZE = sizeof(Item);
        static constexpr std::size_t NODE_SIZE = sizeof(node_record);
        static constexpr std::uint32_t NEW_BLOCK_CAPACITY = 8;
        static_assert(NODE_SIZE == 24 + ITEM_SIZE + 8 && NODE_SIZE >= 32);

        // Node searches by key: comp(node, key) and comp(key, node) mean "less than".
        struct NodeComp
        {
            template <typename KeyT> bool operator()(const NodePtr &node, const KeyT &key) const
            {
                return Compare()(node->m_key, key);
            }
            template <typename KeyT> bool operator()(const KeyT &key, const NodePtr &node) const
            {
                return Compare()(key, node->m_key);
            }
        };

        // The plain forward iterator of find, begin and erase: a node, its block
        // and an item inside the mapped block; at the end, the head and no item.
        class iterator
        {
        public:
            iterator() = default;

            bool isEnd() const { return m_item == nullptr; }
            const Item &operator*() const { return *m_item; }
            const Item *operator->() const { return m_item; }
            const Item *get() const { return m_item; }
            const NodePtr &getNode() const { return m_node; }
            const Block &getBlock() const { return m_block; }
            bool operator==(const iterator &other) const { return m_item == other.m_item; }

            iterator &operator++()
            {
                if (isEnd()) {
                    return *this;
                }
                if (++m_item == m_end) {
                    NodePtr next = Nodes::next(m_node);
                    if (next.getAddress() == m_head) {
                        m_node = std::move(next);
                        m_block = Block();
                        m_item = m_end = nullptr;
                    } else {
                        open(std::move(next), false);
                    }
                }
                return *this;
            }

            // One item back; from the end to the last item, from the first item to
            // the end (an empty index stays at the end).
            iterator &operator--()
            {
                NodePtr head(m_node.getMemspace(), m_head, m_access);
                if (m_item == nullptr) {
                    if (head->m_left != m_head) {
                        open(NodePtr(m_node.getMemspace(), head->m_right, m_access), true);
                    }
                } else if (m_item != m_block.begin()) {
                    --m_item;
                } else if (m_node.getAddress() == head->m_left) {
                    m_node = std::move(head);
                    m_block = Block();
                    m_item = m_end = nullptr;
                } else {
                    open(Nodes::prev(m_node), true);
                }
                return *this;
            }

        private:
            friend class v_bindex;
            NodePtr m_node;
            AddressType m_head;
            FlagSet<AccessOptions> m_access;
            Block m_block;
            const Item *m_item = nullptr;
            const Item *m_end = nullptr;

            void open(NodePtr node, bool at_last)
            {
                // A walk over damaged links may end on no node at all, and a node's
                // block is never empty: either would step the item pointer off its block.
                if (node.isNull() || !node.getMemspacePtr()) {
                    THROWF(IOException) << "Damaged b-index: a walk from its head " << m_head << " reached no node";
                }
                m_block = Block(mptr(node.getMemspace(), node->m_block, m_access));
                if (m_block.empty()) {
                    THROWF(IOException) << "Damaged b-index: node " << node.getAddress() << " has an empty block";
                }
                m_node = std::move(node);
                m_item = at_last ? m_block.end() - 1 : m_block.begin();
                m_end = m_block.end();
            }
        };

        struct StorageStats
        {
            std::uint64_t m_node_size = 0;
            std::uint64_t m_node_count = 0;
            std::uint64_t m_node_bytes = 0;
            std::uint64_t m_block_bytes = 0;
        };

        v_bindex() = default;

        // A new, empty index; the page size defaults to the memspace's.
        explicit v_bindex(Memspace &memspace, std::optional<std::uint32_t> page_size = std::nullopt,
                          CallbackT callback = {}, FlagSet<AccessOptions> access = {})
            : m_memspace(&memspace), m_access(access),
              m_node_capacity(nodeCapacityOf(page_size ? *page_size : pageSizeOf(memspace))),
              m_callback(std::move(callback))
        {
            m_header = v_object<o_bindex>(new_instance, memspace, access);
            o_bindex &header = m_header.modify();
            std::byte *at = reinterpret_cast<std::byte *>(header.m_counters);
            const std::byte *end = at + sizeof(header.m_counters);
            packed_u32::write(at, 0, end);
            packed_u32::write(at, 0, end);
            try {
                m_head = NodePtr(new_instance, memspace, access);
            } catch (...) {
                // Nobody will ever know the header's address: give it back.
                m_header.destroy();
                throw;
            }
            node_record &head = m_head.modify();
            head.m_left = m_head.getAddress();
            head.m_right = m_head.getAddress();
            m_header.modify().m_head = m_head.getAddress();
        }

        // Opens an existing index at its header's address; nothing is written.
        explicit v_bindex(const mptr &ptr, std::optional<std::uint32_t> page_size = std::nullopt,
                          CallbackT callback = {})
            : m_memspace(ptr.m_memspace), m_access(ptr.m_access),
              m_node_capacity(nodeCapacityOf(page_size ? *page_size : pageSizeOf(*ptr.m_memspace))),
              m_callback(std::move(callback)), m_header(ptr)
        {
            m_head = NodePtr(*m_memspace, m_header->m_head, m_access);
            if (m_head.isNull()) {
                THROWF(IOException) << "Damaged b-index: the header at " << ptr.m_address << " names no head";
            }
        }

        // A new index holding a copy of a sorted run.
        v_bindex(Memspace &memspace, const Item *first, const Item *last, CallbackT callback = {})
            : v_bindex(memspace, std::nullopt, std::move(callback))
        {
            try {
                bulkInsert(first, last);
            } catch (...) {
                destroy();
                throw;
            }
        }

        static std::uint32_t nodeCapacityOf(std::uint64_t page_size)
        {
            const auto page = static_cast<std::uint32_t>(page_size);
            if (page < 12 + ITEM_SIZE) {
                THROWF(InternalException) << "v_bindex: page size " << page << " leaves no room for an item of "
                                          << ITEM_SIZE << " bytes";
            }
            return static_cast<std::uint32_t>((page - 12) / ITEM_SIZE);
        }

        AddressType getAddress() const { return m_header.getAddress(); }
        Memspace &getMemspace() const { return *m_memspace; }
        FlagSet<AccessOptions> getAccessOptions() const { return m_access; }
        std::uint32_t getNodeCapacity() const { return m_node_capacity; }
        const CallbackT &getCallback() const { return m_callback; }
        const NodePtr &getHead() const { return m_head; }

        std::uint64_t size() const { return m_header->m_size; }
        bool empty() const { return m_head->m_left == m_head.getAddress(); }
        std::uint64_t nodeCount() const { return Nodes::template nodeCount<Counters>(m_head); }

        bool isHead(const NodePtr &node) const { return node.getAddress() == m_head.getAddress(); }
        NodePtr leftmostNode() const { return NodePtr(*m_memspace, m_head->m_left, m_access); }
        NodePtr rightmostNode() const { return NodePtr(*m_memspace, m_head->m_right, m_access); }

        // The in-order neighbours; past the last node comes the head, and before
        // the first node too.
        void nextNode(NodePtr &node) const { node = Nodes::next(node); }
        void prevNode(NodePtr &node) const
        {
            if (node.getAddress() == m_head->m_left) {
                node = m_head;
                return;
            }
            node = Nodes::prev(node);
        }

        // The node whose block alone can hold item: the last node whose key is not
        // greater (among equal keys, the one reached through equal left children),
        // or the head when every key is greater.
        template <typename KeyT> NodePtr lowerBoundNode(const KeyT &key) const
        {
            const UseScope use(*this);
            if (m_writing) {
                return Nodes::find(m_head, key, NodeComp());
            }
            prepareCache();
            const CachedNode found = CachedNodes::find(cachedNode(m_head.getAddress()), key, CachedComp());
            return *found.m_ptr;
        }

        Block openBlock(const NodePtr &node, bool with_callback = false) const
        {
            return Block(mptr(*m_memspace, node->m_block, m_access), with_callback ? m_callback : CallbackT());
        }

        void insert(const Item &item)
        {
            const WriteScope scope(*this);
            NodePtr node = lowerBoundNode(item);
            if (isHead(node)) {
                if (nodeCount() == 0) {
                    node = createFirstNode(item, NEW_BLOCK_CAPACITY);
                } else {
                    // Below every key: the first block takes it and its key follows.
                    node = leftmostNode();
                    node.modify().m_key = item;
                }
            }
            Block block = openBlock(node);
            // The block takes the item in any case: mapped writable at once, its
            // pages are mapped once rather than for reading and again for writing.
            block.makeWritable();
            if (block.size() >= block.capacity()) {
                if (block.capacity() < m_node_capacity) {
                    if (block.reserve(block.size() + 1, m_node_capacity)) {
                        setBlockAddress(node, block);
                    }
                } else {
                    // A block at the node capacity has no slot left: split it first and
                    // insert into the half that takes the item.
                    splitBlock(node, block, splitPosition(node, block, true));
                    node = lowerBoundNode(item);
                    block = openBlock(node);
                }
            }
            block.insert(item);
            if (block.size() >= m_node_capacity) {
                const std::uint32_t at = splitPosition(node, block, false);
                if (at < block.size()) {
                    splitBlock(node, block, at);
                }
            }
            ++m_header.modify().m_size;
        }

        iterator begin() const
        {
            if (empty()) {
                return end();
            }
            iterator result = makeIterator();
            result.open(leftmostNode(), false);
            return result;
        }

        iterator end() const
        {
            iterator result = makeIterator();
            result.m_node = m_head;
            return result;
        }

        template <typename KeyT> iterator find(const KeyT &key) const
        {
            NodePtr node = lowerBoundNode(key);
            if (isHead(node)) {
                return end();
            }
            iterator result = makeIterator();
            result.m_block = searchBlock(node);
            const Item *found = findInBlock(result.m_block, key);
            if (!found) {
                return end();
            }
            result.m_node = std::move(node);
            result.m_item = found;
            result.m_end = result.m_block.end();
            return result;
        }

        // True when an equal item is stored; the stored item is copied into item.
        bool findOne(Item &item) const
        {
            const Item *found = nullptr;
            // Holds the block's mapping while the item is read.
            Block block;
            if (m_writing) {
                NodePtr node = lowerBoundNode(item);
                if (isHead(node)) {
                    return false;
                }
                block = openBlock(node);
                found = findInBlock(block, item);
            } else {
                const UseScope use(*this);
                prepareCache();
                const CachedNode node = CachedNodes::find(cachedNode(m_head.getAddress()), item, CachedComp());
                if (node.getAddress() == m_head.getAddress()) {
                    return false;
                }
                found = findInBlock(*cachedBlock(node.getData()->m_block), item);
            }
            if (!found) {
                return false;
            }
            item = *found;
            return true;
        }

        // Removes the item an iterator stands on; the iterator is spent.
        void erase(iterator &position)
        {
            const WriteScope scope(*this);
            NodePtr &node = position.m_node;
            Block &block = position.m_block;
            if (m_callback) {
                m_callback(position.m_item);
            }
            block.erase(position.m_item);
            position.m_item = position.m_end = nullptr;
            if (block.empty()) {
                removeNode(node, block);
            } else {
                const Item &first = *block.begin();
                if (Compare()(node->m_key, first)) {
                    node.modify().m_key = first;
                }
                if (nodeCount() != 1) {
                    NodePtr next = Nodes::next(node);
                    if (!isHead(next)) {
                        Block next_block = openBlock(next);
                        if (block.capacity() - block.size() >= next_block.size()) {
                            block.appendRaw(next_block.begin(), next_block.size());
                            removeNode(next, next_block);
                        }
                    }
                } else if (block.shrinkToFit()) {
                    setBlockAddress(node, block);
                }
            }
            --m_header.modify().m_size;
        }

        // Appends a sorted run whose first item is not less than the last stored
        // one, filling every block to the node capacity.
        void bulkInsert(const Item *first, const Item *last)
        {
            if (first == last) {
                return;
            }
            const WriteScope scope(*this);
            NodePtr node;
            Block block;
            if (nodeCount() == 0) {
                node = createFirstNode(*first, grownCapacity(NEW_BLOCK_CAPACITY, last - first), &block);
            } else {
                node = rightmostNode();
                block = openBlock(node);
            }
            for (;;) {
                const std::uint32_t size = block.size();
                const std::uint32_t room = size < m_node_capacity ? m_node_capacity - size : 0;
                const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, last - first));
                if (n > 0) {
                    if (block.reserve(size + n, m_node_capacity)) {
                        setBlockAddress(node, block);
                    }
                    block.appendRaw(first, n);
                    first += n;
                    // Counted per block, so that a run cut short by a failed
                    // allocation leaves a count that matches the blocks.
                    m_header.modify().m_size += n;
                }
                if (first == last) {
                    break;
                }
                // The new block is kept open: it is filled next.
                block = Block(*m_memspace, grownCapacity(NEW_BLOCK_CAPACITY, last - first), 0, {}, m_access);
                node = linkNewBlock(block, [&](AddressType address) { return linkNodeAfter(node, *first, address); });
            }
        }

        // Removes every item (the callback sees each) and node; the header and the
        // head stay, so the index is empty and usable at the same address.
        void clear()
        {
            const WriteScope scope(*this);
            for (NodePtr node = leftmostNode(); !isHead(node); node = Nodes::next(node)) {
                if (node->m_block != 0) {
                    openBlock(node, true).destroy();
                    node.modify().m_block = 0;
                }
            }
            const std::uint64_t root = m_head->m_parent;
            if (root != 0) {
                freeSubtree(root, false);
                node_record &head = m_head.modify();
                head.m_parent = 0;
                head.m_left = m_head.getAddress();
                head.m_right = m_head.getAddress();
                const std::uint32_t zero = 0;
                std::memcpy(reinterpret_cast<std::byte *>(&head) + Counters::count_offset, &zero, sizeof(zero));
            }
            m_header.modify().m_size = 0;
        }

        // Frees every block and node, then the head and the header; no callbacks.
        void destroy()
        {
            const WriteScope scope(*this);
            const std::uint64_t root = m_head->m_parent;
            if (root != 0) {
                freeSubtree(root, true);
            }
            m_head.destroy();
            m_header.destroy();
        }

        void detach() const
        {
            dropCache();
            m_head.detach();
            m_header.detach();
        }

        // The node record size (standing for the header), the node count, the
        // bytes of the nodes and the head, and the bytes of the blocks.
        StorageStats getStorageStats() const
        {
            StorageStats stats;
            stats.m_node_size = NODE_SIZE;
            stats.m_node_count = nodeCount();
            stats.m_node_bytes = NODE_SIZE * (stats.m_node_count + 1);
            for (NodePtr node = leftmostNode(); !isHead(node); node = Nodes::next(node)) {
                stats.m_block_bytes += openBlock(node).storageSize();
            }
            return stats;
        }

        // --- steps for the bulk operations built on this index ---

        void setBlockAddress(NodePtr &node, const Block &block)
        {
            const WriteScope scope(*this);
            node.modify().m_block = block.getAddress();
        }

        // A new node right after `after` in order (whatever the keys), counted and
        // balanced, with the given key and block.
        NodePtr linkNodeAfter(const NodePtr &after, const Item &key, AddressType block)
        {
            const WriteScope scope(*this);
            typename Nodes::InsertPosition position;
            Nodes::successorPosition(after, position);
            return linkNode(position, depthOf(position.m_parent), key, block);
        }

        // Unlinks a node under the counting rule, frees its block without the
        // callback (its items were moved or erased) and then the node.
        void removeNode(NodePtr &node, Block &block)
        {
            const WriteScope scope(*this);
            Nodes::template eraseNode<Counters>(m_head, node);
            block.release();
            node.destroy();
        }

        // --- heap-fed bulk changes, predicate erase, floor search and copy ---
        //
        // The bulk changes take any run of items (unsorted, with duplicates and
        // items that are absent or already stored), order it in a min-heap and
        // work node by node: one node search, one sweep or merge per node touched.
        // Their callback (optional) sees a copy of every item really inserted or
        // removed, once. Unlike the single insert, the heap-fed insert splits a
        // full node at half its count (count - 4 for a last node of more than 4)
        // moving left past equal neighbours; a node it cannot split takes one
        // item at a time past the node capacity (its record grows to fit).

        using ItemCallbackT = std::function<void(const Item &)>;

        struct BulkInsertCounts
        {
            std::uint32_t m_taken = 0;
            std::uint32_t m_inserted = 0;
        };

        // A binary min-heap of items under Compare, in a temporary array.
        class ItemHeap
        {
        public:
            template <typename It> ItemHeap(It first, It last)
            {
                m_items.reserve(16);
                for (; first != last; ++first) {
                    m_items.push_back(toItem(*first));
                }
                std::make_heap(m_items.begin(), m_items.end(), Greater());
            }
            bool empty() const { return m_items.empty(); }
            std::size_t size() const { return m_items.size(); }
            const Item &top() const { return m_items.front(); }
            Item pop()
            {
                std::pop_heap(m_items.begin(), m_items.end(), Greater());
                Item result = m_items.back();
                m_items.pop_back();
                return result;
            }
            // Pops the top together with every item equal to it.
            Item popAllEqual()
            {
                Item result = pop();
                while (!empty() && !Compare()(result, top())) {
                    pop();
                }
                return result;
            }

        private:
            struct Greater
            {
                bool operator()(const Item &a, const Item &b) const { return Compare()(b, a); }
            };
            template <typename T> static Item toItem(const T &value)
            {
                if constexpr (std::is_same_v<T, Item>) {
                    return value;
                } else {
                    return Item(value);
                }
            }
            std::vector<Item> m_items;
        };

        // Inserts a run; with skip_existing an item already stored is left alone and
        // equal items of the run go in once. Returns the number taken from the run
        // and the number inserted; the item count rises by the latter.
        template <typename It>
        BulkInsertCounts bulkInsert(It first, It last, bool skip_existing, const ItemCallbackT *callback = nullptr)
        {
            const WriteScope scope(*this);
            ItemHeap heap(first, last);
            BulkInsertCounts counts;
            counts.m_taken = static_cast<std::uint32_t>(heap.size());
            std::uint64_t total = 0;
            while (!heap.empty()) {
                total += insertIntoNode(heap, skip_existing, callback);
            }
            if (total != 0) {
                m_header.modify().m_size += total;
            }
            counts.m_inserted = static_cast<std::uint32_t>(total);
            return counts;
        }

        // Erases a run (absent items and repeats are skipped); returns the number
        // removed, by which the item count falls.
        template <typename It> std::uint64_t bulkErase(It first, It last, const ItemCallbackT *callback = nullptr)
        {
            const WriteScope scope(*this);
            ItemHeap heap(first, last);
            std::uint64_t total = 0;
            while (!heap.empty()) {
                NodePtr node = lowerBoundNode(heap.top());
                if (isHead(node)) {
                    // Below every node key: not stored.
                    heap.pop();
                    continue;
                }
                total += eraseFromNode(node, heap, callback);
            }
            if (total != 0) {
                m_header.modify().m_size -= total;
            }
            return total;
        }

        // Erases every item the predicate selects, node by node, reporting each;
        // then compacts. Returns the number removed.
        std::uint64_t eraseIf(const std::function<bool(const Item &)> &predicate, const ItemCallbackT *callback = nullptr)
        {
            const WriteScope scope(*this);
            std::uint64_t total = 0;
            for (NodePtr node = leftmostNode(); !isHead(node); node = Nodes::next(node)) {
                Block block = openBlock(node);
                const std::uint32_t size = block.size();
                std::vector<std::uint32_t> hits;
                const Item *items = block.begin();
                for (std::uint32_t i = 0; i < size; ++i) {
                    if (predicate(items[i])) {
                        hits.push_back(i);
                    }
                }
                if (hits.empty()) {
                    continue;
                }
                removeSlots(block, hits, callback);
                total += hits.size();
                afterNodeErase(node, block);
            }
            if (total != 0) {
                m_header.modify().m_size -= total;
            }
            compact();
            return total;
        }

        // Removes the nodes left without items, then merges every node's successor
        // into it while the successor's items fit its free slots.
        void compact()
        {
            const WriteScope scope(*this);
            std::vector<std::uint64_t> empty_nodes;
            for (NodePtr node = leftmostNode(); !isHead(node); node = Nodes::next(node)) {
                if (openBlock(node).empty()) {
                    empty_nodes.push_back(node.getAddress());
                }
            }
            for (std::uint64_t address : empty_nodes) {
                NodePtr node(*m_memspace, address, m_access);
                Block block = openBlock(node);
                removeNode(node, block);
            }
            if (empty()) {
                return;
            }
            NodePtr node = leftmostNode();
            for (;;) {
                NodePtr next = Nodes::next(node);
                if (isHead(next)) {
                    break;
                }
                Block block = openBlock(node);
                Block next_block = openBlock(next);
                if (block.capacity() - std::min(block.capacity(), block.size()) >= next_block.size()) {
                    block.appendRaw(next_block.begin(), next_block.size());
                    removeNode(next, next_block);
                    // Unlinking (and a rebuild it may start) rewrote this node's links
                    // through other handles. When its page had not been written yet in
                    // this transaction, that write went to a new copy of the page and
                    // this handle still reads the old one, whose links may lead to the
                    // node just freed: map it again before walking on.
                    node.detach();
                } else {
                    node = std::move(next);
                }
            }
        }

        // The greatest stored item not above key, or the end.
        template <typename KeyT> iterator floor(const KeyT &key) const
        {
            NodePtr node = lowerBoundNode(key);
            if (isHead(node)) {
                return end();
            }
            iterator result = makeIterator();
            result.open(std::move(node), false);
            const Item *items = result.m_block.begin();
            const Item *after = std::upper_bound(items, result.m_end, key,
                                                 [](const KeyT &k, const Item &item) { return Compare()(k, item); });
            if (after == items) {
                // The node key lies below its first item: the floor is in the node before.
                result.m_item = items;
                --result;
                return result;
            }
            result.m_item = after - 1;
            return result;
        }

        // Overwrites the item under a cursor with one that keeps the order; a new
        // first item of a block lowers its node's key with it.
        void overwrite(iterator &position, const Item &item)
        {
            const WriteScope scope(*this);
            // The slot first: mapping the record writable may give a new copy of its page.
            const auto at = static_cast<std::uint32_t>(position.m_item - position.m_block.begin());
            auto &record = position.m_block.modifyRecord();
            Item *items = record.items();
            items[at] = item;
            position.m_item = items + at;
            position.m_end = items + record.m_size;
            if (at == 0 && Compare()(item, position.m_node->m_key)) {
                position.m_node.modify().m_key = item;
            }
        }

        // A new index in target holding the same items, node for node (keys, block
        // capacities and flags kept); map rewrites each item on the way.
        static v_bindex copyOf(Memspace &target, const v_bindex &source,
                               const std::function<Item(const Item &)> &map = {})
        {
            v_bindex result(target, std::nullopt, source.m_callback, source.m_access);
            result.m_node_capacity = source.m_node_capacity;
            NodePtr previous;
            std::vector<Item> items;
            for (NodePtr node = source.leftmostNode(); !source.isHead(node); node = Nodes::next(node)) {
                const Block block = source.openBlock(node);
                items.assign(block.begin(), block.end());
                if (map) {
                    for (Item &item : items) {
                        item = map(item);
                    }
                }
                Block copy(target, items.data(), items.data() + items.size(), block.capacity(), block.flags(), {},
                           source.m_access);
                // The key keeps the block's first item as mapped (a lower key stays as it is).
                Item key = node->m_key;
                if (!items.empty() && !Compare()(key, items.front())) {
                    key = items.front();
                }
                if (previous.isNull()) {
                    typename Nodes::InsertPosition position;
                    position.m_parent = result.m_head;
                    previous = result.linkNode(position, 0, key, copy.getAddress());
                } else {
                    previous = result.linkNodeAfter(previous, key, copy.getAddress());
                }
            }
            result.m_header.modify().m_size = source.size();
            return result;
        }

    private:
        Memspace *m_memspace = nullptr;
        FlagSet<AccessOptions> m_access;
        std::uint32_t m_node_capacity = 0;
        CallbackT m_callback;
        v_object<o_bindex> m_header;
        NodePtr m_head;

        // A node met by a cached search: its handle lives in the cache.
        struct CachedNode
        {
            const NodePtr *m_ptr = nullptr;
            const v_bindex *m_index = nullptr;

            bool isNull() const { return m_ptr == nullptr; }
            AddressType getAddress() const { return m_ptr ? m_ptr->getAddress() : AddressType(); }
            Memspace *getMemspacePtr() const { return m_ptr ? m_ptr->getMemspacePtr() : nullptr; }
            const node_record *getData() const { return m_ptr->getData(); }
        };
        struct CachedTraits
        {
            static CachedNode getLink(const CachedNode &node, unsigned word)
            {
                const node_record &record = *node.getData();
                const std::uint64_t address =
                    word == 0 ? record.m_parent : (word == 1 ? record.m_left : record.m_right);
                return node.m_index->cachedNode(address);
            }
        };
        struct CachedComp
        {
            template <typename KeyT> bool operator()(const CachedNode &node, const KeyT &key) const
            {
                return Compare()(node.getData()->m_key, key);
            }
            template <typename KeyT> bool operator()(const KeyT &key, const CachedNode &node) const
            {
                return Compare()(key, node.getData()->m_key);
            }
        };
        using CachedNodes = SGB_IntrusiveNode<CachedNode, CachedTraits>;

        // Read mappings of the nodes and blocks searches met. Bounded (dropped
        // whole once over CACHE_LIMIT entries, before a search) and dropped when
        // any index of this item type was changed since it was filled (possibly
        // through another object over the same record, whose freed records the
        // cache would still map) or the prefix moved to another state (a refresh
        // without detach).
        static constexpr std::size_t CACHE_LIMIT = 64;
        mutable std::unordered_map<std::uint64_t, NodePtr> m_node_cache;
        mutable std::unordered_map<std::uint64_t, Block> m_block_cache;
        mutable std::uint64_t m_cache_epoch = 0;
        mutable std::uint32_t m_cache_state = 0;
        // Set while a change is under way: searches then map afresh.
        bool m_writing = false;

        static std::atomic<std::uint64_t> &writeEpoch()
        {
            static std::atomic<std::uint64_t> epoch{1};
            return epoch;
        }

        void prepareCache() const
        {
            const std::uint64_t epoch = writeEpoch().load(std::memory_order_acquire);
            const std::uint32_t state = m_memspace->getStateNum();
            if (epoch != m_cache_epoch || state != m_cache_state ||
                m_node_cache.size() + m_block_cache.size() > CACHE_LIMIT) {
                dropCache();
                m_cache_epoch = epoch;
                m_cache_state = state;
            }
        }

    public:
        // The read mappings a search keeps (for tests of the cache's bound).
        std::size_t cachedMappings() const { return m_node_cache.size() + m_block_cache.size(); }

    private:

        // An open index is used by one thread at a time: debug builds check it
        // around every search and change (InternalException "v_bindex used by
        // two threads at once").
#ifndef NDEBUG
        // Who uses the index now; a copy or move starts unused.
        struct UserMark
        {
            std::atomic<std::thread::id> m_id{};
            std::uint32_t m_depth = 0;
            UserMark() = default;
            UserMark(const UserMark &) {}
            UserMark &operator=(const UserMark &) { return *this; }
        };
        mutable UserMark m_user;
#endif
        struct UseScope
        {
#ifndef NDEBUG
            const v_bindex &m_index;
            explicit UseScope(const v_bindex &index) : m_index(index)
            {
                const std::thread::id self = std::this_thread::get_id();
                std::thread::id expected{};
                if (!m_index.m_user.m_id.compare_exchange_strong(expected, self) && expected != self) {
                    THROWF(InternalException) << "v_bindex used by two threads at once";
                }
                ++m_index.m_user.m_depth;
            }
            ~UseScope()
            {
                if (--m_index.m_user.m_depth == 0) {
                    m_index.m_user.m_id.store(std::thread::id{});
                }
            }
#else
            explicit UseScope(const v_bindex &) {}
#endif
            UseScope(const UseScope &) = delete;
            UseScope &operator=(const UseScope &) = delete;
        };

        struct WriteScope
        {
            const UseScope m_use;
            v_bindex &m_index;
            const bool m_outer;
            explicit WriteScope(v_bindex &index) : m_use(index), m_index(index), m_outer(!index.m_writing)
            {
                if (m_outer) {
                    m_index.dropCache();
                    m_index.m_writing = true;
                    writeEpoch().fetch_add(1, std::memory_order_acq_rel);
                }
            }
            ~WriteScope()
            {
                if (m_outer) {
                    m_index.m_writing = false;
                    writeEpoch().fetch_add(1, std::memory_order_acq_rel);
                }
            }
            WriteScope(const WriteScope &) = delete;
            WriteScope &operator=(const WriteScope &) = delete;
        };

        void dropCache() const
        {
            m_node_cache.clear();
            m_block_cache.clear();
        }

        CachedNode cachedNode(std::uint64_t address) const
        {
            if (address == 0) {
                return CachedNode();
            }
            auto it = m_node_cache.find(address);
            if (it == m_node_cache.end()) {
                it = m_node_cache.try_emplace(address, *m_memspace, address, m_access).first;
            }
            return CachedNode{&it->second, this};
        }

        // The block of a node for a search: from the cache unless a change is under way.
        Block searchBlock(const NodePtr &node) const
        {
            if (m_writing) {
                return openBlock(node);
            }
            return *cachedBlock(node->m_block);
        }

        const Block *cachedBlock(std::uint64_t address) const
        {
            auto it = m_block_cache.find(address);
            if (it == m_block_cache.end()) {
                it = m_block_cache.try_emplace(address, mptr(*m_memspace, address, m_access)).first;
                // Mapped here, so that the mapping stays with the cache.
                it->second.begin();
            }
            return &it->second;
        }

        static std::uint64_t pageSizeOf(const Memspace &memspace)
        {
            return static_cast<std::uint32_t>(memspace.getPageSize());
        }

        // The capacity a new block of `capacity` slots reaches when it doubles to
        // take n items, clipped to the node capacity.
        std::uint32_t grownCapacity(std::uint32_t capacity, std::ptrdiff_t n) const
        {
            const auto want = static_cast<std::uint64_t>(std::min<std::ptrdiff_t>(n, m_node_capacity));
            std::uint64_t c = capacity;
            while (c < want) {
                c *= 2;
            }
            if (c > m_node_capacity) {
                c = m_node_capacity;
            }
            return static_cast<std::uint32_t>(c);
        }

        iterator makeIterator() const
        {
            iterator result;
            result.m_head = m_head.getAddress();
            result.m_access = m_access;
            return result;
        }

        template <typename KeyT> static const Item *findInBlock(const Block &block, const KeyT &key)
        {
            const Item *items = block.begin();
            const std::uint32_t size = block.size();
            const std::uint32_t at = Block::search(items, size, key);
            if (at < size && !Compare()(key, items[at])) {
                return items + at;
            }
            return nullptr;
        }

        NodePtr linkNode(const typename Nodes::InsertPosition &position, std::uint64_t depth, const Item &key,
                         AddressType block)
        {
            NodePtr node(new_instance, *m_memspace, m_access, key);
            Nodes::template linkCounted<Counters>(m_head, node, position, depth);
            node.modify().m_block = block;
            return node;
        }

        // Links a node for a block just allocated; should the node's own
        // allocation fail, the block is freed rather than left unreachable.
        template <typename LinkT> NodePtr linkNewBlock(Block &block, LinkT link)
        {
            try {
                return link(block.getAddress());
            } catch (...) {
                block.destroy();
                throw;
            }
        }

        NodePtr createFirstNode(const Item &key, std::uint32_t capacity, Block *created = nullptr)
        {
            // Pages too small for a block of 8 items start it at the node capacity.
            Block block(*m_memspace, std::min(capacity, m_node_capacity), 0, {}, m_access);
            typename Nodes::InsertPosition position;
            position.m_parent = m_head;
            NodePtr node = linkNewBlock(block, [&](AddressType address) { return linkNode(position, 0, key, address); });
            if (created) {
                *created = std::move(block);
            }
            return node;
        }

        // Nodes from the root down to node, both included; the head is known by its
        // address, which spares the walk the general test for the head.
        std::uint64_t depthOf(NodePtr node) const
        {
            std::uint64_t depth = 0;
            const std::uint64_t start = node.getAddress();
            while (node.getAddress() != m_head.getAddress()) {
                // A parent link that never leads to the head is damage.
                Nodes::step(depth, start);
                node = Nodes::parent(node);
            }
            return depth;
        }

        // Where a block at the node capacity splits: after the base (half the size;
        // size - 4 in the last node, which keeps ascending appends dense) at the
        // first step up between neighbours, so that no equal run is divided; the
        // size when there is none. A full block that must make room (forced) takes
        // the last step up below the base instead, and a block of one equal run
        // splits in the middle.
        std::uint32_t splitPosition(const NodePtr &node, const Block &block, bool forced) const
        {
            const Compare comp;
            const Item *items = block.begin();
            const std::uint32_t size = block.size();
            std::uint32_t base = size / 2;
            if (size > 4 && node.getAddress() == m_head->m_right) {
                base = size - 4;
            }
            for (std::uint32_t i = base + 1; i < size; ++i) {
                if (comp(items[i - 1], items[i])) {
                    return i;
                }
            }
            if (!forced) {
                return size;
            }
            for (std::uint32_t i = std::min(base, size - 1); i > 0; --i) {
                if (comp(items[i - 1], items[i])) {
                    return i;
                }
            }
            return size / 2;
        }

        // Moves the items from `at` on into a new block of the same capacity under
        // a new node right after this one.
        void splitBlock(const NodePtr &node, Block &block, std::uint32_t at)
        {
            Block moved = block.split(block.begin() + at);
            linkNodeAfter(node, *moved.begin(), moved.getAddress());
        }

        // The per-node insert of the heap-fed bulk insert: the node for the heap's
        // smallest item takes what fits below its successor's key; a full node
        // splits, and the walk stays on the half that the next item belongs to.
        std::uint64_t insertIntoNode(ItemHeap &heap, bool skip_existing, const ItemCallbackT *callback)
        {
            const Compare comp;
            NodePtr node = lowerBoundNode(heap.top());
            if (isHead(node)) {
                if (nodeCount() == 0) {
                    node = createFirstNode(heap.top(), NEW_BLOCK_CAPACITY);
                } else {
                    node = leftmostNode();
                    node.modify().m_key = heap.top();
                }
            }
            NodePtr next = Nodes::next(node);
            bool has_next = !isHead(next);
            Item upper{};
            if (has_next) {
                upper = next->m_key;
            }
            Block block = openBlock(node);
            bool overflow = false;
            std::vector<Item> run;
            for (;;) {
                const std::uint32_t count = block.size();
                std::uint32_t room = count < m_node_capacity ? m_node_capacity - count : 0;
                if (overflow) {
                    room = 1;
                }
                run.clear();
                while (room > 0 && !heap.empty()) {
                    if (has_next && !comp(heap.top(), upper)) {
                        break;
                    }
                    if (skip_existing) {
                        const Item item = heap.popAllEqual();
                        if (block.findExact(item)) {
                            continue;
                        }
                        run.push_back(item);
                    } else {
                        run.push_back(heap.pop());
                    }
                    if (callback) {
                        (*callback)(run.back());
                    }
                    --room;
                }
                if (!run.empty()) {
                    mergeRun(node, block, run, overflow);
                    return run.size();
                }
                // Nothing taken: split only a full node that the next item belongs to.
                if (overflow || room > 0 || heap.empty() || (has_next && !comp(heap.top(), upper))) {
                    return 0;
                }
                const Item *items = block.begin();
                std::uint32_t at = count / 2;
                if (count > 4 && node.getAddress() == m_head->m_right) {
                    at = count - 4;
                }
                while (at > 0 && !comp(items[at - 1], items[at])) {
                    --at;
                }
                if (at == 0) {
                    overflow = true;
                    continue;
                }
                Block moved = block.split(items + at);
                const Item moved_key = *moved.begin();
                NodePtr new_node = linkNodeAfter(node, moved_key, moved.getAddress());
                if (comp(heap.top(), moved_key)) {
                    upper = moved_key;
                    has_next = true;
                } else {
                    node = std::move(new_node);
                    block = std::move(moved);
                }
            }
        }

        // Merges an ascending run into a node's block from the back, in one pass
        // after at most one reallocation.
        void mergeRun(NodePtr &node, Block &block, const std::vector<Item> &run, bool overflow)
        {
            const Compare comp;
            const std::uint32_t count = block.size();
            const auto n = static_cast<std::uint32_t>(run.size());
            const bool moved = overflow ? block.reserve(count + n) : block.reserve(count + n, m_node_capacity);
            if (moved) {
                setBlockAddress(node, block);
            }
            auto &record = block.modifyRecord();
            Item *items = record.items();
            std::uint32_t i = count;
            std::uint32_t j = n;
            std::uint32_t k = count + n;
            while (j > 0) {
                if (i > 0 && comp(run[j - 1], items[i - 1])) {
                    items[--k] = items[--i];
                } else {
                    items[--k] = run[--j];
                }
            }
            record.m_size = count + n;
        }

        // The per-node erase: the node's share of the heap (at most its item count,
        // all below its successor's key) leaves its block in one sweep.
        std::uint64_t eraseFromNode(NodePtr &node, ItemHeap &heap, const ItemCallbackT *callback)
        {
            const Compare comp;
            Block block = openBlock(node);
            NodePtr next = Nodes::next(node);
            const bool has_next = !isHead(next);
            const std::size_t n = std::min<std::size_t>(block.size(), heap.size());
            std::vector<Item> run;
            run.reserve(n);
            while (run.size() < n && !heap.empty()) {
                if (has_next && !comp(heap.top(), next->m_key)) {
                    break;
                }
                run.push_back(heap.pop());
            }
            // Each run item is searched from the slot after the last removal.
            const Item *items = block.begin();
            const std::uint32_t size = block.size();
            std::vector<std::uint32_t> hits;
            std::uint32_t from = 0;
            for (const Item &item : run) {
                const Item *at = std::lower_bound(items + from, items + size, item, comp);
                if (at == items + size) {
                    break;
                }
                const auto slot = static_cast<std::uint32_t>(at - items);
                if (comp(item, *at)) {
                    from = slot;
                    continue;
                }
                hits.push_back(slot);
                from = slot + 1;
            }
            if (hits.empty()) {
                return 0;
            }
            removeSlots(block, hits, callback);
            afterNodeErase(node, block);
            if (!block.empty() && has_next) {
                Block next_block = openBlock(next);
                if (block.capacity() - std::min(block.capacity(), block.size()) >= next_block.size()) {
                    block.appendRaw(next_block.begin(), next_block.size());
                    removeNode(next, next_block);
                }
            }
            if (block.empty()) {
                removeNode(node, block);
            }
            if (nodeCount() == 1) {
                NodePtr only = leftmostNode();
                Block only_block = openBlock(only);
                if (only_block.shrinkToFit()) {
                    setBlockAddress(only, only_block);
                }
            }
            return hits.size();
        }

        // Removes the items at ascending slots, reporting each before its slot closes.
        void removeSlots(Block &block, const std::vector<std::uint32_t> &slots, const ItemCallbackT *callback)
        {
            auto &record = block.modifyRecord();
            Item *items = record.items();
            const std::uint32_t size = record.m_size;
            std::uint32_t write = slots.front();
            for (std::size_t s = 0; s < slots.size(); ++s) {
                const std::uint32_t slot = slots[s];
                if (callback) {
                    (*callback)(items[slot]);
                }
                const std::uint32_t keep_end = s + 1 < slots.size() ? slots[s + 1] : size;
                const std::uint32_t keep = keep_end - slot - 1;
                std::memmove(items + write, items + slot + 1, std::size_t(keep) * sizeof(Item));
                write += keep;
            }
            record.m_size = write;
        }

        // After items left a node's block: a block in mode 1 shrinks, and the node
        // key follows a raised first item.
        void afterNodeErase(NodePtr &node, Block &block)
        {
            if (block.flags() == 1 && block.shrinkToFit()) {
                setBlockAddress(node, block);
            }
            if (!block.empty()) {
                const Item &first = *block.begin();
                if (Compare()(node->m_key, first)) {
                    node.modify().m_key = first;
                }
            }
        }

        // Frees every node below `address` with (when asked) its block. The
        // stored links are walked first, without recursion, and a link that
        // leads back to a node already seen (a damaged tree) is refused before
        // anything is freed.
        void freeSubtree(std::uint64_t address, bool free_blocks)
        {
            std::vector<std::uint64_t> nodes;
            std::unordered_set<std::uint64_t> seen;
            std::vector<std::uint64_t> pending{address};
            while (!pending.empty()) {
                const std::uint64_t at = pending.back();
                pending.pop_back();
                if (at == 0 || at == m_head.getAddress()) {
                    continue;
                }
                if (!seen.insert(at).second) {
                    THROWF(IOException) << "Damaged b-index: node " << at << " is linked twice, under "
                                        << m_header.getAddress();
                }
                nodes.push_back(at);
                const NodePtr node(*m_memspace, at, m_access);
                pending.push_back(node->m_right);
                pending.push_back(node->m_left);
            }
            // Children before parents, as before: the reverse of the walk's order.
            for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
                NodePtr node(*m_memspace, *it, m_access);
                if (free_blocks && node->m_block != 0) {
                    Block(mptr(*m_memspace, node->m_block, m_access)).release();
                }
                node.destroy();
            }
        }
    };

}

#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"
