/*
 * Builds, checks and serializes the configuration page at the head of a data file. make derives
 * the block size, DRAM page size, stream starts and page-store step from the create arguments.
 * validate copies raw bytes from page 0 into the packed struct and re-derives every layout field
 * from the stored page and block sizes, so any field that disagrees is rejected. toPage writes a
 * configuration back as a zero-padded page. The two local helpers hold the page-size and step
 * rules that make and validate share.
 */
#include "core/storage/DataFileLayout.hpp"

#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vln
{

    namespace
    {
        // value & (value - 1) clears the lowest set bit, so the result is zero only when a single
        // bit is set; 0 is excluded explicitly because 0 & ~0 is also zero.
        bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

        // The page store counts the pages of a group of steps in 32 bits.
        bool stepFits(std::uint64_t steps, std::uint64_t block_size, std::uint64_t page_size)
        {
            // The bound divides by pages per block, so callers must already know that block_size
            // is a nonzero multiple of page_size; a step of 0 is rejected here.
            return steps >= 1 && steps <= std::numeric_limits<std::uint32_t>::max() / (block_size / page_size);
        }
    }

    o_prefix_config o_prefix_config::make(std::optional<std::uint64_t> page_size_arg,
                                          std::uint32_t dram_page_size_hint, std::optional<std::uint64_t> step_size)
    {
        const std::uint64_t page_size = page_size_arg.value_or(DEFAULT_PAGE_SIZE);
        if (!isPowerOfTwo(page_size) || page_size < MIN_PAGE_SIZE || page_size > MAX_PAGE_SIZE) {
            THROWF(InputException) << "Invalid page size: " << page_size;
        }
        // Rounds hint + 32 up to a multiple of the page size, never below one page: P 4096, hint
        // 4000 gives sum 8127 and block 4096 (DRAM page 4064); hint 4065 gives sum 8192 and block
        // 8192.
        const std::uint64_t sum = page_size + dram_page_size_hint + (DRAM_OVERHEAD - 1);
        const std::uint64_t block_size = sum - sum % page_size;
        if (block_size - DRAM_OVERHEAD > MAX_DRAM_PAGE_SIZE) {
            THROWF(InputException) << "Invalid DRAM page size: " << (block_size - DRAM_OVERHEAD);
        }
        std::uint64_t steps = 1;
        // Rounds the requested bytes up to whole blocks, e.g. 10000 bytes with 4096-byte blocks
        // gives 2 + 1 = 3 steps.
        if (step_size && *step_size != 0) {
            steps = *step_size / block_size + (*step_size % block_size != 0 ? 1 : 0);
        }
        if (!stepFits(steps, block_size, page_size)) {
            THROWF(InputException) << "Invalid page-store step size: " << *step_size;
        }

        o_prefix_config config;
        config.m_magic = MAGIC;
        config.m_version = 1;
        config.m_block_size = static_cast<std::uint32_t>(block_size);
        config.m_page_size = static_cast<std::uint32_t>(page_size);
        // streamStart reads m_block_size, so the block size must be stored before any offset is
        // computed.
        config.m_dram_io_offset = config.streamStart(0);
        config.m_dram_page_size = static_cast<std::uint32_t>(block_size - DRAM_OVERHEAD);
        config.m_dram_changelog_offset = config.streamStart(1);
        config.m_dp_changelog_offset = config.streamStart(2);
        config.m_meta_io_offset = config.streamStart(3);
        config.m_page_io_step = static_cast<std::uint32_t>(steps);
        // The second DRAM stream and change log exist only when a page-store step spans two or
        // more blocks; otherwise their fields stay zero, which validate requires.
        if (steps >= 2) {
            config.m_ext_dram_io_offset = config.streamStart(4);
            config.m_ext_dram_page_size = config.m_dram_page_size;
            config.m_ext_dram_changelog_offset = config.streamStart(5);
        }
        return config;
    }

    o_prefix_config o_prefix_config::validate(const std::byte *bytes, std::size_t size, const std::string &path)
    {
        o_prefix_config config;
        // Bytes beyond `size` keep the zero defaults of config, so a short read yields zero fields
        // that then fail the checks below.
        std::memcpy(static_cast<void *>(&config), bytes, std::min(size, sizeof(config)));
        if (config.m_magic != MAGIC) {
            THROWF(IOException) << "Not a vorlen file: " << path;
        }
        auto check = [&](bool ok, const char *field) {
            if (!ok) {
                THROWF(IOException) << "Corrupt configuration page: " << field << " in " << path;
            }
        };
        const std::uint64_t page_size = config.m_page_size;
        const std::uint64_t block_size = config.m_block_size;
        check(isPowerOfTwo(page_size) && page_size >= MIN_PAGE_SIZE && page_size <= MAX_PAGE_SIZE, "page size");
        // block_size > DRAM_OVERHEAD is tested before the subtraction so that the unsigned
        // difference cannot wrap.
        check(block_size >= page_size && block_size % page_size == 0 && block_size > DRAM_OVERHEAD &&
                  block_size - DRAM_OVERHEAD <= MAX_DRAM_PAGE_SIZE,
              "block size");
        check(config.m_dram_page_size == block_size - DRAM_OVERHEAD, "DRAM page size");
        // Offsets are recomputed from the stored block size, so a file whose block size and
        // offsets disagree is rejected.
        check(config.m_dram_io_offset == config.streamStart(0), "DRAM stream start");
        check(config.m_dram_changelog_offset == config.streamStart(1), "DRAM change-log start");
        check(config.m_dp_changelog_offset == config.streamStart(2), "page change-log start");
        check(config.m_meta_io_offset == config.streamStart(3), "meta stream start");
        check(stepFits(config.m_page_io_step, block_size, page_size), "page-store step");
        if (config.m_page_io_step >= 2) {
            check(config.m_ext_dram_io_offset == config.streamStart(4), "second DRAM stream start");
            check(config.m_ext_dram_page_size == config.m_dram_page_size, "second DRAM page size");
            check(config.m_ext_dram_changelog_offset == config.streamStart(5), "second DRAM change-log start");
        } else {
            check(config.m_ext_dram_io_offset == 0 && config.m_ext_dram_page_size == 0 &&
                      config.m_ext_dram_changelog_offset == 0,
                  "second DRAM space");
        }
        return config;
    }

    void o_prefix_config::toPage(std::byte *page) const
    {
        // The caller's buffer must hold CONFIG_PAGE_SIZE bytes; everything after the 210-byte
        // struct is written as zero.
        std::memset(page, 0, CONFIG_PAGE_SIZE);
        std::memcpy(page, static_cast<const void *>(this), sizeof(*this));
    }

}
