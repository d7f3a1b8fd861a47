/*
 * Implements Snapshot over the live prefixes: m_open lists open fixtures by name in opening order,
 * a name stack tracks the current fixture, and views are held weakly with one cached head view.
 * openFixture calls openNew to build, format and first commit a prefix, then registers it and
 * hands it to the refresh or autocommit thread. Atomic and locked sections go to every read/write
 * fixture; states of prefixes closed inside a locked section wait in m_closed_states until
 * endLocked reports them. Closing takes views, threads, slot cache, then fixtures.
 */
#include "workspace/Workspace.hpp"

#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/WorkspaceView.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <unordered_set>

namespace vln
{

    // The worker threads start in the body, after every member exists; they capture the heap-held
    // Workers object, whose address does not change.
    Workspace::Workspace(const std::string &root, std::optional<std::uint64_t> cache_size,
                         std::optional<std::uint64_t> slab_cache_size, std::optional<std::uint64_t> slot_cache_size,
                         std::optional<std::uint64_t> flush_size, OnOpenCallback on_open,
                         std::shared_ptr<Config> config, std::optional<LockFlags> lock_flags)
        : m_prefix_catalog(root), m_lock_flags(lock_flags.value_or(LockFlags())),
          m_slab_recycler(slab_cache_size.value_or(DEFAULT_SLAB_CACHE)), m_config(std::move(config)),
          m_fixture_catalog(m_prefix_catalog), m_on_open(std::move(on_open)),
          m_lang_cache(std::make_shared<LangCache>(m_config ? m_config->getUnsignedLongLong("lang_cache_size")
                                                            : std::nullopt)),
          m_slot_cache(static_cast<std::uint32_t>(slot_cache_size.value_or(DEFAULT_SLOT_CACHE))),
          m_cache(*this, cache_size, flush_size), m_workers(std::make_unique<Workers>())
    {
        Workers &workers = *m_workers;
        workers.threads.emplace_back([&workers] { workers.refresh.run(); });
        workers.threads.emplace_back([&workers] { workers.autocommit.run(); });
        std::optional<unsigned long long> interval;
        try {
            interval = m_config ? m_config->getUnsignedLongLong("autocommit_interval") : std::nullopt;
        } catch (...) {
            // The threads are running: stop them before the object is given up.
            stopThreads();
            throw;
        }
        if (interval) {
            setAutoCommitInterval(*interval);
        }
    }

    void Workspace::assureOutsideOwnSection() const
    {
        // Called with or without the API lock (stopThreads runs without it): the
        // section bookkeeping is read under it.
        auto api = python::PyToolkit::lockApi();
        const std::thread::id self = std::this_thread::get_id();
        // Either this thread owns the open atomic section or it began one of the active locked
        // sections.
        bool inside = m_atomic_context && m_atomic_context->isOpen() && m_atomic_context->getOwnerThread() == self;
        for (const auto &entry : m_active_locked) {
            inside |= entry.second == self;
        }
        if (inside) {
            THROWF(InputException) << "Cannot close the workspace inside an open atomic or locked section";
        }
    }

    void Workspace::stopThreads()
    {
        // m_workers is null once the threads are stopped, so a second call does nothing; both
        // threads are told to stop before either is joined.
        if (!m_workers) {
            return;
        }
        // Joining would wait for an autocommit cycle that waits for this thread's section.
        assureOutsideOwnSection();
        m_workers->autocommit.stop();
        m_workers->refresh.stop();
        for (auto &thread : m_workers->threads) {
            thread.join();
        }
        m_workers.reset();
    }

    void Workspace::setAutoCommitInterval(std::uint64_t interval_ms)
    {
        if (m_workers) {
            m_workers->autocommit.setInterval(interval_ms);
        }
    }

    FixtureThread *Workspace::getAutoCommitThread() { return m_workers ? &m_workers->autocommit : nullptr; }

    FixtureThread *Workspace::getRefreshThread() { return m_workers ? &m_workers->refresh : nullptr; }

    Workspace::~Workspace()
    {
        // A std::exception from either call is printed; one thrown by stopThreads means close is
        // not reached.
        try {
            stopThreads();
            close(false, nullptr);
        } catch (const std::exception &e) {
            // A destructor cannot report: the fixtures are gone either way.
            std::cerr << "Exception " << e.what() << std::endl;
        }
    }

