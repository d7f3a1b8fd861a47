// Commit and read costs of a prefix's data file, measured beside two peers in the
// same run:
// - the floor: the same pages written to a plain file with pwrite and the same
//   number of fsync calls per commit as the data file's commit (two);
// - SQLite, the store most users would otherwise pick: the pages as BLOB rows
//   keyed by page number, one transaction per commit, WAL with synchronous=FULL.
// bench/report.py turns the JSON output into a table of ratios.
#include <Python.h>

#include "bench_support.hpp"

#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/utils/InterProcessLock.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

        // The data file of a prefix, written the way the page cache writes it at commit:
        // a page with a few changed bytes as a diff against its previous version, any
        // other page in full.
        class VorlenTarget
        {
        public:
            static constexpr const char *name = "vorlen";

            explicit VorlenTarget(const std::string &dir, std::optional<std::uint64_t> step = std::nullopt)
            {
                const std::string path = dir + "/data.vln";
                BDevStorage::create(path, PAGE_SIZE, 16128, step);
                m_storage = std::make_unique<BDevStorage>(path, AccessType::read_write);
            }
            ~VorlenTarget() { m_storage->close(); }

            void put(const PageChange &change)
            {
                m_runs.clear();
                if (getDiffs(change.before->data(), change.after->data(), PAGE_SIZE, m_runs) &&
                    m_storage->writeDiffs(change.page_num * PAGE_SIZE, m_state, PAGE_SIZE, change.after->data(), m_runs,
                                          32)) {
                    return;
                }
                m_storage->write(change.page_num * PAGE_SIZE, m_state, PAGE_SIZE, change.after->data());
            }

            void commit()
            {
                if (m_storage->flush()) {
                    ++m_state;
                }
            }

            // Where a commit's time goes: its file writes and bytes, per commit.
            void report(benchmark::State &state) const
            {
                std::uint64_t writes = 0, bytes = 0;
                m_storage->getStats([&](const std::string &name, std::uint64_t value) {
                    if (name == "file_rand_write_ops") {
                        writes = value;
                    } else if (name == "file_bytes_written") {
                        bytes = value;
                    }
                });
                const double commits = static_cast<double>(m_state - 1);
                state.counters["writes/commit"] = static_cast<double>(writes) / commits;
                state.counters["bytes/commit"] = static_cast<double>(bytes) / commits;
            }

        private:
            std::unique_ptr<BDevStorage> m_storage;
            std::uint32_t m_state = 1;
            std::vector<std::uint16_t> m_runs;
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
            if constexpr (requires { target.report(state); }) {
                target.report(state);
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages));
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * PAGE_SIZE));
        }

        // A fixed number of commits per size, the same for every target: the data file's
        // indexes grow with its history, so bytes and writes per commit are only
        // comparable between runs over histories of one length.
        template <typename Target> void registerCommits(const char *name)
        {
            for (int whole : {0, 1}) {
                for (const auto [pages, commits] : {std::pair{1, 1000}, std::pair{10, 500}, std::pair{1000, 60}}) {
                    benchmark::RegisterBenchmark(name, BM_Commit<Target>)
                        ->Args({pages, whole})
                        ->ArgNames({"pages", "whole"})
                        ->Iterations(commits)
                        ->UseRealTime()
                        ->Unit(benchmark::kMicrosecond);
                }
            }
        }
    }

    namespace
    {
        // A page whose last version is a full image followed by range(0) diffs, read
        // by a freshly opened reader (what a reader process pays for its first look).
        void BM_ColdRead_vorlen(benchmark::State &state)
        {
            const auto chain = static_cast<std::uint32_t>(state.range(0));
            const std::string path = benchDir("vorlen-coldread") + "/data.vln";
            {
                BDevStorage::create(path, PAGE_SIZE, 16128);
                BDevStorage writer(path, AccessType::read_write, LockFlags(true));
                CommitSource source(1, false);
                Page page(PAGE_SIZE, std::byte{1});
                writer.write(0, 1, PAGE_SIZE, page.data());
                writer.flush();
                for (std::uint32_t s = 2; s <= chain + 1; ++s) {
                    Page next = page;
                    next[s * 7 % PAGE_SIZE] = std::byte(s);
                    std::vector<std::uint16_t> runs;
                    getDiffs(page.data(), next.data(), PAGE_SIZE, runs);
                    if (!writer.writeDiffs(0, s, PAGE_SIZE, next.data(), runs, 32)) {
                        state.SkipWithError("diff refused");
                        return;
                    }
                    writer.flush();
                    page = next;
                }
                writer.close();
            }
            Page out(PAGE_SIZE);
            for (auto _ : state) {
                BDevStorage reader(path, AccessType::read_only, LockFlags(true));
                reader.read(0, reader.getMaxStateNum(), PAGE_SIZE, out.data(), AccessOptions::read);
                benchmark::DoNotOptimize(out.data());
            }
        }

        void BM_ColdRead_floor(benchmark::State &state)
        {
            const std::string path = benchDir("floor-coldread") + "/floor.bin";
            Page page(PAGE_SIZE, std::byte{1});
            {
                FloorTarget target(benchDir("floor-coldread"));
            }
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            (void)!::pwrite(fd, page.data(), PAGE_SIZE, 0);
            ::close(fd);
            Page out(PAGE_SIZE);
            for (auto _ : state) {
                int rfd = ::open(path.c_str(), O_RDONLY);
                (void)!::pread(rfd, out.data(), PAGE_SIZE, 0);
                ::close(rfd);
                benchmark::DoNotOptimize(out.data());
            }
        }

        // Opening a prefix read-only after range(0) commits of one changed page each.
        // Built in /dev/shm: what is measured is the open, not the commits' fsyncs.
        void BM_OpenAfterCommits_vorlen(benchmark::State &state)
        {
            const auto commits = static_cast<std::uint32_t>(state.range(0));
            std::filesystem::create_directories("/dev/shm/vorlen-bench");
            const std::string path = "/dev/shm/vorlen-bench/open.vln";
            std::filesystem::remove(path);
            {
                BDevStorage::create(path, PAGE_SIZE, 16128);
                BDevStorage writer(path, AccessType::read_write, LockFlags(true));
                CommitSource source(1, false);
                std::vector<std::uint16_t> runs;
                for (std::uint32_t s = 1; s <= commits; ++s) {
                    for (const auto &change : source.next()) {
                        writer.write(change.page_num * PAGE_SIZE, s, PAGE_SIZE, change.after->data());
                    }
                    writer.flush();
                }
                writer.close();
            }
            for (auto _ : state) {
                BDevStorage reader(path, AccessType::read_only, LockFlags(true));
                benchmark::DoNotOptimize(reader.getMaxStateNum());
            }
            std::filesystem::remove(path);
        }
    }

    BENCHMARK(BM_ColdRead_vorlen)->Arg(0)->Arg(8)->Arg(32)->ArgName("diffs")->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_ColdRead_floor)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_OpenAfterCommits_vorlen)->Arg(1000)->Arg(10000)->ArgName("commits")->Unit(benchmark::kMicrosecond);
    namespace
    {
        [[maybe_unused]] const bool commits_registered = [] {
            registerCommits<VorlenTarget>("BM_Commit<VorlenTarget>");
            registerCommits<FloorTarget>("BM_Commit<FloorTarget>");
            registerCommits<SQLiteTarget>("BM_Commit<SQLiteTarget>");
            return true;
        }();
    }
}

// The writer's file lock lives in the host interpreter, as in the module.
int main(int argc, char **argv)
{
    Py_InitializeEx(0);
    PyThreadState *main_thread = PyEval_SaveThread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return 0;
}
