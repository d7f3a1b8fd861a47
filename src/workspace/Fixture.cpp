/*
 * Runs one prefix as a Memspace whose root record, stored at the meta allocator's first address,
 * locates the string pool, its slab, the slab that serves slot 2, and the catalogue. formatFixture
 * writes that root into an empty memspace, and the constructor reads it back. commit,
 * tryAutoCommit and close flush the garbage list and the flush handlers, clear the language cache,
 * then commit while holding m_lock exclusively. The state-reached callbacks freed by that commit
 * run only after the lock is released. The atomic hooks bring the fixture into a section
 * (flushBeforeAtomic, beginAtomic) and out of it (preApproveAtomic then endAtomic, or
 * cancelAtomic). FixtureLock holds m_lock shared for writers and sets m_updated, which the
 * autocommit picks up.
 */
#include "workspace/Fixture.hpp"

#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/utils/random.hpp"
#include "core/vspace/v_object.hpp"
#include "workspace/GC0.hpp"
#include "workspace/Snapshot.hpp"

#include <cstring>
#include <iostream>

namespace vln
{

    namespace
    {
        // Clears the commit-in-progress flag on every exit of tryCommit.
        struct ClearOnExit
        {
            std::atomic<std::uint8_t> &flag;
            // Runs on every exit of tryCommit, including early returns and exceptions, so flush
            // and purgeCache never see a stale commit-in-progress flag.
            ~ClearOnExit() { flag.store(0); }
        };
    }

    void Fixture::formatFixture(Memspace &memspace, MetaAllocator &meta)
    {
        // The root must be the first allocation: readRoot and readPrefixUUID look for it at
        // getFirstAddress, and the check below rejects a memspace that already had an allocation.
        v_object<o_fixture> root(new_instance, memspace, {});
        root.modify().m_uuid = randomUInt64();
        if (root.getAddress() != meta.getFirstAddress()) {
            THROWF(InternalException) << "Cannot initialize new fixture because the memspace is not empty";
        }
        // The slab's address and size go into the root, so openStringPool can reopen the same slab
        // through openReservedSlab.
        std::shared_ptr<SlabAllocator> pool_slab = meta.reserveNewSlab(0);
        {
            // Each modify() is taken in its own block, so no reference to the record is held
            // across the next allocation.
            o_fixture &record = root.modify();
            record.m_pool_slab = pool_slab->getAddress();
            record.m_pool_slab_size = pool_slab->getSlabSize();
        }
        {
            pools::RC_LimitedStringPool pool(new_instance, memspace.getPrefixPtr(), pool_slab, memspace);
            root.modify().m_string_pool = pool.getAddress();
        }
        // The constructor installs this slab as the allocator of SLOT_2.
        std::shared_ptr<SlabAllocator> slot2_slab = meta.reserveNewSlab(0);
        {
            o_fixture &record = root.modify();
            record.m_slot2_slab = slot2_slab->getAddress();
            record.m_slot2_slab_size = slot2_slab->getSlabSize();
        }
        Catalogue catalogue(new_instance, memspace);
        root.modify().m_catalogue = catalogue.getAddress();
    }

    std::uint64_t Fixture::readPrefixUUID(std::shared_ptr<Prefix> prefix, MetaAllocator *meta)
    {
        // Builds a temporary Memspace only to read the uuid, because the value is needed as an
        // argument to the Fixture's own Memspace base before that base exists.
        Memspace memspace(std::move(prefix), static_cast<Allocator *>(meta));
        v_object<o_fixture> root(memspace, meta->getFirstAddress());
        return root->m_uuid;
    }

