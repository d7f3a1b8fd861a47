// Tag queries on stored posting lists: an inverted index on the real allocator
// stack (file-backed prefix, meta allocator) holding 10^5 or 10^6 objects, its
// tags flushed and committed before timing, beside SQLite and Python sets in
// the same run. Tags: three of 50%, one each of 10%, 1% (two) and 0.1%, one on
// every object, one on 10 objects, and 200 small tags of 1 to 60 objects
// (across every form of a posting list).
//   TagAnd2 / TagAnd3   AND of two / three 50% tags
//   TagAndSel           AND of the 10% and a 1% tag
//   TagAndSkewed        AND of the 10-object tag and the every-object tag
//   TagOrx5             ORX of the 10%, 1%, 1%, 0.1% and 10-object tags
//   TagAndNot2          a 50% tag minus the 10% tag
// Each query is built from the index (lookups, iterators, joins) and walked
// whole, descending, collecting the keys; warm. Items per second count the
// objects found.
//   TagFlush            10^5 new (tag, object) pairs over 10 tags flushed and
//                       committed (vorlen) against the same rows inserted by
//                       SQLite in one transaction; both are removed untimed.
//   QueryRoundTrip      a stored query written to bytes and read back against
//                       its fixture's tag index: an OR of ANDs of three tag
//                       leaves each, 3, 30 and 300 leaves (time per round trip,
//                       bytes of the form; no peer).
// Peers: SQLite tags(tag, obj, PRIMARY KEY(tag, obj)) WITHOUT ROWID with the
// same queries in SQL (INTERSECT, UNION, EXCEPT, ORDER BY obj DESC; WAL,
// synchronous=FULL), and Python set operations (sets built before timing).
#include <Python.h>

#include "bench_stack.hpp"
#include "bench_support.hpp"

#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/SlotCache.hpp"
#include "workspace/Snapshot.hpp"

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
#include <vector>

namespace vln::bench
{
    namespace
    {
        using Keys = std::vector<std::uint64_t>;

        // Tag ids, stored unchanged in the vorlen index, in SQLite's tag column and as keys of
        // Data::tags. The small tags take 100 to 299 and the flush tags 1000 to 1009, so neither
        // range overlaps the fixed tags or each other.
        enum Tag : std::uint64_t
        {
            HALF_A = 1,
            HALF_B = 2,
            HALF_C = 3,
            TENTH = 4,
            PERCENT_A = 5,
            PERCENT_B = 6,
            PERMILLE = 7,
            EVERY = 8,
            TEN = 9,
            SMALL_FIRST = 100,
            FLUSH_FIRST = 1000,
        };
        constexpr std::uint64_t SMALL_TAGS = 200;
        constexpr std::uint64_t FLUSH_TAGS = 10;
        constexpr std::uint64_t FLUSH_PAIRS = 100000;

        // The six timed queries; each is run against all three peers.
        enum class Query { AND2, AND3, AND_SEL, AND_SKEWED, ORX5, ANDNOT2 };

        struct QueryShape
        {
            const char *op; // SQL set operator
            std::vector<std::uint64_t> tags;
        };

        // Gives each query its SQL set operator and its tags, in order. The order matters for
        // EXCEPT: the first tag is the set the others are removed from. Vorlen's AND-NOT children
        // and the Python `difference` call follow the same order.
        QueryShape shapeOf(Query q)
        {
            switch (q) {
            case Query::AND2:
                return {"INTERSECT", {HALF_A, HALF_B}};
            case Query::AND3:
                return {"INTERSECT", {HALF_A, HALF_B, HALF_C}};
            case Query::AND_SEL:
                return {"INTERSECT", {TENTH, PERCENT_A}};
            case Query::AND_SKEWED:
                return {"INTERSECT", {TEN, EVERY}};
            case Query::ORX5:
                return {"UNION", {TENTH, PERCENT_A, PERCENT_B, PERMILLE, TEN}};
            case Query::ANDNOT2:
                return {"EXCEPT", {HALF_A, TENTH}};
            }
            return {};
        }

