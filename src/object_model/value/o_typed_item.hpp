// o_typed_item: a stored member as collections keep it, and o_pair_item, the
// entry of a dict: a key member followed by a value member.
//
// o_typed_item (9 bytes, packed, little-endian):
//   0  u8   storage class
//   1  u64  value (its meaning is the storage class's)
// o_pair_item (18 bytes, packed):
//   0  o_typed_item  key
//   9  o_typed_item  value
//
// Contract:
// - Collections order items by the 64-bit value alone (a pair by its key's
//   value), unsigned, and never interpret the storage class: < and std::less
//   say that. == compares every field; it tells whole items apart when two
//   share a value.
// - Plain values of alignment 1, stored by copy.
#pragma once

#include "object_model/value/StorageClass.hpp"

#include <cstdint>
#include <functional>

namespace vln::object_model
{

    struct [[gnu::packed]] o_typed_item
    {
        StorageClass m_storage_class = StorageClass::UNDEFINED;
        std::uint64_t m_value = 0;

        o_typed_item() = default;
        o_typed_item(StorageClass storage_class, std::uint64_t value) : m_storage_class(storage_class), m_value(value)
        {
        }

        bool operator<(const o_typed_item &other) const { return m_value < other.m_value; }
        bool operator==(const o_typed_item &other) const
        {
            return m_storage_class == other.m_storage_class && m_value == other.m_value;
        }
    };

    static_assert(sizeof(o_typed_item) == 9 && alignof(o_typed_item) == 1);

    struct [[gnu::packed]] o_pair_item
    {
        o_typed_item m_first;
        o_typed_item m_second;

        o_pair_item() = default;
        o_pair_item(const o_typed_item &key, const o_typed_item &value) : m_first(key), m_second(value) {}

        bool operator<(const o_pair_item &other) const { return m_first.m_value < other.m_first.m_value; }
        bool operator==(const o_pair_item &other) const
        {
            return m_first == other.m_first && m_second == other.m_second;
        }
    };

    static_assert(sizeof(o_pair_item) == 18 && alignof(o_pair_item) == 1);

}
