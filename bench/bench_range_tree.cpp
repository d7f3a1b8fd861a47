// The range tree of an ordered index on the real allocator stack (the meta
// allocator and its slabs over a file-backed prefix), beside SQLite and
// std::set in the same run:
//   RangeInsert  10^6 (key, object) items in batches of 10^4 into an empty
//                container, one commit (vorlen) or transaction (SQLite) per batch
//   RangeErase   then half of them erased the same way
// The last argument is the key order: 1 ascending, 0 random. Items per second.
// Peers: SQLite table idx(key, obj) with an index on (key, obj) (WAL,
// synchronous=FULL, as durable as a vorlen commit), and
// std::set<std::pair<std::int64_t, std::uint64_t>>.
#include <Python.h>

#include "bench_stack.hpp"
#include "bench_support.hpp"

#include "core/collections/range_tree/RangeTree.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vln::bench
{
    namespace
    {
        // 10^6 items in batches of 10^4 makes 100 insert batches, each ending in its own commit or
        // transaction; the erase pass then takes 500000 items in 50 batches.
        constexpr std::size_t TOTAL = 1000000;
        constexpr std::size_t BATCH = 10000;

        using Pair = std::pair<std::int64_t, std::uint64_t>;
        using Tree = RangeTree<std::int64_t>;

        // One data file for the whole run, opened on first use.
        struct Space
        {
            // A function-local static, so the stack and its 8 GiB page cache are built on the
            // first call. Every VorlenRangeTree in every benchmark of the run then shares that one
            // data file.
            static PrefixStack &get()
            {
                static PrefixStack stack("range_tree", 8ull << 30);
                return stack;
            }
        };

        // The items in insertion order: keys ascending or random, object addresses
        // distinct and random; the erase takes every other item in that order.
        std::vector<Pair> workload(bool ascending)
        {
            // A fixed seed per order makes every container and every run see the same items, and
            // the two orders draw from different seeds.
            std::mt19937_64 rng(ascending ? 11 : 12);
            std::vector<Pair> items(TOTAL);
            for (std::size_t i = 0; i < TOTAL; ++i) {
                // Ascending keys are the index itself. For random keys, rng() >> 1 lies in [0,
                // 2^63), and subtracting 2^61 moves the range to [-2^61, 2^63 - 2^61), so negative
                // keys occur too.
                const std::int64_t key = ascending ? std::int64_t(i) : std::int64_t(rng() >> 1) - (std::int64_t(1) << 61);
                // The object value has random bits from bit 14 upward, the index's low 14 bits
                // below them, and bit 0 forced on, so it is never zero. For example, i = 2 gives
                // low bits 0b11.
                items[i] = {key, ((rng() >> 20) << 14) | (i & 0x3FFF) | 1};
            }
            return items;
        }

        struct VorlenRangeTree
        {
            // Declared before tree, so the reference is bound by the time tree's initializer
            // passes it to the Tree constructor.
            Memspace &ms = *Space::get().memspace;
            std::unique_ptr<Tree> tree = std::make_unique<Tree>(ms);

            ~VorlenRangeTree()
            {
                // The record address is read while the tree still exists. After destroy and reset
                // it is freed on its own and committed, and the benchmarks run all of this with
                // timing paused.
                const AddressType record = tree->getAddress();
                tree->detach();
                tree->destroy();
                tree.reset();
                ms.free(record);
                ms.commit();
            }
            void insert(const Pair *first, const Pair *last)
            {
                // Each Pair is turned into the tree's item type, with the object value wrapped as
                // a UniqueAddress, so this conversion is timed along with the tree.
                std::vector<Tree::ItemT> batch;
                batch.reserve(last - first);
                for (; first != last; ++first) {
                    batch.emplace_back(first->first, UniqueAddress::fromValue(first->second));
                }
                // One bulk call takes the whole batch and one commit follows, matching the one
                // SQLite transaction per batch.
                Tree::RangeIterator::bulkInsert(*tree, batch.begin(), batch.end(), nullptr);
                commit();
            }
            void erase(const std::vector<Pair> &items)
            {
                std::vector<Tree::ItemT> batch;
                batch.reserve(items.size());
                for (const Pair &p : items) {
                    batch.emplace_back(p.first, UniqueAddress::fromValue(p.second));
                }
                Tree::RangeIterator::bulkErase(*tree, batch.begin(), batch.end(), nullptr);
                commit();
            }
            // The owner drops the tree's cached mappings at every commit.
            void commit()
            {
                // Detach comes after the commit, so the next batch maps the tree's pages afresh.
                ms.commit();
                tree->detach();
            }
        };

        struct SQLite
        {
            sqlite3 *db = nullptr;
            sqlite3_stmt *put = nullptr;
            sqlite3_stmt *del = nullptr;
            SQLite()
            {
                const std::string dir = benchDir("range_tree_sqlite");
                // Opening throws on failure. Each later exec throws with SQLite's message,
                // including CREATE TABLE if the table already exists in the file.
                if (sqlite3_open((dir + "/idx.sqlite").c_str(), &db) != SQLITE_OK) {
                    throw std::runtime_error("sqlite: cannot open");
                }
                // With WAL and synchronous=FULL, each COMMIT syncs the log, so every batch reaches
                // the disk before the next one starts.
                exec("PRAGMA journal_mode=WAL");
                exec("PRAGMA synchronous=FULL");
                exec("CREATE TABLE idx(key INTEGER, obj INTEGER)");
                exec("CREATE INDEX idx_key_obj ON idx(key, obj)");
                // Both statements are prepared once and reused for every row through run.
                sqlite3_prepare_v2(db, "INSERT INTO idx(key, obj) VALUES(?, ?)", -1, &put, nullptr);
                sqlite3_prepare_v2(db, "DELETE FROM idx WHERE key = ? AND obj = ?", -1, &del, nullptr);
            }
            ~SQLite()
            {
                sqlite3_finalize(put);
                sqlite3_finalize(del);
                sqlite3_close(db);
            }
            void exec(const char *sql)
            {
                if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
                }
            }
            // Binds both columns, steps once and expects SQLITE_DONE because neither statement
            // returns rows. The reset readies the statement for the next row, whose values
            // overwrite these bindings.
            void run(sqlite3_stmt *stmt, const Pair &p)
            {
                sqlite3_bind_int64(stmt, 1, p.first);
                // The cast keeps the value unchanged, because workload's shifts leave the top bit
                // of every object value clear.
                sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(p.second));
                if (sqlite3_step(stmt) != SQLITE_DONE) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
                }
                sqlite3_reset(stmt);
            }
            void insert(const Pair *first, const Pair *last)
            {
                // One transaction per batch of 10^4 rows, so each COMMIT pays one durable write.
                exec("BEGIN");
                for (; first != last; ++first) {
                    run(put, *first);
                }
                exec("COMMIT");
            }
            void erase(const std::vector<Pair> &items)
            {
                exec("BEGIN");
                for (const Pair &p : items) {
                    // The DELETE matches key and obj together, which the index on (key, obj)
                    // serves.
                    run(del, p);
                }
                exec("COMMIT");
            }
        };

        struct StdSet
        {
            std::set<Pair> set;
            // The in-memory set has no commit step, so one batch is just a range insert.
            void insert(const Pair *first, const Pair *last) { set.insert(first, last); }
            void erase(const std::vector<Pair> &items)
            {
                for (const Pair &p : items) {
                    // Erasing a pair that is not in the set removes nothing.
                    set.erase(p);
                }
            }
        };

        template <typename T> void insertAll(T &target, const std::vector<Pair> &items)
        {
            // Batches cover [at, at + BATCH), with min clipping the last one. TOTAL is a multiple
            // of BATCH, so all 100 batches are full.
            for (std::size_t at = 0; at < items.size(); at += BATCH) {
                target.insert(items.data() + at, items.data() + std::min(items.size(), at + BATCH));
            }
        }

        template <typename T> void eraseHalf(T &target, const std::vector<Pair> &items)
        {
            std::vector<Pair> batch;
            // Even indices 0, 2, 4, … are erased, which is 500000 of the 10^6 items, gathered into
            // batches of BATCH.
            for (std::size_t i = 0; i < items.size(); i += 2) {
                batch.push_back(items[i]);
                if (batch.size() == BATCH) {
                    target.erase(batch);
                    batch.clear();
                }
            }
            // Flushes a trailing partial batch. With 500000 items and BATCH of 10^4, none is left
            // over here.
            if (!batch.empty()) {
                target.erase(batch);
            }
        }

        template <typename T> void BM_RangeInsert(benchmark::State &state)
        {
            // range(0) is the key order, with nonzero meaning ascending and zero meaning random.
            // The workload is built once, outside the timed loop.
            const std::vector<Pair> items = workload(state.range(0) != 0);
            for (auto _ : state) {
                // The container is built while timing is paused and destroyed at the end of the
                // inner block, before timing resumes. VorlenRangeTree's destroy, free and commit
                // are therefore not counted.
                state.PauseTiming();
                {
                    auto target = std::make_unique<T>();
                    state.ResumeTiming();
                    insertAll(*target, items);
                    state.PauseTiming();
                }
                state.ResumeTiming();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items.size()));
        }

        template <typename T> void BM_RangeErase(benchmark::State &state)
        {
            const std::vector<Pair> items = workload(state.range(0) != 0);
            for (auto _ : state) {
                state.PauseTiming();
                {
                    // Filling the container is untimed, and only the erase of half the items is
                    // measured.
                    auto target = std::make_unique<T>();
                    insertAll(*target, items);
                    state.ResumeTiming();
                    eraseHalf(*target, items);
                    state.PauseTiming();
                }
                state.ResumeTiming();
            }
            // Counts 500000 items per iteration, the number eraseHalf removes from 10^6.
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (items.size() / 2)));
        }

// Each container runs once per order (Arg 0 random, Arg 1 ascending) for a single iteration of a
// full load, timed in wall-clock milliseconds.
#define VLN_RANGE_BENCH(name)                                                                                   \
    BENCHMARK_TEMPLATE(name, VorlenRangeTree)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK_TEMPLATE(name, SQLite)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);          \
    BENCHMARK_TEMPLATE(name, StdSet)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

        VLN_RANGE_BENCH(BM_RangeInsert)
        VLN_RANGE_BENCH(BM_RangeErase)

    }
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    // Passing 0 starts the interpreter without installing its signal handlers.
    Py_InitializeEx(0);
    // The thread state is released after start-up and restored before Py_FinalizeEx, which must be
    // called with it held. In between, code run by the benchmarks can take the interpreter lock.
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