        // The objects and their tags for n objects.
        struct Data
        {
            Keys objects;
            std::map<std::uint64_t, Keys> tags;

            explicit Data(std::uint64_t n)
            {
                // Seeded with n, so a given object count always yields the same objects and tags.
                // Each peer reads the one cached copy from get().
                std::mt19937_64 rng(n);
                // Rejects repeated keys, so `objects` holds n distinct values and no tag lists an
                // object twice.
                std::unordered_set<std::uint64_t> used;
                while (objects.size() < n) {
                    // Object addresses as a slab hands them out: below 2^48, instance ids below 2^14.
                    const std::uint64_t key = (((rng() >> 30) | 1) << 14) | (rng() & 0x3FFF) | 1;
                    if (used.insert(key).second) {
                        objects.push_back(key);
                    }
                }
                // Puts each object in `tag` independently with probability `fraction`, so a 50%
                // tag holds about n/2 objects rather than exactly that many.
                const auto share = [&](std::uint64_t tag, double fraction) {
                    Keys keys;
                    std::bernoulli_distribution in(fraction);
                    for (std::uint64_t o : objects) {
                        if (in(rng)) {
                            keys.push_back(o);
                        }
                    }
                    tags[tag] = std::move(keys);
                };
                share(HALF_A, 0.5);
                share(HALF_B, 0.5);
                share(HALF_C, 0.5);
                share(TENTH, 0.1);
                share(PERCENT_A, 0.01);
                share(PERCENT_B, 0.01);
                share(PERMILLE, 0.001);
                tags[EVERY] = objects;
                // TEN takes the first ten generated objects; the sort below puts them in key
                // order.
                tags[TEN] = Keys(objects.begin(), objects.begin() + 10);
                for (std::uint64_t i = 0; i < SMALL_TAGS; ++i) {
                    // Sizes cycle through 1 to 60. With i = 0, 59 and 60 the sizes are 1, 60 and
                    // 1, so the 200 tags cover every size from 1 to 60 at least three times.
                    const std::uint64_t size = 1 + i % 60;
                    Keys keys;
                    // std::sample draws without replacement, so each small tag holds `size`
                    // distinct objects.
                    std::sample(objects.begin(), objects.end(), std::back_inserter(keys), size, rng);
                    tags[SMALL_FIRST + i] = std::move(keys);
                }
                // Each posting list is sorted ascending. The vorlen and SQLite loaders take them
                // in this order.
                for (auto &[tag, keys] : tags) {
                    std::sort(keys.begin(), keys.end());
                }
            }

            // The pairs the flush benchmark adds: fresh (tag, object) pairs.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> flushPairs() const
            {
                std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
                for (std::uint64_t i = 0; i < FLUSH_PAIRS; ++i) {
                    // Tags cycle 1000 to 1009. The object index steps by 7919, which shares no
                    // factor with 10^5 or 10^6. The 10^5 indices are therefore all distinct, and
                    // every pair is new. Example: i = 13 gives tag 1003 and index 102947 mod
                    // 100000 = 2947.
                    pairs.emplace_back(FLUSH_FIRST + i % FLUSH_TAGS, objects[(i * 7919) % objects.size()]);
                }
                return pairs;
            }

            // Builds the data for n on first use, then returns that same instance for the rest of
            // the process. All three peers therefore query identical tags.
            static const Data &get(std::uint64_t n)
            {
                static std::map<std::uint64_t, std::unique_ptr<Data>> all;
                auto &slot = all[n];
                if (!slot) {
                    slot = std::make_unique<Data>(n);
                }
                return *slot;
            }
        };

        // The vorlen peer's index for one object count. It is loaded and committed once, then
        // shared by every query and flush benchmark with that count.
        struct VorlenStore
        {
            SlotCache slots;
            VObjectCache cache;
            FT_ShortTagIndex index;

