// SGB_IntrusiveNode: the link layer shared by every ordered persistent tree:
// in-order walks, searches, linking and unlinking nodes, and scapegoat
// balancing (height limit, rebuild of a subtree or of the whole tree by the
// vine method), working only on the three link words at the start of a node.
//
// Layout shared by every node and head record (little-endian):
//   node  0 u64 parent (the head's address for the root)   head  0 u64 root (0 while empty)
//         8 u64 left child (0 = none)                            8 u64 leftmost (the head itself while empty)
//        16 u64 right child (0 = none)                          16 u64 rightmost (the head itself while empty)
//        24 ...  payload of the node kind                        24 ...  the container's counters
// Because the head's word 0 is the root and the root's word 0 is the head,
// each is the other's parent; the walks rely on it to turn at the top.
//
// Contract:
// - All operations are static; they take handles (copies of persistent handles
//   of one node kind) and return new ones. Nothing is cached between calls.
// - PtrT is a persistent handle: default-constructible as null, isNull(),
//   getAddress(), getMemspacePtr(), getData() and modify(); TraitsT reads and
//   writes its link words. Two handles name the same node when address and
//   memspace agree (a null handle equals any null handle).
// - Equal keys are allowed: a new node goes after all nodes with an equal key.
// - Nothing else is validated: a tree whose words break the invariants is walked
//   as it stands, except that no walk or search goes deeper than MAX_DEPTH
//   levels, far beyond what the balancing lets any tree reach: a link that leads
//   back up a damaged tree ends in IOException instead of a walk without end.
//   No locks; the owning container serialises all use of one tree.
// - Searches take a comparator with both forms comp(node, key) and
//   comp(key, node), each meaning "less than", over the node kind's key.
#pragma once

