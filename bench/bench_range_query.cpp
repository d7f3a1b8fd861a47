// Range queries and sorts over an ordered index of 10^6 int64 keys inserted in
// random order, on the real allocator stack (the meta allocator over a
// file-backed prefix; blocks of the default size), beside SQLite and
// std::multimap in the same run. Results per second.
//   RangeWalk/<permille>/<end>  a range of 1, 10 or 100 permille of the keys, at
//                               the start (0) or the end (1) of the key space,
//                               walked whole through the range-to-query iterator
//   RangeTag/<permille>         the same range (at the start) AND a tag held by
//                               a tenth of the objects
//   Sort/<percent>/<asc>        the objects of a query of 1 or 50 percent of the
//                               objects (100: the whole index, no query) in key
//                               order, ascending (1) or descending (0)
// Peers: SQLite table idx(key, obj) indexed on (key, obj) with BETWEEN and
// ORDER BY key, obj (joined with the tag / query table), and std::multimap
// walks plus std::sort of the selected (key, obj) pairs.
#include <Python.h>

#include "bench_stack.hpp"
#include "bench_support.hpp"

#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vln::bench
{
    namespace
    {
        // Number of index items; with BATCH the Vorlen constructor inserts them in 1000000 / 10000
        // = 100 batches, each followed by a commit.
        constexpr std::size_t TOTAL = 1000000;
        constexpr std::size_t BATCH = 10000;

        using Pair = std::pair<std::int64_t, std::uint64_t>;
        using Tree = RangeTree<std::int64_t>;
        using Range = KeyRange<std::int64_t>;

        // The items, the tag and the two queries (sorted addresses), made once.
        struct Data
        {
            // Each pair is (key, address); the Vorlen, SQLite and multimap peers are all filled
            // from this same vector, so they hold identical data.
            std::vector<Pair> items;
            // Every key in ascending order; range() picks its bounds from here, so a permille maps
            // to a key interval without searching any index.
            std::vector<std::int64_t> sorted_keys;
            // Addresses of the tagged objects, kept sorted because StdMultimap::walk looks them up
            // with std::binary_search.
            std::vector<std::uint64_t> tag;
            std::vector<std::uint64_t> query1;
            std::vector<std::uint64_t> query50;

            // A function-local static, so the data is generated once on first use and then shared
            // by every target and benchmark.
            static const Data &get()
            {
                static const Data data;
                return data;
            }

            Data()
            {
                // A fixed seed, so every run and every peer sees the same keys, addresses, tag and
                // queries.
                std::mt19937_64 rng(31);
                items.resize(TOTAL);
                for (std::size_t i = 0; i < TOTAL; ++i) {
                    // The key is shifted right by 2, so it lies in [0, 2^62) and is never negative
                    // as an int64. The address puts i + 1 above 14 random low bits (mask 0x3FFF),
                    // so addresses are unique and nonzero. For example, i = 0 gives a value from
                    // 0x4000 to 0x7FFF.
                    items[i] = {std::int64_t(rng() >> 2),
                                ((std::uint64_t(i) + 1) << 14) | (rng() & 0x3FFF)};
                }
                for (const Pair &p : items) {
                    sorted_keys.push_back(p.first);
                }
                std::sort(sorted_keys.begin(), sorted_keys.end());
                for (const Pair &p : items) {
                    // A single draw per item decides its membership in all three sets, so the sets
                    // can overlap. r < 10 puts the item in the tag (a tenth of the items), and an
                    // odd r puts it in query50 (half of the items).
                    const std::uint64_t r = rng() % 100;
                    if (r < 10) {
                        tag.push_back(p.second);
                    }
                    if (r % 50 == 7) {
                        query1.push_back(p.second);
                    }
                    if (r % 2 == 1) {
                        query50.push_back(p.second);
                    }
                }
                // The sets are sorted after they are built so that each one matches the "sorted
                // addresses" contract above.
                for (auto *v : {&tag, &query1, &query50}) {
                    std::sort(v->begin(), v->end());
                }
            }

            // [low, high] covering `permille` of the keys at the start or the end.
            std::pair<std::int64_t, std::int64_t> range(int permille, bool at_end) const
            {
                // Traced for permille = 10: count = 1000000 * 10 / 1000 = 10000. With at_end set,
                // first = 990000 and the bounds are sorted_keys[990000] and sorted_keys[999999].
                // permille must be at least 1, since count = 0 would index first - 1.
                const std::size_t count = TOTAL * std::size_t(permille) / 1000;
                const std::size_t first = at_end ? TOTAL - count : 0;
                return {sorted_keys[first], sorted_keys[first + count - 1]};
            }

            const std::vector<std::uint64_t> *query(int percent) const
            {
                // 100 (or any value other than 1 or 50) gives nullptr, which the sort methods read
                // as "the whole index, no query".
                return percent == 1 ? &query1 : percent == 50 ? &query50 : nullptr;
            }
        };

        // The index under test: a RangeTree on the memspace of a file-backed prefix stack, built
        // once through get().
        struct Vorlen
        {
            PrefixStack stack{"range_query", 8ull << 30, 0x5eed};
            Memspace &ms = *stack.memspace;
            std::shared_ptr<Tree> tree = std::make_shared<Tree>(ms);
            IndexHandle handle;

            static Vorlen &get()
            {
                static Vorlen target;
                return target;
            }

            // handle is constructed over a fresh 24-byte allocation from the same memspace that
            // holds the tree.
            Vorlen() : handle(ms, ms.alloc(24))
            {
                const Data &data = Data::get();
                for (std::size_t at = 0; at < TOTAL; at += BATCH) {
                    std::vector<Tree::ItemT> batch;
                    for (std::size_t i = at; i < std::min(TOTAL, at + BATCH); ++i) {
                        batch.emplace_back(data.items[i].first, UniqueAddress::fromValue(data.items[i].second));
                    }
                    // Items go in a batch at a time through bulkInsert. Each batch is committed
                    // and then the tree is detached before the next batch, so the build is 100
                    // insert/commit rounds and not a single transaction.
                    Tree::RangeIterator::bulkInsert(*tree, batch.begin(), batch.end(), nullptr);
                    ms.commit();
                    tree->detach();
                }
            }

            std::uint64_t walk(int permille, bool at_end, const std::vector<std::uint64_t> *tag)
            {
                // The bounds come from Data::range, so this walk covers the same key interval as
                // the SQLite and multimap walks.
                const auto [low, high] = Data::get().range(permille, at_end);
                std::unique_ptr<FT_Iterator> it =
                    std::make_unique<RT_FTIterator<std::int64_t>>(handle, tree, Range(low, true, high, true), false);
                // With a tag, the range iterator and a fixed-key iterator over the sorted tag
                // addresses become the inputs of an AND factory, so only addresses present in both
                // are yielded.
                if (tag) {
                    FT_ANDIteratorFactory<true> factory;
                    factory.add(std::move(it));
                    factory.add(std::make_unique<FT_FixedKeyIterator>(*tag, -1));
                    it = factory.release(-1);
                }
                std::uint64_t n = 0;
                // The `it &&` test covers a null iterator from release(): such a walk counts zero
                // results instead of dereferencing null.
                for (; it && !it->isEnd(); ++n) {
                    UniqueAddress k;
                    it->next(&k);
                    benchmark::DoNotOptimize(k);
                }
                return n;
            }

            std::uint64_t sort(int percent, bool asc)
            {
                const auto *query = Data::get().query(percent);
                // With a query, the sort iterator is restricted to the query's addresses. Without
                // one, it orders the whole index. asc picks the direction.
                std::unique_ptr<RT_SortIterator<std::int64_t>> it =
                    query ? std::make_unique<RT_SortIterator<std::int64_t>>(
                                handle, tree, std::make_unique<FT_FixedKeyIterator>(*query, -1), asc, false)
                          : std::make_unique<RT_SortIterator<std::int64_t>>(handle, tree, asc, false);
                std::uint64_t n = 0;
                for (; !it->isEnd(); ++n) {
                    UniqueAddress k;
                    it->next(&k);
                    benchmark::DoNotOptimize(k);
                }
                return n;
            }
        };

        // The SQLite peer: a file database under the bench directory, filled once with the same
        // items and sets.
        struct SQLite
        {
            sqlite3 *db = nullptr;

            static SQLite &get()
            {
                static SQLite target;
                return target;
            }

            SQLite()
            {
                const std::string dir = benchDir("range_query_sqlite");
                if (sqlite3_open((dir + "/idx.sqlite").c_str(), &db) != SQLITE_OK) {
                    throw std::runtime_error("sqlite: cannot open");
                }
                // WAL journaling. The negative cache_size sets the page cache in KiB (about
                // 1000000 KiB), so the index can stay in memory during the timed queries.
                exec("PRAGMA journal_mode=WAL");
                exec("PRAGMA cache_size=-1000000");
                exec("CREATE TABLE idx(key INTEGER, obj INTEGER)");
                // The composite (key, obj) index lets BETWEEN be answered as an index range scan.
                // It also lets ORDER BY key, obj be read in index order.
                exec("CREATE INDEX idx_key_obj ON idx(key, obj)");
                const Data &data = Data::get();
                fill("INSERT INTO idx(key, obj) VALUES(?, ?)", data.items.size(), [&](sqlite3_stmt *s, std::size_t i) {
                    sqlite3_bind_int64(s, 1, data.items[i].first);
                    sqlite3_bind_int64(s, 2, sqlite3_int64(data.items[i].second));
                });
                // Each set becomes its own table with obj as INTEGER PRIMARY KEY, so the joins
                // look up addresses by rowid.
                const std::pair<const char *, const std::vector<std::uint64_t> *> tables[] = {
                    {"tag", &data.tag}, {"q1", &data.query1}, {"q50", &data.query50}};
                for (const auto &[name, values] : tables) {
                    exec((std::string("CREATE TABLE ") + name + "(obj INTEGER PRIMARY KEY)").c_str());
                    fill((std::string("INSERT INTO ") + name + "(obj) VALUES(?)").c_str(), values->size(),
                         [&](sqlite3_stmt *s, std::size_t i) { sqlite3_bind_int64(s, 1, sqlite3_int64((*values)[i])); });
                }
                // ANALYZE records table and index statistics so the planner can choose join order
                // from the real sizes.
                exec("ANALYZE");
            }
            ~SQLite() { sqlite3_close(db); }

            void exec(const char *sql)
            {
                if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
                }
            }

            // All rows are inserted in one BEGIN/COMMIT transaction. The prepared statement is
            // reset and rebound for each row instead of being prepared again.
            template <typename Bind> void fill(const char *sql, std::size_t count, Bind bind)
            {
                sqlite3_stmt *stmt = nullptr;
                sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
                exec("BEGIN");
                for (std::size_t i = 0; i < count; ++i) {
                    bind(stmt, i);
                    if (sqlite3_step(stmt) != SQLITE_DONE) {
                        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
                    }
                    sqlite3_reset(stmt);
                }
                exec("COMMIT");
                sqlite3_finalize(stmt);
            }

            // Parameters are bound as int64 in order, starting at index 1. The count returned is
            // the number of rows; column 0 of each row is read so the result is consumed.
            std::uint64_t select(const std::string &sql, const std::vector<std::int64_t> &args)
            {
                sqlite3_stmt *stmt = nullptr;
                if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
                }
                for (std::size_t i = 0; i < args.size(); ++i) {
                    sqlite3_bind_int64(stmt, int(i + 1), args[i]);
                }
                std::uint64_t n = 0;
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
                    ++n;
                }
                sqlite3_finalize(stmt);
                return n;
            }

            std::uint64_t walk(int permille, bool at_end, const std::vector<std::uint64_t> *tag)
            {
                const auto [low, high] = Data::get().range(permille, at_end);
                if (tag) {
                    // The join with tag is the SQL counterpart of the AND iterator in
                    // Vorlen::walk.
                    return select("SELECT idx.obj FROM idx JOIN tag ON tag.obj = idx.obj WHERE idx.key BETWEEN ? AND ?",
                                  {low, high});
                }
                return select("SELECT obj FROM idx WHERE key BETWEEN ? AND ?", {low, high});
            }

            std::uint64_t sort(int percent, bool asc)
            {
                const std::string order = asc ? " ORDER BY idx.key, idx.obj" : " ORDER BY idx.key DESC, idx.obj DESC";
                if (percent == 100) {
                    return select("SELECT idx.obj FROM idx" + order, {});
                }
                // Only 1 selects q1; every other value that reaches here (50) selects q50.
                const std::string table = percent == 1 ? "q1" : "q50";
                return select("SELECT idx.obj FROM idx JOIN " + table + " ON " + table + ".obj = idx.obj" + order, {});
            }
        };

        // The in-memory peer: a std::multimap from key to address, filled once from the same
        // items.
        struct StdMultimap
        {
            std::multimap<std::int64_t, std::uint64_t> map;

            static StdMultimap &get()
            {
                static StdMultimap target;
                return target;
            }

            StdMultimap()
            {
                for (const Pair &p : Data::get().items) {
                    map.emplace(p.first, p.second);
                }
            }

            std::uint64_t walk(int permille, bool at_end, const std::vector<std::uint64_t> *tag)
            {
                const auto [low, high] = Data::get().range(permille, at_end);
                std::uint64_t n = 0;
                // The walk starts at the first key not below low and stops after the last key not
                // above high, so both bounds are included, as in BETWEEN.
                for (auto it = map.lower_bound(low); it != map.end() && it->first <= high; ++it) {
                    if (!tag || std::binary_search(tag->begin(), tag->end(), it->second)) {
                        benchmark::DoNotOptimize(it->second);
                        ++n;
                    }
                }
                return n;
            }

            std::uint64_t sort(int percent, bool asc)
            {
                const auto *query = Data::get().query(percent);
                // The query addresses are copied into a hash set for constant-time membership.
                // This is part of the timed work.
                std::unordered_set<std::uint64_t> selected;
                if (query) {
                    selected.insert(query->begin(), query->end());
                }
                std::vector<Pair> pairs;
                // The multimap already yields ascending keys; the following std::sort also orders
                // equal keys by address, matching ORDER BY key, obj. In descending mode
                // std::greater reverses both.
                for (const auto &[k, a] : map) {
                    if (!query || selected.count(a) != 0) {
                        pairs.emplace_back(k, a);
                    }
                }
                if (asc) {
                    std::sort(pairs.begin(), pairs.end());
                } else {
                    std::sort(pairs.begin(), pairs.end(), std::greater<Pair>());
                }
                benchmark::DoNotOptimize(pairs.data());
                return pairs.size();
            }
        };

        // T::get() builds the target before the timed loop on first use, so construction is never
        // timed.
        template <typename T> void BM_RangeWalk(benchmark::State &state)
        {
            T &target = T::get();
            std::uint64_t n = 0;
            for (auto _ : state) {
                n += target.walk(int(state.range(0)), state.range(1) != 0, nullptr);
            }
            // The total rows over all iterations, so the reported rate is results per second.
            state.SetItemsProcessed(std::int64_t(n));
        }

        template <typename T> void BM_RangeTag(benchmark::State &state)
        {
            T &target = T::get();
            std::uint64_t n = 0;
            for (auto _ : state) {
                n += target.walk(int(state.range(0)), false, &Data::get().tag);
            }
            state.SetItemsProcessed(std::int64_t(n));
        }

        template <typename T> void BM_Sort(benchmark::State &state)
        {
            T &target = T::get();
            std::uint64_t n = 0;
            for (auto _ : state) {
                n += target.sort(int(state.range(0)), state.range(1) != 0);
            }
            state.SetItemsProcessed(std::int64_t(n));
        }

