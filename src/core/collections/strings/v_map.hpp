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
#include "core/memory/Prefix.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"
#include "core/vspace/vtypeless.hpp"

#include <algorithm>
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

#pragma pack(pop)
    static_assert(sizeof(o_map_head) == 33);

    // The handle of a map record (the head or a node). A node is mapped from its
    // start to the end of its page (at least its first 29 bytes: the links and
    // the longest packed length), which holds the whole node unless it is long or
    // starts near the page's end; its key then tells its size, and a node that
    // reaches past that mapping is mapped again at its allocation's size. So a
    // lookup maps each node once, and a damaged length never maps more than one
    // page. The handle knows its map's head, which is mapped at the head's size.
    class MapNodePtr : public vtypeless
    {
    public:
        static constexpr std::size_t KEY_AT = 24;
        static constexpr std::size_t PROBE_SIZE = KEY_AT + 5;

        MapNodePtr() = default;
        MapNodePtr(Memspace &memspace, AddressType address, AddressType head, FlagSet<AccessOptions> access = {})
            : vtypeless(memspace, address, access), m_head(head)
        {
        }

        const std::byte *getData() const
        {
            if (isMapped()) {
                return static_cast<const std::byte *>(getRange().getBuffer());
            }
            if (m_size == 0) {
                return mapFirst();
            }
            return static_cast<const std::byte *>(fetchMapped(m_size));
        }
        std::byte *modify()
        {
            if (m_size == 0) {
                mapFirst();
            }
            if (m_size != m_record_size) {
                // Writable mappings cover the record only.
                MapNodePtr exact(getMemspace(), getAddress(), m_head, getAccessOptions());
                exact.m_size = exact.m_record_size = m_record_size;
                *this = std::move(exact);
            }
            return static_cast<std::byte *>(modifyMapped(m_size));
        }

        MapNodePtr getLink(unsigned word) const
        {
            if (isNull() || !getMemspacePtr()) {
                return MapNodePtr();
            }
            std::uint64_t address;
            std::memcpy(&address, getData() + 8 * word, sizeof(address));
            return MapNodePtr(getMemspace(), address, m_head);
        }

        AddressType getHeadAddress() const { return m_head; }

        // A new record of `size` bytes, mapped writable; the bytes are not initialised.
        std::byte *create(Memspace &memspace, std::size_t size, AddressType head, FlagSet<AccessOptions> access = {})
        {
            std::byte *bytes = static_cast<std::byte *>(initNew(memspace, size, access));
            m_size = m_record_size = static_cast<std::uint32_t>(size);
            m_head = head ? head : getAddress();
            return bytes;
        }

        // Drops the mapping and frees the record; the handle becomes null.
        void free()
        {
            releaseAndFree();
            m_size = m_record_size = 0;
        }

    private:
        AddressType m_head;
        // Bytes this handle maps (0 until first mapped), and the record's own size.
        mutable std::uint32_t m_size = 0;
        mutable std::uint32_t m_record_size = 0;

        const std::byte *mapFirst() const
        {
            if (getAddress() == m_head) {
                m_size = m_record_size = sizeof(o_map_head);
                return static_cast<const std::byte *>(fetchMapped(m_size));
            }
            const std::uint64_t page_size = getMemspace().getPageSize();
            const std::uint64_t to_page_end = page_size - getAddress() % page_size;
            if (to_page_end >= PROBE_SIZE) {
                m_size = static_cast<std::uint32_t>(to_page_end);
                const auto *bytes = static_cast<const std::byte *>(fetchMapped(m_size));
                const std::byte *key = bytes + KEY_AT;
                const std::size_t size = KEY_AT + o_base_string::length_int::safeSizeOf(key) +
                                         o_base_string::length_int::value(key) + sizeof(std::uint64_t);
                if (size <= to_page_end) {
                    m_record_size = static_cast<std::uint32_t>(size);
                    return bytes;
                }
                // A mapping of one range of pages is shared by every handle that
                // maps it: drop the page's before the node is mapped across pages.
                detach();
            }
            // A node that crosses into the next page is mapped whole, at its allocation's size.
            MapNodePtr whole(getMemspace(), getAddress(), m_head, getAccessOptions());
            const std::size_t alloc_size = getMemspace().getAllocSize(getAddress());
            whole.m_size = whole.m_record_size = static_cast<std::uint32_t>(alloc_size);
            const auto *bytes = static_cast<const std::byte *>(whole.fetchMapped(whole.m_size));
            // The key's stored length must leave room for it and the value within
            // the allocation: it sizes the key's view and the value's read.
            const auto key = alloc_size > KEY_AT ? o_base_string::tryView(bytes + KEY_AT, alloc_size - KEY_AT)
                                                 : std::optional<std::string_view>();
            const std::size_t key_end =
                key ? static_cast<std::size_t>(key->data() + key->size() - reinterpret_cast<const char *>(bytes)) : 0;
            if (!key || alloc_size - key_end < sizeof(std::uint64_t)) {
                THROWF(IOException) << "Damaged name map node at address: " << getAddress();
            }
            const_cast<MapNodePtr &>(*this) = std::move(whole);
            return static_cast<const std::byte *>(getRange().getBuffer());
        }
    };

    template <typename ValueT> class v_map
    {
        static_assert(std::is_trivially_copyable_v<ValueT> && sizeof(ValueT) == 8);

    public:
        using NodePtr = MapNodePtr;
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
        explicit v_map(const mptr &ptr) : m_head(*ptr.m_memspace, ptr.m_address, ptr.m_address, ptr.m_access) {}
        // A new, empty map in `memspace`.
        v_map(new_instance_t, Memspace &memspace, FlagSet<AccessOptions> access = {})
        {
            std::byte *bytes = m_head.create(memspace, sizeof(o_map_head), 0, access);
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
                std::byte *bytes =
                    node.create(m_head.getMemspace(), KEY_AT + key_size + sizeof(ValueT), getAddress(), access);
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

        static std::string_view keyOf(const NodePtr &node) { return o_base_string::view(node.getData() + KEY_AT); }
        static std::size_t valueOffset(const NodePtr &node)
        {
            return KEY_AT + o_base_string::sizeOf(node.getData() + KEY_AT);
        }
        static ValueT valueOf(const NodePtr &node)
        {
            ValueT value;
            std::memcpy(&value, node.getData() + valueOffset(node), sizeof(ValueT));
            return value;
        }
        static void setValue(NodePtr &node, const ValueT &value)
        {
            const std::size_t offset = valueOffset(node);
            std::memcpy(node.modify() + offset, &value, sizeof(ValueT));
        }

        void commit() const { m_head.detach(); }
        void detach() const { m_head.detach(); }

    private:
        NodePtr m_head;

        template <typename T> T headField(std::size_t offset) const
        {
            T value;
            std::memcpy(&value, m_head.getData() + offset, sizeof(T));
            return value;
        }
    };

}
