// What a fixture adds to a commit: Fixture::commit (flush pass, language-cache
// sweep, exclusive lock, garbage-list pass, handle detaches, object cache, then
// the memspace's allocator and prefix commit) against PrefixImpl::commit of the
// same dirty pages in a bare prefix, in the same run. Each iteration changes 8
// bytes on each of range(0) pages outside the timing and then commits.
#include <Python.h>

#include "bench_support.hpp"

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/SlotCache.hpp"
#include "workspace/Snapshot.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace vln::bench
{
    namespace
    {
        // Size of the region allocated in the fixture; the largest page count benchmarked (1000)
        // must not exceed it.
        constexpr std::uint64_t MAX_PAGES = 1000;
        constexpr std::uint64_t SLAB_SIZE = 16 * 1024 * 1024;

        // The same empty Snapshot: every lookup fails, and only the language cache is real.
        struct Owner : Snapshot
        {
            std::shared_ptr<LangCache> cache = std::make_shared<LangCache>();
            bool exists(const PrefixName &) const override { return false; }
            swine_ptr<Fixture> tryGetFixture(std::uint64_t, std::optional<AccessType>) override { return {}; }
            swine_ptr<Fixture> tryGetFixture(const PrefixName &, std::optional<AccessType>) override { return {}; }
            swine_ptr<Fixture> getCurrentFixture() override { return {}; }
            swine_ptr<Fixture> tryFindFixture(const PrefixName &) const override { return {}; }
            void close(bool, ProcessTimer *) override {}
            bool close(const PrefixName &) override { return false; }
            std::shared_ptr<LangCache> getLangCache() const override { return cache; }
            bool isMutable() const override { return true; }
            std::shared_ptr<Snapshot> getHeadWorkspace() override { return shared_from_this(); }
            std::optional<AccessType> getAccessType() const override { return std::nullopt; }
            std::uint64_t getPrefixCount() const override { return 0; }
        };

        // Writes 8 bytes at offset 64 of each of the given pages, so every page is dirtied exactly
        // once; for page 2 the write lands at base + 2 * PAGE_SIZE + 64.
        void changePages(Prefix &prefix, std::uint64_t base, std::uint64_t pages, std::uint8_t value)
        {
            for (std::uint64_t page = 0; page < pages; ++page) {
                MappedRange range =
                    prefix.mapRange(base + page * PAGE_SIZE + 64, 8, AccessOptions::read | AccessOptions::write);
                std::memset(range.modify(), value, 8);
            }
        }

        // A fixture as the workspace opens it, with a garbage list, over a region
        // of MAX_PAGES pages allocated in it.
        struct Vorlen
        {
            std::atomic<std::int64_t> meter{0};
            std::unique_ptr<CacheRecycler> recycler = std::make_unique<CacheRecycler>(1ull << 30, &meter);
            SlabRecycler slabs{64};
            std::shared_ptr<Owner> owner = std::make_shared<Owner>();
            SlotCache slot_cache{1024};
            swine_ptr<Fixture> fixture;
            std::uint64_t base = 0;

            // The same format-close-reopen sequence as the workspace uses, plus a region of
            // MAX_PAGES pages allocated before the first commit, so that the region is already
            // part of the committed state when timing begins.
            Vorlen()
            {
                const std::string path = benchDir("fixture-commit") + "/data.vln";
                BDevStorage::create(path, PAGE_SIZE, 16128);
                auto open = [&] {
                    return std::make_shared<PrefixImpl>("bench", &meter, recycler.get(),
                                                        std::make_shared<BDevStorage>(path, AccessType::read_write));
                };
                {
                    auto prefix = open();
                    MetaAllocator::formatPrefix(prefix, PAGE_SIZE, SLAB_SIZE);
                    prefix->commit();
                    auto meta = std::make_shared<MetaAllocator>(prefix, &slabs, true);
                    Memspace memspace(prefix, meta);
                    Fixture::formatFixture(memspace, *meta);
                    memspace.commit();
                    memspace.close();
                }
                auto prefix = open();
                auto meta = std::make_shared<MetaAllocator>(prefix, &slabs, true);
                fixture = make_swine<Fixture>(*owner, slot_cache, prefix, meta, 0);
                fixture->createGC0();
                // Start address of the page region that change() writes into.
                base = fixture->alloc(MAX_PAGES * PAGE_SIZE);
                fixture->commit();
            }
            ~Vorlen()
            {
                fixture->close(false);
                fixture.reset();
            }
            void change(std::uint64_t pages, std::uint8_t value)
            {
                // The fixture lock covers only the writes; it is released at the end of this
                // scope, before commit() runs.
                FixtureLock lock(fixture);
                changePages(fixture->getPrefix(), base, pages, value);
            }
            void commit() { fixture->commit(); }
        };

        // The same pages in a prefix without a fixture.
        struct BarePrefix
        {
            std::atomic<std::int64_t> meter{0};
            std::unique_ptr<CacheRecycler> recycler = std::make_unique<CacheRecycler>(1ull << 30, &meter);
            std::shared_ptr<PrefixImpl> prefix;
            std::uint64_t base;

            // The prefix is never formatted; writes go straight to fixed page addresses.
            BarePrefix()
            {
                const std::string path = benchDir("bare-commit") + "/data.vln";
                BDevStorage::create(path, PAGE_SIZE, 16128);
                prefix = std::make_shared<PrefixImpl>("bench", &meter, recycler.get(),
                                                      std::make_shared<BDevStorage>(path, AccessType::read_write));
                // Pages start at 64, so 1000 pages touch pages 64 through 1063.
                base = 64 * PAGE_SIZE;
            }
            ~BarePrefix()
            {
                // Closed before the shared pointer is released.
                prefix->close();
                prefix.reset();
            }
            void change(std::uint64_t pages, std::uint8_t value) { changePages(*prefix, base, pages, value); }
            void commit() { prefix->commit(); }
        };

        // The value is bumped each iteration so that every write differs from the last committed
        // bytes. Being 8-bit, it wraps: iteration 256 writes 0 over 255, which is still a change.
        template <typename Target> void BM_Commit(benchmark::State &state)
        {
            const auto pages = static_cast<std::uint64_t>(state.range(0));
            Target target;
            std::uint8_t value = 0;
            for (auto _ : state) {
                state.PauseTiming();
                target.change(pages, ++value);
                state.ResumeTiming();
                target.commit();
            }
            // One item per committed page, so 1000 pages over 10 iterations report 10000 items.
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages));
        }
    }

    // 1000 pages equals MAX_PAGES, the whole allocated region.
    BENCHMARK_TEMPLATE(BM_Commit, Vorlen)->Arg(1)->Arg(1000)->ArgName("pages")->UseRealTime()->Unit(benchmark::kMicrosecond);
    BENCHMARK_TEMPLATE(BM_Commit, BarePrefix)
        ->Arg(1)
        ->Arg(1000)
        ->ArgName("pages")
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    Py_InitializeEx(0);
    // The thread state is saved, releasing the interpreter lock, for the whole benchmark run; it
    // must be restored before Py_FinalizeEx.
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
