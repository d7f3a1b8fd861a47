// v_map<ValueT>: a persistent ordered map from a string key to an 8-byte value,
// a scapegoat tree of the node layer (SGB_IntrusiveNode). The class and enum
// factories keep their name maps in it; the string pool keeps its string map.
//
// Records (little-endian, packed):
//   head, 33 bytes                      node, 24 + |key record| + 8 bytes
//    0 u64 root (0 while empty)          0 u64 parent (the head for the root)
//    8 u64 leftmost (head while empty)   8 u64 left
//   16 u64 rightmost (head while empty) 16 u64 right
//   24 u32 node count                   24 o_base_string key
//   28 u32 largest node count since     then 8 bytes the value
//          the last whole-tree rebuild
//   32 u8  0
// Order: o_base_string::less. Keys given as text end at their first zero byte.
//
// Contract:
// - A multimap in structure: insert never looks for an equal key and places the
//   new node after the equal ones; find returns the first of them. Callers look
//   a key up before inserting it. Entries are never erased through the map (the
//   string pool erases its own nodes with the node layer's erase rule).
// - A lookup compares the key in place in each mapped node, one node per level.
// - The object is the head's handle only; commit and detach drop its mapping.
//   No locks: the owner serialises all use.
#pragma once

#include "core/collections/SGB_Tree/SGB_IntrusiveNode.hpp"
#include "core/collections/strings/o_base_string.hpp"
#include "core/memory/Memspace.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace vln
{

#pragma pack(push, 1)
    struct o_map_head
    {
        std::uint64_t m_root = 0;
        std::uint64_t m_leftmost = 0;
        std::uint64_t m_rightmost = 0;
        std::uint32_t m_count = 0;
        std::uint32_t m_largest = 0;
        std::uint8_t m_zero = 0;
    };

    // What every map record starts with; the rest follows from its allocation size.
    struct o_map_node
    {
        std::uint64_t m_links[3];
        static constexpr bool variable_size = true;
    };
#pragma pack(pop)
    static_assert(sizeof(o_map_head) == 33);

    template <typename ValueT> class v_map
    {
        static_assert(std::is_trivially_copyable_v<ValueT> && sizeof(ValueT) == 8);

    public:
        using NodePtr = v_object<o_map_node>;
        using Nodes = SGB_IntrusiveNode<NodePtr>;
        using Counters = SGB_HeadCounters32;
        static constexpr std::size_t KEY_AT = 24;

        struct KeyComp
        {
            bool operator()(const NodePtr &node, std::string_view key) const
            {
                return o_base_string::less(keyOf(node), key);
            }
            bool operator()(std::string_view key, const NodePtr &node) const
            {
                return o_base_string::less(key, keyOf(node));
            }
        };

        v_map() = default;
        // Opens the map whose head is at ptr's address; nothing is read.
        explicit v_map(const mptr &ptr) : m_head(ptr) {}
        // A new, empty map in `memspace`.
        v_map(new_instance_t, Memspace &memspace, FlagSet<AccessOptions> access = {})
        {
            auto *bytes = static_cast<std::byte *>(m_head.initNew(memspace, sizeof(o_map_head), access));
            o_map_head head;
            head.m_leftmost = head.m_rightmost = m_head.getAddress();
            std::memcpy(bytes, &head, sizeof(head));
        }

        AddressType getAddress() const { return m_head.getAddress(); }
        Memspace &getMemspace() const { return m_head.getMemspace(); }
        const NodePtr &getHead() const { return m_head; }
        NodePtr &getHead() { return m_head; }
        std::uint32_t size() const { return headField<std::uint32_t>(24); }
        std::uint32_t largestSize() const { return headField<std::uint32_t>(28); }

        // The first node whose key equals `key`, else the head.
        NodePtr find(const char *key) const { return findView(std::string_view(key)); }
        NodePtr findView(std::string_view key) const
        {
            NodePtr y = Nodes::lowerBound(m_head, key, KeyComp{});
            if (!isEnd(y) && !o_base_string::less(key, keyOf(y))) {
                return y;
            }
            return m_head;
        }

        bool findValue(const char *key, ValueT &value) const
        {
            const NodePtr node = find(key);
            if (isEnd(node)) {
                return false;
            }
            value = valueOf(node);
            return true;
        }

        NodePtr insert(const char *key, const ValueT &value, FlagSet<AccessOptions> access = {})
        {
            return insertView(std::string_view(key), value, access);
        }
        NodePtr insertView(std::string_view key, const ValueT &value, FlagSet<AccessOptions> access = {})
        {
            const std::size_t key_size = o_base_string::measure(key);
            return Nodes::template insertNode<Counters>(m_head, key, KeyComp{}, [&] {
                NodePtr node;
                auto *bytes = static_cast<std::byte *>(
                    node.initNew(m_head.getMemspace(), KEY_AT + key_size + sizeof(ValueT), access));
                std::memset(bytes, 0, KEY_AT);
                o_base_string::write(bytes + KEY_AT, key);
                std::memcpy(bytes + KEY_AT + key_size, &value, sizeof(ValueT));
                return node;
            });
        }

        bool isEnd(const NodePtr &node) const { return Nodes::same(node, m_head); }
        // In key order: first() .. next(node) until isEnd.
        NodePtr first() const { return Nodes::left(m_head); }
        static NodePtr next(const NodePtr &node) { return Nodes::next(node); }

        static std::string_view keyOf(const NodePtr &node)
        {
            return o_base_string::view(reinterpret_cast<const std::byte *>(node.getData()) + KEY_AT);
        }
        static std::size_t valueOffset(const NodePtr &node)
        {
            return KEY_AT + o_base_string::sizeOf(reinterpret_cast<const std::byte *>(node.getData()) + KEY_AT);
        }
        static ValueT valueOf(const NodePtr &node)
        {
            ValueT value;
            std::memcpy(&value, reinterpret_cast<const std::byte *>(node.getData()) + valueOffset(node),
                        sizeof(ValueT));
            return value;
        }
        static void setValue(NodePtr &node, const ValueT &value)
        {
            const std::size_t offset = valueOffset(node);
            std::memcpy(reinterpret_cast<std::byte *>(&node.modify()) + offset, &value, sizeof(ValueT));
        }

        void commit() const { m_head.detach(); }
        void detach() const { m_head.detach(); }

    private:
        NodePtr m_head;

        template <typename T> T headField(std::size_t offset) const
        {
            T value;
            std::memcpy(&value, reinterpret_cast<const std::byte *>(m_head.getData()) + offset, sizeof(T));
            return value;
        }
    };

}
