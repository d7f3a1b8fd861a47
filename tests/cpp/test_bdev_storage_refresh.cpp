// A writer process commits while a reader in this process follows with refresh.
// The writer is a forked child that touches no Python (it opens the file without
// the interpreter-backed lock) and reports failures through its exit code.
#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;
        using Seen = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
        // Page size used for every offset and length: page n starts at byte n * P, so page 13
        // starts at 53248.
        constexpr std::uint32_t P = 4096;

        // Builds P bytes that depend only on the seed, so the child writer and the parent reader
        // can each regenerate the same expected page without sharing data. Each byte is the top 8
        // bits of the running value after one more multiply-add step.
        Bytes pattern(std::uint64_t seed)
        {
            Bytes result(P);
            std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
            for (auto &c : result) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                c = static_cast<char>(x >> 56);
            }
            return result;
        }

        // Page 1 at state s: a few bytes of the image of state 1 changed, so that the
        // writer stores it as a diff.
        Bytes pageOne(std::uint32_t state)
        {
            Bytes page = pattern(1);
            // States accumulate, so pageOne(s) differs from pageOne(s - 1) only at index (s * 97)
            // % P. For example, state 2 sets byte 194 to 2, and state 3 also sets byte 291 to 3.
            for (std::uint32_t s = 2; s <= state; ++s) {
                page[(s * 97) % P] = static_cast<char>(s);
            }
            return page;
        }

        // One end of a pair of pipes.
        struct Channel
        {
            // Read end; receive returns 0 on end of file or error, and 0 never matches a protocol
            // letter, so the waiting side fails its comparison instead of acting on it.
            int in = -1;
            int out = -1;

            void send(char c) const { (void)!::write(out, &c, 1); }
            char receive() const
            {
                char c = 0;
                return ::read(in, &c, 1) == 1 ? c : 0;
            }
        };

        // Parameterized by the optional value passed as the last argument of BDevStorage::create.
        // m_child and m_channel hold the forked writer and the parent's ends of its pipes.
        class RefreshTest : public test::TempDirTest, public ::testing::WithParamInterface<std::optional<std::uint64_t>>
        {
        protected:
            pid_t m_child = -1;
            Channel m_channel;

            void SetUp() override
            {
                TempDirTest::SetUp();
                BDevStorage::create(m_path, P, 16128, GetParam());
            }

            void TearDown() override
            {
                // Reached when a test ended without join, for example after a failed ASSERT.
                // Closing the write end lets a child blocked in receive see end of file and return
                // early, and waitpid then reaps it.
                if (m_child > 0) {
                    ::close(m_channel.out);
                    int status = 0;
                    waitpid(m_child, &status, 0);
                }
                TempDirTest::TearDown();
            }

            // Runs `writer` in a child process; it gets the child's end of the channel
            // and returns the exit code.
            template <typename Fn> void fork(Fn writer)
            {
                // down carries bytes from parent to child, and up carries bytes from child to
                // parent.
                int down[2], up[2];
                ASSERT_EQ(0, pipe(down));
                ASSERT_EQ(0, pipe(up));
                m_child = ::fork();
                ASSERT_NE(-1, m_child);
                if (m_child == 0) {
                    ::close(down[1]);
                    ::close(up[0]);
                    int code = 99;
                    try {
                        // The child opens its own read_write handle after fork, so no storage
                        // object is shared with the parent's reader.
                        BDevStorage storage(m_path, AccessType::read_write, LockFlags(true));
                        code = writer(storage, Channel{down[0], up[1]});
                    } catch (...) {
                        // Any exception becomes exit code 98, so it shows up in join instead of
                        // unwinding into the test framework inside the child.
                        code = 98;
                    }
                    // 'x' is sent after the writer returns, even on failure, so the parent can
                    // wait for the child's storage to be closed.
                    Channel{down[0], up[1]}.send('x');
                    // _exit skips atexit handlers and stdio flushing, so the child does not run
                    // the parent's test teardown a second time.
                    _exit(code);
                }
                ::close(down[0]);
                ::close(up[1]);
                m_channel = Channel{up[0], down[1]};
            }

            int join()
            {
                ::close(m_channel.out);
                int status = 0;
                EXPECT_EQ(m_child, waitpid(m_child, &status, 0));
                m_child = -1;
                // 200 stands for a child that did not exit normally, for example one killed by a
                // signal.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
            }

            static Bytes read(const BDevStorage &storage, std::uint64_t page, std::uint32_t state)
            {
                Bytes result(P);
                storage.read(page * P, state, P, result.data(), FlagSet<AccessOptions>{AccessOptions::read});
                return result;
            }
        };

        TEST_P(RefreshTest, ReaderFollowsCommitsAndLearnsEveryChangedPage)
        {
            // Protocol: 'o' means the storage is open. Each 'g' from the parent releases the next
            // step. '1' follows the commit of state 1, and '5' follows states 2 to 5.
            fork([](BDevStorage &storage, const Channel &channel) {
                channel.send('o');
                if (channel.receive() != 'g') {
                    return 1;
                }
                // State 1 writes whole pages 1 and 2, and flush commits them as one state.
                storage.write(P, 1, P, pattern(1).data());
                storage.write(2 * P, 1, P, pattern(2).data());
                if (!storage.flush()) {
                    return 2;
                }
                channel.send('1');
                if (channel.receive() != 'g') {
                    return 3;
                }
                for (std::uint32_t state = 2; state <= 5; ++state) {
                    // Page 1 is stored as diff runs against its previous image, and page 10 +
                    // state is written whole. Each state therefore changes exactly two pages, for
                    // example pages 1 and 13 at state 3.
                    const Bytes before = pageOne(state - 1), after = pageOne(state);
                    std::vector<std::uint16_t> runs;
                    if (!getDiffs(before.data(), after.data(), P, runs) ||
                        !storage.writeDiffs(P, state, P, after.data(), runs, 8)) {
                        return 4;
                    }
                    storage.write((10 + state) * P, state, P, pattern(10 + state).data());
                    if (!storage.flush()) {
                        return 5;
                    }
                }
                channel.send('5');
                if (channel.receive() != 'g') {
                    return 6;
                }
                // Closed only after the last 'g', while the reader is still open; the test then
                // checks that this commits nothing.
                storage.close();
                return 0;
            });
            ASSERT_EQ('o', m_channel.receive());
            BDevStorage reader(m_path, AccessType::read_only);
            // Before any commit the reader is at state 0 and has nothing to refresh.
            EXPECT_EQ(0u, reader.getMaxStateNum());
            EXPECT_FALSE(reader.beginRefresh());

            m_channel.send('g');
            ASSERT_EQ('1', m_channel.receive());
            Seen seen;
            auto collect = [&](std::uint64_t page, std::uint32_t state) { seen.emplace_back(page, state); };
            // Two-phase refresh: beginRefresh reports that a newer commit exists, and
            // completeRefresh reports each changed page with its state in commit order.
            EXPECT_TRUE(reader.beginRefresh());
            EXPECT_NE(0u, reader.completeRefresh(collect));
            EXPECT_EQ((Seen{{1, 1}, {2, 1}}), seen);
            EXPECT_FALSE(reader.beginRefresh());
            EXPECT_EQ(1u, reader.getMaxStateNum());
            EXPECT_EQ(pattern(1), read(reader, 1, 1));
            EXPECT_EQ(pattern(2), read(reader, 2, 1));
            // Page 1 did not exist at state 0, so reading it there throws.
            EXPECT_THROW(read(reader, 1, 0), IOException);

            m_channel.send('g');
            ASSERT_EQ('5', m_channel.receive());
            seen.clear();
            // refresh does both phases at once and reports the changes of all four states in
            // commit order.
            EXPECT_NE(0u, reader.refresh(collect));
            EXPECT_EQ((Seen{{1, 2}, {12, 2}, {1, 3}, {13, 3}, {1, 4}, {14, 4}, {1, 5}, {15, 5}}), seen);
            EXPECT_EQ(5u, reader.getMaxStateNum());
            for (std::uint32_t state = 1; state <= 5; ++state) {
                EXPECT_EQ(pageOne(state), read(reader, 1, state)) << state;
            }
            EXPECT_EQ(pattern(13), read(reader, 13, 5));

            std::vector<std::uint32_t> states;
            auto gather = [&](const o_dp_change_log &record) { states.push_back(record.stateNum()); };
            // With an upper bound of 5, only states 3 and 4 are returned; std::nullopt leaves the
            // range open and includes 5.
            reader.fetchDP_ChangeLogs(3, 5, gather);
            EXPECT_EQ((std::vector<std::uint32_t>{3, 4}), states);
            states.clear();
            reader.fetchDP_ChangeLogs(3, std::nullopt, gather);
            EXPECT_EQ((std::vector<std::uint32_t>{3, 4, 5}), states);

            m_channel.send('g');
            EXPECT_EQ('x', m_channel.receive());
            EXPECT_EQ(0, join());
            // The writer's close committed nothing new.
            seen.clear();
            // Returns 0 and reports no page when nothing new was committed.
            EXPECT_EQ(0u, reader.refresh(collect));
            EXPECT_TRUE(seen.empty());
            // A reader opened now starts at the last state.
            BDevStorage late(m_path, AccessType::read_only);
            EXPECT_EQ(5u, late.getMaxStateNum());
            EXPECT_EQ(pageOne(5), read(late, 1, 5));
        }

        // The writer commits as fast as it can while the reader refreshes and reads:
        // whatever state the reader reaches, every page it reads there is whole.
        TEST_P(RefreshTest, ReaderNeverSeesAPartialCommit)
        {
            constexpr std::uint32_t STATES = 60;
            // Page 0 is written at every state; page p from 1 to 4 is written when state % 5 == p.
            // For example, state 7 writes pages 0 and 2, and state 10 writes only page 0.
            auto writtenAt = [](std::uint64_t page, std::uint32_t state) { return page == 0 || state % 5 == page; };
            fork([&](BDevStorage &storage, const Channel &channel) {
                channel.send('o');
                if (channel.receive() != 'g') {
                    return 1;
                }
                // There are no handshakes between commits, so the reader's refreshes race with
                // flushes.
                for (std::uint32_t state = 1; state <= STATES; ++state) {
                    for (std::uint64_t page = 0; page < 5; ++page) {
                        if (writtenAt(page, state)) {
                            storage.write(page * P, state, P, pattern(page * 1000 + state).data());
                        }
                    }
                    if (!storage.flush()) {
                        return 2;
                    }
                }
                storage.close();
                return 0;
            });
            ASSERT_EQ('o', m_channel.receive());
            BDevStorage reader(m_path, AccessType::read_only);
            m_channel.send('g');
            std::map<std::uint64_t, std::uint32_t> reported;
            std::set<std::uint32_t> reached;
            // The deadline bounds the loop if the writer stalls or fails before reaching STATES.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (reader.getMaxStateNum() < STATES && std::chrono::steady_clock::now() < give_up) {
                reader.refresh([&](std::uint64_t page, std::uint32_t state) {
                    // Every reported pair must be one the writer wrote, and the states reported
                    // for a page never go backwards.
                    EXPECT_TRUE(writtenAt(page, state)) << page << "@" << state;
                    EXPECT_GE(state, reported[page]);
                    reported[page] = state;
                });
                const std::uint32_t max = reader.getMaxStateNum();
                reached.insert(max);
                for (std::uint64_t page = 0; page < 5 && max > 0; ++page) {
                    // Walks back to the newest state at or below max that wrote this page. For max
                    // 8 and page 2: 8 % 5 is 3 and does not match, 7 % 5 is 2 and matches, so last
                    // is 7 and the page must equal pattern(2007).
                    std::uint32_t last = max;
                    while (last > 0 && !writtenAt(page, last)) {
                        --last;
                    }
                    if (last == 0) {
                        // No state up to max wrote the page yet, for example page 4 at max 2, so
                        // the read throws.
                        EXPECT_THROW(read(reader, page, max), IOException);
                    } else {
                        ASSERT_EQ(pattern(page * 1000 + last), read(reader, page, max)) << page << "@" << max;
                    }
                }
            }
            EXPECT_EQ(STATES, reader.getMaxStateNum());
            // Page 0 changes at every state, so reporting it at 60 shows the reader saw the final
            // commit.
            EXPECT_EQ(STATES, reported[0]);
            EXPECT_EQ(0, join());
            BDevStorage late(m_path, AccessType::read_only);
            EXPECT_EQ(STATES, late.getMaxStateNum());
        }

        // Each test runs twice: once with no value and once with 4u << 20, which is 4194304,
        // passed to create.
        INSTANTIATE_TEST_SUITE_P(Steps, RefreshTest,
                                 ::testing::Values(std::optional<std::uint64_t>(),
                                                   std::optional<std::uint64_t>(4u << 20)));

    }
}
