// Change-log records: one per committed state, listing what the state wrote (the
// addresses of DRAM chunks, or logical page numbers), and the builder of their lists.
//
// Contract:
// - o_change_log<H> is never constructed: it is laid over bytes that were either
//   built by build() or checked by validate(). validate() reads nothing outside the
//   bytes it is given; a record that claims more (or is malformed) raises IOException
//   "Data decoding error: corrupt data detected" through the storage's decode handler.
// - Iteration yields every value: the plain values in order, or each run expanded.
// - ChangeLogData is a plain value; nothing here is shared or locked.
//
// Record layout (little-endian, packed), h = sizeof(H), 20 or 28:
//   0      h    header H
//   h      u8   form: 0 = plain list, 1 = runs
//   h+1    u32  body size: this field, the count and the items
//   h+5    u32  count: values (plain) or runs (runs)
//   h+9         items: plain u64 values, or runs of {u64 first, packed u64 length >= 1}
// Record size = h + 1 + body size; an empty list has body size 8 and count 0.
#pragma once

#include "core/serialization/packed_int.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vln
{

#pragma pack(push, 1)
    // 0 u32 state number, 4 u64 0, 12 u64 0
    struct o_dram_changelog_header
    {
        std::uint32_t m_state_num = 0;
        std::uint64_t m_reserved_1 = 0;
        std::uint64_t m_reserved_2 = 0;
    };

    // 0 u32 state number, 4 u64 end storage page (the page store's next storage page
    // number at commit), 12 u64 0, 20 u64 0
    struct o_dp_changelog_header
    {
        std::uint32_t m_state_num = 0;
        std::uint64_t m_end_storage_page = 0;
        std::uint64_t m_reserved_1 = 0;
        std::uint64_t m_reserved_2 = 0;
    };
#pragma pack(pop)
    static_assert(sizeof(o_dram_changelog_header) == 20);
    static_assert(sizeof(o_dp_changelog_header) == 28);

    // The list of one record in the making: plain values, or runs of consecutive values.
    class ChangeLogData
    {
    public:
        struct Run
        {
            std::uint64_t m_first;
            std::uint32_t m_length;

            bool operator==(const Run &) const = default;
        };

        ChangeLogData() = default;
        // Plain form: the values as given, in order.
        explicit ChangeLogData(std::vector<std::uint64_t> values);

        // Run form from the pages written since the last commit, in any order, with repeats.
        static ChangeLogData fromPages(std::vector<std::uint64_t> pages);

        // Adds the next page of an ascending sequence: extends the open run, skips a
        // repeat of its last page, or closes it and opens a new one. A page below the
        // run's last is an InternalException.
        void addSorted(std::uint64_t page);
        // Appends the open run, if any, to the closed ones.
        void closeRuns();

        // Written as runs when there is any run, closed or open.
        bool isRunForm() const { return !m_runs.empty() || m_length != 0; }
        // Closed runs, then the open one.
        std::vector<Run> runs() const;
        const std::vector<std::uint64_t> &values() const { return m_values; }

    private:
        std::uint64_t m_first = 0;
        // Length of the open run; 0 = none.
        std::uint32_t m_length = 0;
        std::vector<Run> m_runs;
        std::vector<std::uint64_t> m_values;
    };

#pragma pack(push, 1)
    template <typename HeaderT> class o_change_log
    {
    public:
        using header_type = HeaderT;

        static constexpr std::uint8_t plain_form = 0;
        static constexpr std::uint8_t run_form = 1;

        HeaderT m_header;
        std::uint8_t m_form;
        std::uint32_t m_body_size;
        std::uint32_t m_count;

        o_change_log() = delete;
        o_change_log(const o_change_log &) = delete;
        o_change_log &operator=(const o_change_log &) = delete;

        // Values, not references: the fields are unaligned.
        std::uint32_t stateNum() const { return m_header.m_state_num; }
        std::uint64_t endStoragePage() const
            requires std::is_same_v<HeaderT, o_dp_changelog_header>
        {
            return m_header.m_end_storage_page;
        }
        std::uint32_t count() const { return m_count; }
        std::uint32_t bodySize() const { return m_body_size; }
        std::size_t sizeOf() const { return sizeof(HeaderT) + 1 + m_body_size; }
        bool isRunForm() const { return m_form == run_form; }

        // Bytes build() needs for the data.
        static std::size_t measure(const ChangeLogData &data);
        // Builds the record at `at` (which has room for measure(data) bytes).
        static const o_change_log &build(std::byte *at, const HeaderT &header, const ChangeLogData &data);
        // Checks that a whole, well-formed record lies within [at, at + size).
        static const o_change_log &validate(const std::byte *at, std::size_t size);

        class const_iterator
        {
        public:
            std::uint64_t operator*() const;
            const_iterator &operator++();
            bool operator==(const const_iterator &other) const;
            bool operator!=(const const_iterator &other) const { return !(*this == other); }

        private:
            friend class o_change_log;

            bool m_runs = false;
            // Plain: the current value; runs: the current run.
            const std::byte *m_at = nullptr;
            const std::byte *m_end = nullptr;
            std::uint64_t m_value = 0;
            std::uint64_t m_remaining = 0;
            // Bytes of the current run.
            std::size_t m_run_size = 0;

            void loadRun();
        };

        const_iterator begin() const;
        const_iterator end() const;

    private:
        const std::byte *items() const { return reinterpret_cast<const std::byte *>(this) + sizeof(HeaderT) + 9; }
        const std::byte *recordEnd() const { return reinterpret_cast<const std::byte *>(this) + sizeOf(); }
    };
#pragma pack(pop)

    extern template class o_change_log<o_dram_changelog_header>;
    extern template class o_change_log<o_dp_changelog_header>;

    static_assert(sizeof(o_change_log<o_dram_changelog_header>) == 29);
    static_assert(sizeof(o_change_log<o_dp_changelog_header>) == 37);

    using o_dram_change_log = o_change_log<o_dram_changelog_header>;
    using o_dp_change_log = o_change_log<o_dp_changelog_header>;

}
