// BaseStorage: the abstract storage of one prefix. Everything above the storage
// engine reads pages as of a state number, writes full pages and page diffs at a
// state number, commits, refreshes and reports statistics through it.
//
// Contract:
// - The access type and the open flags are fixed at construction.
// - State numbers are u32, addresses and page numbers u64 (page = address / page size).
// - Optional operations have safe defaults here: no refresh, no statistics,
//   no change logs and no file behind the storage (the last two throw).
// - Thread safety is the implementation's business; this class holds only
//   immutable fields.
#pragma once

#include "core/memory/AccessOptions.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vln
{

    class ProcessTimer;
    class BDevStorage;
    struct o_dp_changelog_header;
    template <typename HeaderT> class o_change_log;

    class BaseStorage
    {
    public:
        // Open flags; bits other than these are carried but not interpreted.
        static constexpr std::uint16_t NO_LOAD = 0x0001;

        using StatsCallback = std::function<void(const std::string &name, std::uint64_t value)>;
        using RefreshCallback = std::function<void(std::uint64_t page_num, std::uint32_t state_num)>;
        using ChangeLogCallback = std::function<void(const o_change_log<o_dp_changelog_header> &)>;

        BaseStorage(AccessType access_type, std::uint16_t flags);
        BaseStorage(const BaseStorage &) = delete;
        BaseStorage &operator=(const BaseStorage &) = delete;
        virtual ~BaseStorage();

        // Reads `size` bytes at `address` as they were at `state_num`. The options
        // say whether the page must exist (read) and whether it will be changed (write).
        virtual void read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                          FlagSet<AccessOptions> access, int *diff_count = nullptr) const = 0;

        // Stores full page images of [address, address + size) at the state.
        virtual void write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, const void *buffer) = 0;

        // Stores one page as the diff `diffs` (alternating changed / unchanged run
        // lengths) of `page_image` against its previous version; false when refused.
        virtual bool writeDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size,
                                const void *page_image, const std::vector<std::uint16_t> &diffs,
                                std::uint32_t max_diffs) = 0;

        // The state of the page's latest change at or before the state; throws when there is none.
        virtual std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const = 0;
        virtual bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                                     std::uint32_t &mutation_state) const = 0;

        virtual std::uint32_t getPageSize() const = 0;
        virtual std::uint32_t getMaxStateNum() const = 0;
        virtual AccessType getAccessType() const;

        // Commits what was written as one state; true when anything was written.
        virtual bool flush(ProcessTimer *parent_timer = nullptr) = 0;
        virtual void close() = 0;

        virtual void getStats(StatsCallback callback) const;

        // A reader's move to newer committed states: beginRefresh tells whether there
        // is anything new, completeRefresh applies it and reports the changed pages.
        virtual bool beginRefresh();
        virtual std::uint64_t completeRefresh(RefreshCallback callback);

        virtual std::uint64_t getLastUpdated() const;

        virtual void beginCommit();
        virtual void endCommit();

        virtual void fetchDP_ChangeLogs(std::uint32_t first_state, std::optional<std::uint32_t> end_state,
                                        ChangeLogCallback callback) const;

        virtual BDevStorage &asFile();

        std::uint16_t getFlags() const { return m_flags; }

    private:
        const AccessType m_access_type;
        const std::uint16_t m_flags;
    };

}