    namespace
    {
        // On the path of a failed open: the first failure is the one reported.
        void closeQuietly(MetaAllocator *meta) noexcept
        {
            // meta is null when the MetaAllocator's construction is what failed.
            if (!meta) {
                return;
            }
            try {
                meta->close();
            } catch (const std::exception &e) {
                std::cerr << "Exception " << e.what() << std::endl;
            }
        }
    }

    swine_ptr<Fixture> Workspace::findOpen(const std::string &name) const
    {
        for (const auto &[open_name, fixture] : m_open) {
            if (open_name == name) {
                return fixture;
            }
        }
        return {};
    }

    swine_ptr<Fixture> Workspace::openNew(const PrefixName &name, AccessType access,
                                          std::optional<std::uint64_t> page_size,
                                          std::optional<std::uint64_t> slab_size,
                                          std::optional<std::uint32_t> dram_size_hint,
                                          std::optional<LockFlags> lock_flags,
                                          std::optional<std::uint64_t> meta_io_step_size,
                                          std::optional<std::uint64_t> page_io_step_size, bool &is_new)
    {
        const std::uint64_t page = page_size.value_or(DEFAULT_PAGE_SIZE);
        const std::string path = m_prefix_catalog.getFileName(name);
        // A missing prefix opened read-only is not created but reported as
        // PrefixNotFoundException, which openFixture turns into an empty result.
        if (!m_prefix_catalog.exists(name)) {
            if (access == AccessType::read_only) {
                THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
            }
            // is_new is set before the storage is created, so the caller's catch drops the catalog
            // entry even when create itself fails.
            is_new = true;
            BDevStorage::create(path, page, dram_size_hint.value_or(DEFAULT_DRAM_SIZE_HINT), page_io_step_size);
        }
        // Lock flags not given fall back to the workspace's.
        auto storage =
            std::make_shared<BDevStorage>(path, access, lock_flags.value_or(m_lock_flags), meta_io_step_size);
        auto prefix = std::make_shared<PrefixImpl>(static_cast<const std::string &>(name), &m_cache.getDirtyMeter(),
                                                   &m_cache.getRecycler(), storage);
        std::shared_ptr<MetaAllocator> meta;
        try {
            // A new prefix is formatted in two stages: the prefix before its MetaAllocator is
            // made, then the fixture's structures through a temporary Memspace.
            if (is_new) {
                MetaAllocator::formatPrefix(prefix, page, slab_size.value_or(DEFAULT_SLAB_SIZE));
            }
            meta = std::make_shared<MetaAllocator>(prefix, &m_slab_recycler, true);
            if (is_new) {
                Memspace memspace(prefix, meta);
                Fixture::formatFixture(memspace, *meta);
            }
        } catch (...) {
            // The storage holds the writer's lock and an open file, the shared slab
            // cache this prefix's slabs: none may outlive the failure.
            closeQuietly(meta.get());
            prefix->close();
            throw;
        }
        auto fixture =
            make_swine<Fixture>(*this, m_slot_cache, prefix, meta, static_cast<int>(m_locked_counter));
        try {
            // The callback sees the fixture before anything is committed; a new fixture is
            // committed only after the callback returns.
            if (m_on_open) {
                m_on_open(fixture, is_new, access == AccessType::read_only, false);
            }
            if (is_new) {
                fixture->commit();
            }
        } catch (...) {
            // Nothing of a failed open may be written back: drop the fixture unclosed.
            closeQuietly(meta.get());
            fixture->getPrefix().close();
            throw;
        }
        return fixture;
    }

