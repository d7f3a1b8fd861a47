// v_bindex_joinable_const_iterator: walks a whole v_bindex in either direction
// and joins it by key, block by block. It keeps the current node, that node's
// block, a joinable_const_iterator over the block (never bounded: the limit is
// held here) and a path of nodes from the root, with which a join that leaves
// the current block climbs and descends only the part of the node tree between
// where it stands and where it goes (a finger search).
//
// The path holds the nodes of the last tree search at which that search turned
// one way (ascending: went left, keys not less than the key; descending: went
// right, keys not greater). It is reused only by a search in the same
// direction whose key has not moved back; any other search starts at the root.
//
// Contract:
// - The index is reached through its head handle; the iterator owns nothing
//   stored and is valid while the index does not change. A copy is independent
//   and stands on the same item.
// - The limit is exclusive in the iteration direction (direction 0 admits
//   nothing). An iterator at its end is exhausted: stepping keeps it there,
//   join returns false, joinBound stays and peek finds nothing.
// - joinBound on a limited iterator throws InternalException "joinBound cannot
//   be used with limited iterator, first call joinBound, set limits next".
#pragma once

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"

#include <list>
#include <optional>
#include <type_traits>

namespace vln
{

    template <typename Item, typename AddrT, typename Compare> class v_bindex_joinable_const_iterator
    {
    public:
        using Index = v_bindex<Item, AddrT, Compare>;
        using NodePtr = typename Index::NodePtr;
        using Nodes = typename Index::Nodes;
        using Block = typename Index::Block;
        using BlockIterator = joinable_const_iterator<Item, Compare>;

        v_bindex_joinable_const_iterator() = default;

        // Ascending: at the first item; descending: at the last; an empty index
        // gives an iterator at its end.
        v_bindex_joinable_const_iterator(const Index &index, int direction)
            : m_head(index.getHead()), m_access(index.getAccessOptions()), m_direction(direction),
              m_limit_direction(direction)
        {
            if (index.empty()) {
                return;
            }
            if (direction > 0) {
                openNode(index.leftmostNode(), false);
            } else {
                openNode(index.rightmostNode(), true);
            }
        }

        int getDirection() const { return m_direction; }
        bool isEnd() const { return m_block.isNull() || m_it.isEnd(); }
        const Item *deref() const { return m_it.current(); }
        const Item &operator*() const { return *m_it.current(); }
        const NodePtr &getNode() const { return m_node; }
        void stop() { m_it.stop(); }

        void increment()
        {
            if (isEnd()) {
                return;
            }
            m_it.increment();
            if (m_it.isEnd()) {
                NodePtr next = Nodes::next(m_node);
                if (isHead(next)) {
                    return;
                }
                openNode(std::move(next), false);
            }
            applyLimit();
        }

        void decrement()
        {
            if (isEnd()) {
                return;
            }
            if (m_it.current() == m_it.begin()) {
                if (isLeftmost(m_node)) {
                    stop();
                    return;
                }
                openNode(Nodes::prev(m_node), true);
            } else {
                m_it.decrement();
            }
            applyLimit();
        }

        // Ascending (direction >= 1): to the first item not less than key from the
        // current one on; descending: to the last item not greater than key up to
        // the current one. False, and at the end, when there is none or it is not
        // inside the limit (a key outside the limit ends the iterator at once).
        template <typename KeyT> bool join(const KeyT &key, int direction)
        {
            if (m_limited && !keyInLimit(key)) {
                stop();
                return false;
            }
            if (isEnd()) {
                return false;
            }
            const bool ascending = direction >= 1;
            if (m_it.join(key, direction)) {
                return applyLimit();
            }
            // Nothing in the current block: the tree says which block to search next.
            const std::uint64_t searched = m_node.getAddress();
            preparePath(m_path, m_path_state, key, ascending);
            if (!ascending) {
                // The last entry has the greatest key not greater than key, so its
                // block holds the item (its first item at least).
                if (m_path.empty() || m_path.back().getAddress() == searched) {
                    stop();
                    return false;
                }
                openNode(m_path.back(), true);
                return m_it.join(key, direction) ? applyLimit() : false;
            }
            if (m_path.empty()) {
                // Every key is less than key: only the last block may hold it.
                NodePtr last(m_head.getMemspace(), m_head->m_right, m_access);
                if (last.getAddress() == searched) {
                    stop();
                    return false;
                }
                openNode(std::move(last), false);
                return m_it.join(key, direction) ? applyLimit() : false;
            }
            // The last entry has the smallest key not less than key; when key is
            // below it, items not less than key may still end the preceding block.
            const NodePtr &upper = m_path.back();
            if (Compare()(key, upper->m_key) && !isLeftmost(upper)) {
                NodePtr before = Nodes::prev(upper);
                if (before.getAddress() != searched) {
                    openNode(std::move(before), false);
                    if (m_it.join(key, direction)) {
                        return applyLimit();
                    }
                }
            }
            openNode(m_path.back(), false);
            return m_it.join(key, direction) ? applyLimit() : false;
        }

        // Moves back to the first item not less than key among the items up to the
        // current one, across blocks; when there is none the iterator ends.
        template <typename KeyT> void joinBound(const KeyT &key)
        {
            if (m_limited) {
                THROWF(InternalException)
                    << "joinBound cannot be used with limited iterator, first call joinBound, set limits next";
            }
            if (isEnd()) {
                return;
            }
            const Compare comp;
            if (comp(*m_it.current(), key)) {
                // The current item and all before it are less than key.
                stop();
                return;
            }
            if (comp(key, m_node->m_key) && !isLeftmost(m_node)) {
                preparePath(m_path, m_path_state, key, false);
                NodePtr target = m_path.empty() ? NodePtr(m_head.getMemspace(), m_head->m_left, m_access)
                                                : m_path.back();
                // target's key is below the current node's: it comes earlier.
                openNode(std::move(target), true);
                m_it.joinBound(key);
                if (m_it.isEnd()) {
                    // Its items are all less than key: the answer opens the next block,
                    // which is not past where the iterator stood.
                    openNode(Nodes::next(m_node), false);
                    return;
                }
            } else {
                m_it.joinBound(key);
            }
            // Equal items may end the blocks before.
            while (m_it.current() == m_it.begin() && !isLeftmost(m_node)) {
                NodePtr before = Nodes::prev(m_node);
                const Block block = openBlock(before);
                if (comp(*(block.end() - 1), key)) {
                    break;
                }
                openNode(std::move(before), true);
                m_it.joinBound(key);
            }
        }

        // The greatest item not greater than key among the items up to the current
        // one, inside the limit; the iterator, its path and its block stay.
        template <typename KeyT> std::optional<Item> peek(const KeyT &key) const
        {
            if ((m_limited && !keyInLimit(key)) || isEnd()) {
                return std::nullopt;
            }
            std::optional<Item> found = m_it.peek(key);
            if (!found) {
                std::list<NodePtr> path = m_path;
                PathState state = m_path_state;
                preparePath(path, state, key, false);
                if (path.empty()) {
                    return std::nullopt;
                }
                const Block block = openBlock(path.back());
                BlockIterator it(block.begin(), block.end(), -1);
                found = it.peek(key);
            }
            if (found && !inLimit(*found)) {
                return std::nullopt;
            }
            return found;
        }

        // Sets the limit: false at the end, and false (ending the iterator) when
        // the current item is not inside it.
        bool limitBy(const Item &limit)
        {
            m_limit = limit;
            m_limited = true;
            if (isEnd()) {
                return false;
            }
            return applyLimit();
        }

        bool isLimited() const { return m_limited; }
        const Item *getLimit() const { return m_limited ? &m_limit : nullptr; }

        // Whether the neighbour in the iteration direction, in this block or the
        // next one that way, is equal to the current item.
        bool nextKeyEquals() const
        {
            if (isEnd()) {
                return false;
            }
            const Compare comp;
            const Item &current = *m_it.current();
            const Item *neighbour = nullptr;
            Block block;
            if (m_direction > 0) {
                if (m_it.current() + 1 != m_it.end()) {
                    neighbour = m_it.current() + 1;
                } else {
                    NodePtr next = Nodes::next(m_node);
                    if (isHead(next)) {
                        return false;
                    }
                    block = openBlock(next);
                    neighbour = block.begin();
                }
            } else {
                if (m_it.current() != m_it.begin()) {
                    neighbour = m_it.current() - 1;
                } else {
                    if (isLeftmost(m_node)) {
                        return false;
                    }
                    block = openBlock(Nodes::prev(m_node));
                    neighbour = block.end() - 1;
                }
            }
            return !comp(*neighbour, current) && !comp(current, *neighbour);
        }

    private:
        struct PathState
        {
            // +1 built ascending, -1 descending, 0 not reusable.
            int m_direction = 0;
            Item m_key{};
        };

        NodePtr m_head;
        FlagSet<AccessOptions> m_access;
        int m_direction = 1;
        std::list<NodePtr> m_path;
        PathState m_path_state;
        NodePtr m_node;
        Block m_block;
        BlockIterator m_it;
        int m_limit_direction = 1;
        bool m_limited = false;
        Item m_limit{};

        bool isHead(const NodePtr &node) const { return node.getAddress() == m_head.getAddress(); }
        bool isLeftmost(const NodePtr &node) const { return node.getAddress() == m_head->m_left; }

        // A block is at most one page (the index's invariant).
        Block openBlock(const NodePtr &node) const
        {
            Memspace &memspace = m_head.getMemspace();
            return Block::openSized(mptr(memspace, node->m_block, m_access), memspace.getPageSize());
        }

        void openNode(NodePtr node, bool at_last)
        {
            m_block = openBlock(node);
            m_node = std::move(node);
            m_it = BlockIterator(m_block.begin(), m_block.end(), m_direction);
            m_it.setCurrent(at_last ? m_block.end() - 1 : m_block.begin());
        }

        bool inLimit(const Item &item) const
        {
            if (!m_limited) {
                return true;
            }
            if (m_limit_direction > 0) {
                return Compare()(item, m_limit);
            }
            if (m_limit_direction < 0) {
                return Compare()(m_limit, item);
            }
            return false;
        }

        template <typename KeyT> bool keyInLimit(const KeyT &key) const
        {
            if (m_limit_direction > 0) {
                return Compare()(key, m_limit);
            }
            if (m_limit_direction < 0) {
                return Compare()(m_limit, key);
            }
            return false;
        }

        // Ends the iterator when its item is outside the limit; whether it stands.
        bool applyLimit()
        {
            if (!isEnd() && !inLimit(*m_it.current())) {
                stop();
            }
            return !isEnd();
        }

        // Brings path to the search for key: ascending, its last entry is the node
        // with the smallest key not less than key (empty: none); descending, the
        // node with the greatest key not greater than key (empty: none).
        template <typename KeyT>
        void preparePath(std::list<NodePtr> &path, PathState &state, const KeyT &key, bool ascending) const
        {
            const Compare comp;
            const int direction = ascending ? 1 : -1;
            bool reusable = state.m_direction == direction;
            if constexpr (std::is_same_v<KeyT, Item>) {
                reusable = reusable && (ascending ? !comp(key, state.m_key) : !comp(state.m_key, key));
                state.m_key = key;
                state.m_direction = direction;
            } else {
                // A key of another type cannot be told against the stored one later.
                state.m_direction = 0;
            }
            if (!reusable) {
                path.clear();
            }
            NodePtr x;
            if (ascending) {
                while (!path.empty() && comp(path.back()->m_key, key)) {
                    path.pop_back();
                }
                if (path.empty()) {
                    x = Nodes::parent(m_head);
                } else if (comp(key, path.back()->m_key)) {
                    x = Nodes::left(path.back());
                }
                while (!x.isNull()) {
                    if (comp(x->m_key, key)) {
                        x = Nodes::right(x);
                    } else {
                        const bool equal = !comp(key, x->m_key);
                        path.push_back(x);
                        if (equal) {
                            break;
                        }
                        x = Nodes::left(path.back());
                    }
                }
            } else {
                while (!path.empty() && comp(key, path.back()->m_key)) {
                    path.pop_back();
                }
                if (path.empty()) {
                    x = Nodes::parent(m_head);
                } else if (comp(path.back()->m_key, key)) {
                    x = Nodes::right(path.back());
                }
                while (!x.isNull()) {
                    if (comp(key, x->m_key)) {
                        x = Nodes::left(x);
                    } else {
                        const bool equal = !comp(x->m_key, key);
                        path.push_back(x);
                        if (equal) {
                            break;
                        }
                        x = Nodes::right(path.back());
                    }
                }
            }
        }
    };

}
