// The costs of the file-backed prefix on top of the data file: mapping a range
// that is cached (for reading and for writing), mapping one that is not, and a
// commit of 1 and 1000 dirty pages through the page cache. The same run measures
// the data file alone (a commit of the same pages written straight to storage),
// so the ratio is what the page cache and its locks add.
#include <Python.h>

#include "bench_support.hpp"

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace vln::bench
{
    namespace
    {
        struct OpenPrefix
        {
            std::atomic<std::int64_t> meter{0};
            std::unique_ptr<CacheRecycler> recycler;
            std::shared_ptr<PrefixImpl> prefix;

            explicit OpenPrefix(const std::string &name, std::uint64_t cache_bytes = 1ull << 30)
            {
                const std::string path = benchDir(name) + "/data.vln";
                BDevStorage::create(path, PAGE_SIZE, 16128);
                recycler = std::make_unique<CacheRecycler>(cache_bytes, &meter);
                prefix = std::make_shared<PrefixImpl>(
                    "bench", &meter, recycler.get(), std::make_shared<BDevStorage>(path, AccessType::read_write));
            }
            ~OpenPrefix()
            {
                prefix->close();
                prefix.reset();
            }

            void writePages(std::uint64_t first, std::uint64_t count, std::uint8_t value)
            {
                for (std::uint64_t page = first; page < first + count; ++page) {
                    MappedRange range = prefix->mapRange(page * PAGE_SIZE + 64, 8, AccessOptions::read | AccessOptions::write);
                    auto *bytes = static_cast<std::uint8_t *>(range.modify());
                    std::memset(bytes, value, 8);
                }
            }
        };

        void BM_MapCachedForRead(benchmark::State &state)
        {
            OpenPrefix px("prefix-hit-read");
            px.writePages(0, 1, 1);
            px.prefix->commit();
            for (auto _ : state) {
                MappedRange range = px.prefix->mapRange(64, 8, AccessOptions::read);
                benchmark::DoNotOptimize(range.getBuffer());
            }
        }

        void BM_MapCachedForWrite(benchmark::State &state)
        {
            OpenPrefix px("prefix-hit-write");
            px.writePages(0, 1, 1);
            for (auto _ : state) {
                MappedRange range = px.prefix->mapRange(64, 8, AccessOptions::read | AccessOptions::write);
                benchmark::DoNotOptimize(range.modify());
            }
        }

        // A page that is in the file but not in the cache: found, read and cached.
        void BM_MapUncached(benchmark::State &state)
        {
            constexpr std::uint64_t PAGES = 4096;
            OpenPrefix px("prefix-miss");
            px.writePages(0, PAGES, 1);
            px.prefix->commit();
            std::uint64_t page = 0;
            for (auto _ : state) {
                state.PauseTiming();
                // Every page is mapped once per round; the cache is emptied between rounds.
                if (page == PAGES) {
                    px.recycler->resize(0);
                    px.recycler->resize(1ull << 30);
                    px.prefix->clearExpired();
                    page = 0;
                }
                state.ResumeTiming();
                MappedRange range = px.prefix->mapRange(page++ * PAGE_SIZE + 64, 8, AccessOptions::read);
                benchmark::DoNotOptimize(range.getBuffer());
            }
        }

        // range(0) pages with 8 changed bytes each, then the commit.
        void BM_PrefixCommit(benchmark::State &state)
        {
            const auto pages = static_cast<std::uint64_t>(state.range(0));
            OpenPrefix px("prefix-commit");
            std::uint8_t value = 0;
            for (auto _ : state) {
                px.writePages(0, pages, ++value);
                px.prefix->commit();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages));
        }
    }

    BENCHMARK(BM_MapCachedForRead);
    BENCHMARK(BM_MapCachedForWrite);
    BENCHMARK(BM_MapUncached);
    BENCHMARK(BM_PrefixCommit)->Arg(1)->Arg(1000)->ArgName("pages")->UseRealTime()->Unit(benchmark::kMicrosecond);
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