            explicit VorlenStore(const Data &data)
                : cache(memspace(), slots), index(memspace(), cache)
            {
                // One batch covers the whole load. Each tag's additions are flushed before the
                // next tag starts.
                auto batch = index.beginBatchUpdate();
                for (const auto &[tag, keys] : data.tags) {
                    for (std::uint64_t o : keys) {
                        batch->add(tag, FT_ShortTagIndex::TagTarget::of(UniqueAddress::fromValue(o)));
                    }
                    // One flush per tag keeps the pending sets small while loading.
                    batch->flush();
                }
                // Committing here keeps the load out of every later measurement.
                commit();
            }

            static Memspace &memspace()
            {
                // A function-local static, so the 10^5 and 10^6 stores live in the same memspace.
                static PrefixStack stack("tag_index", 8ull << 30);
                return *stack.memspace;
            }

            // Run after the load and after each flush change: the memspace commits, then the
            // object cache, then the index detaches.
            void commit()
            {
                memspace().commit();
                cache.commit();
                index.detach();
            }

            // Same per-count caching as Data::get; the store is built on the first benchmark that
            // needs it.
            static VorlenStore &get(std::uint64_t n)
            {
                static std::map<std::uint64_t, std::unique_ptr<VorlenStore>> all;
                auto &slot = all[n];
                if (!slot) {
                    slot = std::make_unique<VorlenStore>(Data::get(n));
                }
                return *slot;
            }
        };

        struct Vorlen
        {
            VorlenStore &store;
            Query query;
            Keys out;

            Vorlen(std::uint64_t n, Query q) : store(VorlenStore::get(n)), query(q) {}

            // The iterator is built fresh on each run, so index lookups and joins are part of the
            // timed cost.
            std::unique_ptr<FT_Iterator> build()
            {
                FT_ShortTagIndex &index = store.index;
                const QueryShape shape = shapeOf(query);
                switch (query) {
                case Query::ORX5: {
                    FT_ORXIteratorFactory factory;
                    for (std::uint64_t tag : shape.tags) {
                        index.addIterator(factory, tag);
                    }
                    // ORX5: one iterator per tag is added to an ORX factory, which releases the
                    // combined iterator.
                    return factory.release(-1);
                }
                case Query::ANDNOT2: {
                    // AND-NOT children are pushed in shapeOf order: HALF_A first, then TENTH.
                    std::vector<std::unique_ptr<FT_Iterator>> children;
                    for (std::uint64_t tag : shape.tags) {
                        children.push_back(index.makeIterator(tag, -1));
                    }
                    return std::make_unique<FT_ANDNOTIterator>(std::move(children), -1);
                }
                default: {
                    // All four AND queries share this path; only the tag list changes.
                    FT_ANDIteratorFactory<true> factory;
                    for (std::uint64_t tag : shape.tags) {
                        index.addIterator(factory, tag);
                    }
                    return factory.release(-1);
                }
                }
            }

            // Walks the iterator to its end and collects every key into `out`. The returned count
            // is what items per second is based on.
            std::size_t run()
            {
                out.clear();
                std::unique_ptr<FT_Iterator> walk = build();
                UniqueAddress key;
                while (!walk->isEnd()) {
                    walk->next(&key);
                    out.push_back(key.getValue());
                }
                return out.size();
            }
        };

        struct SQLiteStore
        {
            sqlite3 *db = nullptr;

