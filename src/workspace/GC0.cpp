#include "workspace/GC0.hpp"

#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "workspace/Fixture.hpp"

#include <unordered_set>

namespace vln
{

    std::shared_ptr<GC0_SharedState> GC0_SharedState::instance()
    {
        static const std::shared_ptr<GC0_SharedState> state = std::make_shared<GC0_SharedState>();
        return state;
    }

    std::uint32_t GC0_SharedState::addTypeOps(std::uint8_t storage_class, const GC0_TypeOps &ops)
    {
        const auto index = static_cast<std::uint32_t>(m_ops.size());
        m_ops.push_back(ops);
        m_by_storage_class[storage_class] = index;
        return index;
    }

    std::uint32_t GC0_SharedState::addUnmappedTypeOps(const GC0_TypeOps &ops)
    {
        const auto index = static_cast<std::uint32_t>(m_ops.size());
        m_ops.push_back(ops);
        return index;
    }

    std::optional<std::uint32_t> GC0_SharedState::findIndexOf(std::uint8_t storage_class) const
    {
        auto it = m_by_storage_class.find(storage_class);
        if (it == m_by_storage_class.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    const GC0_TypeOps &GC0_SharedState::getOpsOf(std::uint8_t storage_class) const
    {
        auto it = m_by_storage_class.find(storage_class);
        if (it == m_by_storage_class.end()) {
            THROWF(InternalException) << "GC0: no operations for storage class " << unsigned(storage_class);
        }
        return m_ops[it->second];
    }

    GC0::GC0(const swine_ptr<Fixture> &fixture)
        : has_fixture(fixture), m_shared(GC0_SharedState::instance())
    {
        initNewPlain(*fixture);
    }

    GC0::GC0(const swine_ptr<Fixture> &fixture, AddressType address, bool read_only)
        : has_fixture(fixture, mptr(*fixture, address)), m_shared(GC0_SharedState::instance()),
          m_read_only(read_only ? 1 : 0)
    {
    }

    void GC0::checkHandleFirst(const void *instance, const void *handle)
    {
        if (instance != handle) {
            THROWF(InternalException) << "GC0: an instance's handle must be its first base";
        }
    }

    void GC0::add(void *instance, std::uint32_t ops_index)
    {
        const GC0_TypeOps &ops = m_shared->getOps(ops_index);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_carried.empty() && ops.getTypedAddress) {
            // Alive again: from now on this instance decides whether the record goes.
            m_carried.erase(ops.getTypedAddress(instance).unique_address);
        }
        m_live[instance] = ops_index;
        if (ops.flush) {
            m_flush_map[instance] = ops_index;
        }
        if (m_atomic) {
            m_created_in_section.push_back(instance);
        }
    }

    bool GC0::erase(const void *instance, bool no_drop)
    {
        // A closed prefix can neither be read nor changed: its instances only unregister.
        if (!no_drop && !m_read_only) {
            swine_ptr<Fixture> fixture = tryGetFixture();
            no_drop = !fixture || fixture->isClosed();
        }
        const GC0_TypeOps *drop_ops = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_live.find(instance);
            if (it == m_live.end()) {
                return false;
            }
            const GC0_TypeOps &ops = m_shared->getOps(it->second);
            if (ops.flush) {
                m_flush_map.erase(instance);
            }
            if (!m_read_only && ops.hasRefs && ops.drop && !no_drop && !ops.hasRefs(instance)) {
                if (m_committing.load()) {
                    // The committing thread holds the fixture lock exclusively: a
                    // drop now would wait for itself. The commit lists it instead.
                    const GC0_TypeOps::Address address = ops.getTypedAddress(instance);
                    m_deferred[address.unique_address] = address.storage_class;
                } else {
                    drop_ops = &ops;
                }
            }
            m_live.erase(it);
            m_listed.erase(instance);
        }
        if (!drop_ops) {
            return false;
        }
        swine_ptr<Fixture> fixture = getFixture();
        fixture->onUpdated();
        FixtureLock lock(fixture);
        drop_ops->drop(const_cast<void *>(instance));
        return true;
    }

