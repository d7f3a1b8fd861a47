/*
 * Gives Snapshot's non-virtual lookups, which call the matching try- or find- operation and turn
 * an empty result into InputException, and the access check applied when a fixture is handed out.
 */
#include "workspace/Snapshot.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    Snapshot::~Snapshot() = default;

    swine_ptr<Fixture> Snapshot::findFixture(const PrefixName &name) const
    {
        auto fixture = tryFindFixture(name);
        if (!fixture) {
            THROWF(InputException) << "Prefix with name " << name << " not found";
        }
        return fixture;
    }

    swine_ptr<Fixture> Snapshot::getFixture(const PrefixName &name, std::optional<AccessType> access)
    {
        auto fixture = tryGetFixture(name, access);
        if (!fixture) {
            THROWF(InputException) << "Prefix: " << name << " not found";
        }
        return fixture;
    }

    swine_ptr<Fixture> Snapshot::getFixture(std::uint64_t uuid, std::optional<AccessType> access)
    {
        auto fixture = tryGetFixture(uuid, access);
        if (!fixture) {
            THROWF(InputException) << "Prefix: " << uuid << " not found";
        }
        return fixture;
    }

    void assureAccessType(const Fixture &fixture, std::optional<AccessType> access)
    {
        // Only a read_write request can fail: a nullopt or read_only request passes against any
        // fixture.
        if (access && *access == AccessType::read_write && fixture.getAccessType() != AccessType::read_write) {
            THROWF(AccessTypeException) << "Unable to update the read-only prefix: " << fixture.getPrefixName();
        }
    }

}