            explicit SQLiteStore(std::uint64_t n)
            {
                // benchDir empties the directory first, so the CREATE TABLE below always meets a
                // fresh file.
                const std::string dir = benchDir("tag_index_sqlite_" + std::to_string(n));
                if (sqlite3_open((dir + "/tags.sqlite").c_str(), &db) != SQLITE_OK) {
                    throw std::runtime_error("sqlite: cannot open");
                }
                exec("PRAGMA journal_mode=WAL");
                exec("PRAGMA synchronous=FULL");
                // A negative cache_size is a size in KiB, so this allows about 2 GB of page cache.
                exec("PRAGMA cache_size=-2000000");
                exec("CREATE TABLE tags(tag INTEGER, obj INTEGER, PRIMARY KEY(tag, obj)) WITHOUT ROWID");
                const Data &data = Data::get(n);
                // The whole load runs in one transaction.
                exec("BEGIN");
                sqlite3_stmt *put = prepare("INSERT INTO tags(tag, obj) VALUES(?, ?)");
                for (const auto &[tag, keys] : data.tags) {
                    for (std::uint64_t o : keys) {
                        // No (tag, obj) pair repeats, because each tag list holds distinct
                        // objects. The primary key therefore never rejects an insert here.
                        step(put, tag, o);
                    }
                }
                sqlite3_finalize(put);
                exec("COMMIT");
            }
            ~SQLiteStore() { sqlite3_close(db); }

