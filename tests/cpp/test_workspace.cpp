/*
 * Tests Workspace, which opens, creates, commits, closes and drops prefixes kept as name.vln data
 * files with a name.vln.lock beside them. The tests also cover prefix-name validation, the stack
 * that picks the current prefix, lookups by name and UUID, and failures during open and close.
 * They exercise the autocommit and refresh worker threads as well. writeWord and readWord store
 * and read 8-byte words in new test records. WorkspaceTest holds the API lock through each test
 * body and lets go of it only around stopThreads and while waiting, so that the worker threads can
 * take it. ReaderProcess runs this same executable again, selecting only
 * WorkspaceChild.DISABLED_Reader, so that a reader in another process can be driven one command
 * line at a time.
 */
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

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The parent's environment is copied from this array into the reader process.
extern char **environ;

namespace vln
{
    namespace
    {
        namespace fs = std::filesystem;
        using test::o_test_record;

        // The exception's message without the line end the builder adds.
        template <typename E> std::string messageOf(const std::function<void()> &fn)
        {
            // Test cases compare against the builder's message text without its trailing line end,
            // which is stripped here.
            std::string message = test::messageOf<E>(fn);
            if (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            return message;
        }

        std::uint64_t writeWord(const swine_ptr<Fixture> &fixture, std::uint64_t value)
        {
            FixtureLock lock(fixture);
            // The record is allocated under the fixture lock, and the value's 8 bytes are copied
            // over the start of its contents.
            v_object<o_test_record> record(new_instance, *fixture, {});
            std::memcpy(static_cast<void *>(&record.modify()), &value, sizeof(value));
            return record.getAddress();
        }

        std::uint64_t readWord(Fixture &fixture, std::uint64_t address)
        {
            // No fixture lock is taken for the read.
            v_object<o_test_record> record(fixture, address);
            std::uint64_t value;
            std::memcpy(&value, static_cast<const void *>(&record.fetch()), sizeof(value));
            return value;
        }

        using python::PyToolkit;

        // A reader of the prefix "p" in another process: a new run of this test
        // executable, whose only test (WorkspaceChild.DISABLED_Reader) opens the root
        // given in its environment and answers one line per command line, on the
        // descriptors 3 (commands) and 4 (answers):
        //   state            the finalized state number of its read-only fixture
        //   wait N           waits (up to a minute) until its refresh thread moved the
        //                    fixture to state N or later, then as state
        //   refresh          Workspace::refresh, then as state
        //   read A           the word at address A
        //   stop             stops its worker threads: "stopped"
        // End of input closes its workspace; it exits 0 when nothing failed.
        class ReaderProcess
        {
        public:
            static constexpr const char *ROOT_VARIABLE = "VLN_TEST_READER_ROOT";

            // Command line i goes to the child's descriptor 3, and each answer line comes back on
            // its descriptor 4.
            explicit ReaderProcess(const std::string &root)
            {
                int commands[2], answers[2];
                // The pipes are close-on-exec so that the child keeps only the ends duplicated
                // onto 3 and 4; dup2 does not carry the flag over.
                if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
                    ADD_FAILURE() << "pipe2 failed";
                    return;
                }
                posix_spawn_file_actions_t actions;
                posix_spawn_file_actions_init(&actions);
                posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
                posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
                // Its test report would mix with ours; its failures still reach stderr.
                posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
                std::vector<std::string> env_text;
                for (char **e = environ; *e; ++e) {
                    // GTEST_ variables are left out so that none of the parent's Google Test
                    // settings from the environment apply to the child over its own arguments.
                    if (std::strncmp(*e, "GTEST_", 6) != 0) {
                        env_text.emplace_back(*e);
                    }
                }
                env_text.push_back(std::string(ROOT_VARIABLE) + "=" + root);
                std::vector<char *> env;
                for (std::string &text : env_text) {
                    env.push_back(text.data());
                }
                env.push_back(nullptr);
                // Disabled tests are run only with this flag, and the filter picks the single
                // reader test.
                const char *argv[] = {"test_workspace", "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=WorkspaceChild.DISABLED_Reader", nullptr};
                // /proc/self/exe re-runs the current executable on Linux.
                const int rc = posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, const_cast<char **>(argv),
                                           env.data());
                posix_spawn_file_actions_destroy(&actions);
                ::close(commands[0]);
                ::close(answers[1]);
                // The parent closed the child's pipe ends above, so closing m_commands gives the
                // child end of input, and a read on m_answers returns 0 once the child is gone.
                m_commands = commands[1];
                m_answers = answers[0];
                // With m_pid at -1, the destructor and finish neither kill nor wait.
                if (rc != 0) {
                    m_pid = -1;
                    ADD_FAILURE() << "cannot start the reader process";
                }
            }

