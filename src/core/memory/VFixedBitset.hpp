// VFixedBitset<N>: a persistent bitmap of N bits at a fixed address, read and
// written through one persistent handle of N / 8 bytes.
//
// Layout (N / 8 bytes, no header): bit i is bit (i mod 8) of byte (i div 8),
// least significant bit first; read as little-endian u32 words it is bit
// (i mod 32) of word (i div 32). A freshly formatted bitmap is all zeros.
//
// Contract:
// - Reads map the bitmap read-only once and reuse the mapping; writes remap it
//   writable (the handle marks its bytes dirty). detach drops the mapping, so the
//   next access sees the prefix's current state.
// - Bit indexes must be below N (checked only by the callers).
// - No locks: one owner serialises all use.
#pragma once

#include "core/memory/Address.hpp"
#include "core/vspace/v_ptr.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vln
{

    class Memspace;

    template <std::size_t N> struct o_fixed_bitset
    {
        static_assert(N % 32 == 0, "the bitmap is scanned in 32-bit words");
        std::uint8_t m_bytes[N / 8];
    };

    template <std::size_t N> class VFixedBitset
    {
    public:
        static constexpr std::size_t bit_count = N;
        static constexpr std::size_t byte_size = N / 8;

        VFixedBitset() = default;
        VFixedBitset(Memspace &memspace, AddressType address) : m_handle(memspace, address) {}

        // Zeroes the bitmap at the address (the bytes there are mapped writable and dirtied).
        static void format(Memspace &memspace, AddressType address)
        {
            v_ptr<o_fixed_bitset<N>> handle(memspace, address);
            std::memset(handle.modify().m_bytes, 0, byte_size);
        }

        AddressType getAddress() const { return m_handle.getAddress(); }

        bool get(std::size_t index) const { return (bytes()[index / 8] >> (index % 8)) & 1u; }

        void set(std::size_t index, bool value)
        {
            std::uint8_t &byte = m_handle.modify().m_bytes[index / 8];
            const std::uint8_t bit = static_cast<std::uint8_t>(1u << (index % 8));
            byte = value ? static_cast<std::uint8_t>(byte | bit) : static_cast<std::uint8_t>(byte & ~bit);
        }

        // The lowest clear bit, or none when every bit is set.
        std::optional<std::size_t> firstClear() const
        {
            const std::uint8_t *data = bytes();
            for (std::size_t w = 0; w < N / 32; ++w) {
                const std::uint32_t word = wordAt(data, w);
                if (word != 0xFFFFFFFFu) {
                    return w * 32 + static_cast<std::size_t>(std::countr_one(word));
                }
            }
            return std::nullopt;
        }

        // 1 + the index of the highest set bit; 0 when no bit is set.
        std::size_t span() const
        {
            const std::uint8_t *data = bytes();
            for (std::size_t w = N / 32; w-- > 0;) {
                const std::uint32_t word = wordAt(data, w);
                if (word != 0) {
                    return w * 32 + 32 - static_cast<std::size_t>(std::countl_zero(word));
                }
            }
            return 0;
        }

        void detach() const { m_handle.detach(); }

        // A fresh, unmapped handle on the same bitmap. The old handle's entries in
        // the memspace's modified list go with it, so a memspace that is never
        // committed (the bit space's bitmap memspace) does not collect one entry per
        // detach-and-write cycle.
        void reopen()
        {
            Memspace &memspace = m_handle.getMemspace();
            const AddressType address = m_handle.getAddress();
            m_handle = v_ptr<o_fixed_bitset<N>>(memspace, address);
        }

    private:
        v_ptr<o_fixed_bitset<N>> m_handle;

        const std::uint8_t *bytes() const { return m_handle.fetch().m_bytes; }

        static std::uint32_t wordAt(const std::uint8_t *data, std::size_t w)
        {
            // Assembled byte by byte: the layout is little-endian whatever the host.
            return std::uint32_t(data[4 * w]) | std::uint32_t(data[4 * w + 1]) << 8 |
                   std::uint32_t(data[4 * w + 2]) << 16 | std::uint32_t(data[4 * w + 3]) << 24;
        }
    };

}
