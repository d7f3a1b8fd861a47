// PrefixImpl: the prefix of a data file. Maps byte ranges through its page cache
// onto the page versions its storage keeps per state number, commits the dirty
// pages as one new state, refreshes a reader to states another process wrote,
// runs atomic sections and opens read-only snapshot views of committed states.
//
// Contract:
// - Working state: a read/write prefix maps at one more than the last committed
//   state, a read-only one at the last state it applied; one higher still while
//   an atomic section is open. commit raises it only when the storage wrote.
// - Lock choice: a range inside one page maps that page (reading it unless it is
//   written whole); an unaligned range over one boundary gets a boundary lock;
//   anything else starts on a page boundary and gets a wide lock, its partial
//   last page held by a residual page lock.
// - Reading a page that has no version at or before the working state is an
//   error (the storage's IOException). A write never reads what it overwrites
//   whole, and creates pages that have no version yet.
// - A wide range is read at the newest state among its whole pages: pages whose
//   diff was empty are not rewritten, so one range's pages may have last changed
//   at different states.
// - Not locked: the owner serialises mapping against commit, refresh, atomic
//   transitions and close; the cache guards its own maps.
// - Owns the storage through a shared pointer; the recycler and the dirty meter
//   must outlive it. Snapshot views refer to this prefix's cache: the prefix must
//   outlive its views.
#pragma once

#include "core/memory/Prefix.hpp"
#include "core/memory/PrefixCache.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vln
{

    class PrefixImpl : public Prefix
    {
    public:
        PrefixImpl(std::string name, std::atomic<std::int64_t> *dirty_meter, CacheRecycler *recycler,
                   std::shared_ptr<BaseStorage> storage);
        ~PrefixImpl() override;

        MappedRange mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override;
        std::uint64_t getPageSize() const override { return m_page_size; }
        std::uint32_t getStateNum(bool finalized) const override;
        std::uint32_t commit(ProcessTimer *parent_timer = nullptr) override;
        void close(ProcessTimer *parent_timer = nullptr) override;
        std::uint64_t getLastUpdated() const override;
        bool refresh() override;
        std::uint64_t completeRefresh() override;
        AccessType getAccessType() const override;
        BaseStorage &getStorage() override { return *m_storage_ref; }
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num = std::nullopt) override;
        std::uint64_t getDirtySize() const override { return m_cache.getDirtySize(); }
        void beginAtomic() override;
        void endAtomic() override;
        void cancelAtomic() override;
        void clearExpired() override;
        std::uint64_t flushDirty(std::uint64_t limit) override;
        void getStats(StatsCallback callback) const override;

        PrefixCache &getCache() { return m_cache; }

    private:
        std::shared_ptr<BaseStorage> m_storage;
        BaseStorage *const m_storage_ref;
        const AccessType m_access_type;
        const std::uint64_t m_page_size;
        const std::uint32_t m_page_shift;
        std::uint32_t m_state_num;
        PrefixCache m_cache;
        bool m_atomic = false;

        std::shared_ptr<DP_Lock> mapPage(std::uint64_t page, std::uint32_t state_num, FlagSet<AccessOptions> access);
        std::shared_ptr<BoundaryLock> mapBoundaryRange(std::uint64_t first, std::uint64_t address, std::uint64_t size,
                                                       std::uint32_t state_num, FlagSet<AccessOptions> access);
        std::shared_ptr<WideLock> mapWideRange(std::uint64_t first, std::uint64_t end, std::uint64_t address,
                                               std::uint64_t size, std::uint32_t state_num,
                                               FlagSet<AccessOptions> access);
        void hideStaleRanges(const std::vector<std::pair<std::uint64_t, std::uint32_t>> &changed);
    };

}
