// The cost of allocating and freeing records through the whole allocator stack:
// the meta allocator and its slabs over a file-backed prefix on a data file,
// committed every `commit` operations. Each operation allocates one record,
// writes its first bytes and frees the oldest of a window of live records.
// malloc/free of the same sizes in the same run is the yardstick.
#include <Python.h>

#include "bench_support.hpp"

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vln::bench
{
    namespace
    {
        // Number of records live at once: each operation frees slot op % WINDOW and refills it, so
        // after the first 4096 operations every alloc is paired with a free of the record made
        // 4096 operations earlier.
        constexpr std::size_t WINDOW = 4096;
        // 16 MiB, handed to formatPrefix with PAGE_SIZE when the prefix is formatted.
        constexpr std::uint64_t SLAB_SIZE = 16 * 1024 * 1024;

        // range(0): 0 = all records of 16 bytes, 1 = mixed sizes from 8 bytes to 3 KiB.
        std::vector<std::size_t> sizes(std::int64_t mode)
        {
            // 65536 sizes, all 16 by default; BM_AllocFree indexes them by op % 65536, so the size
            // sequence repeats every 65536 operations.
            std::vector<std::size_t> result(1 << 16, 16);
            if (mode == 1) {
                static const std::size_t mixed[] = {8, 16, 16, 24, 32, 48, 64, 100, 200, 500, 1000, 3000};
                // A fixed seed gives both targets and every run the same size sequence; 16 appears
                // twice in the table, so it is drawn with chance 2/12 and every other size with
                // 1/12.
                std::mt19937 rng(11);
                std::uniform_int_distribution<std::size_t> pick(0, std::size(mixed) - 1);
                for (std::size_t &size : result) {
                    size = mixed[pick(rng)];
                }
            }
            return result;
        }

        // The prefix is given pointers to meter and cache_recycler, and the meta allocator a
        // pointer to slab_recycler; the destructor drops memspace, meta and prefix before any
        // member is destroyed, so those three outlive everything holding their addresses.
        struct Vorlen
        {
            std::atomic<std::int64_t> meter{0};
            std::unique_ptr<CacheRecycler> cache_recycler;
            SlabRecycler slab_recycler{64};
            std::shared_ptr<PrefixImpl> prefix;
            std::shared_ptr<MetaAllocator> meta;
            std::unique_ptr<Memspace> memspace;

            // Order of steps: create the data file, build the prefix over it, format it for the
            // meta allocator and commit, and only then open the MetaAllocator and the Memspace on
            // that formatted prefix.
            Vorlen()
            {
                const std::string path = benchDir("allocator") + "/data.vln";
                BDevStorage::create(path, PAGE_SIZE, 16128);
                cache_recycler = std::make_unique<CacheRecycler>(1ull << 30, &meter);
                prefix = std::make_shared<PrefixImpl>("bench", &meter, cache_recycler.get(),
                                                      std::make_shared<BDevStorage>(path, AccessType::read_write));
                MetaAllocator::formatPrefix(prefix, PAGE_SIZE, SLAB_SIZE);
                prefix->commit();
                meta = std::make_shared<MetaAllocator>(prefix, &slab_recycler, true);
                memspace = std::make_unique<Memspace>(prefix, meta);
            }
            ~Vorlen()
            {
                // The memspace is closed and released first, then meta, then prefix: the reverse
                // of construction.
                memspace->close();
                memspace.reset();
                meta.reset();
                prefix.reset();
            }

            std::uint64_t alloc(std::size_t size)
            {
                // The result is an address inside the prefix, not a pointer; mapRange maps it for
                // reading and writing, and modify() yields writable bytes.
                const std::uint64_t address = memspace->alloc(size);
                MappedRange range = prefix->mapRange(address, size, AccessOptions::read | AccessOptions::write);
                // Writes min(size, 8) bytes, e.g. 3 bytes for a 3-byte record and 8 for a 100-byte
                // one, the same amount Malloc touches.
                std::memset(range.modify(), 1, size < 8 ? size : 8);
                return address;
            }
            void free(std::uint64_t address) { memspace->free(address); }
            void commit() { memspace->commit(); }
        };

        struct Malloc
        {
            std::uint64_t alloc(std::size_t size)
            {
                void *p = std::malloc(size);
                std::memset(p, 1, size < 8 ? size : 8);
                // The pointer is kept as an integer so that one window type holds either target's
                // addresses.
                return reinterpret_cast<std::uint64_t>(p);
            }
            void free(std::uint64_t address) { std::free(reinterpret_cast<void *>(address)); }
            void commit() {}
        };

        // range(0) size mode, range(1) operations per commit.
        template <typename Target> void BM_AllocFree(benchmark::State &state)
        {
            const std::vector<std::size_t> record_sizes = sizes(state.range(0));
            const auto per_commit = static_cast<std::uint64_t>(state.range(1));
            Target target;
            // A zero slot counts as empty, so the first WINDOW operations only allocate.
            std::vector<std::uint64_t> window(WINDOW, 0);
            std::uint64_t op = 0;
            for (auto _ : state) {
                std::uint64_t &slot = window[op % WINDOW];
                if (slot) {
                    target.free(slot);
                }
                slot = target.alloc(record_sizes[op % record_sizes.size()]);
                // With commit=1000 the target commits after operations 1000, 2000 and so on;
                // Malloc's commit does nothing.
                if (++op % per_commit == 0) {
                    target.commit();
                }
            }
            // After the timed loop: frees the records still live in the window.
            for (std::uint64_t address : window) {
                if (address) {
                    target.free(address);
                }
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
        }
    }

    // Four runs per target: sizes 16-only or mixed, times commits every 1000 or 100000 operations.
    BENCHMARK_TEMPLATE(BM_AllocFree, Vorlen)
        ->ArgsProduct({{0, 1}, {1000, 100000}})
        ->ArgNames({"mixed", "commit"})
        ->UseRealTime();
    BENCHMARK_TEMPLATE(BM_AllocFree, Malloc)
        ->ArgsProduct({{0, 1}, {1000, 100000}})
        ->ArgNames({"mixed", "commit"})
        ->UseRealTime();
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    Py_InitializeEx(0);
    // Releases the interpreter's thread state for the whole run; it is restored before
    // Py_FinalizeEx.
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
