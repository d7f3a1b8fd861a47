// Workspace: every prefix a process has open under one root directory, each as a
// Fixture, with the current prefix, commit, refresh, close and drop.
//
// Contract:
// - Prefix names are checked by the prefix catalog before anything touches the
//   file system (InputException "Invalid prefix name: ...").
// - openFixture finds an open fixture by name, else (with an access type) opens
//   the data file, creating, formatting and committing a new prefix when it is
//   opened read/write. A file it created is removed again on every failure; a
//   missing prefix gives an empty result.
// - Open fixtures are kept per name, in open order. A copied data file keeps its
//   source's UUID, so two open prefixes may share one: a lookup by name finds the
//   fixture of that name, a lookup by UUID the one opened first.
// - The open road (getFixtureEx) makes the fixture current and pushes its name on
//   the current-name stack; closing the current prefix makes the most recently
//   made-current prefix that is still open current again.
// - drop closes a fixture open under the name before it removes the data file,
//   so no later commit of that fixture is lost in an unlinked file.
// - The refresh and autocommit threads start with the workspace. Read-only
//   fixtures are registered with the refresh thread, read/write ones with the
//   autocommit thread unless opened with autocommit false; unset, the
//   configuration's "autocommit" decides (absent: on). The configuration's
//   "lang_cache_size" and "autocommit_interval" are read at construction.
//   stopThreads must be called without the API lock (a worker in a cycle waits for
//   it); close and the destructor stop threads still running as a last resort.
//   Neither may run on a thread inside its own atomic or locked section (an
//   autocommit cycle waits for that section's lock): InputException "Cannot close
//   the workspace inside an open atomic or locked section". A read/write prefix
//   taking part in an open atomic section cannot be closed alone (InputException
//   "Cannot close prefix <name> inside an open atomic section"): its close would
//   commit the section's provisional state.
// - Views: a view at given states is new each time; the head view (no states) is
//   reused while the current prefix is the one it was made for and each state it
//   fixed is still its prefix's last finalized state (commits by the autocommit
//   thread included). Views close before the fixtures.
// - Cache budget: the recycler's hooks are onFlushDirty and onCachePressure; the
//   latter does nothing (false) while any fixture commits. The language-cache
//   entries that cache pressure would drop are dropped at the next commit,
//   refresh or open of a prefix, never inside the page mapping that raised it.
// - Sections: the atomic hooks pass an atomic section's events to every
//   read/write fixture and remember the open context, which read/write fixtures
//   opened later join. Locked sections get ids from a counter that sinks back as
//   the highest ids end; endLocked reports each prefix changed inside the
//   section once, prefixes closed meanwhile included.
// - No locks: every other call runs under the process's API lock.
#pragma once

