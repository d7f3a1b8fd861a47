// The items and blocks of a range tree.
//
// BlockItemT (16 bytes, packed): the key (K, signed or unsigned 64-bit), then
// the object's UniqueAddress as its u64 value. Two orders:
//   key order (KeyComp): key, then address - the block index, batches, bounds;
//   block order (CompT): address, then key - the items inside a block, so that
//   a block reads like a posting list of object addresses.
// Keys compare as K does (signed or unsigned), addresses always unsigned.
//
// BlockEntry (24 bytes, packed): `first`, the block's lower bound in key order,
// then `block`, the address of the block's v_bindex header; the block index
// orders entries by `first` alone.
//
// RangeTreeBlock: a v_bindex of BlockItemT in block order. NullKeyItem: the
// 8-byte item of the null-key block, ordered as an unsigned address.
#pragma once

#include "core/collections/b_index/v_bindex.hpp"
#include "core/memory/Address.hpp"
#include "core/vspace/vln_ptr.hpp"

#include <cstdint>
#include <optional>

namespace vln
{

    template <typename K, typename ValueT = UniqueAddress> struct [[gnu::packed]] BlockItemT
    {
        K m_key = 0;
        std::uint64_t m_value = 0;

        BlockItemT() = default;
        BlockItemT(K key, UniqueAddress value) : m_key(key), m_value(value.getValue()) {}

        UniqueAddress getValue() const { return UniqueAddress::fromValue(m_value); }
        K getKey() const { return m_key; }

        bool operator==(const BlockItemT &other) const
        {
            return m_key == other.m_key && m_value == other.m_value;
        }

        // Key order: key, then address.
        struct KeyComp
        {
            bool operator()(const BlockItemT &a, const BlockItemT &b) const
            {
                const K ak = a.m_key, bk = b.m_key;
                if (ak != bk) {
                    return ak < bk;
                }
                return a.m_value < b.m_value;
            }
        };

        // Block order: address, then key.
        struct CompT
        {
            bool operator()(const BlockItemT &a, const BlockItemT &b) const
            {
                const std::uint64_t av = a.m_value, bv = b.m_value;
                if (av != bv) {
                    return av < bv;
                }
                return K(a.m_key) < K(b.m_key);
            }
        };
    };
    static_assert(sizeof(BlockItemT<std::int64_t>) == 16);

    template <typename K> class RangeTreeBlock : public v_bindex<BlockItemT<K>, AddressType, typename BlockItemT<K>::CompT>
    {
    public:
        using base_t = v_bindex<BlockItemT<K>, AddressType, typename BlockItemT<K>::CompT>;

        RangeTreeBlock() = default;
        // A new, empty block; the node size follows the page size unless given.
        explicit RangeTreeBlock(Memspace &memspace, std::optional<std::uint32_t> node_size = std::nullopt,
                                typename base_t::CallbackT callback = {})
            : base_t(memspace, node_size, std::move(callback))
        {
        }
        // Opens the block whose header is at the pointer's address.
        explicit RangeTreeBlock(const mptr &ptr) : base_t(ptr) {}
    };

    template <typename K> struct [[gnu::packed]] BlockEntry
    {
        BlockItemT<K> m_first;
        std::uint64_t m_block = 0;

        BlockEntry() = default;
        BlockEntry(const BlockItemT<K> &first, AddressType block) : m_first(first), m_block(block) {}

        vln_ptr<RangeTreeBlock<K>> getBlockPtr() const { return vln_ptr<RangeTreeBlock<K>>(AddressType(m_block)); }

        // By `first` in key order; the block address takes no part.
        struct Comp
        {
            bool operator()(const BlockEntry &a, const BlockEntry &b) const
            {
                return typename BlockItemT<K>::KeyComp()(a.m_first, b.m_first);
            }
        };
    };
    static_assert(sizeof(BlockEntry<std::int64_t>) == 24);

    struct [[gnu::packed]] NullKeyItem
    {
        std::uint64_t m_value = 0;

        NullKeyItem() = default;
        NullKeyItem(UniqueAddress value) : m_value(value.getValue()) {}

        UniqueAddress getValue() const { return UniqueAddress::fromValue(m_value); }

        struct Comp
        {
            bool operator()(const NullKeyItem &a, const NullKeyItem &b) const
            {
                const std::uint64_t av = a.m_value, bv = b.m_value;
                return av < bv;
            }
        };
    };
    static_assert(sizeof(NullKeyItem) == 8);

}
