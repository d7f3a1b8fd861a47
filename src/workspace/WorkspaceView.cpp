/*
 * Gives read-only snapshot fixtures, keyed by prefix name, at state numbers that stay fixed once
 * chosen. The constructor fixes a state for the default prefix and for every fixture open in the
 * workspace. getStateNum fixes a requested state the first time a prefix is asked for. Lookups go
 * through openSnapshot, which creates the snapshot, runs the workspace's on-open callback and
 * registers the result. The close methods release the snapshots; after a full close, every lookup
 * throws.
 */
#include "workspace/WorkspaceView.hpp"

#include "core/memory/Prefix.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

#include <exception>
#include <iostream>
#include <limits>
#include <vector>

namespace vln
{

    WorkspaceView::WorkspaceView(Workspace &workspace, std::optional<std::uint64_t> state_num,
                                 const StateMap &requested)
        : m_requested(requested), m_lang_cache(std::make_shared<LangCache>()), m_workspace(&workspace),
          m_workspace_ref(workspace.weak_from_this()), m_default_uuid(workspace.getCurrentFixtureUUID())
    {
        // Example: with no state number and requested {"a": 5}, a default prefix "a" is read at 5.
        // With state number 7 and the same map, the constructor throws.
        std::optional<std::uint64_t> default_state = state_num;
        if (m_default_uuid) {
            // The current fixture itself: a copy open beside it shares its UUID.
            swine_ptr<Fixture> fixture = workspace.getCurrentFixture();
            const std::string name = fixture->getPrefixName().raw();
            m_default_name = name;
            auto named = m_requested.find(name);
            if (!default_state) {
                default_state = named != m_requested.end() ? named->second : fixture->getPrefix().getStateNum(true);
            } else if (named != m_requested.end() && named->second != *default_state) {
                THROWF(InternalException) << "Conflicting state numbers requested for the default fixture: " << name;
            }
            // The default prefix is fixed first, so the fixture walk below skips it.
            m_fixed_states[name] = *default_state;
        }
        workspace.forEachFixture([&](Fixture &fixture) {
            const std::string name = fixture.getPrefixName().raw();
            m_known_names.insert(name);
            if (m_fixed_states.count(name)) {
                return true;
            }
            auto named = m_requested.find(name);
            m_fixed_states[name] = named != m_requested.end() ? named->second : fixture.getPrefix().getStateNum(true);
            return true;
        });
    }

    WorkspaceView::~WorkspaceView()
    {
        // The catch keeps a failing close from escaping the destructor.
        try {
            // The snapshot fixtures name this view as their owner: none may outlive it open.
            close(false, nullptr);
        } catch (const std::exception &e) {
            std::cerr << "Exception " << e.what() << std::endl;
        }
    }

    std::optional<std::uint64_t> WorkspaceView::getStateNum(const Fixture &head_fixture)
    {
        const std::string name = head_fixture.getPrefixName().raw();
        if (auto fixed = m_fixed_states.find(name); fixed != m_fixed_states.end()) {
            return fixed->second;
        }
        // A requested number is fixed on first use, so every later call gives the same state. A
        // prefix with no fixed or requested number gets none.
        if (auto named = m_requested.find(name); named != m_requested.end()) {
            m_fixed_states[name] = named->second;
            return named->second;
        }
        return std::nullopt;
    }

    void WorkspaceView::assureOpen(std::optional<AccessType> access) const
    {
        if (m_closed) {
            THROWF(InternalException) << "WorkspaceView is closed";
        }
        if (access && *access != AccessType::read_only) {
            THROWF(InternalException) << "WorkspaceView does not support read/write access";
        }
    }

    swine_ptr<Fixture> WorkspaceView::openSnapshot(const swine_ptr<Fixture> &head)
    {
        std::optional<std::uint32_t> state;
        if (auto wanted = getStateNum(*head)) {
            // A number past the 32-bit state range would name another state once cut.
            if (*wanted > std::numeric_limits<std::uint32_t>::max()) {
                THROWF(InputException) << "Requested state number is not available (" << head->getPrefixName()
                                       << "): " << *wanted;
            }
            state = static_cast<std::uint32_t>(*wanted);
        }
        // The snapshot is created even when the state is unset.
        swine_ptr<Fixture> snapshot = head->createSnapshot(*this, state);
        if (auto on_open = m_workspace->getOnOpenCallback()) {
            try {
                on_open(snapshot, false, true, true);
                // Type bindings are copied only after the callback has run, and only when both
                // fixtures hold a class factory.
                auto *head_classes = head->getResources().trySelect<object_model::ClassFactory>();
                auto *classes = snapshot->getResources().trySelect<object_model::ClassFactory>();
                if (head_classes && classes) {
                    classes->copyTypeBindings(*head_classes);
                }
            } catch (...) {
                // A snapshot whose set-up failed is closed rather than left open and unregistered.
                snapshot->close(false);
                throw;
            }
        }
        const std::string name = head->getPrefixName().raw();
        // Registration happens only after a successful set-up, so later lookups get this same
        // snapshot.
        m_fixtures[name] = snapshot;
        m_names.insert(name);
        return snapshot;
    }

