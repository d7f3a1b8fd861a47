// PrefixViewImpl: a read-only view of a file-backed prefix as it was at one
// committed state S. It reads the head prefix's storage through a page cache of
// its own and borrows the head's page and wide locks when the head holds exactly
// the version it needs; a borrowed lock is flagged so that the head copies it
// instead of re-stamping it when it writes the page again.
//
// Contract:
// - Never writes and never changes S; mapping ignores the access asked for.
// - Keeps the storage alive; refers to the head's cache by plain pointer: the
//   head prefix must outlive its views.
// - Callers serialise their use of one view; the caches lock their own maps.
#pragma once

#include "core/memory/Prefix.hpp"
#include "core/memory/PrefixCache.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace vln
{

    class PrefixViewImpl : public Prefix
    {
    public:
        PrefixViewImpl(std::string name, std::shared_ptr<BaseStorage> storage, PrefixCache *head_cache,
                       std::uint32_t state_num);
        ~PrefixViewImpl() override;

        MappedRange mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override;
        std::uint64_t getPageSize() const override { return m_cache.getPageSize(); }
        std::uint32_t getStateNum(bool) const override { return m_state_num; }
        std::uint32_t commit(ProcessTimer *parent_timer = nullptr) override;
        void close(ProcessTimer *parent_timer = nullptr) override;
        std::uint64_t getLastUpdated() const override;
        AccessType getAccessType() const override { return AccessType::read_only; }
        BaseStorage &getStorage() override { return *m_storage_ref; }
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num = std::nullopt) override;
        std::uint64_t getDirtySize() const override { return 0; }
        std::uint64_t flushDirty(std::uint64_t) override { return 0; }

        PrefixCache &getCache() { return m_cache; }

    private:
        std::shared_ptr<BaseStorage> m_storage;
        BaseStorage *const m_storage_ref;
        PrefixCache *const m_head_cache;
        PrefixCache m_cache;
        const std::uint32_t m_state_num;
        const std::uint64_t m_page_size;
        const std::uint32_t m_page_shift;

        std::shared_ptr<DP_Lock> mapPage(std::uint64_t page);
        std::shared_ptr<BoundaryLock> mapBoundaryRange(std::uint64_t first, std::uint64_t address, std::uint64_t size);
        std::shared_ptr<WideLock> mapWideRange(std::uint64_t first, std::uint64_t end, std::uint64_t address,
                                               std::uint64_t size);
    };

}