// ArgsProduct registers every combination: 3 range sizes × 2 positions for RangeWalk, and 3 sizes
// × 2 directions for Sort. All are timed in wall-clock milliseconds.
#define VLN_RANGE_QUERY_BENCH(T)                                                                                 \
    BENCHMARK_TEMPLATE(BM_RangeWalk, T)                                                                          \
        ->ArgsProduct({{1, 10, 100}, {0, 1}})                                                                    \
        ->UseRealTime()                                                                                          \
        ->Unit(benchmark::kMillisecond);                                                                         \
    BENCHMARK_TEMPLATE(BM_RangeTag, T)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);                   \
    BENCHMARK_TEMPLATE(BM_Sort, T)                                                                               \
        ->ArgsProduct({{1, 50, 100}, {0, 1}})                                                                    \
        ->UseRealTime()                                                                                          \
        ->Unit(benchmark::kMillisecond);

        // The same benchmark set is registered for each of the three targets, so their results
        // line up argument for argument.
        VLN_RANGE_QUERY_BENCH(Vorlen)
        VLN_RANGE_QUERY_BENCH(SQLite)
        VLN_RANGE_QUERY_BENCH(StdMultimap)

    }
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    // The argument 0 skips the interpreter's signal-handler setup.
    Py_InitializeEx(0);
    // The GIL is released for the whole run, so code that needs the interpreter must take it
    // itself.
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The main thread state is reattached before finalization, which needs the GIL held.
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
