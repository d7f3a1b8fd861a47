// SGB_CompressedLookupTree: a persistent ordered multiset of small items, kept
// in fixed-size nodes that store their items compressed against one per-node
// block header. Nodes are ordered by their smallest item in a scapegoat tree
// (SGB_IntrusiveNode); within a node, items are appended to a min-heap and the
// node is sorted lazily, after a few read/write lookups have landed on it.
// The page indexes of the storage engine are instances of it, so both records
// below are file formats.
//
// Head record (an allocation of the node size; little-endian, packed):
//    0 u64 root (0 while empty)
//    8 u64 leftmost node (the head itself while empty)
//   16 u64 rightmost node (the head itself while empty)
//   24 u16 node size used for every node
//   26 u64 node count
//   34 u64 largest node count (scapegoat bookkeeping)
//   42 u64 item count
//   50 TreeHeaderT
// The first node lives inside the head's allocation at head + H
// (H = 50 + |TreeHeaderT|), with node size field node size - H.
//
// Data node:
//    0 u64 parent (the head for the root)     28 4 bytes block header
//    8 u64 left child (0 = none)              32 u16 search counter
//   16 u64 right child (0 = none)             34 u16 flags: bit 0 sorted, bit 1 reversed
//   24 u16 node size                          36 item slots, S = |CompressedItemT| bytes each
//   26 u16 item count
// Capacity = (node size - 36) / S. Logical item i sits in slot i, or in slot
// capacity - 1 - i when the node is reversed. Unsorted, the items in logical
// order form a min-heap; sorted, they are ascending.
//
// What an instance supplies, on CompressedItemT:
//   CompressedItemT(const BlockHeaderT &, const ItemT &)   compress; may throw
//   ItemT uncompress(const BlockHeaderT &) const
//   static BlockHeaderT makeBlockHeader(const ItemT &)
//   static CompressedItemT makeSearchKey(const BlockHeaderT &, const ItemT &key)
// Items of one node share the block header of the item that created it; the
// block header must grow with ItemCompT, so that an item whose block header
// differs from a node's lies wholly above or below it.
//
// Contract:
// - Lookups report absence by an empty result. A node that a lookup or an
//   insert lands on with an item count of 0 (or one that does not fit its
//   record) raises InternalException "Corrupted SGB_CompressedLookupTree node
//   found at <address>" before anything is changed.
// - insert compresses the item before any change, so an item that the
//   instance refuses leaves the tree as it was.
// - A lookup on a read/write tree may write the node it lands on (search
//   counter, lazy sort); read-only trees are only read. A Location from
//   find_lower_equal is valid until the next insert or lookup.
// - No lock: every call on one tree, lookups included, must be serialised by
//   the owner (the page indexes hold a mutex for this).
// - The tree holds handles only; detach drops the head's mapping.
#pragma once

