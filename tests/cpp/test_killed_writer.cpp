// A writer process is killed (SIGKILL) between two commits, with the next state's
// pages written but not committed, or at a random moment 5 to 50 ms into its commits,
// with a reader in this process following it. Whatever the moment:
// - the reader's state only grows, every page it reads at any state it reached is
//   the one committed there, and every refresh reports exactly the pages of the new
//   states;
// - a writer that opens the file after the crash finds every state the reader saw
//   (and maybe more), every page at every state as committed, commits on from there,
//   and a fresh reader sees its commits and a page change log of one record per state.
//
// Page contents are a function of (page, state) and of the writer that committed the
// state (each writer has a salt), so that every process computes the same model, and
// a page left behind by a dead writer's unfinished commit never passes for the page
// that its successor committed at the same state number.
//
// The killed writer is a forked child that touches no Python: it opens the file
// without the interpreter-backed lock, and reports over a pipe. CrashedCommitTest
// rebuilds chosen crash points of one commit byte for byte instead.
#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;
        using Clock = std::chrono::steady_clock;
        using Reported = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

        constexpr std::uint32_t P = 4096;
        // A page is rewritten in full after this many diffs in a row.
        constexpr std::size_t MAX_TWEAKS = 6;
        const FlagSet<AccessOptions> READ{AccessOptions::read};

        // The logical pages the writers touch, ascending: a dense run, a few far apart,
        // and two above 2^24, whose high bits the index nodes keep apart.
        const std::vector<std::uint64_t> PAGES = {0,    1,    2,    3,     4,     5,         6,
                                                  7,    8,    9,    10,    11,    12,        13,
                                                  14,   15,   16,   17,    18,    19,        20,
                                                  21,   22,   23,   100,   101,   257,       1000,
                                                  1001, 4095, 4096, 65537, 70001, (1u << 24) + 5, (1ull << 30) + 3};

        std::uint64_t mix(std::uint64_t x)
        {
            x += 0x9E3779B97F4A7C15ull;
            x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
            x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
            return x ^ (x >> 31);
        }

        std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0)
        {
            return mix(a ^ mix(b ^ mix(c ^ mix(d))));
        }

        struct Rng
        {
            std::uint64_t m_state;
            std::uint64_t next() { return mix(m_state += 0x632BE59BD9B4E019ull); }
        };

        enum class Change : std::uint8_t
        {
            // a new image, written in full
            full,
            // a few bytes of the previous image (or of zeros) changed, written as a diff
            tweak,
        };

        struct Event
        {
            std::uint32_t m_state;
            std::uint32_t m_salt;
            Change m_change;
            // written once with other bytes first, then again at the same state
            bool m_twice;
        };

        // What every state holds. A writer that opens the file at state K commits
        // K + 1, K + 2, ... under its own salt; the plan of a state (which pages, how)
        // follows from its number, its salt and the plans before it.
        class Model
        {
        public:
            Model()
                : m_events(PAGES.size())
                , m_state_pages(1)
            {
            }

            void startWriter(std::uint32_t first_state, std::uint32_t salt) { m_salts[first_state] = salt; }
            std::uint32_t maxState() const { return m_max; }

            void extendTo(std::uint32_t state)
            {
                while (m_max < state) {
                    plan(m_max + 1);
                }
            }

            // Indexes into PAGES of the pages written at the state, ascending.
            const std::vector<std::size_t> &pagesAt(std::uint32_t state) const { return m_state_pages.at(state); }
            const std::vector<Event> &events(std::size_t index) const { return m_events[index]; }

            // The state of the page's last change at or before `state`, 0 when none.
            std::uint32_t lastChange(std::size_t index, std::uint32_t state) const
            {
                const auto &events = m_events[index];
                auto it = std::upper_bound(events.begin(), events.end(), state,
                                           [](std::uint32_t s, const Event &e) { return s < e.m_state; });
                return it == events.begin() ? 0 : std::prev(it)->m_state;
            }

            // The page as of `state`; none when it was never written up to there.
            std::optional<Bytes> content(std::size_t index, std::uint32_t state) const
            {
                const auto &events = m_events[index];
                auto it = std::upper_bound(events.begin(), events.end(), state,
                                           [](std::uint32_t s, const Event &e) { return s < e.m_state; });
                if (it == events.begin()) {
                    return std::nullopt;
                }
                auto first = std::prev(it);
                while (first != events.begin() && first->m_change == Change::tweak) {
                    --first;
                }
                Bytes page(P, 0);
                if (first->m_change == Change::full) {
                    page = image(index, *first);
                    ++first;
                }
                for (; first != it; ++first) {
                    tweak(index, *first, page);
                }
                return page;
            }

            static Bytes image(std::size_t index, const Event &event)
            {
                Bytes page(P);
                Rng rng{mix(PAGES[index], event.m_state, event.m_salt, 0xF011)};
                for (std::uint32_t i = 0; i < P; i += 8) {
                    const std::uint64_t word = rng.next();
                    std::memcpy(page.data() + i, &word, 8);
                }
                return page;
            }

            // Other bytes for the first of two writes at one state.
            static Bytes decoy(std::size_t index, const Event &event)
            {
                Event other = event;
                other.m_salt ^= 0xDEC0DE;
                return image(index, other);
            }

        private:
            std::map<std::uint32_t, std::uint32_t> m_salts;
            std::uint32_t m_max = 0;
            std::vector<std::vector<Event>> m_events;
            std::vector<std::vector<std::size_t>> m_state_pages;

            std::uint32_t saltOf(std::uint32_t state) const
            {
                auto it = m_salts.upper_bound(state);
                if (it == m_salts.begin()) {
                    throw std::logic_error("no writer known for state " + std::to_string(state));
                }
                return std::prev(it)->second;
            }

            void plan(std::uint32_t state)
            {
                const std::uint32_t salt = saltOf(state);
                Rng rng{mix(state, salt, 0x91A2)};
                const std::size_t count = 1 + rng.next() % 4;
                std::vector<std::size_t> chosen;
                while (chosen.size() < count) {
                    const std::size_t index = rng.next() % PAGES.size();
                    if (std::find(chosen.begin(), chosen.end(), index) == chosen.end()) {
                        chosen.push_back(index);
                    }
                }
                std::sort(chosen.begin(), chosen.end());
                for (std::size_t index : chosen) {
                    const auto &events = m_events[index];
                    std::size_t tweaks = 0;
                    for (auto it = events.rbegin(); it != events.rend() && it->m_change == Change::tweak; ++it) {
                        ++tweaks;
                    }
                    const std::uint64_t roll = rng.next();
                    const Change change = (roll % 3 != 0 && tweaks < MAX_TWEAKS) ? Change::tweak : Change::full;
                    m_events[index].push_back(Event{state, salt, change, change == Change::full && roll % 4 == 1});
                }
                m_state_pages.push_back(std::move(chosen));
                m_max = state;
            }

            // A few bytes at distinct offsets, each flipped to another value.
            static void tweak(std::size_t index, const Event &event, Bytes &page)
            {
                Rng rng{mix(PAGES[index], event.m_state, event.m_salt, 0x7EE)};
                const std::uint64_t n = 1 + rng.next() % 6;
                const std::uint64_t start = rng.next();
                for (std::uint64_t i = 0; i < n; ++i) {
                    page[(start + i * 613) % P] ^= static_cast<char>(rng.next() | 1);
                }
            }
        };

        // Writes the pages of `state` (the model's plan for it) through `storage`,
        // without committing them.
        void writeState(BDevStorage &storage, Model &model, std::uint32_t state)
        {
            model.extendTo(state);
            for (std::size_t index : model.pagesAt(state)) {
                const Event &event = model.events(index).back();
                const std::uint64_t address = PAGES[index] * P;
                const Bytes after = *model.content(index, state);
                if (event.m_change == Change::tweak) {
                    const std::optional<Bytes> before = model.content(index, state - 1);
                    std::vector<std::uint16_t> runs;
                    const bool small = before ? getDiffs(before->data(), after.data(), P, runs)
                                              : getDiffsFromZero(after.data(), P, runs);
                    if (small && storage.writeDiffs(address, state, P, after.data(), runs, 32)) {
                        continue;
                    }
                } else if (event.m_twice) {
                    storage.write(address, state, P, Model::decoy(index, event).data());
                }
                storage.write(address, state, P, after.data());
            }
        }

        // Commits `state`; throws on any refusal, so that a child process can report it.
        void commit(BDevStorage &storage, Model &model, std::uint32_t state)
        {
            writeState(storage, model, state);
            if (!storage.flush()) {
                throw std::runtime_error("flush wrote nothing at state " + std::to_string(state));
            }
            if (storage.getMaxStateNum() != state) {
                throw std::runtime_error("after the commit of state " + std::to_string(state) + " the storage is at " +
                                         std::to_string(storage.getMaxStateNum()));
            }
        }

        ::testing::AssertionResult pageMatches(const BDevStorage &storage, const Model &model, std::size_t index,
                                               std::uint32_t state)
        {
            const std::uint64_t page = PAGES[index];
            const std::optional<Bytes> expected = model.content(index, state);
            std::uint32_t mutation = 0;
            bool found = false;
            try {
                found = storage.tryFindMutation(page, state, mutation);
            } catch (const std::exception &e) {
                return ::testing::AssertionFailure() << "looking up page " << page << " at state " << state
                                                     << " failed: " << e.what();
            }
            const std::uint32_t last = model.lastChange(index, state);
            if (found != (last != 0) || (found && mutation != last)) {
                return ::testing::AssertionFailure()
                       << "page " << page << " at state " << state << ": last change found "
                       << (found ? std::to_string(mutation) : "none") << ", committed " << last;
            }
            Bytes got(P);
            try {
                storage.read(page * P, state, P, got.data(), READ);
            } catch (const IOException &e) {
                if (!expected) {
                    return ::testing::AssertionSuccess();
                }
                return ::testing::AssertionFailure() << "page " << page << " at state " << state
                                                     << " is missing: " << e.what();
            } catch (const std::exception &e) {
                return ::testing::AssertionFailure() << "reading page " << page << " at state " << state
                                                     << " failed: " << e.what();
            }
            if (!expected) {
                return ::testing::AssertionFailure()
                       << "page " << page << " at state " << state << " is there but was never written";
            }
            if (got != *expected) {
                std::size_t offset = 0;
                while (got[offset] == (*expected)[offset]) {
                    ++offset;
                }
                return ::testing::AssertionFailure()
                       << "page " << page << " at state " << state << " (last changed at " << last
                       << ") differs from offset " << offset;
            }
            return ::testing::AssertionSuccess();
        }

        // Every page at one state.
        ::testing::AssertionResult stateMatches(const BDevStorage &storage, const Model &model, std::uint32_t state)
        {
            for (std::size_t index = 0; index < PAGES.size(); ++index) {
                if (auto result = pageMatches(storage, model, index, state); !result) {
                    return result;
                }
            }
            return ::testing::AssertionSuccess();
        }

        // Every version of every page up to `last`: at the state it was written, at the
        // state before it, and at a few states in between.
        ::testing::AssertionResult historyMatches(const BDevStorage &storage, const Model &model,
                                                  std::uint32_t last, std::mt19937 &rng)
        {
            for (std::size_t index = 0; index < PAGES.size(); ++index) {
                std::vector<std::uint32_t> states{last};
                for (const Event &event : model.events(index)) {
                    if (event.m_state <= last) {
                        states.push_back(event.m_state);
                        states.push_back(event.m_state - 1);
                    }
                }
                for (int i = 0; i < 3 && last > 0; ++i) {
                    states.push_back(1 + rng() % last);
                }
                for (std::uint32_t state : states) {
                    if (auto result = pageMatches(storage, model, index, state); !result) {
                        return result;
                    }
                }
            }
            return ::testing::AssertionSuccess();
        }

        // The page change log holds one record per state 1 .. last, each with the pages
        // of that state.
        ::testing::AssertionResult changeLogMatches(const BDevStorage &storage, const Model &model,
                                                    std::uint32_t last)
        {
            std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> records;
            storage.fetchDP_ChangeLogs(1, std::nullopt, [&](const o_dp_change_log &record) {
                std::vector<std::uint64_t> pages;
                for (std::uint64_t page : record) {
                    pages.push_back(page);
                }
                records.emplace_back(record.stateNum(), std::move(pages));
            });
            for (std::uint32_t state = 1; state <= last; ++state) {
                if (records.size() < state) {
                    return ::testing::AssertionFailure()
                           << "the page change log ends after " << records.size() << " records, before state " << state;
                }
                const auto &[record_state, pages] = records[state - 1];
                std::vector<std::uint64_t> expected;
                for (std::size_t index : model.pagesAt(state)) {
                    expected.push_back(PAGES[index]);
                }
                if (record_state != state || pages != expected) {
                    return ::testing::AssertionFailure()
                           << "page change-log record " << state << " has state " << record_state << " and "
                           << pages.size() << " pages; state " << state << " wrote " << expected.size()
                           << (record_state == state ? " other pages" : "");
                }
            }
            if (records.size() != last) {
                return ::testing::AssertionFailure() << "the page change log has " << records.size()
                                                     << " records for " << last << " states; record "
                                                     << last + 1 << " has state " << records[last].first;
            }
            return ::testing::AssertionSuccess();
        }

        // A read-only storage that follows the writers; it checks each refresh against
        // the model.
        class Follower
        {
        public:
            Follower(const std::string &path, Model &model)
                : m_storage(path, AccessType::read_only)
                , m_model(model)
            {
            }

            std::uint32_t state() const { return m_storage.getMaxStateNum(); }
            const BDevStorage &storage() const { return m_storage; }
            // Page reads checked against the model so far.
            std::uint64_t checked() const { return m_checked; }
            // Called after each refresh, before the model is extended to the new state: it
            // tells the model the writers that committed since (the soak's readers learn
            // them from a file).
            void onRefresh(std::function<void()> learn) { m_learn = std::move(learn); }

            // One refresh, through beginRefresh / completeRefresh (with a pause between
            // them of `pause_us` microseconds) or refresh(); then every page at the new
            // state and at two earlier ones.
            ::testing::AssertionResult step(bool in_two_steps, std::mt19937 &rng, unsigned pause_us = 0)
            {
                const std::uint32_t before = state();
                Reported reported;
                auto collect = [&](std::uint64_t page, std::uint32_t state) { reported.emplace_back(page, state); };
                try {
                    if (in_two_steps) {
                        if (m_storage.beginRefresh()) {
                            if (pause_us > 0) {
                                usleep(pause_us);
                            }
                            m_storage.completeRefresh(collect);
                        }
                    } else {
                        m_storage.refresh(collect);
                    }
                } catch (const std::exception &e) {
                    return ::testing::AssertionFailure() << "refresh from state " << before << " failed: " << e.what();
                }
                const std::uint32_t now = state();
                if (now < before) {
                    return ::testing::AssertionFailure() << "the reader went back from state " << before << " to "
                                                         << now;
                }
                if (m_learn) {
                    m_learn();
                }
                m_model.extendTo(now);
                Reported expected;
                for (std::uint32_t state = before + 1; state <= now; ++state) {
                    for (std::size_t index : m_model.pagesAt(state)) {
                        expected.emplace_back(PAGES[index], state);
                    }
                }
                if (reported != expected) {
                    std::size_t i = 0;
                    while (i < reported.size() && i < expected.size() && reported[i] == expected[i]) {
                        ++i;
                    }
                    auto describe = [](const Reported &list, std::size_t i) {
                        return i < list.size() ? std::to_string(list[i].first) + "@" + std::to_string(list[i].second)
                                               : std::string("nothing");
                    };
                    return ::testing::AssertionFailure()
                           << "refresh from state " << before << " to " << now << " reported " << reported.size()
                           << " pages, expected " << expected.size() << "; item " << i << " is "
                           << describe(reported, i) << ", expected " << describe(expected, i);
                }
                if (now == 0) {
                    return ::testing::AssertionSuccess();
                }
                if (auto result = stateMatches(m_storage, m_model, now); !result) {
                    return result;
                }
                m_checked += PAGES.size();
                for (int i = 0; i < 2; ++i) {
                    const std::uint32_t earlier = 1 + rng() % now;
                    for (std::size_t index = rng() % 4; index < PAGES.size(); index += 4) {
                        if (auto result = pageMatches(m_storage, m_model, index, earlier); !result) {
                            return result;
                        }
                        ++m_checked;
                    }
                }
                return ::testing::AssertionSuccess();
            }

        private:
            BDevStorage m_storage;
            Model &m_model;
            std::function<void()> m_learn;
            std::uint64_t m_checked = 0;
        };

        // A writer in a child process: it opens the file read/write, reports the state
        // it found ("K <state>"), then commits until it is killed (bounded by count and
        // time all the same); a failure is reported as "E <text>".
        class WriterProcess
        {
        public:
            template <typename Fn> explicit WriterProcess(Fn body)
            {
                int fds[2];
                if (pipe(fds) != 0) {
                    throw std::runtime_error("pipe failed");
                }
                m_pid = ::fork();
                if (m_pid == -1) {
                    throw std::runtime_error("fork failed");
                }
                if (m_pid == 0) {
                    ::close(fds[0]);
                    const int out = fds[1];
                    auto say = [out](const std::string &line) {
                        const std::string text = line + "\n";
                        (void)!::write(out, text.data(), text.size());
                    };
                    int code = 0;
                    try {
                        body(say);
                    } catch (const std::exception &e) {
                        std::string what = e.what();
                        std::replace(what.begin(), what.end(), '\n', ' ');
                        say("E " + what);
                        code = 3;
                    } catch (...) {
                        say("E unknown exception");
                        code = 3;
                    }
                    _exit(code);
                }
                ::close(fds[1]);
                m_in = fds[0];
            }

            WriterProcess(const WriterProcess &) = delete;
            WriterProcess &operator=(const WriterProcess &) = delete;

            ~WriterProcess()
            {
                if (m_pid > 0) {
                    ::kill(m_pid, SIGKILL);
                    waitpid(m_pid, nullptr, 0);
                }
                ::close(m_in);
            }

            // The next line from the child (without its end), or none when the child
            // closed the pipe or sent nothing within the time.
            std::optional<std::string> readLine(int timeout_ms)
            {
                const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
                for (;;) {
                    if (auto end = m_pending.find('\n'); end != std::string::npos) {
                        std::string line = m_pending.substr(0, end);
                        m_pending.erase(0, end + 1);
                        return line;
                    }
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
                    pollfd fd{m_in, POLLIN, 0};
                    if (poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) {
                        return std::nullopt;
                    }
                    char buffer[256];
                    const ssize_t n = ::read(m_in, buffer, sizeof(buffer));
                    if (n <= 0) {
                        return std::nullopt;
                    }
                    m_pending.append(buffer, static_cast<std::size_t>(n));
                }
            }

            // Whether the child has ended on its own; never blocks.
            bool ended()
            {
                int status = 0;
                if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    m_status = status;
                }
                return m_pid <= 0;
            }

            // Kills the child and waits for it; true when SIGKILL ended it, false when it
            // had ended before.
            bool kill()
            {
                if (m_pid <= 0) {
                    return false;
                }
                ::kill(m_pid, SIGKILL);
                int status = 0;
                waitpid(m_pid, &status, 0);
                m_pid = -1;
                m_status = status;
                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            }

            // Whatever the child still had to say (its failures).
            std::string drain()
            {
                std::string all;
                while (auto line = readLine(0)) {
                    all += *line + "; ";
                }
                return all + m_pending;
            }

        private:
            pid_t m_pid = -1;
            int m_in = -1;
            int m_status = 0;
            std::string m_pending;
        };

        struct Case
        {
            const char *m_name;
            // the page-store step (none: one block)
            std::optional<std::uint64_t> m_page_io_step;
            // the writers' meta checkpoint interval (none: the default)
            std::optional<std::uint64_t> m_meta_step;
            std::uint32_t m_seed;
        };

        void PrintTo(const Case &c, std::ostream *os) { *os << c.m_name; }


        enum class Kill
        {
            // at a random moment 5 to 50 ms into its commits
            whileCommitting,
            // after some commits, with the pages of the next state written but not committed
            betweenCommits,
        };

        class KilledWriterTest : public test::TempDirTest, public ::testing::WithParamInterface<Case>
        {
        protected:
            static constexpr int ROUNDS = 6;
            // States the writer in this process commits after each crash.
            static constexpr std::uint32_t RECOVERY_COMMITS = 3;

            void SetUp() override
            {
                TempDirTest::SetUp();
                BDevStorage::create(m_path, P, 16128, GetParam().m_page_io_step);
            }

            // Rounds on one file: a child writer commits and is killed while this process
            // follows it; then a writer in this process takes the file over, checks its
            // whole history, commits a few states and closes.
            void killAndTakeOver(Kill kill);
        };

        void KilledWriterTest::killAndTakeOver(Kill kill)
        {
            const Case &setup = GetParam();
            std::mt19937 rng(setup.m_seed + (kill == Kill::betweenCommits ? 1000 : 0));
            Model model;
            Follower follower(m_path, model);
            // The highest state the reader has seen: no later writer may find less.
            std::uint32_t seen = 0;
            std::uint32_t committed = 0;
            std::uint32_t committed_by_children = 0;
            const auto test_deadline = Clock::now() + std::chrono::seconds(60);

            for (int round = 0; round < ROUNDS; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                const std::uint32_t child_salt = setup.m_seed * 100 + 2 * round + 1;
                const std::uint32_t idle_after = 1 + rng() % 40;
                const std::string path = m_path;
                WriterProcess child([&](const auto &say) {
                    BDevStorage storage(path, AccessType::read_write, LockFlags(true), setup.m_meta_step);
                    const std::uint32_t first = storage.getMaxStateNum();
                    say("K " + std::to_string(first));
                    model.extendTo(first);
                    model.startWriter(first + 1, child_salt);
                    const auto give_up = Clock::now() + std::chrono::seconds(20);
                    if (kill == Kill::betweenCommits) {
                        for (std::uint32_t state = first + 1; state <= first + idle_after; ++state) {
                            commit(storage, model, state);
                        }
                        writeState(storage, model, first + idle_after + 1);
                        say("I");
                        while (Clock::now() < give_up) {
                            usleep(10000);
                        }
                        return;
                    }
                    for (std::uint32_t state = first + 1; state <= first + 100000 && Clock::now() < give_up; ++state) {
                        commit(storage, model, state);
                    }
                    storage.close();
                    say("D");
                });
                const std::optional<std::string> opened = child.readLine(30000);
                ASSERT_TRUE(opened && opened->starts_with("K ")) << (opened ? *opened : "no word") << child.drain();
                const std::uint32_t child_first = static_cast<std::uint32_t>(std::stoul(opened->substr(2)));
                ASSERT_EQ(committed, child_first) << "after a clean close";
                model.startWriter(child_first + 1, child_salt);

                // The child commits while this process follows; it dies some milliseconds
                // in, or once it says that it stands between commits.
                const auto kill_at = Clock::now() + std::chrono::milliseconds(5 + rng() % 46);
                bool killed = false;
                for (int step = 0; !killed && step < 1000000 && Clock::now() < test_deadline; ++step) {
                    ASSERT_TRUE(follower.step(step % 2 == 0, rng));
                    seen = std::max(seen, follower.state());
                    bool now = false;
                    ASSERT_FALSE(child.ended()) << "the writer stopped before it was killed: " << child.drain();
                    if (kill == Kill::betweenCommits) {
                        if (auto line = child.readLine(0)) {
                            ASSERT_EQ("I", *line) << child.drain();
                            now = true;
                        }
                    } else {
                        now = Clock::now() >= kill_at;
                    }
                    if (now) {
                        ASSERT_TRUE(child.kill()) << child.drain();
                        killed = true;
                    }
                }
                ASSERT_TRUE(killed);
                const std::string said = child.drain();
                EXPECT_EQ(std::string::npos, said.find("E ")) << said;
                // Whatever the dead writer left half done, the reader stays consistent.
                ASSERT_TRUE(follower.step(round % 2 == 0, rng)) << "after the kill";
                seen = std::max(seen, follower.state());

                // A new writer takes the file over.
                {
                    std::optional<BDevStorage> opened_writer;
                    ASSERT_NO_THROW(
                        opened_writer.emplace(m_path, AccessType::read_write, LockFlags(true), setup.m_meta_step))
                        << "the new writer's open";
                    BDevStorage &writer = *opened_writer;
                    const std::uint32_t found = writer.getMaxStateNum();
                    ASSERT_GE(found, seen) << "a state the reader saw is lost";
                    ASSERT_GE(found, child_first);
                    if (kill == Kill::betweenCommits) {
                        ASSERT_EQ(child_first + idle_after, found);
                    }
                    committed_by_children += found - child_first;
                    model.extendTo(found);
                    ASSERT_TRUE(historyMatches(writer, model, found, rng)) << "the writer that took over";
                    model.startWriter(found + 1, child_salt + 1);
                    for (std::uint32_t state = found + 1; state <= found + RECOVERY_COMMITS; ++state) {
                        ASSERT_NO_THROW(commit(writer, model, state)) << "state " << state;
                    }
                    committed = found + RECOVERY_COMMITS;
                    ASSERT_TRUE(stateMatches(writer, model, committed)) << "the writer reads its own commits";
                    ASSERT_NO_THROW(writer.close());
                }
                ASSERT_TRUE(follower.step(round % 2 == 1, rng)) << "after the new writer's commits";
                EXPECT_EQ(committed, follower.state());
                seen = committed;

                std::optional<BDevStorage> fresh;
                ASSERT_NO_THROW(fresh.emplace(m_path, AccessType::read_only)) << "a reader's open";
                ASSERT_EQ(committed, fresh->getMaxStateNum());
                ASSERT_TRUE(stateMatches(*fresh, model, committed)) << "a reader opened after the new writer closed";
                ASSERT_TRUE(changeLogMatches(*fresh, model, committed));
            }
            // Not a timing claim: only that the children did commit, so that the kills
            // fell among commits rather than before the first one.
            EXPECT_GT(committed_by_children, 0u);
            BDevStorage last(m_path, AccessType::read_only);
            EXPECT_TRUE(historyMatches(last, model, committed, rng)) << "the whole history, reopened";
        }

        TEST_P(KilledWriterTest, AWriterKilledBetweenCommitsLosesNothing) { killAndTakeOver(Kill::betweenCommits); }

        TEST_P(KilledWriterTest, AWriterKilledWhileCommittingLosesNothing)
        {
            killAndTakeOver(Kill::whileCommitting);
        }

        // Readers open one after another while a child writer commits as fast as it can:
        // each open succeeds and reads exactly the state it found.
        TEST_P(KilledWriterTest, ReadersOpenWhileAWriterCommits)
        {
            const Case &setup = GetParam();
            std::mt19937 rng(setup.m_seed);
            Model model;
            const std::string path = m_path;
            WriterProcess child([&](const auto &say) {
                BDevStorage storage(path, AccessType::read_write, LockFlags(true), setup.m_meta_step);
                say("K 0");
                model.startWriter(1, 1);
                const auto give_up = Clock::now() + std::chrono::seconds(20);
                for (std::uint32_t state = 1; state <= 100000 && Clock::now() < give_up; ++state) {
                    commit(storage, model, state);
                }
                storage.close();
            });
            ASSERT_EQ("K 0", child.readLine(30000).value_or("no word")) << child.drain();
            model.startWriter(1, 1);
            std::uint32_t last = 0;
            const auto stop = Clock::now() + std::chrono::milliseconds(500);
            for (int i = 0; i < 200 && Clock::now() < stop; ++i) {
                std::optional<BDevStorage> reader;
                ASSERT_NO_THROW(reader.emplace(m_path, AccessType::read_only))
                    << "open " << i << " after state " << last;
                const std::uint32_t at = reader->getMaxStateNum();
                ASSERT_GE(at, last);
                last = at;
                model.extendTo(at);
                if (at > 0) {
                    ASSERT_TRUE(stateMatches(*reader, model, at)) << "open " << i;
                }
            }
            ASSERT_FALSE(child.ended()) << child.drain();
            EXPECT_TRUE(child.kill());
        }

        // The soak (not run in CI; dev/stress.sh 'Kills/KilledWriterTest.DISABLED_Soak*' 1 1):
        // one writer process and VORLEN_SOAK_READERS reader processes (8) over
        // VORLEN_SOAK_COMMITS commits (10000). Every few hundred states the writer is
        // killed, at a random moment or between two commits, and a new writer takes over.
        // Readers refresh at random moments (now and then with a pause between
        // beginRefresh and completeRefresh) and check every refresh and the pages they
        // read, at their state and at older ones, against the model; their states only
        // grow. The first reader copies the live file now and then and checks the copy.
        // Writers name themselves in a file (the first state they commit and their salt)
        // before committing, so that every process rebuilds the same model.
        std::uint64_t soakSetting(const char *name, std::uint64_t fallback)
        {
            const char *value = std::getenv(name);
            return value && *value ? std::stoull(value) : fallback;
        }

        void learnWriters(const std::string &path, Model &model)
        {
            std::ifstream in(path);
            std::uint32_t first = 0, salt = 0;
            while (in >> first >> salt) {
                model.startWriter(first, salt);
            }
        }

        void announceWriter(const std::string &path, std::uint32_t first, std::uint32_t salt)
        {
            const std::string line = std::to_string(first) + " " + std::to_string(salt) + "\n";
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                throw std::runtime_error("cannot name the writer in " + path);
            }
            ::close(fd);
        }

        // A copy of the live file, checked at its state and at a few older ones.
        ::testing::AssertionResult copyMatches(const std::string &path, const std::string &copy_path,
                                               const std::string &writers, Model &model, std::mt19937 &rng,
                                               std::uint64_t &checked)
        {
            std::filesystem::remove(copy_path);
            try {
                {
                    BDevStorage source(path, AccessType::read_only, LockFlags(), std::nullopt, BaseStorage::NO_LOAD);
                    BDevStorage::create(copy_path, P, 16128, std::uint64_t(4) << 20);
                    BDevStorage destination(copy_path, AccessType::read_write, LockFlags(true));
                    source.copyTo(destination);
                    destination.close();
                }
                BDevStorage copy(copy_path, AccessType::read_only);
                const std::uint32_t state = copy.getMaxStateNum();
                learnWriters(writers, model);
                model.extendTo(state);
                for (std::uint32_t at : {state, 1 + static_cast<std::uint32_t>(rng() % std::max(state, 1u))}) {
                    if (state == 0) {
                        break;
                    }
                    if (auto result = stateMatches(copy, model, at); !result) {
                        return result << " (in a copy at state " << state << ")";
                    }
                    checked += PAGES.size();
                }
            } catch (const std::exception &e) {
                return ::testing::AssertionFailure() << "copying failed: " << e.what();
            }
            std::filesystem::remove(copy_path);
            std::filesystem::remove(copy_path + ".lock");
            return ::testing::AssertionSuccess();
        }

        TEST_P(KilledWriterTest, DISABLED_SoakOneWriterManyReaders)
        {
            const Case &setup = GetParam();
            const std::uint64_t commits = soakSetting("VORLEN_SOAK_COMMITS", 10000);
            const std::uint64_t reader_count = soakSetting("VORLEN_SOAK_READERS", 8);
            const std::uint32_t seed = static_cast<std::uint32_t>(soakSetting("VORLEN_SOAK_SEED", setup.m_seed));
            const std::string path = m_path, writers = m_dir + "/writers";
            announceWriter(writers, 1, 0);
            int stop[2];
            ASSERT_EQ(0, pipe(stop));

            std::vector<std::unique_ptr<WriterProcess>> readers;
            for (std::uint64_t r = 0; r < reader_count; ++r) {
                readers.push_back(std::make_unique<WriterProcess>([&, r](const auto &say) {
                    ::close(stop[1]);
                    std::mt19937 rng(seed * 7919 + static_cast<std::uint32_t>(r));
                    Model model;
                    learnWriters(writers, model);
                    Follower follower(path, model);
                    follower.onRefresh([&] { learnWriters(writers, model); });
                    std::uint64_t steps = 0, copies = 0, copy_checked = 0;
                    for (;;) {
                        pollfd fd{stop[0], POLLIN, 0};
                        const bool last = poll(&fd, 1, 0) > 0;
                        const unsigned pause = rng() % 4 == 0 ? static_cast<unsigned>(rng() % 3000) : 0;
                        if (auto result = follower.step(rng() % 2 == 0, rng, pause); !result) {
                            throw std::runtime_error(result.message());
                        }
                        ++steps;
                        // A prefix without a commit has no page change log to copy.
                        if (r == 0 && steps % 25 == 0 && follower.state() > 0) {
                            if (auto result = copyMatches(path, m_dir + "/copy.vln", writers, model, rng,
                                                          copy_checked);
                                !result) {
                                throw std::runtime_error(result.message());
                            }
                            ++copies;
                        }
                        if (last) {
                            break;
                        }
                        usleep(static_cast<unsigned>(rng() % 2000));
                    }
                    say("R " + std::to_string(follower.state()) + " " + std::to_string(steps) + " " +
                        std::to_string(follower.checked() + copy_checked) + " " + std::to_string(copies));
                }));
            }
            ::close(stop[0]);

            std::mt19937 rng(seed);
            std::uint32_t acknowledged = 0;
            std::uint64_t kills_between = 0, kills_during = 0;
            for (std::uint32_t writer = 0; acknowledged < commits; ++writer) {
                const std::uint32_t salt = seed * 1000 + 2 * writer + 1;
                const bool between = rng() % 3 == 0;
                const std::uint32_t span = 100 + rng() % 400;
                WriterProcess child([&](const auto &say) {
                    BDevStorage storage(path, AccessType::read_write, LockFlags(true), setup.m_meta_step);
                    const std::uint32_t first = storage.getMaxStateNum();
                    Model model;
                    learnWriters(writers, model);
                    model.extendTo(first);
                    if (first > 0) {
                        if (auto result = stateMatches(storage, model, first); !result) {
                            throw std::runtime_error("the writer that took over: " + std::string(result.message()));
                        }
                    }
                    announceWriter(writers, first + 1, salt);
                    model.startWriter(first + 1, salt);
                    say("K " + std::to_string(first));
                    const auto give_up = Clock::now() + std::chrono::seconds(120);
                    for (std::uint32_t state = first + 1; Clock::now() < give_up; ++state) {
                        if (between && state == first + span + 1) {
                            writeState(storage, model, state);
                            say("I");
                            while (Clock::now() < give_up) {
                                usleep(10000);
                            }
                            return;
                        }
                        commit(storage, model, state);
                        say("C " + std::to_string(state));
                    }
                });
                const std::optional<std::string> opened = child.readLine(60000);
                ASSERT_TRUE(opened && opened->starts_with("K ")) << (opened ? *opened : "no word") << child.drain();
                const std::uint32_t first = static_cast<std::uint32_t>(std::stoul(opened->substr(2)));
                ASSERT_GE(first, acknowledged) << "an acknowledged commit was lost";
                acknowledged = first;
                for (;;) {
                    const std::optional<std::string> line = child.readLine(60000);
                    ASSERT_TRUE(line) << "the writer went quiet at state " << acknowledged << ": " << child.drain();
                    if (*line == "I") {
                        break;
                    }
                    ASSERT_TRUE(line->starts_with("C ")) << *line << child.drain();
                    acknowledged = static_cast<std::uint32_t>(std::stoul(line->substr(2)));
                    if (!between && acknowledged >= first + span) {
                        // Somewhere in the commit after it, or between two.
                        usleep(static_cast<unsigned>(rng() % 3000));
                        break;
                    }
                }
                ASSERT_TRUE(child.kill()) << child.drain();
                (between ? kills_between : kills_during) += 1;
                for (const auto &reader : readers) {
                    ASSERT_FALSE(reader->ended()) << "a reader stopped: " << reader->drain();
                }
            }
            // The last writer commits a few states and closes.
            {
                BDevStorage storage(path, AccessType::read_write, LockFlags(true), setup.m_meta_step);
                const std::uint32_t first = storage.getMaxStateNum();
                ASSERT_GE(first, acknowledged);
                Model model;
                learnWriters(writers, model);
                model.extendTo(first);
                ASSERT_TRUE(stateMatches(storage, model, first));
                announceWriter(writers, first + 1, seed * 1000);
                model.startWriter(first + 1, seed * 1000);
                for (std::uint32_t state = first + 1; state <= first + 3; ++state) {
                    commit(storage, model, state);
                }
                acknowledged = first + 3;
                storage.close();
            }
            ::close(stop[1]);
            std::uint64_t steps = 0, checked = 0, copies = 0;
            for (const auto &reader : readers) {
                const std::optional<std::string> line = reader->readLine(300000);
                ASSERT_TRUE(line && line->starts_with("R ")) << (line ? *line : "no word") << reader->drain();
                std::istringstream in(line->substr(2));
                std::uint64_t state = 0, s = 0, c = 0, k = 0;
                in >> state >> s >> c >> k;
                EXPECT_EQ(acknowledged, state) << "a reader did not reach the last state";
                steps += s;
                checked += c;
                copies += k;
            }
            std::printf("[soak] %s: %u commits, %llu kills during a commit and %llu between commits, %zu readers: "
                        "%llu refreshes, %llu page reads checked, %llu copies checked\n",
                        setup.m_name, acknowledged, static_cast<unsigned long long>(kills_during),
                        static_cast<unsigned long long>(kills_between), readers.size(),
                        static_cast<unsigned long long>(steps), static_cast<unsigned long long>(checked),
                        static_cast<unsigned long long>(copies));
        }

        // A crash at a chosen point of a commit, rebuilt deterministically: the commit
        // runs whole in this process, and the bytes that the crash would not have
        // written (or would have written only in part) are put back as they were before.
        class CrashedCommitTest : public test::TempDirTest
        {
        protected:
            std::string m_copy;
            o_prefix_config m_config;
            Model m_model;
            // The page-store step of the file (none: one block).
            std::optional<std::uint64_t> m_step;

            void SetUp() override
            {
                TempDirTest::SetUp();
                m_copy = m_dir + "/copy.vln";
                BDevStorage::create(m_path, P, 16128, m_step);
                BDevStorage storage(m_path, AccessType::read_only);
                m_config = storage.getConfig();
                m_model.startWriter(1, 1);
            }

            Bytes fileBytes() const
            {
                Bytes bytes;
                CFile file(m_path, AccessType::read_only);
                bytes.resize(file.size());
                file.read(0, bytes.size(), bytes.data());
                return bytes;
            }

            // Puts back the bytes [from, to) of the block at `address` as `before` has them.
            void putBack(const Bytes &before, std::uint64_t address, std::uint64_t from, std::uint64_t to) const
            {
                CFile file(m_path, AccessType::read_write);
                file.write(address + from, to - from, before.data() + address + from);
                file.close();
            }

            // Commits states 1 .. last, then the next state under another writer's plan,
            // and leaves the writer as a crash would (no close); `crash` then rewinds
            // what the crash would not have written, given the file as it was before
            // that last commit.
            template <typename Fn> void commitAndCrash(std::uint32_t last, Fn crash)
            {
                Bytes before;
                {
                    BDevStorage writer(m_path, AccessType::read_write, LockFlags(true));
                    for (std::uint32_t state = 1; state <= last; ++state) {
                        commit(writer, m_model, state);
                    }
                    before = fileBytes();
                    Model dead = m_model;
                    dead.startWriter(last + 1, 99);
                    commit(writer, dead, last + 1);
                }
                crash(before);
            }

            // A writer takes the file over at `expected`, commits one state and closes.
            void takeOver(std::uint32_t expected)
            {
                BDevStorage writer(m_path, AccessType::read_write, LockFlags(true));
                ASSERT_EQ(expected, writer.getMaxStateNum());
                m_model.startWriter(expected + 1, 2);
                commit(writer, m_model, expected + 1);
                writer.close();
            }
        };

        // The new writer must not keep the dead writer's page change-log record of state 2
        // and append its own after it (state 2 would have two records).
        TEST_F(CrashedCommitTest, AnUnfinishedCommitLeavesNoPageChangeLogRecord)
        {
            // The crash comes just before the DRAM change-log record of state 2 reaches
            // the disk: everything else of that commit is there.
            commitAndCrash(1, [&](const Bytes &before) {
                putBack(before, m_config.m_dram_changelog_offset, 0, m_config.m_block_size);
            });
            std::mt19937 rng(5);
            Follower follower(m_path, m_model);
            ASSERT_EQ(1u, follower.state());
            takeOver(1);
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_TRUE(follower.step(false, rng)) << "the reader learns the pages of the new state 2 only";
            {
                BDevStorage reader(m_path, AccessType::read_only);
                EXPECT_TRUE(changeLogMatches(reader, m_model, 2));
            }
            // A copy takes its page change log and its page-store end from the record of
            // its last state.
            {
                BDevStorage source(m_path, AccessType::read_only, LockFlags(), std::nullopt, BaseStorage::NO_LOAD);
                BDevStorage::create(m_copy, P, 16128, std::uint64_t(4) << 20);
                BDevStorage destination(m_copy, AccessType::read_write, LockFlags(true));
                source.copyTo(destination);
                destination.close();
            }
            BDevStorage copy(m_copy, AccessType::read_only);
            ASSERT_EQ(2u, copy.getMaxStateNum());
            EXPECT_TRUE(historyMatches(copy, m_model, 2, rng)) << "the copy";
            EXPECT_TRUE(changeLogMatches(copy, m_model, 2)) << "the copy";
        }

        // A torn last block of the DRAM change log must not hide every record in it, only
        // the unfinished one; else the file falls back to an older state (here 0).
        TEST_F(CrashedCommitTest, ATornDramChangeLogBlockKeepsTheCommittedStates)
        {
            // The crash cuts the rewrite of the DRAM change log's block (which holds the
            // records of states 0 to 4) halfway: its first half new, the rest as it was.
            commitAndCrash(3, [&](const Bytes &before) {
                putBack(before, m_config.m_dram_changelog_offset, m_config.m_block_size / 2, m_config.m_block_size);
            });
            std::mt19937 rng(6);
            {
                BDevStorage reader(m_path, AccessType::read_only);
                ASSERT_EQ(3u, reader.getMaxStateNum()) << "the state before the torn commit";
                EXPECT_TRUE(historyMatches(reader, m_model, 3, rng));
            }
            takeOver(3);
            ASSERT_FALSE(HasFatalFailure());
            BDevStorage reader(m_path, AccessType::read_only);
            ASSERT_EQ(4u, reader.getMaxStateNum());
            EXPECT_TRUE(historyMatches(reader, m_model, 4, rng));
        }

        // A torn last block of the page change log must not hide the records of states 1
        // to 3, with the next writer writing its record of state 4 over them.
        TEST_F(CrashedCommitTest, ATornPageChangeLogBlockKeepsItsRecords)
        {
            // The crash cuts the rewrite of the page change log's block halfway, before
            // the DRAM change-log record of state 4 was written.
            commitAndCrash(3, [&](const Bytes &before) {
                putBack(before, m_config.m_dp_changelog_offset, m_config.m_block_size / 2, m_config.m_block_size);
                putBack(before, m_config.m_dram_changelog_offset, 0, m_config.m_block_size);
            });
            std::mt19937 rng(7);
            {
                BDevStorage reader(m_path, AccessType::read_only);
                ASSERT_EQ(3u, reader.getMaxStateNum());
                EXPECT_TRUE(historyMatches(reader, m_model, 3, rng));
                EXPECT_TRUE(changeLogMatches(reader, m_model, 3));
            }
            takeOver(3);
            ASSERT_FALSE(HasFatalFailure());
            BDevStorage reader(m_path, AccessType::read_only);
            ASSERT_EQ(4u, reader.getMaxStateNum());
            std::vector<std::uint32_t> states;
            reader.fetchDP_ChangeLogs(1, 4,
                                      [&](const o_dp_change_log &record) { states.push_back(record.stateNum()); });
            EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3}), states);
        }

        // The same with a relative page index, and steps of two blocks (eight pages), so
        // that a commit of a few pages more or less claims a group of steps or not: the
        // relative index of two commits of one state differs.
        class RelativeIndexCrashTest : public CrashedCommitTest
        {
        protected:
            RelativeIndexCrashTest() { m_step = 2 * std::uint64_t(16384); }

            static Bytes image(std::uint64_t page, std::uint32_t tag)
            {
                Bytes bytes(P);
                Rng rng{mix(page, tag, 0x5EED)};
                for (std::uint32_t i = 0; i < P; i += 8) {
                    const std::uint64_t word = rng.next();
                    std::memcpy(bytes.data() + i, &word, 8);
                }
                return bytes;
            }

            // Commits `state`: each page with the image of (page, tag).
            static void commitPages(BDevStorage &storage, std::uint32_t state, std::uint64_t first, std::uint64_t count,
                                    std::uint32_t tag)
            {
                for (std::uint64_t page = first; page < first + count; ++page) {
                    storage.write(page * P, state, P, image(page, tag).data());
                }
                ASSERT_TRUE(storage.flush());
            }

            static ::testing::AssertionResult pagesRead(const BDevStorage &storage, std::uint32_t state,
                                                        std::uint64_t first, std::uint64_t count, std::uint32_t tag)
            {
                for (std::uint64_t page = first; page < first + count; ++page) {
                    Bytes got(P);
                    try {
                        storage.read(page * P, state, P, got.data(), READ);
                    } catch (const std::exception &e) {
                        return ::testing::AssertionFailure() << "page " << page << " at state " << state << ": "
                                                             << e.what();
                    }
                    if (got != image(page, tag)) {
                        return ::testing::AssertionFailure() << "page " << page << " at state " << state
                                                             << " reads other bytes";
                    }
                }
                return ::testing::AssertionSuccess();
            }
        };

        // The relative index's record of a state goes to the file before the state's DRAM
        // record. A reader that took that record of a commit that died kept the dead
        // writer's runs, stood past the record that its successor wrote in the same place,
        // and mapped the successor's new pages past their run.
        TEST_F(RelativeIndexCrashTest, AReaderNeverTakesTheRelativeIndexOfACommitThatDied)
        {
            std::optional<BDevStorage> reader;
            {
                BDevStorage writer(m_path, AccessType::read_write, LockFlags(true));
                commitPages(writer, 1, 0, 1, 1);
                reader.emplace(m_path, AccessType::read_only);
                ASSERT_EQ(1u, reader->getMaxStateNum());
                commitPages(writer, 2, 1, 1, 2);
                const Bytes before = fileBytes();
                // State 3 by a writer that dies just before its DRAM record reaches the file.
                commitPages(writer, 3, 2, 1, 99);
                putBack(before, m_config.m_dram_changelog_offset, 0, m_config.m_block_size);
            }
            reader->refresh({});
            ASSERT_EQ(2u, reader->getMaxStateNum());
            ASSERT_TRUE(pagesRead(*reader, 2, 1, 1, 2));
            {
                // Its successor commits state 3 anew, with pages enough for new groups of steps.
                BDevStorage writer(m_path, AccessType::read_write, LockFlags(true));
                ASSERT_EQ(2u, writer.getMaxStateNum());
                commitPages(writer, 3, 10, 20, 3);
                writer.close();
            }
            reader->refresh({});
            ASSERT_EQ(3u, reader->getMaxStateNum());
            EXPECT_TRUE(pagesRead(*reader, 3, 10, 20, 3));
            EXPECT_TRUE(pagesRead(*reader, 3, 0, 1, 1));
            BDevStorage fresh(m_path, AccessType::read_only);
            EXPECT_TRUE(pagesRead(fresh, 3, 10, 20, 3));
        }

        // A reader that meets the block of the relative index's change log in the middle
        // of the writer's rewrite must not take the state without its relative index: the
        // pages of the state's new runs would be mapped past the runs it knows. Here the
        // block stays unreadable: the refresh gives up, and the reader stays where it was.
        TEST_F(RelativeIndexCrashTest, AReaderTakesAStateOnlyWithItsRelativeIndex)
        {
            BDevStorage writer(m_path, AccessType::read_write, LockFlags(true));
            commitPages(writer, 1, 0, 1, 1);
            BDevStorage reader(m_path, AccessType::read_only);
            ASSERT_EQ(1u, reader.getMaxStateNum());
            commitPages(writer, 2, 10, 20, 2);
            // A byte of state 2's record (the first block holds every record so far).
            const Bytes bytes = fileBytes();
            const std::uint64_t block = m_config.m_ext_dram_changelog_offset;
            std::uint64_t last = block + m_config.m_block_size - 17;
            while (bytes[last] == 0) {
                --last;
            }
            const Bytes flipped{static_cast<char>(bytes[last] ^ 0x40)};
            {
                CFile file(m_path, AccessType::read_write);
                file.write(last, 1, flipped.data());
                file.close();
            }
            reader.refresh({});
            if (reader.getMaxStateNum() == 2) {
                ADD_FAILURE() << "state 2 taken without its relative index";
                EXPECT_TRUE(pagesRead(reader, 2, 10, 20, 2));
            }
            putBack(bytes, block, 0, m_config.m_block_size);
            reader.refresh({});
            ASSERT_EQ(2u, reader.getMaxStateNum());
            EXPECT_TRUE(pagesRead(reader, 2, 10, 20, 2));
            EXPECT_TRUE(pagesRead(reader, 2, 0, 1, 1));
        }

        INSTANTIATE_TEST_SUITE_P(
            Kills, KilledWriterTest,
            ::testing::Values(Case{"OneBlockSteps", std::nullopt, std::nullopt, 11},
                              Case{"FourMiBSteps", std::uint64_t(4) << 20, std::nullopt, 23},
                              Case{"OneBlockStepsFrequentCheckpoints", std::nullopt, 2048, 37},
                              Case{"FourMiBStepsFrequentCheckpoints", std::uint64_t(4) << 20, 2048, 41}),
            [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.m_name); });

    }
}
