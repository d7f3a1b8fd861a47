// The joins of the query iterators over fixed-key leaves: AND of 2 and 3 sorted
// key lists (balanced, 1% and 50% of the keys shared, and skewed: 10 keys against
// 10^6), ORX of 2 to 20 lists and AND-NOT with 1 to 5 negated lists. Each vorlen
// figure walks a fresh clone of a tree built before timing and collects its keys.
// Peers in the same run: std::set_intersection / set_union / set_difference over
// sorted std::vector<std::uint64_t>, and Python set operations through the embedded
// interpreter (sets built before timing, the result set built and dropped).
#include <Python.h>

#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace vln::bench
{
    namespace
    {
        using Keys = std::vector<std::uint64_t>;

        // The enumerator order indexes PythonSet's method names, so the two must stay in step.
        enum class Op { AND, ORX, ANDNOT };

        // Distinct random keys, as object addresses are: below 2^48.
        class KeySource
        {
        public:
            explicit KeySource(std::uint64_t seed) : m_rng(seed) {}

            std::uint64_t fresh()
            {
                for (;;) {
                    // Dropping 16 bits leaves 48, and OR-ing in 1 makes every key odd and never
                    // zero (a raw 0 gives 1). m_used spans every call on this source, so keys from
                    // separate fresh() calls never collide.
                    const std::uint64_t key = (m_rng() >> 16) | 1;
                    if (m_used.insert(key).second) {
                        return key;
                    }
                }
            }

            // Returned in draw order, unsorted.
            Keys fresh(std::uint64_t count)
            {
                Keys keys;
                keys.reserve(count);
                for (std::uint64_t i = 0; i < count; ++i) {
                    keys.push_back(fresh());
                }
                return keys;
            }

        private:
            std::mt19937_64 m_rng;
            std::unordered_set<std::uint64_t> m_used;
        };

        Keys sorted(Keys keys)
        {
            std::sort(keys.begin(), keys.end());
            return keys;
        }

        // `lists` lists of `size` keys of which `shared` are in every list.
        std::vector<Keys> overlapping(std::uint64_t lists, std::uint64_t size, std::uint64_t shared)
        {
            // The seed is derived from the parameters, so each configuration gets its own
            // reproducible keys: 2 lists of 1000 with 10 shared seed 2001016.
            KeySource source(lists * 1000003 + size + shared);
            // Drawn from the same source as the per-list keys, so the common keys and each list's
            // own keys are disjoint, and exactly `shared` keys appear in every list.
            const Keys common = source.fresh(shared);
            std::vector<Keys> result;
            for (std::uint64_t i = 0; i < lists; ++i) {
                Keys keys = common;
                // Unsigned subtraction, so shared must not exceed size; BM_And keeps this, since
                // its percentage is at most 100.
                const Keys own = source.fresh(size - shared);
                keys.insert(keys.end(), own.begin(), own.end());
                result.push_back(sorted(std::move(keys)));
            }
            return result;
        }

        // Lists of the given sizes drawn from one pool, so that they overlap as tag lists do.
        std::vector<Keys> drawn(const std::vector<std::uint64_t> &sizes, std::uint64_t pool_size, std::uint64_t seed)
        {
            // Only the pool comes from the KeySource; which pool keys each list gets is chosen by
            // a separate generator seeded with seed + 1.
            KeySource source(seed);
            const Keys pool = source.fresh(pool_size);
            std::mt19937_64 rng(seed + 1);
            std::vector<Keys> result;
            for (std::uint64_t size : sizes) {
                Keys keys;
                // std::sample picks min(size, pool_size) distinct pool keys, so keys within a list
                // never repeat, and lists overlap only by chance.
                std::sample(pool.begin(), pool.end(), std::back_inserter(keys), size, rng);
                result.push_back(sorted(std::move(keys)));
            }
            return result;
        }

        // Builds the leaves and the join tree once, outside the timing; each run walks a new clone
        // and collects its keys in out.
        struct Vorlen
        {
            std::unique_ptr<FT_Iterator> tree;
            Keys out;

            Vorlen(Op op, const std::vector<Keys> &lists)
            {
                std::vector<std::unique_ptr<FT_Iterator>> leaves;
                for (const Keys &keys : lists) {
                    leaves.push_back(std::make_unique<FT_FixedKeyIterator>(keys, -1, true));
                }
                switch (op) {
                case Op::AND:
                    tree = std::make_unique<FT_JoinANDIterator<true>>(std::move(leaves), -1);
                    break;
                case Op::ORX:
                    tree = std::make_unique<FT_JoinORXIterator>(leaves, -1, true);
                    break;
                case Op::ANDNOT:
                    tree = std::make_unique<FT_ANDNOTIterator>(std::move(leaves), -1);
                    break;
                }
            }

            // out is cleared on each run, keeping its capacity, so after the first run collecting
            // the keys costs no reallocation.
            std::size_t run()
            {
                out.clear();
                // A clone shares the leaves' key arrays: building it costs no copy.
                std::unique_ptr<FT_Iterator> walk = tree->beginTyped(-1);
                UniqueAddress key;
                // End is tested before each next(), so an empty join yields no keys.
                while (!walk->isEnd()) {
                    walk->next(&key);
                    out.push_back(key.getValue());
                }
                return out.size();
            }
        };

        // Takes its own copy of the lists and folds them left to right, so AND-NOT is the first
        // list minus each later one in turn. It needs at least one list; a single list returns its
        // size without touching out.
        struct StdAlgorithm
        {
            Op op;
            std::vector<Keys> lists;
            Keys out;
            Keys scratch;

            StdAlgorithm(Op op, const std::vector<Keys> &lists) : op(op), lists(lists) {}

            std::size_t run()
            {
                // The first step reads both inputs in place; later ones chain the result.
                const Keys *left = &lists[0];
                for (std::size_t i = 1; i < lists.size(); ++i) {
                    scratch.clear();
                    const Keys &other = lists[i];
                    switch (op) {
                    case Op::AND:
                        std::set_intersection(left->begin(), left->end(), other.begin(), other.end(),
                                              std::back_inserter(scratch));
                        break;
                    case Op::ORX:
                        std::set_union(left->begin(), left->end(), other.begin(), other.end(),
                                       std::back_inserter(scratch));
                        break;
                    case Op::ANDNOT:
                        std::set_difference(left->begin(), left->end(), other.begin(), other.end(),
                                            std::back_inserter(scratch));
                        break;
                    }
                    // The new result becomes out, and the previous out buffer becomes the next
                    // scratch, so input and output never alias and both buffers keep their
                    // capacity.
                    std::swap(out, scratch);
                    left = &out;
                }
                return left->size();
            }
        };

        struct PythonSet
        {
            PyObject *sets = nullptr; // a tuple of sets
            PyObject *function = nullptr;

            PythonSet(Op op, const std::vector<Keys> &lists)
            {
                // Indexed by the Op value: AND maps to intersection, ORX to union, ANDNOT to
                // difference.
                static const char *const names[] = {"intersection", "union", "difference"};
                const char *name = names[static_cast<int>(op)];
                PyObject *globals = PyDict_New();
                PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
                // For AND this defines run(sets) returning sets[0].intersection(*sets[1:]).
                const std::string source = std::string("def run(sets):\n    return sets[0].") + name + "(*sets[1:])\n";
                PyObject *done = PyRun_String(source.c_str(), Py_file_input, globals, globals);
                if (!done) {
                    PyErr_Print();
                    throw std::runtime_error("the Python peer did not compile");
                }
                Py_DECREF(done);
                // PyDict_GetItemString returns a borrowed reference, so it is increfed before
                // globals, which holds the only other reference, is released.
                function = PyDict_GetItemString(globals, "run");
                Py_INCREF(function);
                Py_DECREF(globals);
                sets = PyTuple_New(static_cast<Py_ssize_t>(lists.size()));
                for (std::size_t i = 0; i < lists.size(); ++i) {
                    PyObject *set = PySet_New(nullptr);
                    for (std::uint64_t key : lists[i]) {
                        PyObject *number = PyLong_FromUnsignedLongLong(key);
                        PySet_Add(set, number);
                        Py_DECREF(number);
                    }
                    // PyTuple_SET_ITEM takes over the set's reference, so releasing the tuple in
                    // the destructor also frees every set.
                    PyTuple_SET_ITEM(sets, static_cast<Py_ssize_t>(i), set);
                }
            }
            ~PythonSet()
            {
                Py_XDECREF(sets);
                Py_XDECREF(function);
            }

            std::size_t run()
            {
                // The tuple is passed as a single argument; each call builds a new result set,
                // which is freed right after its size is read.
                PyObject *result = PyObject_CallOneArg(function, sets);
                if (!result) {
                    PyErr_Print();
                    throw std::runtime_error("the Python peer failed");
                }
                const auto size = static_cast<std::size_t>(PySet_Size(result));
                Py_DECREF(result);
                return size;
            }
        };

        // input totals the keys across all lists, so 3 lists of 1000 report 3000 items per
        // iteration. The result counter holds the size from the last run, which is the same for
        // every target on the same lists, so targets can be checked against each other.
        template <typename Target> void measure(benchmark::State &state, Op op, const std::vector<Keys> &lists)
        {
            Target target(op, lists);
            std::size_t input = 0;
            for (const Keys &keys : lists) {
                input += keys.size();
            }
            std::size_t found = 0;
            for (auto _ : state) {
                found = target.run();
                benchmark::DoNotOptimize(found);
            }
            state.counters["result"] = static_cast<double>(found);
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input));
        }

        // range(0) lists, range(1) keys per list, range(2) percent of keys in every list.
        template <typename Target> void BM_And(benchmark::State &state)
        {
            const auto size = static_cast<std::uint64_t>(state.range(1));
            // For example, 10000 keys at 1% gives 100 keys shared by every list.
            const auto shared = size * static_cast<std::uint64_t>(state.range(2)) / 100;
            measure<Target>(state, Op::AND, overlapping(static_cast<std::uint64_t>(state.range(0)), size, shared));
        }

        // range(0) lists: 10 keys, 5 of them in every list, against lists of 10^6.
        template <typename Target> void BM_AndSkewed(benchmark::State &state)
        {
            // The small list holds the 5 common keys plus 5 of its own, and every large list holds
            // the same 5 plus 999995 fresh keys, so the join yields 5 keys; range(0) = 3 adds two
            // large lists.
            KeySource source(99);
            const Keys common = source.fresh(5);
            std::vector<Keys> lists;
            Keys small = common;
            const Keys own = source.fresh(5);
            small.insert(small.end(), own.begin(), own.end());
            lists.push_back(sorted(std::move(small)));
            for (std::int64_t i = 1; i < state.range(0); ++i) {
                Keys large = common;
                const Keys rest = source.fresh(1000000 - common.size());
                large.insert(large.end(), rest.begin(), rest.end());
                lists.push_back(sorted(std::move(large)));
            }
            measure<Target>(state, Op::AND, lists);
        }

        // range(0) lists of 10^5 keys, drawn from 10^6.
        template <typename Target> void BM_Orx(benchmark::State &state)
        {
            const std::vector<std::uint64_t> sizes(static_cast<std::size_t>(state.range(0)), 100000);
            measure<Target>(state, Op::ORX, drawn(sizes, 1000000, 7));
        }

        // 10^5 positive keys, range(0) negated lists of 10^4 keys, drawn from 2 * 10^5.
        template <typename Target> void BM_AndNot(benchmark::State &state)
        {
            // range(0) + 1 sizes with the positive list first: 2 negated lists gives {100000,
            // 10000, 10000}.
            std::vector<std::uint64_t> sizes(static_cast<std::size_t>(state.range(0)) + 1, 10000);
            sizes.front() = 100000;
            measure<Target>(state, Op::ANDNOT, drawn(sizes, 200000, 11));
        }

        // 2 list counts × 4 sizes × 2 overlaps register 16 argument sets.
        void andArgs(benchmark::internal::Benchmark *b)
        {
            b->ArgNames({"lists", "keys", "shared%"});
            for (std::int64_t lists : {2, 3}) {
                for (std::int64_t keys : {1000, 10000, 100000, 1000000}) {
                    for (std::int64_t shared : {1, 50}) {
                        b->Args({lists, keys, shared});
                    }
                }
            }
        }
    }

