// Diff_IO: the page store with page diffs. Small diffs of many pages are packed
// into page-sized diff blocks that take their places in the same page sequence
// as full pages; applyFrom finds a diff in its block and applies it.
//
// Diff block (one storage page of P bytes; little-endian):
//    0 u16 number of items that begin in this page
//    2 u16 L: length of the continuation
//    4 L   the final L bytes of the last item of the preceding block
//  4+L ... items, back to back; bytes after the last item mean nothing
// Item: packed u64 logical page, packed u32 state, then its o_diff_buffer.
// An item begins only where its two numbers and its u16 length fit before the
// page end. Its remaining bytes may run on into the next storage page (at
// offset 4), but only when the step holds that page too, because the next step
// may lie elsewhere in the file; an item never straddles more than two pages.
//
// Contract:
// - appendDiff returns the storage page where the item begins (what the diff
//   index records) and whether it runs on into the next one. A block stays
//   pending in memory until it is full, an item must not run on, a full page is
//   appended or overwritten, or flush: a diff is on disk only after one of them.
// - An item (its two numbers and its diff) must fit in P - 4 bytes, so that a
//   fresh block always takes it; a larger one is refused with InternalException
//   before anything changes.
// - Writers (appendDiff, append, appendPages, write, flush) hold the write mutex
//   for the whole call. applyFrom holds the read mutex (it uses the shared read
//   buffer); reading full pages takes no lock.
// - applyFrom raises IOException "Data decoding error: corrupt data detected" for
//   items that run past the bytes read, "o_diff_buffer::apply: corrupt diff data"
//   for diffs that pass the page, and InternalException "Diff block not found"
//   when the block holds no item of that (page, state).
#pragma once

#include "core/storage/Page_IO.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vln
{

    class Diff_IO : public Page_IO
    {
    public:
        using PageAndState = std::pair<std::uint64_t, std::uint32_t>;

        Diff_IO(std::uint64_t base, CFile &file, std::uint32_t page_size, std::uint32_t step_size,
                std::uint64_t step_start, std::uint32_t used, std::uint32_t steps_per_group,
                TailFunction tail_function, StepAccess step_access = {});
        ~Diff_IO() override;

        // Queues the diff (run lengths, changed first) of the new page image.
        // {storage page where the item begins, whether it continues in the next};
        // the flag is true only when the item opens a fresh block at the first
        // page of a newly claimed group.
        std::pair<std::uint64_t, bool> appendDiff(const void *page, PageAndState page_and_state,
                                                  const std::vector<std::uint16_t> &runs,
                                                  bool *first_in_group = nullptr);

        // Full pages: every pending diff block is written first.
        std::uint64_t append(const void *data, bool *first_in_group = nullptr) override;
        std::uint64_t appendPages(const void *data, std::uint32_t n) override;
        void write(std::uint64_t page_num, const void *data) override;
        // Writes every pending diff block.
        void flush();

        // Applies the diff of (page, state) whose item begins at the storage page.
        void applyFrom(std::uint64_t storage_page, void *page_buffer, PageAndState page_and_state);

        // {total bytes written (diff blocks and full pages), bytes of diff blocks}
        std::pair<std::uint64_t, std::uint64_t> getStats() const;

    private:
        class BlockWriter;

        std::mutex m_write_mutex;
        std::vector<std::byte> m_write_buffer;
        std::mutex m_read_mutex;
        std::vector<std::byte> m_read_buffer;
        std::unique_ptr<BlockWriter> m_writer;
        std::atomic<std::uint64_t> m_full_page_bytes = 0;
        std::atomic<std::uint64_t> m_diff_bytes = 0;

        // Under the write mutex.
        void writeOutBlock();
        void writeOutAll();
    };

}
