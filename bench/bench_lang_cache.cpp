// The language cache beside a plain hash map from a 64-bit key to a Python
// object (with a Py_INCREF per hit, as a caller of the cache gets): lookups that
// hit, at capacity 1024, and adds at capacity 1024 over 10^5 objects that only
// the cache holds, so that every add past the first 1024 evicts one. The peer
// evicts first-in first-out. Python objects are made in batches outside the
// timing; their deallocation on eviction is timed for both.
#include <Python.h>

#include "core/python/ModuleServices.hpp"
#include "workspace/LangCache.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <unordered_map>
#include <vector>

namespace vln::bench
{
    namespace
    {
        constexpr std::size_t CAPACITY = 1024;
        constexpr std::size_t OBJECTS = 100000;
        constexpr std::uint16_t FIXTURE_ID = 1;

        std::vector<PyObject *> newObjects(std::size_t n)
        {
            std::vector<PyObject *> objects;
            objects.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                objects.push_back(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
            }
            return objects;
        }

        // Addresses as the store has them: 8-byte aligned, spread over a prefix.
        std::uint64_t addressOf(std::size_t i) { return 0x10000 + i * 24; }

        std::vector<std::size_t> shuffledHits()
        {
            std::vector<std::size_t> order(OBJECTS);
            std::mt19937_64 rng(11);
            for (auto &i : order) {
                i = rng() % CAPACITY;
            }
            return order;
        }

        struct Vorlen
        {
            LangCache cache{CAPACITY};
            void add(std::uint64_t address, PyObject *object) { cache.add(FIXTURE_ID, address, object); }
            PyObject *get(std::uint64_t address) { return cache.get(FIXTURE_ID, address); }
        };

        struct StdMap
        {
            std::unordered_map<std::uint64_t, PyObject *> map;
            std::deque<std::uint64_t> order;
            ~StdMap()
            {
                for (auto &[key, object] : map) {
                    Py_DECREF(object);
                }
            }
            void add(std::uint64_t address, PyObject *object)
            {
                Py_INCREF(object);
                auto [it, inserted] = map.emplace(address, object);
                if (!inserted) {
                    Py_DECREF(it->second);
                    it->second = object;
                    return;
                }
                order.push_back(address);
                if (map.size() > CAPACITY) {
                    auto oldest = map.find(order.front());
                    order.pop_front();
                    Py_DECREF(oldest->second);
                    map.erase(oldest);
                }
            }
            PyObject *get(std::uint64_t address)
            {
                auto it = map.find(address);
                if (it == map.end()) {
                    return nullptr;
                }
                Py_INCREF(it->second);
                return it->second;
            }
        };

        template <typename Target> void BM_GetHit(benchmark::State &state)
        {
            Target target;
            auto objects = newObjects(CAPACITY);
            for (std::size_t i = 0; i < CAPACITY; ++i) {
                target.add(addressOf(i), objects[i]);
            }
            const auto order = shuffledHits();
            std::size_t at = 0;
            for (auto _ : state) {
                PyObject *object = target.get(addressOf(order[at]));
                benchmark::DoNotOptimize(object);
                // What a caller does with its result: both targets give it back alike.
                python::decMemoRef(object);
                Py_DECREF(object);
                at = (at + 1) % order.size();
            }
            for (PyObject *object : objects) {
                Py_DECREF(object);
            }
            state.SetItemsProcessed(state.iterations());
        }

        template <typename Target> void BM_AddEvicting(benchmark::State &state)
        {
            Target target;
            std::vector<PyObject *> objects;
            std::size_t at = 0;
            std::uint64_t next = 0;
            for (auto _ : state) {
                if (at == objects.size()) {
                    state.PauseTiming();
                    objects = newObjects(OBJECTS);
                    at = 0;
                    state.ResumeTiming();
                }
                PyObject *object = objects[at++];
                target.add(addressOf(next++), object);
                // The cache is now the object's only holder.
                Py_DECREF(object);
            }
            // Objects made but never added.
            for (; at < objects.size(); ++at) {
                Py_DECREF(objects[at]);
            }
            state.SetItemsProcessed(state.iterations());
        }

    }

    BENCHMARK_TEMPLATE(BM_GetHit, Vorlen);
    BENCHMARK_TEMPLATE(BM_GetHit, StdMap);
    BENCHMARK_TEMPLATE(BM_AddEvicting, Vorlen);
    BENCHMARK_TEMPLATE(BM_AddEvicting, StdMap);
}

int main(int argc, char **argv)
{
    // The benchmarks run on the main thread holding the interpreter lock, as a
    // Python caller of the store does.
    Py_InitializeEx(0);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    Py_FinalizeEx();
    return 0;
}
