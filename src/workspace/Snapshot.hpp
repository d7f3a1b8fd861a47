// Snapshot: the one interface through which everything above the workspace
// reaches prefixes: find a fixture by name or UUID, get the current one, close,
// and ask what kind of snapshot this is. The workspace implements it for the
// live prefixes, a workspace view for a read-only picture at fixed state numbers.
//
// Contract:
// - The try- and find- operations return an empty reference when nothing
//   matches; getFixture and findFixture turn that into InputException
//   ("Prefix: <name or UUID> not found", "Prefix with name <name> not found").
//   Failures of the implementations propagate unchanged.
// - Thread-safety is the implementation's: both run under the API lock.
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vln
{

    class LangCache;
    class ProcessTimer;

    class Snapshot : public std::enable_shared_from_this<Snapshot>
    {
    public:
        virtual ~Snapshot();

        virtual bool exists(const PrefixName &name) const = 0;
        // By UUID; 0 names the default (current) fixture.
        virtual swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access) = 0;
        virtual swine_ptr<Fixture> tryGetFixture(const PrefixName &name, std::optional<AccessType> access) = 0;
        virtual swine_ptr<Fixture> getCurrentFixture() = 0;
        virtual swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const = 0;
        // Closes every fixture; abandon_python_refs as for a fixture's close.
        virtual void close(bool abandon_python_refs, ProcessTimer *timer) = 0;
        virtual bool close(const PrefixName &name) = 0;
        virtual std::shared_ptr<LangCache> getLangCache() const = 0;
        // True for the workspace, false for a view.
        virtual bool isMutable() const = 0;
        // The workspace itself, or the workspace a view was made from.
        virtual std::shared_ptr<Snapshot> getHeadWorkspace() = 0;
        // None for the workspace, read-only for a view.
        virtual std::optional<AccessType> getAccessType() const = 0;
        virtual std::uint64_t getPrefixCount() const = 0;

        swine_ptr<Fixture> findFixture(const PrefixName &name) const;
        swine_ptr<Fixture> getFixture(const PrefixName &name, std::optional<AccessType> access = std::nullopt);
        swine_ptr<Fixture> getFixture(std::uint64_t uuid, std::optional<AccessType> access = std::nullopt);
    };

    // Fails with AccessTypeException "Unable to update the read-only prefix: <name>"
    // when read/write access is asked of a read-only fixture; anything else passes.
    void assureAccessType(const Fixture &fixture, std::optional<AccessType> access);

}
