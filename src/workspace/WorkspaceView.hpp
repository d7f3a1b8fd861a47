// WorkspaceView: a read-only picture of the workspace at fixed state numbers.
// Each prefix asked of it is opened as a snapshot fixture over the head
// fixture's prefix, at the state chosen for that prefix when the view was made
// (the prefixes open in the workspace then) or when it is first opened through
// the view (any other prefix: the requested state, else its last committed one).
//
// Contract:
// - Made only by the workspace (getWorkspaceView, getWorkspaceHeadView), which
//   keeps a weak pointer to it; the view refers to the workspace without owning
//   it, and the workspace closes every view still alive before its fixtures.
// - The default prefix is the workspace's current one when the view is made. A
//   state number given with a map that names the default prefix with another
//   number is refused (InternalException "Conflicting state numbers requested for
//   the default fixture: <name>").
// - Lookups refuse read/write access ("WorkspaceView does not support read/write
//   access") and every lookup of a closed view fails ("WorkspaceView is closed");
//   UUID 0 and getCurrentFixture without a default prefix fail with "No default
//   fixture". Asking for a prefix twice gives the same snapshot fixture.
// - Prefixes are told apart by name, as the workspace does: a copy of a prefix
//   open beside its source shares the source's UUID, yet is its own prefix with
//   its own states. A lookup by UUID goes through the workspace's fixture of
//   that UUID (the first opened answers) to its name.
// - A lookup of a prefix not open in the workspace opens it there read-only;
//   exists answers whether the prefix was open in the workspace when the view
//   was made.
// - closePrefix lets the view's snapshot fixture of one prefix go before the
//   workspace closes that prefix's head fixture, whose storage it reads; a
//   later lookup through the view opens it again at the state it fixed.
// - close closes the view's fixtures and lets go of its language cache; the
//   names and states it fixed stay. A second close does nothing. A closed view
//   never touches the workspace again (it may be gone): exists answers from the
//   names it kept, getHeadWorkspace gives null once the workspace is gone.
// - No locks: used under the API lock like the workspace.
#pragma once

#include "core/utils/hash.hpp"
#include "workspace/Snapshot.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vln
{

    class Workspace;

    class WorkspaceView : public Snapshot
    {
    public:
        struct UUIDHash
        {
            std::size_t operator()(std::uint64_t uuid) const noexcept
            {
                return static_cast<std::size_t>(fnv1a64(reinterpret_cast<const char *>(&uuid), sizeof(uuid)));
            }
        };
        using StateMap = std::unordered_map<std::string, std::uint64_t, FNV1aHash, std::equal_to<>>;
        using FixedStates = std::unordered_map<std::string, std::uint64_t, FNV1aHash, std::equal_to<>>;

        WorkspaceView(Workspace &workspace, std::optional<std::uint64_t> state_num, const StateMap &requested);
        WorkspaceView(const WorkspaceView &) = delete;
        WorkspaceView &operator=(const WorkspaceView &) = delete;
        ~WorkspaceView() override;

        // The state at which the view reads the prefix of a head fixture; none
        // for its last committed state.
        std::optional<std::uint64_t> getStateNum(const Fixture &head_fixture);
        const FixedStates &getFixedStates() const { return m_fixed_states; }
        std::optional<std::uint64_t> getDefaultUUID() const { return m_default_uuid; }
        const std::optional<std::string> &getDefaultName() const { return m_default_name; }
        // Closes the view's snapshot fixture of the prefix, if it has one.
        void closePrefix(const std::string &name);
        bool isClosed() const { return m_closed; }

        // --- Snapshot ---
        bool exists(const PrefixName &name) const override;
        swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access) override;
        swine_ptr<Fixture> tryGetFixture(const PrefixName &name, std::optional<AccessType> access) override;
        swine_ptr<Fixture> getCurrentFixture() override;
        swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const override;
        void close(bool abandon_python_refs, ProcessTimer *timer) override;
        bool close(const PrefixName &name) override;
        std::shared_ptr<LangCache> getLangCache() const override { return m_lang_cache; }
        bool isMutable() const override { return false; }
        std::shared_ptr<Snapshot> getHeadWorkspace() override;
        std::optional<AccessType> getAccessType() const override { return AccessType::read_only; }
        std::uint64_t getPrefixCount() const override { return m_fixed_states.size(); }

    private:
        bool m_closed = false;
        StateMap m_requested;
        std::unordered_map<std::string, swine_ptr<Fixture>, FNV1aHash, std::equal_to<>> m_fixtures;
        std::unordered_set<std::string, FNV1aHash, std::equal_to<>> m_names;
        FixedStates m_fixed_states;
        std::shared_ptr<LangCache> m_lang_cache;
        Workspace *m_workspace;
        // For getHeadWorkspace, which may be asked after the workspace is gone.
        std::weak_ptr<Snapshot> m_workspace_ref;
        std::optional<std::uint64_t> m_default_uuid;
        std::optional<std::string> m_default_name;
        std::unordered_set<std::string, FNV1aHash, std::equal_to<>> m_known_names;

        void assureOpen(std::optional<AccessType> access) const;
        // The snapshot fixture of a head fixture, opened and registered.
        swine_ptr<Fixture> openSnapshot(const swine_ptr<Fixture> &head);
    };

}
