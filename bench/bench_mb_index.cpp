// Set buckets (MorphingBIndex over 9-byte stored members) on the real allocator
// stack (the meta allocator and its slabs over a file-backed prefix, warm
// pages, no commit inside a timed loop), beside one std::set<uint64_t> per
// bucket in the same run.
//   BucketBytes/k       10^5 buckets of k items (k = 0: 1 to 8 items each plus
//                       one bucket in a hundred of 49 to 64): prefix bytes per
//                       item, beside the bytes std::set's allocator hands out
//                       (counters bytes_per_item, std_set_bytes_per_item, ratio)
//   BucketInsert/k      the k-th item into 10^4 buckets of k - 1 (2: 1->2,
//                       5: 4->5, 49: 48->49), time per item; the owner's steps
//                       included: open from (address, code), insert, store back
//   BucketErase/k       one item out of 10^4 buckets of k (2: 2->1), likewise
#include <Python.h>

#include "bench_stack.hpp"
#include "bench_support.hpp"

#include "core/collections/b_index/mb_index.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"
#include "object_model/value/ValueT_Address.hpp"
#include "object_model/value/o_typed_item.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln::bench
{
    namespace
    {
        constexpr std::size_t BUCKETS = 100000;
        constexpr std::size_t BATCH = 10000;

        using object_model::o_typed_item;
        using Address = object_model::ValueT_Address<o_typed_item>;
        using Bucket = MorphingBIndex<o_typed_item, Address>;

        // One data file for the whole run, opened on first use.
        struct Space
        {
            static PrefixStack &get()
            {
                static PrefixStack stack("mb_index", 4ull << 30);
                return stack;
            }
            static Memspace &ms() { return *get().memspace; }
            // Outside the timed loops: what was written reaches the file.
            static void commit() { get().memspace->commit(); }
        };

        // Counts what std::set's nodes take.
        inline std::size_t g_set_bytes = 0;
        template <typename T> struct CountingStdAllocator
        {
            using value_type = T;
            CountingStdAllocator() = default;
            template <typename U> CountingStdAllocator(const CountingStdAllocator<U> &) {}
            T *allocate(std::size_t n)
            {
                g_set_bytes += n * sizeof(T);
                return std::allocator<T>().allocate(n);
            }
            void deallocate(T *p, std::size_t n)
            {
                g_set_bytes -= n * sizeof(T);
                std::allocator<T>().deallocate(p, n);
            }
            template <typename U> bool operator==(const CountingStdAllocator<U> &) const { return true; }
        };
        using StdBucket = std::set<std::uint64_t, std::less<std::uint64_t>, CountingStdAllocator<std::uint64_t>>;

        // The sizes of the buckets of a workload: k each, or (k = 0) the mixed one.
        std::vector<std::size_t> bucketSizes(std::size_t k, std::size_t buckets)
        {
            std::vector<std::size_t> sizes(buckets, k);
            if (k == 0) {
                std::mt19937_64 rng(3);
                for (std::size_t &size : sizes) {
                    size = rng() % 100 == 0 ? 49 + rng() % 16 : 1 + rng() % 8;
                }
            }
            return sizes;
        }

        std::uint64_t valueOf(std::size_t bucket, std::size_t i) { return (bucket * 2654435761u) ^ (i * 40503u + 7); }

        // What a set keeps per bucket in its bucket record.
        struct Stored
        {
            Address m_address;
            bindex::type m_code;
        };

        struct Vorlen
        {
            std::vector<Stored> buckets;

            void fill(const std::vector<std::size_t> &sizes)
            {
                buckets.resize(sizes.size());
                for (std::size_t b = 0; b < sizes.size(); ++b) {
                    if (sizes[b] == 0) {
                        buckets[b] = {Address(), bindex::type::empty};
                        continue;
                    }
                    Bucket bucket(Space::ms(), 48);
                    bucket.createNew(o_typed_item(StorageClass::INT64, valueOf(b, 0)));
                    for (std::size_t i = 1; i < sizes[b]; ++i) {
                        bucket.morphToAndInsert(o_typed_item(StorageClass::INT64, valueOf(b, i)));
                    }
                    buckets[b] = {bucket.getAddress(), bucket.getType()};
                }
            }
            void insert(std::size_t b, std::uint64_t value)
            {
                Stored &stored = buckets[b];
                Bucket bucket(Space::ms(), stored.m_address, stored.m_code, 48);
                bucket.morphToAndInsert(o_typed_item(StorageClass::INT64, value));
                store(stored, bucket);
            }
            void erase(std::size_t b, std::uint64_t value)
            {
                Stored &stored = buckets[b];
                Bucket bucket(Space::ms(), stored.m_address, stored.m_code, 48);
                bucket.morphToAndErase(o_typed_item(StorageClass::INT64, value));
                store(stored, bucket);
            }
            std::uint64_t bytes() const
            {
                std::uint64_t total = 0;
                for (const Stored &stored : buckets) {
                    total += Bucket(Space::ms(), stored.m_address, stored.m_code, 48).getStorageSize();
                }
                return total;
            }
            ~Vorlen()
            {
                for (const Stored &stored : buckets) {
                    Bucket(Space::ms(), stored.m_address, stored.m_code, 48).destroy();
                }
                Space::commit();
            }

            static void store(Stored &stored, const Bucket &bucket)
            {
                const Address address = bucket.getAddress();
                const bindex::type code = bucket.getType();
                if (!(address == stored.m_address) || code != stored.m_code) {
                    stored = {address, code};
                }
            }
        };

        struct StdSet
        {
            std::vector<StdBucket> buckets;

            void fill(const std::vector<std::size_t> &sizes)
            {
                buckets.resize(sizes.size());
                for (std::size_t b = 0; b < sizes.size(); ++b) {
                    for (std::size_t i = 0; i < sizes[b]; ++i) {
                        buckets[b].insert(valueOf(b, i));
                    }
                }
            }
            void insert(std::size_t b, std::uint64_t value) { buckets[b].insert(value); }
            void erase(std::size_t b, std::uint64_t value) { buckets[b].erase(value); }
        };

        void BM_BucketBytes(benchmark::State &state)
        {
            const std::vector<std::size_t> sizes = bucketSizes(static_cast<std::size_t>(state.range(0)), BUCKETS);
            std::uint64_t items = 0;
            for (std::size_t size : sizes) {
                items += size;
            }
            for (auto _ : state) {
                Vorlen vorlen;
                StdSet peer;
                const std::size_t set_before = g_set_bytes;
                vorlen.fill(sizes);
                peer.fill(sizes);
                const double own = double(vorlen.bytes()) / double(items);
                const double theirs = double(g_set_bytes - set_before) / double(items);
                state.counters["bytes_per_item"] = own;
                state.counters["std_set_bytes_per_item"] = theirs;
                state.counters["ratio"] = own / theirs;
            }
        }

        // range(0) = k: the timed change takes buckets from k - 1 to k items
        // (insert) or from k to k - 1 (erase).
        template <typename Target, bool insert> void run(benchmark::State &state)
        {
            const auto k = static_cast<std::size_t>(state.range(0));
            const std::vector<std::size_t> sizes = bucketSizes(insert ? k - 1 : k, BATCH);
            for (auto _ : state) {
                auto target = std::make_unique<Target>();
                target->fill(sizes);
                if constexpr (std::is_same_v<Target, Vorlen>) {
                    Space::commit();
                }
                // Only the changes are timed: filling and dropping the buckets are not.
                const auto start = std::chrono::steady_clock::now();
                for (std::size_t b = 0; b < BATCH; ++b) {
                    if constexpr (insert) {
                        target->insert(b, valueOf(b, k - 1));
                    } else {
                        target->erase(b, valueOf(b, b % k));
                    }
                }
                const auto stop = std::chrono::steady_clock::now();
                state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
                target.reset();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
        }

        template <typename Target> void BM_BucketInsert(benchmark::State &state) { run<Target, true>(state); }
        template <typename Target> void BM_BucketErase(benchmark::State &state) { run<Target, false>(state); }
    }

    BENCHMARK(BM_BucketBytes)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(8)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
    BENCHMARK_TEMPLATE(BM_BucketInsert, Vorlen)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->Arg(8)->Arg(49)->UseManualTime();
    BENCHMARK_TEMPLATE(BM_BucketInsert, StdSet)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->Arg(8)->Arg(49)->UseManualTime();
    BENCHMARK_TEMPLATE(BM_BucketErase, Vorlen)->Arg(2)->Arg(3)->Arg(5)->Arg(8)->Arg(49)->UseManualTime();
    BENCHMARK_TEMPLATE(BM_BucketErase, StdSet)->Arg(2)->Arg(3)->Arg(5)->Arg(8)->Arg(49)->UseManualTime();
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    Py_InitializeEx(0);
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
