/*
 * Tests that Config reads typed values from a Python dict built from literal source, and that a
 * Workspace takes its autocommit and other settings from such a Config. Refused reads raise
 * InputException with a fixed message and leave no Python error pending; absent keys and a null or
 * None dict read as empty. The fixture gives each test a fresh temporary directory, removed in
 * TearDown. closeAll must stop the workspace threads before close is called.
 */
#include <Python.h>

#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/PythonTest.hpp"
#include "support/TempDir.hpp"
#include "workspace/Config.hpp"
#include "workspace/Workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vln
{
    namespace
    {
        namespace fs = std::filesystem;

        // Drops one trailing newline so expected messages are written without it, e.g. "x\n"
        // compares as "x"; an empty message stays empty.
        template <typename E> std::string messageOf(const std::function<void()> &fn)
        {
            std::string message = test::messageOf<E>(fn);
            if (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            return message;
        }

        // A dict built from Python source, e.g. "{'a': 1}".
        PyObject *dictOf(const char *source)
        {
            PyObject *globals = PyDict_New();
            // Py_eval_input evaluates a single expression, with the same dict used as both globals
            // and locals; on a syntax error the result is null and the error is printed.
            PyObject *result = PyRun_String(source, Py_eval_input, globals, globals);
            // Only the temporary namespace is released; the result is a separate object returned
            // to the caller.
            Py_DECREF(globals);
            if (!result) {
                PyErr_Print();
            }
            return result;
        }

        class ConfigTest : public test::PythonTest
        {
        protected:
            std::string m_dir;

            void SetUp() override
            {
                char pattern[] = "/tmp/vln-test-XXXXXX";
                // mkdtemp rewrites the X characters of the buffer in place, so the path is read
                // back from the same array.
                ASSERT_NE(nullptr, mkdtemp(pattern));
                m_dir = pattern;
            }
            // Removes the directory together with every file a test left in it.
            void TearDown() override { fs::remove_all(m_dir); }

            std::shared_ptr<Config> config(const char *source)
            {
                PyObject *dict = dictOf(source);
                auto result = std::make_shared<Config>(dict);
                // The reference from dictOf is released once the Config has been built from it.
                Py_DECREF(dict);
                return result;
            }

            // The workspace's threads are stopped without the locks the test holds.
            void closeAll(Workspace &ws)
            {
                {
                    Unlocked unlocked(*this);
                    ws.stopThreads();
                }
                // Runs only after the threads have stopped and the scope above has ended.
                ws.close(false, nullptr);
            }
        };

        TEST_F(ConfigTest, TypedReads)
        {
            // 'u' is 2**64 - 1, the largest unsigned 64-bit value; 'big' is one above it and fits
            // neither reader.
            auto c = config("{'n': -5, 'u': 2**64 - 1, 'b': True, 'f': False, 's': 'x', 'i': 1, 'big': 2**64,"
                            " 'neg': -1, 'fl': 1.5}");
            EXPECT_EQ(-5, c->getLong("n"));
            EXPECT_EQ(18446744073709551615ull, c->getUnsignedLongLong("u"));
            EXPECT_EQ(true, c->getBool("b"));
            EXPECT_EQ(false, c->getBool("f"));
            // An absent key reads as empty instead of throwing.
            EXPECT_FALSE(c->getLong("missing"));
            EXPECT_FALSE(c->getUnsignedLongLong("missing"));
            EXPECT_FALSE(c->getBool("missing"));
            // A bool is an integer to Python, but an integer is not a bool.
            EXPECT_EQ(1, c->getLong("b"));
            struct Case
            {
                std::function<void()> read;
                std::string message;
            };
            // An out-of-range int is refused as a type error: -1 for the unsigned reader and 2**64
            // for the signed one both report "got: int".
            const std::vector<Case> refused = {
                {[&] { c->getLong("s"); }, "Invalid type of: s. Integer expected but got: str"},
                {[&] { c->getLong("fl"); }, "Invalid type of: fl. Integer expected but got: float"},
                {[&] { c->getUnsignedLongLong("s"); }, "Invalid type of: s. Integer expected but got: str"},
                {[&] { c->getUnsignedLongLong("neg"); }, "Invalid type of: neg. Integer expected but got: int"},
                {[&] { c->getLong("big"); }, "Invalid type of: big. Integer expected but got: int"},
                {[&] { c->getBool("i"); }, "Invalid type of: i. Boolean expected"},
                {[&] { c->getBool("s"); }, "Invalid type of: s. Boolean expected"},
            };
            for (const Case &r : refused) {
                EXPECT_EQ(r.message, messageOf<InputException>(r.read));
                // A refused read must not leave a Python exception set.
                EXPECT_FALSE(PyErr_Occurred());
            }
            // A null dict and Py_None both behave as a config with no keys.
            for (PyObject *none : {static_cast<PyObject *>(nullptr), Py_None}) {
                Config empty(none);
                EXPECT_FALSE(empty.getLong("n"));
                EXPECT_FALSE(empty.getBool("b"));
            }
        }

        TEST_F(ConfigTest, TheWorkspaceReadsItsSettings)
        {
            test::Watchdog watchdog("config");
            auto ws = std::make_shared<Workspace>(m_dir, 1 << 26, std::nullopt, std::nullopt, std::nullopt,
                                                  Workspace::OnOpenCallback(),
                                                  config("{'autocommit': False, 'autocommit_interval': 0}"));
            // An interval of 0 read from the config reaches the autocommit thread unchanged.
            EXPECT_EQ(0, ws->getAutoCommitThread()->getInterval());
            auto off = ws->getFixtureEx(PrefixName("off"), AccessType::read_write);
            auto on = ws->getFixtureEx(PrefixName("on"), AccessType::read_write, true);
            {
                FixtureLock lock(off);
            }
            {
                FixtureLock lock(on);
            }
            const std::uint32_t off_state = off->getPrefix().getStateNum(true);
            {
                Unlocked unlocked(*this);
                FixtureThread &thread = *ws->getAutoCommitThread();
                // Waits three full cycles of the autocommit thread after the current one. The
                // test's locks are released for the wait so the thread can run.
                const std::uint64_t target = thread.getCycleCount() + 3;
                while (thread.getCycleCount() < target) {
                    std::this_thread::yield();
                }
            }
            // After those cycles only the fixture opened with the extra true argument has nothing
            // left to commit.
            EXPECT_FALSE(on->isUpdated());
            EXPECT_TRUE(off->isUpdated());
            // The other fixture is still updated and its state number is unchanged, so nothing
            // committed it.
            EXPECT_EQ(off_state, off->getPrefix().getStateNum(true));
            closeAll(*ws);

            auto bad = std::make_shared<Workspace>(m_dir, 1 << 26, std::nullopt, std::nullopt, std::nullopt,
                                                   Workspace::OnOpenCallback(), config("{'autocommit': 1}"));
            // A wrongly typed autocommit value is accepted by the constructor and only refused
            // when a fixture is opened.
            EXPECT_EQ("Invalid type of: autocommit. Boolean expected", messageOf<InputException>([&] {
                          bad->getFixtureEx(PrefixName("new"), AccessType::read_write);
                      }));
            // The refused open must not have created the fixture's file.
            EXPECT_FALSE(fs::exists(m_dir + "/new.vln"));
            closeAll(*bad);

            // These values are refused already by the Workspace constructor; a result of 0 from
            // find means the message starts with the prefix.
            for (const char *source : {"{'lang_cache_size': 'x'}", "{'autocommit_interval': -1}"}) {
                auto c = config(source);
                EXPECT_EQ(0u, messageOf<InputException>([&] {
                                  Workspace ws(m_dir, 1 << 26, std::nullopt, std::nullopt, std::nullopt,
                                               Workspace::OnOpenCallback(), c);
                              }).find("Invalid type of: "));
            }
        }

    }
}
