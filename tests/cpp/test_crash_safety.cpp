// Crash safety of the data file, proven by stopping a writer at every write and sync
// it makes: whole, torn in its last write, or with a power loss that keeps only what
// was synced plus some of the later writes. Whatever the point, the file reopens (for
// reading and for writing) at the last acknowledged state or the one being committed,
// every page of every state reads as the model says, and the writer goes on.
#include "core/memory/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/DRAM_IOStream.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/FaultyFileSystem.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;
        using Pages = std::map<std::uint64_t, Bytes>;
        using test::FaultyFileSystem;
        // Page size in bytes, used both as the file's page size passed to create and as the length
        // of every image; page n lives at byte address n * P.
        constexpr std::uint32_t P = 4096;
        const FlagSet<AccessOptions> READ{AccessOptions::read};
        // A checkpoint in the meta stream at almost every commit, so that crashes hit it.
        constexpr std::uint64_t META_STEP = 64;

        // Returns P pseudo-random bytes fixed by seed alone, so the same seed always rebuilds the
        // same image. The seed is first scrambled, then each byte is the top 8 bits of a fresh
        // linear congruential step, so nearby seeds such as 9000 and 9001 still give unrelated
        // pages.
        Bytes pattern(std::uint64_t seed)
        {
            Bytes result(P);
            // Multiplying the seed before the loop spreads consecutive seeds apart; without it,
            // seeds 1 and 2 would start the recurrence from neighbouring values.
            std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 11;
            for (auto &c : result) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                c = static_cast<char>(x >> 56);
            }
            return result;
        }

        // One page written at a state: in full, or as the diff from its previous image.
        struct PageWrite
        {
            std::uint64_t page;
            Bytes image;
            bool as_diff;
        };

        // States 1..N of random page writes, and the pages as each state leaves them.
        struct Plan
        {
            // Index 0 stays empty so that commits[s] holds exactly the writes of state s.
            std::vector<std::vector<PageWrite>> commits; // [0] unused
            // states[s] is the full page map after state s; states[0] is the empty map a freshly
            // created file starts from.
            std::vector<Pages> states;                   // [0] empty
            // For the count of 12 used by CrashTest this is 6, so crashes also land in the close
            // and reopen events between states 6 and 7.
            std::uint32_t reopen_after = 0;              // the writer closes and reopens here

            std::uint32_t last() const { return static_cast<std::uint32_t>(commits.size() - 1); }

            // Builds count states from a seeded generator, so one seed gives one plan every time.
            // The pool must hold at least 3 distinct pages, or the loop picking up to 3 distinct
            // pages may never end.
            static Plan make(unsigned seed, std::uint32_t count, const std::vector<std::uint64_t> &pool)
            {
                std::mt19937 rng(seed);
                Plan plan;
                plan.commits.resize(1);
                plan.states.resize(1);
                plan.reopen_after = count / 2;
                for (std::uint32_t state = 1; state <= count; ++state) {
                    // Each state starts as a copy of the previous one, so pages untouched by this
                    // commit keep their old images.
                    Pages pages = plan.states.back();
                    std::vector<PageWrite> writes;
                    // Between 1 and 3 distinct pages per state, drawn from the pool with retries
                    // on repeats.
                    const std::size_t n = 1 + rng() % 3;
                    std::vector<std::uint64_t> chosen;
                    while (chosen.size() < n) {
                        const std::uint64_t page = pool[rng() % pool.size()];
                        if (std::find(chosen.begin(), chosen.end(), page) == chosen.end()) {
                            chosen.push_back(page);
                        }
                    }
                    for (std::uint64_t page : chosen) {
                        auto it = pages.find(page);
                        // A diff is only possible against an image the page already has, so a
                        // page's first write is always full.
                        const bool as_diff = it != pages.end() && rng() % 2 == 0;
                        Bytes image = as_diff ? it->second : pattern(rng());
                        if (as_diff) {
                            // Three random bytes are overwritten; they may happen to keep their
                            // old values, so a diff image can equal its base, a case commit
                            // handles by falling back to a full write.
                            for (int k = 0; k < 3; ++k) {
                                image[rng() % P] = static_cast<char>(rng());
                            }
                        }
                        // The model records the image the state leaves, whichever way it is
                        // written.
                        pages[page] = image;
                        writes.push_back({page, std::move(image), as_diff});
                    }
                    plan.commits.push_back(std::move(writes));
                    plan.states.push_back(std::move(pages));
                }
                return plan;
            }
        };

        struct Outcome
        {
            // True only if create returned before the simulated crash, which is what makes a file
            // worth checking afterwards.
            bool created = false;
            // The last state whose flush returned before the process died.
            std::uint32_t acknowledged = 0;
        };

        // Every writer uses the same lock flag and META_STEP, so a reopened writer behaves like
        // the one the crash killed.
        std::unique_ptr<BDevStorage> openWriter(const std::string &path)
        {
            return std::make_unique<BDevStorage>(path, AccessType::read_write, LockFlags(true), META_STEP);
        }

        // Writes one state's pages and flushes, which is what makes the state committed. before is
        // the model of the previous state and supplies the base image for each diff write.
        void commit(BDevStorage &storage, std::uint32_t state, const std::vector<PageWrite> &writes,
                    const Pages &before)
        {
            for (const PageWrite &write : writes) {
                const std::uint64_t address = write.page * P;
                // A diff write needs both getDiffs to find runs and writeDiffs to accept them; if
                // either returns false the loop falls through to a full page write, so every page
                // in writes is written one way or the other.
                if (write.as_diff) {
                    std::vector<std::uint16_t> runs;
                    // at() requires the page to exist in the previous state, which Plan::make
                    // guarantees by only marking existing pages as diffs.
                    const Bytes &base = before.at(write.page);
                    if (getDiffs(base.data(), write.image.data(), P, runs) &&
                        storage.writeDiffs(address, state, P, write.image.data(), runs, 8)) {
                        continue;
                    }
                }
                storage.write(address, state, P, write.image.data());
            }
            // The return value is not checked; whether the state counts as acknowledged is decided
            // by the caller from fs.crashed().
            storage.flush();
        }

        // Runs the plan against a new file at `path`; stops early only by dying.
        Outcome run(const std::string &path, const Plan &plan, std::optional<std::uint64_t> step,
                    const FaultyFileSystem &fs)
        {
            Outcome outcome;
            try {
                // The file is created with the case's step, which also shapes every write the
                // crash tests later replay.
                BDevStorage::create(path, P, 16128, step);
                // Checked after create returns: a crash during create leaves created false, and
                // expectRecovers then skips the file.
                outcome.created = !fs.crashed();
                // Runs on even after a crash, since the faulty file system keeps the dead
                // process's later writes off the disk; the loop may also end early through an
                // exception.
                auto writer = openWriter(path);
                for (std::uint32_t state = 1; state <= plan.last(); ++state) {
                    commit(*writer, state, plan.commits[state], plan.states[state - 1]);
                    // A state is acknowledged only when its flush returned while the process was
                    // still alive; for a crash inside state 4's flush this stays 3.
                    if (!fs.crashed()) {
                        outcome.acknowledged = state;
                    }
                    // Closing and reopening mid-run puts the close and open paths' own writes and
                    // syncs among the crash points.
                    if (state == plan.reopen_after) {
                        writer->close();
                        writer = openWriter(path);
                    }
                }
                writer->close();
            } catch (const std::exception &e) {
                // After the process died, whatever it does is never seen on disk.
                if (!fs.crashed()) {
                    ADD_FAILURE() << "the workload failed before any crash: " << e.what();
                }
            }
            return outcome;
        }

        // Reads one whole page of the given state through the read-only flag.
        Bytes readPage(const BDevStorage &storage, std::uint64_t page, std::uint32_t state)
        {
            Bytes result(P);
            storage.read(page * P, state, P, result.data(), READ);
            return result;
        }

        // Every page of every state up to the storage's last one is as the plan says.
        void expectModel(const BDevStorage &storage, const Plan &plan, const std::string &what)
        {
            // Checks up to the storage's own maximum, which after a crash may be the acknowledged
            // state or the one after it; states beyond it are not read.
            const std::uint32_t last = storage.getMaxStateNum();
            for (std::uint32_t state = 1; state <= last; ++state) {
                // Only pages the plan has written by that state are read, so never-written pages
                // are not compared.
                for (const auto &[page, image] : plan.states[state]) {
                    EXPECT_EQ(image, readPage(storage, page, state)) << what << ": page " << page << " at state "
                                                                     << state;
                }
            }
        }

        // The file as a crash left it: reopens at `acknowledged` or the next state, reads
        // as the model in both modes, and takes a further commit.
        void expectRecovers(const std::string &path, const Plan &plan, const Outcome &outcome,
                            const std::string &what)
        {
            // Without a finished create there is no file the workload promised, so nothing is
            // checked.
            if (!outcome.created) {
                return;
            }
            SCOPED_TRACE(what);
            try {
                std::uint32_t state = 0;
                {
                    // The reader lives in its own block so it is closed before the writer opens
                    // the same file.
                    BDevStorage reader(path, AccessType::read_only);
                    state = reader.getMaxStateNum();
                    // The reopened state may not fall behind what was acknowledged.
                    EXPECT_GE(state, outcome.acknowledged);
                    // At most one state past the acknowledged one, capped at the plan's end: with
                    // 5 acknowledged the file may reopen at 5 or 6; with all 12 acknowledged it
                    // must be 12.
                    EXPECT_LE(state, std::min(outcome.acknowledged + 1, plan.last()));
                    expectModel(reader, plan, "reader");
                }
                auto writer = openWriter(path);
                // The writer must see the same state the reader found, or the two open paths
                // recover differently.
                EXPECT_EQ(state, writer->getMaxStateNum());
                expectModel(*writer, plan, "writer");
                // A state the crash cut off is committed afresh, with other content.
                Pages next = plan.states[state];
                // A seed no plan page uses, so if the crash cut off the plan's state + 1, its old
                // content cannot pass as this new commit.
                const Bytes image = pattern(9000 + state);
                // Page 7 is written at state + 1 whether or not it is in the pool, so the new
                // state always differs from the one the crash interrupted.
                writer->write(7 * P, state + 1, P, image.data());
                next[7] = image;
                // Unlike the workload, recovery requires this flush to report success.
                ASSERT_TRUE(writer->flush());
                writer->close();
                writer.reset();

                // Reopened read-only after the writer is closed, so the check sees only what
                // reached the file.
                BDevStorage reader(path, AccessType::read_only);
                EXPECT_EQ(state + 1, reader.getMaxStateNum());
                for (const auto &[page, bytes] : next) {
                    EXPECT_EQ(bytes, readPage(reader, page, state + 1)) << "page " << page << " after recovery";
                }
                // Older states must still read as the model after the new commit, so it must not
                // disturb them.
                for (std::uint32_t s = 1; s <= state; ++s) {
                    for (const auto &[page, bytes] : plan.states[s]) {
                        EXPECT_EQ(bytes, readPage(reader, page, s)) << "page " << page << " at state " << s;
                    }
                }
                std::vector<std::uint32_t> logged;
                // Every page change-log record from state 0 onward is collected in the order
                // fetched.
                reader.fetchDP_ChangeLogs(0, std::nullopt,
                                          [&](const o_dp_change_log &record) { logged.push_back(record.stateNum()); });
                std::vector<std::uint32_t> expected;
                // Exactly one record per state 1..state + 1 in ascending order, so a record left
                // by the cut-off commit would appear as a duplicate or out of order.
                for (std::uint32_t s = 1; s <= state + 1; ++s) {
                    expected.push_back(s);
                }
                EXPECT_EQ(expected, logged) << "one page change-log record per committed state";
            } catch (const std::exception &e) {
                // Any exception while opening, reading or committing counts as a failed recovery
                // for this crash point.
                ADD_FAILURE() << "recovery failed: " << e.what();
            }
        }

        // Replaces the file at path with the given bytes, truncating whatever was there.
        void writeFile(const std::string &path, const std::string &bytes)
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }

        // One parametrisation: a name for gtest, the meta step passed to create, the page pool for
        // Plan::make and the plan's seed.
        struct CrashCase
        {
            const char *name;
            // No value leaves the step to create's default; the instantiations also use 4 MiB.
            std::optional<std::uint64_t> step;
            std::vector<std::uint64_t> pool;
            unsigned seed;

            // Lets gtest print a parameter by its name.
            friend std::ostream &operator<<(std::ostream &out, const CrashCase &c) { return out << c.name; }
        };

        // Each test case first does a crash-free run to learn how many events the workload issues,
        // then replays it from scratch with a crash placed at chosen events.
        class CrashTest : public test::TempDirTest, public ::testing::WithParamInterface<CrashCase>
        {
        protected:
            Plan m_plan;
            // Number of write and sync events in the crash-free run; crash indices run from 0 to
            // one less than this.
            std::size_t m_events = 0;

            void SetUp() override
            {
                TempDirTest::SetUp();
                // 12 states, so the writer reopens after state 6.
                m_plan = Plan::make(GetParam().seed, 12, GetParam().pool);
                // A run without a crash counts the events and checks the plan itself.
                FaultyFileSystem fs;
                const Outcome outcome = run(m_path, m_plan, GetParam().step, fs);
                m_events = fs.eventCount();
                // The crash-free run must acknowledge every state, otherwise the plan or workload
                // is faulty before any crash is injected.
                ASSERT_EQ(m_plan.last(), outcome.acknowledged);
                // Crash runs create their own file, so the clean run's file is removed.
                std::filesystem::remove(m_path);
            }

            // A fresh run that dies at `event`; returns what it acknowledged and its log.
            Outcome crashAt(std::size_t event, std::optional<std::size_t> sectors,
                            std::vector<FaultyFileSystem::Event> *log = nullptr)
            {
                // Each run starts with no file, so create always takes its first-time path.
                std::filesystem::remove(m_path);
                FaultyFileSystem fs;
                fs.crashAt(event, sectors);
                const Outcome outcome = run(m_path, m_plan, GetParam().step, fs);
                // Crashing at m_events lies past the last event, so it never fires; any earlier
                // index must fire, or the runs are not issuing the same events as the clean run.
                EXPECT_EQ(event < m_events, fs.crashed());
                if (log) {
                    *log = fs.events();
                }
                return outcome;
            }
        };

        // Stops the process after each event in turn, with every earlier event fully on disk and
        // nothing after it.
        TEST_P(CrashTest, ProcessStopsAfterAnyWriteOrSync)
        {
            for (std::size_t event = 0; event < m_events; ++event) {
                // No sector count means the event at the crash index is not torn.
                const Outcome outcome = crashAt(event, std::nullopt);
                expectRecovers(m_path, m_plan, outcome, "stopped after event " + std::to_string(event));
                // Stops at the first crash point that fails, so one fault does not flood the
                // output.
                if (HasFailure()) {
                    return;
                }
            }
        }

        // Tears each multi-sector write at three points, leaving later events out.
        TEST_P(CrashTest, LastWriteTornAtSectorBoundaries)
        {
            std::vector<FaultyFileSystem::Event> log;
            // Index m_events never fires, so this is a full run used only for its event log; the
            // torn runs rely on event indices matching this log.
            crashAt(m_events, std::nullopt, &log);
            for (std::size_t event = 0; event < log.size(); ++event) {
                const auto &entry = log[event];
                // A write of one sector or less cannot be split at a sector boundary, so it is
                // skipped.
                if (entry.kind != FaultyFileSystem::Kind::write || entry.bytes.size() <= FaultyFileSystem::SECTOR) {
                    continue;
                }
                // Sectors the write touches, counting a partial first and last. For a write
                // starting 10 bytes into a sector and 2 sectors long, this is (10 + 2*SECTOR +
                // SECTOR - 1) / SECTOR = 3.
                const std::size_t sectors =
                    (entry.offset % FaultyFileSystem::SECTOR + entry.bytes.size() + FaultyFileSystem::SECTOR - 1) /
                    FaultyFileSystem::SECTOR;
                // The size check makes sectors at least 2, so every kept count is between 1 and
                // sectors - 1; with sectors 2 all three are 1 and the same tear runs three times.
                for (std::size_t kept : {std::size_t(1), sectors / 2, sectors - 1}) {
                    const Outcome outcome = crashAt(event, kept);
                    expectRecovers(m_path, m_plan, outcome,
                                   "event " + std::to_string(event) + " torn after " + std::to_string(kept) +
                                       " of " + std::to_string(sectors) + " sectors");
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }

        // Replays each crash point as a power loss, where writes since the last sync may be lost,
        // kept, or kept in part.
        TEST_P(CrashTest, PowerLossKeepsTheSyncedStateAndSomeLaterWrites)
        {
            // The generator is seeded from the case, so every variant's choices repeat from run to
            // run.
            std::mt19937 rng(GetParam().seed * 7 + 1);
            for (std::size_t event = 0; event < m_events; ++event) {
                std::vector<FaultyFileSystem::Event> log;
                const Outcome outcome = crashAt(event, std::nullopt, &log);
                // Nothing after the last sync, a prefix of the later writes with its last
                // one torn, and a random subset of them.
                for (int variant = 0; variant < 3; ++variant) {
                    std::size_t seen = 0;
                    // Number of later writes kept whole in variant 1, from 0 to 3; the one after
                    // them is torn.
                    const std::size_t prefix = rng() % 4;
                    // Called once per write the power loss may still affect, in order; seen
                    // numbers those calls, and the return is the number of sectors kept, WHOLE or
                    // DROP.
                    auto choose = [&](std::size_t) -> std::size_t {
                        const std::size_t index = seen++;
                        switch (variant) {
                        case 0:
                            return FaultyFileSystem::DROP;
                        case 1:
                            // With prefix 2 the first two unsynced writes survive whole, the third
                            // keeps 1 to 8 sectors and the rest are dropped.
                            return index < prefix ? FaultyFileSystem::WHOLE
                                   : index == prefix ? 1 + rng() % 8
                                                     : FaultyFileSystem::DROP;
                        default:
                            return rng() % 2 == 0 ? FaultyFileSystem::WHOLE : FaultyFileSystem::DROP;
                        }
                    };
                    // Rebuilds the file as the disk would hold it after replaying all logged
                    // events with these choices.
                    const auto image = FaultyFileSystem::powerLossImage(log, m_path, log.size(), choose);
                    std::filesystem::remove(m_path);
                    // An empty result means the file itself is gone after the power loss,
                    // acceptable only while create had not yet returned.
                    if (!image) {
                        // The file's entry itself was lost: only before create returned.
                        EXPECT_FALSE(outcome.created) << "event " << event;
                        continue;
                    }
                    // The rebuilt bytes replace the file the crashed run left.
                    writeFile(m_path, *image);
                    expectRecovers(m_path, m_plan, outcome,
                                   "power loss after event " + std::to_string(event) + ", variant " +
                                       std::to_string(variant));
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }


        // Power is lost right after create or copyTo returns, before anything else syncs:
        // the new file is there (its directory entry too) and opens at its state.
        class DurableFileTest : public test::TempDirTest
        {
        protected:
            // Every write not covered by a sync is lost, the harshest case for a power loss.
            static std::size_t dropUnsynced(std::size_t) { return FaultyFileSystem::DROP; }

            // The file as the power loss leaves it, written back in place.
            static bool restoreAfterPowerLoss(const FaultyFileSystem &fs, const std::string &path)
            {
                // The log holds everything create or copyTo did under this file system, syncs
                // included.
                const auto events = fs.events();
                const auto image = FaultyFileSystem::powerLossImage(events, path, events.size(), dropUnsynced);
                // Removed before rewriting so a lost file stays absent instead of keeping the
                // crashed run's bytes.
                std::filesystem::remove(path);
                if (image) {
                    writeFile(path, *image);
                }
                // True when the file survived the power loss.
                return image.has_value();
            }
        };

        // For both the default step and a 4 MiB step, a file just created must survive dropping
        // every unsynced write and still accept a first commit.
        TEST_F(DurableFileTest, CreatedFileSurvivesAPowerLoss)
        {
            // An empty optional leaves the step to create's default; the other value is 4 MiB.
            for (std::optional<std::uint64_t> step : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>(4u << 20)}) {
                std::filesystem::remove(m_path);
                bool kept = false;
                {
                    FaultyFileSystem fs;
                    // Nothing syncs after create returns, so whatever survives is what create
                    // itself made durable.
                    BDevStorage::create(m_path, P, 16128, step);
                    kept = restoreAfterPowerLoss(fs, m_path);
                }
                ASSERT_TRUE(kept) << "the new file's directory entry was not synced";
                BDevStorage reader(m_path, AccessType::read_only);
                // A fresh file reopens with no committed state.
                EXPECT_EQ(0u, reader.getMaxStateNum());
                auto writer = openWriter(m_path);
                const Bytes image = pattern(5);
                writer->write(3 * P, 1, P, image.data());
                EXPECT_TRUE(writer->flush());
                // The first commit after recovery is read back at state 1 through the writer
                // itself.
                EXPECT_EQ(image, readPage(*writer, 3, 1));
                writer->close();
            }
        }

        TEST_F(DurableFileTest, CopySurvivesAPowerLoss)
        {
            // Six states over five pages, written to the source without any faults.
            const Plan plan = Plan::make(5, 6, {0, 1, 2, 9, 20});
            BDevStorage::create(m_path, P, 16128);
            {
                auto writer = openWriter(m_path);
                for (std::uint32_t state = 1; state <= plan.last(); ++state) {
                    commit(*writer, state, plan.commits[state], plan.states[state - 1]);
                }
                writer->close();
            }
            // m_dir is the test's temporary directory, so the copy sits beside the source.
            const std::string copy = m_dir + "/copy.vln";
            bool kept = false;
            {
                // Only the copy's creation and filling run under the faulty file system, so only
                // that work can be lost.
                FaultyFileSystem fs;
                // The copy gets a different step than the source's default, so copyTo must carry
                // states between files laid out differently.
                BDevStorage::create(copy, P, 16128, 2 * 16384);
                BDevStorage destination(copy, AccessType::read_write, LockFlags(true));
                // Source opened read-only with NO_LOAD as the only access copyTo needs here.
                BDevStorage source(m_path, AccessType::read_only, LockFlags(), std::nullopt, BaseStorage::NO_LOAD);
                source.copyTo(destination);
                // Only the copy is rebuilt; the source file is left as written.
                kept = restoreAfterPowerLoss(fs, copy);
            }
            ASSERT_TRUE(kept);
            BDevStorage reader(copy, AccessType::read_only);
            // Every state of the source must have reached the copy's disk before copyTo returned.
            EXPECT_EQ(plan.last(), reader.getMaxStateNum());
            expectModel(reader, plan, "copy");
        }

        // A block appended to is rewritten from the sector holding the append to its end,
        // not whole. Torn after any of its sectors, or lost, that rewrite leaves the block
        // reading as the chunks it held before; kept whole, with the new one too.
        class PartialRewriteTest : public test::TempDirTest
        {
        };

        TEST_F(PartialRewriteTest, TornRewriteOfAnAppendedBlockReadsAsTheVersionBefore)
        {
            // Block size and the block's file offset; the file is created with BEGIN zero bytes so
            // the block starts at its end.
            constexpr std::uint32_t B = 4096;
            constexpr std::uint64_t BEGIN = 4096;
            struct Case
            {
                std::uint32_t first; // bytes of the chunk already synced
                std::uint32_t second; // bytes of the chunk appended after
            };
            // The append starts inside the first sector, at a sector boundary, deep in
            // the block, and runs over several sectors up to the checksum's sector.
            for (const Case c : {Case{100, 40}, Case{508, 40}, Case{1500, 1200}, Case{2900, B - 16 - 2900 - 8}}) {
                SCOPED_TRACE("chunks of " + std::to_string(c.first) + " and " + std::to_string(c.second));
                // Both images start as P pattern bytes and are cut to the chunk lengths.
                Bytes first = pattern(c.first), second = pattern(c.second + 1);
                first.resize(c.first);
                second.resize(c.second);
                std::filesystem::remove(m_path);
                CFile::create(m_path, Bytes(BEGIN, 0));
                std::vector<FaultyFileSystem::Event> log;
                {
                    FaultyFileSystem fs;
                    CFile file(m_path, AccessType::read_write);
                    BlockIOStream stream(file, BEGIN, B, {}, AccessType::read_write, true);
                    stream.addChunk(c.first);
                    stream.appendToChunk(first.data(), first.size());
                    // The first chunk is flushed on its own, so the second flush can only be the
                    // append's rewrite.
                    stream.flush();
                    stream.addChunk(c.second);
                    stream.appendToChunk(second.data(), second.size());
                    stream.flush(true);
                    file.close();
                    // The log is copied before the file system goes out of scope, so it is kept
                    // after the block.
                    log = fs.events();
                }
                ASSERT_FALSE(log.empty());
                // The test requires the log to end with the rewrite itself.
                const auto &rewrite = log.back();
                ASSERT_EQ(FaultyFileSystem::Kind::write, rewrite.kind);
                // The first chunk's bytes end at 4 + first: the rewrite starts at their sector.
                const std::uint64_t from = BEGIN + (4 + c.first) / FaultyFileSystem::SECTOR * FaultyFileSystem::SECTOR;
                EXPECT_EQ(from, rewrite.offset);
                // The rewrite runs from its start sector to the block's end.
                EXPECT_EQ(BEGIN + B - from, rewrite.bytes.size());
                // from and BEGIN + B both lie on sector boundaries, so this division is exact.
                const std::size_t sectors = rewrite.bytes.size() / FaultyFileSystem::SECTOR;
                // kept runs from 0, the rewrite lost entirely, through every partial count, to
                // sectors, which stands for the rewrite kept whole.
                for (std::size_t kept = 0; kept <= sectors; ++kept) {
                    const auto image = FaultyFileSystem::powerLossImage(
                        log, m_path, log.size(),
                        [&](std::size_t) { return kept == sectors ? FaultyFileSystem::WHOLE : kept; });
                    ASSERT_TRUE(image);
                    writeFile(m_path, *image);
                    CFile file(m_path, AccessType::read_only);
                    BlockIOStream reader(file, BEGIN, B, {}, AccessType::read_only, true);
                    std::vector<Bytes> chunks;
                    Bytes buffer;
                    // readChunk returns 0 once no chunk is left, ending the loop; buffer may hold
                    // more than length bytes, so only length are kept.
                    while (const std::uint32_t length = reader.readChunk(buffer)) {
                        chunks.emplace_back(buffer.begin(), buffer.begin() + length);
                    }
                    std::vector<Bytes> expected{first};
                    // Only the rewrite kept whole may show the second chunk; any tear must hide it
                    // entirely.
                    if (kept == sectors) {
                        expected.push_back(second);
                    }
                    EXPECT_EQ(expected, chunks) << kept << " of " << sectors << " sectors kept";
                }
            }
        }

        // The commit point's block: its new bytes are synced ahead of the sector holding
        // its link and checksum, which then goes out alone. Lost, that sector leaves the
        // block reading as before, though the new bytes are on disk; kept, with them.
        TEST_F(PartialRewriteTest, ChecksumSectorWrittenAfterTheSyncedBytesIsTheCommitPoint)
        {
            constexpr std::uint32_t B = 4096;
            constexpr std::uint64_t BEGIN = 4096;
            // Appends that end in the first sector, across sectors, and in the last sector.
            for (const std::uint32_t second : {40u, 1500u, B - 16 - 104 - 8}) {
                SCOPED_TRACE("appending " + std::to_string(second) + " bytes");
                Bytes first = pattern(1), next = pattern(2);
                first.resize(100);
                next.resize(second);
                std::filesystem::remove(m_path);
                CFile::create(m_path, Bytes(BEGIN, 0));
                std::vector<FaultyFileSystem::Event> log;
                {
                    FaultyFileSystem fs;
                    CFile file(m_path, AccessType::read_write);
                    BlockIOStream stream(file, BEGIN, B, {}, AccessType::read_write, true);
                    stream.addChunk(static_cast<std::uint32_t>(first.size()));
                    stream.appendToChunk(first.data(), first.size());
                    stream.flush();
                    stream.addChunk(second);
                    stream.appendToChunk(next.data(), next.size());
                    // The new bytes go out first, and the fsync makes them durable before the
                    // final flush writes the checksum sector.
                    stream.flushAheadOfChecksum();
                    file.fsync();
                    stream.flush(true);
                    file.close();
                    log = fs.events();
                }
                ASSERT_FALSE(log.empty());
                const auto &last = log.back();
                ASSERT_EQ(FaultyFileSystem::Kind::write, last.kind);
                // The final write must be only the block's last sector, the one holding the link
                // and checksum.
                EXPECT_EQ(BEGIN + B - FaultyFileSystem::SECTOR, last.offset);
                EXPECT_EQ(FaultyFileSystem::SECTOR, last.bytes.size());
                for (const bool kept : {false, true}) {
                    // Dropping the last write leaves the new bytes on disk from the synced earlier
                    // flush; keeping it whole shows whether the checksum sector alone decides
                    // which version reads.
                    const auto image = FaultyFileSystem::powerLossImage(log, m_path, log.size(), [&](std::size_t) {
                        return kept ? FaultyFileSystem::WHOLE : FaultyFileSystem::DROP;
                    });
                    ASSERT_TRUE(image);
                    writeFile(m_path, *image);
                    CFile file(m_path, AccessType::read_only);
                    BlockIOStream reader(file, BEGIN, B, {}, AccessType::read_only, true);
                    std::vector<Bytes> chunks;
                    Bytes buffer;
                    while (const std::uint32_t length = reader.readChunk(buffer)) {
                        chunks.emplace_back(buffer.begin(), buffer.begin() + length);
                    }
                    std::vector<Bytes> expected{first};
                    if (kept) {
                        expected.push_back(next);
                    }
                    EXPECT_EQ(expected, chunks) << (kept ? "checksum sector kept" : "checksum sector lost");
                }
            }
        }

        // A DRAM chunk place written again sends only the sectors that differ from what it
        // holds: the header's (hash and state change) and the changed byte's. Lost in any
        // part before the change-log record, the new version fails its hash and the
        // previous state loads; kept whole with the record, the new one does.
        TEST_F(PartialRewriteTest, DramChunkPlaceRewrittenBySectorsLoadsAsAWholeWrite)
        {
            // DP is the page length this stream holds in DRAM, 32 bytes less than the block.
            constexpr std::uint32_t B = 16384;
            constexpr std::uint32_t DP = B - 32;
            constexpr std::uint64_t STREAM = 4096;
            // The change log's block follows the stream's block in the file.
            constexpr std::uint64_t LOG = STREAM + B;
            // Index 9000 lies in a different sector from the page's start for the sector sizes
            // this test assumes, which the assertions below check.
            constexpr std::size_t CHANGED = 9000; // a byte of the page, far from the header
            CFile::create(m_path, Bytes(STREAM, 0));
            struct Side
            {
                std::unique_ptr<CFile> file;
                std::unique_ptr<DRAM_ChangeLogStream> log;
                std::unique_ptr<DRAM_IOStream> stream;
            };
            // Opens the file with a change log and a DRAM stream over it, then loads the stream's
            // pages from the log; used both for writing and for every rebuilt image.
            const auto open = [&](AccessType access) {
                auto side = std::make_unique<Side>();
                Side *s = side.get();
                // Reports the file's end for growth: at least past the two fixed blocks, and past
                // whichever stream has reached its end. It captures the Side pointer and checks
                // for null because it may run before both streams are assigned.
                auto tail = [s] {
                    std::uint64_t result = LOG + B;
                    if (s->stream && s->stream->isEOS()) {
                        result = std::max(result, s->stream->tail());
                    }
                    if (s->log && s->log->isEOS()) {
                        result = std::max(result, s->log->tail());
                    }
                    return result;
                };
                side->file = std::make_unique<CFile>(m_path, access);
                side->log = std::make_unique<DRAM_ChangeLogStream>(*side->file, LOG, B, tail, access);
                side->stream = std::make_unique<DRAM_IOStream>(*side->file, STREAM, B, tail, access, DP);
                side->stream->load(*side->log);
                return side;
            };
            const auto pageOf = [&](Side &side) {
                // Page 1 read without the write flag; the copy is DP bytes.
                const auto *bytes = reinterpret_cast<const char *>(side.stream->getDRAM_Prefix()->getPage(1, false));
                return Bytes(bytes, bytes + DP);
            };
            Bytes page = pattern(7);
            // pattern gives 4096 bytes; the rest of the page is filled with 5.
            page.resize(DP, 5);
            // The empty entry at index 0 lets versions[s] be the page as state s left it.
            std::vector<Bytes> versions{Bytes()};
            std::vector<FaultyFileSystem::Event> log;
            std::uint64_t place = 0;
            {
                FaultyFileSystem fs;
                auto writer = open(AccessType::read_write);
                for (std::uint32_t state = 1; state <= 5; ++state) {
                    // Only one byte changes between states, so each rewrite differs from the
                    // place's contents in that byte's sector plus the header's.
                    page[CHANGED] = static_cast<char>(state);
                    // The page is written through getPage(1, true) before each state's flush.
                    std::memcpy(writer->stream->getDRAM_Prefix()->getPage(1, true), page.data(), DP);
                    versions.push_back(page);
                    if (state == 5) {
                        // Everything before is durable; what follows is this commit alone.
                        writer->file->fsync();
                    }
                    writer->stream->flushUpdates(state, *writer->log);
                    writer->log->flush(true);
                }
                // File offset of the chunk place page 1 ended up in; writes inside this range are
                // the chunk's runs.
                place = writer->stream->getPageVersion(1)->second;
                writer->file->close();
                log = fs.events();
            }
            // The last commit's writes: the chunk's runs, then the change log's block.
            std::vector<std::size_t> chunk_writes;
            // Index of the last sync in the log; the writes after it belong to state 5.
            std::size_t last_sync = 0;
            for (std::size_t i = 0; i < log.size(); ++i) {
                if (log[i].kind == FaultyFileSystem::Kind::sync) {
                    last_sync = i;
                }
            }
            // Keeps the writes after the sync that fall in the place's B bytes, in log order.
            for (std::size_t i = last_sync + 1; i < log.size(); ++i) {
                if (log[i].kind == FaultyFileSystem::Kind::write && log[i].offset >= place &&
                    log[i].offset < place + B) {
                    chunk_writes.push_back(i);
                }
            }
            ASSERT_EQ(2u, chunk_writes.size()) << "the header's sector and the changed byte's";
            // The changed byte's file offset, 24 bytes past the place's start plus its index in
            // the page, is rounded down to its sector for the second write's expected offset.
            const std::uint64_t changed_at = place + 24 + CHANGED;
            EXPECT_EQ(place, log[chunk_writes[0]].offset);
            EXPECT_EQ(FaultyFileSystem::SECTOR, log[chunk_writes[0]].bytes.size());
            EXPECT_EQ(changed_at / FaultyFileSystem::SECTOR * FaultyFileSystem::SECTOR, log[chunk_writes[1]].offset);
            EXPECT_EQ(FaultyFileSystem::SECTOR, log[chunk_writes[1]].bytes.size());
            // Power lost with the record gone and either run (or both) of the chunk on disk.
            for (const std::size_t kept_run : {0, 1, 2}) {
                for (const bool record : {false, true}) {
                    if (record && kept_run != 2) {
                        continue; // the record follows every chunk it names to disk
                    }
                    const auto image = FaultyFileSystem::powerLossImage(log, m_path, log.size(), [&](std::size_t i) {
                        const bool chunk = std::find(chunk_writes.begin(), chunk_writes.end(), i) != chunk_writes.end();
                        // Writes outside the chunk, including the change-log block, are kept whole
                        // or dropped together according to record.
                        if (!chunk) {
                            return record ? FaultyFileSystem::WHOLE : FaultyFileSystem::DROP;
                        }
                        // The argument is the log index of each write, so it can be matched
                        // against chunk_writes.
                        const bool keep = kept_run == 2 || i == chunk_writes[kept_run];
                        return keep ? FaultyFileSystem::WHOLE : FaultyFileSystem::DROP;
                    });
                    ASSERT_TRUE(image);
                    writeFile(m_path, *image);
                    auto reader = open(AccessType::read_only);
                    // Only the full chunk with its record loads state 5; any loss before the
                    // record must fall back to state 4.
                    EXPECT_EQ(record ? versions[5] : versions[4], pageOf(*reader))
                        << "run kept " << kept_run << ", record " << record;
                }
            }
        }

        // A reader whose file fails in the middle of applying a refresh stays at the
        // state it had, reads it as before, and the next refresh takes it all the way.
        TEST(FailedRefreshTest, ReaderStaysAtItsStateAndTheNextRefreshSucceeds)
        {
            // A small plan; the refresh below must carry the reader from state 1 to state 6.
            const Plan plan = Plan::make(9, 6, {0, 1, 2, 3, 4, 30});
            for (auto step : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>(4u << 20)}) {
                // Each pass lets one more read succeed before reads fail, until a refresh
                // completes within the budget.
                for (std::size_t reads_before_failure = 0;; ++reads_before_failure) {
                    SCOPED_TRACE("reads before the failure: " + std::to_string(reads_before_failure) +
                                 (step ? ", 4 MiB step" : ", one-block step"));
                    // A TEST has no fixture directory, so each pass makes and later removes its
                    // own.
                    char dir_pattern[] = "/tmp/vln-test-XXXXXX";
                    ASSERT_NE(nullptr, mkdtemp(dir_pattern));
                    const std::string dir = dir_pattern;
                    const std::string path = dir + "/data.vln";
                    bool failed = false;
                    {
                        FaultyFileSystem fs;
                        BDevStorage::create(path, P, 16128, step);
                        auto writer = openWriter(path);
                        commit(*writer, 1, plan.commits[1], plan.states[0]);
                        BDevStorage reader(path, AccessType::read_only);
                        // The reader is pinned at state 1 before the writer commits the rest.
                        ASSERT_EQ(1u, reader.getMaxStateNum());
                        for (std::uint32_t state = 2; state <= plan.last(); ++state) {
                            commit(*writer, state, plan.commits[state], plan.states[state - 1]);
                        }
                        ASSERT_TRUE(reader.beginRefresh());
                        // Reads on this file fail once this many have succeeded, starting inside
                        // completeRefresh.
                        fs.failReadsAfter(path, reads_before_failure);
                        std::vector<std::pair<std::uint64_t, std::uint32_t>> seen;
                        // seen gathers reports from both the failing attempt and the later
                        // refresh.
                        auto collect = [&](std::uint64_t page, std::uint32_t state) { seen.emplace_back(page, state); };
                        bool threw = false;
                        try {
                            reader.completeRefresh(collect);
                        } catch (const IOException &) {
                            threw = true;
                        }
                        // False means the budget was never used up, so the refresh finished and
                        // later passes would test nothing new.
                        failed = fs.readsFailed(path);
                        fs.failReadsAfter(path, std::nullopt);
                        const std::uint32_t reached = reader.getMaxStateNum();
                        // Only a throwing refresh must leave the reader at state 1 with nothing
                        // reported; one that did not throw may have advanced.
                        if (threw) {
                            EXPECT_EQ(1u, reached) << "a refresh that failed changed the reader";
                            EXPECT_TRUE(seen.empty());
                        }
                        // Whatever state was reached must still read as the model.
                        for (const auto &[page, image] : plan.states[reached]) {
                            EXPECT_EQ(image, readPage(reader, page, reached)) << "page " << page;
                        }
                        // The next refresh takes the reader the rest of the way.
                        reader.refresh(collect);
                        EXPECT_EQ(plan.last(), reader.getMaxStateNum());
                        expectModel(reader, plan, "reader");
                        // Every page written since state 1 is reported, with its state.
                        std::vector<std::pair<std::uint64_t, std::uint32_t>> expected;
                        // Each page is expected once per state that wrote it, so a page written in
                        // states 2 and 5 appears twice.
                        for (std::uint32_t state = 2; state <= plan.last(); ++state) {
                            for (const PageWrite &write : plan.commits[state]) {
                                expected.emplace_back(write.page, state);
                            }
                        }
                        // Both lists are sorted, so report order does not matter but duplicates
                        // and gaps do.
                        std::sort(expected.begin(), expected.end());
                        std::sort(seen.begin(), seen.end());
                        EXPECT_EQ(expected, seen);
                        writer->close();
                    }
                    std::filesystem::remove_all(dir);
                    // Stops once the refresh completes without a failure, or at the first failed
                    // check.
                    if (!failed || HasFailure()) {
                        break;
                    }
                }
            }
        }

        // Four cases: a default and a 4 MiB step, each with a wider and a narrower page pool; test
        // names come from each case's name.
        INSTANTIATE_TEST_SUITE_P(
            Steps, CrashTest,
            ::testing::Values(CrashCase{"OneBlockStep", std::nullopt, {0, 1, 2, 3, 5, 8, 13, 40}, 1},
                              CrashCase{"OneBlockStepFewPages", std::nullopt, {0, 1, 2}, 3},
                              CrashCase{"FourMiBStep", std::uint64_t(4) << 20, {0, 1, 2, 3, 1100, 1101, 2500, 4000}, 2},
                              CrashCase{"FourMiBStepFewPages", std::uint64_t(4) << 20, {0, 1, 5000}, 4}),
            [](const ::testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.name); });

    }
}