    swine_ptr<Fixture> Workspace::openFixture(const PrefixName &name, std::optional<AccessType> access,
                                              std::optional<std::uint64_t> page_size,
                                              std::optional<std::uint64_t> slab_size,
                                              std::optional<std::uint32_t> dram_size_hint,
                                              std::optional<bool> autocommit, std::optional<LockFlags> lock_flags,
                                              std::optional<std::uint64_t> meta_io_step_size,
                                              std::optional<std::uint64_t> page_io_step_size)
    {
        // Checks the name before anything else.
        (void)m_prefix_catalog.getFileName(name);
        // An open fixture is returned as it is, whatever access was asked; with no access the call
        // only looks up and opens nothing.
        if (auto open = findOpen(name)) {
            return open;
        }
        if (!access) {
            return {};
        }
        // Opening is a safe point for a lang-cache drop requested under cache pressure.
        dropPendingLangObjects();
        // Read before anything is opened: a bad setting fails the open cleanly.
        const bool autocommit_on =
            autocommit ? *autocommit : (!m_config || m_config->getBool("autocommit").value_or(true));
        bool is_new = false;
        swine_ptr<Fixture> fixture;
        try {
            fixture = openNew(name, *access, page_size, slab_size, dram_size_hint, lock_flags, meta_io_step_size,
                              page_io_step_size, is_new);
            // A read/write fixture opened inside an atomic section joins it at once, like those
            // open when it began.
            if (m_atomic_context && *access == AccessType::read_write) {
                fixture->beginAtomic(m_atomic_context);
            }
            m_open.emplace_back(name, fixture);
            m_fixture_catalog.add(name, *fixture);
        } catch (const PrefixNotFoundException &) {
            // A prefix created by this failed open is dropped from the catalog, so a later open
            // starts it afresh.
            if (is_new) {
                m_fixture_catalog.drop(name, true);
            }
            return {};
        } catch (...) {
            if (is_new) {
                m_fixture_catalog.drop(name, true);
            }
            throw;
        }
        // Read-only fixtures go to the refresh thread, read/write ones to the autocommit thread
        // when autocommit is on; after stopThreads neither thread exists and the fixture gets
        // none.
        if (m_workers) {
            if (*access == AccessType::read_only) {
                m_workers->refresh.addFixture(fixture);
            } else if (autocommit_on) {
                m_workers->autocommit.addFixture(fixture);
            }
        }
        if (m_fixture_opened) {
            m_fixture_opened(fixture, is_new);
        }
        return fixture;
    }

    swine_ptr<Fixture> Workspace::getFixtureEx(const PrefixName &name, AccessType access,
                                               std::optional<bool> autocommit, std::optional<std::uint64_t> slab_size,
                                               std::optional<LockFlags> lock_flags,
                                               std::optional<std::uint64_t> meta_io_step_size,
                                               std::optional<std::uint64_t> page_io_step_size)
    {
        auto fixture = openFixture(name, access, std::nullopt, slab_size, std::nullopt, autocommit, lock_flags,
                                   meta_io_step_size, page_io_step_size);
        if (!fixture) {
            THROWF(InputException) << "Prefix: " << name << " not found";
        }
        // The name is pushed only when the current fixture changes: opening A, B, then A gives the
        // stack A, B, A, so closing that A falls back to B.
        if (!m_current || m_current.get() != fixture.get()) {
            m_current = fixture;
            m_current_names.push_back(name);
        }
        return fixture;
    }

    void Workspace::forEachFixture(const std::function<bool(Fixture &)> &fn)
    {
        for (const auto &entry : m_open) {
            if (!fn(*entry.second)) {
                return;
            }
        }
    }

    std::optional<std::uint64_t> Workspace::getCurrentFixtureUUID() const
    {
        if (!m_current) {
            return std::nullopt;
        }
        return m_current->getUUID();
    }

    bool Workspace::drop(const PrefixName &name)
    {
        // Checked before a fixture is closed or a file removed.
        (void)m_prefix_catalog.getFileName(name);
        // Removing the file under an open fixture would lose its later commits.
        close(name);
        // The catalog drop runs even when the prefix was not open.
        return m_fixture_catalog.drop(name, true);
    }

    bool Workspace::commit(const PrefixName &name)
    {
        dropPendingLangObjects();
        // findFixture throws InputException when the prefix is not open.
        auto fixture = findFixture(name);
        if (fixture->getAccessType() != AccessType::read_write) {
            THROWF(InputException) << "Prefix: " << name << " is not opened as read/write";
        }
        const bool written = fixture->commit();
        if (written) {
            // A written commit makes the cached head view stale, so the next head view is built
            // afresh.
            m_head_view.reset();
        }
        return written;
    }