#include "core/collections/SGB_Tree/SGB_IntrusiveNode.hpp"
#include "core/collections/SGB_Tree/SGB_NodePtr.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vln
{

    template <typename ItemT, typename CompressedItemT, typename BlockHeaderT, typename ItemCompT,
              typename CompressedItemCompT, typename ItemEqualT, typename CompressedItemEqualT, typename TreeHeaderT,
              typename CapacityT = unsigned short, typename AddressT = AddressType>
    class SGB_CompressedLookupTree
    {
    public:
        using Item = ItemT;
        using CompressedItem = CompressedItemT;
        using BlockHeader = BlockHeaderT;
        using TreeHeader = TreeHeaderT;
        using NodePtr = SGB_NodePtr;
        using Nodes = SGB_IntrusiveNode<SGB_NodePtr>;

        static_assert(std::is_trivially_copyable_v<Item> && std::is_trivially_copyable_v<CompressedItem>);
        static_assert(alignof(CompressedItem) == 1 && alignof(TreeHeader) == 1,
                      "node records are packed: declare the stored types packed");
        static_assert(sizeof(BlockHeader) == 4 && sizeof(CapacityT) == 2 && sizeof(AddressT) == 8);

        // Head record.
        static constexpr std::size_t HEAD_NODE_SIZE_AT = 24;
        static constexpr std::size_t NODE_COUNT_AT = 26;
        static constexpr std::size_t LARGEST_COUNT_AT = 34;
        static constexpr std::size_t ITEM_COUNT_AT = 42;
        static constexpr std::size_t TREE_HEADER_AT = 50;
        static constexpr std::size_t HEAD_SIZE = TREE_HEADER_AT + sizeof(TreeHeader);
        // Data node.
        static constexpr std::size_t NODE_SIZE_AT = 24;
        static constexpr std::size_t COUNT_AT = 26;
        static constexpr std::size_t BLOCK_HEADER_AT = 28;
        static constexpr std::size_t COUNTER_AT = 32;
        static constexpr std::size_t FLAGS_AT = 34;
        static constexpr std::size_t ITEMS_AT = 36;
        static constexpr std::size_t ITEM_SIZE = sizeof(CompressedItem);

        static constexpr std::uint16_t FLAG_SORTED = 0x0001;
        static constexpr std::uint16_t FLAG_REVERSED = 0x0002;
        static constexpr unsigned SORT_THRESHOLD = 3;

        using Counters = SGB_HeadCounters<std::uint64_t, NODE_COUNT_AT, LARGEST_COUNT_AT>;

        // A compressed item inside a node's mapping, with the node's handle.
        struct Location
        {
            const CompressedItem *m_item = nullptr;
            NodePtr m_node;

            explicit operator bool() const { return m_item != nullptr; }
            BlockHeader blockHeader() const { return blockHeaderOf(m_node.getData()); }
            // The same item in the node's writable mapping; the location moves there.
            CompressedItem *modify()
            {
                const std::size_t offset = reinterpret_cast<const std::byte *>(m_item) - m_node.getData();
                std::byte *bytes = m_node.modify() + offset;
                m_item = reinterpret_cast<const CompressedItem *>(bytes);
                return reinterpret_cast<CompressedItem *>(bytes);
            }
        };

        // Every item in ascending order. A node's items are decompressed into a
        // buffer when the iterator reaches it; the tree must not change meanwhile.
        class const_iterator
        {
        public:
            const_iterator() = default;
            bool isEnd() const { return m_position >= m_items.size(); }
            const Item &operator*() const { return m_items[m_position]; }
            const Item *operator->() const { return &m_items[m_position]; }
            const_iterator &operator++()
            {
                if (++m_position == m_items.size()) {
                    load(Nodes::next(m_node));
                }
                return *this;
            }
            bool operator==(std::default_sentinel_t) const { return isEnd(); }

        private:
            friend class SGB_CompressedLookupTree;
            const SGB_CompressedLookupTree *m_tree = nullptr;
            NodePtr m_node;
            std::vector<Item> m_items;
            std::size_t m_position = 0;

            void load(NodePtr node)
            {
                m_items.clear();
                m_position = 0;
                if (m_tree->isHeadNode(node)) {
                    return;
                }
                m_tree->checkNode(node);
                m_items = m_tree->sortedItems(node);
                m_node = std::move(node);
            }
        };

        // A null tree: no head; every lookup reports not found.
        SGB_CompressedLookupTree() = default;

        // Creates an empty tree: allocates the head (node size bytes) and writes
        // an empty head record. The tree is read/write.
        SGB_CompressedLookupTree(new_instance_t, Memspace &memspace, std::uint16_t node_size,
                                 FlagSet<AccessOptions> access = {})
            : m_memspace(&memspace), m_access(access), m_access_type(AccessType::read_write),
              m_sort_threshold(SORT_THRESHOLD)
        {
            // Below two items in the first node a split would leave a node empty.
            if (node_size < HEAD_SIZE + ITEMS_AT + 2 * ITEM_SIZE) {
                THROWF(InternalException) << "SGB_CompressedLookupTree: node size too small: " << node_size;
            }
            m_layout.m_head_size = HEAD_SIZE;
            m_layout.m_node_size = node_size;
            m_head.initNode(memspace, m_layout, access);
            m_layout.m_head = m_head.getAddress();
            m_head = NodePtr(memspace, m_layout.m_head, m_layout, access);
            std::byte *bytes = m_head.modify();
            std::memset(bytes, 0, HEAD_SIZE);
            const std::uint64_t self = m_layout.m_head;
            std::memcpy(bytes + 8, &self, 8);
            std::memcpy(bytes + 16, &self, 8);
            std::memcpy(bytes + HEAD_NODE_SIZE_AT, &node_size, 2);
        }

        // Opens an existing tree; nothing is read until first use. The node size
        // must be the one the tree was created with.
        SGB_CompressedLookupTree(Memspace &memspace, AddressType head, std::uint16_t node_size,
                                 AccessType access_type, FlagSet<AccessOptions> access = {})
            : m_memspace(&memspace), m_layout{head, static_cast<std::uint32_t>(HEAD_SIZE), node_size},
              m_head(memspace, head, m_layout, access), m_access(access), m_access_type(access_type),
              m_sort_threshold(SORT_THRESHOLD)
        {
        }

        bool isNull() const { return m_head.isNull(); }
        AddressType getAddress() const { return m_head.getAddress(); }
        std::uint16_t getNodeSize() const { return static_cast<std::uint16_t>(m_layout.m_node_size); }
        AccessType getAccessType() const { return m_access_type; }
        unsigned getSortThreshold() const { return m_sort_threshold; }

        bool empty() const { return isNull() || headWord(1) == m_head.getAddress(); }
        std::uint64_t size() const { return isNull() ? 0 : readHead<std::uint64_t>(ITEM_COUNT_AT); }
        std::uint64_t getNodeCount() const { return isNull() ? 0 : readHead<std::uint64_t>(NODE_COUNT_AT); }
        std::uint64_t getLargestNodeCount() const
        {
            return isNull() ? 0 : readHead<std::uint64_t>(LARGEST_COUNT_AT);
        }

        const TreeHeader *getTreeHeader() const
        {
            return reinterpret_cast<const TreeHeader *>(m_head.getData() + TREE_HEADER_AT);
        }
        TreeHeader *modifyTreeHeader() { return reinterpret_cast<TreeHeader *>(m_head.modify() + TREE_HEADER_AT); }

        // Drops the head's mapping, so that the next use maps the memspace again.
        void detach() const { m_head.detach(); }

        void insert(const Item &item)
        {
            if (isNull()) {
                THROWF(InternalException) << "SGB_CompressedLookupTree: insert into a null tree";
            }
            // Refused items must leave no trace, not even in the item count.
            const BlockHeader item_header = CompressedItem::makeBlockHeader(item);
            (void)CompressedItem(item_header, item);
            if (empty()) {
                addItemCount(1);
                NodePtr node(*m_memspace, m_layout.firstNodeAddress(), m_layout, m_access);
                initNodeRecord(node.modify(), static_cast<std::uint16_t>(m_layout.m_node_size - HEAD_SIZE), item);
                linkNode(node, item);
                return;
            }
            NodePtr node = descend(item);
            if (isHeadNode(node)) {
                node = Nodes::left(m_head);
            }
            checkNode(node);
            addItemCount(1);
            insertIntoNode(node, item, item_header);
        }

        // The greatest item not above the key.
        std::optional<Item> lower_equal_bound(const Item &key) const
        {
            Location location = find_lower_equal(key);
            if (!location) {
                return std::nullopt;
            }
            return load(location.m_item).uncompress(location.blockHeader());
        }

        // The same search, leaving the item compressed in place.
        Location find_lower_equal(const Item &key) const
        {
            if (empty()) {
                return {};
            }
            NodePtr node = descend(key);
            if (isHeadNode(node)) {
                return {};
            }
            checkNode(node);
            touch(node);
            const std::byte *bytes = node.getData();
            const ConstItems items(bytes, capacityOf(node));
            const BlockHeader header = blockHeaderOf(bytes);
            std::optional<std::size_t> found;
            if (!(header == CompressedItem::makeBlockHeader(key))) {
                // The node's first item is not above the key, so the key lies
                // above every item sharing this block header.
                found = largest(items);
            } else {
                found = greatestNotAbove(items, CompressedItem::makeSearchKey(header, key));
            }
            if (!found) {
                return {};
            }
            return {reinterpret_cast<const CompressedItem *>(items.slotBytes(*found)), std::move(node)};
        }

        // One lookup of `hi` (the same landing, checks and search counter as
        // find_lower_equal) that calls visit(const CompressedItem *) for every item of
        // that node not below `lo` and not above `hi`, in no particular order, and
        // hands out the node's handle. False, with nothing visited, when that node
        // need not hold every such item of the tree: no node was found, the block
        // header of the node is not that of both keys, or its first item is not below
        // `lo` (earlier items may then lie in the node before). Serves a writer that
        // needs all of one key's items at once without a lookup for each.
        template <typename VisitT> bool find_range_in_node(const Item &lo, const Item &hi, NodePtr &node_out,
                                                           VisitT &&visit) const
        {
            if (empty()) {
                return false;
            }
            NodePtr node = descend(hi);
            if (isHeadNode(node)) {
                return false;
            }
            checkNode(node);
            touch(node);
            const std::byte *bytes = node.getData();
            const ConstItems items(bytes, capacityOf(node));
            const BlockHeader header = blockHeaderOf(bytes);
            if (!(header == CompressedItem::makeBlockHeader(hi)) || !(header == CompressedItem::makeBlockHeader(lo))) {
                return false;
            }
            const CompressedItem lo_key = CompressedItem::makeSearchKey(header, lo);
            const CompressedItem hi_key = CompressedItem::makeSearchKey(header, hi);
            if (!m_comp(items.get(0), lo_key)) {
                return false;
            }
            const std::size_t count = items.count();
            if (items.sorted()) {
                std::size_t first = 0;
                std::size_t n = count;
                while (n > 0) {
                    const std::size_t half = n / 2;
                    if (m_comp(items.get(first + half), lo_key)) {
                        first += half + 1;
                        n -= half + 1;
                    } else {
                        n = half;
                    }
                }
                for (std::size_t i = first; i < count && !m_comp(hi_key, items.get(i)); ++i) {
                    visit(reinterpret_cast<const CompressedItem *>(items.slotBytes(i)));
                }
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    const CompressedItem item = items.get(i);
                    if (!m_comp(item, lo_key) && !m_comp(hi_key, item)) {
                        visit(reinterpret_cast<const CompressedItem *>(items.slotBytes(i)));
                    }
                }
            }
            node_out = std::move(node);
            return true;
        }

        // The greatest item (by ItemCompT) that `not_above` accepts. not_above must
        // hold for an ascending prefix of the items and fail for the rest, like a
        // comparison against a second key that grows with the first; it serves
        // lookups by such a key. Nodes are chosen by their first items; the same
        // checks and lazy sort as find_lower_equal apply.
        template <typename PredT> std::optional<Item> lower_equal_bound_if(const PredT &not_above) const
        {
            if (empty()) {
                return std::nullopt;
            }
            NodePtr node = Nodes::find(m_head, PredicateProbe{}, PredicateComp<PredT>{this, &not_above});
            if (isHeadNode(node)) {
                return std::nullopt;
            }
            checkNode(node);
            touch(node);
            const std::byte *bytes = node.getData();
            const ConstItems items(bytes, capacityOf(node));
            const BlockHeader header = blockHeaderOf(bytes);
            if (items.sorted()) {
                std::size_t first = 0;
                std::size_t n = items.count();
                while (n > 0) {
                    const std::size_t half = n / 2;
                    if (not_above(items.get(first + half).uncompress(header))) {
                        first += half + 1;
                        n -= half + 1;
                    } else {
                        n = half;
                    }
                }
                if (first == 0) {
                    return std::nullopt;
                }
                return items.get(first - 1).uncompress(header);
            }
            std::optional<Item> best;
            for (std::size_t i = 0; i < items.count(); ++i) {
                const Item item = items.get(i).uncompress(header);
                if (not_above(item) && (!best || m_item_comp(*best, item))) {
                    best = item;
                }
            }
            return best;
        }

        // The smallest item not below the key.
        std::optional<Item> lower_bound(const Item &key) const
        {
            if (empty()) {
                return std::nullopt;
            }
            NodePtr node = descend(key);
            if (isHeadNode(node)) {
                // The key lies below every node's first item: the smallest item of
                // all, which is the leftmost node's first.
                node = Nodes::left(m_head);
                checkNode(node);
                touch(node);
                return firstItem(node);
            }
            checkNode(node);
            touch(node);
            const std::byte *bytes = node.getData();
            const BlockHeader header = blockHeaderOf(bytes);
            if (header == CompressedItem::makeBlockHeader(key)) {
                const ConstItems items(bytes, capacityOf(node));
                if (auto found = smallestNotBelow(items, CompressedItem::makeSearchKey(header, key))) {
                    return items.get(*found).uncompress(header);
                }
            }
            node = Nodes::next(node);
            if (isHeadNode(node)) {
                return std::nullopt;
            }
            checkNode(node);
            return firstItem(node);
        }

        const_iterator begin() const
        {
            const_iterator result;
            result.m_tree = this;
            if (!empty()) {
                result.load(Nodes::left(m_head));
            }
            return result;
        }
        std::default_sentinel_t end() const { return {}; }

        // The head's address, then every node's address in order.
        std::vector<AddressType> getNodeAddresses() const
        {
            std::vector<AddressType> result{m_head.getAddress()};
            if (!empty()) {
                for (NodePtr node = Nodes::left(m_head); !isHeadNode(node); node = Nodes::next(node)) {
                    result.push_back(node.getAddress());
                }
            }
            return result;
        }

        static BlockHeader blockHeaderOf(const std::byte *node_bytes)
        {
            BlockHeader header;
            std::memcpy(&header, node_bytes + BLOCK_HEADER_AT, sizeof(header));
            return header;
        }

    private:
        Memspace *m_memspace = nullptr;
        SGB_Layout m_layout;
        mutable NodePtr m_head;
        FlagSet<AccessOptions> m_access;
        AccessType m_access_type = AccessType::read_only;
        unsigned m_sort_threshold = 0;
        ItemCompT m_item_comp;
        CompressedItemCompT m_comp;

        // The items of one node in logical order, read through a mapping.
        class ConstItems
        {
        public:
            ConstItems(const std::byte *node_bytes, std::size_t capacity)
                : m_bytes(node_bytes), m_capacity(capacity), m_count(read16(node_bytes, COUNT_AT)),
                  m_flags(read16(node_bytes, FLAGS_AT))
            {
            }
            std::size_t count() const { return m_count; }
            std::size_t capacity() const { return m_capacity; }
            bool sorted() const { return (m_flags & FLAG_SORTED) != 0; }
            bool reversed() const { return (m_flags & FLAG_REVERSED) != 0; }
            std::size_t slot(std::size_t i) const { return reversed() ? m_capacity - 1 - i : i; }
            const std::byte *slotBytes(std::size_t i) const { return m_bytes + ITEMS_AT + slot(i) * ITEM_SIZE; }
            CompressedItem get(std::size_t i) const { return load(slotBytes(i)); }

        protected:
            const std::byte *m_bytes;
            std::size_t m_capacity;
            std::size_t m_count;
            std::uint16_t m_flags;
        };

        class Items : public ConstItems
        {
        public:
            Items(std::byte *node_bytes, std::size_t capacity) : ConstItems(node_bytes, capacity) {}
            std::byte *bytes() const { return const_cast<std::byte *>(this->m_bytes); }
            void put(std::size_t i, const CompressedItem &item) const
            {
                std::memcpy(bytes() + ITEMS_AT + this->slot(i) * ITEM_SIZE, &item, ITEM_SIZE);
            }
            void setCount(std::size_t count)
            {
                this->m_count = count;
                write16(bytes(), COUNT_AT, static_cast<std::uint16_t>(count));
            }
            void setFlags(std::uint16_t flags)
            {
                this->m_flags = flags;
                write16(bytes(), FLAGS_AT, flags);
            }
        };

        static std::uint16_t read16(const std::byte *bytes, std::size_t offset)
        {
            std::uint16_t value;
            std::memcpy(&value, bytes + offset, 2);
            return value;
        }
        static void write16(std::byte *bytes, std::size_t offset, std::uint16_t value)
        {
            std::memcpy(bytes + offset, &value, 2);
        }
        static CompressedItem load(const void *at)
        {
            CompressedItem item;
            std::memcpy(&item, at, ITEM_SIZE);
            return item;
        }

        template <typename T> T readHead(std::size_t offset) const
        {
            T value;
            std::memcpy(&value, m_head.getData() + offset, sizeof(T));
            return value;
        }
        std::uint64_t headWord(unsigned word) const { return readHead<std::uint64_t>(8 * word); }
        void addItemCount(std::uint64_t delta)
        {
            const std::uint64_t count = readHead<std::uint64_t>(ITEM_COUNT_AT) + delta;
            std::memcpy(m_head.modify() + ITEM_COUNT_AT, &count, sizeof(count));
        }

        bool isHeadNode(const NodePtr &node) const { return node.getAddress() == m_head.getAddress(); }

        // From the record the node's address implies, not from its stored size
        // field: a damaged field must not send reads past the mapping.
        std::size_t capacityOf(const NodePtr &node) const
        {
            return (m_layout.recordSize(node.getAddress()) - ITEMS_AT) / ITEM_SIZE;
        }

        void checkNode(const NodePtr &node) const
        {
            const std::byte *bytes = node.getData();
            const std::size_t count = read16(bytes, COUNT_AT);
            if (count == 0 || count > capacityOf(node) ||
                read16(bytes, NODE_SIZE_AT) != m_layout.recordSize(node.getAddress())) {
                THROWF(InternalException) << "Corrupted SGB_CompressedLookupTree node found at " << node.getAddress();
            }
        }

        Item firstItem(const NodePtr &node) const
        {
            const std::byte *bytes = node.getData();
            return ConstItems(bytes, capacityOf(node)).get(0).uncompress(blockHeaderOf(bytes));
        }

        struct NodeKeyComp
        {
            const SGB_CompressedLookupTree *m_tree;
            bool operator()(const NodePtr &node, const Item &key) const
            {
                return m_tree->m_item_comp(m_tree->firstItem(node), key);
            }
            bool operator()(const Item &key, const NodePtr &node) const
            {
                return m_tree->m_item_comp(key, m_tree->firstItem(node));
            }
        };

        // Descent by predicate: a node whose first item is accepted lies below
        // the probe, any other above it, so the search ends at the last accepted one.
        struct PredicateProbe
        {
        };
        template <typename PredT> struct PredicateComp
        {
            const SGB_CompressedLookupTree *m_tree;
            const PredT *m_not_above;
            bool operator()(const NodePtr &node, const PredicateProbe &) const
            {
                return (*m_not_above)(m_tree->firstItem(node));
            }
            bool operator()(const PredicateProbe &, const NodePtr &node) const
            {
                return !(*m_not_above)(m_tree->firstItem(node));
            }
        };

        // The node with the greatest first item not above the key, else the head.
        NodePtr descend(const Item &key) const { return Nodes::find(m_head, key, NodeKeyComp{this}); }

        // Search counter and lazy sort of a read/write lookup.
        void touch(NodePtr &node) const
        {
            if (m_access_type != AccessType::read_write || m_sort_threshold == 0) {
                return;
            }
            if (read16(node.getData(), FLAGS_AT) & FLAG_SORTED) {
                return;
            }
            std::byte *bytes = node.modify();
            const std::uint16_t counter = static_cast<std::uint16_t>(read16(bytes, COUNTER_AT) + 1);
            write16(bytes, COUNTER_AT, counter);
            if (counter >= m_sort_threshold) {
                Items items(bytes, capacityOf(node));
                sortItems(items);
            }
        }

        void siftUp(const Items &items, std::size_t position) const
        {
            const CompressedItem item = items.get(position);
            while (position > 0) {
                const std::size_t parent = (position - 1) / 2;
                const CompressedItem parent_item = items.get(parent);
                if (!m_comp(item, parent_item)) {
                    break;
                }
                items.put(position, parent_item);
                position = parent;
            }
            items.put(position, item);
        }

        // Leaves the items ascending in the opposite direction, the order a heap sort
        // popping into the free end leaves (the keys of a node's items differ), at a
        // fraction of its moves: sorted aside, then laid out from the new direction's
        // first slot. Slots outside the run keep what they held; nothing reads them.
        void sortItems(Items &items) const
        {
            if (items.sorted()) {
                return;
            }
            const std::size_t count = items.count();
            thread_local std::vector<CompressedItem> sorted;
            sorted.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                sorted[i] = items.get(i);
            }
            std::sort(sorted.begin(), sorted.end(), m_comp);
            const std::uint16_t flags = read16(items.bytes(), FLAGS_AT);
            items.setFlags(static_cast<std::uint16_t>((flags ^ FLAG_REVERSED) | FLAG_SORTED));
            for (std::size_t i = 0; i < count; ++i) {
                items.put(i, sorted[i]);
            }
        }

        // Logical position of the node's largest item.
        std::size_t largest(const ConstItems &items) const
        {
            const std::size_t count = items.count();
            if (items.sorted()) {
                return count - 1;
            }
            // In a heap the largest item is a leaf: one of the last ceil(count / 2).
            std::size_t best = count - 1;
            CompressedItem best_item = items.get(best);
            for (std::size_t i = count - 1; i-- > count / 2;) {
                const CompressedItem item = items.get(i);
                if (m_comp(best_item, item)) {
                    best = i;
                    best_item = item;
                }
            }
            return best;
        }

        std::optional<std::size_t> greatestNotAbove(const ConstItems &items, const CompressedItem &key) const
        {
            const std::size_t count = items.count();
            if (!items.sorted()) {
                std::optional<std::size_t> best;
                CompressedItem best_item{};
                for (std::size_t i = 0; i < count; ++i) {
                    const CompressedItem item = items.get(i);
                    if (!m_comp(key, item) && (!best || m_comp(best_item, item))) {
                        best = i;
                        best_item = item;
                    }
                }
                return best;
            }
            std::size_t first = 0;
            std::size_t n = count;
            while (n > 1) {
                const std::size_t half = n / 2;
                const std::size_t middle = first + half;
                const CompressedItem item = items.get(middle);
                if (m_comp(key, item)) {
                    n = half;
                } else if (m_comp(item, key)) {
                    first = middle;
                    n -= half;
                } else {
                    return middle;
                }
            }
            if (m_comp(key, items.get(first))) {
                return std::nullopt;
            }
            return first;
        }

        std::optional<std::size_t> smallestNotBelow(const ConstItems &items, const CompressedItem &key) const
        {
            const std::size_t count = items.count();
            if (!items.sorted()) {
                std::optional<std::size_t> best;
                CompressedItem best_item{};
                for (std::size_t i = 0; i < count; ++i) {
                    const CompressedItem item = items.get(i);
                    if (!m_comp(item, key) && (!best || m_comp(item, best_item))) {
                        best = i;
                        best_item = item;
                    }
                }
                return best;
            }
            std::size_t first = 0;
            std::size_t n = count;
            while (n > 0) {
                const std::size_t half = n / 2;
                if (m_comp(items.get(first + half), key)) {
                    first += half + 1;
                    n -= half + 1;
                } else {
                    n = half;
                }
            }
            if (first == count) {
                return std::nullopt;
            }
            return first;
        }

        std::vector<Item> sortedItems(const NodePtr &node) const
        {
            const std::byte *bytes = node.getData();
            const ConstItems items(bytes, capacityOf(node));
            const BlockHeader header = blockHeaderOf(bytes);
            std::vector<CompressedItem> compressed;
            compressed.reserve(items.count());
            for (std::size_t i = 0; i < items.count(); ++i) {
                compressed.push_back(items.get(i));
            }
            if (!items.sorted()) {
                std::stable_sort(compressed.begin(), compressed.end(), m_comp);
            }
            std::vector<Item> result;
            result.reserve(compressed.size());
            for (const CompressedItem &item : compressed) {
                result.push_back(item.uncompress(header));
            }
            return result;
        }

        // A node holding one item, sorted, in the normal direction.
        static void initNodeRecord(std::byte *bytes, std::uint16_t node_size, const Item &item)
        {
            std::memset(bytes, 0, node_size);
            write16(bytes, NODE_SIZE_AT, node_size);
            const BlockHeader header = CompressedItem::makeBlockHeader(item);
            std::memcpy(bytes + BLOCK_HEADER_AT, &header, sizeof(header));
            write16(bytes, FLAGS_AT, FLAG_SORTED);
            const CompressedItem compressed(header, item);
            std::memcpy(bytes + ITEMS_AT, &compressed, ITEM_SIZE);
            write16(bytes, COUNT_AT, 1);
        }

        // Links a node by its first item: after every node whose first item is not above it.
        void linkNode(NodePtr &node, const Item &item)
        {
            typename Nodes::InsertPosition position;
            std::uint64_t depth = 0;
            Nodes::findInsertPosition(m_head, item, NodeKeyComp{this}, position, &depth);
            Nodes::template linkCounted<Counters>(m_head, node, position, depth);
        }

        NodePtr newNode(const Item &item)
        {
            NodePtr node;
            std::byte *bytes = node.initNode(*m_memspace, m_layout, m_access);
            initNodeRecord(bytes, static_cast<std::uint16_t>(m_layout.m_node_size), item);
            linkNode(node, item);
            return node;
        }

        void append(NodePtr &node, const Item &item)
        {
            std::byte *bytes = node.modify();
            const CompressedItem compressed(blockHeaderOf(bytes), item);
            Items items(bytes, capacityOf(node));
            const std::size_t count = items.count();
            items.put(count, compressed);
            items.setCount(count + 1);
            siftUp(items, count);
            write16(bytes, COUNTER_AT, 0);
            items.setFlags(static_cast<std::uint16_t>(read16(bytes, FLAGS_AT) & ~FLAG_SORTED));
        }

        // Moves logical items [from, count) of a sorted source to the destination.
        void copyItems(NodePtr &source, std::size_t from, NodePtr &destination)
        {
            const std::byte *source_bytes = source.getData();
            const ConstItems source_items(source_bytes, capacityOf(source));
            const BlockHeader source_header = blockHeaderOf(source_bytes);
            const std::size_t moved = source_items.count() - from;
            if (moved == 0) {
                return;
            }
            std::byte *bytes = destination.modify();
            Items items(bytes, capacityOf(destination));
            const BlockHeader header = blockHeaderOf(bytes);
            const auto recompress = [&](std::size_t i) {
                return CompressedItem(header, source_items.get(i).uncompress(source_header));
            };
            if (items.count() + moved > items.capacity()) {
                THROWF(InternalException) << "SGB_CompressedLookupTree: split overflows node at "
                                          << destination.getAddress();
            }
            if (items.sorted() && !m_comp(recompress(from), items.get(largest(items)))) {
                const std::size_t count = items.count();
                for (std::size_t i = 0; i < moved; ++i) {
                    items.put(count + i, recompress(from + i));
                }
                items.setCount(count + moved);
                return;
            }
            for (std::size_t i = from; i < source_items.count(); ++i) {
                append(destination, source_items.get(i).uncompress(source_header));
            }
        }

        void insertIntoNode(NodePtr node, const Item &item, const BlockHeader &item_header)
        {
            for (unsigned depth = 0;; ++depth) {
                const std::byte *bytes = node.getData();
                const std::size_t count = read16(bytes, COUNT_AT);
                const std::size_t capacity = capacityOf(node);
                const bool same_header = blockHeaderOf(bytes) == item_header;
                if (count >= capacity || (count > 2 && depth < 2 && !same_header)) {
                    {
                        Items items(node.modify(), capacity);
                        sortItems(items);
                    }
                    const std::byte *sorted = node.getData();
                    const std::size_t middle = count / 2;
                    const Item middle_item =
                        ConstItems(sorted, capacity).get(middle).uncompress(blockHeaderOf(sorted));
                    NodePtr upper = newNode(middle_item);
                    copyItems(node, middle + 1, upper);
                    write16(node.modify(), COUNT_AT, static_cast<std::uint16_t>(middle));
                    if (!m_item_comp(item, middle_item)) {
                        node = std::move(upper);
                        continue;
                    }
                }
                if (same_header) {
                    append(node, item);
                } else {
                    newNode(item);
                }
                return;
            }
        }
    };

}
