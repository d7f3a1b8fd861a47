// DataFileLayout: the configuration page of a data file (o_prefix_config) and
// where the file's block streams start.
//
// Contract:
// - make() computes a configuration from create's arguments and refuses, with
//   InputException, geometries the storage cannot work with.
// - validate() is the only way bytes read from a file become a configuration: a
//   wrong magic is "Not a vorlen file: <path>"; any other field that the storage
//   would divide by, loop over or map memory with is checked against the layout,
//   and a mismatch is IOException "Corrupt configuration page: <field> in <path>".
//   So a damaged file fails its open instead of crashing the host process.
// - Plain values; nothing is shared.
//
// File layout (P = page size, B = block size, d = page-store step in blocks):
//   0           4096  configuration page, bytes 210 .. 4095 zero
//   4096             first block of the DRAM stream
//   4096 + B         first block of the DRAM change log
//   4096 + 2B        first block of the page change log
//   4096 + 3B        first block of the meta stream
//   4096 + 4B        d >= 2 only: first block of the second DRAM stream
//   4096 + 5B        d >= 2 only: first block of the second DRAM change log
//   above            further stream blocks and page-store steps, interleaved
// Storage page n lies at 4096 + n * P.
//
// Configuration page (little-endian, packed, 210 bytes used):
//   0  u16  0
//   2  u64  magic 0x05e705e705e705e7
//   10 u32  1 (never examined)
//   14 u32  block size B: smallest multiple of P that is at least hint + 32
//   18 u32  page size P
//   22 u64  DRAM stream start (4096)
//   30 u32  DRAM page size (B - 32)
//   34 u64  DRAM change-log start (4096 + B)
//   42 u64  page change-log start (4096 + 2B)
//   50 u64  meta stream start (4096 + 3B)
//   58 u32  page-store step d in blocks (>= 1)
//   62 u64  second DRAM stream start (4096 + 4B when d >= 2, else 0)
//   70 u32  second DRAM page size (B - 32 when d >= 2, else 0)
//   74 u64  second DRAM change-log start (4096 + 5B when d >= 2, else 0)
//   82 .. 209 zero
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vln
{

#pragma pack(push, 1)
    struct o_prefix_config
    {
        static constexpr std::uint64_t MAGIC = 0x05e705e705e705e7ull;
        static constexpr std::uint64_t CONFIG_PAGE_SIZE = 4096;
        static constexpr std::size_t USED_SIZE = 210;
        static constexpr std::uint32_t DEFAULT_PAGE_SIZE = 4096;
        // Bytes of a DRAM chunk that are not page: the block link, the chunk length
        // and the chunk header.
        static constexpr std::uint32_t DRAM_OVERHEAD = 32;
        // Sane bounds for a page: the diff blocks need room, and the DRAM page (at
        // least one page, below 65536) sizes the 16-bit nodes of the page indexes.
        static constexpr std::uint32_t MIN_PAGE_SIZE = 256;
        static constexpr std::uint32_t MAX_PAGE_SIZE = 65536;
        static constexpr std::uint32_t MAX_DRAM_PAGE_SIZE = 65535;

        std::uint16_t m_reserved_0 = 0;
        std::uint64_t m_magic = 0;
        std::uint32_t m_version = 0;
        std::uint32_t m_block_size = 0;
        std::uint32_t m_page_size = 0;
        std::uint64_t m_dram_io_offset = 0;
        std::uint32_t m_dram_page_size = 0;
        std::uint64_t m_dram_changelog_offset = 0;
        std::uint64_t m_dp_changelog_offset = 0;
        std::uint64_t m_meta_io_offset = 0;
        std::uint32_t m_page_io_step = 0;
        std::uint64_t m_ext_dram_io_offset = 0;
        std::uint32_t m_ext_dram_page_size = 0;
        std::uint64_t m_ext_dram_changelog_offset = 0;
        std::uint8_t m_reserved_tail[USED_SIZE - 82] = {};

        // The configuration of a new file. A page size that is absent is 4096; a step
        // size absent or 0 is one block. InputException for a page size that is not a
        // power of two in [MIN_PAGE_SIZE, MAX_PAGE_SIZE], a DRAM page of 65536 bytes
        // or more, or a step whose pages would not fit 32 bits.
        static o_prefix_config make(std::optional<std::uint64_t> page_size, std::uint32_t dram_page_size_hint,
                                    std::optional<std::uint64_t> step_size);

        // Checks bytes read from page 0 of the file at `path` (any length; missing
        // bytes count as zero) and returns them as a configuration.
        static o_prefix_config validate(const std::byte *bytes, std::size_t size, const std::string &path);

        // The 4096-byte page as written to the file.
        void toPage(std::byte *page) const;

        std::uint64_t streamStart(unsigned k) const
        {
            return CONFIG_PAGE_SIZE + std::uint64_t(k) * m_block_size;
        }
        bool hasExtension() const { return m_ext_dram_io_offset != 0 && m_ext_dram_changelog_offset != 0; }
        // The end of the fixed first blocks of every stream the file has.
        std::uint64_t fixedEnd() const { return streamStart(hasExtension() ? 6 : 4); }
    };
#pragma pack(pop)
    static_assert(sizeof(o_prefix_config) == o_prefix_config::USED_SIZE);

}
