// Commit and read costs of a prefix's data file, measured beside two peers in the
// same run:
// - the floor: the same pages written to a plain file with pwrite and the same
//   number of fsync calls per commit as the data file's commit (two);
// - SQLite, the store most users would otherwise pick: the pages as BLOB rows
//   keyed by page number, one transaction per commit, WAL with synchronous=FULL.
// bench/report.py turns the JSON output into a table of ratios.
#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vln::bench
{
    namespace
    {
        class FloorTarget
        {
        public:
            static constexpr const char *name = "floor";

            explicit FloorTarget(const std::string &dir)
            {
                m_fd = ::open((dir + "/floor.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                if (m_fd < 0) {
                    throw std::runtime_error("floor: cannot create its file");
                }
            }
            ~FloorTarget() { ::close(m_fd); }

            void put(const PageChange &change)
            {
                if (::pwrite(m_fd, change.after->data(), PAGE_SIZE, change.page_num * PAGE_SIZE) != PAGE_SIZE) {
                    throw std::runtime_error("floor: pwrite failed");
                }
            }

            void commit()
            {
                ::fsync(m_fd);
                ::fsync(m_fd);
            }

        private:
            int m_fd = -1;
        };

        class SQLiteTarget
        {
        public:
            static constexpr const char *name = "sqlite";

            explicit SQLiteTarget(const std::string &dir)
            {
                if (sqlite3_open((dir + "/pages.sqlite").c_str(), &m_db) != SQLITE_OK) {
                    throw std::runtime_error("sqlite: cannot open");
                }
                exec("PRAGMA journal_mode=WAL");
                exec("PRAGMA synchronous=FULL");
                exec("CREATE TABLE pages(id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
                sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO pages(id, data) VALUES(?, ?)", -1, &m_put, nullptr);
                exec("BEGIN");
            }
            ~SQLiteTarget()
            {
                exec("COMMIT");
                sqlite3_finalize(m_put);
                sqlite3_close(m_db);
            }

            void put(const PageChange &change)
            {
                sqlite3_bind_int64(m_put, 1, static_cast<sqlite3_int64>(change.page_num));
                sqlite3_bind_blob(m_put, 2, change.after->data(), PAGE_SIZE, SQLITE_STATIC);
                if (sqlite3_step(m_put) != SQLITE_DONE) {
                    throw std::runtime_error("sqlite: insert failed");
                }
                sqlite3_reset(m_put);
            }

            void commit()
            {
                exec("COMMIT");
                exec("BEGIN");
            }

        private:
            sqlite3 *m_db = nullptr;
            sqlite3_stmt *m_put = nullptr;

            void exec(const char *sql)
            {
                if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
                }
            }
        };

        // One iteration is one commit of state.range(0) pages; range(1) != 0 changes whole pages.
        template <typename Target> void BM_Commit(benchmark::State &state)
        {
            const auto pages = static_cast<std::uint64_t>(state.range(0));
            const bool whole = state.range(1) != 0;
            Target target(benchDir(std::string(Target::name) + "-commit"));
            CommitSource source(pages, whole);
            for (auto _ : state) {
                state.PauseTiming();
                const auto &changes = source.next();
                state.ResumeTiming();
                for (const auto &change : changes) {
                    target.put(change);
                }
                target.commit();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages));
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * PAGE_SIZE));
        }

        void commitArgs(benchmark::internal::Benchmark *b)
        {
            for (int whole : {0, 1}) {
                for (int pages : {1, 10, 1000}) {
                    b->Args({pages, whole});
                }
            }
            b->ArgNames({"pages", "whole"})->UseRealTime()->Unit(benchmark::kMicrosecond);
        }
    }

    BENCHMARK(BM_Commit<FloorTarget>)->Apply(commitArgs);
    BENCHMARK(BM_Commit<SQLiteTarget>)->Apply(commitArgs);
}

BENCHMARK_MAIN();
