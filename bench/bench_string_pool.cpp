// The string pool against std::map and std::unordered_map of the same names:
// adding n distinct names of 8 to 64 bytes to an empty pool, finding each of
// them (hit) and n names never added (miss), fetching each by its address and
// releasing each. fetch is compared with a lookup in unordered_map<u32,
// std::string>, both returning a copy of the string. The pool's strings lie in
// a reserved slab, its map in the fixture's memspace, on a file-backed prefix
// (bench_stack.hpp) with a warm page cache. Each iteration handles all n names.
#include <Python.h>

#include "bench_stack.hpp"

#include "core/collections/strings/RC_LimitedStringPool.hpp"
#include "core/memory/SlabAllocator.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace vln::bench
{
    namespace
    {
        using pools::RC_LimitedStringPool;
        using PtrT = RC_LimitedStringPool::PtrT;

        // Created in main after benchmark::Initialize and reset after the run. The cost benchmarks
        // use its memspace and prefix directly.
        std::unique_ptr<PrefixStack> g_stack;
        // One pool for every run: each run leaves it empty again, and a slab per
        // run would soon pass the 32-bit addresses of the strings.
        std::unique_ptr<RC_LimitedStringPool> g_pool;

        // n distinct names of 8..64 bytes; `salt` makes a second, disjoint set.
        std::vector<std::string> names(std::size_t n, char salt)
        {
            // The seed mixes n and salt, so each size and each salt draws its own reproducible
            // sequence.
            std::mt19937_64 rng(n * 31 + salt);
            std::vector<std::string> result;
            result.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                // A length of 8 + rng() % 57 gives 8 to 64 random lower-case letters.
                std::string name(8 + rng() % 57, 'x');
                for (char &c : name) {
                    c = char('a' + rng() % 26);
                }
                // Unique: a salted serial number at the front.
                const std::string serial = std::string(1, salt) + std::to_string(i) + "_";
                // The serial overwrites the first letters; for example, salt 'a' and i = 12 put
                // "a12_" over the first four. Each serial ends in '_', so no serial is a prefix of
                // another. At n = 100000 the longest serial, "a99999_", is 7 bytes and fits even
                // the shortest name, and min keeps the replace inside the name in any case.
                name.replace(0, std::min(name.size(), serial.size()), serial);
                result.push_back(std::move(name));
            }
            return result;
        }

        struct Vorlen
        {
            // Copies the global pointer at construction, so main must have created g_pool first.
            // Every Vorlen shares that one pool, and destroying a Vorlen leaves the pool alive.
            RC_LimitedStringPool *m_pool = g_pool.get();

            PtrT add(const std::string &name) { return m_pool->add(name.c_str()); }
            bool find(const std::string &name, PtrT &ptr) const { return m_pool->find(name.c_str(), ptr); }
            std::string fetch(PtrT ptr) const { return m_pool->fetch(ptr); }
            // The name is ignored because the pool releases by address alone, while StdPool
            // releases by name.
            void release(PtrT ptr, const std::string &) { m_pool->release(ptr); }
        };

        // Name -> {address, count}, addresses counted up.
        template <typename MapT> struct StdPool
        {
            MapT m_map;
            // Addresses start at 1, and each new name takes the next one.
            PtrT m_next = 1;
            PtrT add(const std::string &name)
            {
                // A new name is inserted with count 0 and advances the counter, while a repeated
                // name keeps its first address. Either way the count then rises by one, so two
                // adds of the same name give count 2.
                auto [it, inserted] = m_map.try_emplace(name, m_next, 0);
                if (inserted) {
                    ++m_next;
                }
                ++it->second.second;
                return it->second.first;
            }
            bool find(const std::string &name, PtrT &ptr) const
            {
                auto it = m_map.find(name);
                if (it == m_map.end()) {
                    return false;
                }
                ptr = it->second.first;
                return true;
            }
            // The name must be present, since the found iterator is used without a check. The
            // entry is erased when its count reaches zero, so as many releases as adds leave the
            // map empty.
            void release(PtrT, const std::string &name)
            {
                auto it = m_map.find(name);
                if (--it->second.second == 0) {
                    m_map.erase(it);
                }
            }
        };
        struct StdMap : StdPool<std::map<std::string, std::pair<PtrT, std::uint32_t>>>
        {
        };
        struct StdUnorderedMap : StdPool<std::unordered_map<std::string, std::pair<PtrT, std::uint32_t>>>
        {
        };

        // What fetch is measured against: the address -> string direction.
        struct StdUnorderedById
        {
            // Only add and fetch exist here. There is no release, which BM_PoolFetch allows for.
            std::unordered_map<PtrT, std::string> m_strings;
            PtrT m_next = 1;
            PtrT add(const std::string &name)
            {
                m_strings.emplace(m_next, name);
                return m_next++;
            }
            // Returns a copy of the stored string, like the pool's fetch. The address must be one
            // that add returned.
            std::string fetch(PtrT ptr) const { return m_strings.find(ptr)->second; }
        };

        template <typename Target> void BM_PoolAdd(benchmark::State &state)
        {
            const std::vector<std::string> all = names(std::size_t(state.range(0)), 'a');
            std::vector<PtrT> ptrs(all.size());
            for (auto _ : state) {
                state.PauseTiming();
                // The target is made while paused, so only the n adds are timed.
                auto target = std::make_unique<Target>();
                state.ResumeTiming();
                for (std::size_t i = 0; i < all.size(); ++i) {
                    ptrs[i] = target->add(all[i]);
                }
                state.PauseTiming();
                // Releasing and resetting while paused leaves the shared pool empty again before
                // the next iteration adds the same names.
                for (std::size_t i = 0; i < all.size(); ++i) {
                    target->release(ptrs[i], all[i]);
                }
                target.reset();
                state.ResumeTiming();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
        }

        template <typename Target> void BM_PoolRelease(benchmark::State &state)
        {
            const std::vector<std::string> all = names(std::size_t(state.range(0)), 'a');
            std::vector<PtrT> ptrs(all.size());
            for (auto _ : state) {
                state.PauseTiming();
                auto target = std::make_unique<Target>();
                // Filling is untimed, and only the n releases are measured.
                for (std::size_t i = 0; i < all.size(); ++i) {
                    ptrs[i] = target->add(all[i]);
                }
                state.ResumeTiming();
                for (std::size_t i = 0; i < all.size(); ++i) {
                    target->release(ptrs[i], all[i]);
                }
                state.PauseTiming();
                target.reset();
                state.ResumeTiming();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
        }

        template <typename Target> void find(benchmark::State &state, bool hit)
        {
            const std::vector<std::string> all = names(std::size_t(state.range(0)), 'a');
            // Hits probe the added names. Misses probe a set salted 'b', whose first character
            // differs from every added name, so none of them is found.
            std::vector<std::string> probes = hit ? all : names(all.size(), 'b');
            // A fixed shuffle seed makes the probe order differ from insertion order but stay the
            // same on every run.
            std::shuffle(probes.begin(), probes.end(), std::mt19937_64(3));
            Target target;
            std::vector<PtrT> ptrs;
            for (const std::string &name : all) {
                ptrs.push_back(target.add(name));
            }
            std::uint64_t found = 0;
            for (auto _ : state) {
                for (const std::string &name : probes) {
                    PtrT ptr = 0;
                    // Summing the returned addresses, with zero for a miss, gives DoNotOptimize a
                    // result that depends on every lookup.
                    found += target.find(name, ptr) ? ptr : 0;
                }
            }
            benchmark::DoNotOptimize(found);
            // Releasing everything after timing empties the shared pool before the next benchmark
            // begins.
            for (std::size_t i = 0; i < all.size(); ++i) {
                target.release(ptrs[i], all[i]);
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * probes.size()));
        }
        template <typename Target> void BM_PoolFindHit(benchmark::State &state) { find<Target>(state, true); }
        template <typename Target> void BM_PoolFindMiss(benchmark::State &state) { find<Target>(state, false); }

        template <typename Target> void BM_PoolFetch(benchmark::State &state)
        {
            const std::vector<std::string> all = names(std::size_t(state.range(0)), 'a');
            Target target;
            std::vector<PtrT> ptrs;
            for (const std::string &name : all) {
                ptrs.push_back(target.add(name));
            }
            std::vector<PtrT> order = ptrs;
            // Fetches follow a fixed shuffled order, not the order in which the names were added.
            std::shuffle(order.begin(), order.end(), std::mt19937_64(4));
            std::uint64_t bytes = 0;
            for (auto _ : state) {
                for (PtrT ptr : order) {
                    // Each fetch returns a new string, and its size is summed so the copy is used.
                    bytes += target.fetch(ptr).size();
                }
            }
            benchmark::DoNotOptimize(bytes);
            // Only the pool needs emptying. StdUnorderedById has no release, and if constexpr
            // keeps that call out of its instantiation. The pool ignores the name, so an empty one
            // is passed.
            if constexpr (std::is_same_v<Target, Vorlen>) {
                for (PtrT ptr : ptrs) {
                    target.release(ptr, {});
                }
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * order.size()));
        }

        // Where a pool operation's time goes: the allocator's size of an
        // allocation (asked for every record mapped without a known size) and a
        // mapping of a few bytes through the page cache.
        template <typename Target> void BM_CostAllocSize(benchmark::State &state)
        {
            // Target plays no part in the body. The n allocations of 40 bytes are made directly in
            // the stack's memspace before timing starts.
            const auto n = std::size_t(state.range(0));
            std::vector<AddressType> addresses;
            for (std::size_t i = 0; i < n; ++i) {
                addresses.push_back(g_stack->memspace->alloc(40));
            }
            std::uint64_t total = 0;
            for (auto _ : state) {
                for (AddressType address : addresses) {
                    // Each iteration asks the allocator for the size of all n allocations.
                    total += g_stack->memspace->getAllocSize(address);
                }
            }
            benchmark::DoNotOptimize(total);
            // Every allocation is freed after timing, so none of them carries over into later
            // benchmarks.
            for (AddressType address : addresses) {
                g_stack->memspace->free(address);
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        template <typename Target> void BM_CostMapRange(benchmark::State &state)
        {
            const auto n = std::size_t(state.range(0));
            std::vector<AddressType> addresses;
            for (std::size_t i = 0; i < n; ++i) {
                addresses.push_back(g_stack->memspace->alloc(40));
                // Each allocation is written once through a writable mapping with every byte set
                // to 1, so the timed reads map bytes already written.
                MappedRange range =
                    g_stack->prefix->mapRange(addresses.back(), 40, AccessOptions::read | AccessOptions::write);
                std::memset(range.modify(), 1, 40);
            }
            std::uint64_t total = 0;
            for (auto _ : state) {
                for (AddressType address : addresses) {
                    // Each address gets a read-only mapping of 40 bytes, and its first byte,
                    // always 1, is summed. total therefore grows by n per iteration, for example
                    // 1000 at n = 1000.
                    MappedRange range = g_stack->prefix->mapRange(address, 40, AccessOptions::read);
                    total += std::to_integer<std::uint8_t>(static_cast<const std::byte *>(range.getBuffer())[0]);
                }
            }
            benchmark::DoNotOptimize(total);
            for (AddressType address : addresses) {
                g_stack->memspace->free(address);
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

// RangeMultiplier(10) with Range(1000, 100000) runs each target at n = 1000, 10000 and 100000,
// timed by wall clock.
#define VLN_POOL_BENCH(name, target)                                                                              \
    BENCHMARK_TEMPLATE(name, target)->RangeMultiplier(10)->Range(1000, 100000)->ArgName("n")->UseRealTime();

        VLN_POOL_BENCH(BM_PoolAdd, Vorlen)
        VLN_POOL_BENCH(BM_PoolAdd, StdMap)
        VLN_POOL_BENCH(BM_PoolAdd, StdUnorderedMap)
        VLN_POOL_BENCH(BM_PoolFindHit, Vorlen)
        VLN_POOL_BENCH(BM_PoolFindHit, StdMap)
        VLN_POOL_BENCH(BM_PoolFindHit, StdUnorderedMap)
        VLN_POOL_BENCH(BM_PoolFindMiss, Vorlen)
        VLN_POOL_BENCH(BM_PoolFindMiss, StdMap)
        VLN_POOL_BENCH(BM_PoolFindMiss, StdUnorderedMap)
        VLN_POOL_BENCH(BM_PoolFetch, Vorlen)
        VLN_POOL_BENCH(BM_PoolFetch, StdUnorderedById)
        VLN_POOL_BENCH(BM_PoolRelease, Vorlen)
        VLN_POOL_BENCH(BM_PoolRelease, StdMap)
        VLN_POOL_BENCH(BM_PoolRelease, StdUnorderedMap)
        VLN_POOL_BENCH(BM_CostAllocSize, Vorlen)
        VLN_POOL_BENCH(BM_CostMapRange, Vorlen)
#undef VLN_POOL_BENCH
    }
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    // Passing 0 skips installing the interpreter's signal handlers.
    Py_InitializeEx(0);
    // The interpreter lock is released for the whole run and taken back before Py_FinalizeEx,
    // which needs it held.
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    // The stack and pool are built before any benchmark runs, because Vorlen and the cost
    // benchmarks reach them only through these globals.
    vln::bench::g_stack = std::make_unique<vln::bench::PrefixStack>("string_pool");
    // The pool's strings go into a newly reserved slab of the meta allocator, and its map into the
    // stack's memspace.
    vln::bench::g_pool = std::make_unique<vln::pools::RC_LimitedStringPool>(
        vln::new_instance, vln::bench::g_stack->prefix, vln::bench::g_stack->meta->reserveNewSlab(0),
        *vln::bench::g_stack->memspace);
    benchmark::RunSpecifiedBenchmarks();
    // The pool is reset before the stack because it was built over the stack's prefix and
    // memspace. Both are gone before the interpreter is finalized.
    vln::bench::g_pool.reset();
    vln::bench::g_stack.reset();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