// Registers each benchmark for all three targets; the variadic part is appended after the arrow.
#define VLN_FT_BENCH(name, ...)                                                                                        \
    BENCHMARK_TEMPLATE(name, Vorlen)->__VA_ARGS__;                                                                     \
    BENCHMARK_TEMPLATE(name, StdAlgorithm)->__VA_ARGS__;                                                               \
    BENCHMARK_TEMPLATE(name, PythonSet)->__VA_ARGS__

    VLN_FT_BENCH(BM_And, Apply(andArgs)->Unit(benchmark::kMicrosecond));
    VLN_FT_BENCH(BM_AndSkewed, ArgName("lists")->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond));
    VLN_FT_BENCH(BM_Orx, ArgName("lists")->Arg(2)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond));
    // DenseRange(1, 5) runs with 1, 2, 3, 4 and 5 negated lists.
    VLN_FT_BENCH(BM_AndNot, ArgName("negated")->DenseRange(1, 5)->Unit(benchmark::kMicrosecond));
}

// The Python peer runs in the embedded interpreter, on this thread, holding its lock.
int main(int argc, char **argv)
{
    Py_InitializeEx(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Every PythonSet is a local of measure() and is gone by now, so no Python object outlives the
    // interpreter.
    Py_FinalizeEx();
    return 0;
}