    swine_ptr<Fixture> WorkspaceView::tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access)
    {
        assureOpen(access);
        if (uuid == 0) {
            if (!m_default_uuid) {
                THROWF(InternalException) << "No default fixture";
            }
            // UUID 0 stands for the default prefix, which is reached by its name.
            return Snapshot::getFixture(PrefixName(*m_default_name));
        }
        swine_ptr<Fixture> head = m_workspace->tryGetFixture(uuid, AccessType::read_only);
        if (!head) {
            return {};
        }
        // A UUID is resolved to a prefix name, so both kinds of lookup share one snapshot per
        // name.
        return tryGetFixture(head->getPrefixName(), access);
    }

    swine_ptr<Fixture> WorkspaceView::tryGetFixture(const PrefixName &name, std::optional<AccessType> access)
    {
        assureOpen(access);
        if (auto it = m_fixtures.find(name.raw()); it != m_fixtures.end()) {
            return it->second;
        }
        swine_ptr<Fixture> head = m_workspace->tryGetFixture(name, AccessType::read_only);
        if (!head) {
            return {};
        }
        return openSnapshot(head);
    }

    swine_ptr<Fixture> WorkspaceView::getCurrentFixture()
    {
        assureOpen(std::nullopt);
        if (!m_default_uuid) {
            THROWF(InternalException) << "No default fixture";
        }
        return Snapshot::getFixture(PrefixName(*m_default_name));
    }

    swine_ptr<Fixture> WorkspaceView::tryFindFixture(const PrefixName &name) const
    {
        // Closed, the view may have outlived its workspace: it is not asked.
        assureOpen(std::nullopt);
        if (auto it = m_fixtures.find(name.raw()); it != m_fixtures.end()) {
            return it->second;
        }
        // A name is looked up only if the view opened it before or the workspace catalog knows it.
        if (!m_names.count(name.raw()) && !m_workspace->getFixtureCatalog().getUUID(name)) {
            return {};
        }
        // Finding opens the prefix in the view, as any lookup of it does.
        return const_cast<WorkspaceView *>(this)->Snapshot::getFixture(name);
    }

    bool WorkspaceView::exists(const PrefixName &name) const
    {
        return m_known_names.count(name.raw()) != 0;
    }

    void WorkspaceView::close(bool abandon_python_refs, ProcessTimer *timer)
    {
        if (m_closed) {
            return;
        }
        std::optional<ProcessTimer> own_timer;
        if (timer) {
            own_timer.emplace("WorkspaceView::close", timer);
        }
        ProcessTimer *timer_ptr = own_timer ? &*own_timer : nullptr;
        // The flag is set first, so a second close returns at once.
        m_closed = true;
        // Every fixture is closed even when one fails; the first failure is reported.
        auto fixtures = std::move(m_fixtures);
        m_fixtures.clear();
        std::exception_ptr failure;
        for (auto &entry : fixtures) {
            try {
                entry.second->close(abandon_python_refs, timer_ptr);
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        // The snapshots are released before the language cache is reset.
        fixtures.clear();
        if (abandon_python_refs && m_lang_cache) {
            m_lang_cache->abandonAll();
        }
        m_lang_cache.reset();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    bool WorkspaceView::close(const PrefixName &name)
    {
        if (m_closed) {
            return false;
        }
        auto it = m_fixtures.find(name.raw());
        if (it == m_fixtures.end()) {
            return false;
        }
        swine_ptr<Fixture> fixture = it->second;
        // The entry is erased before closing, so the view stops handing out this snapshot even if
        // the close throws.
        m_fixtures.erase(it);
        fixture->close(false);
        return true;
    }

    void WorkspaceView::closePrefix(const std::string &name)
    {
        if (!m_closed) {
            close(PrefixName(name));
        }
    }

    // Gives null once the workspace is gone; m_workspace is not used here.
    std::shared_ptr<Snapshot> WorkspaceView::getHeadWorkspace() { return m_workspace_ref.lock(); }

}
