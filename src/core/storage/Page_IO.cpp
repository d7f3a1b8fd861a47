/*
 * Places fixed-size pages at storage page numbers in a data file and hands out append positions
 * step by step. The position is the current step's start offset, its first storage page number,
 * the pages used in it and its index in the group. append, appendPages, peek and moveBy advance
 * it, and claimNextStep moves it either to the group's next contiguous step or to a fresh group
 * past both the current group and the tail function's offset. read and write only compute offsets,
 * and Reader copies stored pages back out in bulk.
 */
#include "core/storage/Page_IO.hpp"

#include "core/storage/REL_Index.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>

namespace vln
{

    Page_IO::Page_IO(std::uint64_t base, CFile &file, std::uint32_t page_size, std::uint32_t step_size,
                     std::uint64_t step_start, std::uint32_t used, std::uint32_t steps_per_group,
                     TailFunction tail_function, StepAccess step_access)
        : m_base(base), m_page_size(page_size), m_step_size(step_size),
          m_pages_per_step(page_size ? step_size / page_size : 0), m_steps_per_group(steps_per_group), m_file(file),
          m_step_start(step_start), m_used(used), m_step_page(0), m_tail_function(std::move(tail_function)),
          m_index(step_access.m_index), m_initialized(step_access.m_initialized)
    {
        if (m_pages_per_step == 0 || m_steps_per_group == 0) {
            THROWF(InternalException) << "Page_IO: invalid geometry: page size " << page_size << ", step size "
                                      << step_size << ", steps per group " << steps_per_group;
        }
        // The geometry check above guarantees a nonzero page_size for this modulo; the index must
        // name a step inside the group, which claimNextStep and moveBy keep true afterwards.
        if (used > m_pages_per_step || step_start < base || (step_start - base) % page_size != 0 ||
            m_index >= m_steps_per_group) {
            THROWF(InternalException) << "Page_IO: invalid position: step start " << step_start << ", used " << used
                                      << ", step index " << m_index;
        }
        // Example: base 100, page size 4096 and step start 100 + 3 * 4096 give step page 3.
        m_step_page = (step_start - base) / page_size;
    }

    Page_IO::~Page_IO() = default;

    void Page_IO::claimNextStep()
    {
        // Only a claimed group is known to continue past this step; a reopened position owns just
        // its own step and claims a fresh group once it is full.
        if (m_initialized && m_index + 1 < m_steps_per_group) {
            // The group is contiguous: its next step follows.
            m_step_start += m_step_size;
            m_step_page += m_pages_per_step;
            m_used = 0;
            ++m_index;
            return;
        }
        const std::uint64_t tail = m_tail_function ? m_tail_function() : 0;
        // The end of the space already owned, computed as in getReservedEnd.
        const std::uint64_t current_end =
            m_initialized ? m_step_start + std::uint64_t(m_step_size) * (m_steps_per_group - m_index)
                          : m_step_start + m_step_size;
        std::uint64_t start = std::max(current_end, tail);
        // Pages sit at base + n * P; a tail between two page slots moves up to the next.
        const std::uint64_t misalignment = (start - m_base) % m_page_size;
        // Example: base 100, page size 4096 and a start 10 bytes past slot 3 move up by 4086 bytes
        // to slot 4.
        if (misalignment != 0) {
            start += m_page_size - misalignment;
        }
        m_step_start = start;
        m_step_page = (start - m_base) / m_page_size;
        m_used = 0;
        m_index = 0;
        m_initialized = true;
    }

    // Claims first so the flag describes where this page actually lands; the write precedes the
    // increment, so a failed write leaves the position unchanged.
    std::uint64_t Page_IO::append(const void *data, bool *first_in_group)
    {
        if (m_used == m_pages_per_step) {
            claimNextStep();
        }
        if (first_in_group) {
            *first_in_group = isFirstInGroup();
        }
        const std::uint64_t page_num = m_step_page + m_used;
        m_file.write(m_step_start + std::uint64_t(m_used) * m_page_size, m_page_size, data);
        ++m_used;
        return page_num;
    }

    std::uint64_t Page_IO::appendPages(const void *data, std::uint32_t n)
    {
        if (m_used == m_pages_per_step) {
            claimNextStep();
        }
        const std::uint64_t result = m_step_page + m_used;
        // The bound covers the rest of the whole group; on a not initialized store with a partly
        // used step, getCurrentStepRemainingPages throws here.
        if (n > 0 && n > getCurrentStepRemainingPages()) {
            // Pages beyond the group would land elsewhere, and the result would not name them.
            THROWF(InternalException) << "Page_IO::appendPages: " << n << " pages do not fit the current step";
        }
        const char *bytes = static_cast<const char *>(data);
        // After the check n fits the group, whose steps are contiguous, so the first pass writes
        // all n pages in one call and moveBy spreads them over the steps.
        while (n > 0) {
            if (m_used == m_pages_per_step) {
                claimNextStep();
            }
            const std::uint32_t m = std::min(n, getCurrentStepRemainingPages());
            m_file.write(m_step_start + std::uint64_t(m_used) * m_page_size, std::uint64_t(m) * m_page_size, bytes);
            moveBy(m);
            n -= m;
            bytes += std::uint64_t(m) * m_page_size;
        }
        return result;
    }

    void Page_IO::write(std::uint64_t page_num, const void *data)
    {
        m_file.write(pageOffset(page_num), m_page_size, data);
    }

    void Page_IO::read(std::uint64_t page_num, void *buffer) const
    {
        m_file.read(pageOffset(page_num), m_page_size, buffer);
    }

