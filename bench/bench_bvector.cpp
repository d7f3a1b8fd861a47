// The block vector against std::vector: appending n items, reading them in
// order and at random through getItem, and walking them with an iterator, for
// 9-byte items (a list's) and bytes (a byte array's). The vector lives in a
// file-backed prefix with the meta allocator (bench_stack.hpp); reads run on a
// warm page cache. Each iteration handles all n items; items/s is per item.
#include <Python.h>

#include "bench_stack.hpp"

#include "core/collections/vector/v_bvector.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vln::bench
{
    namespace
    {
#pragma pack(push, 1)
        // Packed to 9 bytes: one class byte and an 8-byte value.
        struct Item9
        {
            std::uint8_t m_class = 0;
            std::uint64_t m_value = 0;
        };
#pragma pack(pop)

        template <typename T> T makeItem(std::uint64_t i)
        {
            if constexpr (std::is_same_v<T, Item9>) {
                // The class is the low three bits: i=13 gives class 5 and value 13.
                return Item9{std::uint8_t(i & 7), i};
            } else {
                // std::byte keeps only the low 8 bits, so 300 becomes 44, which valueOf then
                // returns.
                return std::byte(i);
            }
        }
        template <typename T> std::uint64_t valueOf(const T &item)
        {
            if constexpr (std::is_same_v<T, Item9>) {
                return item.m_value;
            } else {
                return std::to_integer<std::uint64_t>(item);
            }
        }

        // Made in main while the interpreter runs, gone before it stops.
        std::unique_ptr<PrefixStack> g_stack;
        // Dereferences g_stack, so a VorlenVector may be built only between its creation and reset
        // in main.
        PrefixStack &stack() { return *g_stack; }

        template <typename T> struct VorlenVector
        {
            v_bvector<T> m_vector;
            // Each vector is created fresh in the stack's memspace.
            VorlenVector() { m_vector.initNewPlain(*stack().memspace); }
            VorlenVector(VorlenVector &&) = default;
            // Destroys the vector only when it is not null.
            ~VorlenVector()
            {
                if (!m_vector.isNull()) {
                    m_vector.destroy();
                }
            }
            void push(const T &item) { m_vector.push_back(item); }
            // Returns the item by value through getItem.
            T get(std::uint64_t i) const { return m_vector.getItem(i); }
            std::uint64_t scan() const
            {
                std::uint64_t sum = 0;
                for (auto it = m_vector.begin(), end = m_vector.end(); it != end; ++it) {
                    sum += valueOf(*it);
                }
                return sum;
            }
        };

        template <typename T> struct PlainVector
        {
            std::vector<T> m_vector;
            void push(const T &item) { m_vector.push_back(item); }
            T get(std::uint64_t i) const { return m_vector[i]; }
            std::uint64_t scan() const
            {
                std::uint64_t sum = 0;
                for (const T &item : m_vector) {
                    sum += valueOf(item);
                }
                return sum;
            }
        };

        struct Vorlen
        {
            // Each target maps to a vector template, so one benchmark body serves both.
            template <typename T> using Vector = VorlenVector<T>;
        };
        struct StdVector
        {
            template <typename T> using Vector = PlainVector<T>;
        };

        template <typename Vector, typename T> void fill(Vector &vector, std::uint64_t n)
        {
            for (std::uint64_t i = 0; i < n; ++i) {
                vector.push(makeItem<T>(i));
            }
        }

        template <typename Target, typename T> void append(benchmark::State &state)
        {
            const auto n = static_cast<std::uint64_t>(state.range(0));
            for (auto _ : state) {
                // A new vector each iteration; all n appends are timed.
                typename Target::template Vector<T> vector;
                fill<decltype(vector), T>(vector, n);
                // Reading the last item keeps the appends from being optimized away.
                benchmark::DoNotOptimize(vector.get(n - 1));
                state.PauseTiming();
                {
                    // The destructor (which frees the blocks) is not timed.
                    auto gone = std::move(vector);
                }
                state.ResumeTiming();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        template <typename Target, typename T> void sequential(benchmark::State &state)
        {
            const auto n = static_cast<std::uint64_t>(state.range(0));
            // Built and filled once, outside the timing; each iteration reads items 0 to n-1 by
            // index.
            typename Target::template Vector<T> vector;
            fill<decltype(vector), T>(vector, n);
            std::uint64_t sum = 0;
            for (auto _ : state) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    sum += valueOf(vector.get(i));
                }
            }
            benchmark::DoNotOptimize(sum);
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        template <typename Target, typename T> void random(benchmark::State &state)
        {
            const auto n = static_cast<std::uint64_t>(state.range(0));
            typename Target::template Vector<T> vector;
            fill<decltype(vector), T>(vector, n);
            std::vector<std::uint64_t> order(n);
            std::mt19937_64 rng(5);
            for (std::uint64_t &i : order) {
                // n indices with repeats, from a fixed seed, so both targets read the same
                // sequence.
                i = rng() % n;
            }
            std::uint64_t sum = 0;
            // One untimed pass first, so the timed passes find the pages already cached.
            for (std::uint64_t i : order) {
                sum += valueOf(vector.get(i));
            }
            for (auto _ : state) {
                for (std::uint64_t i : order) {
                    sum += valueOf(vector.get(i));
                }
            }
            benchmark::DoNotOptimize(sum);
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        template <typename Target, typename T> void scan(benchmark::State &state)
        {
            const auto n = static_cast<std::uint64_t>(state.range(0));
            typename Target::template Vector<T> vector;
            fill<decltype(vector), T>(vector, n);
            // An untimed scan first, for the same warm cache.
            std::uint64_t sum = vector.scan();
            for (auto _ : state) {
                sum += vector.scan();
            }
            benchmark::DoNotOptimize(sum);
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
        }

        template <typename Target> void BM_Append9(benchmark::State &state) { append<Target, Item9>(state); }
        template <typename Target> void BM_AppendByte(benchmark::State &state) { append<Target, std::byte>(state); }
        template <typename Target> void BM_GetSeq9(benchmark::State &state) { sequential<Target, Item9>(state); }
        template <typename Target> void BM_GetSeqByte(benchmark::State &state) { sequential<Target, std::byte>(state); }
        template <typename Target> void BM_GetRandom9(benchmark::State &state) { random<Target, Item9>(state); }
        template <typename Target> void BM_GetRandomByte(benchmark::State &state)
        {
            random<Target, std::byte>(state);
        }
        template <typename Target> void BM_Scan9(benchmark::State &state) { scan<Target, Item9>(state); }
        template <typename Target> void BM_ScanByte(benchmark::State &state) { scan<Target, std::byte>(state); }

        // Where a getItem's time goes: the shared hold every call takes and gives
        // up, and the upgrade to exclusive that replacing the current block takes.
        template <typename Target> void BM_CostSharedHold(benchmark::State &state)
        {
            progressive_mutex mutex;
            for (auto _ : state) {
                // A new lock on every iteration; it is given up when it leaves scope at the end of
                // the iteration.
                progressive_mutex::scoped_lock lock(mutex);
                lock.lock();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
        }
        template <typename Target> void BM_CostUpgrade(benchmark::State &state)
        {
            progressive_mutex mutex;
            for (auto _ : state) {
                progressive_mutex::scoped_lock lock(mutex);
                lock.lock();
                // The result of tryUpgrade is kept so the call cannot be dropped.
                benchmark::DoNotOptimize(lock.tryUpgrade());
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
        }
        // The template argument only names the run; both cost benchmarks are registered once.
        BENCHMARK_TEMPLATE(BM_CostSharedHold, Vorlen);
        BENCHMARK_TEMPLATE(BM_CostUpgrade, Vorlen);

// With a multiplier of 10, Range(1000, 1000000) gives n = 1000, 10000, 100000 and 1000000 for each
// target.
#define VLN_BVECTOR_BENCH(name)                                                                                   \
    BENCHMARK_TEMPLATE(name, Vorlen)->RangeMultiplier(10)->Range(1000, 1000000)->ArgName("n")->UseRealTime();   \
    BENCHMARK_TEMPLATE(name, StdVector)->RangeMultiplier(10)->Range(1000, 1000000)->ArgName("n")->UseRealTime();

        VLN_BVECTOR_BENCH(BM_Append9)
        VLN_BVECTOR_BENCH(BM_AppendByte)
        VLN_BVECTOR_BENCH(BM_GetSeq9)
        VLN_BVECTOR_BENCH(BM_GetSeqByte)
        VLN_BVECTOR_BENCH(BM_GetRandom9)
        VLN_BVECTOR_BENCH(BM_GetRandomByte)
        VLN_BVECTOR_BENCH(BM_Scan9)
        VLN_BVECTOR_BENCH(BM_ScanByte)
#undef VLN_BVECTOR_BENCH
    }
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    Py_InitializeEx(0);
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    // The stack is built after argument parsing while the interpreter runs, and reset before
    // Shutdown and Py_FinalizeEx.
    vln::bench::g_stack = std::make_unique<vln::bench::PrefixStack>("bvector");
    benchmark::RunSpecifiedBenchmarks();
    vln::bench::g_stack.reset();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
