/*
 * Keeps resources grouped by type, one progressive_mutex per resource and a use count per
 * resource, all behind the manager's own m_mutex. add fills the type list and the lock map
 * together. trySelectOnce scans a type's list under the exclusive manager lock for an accepted
 * resource whose count is absent or zero, then leaves that lock, waits for the resource's own lock
 * and records -1. The ResourceGuard it returns owns that resource lock, and selectUnique repeats
 * the scan while every accepted resource is busy.
 */
#include "workspace/ResourceManager.hpp"

#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

namespace vln
{

    // Equal ResourcePtrs have equal type_info objects and equal pointers, so both terms agree and
    // the hashes match; the pointer is copied into a char buffer so fnv1a64 reads its bytes.
    std::size_t ResourcePtrHash::operator()(const ResourcePtr &resource) const noexcept
    {
        char bytes[sizeof(void *)];
        std::memcpy(bytes, &resource.pointer, sizeof(bytes));
        return resource.type->hash_code() + static_cast<std::size_t>(fnv1a64(bytes, sizeof(bytes)));
    }

    ResourceManager::ResourceGuard::ResourceGuard(ResourceManager &manager, const ResourcePtr &resource,
                                                  std::unique_ptr<progressive_mutex::scoped_lock> hold,
                                                  bool exclusive)
        : m_manager(&manager), m_resource(resource), m_hold(std::move(hold)), m_exclusive(exclusive)
    {
    }

    ResourceManager::ResourceGuard::~ResourceGuard()
    {
        {
            progressive_mutex::scoped_lock lock(m_manager->m_mutex);
            lock.lockExclusive();
            auto &count = m_manager->m_use_counts[m_resource];
            if (m_exclusive) {
                // An exclusive hold was recorded as -1, so it goes straight back to 0, the value
                // the scan treats as free.
                count = 0;
            } else {
                --count;
            }
        }
        // The count reads free before the resource lock is let go, so a selector that picks this
        // resource meanwhile waits only until this reset.
        m_hold.reset();
    }

    ResourceManager::~ResourceManager() = default;

    void ResourceManager::add(const ResourcePtr &resource)
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.lockExclusive();
        if (m_locks.find(resource) != m_locks.end()) {
            return;
        }
        auto &of_type = m_by_type[std::type_index(*resource.type)];
        // Reserving first means the push_back below cannot reallocate, so once the lock entry is
        // in place the type list gets its entry too and the two stay in step.
        of_type.reserve(of_type.size() + 1);
        m_locks.emplace(resource, std::make_unique<progressive_mutex>());
        of_type.push_back(resource);
    }

    // The returned mutex is owned through a unique_ptr in m_locks, so its address stays valid
    // after the manager lock is left; the fast path only reads under the shared hold.
    progressive_mutex &ResourceManager::getResourceLock(const ResourcePtr &resource)
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.lock();
        auto found = m_locks.find(resource);
        if (found != m_locks.end()) {
            return *found->second;
        }
        // A failed upgrade keeps the shared hold; give it up and wait for the
        // exclusive one, then look again (another thread may have made the lock).
        if (!lock.tryUpgrade()) {
            lock.lockExclusive();
        }
        auto &made = m_locks[resource];
        if (!made) {
            made = std::make_unique<progressive_mutex>();
        }
        return *made;
    }

    void ResourceManager::failNoMatch(const std::type_info &type)
    {
        THROWF(InternalException) << "Match criteria did not match any available resource for type: " << type.name();
        std::abort(); // not reached: the builder throws at the end of its statement
    }

    void ResourceManager::selectUnique(std::unique_ptr<ResourceGuard> &guard, const std::type_info &type,
                                       const Predicate &predicate, bool fail_when_none)
    {
        // A guard the caller still holds is released first: otherwise its resource would count as
        // busy, and a caller holding the only accepted resource would loop forever.
        guard.reset();
        // Every accepted resource is busy while this fails: try again until one is free.
        while (!trySelectOnce(guard, type, predicate, fail_when_none)) {
            std::this_thread::yield();
        }
    }

    // Returns false only when some resource was accepted and every accepted one was busy; true
    // when a guard was made or when nothing is accepted and no failure was asked for.
    bool ResourceManager::trySelectOnce(std::unique_ptr<ResourceGuard> &guard, const std::type_info &type,
                                        const Predicate &predicate, bool fail_when_none)
    {
        ResourcePtr chosen;
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            lock.lockExclusive();
            auto of_type = m_by_type.find(std::type_index(type));
            if (of_type == m_by_type.end() || of_type->second.empty()) {
                if (fail_when_none) {
                    failNoMatch(type);
                }
                return true;
            }
            const auto &resources = of_type->second;
            const std::size_t n = resources.size();
            const std::size_t half = n / 2;
            std::size_t range = n;
            std::size_t matches = 0;
            std::unordered_set<std::size_t> tried;
            // Start and jumps are random only to spread the load over resources of one type.
            std::size_t m = static_cast<std::size_t>(std::rand()) % n;
            bool found = false;
            while (tried.size() < n) {
                if (tried.insert(m).second && predicate(resources[m])) {
                    // matches counts accepted resources, free or busy: with one busy match the
                    // pass returns false to be retried, with none it fails or leaves no guard.
                    ++matches;
                    auto count = m_use_counts.find(resources[m]);
                    // A resource never selected has no count yet and is as free as one counted 0.
                    if (count == m_use_counts.end() || count->second == 0) {
                        chosen = resources[m];
                        found = true;
                        break;
                    }
                }
                // Jumps of 1 to n slots are taken until half the indices were tried, then steps of
                // one, which reach every untried index within n steps so the loop ends; for n = 1,
                // half is 0 and the single index is tried at once.
                if (range > 1) {
                    m = (m + 1 + static_cast<std::size_t>(std::rand()) % range) % n;
                    if (tried.size() >= half) {
                        range = 1;
                    }
                } else {
                    m = (m + 1) % n;
                }
            }
            if (!found) {
                if (matches > 0) {
                    return false;
                }
                if (fail_when_none) {
                    failNoMatch(type);
                }
                return true;
            }
        }
        // The resource's lock is waited for without the manager's lock.
        auto hold = std::make_unique<progressive_mutex::scoped_lock>(getResourceLock(chosen));
        hold->lockExclusive();
        // The guard exists before the count says "held", so that no way out leaves
        // the resource marked held with nobody to free it.
        guard = std::make_unique<ResourceGuard>(*this, chosen, std::move(hold), true);
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.lockExclusive();
        // The count is written under the manager lock again, only once the resource lock is held;
        // the guard's destructor returns it to 0.
        m_use_counts[chosen] = -1;
        return true;
    }

    // A registered resource that was never selected has no count, so nullopt does not mean
    // unregistered.
    std::optional<std::int32_t> ResourceManager::getUseCount(const ResourcePtr &resource) const
    {
        progressive_mutex::scoped_lock lock(m_mutex);
        lock.lock();
        auto found = m_use_counts.find(resource);
        if (found == m_use_counts.end()) {
            return std::nullopt;
        }
        return found->second;
    }

}
