/*
 * Supplies BaseStorage's fixed fields and the defaults for its optional operations: no statistics,
 * no refresh, empty commit hooks and a last-updated value of 0, while change-log fetching and the
 * file view throw InternalException.
 */
#include "core/storage/BaseStorage.hpp"

#include "core/utils/Exceptions.hpp"

#include <cstdlib>

namespace vln
{

    BaseStorage::BaseStorage(AccessType access_type, std::uint16_t flags) : m_access_type(access_type), m_flags(flags)
    {
    }

    BaseStorage::~BaseStorage() = default;

    AccessType BaseStorage::getAccessType() const { return m_access_type; }

    void BaseStorage::getStats(StatsCallback) const {}

    // False tells a reader nothing new is committed, so it need not call completeRefresh, whose
    // default reports no pages and returns 0.
    bool BaseStorage::beginRefresh() { return false; }

    std::uint64_t BaseStorage::completeRefresh(RefreshCallback) { return 0; }

    std::uint64_t BaseStorage::getLastUpdated() const { return 0; }

    void BaseStorage::beginCommit() {}

    void BaseStorage::endCommit() {}

    void BaseStorage::fetchDP_ChangeLogs(std::uint32_t, std::optional<std::uint32_t>, ChangeLogCallback) const
    {
        THROWF(InternalException) << "Operation not supported: fetchChangeLog";
    }

    // Only a file-based storage overrides this; everywhere else the call throws rather than
    // returning a reference.
    BDevStorage &BaseStorage::asFile()
    {
        THROWF(InternalException) << "Storage is not file-based";
        // The builder throws when the statement ends; this only tells the compiler so.
        std::abort();
    }

}
