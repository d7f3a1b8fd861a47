#include "core/vspace/v_object.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/GC0TestTypes.hpp"
#include "support/LockProbe.hpp"
#include "support/PythonTest.hpp"
#include "support/TempDir.hpp"
#include "workspace/Workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <shared_mutex>
#include <thread>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        namespace fs = std::filesystem;
        using test::o_test_record;

        // The exception's message without the line end the builder adds.
        template <typename E> std::string messageOf(const std::function<void()> &fn)
        {
            std::string message = test::messageOf<E>(fn);
            if (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            return message;
        }

        std::uint64_t writeWord(const swine_ptr<Fixture> &fixture, std::uint64_t value)
        {
            FixtureLock lock(fixture);
            v_object<o_test_record> record(new_instance, *fixture, {});
            std::memcpy(static_cast<void *>(&record.modify()), &value, sizeof(value));
            return record.getAddress();
        }

        std::uint64_t readWord(Fixture &fixture, std::uint64_t address)
        {
            v_object<o_test_record> record(fixture, address);
            std::uint64_t value;
            std::memcpy(&value, static_cast<const void *>(&record.fetch()), sizeof(value));
            return value;
        }

        using python::PyToolkit;

        // Every test body runs holding the API lock, as every call into the store does;
        // the worker threads take it per step.
        class WorkspaceTest : public test::TempDirTest
        {
        protected:
            std::shared_ptr<Workspace> m_ws;
            std::optional<PyToolkit::ApiLock> m_api;

            // Closes everything the way the binding does: the threads are stopped without
            // the API lock (a worker in a cycle waits for it), then the rest under it.
            void closeAll(Workspace &ws)
            {
                m_api.reset();
                ws.stopThreads();
                m_api.emplace(PyToolkit::lockApiHoldingGIL());
                ws.close(false, nullptr);
            }

            void SetUp() override
            {
                test::TempDirTest::SetUp();
                m_api.emplace(PyToolkit::lockApiHoldingGIL());
                // The root is a sub-directory, so that a name escaping it lands where the test looks.
                m_dir += "/root";
                fs::create_directories(m_dir);
                m_ws = makeWorkspace();
            }

            void TearDown() override
            {
                if (m_ws) {
                    closeAll(*m_ws);
                }
                m_ws.reset();
                m_api.reset();
                m_dir = fs::path(m_dir).parent_path().string();
                test::TempDirTest::TearDown();
            }

            std::shared_ptr<Workspace> makeWorkspace(Workspace::OnOpenCallback on_open = {})
            {
                return std::make_shared<Workspace>(m_dir, 1 << 26, std::nullopt, std::nullopt, std::nullopt,
                                                   std::move(on_open));
            }

            std::vector<std::string> listing() const
            {
                std::vector<std::string> result;
                for (const auto &entry : fs::recursive_directory_iterator(fs::path(m_dir).parent_path())) {
                    result.push_back(entry.path().string());
                }
                std::sort(result.begin(), result.end());
                return result;
            }

            // Polls pred under the API lock, giving the lock up in between, until it holds
            // or a minute passed (a bound against hangs, not a timing expectation).
            bool waitFor(const std::function<bool()> &pred)
            {
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!pred()) {
                    if (std::chrono::steady_clock::now() > limit) {
                        return false;
                    }
                    m_api.reset();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    m_api.emplace(PyToolkit::lockApiHoldingGIL());
                }
                return true;
            }

            // Waits until the thread completed n more cycles than now.
            bool waitCycles(FixtureThread &thread, std::uint64_t n)
            {
                const std::uint64_t target = thread.getCycleCount() + n;
                return waitFor([&] { return thread.getCycleCount() >= target; });
            }

            std::string currentName() { return m_ws->getCurrentFixture()->getPrefixName().raw(); }
        };

        TEST_F(WorkspaceTest, OpenCreatesFormatsAndCommits)
        {
            EXPECT_EQ("Prefix: p not found", messageOf<InputException>([&] {
                          m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
                      }));
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            EXPECT_GE(fixture->getPrefix().getStateNum(true), 1u);
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln"));
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln.lock"));
            EXPECT_EQ(fixture.get(), m_ws->getFixtureEx(PrefixName("/p"), AccessType::read_write).get());
            // The open fixture is returned as it is, whatever the access asked.
            EXPECT_EQ(fixture.get(), m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only).get());
            EXPECT_EQ(1u, m_ws->getPrefixCount());
            EXPECT_TRUE(m_ws->exists(PrefixName("p")));
            EXPECT_FALSE(m_ws->exists(PrefixName("q")));
            EXPECT_EQ(fixture->getUUID(), m_ws->getCurrentFixtureUUID());
            EXPECT_EQ(fixture->getUUID(), m_ws->getFixtureCatalog().getUUID(PrefixName("p")));

            // A 246-byte name opens and reopens; a name with a separator leads into a sub-directory.
            const std::string long_name(246, 'n');
            auto long_fixture = m_ws->getFixtureEx(PrefixName(long_name), AccessType::read_write);
            EXPECT_TRUE(fs::exists(m_dir + "/" + long_name + ".vln.lock"));
            fs::create_directory(m_dir + "/a");
            m_ws->getFixtureEx(PrefixName("a/b"), AccessType::read_write);
            EXPECT_TRUE(fs::exists(m_dir + "/a/b.vln"));
            closeAll(*m_ws);
            EXPECT_TRUE(m_ws->getFixtureEx(PrefixName(long_name), AccessType::read_only));
            EXPECT_TRUE(m_ws->getFixtureEx(PrefixName("a/b"), AccessType::read_only));
        }

        TEST_F(WorkspaceTest, InvalidNamesTouchNothing)
        {
            std::string deep;
            for (int i = 0; i < 17; ++i) {
                deep += "d/";
            }
            deep += "x";
            fs::create_directory_symlink(fs::path(m_dir).parent_path(), fs::path(m_dir) / "up");
            const auto before = listing();
            for (const std::string &text :
                 std::vector<std::string>{".", "..", "../x", "a/../../x", "a//b", "up/x", std::string(247, 'l'), deep}) {
                const std::string prefix = "Invalid prefix name: '" + text + "': ";
                EXPECT_EQ(0u, messageOf<InputException>([&] {
                                  m_ws->getFixtureEx(PrefixName(text), AccessType::read_write);
                              }).find(prefix))
                    << text;
                EXPECT_EQ(0u, messageOf<InputException>([&] { m_ws->drop(PrefixName(text)); }).find(prefix)) << text;
            }
            EXPECT_EQ("Invalid prefix name: 'a\\0b': it holds a NUL character", messageOf<InputException>([&] {
                          m_ws->getFixtureEx(PrefixName(std::string("a\0b", 3)), AccessType::read_write);
                      }));
            EXPECT_EQ(before, listing());
            EXPECT_EQ(0u, m_ws->getPrefixCount());
        }

        TEST_F(WorkspaceTest, CurrentPrefixFollowsTheStack)
        {
            struct Case
            {
                std::vector<std::string> opens;
                std::vector<std::string> closes;
                std::string current; // empty: none
            };
            const std::vector<Case> cases = {
                {{"A", "B", "C"}, {"C"}, "B"},
                {{"A", "B", "C"}, {"C", "B"}, "A"},
                {{"A", "B", "C"}, {"C", "B", "A"}, ""},
                {{"A", "B", "A"}, {"A"}, "B"},
                {{"A", "B", "C"}, {"B"}, "C"},
                {{"A", "B", "C"}, {"B", "C"}, "A"},
                {{"A", "A", "B"}, {"B"}, "A"},
            };
            for (const Case &c : cases) {
                for (const auto &name : c.opens) {
                    m_ws->getFixtureEx(PrefixName(name), AccessType::read_write);
                }
                for (const auto &name : c.closes) {
                    EXPECT_TRUE(m_ws->close(PrefixName(name)));
                }
                if (c.current.empty()) {
                    EXPECT_EQ("vorlen: no default prefix exists",
                              messageOf<InternalException>([&] { m_ws->getCurrentFixture(); }));
                    EXPECT_FALSE(m_ws->getCurrentFixtureUUID());
                } else {
                    EXPECT_EQ(c.current, currentName());
                }
                EXPECT_FALSE(m_ws->close(PrefixName("nope")));
                closeAll(*m_ws);
            }
        }

        TEST_F(WorkspaceTest, CommitAndLookups)
        {
            auto rw = m_ws->getFixtureEx(PrefixName("rw"), AccessType::read_write);
            closeAll(*m_ws);
            auto ro_source = m_ws->getFixtureEx(PrefixName("ro"), AccessType::read_write);
            closeAll(*m_ws);
            auto ro = m_ws->getFixtureEx(PrefixName("ro"), AccessType::read_only);
            rw = m_ws->getFixtureEx(PrefixName("rw"), AccessType::read_write);

            EXPECT_EQ("Prefix: ro is not opened as read/write",
                      messageOf<InputException>([&] { m_ws->commit(PrefixName("ro")); }));
            EXPECT_EQ("Prefix with name zz not found",
                      messageOf<InputException>([&] { m_ws->commit(PrefixName("zz")); }));
            EXPECT_FALSE(m_ws->commit(PrefixName("rw")));
            const std::uint32_t state = rw->getPrefix().getStateNum(true);
            writeWord(rw, 7);
            EXPECT_TRUE(m_ws->commit(PrefixName("rw")));
            EXPECT_GT(rw->getPrefix().getStateNum(true), state);
            EXPECT_FALSE(m_ws->commitAll());

            EXPECT_EQ(rw.get(), m_ws->tryGetFixture(0, std::nullopt).get());
            EXPECT_EQ(ro.get(), m_ws->tryGetFixture(ro->getUUID(), AccessType::read_only).get());
            EXPECT_EQ("Unable to update the read-only prefix: ro",
                      messageOf<AccessTypeException>([&] { m_ws->tryGetFixture(ro->getUUID(), AccessType::read_write); }));
            EXPECT_EQ(ro.get(), m_ws->tryFindFixture(PrefixName("ro")).get());
            EXPECT_FALSE(m_ws->tryFindFixture(PrefixName("zz")));
            EXPECT_FALSE(m_ws->tryGetFixture(PrefixName("zz"), std::nullopt));

            // A prefix made by another workspace is found by UUID after a scan.
            std::uint64_t other_uuid = 0;
            {
                auto other = makeWorkspace();
                other_uuid = other->getFixtureEx(PrefixName("other"), AccessType::read_write)->getUUID();
                closeAll(*other);
            }
            EXPECT_FALSE(m_ws->tryGetFixture(other_uuid, std::nullopt));
            auto found = m_ws->tryGetFixture(other_uuid, AccessType::read_only);
            ASSERT_TRUE(found);
            EXPECT_EQ("other", found->getPrefixName().raw());
            EXPECT_EQ(rw.get(), m_ws->getCurrentFixture().get()); // a lookup does not make current
            EXPECT_FALSE(m_ws->tryGetFixture(12345, AccessType::read_only));
        }

        TEST_F(WorkspaceTest, FailedOpenOfANewPrefixLeavesNoFile)
        {
            bool fail = true;
            auto ws = makeWorkspace([&](swine_ptr<Fixture>, bool is_new, bool, bool) {
                if (fail && is_new) {
                    THROWF(InputException) << "initializer failed";
                }
            });
            EXPECT_EQ("initializer failed", messageOf<InputException>([&] {
                          ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
                      }));
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
            EXPECT_EQ(0u, ws->getPrefixCount());
            fail = false;
            EXPECT_TRUE(ws->getFixtureEx(PrefixName("p"), AccessType::read_write));
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln"));
            closeAll(*ws);
            EXPECT_EQ(0u, ws->getPrefixCount());
            EXPECT_FALSE(ws->getCurrentFixtureUUID());
        }

        TEST_F(WorkspaceTest, DropClosesTheFixtureFirst)
        {
            EXPECT_FALSE(m_ws->drop(PrefixName("p")));
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            writeWord(fixture, 1);
            EXPECT_TRUE(m_ws->drop(PrefixName("p")));
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
            EXPECT_FALSE(m_ws->tryFindFixture(PrefixName("p")));
            EXPECT_FALSE(m_ws->getCurrentFixtureUUID());
            EXPECT_EQ(0u, m_ws->getPrefixCount());
            EXPECT_FALSE(m_ws->getFixtureCatalog().getUUID(PrefixName("p")));
            // The closed fixture wrote nothing back into a new file of that name.
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
        }

        TEST_F(WorkspaceTest, CopiesSharingAUUIDEachWriteTheirOwnFile)
        {
            auto source = m_ws->getFixtureEx(PrefixName("src"), AccessType::read_write);
            closeAll(*m_ws);
            fs::copy_file(m_dir + "/src.vln", m_dir + "/copy.vln");
            source = m_ws->getFixtureEx(PrefixName("src"), AccessType::read_write);
            auto copy = m_ws->getFixtureEx(PrefixName("copy"), AccessType::read_write);
            ASSERT_EQ(source->getUUID(), copy->getUUID());
            ASSERT_NE(source.get(), copy.get());
            EXPECT_EQ(copy.get(), m_ws->tryFindFixture(PrefixName("copy")).get());
            EXPECT_EQ(source.get(), m_ws->tryFindFixture(PrefixName("src")).get());
            EXPECT_EQ(source.get(), m_ws->tryGetFixture(source->getUUID(), std::nullopt).get());
            EXPECT_EQ("src", m_ws->getFixtureCatalog().getPrefixName(source->getUUID()));
            EXPECT_EQ(source->getUUID(), m_ws->getFixtureCatalog().getUUID(PrefixName("copy")));

            const std::uint64_t at_source = writeWord(source, 111);
            EXPECT_TRUE(m_ws->commit(PrefixName("src")));
            const std::uint64_t at_copy = writeWord(copy, 222);
            EXPECT_TRUE(m_ws->commit(PrefixName("copy")));
            // Closing the current one (copy) leaves src current, not the copy's UUID twin.
            EXPECT_TRUE(m_ws->close(PrefixName("copy")));
            EXPECT_EQ(source.get(), m_ws->getCurrentFixture().get());
            closeAll(*m_ws);

            auto source_again = m_ws->getFixtureEx(PrefixName("src"), AccessType::read_only);
            auto copy_again = m_ws->getFixtureEx(PrefixName("copy"), AccessType::read_only);
            EXPECT_EQ(111u, readWord(*source_again, at_source));
            EXPECT_EQ(222u, readWord(*copy_again, at_copy));
            const std::uint32_t source_state = source_again->getPrefix().getStateNum(true);
            const std::uint32_t copy_state = copy_again->getPrefix().getStateNum(true);
            // Each file got exactly its own commit on top of the shared first state.
            EXPECT_EQ(source_state, copy_state);
        }

    
        TEST_F(WorkspaceTest, AutocommitCommitsChangedFixturesOnly)
        {
            test::Watchdog watchdog("autocommit");
            m_ws->setAutoCommitInterval(50);
            auto on = m_ws->getFixtureEx(PrefixName("on"), AccessType::read_write);
            auto off = m_ws->getFixtureEx(PrefixName("off"), AccessType::read_write, false);
            const std::uint32_t on_state = on->getPrefix().getStateNum(true);
            const std::uint32_t off_state = off->getPrefix().getStateNum(true);
            writeWord(on, 1);
            writeWord(off, 2);
            EXPECT_TRUE(waitFor([&] { return on->getPrefix().getStateNum(true) > on_state; }));
            EXPECT_FALSE(on->isUpdated());
            // Several whole cycles later the fixture opened without autocommit is untouched.
            ASSERT_TRUE(waitCycles(*m_ws->getAutoCommitThread(), 3));
            EXPECT_EQ(off_state, off->getPrefix().getStateNum(true));
            EXPECT_TRUE(off->isUpdated());
            // An idle fixture is not committed again.
            const std::uint32_t idle = on->getPrefix().getStateNum(true);
            ASSERT_TRUE(waitCycles(*m_ws->getAutoCommitThread(), 3));
            EXPECT_EQ(idle, on->getPrefix().getStateNum(true));
        }

        TEST_F(WorkspaceTest, AFailingStepIsReportedAndTriedAgain)
        {
            test::Watchdog watchdog("failing step");
            m_ws->setAutoCommitInterval(0);
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            std::atomic<int> failures{0};
            std::atomic<bool> fail{true};
            fixture->addFlushHandler([&] {
                if (fail) {
                    ++failures;
                    THROWF(IOException) << "flush failed";
                }
            });
            const std::uint32_t state = fixture->getPrefix().getStateNum(true);
            testing::internal::CaptureStderr();
            writeWord(fixture, 5);
            const bool failed_twice = waitFor([&] { return failures.load() >= 2; });
            fail = false;
            const bool committed = waitFor([&] { return fixture->getPrefix().getStateNum(true) > state; });
            const std::string err = testing::internal::GetCapturedStderr();
            // The thread survived the failures, kept the change flagged and committed it.
            EXPECT_TRUE(failed_twice);
            EXPECT_TRUE(committed);
            EXPECT_NE(std::string::npos, err.find("Exception ")) << err;
            EXPECT_NE(std::string::npos, err.find("flush failed")) << err;
        }

        TEST_F(WorkspaceTest, CyclesRunWithoutFixturesAndWaitForLockedSections)
        {
            test::Watchdog watchdog("locked section");
            m_ws->setAutoCommitInterval(0);
            FixtureThread &thread = *m_ws->getAutoCommitThread();
            ASSERT_TRUE(waitCycles(thread, 5));
            m_api.reset();
            std::uint64_t held_at;
            {
                std::shared_lock<std::shared_mutex> section(PyToolkit::lockedSectionLock());
                held_at = thread.getCycleCount();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // A cycle holds the lock exclusively from its start to its end: at most
                // the one that ended as the lock was taken is counted after it.
                EXPECT_LE(thread.getCycleCount(), held_at + 1);
            }
            m_api.emplace(PyToolkit::lockApiHoldingGIL());
            EXPECT_TRUE(waitCycles(thread, 5));
        }

        TEST_F(WorkspaceTest, IntervalClampsAndStopEndsTheWait)
        {
            test::Watchdog watchdog("stop during the wait");
            m_ws->setAutoCommitInterval(std::numeric_limits<std::uint64_t>::max());
            EXPECT_EQ(std::numeric_limits<std::int64_t>::max(), m_ws->getAutoCommitThread()->getInterval());
            ASSERT_TRUE(waitCycles(*m_ws->getRefreshThread(), 1));
            // Both threads now wait (one of them until the end of time); stopping returns.
            m_api.reset();
            m_ws->stopThreads();
            m_ws->stopThreads();
            m_api.emplace(PyToolkit::lockApiHoldingGIL());
            EXPECT_EQ(nullptr, m_ws->getAutoCommitThread());
            EXPECT_EQ(nullptr, m_ws->getRefreshThread());
        }

        TEST_F(WorkspaceTest, ReadOnlyFixturesFollowAWriter)
        {
            test::Watchdog watchdog("refresh");
            auto writer_ws = makeWorkspace();
            auto writer = writer_ws->getFixtureEx(PrefixName("p"), AccessType::read_write, false);
            auto reader = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
            for (std::uint64_t value : {10u, 20u, 30u}) {
                const std::uint64_t address = writeWord(writer, value);
                ASSERT_TRUE(writer_ws->commit(PrefixName("p")));
                const std::uint32_t target = writer->getPrefix().getStateNum(true);
                ASSERT_TRUE(waitFor([&] { return reader->getPrefix().getStateNum(true) >= target; }));
                EXPECT_EQ(value, readWord(*reader, address));
            }
            closeAll(*writer_ws);
        }

        TEST_F(WorkspaceTest, ClosedFixturesLeaveTheThreads)
        {
            test::Watchdog watchdog("closed fixtures");
            m_ws->setAutoCommitInterval(0);
            for (int i = 0; i < 20; ++i) {
                const std::string name = "p" + std::to_string(i % 3);
                auto fixture = m_ws->getFixtureEx(PrefixName(name), AccessType::read_write);
                writeWord(fixture, i);
                EXPECT_TRUE(m_ws->close(PrefixName(name)));
            }
            ASSERT_TRUE(waitCycles(*m_ws->getAutoCommitThread(), 3));
            EXPECT_EQ(0u, m_ws->getPrefixCount());
        }

    
        // Another process holds the writer's lock of a prefix.
        TEST_F(WorkspaceTest, ASecondWriterIsRefusedWhileReadersGoOn)
        {
            test::Watchdog watchdog("writer lock");
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            const std::uint64_t address = writeWord(fixture, 42);
            closeAll(*m_ws);
            m_ws = makeWorkspace();

            test::LockProbe holder(m_dir + "/p.vln.lock");
            ASSERT_TRUE(holder.locked());
            test::LockProbe new_holder(m_dir + "/n.vln.lock");
            ASSERT_TRUE(new_holder.locked());
            const std::string refused = "Failed to aquire lock of: " + m_dir + "/p.vln.lock";
            auto open = [&](const std::string &name, std::optional<LockFlags> flags) {
                return messageOf<AbstractException>(
                    [&] { m_ws->getFixtureEx(PrefixName(name), AccessType::read_write, false, std::nullopt, flags); });
            };
            EXPECT_EQ(refused, open("p", std::nullopt));
            LockFlags waiting;
            waiting.blocking = true;
            waiting.timeout = 1;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(refused, open("p", waiting));
            // Waited for the timeout (a lower bound only: a loaded machine may take longer).
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
            EXPECT_EQ(0u, m_ws->getPrefixCount());
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln"));
            // A new prefix whose lock is taken is not left behind half made.
            EXPECT_EQ("Failed to aquire lock of: " + m_dir + "/n.vln.lock", open("n", std::nullopt));
            EXPECT_FALSE(fs::exists(m_dir + "/n.vln"));

            auto reader = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
            EXPECT_EQ(42u, readWord(*reader, address));
            EXPECT_TRUE(m_ws->close(PrefixName("p")));

            holder.finish();
            auto writer = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            EXPECT_EQ(42u, readWord(*writer, address));
        }

    }
}
