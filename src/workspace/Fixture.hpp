// Fixture: one open prefix of a workspace or of a workspace view, seen as a
// Memspace, together with what the object layer needs to work in it: the root
// record, the string pool, the object catalogue, the cache of open containers,
// the language-cache view, the resources, the garbage list, four handler lists,
// the mutation logs of locked sections and the callbacks waiting for a state.
// A fixture is always held through swine_ptr; holders that must notice its
// closing keep a weak_swine_ptr.
//
// Root record o_fixture, 154 bytes, the first allocation of the prefix (at
// MetaAllocator::getFirstAddress), packed, little-endian:
//     0 u16 reserved, 0
//     2 u64 UUID (random at creation)
//    10 u64 address of the object catalogue (an empty name map at creation)
//    18 u64 base address of the string pool's reserved slab
//    26 u64 size of that slab
//    34 u64 base address of the reserved slab served as allocator slot 2
//    42 u64 size of that slab
//    50 12 x u64 reserved, 0
//   146 u64 address of the string pool's record
// Nothing rewrites the record after formatFixture.
//
// Contract:
// - Locks, always taken in this order: (API lock, interpreter lock,) the fixture
//   mutex (tryAutoCommit, tryRefresh, close), the fixture lock (shared for every
//   FixtureLock, exclusive for commit, refresh, close and the state-reached
//   map). The language cache's lock is taken before the fixture lock; the
//   garbage list's mutex inside the exclusive lock by its commit pass and outside
//   it by its flush pass. The fixture lock is not recursive: nothing that runs
//   under the exclusive lock may take a FixtureLock (the garbage list defers its
//   drops while a commit runs).
// - Reached callbacks run after the fixture lock is released (commit, close), or
//   are handed to the caller (tryAutoCommit, tryRefresh); a callback for a state
//   already reached runs at once inside addStateReachedCallback, under the lock.
//   They run in ascending state, then in order of addition. A callback whose
//   state the prefix can no longer reach (the fixture closed, or was closed when
//   the callback came) is told so through `ended` and dropped: none outlives
//   the fixture's close.
// - The commit-in-progress flag is set for the length of tryCommit and cleared on
//   every exit; the updated flag is set by onUpdated only and cleared by commit
//   and tryAutoCommit (not when the commit fails).
// - A closed fixture (no prefix, no allocator) stays valid while referenced:
//   tryCommit returns false, the background operations do nothing.
// - The section hooks (beginAtomic ... drainMutationLogs) take no lock: they run
//   under the workspace's section locks and the API lock.
#pragma once

