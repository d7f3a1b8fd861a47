/*
 * A storage that holds no data: reads zero the buffer, writes and diff writes are dropped, and
 * every state counts as its own mutation, so mutation lookups always succeed.
 */
#include "core/storage/Storage0.hpp"

#include <cstring>

namespace vln
{

    Storage0::Storage0(std::uint64_t page_size) : BaseStorage(AccessType::read_write, 0), m_page_size(page_size) {}

    void Storage0::read(std::uint64_t, std::uint32_t, std::uint64_t size, void *buffer, FlagSet<AccessOptions>,
                        int *) const
    {
        // Only the first size bytes are zeroed; the address and state are ignored.
        std::memset(buffer, 0, size);
    }

    void Storage0::write(std::uint64_t, std::uint32_t, std::uint64_t, const void *) {}

    bool Storage0::writeDiffs(std::uint64_t, std::uint32_t, std::uint64_t, const void *,
                              const std::vector<std::uint16_t> &, std::uint32_t)
    {
        // Reports that no diff was stored.
        return false;
    }

    // The state asked for is returned as is, so state 5 gives 5.
    std::uint32_t Storage0::findMutation(std::uint64_t, std::uint32_t state_num) const { return state_num; }

    bool Storage0::tryFindMutation(std::uint64_t, std::uint32_t state_num, std::uint32_t &mutation_state) const
    {
        mutation_state = state_num;
        return true;
    }

    std::uint32_t Storage0::getPageSize() const { return static_cast<std::uint32_t>(m_page_size); }

    // Fixed at 1, whatever was written.
    std::uint32_t Storage0::getMaxStateNum() const { return 1; }

    bool Storage0::flush(ProcessTimer *) { return false; }

    void Storage0::close() {}

}