    bool Workspace::commitAll()
    {
        dropPendingLangObjects();
        bool result = false;
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_write) {
                // |= on bool evaluates both sides, so every read/write fixture is committed, not
                // only those before the first that wrote.
                result |= entry.second->commit();
            }
        }
        if (result) {
            m_head_view.reset();
        }
        return result;
    }

    bool Workspace::refresh(bool only_flagged)
    {
        dropPendingLangObjects();
        bool result = false;
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_only) {
                // only_flagged picks tryRefreshOnAccess over an unconditional refresh; read/write
                // fixtures are left alone.
                result |= only_flagged ? entry.second->tryRefreshOnAccess() : entry.second->refresh();
            }
        }
        return result;
    }

    bool Workspace::exists(const PrefixName &name) const
    {
        // True for an open fixture even when the catalog does not list it.
        return findOpen(name) || m_prefix_catalog.exists(name);
    }

    swine_ptr<Fixture> Workspace::tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access)
    {
        if (uuid == 0) {
            // UUID 0 means the current fixture, and getCurrentFixture throws when there is none
            // rather than giving an empty result.
            return getCurrentFixture();
        }
        // Copies share their source's UUID: the first opened answers.
        for (const auto &entry : m_open) {
            if (entry.second->getUUID() == uuid) {
                assureAccessType(*entry.second, access);
                return entry.second;
            }
        }
        // With no access asked, only open fixtures are searched.
        if (!access) {
            return {};
        }
        m_fixture_catalog.refresh();
        auto name = m_fixture_catalog.getPrefixName(uuid);
        if (!name) {
            return {};
        }
        // A UUID whose name is known but whose prefix cannot be opened fails instead of returning
        // empty.
        auto fixture = openFixture(PrefixName(*name), access);
        if (!fixture) {
            THROWF(InputException) << "Prefix: " << *name << " not found";
        }
        return fixture;
    }

    swine_ptr<Fixture> Workspace::tryGetFixture(const PrefixName &name, std::optional<AccessType> access)
    {
        return openFixture(name, access);
    }

    swine_ptr<Fixture> Workspace::getCurrentFixture()
    {
        if (!m_current) {
            THROWF(InternalException) << "vorlen: no default prefix exists";
        }
        return m_current;
    }

    swine_ptr<Fixture> Workspace::tryFindFixture(const PrefixName &name) const
    {
        return findOpen(name);
    }

    bool Workspace::close(const PrefixName &name)
    {
        auto it = std::find_if(m_open.begin(), m_open.end(), [&](const auto &entry) {
            return entry.first == static_cast<const std::string &>(name);
        });
        if (it == m_open.end()) {
            return false;
        }
        // The fixture is held by value so it stays alive after its m_open entry is erased.
        swine_ptr<Fixture> fixture = it->second;
        // Its close would commit the section's provisional state, which neither the
        // section's approval nor its cancellation could reach any more.
        if (fixture->getAtomicContext()) {
            THROWF(InputException) << "Cannot close prefix " << name << " inside an open atomic section";
        }
        // What the prefix changed inside the open locked sections is reported when they end.
        std::unordered_set<std::uint32_t> recorded;
        // Each still-active locked-section id gets one name and state-number pair per close, taken
        // as the fixture stands now; endLocked reports those pairs.
        fixture->drainMutationLogs([&](std::uint32_t id) {
            if (m_active_locked.count(id) && recorded.insert(id).second) {
                m_closed_states[id].emplace_back(name.raw(), fixture->getStateNum());
            }
        });
        // Views read the prefix through this fixture's storage: theirs go first.
        for (auto &weak : m_views) {
            if (auto view = weak.lock()) {
                view->closePrefix(fixture->getPrefixName().raw());
            }
        }
        // Closed before it leaves the map: a final commit that fails leaves the
        // fixture open and reachable with its changes.
        fixture->close(false);
        m_open.erase(std::find_if(m_open.begin(), m_open.end(),
                                  [&](const auto &entry) { return entry.second.get() == fixture.get(); }));
        const bool was_current = m_current && m_current.get() == fixture.get();
        // Closing the current fixture pops its name and walks back to the latest name still open:
        // with A, B, C and C current, closing C makes B current, or A when B was closed earlier;
        // names of fixtures closed while not current are skipped here.
        if (was_current) {
            m_current = {};
            m_current_names.pop_back();
            while (!m_current_names.empty() && !m_current) {
                if (auto next = findOpen(m_current_names.back())) {
                    m_current = next;
                } else {
                    m_current_names.pop_back();
                }
            }
        }
        return true;
    }

    void Workspace::close(bool abandon_python_refs, ProcessTimer *timer)
    {
        assureOutsideOwnSection();
        std::optional<ProcessTimer> own_timer;
        // With a caller's timer, a child timer named after this method is passed down to each
        // fixture's close.
        if (timer) {
            own_timer.emplace("Workspace::close", timer);
            timer = &*own_timer;
        }
        // Views first: their snapshot fixtures read the prefixes of the fixtures below.
        auto views = std::move(m_views);
        // m_views is emptied explicitly after the move; each view closes without the caller's
        // timer.
        m_views.clear();
        m_head_view.reset();
        for (auto &weak : views) {
            if (auto view = weak.lock()) {
                view->close(abandon_python_refs, nullptr);
            }
        }
        // The background threads are stopped and joined before any fixture closes.
        stopThreads();
        // The slot cache's strong references go before the fixtures close, so cached containers
        // held nowhere else are freed.
        m_slot_cache.clear();
        while (!m_open.empty()) {
            swine_ptr<Fixture> fixture = m_open.front().second;
            // Each fixture leaves m_open before its close; fixtures close in the order they were
            // opened.
            m_open.erase(m_open.begin());
            fixture->close(abandon_python_refs, timer);
        }
        if (abandon_python_refs) {
            // The Python references are not given back: the objects may outlive
            // the interpreter's willingness to release them.
            m_lang_cache->abandonAll();
        }
        // The current fixture and its name stack are cleared only after every fixture closed.
        m_current = {};
        m_current_names.clear();
    }

    void Workspace::forEachPrefix(const PrefixVisitor &visitor)
    {
        for (const auto &entry : m_open) {
            // A visitor returning false stops the walk.
            if (!visitor(entry.second->getPrefix())) {
                return;
            }
        }
    }

    void Workspace::forEachFixture(const FixtureVisitor &visitor)
    {
        for (const auto &entry : m_open) {
            if (!visitor(entry.second->getPrefix(), entry.second->isCommitPending())) {
                return;
            }
        }
    }

    // Cache pressure comes in the middle of mapping a page: giving Python objects
    // back there may destroy stored objects, which map pages again and would wait
    // for the page this thread is mapping. The drop waits for a safe point.
    void Workspace::dropUnusedLangObjects() { m_lang_drop_pending.store(true); }

    void Workspace::dropPendingLangObjects()
    {
        // exchange clears the flag as it reads it, so one request gives one clear; the drop runs
        // at openFixture, commit, commitAll and refresh.
        if (m_lang_drop_pending.exchange(false)) {
            m_lang_cache->clear(true);
        }
    }


    // --- views ---

    std::shared_ptr<WorkspaceView> Workspace::addView(std::optional<std::uint64_t> state_num,
                                                      const StateMap &requested)
    {
        auto view = std::make_shared<WorkspaceView>(*this, state_num, requested);
        // Expired views are pruned on each add so m_views does not grow with views already gone.
        m_views.erase(std::remove_if(m_views.begin(), m_views.end(), [](const auto &weak) { return weak.expired(); }),
                      m_views.end());
        m_views.push_back(view);
        return view;
    }

    std::shared_ptr<WorkspaceView> Workspace::getWorkspaceView(std::optional<std::uint64_t> state_num,
                                                               const StateMap &requested)
    {
        // A fixed state number or any requested state makes a new view each time; only the plain
        // head view is cached and reused.
        if (state_num || !requested.empty()) {
            return addView(state_num, requested);
        }
        return getWorkspaceHeadView();
    }

    bool Workspace::isHeadViewCurrent(const WorkspaceView &view) const
    {
        // A closed view, or one made for another default fixture, is stale.
        if (view.isClosed() || view.getDefaultUUID() != getCurrentFixtureUUID()) {
            return false;
        }
        if (m_current && view.getDefaultName() != m_current->getPrefixName().raw()) {
            return false;
        }
        // The autocommit thread and refreshes move prefixes on without dropping the view.
        for (const auto &[name, state] : view.getFixedStates()) {
            auto open = findOpen(name);
            // A prefix closed since the view was made, or moved to another state, makes it stale.
            if (!open || open->getPrefix().getStateNum(true) != state) {
                return false;
            }
        }
        return true;
    }

    std::shared_ptr<WorkspaceView> Workspace::getWorkspaceHeadView()
    {
        // The cached head view is reused only while isHeadViewCurrent holds; otherwise a new one
        // replaces it.
        if (auto view = m_head_view.lock(); view && isHeadViewCurrent(*view)) {
            return view;
        }
        auto view = addView(std::nullopt, {});
        m_head_view = view;
        return view;
    }

    std::shared_ptr<WorkspaceView> Workspace::getFrozenWorkspaceHeadView()
    {
        // Unlike getWorkspaceHeadView, the cached view is returned without checking whether it is
        // current.
        auto view = m_head_view.lock();
        if (!view) {
            THROWF(InputException) << "Frozen head snapshot not available";
        }
        return view;
    }

    // --- cache budget ---

    void Workspace::clearCache()
    {
        m_cache.getRecycler().clear();
        // An object still referenced from Python keeps its entry: dropping it would
        // let a second Python object appear for the same stored object.
        m_lang_cache->clear(true);
    }

    void Workspace::setCacheSize(std::uint64_t bytes) { m_cache.getRecycler().resize(bytes); }

    // --- atomic and locked sections ---

    void Workspace::flushBeforeAtomic()
    {
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_write) {
                entry.second->flushBeforeAtomic();
            }
        }
    }

    void Workspace::beginAtomic(AtomicContext *context)
    {
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_write) {
                // Only read/write fixtures take part in sections, here and in each section method
                // below.
                entry.second->beginAtomic(context);
            }
        }
        // The context is kept so read/write fixtures opened later join the section.
        m_atomic_context = context;
    }

    void Workspace::preApproveAtomic()
    {
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_write) {
                entry.second->preApproveAtomic();
            }
        }
    }

    void Workspace::endAtomic()
    {
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_write) {
                entry.second->endAtomic();
            }
        }
        // Once cleared, fixtures opened later no longer join a section.
        m_atomic_context = nullptr;
    }

    void Workspace::cancelAtomic()
    {
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_write) {
                entry.second->cancelAtomic();
            }
        }
        m_atomic_context = nullptr;
    }

    void Workspace::abortAtomic(AtomicContext *) noexcept
    {
        for (const auto &entry : m_open) {
            Fixture &fixture = *entry.second;
            // Only a prefix still at its provisional state has one to drop.
            if (fixture.getAccessType() != AccessType::read_write || fixture.isClosed() || !fixture.isAtomic()) {
                continue;
            }
            // Unlike cancelAtomic, a failure of one fixture is printed and the rest are still
            // cancelled.
            try {
                fixture.cancelAtomic();
            } catch (const std::exception &e) {
                std::cerr << "Exception " << e.what() << std::endl;
            }
        }
        m_atomic_context = nullptr;
    }

    std::uint32_t Workspace::beginLocked()
    {
        // Ids come from m_locked_counter: with sections 0 and 1 active the next is 2; closed
        // states left under a reused id are dropped below.
        const std::uint32_t id = m_locked_counter++;
        // The owning thread is recorded so closing the workspace from it is refused.
        m_active_locked[id] = std::this_thread::get_id();
        m_closed_states.erase(id);
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_write) {
                entry.second->beginLocked(id);
            }
        }
        return id;
    }

    void Workspace::endLocked(std::uint32_t id,
                              const std::function<void(const std::string &, std::uint64_t)> &report)
    {
        std::unordered_set<std::string, FNV1aHash, std::equal_to<>> reported;
        for (const auto &entry : m_open) {
            Fixture &fixture = *entry.second;
            if (fixture.getAccessType() != AccessType::read_write) {
                continue;
            }
            // A name is reported once: open fixtures with their current state first, then states
            // recorded when fixtures closed inside the section, skipped for a name already
            // reported, such as a prefix reopened since.
            if (fixture.endLocked(id) && reported.insert(entry.first).second) {
                report(entry.first, fixture.getStateNum());
            }
        }
        if (auto closed = m_closed_states.find(id); closed != m_closed_states.end()) {
            auto pairs = std::move(closed->second);
            m_closed_states.erase(closed);
            for (const auto &[name, state] : pairs) {
                if (reported.insert(name).second) {
                    report(name, state);
                }
            }
        }
        m_active_locked.erase(id);
        // The counter falls back past ids no longer active: with 0 and 1 active and counter 2,
        // ending 0 keeps it at 2, then ending 1 drops it to 0, so an id is reused only after all
        // higher ones end.
        while (m_locked_counter > 0 && !m_active_locked.count(m_locked_counter - 1)) {
            --m_locked_counter;
        }
    }

}
