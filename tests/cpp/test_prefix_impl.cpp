// The file-backed prefix over a real data file: working state, lock choice,
// atomic sections, wide ranges whose pages changed at different states, refresh
// from another process, and a differential test against a byte model.
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        // Page size given to BDevStorage::create. Every address and size in these tests is written
        // in terms of it.
        constexpr std::uint64_t P = 4096;

        const FlagSet<AccessOptions> READ = AccessOptions::read;
        const FlagSet<AccessOptions> WRITE = AccessOptions::write;
        const FlagSet<AccessOptions> READ_WRITE = AccessOptions::read | AccessOptions::write;

        // Byte i is seed + 13*i, taken mod 256. For example, seed 1 gives 1, 14, 27, and so on.
        // Different seeds give different images, so a read shows which write it came from.
        Bytes pattern(std::size_t size, std::uint8_t seed)
        {
            Bytes bytes(size);
            for (std::size_t i = 0; i < size; ++i) {
                bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
            }
            return bytes;
        }

        class PrefixImplTest : public test::TempDirTest
        {
        protected:
            // Counter shared by the recycler and every PrefixImpl made here. recycler is declared
            // before prefix, and TearDown resets prefix first.
            std::atomic<std::int64_t> meter{0};
            std::unique_ptr<CacheRecycler> recycler;
            std::shared_ptr<PrefixImpl> prefix;

            void SetUp() override
            {
                TempDirTest::SetUp();
                // Each test starts on a freshly created data file, opened read-write.
                BDevStorage::create(m_path, P, 16128);
                open();
            }

            void TearDown() override
            {
                // The prefix holds a raw pointer to the recycler, so it must go first.
                prefix.reset();
                recycler.reset();
                TempDirTest::TearDown();
            }

            std::shared_ptr<PrefixImpl> make(AccessType type, const LockFlags &flags = LockFlags())
            {
                // Each PrefixImpl opens its own BDevStorage on the same file, with the given
                // access type and lock flags.
                return std::make_shared<PrefixImpl>("px", &meter, recycler.get(),
                                                    std::make_shared<BDevStorage>(m_path, type, flags));
            }

            // Drops the prefix (and every cached lock) and opens the file again.
            void open(AccessType type = AccessType::read_write)
            {
                // Closes before resetting. A new recycler follows, so no page or lock cached from
                // the previous open reaches the next one.
                if (prefix) {
                    prefix->close();
                }
                prefix.reset();
                recycler = std::make_unique<CacheRecycler>(1 << 24, &meter);
                prefix = make(type);
            }

            static void write(Prefix &p, std::uint64_t address, const Bytes &bytes,
                              FlagSet<AccessOptions> access = READ_WRITE)
            {
                // modify() gives a writable buffer for the mapped range. The range, and with it
                // the mapping, ends when the function returns.
                auto range = p.mapRange(address, bytes.size(), access);
                std::memcpy(range.modify(), bytes.data(), bytes.size());
            }

            static Bytes read(Prefix &p, std::uint64_t address, std::uint64_t size)
            {
                // The bytes are copied out before the range goes out of scope.
                auto range = p.mapRange(address, size, READ);
                const auto *b = static_cast<const std::uint8_t *>(range.getBuffer());
                return Bytes(b, b + size);
            }
        };

        // ---- working state ----

        TEST_F(PrefixImplTest, WorkingStateMovesOnlyWithCommitsThatWrite)
        {
            // On a fresh file the working state is 1 and getStateNum(true) is 0. A commit with
            // nothing written returns 1, leaving the state unchanged.
            EXPECT_EQ(1u, prefix->getStateNum(false));
            EXPECT_EQ(0u, prefix->getStateNum(true));
            EXPECT_EQ(1u, prefix->commit());
            write(*prefix, 10, pattern(100, 1));
            // A commit after a write returns the new working state, 2. getStateNum(true) then
            // reports 1, the state the write landed in.
            EXPECT_EQ(2u, prefix->commit());
            EXPECT_EQ(1u, prefix->getStateNum(true));
            EXPECT_EQ(2u, prefix->commit());
            open();
            EXPECT_EQ(2u, prefix->getStateNum(false));
            EXPECT_EQ(pattern(100, 1), read(*prefix, 10, 100));
            // A read-only open works at the last committed state, so both numbers are 1.
            open(AccessType::read_only);
            EXPECT_EQ(1u, prefix->getStateNum(false));
            EXPECT_EQ(1u, prefix->getStateNum(true));
            EXPECT_EQ(pattern(100, 1), read(*prefix, 10, 100));
        }

        TEST_F(PrefixImplTest, ReadingANeverWrittenPageFails)
        {
            write(*prefix, 0, pattern(P, 1), WRITE);
            prefix->commit();
            try {
                // Page 3 was never written. The read fails in BDevStorage::findMutation, and the
                // message is checked by substring.
                read(*prefix, 3 * P + 5, 10);
                FAIL() << "no exception";
            } catch (const IOException &e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find("BDevStorage::findMutation: page_num "))
                    << e.what();
            }
            // A wide range with one unwritten page fails the same way.
            EXPECT_THROW(read(*prefix, 0, 2 * P), IOException);
            // The failed reads left the working state as the single commit set it.
            EXPECT_EQ(2u, prefix->getStateNum(false));
        }

        TEST_F(PrefixImplTest, LockKindFollowsTheShapeOfTheRange)
        {
            write(*prefix, 0, pattern(16 * P, 1), WRITE);
            prefix->commit();
            enum Kind { PAGE, BOUNDARY, WIDE };
            struct Case {
                const char *name;
                std::uint64_t address, size;
                Kind kind;
                bool reads; // the lock reads what it maps
            };
            // Ranges that cover part of a page read that page even when mapped write-only, since
            // the rest of the page must be kept. Whole pages and wide ranges are not read.
            const Case cases[] = {
                {"inside a page", P + 10, 100, PAGE, true},
                {"a whole page", 2 * P, P, PAGE, false},
                {"across a boundary", 4 * P - 100, 200, BOUNDARY, true},
                {"two whole pages", 5 * P, 2 * P, WIDE, false},
                {"wider than a page with a tail", 8 * P, P + P / 2, WIDE, false},
                {"three pages with a tail", 11 * P, 2 * P + 1, WIDE, false},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                auto range = prefix->mapRange(c.address, c.size, WRITE);
                auto *lock = range.getLock().get();
                EXPECT_EQ(c.reads, lock->getAccessOptions()[AccessOptions::read]);
                EXPECT_FALSE(lock->getAccessOptions()[AccessOptions::create]);
                switch (c.kind) {
                case PAGE:
                    EXPECT_EQ(nullptr, dynamic_cast<WideLock *>(lock));
                    EXPECT_NE(nullptr, dynamic_cast<DP_Lock *>(lock));
                    EXPECT_EQ(P, lock->size());
                    break;
                case BOUNDARY:
                    EXPECT_NE(nullptr, dynamic_cast<BoundaryLock *>(lock));
                    break;
                case WIDE:
                    ASSERT_NE(nullptr, dynamic_cast<WideLock *>(lock));
                    // A residual lock exists exactly when the size is not a whole number of pages.
                    // For example, P + P/2 and 2P + 1 have one, while 2P does not.
                    EXPECT_EQ(c.size % P != 0, static_cast<WideLock *>(lock)->getResidualLock() != nullptr);
                    break;
                }
                // The range's buffer is the lock's buffer offset by how far the range starts past
                // the lock's address.
                EXPECT_EQ(static_cast<std::byte *>(range.getBuffer()),
                          lock->getBuffer() + (c.address - lock->getAddress()));
                if (c.reads) {
                    // A lock that reads holds committed bytes, so the first mapped byte equals the
                    // pattern written at that address.
                    EXPECT_EQ(pattern(16 * P, 1)[c.address], *static_cast<std::uint8_t *>(range.getBuffer()));
                }
            }
            // A whole page never written is created; a part of one is created too
            // (there is nothing to read).
            for (std::uint64_t size : {P, std::uint64_t(100)}) {
                auto range = prefix->mapRange(20 * P, size, WRITE);
                EXPECT_TRUE(range.getLock()->getAccessOptions()[AccessOptions::create]);
                EXPECT_FALSE(range.getLock()->getAccessOptions()[AccessOptions::read]);
            }
        }

        // ---- atomic sections ----

        TEST_F(PrefixImplTest, AtomicSectionsMergeOrDrop)
        {
            // State 1 holds pattern seed 1 at bytes 100..149, which the atomic sections below
            // start from.
            write(*prefix, 100, pattern(50, 1));
            prefix->commit();
            prefix->beginAtomic();
            // beginAtomic moves neither state number.
            EXPECT_EQ(1u, prefix->getStateNum(true));
            EXPECT_EQ(2u, prefix->getStateNum(false));
            write(*prefix, 100, pattern(50, 2));
            // Cancelling drops the section's write, and the committed bytes show again.
            prefix->cancelAtomic();
            EXPECT_EQ(pattern(50, 1), read(*prefix, 100, 50));
            prefix->beginAtomic();
            write(*prefix, 100, pattern(50, 3));
            prefix->endAtomic();
            EXPECT_EQ(pattern(50, 3), read(*prefix, 100, 50));
            // endAtomic merged the section's write into the working state, so the commit writes
            // state 2 and returns 3.
            EXPECT_EQ(3u, prefix->commit());
            open();
            EXPECT_EQ(pattern(50, 3), read(*prefix, 100, 50));
        }

        // A version re-stamped into an atomic section takes its bytes at that moment
        // (state 4) as its diff base, not the base it had: a byte set back to its
        // state-3 value must still be written relative to state 4.
        TEST_F(PrefixImplTest, RestampedVersionInAtomicSectionDiffsAgainstItsOwnBytes)
        {
            Bytes model = pattern(P, 0);
            write(*prefix, 0, model, WRITE);
            prefix->commit(); // 1
            write(*prefix, P, pattern(P, 9), WRITE);
            prefix->commit(); // 2
            model[7] = 0x33;
            write(*prefix, 7, {0x33});
            prefix->commit(); // 3
            const std::uint8_t at3 = model[7];
            model[7] = 0x44;
            write(*prefix, 7, {0x44});
            // States 1 to 4 are written by four commits, so the working state is now 5.
            EXPECT_EQ(5u, prefix->commit()); // state 4 written
            // Only the lock's address is kept, to compare identity below. The range itself ends
            // with this statement, so nobody holds the version.
            const ResourceLock *at4 = prefix->mapRange(0, 16, READ).getLock().get();
            prefix->beginAtomic();
            {
                // Nobody else holds the state-4 version: it is re-stamped, not copied.
                auto range = prefix->mapRange(7, 1, READ_WRITE);
                EXPECT_EQ(at4, range.getLock().get());
                *static_cast<std::uint8_t *>(range.modify()) = at3;
            }
            model[7] = at3;
            // A second change to the same page inside the section; both must survive endAtomic.
            write(*prefix, 1000, {0x55});
            model[1000] = 0x55;
            prefix->endAtomic();
            // The section's changes go into state 5, and the working state becomes 6.
            EXPECT_EQ(6u, prefix->commit());
            EXPECT_EQ(model, read(*prefix, 0, P));
            // Reopening reads from the file alone, so this checks that the diff kept byte 7 at its
            // state-3 value.
            open();
            EXPECT_EQ(model, read(*prefix, 0, P));
            // Only the byte set back: the diff must not be empty either.
            prefix->beginAtomic();
            write(*prefix, 7, {0x44});
            model[7] = 0x44;
            prefix->endAtomic();
            prefix->commit();
            open();
            EXPECT_EQ(model, read(*prefix, 0, P));
        }

        // ---- wide ranges ----

        TEST_F(PrefixImplTest, WideWriteWithReadAndNoCacheEntryReadsOrCreates)
        {
            // Never written: created, zero-filled, no read of missing pages.
            {
                // Pages 0 to 3 were never written, so the range is created and zero-filled instead
                // of read.
                auto range = prefix->mapRange(0, 3 * P + 100, READ_WRITE);
                EXPECT_TRUE(range.getLock()->getAccessOptions()[AccessOptions::create]);
                const auto *b = static_cast<const std::uint8_t *>(range.getBuffer());
                EXPECT_EQ(Bytes(3 * P + 100, 0), Bytes(b, b + 3 * P + 100));
            }
            Bytes model = pattern(3 * P + 100, 5);
            write(*prefix, 0, model);
            prefix->commit();
            open();
            // Fresh cache: the range must be read at the pages' state, not created.
            {
                // The fresh cache has no entry for these pages, so the wide range must come from
                // the file at the pages' committed state.
                auto range = prefix->mapRange(0, 3 * P + 100, READ_WRITE);
                auto *b = static_cast<std::uint8_t *>(range.getBuffer());
                EXPECT_EQ(model, Bytes(b, b + model.size()));
                b = static_cast<std::uint8_t *>(range.modify());
                // Buffer and model change together, so the check after reopening covers the write.
                b[P + 1] = model[P + 1] = 0xEE;
            }
            prefix->commit();
            open();
            EXPECT_EQ(model, read(*prefix, 0, model.size()));
        }

        TEST_F(PrefixImplTest, WideRangeWhosePagesChangedAtDifferentStates)
        {
            Bytes model = pattern(3 * P, 1);
            write(*prefix, 0, model);
            prefix->commit(); // state 1: pages 0..2
            {
                auto range = prefix->mapRange(0, 3 * P, READ_WRITE);
                auto *b = static_cast<std::uint8_t *>(range.modify());
                b[P + 3] = model[P + 3] = 0x77; // only page 1 changes
            }
            prefix->commit(); // state 2: page 1 alone
            auto &storage = prefix->getStorage();
            // findMutation(page, state) gives the state at which the page last changed up to the
            // given state. Page 0 last changed in state 1, and page 1 in state 2.
            EXPECT_EQ(1u, storage.findMutation(0, 2));
            EXPECT_EQ(2u, storage.findMutation(1, 2));
            try {
                // Page ranges run from first to one before end. Pages 0 to 2 changed at states 1,
                // 2 and 1, so no unique state exists.
                findUniqueMutation(storage, 0, 3, 2);
                ADD_FAILURE() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find("Inconsistent mutations found in a wide range"));
            }
            // The newest change among pages 0 to 2 is state 2 up to state 2, and state 1 up to
            // state 1.
            EXPECT_EQ(2u, findNewestMutation(storage, 0, 3, 2, true));
            EXPECT_EQ(1u, findNewestMutation(storage, 0, 3, 1, true));
            // An empty page range gives 0.
            EXPECT_EQ(0u, findUniqueMutation(storage, 5, 5, 2));
            EXPECT_EQ(1u, findUniqueMutation(storage, 2, 3, 2));
            EXPECT_THROW(findUniqueMutation(storage, 2, 4, 2), IOException); // page 3 never written
            // The try form skips pages never written. Pages 2 to 5 therefore give page 2's state,
            // 1, and pages 4 to 5 give 0. Pages that disagree still throw.
            EXPECT_EQ(1u, tryFindUniqueMutation(storage, 2, 6, 2));           // pages 3..5 skipped
            EXPECT_EQ(0u, tryFindUniqueMutation(storage, 4, 6, 2));
            EXPECT_THROW(tryFindUniqueMutation(storage, 0, 4, 2), InternalException);
            // With the last argument false, missing pages are skipped. With true, they raise
            // IOException.
            EXPECT_EQ(2u, findNewestMutation(storage, 0, 6, 2, false));
            EXPECT_THROW(findNewestMutation(storage, 0, 6, 2, true), IOException);
            // Both access types must assemble the range from pages of different states.
            for (auto type : {AccessType::read_write, AccessType::read_only}) {
                open(type);
                EXPECT_EQ(model, read(*prefix, 0, 3 * P));
            }
            open();
            {
                auto range = prefix->mapRange(0, 3 * P, READ_WRITE);
                auto *b = static_cast<std::uint8_t *>(range.modify());
                // A write through the whole range changes only page 0, giving three pages with
                // three different latest states.
                b[5] = model[5] = 0x99;
            }
            prefix->commit();
            open();
            EXPECT_EQ(model, read(*prefix, 0, 3 * P));
        }

        // ---- statistics ----

        TEST_F(PrefixImplTest, StatisticsReportDirtyPages)
        {
            write(*prefix, 0, pattern(P, 1), WRITE);
            std::map<std::string, std::uint64_t> stats;
            prefix->getStats([&](const std::string &name, std::uint64_t value) { stats[name] = value; });
            // The callback gets three entries. One page was written, so one dirty page is
            // reported.
            EXPECT_EQ(3u, stats.size());
            EXPECT_EQ(1u, stats["dirty_dp_total"]);
            EXPECT_GT(stats["dirty_cache_bytes"], 0u);
            // A null callback is invoked anyway, and std::function throws bad_function_call.
            EXPECT_THROW(prefix->getStats(nullptr), std::bad_function_call);
        }

        // ---- refresh from another process ----

        TEST_F(PrefixImplTest, ReaderRefreshSeesAnotherProcessCommits)
        {
            write(*prefix, 0, pattern(2 * P, 1));
            prefix->commit();
            open(AccessType::read_only);
            EXPECT_EQ(pattern(2 * P, 1), read(*prefix, 0, 2 * P));
            // held keeps a mapping at the reader's current state across the refresh below.
            auto held = prefix->mapRange(10, 10, READ);
            // Nothing changed on disk yet, so refresh() reports no change and completeRefresh()
            // returns 0.
            EXPECT_FALSE(prefix->refresh());
            EXPECT_EQ(0u, prefix->completeRefresh());

            // The child writes one byte into the pipe when it is done, and the parent blocks on
            // reading it.
            int up[2];
            ASSERT_EQ(0, pipe(up));
            const pid_t child = fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                ::close(up[0]);
                int code = 0;
                try {
                    // The writer gets no meter and no recycler, and opens with LockFlags(true).
                    PrefixImpl writer("w", nullptr, nullptr,
                                      std::make_shared<BDevStorage>(m_path, AccessType::read_write, LockFlags(true)));
                    auto range = writer.mapRange(P + 100, 10, READ_WRITE);
                    std::memset(range.modify(), 0xAB, 10);
                    range.release();
                    // The file has state 1 and working state 2, so committing the child's write
                    // returns 3. The exit code records the outcome: 0 on success, 1 for a wrong
                    // state, 2 for an exception.
                    code = writer.commit() == 3 ? 0 : 1;
                    writer.close();
                } catch (...) {
                    code = 2;
                }
                (void)!::write(up[1], "x", 1);
                // _exit skips atexit handlers and stdio flushing inherited from the test process.
                _exit(code);
            }
            ::close(up[1]);
            char c = 0;
            ASSERT_EQ(1, ::read(up[0], &c, 1));
            ::close(up[0]);
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(0, WEXITSTATUS(status));

            // After the child's commit, refresh() sees a change and completeRefresh() returns
            // nonzero.
            EXPECT_TRUE(prefix->refresh());
            EXPECT_NE(0u, prefix->completeRefresh());
            // The reader moves to the child's state 2, the highest state the storage holds.
            EXPECT_EQ(2u, prefix->getStateNum(false));
            EXPECT_EQ(prefix->getStorage().getMaxStateNum(), prefix->getStateNum(false));
            Bytes expected = pattern(2 * P, 1);
            std::memset(expected.data() + P + 100, 0xAB, 10);
            EXPECT_EQ(Bytes(expected.begin() + P, expected.end()), read(*prefix, P, P));
            EXPECT_EQ(expected, read(*prefix, 0, 2 * P));
            // The range held from before keeps the old state's bytes.
            EXPECT_EQ(pattern(2 * P, 1)[10], *static_cast<const std::uint8_t *>(held.getBuffer()));
        }

        // ---- differential ----

        TEST_F(PrefixImplTest, RandomOperationsMatchAModel)
        {
            // Objects, as the layers above lay them out: each is always mapped with
            // the same address and size, and objects do not overlap.
            struct Object {
                // Six objects sit inside pages at offset 700 with size 2000, ending before 2700.
                // Five cross a boundary from P-600 to P+600; for page 0 that is 3496 to 4696,
                // short of the next inside object at 4796.
                std::uint64_t address, size;
            };
            std::vector<Object> objects;
            for (std::uint64_t page = 0; page < 6; ++page) {
                objects.push_back({page * P + 700, 2000});       // inside a page
                if (page < 5) {
                    objects.push_back({page * P + P - 600, 1200}); // across a boundary
                }
            }
            // Then a whole page at 6P, a range from 7P to 9P+100, and a range from 10P to 13P, so
            // 13 pages cover every object.
            objects.push_back({6 * P, P});                        // a whole page
            objects.push_back({7 * P, 2 * P + 100});              // wide, with a tail
            objects.push_back({10 * P, 3 * P});                   // wide, whole pages
            const std::uint64_t PAGES = 13;

            // VLN_TEST_SEED overrides the default seed, so a failing run can be repeated.
            std::mt19937 rng(std::getenv("VLN_TEST_SEED") ? std::stoul(std::getenv("VLN_TEST_SEED")) : 20261214);
            std::string log; // the operations so far, for a failure's message
            // rand(n) is uniform over 0 to n-1.
            auto rand = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
            Bytes model = pattern(PAGES * P, 3);
            // Index equals state number. Entry 0 stands for state 0, so committed.size() always
            // equals the working state number.
            std::vector<Bytes> committed{Bytes(PAGES * P, 0)}; // committed[s] = the image at state s
            // Every byte exists from state 1 on.
            write(*prefix, 0, model, WRITE);
            // Writing the whole image before any random step means no later read can hit a
            // never-written page.
            ASSERT_EQ(2u, prefix->commit());
            committed.push_back(model);
            open();
            auto slice = [](const Bytes &image, const Object &o) {
                return Bytes(image.begin() + o.address, image.begin() + o.address + o.size);
            };
            Bytes saved;
            bool atomic = false;
            for (int step = 0; step < 1500; ++step) {
                // op below 50 writes, 50-61 commits, 62-71 toggles a section, 72-81 reads a
                // snapshot, 82-85 commits and reopens, and the rest read. Inside a section, 50-61
                // falls through to the section toggle, and 82-85 falls through to a read.
                const auto op = rand(100);
                const auto index = rand(objects.size());
                const Object &o = objects[index];
                SCOPED_TRACE(log);
                log += " " + std::to_string(op) + ":" + std::to_string(index);
                if (op < 50) {
                    // A page-aligned object of whole pages is mapped write-only a third of the
                    // time. It is then overwritten completely and its old bytes are not checked.
                    const bool whole = o.size % P == 0 && o.address % P == 0 && rand(3) == 0;
                    auto range = prefix->mapRange(o.address, o.size, whole ? WRITE : READ_WRITE);
                    auto *b = static_cast<std::uint8_t *>(range.getBuffer());
                    if (!whole) {
                        ASSERT_EQ(slice(model, o), Bytes(b, b + o.size)) << "step " << step;
                    }
                    // n runs from 1 to 64 bytes at an offset at, chosen so that at + n never
                    // passes the object's end.
                    const std::uint64_t n = whole ? o.size : 1 + rand(64);
                    const std::uint64_t at = whole ? 0 : rand(o.size - n + 1);
                    b = static_cast<std::uint8_t *>(range.modify());
                    for (std::uint64_t i = at; i < at + n; ++i) {
                        // Sometimes the value already there, so a diff may come out empty.
                        const std::uint8_t v = rand(4) == 0 ? model[o.address + i] : static_cast<std::uint8_t>(rand(256));
                        b[i] = model[o.address + i] = v;
                    }
                } else if (op < 62 && !atomic) {
                    const auto before = prefix->getStateNum(false);
                    const auto after = prefix->commit();
                    // A commit with nothing changed keeps the state, and then no image is pushed.
                    if (after != before) {
                        committed.push_back(model);
                    }
                    ASSERT_EQ(committed.size(), after) << "step " << step;
                } else if (op < 72) {
                    if (!atomic) {
                        // model is saved so that cancelAtomic can restore the bytes as the section
                        // found them.
                        saved = model;
                        prefix->beginAtomic();
                        atomic = true;
                    } else if (rand(2) == 0) {
                        prefix->endAtomic();
                        atomic = false;
                    } else {
                        prefix->cancelAtomic();
                        model = saved;
                        atomic = false;
                    }
                } else if (op < 82) {
                    // A snapshot of a random committed state reads that state's bytes.
                    const std::uint32_t s = 1 + static_cast<std::uint32_t>(rand(committed.size() - 1));
                    auto view = prefix->getSnapshot(s);
                    ASSERT_EQ(slice(committed[s], o), read(*view, o.address, o.size))
                        << "step " << step << " state " << s;
                } else if (op < 86 && !atomic) {
                    const auto before = prefix->getStateNum(false);
                    if (prefix->commit() != before) {
                        committed.push_back(model);
                    }
                    // Reopening drops every cached page, so later steps read from the file.
                    open();
                } else {
                    const Bytes got = read(*prefix, o.address, o.size);
                    for (std::uint64_t i = 0; i < o.size; ++i) {
                        ASSERT_EQ(model[o.address + i], got[i]) << "step " << step << " object " << index
                                                                << " offset " << i << " atomic " << atomic;
                    }
                }
            }
            // An open section is ended, so its writes reach the final commit and the comparison
            // after reopening.
            if (atomic) {
                prefix->endAtomic();
            }
            prefix->commit();
            open();
            for (const auto &o : objects) {
                ASSERT_EQ(slice(model, o), read(*prefix, o.address, o.size)) << "object at " << o.address;
            }
        }

    }
}
