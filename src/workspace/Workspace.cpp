#include "workspace/Workspace.hpp"

#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <iostream>

namespace vln
{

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

    void Workspace::stopThreads()
    {
        if (!m_workers) {
            return;
        }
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
        try {
            stopThreads();
            close(false, nullptr);
        } catch (const std::exception &e) {
            // A destructor cannot report: the fixtures are gone either way.
            std::cerr << "Exception " << e.what() << std::endl;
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
        if (!m_prefix_catalog.exists(name)) {
            if (access == AccessType::read_only) {
                THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
            }
            is_new = true;
            BDevStorage::create(path, page, dram_size_hint.value_or(DEFAULT_DRAM_SIZE_HINT), page_io_step_size);
        }
        auto storage =
            std::make_shared<BDevStorage>(path, access, lock_flags.value_or(m_lock_flags), meta_io_step_size);
        auto prefix = std::make_shared<PrefixImpl>(static_cast<const std::string &>(name), &m_cache.getDirtyMeter(),
                                                   &m_cache.getRecycler(), storage);
        std::shared_ptr<MetaAllocator> meta;
        try {
            if (is_new) {
                MetaAllocator::formatPrefix(prefix, page, slab_size.value_or(DEFAULT_SLAB_SIZE));
            }
            meta = std::make_shared<MetaAllocator>(prefix, &m_slab_recycler, true);
        } catch (...) {
            prefix->close();
            throw;
        }
        if (is_new) {
            Memspace memspace(prefix, meta);
            Fixture::formatFixture(memspace, *meta);
        }
        auto fixture = make_swine<Fixture>(*this, m_slot_cache, prefix, meta, 0);
        try {
            if (m_on_open) {
                m_on_open(fixture, is_new, access == AccessType::read_only, false);
            }
            if (is_new) {
                fixture->commit();
            }
        } catch (...) {
            // Nothing of a failed open may be written back: drop the fixture unclosed.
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
        if (auto open = findOpen(name)) {
            return open;
        }
        if (!access) {
            return {};
        }
        // Read before anything is opened: a bad setting fails the open cleanly.
        const bool autocommit_on =
            autocommit ? *autocommit : (!m_config || m_config->getBool("autocommit").value_or(true));
        bool is_new = false;
        swine_ptr<Fixture> fixture;
        try {
            fixture = openNew(name, *access, page_size, slab_size, dram_size_hint, lock_flags, meta_io_step_size,
                              page_io_step_size, is_new);
            m_open.emplace_back(name, fixture);
            m_fixture_catalog.add(name, *fixture);
        } catch (const PrefixNotFoundException &) {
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
        return m_fixture_catalog.drop(name, true);
    }

    bool Workspace::commit(const PrefixName &name)
    {
        auto fixture = findFixture(name);
        if (fixture->getAccessType() != AccessType::read_write) {
            THROWF(InputException) << "Prefix: " << name << " is not opened as read/write";
        }
        return fixture->commit();
    }

    bool Workspace::commitAll()
    {
        bool result = false;
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_write) {
                result |= entry.second->commit();
            }
        }
        return result;
    }

    bool Workspace::refresh(bool only_flagged)
    {
        bool result = false;
        for (const auto &entry : m_open) {
            if (entry.second->getAccessType() == AccessType::read_only) {
                result |= only_flagged ? entry.second->tryRefreshOnAccess() : entry.second->refresh();
            }
        }
        return result;
    }

    void Workspace::clearCache()
    {
        m_cache.getRecycler().clear();
        // An object still referenced from Python keeps its entry: dropping it would
        // let a second Python object appear for the same stored object.
        m_lang_cache->clear(true);
    }

    bool Workspace::exists(const PrefixName &name) const
    {
        return findOpen(name) || m_prefix_catalog.exists(name);
    }

    swine_ptr<Fixture> Workspace::tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access)
    {
        if (uuid == 0) {
            return getCurrentFixture();
        }
        // Copies share their source's UUID: the first opened answers.
        for (const auto &entry : m_open) {
            if (entry.second->getUUID() == uuid) {
                assureAccessType(*entry.second, access);
                return entry.second;
            }
        }
        if (!access) {
            return {};
        }
        m_fixture_catalog.refresh();
        auto name = m_fixture_catalog.getPrefixName(uuid);
        if (!name) {
            return {};
        }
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
        swine_ptr<Fixture> fixture = it->second;
        m_open.erase(it);
        const bool was_current = m_current && m_current.get() == fixture.get();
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
        fixture->close(false);
        return true;
    }

    void Workspace::close(bool abandon_python_refs, ProcessTimer *timer)
    {
        stopThreads();
        m_slot_cache.clear();
        while (!m_open.empty()) {
            swine_ptr<Fixture> fixture = m_open.front().second;
            m_open.erase(m_open.begin());
            fixture->close(abandon_python_refs, timer);
        }
        if (abandon_python_refs) {
            m_lang_cache->clear(false);
        }
        m_current = {};
        m_current_names.clear();
    }

    void Workspace::forEachPrefix(const PrefixVisitor &visitor)
    {
        for (const auto &entry : m_open) {
            if (!visitor(entry.second->getPrefix())) {
                return;
            }
        }
    }

    void Workspace::forEachFixture(const FixtureVisitor &visitor)
    {
        for (const auto &entry : m_open) {
            if (!visitor(entry.second->getPrefix(), false)) {
                return;
            }
        }
    }

    void Workspace::dropUnusedLangObjects() { m_lang_cache->clear(true); }

}
