/*
 * Connects the workspace's prefixes to the cache recycler through two callbacks built in the
 * constructor. onFlushDirty splits a flush request among the prefixes by their share of the dirty
 * meter's total. onEvicted clears expired pages of every live fixture, and also asks the host to
 * drop unused language objects when the cache does not fit. The two callbacks capture `this`, so
 * they rely on the members that the recycler is given, the dirty meter among them.
 */
#include "workspace/WorkspaceCache.hpp"

#include <limits>

namespace vln
{

    // The recycler gets the meter's address and lambdas that capture `this`; both stay valid only
    // as long as this object lives.
    WorkspaceCache::WorkspaceCache(CacheHost &host, std::optional<std::uint64_t> cache_size,
                                   std::optional<std::uint64_t> flush_size)
        : m_host(host),
          m_recycler(
              cache_size.value_or(DEFAULT_CACHE_SIZE), &m_dirty_meter, flush_size,
              [this](std::uint64_t size) { onFlushDirty(size); }, [this](bool fits) { return onEvicted(fits); })
    {
    }

    void WorkspaceCache::onFlushDirty(std::uint64_t size)
    {
        // A signed snapshot of the meter, so a total at or below zero is caught below instead of
        // wrapping around.
        std::int64_t total = m_dirty_meter.load();
        std::uint64_t remainder = size;
        m_host.forEachPrefix([&](Prefix &prefix) {
            const std::uint64_t dirty = prefix.getDirtySize();
            if (dirty == 0) {
                return true;
            }
            // Without a positive total there are no shares to hand out.
            if (total <= 0) {
                return false;
            }
            // Example: total 300, remainder 100 and a prefix with 150 dirty bytes give a limit of
            // 50.
            const double share = static_cast<double>(dirty) / static_cast<double>(total) * static_cast<double>(remainder);
            // Converting a double at or above the uint64 maximum is undefined behaviour, so such
            // shares are clamped first.
            const std::uint64_t limit = share >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                                            ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(share);
            const std::uint64_t written = prefix.flushDirty(limit);
            // Stops the walk before the unsigned remainder could wrap below zero.
            if (written > remainder) {
                return false;
            }
            total -= static_cast<std::int64_t>(written);
            remainder -= written;
            return true;
        });
    }

    bool WorkspaceCache::onEvicted(bool fits)
    {
        // Only the first caller gets false back from exchange; any overlapping call returns at
        // once.
        if (m_evicting.exchange(true)) {
            return false;
        }
        struct Running
        {
            std::atomic<bool> &flag;
            // Clears the flag on every exit, including an exception thrown by a visitor or by the
            // host.
            ~Running() { flag = false; }
        } running{m_evicting};

        bool completed = true;
        m_host.forEachFixture([&](Prefix &prefix, bool committing) {
            if (committing) {
                completed = false;
                // A fixture in the middle of a commit ends the visit, and the later fixtures are
                // not pruned on this call.
                return false;
            }
            prefix.clearExpired();
            return true;
        });
        if (!completed) {
            return false;
        }
        if (!fits) {
            m_host.dropUnusedLangObjects();
        }
        return true;
    }

}
