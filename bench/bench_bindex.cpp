// The b-index and the sorted vector of 8-byte items on the real allocator stack
// (the meta allocator and its slabs over a file-backed prefix on a data file,
// pages warm in the cache, no commit inside a timed loop), beside std::set,
// std::multiset and a sorted std::vector in the same run.
//   Insert, Erase      n random items into / out of a container (time per item)
//   FindHit, FindMiss  random lookups in a container of n items
//   Iterate            a full walk of n items (time per item)
//   BulkInsert         appending a sorted run of n items (peer: vector append)
//   SortedVectorInsert n random inserts into one sorted array (v_sorted_vector)
//   Join               a leapfrog AND of a small and a large index (time per join)
// Storage of the b-index is reported as bytes per item (counter bytes_per_item).
#include <Python.h>

#include "bench_stack.hpp"
#include "bench_support.hpp"

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln::bench
{
    namespace
    {
        // Packed 8-byte item; bulkInsert and load reinterpret a std::uint64_t array as o_u64,
        // relying on this single-field layout.
        struct [[gnu::packed]] o_u64
        {
            std::uint64_t m_value;
        };
        struct U64Comp
        {
            // Strict ordering on m_value alone, so equal values compare as equivalent.
            bool operator()(const o_u64 &a, const o_u64 &b) const { return a.m_value < b.m_value; }
        };
        using BIndex = v_bindex<o_u64, std::uint64_t, U64Comp>;
        using SortedVector = v_sorted_vector<o_u64, std::uint64_t, U64Comp>;

        // One data file for the whole run, opened on first use.
        struct Space
        {
            static PrefixStack &get()
            {
                // A function-local static, built on the first call from inside a benchmark and
                // shared by every Vorlen target in the run.
                static PrefixStack stack("bindex", 8ull << 30);
                return stack;
            }
            static Memspace &ms() { return *get().memspace; }
            // Outside the timed loops: what was written reaches the file.
            static void commit() { get().memspace->commit(); }
        };

        // Distinct random keys, all even, so that odd keys miss.
        std::vector<std::uint64_t> randomKeys(std::size_t n, std::uint64_t seed)
        {
            std::mt19937_64 rng(seed);
            std::vector<std::uint64_t> keys(n);
            std::set<std::uint64_t> seen;
            for (std::size_t i = 0; i < n;) {
                // Dropping two bits and shifting left yields an even key below 2^63: an all-ones
                // draw becomes 0x7FFFFFFFFFFFFFFE, so key | 1 in BM_Find is odd and never stored.
                const std::uint64_t key = (rng() >> 2) << 1;
                // A key already seen is rejected and i does not advance, so the result holds
                // exactly n distinct keys.
                if (seen.insert(key).second) {
                    keys[i++] = key;
                }
            }
            return keys;
        }

        const std::vector<std::uint64_t> &keysOf(std::size_t n)
        {
            // Cached per n, with n itself as the seed, so every benchmark of a given size sees the
            // same keys; references stay valid because std::map nodes do not move when others are
            // added.
            static std::map<std::size_t, std::vector<std::uint64_t>> cache;
            auto it = cache.find(n);
            if (it == cache.end()) {
                it = cache.emplace(n, randomKeys(n, n)).first;
            }
            return it->second;
        }

        // Takes the keys by value, so the cached vector from keysOf stays in its original order.
        std::vector<std::uint64_t> shuffled(std::vector<std::uint64_t> keys, std::uint64_t seed)
        {
            std::mt19937_64 rng(seed);
            std::shuffle(keys.begin(), keys.end(), rng);
            return keys;
        }

        // --- the targets ---

        struct VorlenBIndex
        {
            // Each target allocates its index in the shared Space memspace.
            std::unique_ptr<BIndex> index = std::make_unique<BIndex>(Space::ms());
            // Frees the index's storage and commits, so the next target starts from a committed
            // file.
            ~VorlenBIndex()
            {
                index->destroy();
                Space::commit();
            }
            void insert(std::uint64_t key) { index->insert(o_u64{key}); }
            bool find(std::uint64_t key) const
            {
                o_u64 probe{key};
                return index->findOne(probe);
            }
            bool erase(std::uint64_t key)
            {
                // find yields an end iterator when the key is absent; only then does erase report
                // false.
                BIndex::iterator it = index->find(o_u64{key});
                if (it.isEnd()) {
                    return false;
                }
                index->erase(it);
                return true;
            }
            std::uint64_t sum() const
            {
                std::uint64_t total = 0;
                // Walks with the same joinable iterator that VorlenJoin uses.
                for (BIndex::joinable_const_iterator it(*index, 1); !it.isEnd(); it.increment()) {
                    total += it.deref()->m_value;
                }
                return total;
            }
            void bulkInsert(const std::vector<std::uint64_t> &sorted)
            {
                const auto *first = reinterpret_cast<const o_u64 *>(sorted.data());
                index->bulkInsert(first, first + sorted.size());
            }
            double bytesPerItem() const
            {
                const BIndex::StorageStats stats = index->getStorageStats();
                // Node size plus node and block bytes, divided by the item count; the max with 1
                // keeps an empty index from dividing by zero.
                return double(stats.m_node_size + stats.m_node_bytes + stats.m_block_bytes) /
                       double(std::max<std::uint64_t>(1, index->size()));
            }
        };

        // The same interface over std::set or std::multiset; the keys are distinct, so both end up
        // holding the same items.
        template <typename SetT> struct StdSetOf
        {
            SetT set;
            void insert(std::uint64_t key) { set.insert(key); }
            bool find(std::uint64_t key) const { return set.find(key) != set.end(); }
            bool erase(std::uint64_t key)
            {
                auto it = set.find(key);
                if (it == set.end()) {
                    return false;
                }
                set.erase(it);
                return true;
            }
            std::uint64_t sum() const { return std::accumulate(set.begin(), set.end(), std::uint64_t(0)); }
        };
        // Separate named types so that the benchmark names show which std container ran.
        struct StdSet : StdSetOf<std::set<std::uint64_t>>
        {
        };
        struct StdMultiset : StdSetOf<std::multiset<std::uint64_t>>
        {
        };

        struct StdSortedVector
        {
            std::vector<std::uint64_t> items;
            // Inserting at lower_bound keeps items ascending; each insert shifts every larger
            // item, hence O(n).
            void insert(std::uint64_t key) { items.insert(std::lower_bound(items.begin(), items.end(), key), key); }
            bool find(std::uint64_t key) const { return std::binary_search(items.begin(), items.end(), key); }
            bool erase(std::uint64_t key)
            {
                auto it = std::lower_bound(items.begin(), items.end(), key);
                // lower_bound gives the first item not below key; the key is absent when that is
                // end or a larger item.
                if (it == items.end() || *it != key) {
                    return false;
                }
                items.erase(it);
                return true;
            }
            std::uint64_t sum() const { return std::accumulate(items.begin(), items.end(), std::uint64_t(0)); }
            // Appends without sorting: the caller passes an ascending run into an empty vector.
            void bulkInsert(const std::vector<std::uint64_t> &sorted)
            {
                items.insert(items.end(), sorted.begin(), sorted.end());
            }
        };

        template <typename T> void reportStorage(benchmark::State &state, const T &target)
        {
            // Compiled only for targets that have bytesPerItem (here VorlenBIndex); others report
            // no counter.
            if constexpr (requires { target.bytesPerItem(); }) {
                state.counters["bytes_per_item"] = target.bytesPerItem();
            }
        }

        // Builds a container holding all keys, always outside the timed region.
        template <typename T> std::unique_ptr<T> filled(const std::vector<std::uint64_t> &keys)
        {
            auto target = std::make_unique<T>();
            // The branch returns, so the single-insert loop below never runs for the sorted
            // vector.
            if constexpr (std::is_same_v<T, StdSortedVector>) {
                // Sorted at once: a million single inserts would take minutes.
                target->items = keys;
                std::sort(target->items.begin(), target->items.end());
                return target;
            }
            for (std::uint64_t key : keys) {
                target->insert(key);
            }
            if constexpr (std::is_same_v<T, VorlenBIndex>) {
                // Handles mapped before a commit are detached, as owners do.
                Space::commit();
                target->index->detach();
            }
            return target;
        }

        // --- benchmarks ---

        // n random inserts into an empty container; the time is per insert.
        template <typename T> void BM_Insert(benchmark::State &state)
        {
            const auto n = static_cast<std::size_t>(state.range(0));
            const std::vector<std::uint64_t> &keys = keysOf(n);
            for (auto _ : state) {
                // Construction is left out of the timing, so only the n inserts are measured.
                state.PauseTiming();
                auto target = std::make_unique<T>();
                state.ResumeTiming();
                for (std::uint64_t key : keys) {
                    target->insert(key);
                }
                state.PauseTiming();
                // Set each iteration from the full container; the counter keeps the last value.
                reportStorage(state, *target);
                // Destruction, which for VorlenBIndex destroys and commits, is not timed.
                target.reset();
                state.ResumeTiming();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        // n random erases until the container is empty; the time is per erase.
        template <typename T> void BM_Erase(benchmark::State &state)
        {
            const auto n = static_cast<std::size_t>(state.range(0));
            // Erase order is shuffled with its own seed, so it differs from insertion order.
            const std::vector<std::uint64_t> order = shuffled(keysOf(n), 99);
            for (auto _ : state) {
                state.PauseTiming();
                // Refilled each iteration, since every pass empties the container.
                auto target = filled<T>(keysOf(n));
                state.ResumeTiming();
                for (std::uint64_t key : order) {
                    benchmark::DoNotOptimize(target->erase(key));
                }
                state.PauseTiming();
                target.reset();
                state.ResumeTiming();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        // range(1): 1 keys that are stored, 0 keys that are not.
        template <typename T> void BM_Find(benchmark::State &state)
        {
            const auto n = static_cast<std::size_t>(state.range(0));
            // range(1) selects hit or miss lookups.
            const bool hit = state.range(1) != 0;
            auto target = filled<T>(keysOf(n));
            std::vector<std::uint64_t> probes = shuffled(keysOf(n), 7);
            if (!hit) {
                for (std::uint64_t &key : probes) {
                    // Sets the low bit: stored key 42 becomes probe 43, which is odd and so never
                    // stored.
                    key |= 1;
                }
            }
            std::size_t i = 0;
            std::int64_t found = 0;
            for (auto _ : state) {
                // Probes cycle through all n keys, wrapping to the start when iterations exceed n.
                found += target->find(probes[i]);
                if (++i == probes.size()) {
                    i = 0;
                }
            }
            // Every hit probe must be found and no miss probe; otherwise the run is marked as
            // failed.
            if (found != (hit ? state.iterations() : 0)) {
                state.SkipWithError("lookups gave wrong answers");
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
        }

        // A full walk in order; the time is per item.
        template <typename T> void BM_Iterate(benchmark::State &state)
        {
            const auto n = static_cast<std::size_t>(state.range(0));
            // Filled once; each iteration is one full ordered walk.
            auto target = filled<T>(keysOf(n));
            for (auto _ : state) {
                benchmark::DoNotOptimize(target->sum());
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        // Appending one sorted run of n items to an empty container.
        template <typename T> void BM_BulkInsert(benchmark::State &state)
        {
            const auto n = static_cast<std::size_t>(state.range(0));
            // Copied and sorted once, outside the loop.
            std::vector<std::uint64_t> sorted = keysOf(n);
            std::sort(sorted.begin(), sorted.end());
            for (auto _ : state) {
                state.PauseTiming();
                auto target = std::make_unique<T>();
                state.ResumeTiming();
                // Only the bulk append is timed.
                target->bulkInsert(sorted);
                state.PauseTiming();
                reportStorage(state, *target);
                target.reset();
                state.ResumeTiming();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        // Ascending inserts one by one: the storage of a densely appended index.
        template <typename T> void BM_AscendingInsert(benchmark::State &state)
        {
            const auto n = static_cast<std::size_t>(state.range(0));
            // The same keys as BM_Insert, but fed in ascending order.
            std::vector<std::uint64_t> sorted = keysOf(n);
            std::sort(sorted.begin(), sorted.end());
            for (auto _ : state) {
                state.PauseTiming();
                auto target = std::make_unique<T>();
                state.ResumeTiming();
                for (std::uint64_t key : sorted) {
                    target->insert(key);
                }
                state.PauseTiming();
                reportStorage(state, *target);
                target.reset();
                state.ResumeTiming();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        // --- the sorted vector against a sorted std::vector ---

        struct VorlenSortedVector
        {
            SortedVector vector{Space::ms(), 8};
            ~VorlenSortedVector()
            {
                vector.destroy();
                Space::commit();
            }
            void insert(std::uint64_t key)
            {
                // Grows capacity by one before each insert.
                vector.reserve(vector.size() + 1);
                vector.insert(o_u64{key});
            }
        };

        template <typename T> void BM_SortedVectorInsert(benchmark::State &state)
        {
            const auto n = static_cast<std::size_t>(state.range(0));
            const std::vector<std::uint64_t> &keys = keysOf(n);
            for (auto _ : state) {
                state.PauseTiming();
                auto target = std::make_unique<T>();
                state.ResumeTiming();
                for (std::uint64_t key : keys) {
                    target->insert(key);
                }
                state.PauseTiming();
                target.reset();
                state.ResumeTiming();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        // --- leapfrog AND joins ---

        // Two key sets of the given sizes drawn from one range, so that they meet.
        struct JoinInput
        {
            std::vector<std::uint64_t> small, large;
        };
        const JoinInput &joinInput(std::size_t small, std::size_t large)
        {
            static std::map<std::pair<std::size_t, std::size_t>, JoinInput> cache;
            auto it = cache.find({small, large});
            if (it == cache.end()) {
                JoinInput input;
                // The seed comes from the two sizes, e.g. (1000, 1000000) gives 31000 + 1000000 =
                // 1031000.
                std::mt19937_64 rng(small * 31 + large);
                std::set<std::uint64_t> a, b;
                // Both sets are drawn from [0, 4·large), so the large set covers a quarter of the
                // range and each small key lands in it with chance about 1/4, e.g. roughly 250
                // matches for small = 1000.
                const std::uint64_t range = large * 4;
                // The set drops repeats, so the loop runs until exactly large distinct keys exist.
                while (b.size() < large) {
                    b.insert(rng() % range);
                }
                while (a.size() < small) {
                    a.insert(rng() % range);
                }
                // Copying from std::set gives ascending runs, as bulkInsert is fed elsewhere.
                input.small.assign(a.begin(), a.end());
                input.large.assign(b.begin(), b.end());
                // References to cached inputs stay valid as more entries are added.
                it = cache.emplace(std::make_pair(small, large), std::move(input)).first;
            }
            return it->second;
        }

        struct VorlenJoin
        {
            BIndex a{Space::ms()}, b{Space::ms()};
            // Both indexes are bulk-loaded, committed once and detached before any timing.
            explicit VorlenJoin(const JoinInput &input)
            {
                load(a, input.small);
                load(b, input.large);
                Space::commit();
                a.detach();
                b.detach();
            }
            ~VorlenJoin()
            {
                a.destroy();
                b.destroy();
                Space::commit();
            }
            static void load(BIndex &index, const std::vector<std::uint64_t> &keys)
            {
                const auto *first = reinterpret_cast<const o_u64 *>(keys.data());
                index.bulkInsert(first, first + keys.size());
            }
            // Leapfrog: each side joins to the other's key until they meet.
            std::uint64_t run(std::uint64_t &joins) const
            {
                BIndex::joinable_const_iterator x(a, 1), y(b, 1);
                std::uint64_t matches = 0;
                while (!x.isEnd() && !y.isEnd()) {
                    const std::uint64_t kx = x.deref()->m_value;
                    const std::uint64_t ky = y.deref()->m_value;
                    // One join step per comparison, counted across every run of the benchmark.
                    ++joins;
                    // On a match only x advances; the next step moves y forward.
                    if (kx == ky) {
                        ++matches;
                        x.increment();
                    } else if (kx < ky) {
                        x.join(o_u64{ky}, 1);
                    } else {
                        y.join(o_u64{kx}, 1);
                    }
                }
                return matches;
            }
        };

        // The same loop over std::set, with lower_bound as the join: a={2,9}, b={5,9,12} takes 2<5
        // → x=9, 9>5 → y=9, then a match and x reaches end, for 3 steps and 1 match.
        struct StdSetJoin
        {
            std::set<std::uint64_t> a, b;
            explicit StdSetJoin(const JoinInput &input)
                : a(input.small.begin(), input.small.end()), b(input.large.begin(), input.large.end())
            {
            }
            std::uint64_t run(std::uint64_t &joins) const
            {
                auto x = a.begin(), y = b.begin();
                std::uint64_t matches = 0;
                while (x != a.end() && y != b.end()) {
                    ++joins;
                    if (*x == *y) {
                        ++matches;
                        ++x;
                    } else if (*x < *y) {
                        x = a.lower_bound(*y);
                    } else {
                        y = b.lower_bound(*x);
                    }
                }
                return matches;
            }
        };

        // range(0), range(1): the sizes of the two sides; the time is per join step.
        template <typename T> void BM_Join(benchmark::State &state)
        {
            const JoinInput &input =
                joinInput(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
            // Built once; every run walks the same two containers.
            T target(input);
            std::uint64_t joins = 0;
            for (auto _ : state) {
                // joins accumulates over all iterations, so items/s is per join step and
                // joins_per_run is the average number of steps in one full join.
                benchmark::DoNotOptimize(target.run(joins));
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(joins));
            state.counters["joins_per_run"] = double(joins) / double(state.iterations());
        }

        // Four sizes from 10^3 to 10^6.
        void sizes(benchmark::internal::Benchmark *b)
        {
            for (std::int64_t n : {1000, 10000, 100000, 1000000}) {
                b->Arg(n);
            }
        }
        // Each size twice: with hit lookups (1) and with miss lookups (0).
        void findSizes(benchmark::internal::Benchmark *b)
        {
            for (std::int64_t n : {1000, 10000, 100000, 1000000}) {
                b->Args({n, 1});
                b->Args({n, 0});
            }
        }
        // Sizes only up to 10^5 for targets whose single inserts are O(n).
        void vectorSizes(benchmark::internal::Benchmark *b)
        {
            for (std::int64_t n : {1000, 10000, 100000}) {
                b->Arg(n);
            }
        }
        // A small side of 10^3 or 10^5 against a large side of 10^6.
        void joinSizes(benchmark::internal::Benchmark *b)
        {
            b->Args({1000, 1000000});
            b->Args({100000, 1000000});
        }
    }

    // The sorted vector's single inserts and erases are O(n): it joins them up to 10^5.
#define VLN_BENCH_SETS(name, args, vector_args)                                                                  \
    BENCHMARK_TEMPLATE(name, VorlenBIndex)->Apply(args)->UseRealTime();                                         \
    BENCHMARK_TEMPLATE(name, StdSet)->Apply(args)->UseRealTime();                                               \
    BENCHMARK_TEMPLATE(name, StdMultiset)->Apply(args)->UseRealTime();                                          \
    BENCHMARK_TEMPLATE(name, StdSortedVector)->Apply(vector_args)->UseRealTime();

    // Find and Iterate run the sorted vector at every size, since filled builds it with one sort
    // rather than single inserts.
    VLN_BENCH_SETS(BM_Find, findSizes, findSizes)
    VLN_BENCH_SETS(BM_Iterate, sizes, sizes)
    VLN_BENCH_SETS(BM_Insert, sizes, vectorSizes)
    VLN_BENCH_SETS(BM_Erase, sizes, vectorSizes)
#undef VLN_BENCH_SETS

    BENCHMARK_TEMPLATE(BM_AscendingInsert, VorlenBIndex)->Apply(sizes)->UseRealTime();
    // Ascending single inserts only for the b-index and std::set.
    BENCHMARK_TEMPLATE(BM_AscendingInsert, StdSet)->Apply(sizes)->UseRealTime();
    BENCHMARK_TEMPLATE(BM_BulkInsert, VorlenBIndex)->Apply(sizes)->UseRealTime();
    BENCHMARK_TEMPLATE(BM_BulkInsert, StdSortedVector)->Apply(sizes)->UseRealTime();
    // The b-index's sorted vector against std::vector, both limited to 10^5.
    BENCHMARK_TEMPLATE(BM_SortedVectorInsert, VorlenSortedVector)->Apply(vectorSizes)->UseRealTime();
    BENCHMARK_TEMPLATE(BM_SortedVectorInsert, StdSortedVector)->Apply(vectorSizes)->UseRealTime();
    // Joins of the b-index against the same joins over std::set.
    BENCHMARK_TEMPLATE(BM_Join, VorlenJoin)->Apply(joinSizes)->UseRealTime();
    BENCHMARK_TEMPLATE(BM_Join, StdSetJoin)->Apply(joinSizes)->UseRealTime();
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    Py_InitializeEx(0);
    // Releases the interpreter's thread state while benchmarks run; it is restored before
    // Py_FinalizeEx.
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
