// Memo objects against SQLite rows: 10^5 objects of four members (int, float,
// 16-character str, bool) created, read, and updated (the int) with a commit
// every 10^4, and the latency of one commit after changing 1, 10 and 1000
// objects. SQLite keeps the same rows under an integer key (WAL,
// synchronous=FULL, prepared statements, one transaction per 10^4, access by
// key). Vorlen's figures include making and reading the Python values that the
// binding hands over; SQLite binds C values.
#include <Python.h>

#include "bench_support.hpp"

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/python/TypeId.hpp"
#include "core/storage/BDevStorage.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/SlotCache.hpp"
#include "workspace/Snapshot.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vln::bench
{
    namespace
    {
        // Objects or rows per target. BATCH is the number of creates or updates between commits,
        // so creating all rows gives 10 commits.
        constexpr std::int64_t ROWS = 100000;
        constexpr std::int64_t BATCH = 10000;
        // Slab size passed to formatPrefix: 16 MiB.
        constexpr std::uint64_t SLAB_SIZE = 16 * 1024 * 1024;

        // "row-" followed by i padded to 12 digits, which makes 16 characters; i = 42 gives
        // "row-000000000042". The 32-byte buffer holds it with room to spare.
        std::string textOf(std::int64_t i)
        {
            char buffer[32];
            std::snprintf(buffer, sizeof(buffer), "row-%012lld", static_cast<long long>(i));
            return buffer;
        }

        // A snapshot with no other prefixes. Every fixture lookup comes back empty, it reports
        // itself mutable, and it hands out one shared LangCache. shared_from_this needs it to be
        // held by a shared_ptr, which m_owner does.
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

        // Objects of one class in a fixture on a data file; the objects stay
        // loaded, as the language cache keeps live instances.
        class Vorlen
        {
        public:
            // The order matters. First the file is created and formatted in a session of its own
            // (prefix, meta allocator, fixture), committed and closed. Then it is reopened to
            // build the Fixture and its GC0. Last, the class "Row" is made under the lock, and
            // everything is committed.
            Vorlen()
            {
                const std::string path = benchDir("objects") + "/data.vln";
                BDevStorage::create(path, PAGE_SIZE, 16128);
                // Each call opens a new prefix over a new storage handle on the same file, sharing
                // the meter and the recycler.
                auto open = [&] {
                    return std::make_shared<PrefixImpl>("bench", &m_meter, m_recycler.get(),
                                                        std::make_shared<BDevStorage>(path, AccessType::read_write));
                };
                {
                    // The formatting session ends with close, before the second open.
                    auto prefix = open();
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
                // Built over the owner and slot cache members, which are declared before
                // m_fixture.
                m_fixture = make_swine<Fixture>(*m_owner, m_slot_cache, prefix, meta, 0);
                m_fixture->createGC0();
                {
                    FixtureLock lock(m_fixture);
                    m_class = std::make_shared<object_model::Class>(m_fixture, "Row", std::string("bench"), nullptr,
                                                                    nullptr, std::vector<std::string>{}, 0, nullptr);
                }
                m_fixture->commit();
            }

            // Teardown runs in dependency order: the objects first, then the class they were built
            // from, then the fixture is closed and released.
            ~Vorlen()
            {
                m_objects.clear();
                m_class.reset();
                m_fixture->close(false);
                m_fixture.reset();
            }

            // Does nothing: only SQLite needs a transaction opened, and the benchmarks never call
            // begin.
            void begin() {}
            // All four members are staged before postInit. Each stage drops the reference it is
            // given, so Py_NewRef adds one to the shared boolean before it is handed over.
            void create(std::int64_t i)
            {
                FixtureLock lock(m_fixture);
                auto object = std::make_unique<object_model::Object>(m_class);
                stage(*object, "i", PyLong_FromLongLong(i));
                stage(*object, "f", PyFloat_FromDouble(double(i) * 0.5));
                const std::string text = textOf(i);
                stage(*object, "s", PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
                stage(*object, "b", Py_NewRef((i & 1) ? Py_True : Py_False));
                object->postInit(m_fixture);
                m_objects.push_back(std::move(object));
            }
            void commit() { m_fixture->commit(); }

            // Counts the members that get returns as non-null, which is 4 for a full object. The
            // reference each get hands back is dropped; Py_XDECREF also accepts null.
            std::int64_t read(std::int64_t i)
            {
                const object_model::Object &object = *m_objects[std::size_t(i)];
                std::int64_t sum = 0;
                for (const char *name : {"i", "f", "s", "b"}) {
                    PyObject *value = object.get(name);
                    sum += value != nullptr;
                    Py_XDECREF(value);
                }
                return sum;
            }

            // Sets only the int member. The number's creation reference is dropped after set.
            void update(std::int64_t i, std::int64_t value)
            {
                FixtureLock lock(m_fixture);
                PyObject *number = PyLong_FromLongLong(value);
                m_objects[std::size_t(i)]->set(m_fixture, "i", TypeId::INTEGER, number);
                Py_DECREF(number);
            }

        private:
            // Declared before m_recycler, which takes its address at construction.
            std::atomic<std::int64_t> m_meter{0};
            // The recycler is given a capacity of 1 GiB (1 << 30).
            std::unique_ptr<CacheRecycler> m_recycler = std::make_unique<CacheRecycler>(1ull << 30, &m_meter);
            SlabRecycler m_slabs{64};
            std::shared_ptr<Owner> m_owner = std::make_shared<Owner>();
            SlotCache m_slot_cache{1024};
            swine_ptr<Fixture> m_fixture;
            std::shared_ptr<object_model::Class> m_class;
            std::vector<std::unique_ptr<object_model::Object>> m_objects;

            // The type id comes from the value itself. The caller's new reference is dropped after
            // setPreInit.
            static void stage(object_model::Object &object, const char *name, PyObject *value)
            {
                object.setPreInit(name, python::getTypeId(value), value);
                Py_DECREF(value);
            }
        };

        // One table with the same five columns, and three statements prepared once in the
        // constructor. m_open records whether a transaction is open.
        class SQLite
        {
        public:
            SQLite()
            {
                const std::string path = benchDir("objects-sqlite") + "/rows.sqlite";
                if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
                    throw std::runtime_error("sqlite open");
                }
                // WAL journaling with synchronous=FULL: the setting the row comparison is made
                // under.
                exec("PRAGMA journal_mode=WAL");
                exec("PRAGMA synchronous=FULL");
                exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, i INTEGER, f REAL, s TEXT, b INTEGER)");
                prepare("INSERT INTO rows(id, i, f, s, b) VALUES(?, ?, ?, ?, ?)", &m_insert);
                prepare("SELECT i, f, s, b FROM rows WHERE id = ?", &m_select);
                prepare("UPDATE rows SET i = ? WHERE id = ?", &m_update);
            }
            // Commits any open transaction before the statements are finalized and the database
            // closed.
            ~SQLite()
            {
                if (m_open) {
                    exec("COMMIT");
                }
                sqlite3_finalize(m_insert);
                sqlite3_finalize(m_select);
                sqlite3_finalize(m_update);
                sqlite3_close(m_db);
            }

            void begin()
            {
                exec("BEGIN");
                m_open = true;
            }
            // The transaction is opened lazily, so all writes between two commits share one.
            // Parameters are bound 1-based, with id and i both set to i. SQLITE_TRANSIENT makes
            // SQLite copy the text, which dies when create returns.
            void create(std::int64_t i)
            {
                openIfNeeded();
                const std::string text = textOf(i);
                sqlite3_bind_int64(m_insert, 1, i);
                sqlite3_bind_int64(m_insert, 2, i);
                sqlite3_bind_double(m_insert, 3, double(i) * 0.5);
                sqlite3_bind_text(m_insert, 4, text.data(), int(text.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int(m_insert, 5, int(i & 1));
                step(m_insert);
            }
            // Does nothing when no transaction is open. For example, createAll's last commit
            // follows one made at i = 99999, since 100000 is a multiple of 10000.
            void commit()
            {
                if (m_open) {
                    exec("COMMIT");
                    m_open = false;
                }
            }
            // Runs outside any transaction. Each column adds one when present, so a found row
            // gives 4 and a missing one 0. The reset lets the statement run again.
            std::int64_t read(std::int64_t i)
            {
                sqlite3_bind_int64(m_select, 1, i);
                std::int64_t sum = 0;
                if (sqlite3_step(m_select) == SQLITE_ROW) {
                    sum += sqlite3_column_int64(m_select, 0) != -1;
                    sum += sqlite3_column_double(m_select, 1) >= 0;
                    sum += sqlite3_column_text(m_select, 2) != nullptr;
                    sum += sqlite3_column_int(m_select, 3) >= 0;
                }
                sqlite3_reset(m_select);
                return sum;
            }
            // Like create, it opens a transaction if none is open, so a batch of updates shares
            // one commit.
            void update(std::int64_t i, std::int64_t value)
            {
                openIfNeeded();
                sqlite3_bind_int64(m_update, 1, value);
                sqlite3_bind_int64(m_update, 2, i);
                step(m_update);
            }

        private:
            sqlite3 *m_db = nullptr;
            sqlite3_stmt *m_insert = nullptr;
            sqlite3_stmt *m_select = nullptr;
            sqlite3_stmt *m_update = nullptr;
            bool m_open = false;

            void openIfNeeded()
            {
                if (!m_open) {
                    begin();
                }
            }
            // Any failing statement throws, with SQLite's message for the connection.
            void exec(const char *sql)
            {
                if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
                }
            }
            void prepare(const char *sql, sqlite3_stmt **stmt)
            {
                if (sqlite3_prepare_v2(m_db, sql, -1, stmt, nullptr) != SQLITE_OK) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
                }
            }
            // Insert and update must finish with SQLITE_DONE. The reset readies the statement for
            // its next bind.
            void step(sqlite3_stmt *stmt)
            {
                if (sqlite3_step(stmt) != SQLITE_DONE) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
                }
                sqlite3_reset(stmt);
            }
        };

        // Commits after every BATCH creates, the first after i = 9999. The final commit covers any
        // remainder.
        template <typename T> void createAll(T &target)
        {
            for (std::int64_t i = 0; i < ROWS; ++i) {
                target.create(i);
                if ((i + 1) % BATCH == 0) {
                    target.commit();
                }
            }
            target.commit();
        }

        // Building and dropping the target, including file creation and teardown, are paused. Only
        // the 10^5 creates and their commits are timed.
        template <typename T> void BM_ObjectCreate(benchmark::State &state)
        {
            for (auto _ : state) {
                state.PauseTiming();
                auto target = std::make_unique<T>();
                state.ResumeTiming();
                createAll(*target);
                state.PauseTiming();
                target.reset();
                state.ResumeTiming();
            }
            state.SetItemsProcessed(state.iterations() * ROWS);
        }

        // The rows are created before the state loop, so only the reads are timed.
        template <typename T> void BM_ObjectRead(benchmark::State &state)
        {
            T target;
            createAll(target);
            std::int64_t sum = 0;
            for (auto _ : state) {
                for (std::int64_t i = 0; i < ROWS; ++i) {
                    sum += target.read(i);
                }
            }
            benchmark::DoNotOptimize(sum);
            state.SetItemsProcessed(state.iterations() * ROWS);
        }

        // round makes each pass write new values: i + 1 on the first iteration, i + 2 on the
        // second.
        template <typename T> void BM_ObjectUpdate(benchmark::State &state)
        {
            T target;
            createAll(target);
            std::int64_t round = 0;
            for (auto _ : state) {
                ++round;
                for (std::int64_t i = 0; i < ROWS; ++i) {
                    target.update(i, i + round);
                    if ((i + 1) % BATCH == 0) {
                        target.commit();
                    }
                }
                target.commit();
            }
            state.SetItemsProcessed(state.iterations() * ROWS);
        }

        // One commit after changing range(0) objects spread over the rows.
        template <typename T> void BM_ObjectCommit(benchmark::State &state)
        {
            // Each iteration times only the commit. Picking the rows and making the changes are
            // paused.
            T target;
            createAll(target);
            const std::int64_t changed = state.range(0);
            // Rows between changes: 100000 for 1 change, 10000 for 10, and 100 for 1000.
            const std::int64_t stride = ROWS / changed;
            std::int64_t round = 0;
            for (auto _ : state) {
                state.PauseTiming();
                ++round;
                // A value no row holds yet: an update that changes nothing may be skipped.
                for (std::int64_t k = 0; k < changed; ++k) {
                    // Adding round shifts the rows each iteration: with 10 changes, round 1
                    // touches 1, 10001, and so on. -round is negative, while createAll stored only
                    // values of 0 or more.
                    target.update((k * stride + round) % ROWS, -round);
                }
                state.ResumeTiming();
                target.commit();
            }
        }

        using VorlenObjects = Vorlen;
    }

// One iteration each, timed in real time and reported in milliseconds.
#define OBJECT_BENCH(name)                                                                                           \
    BENCHMARK_TEMPLATE(name, VorlenObjects)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);            \
    BENCHMARK_TEMPLATE(name, SQLite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

    OBJECT_BENCH(BM_ObjectCreate);
    OBJECT_BENCH(BM_ObjectRead);
    OBJECT_BENCH(BM_ObjectUpdate);
    // The commit runs take 50 iterations for 1, 10 and 1000 changed objects, reported in
    // microseconds.
    BENCHMARK_TEMPLATE(BM_ObjectCommit, VorlenObjects)->Arg(1)->Arg(10)->Arg(1000)->Iterations(50)->UseRealTime()->Unit(
        benchmark::kMicrosecond);
    BENCHMARK_TEMPLATE(BM_ObjectCommit, SQLite)->Arg(1)->Arg(10)->Arg(1000)->Iterations(50)->UseRealTime()->Unit(
        benchmark::kMicrosecond);

}

// The interpreter lock stays with the main thread for the whole run. Arguments the benchmark
// library does not recognize end the program with status 1.
int main(int argc, char **argv)
{
    Py_InitializeEx(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