    // m_string_pool and m_catalogue call readRoot, which reads through m_meta_allocator, so that
    // member must be initialized before them; m_slot_allocator casts the allocator the base has
    // just created.
    Fixture::Fixture(Snapshot &owner, SlotCache &slot_cache, std::shared_ptr<Prefix> prefix,
                     std::shared_ptr<MetaAllocator> meta, int locked_slots)
        : Memspace(prefix, std::make_shared<SlotAllocator>(meta), readPrefixUUID(prefix, meta.get())),
          m_access_type(prefix->getAccessType()), m_owner(&owner), m_lang_cache(this, owner.getLangCache()),
          m_slot_allocator(static_cast<SlotAllocator *>(&getAllocator())), m_meta_allocator(meta.get()),
          m_uuid(Memspace::getUUID()), m_slot_cache(&slot_cache), m_string_pool(openStringPool(*this, readRoot())),
          m_catalogue(mptr(*this, readRoot().m_catalogue)), m_object_cache(*this, slot_cache),
          m_mutation_log(locked_slots)
    {
        m_slot_allocator->setSlot(SLOT_2, m_meta_allocator->openReservedSlab(readRoot().m_slot2_slab));
    }

    Fixture::~Fixture() { endWaitingCallbacks(); }

    void Fixture::endWaitingCallbacks() noexcept
    {
        std::map<std::uint32_t, StateReachedCallbacks> waiting;
        {
            // The waiting callbacks are swapped out under the lock, and ended() runs after the
            // lock is released, so a callback that takes m_lock does not deadlock. Exceptions are
            // printed and swallowed because this function is noexcept and runs from the
            // destructor.
            std::unique_lock<std::shared_mutex> lock(m_lock);
            waiting.swap(m_state_reached);
        }
        for (auto &[state, callbacks] : waiting) {
            for (auto &callback : callbacks) {
                try {
                    callback->ended();
                } catch (const std::exception &e) {
                    std::cerr << "Exception " << e.what() << std::endl;
                }
                callback.reset();
            }
        }
    }

    o_fixture Fixture::readRoot() const
    {
        // The const_cast is needed because v_object takes a mutable memspace; fetch returns a
        // copy, so the root cannot be changed through it.
        v_object<o_fixture> root(const_cast<Fixture &>(*this), m_meta_allocator->getFirstAddress());
        return root.fetch();
    }

    pools::RC_LimitedStringPool Fixture::openStringPool(Fixture &fixture, const o_fixture &root)
    {
        std::shared_ptr<SlabAllocator> slab = fixture.m_meta_allocator->openReservedSlab(root.m_pool_slab);
        return pools::RC_LimitedStringPool(fixture.getPrefixPtr(), std::move(slab), fixture, root.m_string_pool);
    }

    swine_ptr<Fixture> Fixture::createSnapshot(Snapshot &view, std::optional<std::uint32_t> state_num)
    {
        std::shared_ptr<Prefix> snapshot = getPrefix().getSnapshot(state_num);
        // The snapshot gets its own meta allocator that shares this fixture's slab recycler; the
        // snapshot is built with no locked slots.
        auto meta = std::make_shared<MetaAllocator>(snapshot, m_meta_allocator->getSlabRecycler(), true);
        return make_swine<Fixture>(view, *m_slot_cache, std::move(snapshot), std::move(meta), 0);
    }

    // --- transactions ---

    void Fixture::runCommitHandlers(bool commit)
    {
        for (auto &handler : m_commit_handlers) {
            // commit is true on the commit paths and on the atomic paths, and false only from
            // close, after its final commit.
            handler(commit);
        }
    }

    void Fixture::runDetachHandlers()
    {
        for (auto &handler : m_detach_handlers) {
            handler();
        }
    }

    void Fixture::runFlushHandlers()
    {
        for (auto &handler : m_flush_handlers) {
            handler();
        }
    }

    void Fixture::detachHandles()
    {
        m_string_pool.detachHandles();
        m_catalogue.detach();
    }

    void Fixture::runCallbacks(StateReachedCallbacks &callbacks)
    {
        for (auto &callback : callbacks) {
            (*callback)();
            // Each callback is released once it has run, and the list is emptied, so no callback
            // runs twice.
            callback.reset();
        }
        callbacks.clear();
    }

