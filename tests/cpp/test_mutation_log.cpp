/*
 * Checks a per-slot mark log in which each slot reads 0 when open and clean, 1 when open and
 * marked, and -1 when closed, and then the fixture that keeps one such log for its locked sections
 * plus sub-logs created from it. The slots helper flattens a log through size and get, so every
 * check compares a whole array. A table of cases runs on fresh three-slot logs. The remaining
 * tests cover the all-marked flag, merging, draining, concurrent marking, and how endLocked folds
 * a sub-log whose owner is gone into the fixture's own log.
 */
#include "support/FixtureStack.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/MutationLog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        // Copies every slot from index 0 up to size into a vector, so a test can compare a whole
        // log in one check; an empty log gives an empty vector.
        std::vector<int> slots(const MutationLog &log)
        {
            std::vector<int> values;
            for (std::uint32_t i = 0; i < log.size(); ++i) {
                values.push_back(log.get(i));
            }
            return values;
        }

        TEST(MutationLog, SlotsOpenMarkAndClose)
        {
            // Each case has a name, steps run on a new log of three open clean slots, the slot
            // values expected afterwards and the expected all-marked flag.
            const struct
            {
                const char *what;
                std::function<void(MutationLog &)> steps;
                std::vector<int> expected;
                bool all_marked;
            } cases[] = {
                {"three open clean slots", [](MutationLog &) {}, {0, 0, 0}, false},
                {"ending a middle slot keeps the length",
                 [](MutationLog &log) { EXPECT_FALSE(log.endSlot(1)); }, {0, -1, 0}, false},
                {"ending the highest open slot trims closed ones behind it",
                 [](MutationLog &log) {
                     // Closing slot 1 leaves {0, -1, 0}; closing slot 2, the highest, then trims
                     // it and the closed slot 1 behind it, which leaves {0}.
                     log.endSlot(1);
                     log.endSlot(2);
                 },
                 {0}, false},
                {"ending every slot empties the log",
                 [](MutationLog &log) {
                     // After slots 0 and 2 close, slot 1 is the last open one, and closing it
                     // trims all three.
                     log.endSlot(0);
                     log.endSlot(2);
                     log.endSlot(1);
                 },
                 {}, false},
                {"setDirty marks every open slot",
                 [](MutationLog &log) {
                     // setDirty skips the closed slot 1, giving {1, -1, 1} and setting the flag;
                     // endSlot(2) reports that mark and trims back to {1}, and the flag stays set.
                     log.endSlot(1);
                     log.setDirty();
                     EXPECT_TRUE(log.endSlot(2));
                 },
                 {1}, true},
                {"beginSlot past the end grows with closed slots and clears the flag",
                 [](MutationLog &log) {
                     // After setDirty the log is {1, 1, 1}; beginSlot(5) fills slots 3 and 4 with
                     // -1, opens slot 5 clean and clears the flag because slot 5 is unmarked.
                     log.setDirty();
                     log.beginSlot(5);
                 },
                 {1, 1, 1, -1, -1, 0}, false},
                {"a reopened slot starts clean",
                 [](MutationLog &log) {
                     // Reopening an open, marked slot resets it to 0 and clears the all-marked
                     // flag.
                     log.setDirty();
                     log.beginSlot(1);
                 },
                 {1, 0, 1}, false},
                {"ending a slot beyond the array reports nothing",
                 [](MutationLog &log) { EXPECT_FALSE(log.endSlot(9)); }, {0, 0, 0}, false},
            };
            // SCOPED_TRACE labels any failure with the case name, and a fresh log per case keeps
            // the cases apart.
            for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                MutationLog log(3);
                c.steps(log);
                EXPECT_EQ(c.expected, slots(log));
                EXPECT_EQ(c.all_marked, log.isAllMarked());
            }
        }

        TEST(MutationLog, SetDirtyWithoutOpenSlotsStillMarksALaterSlot)
        {
            // With no slots at all, setDirty has nothing to mark, so the flag stays false.
            MutationLog log(0);
            log.setDirty();
            EXPECT_FALSE(log.isAllMarked());
            log.beginSlot(0);
            log.setDirty();
            EXPECT_TRUE(log.endSlot(0));
            // Once every open slot is marked a new slot needs its own marking.
            log.beginSlot(0);
            // The flag is set while slot 0 is marked; beginSlot(1) clears it, and the second
            // setDirty is what marks slot 1 so that endSlot(1) reports true.
            log.setDirty();
            log.beginSlot(1);
            EXPECT_FALSE(log.isAllMarked());
            log.setDirty();
            EXPECT_TRUE(log.endSlot(1));
        }

        TEST(MutationLog, MergeTakesTheSignedMaximum)
        {
            MutationLog mine(2), theirs(4);
            mine.setDirty();          // {1, 1}
            theirs.endSlot(0);        // {-1, 0, 0, 0}
            theirs.beginSlot(5);      // {-1, 0, 0, 0, -1, 0}
            theirs.setDirty();        // {-1, 1, 1, 1, -1, 1}
            // Merge grows mine to six slots and keeps the larger signed value in each slot: slot 0
            // gets mine's 1 over theirs' -1, and slot 4 takes -1 from theirs, so not all slots are
            // marked.
            mine.merge(theirs);
            EXPECT_EQ((std::vector<int>{1, 1, 1, 1, -1, 1}), slots(mine));
            EXPECT_FALSE(mine.isAllMarked());
            MutationLog clean(3);
            MutationLog closed(1);
            // Closing the only slot trims closed to size 0, so merging it into clean keeps clean's
            // three open slots unchanged.
            closed.endSlot(0);
            clean.merge(closed);
            EXPECT_EQ((std::vector<int>{0, 0, 0}), slots(clean));
        }

        TEST(MutationLog, DrainReportsModifiedSlotsInOrderAndEmpties)
        {
            // Slot 1 closes and setDirty marks the rest, giving {1, -1, 1, 1}; reopening slot 1
            // makes it 0, so only slots 0, 2 and 3 hold marks, and they are reported in ascending
            // order.
            MutationLog log(4);
            log.endSlot(1);
            log.setDirty();
            log.beginSlot(1);
            std::vector<std::uint32_t> reported;
            log.drain([&](std::uint32_t slot) { reported.push_back(slot); });
            EXPECT_EQ((std::vector<std::uint32_t>{0, 2, 3}), reported);
            EXPECT_EQ(0u, log.size());
            EXPECT_FALSE(log.isAllMarked());
        }

        TEST(MutationLog, ConcurrentMarkersAgree)
        {
            // Fifty rounds give the four racing setDirty calls many chances to interleave; every
            // round expects each open slot marked and the closed slot 3 left at -1.
            for (int round = 0; round < 50; ++round) {
                MutationLog log(8);
                log.endSlot(3);
                std::vector<std::thread> markers;
                for (int t = 0; t < 4; ++t) {
                    markers.emplace_back([&] { log.setDirty(); });
                }
                for (auto &marker : markers) {
                    marker.join();
                }
                EXPECT_EQ((std::vector<int>{1, 1, 1, -1, 1, 1, 1, 1}), slots(log));
            }
        }

        class FixtureLogTest : public test::FixtureTest
        {
        };

        TEST_F(FixtureLogTest, FixtureLogsFollowLockedSections)
        {
            // newFixture with a count of 3 starts with a log of three open clean slots.
            auto fixture = newFixture("p", 3);
            EXPECT_EQ((std::vector<int>{0, 0, 0}), slots(fixture->getMutationLog()));
            // Ending a middle section keeps the log's length, as endSlot does, and reports no
            // mark.
            EXPECT_FALSE(fixture->endLocked(1));
            EXPECT_EQ(3u, fixture->getMutationLog().size());

            EXPECT_FALSE(fixture->endLocked(0));
            EXPECT_FALSE(fixture->endLocked(2));
            EXPECT_EQ(0u, fixture->getMutationLog().size());

            // A sub-log is made as long as the own log is now, all open and clean.
            fixture->beginLocked(1);
            auto sub = fixture->createMutationLog();
            EXPECT_EQ((std::vector<int>{0, 0}), slots(*sub));
            // Ending section 0 also closes slot 0 in the sub-log, so sub-logs follow endLocked.
            EXPECT_FALSE(fixture->endLocked(0));
            EXPECT_EQ((std::vector<int>{-1, 0}), slots(*sub));
            sub->setDirty(); // marks slot 1 only
            fixture->beginLocked(0);
            // Its owner goes: the next endLocked folds it into the own log.
            sub.reset();
            // This endLocked finds the released sub-log and merges its {-1, 1} into the own log,
            // so the sub-log count drops to 0; the result is false because slot 0 holds no mark.
            EXPECT_FALSE(fixture->endLocked(0));
            EXPECT_EQ(0u, fixture->getSubLogCount());
            EXPECT_EQ((std::vector<int>{-1, 1}), slots(fixture->getMutationLog()));
            // Slot 1 now carries the mark folded in from the sub-log, so ending it reports true
            // and trims the log empty.
            EXPECT_TRUE(fixture->endLocked(1));
            EXPECT_EQ(0u, fixture->getMutationLog().size());

            // A FixtureLock marks the own log; a live sub-log reports through endLocked.
            fixture->beginLocked(0);
            fixture->beginLocked(1);
            auto live = fixture->createMutationLog();
            fixture->beginLocked(2);
            {
                FixtureLock lock(fixture);
            }
            // All three open slots carry the mark left by the FixtureLock's scope.
            EXPECT_EQ((std::vector<int>{1, 1, 1}), slots(fixture->getMutationLog()));
            fixture->beginLocked(3);
            live->setDirty();
            // The mark comes from the live sub-log, which stays registered after reporting.
            EXPECT_TRUE(fixture->endLocked(3));
            EXPECT_EQ(1u, fixture->getSubLogCount());
            std::vector<std::uint32_t> drained;
            // Draining visits the own log and then the live sub-log, and each yields slots 0, 1
            // and 2.
            fixture->drainMutationLogs([&](std::uint32_t slot) { drained.push_back(slot); });
            // Each log reports its own marks: slots may come twice.
            EXPECT_EQ((std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2}), drained);
            EXPECT_EQ(1u, fixture->getSubLogCount());
            live.reset();
            // With its owner gone, the next drain drops the sub-log, so the count falls to 0.
            fixture->drainMutationLogs([&](std::uint32_t) {});
            EXPECT_EQ(0u, fixture->getSubLogCount());
            fixture->close(false);
        }

    }
}
