// ResourceManager: a fixture's registry of shared per-prefix components (class
// factory, enum factory, tag index, garbage list), keyed by their C++ type.
// DependencyHolder / DependencyWrapper: what keeps those components alive.
//
// Contract:
// - add registers a resource once (a ResourcePtr added again is ignored).
// - selectUnique hands out exclusive use of one resource of a type that the
//   predicate accepts and that no guard holds: the guard holds the resource's
//   lock for its lifetime. When every accepted resource is held it keeps trying
//   until one is released; when none is accepted (or none is registered) it
//   fails, or gives no guard when told not to fail.
// - select / trySelect release the guard before they return: callers get the
//   resource without its lock and rely on the API lock for exclusion.
// - Thread-safe. The manager's own lock is never held while a resource's lock is
//   waited for, so a thread waiting for a busy resource blocks no other selection.
#pragma once

#include "core/utils/progressive_mutex.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace vln
{

    // One registered resource: its type and an untyped pointer to it.
    struct ResourcePtr
    {
        const std::type_info *type = nullptr;
        void *pointer = nullptr;

        ResourcePtr() = default;
        ResourcePtr(const std::type_info &type, void *pointer) : type(&type), pointer(pointer) {}
        template <typename T> static ResourcePtr of(T *resource) { return ResourcePtr(typeid(T), resource); }

        bool operator==(const ResourcePtr &other) const
        {
            return *type == *other.type && pointer == other.pointer;
        }
    };

    struct ResourcePtrHash
    {
        // The type's hash plus the FNV-1a hash of the pointer's eight bytes.
        std::size_t operator()(const ResourcePtr &resource) const noexcept;
    };

    class ResourceManager
    {
    public:
        using Predicate = std::function<bool(const ResourcePtr &)>;

        // Exclusive use of one selected resource, given back when destroyed.
        class ResourceGuard
        {
        public:
            ResourceGuard(ResourceManager &manager, const ResourcePtr &resource,
                          std::unique_ptr<progressive_mutex::scoped_lock> hold, bool exclusive);
            ResourceGuard(const ResourceGuard &) = delete;
            ResourceGuard &operator=(const ResourceGuard &) = delete;
            ~ResourceGuard();

            const ResourcePtr &get() const { return m_resource; }

        private:
            ResourceManager *m_manager;
            ResourcePtr m_resource;
            std::unique_ptr<progressive_mutex::scoped_lock> m_hold;
            bool m_exclusive;
        };

        ResourceManager() = default;
        ResourceManager(const ResourceManager &) = delete;
        ResourceManager &operator=(const ResourceManager &) = delete;
        virtual ~ResourceManager();

        void add(const ResourcePtr &resource);

        // Leaves a guard over a free accepted resource in `guard`, or null (only
        // when fail_when_none is clear and nothing is accepted). Fails with
        // InternalException "Match criteria did not match any available resource
        // for type: " and the type's name otherwise.
        void selectUnique(std::unique_ptr<ResourceGuard> &guard, const std::type_info &type,
                          const Predicate &predicate, bool fail_when_none);

        template <typename T> T &select()
        {
            std::unique_ptr<ResourceGuard> guard;
            selectUnique(guard, typeid(T), acceptAll, true);
            return *static_cast<T *>(guard->get().pointer);
        }

        template <typename T> T *trySelect()
        {
            std::unique_ptr<ResourceGuard> guard;
            selectUnique(guard, typeid(T), acceptAll, false);
            return guard ? static_cast<T *>(guard->get().pointer) : nullptr;
        }

        // The resource's use count: -1 held exclusively, 0 free, a positive number
        // of shared holds; none when no count was ever recorded.
        std::optional<std::int32_t> getUseCount(const ResourcePtr &resource) const;

    private:
        static bool acceptAll(const ResourcePtr &) { return true; }

        mutable progressive_mutex m_mutex;
        std::unordered_map<std::type_index, std::vector<ResourcePtr>> m_by_type;
        std::unordered_map<ResourcePtr, std::unique_ptr<progressive_mutex>, ResourcePtrHash> m_locks;
        std::unordered_map<ResourcePtr, std::int32_t, ResourcePtrHash> m_use_counts;

        progressive_mutex &getResourceLock(const ResourcePtr &resource);
        // One pass over the type's resources; true when it left a guard or null.
        bool trySelectOnce(std::unique_ptr<ResourceGuard> &guard, const std::type_info &type,
                           const Predicate &predicate, bool fail_when_none);
        [[noreturn]] static void failNoMatch(const std::type_info &type);
    };

    class DependencyHolder
    {
    public:
        virtual ~DependencyHolder() = default;
    };

    template <typename T> class DependencyWrapper : public DependencyHolder
    {
    public:
        explicit DependencyWrapper(std::shared_ptr<T> dependency) : m_dependency(std::move(dependency)) {}
        const std::shared_ptr<T> &get() const { return m_dependency; }

    private:
        std::shared_ptr<T> m_dependency;
    };

}