    bool Fixture::tryCommit(std::unique_lock<std::shared_mutex> &, ProcessTimer *parent_timer)
    {
        // Set before anything else, so flush skips the flush handlers and purgeCache refuses while
        // this commit runs. The unnamed lock parameter only shows that the caller holds m_lock
        // exclusively.
        m_commit_pending.store(1);
        ClearOnExit clear{m_commit_pending};
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("Fixture::tryCommit", parent_timer);
        }
        ProcessTimer *timer_ptr = timer ? &*timer : nullptr;
        std::shared_ptr<Prefix> prefix = getPrefixPtr();
        // A closed fixture or one with no prefix commits nothing and returns false; the guard
        // still clears the flag.
        if (!prefix || isClosed()) {
            return false;
        }
        if (m_gc0) {
            // Drops met from here on are deferred: this thread holds the lock exclusively.
            GC0::CommitGuard guard(*m_gc0);
            runCommitHandlers(true);
            m_gc0->commitAllOf(getModified(), timer_ptr);
        } else {
            runCommitHandlers(true);
        }
        // Pool and catalogue handles, then the object cache, are dealt with before the Memspace
        // commits.
        detachHandles();
        m_object_cache.commit();
        return Memspace::commit(timer_ptr);
    }

    bool Fixture::commitLocked(ProcessTimer *timer, StateReachedCallbacks &reached, bool clear_updated)
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        const bool result = tryCommit(lock, timer);
        // commit and tryAutoCommit pass true; close passes false, so its final commit leaves
        // m_updated as it was.
        if (clear_updated) {
            m_updated.store(0);
        }
        // Collected while the lock is still held, but returned to the caller to run after the lock
        // is released.
        reached = collectReachedCallbacks();
        return result;
    }

    bool Fixture::commit()
    {
        // The garbage list and the flush handlers run before m_lock is taken exclusively, so they
        // are not run under that lock.
        if (m_gc0) {
            m_gc0->flushAllOf(getPending());
        }
        runFlushHandlers();
        m_lang_cache.clear(true, false);
        StateReachedCallbacks reached;
        const bool result = commitLocked(nullptr, reached, true);
        runCallbacks(reached);
        return result;
    }

    Fixture::StateReachedCallbacks Fixture::tryAutoCommit()
    {
        StateReachedCallbacks reached;
        // Fast path: with no update since the last commit, it returns without taking m_mutex.
        if (!m_updated.load()) {
            return reached;
        }
        // m_mutex keeps this commit from interleaving with close and tryRefresh.
        std::lock_guard<std::mutex> mutex(m_mutex);
        if (isClosed()) {
            // The flag is reset, so a closed fixture is not tried again on every cycle.
            m_updated.store(0);
            return reached;
        }
        if (m_gc0) {
            m_gc0->flushAllOf(getPending());
        }
        runFlushHandlers();
        m_lang_cache.clear(true, false);
        // Unlike commit, it does not run the reached callbacks; it hands them to its caller.
        commitLocked(nullptr, reached, true);
        return reached;
    }

    bool Fixture::refresh(ProcessTimer *parent_timer)
    {
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("Fixture::refresh", parent_timer);
        }
        // When Memspace::refresh returns false, nothing is detached and the call returns false.
        if (isClosed() || !Memspace::refresh()) {
            return false;
        }
        if (m_gc0) {
            // Everything that may map pages of the old state is detached, in order: the garbage
            // list, the detach handlers, the object cache, the handles, and finally the Memspace.
            // Only then does completeRefresh run.
            m_gc0->detachAll();
            m_gc0->detach();
        }
        runDetachHandlers();
        m_object_cache.detachAll();
        detachHandles();
        Memspace::detach();
        Memspace::completeRefresh();
        return true;
    }

    Fixture::StateReachedCallbacks Fixture::tryRefresh()
    {
        StateReachedCallbacks reached;
        std::lock_guard<std::mutex> mutex(m_mutex);
        if (!isClosed()) {
            std::unique_lock<std::shared_mutex> lock(m_lock);
            // The result of refresh is not used; the callbacks are collected against whatever
            // state number the prefix now reports.
            refresh();
            reached = collectReachedCallbacks();
        }
        return reached;
    }

    bool Fixture::tryRefreshOnAccess()
    {
        // Only read-only fixtures refresh on access, and only once m_updated is set.
        if (m_access_type == AccessType::read_only && m_updated.load()) {
            return refresh();
        }
        return false;
    }

    void Fixture::close(bool abandon_python_refs, ProcessTimer *parent_timer)
    {
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("Fixture::close", parent_timer);
        }
        ProcessTimer *timer_ptr = timer ? &*timer : nullptr;
        if (isClosed()) {
            return;
        }
        // The language cache is cleared first, and Python references are abandoned when
        // abandon_python_refs asks for it.
        m_lang_cache.clear(true, abandon_python_refs);
        if (m_access_type == AccessType::read_write) {
            StateReachedCallbacks reached;
            {
                std::lock_guard<std::mutex> mutex(m_mutex);
                // Checked again under m_mutex: another thread may have closed the fixture after
                // the first check.
                if (!isClosed()) {
                    if (m_gc0) {
                        m_gc0->flushAllOf(getPending());
                    }
                    m_lang_cache.clear(true, false);
                    commitLocked(timer_ptr, reached, false);
                }
            }
            runCallbacks(reached);
        }
        // Runs for every access type, after the final commit of a read/write fixture.
        runCommitHandlers(false);
        // A second locked section with its own check, because a concurrent close may have finished
        // between the two sections.
        std::lock_guard<std::mutex> mutex(m_mutex);
        if (isClosed()) {
            return;
        }
        detachHandles();
        // The string pool's Memspace base is reset to an empty one.
        static_cast<Memspace &>(m_string_pool) = Memspace();
        // The slot allocator leaves closing the general allocator to its owner; the
        // meta allocator must give its slabs back to the shared recycler.
        m_meta_allocator->close();
        Memspace::close(timer_ptr);
        // Both lived in the memspace's slot allocator, which is gone.
        m_slot_allocator = nullptr;
        m_meta_allocator = nullptr;
        // Waits on this prefix can be met no more: they end now, not at their timeout.
        endWaitingCallbacks();
    }

    void Fixture::flush()
    {
        // Skipped while tryCommit is running; it already ran the flush step before taking the
        // lock.
        if (!m_commit_pending.load()) {
            runFlushHandlers();
        }
    }

    void Fixture::onUpdated()
    {
        // Marks the mutation log dirty and sets m_updated, which tryAutoCommit and
        // tryRefreshOnAccess read.
        m_mutation_log.setDirty();
        m_updated.exchange(1);
    }

    void Fixture::addStateReachedCallback(std::uint32_t state_num, std::unique_ptr<StateReachedCallbackBase> callback)
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        if (isClosed()) {
            // A closed fixture reaches nothing more: the wait ends unmet.
            lock.unlock();
            callback->ended();
            return;
        }
        // Example: at state 5, a wait for 5 runs at once, still under m_lock, while a wait for 6
        // is stored under key 6.
        if (getPrefix().getStateNum(true) < state_num) {
            m_state_reached[state_num].push_back(std::move(callback));
            return;
        }
        (*callback)();
        callback.reset();
    }

    Fixture::StateReachedCallbacks Fixture::collectReachedCallbacks()
    {
        StateReachedCallbacks reached;
        if (isClosed()) {
            return reached;
        }
        const std::uint32_t state_num = getPrefix().getStateNum(true);
        // upper_bound gives every key up to and including the current state. At state 7 with waits
        // at 5, 7 and 8, the waits at 5 and 7 are taken and the wait at 8 stays.
        auto end = m_state_reached.upper_bound(state_num);
        for (auto it = m_state_reached.begin(); it != end; ++it) {
            for (auto &callback : it->second) {
                reached.push_back(std::move(callback));
            }
        }
        m_state_reached.erase(m_state_reached.begin(), end);
        return reached;
    }

    // --- registration ---

    GC0 *Fixture::createGC0()
    {
        // The GC0 gets a shared handle to this fixture; the returned pointer stays in m_gc0, which
        // the commit, refresh and atomic paths check for null.
        m_gc0 = makeDependency<GC0>(swine_ptr<Fixture>::share(this));
        return m_gc0;
    }

    GC0 *Fixture::openGC0(AddressType address, bool read_only)
    {
        m_gc0 = makeDependency<GC0>(swine_ptr<Fixture>::share(this), address, read_only);
        return m_gc0;
    }

    // --- section hooks ---

    // The atomic hooks run on read/write fixtures, which always have a garbage list;
    // a fixture without one has nothing of it to bring into or out of the section.
    void Fixture::flushBeforeAtomic()
    {
        if (m_gc0) {
            // The pending list is flushed and then emptied, and the commit handlers run, so the
            // section starts from a flushed state with nothing pending from before it.
            m_gc0->flushAllOf(getPending());
        }
        getPending().clear();
        runCommitHandlers(true);
    }

    void Fixture::beginAtomic(AtomicContext *context)
    {
        // The context stays set until endAtomic or cancelAtomic.
        m_atomic_context = context;
        // The meta allocator and the garbage list enter the section before any handle or cache is
        // detached; the Memspace enters last.
        m_meta_allocator->beginAtomic();
        if (m_gc0) {
            m_gc0->beginAtomic();
        }
        detachHandles();
        m_object_cache.beginAtomic();
        Memspace::beginAtomic();
    }

    void Fixture::preApproveAtomic()
    {
        // Everything that maps pages at the provisional state is detached here, before the merge
        // done by endAtomic.
        runCommitHandlers(true);
        runDetachHandlers();
        if (m_gc0) {
            // Not only the objects registered with the section changed inside it:
            // reference counts moved by tags, indexes and collections too. No
            // instance may keep pages mapped at the provisional state.
            m_gc0->detachAll();
            m_gc0->detach();
        }
        m_catalogue.detach();
        m_object_cache.detachAll();
        detachHandles();
        Memspace::detach();
    }

    void Fixture::endAtomic()
    {
        m_atomic_context = nullptr;
        // The allocators and caches leave the section before the Memspace, which goes last as it
        // did in beginAtomic.
        m_meta_allocator->endAtomic();
        m_object_cache.endAtomic();
        if (m_gc0) {
            m_gc0->endAtomic();
        }
        Memspace::endAtomic();
    }

    void Fixture::cancelAtomic()
    {
        m_atomic_context = nullptr;
        if (m_gc0) {
            // The garbage list cancels first, before the rollback handlers and the meta allocator.
            m_gc0->cancelAtomic();
        }
        // Rolled back while the allocators still work at the provisional state:
        // what the handlers give back (strings the section added to the pool) is
        // freed inside the section and dropped with it, not freed again later.
        for (auto &handler : m_rollback_handlers) {
            handler();
        }
        m_meta_allocator->cancelAtomic();
        runDetachHandlers();
        if (m_gc0) {
            // What the section changed through instances it did not register
            // (reference counts) is dropped with it: no mapping of it may stay.
            m_gc0->detachAll();
        }
        m_object_cache.detachAll();
        detachHandles();
        // The cache drops its instances before it cancels, and the Memspace drops the provisional
        // state last.
        m_object_cache.cancelAtomic();
        Memspace::cancelAtomic();
    }

    void Fixture::beginLocked(std::uint32_t slot)
    {
        // The same slot begins on the main log and on every sub log.
        m_mutation_log.beginSlot(slot);
        for (auto &log : m_sub_logs) {
            log->beginSlot(slot);
        }
    }

    bool Fixture::endLocked(std::uint32_t slot)
    {
        // The result is true when any log saw a change. A sub log whose only owner is this list
        // (use count 1) has its records merged into the main log and is removed.
        bool modified = m_mutation_log.endSlot(slot);
        for (auto it = m_sub_logs.begin(); it != m_sub_logs.end();) {
            modified |= (*it)->endSlot(slot);
            if (it->use_count() == 1) {
                // Its owner is gone: what it recorded for other slots stays with the fixture.
                m_mutation_log.merge(**it);
                it = m_sub_logs.erase(it);
            } else {
                ++it;
            }
        }
        return modified;
    }

    void Fixture::drainMutationLogs(const std::function<void(std::uint32_t)> &callback)
    {
        m_mutation_log.drain(callback);
        for (auto it = m_sub_logs.begin(); it != m_sub_logs.end();) {
            (*it)->drain(callback);
            if (it->use_count() == 1) {
                it = m_sub_logs.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::shared_ptr<MutationLog> Fixture::createMutationLog()
    {
        // A new sub log is sized like the main log, so both cover the same slots.
        auto log = std::make_shared<MutationLog>(static_cast<int>(m_mutation_log.size()));
        m_sub_logs.push_back(log);
        return log;
    }

    // --- accessors ---

    PrefixName Fixture::getPrefixName() const
    {
        if (!getPrefixPtr()) {
            // With no prefix, the name is built from a null pointer.
            return PrefixName(static_cast<const char *>(nullptr));
        }
        return PrefixName(getPrefix().getName());
    }

    std::uint32_t Fixture::toSlotOffset(AddressType address, std::uint32_t slot_num) const
    {
        // Example: a slot range beginning at 0x1000 gives 0x1040 the offset 0x40; the offset is
        // kept in 32 bits, and fromSlotOffset reverses it.
        return static_cast<std::uint32_t>(address - m_slot_allocator->getSlot(slot_num)->getRange(slot_num).m_begin);
    }

    AddressType Fixture::fromSlotOffset(std::uint32_t offset, std::uint32_t slot_num) const
    {
        return m_slot_allocator->getSlot(slot_num)->getRange(slot_num).m_begin + offset;
    }

    bool Fixture::purgeCache(bool)
    {
        // The cache is left alone while a commit is in progress.
        if (m_commit_pending.load()) {
            return false;
        }
        if (getPrefixPtr()) {
            getPrefix().clearExpired();
        }
        return true;
    }

    void Fixture::forEachSlab(const std::function<void(SlabAllocator &, std::uint32_t)> &callback)
    {
        m_meta_allocator->forAllSlabs(callback);
    }

    // --- FixtureLock ---

    FixtureLock::FixtureLock(const swine_ptr<Fixture> &fixture) : m_fixture(fixture), m_lock(&fixture->m_lock)
    {
        // A throwing constructor does not run its own destructor, so the shared lock is released
        // by hand before the throw. The name is read first, while the lock is still held.
        m_lock->lock_shared();
        m_locked = true;
        if (m_fixture->m_access_type != AccessType::read_write) {
            const PrefixName name = m_fixture->getPrefixName();
            m_lock->unlock_shared();
            m_locked = false;
            m_fixture.reset();
            THROWF(InputException) << "Cannot modify read-only prefix: " << name;
        }
        // Every writer marks the fixture, so the next autocommit cycle commits it.
        m_fixture->onUpdated();
    }

    FixtureLock::~FixtureLock()
    {
        if (m_locked) {
            m_lock->unlock_shared();
        }
        m_fixture.reset();
    }

    bool sameFixture(const weak_swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b)
    {
        // The same pointer matches at once; otherwise both fixtures are locked and compared with
        // their operator==.
        if (a == b) {
            return true;
        }
        swine_ptr<Fixture> first = swine_ptr<Fixture>::safe_lock_weak(a);
        swine_ptr<Fixture> second = swine_ptr<Fixture>::safe_lock_weak(b);
        return *first == *second;
    }

}
