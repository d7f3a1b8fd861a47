// Key-value indexes of objects (KV_Index over 12-byte XValue items) on the real
// allocator stack (the meta allocator and its slabs over a file-backed prefix,
// warm pages, committed before the timed loops), beside std::map<uint32_t,
// XValue> and a Python dict of int to int (embedded interpreter) of the same
// size, in the same run. range(0) = k, the fields of each index (1, 4, 48, 200:
// itty, array_4, the largest sorted vector, a b-index).
//   KVFind/k     find of a stored field, in 2000 indexes held open, as an object
//                holds its handle
//   KVUpdate/k   replacement of a stored field's value in place
//   KVInsert/k   the k-th field into 2000 indexes of k - 1, with the owner's
//                steps: open from (address, code), insert, compare and store back
#include <Python.h>

#include "bench_stack.hpp"
#include "bench_support.hpp"

#include "core/collections/b_index/KV_Index.hpp"
#include "object_model/value/KV_Address.hpp"
#include "object_model/value/XValue.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace vln::bench
{
    namespace
    {
        using object_model::KV_Address;
        using object_model::XValue;

        // Number of indexes per target. Each timed find or update picks one of them, and each
        // BM_KVInsert iteration inserts once into every one of them.
        constexpr std::size_t INDEXES = 2000;
        // Operations per timed iteration of find or update. Items processed are counted as
        // iterations times 4096.
        constexpr std::size_t OPS = 4096;

        // The function-local static builds the stack once, on first use, so every target and
        // benchmark in the run shares one memspace. The commit is only called from fill and from
        // the Vorlen destructor, which are outside the timed windows.
        struct Space
        {
            static PrefixStack &get()
            {
                static PrefixStack stack("kv_index");
                return stack;
            }
            static Memspace &ms() { return *get().memspace; }
            static void commit() { get().memspace->commit(); }
        };

        // Field keys are 1, 4, 7, and so on. Field 0 is 1 and field 199 is 598, so the keys are
        // distinct, increasing and never zero.
        std::uint32_t fieldOf(std::size_t i) { return static_cast<std::uint32_t>(3 * i + 1); }
        // All three targets build items with this: the same field key, the INT64 class and the
        // given value.
        XValue itemOf(std::size_t i, std::uint64_t value) { return XValue(fieldOf(i), StorageClass::INT64, value); }

        // Which (index, field) each timed operation touches: the same for every target.
        std::vector<std::pair<std::size_t, std::size_t>> picks(std::size_t k)
        {
            // The fixed seed gives every target the same 4096 picks in the same order. Each pick
            // draws the index first, then the field. With k = 1, every pick's field is 0.
            std::mt19937_64 rng(17);
            std::vector<std::pair<std::size_t, std::size_t>> result(OPS);
            for (auto &pick : result) {
                pick = {rng() % INDEXES, rng() % k};
            }
            return result;
        }

        // An owner's record of one index. A null address, as left by the default, means the index
        // has not been created yet; insert tests for this.
        struct Stored
        {
            KV_Address m_address;
            bindex::type m_code = bindex::type::empty;
        };

        // Keeps (address, code) per index in stored. open holds one handle per index, opened from
        // those records for the find and update loops.
        struct Vorlen
        {
            std::vector<Stored> stored;
            std::vector<std::unique_ptr<KV_Index>> open;

            // Each index gets fields 0 to k - 1 with value b + i. The first field goes to the
            // constructor and the rest through morphToAndInsert. That call may change the index's
            // kind, so the address and type are read only after the last insert. With k == 0,
            // every record stays null, which is what BM_KVInsert needs for k = 1.
            void fill(std::size_t k)
            {
                stored.resize(INDEXES);
                for (std::size_t b = 0; b < INDEXES; ++b) {
                    if (k == 0) {
                        continue;
                    }
                    KV_Index index(Space::ms(), itemOf(0, b));
                    for (std::size_t i = 1; i < k; ++i) {
                        index.morphToAndInsert(itemOf(i, b + i));
                    }
                    stored[b] = {index.getAddress(), index.getType()};
                }
                Space::commit();
            }
            // Opens one handle per record. It must follow fill, and it is only called from
            // runLookup.
            void openAll()
            {
                for (const Stored &s : stored) {
                    open.push_back(std::make_unique<KV_Index>(Space::ms(), s.m_address, s.m_code));
                }
            }
            // The probe carries only the field, with an UNDEFINED class. The value returned is the
            // one read back from the probe after find has been given it.
            std::uint64_t find(std::size_t b, std::size_t i)
            {
                XValue item(fieldOf(i), StorageClass::UNDEFINED, 0);
                open[b]->find(item);
                return item.getValue();
            }
            // Replaces the value of a field that fill already stored. In runLookup, the new value
            // comes from the running counter.
            void update(std::size_t b, std::size_t i, std::uint64_t value) { open[b]->update(itemOf(i, value)); }
            // Follows an owner's steps. With no index yet, it creates one holding only this item.
            // Otherwise it opens from (address, code), inserts, and writes the record back only if
            // the address or code moved. Example: for k = 4, an index of 3 fields gains field 3,
            // and the record changes only if the index morphed.
            void insert(std::size_t b, std::size_t i)
            {
                Stored &s = stored[b];
                if (s.m_address.isNull()) {
                    KV_Index index(Space::ms(), itemOf(i, b));
                    s = {index.getAddress(), index.getType()};
                    return;
                }
                KV_Index index(Space::ms(), s.m_address, s.m_code);
                index.morphToAndInsert(itemOf(i, b));
                if (!(index.getAddress() == s.m_address) || index.getType() != s.m_code) {
                    s = {index.getAddress(), index.getType()};
                }
            }
            // The handles are dropped before the indexes they were opened over are destroyed. Each
            // non-null index is reopened and destroyed, then the commit carries the release to the
            // prefix.
            ~Vorlen()
            {
                open.clear();
                for (const Stored &s : stored) {
                    if (!s.m_address.isNull()) {
                        KV_Index(Space::ms(), s.m_address, s.m_code).destroy();
                    }
                }
                Space::commit();
            }
        };

        // The in-memory peer: one std::map per index, keyed by field, holding the whole XValue.
        // openAll has nothing to do.
        struct StdMap
        {
            std::vector<std::map<std::uint32_t, XValue>> maps;

            void fill(std::size_t k)
            {
                maps.resize(INDEXES);
                for (std::size_t b = 0; b < INDEXES; ++b) {
                    for (std::size_t i = 0; i < k; ++i) {
                        maps[b].emplace(fieldOf(i), itemOf(i, b + i));
                    }
                }
            }
            void openAll() {}
            // Dereferences the result without a check. Every field picked is below k, so it was
            // stored by fill.
            std::uint64_t find(std::size_t b, std::size_t i) { return maps[b].find(fieldOf(i))->second.getValue(); }
            void update(std::size_t b, std::size_t i, std::uint64_t value) { maps[b][fieldOf(i)] = itemOf(i, value); }
            // emplace leaves an existing key untouched. In BM_KVInsert, field k - 1 is always new,
            // because fill stopped at k - 2.
            void insert(std::size_t b, std::size_t i) { maps[b].emplace(fieldOf(i), itemOf(i, b)); }
        };

        // Holds the interpreter lock for as long as it lives.
        struct PyDict
        {
            // Declared first, so the lock is taken before any other member is built. It is
            // released last in the destructor, after all the decrefs. main releases the lock
            // before the benchmarks run, so each PyDict must take it.
            PyGILState_STATE gil = PyGILState_Ensure();
            std::vector<PyObject *> dicts;
            // Key i is the int object for fieldOf(i). Each holds one reference of its own, and
            // they are shared by every dict.
            std::vector<PyObject *> keys;

            // Grows the key list up to and including i. keys.size() is the index of the next key
            // to make.
            PyObject *key(std::size_t i)
            {
                while (keys.size() <= i) {
                    keys.push_back(PyLong_FromUnsignedLong(fieldOf(keys.size())));
                }
                return keys[i];
            }
            void fill(std::size_t k)
            {
                // Makes keys 0 to k so that update and insert, which index keys[] directly, find
                // theirs. Example: BM_KVInsert with k = 4 calls fill(3), which makes keys 0 to 3,
                // and insert(b, 3) then uses keys[3].
                key(k);
                for (std::size_t b = 0; b < INDEXES; ++b) {
                    PyObject *dict = PyDict_New();
                    for (std::size_t i = 0; i < k; ++i) {
                        PyObject *value = PyLong_FromUnsignedLongLong(b + i);
                        // The dict takes its own references to key and value, so the value's
                        // creation reference is dropped right after.
                        PyDict_SetItem(dict, key(i), value);
                        Py_DECREF(value);
                    }
                    dicts.push_back(dict);
                }
            }
            void openAll() {}
            std::uint64_t find(std::size_t b, std::size_t i)
            {
                // The dict hands back a borrowed reference, so there is nothing to decref.
                return PyLong_AsUnsignedLongLong(PyDict_GetItemWithError(dicts[b], keys[i]));
            }
            void update(std::size_t b, std::size_t i, std::uint64_t value)
            {
                PyObject *object = PyLong_FromUnsignedLongLong(value);
                PyDict_SetItem(dicts[b], keys[i], object);
                Py_DECREF(object);
            }
            // A new key with value b, done as the same SetItem that update uses.
            void insert(std::size_t b, std::size_t i) { update(b, i, b); }
            ~PyDict()
            {
                for (PyObject *dict : dicts) {
                    Py_DECREF(dict);
                }
                for (PyObject *key : keys) {
                    Py_DECREF(key);
                }
                PyGILState_Release(gil);
            }
        };

        // Chosen at compile time, so the timed loop carries no branch on the operation.
        enum class Op
        {
            find,
            update,
        };

        // Picks, fill and openAll all run before the state loop and are not timed. Each iteration
        // runs all 4096 picks. The target lives across iterations; updates change values but never
        // the set of fields.
        template <typename Target, Op op> void runLookup(benchmark::State &state)
        {
            const auto k = static_cast<std::size_t>(state.range(0));
            const auto chosen = picks(k);
            Target target;
            target.fill(k);
            target.openAll();
            // Under find, it sums the values so the reads are used. Under update, it supplies a
            // new value for each operation.
            std::uint64_t sum = 0;
            for (auto _ : state) {
                for (const auto &[b, i] : chosen) {
                    if constexpr (op == Op::find) {
                        sum += target.find(b, i);
                    } else {
                        target.update(b, i, sum++);
                    }
                }
            }
            benchmark::DoNotOptimize(sum);
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * OPS));
        }

        template <typename Target> void BM_KVFind(benchmark::State &state) { runLookup<Target, Op::find>(state); }
        template <typename Target> void BM_KVUpdate(benchmark::State &state) { runLookup<Target, Op::update>(state); }

        // Only the inserts are timed: filling and dropping the indexes are not.
        template <typename Target> void BM_KVInsert(benchmark::State &state)
        {
            // The timed step takes indexes from k - 1 to k fields. For k = 1, every index starts
            // absent and is created by insert.
            const auto k = static_cast<std::size_t>(state.range(0));
            for (auto _ : state) {
                // A fresh target each iteration, so every insert adds a field that is not there
                // yet.
                auto target = std::make_unique<Target>();
                target->fill(k - 1);
                const auto start = std::chrono::steady_clock::now();
                for (std::size_t b = 0; b < INDEXES; ++b) {
                    target->insert(b, k - 1);
                }
                const auto stop = std::chrono::steady_clock::now();
                // The reported time covers only the 2000 inserts. This needs UseManualTime, which
                // the registrations set.
                state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
                // Destruction, including the Vorlen destroy and commit, happens here, after the
                // stop time, so it is not counted.
                target.reset();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * INDEXES));
        }
    }

    // Each target runs for 1, 4, 48 and 200 fields. The insert runs are fixed at 20 iterations
    // with manual time.
    BENCHMARK_TEMPLATE(BM_KVFind, Vorlen)->Arg(1)->Arg(4)->Arg(48)->Arg(200);
    BENCHMARK_TEMPLATE(BM_KVFind, StdMap)->Arg(1)->Arg(4)->Arg(48)->Arg(200);
    BENCHMARK_TEMPLATE(BM_KVFind, PyDict)->Arg(1)->Arg(4)->Arg(48)->Arg(200);
    BENCHMARK_TEMPLATE(BM_KVUpdate, Vorlen)->Arg(1)->Arg(4)->Arg(48)->Arg(200);
    BENCHMARK_TEMPLATE(BM_KVUpdate, StdMap)->Arg(1)->Arg(4)->Arg(48)->Arg(200);
    BENCHMARK_TEMPLATE(BM_KVUpdate, PyDict)->Arg(1)->Arg(4)->Arg(48)->Arg(200);
    BENCHMARK_TEMPLATE(BM_KVInsert, Vorlen)->Arg(1)->Arg(4)->Arg(48)->Arg(200)->UseManualTime()->Iterations(20);
    BENCHMARK_TEMPLATE(BM_KVInsert, StdMap)->Arg(1)->Arg(4)->Arg(48)->Arg(200)->UseManualTime()->Iterations(20);
    BENCHMARK_TEMPLATE(BM_KVInsert, PyDict)->Arg(1)->Arg(4)->Arg(48)->Arg(200)->UseManualTime()->Iterations(20);
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    // Passing 0 skips installing the interpreter's signal handlers.
    Py_InitializeEx(0);
    // Releases the interpreter lock so that PyDict can take it through PyGILState_Ensure. It is
    // taken back before finalizing.
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
