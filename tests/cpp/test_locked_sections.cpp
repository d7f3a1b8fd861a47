/*
 * Tests a workspace's locked sections. beginLocked hands out numeric ids. endLocked takes an id
 * and calls back once for each prefix that changed while that section was open, passing the prefix
 * name and its state number. The fixture's end helper collects those callbacks in call order, so
 * each test can compare them with the writes it made through openRW and write. The cases cover
 * reuse of ids, overlapping sections, prefixes closed or opened inside a section, marks made
 * through mutation logs, and a closed prefix's marks not reaching a later section that reuses an
 * id.
 */
#include "support/WorkspaceSession.hpp"
#include "workspace/MutationLog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using Reported = std::vector<std::pair<std::string, std::uint64_t>>;

        class LockedSectionTest : public test::WorkspaceSession
        {
        protected:
            // Returns the (name, state) pairs the callback received, in call order. The expected
            // vectors are written in the order a, b, late, so that order is part of what each test
            // checks.
            Reported end(std::uint32_t id)
            {
                Reported reported;
                m_ws->endLocked(id, [&](const std::string &name, std::uint64_t state) {
                    reported.emplace_back(name, state);
                });
                return reported;
            }
        };

        TEST_F(LockedSectionTest, IdsAreReusedOnceEveryLaterSectionEnded)
        {
            // Each case begins ids 0 and 1, so the counter is 2, then ends the ids in the order
            // listed. Ending 1 and then 0 drops the counter to 1 and then 0. Ending 0 first leaves
            // it at 2 while id 1 is still open, and ending 1 then drops it to 0. The begin after
            // the loop shows id 0 handed out again.
            const struct
            {
                std::vector<std::uint32_t> ends;
                std::vector<std::uint32_t> counters;
            } cases[] = {
                {{1, 0}, {1, 0}},
                {{0, 1}, {2, 0}},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(0u, m_ws->beginLocked());
                EXPECT_EQ(1u, m_ws->beginLocked());
                EXPECT_EQ(2u, m_ws->getLockedSectionCounter());
                for (std::size_t i = 0; i < c.ends.size(); ++i) {
                    end(c.ends[i]);
                    EXPECT_EQ(c.counters[i], m_ws->getLockedSectionCounter()) << "after ending " << c.ends[i];
                }
            }
            EXPECT_EQ(0u, m_ws->beginLocked());
            end(0);
        }

        TEST_F(LockedSectionTest, EachChangedPrefixIsReportedOnceWithItsState)
        {
            auto a = openRW("a");
            auto b = openRW("b");
            auto c = openRW("c");
            {
                auto writer = openRW("r");
                write(writer, 1);
            }
            m_ws->close(PrefixName("r"));
            // r is open read-only during the section but never written in it, so it must not
            // appear in the report.
            auto r = m_ws->getFixtureEx(PrefixName("r"), AccessType::read_only);

            const std::uint32_t id = m_ws->beginLocked();
            write(a, 1);
            write(a, 2);
            write(b, 3);
            const std::uint64_t b_state = b->getStateNum();
            // b closes inside the section after its change: it is still reported, at
            // the state its close wrote.
            ASSERT_TRUE(m_ws->close(PrefixName("b")));
            EXPECT_EQ((Reported{{"a", a->getStateNum()}, {"b", b_state}}), end(id));
            // A section without changes reports nothing.
            EXPECT_EQ(Reported{}, end(m_ws->beginLocked()));
        }

        TEST_F(LockedSectionTest, OverlappingSectionsSeeOnlyTheirOwnChanges)
        {
            auto a = openRW("a");
            auto b = openRW("b");
            const std::uint32_t outer = m_ws->beginLocked();
            write(a, 1);
            const std::uint32_t inner = m_ws->beginLocked();
            write(b, 2);
            // A prefix opened inside takes part in both open sections.
            auto late = openRW("late");
            write(late, 3);
            // The inner section reports b and late but not a, which was written before the inner
            // section began. The outer section reports all three.
            EXPECT_EQ((Reported{{"b", b->getStateNum()}, {"late", late->getStateNum()}}), end(inner));
            EXPECT_EQ((Reported{{"a", a->getStateNum()}, {"b", b->getStateNum()}, {"late", late->getStateNum()}}),
                      end(outer));
        }

        TEST_F(LockedSectionTest, APrefixClosedAndReopenedInsideIsReportedOnce)
        {
            auto a = openRW("a");
            const std::uint32_t id = m_ws->beginLocked();
            write(a, 1);
            ASSERT_TRUE(m_ws->close(PrefixName("a")));
            auto again = openRW("a");
            write(again, 2);
            // a was written through two handles, yet it appears only once, with the state of the
            // reopened handle.
            EXPECT_EQ((Reported{{"a", again->getStateNum()}}), end(id));
        }

        TEST_F(LockedSectionTest, ChangesRecordedInSubLogsAreReported)
        {
            auto a = openRW("a");
            auto b = openRW("b");
            auto kept = a->createMutationLog();
            auto dropped = b->createMutationLog();
            const std::uint32_t id = m_ws->beginLocked();
            // Both logs were created before the section began. The setDirty marks made while it is
            // open still count for the section.
            kept->setDirty();
            // The owner of b's log is gone before the section ends: what it marked stays.
            dropped->setDirty();
            dropped.reset();
            EXPECT_EQ((Reported{{"a", a->getStateNum()}, {"b", b->getStateNum()}}), end(id));
        }

        TEST_F(LockedSectionTest, AClosedPrefixIsReportedOnlyToOpenSections)
        {
            const std::uint32_t first = m_ws->beginLocked();
            const std::uint32_t second = m_ws->beginLocked();
            end(first);
            // Opened while id 1 is open, the prefix gets slots 0 and 1; slot 0 is never ended.
            auto late = openRW("late");
            write(late, 1);
            EXPECT_EQ((Reported{{"late", late->getStateNum()}}), end(second));
            // Both ids have now ended, so the counter is back to 0 and the next beginLocked hands
            // out id 0 again.
            ASSERT_EQ(0u, m_ws->getLockedSectionCounter());
            ASSERT_TRUE(m_ws->close(PrefixName("late")));
            // A new section with id 0 does not inherit the closed prefix's old mark.
            const std::uint32_t next = m_ws->beginLocked();
            ASSERT_EQ(0u, next);
            EXPECT_EQ(Reported{}, end(next));
        }

    }
}
