/*
 * Default behaviour for the optional prefix operations. Refresh reports nothing new, completing a
 * refresh moves no state, atomic sections throw InternalException, and expiry clearing and
 * statistics do nothing. Subclasses override only what they support.
 */
#include "core/memory/Prefix.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln
{

    Prefix::Prefix(std::string name) : m_name(std::move(name)) {}

    Prefix::~Prefix() = default;

    bool Prefix::refresh() { return false; }

    std::uint64_t Prefix::completeRefresh() { return 0; }

    // Both steps are virtual calls, so a subclass that overrides refresh and completeRefresh gets
    // this combination without overriding it.
    std::uint64_t Prefix::refreshAndComplete()
    {
        // Applying is only worth its cost when there is something new.
        if (refresh()) {
            return completeRefresh();
        }
        return 0;
    }

    void Prefix::beginAtomic()
    {
        THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
    }

    void Prefix::endAtomic()
    {
        THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
    }

    void Prefix::cancelAtomic()
    {
        THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
    }

    void Prefix::clearExpired() {}

    void Prefix::getStats(StatsCallback) const {}

}
