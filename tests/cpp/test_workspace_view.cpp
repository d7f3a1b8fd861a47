/*
 * Exercises read-only workspace views taken from a session's workspace. Each view pins state
 * numbers for its prefixes and serves snapshot fixtures that keep reading those states while the
 * head workspace writes and commits on. The tests check how a state is picked (the view-wide
 * state, a per-prefix map, or the last committed one), which requests a view refuses and with what
 * message, and that one prefix asked for in several ways yields one fixture. They also check when
 * the workspace reuses or drops its cached head view. The last test shows views and their fixtures
 * close before the workspace's own fixtures, and that a view still answers from what it kept once
 * the workspace is gone.
 */
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/WorkspaceSession.hpp"
#include "workspace/WorkspaceView.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vln
{
    namespace
    {
        // Returns the message of the E that the support helper caught from fn, minus one trailing
        // newline, so the tests can compare it with plain strings.
        template <typename E> std::string messageOf(const std::function<void()> &fn)
        {
            std::string message = test::messageOf<E>(fn);
            // Checking for empty first keeps back() defined; at most one newline is removed.
            if (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            return message;
        }

        // Adds nothing to the session fixture, which supplies m_ws and the open, write, overwrite,
        // commit, read and close helpers used below.
        class WorkspaceViewTest : public test::WorkspaceSession
        {
        };

        TEST_F(WorkspaceViewTest, AViewReadsItsStatesWhileTheHeadCommitsOn)
        {
            auto p = openRW("p");
            const std::uint64_t at = write(p, 1);
            ASSERT_TRUE(m_ws->commit(PrefixName("p")));
            // State the first commit left; the test treats the next commit's state as first + 1.
            const std::uint32_t first = lastState(*p);
            // Asked for with no state, the view is taken at what the head has committed now, where
            // p holds 1.
            auto head = m_ws->getWorkspaceView(std::nullopt);
            overwrite(p, at, 2);
            ASSERT_TRUE(m_ws->commit(PrefixName("p")));
            overwrite(p, at, 3);
            ASSERT_TRUE(m_ws->commit(PrefixName("p")));

            EXPECT_EQ(1u, read(*head->getCurrentFixture(), at)) << "the head view keeps the state it was made at";
            auto at_second = m_ws->getWorkspaceView(first + 1);
            EXPECT_EQ(2u, read(*at_second->getCurrentFixture(), at));
            // A per-prefix map picks the state for p when no view-wide state is given.
            auto by_map = m_ws->getWorkspaceView(std::nullopt, {{"p", first}});
            EXPECT_EQ(1u, read(*by_map->getCurrentFixture(), at));
            // The same number given twice is no conflict.
            auto both = m_ws->getWorkspaceView(first + 1, {{"p", first + 1}});
            EXPECT_EQ(2u, read(*both->getCurrentFixture(), at));
            EXPECT_EQ(3u, read(*m_ws->getWorkspaceView(std::nullopt)->getCurrentFixture(), at));
            // Uncommitted changes of the head are not seen.
            overwrite(p, at, 4);
            EXPECT_EQ(3u, read(*m_ws->getWorkspaceView(std::nullopt)->getCurrentFixture(), at));
            EXPECT_FALSE(head->isMutable());
            EXPECT_EQ(AccessType::read_only, head->getAccessType());
            EXPECT_EQ(m_ws, head->getHeadWorkspace());
            // The view counts the one prefix that was open in the workspace when it was made.
            EXPECT_EQ(1u, head->getPrefixCount());
        }

        TEST_F(WorkspaceViewTest, RefusedRequests)
        {
            auto p = openRW("p");
            write(p, 1);
            ASSERT_TRUE(m_ws->commit(PrefixName("p")));
            const std::uint32_t state = lastState(*p);
            auto view = m_ws->getWorkspaceView(std::nullopt);
            // Every read/write lookup fails with this same message, whichever way the fixture is
            // named.
            const std::string read_write = "WorkspaceView does not support read/write access";
            const std::string closed = "WorkspaceView is closed";
            // Each row names the request, the call that must throw InternalException and its exact
            // message; the first row asks for the default prefix at state while the map asks for
            // state - 1.
            const struct
            {
                const char *what;
                std::function<void()> call;
                std::string message;
            } cases[] = {
                {"conflicting states", [&] { m_ws->getWorkspaceView(state, {{"p", state - 1}}); },
                 "Conflicting state numbers requested for the default fixture: p"},
                {"read/write by name", [&] { view->tryGetFixture(PrefixName("p"), AccessType::read_write); },
                 read_write},
                {"read/write by UUID", [&] { view->tryGetFixture(p->getUUID(), AccessType::read_write); }, read_write},
                {"read/write default", [&] { view->tryGetFixture(std::uint64_t(0), AccessType::read_write); },
                 read_write},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.message, messageOf<InternalException>(c.call)) << c.what;
            }
            // No access type and read-only are served.
            EXPECT_TRUE(view->tryGetFixture(PrefixName("p"), AccessType::read_only));
            EXPECT_TRUE(view->tryGetFixture(PrefixName("p"), std::nullopt));

            // From here on every lookup through the view must fail with the closed message.
            view->close(false, nullptr);
            EXPECT_TRUE(view->isClosed());
            const std::function<void()> after_close[] = {
                [&] { view->tryGetFixture(PrefixName("p"), std::nullopt); },
                [&] { view->tryGetFixture(p->getUUID(), std::nullopt); },
                [&] { view->getCurrentFixture(); },
                [&] { view->findFixture(PrefixName("p")); },
            };
            for (const auto &call : after_close) {
                EXPECT_EQ(closed, messageOf<InternalException>(call));
            }
            // Closing the view a second time is allowed, and closing a prefix by name in a closed
            // view reports false.
            view->close(false, nullptr);
            EXPECT_FALSE(view->close(PrefixName("p")));
            // What the view knew stays: p was open in the workspace when it was made.
            EXPECT_TRUE(view->exists(PrefixName("p")));
        }

        TEST_F(WorkspaceViewTest, OnePrefixAskedTwiceIsOneSnapshotFixture)
        {
            auto p = openRW("p");
            write(p, 1);
            ASSERT_TRUE(m_ws->commit(PrefixName("p")));
            // The view is made at p's last state, given explicitly.
            auto view = m_ws->getWorkspaceView(lastState(*p));
            auto by_name = view->getFixture(PrefixName("p"));
            // The view opens its own read-only fixture and does not hand back p.
            EXPECT_NE(by_name.get(), p.get());
            EXPECT_EQ(AccessType::read_only, by_name->getAccessType());
            EXPECT_EQ(view.get(), by_name->getWorkspace());
            // A leading slash, the UUID, 0 for the default, the current fixture and findFixture
            // all resolve to the same object.
            EXPECT_EQ(by_name.get(), view->getFixture(PrefixName("/p")).get());
            EXPECT_EQ(by_name.get(), view->getFixture(p->getUUID()).get());
            EXPECT_EQ(by_name.get(), view->getFixture(std::uint64_t(0)).get());
            EXPECT_EQ(by_name.get(), view->getCurrentFixture().get());
            EXPECT_EQ(by_name.get(), view->findFixture(PrefixName("p")).get());
            // Closing it in the view and asking again opens a new one at the same state.
            EXPECT_TRUE(view->close(PrefixName("p")));
            EXPECT_FALSE(view->close(PrefixName("p")));
            EXPECT_TRUE(by_name->isClosed());
            auto again = view->getFixture(PrefixName("p"));
            EXPECT_NE(by_name.get(), again.get());
            // The new fixture reads at the view's state, which still equals p's last state.
            EXPECT_EQ(lastState(*p), again->getPrefix().getStateNum(false));
        }

        TEST_F(WorkspaceViewTest, WithoutADefaultPrefixMappedPrefixesOpenByName)
        {
            std::uint64_t at = 0;
            std::uint32_t old_state = 0;
            {
                // q is committed twice, so old_state holds 1 and the last state holds 2; the
                // handle goes out of scope before the workspace closes q.
                auto q = openRW("q");
                at = write(q, 1);
                ASSERT_TRUE(m_ws->commit(PrefixName("q")));
                old_state = lastState(*q);
                overwrite(q, at, 2);
                ASSERT_TRUE(m_ws->commit(PrefixName("q")));
            }
            ASSERT_TRUE(m_ws->close(PrefixName("q")));
            // With q closed the workspace has no current fixture, so the view below has no default
            // prefix.
            ASSERT_FALSE(m_ws->getCurrentFixtureUUID());

            auto view = m_ws->getWorkspaceView(std::nullopt, {{"q", old_state}});
            EXPECT_EQ("No default fixture", messageOf<InternalException>([&] { view->getCurrentFixture(); }));
            EXPECT_EQ("No default fixture",
                      messageOf<InternalException>([&] { view->tryGetFixture(std::uint64_t(0), std::nullopt); }));
            // Only prefixes open in the workspace when the view was made are counted, and q was
            // closed by then.
            EXPECT_EQ(0u, view->getPrefixCount());
            auto q = view->getFixture(PrefixName("q"));
            EXPECT_EQ(1u, read(*q, at)) << "read at the state the map names";
            // The workspace opened it read-only to serve the view...
            auto in_head = m_ws->tryFindFixture(PrefixName("q"));
            ASSERT_TRUE(in_head);
            EXPECT_EQ(AccessType::read_only, in_head->getAccessType());
            // ...but it was not open there when the view was made.
            EXPECT_FALSE(view->exists(PrefixName("q")));
            EXPECT_FALSE(view->exists(PrefixName("missing")));
            // An unknown prefix gives an empty result rather than an exception.
            EXPECT_FALSE(view->tryGetFixture(PrefixName("missing"), std::nullopt));

            // Without a map entry a prefix first opened through the view reads its last state.
            auto plain = m_ws->getWorkspaceView(std::nullopt, {{"other", 1}});
            EXPECT_EQ(2u, read(*plain->getFixture(PrefixName("q")), at));
        }

        TEST_F(WorkspaceViewTest, TheHeadViewIsReusedOnlyWhileItShowsTheLastStates)
        {
            // No head view has been made yet, so there is no frozen one to return.
            EXPECT_EQ("Frozen head snapshot not available",
                      messageOf<InputException>([&] { m_ws->getFrozenWorkspaceHeadView(); }));
            auto a = openRW("a");
            const std::uint64_t at = write(a, 1);
            ASSERT_TRUE(m_ws->commit(PrefixName("a")));

            auto first = m_ws->getWorkspaceHeadView();
            EXPECT_EQ(first, m_ws->getWorkspaceHeadView());
            // A view with no state and no map is the cached head view, and the frozen call returns
            // that same one.
            EXPECT_EQ(first, m_ws->getWorkspaceView(std::nullopt));
            EXPECT_EQ(first, m_ws->getFrozenWorkspaceHeadView());
            // A commit that writes nothing keeps it.
            EXPECT_FALSE(m_ws->commit(PrefixName("a")));
            EXPECT_EQ(first, m_ws->getWorkspaceHeadView());

            // A commit through the workspace drops it.
            overwrite(a, at, 2);
            ASSERT_TRUE(m_ws->commit(PrefixName("a")));
            // After the drop nothing is frozen until a new head view is made.
            EXPECT_EQ("Frozen head snapshot not available",
                      messageOf<InputException>([&] { m_ws->getFrozenWorkspaceHeadView(); }));
            auto second = m_ws->getWorkspaceHeadView();
            EXPECT_NE(first, second);
            EXPECT_EQ(2u, read(*second->getCurrentFixture(), at));

            // A commit by the fixture itself (as the autocommit thread makes it) is seen too.
            overwrite(a, at, 3);
            // The test requires an empty result here before the new state is expected in a fresh
            // head view.
            ASSERT_TRUE(a->tryAutoCommit().empty());
            auto third = m_ws->getWorkspaceHeadView();
            EXPECT_NE(second, third);
            EXPECT_EQ(3u, read(*third->getCurrentFixture(), at));
            // The frozen view is the cached one as it is.
            EXPECT_EQ(third, m_ws->getFrozenWorkspaceHeadView());

            // Another current prefix makes another head view.
            auto b = openRW("b");
            auto fourth = m_ws->getWorkspaceHeadView();
            EXPECT_NE(third, fourth);
            // The new head view's default fixture is b, the prefix opened last.
            EXPECT_EQ(b->getUUID(), fourth->getCurrentFixture()->getUUID());

            // A closed head view is not handed out again; one let go is not frozen.
            fourth->close(false, nullptr);
            auto fifth = m_ws->getWorkspaceHeadView();
            EXPECT_NE(fourth, fifth);
            EXPECT_FALSE(fifth->isClosed());
            // The workspace must not keep the cached head view alive: once every test handle is
            // reset it expires and the frozen call fails again.
            std::weak_ptr<WorkspaceView> weak = fifth;
            first.reset();
            second.reset();
            third.reset();
            fourth.reset();
            fifth.reset();
            EXPECT_TRUE(weak.expired());
            EXPECT_EQ("Frozen head snapshot not available",
                      messageOf<InputException>([&] { m_ws->getFrozenWorkspaceHeadView(); }));
        }

        TEST_F(WorkspaceViewTest, ViewsCloseBeforeTheWorkspaceFixtures)
        {
            auto p = openRW("p");
            const std::uint64_t at = write(p, 7);
            ASSERT_TRUE(m_ws->commit(PrefixName("p")));
            auto view = m_ws->getWorkspaceView(lastState(*p));
            auto snapshot = view->getCurrentFixture();
            // kept is the head view; closeAll must close it too, even though the test still holds
            // it.
            auto kept = m_ws->getWorkspaceView(std::nullopt);
            ASSERT_EQ(7u, read(*snapshot, at));
            // closeAll closes both views, the snapshot fixture a view opened, and p itself.
            closeAll();
            EXPECT_TRUE(view->isClosed());
            EXPECT_TRUE(kept->isClosed());
            EXPECT_TRUE(snapshot->isClosed());
            EXPECT_TRUE(p->isClosed());
            EXPECT_EQ("WorkspaceView is closed", messageOf<InternalException>([&] { view->getCurrentFixture(); }));
            // A view may outlive the workspace: it answers from what it kept.
            m_ws.reset();
            // Once m_ws is reset the view reports no head workspace.
            EXPECT_EQ(nullptr, view->getHeadWorkspace());
            // exists still answers from the prefix names the view recorded when it was made.
            EXPECT_TRUE(view->exists(PrefixName("p")));
            EXPECT_FALSE(view->exists(PrefixName("other")));
        }

    }
}
