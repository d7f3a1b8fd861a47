#include "workspace/GC0.hpp"

#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "workspace/Fixture.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace vln
{

    namespace
    {
        // A drop releases what the dropped record refers to, and a record left
        // without references is dropped in turn. Those drops run one after
        // another on the thread that began the first, not nested inside it: a
        // long chain of records would otherwise nest one drop per record and
        // exhaust the stack.
        struct PendingDrop
        {
            GC0 *gc0;
            std::uint64_t unique_address;
            std::uint8_t storage_class;
        };

        struct DropQueue
        {
            std::vector<PendingDrop> pending;
            // The record the queue is dropping right now: its own unregistration
            // drops it at once.
            std::uint64_t current = 0;
        };

        thread_local DropQueue *t_drops = nullptr;

        std::atomic<std::uint64_t> g_commit_passes{0};
        thread_local std::uint64_t t_commit_pass = 0;

        struct CommitPass
        {
            std::uint64_t saved = t_commit_pass;
            CommitPass() { t_commit_pass = g_commit_passes.fetch_add(1, std::memory_order_relaxed) + 1; }
            ~CommitPass() { t_commit_pass = saved; }
            CommitPass(const CommitPass &) = delete;
            CommitPass &operator=(const CommitPass &) = delete;
        };
    }

    std::uint64_t GC0::currentCommitPass() { return t_commit_pass; }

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
        : has_fixture(fixture), m_shared(GC0_SharedState::instance()), m_stored_known(true)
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

    void GC0::add(void *instance, std::uint32_t ops_index, bool created)
    {
        const GC0_TypeOps &ops = m_shared->getOps(ops_index);
        std::lock_guard<std::mutex> lock(m_mutex);
        Live entry;
        entry.ops_index = ops_index;
        if (auto [live, inserted] = m_live.tryEmplace(instance, entry); !inserted) {
            live->ops_index = ops_index;
        }
        if (ops.commit_every_time) {
            m_every_commit[instance] = ops_index;
        } else if (!m_every_commit.empty()) {
            m_every_commit.erase(instance);
        }
        if (!m_carried.empty() && ops.getTypedAddress) {
            const GC0_TypeOps::Address address = ops.getTypedAddress(instance);
            const std::uint64_t typed = TypedAddress::make(address.storage_class, address.unique_address).m_value;
            if (m_carried.erase(typed)) {
                // Alive again, and as unreferenced as when its drop was deferred: from
                // now on this instance decides whether the record goes, and until a
                // commit finds it referenced it stays listed.
                listLocked(instance, typed);
            }
        }
        if (ops.flush) {
            m_flush_map[instance] = ops_index;
        }
        if (m_atomic) {
            if (created) {
                m_created_in_section.push_back(instance);
                if (ops.getTypedAddress) {
                    m_made_in_section.insert(ops.getTypedAddress(instance).unique_address);
                }
            } else {
                m_opened_in_section.push_back(instance);
            }
        }
    }

    void GC0::forgetInSectionLocked(const void *instance)
    {
        for (auto *list : {&m_created_in_section, &m_opened_in_section}) {
            for (const void *&entry : *list) {
                if (entry == instance) {
                    entry = nullptr;
                }
            }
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
            const Live *live = m_live.find(instance);
            if (!live) {
                return false;
            }
            const GC0_TypeOps &ops = m_shared->getOps(live->ops_index);
            if (ops.flush) {
                m_flush_map.erase(instance);
            }
            bool referenced = false;
            if (!m_read_only && ops.hasRefs && ops.drop && !no_drop) {
                referenced = ops.hasRefs(instance);
                if (!referenced && m_committing.load()) {
                    // The committing thread holds the fixture lock exclusively: a
                    // drop now would wait for itself. The commit lists it instead.
                    const GC0_TypeOps::Address address = ops.getTypedAddress(instance);
                    m_deferred[address.unique_address] = address.storage_class;
                    if (m_atomic) {
                        m_deferred_in_section.push_back(
                            TypedAddress::make(address.storage_class, address.unique_address).m_value);
                    }
                } else if (!referenced) {
                    drop_ops = &ops;
                }
            }
            if (m_listed_count != 0) {
                if (referenced && ops.getTypedAddress) {
                    // Another instance of the same record may be listed from before.
                    const GC0_TypeOps::Address address = ops.getTypedAddress(instance);
                    unlistRecordLocked(TypedAddress::make(address.storage_class, address.unique_address).m_value);
                }
                unlistLocked(instance);
            }
            if (ops.commit_every_time) {
                m_every_commit.erase(instance);
            }
            m_live.erase(instance);
            if (m_atomic) {
                // Another instance may take this one's place in memory.
                forgetInSectionLocked(instance);
            }
        }
        if (!drop_ops) {
            return false;
        }
        if (t_drops && drop_ops->getTypedAddress && drop_ops->dropByAddress) {
            const GC0_TypeOps::Address address = drop_ops->getTypedAddress(instance);
            if (address.unique_address != t_drops->current) {
                t_drops->pending.push_back({this, address.unique_address, address.storage_class});
                return true;
            }
            swine_ptr<Fixture> fixture = getFixture();
            FixtureLock lock(fixture);
            drop_ops->drop(const_cast<void *>(instance));
            return true;
        }
        runDrops([&] {
            swine_ptr<Fixture> fixture = getFixture();
            fixture->onUpdated();
            FixtureLock lock(fixture);
            drop_ops->drop(const_cast<void *>(instance));
        });
        return true;
    }

    bool GC0::queueDrop(GC0 &gc0, std::uint64_t unique_address, std::uint8_t storage_class)
    {
        if (!t_drops) {
            return false;
        }
        t_drops->pending.push_back({&gc0, unique_address, storage_class});
        return true;
    }

    void GC0::runDrops(const std::function<void()> &first)
    {
        if (t_drops) {
            first();
            return;
        }
        DropQueue queue;
        t_drops = &queue;
        struct Reset
        {
            ~Reset() { t_drops = nullptr; }
        } reset;
        first();
        std::unordered_set<std::uint64_t> dropped;
        while (!queue.pending.empty()) {
            const PendingDrop next = queue.pending.back();
            queue.pending.pop_back();
            if (!dropped.insert(next.unique_address).second) {
                continue;
            }
            swine_ptr<Fixture> fixture = next.gc0->tryGetFixture();
            if (!fixture || fixture->isClosed()) {
                continue;
            }
            fixture->onUpdated();
            FixtureLock lock(fixture);
            queue.current = next.unique_address;
            const TypedAddress item = TypedAddress::make(next.storage_class, next.unique_address);
            next.gc0->m_shared->getOpsOf(item.getStorageClass()).dropByAddress(fixture, item.getAddress());
            queue.current = 0;
        }
    }

    std::optional<std::uint32_t> GC0::tryRemove(const void *instance)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unlistLocked(instance);
        m_live.erase(instance);
        m_every_commit.erase(instance);
        if (m_atomic) {
            forgetInSectionLocked(instance);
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

    void GC0::listLocked(const void *instance, std::uint64_t typed)
    {
        Live *live = m_live.find(instance);
        if (!live) {
            return;
        }
        if (live->listed) {
            if (live->typed == typed) {
                return;
            }
            unlistLocked(instance);
            live = m_live.find(instance);
        }
        live->listed = 1;
        live->typed = typed;
        ++m_listed_count;
        auto [record, first] = m_listed_by_record.tryEmplace(typed, ListedRecord{});
        if (!record->first) {
            record->first = instance;
        } else {
            if (!record->more) {
                record->more = std::make_unique<std::vector<const void *>>();
            }
            record->more->push_back(instance);
        }
        m_dirty.push_back(typed);
    }

    void GC0::unlistLocked(const void *instance)
    {
        Live *live = m_live.find(instance);
        if (!live || !live->listed) {
            return;
        }
        const std::uint64_t typed = live->typed;
        live->listed = 0;
        --m_listed_count;
        if (ListedRecord *record = m_listed_by_record.find(typed)) {
            if (record->first == instance) {
                if (!record->more || record->more->empty()) {
                    m_listed_by_record.erase(typed);
                } else {
                    record->first = record->more->back();
                    record->more->pop_back();
                }
            } else if (record->more) {
                std::vector<const void *> &more = *record->more;
                if (auto at = std::find(more.begin(), more.end(), instance); at != more.end()) {
                    *at = more.back();
                    more.pop_back();
                }
            }
        }
        m_dirty.push_back(typed);
    }

    void GC0::unlistRecordLocked(std::uint64_t typed)
    {
        ListedRecord *record = m_listed_by_record.find(typed);
        if (!record) {
            return;
        }
        auto unlist = [&](const void *instance) {
            if (Live *live = m_live.find(instance); live && live->listed) {
                live->listed = 0;
                --m_listed_count;
            }
        };
        unlist(record->first);
        if (record->more) {
            for (const void *instance : *record->more) {
                unlist(instance);
            }
        }
        m_listed_by_record.erase(typed);
        m_dirty.push_back(typed);
    }

    bool GC0::isWantedLocked(std::uint64_t typed) const
    {
        return m_listed_by_record.contains(typed) || m_carried.count(typed) != 0;
    }

    void GC0::commitAllOf(const std::vector<vtypeless *> &instances, ProcessTimer *parent_timer)
    {
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("GC0::commitAllOf", parent_timer);
        }
        // Each record whose place on the stored list may change, with whether it belongs there.
        std::vector<std::pair<std::uint64_t, bool>> changes;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const CommitPass pass;
            // A commit may make further handles writable, which grows the list we were given.
            const std::vector<vtypeless *> range(instances);
            // Each live instance is committed once in the pass: the pass's number
            // marks the instances it reached.
            if (m_passes == Live::LAST_PASS) {
                // The numbers start again: no instance may keep one of a past pass.
                m_live.forEach([](const void *, Live &live) { live.pass = 0; });
                m_passes = 0;
            }
            const std::uint32_t pass_number = ++m_passes;
            auto firstTime = [&](const void *instance) {
                Live *live = m_live.find(instance);
                if (!live) {
                    return true;
                }
                if (live->pass == pass_number) {
                    return false;
                }
                live->pass = pass_number;
                return true;
            };
            auto typedOf = [](const GC0_TypeOps &ops, const void *instance) {
                const GC0_TypeOps::Address address = ops.getTypedAddress(instance);
                return TypedAddress::make(address.storage_class, address.unique_address).m_value;
            };
            // Only a write through an instance's own handle changes its count, and such
            // a write lists the handle as modified: the instances met here are the only
            // ones whose answer can have changed since the last commit.
            auto check = [&](void *instance, std::uint32_t ops_index) {
                const GC0_TypeOps &ops = m_shared->getOps(ops_index);
                if (!ops.hasRefs || m_read_only) {
                    return;
                }
                if (!ops.hasRefs(instance)) {
                    listLocked(instance, typedOf(ops, instance));
                } else if (m_listed_count != 0) {
                    unlistRecordLocked(typedOf(ops, instance));
                }
            };
            // Asked before the commit: committing lets go of the instance's mapping,
            // and asking after it would map the record again. Committing changes no
            // count, so the answer is the same.
            auto commitOne = [&](void *instance, std::uint32_t ops_index) {
                const GC0_TypeOps &ops = m_shared->getOps(ops_index);
                check(instance, ops_index);
                if (ops.commit) {
                    ops.commit(instance);
                }
            };
            for (vtypeless *handle : range) {
                Live *live = m_live.find(handle);
                if (!live || live->pass == pass_number) {
                    continue;
                }
                live->pass = pass_number;
                const std::uint32_t ops_index = live->ops_index;
                commitOne(static_cast<void *>(handle), ops_index);
            }
            // Instances that keep their handles inside (the collections) never
            // appear in the modified list: every commit reaches each of them, or
            // their mappings would stay at the committed state and later changes
            // would be lost.
            for (const auto &[instance, index] : m_every_commit) {
                if (firstTime(instance)) {
                    commitOne(const_cast<void *>(instance), index);
                }
            }
            if (m_recheck_live) {
                // A cancelled section took back counts that the list had followed: every
                // live instance is asked again, once.
                std::vector<std::pair<const void *, std::uint32_t>> all;
                all.reserve(m_live.size());
                m_live.forEach([&](const void *instance, const Live &live) {
                    if (live.pass != pass_number) {
                        all.emplace_back(instance, live.ops_index);
                    }
                });
                for (const auto &[instance, ops_index] : all) {
                    check(const_cast<void *>(instance), ops_index);
                }
                m_recheck_live = false;
            }
            if (m_read_only) {
                // Nothing was deferred (a read-only list never drops) and nothing may be written.
                m_dirty.clear();
                return;
            }
            for (const auto &[unique_address, storage_class] : m_deferred) {
                const std::uint64_t typed = TypedAddress::make(storage_class, unique_address).m_value;
                if (m_carried.insert(typed).second) {
                    m_dirty.push_back(typed);
                }
            }
            m_deferred.clear();
            if (m_atomic) {
                m_committed_in_section = true;
            }
            if (!m_stored_known) {
                // This opening has not written the list yet: what it holds belongs to an
                // earlier one, and everything listed now was marked since the opening.
                m_stored.clear();
                m_stored_at.clear();
            }
            changes.reserve(m_dirty.size());
            for (const std::uint64_t typed : m_dirty) {
                changes.emplace_back(typed, isWantedLocked(typed));
            }
            m_dirty.clear();
        }
        if (!m_stored_known) {
            clearVector();
            m_stored_known = true;
        }
        writeStored(changes);
        // The next access maps the vector again at the next state.
        v_bvector::commit();
    }

    void GC0::writeStored(const std::vector<std::pair<std::uint64_t, bool>> &changes)
    {
        const std::uint64_t old_size = m_stored.size();
        // Places below the old size whose item changed: a freed place takes the last item.
        std::vector<std::uint64_t> rewritten;
        for (const auto &[typed, wanted] : changes) {
            const std::uint64_t *at = m_stored_at.find(typed);
            if (wanted && !at) {
                m_stored_at.tryEmplace(typed, m_stored.size());
                if (m_stored.size() < old_size) {
                    rewritten.push_back(m_stored.size());
                }
                m_stored.push_back(typed);
            } else if (!wanted && at) {
                const std::uint64_t place = *at;
                m_stored_at.erase(typed);
                const std::uint64_t last = m_stored.back();
                m_stored.pop_back();
                if (place < m_stored.size()) {
                    m_stored[place] = last;
                    m_stored_at.set(last, place);
                    rewritten.push_back(place);
                }
            }
        }
        const std::uint64_t new_size = m_stored.size();
        const std::uint64_t common = std::min(old_size, new_size);
        for (const std::uint64_t place : rewritten) {
            if (place < common) {
                setItem(place, TypedAddress{m_stored[place]});
            }
        }
        if (new_size < old_size) {
            shrinkBy(old_size - new_size);
        }
        for (std::uint64_t place = old_size; place < new_size; ++place) {
            push_back(TypedAddress{m_stored[place]});
        }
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
            for (const auto &[unique_address, storage_class] : m_deferred) {
                items.push_back(TypedAddress::make(storage_class, unique_address));
            }
            for (const std::uint64_t typed : m_carried) {
                items.push_back(TypedAddress{typed});
            }
            m_deferred.clear();
            m_carried.clear();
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
        m_stored.clear();
        m_stored_at.clear();
        m_stored_known = true;
    }

    void GC0::detachAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live.forEach([&](const void *instance, const Live &live) {
            if (const auto detach = m_shared->getOps(live.ops_index).detach) {
                detach(const_cast<void *>(instance));
            }
        });
    }

    void GC0::detach() { v_bvector::detach(); }

    void GC0::beginAtomic()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live.forEach([&](const void *instance, const Live &live) {
            if (const auto commit = m_shared->getOps(live.ops_index).commit) {
                commit(const_cast<void *>(instance));
            }
        });
        m_atomic = 1;
    }

    void GC0::endAtomic()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_created_in_section.clear();
        m_opened_in_section.clear();
        m_made_in_section.clear();
        m_deferred_in_section.clear();
        m_committed_in_section = false;
        m_atomic = 0;
    }

    void GC0::cancelAtomic()
    {
        std::vector<const void *> created;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            created.swap(m_created_in_section);
            // An instance opened inside of a record made inside goes with that record.
            for (const void *opened : m_opened_in_section) {
                const Live *live = opened ? m_live.find(opened) : nullptr;
                const GC0_TypeOps *ops = live ? &m_shared->getOps(live->ops_index) : nullptr;
                if (ops && ops->getTypedAddress &&
                    m_made_in_section.count(ops->getTypedAddress(opened).unique_address)) {
                    created.push_back(opened);
                }
            }
            m_opened_in_section.clear();
            m_made_in_section.clear();
            if (m_committed_in_section) {
                // A commit inside the section wrote the stored list and followed counts
                // that the cancellation now takes back: drops it deferred concerned
                // records that may be referenced again, the stored list returns to its
                // state before the section, and every live instance is asked again.
                for (const std::uint64_t typed : m_deferred_in_section) {
                    m_carried.erase(typed);
                    m_dirty.push_back(typed);
                }
                for (auto it = m_deferred.begin(); it != m_deferred.end();) {
                    const std::uint64_t typed = TypedAddress::make(it->second, it->first).m_value;
                    if (std::find(m_deferred_in_section.begin(), m_deferred_in_section.end(), typed) !=
                        m_deferred_in_section.end()) {
                        it = m_deferred.erase(it);
                    } else {
                        ++it;
                    }
                }
                m_stored_known = false;
                m_recheck_live = true;
                m_stored_at.forEach([&](std::uint64_t typed, std::uint64_t) { m_dirty.push_back(typed); });
                m_live.forEach([&](const void *, const Live &live) {
                    if (live.listed) {
                        m_dirty.push_back(live.typed);
                    }
                });
                for (const std::uint64_t typed : m_carried) {
                    m_dirty.push_back(typed);
                }
            }
            m_deferred_in_section.clear();
            m_committed_in_section = false;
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
        m_opened_in_section.clear();
        m_made_in_section.clear();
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
        return m_live.contains(instance);
    }

    std::size_t GC0::getDeferredCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deferred.size();
    }

}
