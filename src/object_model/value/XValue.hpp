// XValue: one member of an object kept by field index, the 12-byte item of an
// object's indexed value table and of its key-value index.
//
// Layout (little-endian, unaligned):
//   0  u24  field index
//   3  u8   storage class
//   4  u64  value
//
// Contract:
// - Items order (<) and differ (!=) by field index alone: a table holds one item
//   per field index and finds it by that alone. == compares all 12 bytes, for
//   telling whether two tables hold the same members.
// - A plain value; no alignment (packed, so that records of items can be packed too).
#pragma once

#include "object_model/value/StorageClass.hpp"

#include <cstdint>
#include <cstring>

namespace vln::object_model
{

    class [[gnu::packed]] XValue
    {
    public:
        static constexpr std::uint32_t max_index = (1u << 24) - 1;

        XValue() noexcept : XValue(0, StorageClass::UNDEFINED, 0) {}
        // Only the low 24 bits of the index are kept.
        XValue(std::uint32_t index, StorageClass storage_class, std::uint64_t value) noexcept
        {
            setIndex(index);
            m_type = storage_class;
            setValue(value);
        }

        std::uint32_t getIndex() const noexcept
        {
            return std::uint32_t(m_index[0]) | std::uint32_t(m_index[1]) << 8 | std::uint32_t(m_index[2]) << 16;
        }
        void setIndex(std::uint32_t index) noexcept
        {
            m_index[0] = std::uint8_t(index);
            m_index[1] = std::uint8_t(index >> 8);
            m_index[2] = std::uint8_t(index >> 16);
        }

        StorageClass getType() const noexcept { return m_type; }
        void setType(StorageClass storage_class) noexcept { m_type = storage_class; }

        std::uint64_t getValue() const noexcept
        {
            std::uint64_t value;
            std::memcpy(&value, m_value, sizeof(value));
            return value;
        }
        void setValue(std::uint64_t value) noexcept { std::memcpy(m_value, &value, sizeof(value)); }

        bool operator<(const XValue &other) const noexcept { return getIndex() < other.getIndex(); }
        bool operator!=(const XValue &other) const noexcept { return !(*this == other); }
        bool operator==(const XValue &other) const noexcept { return std::memcmp(this, &other, sizeof(XValue)) == 0; }

    private:
        std::uint8_t m_index[3];
        StorageClass m_type;
        std::uint8_t m_value[8];
    };

    static_assert(sizeof(XValue) == 12 && alignof(XValue) == 1);

}