#include "core/memory/Address.hpp"
#include "core/utils/Exceptions.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vln
{

    namespace intrusive::detail
    {
        // Height limit of the scapegoat trees for alpha = 1/sqrt(2):
        // h(n) = floor(2 * log2 n) (0 for n = 0), computed in integers.
        struct h_alpha_sqrt2_t
        {
            // sqrt(2) * 2^63 in 64-bit fixed point (sqrt(2)/2 * 2^64).
            static constexpr std::uint64_t SQRT2_FIXED = 0xB504F333F9DE6484ull;

            static constexpr unsigned log2Floor(std::uint64_t n) noexcept
            {
                unsigned k = 0;
                for (unsigned shift : {32u, 16u, 8u, 4u, 2u, 1u}) {
                    if (n >> shift) {
                        n >>= shift;
                        k += shift;
                    }
                }
                return k;
            }

            // The smallest n with floor(2 * log2 n) = 2k + 1: floor(sqrt(2) * 2^k) + 1.
            static constexpr std::uint64_t threshold(unsigned k) noexcept { return (SQRT2_FIXED >> (63 - k)) + 1; }

            constexpr std::uint64_t operator()(std::uint64_t n) const noexcept
            {
                const unsigned k = log2Floor(n);
                return 2 * std::uint64_t(k) + (n >= threshold(k) ? 1 : 0);
            }
        };
    }

    // Link word access for handles of records that start with the three words.
    template <typename PtrT> struct SGB_LinkTraits
    {
        static const std::byte *bytes(const PtrT &node) { return reinterpret_cast<const std::byte *>(node.getData()); }

        static std::byte *writableBytes(PtrT &node)
        {
            if constexpr (std::is_pointer_v<decltype(node.modify())>) {
                return reinterpret_cast<std::byte *>(node.modify());
            } else {
                return reinterpret_cast<std::byte *>(&node.modify());
            }
        }

        static PtrT getLink(const PtrT &node, unsigned word) { return PtrT(node.getLink(word)); }

        static void setLink(PtrT &node, unsigned word, std::uint64_t address)
        {
            std::memcpy(writableBytes(node) + 8 * word, &address, sizeof(address));
        }
    };

    // Where a head keeps its node count and its largest node count since the
    // last whole-tree rebuild (the scapegoat bookkeeping).
    template <typename CountT, std::size_t COUNT_OFFSET, std::size_t LARGEST_OFFSET> struct SGB_HeadCounters
    {
        using count_type = CountT;
        static constexpr std::size_t count_offset = COUNT_OFFSET;
        static constexpr std::size_t largest_offset = LARGEST_OFFSET;
    };

    // The common form: u32 node count at 24, u32 largest node count at 28.
    using SGB_HeadCounters32 = SGB_HeadCounters<std::uint32_t, 24, 28>;

    template <typename PtrT, typename TraitsT = SGB_LinkTraits<PtrT>,
              typename HeightT = intrusive::detail::h_alpha_sqrt2_t>
    class SGB_IntrusiveNode
    {
    public:
        static constexpr unsigned PARENT = 0;
        static constexpr unsigned LEFT = 1;
        static constexpr unsigned RIGHT = 2;

        struct InsertPosition
        {
            PtrT m_parent;
            bool m_link_left = true;
        };

        // The deepest a walk goes: a balanced tree of 2^64 nodes is 129 levels deep.
        static constexpr std::uint64_t MAX_DEPTH = 256;
        // No bound on the nodes of a subtree beyond what a walk can count.
        static constexpr std::uint64_t NO_LIMIT = std::uint64_t(1) << 62;

        // Counts one more level of a walk that started at the node at `start`.
        static void step(std::uint64_t &levels, std::uint64_t start)
        {
            if (++levels > MAX_DEPTH) {
                THROWF(IOException) << "Damaged tree: a walk from node " << start << " runs past " << MAX_DEPTH
                                    << " levels";
            }
        }

        static bool same(const PtrT &a, const PtrT &b)
        {
            if (a.getAddress() != b.getAddress()) {
                return false;
            }
            return a.isNull() || a.getMemspacePtr() == b.getMemspacePtr();
        }

        static PtrT getLink(const PtrT &node, unsigned word)
        {
            if (node.isNull()) {
                return PtrT();
            }
            return TraitsT::getLink(node, word);
        }
        static PtrT parent(const PtrT &node) { return getLink(node, PARENT); }
        static PtrT left(const PtrT &node) { return getLink(node, LEFT); }
        static PtrT right(const PtrT &node) { return getLink(node, RIGHT); }

        static void setLink(PtrT &node, unsigned word, const PtrT &target)
        {
            TraitsT::setLink(node, word, target.getAddress());
        }
        static void setLink(PtrT &node, unsigned word, std::uint64_t address) { TraitsT::setLink(node, word, address); }

        // --- walks ---

        static PtrT leftmost(PtrT node)
        {
            const std::uint64_t start = node.getAddress();
            std::uint64_t levels = 0;
            for (;;) {
                step(levels, start);
                PtrT next = left(node);
                if (next.isNull()) {
                    return node;
                }
                node = std::move(next);
            }
        }

        static PtrT rightmost(PtrT node)
        {
            const std::uint64_t start = node.getAddress();
            std::uint64_t levels = 0;
            for (;;) {
                step(levels, start);
                PtrT next = right(node);
                if (next.isNull()) {
                    return node;
                }
                node = std::move(next);
            }
        }

        // The in-order successor; the head after the last node.
        static PtrT next(const PtrT &node)
        {
            PtrT r = right(node);
            if (!r.isNull()) {
                return leftmost(std::move(r));
            }
            PtrT p = node;
            PtrT x = parent(p);
            std::uint64_t levels = 0;
            while (same(p, right(x))) {
                step(levels, node.getAddress());
                PtrT up = parent(x);
                p = std::move(x);
                x = std::move(up);
            }
            // From the last node the climb passes the head (whose right word is the
            // last node) and turns at the root: p is then the head.
            if (!same(right(p), x)) {
                return x;
            }
            return p;
        }

        // The in-order predecessor; for the head, the last node (the head itself
        // when the tree is empty). Not for the first node.
        static PtrT prev(const PtrT &node)
        {
            if (isHead(node)) {
                PtrT root = parent(node);
                if (root.isNull()) {
                    return node;
                }
                return rightmost(std::move(root));
            }
            PtrT l = left(node);
            if (!l.isNull()) {
                return rightmost(std::move(l));
            }
            PtrT p = node;
            PtrT x = parent(p);
            std::uint64_t levels = 0;
            while (same(p, left(x))) {
                step(levels, node.getAddress());
                PtrT up = parent(x);
                p = std::move(x);
                x = std::move(up);
            }
            return x;
        }

        // Only the head and the root are each other's parent; the head is told
        // from the root by its left word, which names the leftmost node.
        static bool isHead(const PtrT &p)
        {
            PtrT q = parent(p);
            if (q.isNull() || same(q, p)) {
                return true;
            }
            if (!same(parent(q), p)) {
                return false;
            }
            PtrT l = left(p);
            if (l.isNull()) {
                return false;
            }
            return !same(parent(l), p) || same(l, q);
        }

        static bool isLeftChild(const PtrT &p) { return same(left(parent(p)), p); }
        static bool isRightChild(const PtrT &p) { return same(right(parent(p)), p); }

        // Nodes of the subtree at s; a subtree of more than `limit` nodes, or one
        // whose links do not lead back to s, is damaged.
        static std::uint64_t subtreeSize(const PtrT &s, std::uint64_t limit = NO_LIMIT)
        {
            if (s.isNull()) {
                return 0;
            }
            PtrT n = leftmost(s);
            std::uint64_t count = 0;
            for (;;) {
                if (++count > limit || n.isNull()) {
                    THROWF(IOException) << "Damaged tree: the subtree at node " << s.getAddress()
                                        << " does not hold together";
                }
                PtrT r = right(n);
                if (!r.isNull()) {
                    n = leftmost(std::move(r));
                    continue;
                }
                // Climb past every ancestor whose right subtree is done.
                for (;;) {
                    if (same(n, s)) {
                        return count;
                    }
                    PtrT m = n;
                    n = parent(n);
                    if (same(left(n), m)) {
                        break;
                    }
                }
            }
        }

        // --- searches ---

        // A node with a key equal to `key`, else the last node with a smaller key,
        // else the head. Among equal nodes it is not necessarily the first one.
        template <typename KeyT, typename CompT> static PtrT find(const PtrT &head, const KeyT &key, const CompT &comp)
        {
            PtrT result = head;
            PtrT x = parent(head);
            std::uint64_t levels = 0;
            while (!x.isNull()) {
                step(levels, head.getAddress());
                if (comp(x, key)) {
                    PtrT next = right(x);
                    result = std::move(x);
                    x = std::move(next);
                } else if (comp(key, x)) {
                    x = left(x);
                } else {
                    PtrT lc = left(x);
                    if (lc.isNull() || comp(lc, key) || comp(key, lc)) {
                        return x;
                    }
                    x = std::move(lc);
                }
            }
            return result;
        }

        // The first node whose key is not less than `key`, else the head.
        template <typename KeyT, typename CompT>
        static PtrT lowerBound(const PtrT &head, const KeyT &key, const CompT &comp)
        {
            // Handles move down the walk instead of being copied: a copy of a
            // mapped handle shares its mapping (a reference count and a spin bit).
            PtrT result = head;
            PtrT x = parent(head);
            std::uint64_t levels = 0;
            while (!x.isNull()) {
                step(levels, head.getAddress());
                if (!comp(x, key)) {
                    PtrT next = left(x);
                    result = std::move(x);
                    x = std::move(next);
                } else {
                    x = right(x);
                }
            }
            return result;
        }

        // The leaf place for a new node with `key`, after all equal keys; `depth`
        // receives the number of nodes visited (0 in an empty tree).
        template <typename KeyT, typename CompT>
        static void findInsertPosition(const PtrT &head, const KeyT &key, const CompT &comp, InsertPosition &position,
                                       std::uint64_t *depth = nullptr)
        {
            PtrT y = head;
            PtrT x = parent(head);
            std::uint64_t d = 0;
            while (!x.isNull()) {
                step(d, head.getAddress());
                PtrT next = comp(key, x) ? left(x) : right(x);
                y = std::move(x);
                x = std::move(next);
            }
            position.m_link_left = same(y, head) || comp(key, y);
            position.m_parent = std::move(y);
            if (depth) {
                *depth = d;
            }
        }

        // The leaf place right after `node` in order, whatever the keys; `depth`
        // as for findInsertPosition.
        static void successorPosition(const PtrT &node, InsertPosition &position, std::uint64_t *depth = nullptr)
        {
            PtrT r = right(node);
            if (r.isNull()) {
                position.m_parent = node;
                position.m_link_left = false;
            } else {
                position.m_parent = leftmost(std::move(r));
                position.m_link_left = true;
            }
            if (depth) {
                *depth = depthOf(position.m_parent);
            }
        }

        // Nodes from the root down to `node`, both included.
        static std::uint64_t depthOf(const PtrT &node)
        {
            std::uint64_t d = 0;
            PtrT x = node;
            while (!isHead(x)) {
                step(d, node.getAddress());
                x = parent(x);
            }
            return d;
        }

        // --- changes ---

        static void link(PtrT &head, PtrT &node, const InsertPosition &position)
        {
            PtrT p = position.m_parent;
            if (same(p, head)) {
                setLink(head, PARENT, node);
                setLink(head, LEFT, node);
                setLink(head, RIGHT, node);
            } else if (position.m_link_left) {
                setLink(p, LEFT, node);
                if (same(p, left(head))) {
                    setLink(head, LEFT, node);
                }
            } else {
                setLink(p, RIGHT, node);
                if (same(p, right(head))) {
                    setLink(head, RIGHT, node);
                }
            }
            setLink(node, PARENT, p);
            setLink(node, RIGHT, 0);
            setLink(node, LEFT, 0);
        }

        static void replaceChild(const PtrT &z, const PtrT &n, PtrT &head)
        {
            if (same(parent(head), z)) {
                setLink(head, PARENT, n);
                return;
            }
            PtrT zp = parent(z);
            setLink(zp, same(left(zp), z) ? LEFT : RIGHT, n);
        }

        // Removes z keeping the order; z's own words are left as they were.
        static void unlink(PtrT &head, const PtrT &z)
        {
            PtrT y = z;
            PtrT zl = left(z);
            PtrT zr = right(z);
            PtrT x;
            if (zl.isNull()) {
                x = zr;
            } else if (zr.isNull()) {
                x = zl;
            } else {
                y = leftmost(zr);
                x = right(y);
            }
            if (!same(y, z)) {
                // Two children: the successor y takes z's place.
                setLink(zl, PARENT, y);
                setLink(y, LEFT, zl);
                if (!same(y, zr)) {
                    PtrT xp = parent(y);
                    if (!x.isNull()) {
                        setLink(x, PARENT, xp);
                    }
                    setLink(xp, LEFT, x);
                    setLink(y, RIGHT, zr);
                    setLink(zr, PARENT, y);
                }
                replaceChild(z, y, head);
                setLink(y, PARENT, parent(z));
            } else {
                PtrT xp = parent(z);
                if (!x.isNull()) {
                    setLink(x, PARENT, xp);
                }
                replaceChild(z, x, head);
                if (same(left(head), z)) {
                    setLink(head, LEFT, zr.isNull() ? xp : leftmost(x));
                }
                if (same(right(head), z)) {
                    setLink(head, RIGHT, zl.isNull() ? xp : rightmost(x));
                }
            }
        }

        // --- scapegoat balancing ---

        // After linking x at `depth` into a tree that held `count` nodes before
        // (no subtree beside the new node holds more).
        static void rebalanceAfterInsert(const PtrT &x, std::uint64_t depth, std::uint64_t count)
        {
            const HeightT h;
            if (count == 1 || depth <= h(count)) {
                return;
            }
            PtrT s = x;
            std::uint64_t size = 1;
            for (std::uint64_t i = 1; i <= depth; ++i) {
                if (i >= 2 && i > h(size)) {
                    rebuildSubtree(s, size);
                    return;
                }
                PtrT p = parent(s);
                PtrT sibling = same(left(p), s) ? right(p) : left(p);
                size += 1 + subtreeSize(sibling, count);
                s = std::move(p);
            }
        }

        // Turns the subtree at r, of at most `limit` nodes, into a chain of right
        // children in key order and returns its top; count receives the number of
        // nodes. Links that make it run longer than such a subtree can are damage.
        static PtrT treeToVine(const PtrT &r, std::uint64_t &count, std::uint64_t limit = NO_LIMIT)
        {
            std::uint64_t steps = 0;
            count = 0;
            if (r.isNull()) {
                return PtrT();
            }
            PtrT sp = parent(r);
            PtrT sp_right = right(sp);
            const bool head_case = isHead(sp);
            const bool right_case = same(sp_right, r);
            PtrT x = r;
            PtrT new_root = r;
            bool moved_right = false;
            std::uint64_t n = 0;
            while (!x.isNull()) {
                if (++steps > 2 * limit + 2) {
                    THROWF(IOException) << "Damaged tree: the subtree at node " << r.getAddress()
                                        << " does not hold together";
                }
                PtrT s = left(x);
                if (!s.isNull()) {
                    // Rotate right around x. The vine hangs to the right of sp while
                    // it is built; sp's own words are put back below.
                    PtrT sr = right(s);
                    PtrT xp = parent(x);
                    setLink(s, PARENT, xp);
                    setLink(xp, RIGHT, s);
                    setLink(x, PARENT, s);
                    setLink(s, RIGHT, x);
                    setLink(x, LEFT, sr);
                    if (!sr.isNull()) {
                        setLink(sr, PARENT, x);
                    }
                    if (!moved_right) {
                        new_root = s;
                    }
                    x = std::move(s);
                } else {
                    moved_right = true;
                    x = right(x);
                    ++n;
                }
            }
            restoreSuperRoot(sp, sp_right, head_case, right_case, new_root);
            count = n;
            return new_root;
        }

        // m left rotations down the right spine from r; returns the new top.
        static PtrT compressVine(const PtrT &r, std::uint64_t m)
        {
            if (r.isNull()) {
                return PtrT();
            }
            PtrT sp = parent(r);
            PtrT sp_right = right(sp);
            const bool head_case = isHead(sp);
            const bool right_case = same(sp_right, r);
            setLink(sp, RIGHT, r);
            PtrT even_parent = sp;
            PtrT new_root = r;
            for (std::uint64_t i = 0; i < m; ++i) {
                PtrT even = right(even_parent);
                PtrT odd = right(even);
                if (same(new_root, r)) {
                    new_root = odd;
                }
                PtrT er = left(odd);
                setLink(even, RIGHT, er);
                if (!er.isNull()) {
                    setLink(er, PARENT, even);
                }
                setLink(even_parent, RIGHT, odd);
                setLink(odd, PARENT, even_parent);
                setLink(odd, LEFT, even);
                setLink(even, PARENT, odd);
                even_parent = std::move(odd);
            }
            restoreSuperRoot(sp, sp_right, head_case, right_case, new_root);
            return new_root;
        }

        // A complete tree of the n-node vine at r, its last level filled from the left.
        static PtrT vineToTree(const PtrT &r, std::uint64_t n)
        {
            const std::uint64_t k = std::bit_width(n + 1) - 1;
            const std::uint64_t leaves = n + 1 - (std::uint64_t(1) << k);
            PtrT top = compressVine(r, leaves);
            std::uint64_t rest = n - leaves;
            while (rest > 1) {
                rest /= 2;
                top = compressVine(top, rest);
            }
            return top;
        }

        // Rebuilds the subtree at r, which holds `size` nodes.
        static PtrT rebuildSubtree(const PtrT &r, std::uint64_t size = NO_LIMIT)
        {
            std::uint64_t n = 0;
            PtrT vine = treeToVine(r, n, size);
            return vineToTree(vine, n);
        }

        // Rebuilds the tree of `count` nodes.
        static void rebuildTree(PtrT &head, std::uint64_t count = NO_LIMIT)
        {
            std::uint64_t n = 0;
            treeToVine(parent(head), n, count);
            // The vine step moved the root: read it again.
            vineToTree(parent(head), n);
        }

        // --- counting rules ---

        template <typename CountersT> static std::uint64_t nodeCount(const PtrT &head)
        {
            return readCounter<CountersT>(head, CountersT::count_offset);
        }
        template <typename CountersT> static std::uint64_t largestNodeCount(const PtrT &head)
        {
            return readCounter<CountersT>(head, CountersT::largest_offset);
        }

        // Links a new node, counts it, rebalances and raises the largest count.
        template <typename CountersT>
        static void linkCounted(PtrT &head, PtrT &node, const InsertPosition &position, std::uint64_t depth)
        {
            link(head, node, position);
            const std::uint64_t count = nodeCount<CountersT>(head);
            writeCounter<CountersT>(head, CountersT::count_offset, count + 1);
            // The check takes the count from before this node.
            rebalanceAfterInsert(node, depth, count);
            if (largestNodeCount<CountersT>(head) < count + 1) {
                writeCounter<CountersT>(head, CountersT::largest_offset, count + 1);
            }
        }

        // Finds the place for `key`, creates the node with make() and links it counted.
        template <typename CountersT, typename KeyT, typename CompT, typename MakeT>
        static PtrT insertNode(PtrT &head, const KeyT &key, const CompT &comp, MakeT &&make)
        {
            InsertPosition position;
            std::uint64_t depth = 0;
            findInsertPosition(head, key, comp, position, &depth);
            PtrT node = make();
            linkCounted<CountersT>(head, node, position, depth);
            return node;
        }

        // Unlinks a node under the erase rule: when the node count falls below the
        // height limit of the largest count, the whole tree is rebuilt and the
        // largest count starts again from the node count. The node is not freed.
        template <typename CountersT> static void eraseNode(PtrT &head, const PtrT &node)
        {
            const HeightT h;
            const std::uint64_t largest = largestNodeCount<CountersT>(head);
            const std::uint64_t count = nodeCount<CountersT>(head) - 1;
            writeCounter<CountersT>(head, CountersT::count_offset, count);
            unlink(head, node);
            if (count != 0 && count < h(largest)) {
                rebuildTree(head, count);
                writeCounter<CountersT>(head, CountersT::largest_offset, count);
            }
        }

    private:
        static void restoreSuperRoot(PtrT &sp, const PtrT &sp_right, bool head_case, bool right_case,
                                     const PtrT &new_root)
        {
            if (head_case) {
                setLink(sp, RIGHT, sp_right);
                setLink(sp, PARENT, new_root);
            } else if (right_case) {
                setLink(sp, RIGHT, new_root);
            } else {
                setLink(sp, RIGHT, sp_right);
                setLink(sp, LEFT, new_root);
            }
        }

        template <typename CountersT> static std::uint64_t readCounter(const PtrT &head, std::size_t offset)
        {
            typename CountersT::count_type value;
            std::memcpy(&value, TraitsT::bytes(head) + offset, sizeof(value));
            return value;
        }

        template <typename CountersT> static void writeCounter(PtrT &head, std::size_t offset, std::uint64_t value)
        {
            const auto stored = static_cast<typename CountersT::count_type>(value);
            std::memcpy(TraitsT::writableBytes(head) + offset, &stored, sizeof(stored));
        }
    };

}
