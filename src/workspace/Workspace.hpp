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
// - No locks: every other call runs under the process's API lock.
#pragma once

#include "core/memory/SlabRecycler.hpp"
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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vln
{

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
        // Evicts what the page-cache recycler can evict and drops the language
        // cache's objects that nothing else references.
        void clearCache();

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

        swine_ptr<Fixture> findOpen(const std::string &name) const;
        swine_ptr<Fixture> openNew(const PrefixName &name, AccessType access, std::optional<std::uint64_t> page_size,
                                   std::optional<std::uint64_t> slab_size, std::optional<std::uint32_t> dram_size_hint,
                                   std::optional<LockFlags> lock_flags,
                                   std::optional<std::uint64_t> meta_io_step_size,
                                   std::optional<std::uint64_t> page_io_step_size, bool &is_new);
    };

}