            ReaderProcess(const ReaderProcess &) = delete;
            ReaderProcess &operator=(const ReaderProcess &) = delete;

            ~ReaderProcess()
            {
                // A pid that is still set means finish was not reached, so the child is killed and
                // reaped.
                if (m_pid > 0) {
                    // A test that failed early: end it without waiting for it.
                    kill(m_pid, SIGKILL);
                    waitpid(m_pid, nullptr, 0);
                }
                closeFds();
            }

            // The answer is read one byte at a time up to the line end. If the child died, the
            // answer is empty or cut short.
            std::string ask(const std::string &command)
            {
                const std::string line = command + "\n";
                if (::write(m_commands, line.data(), line.size()) != ssize_t(line.size())) {
                    ADD_FAILURE() << "the reader process is gone";
                    return {};
                }
                std::string answer;
                char c;
                while (::read(m_answers, &c, 1) == 1 && c != '\n') {
                    answer += c;
                }
                return answer;
            }

            std::uint32_t askState(const std::string &command)
            {
                const std::string answer = ask(command);
                // An empty answer reads as state 0, so a dead reader shows up as a mismatch
                // instead of a std::stoul exception.
                return answer.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(answer));
            }

            // Ends the input and waits: the process's exit code (-1 when it did not exit).
            int finish()
            {
                // Closing the command pipe is what ends the child's command loop; the wait that
                // follows collects its exit status.
                closeFds();
                int status = 0;
                const pid_t pid = m_pid;
                m_pid = -1;
                if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
                    return -1;
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }

        private:
            pid_t m_pid = -1;
            int m_commands = -1;
            int m_answers = -1;

