// Storage0: the null storage under the in-memory prefix (the DRAM space). Every
// page reads as zeros, writes are dropped, nothing is ever committed.
//
// Contract: read/write access type, no flags; stateless apart from the page
// size, so safe from any thread.
#pragma once

#include "core/storage/BaseStorage.hpp"

namespace vln
{

    class Storage0 : public BaseStorage
    {
    public:
        explicit Storage0(std::uint64_t page_size);

        void read(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, void *buffer,
                  FlagSet<AccessOptions> access, int *diff_count = nullptr) const override;
        void write(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, const void *buffer) override;
        bool writeDiffs(std::uint64_t address, std::uint32_t state_num, std::uint64_t size, const void *page_image,
                        const std::vector<std::uint16_t> &diffs, std::uint32_t max_diffs) override;
        std::uint32_t findMutation(std::uint64_t page_num, std::uint32_t state_num) const override;
        bool tryFindMutation(std::uint64_t page_num, std::uint32_t state_num,
                             std::uint32_t &mutation_state) const override;
        std::uint32_t getPageSize() const override;
        std::uint32_t getMaxStateNum() const override;
        bool flush(ProcessTimer *parent_timer = nullptr) override;
        void close() override;

    private:
        const std::uint64_t m_page_size;
    };

}
