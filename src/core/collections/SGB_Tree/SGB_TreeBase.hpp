// SGB_TreeBase: a persistent ordered multiset of small fixed-size items, kept
// in blocks ("nodes") of a fixed node size that are ordered by their smallest
// item in a scapegoat tree (SGB_IntrusiveNode). Inside a node the items form a
// binary min-heap, so a node's first item is its smallest and its key.
// v_sgtree<Item, CompT, EqualT> is the tree without per-node or per-tree headers.
//
// Records (little-endian, packed):
//   head  0 u64 root            node  0 u64 parent (the head for the root)
//         8 u64 leftmost              8 u64 left
//        16 u64 rightmost            16 u64 right
//        24 u16 node size            24 u16 node size: bytes this record may use
//        26 u64 node count           26 u16 item count
//        34 u64 largest node count   28 NodeHeaderT (absent when o_null)
//        42 u64 item count           28 + |NodeHeaderT|  items, a min-heap under CompT
//        50 TreeHeaderT (absent when o_null)
// The fixed parts are o_sgb_tree_header and o_sgb_tree_node; sgb_node_traits
// gives an instance's two records and the order of its nodes (comp_t).
// The head is an allocation of node-size bytes; the first node lives in it at
// head + H (H = 50 + |TreeHeaderT|) with node size field node size - H. Every
// later node is an allocation of its own with node size field node size.
// Order invariant: every item of a node is not less than the node's first item
// and not greater than the first item of the next node.
//
// Contract:
// - Items are trivially copyable records of alignment 1 (declare them packed):
//   they are stored at arbitrary byte offsets, and item pointers handed out
//   point into the mapped node.
// - CompT is a strict weak order (it may carry state), EqualT the identity used
//   by find and erase. lower_equal_bound and lower_equal_window read the first
//   u32 field of items and need CompT to order by that field first.
// - Searches report absence by a null item pointer; the tree throws nothing of
//   its own except on creation with a node size too small to hold two items in
//   its first node. Allocation and mapping failures propagate unchanged; an
//   insert interrupted by one has already raised the item count.
// - An item pointer stays valid until the next change of the tree.
// - The object holds handles only: it can be dropped and reopened at any time.
//   No locks; the owner serialises all use of one tree.
#pragma once