            void closeFds()
            {
                for (int *fd : {&m_commands, &m_answers}) {
                    if (*fd >= 0) {
                        ::close(*fd);
                        *fd = -1;
                    }
                }
            }
        };

        // Every test body runs holding the API lock, as every call into the store does;
        // the worker threads take it per step.
        class WorkspaceTest : public test::TempDirTest
        {
        protected:
            // This is the workspace under test, rooted at m_dir; TearDown closes it.
            std::shared_ptr<Workspace> m_ws;
            // While this holds a lock, the test body may call into the store; resetting it lets
            // the worker threads run.
            std::optional<PyToolkit::ApiLock> m_api;

            // Closes everything the way the binding does: the threads are stopped without
            // the API lock (a worker in a cycle waits for it), then the rest under it.
            void closeAll(Workspace &ws)
            {
                // The threads are stopped without the API lock, because a cycle in progress may be
                // waiting for it.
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
                // The reader process builds its workspace with the same arguments, apart from the
                // open callback.
                return std::make_shared<Workspace>(m_dir, 1 << 26, std::nullopt, std::nullopt, std::nullopt,
                                                   std::move(on_open));
            }

            std::vector<std::string> listing() const
            {
                std::vector<std::string> result;
                // The listing starts one level above the root, so that anything a bad name created
                // outside it is seen too.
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
                    // The API lock is given up for each sleep so that the threads being waited on
                    // can take it.
                    m_api.reset();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    m_api.emplace(PyToolkit::lockApiHoldingGIL());
                }
                return true;
            }

            // Waits until the thread completed n more cycles than now.
            bool waitCycles(FixtureThread &thread, std::uint64_t n)
            {
                // The target is counted from now, so cycles that ended before the call do not
                // count.
                const std::uint64_t target = thread.getCycleCount() + n;
                return waitFor([&] { return thread.getCycleCount() >= target; });
            }

            std::string currentName() { return m_ws->getCurrentFixture()->getPrefixName().raw(); }
        };

        TEST_F(WorkspaceTest, OpenCreatesFormatsAndCommits)
        {
            // A read-only open of a missing prefix fails and creates no file.
            EXPECT_EQ("Prefix: p not found", messageOf<InputException>([&] {
                          m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
                      }));
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            // A new prefix is committed as it is created, so its state is already at least 1.
            EXPECT_GE(fixture->getPrefix().getStateNum(true), 1u);
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln"));
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln.lock"));
            // A leading slash names the same prefix.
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
            // Both prefixes reopen from their files after everything was closed.
            EXPECT_TRUE(m_ws->getFixtureEx(PrefixName(long_name), AccessType::read_only));
            EXPECT_TRUE(m_ws->getFixtureEx(PrefixName("a/b"), AccessType::read_only));
        }

        TEST_F(WorkspaceTest, InvalidNamesTouchNothing)
        {
            std::string deep;
            // With 17 "d/" segments and the final "x", the path has 18 components, which is
            // refused.
            for (int i = 0; i < 17; ++i) {
                deep += "d/";
            }
            deep += "x";
            // The "up" symlink leads out of the root, so "up/x" would escape it if it were
            // followed.
            fs::create_directory_symlink(fs::path(m_dir).parent_path(), fs::path(m_dir) / "up");
            const auto before = listing();
            for (const std::string &text :
                 std::vector<std::string>{".", "..", "../x", "a/../../x", "a//b", "up/x", std::string(247, 'l'), deep}) {
                const std::string prefix = "Invalid prefix name: '" + text + "': ";
                EXPECT_EQ(0u, messageOf<InputException>([&] {
                                  m_ws->getFixtureEx(PrefixName(text), AccessType::read_write);
                              }).find(prefix))
                    << text;
                // drop validates names the same way as opening does.
                EXPECT_EQ(0u, messageOf<InputException>([&] { m_ws->drop(PrefixName(text)); }).find(prefix)) << text;
            }
            // The NUL byte is shown escaped as \0 in the message.
            EXPECT_EQ("Invalid prefix name: 'a\\0b': it holds a NUL character", messageOf<InputException>([&] {
                          m_ws->getFixtureEx(PrefixName(std::string("a\0b", 3)), AccessType::read_write);
                      }));
            // No refused name created or removed anything, and no prefix was opened.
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
            // Closing the current prefix returns to the one opened before it, and closing any
            // other leaves the current one as it is. Reopening a name already open makes it
            // current again: in "A", "B", "A" closing A leaves B. Closing every prefix leaves
            // none.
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
                // Closing a name that is not open returns false instead of throwing.
                EXPECT_FALSE(m_ws->close(PrefixName("nope")));
                // Each case starts from a workspace with nothing open.
                closeAll(*m_ws);
            }
        }

        TEST_F(WorkspaceTest, CommitAndLookups)
        {
            // Both prefixes are created and closed first, so that "ro" can then be opened
            // read-only from an existing file.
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
            // With nothing changed, commit returns false and the state stays where it was.
            EXPECT_FALSE(m_ws->commit(PrefixName("rw")));
            const std::uint32_t state = rw->getPrefix().getStateNum(true);
            writeWord(rw, 7);
            EXPECT_TRUE(m_ws->commit(PrefixName("rw")));
            EXPECT_GT(rw->getPrefix().getStateNum(true), state);
            // After the explicit commit nothing is left to commit.
            EXPECT_FALSE(m_ws->commitAll());

            // UUID 0 gives the current fixture, which is rw, the last one opened.
            EXPECT_EQ(rw.get(), m_ws->tryGetFixture(0, std::nullopt).get());
            EXPECT_EQ(ro.get(), m_ws->tryGetFixture(ro->getUUID(), AccessType::read_only).get());
            // Asking for write access to a prefix opened read-only throws instead of returning
            // nothing.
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
            // Without an access type, only open fixtures are searched, so the other workspace's
            // prefix is not found.
            EXPECT_FALSE(m_ws->tryGetFixture(other_uuid, std::nullopt));
            // With an access type, the root is scanned and the matching prefix is opened.
            auto found = m_ws->tryGetFixture(other_uuid, AccessType::read_only);
            ASSERT_TRUE(found);
            EXPECT_EQ("other", found->getPrefixName().raw());
            EXPECT_EQ(rw.get(), m_ws->getCurrentFixture().get()); // a lookup does not make current
            // An unknown UUID is not found even after a scan.
            EXPECT_FALSE(m_ws->tryGetFixture(12345, AccessType::read_only));
        }

        TEST_F(WorkspaceTest, FailedOpenOfANewPrefixLeavesNoFile)
        {
            bool fail = true;
            // The callback throws only for a newly created prefix while fail is set, making the
            // first open fail after the file was started.
            auto ws = makeWorkspace([&](swine_ptr<Fixture>, bool is_new, bool, bool) {
                if (fail && is_new) {
                    THROWF(InputException) << "initializer failed";
                }
            });
            EXPECT_EQ("initializer failed", messageOf<InputException>([&] {
                          ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
                      }));
            // The failed open removed the file it had begun and registered nothing.
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
            EXPECT_EQ(0u, ws->getPrefixCount());
            fail = false;
            EXPECT_TRUE(ws->getFixtureEx(PrefixName("p"), AccessType::read_write));
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln"));
            closeAll(*ws);
            EXPECT_EQ(0u, ws->getPrefixCount());
            EXPECT_FALSE(ws->getCurrentFixtureUUID());
        }

        TEST_F(WorkspaceTest, AFailedFinalCommitLeavesThePrefixOpenWithItsChanges)
        {
            bool fail = false;
            auto ws = makeWorkspace([&](swine_ptr<Fixture> fixture, bool, bool, bool) {
                // The handler throws only while committing, so the failure hits the commit that
                // close makes before it lets go of the prefix.
                fixture->addCommitHandler([&](bool committing) {
                    if (committing && fail) {
                        THROWF(IOException) << "disk full";
                    }
                });
            });
            auto fixture = ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            const std::uint64_t address = writeWord(fixture, 77);
            fail = true;
            EXPECT_EQ("disk full", messageOf<IOException>([&] { ws->close(PrefixName("p")); }));
            // Still open, still current, its change still there to be committed.
            EXPECT_EQ(fixture.get(), ws->tryFindFixture(PrefixName("p")).get());
            EXPECT_EQ(fixture.get(), ws->getCurrentFixture().get());
            EXPECT_FALSE(fixture->isClosed());
            fail = false;
            // With the handler quiet again, the same close commits the earlier change, as the
            // read-only reopen shows.
            EXPECT_TRUE(ws->close(PrefixName("p")));
            EXPECT_FALSE(ws->tryFindFixture(PrefixName("p")));
            // The test's own references are released so that the closed fixture can go away before
            // the prefix is reopened.
            fixture = {};
            auto again = ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
            EXPECT_EQ(77u, readWord(*again, address));
            again = {};
            closeAll(*ws);
        }

        TEST_F(WorkspaceTest, ClosingWithAbandonKeepsThePythonReferences)
        {
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            // The workers stop first: a cycle would wait for the interpreter lock held below.
            m_api.reset();
            m_ws->stopThreads();
            m_api.emplace(PyToolkit::lockApiHoldingGIL());
            auto gil = PyToolkit::ensureGIL();
            PyObject *object = PyList_New(0);
            ASSERT_TRUE(object);
            // The cache takes a reference of its own, which gives the count of 2.
            fixture->getLangCache().add(0x1000, object);
            ASSERT_EQ(2, Py_REFCNT(object));
            fixture = {};
            // true means abandon: the cache entry is removed without releasing its reference.
            m_ws->close(true, nullptr);
            EXPECT_EQ(0u, m_ws->getLangCache()->size());
            // Abandoned: the cache gave up its entry without its Python reference.
            EXPECT_EQ(2, Py_REFCNT(object));
            // The test releases both references itself, its own and the one the cache gave up.
            Py_DECREF(object);
            Py_DECREF(object);
        }

        TEST_F(WorkspaceTest, AWaitOnAPrefixEndsWhenItCloses)
        {
            // Probe logs, in order, whether it was reached or ended and when it was destroyed.
            struct Probe : StateReachedCallbackBase
            {
                std::vector<std::string> *log;
                explicit Probe(std::vector<std::string> *l) : log(l) {}
                ~Probe() override { log->push_back("destroyed"); }
                void operator()() override { log->push_back("reached"); }
                void ended() override { log->push_back("ended"); }
            };
            std::vector<std::string> log;
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            const std::uint32_t state = fixture->getPrefix().getStateNum(true);
            // The target lies 50 states ahead, so no commit in this test can reach it.
            fixture->addStateReachedCallback(state + 50, std::make_unique<Probe>(&log));
            EXPECT_TRUE(log.empty());
            EXPECT_TRUE(m_ws->close(PrefixName("p")));
            EXPECT_EQ((std::vector<std::string>{"ended", "destroyed"}), log);
            // One that comes after the close ends at once.
            log.clear();
            fixture->addStateReachedCallback(state + 50, std::make_unique<Probe>(&log));
            EXPECT_EQ((std::vector<std::string>{"ended", "destroyed"}), log);
        }

        TEST_F(WorkspaceTest, DropClosesTheFixtureFirst)
        {
            // Dropping a prefix that does not exist returns false.
            EXPECT_FALSE(m_ws->drop(PrefixName("p")));
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            writeWord(fixture, 1);
            // The prefix is dropped with an uncommitted change while still open, so the fixture
            // must be closed before its file is deleted.
            EXPECT_TRUE(m_ws->drop(PrefixName("p")));
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
            EXPECT_FALSE(m_ws->tryFindFixture(PrefixName("p")));
            EXPECT_FALSE(m_ws->getCurrentFixtureUUID());
            EXPECT_EQ(0u, m_ws->getPrefixCount());
            // The catalog no longer maps the name to a UUID.
            EXPECT_FALSE(m_ws->getFixtureCatalog().getUUID(PrefixName("p")));
            // The closed fixture wrote nothing back into a new file of that name.
            EXPECT_FALSE(fs::exists(m_dir + "/p.vln"));
        }

        TEST_F(WorkspaceTest, CopiesSharingAUUIDEachWriteTheirOwnFile)
        {
            auto source = m_ws->getFixtureEx(PrefixName("src"), AccessType::read_write);
            closeAll(*m_ws);
            // The copy is a byte copy of the closed file, so both files carry the same UUID.
            fs::copy_file(m_dir + "/src.vln", m_dir + "/copy.vln");
            source = m_ws->getFixtureEx(PrefixName("src"), AccessType::read_write);
            auto copy = m_ws->getFixtureEx(PrefixName("copy"), AccessType::read_write);
            ASSERT_EQ(source->getUUID(), copy->getUUID());
            ASSERT_NE(source.get(), copy.get());
            EXPECT_EQ(copy.get(), m_ws->tryFindFixture(PrefixName("copy")).get());
            EXPECT_EQ(source.get(), m_ws->tryFindFixture(PrefixName("src")).get());
            // A lookup by the shared UUID returns src, the prefix opened first under it.
            EXPECT_EQ(source.get(), m_ws->tryGetFixture(source->getUUID(), std::nullopt).get());
            EXPECT_EQ("src", m_ws->getFixtureCatalog().getPrefixName(source->getUUID()));
            // The catalog maps both names to the one UUID.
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
            // Both files started from the same copied state and each received one commit, so their
            // state numbers are equal.
            const std::uint32_t source_state = source_again->getPrefix().getStateNum(true);
            const std::uint32_t copy_state = copy_again->getPrefix().getStateNum(true);
            // Each file got exactly its own commit on top of the shared first state.
            EXPECT_EQ(source_state, copy_state);
        }

    
        TEST_F(WorkspaceTest, AutocommitCommitsChangedFixturesOnly)
        {
            // The watchdog bounds the test's run time against a hang.
            test::Watchdog watchdog("autocommit");
            m_ws->setAutoCommitInterval(50);
            auto on = m_ws->getFixtureEx(PrefixName("on"), AccessType::read_write);
            // The fourth argument, false, opens "off" without autocommit, which the checks below
            // show.
            auto off = m_ws->getFixtureEx(PrefixName("off"), AccessType::read_write, false);
            const std::uint32_t on_state = on->getPrefix().getStateNum(true);
            const std::uint32_t off_state = off->getPrefix().getStateNum(true);
            writeWord(on, 1);
            writeWord(off, 2);
            // The autocommit thread commits "on" and clears its updated flag.
            EXPECT_TRUE(waitFor([&] { return on->getPrefix().getStateNum(true) > on_state; }));
            EXPECT_FALSE(on->isUpdated());
            // Several whole cycles later the fixture opened without autocommit is untouched.
            ASSERT_TRUE(waitCycles(*m_ws->getAutoCommitThread(), 3));
            EXPECT_EQ(off_state, off->getPrefix().getStateNum(true));
            // "off" keeps its change uncommitted and stays flagged.
            EXPECT_TRUE(off->isUpdated());
            // An idle fixture is not committed again.
            const std::uint32_t idle = on->getPrefix().getStateNum(true);
            ASSERT_TRUE(waitCycles(*m_ws->getAutoCommitThread(), 3));
            EXPECT_EQ(idle, on->getPrefix().getStateNum(true));
        }

        TEST_F(WorkspaceTest, AFailingStepIsReportedAndTriedAgain)
        {
            test::Watchdog watchdog("failing step");
            // An interval of 0 makes the thread cycle without a pause.
            m_ws->setAutoCommitInterval(0);
            auto fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            std::atomic<int> failures{0};
            std::atomic<bool> fail{true};
            // The flush handler runs in the commit step of the worker thread, so each failure is
            // thrown there, not in the test.
            fixture->addFlushHandler([&] {
                if (fail) {
                    ++failures;
                    THROWF(IOException) << "flush failed";
                }
            });
            const std::uint32_t state = fixture->getPrefix().getStateNum(true);
            // The thread reports each failure on stderr; capturing it lets the report be checked.
            testing::internal::CaptureStderr();
            writeWord(fixture, 5);
            // Two failures show that the step was tried again after the first one.
            const bool failed_twice = waitFor([&] { return failures.load() >= 2; });
            fail = false;
            const bool committed = waitFor([&] { return fixture->getPrefix().getStateNum(true) > state; });
            const std::string err = testing::internal::GetCapturedStderr();
            // The thread survived the failures, kept the change flagged and committed it.
            EXPECT_TRUE(failed_twice);
            EXPECT_TRUE(committed);
            // Both the report's "Exception " prefix and the thrown message must appear.
            EXPECT_NE(std::string::npos, err.find("Exception ")) << err;
            EXPECT_NE(std::string::npos, err.find("flush failed")) << err;
        }

        TEST_F(WorkspaceTest, CyclesRunWithoutFixturesAndWaitForLockedSections)
        {
            test::Watchdog watchdog("locked section");
            m_ws->setAutoCommitInterval(0);
            FixtureThread &thread = *m_ws->getAutoCommitThread();
            ASSERT_TRUE(waitCycles(thread, 5));
            // The API lock is let go so that only the locked-section lock can hold the thread
            // back.
            m_api.reset();
            std::uint64_t held_at;
            {
                // A shared hold on the locked-section lock keeps any cycle, which needs it
                // exclusively, from starting.
                std::shared_lock<std::shared_mutex> section(PyToolkit::lockedSectionLock());
                held_at = thread.getCycleCount();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // A cycle holds the lock exclusively from its start to its end: at most
                // the one that ended as the lock was taken is counted after it.
                EXPECT_LE(thread.getCycleCount(), held_at + 1);
            }
            m_api.emplace(PyToolkit::lockApiHoldingGIL());
            // Cycles resume once the section ends.
            EXPECT_TRUE(waitCycles(thread, 5));
        }

        TEST_F(WorkspaceTest, IntervalClampsAndStopEndsTheWait)
        {
            test::Watchdog watchdog("stop during the wait");
            // The largest unsigned interval is clamped to the largest signed one.
            m_ws->setAutoCommitInterval(std::numeric_limits<std::uint64_t>::max());
            EXPECT_EQ(std::numeric_limits<std::int64_t>::max(), m_ws->getAutoCommitThread()->getInterval());
            // One refresh cycle is waited for, so that the thread has entered its wait.
            ASSERT_TRUE(waitCycles(*m_ws->getRefreshThread(), 1));
            // Both threads now wait (one of them until the end of time); stopping returns.
            m_api.reset();
            // Stopping interrupts both waits. Calling it a second time has no further effect, and
            // both threads are gone afterwards.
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
            // The writer has its own workspace and no autocommit, so only the explicit commits
            // change the file.
            auto writer = writer_ws->getFixtureEx(PrefixName("p"), AccessType::read_write, false);
            auto reader = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
            for (std::uint64_t value : {10u, 20u, 30u}) {
                const std::uint64_t address = writeWord(writer, value);
                ASSERT_TRUE(writer_ws->commit(PrefixName("p")));
                const std::uint32_t target = writer->getPrefix().getStateNum(true);
                // The reader advances through m_ws's refresh thread alone, since the test body
                // never refreshes it.
                ASSERT_TRUE(waitFor([&] { return reader->getPrefix().getStateNum(true) >= target; }));
                EXPECT_EQ(value, readWord(*reader, address));
            }
            closeAll(*writer_ws);
        }

        // A reader in another process follows the writer here: its refresh thread
        // moves it after a commit, and with its threads stopped it stays where it is
        // until its workspace is refreshed.
        TEST_F(WorkspaceTest, AReaderInAnotherProcessFollowsCommits)
        {
            test::Watchdog watchdog("reader process", std::chrono::seconds(240));
            // Without autocommit, every state the reader sees comes from one of the commits below.
            auto writer = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write, false);
            const std::uint64_t first = writeWord(writer, 10);
            ASSERT_TRUE(m_ws->commit(PrefixName("p")));
            ReaderProcess reader(m_dir);
            // The reader opens after the first commit and starts at the writer's state.
            EXPECT_EQ(writer->getPrefix().getStateNum(true), reader.askState("state"));
            EXPECT_EQ("10", reader.ask("read " + std::to_string(first)));

            const std::uint64_t second = writeWord(writer, 20);
            ASSERT_TRUE(m_ws->commit(PrefixName("p")));
            const std::uint32_t second_state = writer->getPrefix().getStateNum(true);
            // The reader's refresh thread moves it to the second commit within its one-minute
            // bound.
            EXPECT_EQ(second_state, reader.askState("wait " + std::to_string(second_state)));
            EXPECT_EQ("20", reader.ask("read " + std::to_string(second)));

            // Once its threads are stopped, the reader stays at the second state after the third
            // commit, until an explicit refresh brings it up to date.
            EXPECT_EQ("stopped", reader.ask("stop"));
            const std::uint64_t third = writeWord(writer, 30);
            ASSERT_TRUE(m_ws->commit(PrefixName("p")));
            EXPECT_EQ(second_state, reader.askState("state"));
            EXPECT_EQ(writer->getPrefix().getStateNum(true), reader.askState("refresh"));
            EXPECT_EQ("30", reader.ask("read " + std::to_string(third)));
            // Older data stays readable after refresh.
            EXPECT_EQ("10", reader.ask("read " + std::to_string(first)));
            // Exit code 0 means the child's own test found no failure.
            EXPECT_EQ(0, reader.finish());
        }

        // The refresh thread's rule, driven by a clock of the test's own instead of
        // by waiting: a read-only fixture whose data file keeps its last write time
        // is refreshed once more than 5 s passed since its last refresh (exactly 5 s
        // is not enough), and that refresh brings in a commit the write time did not
        // show; a changed write time is refreshed at once, the clock standing still.
        TEST_F(WorkspaceTest, AQuietReadOnlyPrefixIsRefreshedAfterMoreThanFiveSeconds)
        {
            test::Watchdog watchdog("quiet refresh", std::chrono::seconds(120));
            auto writer_ws = makeWorkspace();
            auto writer = writer_ws->getFixtureEx(PrefixName("p"), AccessType::read_write, false);
            auto reader = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
            // Only the thread under test refreshes the reader.
            m_api.reset();
            // m_ws's threads are stopped so that only the RefreshThread built below can refresh
            // the reader.
            m_ws->stopThreads();
            m_api.emplace(PyToolkit::lockApiHoldingGIL());

            // A commit that leaves the file with a write time of its own choosing
            // (an hour back, so that no later commit can leave the same one).
            const fs::path file = m_dir + "/p.vln";
            const std::uint32_t start_state = reader->getPrefix().getStateNum(true);
            const std::uint64_t address = writeWord(writer, 77);
            ASSERT_TRUE(writer_ws->commit(PrefixName("p")));
            const std::uint32_t target = writer->getPrefix().getStateNum(true);
            ASSERT_LT(start_state, target);
            // The write time is set an hour back so that the next commit cannot leave the same
            // one; the reader therefore sees no change in it.
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));

            // The thread reads this clock, and the test alone moves it.
            std::atomic<std::int64_t> now{1'000'000'000};
            // The thread's clock is the test's counter, so "time" passes only when the test adds
            // to it.
            RefreshThread thread([&] { return now.load(); });
            thread.setInterval(1);
            std::thread runner([&] { thread.run(); });
            // Stop makes sure the thread is stopped and joined even when an ASSERT returns early.
            // It lets go of the API lock while joining, because a step in progress may be waiting
            // for it.
            struct Stop
            {
                std::function<void()> m_fn;
                ~Stop() { m_fn(); }
            } stop{[&] {
                m_api.reset();
                thread.stop();
                runner.join();
                m_api.emplace(PyToolkit::lockApiHoldingGIL());
            }};
            // The fixture is added after the thread started, and its last refresh is counted from
            // the clock at that moment.
            thread.addFixture(reader);

            ASSERT_TRUE(waitCycles(thread, 3));
            EXPECT_EQ(0u, thread.getRefreshCount());
            // Exactly MAX_QUIET_NS after that is not enough for a refresh.
            now += RefreshThread::MAX_QUIET_NS;
            ASSERT_TRUE(waitCycles(thread, 3));
            EXPECT_EQ(0u, thread.getRefreshCount());
            EXPECT_EQ(start_state, reader->getPrefix().getStateNum(true));
            // One nanosecond more is, and the refresh brings in the commit that the write time did
            // not show.
            now += 1;
            // The count goes up after the step let go of the API lock: wait for it.
            ASSERT_TRUE(waitFor([&] { return thread.getRefreshCount() >= 1; }));
            EXPECT_EQ(1u, thread.getRefreshCount());
            EXPECT_EQ(target, reader->getPrefix().getStateNum(true));
            EXPECT_EQ(77u, readWord(*reader, address));
            // The quiet period starts again from that refresh.
            ASSERT_TRUE(waitCycles(thread, 3));
            EXPECT_EQ(1u, thread.getRefreshCount());

            // This commit sets a new write time, and the reader is refreshed without the clock
            // moving.
            const std::uint64_t next = writeWord(writer, 78);
            ASSERT_TRUE(writer_ws->commit(PrefixName("p")));
            const std::uint32_t next_target = writer->getPrefix().getStateNum(true);
            // A refresh step counts itself once it let go of the API lock.
            ASSERT_TRUE(waitFor([&] {
                return reader->getPrefix().getStateNum(true) >= next_target && thread.getRefreshCount() >= 2;
            }));
            EXPECT_EQ(78u, readWord(*reader, next));
            closeAll(*writer_ws);
        }

        TEST_F(WorkspaceTest, ClosedFixturesLeaveTheThreads)
        {
            test::Watchdog watchdog("closed fixtures");
            m_ws->setAutoCommitInterval(0);
            // Twenty rounds over three names reopen each closed prefix while the autocommit thread
            // keeps cycling.
            for (int i = 0; i < 20; ++i) {
                const std::string name = "p" + std::to_string(i % 3);
                auto fixture = m_ws->getFixtureEx(PrefixName(name), AccessType::read_write);
                writeWord(fixture, i);
                EXPECT_TRUE(m_ws->close(PrefixName(name)));
            }
            // After several cycles, no closed fixture is left registered or committed by the
            // thread.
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

            // LockProbe takes each lock file from another process, so the workspace sees a foreign
            // writer.
            test::LockProbe holder(m_dir + "/p.vln.lock");
            ASSERT_TRUE(holder.locked());
            test::LockProbe new_holder(m_dir + "/n.vln.lock");
            ASSERT_TRUE(new_holder.locked());
            // The expected message matches the library's text exactly.
            const std::string refused = "Failed to aquire lock of: " + m_dir + "/p.vln.lock";
            auto open = [&](const std::string &name, std::optional<LockFlags> flags) {
                return messageOf<AbstractException>(
                    [&] { m_ws->getFixtureEx(PrefixName(name), AccessType::read_write, false, std::nullopt, flags); });
            };
            EXPECT_EQ(refused, open("p", std::nullopt));
            LockFlags waiting;
            waiting.blocking = true;
            // With blocking set, the open waits up to the timeout of 1 before giving up, which the
            // timing check below reads as about a second.
            waiting.timeout = 1;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(refused, open("p", waiting));
            // Waited for the timeout (a lower bound only: a loaded machine may take longer).
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
            EXPECT_EQ(0u, m_ws->getPrefixCount());
            EXPECT_TRUE(fs::exists(m_dir + "/p.vln"));
            // A new prefix whose lock is taken is not left behind half made.
            EXPECT_EQ("Failed to aquire lock of: " + m_dir + "/n.vln.lock", open("n", std::nullopt));
            // The refused new prefix left no data file behind.
            EXPECT_FALSE(fs::exists(m_dir + "/n.vln"));

            // A read-only open does not need the writer's lock, so it goes on reading the
            // committed word.
            auto reader = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
            EXPECT_EQ(42u, readWord(*reader, address));
            EXPECT_TRUE(m_ws->close(PrefixName("p")));

            // Once the other process lets go of the lock, a write open succeeds and sees the same
            // data.
            holder.finish();
            auto writer = m_ws->getFixtureEx(PrefixName("p"), AccessType::read_write);
            EXPECT_EQ(42u, readWord(*writer, address));
        }

        // The body of ReaderProcess, run only as that process.
        TEST(WorkspaceChild, DISABLED_Reader)
        {
            const char *root = std::getenv(ReaderProcess::ROOT_VARIABLE);
            if (!root) {
                // Without the root variable, the test was not started by ReaderProcess and skips.
                GTEST_SKIP() << "runs only as the reader process of another test";
            }
            // Descriptors 3 and 4 are the pipe ends that ReaderProcess duplicated there.
            FILE *commands = fdopen(3, "r");
            FILE *answers = fdopen(4, "w");
            ASSERT_TRUE(commands && answers);
            // The reader holds the API lock while handling commands, as the parent's test bodies
            // do.
            std::optional<PyToolkit::ApiLock> api(PyToolkit::lockApiHoldingGIL());
            auto ws = std::make_shared<Workspace>(root, 1 << 26, std::nullopt, std::nullopt, std::nullopt);
            auto fixture = ws->getFixtureEx(PrefixName("p"), AccessType::read_only);
            auto state = [&] { return std::to_string(fixture->getPrefix().getStateNum(true)); };
            char buffer[256];
            while (std::fgets(buffer, sizeof(buffer), commands)) {
                const std::string line(buffer);
                // The command is the text up to the first space or line end, and the argument is
                // everything after the first space. stoul and stoull stop at the trailing line
                // end.
                const std::string command = line.substr(0, line.find_first_of(" \n"));
                const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
                std::string answer;
                if (command == "state") {
                    answer = state();
                } else if (command == "wait") {
                    const auto target = std::stoul(argument);
                    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (fixture->getPrefix().getStateNum(true) < target &&
                           std::chrono::steady_clock::now() < limit) {
                        // The API lock is given up for each sleep so that this process's refresh
                        // thread can move the fixture.
                        api.reset();
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        api.emplace(PyToolkit::lockApiHoldingGIL());
                    }
                    answer = state();
                } else if (command == "refresh") {
                    ws->refresh(false);
                    answer = state();
                } else if (command == "read") {
                    answer = std::to_string(readWord(*fixture, std::stoull(argument)));
                } else if (command == "stop") {
                    api.reset();
                    ws->stopThreads();
                    api.emplace(PyToolkit::lockApiHoldingGIL());
                    answer = "stopped";
                } else {
                    // An unknown command still gets an answer, an empty line, so the parent's read
                    // does not hang.
                    ADD_FAILURE() << "unknown command: " << line;
                }
                std::fprintf(answers, "%s\n", answer.c_str());
                // Each answer is flushed at once, since the parent waits for it before sending its
                // next command.
                std::fflush(answers);
            }
            // At end of input the reader releases its fixture and shuts down in the same order as
            // closeAll: threads first without the API lock, then the workspace under it.
            fixture.reset();
            api.reset();
            ws->stopThreads();
            api.emplace(PyToolkit::lockApiHoldingGIL());
            ws->close(false, nullptr);
            std::fclose(commands);
            std::fclose(answers);
        }

    }
}
