// CacheRecycler: what keeps clean page locks in memory between uses. The page
// caches refer to their locks only weakly; the recycler holds a strong reference
// to every recently used page or wide lock, up to a byte budget shared by all
// prefixes of a workspace, and drops the least recently used clean, unused ones
// when the budget is exceeded.
//
// Contract:
// - Sizes are lock footprints (ResourceLock::usedMem), taken once when a lock is
//   recorded. Locks with `no_cache` go to class 1, all others to class 0; each
//   class has its own recency list. A recorded lock never changes class.
// - A recorded lock has FLAG_RECYCLED set and its recycler position holds the
//   index of its node in its class's pool, so a repeated use is a constant-time
//   move. The flag is cleared before the recycler lets go of a lock, so a lock
//   that outlives its eviction (someone took it meanwhile) can be recorded again.
// - Eviction never drops a dirty lock or one that anyone else holds; a budget
//   that dirty and in-use locks exceed stays exceeded until they are released.
// - Thread-safe: every operation takes the recycler's mutex. The flush callback
//   runs with that mutex held and must not call back into the recycler; the
//   eviction callback runs after it is released. Callers of update() must hold
//   no page-map lock.
#pragma once

#include "core/memory/ResourceLock.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vln
{

    class CacheRecycler
    {
    public:
        // Share of the budget that an eviction cycle keeps free (at most half of it).
        static constexpr std::uint64_t DEFAULT_FLUSH_SIZE = 0x10000000;
        static constexpr std::size_t CLASS_COUNT = 2;
        // Longest delay between eviction cycles that free next to nothing.
        static constexpr std::uint64_t MAX_BACKOFF_NS = 1'000'000'000;

        // Asked to write out about this many bytes of dirty locks.
        using FlushCallback = std::function<void(std::uint64_t)>;
        // Told that an eviction cycle ran (argument: whether the class fits now);
        // false makes the next update() call it again.
        using EvictionCallback = std::function<bool(bool)>;

        CacheRecycler(std::uint64_t capacity, std::atomic<std::int64_t> *dirty_meter,
                      std::optional<std::uint64_t> flush_size = std::nullopt, FlushCallback flush_callback = {},
                      EvictionCallback eviction_callback = {});
        CacheRecycler(const CacheRecycler &) = delete;
        CacheRecycler &operator=(const CacheRecycler &) = delete;
        ~CacheRecycler();

        // Records a use of the lock (moves it to the most recently used end, or
        // records it, evicting when the budget is exceeded). Null records nothing.
        void update(std::shared_ptr<ResourceLock> lock);
        void resize(std::uint64_t capacity);
        // Evicts everything that can be evicted.
        void clear();

        std::uint64_t getCapacity() const;
        std::uint64_t getSize() const;
        std::vector<std::uint64_t> getPrioritySizes() const;
        // The priority class a lock is recorded in.
        static std::size_t priorityOf(const ResourceLock &lock);

    private:
        static constexpr std::size_t NIL = static_cast<std::size_t>(-1);

        // A doubly linked recency list, least recently used first, over a pool of
        // nodes addressed by index. Growing the pool keeps every index (and so
        // every lock's recycler position) valid.
        class RecencyList
        {
        public:
            struct Node
            {
                std::size_t prev = NIL;
                std::size_t next = NIL;
                std::shared_ptr<ResourceLock> lock;
                std::uint64_t footprint = 0;
            };

            void growTo(std::size_t node_count);
            void pushBack(std::shared_ptr<ResourceLock> lock, std::uint64_t footprint);
            void moveToBack(std::size_t index);
            // Unlinks the node and hands back its lock; the node returns to the pool.
            std::shared_ptr<ResourceLock> remove(std::size_t index);

            std::size_t head() const { return m_head; }
            Node &node(std::size_t index) { return m_pool[index]; }
            const Node &node(std::size_t index) const { return m_pool[index]; }
            std::size_t count() const { return m_count; }
            std::size_t poolSize() const { return m_pool.size(); }

        private:
            std::vector<Node> m_pool;
            std::size_t m_head = NIL;
            std::size_t m_tail = NIL;
            std::size_t m_free = NIL;
            std::size_t m_count = 0;

            void unlink(std::size_t index);
            void linkBack(std::size_t index);
        };

        std::uint64_t m_capacity;
        std::array<RecencyList, CLASS_COUNT> m_lists;
        std::array<std::uint64_t, CLASS_COUNT> m_sizes{};
        std::atomic<std::int64_t> *const m_dirty_meter;
        const std::uint64_t m_flush_size;
        mutable std::mutex m_mutex;
        FlushCallback m_flush_callback;
        EvictionCallback m_eviction_callback;
        std::atomic<bool> m_last_callback_result{true};
        std::atomic<bool> m_last_callback_arg{false};
        std::uint64_t m_next_cycle_ns = 0;
        std::uint64_t m_backoff_ns = 0;

        std::uint64_t totalSize() const { return m_sizes[0] + m_sizes[1]; }
        // One eviction cycle of update(); returns whether the lock's class fits.
        bool runCycle(std::size_t cls);
        // Brings the class down towards `target` bytes; called with the mutex held.
        void evict(std::size_t cls, std::uint64_t target);
        // Evicts class 1 to an eighth of `target_total` and class 0 to the rest.
        void evictToTarget(std::uint64_t target_total);
        static std::uint64_t nowNs();
    };

}