#include "core/memory/SlabRecycler.hpp"
#include "core/utils/hash.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/utils/InterProcessLock.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureThread.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/PrefixCatalog.hpp"
#include "workspace/SlotCache.hpp"
#include "workspace/Snapshot.hpp"
#include "workspace/WorkspaceCache.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vln
{

    class AtomicContext;
    class WorkspaceView;

    class Workspace : public Snapshot, public CacheHost
    {
    public:
        using OnOpenCallback = std::function<void(swine_ptr<Fixture>, bool is_new, bool read_only, bool is_snapshot)>;
        using FixtureOpenedCallback = std::function<void(swine_ptr<Fixture>, bool is_new)>;

        static constexpr std::uint64_t DEFAULT_PAGE_SIZE = 4096;
        static constexpr std::uint64_t DEFAULT_SLAB_SIZE = 0x4000000;
        static constexpr std::uint32_t DEFAULT_DRAM_SIZE_HINT = 0x3f00;
        static constexpr std::uint64_t DEFAULT_SLAB_CACHE = 256;
        static constexpr std::uint32_t DEFAULT_SLOT_CACHE = 0x4000;

        Workspace(const std::string &root, std::optional<std::uint64_t> cache_size = std::nullopt,
                  std::optional<std::uint64_t> slab_cache_size = std::nullopt,
                  std::optional<std::uint64_t> slot_cache_size = std::nullopt,
                  std::optional<std::uint64_t> flush_size = std::nullopt, OnOpenCallback on_open = {},
                  std::shared_ptr<Config> config = nullptr, std::optional<LockFlags> lock_flags = std::nullopt);
        Workspace(const Workspace &) = delete;
        Workspace &operator=(const Workspace &) = delete;
        ~Workspace() override;

        // Stops and joins both worker threads; later calls do nothing.
        void stopThreads();
        void setAutoCommitInterval(std::uint64_t interval_ms);
        // Null once the threads were stopped.
        FixtureThread *getAutoCommitThread();
        FixtureThread *getRefreshThread();

        // --- fixtures ---
        swine_ptr<Fixture> getFixtureEx(const PrefixName &name, AccessType access,
                                        std::optional<bool> autocommit = std::nullopt,
                                        std::optional<std::uint64_t> slab_size = std::nullopt,
                                        std::optional<LockFlags> lock_flags = std::nullopt,
                                        std::optional<std::uint64_t> meta_io_step_size = std::nullopt,
                                        std::optional<std::uint64_t> page_io_step_size = std::nullopt);
        swine_ptr<Fixture> openFixture(const PrefixName &name, std::optional<AccessType> access,
                                       std::optional<std::uint64_t> page_size = std::nullopt,
                                       std::optional<std::uint64_t> slab_size = std::nullopt,
                                       std::optional<std::uint32_t> dram_size_hint = std::nullopt,
                                       std::optional<bool> autocommit = std::nullopt,
                                       std::optional<LockFlags> lock_flags = std::nullopt,
                                       std::optional<std::uint64_t> meta_io_step_size = std::nullopt,
                                       std::optional<std::uint64_t> page_io_step_size = std::nullopt);
        void forEachFixture(const std::function<bool(Fixture &)> &fn);
        FixtureCatalog &getFixtureCatalog() { return m_fixture_catalog; }
        PrefixCatalog &getPrefixCatalog() { return m_prefix_catalog; }
        std::optional<std::uint64_t> getCurrentFixtureUUID() const;
        OnOpenCallback getOnOpenCallback() const { return m_on_open; }
        void setFixtureOpenedCallback(FixtureOpenedCallback callback) { m_fixture_opened = std::move(callback); }
        bool drop(const PrefixName &name);

        // --- transactions ---
        bool commit(const PrefixName &name);
        bool commitAll();
        bool refresh(bool only_flagged);

        // --- Snapshot ---
        bool exists(const PrefixName &name) const override;
        swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access) override;
        swine_ptr<Fixture> tryGetFixture(const PrefixName &name, std::optional<AccessType> access) override;
        swine_ptr<Fixture> getCurrentFixture() override;
        swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const override;
        void close(bool abandon_python_refs, ProcessTimer *timer) override;
        bool close(const PrefixName &name) override;
        std::shared_ptr<LangCache> getLangCache() const override { return m_lang_cache; }
        bool isMutable() const override { return true; }
        std::shared_ptr<Snapshot> getHeadWorkspace() override { return shared_from_this(); }
        std::optional<AccessType> getAccessType() const override { return std::nullopt; }
        std::uint64_t getPrefixCount() const override { return m_open.size(); }

        // --- CacheHost ---
        void forEachPrefix(const PrefixVisitor &visitor) override;
        void forEachFixture(const FixtureVisitor &visitor) override;
        void dropUnusedLangObjects() override;

        const std::shared_ptr<Config> &getConfig() const { return m_config; }

        // --- views ---
        using StateMap = std::unordered_map<std::string, std::uint64_t, FNV1aHash, std::equal_to<>>;
        // With a state number or a non-empty map a new view, else the head view.
        std::shared_ptr<WorkspaceView> getWorkspaceView(std::optional<std::uint64_t> state_num,
                                                        const StateMap &requested = {});
        std::shared_ptr<WorkspaceView> getWorkspaceHeadView();
        // The cached head view as it is; InputException "Frozen head snapshot not
        // available" without one.
        std::shared_ptr<WorkspaceView> getFrozenWorkspaceHeadView();

        // --- cache budget ---
        // Evicts what the page-cache recycler can evict and drops the language
        // cache's objects that nothing else references.
        void clearCache();
        void setCacheSize(std::uint64_t bytes);
        CacheRecycler &getCacheRecycler() { return m_cache.getRecycler(); }
        void onFlushDirty(std::uint64_t limit) { m_cache.onFlushDirty(limit); }
        bool onCachePressure(bool flag) { return m_cache.onEvicted(flag); }

        // --- atomic and locked sections ---
        void flushBeforeAtomic();
        void beginAtomic(AtomicContext *context);
        void preApproveAtomic();
        void endAtomic();
        void cancelAtomic();
        // Cancels the section on every read/write fixture still in it, reporting
        // (not throwing) what fails, and forgets the context: the way out of a
        // section whose approval or cancellation failed half-way.
        void abortAtomic(AtomicContext *context) noexcept;
        AtomicContext *getAtomicContext() const { return m_atomic_context; }
        std::uint32_t beginLocked();
        void endLocked(std::uint32_t id, const std::function<void(const std::string &, std::uint64_t)> &report);
        std::uint32_t getLockedSectionCounter() const { return m_locked_counter; }

    private:
        PrefixCatalog m_prefix_catalog;
        LockFlags m_lock_flags;
        SlabRecycler m_slab_recycler;
        std::shared_ptr<Config> m_config;
        FixtureCatalog m_fixture_catalog;
        OnOpenCallback m_on_open;
        FixtureOpenedCallback m_fixture_opened;
        std::shared_ptr<LangCache> m_lang_cache;
        SlotCache m_slot_cache;
        // Before the fixtures: their prefixes hold the recycler's and meter's addresses.
        WorkspaceCache m_cache;
        // The open fixtures under their names, in open order.
        std::vector<std::pair<std::string, swine_ptr<Fixture>>> m_open;
        swine_ptr<Fixture> m_current;
        std::vector<std::string> m_current_names;

        struct Workers
        {
            RefreshThread refresh;
            AutoCommitThread autocommit;
            std::vector<std::thread> threads;
        };
        std::unique_ptr<Workers> m_workers;

        std::vector<std::weak_ptr<WorkspaceView>> m_views;
        std::weak_ptr<WorkspaceView> m_head_view;
        // Set by cache pressure; the drop itself waits for the next commit, refresh or open.
        std::atomic<bool> m_lang_drop_pending{false};
        AtomicContext *m_atomic_context = nullptr;
        std::uint32_t m_locked_counter = 0;
        // The open locked sections, each with the thread that opened it.
        std::unordered_map<std::uint32_t, std::thread::id> m_active_locked;
        // Per locked section: the prefixes closed inside it after a change, with their states.
        std::unordered_map<std::uint32_t, std::vector<std::pair<std::string, std::uint64_t>>> m_closed_states;

        std::shared_ptr<WorkspaceView> addView(std::optional<std::uint64_t> state_num, const StateMap &requested);
        // Whether the head view still shows what a new one would.
        bool isHeadViewCurrent(const WorkspaceView &view) const;
        // Drops the unreferenced language-cache entries that cache pressure asked for.
        void dropPendingLangObjects();
        // InputException when this thread is inside its own atomic or locked section.
        void assureOutsideOwnSection() const;

        swine_ptr<Fixture> findOpen(const std::string &name) const;
        swine_ptr<Fixture> openNew(const PrefixName &name, AccessType access, std::optional<std::uint64_t> page_size,
                                   std::optional<std::uint64_t> slab_size, std::optional<std::uint32_t> dram_size_hint,
                                   std::optional<LockFlags> lock_flags,
                                   std::optional<std::uint64_t> meta_io_step_size,
                                   std::optional<std::uint64_t> page_io_step_size, bool &is_new);
    };

}
