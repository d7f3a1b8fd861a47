/*
 * Keeps recently used locks alive under a byte budget, with one index-addressed recency list per
 * priority class. update() either moves an already recorded lock to the most recently used end or
 * records a new one, first running an eviction cycle when the budget is exceeded and the backoff
 * delay has passed. runCycle splits the target between the classes through evictToTarget, and
 * evict walks a list from its least recently used end. The flush callback lets dirty locks become
 * clean, so a second eviction pass can drop them.
 */
#include "core/memory/CacheRecycler.hpp"

#include "core/utils/Exceptions.hpp"

#include <algorithm>
#include <chrono>

namespace vln
{

    // ---- RecencyList ----

    void CacheRecycler::RecencyList::growTo(std::size_t node_count)
    {
        if (node_count <= m_pool.size()) {
            return;
        }
        const std::size_t first_new = m_pool.size();
        m_pool.resize(node_count);
        // New nodes go in front of the free list in index order, so they are used first to last.
        for (std::size_t i = node_count; i-- > first_new;) {
            m_pool[i].next = m_free;
            m_pool[i].prev = NIL;
            m_free = i;
        }
    }

    void CacheRecycler::RecencyList::linkBack(std::size_t index)
    {
        Node &n = m_pool[index];
        n.prev = m_tail;
        n.next = NIL;
        if (m_tail != NIL) {
            m_pool[m_tail].next = index;
        } else {
            m_head = index;
        }
        m_tail = index;
    }

    void CacheRecycler::RecencyList::unlink(std::size_t index)
    {
        Node &n = m_pool[index];
        if (n.prev != NIL) {
            m_pool[n.prev].next = n.next;
        } else {
            m_head = n.next;
        }
        if (n.next != NIL) {
            m_pool[n.next].prev = n.prev;
        } else {
            m_tail = n.prev;
        }
        n.prev = n.next = NIL;
    }

    void CacheRecycler::RecencyList::pushBack(std::shared_ptr<ResourceLock> lock, std::uint64_t footprint)
    {
        if (m_free == NIL) {
            // Doubling keeps growth cost amortised per push; an empty pool grows to 1 node, then
            // 2, 4, 8.
            growTo(std::max<std::size_t>(1, 2 * m_pool.size()));
        }
        const std::size_t index = m_free;
        m_free = m_pool[index].next;
        // The reference is taken before the shared pointer is moved into the node, since lock is
        // empty afterwards.
        ResourceLock &recorded = *lock;
        m_pool[index].lock = std::move(lock);
        m_pool[index].footprint = footprint;
        linkBack(index);
        ++m_count;
        recorded.recyclerPosition() = index;
        recorded.setRecycled(true);
    }

    void CacheRecycler::RecencyList::moveToBack(std::size_t index)
    {
        // The tail is already the most recently used node.
        if (index == m_tail) {
            return;
        }
        unlink(index);
        linkBack(index);
    }

    std::shared_ptr<ResourceLock> CacheRecycler::RecencyList::remove(std::size_t index)
    {
        unlink(index);
        Node &n = m_pool[index];
        std::shared_ptr<ResourceLock> lock = std::move(n.lock);
        n.lock.reset();
        n.footprint = 0;
        n.next = m_free;
        // The freed node goes to the front of the free list and is the next one pushBack reuses.
        m_free = index;
        --m_count;
        // Whoever may still hold the lock must see it as not recorded.
        lock->setRecycled(false);
        return lock;
    }

    // ---- CacheRecycler ----

    CacheRecycler::CacheRecycler(std::uint64_t capacity, std::atomic<std::int64_t> *dirty_meter,
                                 std::optional<std::uint64_t> flush_size, FlushCallback flush_callback,
                                 EvictionCallback eviction_callback)
        : m_capacity(capacity), m_dirty_meter(dirty_meter), m_flush_size(flush_size.value_or(DEFAULT_FLUSH_SIZE)),
          m_flush_callback(std::move(flush_callback)), m_eviction_callback(std::move(eviction_callback))
    {
        // The pools start empty and double as the lists fill: a budget of
        // gigabytes would otherwise cost a node per page of it before any use
        // (and again to tear them down), whatever the prefixes ever hold.
    }

    CacheRecycler::~CacheRecycler()
    {
        // Locks that outlive the recycler must not claim to be held by it.
        for (auto &list : m_lists) {
            while (list.head() != NIL) {
                list.remove(list.head());
            }
        }
    }

    std::size_t CacheRecycler::priorityOf(const ResourceLock &lock)
    {
        return lock.getAccessOptions()[AccessOptions::no_cache] ? 1 : 0;
    }