            void exec(const char *sql)
            {
                if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
                }
            }
            sqlite3_stmt *prepare(const std::string &sql)
            {
                sqlite3_stmt *stmt = nullptr;
                if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
                }
                return stmt;
            }
            // Binds both values, runs the statement to completion and resets it for the next call.
            // Any result other than SQLITE_DONE throws with SQLite's message.
            void step(sqlite3_stmt *stmt, std::uint64_t tag, std::uint64_t obj)
            {
                // Keys stay below 2^48, so the signed 64-bit cast keeps their value.
                sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(tag));
                sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(obj));
                if (sqlite3_step(stmt) != SQLITE_DONE) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
                }
                sqlite3_reset(stmt);
            }

            static SQLiteStore &get(std::uint64_t n)
            {
                static std::map<std::uint64_t, std::unique_ptr<SQLiteStore>> all;
                auto &slot = all[n];
                if (!slot) {
                    slot = std::make_unique<SQLiteStore>(n);
                }
                return *slot;
            }
        };

        struct SQLite
        {
            SQLiteStore &store;
            sqlite3_stmt *stmt = nullptr;
            Keys out;

            // The statement is prepared here, untimed. For AND2 the text is "SELECT obj FROM tags
            // WHERE tag = 1 INTERSECT SELECT obj FROM tags WHERE tag = 2 ORDER BY obj DESC". The
            // final ORDER BY sorts the compound result.
            SQLite(std::uint64_t n, Query q) : store(SQLiteStore::get(n))
            {
                const QueryShape shape = shapeOf(q);
                std::string sql;
                for (std::uint64_t tag : shape.tags) {
                    if (!sql.empty()) {
                        sql += std::string(" ") + shape.op + " ";
                    }
                    sql += "SELECT obj FROM tags WHERE tag = " + std::to_string(tag);
                }
                sql += " ORDER BY obj DESC";
                stmt = store.prepare(sql);
            }
            ~SQLite() { sqlite3_finalize(stmt); }

            // Steps through every row into `out`, then resets the statement so the next run starts
            // from the first row.
            std::size_t run()
            {
                out.clear();
                while (sqlite3_step(stmt) == SQLITE_ROW) {
                    out.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0)));
                }
                sqlite3_reset(stmt);
                return out.size();
            }
        };

        struct PythonSet
        {
            PyObject *sets = nullptr;
            PyObject *function = nullptr;

            PythonSet(std::uint64_t n, Query q)
            {
                // Maps each SQL operator to the Python set method with the same meaning.
                static const std::map<std::string, const char *> names = {
                    {"INTERSECT", "intersection"}, {"UNION", "union"}, {"EXCEPT", "difference"}};
                const QueryShape shape = shapeOf(q);
                const Data &data = Data::get(n);
                PyGILState_STATE gil = PyGILState_Ensure();
                PyObject *globals = PyDict_New();
                // Code run by PyRun_String finds builtins only through `__builtins__` in its
                // globals.
                PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
                const std::string source =
                    std::string("def run(sets):\n    return sets[0].") + names.at(shape.op) + "(*sets[1:])\n";
                PyObject *done = PyRun_String(source.c_str(), Py_file_input, globals, globals);
                if (!done) {
                    PyErr_Print();
                    throw std::runtime_error("the Python peer did not compile");
                }
                Py_DECREF(done);
                // PyDict_GetItemString returns a borrowed reference. The extra reference keeps
                // `run` alive after `globals` is released.
                function = PyDict_GetItemString(globals, "run");
                Py_INCREF(function);
                Py_DECREF(globals);
                sets = PyTuple_New(static_cast<Py_ssize_t>(shape.tags.size()));
                for (std::size_t i = 0; i < shape.tags.size(); ++i) {
                    PyObject *set = PySet_New(nullptr);
                    for (std::uint64_t key : data.tags.at(shape.tags[i])) {
                        PyObject *number = PyLong_FromUnsignedLongLong(key);
                        PySet_Add(set, number);
                        Py_DECREF(number);
                    }
                    // PyTuple_SET_ITEM takes over the reference to `set`, so no DECREF follows.
                    PyTuple_SET_ITEM(sets, static_cast<Py_ssize_t>(i), set);
                }
                PyGILState_Release(gil);
            }
            ~PythonSet()
            {
                PyGILState_STATE gil = PyGILState_Ensure();
                Py_XDECREF(sets);
                Py_XDECREF(function);
                PyGILState_Release(gil);
            }

            // Only the set operation is timed. The result's size is read and the set freed; its
            // keys are neither sorted nor collected.
            std::size_t run()
            {
                PyGILState_STATE gil = PyGILState_Ensure();
                PyObject *result = PyObject_CallOneArg(function, sets);
                if (!result) {
                    PyErr_Print();
                    throw std::runtime_error("the Python peer failed");
                }
                const auto size = static_cast<std::size_t>(PySet_Size(result));
                Py_DECREF(result);
                PyGILState_Release(gil);
                return size;
            }
        };

        // The run before the loop warms caches and sets `found`, so the counters hold a value even
        // when the loop runs no iterations.
        template <typename Target> void runQuery(benchmark::State &state, Query q)
        {
            const auto n = static_cast<std::uint64_t>(state.range(0));
            Target target(n, q);
            std::size_t found = target.run();
            for (auto _ : state) {
                found = target.run();
                benchmark::DoNotOptimize(found);
            }
            state.counters["result"] = static_cast<double>(found);
            // Throughput counts objects found per pass. For example, 200 iterations finding 2500
            // objects each report 500000 items.
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * found));
        }

        template <typename Target> void BM_TagAnd2(benchmark::State &state) { runQuery<Target>(state, Query::AND2); }
        template <typename Target> void BM_TagAnd3(benchmark::State &state) { runQuery<Target>(state, Query::AND3); }
        template <typename Target> void BM_TagAndSel(benchmark::State &state)
        {
            runQuery<Target>(state, Query::AND_SEL);
        }
        template <typename Target> void BM_TagAndSkewed(benchmark::State &state)
        {
            runQuery<Target>(state, Query::AND_SKEWED);
        }
        template <typename Target> void BM_TagOrx5(benchmark::State &state) { runQuery<Target>(state, Query::ORX5); }
        template <typename Target> void BM_TagAndNot2(benchmark::State &state)
        {
            runQuery<Target>(state, Query::ANDNOT2);
        }

        // Flushes: 10^5 new pairs added and committed; removed again untimed.
        struct VorlenFlush
        {
            VorlenStore &store;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;

            // Both flush peers use the same 10^5 pairs from Data::flushPairs.
            explicit VorlenFlush(std::uint64_t n) : store(VorlenStore::get(n)), pairs(Data::get(n).flushPairs()) {}

            // One batch, one flush and one commit per call. Removing the same pairs restores the
            // index, so each timed addition starts from the loaded state.
            void change(bool add)
            {
                auto batch = store.index.beginBatchUpdate();
                for (const auto &[tag, object] : pairs) {
                    const auto target = FT_ShortTagIndex::TagTarget::of(UniqueAddress::fromValue(object));
                    if (add) {
                        batch->add(tag, target);
                    } else {
                        batch->remove(tag, target);
                    }
                }
                batch->flush();
                store.commit();
            }
        };

        struct SQLiteFlush
        {
            SQLiteStore &store;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;

            explicit SQLiteFlush(std::uint64_t n) : store(SQLiteStore::get(n)), pairs(Data::get(n).flushPairs()) {}

            void change(bool add)
            {
                // The statement is prepared inside change, so its preparation is part of the timed
                // insert.
                sqlite3_stmt *stmt =
                    store.prepare(add ? "INSERT INTO tags(tag, obj) VALUES(?, ?)" : "DELETE FROM tags WHERE tag = ? AND obj = ?");
                // The rows are written in a single transaction, committed once.
                store.exec("BEGIN");
                for (const auto &[tag, object] : pairs) {
                    store.step(stmt, tag, object);
                }
                store.exec("COMMIT");
                sqlite3_finalize(stmt);
            }
        };

        template <typename Target> void BM_TagFlush(benchmark::State &state)
        {
            Target target(static_cast<std::uint64_t>(state.range(0)));
            // Only the addition is timed; the removal runs with timing paused.
            for (auto _ : state) {
                target.change(true);
                state.PauseTiming();
                target.change(false);
                state.ResumeTiming();
            }
            // Each iteration counts the full 10^5 pairs.
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FLUSH_PAIRS));
        }

        // --- stored queries: a fixture with a tag index, as the readers need it ---

        // An object of the store: a fixed address, always held.
        struct Tagged : object_model::TagSubject
        {
            UniqueAddress address;
            // The addresses used below are (n + 1) << 14, for example 16384 for n = 0, so their
            // low 14 bits are zero.
            explicit Tagged(std::uint64_t at) : address(UniqueAddress::fromValue(at)) {}
            std::optional<UniqueAddress> tryGetUniqueAddress() const override { return address; }
            const void *identity() const override { return this; }
            bool isDropped() const override { return false; }
            bool isDefunct() const override { return false; }
            // Reference counting does nothing, and hasRefs and isHeldElsewhere always return true.
            void incTagRef() override {}
            bool decTagRef() override { return false; }
            bool hasRefs() const override { return true; }
            bool isHeldElsewhere() const override { return true; }
            std::vector<std::uint64_t> getTypeTags() const override { return {}; }
        };

        // The view the readers look prefixes up in: the one fixture, by UUID.
        struct OneFixture : Snapshot
        {
            std::shared_ptr<LangCache> cache = std::make_shared<LangCache>();
            swine_ptr<Fixture> fixture;
            std::uint64_t uuid = 0;
            bool exists(const PrefixName &) const override { return false; }
            // Resolves only the UUID stored in `uuid`. deserializeFT_Iterator receives this view
            // to find the fixture by that id.
            swine_ptr<Fixture> tryGetFixture(std::uint64_t id, std::optional<AccessType>) override
            {
                return id == uuid ? fixture : swine_ptr<Fixture>();
            }
            swine_ptr<Fixture> tryGetFixture(const PrefixName &, std::optional<AccessType>) override { return {}; }
            swine_ptr<Fixture> getCurrentFixture() override { return fixture; }
            swine_ptr<Fixture> tryFindFixture(const PrefixName &) const override { return {}; }
            void close(bool, ProcessTimer *) override {}
            bool close(const PrefixName &) override { return false; }
            std::shared_ptr<LangCache> getLangCache() const override { return cache; }
            bool isMutable() const override { return true; }
            std::shared_ptr<Snapshot> getHeadWorkspace() override { return shared_from_this(); }
            std::optional<AccessType> getAccessType() const override { return std::nullopt; }
            std::uint64_t getPrefixCount() const override { return 1; }
        };

        constexpr std::uint64_t ROUND_TRIP_TAGS = 300;
        constexpr std::uint64_t ROUND_TRIP_OBJECTS = 3000;

        // 3000 objects, each carrying 10 of 300 tags, flushed and committed.
        struct SerialStore
        {
            // Declared before `recycler`, which receives its address; members are built in
            // declaration order.
            std::atomic<std::int64_t> meter{0};
            std::unique_ptr<CacheRecycler> recycler = std::make_unique<CacheRecycler>(1ull << 30, &meter);
            SlabRecycler slabs{64};
            std::shared_ptr<OneFixture> view = std::make_shared<OneFixture>();
            SlotCache slot_cache{1024};
            swine_ptr<Fixture> fixture;
            object_model::TagIndex *tags = nullptr;
            std::vector<std::shared_ptr<Tagged>> objects;

            SerialStore()
            {
                const std::string path = benchDir("query-round-trip") + "/data.vln";
                // The first scope formats the file: prefix, meta allocator, then fixture. It
                // commits and closes before the store reopens the file for use.
                BDevStorage::create(path, PAGE_SIZE, 16128);
                auto open = [&] {
                    return std::make_shared<PrefixImpl>("bench", &meter, recycler.get(),
                                                        std::make_shared<BDevStorage>(path, AccessType::read_write));
                };
                {
                    auto prefix = open();
                    MetaAllocator::formatPrefix(prefix, PAGE_SIZE, 16 * 1024 * 1024);
                    prefix->commit();
                    auto meta = std::make_shared<MetaAllocator>(prefix, &slabs, true);
                    Memspace memspace(prefix, meta);
                    Fixture::formatFixture(memspace, *meta);
                    memspace.commit();
                    memspace.close();
                }
                auto prefix = open();
                // A fresh PrefixImpl and MetaAllocator are opened over the formatted file; the
                // fixture is built on them.
                auto meta = std::make_shared<MetaAllocator>(prefix, &slabs, true);
                fixture = make_swine<Fixture>(*view, slot_cache, prefix, meta, 0);
                {
                    // The fixture lock is held while the factories and the tag index are created
                    // and filled.
                    FixtureLock lock(fixture);
                    auto *classes = fixture->makeDependency<object_model::ClassFactory>(fixture);
                    auto *enums = fixture->makeDependency<object_model::EnumFactory>(fixture);
                    tags = fixture->makeDependency<object_model::TagIndex>(
                        *fixture, *classes, *enums, fixture->getLimitedStringPool(), fixture->getVObjectCache(),
                        fixture->createMutationLog());
                    // A fixed seed, so every run builds the same tags.
                    std::mt19937_64 rng(46);
                    for (std::uint64_t n = 0; n < ROUND_TRIP_OBJECTS; ++n) {
                        objects.push_back(std::make_shared<Tagged>((n + 1) << 14));
                        std::vector<std::uint64_t> keys;
                        for (int k = 0; k < 10; ++k) {
                            // Ten draws from 1 to 300. After sorting and dedup, an object whose
                            // draws repeat carries fewer than ten tags.
                            keys.push_back(1 + rng() % ROUND_TRIP_TAGS);
                        }
                        std::sort(keys.begin(), keys.end());
                        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
                        tags->addTags(objects.back(), keys);
                    }
                    // Flushed while the lock is held; the fixture commit follows the closed scope.
                    tags->flush();
                }
                fixture->commit();
                view->fixture = fixture;
                // The UUID is set only after the commit; from then on tryGetFixture resolves to
                // this fixture.
                view->uuid = static_cast<Memspace &>(*fixture).getUUID();
            }
            ~SerialStore()
            {
                // The view's copy of the fixture is dropped, and `tags` cleared, before the
                // fixture closes and the store's own pointer is released.
                view->fixture.reset();
                tags = nullptr;
                fixture->close(false);
                fixture.reset();
            }

            // An OR of leaves / 3 ANDs of three tag leaves (tags 1, 2, 3, 4, ...).
            std::unique_ptr<FT_Iterator> query(std::uint64_t leaves)
            {
                // Groups leaves by three and takes tag ids 1 + k mod 300. With 3 leaves this is
                // one AND of tags 1, 2 and 3. With 300 leaves it is 100 ANDs over tags 1 to 300. A
                // count of 4 rounds up to two ANDs, over tags 1–3 and 4–6.
                std::vector<std::unique_ptr<FT_Iterator>> ands;
                for (std::uint64_t first = 0; first < leaves; first += 3) {
                    std::vector<std::unique_ptr<FT_Iterator>> children;
                    for (std::uint64_t k = first; k < first + 3; ++k) {
                        children.push_back(tags->getShortIndex().makeIterator(1 + k % ROUND_TRIP_TAGS, -1));
                    }
                    ands.push_back(std::make_unique<FT_JoinANDIterator<true>>(std::move(children), -1));
                }
                return std::make_unique<FT_JoinORXIterator>(ands, -1, false);
            }
        };

        // The template argument that names the round-trip benchmark in its output.
        struct VorlenRoundTrip
        {
        };

        template <typename Target> void BM_QueryRoundTrip(benchmark::State &state)
        {
            // Building the store happens before the loop, so the untimed setup includes formatting
            // and tagging a fresh file.
            SerialStore store;
            FixtureLock lock(store.fixture);
            const auto leaves = static_cast<std::uint64_t>(state.range(0));
            std::unique_ptr<FT_Iterator> original = store.query(leaves);
            std::vector<std::byte> bytes;
            for (auto _ : state) {
                bytes.clear();
                // Each pass serializes into a cleared buffer. The reader then advances `at`, and a
                // complete read must end exactly at the buffer's end.
                original->serialize(bytes);
                const std::byte *at = bytes.data();
                std::unique_ptr<FT_Iterator> again = deserializeFT_Iterator(*store.view, at, bytes.data() + bytes.size());
                if (!again || at != bytes.data() + bytes.size()) {
                    state.SkipWithError("the query did not read back whole");
                    break;
                }
                benchmark::DoNotOptimize(again.get());
            }
            // The byte count is the size of the last serialized form.
            state.counters["bytes"] = static_cast<double>(bytes.size());
            state.counters["leaves"] = static_cast<double>(leaves);
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
        }

