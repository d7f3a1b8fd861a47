/*
 * Tests InterProcessLock, which locks a file through the Python fasteners package in the embedded
 * interpreter, and LockFlags, which carries its blocking, timeout, relock, force-unlock and
 * no-lock settings. The real-lock tests pit the lock against other processes: LockProbe, a forked
 * python3 running fasteners, or a spawned holder that is then killed. FakeFastenersTest puts a
 * recording module in place of fasteners to see the constructor argument, the acquire keywords and
 * the release behaviour, and checks the message and function of each failure. Further tests read
 * LockFlags from Python settings, nest GIL guards, and drop a lock after or during interpreter
 * shutdown in forked children.
 */
#include <Python.h>

#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/InterProcessLock.hpp"
#include "support/LockProbe.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        using python::PyToolkit;
        using test::LockProbe;

        // Runs Python source under the interpreter lock; the tests' own Python must not fail.
        void runPython(const std::string &source)
        {
            // ASSERT in a void helper only returns from the helper; the calling test goes on with
            // the failure recorded.
            auto gil = PyToolkit::ensureGIL();
            ASSERT_TRUE(gil);
            // PyRun_SimpleString returns 0 on success and -1 after printing the traceback.
            ASSERT_EQ(0, PyRun_SimpleString(source.c_str())) << source;
        }

        // The value of a Python expression evaluated in __main__, as its str().
        std::string evalPython(const std::string &expression)
        {
            auto gil = PyToolkit::ensureGIL();
            // Both calls give borrowed references, so nothing here is released; evaluating in
            // __main__ sees the names runPython defined there, such as log.
            PyObject *main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
            // Py_eval_input accepts a single expression and returns a new reference, released
            // below.
            PyObject *value = PyRun_String(expression.c_str(), Py_eval_input, main_dict, main_dict);
            if (!value) {
                PyErr_Print();
                ADD_FAILURE() << "cannot evaluate " << expression;
                return {};
            }
            PyObject *text = PyObject_Str(value);
            // The UTF-8 buffer belongs to text, so it is copied into the string before text is
            // released.
            std::string result = PyUnicode_AsUTF8(text);
            Py_DECREF(text);
            Py_DECREF(value);
            return result;
        }

        // The lock is taken and dropped inside the try, so nullopt means the lock was acquired
        // (and is already released); other exception types pass through to the test.
        std::optional<InternalException> tryLock(const std::string &path, const LockFlags &flags)
        {
            try {
                InterProcessLock lock(path, flags);
            } catch (const InternalException &e) {
                return e;
            }
            return std::nullopt;
        }

        class FileLockTest : public test::TempDirTest
        {
        protected:
            void SetUp() override
            {
                TempDirTest::SetUp();
                // Each test gets its own lock path inside a fresh temporary directory.
                m_path = m_dir + "/data.vln.lock";
            }
        };

        TEST_F(FileLockTest, HoldingTheObjectHoldsTheLockAgainstOtherProcesses)
        {
            {
                InterProcessLock lock(m_path, LockFlags());
                EXPECT_TRUE(std::filesystem::exists(m_path));
                // LockProbe checks from outside this process, so false here means the lock is
                // really held.
                EXPECT_FALSE(LockProbe::canLock(m_path));
            }
            // The destructor is the unlock.
            EXPECT_TRUE(LockProbe::canLock(m_path));
            // And the lock can be taken again in this process.
            InterProcessLock again(m_path, LockFlags());
            // After the release, a new lock in the same process takes the file again.
            EXPECT_FALSE(LockProbe::canLock(m_path));
        }

        TEST_F(FileLockTest, NonBlockingLockIsRefusedWhileAnotherProcessHoldsIt)
        {
            LockProbe holder(m_path);
            // The holder keeps the lock until finish() or its release.
            ASSERT_TRUE(holder.locked());
            auto failure = tryLock(m_path, LockFlags());
            ASSERT_TRUE(failure);
            EXPECT_EQ("Failed to aquire lock of: " + m_path + "\n", failure->getMessage());
            // The refusal comes from assureLocked, the acquire step, not from the constructor.
            EXPECT_EQ("vln::InterProcessLock::assureLocked", failure->getFunction());
            EXPECT_TRUE(failure->getFile().ends_with("core/utils/InterProcessLock.cpp")) << failure->getFile();
            // A refused attempt must leave no Python error behind.
            {
                auto gil = PyToolkit::ensureGIL();
                // The failed acquire must have cleared any Python error it raised.
                EXPECT_EQ(nullptr, PyErr_Occurred());
            }
            holder.finish();
            // Same flags now succeed once the holder has let go.
            EXPECT_FALSE(tryLock(m_path, LockFlags()));
        }

        TEST_F(FileLockTest, BlockingLockWaitsForTheHolderToLetGo)
        {
            LockProbe holder(m_path);
            ASSERT_TRUE(holder.locked());
            // The holder lets go after a short delay, by which time this thread is already blocked
            // in acquire.
            holder.releaseAfter(0.3);
            // The holder still has the lock when this starts waiting for it.
            InterProcessLock lock(m_path, LockFlags(true, 60, false, false));
            EXPECT_FALSE(LockProbe::canLock(m_path));
        }

        TEST_F(FileLockTest, BlockingLockGivesUpWhenTheTimeoutRunsOut)
        {
            LockProbe holder(m_path);
            ASSERT_TRUE(holder.locked());
            // Blocking with a one second timeout against a holder that never lets go ends in the
            // same refusal as the non-blocking case.
            auto failure = tryLock(m_path, LockFlags(true, 1, false, false));
            ASSERT_TRUE(failure);
            EXPECT_EQ("Failed to aquire lock of: " + m_path + "\n", failure->getMessage());
        }

        TEST_F(FileLockTest, OtherProcessWaitingForTheLockGetsItOnRelease)
        {
            // Held in an optional so it can be released at a chosen moment with reset() while the
            // child waits.
            std::optional<InterProcessLock> lock;
            lock.emplace(m_path, LockFlags());
            pid_t pid = fork();
            ASSERT_NE(-1, pid);
            if (pid == 0) {
                // The child only execs; it never touches the interpreter it inherited.
                execlp("python3", "python3", "-c",
                       "import sys, fasteners\n"
                       "lock = fasteners.InterProcessLock(sys.argv[1])\n"
                       "sys.exit(0 if lock.acquire(blocking=True, timeout=60) else 3)\n",
                       m_path.c_str(), static_cast<char *>(nullptr));
                // Reached only if exec fails; _exit skips the exit handlers and test state
                // inherited from the parent.
                _exit(127);
            }
            // A 200 ms head start so the child is most likely already waiting when the lock is
            // dropped.
            usleep(200 * 1000);
            lock.reset();
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            // Exit code 3 means the child's acquire timed out; 127 means python3 could not be run.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        ino_t inodeOf(const std::string &path)
        {
            struct stat status;
            // 0 when stat fails; comparing inodes tells whether the lock file was removed and made
            // anew at the same path.
            return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
        }

        // Two live writers never both hold the lock, whatever the flags say: the holder
        // keeps its lock file and its lock, and the newcomer is refused.
        TEST_F(FileLockTest, ForceUnlockNeverBreaksTheLockOfALiveHolder)
        {
            struct Case
            {
                const char *name;
                LockFlags flags;
            };
            // The last two both ask for force_unlock, the second also waiting up to one second.
            const Case cases[] = {{"no flags", LockFlags()},
                                  {"force_unlock", LockFlags(false, 0, false, true)},
                                  {"force_unlock, waiting", LockFlags(true, 1, false, true)}};
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // A fresh holder per case, released by finish() at the end of the iteration.
                LockProbe holder(m_path);
                ASSERT_TRUE(holder.locked());
                const ino_t inode = inodeOf(m_path);
                ASSERT_NE(0u, inode);
                auto failure = tryLock(m_path, c.flags);
                ASSERT_TRUE(failure);
                EXPECT_EQ("Failed to aquire lock of: " + m_path + "\n", failure->getMessage());
                // Same inode: the refused newcomer neither removed nor replaced the holder's file.
                EXPECT_EQ(inode, inodeOf(m_path));
                // Still held: a third process is refused too.
                EXPECT_FALSE(LockProbe::canLock(m_path));
                holder.finish();
            }
        }

        // A process that held the lock and was killed leaves its lock file behind, but
        // not its lock: the file is locked again where it is, with or without the flag.
        TEST_F(FileLockTest, LockFileOfAKilledHolderIsLockedAgainInPlace)
        {
            int from_child[2];
            // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on stdout, which
            // does not inherit the flag, survives the exec.
            ASSERT_EQ(0, pipe2(from_child, O_CLOEXEC));
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
            const char *argv[] = {"python3", "-c",
                                  "import sys, time, fasteners\n"
                                  "lock = fasteners.InterProcessLock(sys.argv[1])\n"
                                  "print('locked' if lock.acquire(blocking=False) else 'refused', flush=True)\n"
                                  "time.sleep(600)\n",
                                  m_path.c_str(), nullptr};
            pid_t pid = -1;
            // With -c, the path after the script is sys.argv[1] in the child; posix_spawnp looks
            // python3 up on PATH.
            ASSERT_EQ(0, posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char **>(argv), environ));
            posix_spawn_file_actions_destroy(&actions);
            ::close(from_child[1]);
            std::string line;
            char ch;
            // Reads byte by byte up to the newline; flush=True makes the line arrive while the
            // child sleeps.
            while (::read(from_child[0], &ch, 1) == 1 && ch != '\n') {
                line += ch;
            }
            ::close(from_child[0]);
            ASSERT_EQ("locked", line);
            // SIGKILL gives the holder no chance to release or delete anything; the operating
            // system drops its lock, the file stays.
            ASSERT_EQ(0, kill(pid, SIGKILL));
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFSIGNALED(status));

            const ino_t inode = inodeOf(m_path);
            ASSERT_NE(0u, inode);
            // Both with force_unlock and with defaults the leftover file is locked at the same
            // inode; each lock is released at the end of its iteration.
            for (const auto &flags : {LockFlags(false, 0, false, true), LockFlags()}) {
                InterProcessLock lock(m_path, flags);
                EXPECT_EQ(inode, inodeOf(m_path));
                EXPECT_FALSE(LockProbe::canLock(m_path));
            }
            // Without a file at all it simply makes one.
            std::filesystem::remove(m_path);
            // nullopt: the lock was taken on a newly made file.
            EXPECT_FALSE(tryLock(m_path, LockFlags(false, 0, false, true)));
        }

        // Stands in for the `fasteners` package to see exactly what the lock asks of it
        // and how it reads the answers.
        class FakeFastenersTest : public FileLockTest
        {
        protected:
            // Saves the real fasteners module (or None) for TearDown, and defines log and
            // RecordingLock in __main__, where evalPython can read them; RecordingLock.result sets
            // what acquire returns, the string 'raise' makes it raise, and release always raises.
            void SetUp() override
            {
                FileLockTest::SetUp();
                runPython("import sys\n"
                          "_saved_fasteners = sys.modules.get('fasteners', None)\n"
                          "log = []\n"
                          "class RecordingLock:\n"
                          "    result = True\n"
                          "    def __init__(self, path):\n"
                          "        log.append(('init', path))\n"
                          "    def acquire(self, *args, **kwargs):\n"
                          "        log.append(('acquire', args, kwargs))\n"
                          "        if self.result == 'raise': raise TimeoutError('busy')\n"
                          "        return self.result\n"
                          "    def release(self):\n"
                          "        log.append(('release',))\n"
                          "        raise RuntimeError('release goes wrong')\n"
                          "    def __del__(self):\n"
                          "        log.append(('del',))\n");
            }

            void TearDown() override
            {
                // Restores the saved module, or removes the fake when there was none before.
                runPython("if _saved_fasteners is None: sys.modules.pop('fasteners', None)\n"
                          "else: sys.modules['fasteners'] = _saved_fasteners\n");
                FileLockTest::TearDown();
            }

            // Installs a module named fasteners built by `body` (Python statements on `m`).
            void installFake(const std::string &body)
            {
                // The fake takes the place of fasteners in sys.modules; a body such as "m = None"
                // stores None there, which makes a later import fail.
                runPython("import types\n"
                          "m = types.ModuleType('fasteners')\n" +
                          body + "\nsys.modules['fasteners'] = m\n");
            }
        };

        TEST_F(FakeFastenersTest, PassesPathAndFlagsAndReleasesOnDestruction)
        {
            installFake("m.InterProcessLock = RecordingLock");
            {
                // Only blocking and timeout reach acquire as keywords; the third flag is not
                // passed to fasteners.
                InterProcessLock lock(m_path, LockFlags(true, 7, true, false));
                EXPECT_EQ("[('init', '" + m_path + "'), ('acquire', (), {'blocking': True, 'timeout': 7})]",
                          evalPython("log"));
            }
            // release() failing is not reported, and the object is dropped all the same.
            EXPECT_EQ("[('release',), ('del',)]", evalPython("log[2:]"));
            auto gil = PyToolkit::ensureGIL();
            EXPECT_EQ(nullptr, PyErr_Occurred());
        }

        TEST_F(FakeFastenersTest, EachFailingStepHasItsMessageAndLeavesNothingBehind)
        {
            struct Case
            {
                const char *fake;
                const char *message;
                const char *function;
                // The lock object was made and must have been dropped again.
                bool created;
            };
            const std::string path_message = "Failed to aquire lock of: " + m_path;
            // The cases follow the steps in order: importing the module, finding the class,
            // calling it with the path, finding acquire, and acquire's answer; False, 0, None and
            // a raised exception all end in the same refusal message.
            const Case cases[] = {
                {"m = None", "Failed to load fasteners module", "vln::InterProcessLock::InterProcessLock", false},
                {"pass", "Failed to load InterProcessLock class", "vln::InterProcessLock::InterProcessLock", false},
                {"def broken(path): raise OSError('no lock for you')\nm.InterProcessLock = broken",
                 "Failed to create InterProcessLock object", "vln::InterProcessLock::InterProcessLock", false},
                {"m.InterProcessLock = lambda path: object()", "Failed to get acquire method",
                 "vln::InterProcessLock::assureLocked", false},
                {"RecordingLock.result = False\nm.InterProcessLock = RecordingLock", path_message.c_str(),
                 "vln::InterProcessLock::assureLocked", true},
                {"RecordingLock.result = 0\nm.InterProcessLock = RecordingLock", path_message.c_str(),
                 "vln::InterProcessLock::assureLocked", true},
                {"RecordingLock.result = None\nm.InterProcessLock = RecordingLock", path_message.c_str(),
                 "vln::InterProcessLock::assureLocked", true},
                {"RecordingLock.result = 'raise'\nm.InterProcessLock = RecordingLock",
                 path_message.c_str(), "vln::InterProcessLock::assureLocked", true},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.fake);
                // Cases change the class attribute result, so it is reset with the log before each
                // one.
                runPython("log.clear()\nRecordingLock.result = True");
                installFake(c.fake);
                auto failure = tryLock(m_path, LockFlags());
                ASSERT_TRUE(failure);
                EXPECT_EQ(std::string(c.message) + "\n", failure->getMessage());
                EXPECT_EQ(c.function, failure->getFunction());
                {
                    auto gil = PyToolkit::ensureGIL();
                    EXPECT_EQ(nullptr, PyErr_Occurred());
                }
                if (c.created) {
                    // Not released (it was never acquired), but not leaked either.
                    EXPECT_EQ("('del',)", evalPython("log[-1]"));
                    EXPECT_EQ("False", evalPython("('release',) in log"));
                }
            }
        }

        TEST_F(FakeFastenersTest, ForceUnlockLeavesTheLockFileWhereItIs)
        {
            // Eleven bytes of content, checked again after locking.
            std::ofstream(m_path) << "left behind";
            // Records whether the file still exists at the moment fasteners is asked for the lock.
            installFake("def probe(path):\n"
                        "    import os\n"
                        "    log.append(('exists', os.path.exists(path)))\n"
                        "    return RecordingLock(path)\n"
                        "m.InterProcessLock = probe");
            InterProcessLock lock(m_path, LockFlags(false, 0, false, true));
            EXPECT_EQ("('exists', True)", evalPython("log[0]"));
            // Unchanged size: force_unlock neither removed nor truncated the existing file.
            EXPECT_EQ(11u, std::filesystem::file_size(m_path));
        }

        TEST(LockFlagsTest, FromConfigReadsTheLockFlagsSettings)
        {
            auto gil = PyToolkit::ensureGIL();
            struct Case
            {
                const char *settings;
                bool blocking;
                std::int32_t timeout;
                bool relock;
                bool force_unlock;
            };
            // None and {} give all defaults, unknown keys are ignored, a negative timeout is kept,
            // and no_lock is never read from the settings.
            const Case cases[] = {
                {"None", false, 0, false, false},
                {"{}", false, 0, false, false},
                {"{'blocking': True, 'timeout': 30}", true, 30, false, false},
                {"{'relock_on_removed_lock': True, 'force_unlock': True, 'timeout': -1}", false, -1, true, true},
                {"{'blocking': False, 'no_lock': True, 'other': 5}", false, 0, false, false},
            };
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            for (const auto &c : cases) {
                SCOPED_TRACE(c.settings);
                PyObject *settings = PyRun_String(c.settings, Py_eval_input, globals, globals);
                ASSERT_NE(nullptr, settings);
                auto flags = LockFlags::fromConfig(settings);
                Py_DECREF(settings);
                EXPECT_EQ(c.blocking, flags.blocking);
                EXPECT_EQ(c.timeout, flags.timeout);
                EXPECT_EQ(c.relock, flags.relock_on_removed_lock);
                EXPECT_EQ(c.force_unlock, flags.force_unlock);
                EXPECT_FALSE(flags.no_lock);
            }
            // A null settings pointer is treated like None.
            EXPECT_FALSE(LockFlags::fromConfig(nullptr).blocking);
        }

        TEST(LockFlagsTest, FromConfigRefusesValuesItCannotRead)
        {
            auto gil = PyToolkit::ensureGIL();
            // A flag must be exactly a bool: a truth value such as 1 is refused too.
            const char *bad[] = {"{'timeout': 'soon'}", "{'timeout': 2**40}", "{'timeout': 1.5}", "[('blocking', True)]",
                                 "{'blocking': 1}", "{'force_unlock': None}"};
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            for (const char *text : bad) {
                SCOPED_TRACE(text);
                PyObject *settings = PyRun_String(text, Py_eval_input, globals, globals);
                ASSERT_NE(nullptr, settings);
                EXPECT_THROW(LockFlags::fromConfig(settings), InputException);
                Py_DECREF(settings);
                // Each refusal must leave no Python error set.
                EXPECT_EQ(nullptr, PyErr_Occurred());
            }
        }

        TEST(LockFlagsTest, FromConfigReportsTheSettingsMessages)
        {
            auto gil = PyToolkit::ensureGIL();
            const std::pair<const char *, const char *> cases[] = {
                {"{'blocking': 1}", "Invalid type of: blocking. Boolean expected"},
                {"{'timeout': 'soon'}", "Invalid type of: timeout. Integer expected but got: str"},
            };
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            for (const auto &[text, message] : cases) {
                SCOPED_TRACE(text);
                PyObject *settings = PyRun_String(text, Py_eval_input, globals, globals);
                ASSERT_NE(nullptr, settings);
                try {
                    LockFlags::fromConfig(settings);
                    ADD_FAILURE() << "not refused";
                } catch (const InputException &e) {
                    // The builder adds the trailing newline to the message.
                    EXPECT_EQ(std::string(message) + "\n", e.getMessage());
                }
                Py_DECREF(settings);
            }
        }

        TEST(LockFlagsTest, NoLockConstructorClearsEverythingElse)
        {
            // The single-argument constructor sets no_lock and leaves every other setting off.
            LockFlags flags(true);
            EXPECT_TRUE(flags.no_lock);
            EXPECT_FALSE(flags.blocking || flags.relock_on_removed_lock || flags.force_unlock);
            EXPECT_EQ(0, flags.timeout);
        }

        TEST(GILTest, GuardsNestAndGiveTheLockBack)
        {
            EXPECT_TRUE(PyToolkit::isPythonInitialized());
            // The test thread does not hold the GIL between guards, so each ensureGIL in the other
            // tests really takes it.
            EXPECT_FALSE(PyGILState_Check());
            {
                auto outer = PyToolkit::ensureGIL();
                ASSERT_TRUE(outer);
                EXPECT_TRUE(PyGILState_Check());
                {
                    auto inner = PyToolkit::ensureGIL();
                    ASSERT_TRUE(inner);
                    EXPECT_TRUE(PyGILState_Check());
                }
                // The inner guard must not have given away what the outer one holds.
                EXPECT_TRUE(PyGILState_Check());
            }
            EXPECT_FALSE(PyGILState_Check());
        }

        // A lock that outlives the interpreter (a data file closed at process exit) must
        // be dropped without touching Python; the lock then lasts until the process ends.
        TEST_F(FileLockTest, DestructionAfterInterpreterShutdownLeavesPythonAlone)
        {
            // from_child tells the parent the child has dropped its lock; closing to_child later
            // lets the child exit.
            int to_child[2], from_child[2];
            ASSERT_EQ(0, pipe(to_child));
            ASSERT_EQ(0, pipe(from_child));
            // Holding the GIL across PyOS_BeforeFork, fork and the AfterFork calls is the CPython
            // way to fork a process that can use the interpreter.
            PyGILState_STATE state = PyGILState_Ensure();
            PyOS_BeforeFork();
            pid_t pid = fork();
            if (pid == 0) {
                ::close(to_child[1]);
                ::close(from_child[0]);
                PyOS_AfterFork_Child();
                int code = 0;
                try {
                    // Made with new so it outlives Py_FinalizeEx and is deleted by hand
                    // afterwards.
                    auto *lock = new InterProcessLock(m_path, LockFlags());
                    // Exit code 2: shutdown failed or left Python initialized; 3: a GIL guard was
                    // still handed out after shutdown; 4: anything threw.
                    if (Py_FinalizeEx() != 0 || PyToolkit::isPythonInitialized()) {
                        code = 2;
                    }
                    delete lock;
                    if (PyToolkit::ensureGIL()) {
                        code = 3;
                    }
                } catch (...) {
                    code = 4;
                }
                char done = 'd';
                (void)!::write(from_child[1], &done, 1);
                (void)!::read(to_child[0], &done, 1);
                _exit(code);
            }
            // The parent undoes its fork preparation and gives the GIL back whether or not fork
            // succeeded.
            PyOS_AfterFork_Parent();
            PyGILState_Release(state);
            ASSERT_NE(-1, pid);
            ::close(from_child[1]);
            ::close(to_child[0]);
            char done = 0;
            // Blocks until the child has deleted its lock.
            ASSERT_EQ(1, ::read(from_child[0], &done, 1));
            // Still held: deleting the lock after shutdown did not release it.
            EXPECT_FALSE(LockProbe::canLock(m_path));
            ::close(to_child[1]);
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            // The child's exit released the lock.
            EXPECT_TRUE(LockProbe::canLock(m_path));
            ::close(from_child[0]);
        }

        // What the shutdown thread and the thread dropping a lock share in the child.
        struct ShutdownProbe
        {
            // Guards go, done and finalizing; both threads wait on changed.
            std::mutex mutex;
            std::condition_variable changed;
            // Set by the capsule destructor to start the worker.
            bool go = false;
            // Set by the worker once the lock is dropped.
            bool done = false;
            // Whether Py_IsFinalizing was true when the capsule destructor ran.
            bool finalizing = false;
            std::unique_ptr<InterProcessLock> lock;
        };
        // Global because the capsule destructor is a plain function and neither lambda may
        // capture; only set in the child, which exits without freeing it.
        ShutdownProbe *g_probe = nullptr;

        // A lock dropped on another thread while the interpreter shuts down (a data file
        // closed by a background thread at exit) must not wait for the interpreter lock,
        // which the shutdown holds and never gives back.
        TEST_F(FileLockTest, DestructionOnAnotherThreadDuringShutdownDoesNotWaitForPython)
        {
            // Same fork protocol as in the previous test.
            PyGILState_STATE state = PyGILState_Ensure();
            PyOS_BeforeFork();
            pid_t pid = fork();
            if (pid == 0) {
                PyOS_AfterFork_Child();
                int code = 0;
                try {
                    g_probe = new ShutdownProbe;
                    g_probe->lock = std::make_unique<InterProcessLock>(m_path, LockFlags());
                    std::thread worker([] {
                        std::unique_lock hold(g_probe->mutex);
                        g_probe->changed.wait(hold, [] { return g_probe->go; });
                        // The worker lets go of the mutex before dropping the lock, so a hung
                        // reset cannot stop the bounded wait below from reacquiring it.
                        hold.unlock();
                        g_probe->lock.reset();
                        hold.lock();
                        g_probe->done = true;
                        g_probe->changed.notify_all();
                    });
                    // Detached, since the child leaves with _exit and never joins it.
                    worker.detach();
                    // Runs while the interpreter clears __main__ during its shutdown.
                    PyObject *capsule = PyCapsule_New(g_probe, "vln.shutdown_probe", [](PyObject *) {
                        std::unique_lock hold(g_probe->mutex);
                        g_probe->finalizing = Py_IsFinalizing();
                        g_probe->go = true;
                        g_probe->changed.notify_all();
                        // A bound only, so that a hung worker fails the test instead of hanging it.
                        g_probe->changed.wait_for(hold, std::chrono::seconds(20), [] { return g_probe->done; });
                    });
                    // After the Py_DECREF below, the attribute on __main__ holds the only
                    // reference.
                    PyObject_SetAttrString(PyImport_AddModule("__main__"), "_vln_shutdown_probe", capsule);
                    Py_DECREF(capsule);
                    Py_FinalizeEx();
                    std::lock_guard hold(g_probe->mutex);
                    // 0 only when the destructor saw finalization under way and the worker
                    // finished within the bound.
                    code = !g_probe->finalizing ? 2 : !g_probe->done ? 3 : 0;
                } catch (...) {
                    code = 4;
                }
                _exit(code);
            }
            PyOS_AfterFork_Parent();
            PyGILState_Release(state);
            ASSERT_NE(-1, pid);
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            // 2: the probe ran too early to test anything; 3: the worker waited for Python.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            // The child is gone, so the lock is free in any case.
            EXPECT_TRUE(LockProbe::canLock(m_path));
        }
    }
}
