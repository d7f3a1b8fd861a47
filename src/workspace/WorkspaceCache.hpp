// WorkspaceCache: the part of a workspace that looks after the memory of all its
// open prefixes: the dirty meter shared by their dirty lists, the cache recycler
// with its byte budget, and the two recycler callbacks (writing out dirty pages
// when they crowd the budget, pruning the page caches after an eviction).
//
// Contract:
// - The workspace owns one WorkspaceCache and gives it a CacheHost: the open
//   prefixes in memspace order, the live fixtures in fixture-list order, and the
//   language cache. The host must outlive the WorkspaceCache.
// - The dirty meter and the recycler live as long as this object; prefixes get
//   their addresses and must be closed before it is destroyed.
// - onFlushDirty runs with the recycler's mutex held (it is the recycler's flush
//   callback): it and everything it calls must not use the recycler.
// - onEvicted is re-entrancy guarded: a call while another runs returns false at
//   once, which makes the recycler call again at its next update.
#pragma once

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Prefix.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace vln
{

    // What the cache needs to know of the workspace that owns it.
    class CacheHost
    {
    public:
        // Returns false to stop a visit.
        using PrefixVisitor = std::function<bool(Prefix &prefix)>;
        using FixtureVisitor = std::function<bool(Prefix &prefix, bool committing)>;

        virtual ~CacheHost() = default;
        // The prefixes of the open memspaces, in their order.
        virtual void forEachPrefix(const PrefixVisitor &visitor) = 0;
        // The prefixes of the fixtures still alive, in fixture-list order, each
        // with whether its fixture is in the middle of a commit.
        virtual void forEachFixture(const FixtureVisitor &visitor) = 0;
        // Asks for the language-cache entries nothing else references to be
        // dropped. Called while a page is being mapped: the host must not drop
        // them there (giving an object back can destroy a stored object, which
        // maps pages again), only at a point where no mapping is under way.
        virtual void dropUnusedLangObjects() = 0;
    };

    class WorkspaceCache
    {
    public:
        // The recycler's budget when the workspace is given no `cache_size`.
        static constexpr std::uint64_t DEFAULT_CACHE_SIZE = 0x80000000;

        // flush_size: the recycler's flush size (none: the recycler's default).
        WorkspaceCache(CacheHost &host, std::optional<std::uint64_t> cache_size = std::nullopt,
                       std::optional<std::uint64_t> flush_size = std::nullopt);
        WorkspaceCache(const WorkspaceCache &) = delete;
        WorkspaceCache &operator=(const WorkspaceCache &) = delete;

        std::atomic<std::int64_t> &getDirtyMeter() { return m_dirty_meter; }
        CacheRecycler &getRecycler() { return m_recycler; }

        // The recycler's flush callback: asks the prefixes to write about `size`
        // bytes of dirty locks, each in proportion to its share of the dirty total.
        void onFlushDirty(std::uint64_t size);
        // The recycler's eviction callback: prunes every page cache; `fits` false
        // also trims the language cache. False when it could not run to the end.
        bool onEvicted(bool fits);

    private:
        CacheHost &m_host;
        std::atomic<std::int64_t> m_dirty_meter{0};
        std::atomic<bool> m_evicting{false};
        // Last: its callbacks use everything above.
        CacheRecycler m_recycler;
    };

}