// Registers a query for all three peers, each at 10^5 and 10^6 objects, reported in microseconds.
#define VLN_TAG_QUERY(name)                                                                                            \
    BENCHMARK_TEMPLATE(name, Vorlen)->ArgName("objects")->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);   \
    BENCHMARK_TEMPLATE(name, SQLite)->ArgName("objects")->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);   \
    BENCHMARK_TEMPLATE(name, PythonSet)->ArgName("objects")->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)

        VLN_TAG_QUERY(BM_TagAnd2);
        VLN_TAG_QUERY(BM_TagAnd3);
        VLN_TAG_QUERY(BM_TagAndSel);
        VLN_TAG_QUERY(BM_TagAndSkewed);
        VLN_TAG_QUERY(BM_TagOrx5);
        VLN_TAG_QUERY(BM_TagAndNot2);
        // Flushes report wall-clock time, so disk waits outside the CPU are counted.
        BENCHMARK_TEMPLATE(BM_TagFlush, VorlenFlush)
            ->ArgName("objects")->Arg(100000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
        BENCHMARK_TEMPLATE(BM_TagFlush, SQLiteFlush)
            ->ArgName("objects")->Arg(100000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond);
        // Three, thirty and three hundred leaves, that is 1, 10 and 100 ANDs under the OR.
        BENCHMARK_TEMPLATE(BM_QueryRoundTrip, VorlenRoundTrip)
            ->ArgName("leaves")->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond);

    }
}

// The writer's file lock lives in the host interpreter, as in the module; the
// Python peer takes the interpreter lock for its calls.
int main(int argc, char **argv)
{
    // The argument 0 skips installing Python's signal handlers.
    Py_InitializeEx(0);
    // Releases the interpreter lock so each peer's PyGILState_Ensure can take it. It is restored
    // before Py_FinalizeEx, which needs the lock held.
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
