// KeyRange: the bounds of a range query over an ordered index, each side
// optional (absent: unbounded that way) and inclusive or exclusive. K is the
// index's key type, signed or unsigned 64-bit, so that keys compare as the
// index orders them.
//
// Byte form (little-endian, no padding; 2, 11 or 20 bytes): has-low (u8), then
// when set the low key (8 bytes) and low-inclusive (u8); has-high (u8), then
// when set the high key and high-inclusive. An absent side writes its presence
// byte alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vln
{

    template <typename K> struct KeyRange
    {
        std::optional<K> m_low;
        bool m_low_inclusive = true;
        std::optional<K> m_high;
        bool m_high_inclusive = true;

        KeyRange() = default;
        KeyRange(std::optional<K> low, bool low_inclusive, std::optional<K> high, bool high_inclusive)
            : m_low(low), m_low_inclusive(low_inclusive), m_high(high), m_high_inclusive(high_inclusive)
        {
        }

        bool isBelowLow(K key) const
        {
            return m_low && (key < *m_low || (key == *m_low && !m_low_inclusive));
        }
        bool isAboveHigh(K key) const
        {
            return m_high && (*m_high < key || (key == *m_high && !m_high_inclusive));
        }
        bool contains(K key) const { return !isBelowLow(key) && !isAboveHigh(key); }

        // Nulls sort before every key with null-first, after every key without; they
        // belong to the range when it is open on that side.
        bool takesNulls(bool null_first) const { return null_first ? !m_low : !m_high; }

        void serialize(std::vector<std::byte> &out) const
        {
            writeSide(out, m_low, m_low_inclusive);
            writeSide(out, m_high, m_high_inclusive);
        }

    private:
        static void writeSide(std::vector<std::byte> &out, const std::optional<K> &key, bool inclusive)
        {
            out.push_back(std::byte{key ? std::uint8_t(1) : std::uint8_t(0)});
            if (key) {
                const std::size_t at = out.size();
                out.resize(at + sizeof(K));
                const K value = *key;
                std::memcpy(out.data() + at, &value, sizeof(K));
                out.push_back(std::byte{inclusive ? std::uint8_t(1) : std::uint8_t(0)});
            }
        }
    };

}