    std::optional<std::uint32_t> GC0::tryRemove(const void *instance)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live.erase(instance);
        m_listed.erase(instance);
        if (m_atomic) {
            for (const void *&created : m_created_in_section) {
                if (created == instance) {
                    created = nullptr;
                }
            }
        }
        auto it = m_flush_map.find(instance);
        if (it == m_flush_map.end()) {
            return std::nullopt;
        }
        const std::uint32_t index = it->second;
        m_flush_map.erase(it);
        return index;
    }

    void GC0::flushAllOf(const std::vector<vtypeless *> &instances, ProcessTimer *parent_timer)
    {
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("GC0::flushAllOf", parent_timer);
        }
        std::vector<std::pair<void *, const GC0_TypeOps *>> to_flush;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_flush_map.empty()) {
                return;
            }
            for (vtypeless *handle : instances) {
                auto it = m_flush_map.find(handle);
                if (it != m_flush_map.end()) {
                    to_flush.emplace_back(static_cast<void *>(handle), &m_shared->getOps(it->second));
                }
            }
        }
        // Flushing may register, unregister or drop other instances: not under the mutex.
        for (auto &[instance, ops] : to_flush) {
            ops->flush(instance, false);
        }
    }

    void GC0::commitAllOf(const std::vector<vtypeless *> &instances, ProcessTimer *parent_timer)
    {
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("GC0::commitAllOf", parent_timer);
        }
        std::vector<TypedAddress> unreferenced;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A commit may make further handles writable, which grows the list we were given.
            const std::vector<vtypeless *> range(instances);
            std::unordered_set<const void *> committed;
            std::unordered_set<std::uint64_t> listed;
            std::unordered_set<const void *> listed_now;
            auto commitOne = [&](void *instance, const GC0_TypeOps &ops) {
                if (ops.commit) {
                    ops.commit(instance);
                }
                if (ops.hasRefs && !ops.hasRefs(instance)) {
                    const GC0_TypeOps::Address address = ops.getTypedAddress(instance);
                    const TypedAddress typed = TypedAddress::make(address.storage_class, address.unique_address);
                    if (listed.insert(typed.m_value).second) {
                        unreferenced.push_back(typed);
                    }
                    listed_now.insert(instance);
                }
            };
            for (vtypeless *handle : range) {
                auto it = m_live.find(handle);
                if (it == m_live.end() || !committed.insert(handle).second) {
                    continue;
                }
                commitOne(static_cast<void *>(handle), m_shared->getOps(it->second));
            }
            // Instances that keep their handles inside (the collections) never
            // appear in the modified list: every commit reaches each of them, or
            // their mappings would stay at the committed state and later changes
            // would be lost.
            for (const auto &[instance, index] : m_live) {
                const GC0_TypeOps &ops = m_shared->getOps(index);
                if (ops.commit_every_time && committed.insert(instance).second) {
                    commitOne(const_cast<void *>(instance), ops);
                }
            }
            // Listed last time and not modified since: still unreferenced, still listed.
            for (const void *instance : m_listed) {
                auto it = m_live.find(instance);
                if (it == m_live.end() || committed.count(instance)) {
                    continue;
                }
                const GC0_TypeOps &ops = m_shared->getOps(it->second);
                if (ops.hasRefs && !ops.hasRefs(instance)) {
                    const GC0_TypeOps::Address address = ops.getTypedAddress(instance);
                    const TypedAddress typed = TypedAddress::make(address.storage_class, address.unique_address);
                    if (listed.insert(typed.m_value).second) {
                        unreferenced.push_back(typed);
                    }
                    listed_now.insert(instance);
                }
            }
            if (!m_read_only) {
                m_listed.swap(listed_now);
            }
        }
        if (m_read_only) {
            // Nothing was deferred (a read-only list never drops) and nothing may be written.
            return;
        }
        clearVector();
        for (const TypedAddress &typed : unreferenced) {
            push_back(typed);
        }
        std::vector<TypedAddress> deferred;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto &[unique_address, storage_class] : m_deferred) {
                m_carried[unique_address] = storage_class;
            }
            m_deferred.clear();
            for (const auto &[unique_address, storage_class] : m_carried) {
                deferred.push_back(TypedAddress::make(storage_class, unique_address));
            }
        }
        for (const TypedAddress &typed : deferred) {
            push_back(typed);
        }
        // The next access maps the vector again at the next state.
        v_bvector::commit();
    }

    void GC0::clearVector()
    {
        if (const std::uint64_t n = v_bvector::size()) {
            shrinkBy(n);
        }
    }

    void GC0::collect()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_live.empty()) {
                THROWF(InternalException) << "GC0::collect: cannot collect while there are still live instances";
            }
        }
        swine_ptr<Fixture> fixture = tryGetFixture();
        if (!fixture) {
            THROWF(InternalException) << "GC0::collect: cannot collect without a valid fixture";
        }
        std::vector<TypedAddress> items;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto *drops : {&m_deferred, &m_carried}) {
                for (const auto &[unique_address, storage_class] : *drops) {
                    items.push_back(TypedAddress::make(storage_class, unique_address));
                }
                drops->clear();
            }
        }
        // Read out first: a drop may add to or rewrite pages the vector lies on.
        for (auto it = begin(), stop = end(); it != stop; ++it) {
            items.push_back(*it);
        }
        // A record listed twice is dropped once: its address may already serve another.
        std::unordered_set<std::uint64_t> dropped;
        for (const TypedAddress &item : items) {
            if (dropped.insert(item.m_value).second) {
                m_shared->getOpsOf(item.getStorageClass()).dropByAddress(fixture, item.getAddress());
            }
        }
        clearVector();
    }

    void GC0::detachAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &[instance, index] : m_live) {
            if (const auto detach = m_shared->getOps(index).detach) {
                detach(const_cast<void *>(instance));
            }
        }
    }

    void GC0::detach() { v_bvector::detach(); }

    void GC0::beginAtomic()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &[instance, index] : m_live) {
            if (const auto commit = m_shared->getOps(index).commit) {
                commit(const_cast<void *>(instance));
            }
        }
        m_atomic = 1;
    }

    void GC0::endAtomic()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_created_in_section.clear();
        m_atomic = 0;
    }

    void GC0::cancelAtomic()
    {
        std::vector<const void *> created;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            created.swap(m_created_in_section);
        }
        // Their records belong to the cancelled state: forget them, drop nothing.
        for (const void *instance : created) {
            if (instance) {
                erase(instance, true);
            }
        }
        std::vector<std::pair<void *, const GC0_TypeOps *>> to_flush;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto &[instance, index] : m_flush_map) {
                to_flush.emplace_back(const_cast<void *>(instance), &m_shared->getOps(index));
            }
        }
        for (auto &[instance, ops] : to_flush) {
            ops->flush(instance, true);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_created_in_section.clear();
        m_atomic = 0;
    }

    std::uint64_t GC0::size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_live.size();
    }

    bool GC0::isLive(const void *instance) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_live.count(instance) != 0;
    }

    std::size_t GC0::getDeferredCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deferred.size();
    }

}
