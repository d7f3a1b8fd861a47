// KV_Address: where an object's key-value index lives, as the object keeps it:
// 12 bytes, a u64 followed by a u32 (little-endian, unaligned). The index gives
// it and takes it back; with one item the item itself is held in these bytes.
// The object only compares it, tests it for absence (u64 part 0) and stores it.
#pragma once

#include <cstdint>
#include <cstring>

namespace vln::object_model
{

    class KV_Address
    {
    public:
        KV_Address() noexcept : KV_Address(0, 0) {}
        KV_Address(std::uint64_t first, std::uint32_t second) noexcept
        {
            std::memcpy(m_first, &first, sizeof(first));
            std::memcpy(m_second, &second, sizeof(second));
        }

        std::uint64_t getFirst() const noexcept
        {
            std::uint64_t v;
            std::memcpy(&v, m_first, sizeof(v));
            return v;
        }
        std::uint32_t getSecond() const noexcept
        {
            std::uint32_t v;
            std::memcpy(&v, m_second, sizeof(v));
            return v;
        }

        bool isNull() const noexcept { return getFirst() == 0; }
        explicit operator bool() const noexcept { return !isNull(); }
        bool operator==(const KV_Address &other) const noexcept
        {
            return std::memcmp(this, &other, sizeof(KV_Address)) == 0;
        }
        // True when any of the 12 bytes differ.
        bool operator!=(const KV_Address &other) const noexcept { return !(*this == other); }

    private:
        std::uint8_t m_first[8];
        std::uint8_t m_second[4];
    };

    static_assert(sizeof(KV_Address) == 12 && alignof(KV_Address) == 1);

}
