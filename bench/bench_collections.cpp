// The persistent list, dict and set against Python's own list, dict and set in
// the same interpreter: 10^5 int items appended and read by position (list),
// set and looked up by key (dict), added and tested (set). Both sides take and
// hand out Python ints; vorlen's side stores them in a fixture on a data file
// (no commit inside the timed loops) and is given each key's hash, as the
// binding gives it; Python hashes the key itself.
#include <Python.h>

#include "bench_support.hpp"

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/list/List.hpp"
#include "object_model/set/Set.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/SlotCache.hpp"
#include "workspace/Snapshot.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vln::bench
{
    namespace
    {
        // Item count for every collection; each timed loop handles exactly ITEMS items, and
        // SetItemsProcessed multiplies the iteration count by it.
        constexpr std::int64_t ITEMS = 100000;
        constexpr std::uint64_t SLAB_SIZE = 16 * 1024 * 1024;

        // A Snapshot whose fixture and prefix lookups all come back empty, false or zero, so the
        // fixture built on it can reach no other prefix; only the language cache it hands out is
        // real, and getHeadWorkspace returns this same object.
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

        // A fixture on a data file.
        class Store
        {
        public:
            // Two passes over one file: the first formats the allocator and the fixture and
            // commits and closes them, and the second reopens the file so the fixture is built
            // over the committed, formatted state. The garbage list is then created and committed,
            // so each timed loop starts from a clean committed fixture.
            Store()
            {
                const std::string path = benchDir("collections") + "/data.vln";
                BDevStorage::create(path, PAGE_SIZE, 16128);
                // Each call opens a fresh PrefixImpl over the same path, sharing this store's
                // meter and cache recycler.
                auto open = [&] {
                    return std::make_shared<PrefixImpl>("bench", &m_meter, m_recycler.get(),
                                                        std::make_shared<BDevStorage>(path, AccessType::read_write));
                };
                {
                    auto prefix = open();
                    // The prefix is committed right after formatting so that the MetaAllocator
                    // built next reads the formatted layout.
                    MetaAllocator::formatPrefix(prefix, PAGE_SIZE, SLAB_SIZE);
                    prefix->commit();
                    auto meta = std::make_shared<MetaAllocator>(prefix, &m_slabs, true);
                    Memspace memspace(prefix, meta);
                    Fixture::formatFixture(memspace, *meta);
                    memspace.commit();
                    memspace.close();
                }
                auto prefix = open();
                auto meta = std::make_shared<MetaAllocator>(prefix, &m_slabs, true);
                m_fixture = make_swine<Fixture>(*m_owner, m_slot_cache, prefix, meta, 0);
                m_fixture->createGC0();
                m_fixture->commit();
            }

            ~Store()
            {
                // The fixture is closed explicitly before it is released; being the last member
                // declared, it is also destroyed before the recycler, slabs and owner it was built
                // on.
                m_fixture->close(false);
                m_fixture.reset();
            }

            const swine_ptr<Fixture> &fixture() const { return m_fixture; }

        private:
            // Declared before the recycler, which is given its address, so it is constructed
            // before the recycler and destroyed after it.
            std::atomic<std::int64_t> m_meter{0};
            std::unique_ptr<CacheRecycler> m_recycler = std::make_unique<CacheRecycler>(1ull << 30, &m_meter);
            SlabRecycler m_slabs{64};
            std::shared_ptr<Owner> m_owner = std::make_shared<Owner>();
            SlotCache m_slot_cache{1024};
            // Set in the constructor body once every member above exists.
            swine_ptr<Fixture> m_fixture;
        };

        // The keys, made once: both sides are handed the same objects.
        const std::vector<PyObject *> &keys()
        {
            // Built once on first call, when the interpreter must already be initialized, and kept
            // for the whole run. The keys are distinct: 1000000007 is prime and 2654435761 is not
            // a multiple of it, so i * 2654435761 mod 1000000007 differs for every i below ITEMS
            // (i = 1 gives 654435747). That is why the dict and set end up with exactly ITEMS
            // entries.
            static const std::vector<PyObject *> made = [] {
                std::vector<PyObject *> result;
                for (std::int64_t i = 0; i < ITEMS; ++i) {
                    // Spread over the int range, as real keys are.
                    result.push_back(PyLong_FromLongLong((i * 2654435761LL) % 1000000007LL));
                }
                return result;
            }();
            return made;
        }

        // The signed Python hash is reinterpreted as unsigned, so a hash of -2 becomes 2^64 - 2.
        std::uint64_t hashOf(PyObject *key) { return std::uint64_t(PyObject_Hash(key)); }

        // The store is declared before the lock, so it exists when the lock takes its fixture in
        // the initializer list. The lock is held for the object's whole life, so every collection
        // call runs under it. Teardown goes the other way: the collections go first, then the
        // lock, then the store closes the file.
        class Vorlen
        {
        public:
            Vorlen() : m_lock(m_store.fixture())
            {
                m_list = std::make_unique<object_model::List>(m_store.fixture());
                m_dict = std::make_unique<object_model::Dict>(m_store.fixture());
                m_set = std::make_unique<object_model::Set>(m_store.fixture());
                // Held as members are, so the objects outlive their instances here.
                m_list->incRef(false);
                m_dict->incRef(false);
                m_set->incRef(false);
            }

            void listAppend(PyObject *value) { m_list->append(value); }
            // Callers release the result with Py_XDECREF, so it is treated as a new reference.
            PyObject *listGet(std::int64_t i) { return m_list->getItem(std::uint64_t(i)); }
            // Each dict and set call hashes the key here, inside the timed region.
            void dictSet(PyObject *key, PyObject *value) { m_dict->setItem(hashOf(key), key, value); }
            PyObject *dictGet(PyObject *key) { return m_dict->getItem(hashOf(key), key); }
            void setAdd(PyObject *key) { m_set->insert(hashOf(key), key); }
            bool setHas(PyObject *key) { return m_set->has(hashOf(key), key); }

        private:
            Store m_store;
            FixtureLock m_lock;
            std::unique_ptr<object_model::List> m_list;
            std::unique_ptr<object_model::Dict> m_dict;
            std::unique_ptr<object_model::Set> m_set;
        };

        // Owns one reference to each of the three containers and drops them in the destructor.
        class Python
        {
        public:
            Python() : m_list(PyList_New(0)), m_dict(PyDict_New()), m_set(PySet_New(nullptr)) {}
            ~Python()
            {
                Py_DECREF(m_list);
                Py_DECREF(m_dict);
                Py_DECREF(m_set);
            }

            void listAppend(PyObject *value) { PyList_Append(m_list, value); }
            // PyList_GET_ITEM neither checks bounds nor adds a reference, so i must be below the
            // list length; Py_NewRef turns the borrowed item into a reference the caller releases.
            PyObject *listGet(std::int64_t i) { return Py_NewRef(PyList_GET_ITEM(m_list, i)); }
            void dictSet(PyObject *key, PyObject *value) { PyDict_SetItem(m_dict, key, value); }
            // A missing key (or an error) gives a null pointer, which Py_XNewRef passes through,
            // and the caller counts it as not found.
            PyObject *dictGet(PyObject *key) { return Py_XNewRef(PyDict_GetItemWithError(m_dict, key)); }
            void setAdd(PyObject *key) { PySet_Add(m_set, key); }
            // PySet_Contains returns -1 on error, so only 1 counts as present.
            bool setHas(PyObject *key) { return PySet_Contains(m_set, key) == 1; }

        private:
            PyObject *m_list;
            PyObject *m_dict;
            PyObject *m_set;
        };

        // Appends the shared key objects in order, so position i holds keys()[i].
        template <typename T> void fillList(T &target)
        {
            for (PyObject *key : keys()) {
                target.listAppend(key);
            }
        }

        // Each key maps to itself.
        template <typename T> void fillDict(T &target)
        {
            for (PyObject *key : keys()) {
                target.dictSet(key, key);
            }
        }

        template <typename T> void fillSet(T &target)
        {
            for (PyObject *key : keys()) {
                target.setAdd(key);
            }
        }

        // Each iteration builds a fresh collection of 10^5 items.
        template <typename T, void (*fill)(T &)> void building(benchmark::State &state)
        {
            for (auto _ : state) {
                state.PauseTiming();
                auto target = std::make_unique<T>();
                state.ResumeTiming();
                fill(*target);
                state.PauseTiming();
                target.reset();
                state.ResumeTiming();
            }
            state.SetItemsProcessed(state.iterations() * ITEMS);
        }

        // The fill function is a non-type template argument, so each variant binds its fill at
        // compile time.
        template <typename T> void BM_ListAppend(benchmark::State &state) { building<T, fillList<T>>(state); }
        template <typename T> void BM_DictSet(benchmark::State &state) { building<T, fillDict<T>>(state); }
        template <typename T> void BM_SetAdd(benchmark::State &state) { building<T, fillSet<T>>(state); }

        // Filled once before timing; each iteration reads every position from 0 to ITEMS - 1. The
        // running count keeps the reads from being optimized away, and unlike the dict and set
        // variants nothing here checks it.
        template <typename T> void BM_ListGet(benchmark::State &state)
        {
            T target;
            fillList(target);
            std::int64_t found = 0;
            for (auto _ : state) {
                for (std::int64_t i = 0; i < ITEMS; ++i) {
                    PyObject *item = target.listGet(i);
                    found += item != nullptr;
                    Py_XDECREF(item);
                }
            }
            benchmark::DoNotOptimize(found);
            state.SetItemsProcessed(state.iterations() * ITEMS);
        }

        template <typename T> void BM_DictGet(benchmark::State &state)
        {
            T target;
            fillDict(target);
            std::int64_t found = 0;
            for (auto _ : state) {
                for (PyObject *key : keys()) {
                    PyObject *item = target.dictGet(key);
                    found += item != nullptr;
                    Py_XDECREF(item);
                }
            }
            // Every key was inserted, so every lookup must hit: after 3 iterations found must be
            // 300000, and any miss marks the run as failed.
            if (found != std::int64_t(state.iterations()) * ITEMS) {
                state.SkipWithError("a key was not found");
            }
            state.SetItemsProcessed(state.iterations() * ITEMS);
        }

        template <typename T> void BM_SetHas(benchmark::State &state)
        {
            T target;
            fillSet(target);
            std::int64_t found = 0;
            for (auto _ : state) {
                for (PyObject *key : keys()) {
                    found += target.setHas(key);
                }
            }
            if (found != std::int64_t(state.iterations()) * ITEMS) {
                state.SkipWithError("an element was not found");
            }
            state.SetItemsProcessed(state.iterations() * ITEMS);
        }
    }

// Registers each benchmark for both targets; UseRealTime reports wall-clock time rather than the
// CPU time of the benchmark thread.
#define COLLECTION_BENCH(name)                                                                                       \
    BENCHMARK_TEMPLATE(name, Vorlen)->UseRealTime()->Unit(benchmark::kMillisecond);                                  \
    BENCHMARK_TEMPLATE(name, Python)->UseRealTime()->Unit(benchmark::kMillisecond)

    COLLECTION_BENCH(BM_ListAppend);
    COLLECTION_BENCH(BM_ListGet);
    COLLECTION_BENCH(BM_DictSet);
    COLLECTION_BENCH(BM_DictGet);
    COLLECTION_BENCH(BM_SetAdd);
    COLLECTION_BENCH(BM_SetHas);

}

int main(int argc, char **argv)
{
    // The interpreter must exist before any benchmark runs, because keys() and both targets create
    // Python objects; the 0 tells Python to skip installing its signal handlers.
    Py_InitializeEx(0);
    benchmark::Initialize(&argc, argv);
    // Arguments the benchmark library did not consume end the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
