// Page_IO: the page store of a data file. Places page-sized records (full page
// images, diff blocks) at storage page numbers and reads and writes them there.
//
// Storage page n is the P-byte record at file offset base + n * P. The block
// streams grow at the file's tail too, so the store claims space in steps (the
// file's block size) and groups several consecutive steps into one contiguous
// run claimed at once; pages written together stay together on disk. A new group
// starts at the later of the end of the current group and the streams' tail
// (the tail function), so claimed groups and stream blocks never overlap.
//
// Contract:
// - Nothing is persisted here: the owner derives the position again from its
//   indexes when it opens the file. An object built at such a position is "not
//   initialized" (it did not claim its step): it appends into the remainder of
//   that step and claims a new group once the step is full; until then
//   getCurrentStepRemainingPages and moveBy refuse with InternalException.
// - append and appendPages advance the position only after a successful write;
//   file errors propagate as IOException.
// - No lock: Diff_IO serialises writers and bookkeeping. read and write are
//   positional and touch no bookkeeping.
#pragma once

#include "core/storage/CFile.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vln
{

    class REL_Index;

    // Where in its group a page store's starting step lies, and whether the page
    // store claimed it (a fresh position) or was merely placed there (reopened).
    struct PageStepAccess
    {
        std::uint32_t m_index = 0;
        bool m_initialized = true;
    };

    class Page_IO
    {
    public:
        using TailFunction = std::function<std::uint64_t()>;

        using StepAccess = PageStepAccess;

        // InternalException for a geometry without whole pages in a step, no steps
        // in a group, or a used count beyond the step.
        Page_IO(std::uint64_t base, CFile &file, std::uint32_t page_size, std::uint32_t step_size,
                std::uint64_t step_start, std::uint32_t used, std::uint32_t steps_per_group,
                TailFunction tail_function, StepAccess step_access = {});
        virtual ~Page_IO();

        Page_IO(const Page_IO &) = delete;
        Page_IO &operator=(const Page_IO &) = delete;

        // Writes one page; its storage page number. `first_in_group`, when given,
        // tells whether it is the first page of a newly claimed group.
        virtual std::uint64_t append(const void *data, bool *first_in_group = nullptr);
        // Writes n consecutive pages (at most getCurrentStepRemainingPages, after
        // a full step has been left); the first one's number.
        virtual std::uint64_t appendPages(const void *data, std::uint32_t n);
        // Overwrites a stored page in place.
        virtual void write(std::uint64_t page_num, const void *data);
        void read(std::uint64_t page_num, void *buffer) const;

        std::uint32_t getCurrentStepRemainingPages() const;
        // The next page position, claiming nothing; the flag as for append.
        std::uint64_t getNextPageNum(bool *first_in_group = nullptr) const;
        // {next page number, pages left in the current step}, claiming the next
        // step first when the current one is full.
        std::pair<std::uint64_t, std::uint32_t> peek(bool *first_in_group = nullptr);
        // Advances the position by n pages that the caller wrote itself.
        void moveBy(std::uint32_t n);
        // The end offset of the file space claimed so far.
        std::uint64_t getReservedEnd() const;

        std::uint64_t getBase() const { return m_base; }
        std::uint32_t getPageSize() const { return m_page_size; }
        std::uint32_t getStepSize() const { return m_step_size; }
        std::uint32_t getPagesPerStep() const { return m_pages_per_step; }
        std::uint32_t getStepsPerGroup() const { return m_steps_per_group; }
        std::uint64_t getStepStart() const { return m_step_start; }
        std::uint32_t getUsed() const { return m_used; }
        std::uint32_t getStepIndex() const { return m_index; }
        bool isInitialized() const { return m_initialized; }
        CFile &getFile() const { return m_file; }

        // Reads the stored pages back in runs, for copying a data file.
        class Reader;

    protected:
        const std::uint64_t m_base;
        const std::uint32_t m_page_size;
        const std::uint32_t m_step_size;
        const std::uint32_t m_pages_per_step;
        const std::uint32_t m_steps_per_group;
        CFile &m_file;
        std::uint64_t m_step_start;
        std::uint32_t m_used;
        std::uint64_t m_step_page;
        TailFunction m_tail_function;
        std::uint32_t m_index;
        bool m_initialized;

        void claimNextStep();
        bool isFirstInGroup() const { return m_used == 0 && m_initialized && m_index == 0; }
        std::uint64_t pageOffset(std::uint64_t page_num) const { return m_base + page_num * m_page_size; }
    };

    // Without a relative page index it reads [0, end page) in order; with one it
    // visits the runs in relative order, each from its absolute start up to the
    // next run's relative start (the last one to the end page). The runs are
    // taken when the reader is built. An index without runs reads nothing.
    class Page_IO::Reader
    {
    public:
        Reader(const Page_IO &page_io, const REL_Index *rel_index = nullptr,
               std::optional<std::uint64_t> last_page = std::nullopt);

        // Reads up to byte_limit / P whole pages into the buffer (grown with zeros
        // when smaller); `first_page` gets the absolute number of the first one.
        // The number of pages read, 0 at the end.
        std::uint32_t read(std::vector<char> &buffer, std::uint64_t &first_page, std::uint64_t byte_limit);

        std::uint64_t getEndPage() const { return m_end_page; }
        std::uint64_t getPosition() const { return m_position; }

    private:
        struct Run
        {
            std::uint64_t m_relative;
            std::uint64_t m_absolute;
        };

        const Page_IO &m_page_io;
        std::uint64_t m_end_page = 0;
        std::uint64_t m_position = 0;
        std::vector<Run> m_runs;
        // Index of the current run in m_runs.
        std::size_t m_current = 0;
    };

}