    // Counts to the group's end, not the step's: 4 steps per group, 8 pages per step, index 1 and
    // 5 used give 3 * 8 - 5 = 19.
    std::uint32_t Page_IO::getCurrentStepRemainingPages() const
    {
        if (!m_initialized) {
            THROWF(InternalException) << "Page_IO::getCurrentStepRemainingPages: step access not initialized";
        }
        if (m_index >= m_steps_per_group) {
            return 0;
        }
        return (m_steps_per_group - m_index) * m_pages_per_step - m_used;
    }

    // With a full step this is the slot just past it, which append uses only if the group
    // continues there.
    std::uint64_t Page_IO::getNextPageNum(bool *first_in_group) const
    {
        if (first_in_group) {
            *first_in_group = isFirstInGroup();
        }
        return m_step_page + m_used;
    }

    // Unlike getCurrentStepRemainingPages, the count stops at the current step's end.
    std::pair<std::uint64_t, std::uint32_t> Page_IO::peek(bool *first_in_group)
    {
        if (m_used == m_pages_per_step) {
            claimNextStep();
        }
        if (first_in_group) {
            *first_in_group = isFirstInGroup();
        }
        return {m_step_page + m_used, m_pages_per_step - m_used};
    }

    // Example with 8 pages per step, 4 steps, index 1 and 5 used: n = 10 gives q = 15, k = 1, u =
    // 7; n = 19 gives q = 24, k = 3, which would reach index 4, so k becomes 2 with u = 8.
    void Page_IO::moveBy(std::uint32_t n)
    {
        if (!m_initialized) {
            THROWF(InternalException) << "Page_IO::moveBy: step access not initialized";
        }
        const std::uint64_t q = std::uint64_t(m_used) + n;
        if (q > std::uint64_t(m_steps_per_group - m_index) * m_pages_per_step) {
            THROWF(InternalException) << "Page_IO::moveBy: attempt to move beyond the current step";
        }
        std::uint64_t k = q / m_pages_per_step;
        std::uint64_t u = q - k * m_pages_per_step;
        // This keeps the index inside the group, and the full last step makes the next append
        // claim a new group.
        if (m_index + k == m_steps_per_group) {
            // Ends exactly at the group's end: the last step stays, full.
            k -= 1;
            u = m_pages_per_step;
        }
        m_index += static_cast<std::uint32_t>(k);
        m_step_start += k * m_step_size;
        m_step_page += k * m_pages_per_step;
        m_used = static_cast<std::uint32_t>(u);
    }

    std::uint64_t Page_IO::getReservedEnd() const
    {
        return m_step_start + (m_initialized ? std::uint64_t(m_step_size) * (m_steps_per_group - m_index)
                                             : std::uint64_t(m_step_size));
    }

    Page_IO::Reader::Reader(const Page_IO &page_io, const REL_Index *rel_index, std::optional<std::uint64_t> last_page)
        : m_page_io(page_io)
    {
        const std::uint64_t file_size = page_io.getFile().size();
        // Whole pages past base only: base 0, page size 4096 and a 10000-byte file give end page
        // 2.
        m_end_page = file_size > page_io.m_base ? (file_size - page_io.m_base) / page_io.m_page_size : 0;
        if (last_page) {
            m_end_page = std::min(m_end_page, *last_page);
        }
        if (rel_index) {
            for (auto it = rel_index->begin(); !it.isEnd(); ++it) {
                m_runs.push_back({it->m_relative_page, it->m_absolute_page});
            }
            if (m_runs.empty()) {
                // No data page stored: nothing to read.
                m_end_page = 0;
            } else {
                m_position = m_runs.front().m_absolute;
            }
        }
    }

    std::uint32_t Page_IO::Reader::read(std::vector<char> &buffer, std::uint64_t &first_page,
                                        std::uint64_t byte_limit)
    {
        const std::uint64_t page_size = m_page_io.m_page_size;
        // Capped so the count fits the return type; a byte_limit below one page yields 0 pages and
        // returns 0.
        const std::uint64_t w = std::min<std::uint64_t>(byte_limit / page_size, 0xFFFFFFFFu);
        if (buffer.size() < w * page_size) {
            buffer.resize(w * page_size, 0);
        }
        first_page = m_position;
        if (m_position >= m_end_page) {
            return 0;
        }
        std::uint64_t count = std::min(m_end_page - m_position, w);
        const bool has_next = m_current + 1 < m_runs.size();
        if (has_next) {
            const Run &run = m_runs[m_current];
            // Where the current run ends: its absolute start plus the relative pages before the
            // next run. Runs {relative 1, absolute 0} and {relative 5, absolute 20} end the first
            // run at absolute 4, and reading then jumps to 20.
            const std::uint64_t range_end = run.m_absolute + (m_runs[m_current + 1].m_relative - run.m_relative);
            count = std::min(count, range_end > m_position ? range_end - m_position : 0);
        }
        if (count == 0) {
            return 0;
        }
        m_page_io.getFile().read(m_page_io.pageOffset(m_position), count * page_size, buffer.data());
        m_position += count;
        if (has_next) {
            const Run &run = m_runs[m_current];
            const std::uint64_t range_end = run.m_absolute + (m_runs[m_current + 1].m_relative - run.m_relative);
            // The last run has no successor, so it reads on to the end page.
            if (m_position >= range_end) {
                ++m_current;
                m_position = m_runs[m_current].m_absolute;
            }
        }
        return static_cast<std::uint32_t>(count);
    }

}