#include "core/collections/SGB_Tree/SGB_IntrusiveNode.hpp"
#include "core/collections/SGB_Tree/SGB_NodePtr.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace vln
{

    // "No header": occupies no bytes in a record.
    struct o_null
    {
    };

    template <typename T> inline constexpr std::size_t sgb_sizeof = std::is_same_v<T, o_null> ? 0 : sizeof(T);

    template <typename ItemT, typename CompT, typename EqualT, typename CapacityT = std::uint16_t,
              typename AddressT = std::uint64_t, typename NodeHeaderT = o_null, typename TreeHeaderT = o_null>
    struct sgb_types
    {
        using item_type = ItemT;
        using comp_type = CompT;
        using equal_type = EqualT;
        using capacity_type = CapacityT;
        using address_type = AddressT;
        using node_header_type = NodeHeaderT;
        using tree_header_type = TreeHeaderT;
    };

    // The fixed start of a sorted-block node record: the three link words of the
    // node layer, the number of bytes the record may occupy and its item count.
    // The node header (absent when o_null) follows, then the items, a min-heap
    // under CompT whose first item is the node's key. ARITY is 2: a node has two
    // children in the tree and each heap position two below it; nothing else is built.
    template <typename ItemT, typename CapacityT, typename AddressT, typename CompT, typename EqualT,
              typename NodeHeaderT = o_null, int ARITY = 2>
    struct [[gnu::packed]] o_sgb_tree_node
    {
        static_assert(ARITY == 2, "sorted-block nodes are binary");

        using item_type = ItemT;
        using comp_type = CompT;
        using equal_type = EqualT;
        using node_header_type = NodeHeaderT;

        AddressT m_parent;
        AddressT m_left;
        AddressT m_right;
        CapacityT m_node_size;
        CapacityT m_count;

        static constexpr std::size_t NODE_HEADER_AT = 3 * sizeof(AddressT) + 2 * sizeof(CapacityT);
        static constexpr std::size_t ITEMS_AT = NODE_HEADER_AT + sgb_sizeof<NodeHeaderT>;

        // The number of items a record of `node_size` bytes holds.
        static constexpr std::size_t capacityFor(std::size_t node_size)
        {
            return node_size < ITEMS_AT ? 0 : (node_size - ITEMS_AT) / sizeof(ItemT);
        }

        const NodeHeaderT *header() const
        {
            return reinterpret_cast<const NodeHeaderT *>(reinterpret_cast<const std::byte *>(this) + NODE_HEADER_AT);
        }
        const ItemT *items() const
        {
            return reinterpret_cast<const ItemT *>(reinterpret_cast<const std::byte *>(this) + ITEMS_AT);
        }
        // The node's smallest item: its key in the tree.
        const ItemT &first() const { return *items(); }
    };

    // The head record of a sorted-block tree: the anchors of the node layer, the
    // node size of every node allocation and the tree's three counters. A tree
    // header of the owner's (absent when o_null) follows at its end, and the
    // first node after that, inside the same allocation.
    template <typename CapacityT = std::uint16_t, typename AddressT = std::uint64_t>
    struct [[gnu::packed]] o_sgb_tree_header
    {
        AddressT m_root;
        AddressT m_leftmost;
        AddressT m_rightmost;
        CapacityT m_node_size;
        std::uint64_t m_node_count;
        // The scapegoat bound: the node count at the last whole-tree rebuild, or the highest reached since.
        std::uint64_t m_largest_node_count;
        std::uint64_t m_item_count;
    };

    static_assert(sizeof(o_sgb_tree_header<>) == 50);
    static_assert(offsetof(o_sgb_tree_header<>, m_root) == 0 && offsetof(o_sgb_tree_header<>, m_leftmost) == 8 &&
                  offsetof(o_sgb_tree_header<>, m_rightmost) == 16 && offsetof(o_sgb_tree_header<>, m_node_size) == 24 &&
                  offsetof(o_sgb_tree_header<>, m_node_count) == 26 &&
                  offsetof(o_sgb_tree_header<>, m_largest_node_count) == 34 &&
                  offsetof(o_sgb_tree_header<>, m_item_count) == 42);

    // The records of one tree instance and the order of its nodes.
    template <typename TypesT> struct sgb_node_traits
    {
        using item_type = typename TypesT::item_type;
        using node_type = o_sgb_tree_node<item_type, typename TypesT::capacity_type, typename TypesT::address_type,
                                          typename TypesT::comp_type, typename TypesT::equal_type,
                                          typename TypesT::node_header_type, 2>;
        using header_type = o_sgb_tree_header<typename TypesT::capacity_type, typename TypesT::address_type>;

        static_assert(sizeof(node_type) == 28 && offsetof(node_type, m_parent) == 0 &&
                      offsetof(node_type, m_left) == 8 && offsetof(node_type, m_right) == 16 &&
                      offsetof(node_type, m_node_size) == 24 && offsetof(node_type, m_count) == 26);
        // The first node's size field is read at the same offset as the head's.
        static_assert(offsetof(node_type, m_node_size) == offsetof(header_type, m_node_size));

        // Orders nodes by their first item under the item order. It refers to the
        // tree's own item order, which may carry state (the aligned blank order).
        struct comp_t
        {
            const typename TypesT::comp_type *m_comp;

            bool operator()(const node_type &a, const node_type &b) const { return (*m_comp)(a.first(), b.first()); }
            bool operator()(const node_type &node, const item_type &key) const { return (*m_comp)(node.first(), key); }
            bool operator()(const item_type &key, const node_type &node) const { return (*m_comp)(key, node.first()); }
        };
    };

    template <typename TypesT> class SGB_TreeBase
    {
    public:
        using Item = typename TypesT::item_type;
        using CompT = typename TypesT::comp_type;
        using EqualT = typename TypesT::equal_type;
        using NodeHeaderT = typename TypesT::node_header_type;
        using TreeHeaderT = typename TypesT::tree_header_type;
        using NodePtr = SGB_NodePtr;
        using Nodes = SGB_IntrusiveNode<SGB_NodePtr>;

        static_assert(std::is_trivially_copyable_v<Item> && alignof(Item) == 1,
                      "tree items are stored unaligned: use a packed, trivially copyable record");
        static_assert(sizeof(typename TypesT::capacity_type) == 2 && sizeof(typename TypesT::address_type) == 8);
        static_assert(alignof(NodeHeaderT) == 1 && alignof(TreeHeaderT) == 1);

        using NodeTraits = sgb_node_traits<TypesT>;
        using NodeRecord = typename NodeTraits::node_type;
        using HeadRecord = typename NodeTraits::header_type;

        // Head record.
        static constexpr std::size_t NODE_SIZE_AT = offsetof(HeadRecord, m_node_size);
        static constexpr std::size_t NODE_COUNT_AT = offsetof(HeadRecord, m_node_count);
        static constexpr std::size_t LARGEST_COUNT_AT = offsetof(HeadRecord, m_largest_node_count);
        static constexpr std::size_t ITEM_COUNT_AT = offsetof(HeadRecord, m_item_count);
        static constexpr std::size_t TREE_HEADER_AT = sizeof(HeadRecord);
        static constexpr std::size_t HEAD_SIZE = TREE_HEADER_AT + sgb_sizeof<TreeHeaderT>;
        // Node record.
        static constexpr std::size_t COUNT_AT = offsetof(NodeRecord, m_count);
        static constexpr std::size_t NODE_HEADER_AT = NodeRecord::NODE_HEADER_AT;
        static constexpr std::size_t ITEMS_AT = NodeRecord::ITEMS_AT;
        static constexpr std::size_t ITEM_SIZE = sizeof(Item);

        using Counters = SGB_HeadCounters<std::uint64_t, NODE_COUNT_AT, LARGEST_COUNT_AT>;

        // An item inside a mapped node, with the node's handle (which keeps the
        // mapping alive). A null item pointer means no item.
        struct ConstItemIterator
        {
            const Item *m_item = nullptr;
            NodePtr m_node;

            explicit operator bool() const { return m_item != nullptr; }
            const Item &operator*() const { return *m_item; }
            const Item *operator->() const { return m_item; }
            // The item's storage position in its node.
            std::size_t position() const
            {
                return (reinterpret_cast<const std::byte *>(m_item) - m_node.getData() - ITEMS_AT) / ITEM_SIZE;
            }
        };

        struct Window
        {
            bool m_found = false;
            ConstItemIterator m_previous;
            ConstItemIterator m_current;
            ConstItemIterator m_next;
        };

        // Items after a position: the rest of its node in storage order, then
        // every later node in storage order. Not sorted within a node.
        class unsorted_const_iterator
        {
        public:
            unsorted_const_iterator() = default;
            bool isEnd() const { return m_at_end; }
            const Item &operator*() const { return *reinterpret_cast<const Item *>(m_item); }
            const Item *operator->() const { return reinterpret_cast<const Item *>(m_item); }
            const NodePtr &getNode() const { return m_node; }
            unsorted_const_iterator &operator++()
            {
                m_item += ITEM_SIZE;
                while (m_item == m_end) {
                    if (!moveToNextNode()) {
                        m_at_end = true;
                        m_item = m_end = nullptr;
                        break;
                    }
                }
                return *this;
            }
            bool operator==(std::default_sentinel_t) const { return m_at_end; }

        private:
            friend class SGB_TreeBase;
            const std::byte *m_item = nullptr;
            const std::byte *m_end = nullptr;
            NodePtr m_node;
            AddressType m_head;
            bool m_at_end = true;

            bool moveToNextNode()
            {
                m_node = Nodes::next(m_node);
                if (m_node.getAddress() == m_head) {
                    return false;
                }
                const std::byte *bytes = m_node.getData();
                m_item = bytes + ITEMS_AT;
                m_end = m_item + countOf(m_node) * ITEM_SIZE;
                return true;
            }
        };

        // Every item in CompT order: a node's items are copied (already a
        // min-heap) and popped one by one, node after node.
        class sorted_const_iterator
        {
        public:
            sorted_const_iterator() = default;
            bool isEnd() const { return m_heap.empty(); }
            const Item &operator*() const { return m_heap.front(); }
            const Item *operator->() const { return &m_heap.front(); }
            sorted_const_iterator &operator++()
            {
                std::pop_heap(m_heap.begin(), m_heap.end(), Greater{&m_comp});
                m_heap.pop_back();
                if (m_heap.empty()) {
                    load(Nodes::next(m_node));
                }
                return *this;
            }
            bool operator==(std::default_sentinel_t) const { return isEnd(); }

        private:
            friend class SGB_TreeBase;
            struct Greater
            {
                const CompT *m_comp;
                bool operator()(const Item &a, const Item &b) const { return (*m_comp)(b, a); }
            };

            NodePtr m_node;
            AddressType m_head;
            CompT m_comp;
            std::vector<Item> m_heap;

            void load(NodePtr node)
            {
                while (node.getAddress() != m_head) {
                    const std::size_t count = countOf(node);
                    if (count) {
                        m_heap.resize(count);
                        std::memcpy(m_heap.data(), node.getData() + ITEMS_AT, count * ITEM_SIZE);
                        m_node = std::move(node);
                        return;
                    }
                    node = Nodes::next(node);
                }
                m_node = std::move(node);
            }
        };

        // Creates a new, empty tree in the memspace.
        SGB_TreeBase(new_instance_t, Memspace &memspace, std::uint16_t node_size, FlagSet<AccessOptions> access = {},
                     CompT comp = {}, EqualT equal = {})
            : m_memspace(&memspace), m_access(access), m_comp(std::move(comp)), m_equal(std::move(equal))
        {
            if (node_size < HEAD_SIZE + ITEMS_AT + 2 * ITEM_SIZE) {
                THROWF(InternalException) << "SGB_TreeBase: node size too small: " << node_size;
            }
            m_layout.m_head_size = HEAD_SIZE;
            m_layout.m_node_size = node_size;
            // Allocated at the node size; the handle then maps just the head record.
            m_head.initNode(memspace, m_layout, access);
            m_layout.m_head = m_head.getAddress();
            m_head = NodePtr(memspace, m_layout.m_head, m_layout, access);
            std::byte *bytes = m_head.modify();
            std::memset(bytes, 0, HEAD_SIZE);
            const std::uint64_t self = m_layout.m_head;
            std::memcpy(bytes + 8, &self, 8);
            std::memcpy(bytes + 16, &self, 8);
            std::memcpy(bytes + NODE_SIZE_AT, &node_size, 2);
        }

        // Opens an existing tree; nothing is read until first use. The node size
        // must be the one the tree was created with.
        SGB_TreeBase(Memspace &memspace, AddressType head, std::uint16_t node_size, CompT comp = {},
                     EqualT equal = {})
            : m_memspace(&memspace), m_layout{head, HEAD_SIZE, node_size}, m_head(memspace, head, m_layout),
              m_comp(std::move(comp)), m_equal(std::move(equal))
        {
        }

        AddressType getAddress() const { return m_head.getAddress(); }
        Memspace &getMemspace() const { return *m_memspace; }
        std::uint16_t getNodeSize() const { return static_cast<std::uint16_t>(m_layout.m_node_size); }
        CompT &getComp() { return m_comp; }
        const NodePtr &getHead() const { return m_head; }

        bool empty() const { return m_head.isNull() || headWord(1) == m_head.getAddress(); }
        std::uint64_t size() const { return readHead<std::uint64_t>(ITEM_COUNT_AT); }
        std::uint64_t getNodeCount() const { return readHead<std::uint64_t>(NODE_COUNT_AT); }
        std::uint64_t getLargestNodeCount() const { return readHead<std::uint64_t>(LARGEST_COUNT_AT); }

        const TreeHeaderT *getTreeHeader() const
        {
            return reinterpret_cast<const TreeHeaderT *>(m_head.getData() + TREE_HEADER_AT);
        }
        TreeHeaderT *modifyTreeHeader() { return reinterpret_cast<TreeHeaderT *>(m_head.modify() + TREE_HEADER_AT); }

        ConstItemIterator insert(const Item &item)
        {
            if (empty()) {
                addItemCount(1);
                NodePtr node(*m_memspace, m_layout.firstNodeAddress(), m_layout, m_access);
                const std::uint16_t node_size = static_cast<std::uint16_t>(readHead<std::uint16_t>(NODE_SIZE_AT) - HEAD_SIZE);
                initNodeRecord(node.modify(), node_size);
                const std::size_t position = push(node, item);
                linkByKey(node, item);
                return at(std::move(node), position);
            }
            addItemCount(1);
            NodePtr node = lowerNode(item);
            if (isHeadNode(node)) {
                node = Nodes::leftmost(m_head);
            }
            if (!isFull(node)) {
                const std::size_t position = push(node, item);
                return at(std::move(node), position);
            }
            NodePtr other = split(node);
            NodePtr &target = m_comp(item, firstItem(other)) ? node : other;
            const std::size_t position = push(target, item);
            return at(std::move(target), position);
        }

        template <typename... Args> ConstItemIterator emplace(Args &&...args)
        {
            return insert(Item(std::forward<Args>(args)...));
        }

        // An item equal to the key under EqualT, with its node; or no item.
        ConstItemIterator find(const Item &key) const
        {
            NodePtr node = lowerNode(key);
            if (isHeadNode(node)) {
                return {};
            }
            const std::size_t position = findEqual(node, key);
            if (position == NONE) {
                return {nullptr, std::move(node)};
            }
            return at(std::move(node), position);
        }

        // The smallest item not less than the key.
        ConstItemIterator lower_bound(const Item &key) const
        {
            if (empty()) {
                return {};
            }
            NodePtr node = lowerNode(key);
            if (isHeadNode(node)) {
                // Every node starts above the key: the first item of all.
                node = Nodes::leftmost(m_head);
                return at(std::move(node), 0);
            }
            // Earlier nodes hold nothing above this node's first item, later nodes
            // nothing below their own first item: the answer is here or starts the next node.
            const std::size_t position = smallestNotLess(node, key);
            if (position != NONE) {
                return at(std::move(node), position);
            }
            node = Nodes::next(node);
            if (isHeadNode(node)) {
                return {};
            }
            return at(std::move(node), 0);
        }

        // The greatest item whose first u32 field is not greater than the key's.
        ConstItemIterator lower_equal_bound(const Item &key) const
        {
            NodePtr node = lastNodeNotAbove(key);
            if (isHeadNode(node)) {
                return {};
            }
            return at(std::move(node), greatestNotAbove(node, key, NONE));
        }

        // The greatest item whose first u32 field is not greater than the key's,
        // with the items just before and just after it in order.
        Window lower_equal_window(const Item &key) const
        {
            Window window;
            NodePtr node = lastNodeNotAbove(key);
            if (isHeadNode(node)) {
                return window;
            }
            const std::size_t current = greatestNotAbove(node, key, NONE);
            window.m_found = true;
            const std::size_t previous = greatestNotAbove(node, key, current);
            if (previous != NONE) {
                window.m_previous = at(node, previous);
            } else if (!isLeftmost(node)) {
                NodePtr before = Nodes::prev(node);
                window.m_previous = at(before, greatestPosition(before));
            }
            const std::size_t next = smallestAbove(node, key);
            if (next != NONE) {
                window.m_next = at(node, next);
            } else {
                NodePtr after = Nodes::next(node);
                if (!isHeadNode(after)) {
                    window.m_next = at(std::move(after), 0);
                }
            }
            window.m_current = at(std::move(node), current);
            return window;
        }

        // The greatest item of the tree, or no item.
        ConstItemIterator greatest() const
        {
            if (empty()) {
                return {};
            }
            NodePtr node = Nodes::right(m_head);
            const std::size_t position = greatestPosition(node);
            return at(std::move(node), position);
        }

        // Removes one item equal to the key under EqualT. The handle is the item's
        // node, null when the node went with its last item (or nothing was erased).
        std::pair<bool, NodePtr> erase(const Item &key)
        {
            NodePtr node = lowerNode(key);
            if (isHeadNode(node)) {
                return {false, NodePtr()};
            }
            const std::size_t position = findEqual(node, key);
            if (position == NONE) {
                return {false, NodePtr()};
            }
            eraseAt(node, position);
            addItemCount(-1);
            if (countOf(node) > 0) {
                return {true, std::move(node)};
            }
            removeNode(node);
            return {true, NodePtr()};
        }

        void erase(const ConstItemIterator &it)
        {
            NodePtr node = it.m_node;
            const std::size_t position = it.position();
            addItemCount(-1);
            if (countOf(node) == 1) {
                removeNode(node);
            } else {
                eraseAt(node, position);
            }
        }

        // The items stored after the iterator's position (see unsorted_const_iterator).
        unsorted_const_iterator upper_slice(const ConstItemIterator &it) const
        {
            unsorted_const_iterator result;
            if (!it) {
                return result;
            }
            result.m_head = m_head.getAddress();
            result.m_node = it.m_node;
            const std::byte *bytes = result.m_node.getData();
            result.m_item = reinterpret_cast<const std::byte *>(it.m_item);
            result.m_end = bytes + ITEMS_AT + countOf(result.m_node) * ITEM_SIZE;
            result.m_at_end = false;
            ++result;
            return result;
        }

        sorted_const_iterator begin() const
        {
            sorted_const_iterator result;
            result.m_head = m_head.getAddress();
            result.m_comp = m_comp;
            if (!empty()) {
                result.load(Nodes::left(m_head));
            }
            return result;
        }
        std::default_sentinel_t end() const { return {}; }

        // Remaps the item's node writable and returns the item there; the iterator
        // moves to the writable copy.
        Item *modifyItem(ConstItemIterator &it)
        {
            const std::size_t offset = reinterpret_cast<const std::byte *>(it.m_item) - it.m_node.getData();
            std::byte *bytes = it.m_node.modify() + offset;
            it.m_item = reinterpret_cast<const Item *>(bytes);
            return reinterpret_cast<Item *>(bytes);
        }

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

        // Drops the mappings, so that the next access reads the prefix again.
        void detach() const { m_head.detach(); }

        // Frees every node and the head; the object is null afterwards.
        void destroy()
        {
            std::vector<AddressType> addresses = getNodeAddresses();
            m_head.detach();
            for (std::size_t i = 1; i < addresses.size(); ++i) {
                if (addresses[i] != m_layout.firstNodeAddress()) {
                    m_memspace->free(addresses[i]);
                }
            }
            m_head.destroy();
        }

        // --- node-level steps, for owners that work on nodes directly ---

        static std::size_t countOf(const NodePtr &node)
        {
            std::uint16_t count;
            std::memcpy(&count, node.getData() + COUNT_AT, 2);
            return count;
        }
        static std::size_t capacityOf(const NodePtr &node)
        {
            std::uint16_t node_size;
            std::memcpy(&node_size, node.getData() + NODE_SIZE_AT, 2);
            return (node_size - ITEMS_AT) / ITEM_SIZE;
        }
        static bool isFull(const NodePtr &node) { return countOf(node) >= capacityOf(node); }
        static Item itemAt(const NodePtr &node, std::size_t position)
        {
            Item item;
            std::memcpy(&item, node.getData() + ITEMS_AT + position * ITEM_SIZE, ITEM_SIZE);
            return item;
        }
        static Item firstItem(const NodePtr &node) { return itemAt(node, 0); }

        // Storage position of a node's greatest item (a leaf of its heap).
        std::size_t greatestPosition(const NodePtr &node) const
        {
            const std::size_t count = countOf(node);
            std::size_t best = count - 1;
            Item best_item = itemAt(node, best);
            for (std::size_t i = count - 1; i-- > count - (count + 1) / 2;) {
                Item item = itemAt(node, i);
                if (m_comp(best_item, item)) {
                    best = i;
                    best_item = item;
                }
            }
            return best;
        }

        // Pushes an item into a node's heap; returns its final position.
        std::size_t push(NodePtr &node, const Item &item)
        {
            std::byte *items = node.modify() + ITEMS_AT;
            const std::uint16_t count = static_cast<std::uint16_t>(countOf(node));
            put(items, count, item);
            const std::uint16_t new_count = count + 1;
            std::memcpy(node.modify() + COUNT_AT, &new_count, 2);
            return siftUp(items, count);
        }

        // Erases the item at a storage position of a node's heap.
        void eraseAt(NodePtr &node, std::size_t position)
        {
            std::byte *bytes = node.modify();
            std::byte *items = bytes + ITEMS_AT;
            const std::size_t count = countOf(node);
            if (count > 1) {
                const Item removed = get(items, position);
                const Item last = get(items, count - 1);
                put(items, position, last);
                if (m_comp(last, removed)) {
                    siftUp(items, position);
                } else {
                    siftDown(items, position, count - 1);
                }
            }
            const std::uint16_t new_count = static_cast<std::uint16_t>(count - 1);
            std::memcpy(bytes + COUNT_AT, &new_count, 2);
        }

    private:
        static constexpr std::size_t NONE = ~std::size_t(0);

        Memspace *m_memspace = nullptr;
        SGB_Layout m_layout;
        mutable NodePtr m_head;
        FlagSet<AccessOptions> m_access;
        mutable CompT m_comp;
        mutable EqualT m_equal;

        // Compares node handles by their first item, through the node order of the records.
        struct NodeKeyComp
        {
            const SGB_TreeBase *m_tree;
            bool operator()(const NodePtr &node, const Item &key) const
            {
                return typename NodeTraits::comp_t{&m_tree->m_comp}(record(node), key);
            }
            bool operator()(const Item &key, const NodePtr &node) const
            {
                return typename NodeTraits::comp_t{&m_tree->m_comp}(key, record(node));
            }
        };

        static const NodeRecord &record(const NodePtr &node)
        {
            return *reinterpret_cast<const NodeRecord *>(node.getData());
        }

        template <typename T> T readHead(std::size_t offset) const
        {
            T value;
            std::memcpy(&value, m_head.getData() + offset, sizeof(T));
            return value;
        }
        template <typename T> void writeHead(std::size_t offset, T value)
        {
            std::memcpy(m_head.modify() + offset, &value, sizeof(T));
        }
        std::uint64_t headWord(unsigned word) const { return readHead<std::uint64_t>(8 * word); }
        void addItemCount(std::int64_t delta)
        {
            writeHead<std::uint64_t>(ITEM_COUNT_AT, readHead<std::uint64_t>(ITEM_COUNT_AT) + delta);
        }

        bool isHeadNode(const NodePtr &node) const { return node.getAddress() == m_head.getAddress(); }
        bool isLeftmost(const NodePtr &node) const { return node.getAddress() == headWord(1); }

        ConstItemIterator at(NodePtr node, std::size_t position) const
        {
            const auto *item = reinterpret_cast<const Item *>(node.getData() + ITEMS_AT + position * ITEM_SIZE);
            return {item, std::move(node)};
        }

        static Item get(const std::byte *items, std::size_t position)
        {
            Item item;
            std::memcpy(&item, items + position * ITEM_SIZE, ITEM_SIZE);
            return item;
        }
        static void put(std::byte *items, std::size_t position, const Item &item)
        {
            std::memcpy(items + position * ITEM_SIZE, &item, ITEM_SIZE);
        }

        std::size_t siftUp(std::byte *items, std::size_t position) const
        {
            const Item item = get(items, position);
            while (position > 0) {
                const std::size_t parent = (position - 1) / 2;
                const Item parent_item = get(items, parent);
                if (!m_comp(item, parent_item)) {
                    break;
                }
                put(items, position, parent_item);
                position = parent;
            }
            put(items, position, item);
            return position;
        }

        // Within the first `count` positions; on a tie the left child wins.
        void siftDown(std::byte *items, std::size_t position, std::size_t count) const
        {
            const Item item = get(items, position);
            for (;;) {
                const std::size_t left = 2 * position + 1;
                if (left >= count) {
                    break;
                }
                std::size_t best = position;
                Item best_item = item;
                const Item left_item = get(items, left);
                if (m_comp(left_item, best_item)) {
                    best = left;
                    best_item = left_item;
                }
                if (left + 1 < count) {
                    const Item right_item = get(items, left + 1);
                    if (m_comp(right_item, best_item)) {
                        best = left + 1;
                        best_item = right_item;
                    }
                }
                if (best == position) {
                    break;
                }
                put(items, position, best_item);
                position = best;
            }
            put(items, position, item);
        }

        void initNodeRecord(std::byte *bytes, std::uint16_t node_size)
        {
            std::memset(bytes, 0, ITEMS_AT);
            std::memcpy(bytes + NODE_SIZE_AT, &node_size, 2);
        }

        // A node with a first item equal to the key, else the last node whose
        // first item is less, else the head.
        NodePtr lowerNode(const Item &key) const { return Nodes::find(m_head, key, NodeKeyComp{this}); }

        static std::uint32_t firstField(const Item &item)
        {
            std::uint32_t field = 0;
            std::memcpy(&field, &item, std::min<std::size_t>(sizeof(field), ITEM_SIZE));
            return field;
        }

        // The last node whose first item's first field is not greater than the key's.
        NodePtr lastNodeNotAbove(const Item &key) const
        {
            const std::uint32_t field = firstField(key);
            NodePtr result = m_head;
            NodePtr x = Nodes::parent(m_head);
            while (!x.isNull()) {
                if (firstField(firstItem(x)) <= field) {
                    result = x;
                    x = Nodes::right(x);
                } else {
                    x = Nodes::left(x);
                }
            }
            return result;
        }

        std::size_t findEqual(const NodePtr &node, const Item &key) const
        {
            const std::size_t count = countOf(node);
            for (std::size_t i = 0; i < count; ++i) {
                if (m_equal(itemAt(node, i), key)) {
                    return i;
                }
            }
            return NONE;
        }

        std::size_t smallestNotLess(const NodePtr &node, const Item &key) const
        {
            std::size_t best = NONE;
            Item best_item;
            const std::size_t count = countOf(node);
            for (std::size_t i = 0; i < count; ++i) {
                const Item item = itemAt(node, i);
                if (!m_comp(item, key) && (best == NONE || m_comp(item, best_item))) {
                    best = i;
                    best_item = item;
                }
            }
            return best;
        }

        // Among items with first field not above the key's (skipping one position), the greatest.
        std::size_t greatestNotAbove(const NodePtr &node, const Item &key, std::size_t skip) const
        {
            const std::uint32_t field = firstField(key);
            std::size_t best = NONE;
            Item best_item;
            const std::size_t count = countOf(node);
            for (std::size_t i = 0; i < count; ++i) {
                if (i == skip) {
                    continue;
                }
                const Item item = itemAt(node, i);
                if (firstField(item) <= field && (best == NONE || m_comp(best_item, item))) {
                    best = i;
                    best_item = item;
                }
            }
            return best;
        }

        std::size_t smallestAbove(const NodePtr &node, const Item &key) const
        {
            const std::uint32_t field = firstField(key);
            std::size_t best = NONE;
            Item best_item;
            const std::size_t count = countOf(node);
            for (std::size_t i = 0; i < count; ++i) {
                const Item item = itemAt(node, i);
                if (firstField(item) > field && (best == NONE || m_comp(item, best_item))) {
                    best = i;
                    best_item = item;
                }
            }
            return best;
        }

        void linkByKey(NodePtr &node, const Item &key)
        {
            typename Nodes::InsertPosition position;
            std::uint64_t depth = 0;
            Nodes::findInsertPosition(m_head, key, NodeKeyComp{this}, position, &depth);
            Nodes::template linkCounted<Counters>(m_head, node, position, depth);
        }

        // Splits a full node: its greatest item starts a new node linked right
        // after it, then items move over until the two are roughly even.
        NodePtr split(NodePtr &node)
        {
            const std::size_t greatest = greatestPosition(node);
            const Item m = itemAt(node, greatest);
            NodePtr other;
            initNodeRecord(other.initNode(*m_memspace, m_layout, m_access), getNodeSize());
            push(other, m);
            // Right after the node, not by key: with equal keys the key's place
            // could lie after a following node that starts with the same item.
            typename Nodes::InsertPosition position;
            std::uint64_t depth = 0;
            Nodes::successorPosition(node, position, &depth);
            Nodes::template linkCounted<Counters>(m_head, other, position, depth);
            eraseAt(node, greatest);
            evenOut(node, other);
            return other;
        }

        void evenOut(NodePtr &a, NodePtr &b)
        {
            if (countOf(a) == countOf(b)) {
                return;
            }
            NodePtr &fuller = countOf(a) > countOf(b) ? a : b;
            NodePtr &other = countOf(a) > countOf(b) ? b : a;
            for (int round = 0; round < 2 && countOf(fuller) > countOf(other); ++round) {
                const Item pivot = itemAt(fuller, (countOf(fuller) + countOf(other)) / 2);
                // Items not less than the pivot move over. When the pivot is the
                // node's smallest item (equal items), that would leave behind an
                // arbitrary last item, possibly greater than what moved: then only
                // items greater than the pivot move, and the equal ones stay.
                const bool strictly_greater = !m_comp(firstItem(fuller), pivot);
                auto moves = [&](const Item &item) {
                    return strictly_greater ? m_comp(pivot, item) : !m_comp(item, pivot);
                };
                // Erasing refills a position from the heap's end; an item that moves
                // never climbs above positions already passed (those stay).
                std::size_t position = 0;
                while (position < countOf(fuller)) {
                    const Item item = itemAt(fuller, position);
                    if (!moves(item)) {
                        ++position;
                        continue;
                    }
                    push(other, item);
                    eraseAt(fuller, position);
                }
                const double f = static_cast<double>(countOf(fuller));
                const double o = static_cast<double>(countOf(other));
                if (std::fabs(f - o) / (f + o) < 0.25) {
                    break;
                }
            }
        }

        void removeNode(NodePtr &node)
        {
            Nodes::template eraseNode<Counters>(m_head, node);
            const AddressType address = node.getAddress();
            node.detach();
            // The first node's bytes belong to the head's allocation.
            if (address != m_layout.firstNodeAddress()) {
                m_memspace->free(address);
            }
        }
    };

    template <typename ItemT, typename CompT = std::less<ItemT>, typename EqualT = std::equal_to<ItemT>>
    class v_sgtree : public SGB_TreeBase<sgb_types<ItemT, CompT, EqualT>>
    {
    public:
        using SGB_TreeBase<sgb_types<ItemT, CompT, EqualT>>::SGB_TreeBase;
    };

}