#include "core/collections/strings/RC_LimitedStringPool.hpp"
#include "core/collections/strings/v_map.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/swine_ptr.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/MutationLog.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/ResourceManager.hpp"
#include "workspace/SlotCache.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace vln
{

    class AtomicContext;
    class GC0;
    class MetaAllocator;
    class Prefix;
    class ProcessTimer;
    class Snapshot;
    class SlabAllocator;
    class SlotAllocator;

#pragma pack(push, 1)
    struct o_fixture
    {
        std::uint16_t m_reserved = 0;
        std::uint64_t m_uuid = 0;
        std::uint64_t m_catalogue = 0;
        std::uint64_t m_pool_slab = 0;
        std::uint64_t m_pool_slab_size = 0;
        std::uint64_t m_slot2_slab = 0;
        std::uint64_t m_slot2_slab_size = 0;
        std::uint64_t m_reserved_words[12] = {};
        std::uint64_t m_string_pool = 0;
    };
#pragma pack(pop)
    static_assert(sizeof(o_fixture) == 154);

    // A callback waiting for a prefix to reach a state number.
    class StateReachedCallbackBase
    {
    public:
        virtual ~StateReachedCallbackBase() = default;
        virtual void operator()() = 0;
        // The prefix closed before reaching the state: the wait is over, unmet.
        virtual void ended() {}
    };

    class Fixture : public Memspace
    {
    public:
        using StateReachedCallbacks = std::vector<std::unique_ptr<StateReachedCallbackBase>>;
        // The object catalogue: a name map of type keys to the addresses of their roots.
        using Catalogue = v_map<std::uint64_t>;
        static constexpr std::uint32_t SLOT_2 = 2;

        // Opens the fixture over a formatted prefix. `locked_slots` open clean
        // slots start in the mutation log.
        Fixture(Snapshot &owner, SlotCache &slot_cache, std::shared_ptr<Prefix> prefix,
                std::shared_ptr<MetaAllocator> meta, int locked_slots);
        Fixture(const Fixture &) = delete;
        Fixture &operator=(const Fixture &) = delete;
        virtual ~Fixture();

        // Writes the root record and what it points to into a new prefix whose
        // general allocator (in `memspace`) is `meta`; the caller commits.
        static void formatFixture(Memspace &memspace, MetaAllocator &meta);
        static std::uint64_t readPrefixUUID(std::shared_ptr<Prefix> prefix, MetaAllocator *meta);

        // A read-only fixture over the prefix's snapshot at the state (none: the
        // last committed one), owned by `view`.
        swine_ptr<Fixture> createSnapshot(Snapshot &view, std::optional<std::uint32_t> state_num = std::nullopt);

        // --- transactions ---
        bool commit();
        // The caller holds the fixture lock exclusively.
        bool tryCommit(std::unique_lock<std::shared_mutex> &lock, ProcessTimer *parent_timer = nullptr);
        StateReachedCallbacks tryAutoCommit();
        bool refresh(ProcessTimer *parent_timer = nullptr);
        StateReachedCallbacks tryRefresh();
        bool tryRefreshOnAccess();
        void close(bool abandon_python_refs, ProcessTimer *parent_timer = nullptr);
        void flush();
        void onUpdated();
        void addStateReachedCallback(std::uint32_t state_num, std::unique_ptr<StateReachedCallbackBase> callback);

        // --- registration ---
        void addCommitHandler(std::function<void(bool)> handler) { m_commit_handlers.push_back(std::move(handler)); }
        void addDetachHandler(std::function<void()> handler) { m_detach_handlers.push_back(std::move(handler)); }
        void addRollbackHandler(std::function<void()> handler) { m_rollback_handlers.push_back(std::move(handler)); }
        void addFlushHandler(std::function<void()> handler) { m_flush_handlers.push_back(std::move(handler)); }

        template <typename T, typename... Args> T *makeDependency(Args &&...args)
        {
            auto dependency = std::make_shared<T>(std::forward<Args>(args)...);
            m_dependencies.push_back(std::make_shared<DependencyWrapper<T>>(dependency));
            m_resources.add(ResourcePtr::of(dependency.get()));
            return dependency.get();
        }
        // The fixture's garbage list, new or stored at `address`.
        GC0 *createGC0();
        GC0 *openGC0(AddressType address, bool read_only);

        // --- section hooks ---
        void flushBeforeAtomic();
        void beginAtomic(AtomicContext *context);
        void preApproveAtomic();
        void endAtomic();
        void cancelAtomic();
        void beginLocked(std::uint32_t slot);
        bool endLocked(std::uint32_t slot);
        void drainMutationLogs(const std::function<void(std::uint32_t)> &callback);
        std::shared_ptr<MutationLog> createMutationLog();

        // --- accessors ---
        AtomicContext *getAtomicContext() const { return m_atomic_context; }
        Snapshot *getWorkspace() const { return m_owner; }
        PrefixName getPrefixName() const;
        std::uint64_t getUUID() const { return m_uuid; }
        bool operator==(const Fixture &other) const { return m_uuid == other.m_uuid; }
        bool operator!=(const Fixture &other) const { return m_uuid != other.m_uuid; }
        AccessType getAccessType() const { return m_access_type; }
        std::uint32_t toSlotOffset(AddressType address, std::uint32_t slot_num) const;
        AddressType fromSlotOffset(std::uint32_t offset, std::uint32_t slot_num) const;
        bool purgeCache(bool flag);
        void forEachSlab(const std::function<void(SlabAllocator &, std::uint32_t)> &callback);

        pools::RC_LimitedStringPool &getLimitedStringPool() { return m_string_pool; }
        Catalogue &getCatalogue() { return m_catalogue; }
        VObjectCache &getVObjectCache() { return m_object_cache; }
        ResourceManager &getResources() { return m_resources; }
        LangCacheView &getLangCache() { return m_lang_cache; }
        // Null once the fixture is closed.
        SlotAllocator *getSlotAllocator() const { return m_slot_allocator; }
        MetaAllocator *getMetaAllocator() const { return m_meta_allocator; }
        GC0 *getGC0() const { return m_gc0; }
        MutationLog &getMutationLog() { return m_mutation_log; }
        std::size_t getSubLogCount() const { return m_sub_logs.size(); }
        bool isUpdated() const { return m_updated.load() != 0; }
        bool isCommitPending() const { return m_commit_pending.load() != 0; }
        std::shared_mutex &getLock() { return m_lock; }
        std::mutex &getMutex() { return m_mutex; }

    private:
        friend class FixtureLock;

        AccessType m_access_type;
        Snapshot *m_owner;
        LangCacheView m_lang_cache;
        SlotAllocator *m_slot_allocator;
        MetaAllocator *m_meta_allocator;
        std::uint64_t m_uuid;
        GC0 *m_gc0 = nullptr;
        SlotCache *m_slot_cache;
        pools::RC_LimitedStringPool m_string_pool;
        Catalogue m_catalogue;
        VObjectCache m_object_cache;
        AtomicContext *m_atomic_context = nullptr;
        std::atomic<std::uint8_t> m_commit_pending{0};
        std::atomic<std::uint8_t> m_updated{0};
        ResourceManager m_resources;
        std::deque<std::shared_ptr<DependencyHolder>> m_dependencies;
        std::vector<std::function<void(bool)>> m_commit_handlers;
        std::vector<std::function<void()>> m_detach_handlers;
        std::vector<std::function<void()>> m_rollback_handlers;
        std::vector<std::function<void()>> m_flush_handlers;
        std::list<std::shared_ptr<MutationLog>> m_sub_logs;
        std::shared_mutex m_lock;
        std::mutex m_mutex;
        MutationLog m_mutation_log;
        std::map<std::uint32_t, StateReachedCallbacks> m_state_reached;

        // Opens the pool slab and the pool over it.
        static pools::RC_LimitedStringPool openStringPool(Fixture &fixture, const o_fixture &root);
        o_fixture readRoot() const;
        void runCommitHandlers(bool commit);
        void runDetachHandlers();
        void runFlushHandlers();
        void detachHandles();
        // Moves out the callbacks whose state is reached; under the exclusive lock.
        StateReachedCallbacks collectReachedCallbacks();
        // The common part of commit, tryAutoCommit and close: under the exclusive lock.
        bool commitLocked(ProcessTimer *timer, StateReachedCallbacks &reached, bool clear_updated);
        static void runCallbacks(StateReachedCallbacks &callbacks);
        // Takes every waiting callback out and tells each that it ends unmet.
        void endWaitingCallbacks() noexcept;
    };

    // Shared hold on a read/write fixture for one modification; marks it updated.
    class FixtureLock
    {
    public:
        // InputException "Cannot modify read-only prefix: <name>" for a read-only fixture.
        explicit FixtureLock(const swine_ptr<Fixture> &fixture);
        ~FixtureLock();
        FixtureLock(const FixtureLock &) = delete;
        FixtureLock &operator=(const FixtureLock &) = delete;

        Fixture *operator->() const { return m_fixture.get(); }
        Fixture &operator*() const { return *m_fixture; }
        const swine_ptr<Fixture> &get() const { return m_fixture; }

    private:
        swine_ptr<Fixture> m_fixture;
        std::shared_mutex *m_lock = nullptr;
        bool m_locked = false;
    };

    // True when both name the same fixture: the same pointer, or (both still
    // alive) the same UUID. InputException "Object no longer available" when one
    // of two different fixtures is gone.
    bool sameFixture(const weak_swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b);

}