    std::uint64_t CacheRecycler::nowNs()
    {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    void CacheRecycler::update(std::shared_ptr<ResourceLock> lock)
    {
        bool cycle_ran = false;
        bool fits = false;
        if (lock) {
            std::unique_lock<std::mutex> guard(m_mutex);
            const std::size_t cls = priorityOf(*lock);
            RecencyList &list = m_lists[cls];
            if (lock->isRecycled()) {
                const std::size_t index = lock->recyclerPosition();
                // A flag and position that do not match this class's pool are reported as an
                // internal error rather than moving an unrelated node.
                if (index >= list.poolSize() || list.node(index).lock.get() != lock.get()) {
                    THROWF(InternalException) << "Lock at " << lock->getAddress()
                                              << " is marked as recycled but is not in this recycler";
                }
                list.moveToBack(index);
            } else {
                const std::uint64_t footprint = lock->usedMem();
                if (footprint > m_capacity) {
                    // A lock larger than the whole budget is never recorded; this return also
                    // skips the eviction callback.
                    return;
                }
                // The footprint is counted before the cycle so the budget check sees the new lock,
                // but the lock is linked only afterwards, so this cycle cannot evict it.
                m_sizes[cls] += footprint;
                if (totalSize() > m_capacity && nowNs() >= m_next_cycle_ns) {
                    try {
                        fits = runCycle(cls);
                    } catch (...) {
                        // The lock was not recorded: its size must not stay counted.
                        m_sizes[cls] -= footprint;
                        throw;
                    }
                    cycle_ran = true;
                }
                list.pushBack(std::move(lock), footprint);
            }
        }
        // The callback runs after the mutex is released; it is repeated on each later update, even
        // one with a null lock, until it returns true.
        if (m_eviction_callback && (cycle_ran || !m_last_callback_result.load())) {
            m_last_callback_arg = fits;
            m_last_callback_result = m_eviction_callback(fits);
        }
    }

    bool CacheRecycler::runCycle(std::size_t cls)
    {
        // Example: capacity 1 GiB with the default flush size of 256 MiB keeps 256 MiB free, so
        // the cycle evicts down to 768 MiB; a 256 MiB capacity caps keep_free at 128 MiB.
        const std::uint64_t keep_free = std::min(m_flush_size, m_capacity / 2);
        const std::uint64_t before = totalSize();
        evictToTarget(m_capacity - keep_free);
        const std::uint64_t freed = before - totalSize();
        // Freeing more than a tenth of keep_free resets the backoff; otherwise the wait grows 1,
        // 3, 7, 15 ns and so on up to MAX_BACKOFF_NS, so update stops rescanning lists that yield
        // next to nothing.
        if (freed > keep_free / 10) {
            m_backoff_ns = 0;
            m_next_cycle_ns = 0;
        } else {
            m_backoff_ns = std::min(2 * m_backoff_ns + 1, MAX_BACKOFF_NS);
            m_next_cycle_ns = nowNs() + m_backoff_ns;
        }
        return m_sizes[cls] <= m_capacity - keep_free;
    }

    void CacheRecycler::evictToTarget(std::uint64_t target_total)
    {
        // Example: target 800 with class sizes 900 and 300 gives t1 = 100, so class 1 is evicted
        // to 100 and then t0 = 700; when class 1 is already small, class 0 gets the unused share.
        const std::uint64_t t1 = std::min(m_sizes[1], target_total / 8);
        if (m_sizes[1] > t1) {
            evict(1, t1);
        }
        const std::uint64_t t0 = std::min(m_sizes[0], target_total - t1);
        if (m_sizes[0] > t0) {
            evict(0, t0);
        }
    }

    void CacheRecycler::evict(std::size_t cls, std::uint64_t target)
    {
        RecencyList &list = m_lists[cls];
        // The second pass gives locks cleaned by the flush callback a chance to be evicted.
        for (int pass = 0; pass < 2; ++pass) {
            if (m_sizes[cls] <= target) {
                return;
            }
            const std::uint64_t excess = m_sizes[cls] - target;
            if (m_flush_callback) {
                const std::int64_t dirty = m_dirty_meter ? m_dirty_meter->load() : 0;
                // The flush request covers the dirty bytes beyond half of what should remain:
                // total 1000 and excess 200 give half 400, so a dirty meter of 500 asks for 100
                // bytes.
                const std::uint64_t half = (totalSize() - excess) >> 1;
                if (dirty > 0 && static_cast<std::uint64_t>(dirty) > half) {
                    m_flush_callback(static_cast<std::uint64_t>(dirty) - half);
                }
            }
            std::uint64_t freed = 0;
            for (std::size_t index = list.head(); index != NIL && freed < excess;) {
                // The next index is read before remove, which puts the node back on the free list
                // and overwrites its next field.
                const std::size_t next = list.node(index).next;
                const auto &node = list.node(index);
                // Held by the recycler alone and clean: nothing else would notice it gone.
                if (node.lock.use_count() == 1 && !node.lock->isDirty()) {
                    freed += node.footprint;
                    list.remove(index);
                }
                index = next;
            }
            // Locks that could not be dropped stay counted, so the class may end above its target.
            m_sizes[cls] -= freed;
        }
    }

    void CacheRecycler::resize(std::uint64_t capacity)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const bool shrank = capacity < m_capacity;
        m_capacity = capacity;
        if (shrank) {
            // Growing the budget evicts nothing; shrinking evicts at once rather than waiting for
            // the next update.
            evictToTarget(capacity);
        }
    }

    void CacheRecycler::clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A target of zero drops every clean lock held only by the recycler; dirty or shared ones
        // stay counted.
        evict(0, 0);
        evict(1, 0);
    }

    std::uint64_t CacheRecycler::getCapacity() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_capacity;
    }

    std::uint64_t CacheRecycler::getSize() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return totalSize();
    }

    std::vector<std::uint64_t> CacheRecycler::getPrioritySizes() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return {m_sizes[0], m_sizes[1]};
    }

}
