/*
 * Tests PyToolkit's API lock and interpreter-lock helpers, its hasRefs and compare helpers, and
 * the memo-reference hooks of ModuleServices. The ApiLock tests check four things:
 * lockApiHoldingGIL nests by depth per thread, lockApi called by the owner returns a guard that
 * holds nothing, release and moves change the hold exactly once, and unwinding guards frees the
 * lock for another thread. Tests that could deadlock run under a Watchdog. The last test forks a
 * child that finalizes its own copy of the interpreter and reports through exit-code bits whether
 * ensureGIL refused guards while finalizing.
 */
#include <Python.h>

#include "core/python/ModuleServices.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace vln::python
{
    namespace
    {
        using test::Watchdog;

        // Whether another thread can take the API lock: it waits for good when the
        // lock was left held, and the test's watchdog ends the run with its name.
        bool otherThreadCanLock()
        {
            // Written by the other thread and read only after join, which orders the two accesses,
            // so no atomic is needed.
            bool done = false;
            std::thread other([&] {
                auto lock = PyToolkit::lockApiHoldingGIL();
                done = lock.holds();
            });
            // The guard in the lambda is destroyed before the thread ends, so a successful check
            // leaves the lock free again.
            other.join();
            return done;
        }

        TEST(ApiLock, OwnerGetsAnEmptyGuardAndNothingChanges)
        {
            Watchdog watchdog("ApiLock.OwnerGetsAnEmptyGuardAndNothingChanges");
            auto outer = PyToolkit::lockApiHoldingGIL();
            ASSERT_TRUE(outer.holds());
            EXPECT_TRUE(PyToolkit::apiLock.isOwnedByThisThread());
            EXPECT_EQ(1, PyToolkit::apiLock.depth());
            {
                // The GIL is taken before lockApi, the order every entry from Python uses in these
                // tests.
                auto gil = PyToolkit::ensureGIL();
                // Because this thread already owns the lock, the guard is empty, and destroying it
                // at the block's end must not drop the outer hold, as checked just after.
                auto inner = PyToolkit::lockApi();
                EXPECT_FALSE(inner.holds()) << "a nested entry takes no further hold";
                EXPECT_EQ(1, PyToolkit::apiLock.depth());
                EXPECT_TRUE(PyGILState_Check()) << "the interpreter lock is still held";
            }
            EXPECT_TRUE(PyToolkit::apiLock.isOwnedByThisThread());
            outer.release();
            EXPECT_FALSE(outer.holds());
            EXPECT_FALSE(PyToolkit::apiLock.isOwnedByThisThread());
            // Release on an emptied guard must not lower the depth a second time.
            outer.release(); // a second release does nothing
            EXPECT_FALSE(PyToolkit::apiLock.isOwnedByThisThread());
        }

        TEST(ApiLock, HoldingGILNestsByDepth)
        {
            Watchdog watchdog("ApiLock.HoldingGILNestsByDepth");
            auto first = PyToolkit::lockApiHoldingGIL();
            auto second = PyToolkit::lockApiHoldingGIL();
            EXPECT_TRUE(second.holds());
            EXPECT_EQ(2, PyToolkit::apiLock.depth());
            // Releasing the first guard, not the last taken, only counts the depth down; ownership
            // stays until the depth reaches zero.
            first.release();
            EXPECT_EQ(1, PyToolkit::apiLock.depth());
            EXPECT_TRUE(PyToolkit::apiLock.isOwnedByThisThread());
            // Moving the guard moves the hold, it does not add or drop one.
            PyToolkit::ApiLock moved = std::move(second);
            EXPECT_FALSE(second.holds());
            EXPECT_EQ(1, PyToolkit::apiLock.depth());
            moved.release();
            EXPECT_FALSE(PyToolkit::apiLock.isOwnedByThisThread());
            // After the moved guard's release the depth is 0, so another thread gets the lock
            // instead of blocking.
            EXPECT_TRUE(otherThreadCanLock());
        }

        TEST(ApiLock, ExceptionLeavingTheScopeReleasesTheLock)
        {
            Watchdog watchdog("ApiLock.ExceptionLeavingTheScopeReleasesTheLock");
            auto body = [] {
                auto gil = PyToolkit::ensureGIL();
                // From a thread that does not own the lock this guard takes a real hold, so with
                // the nested one below the depth is 2.
                auto lock = PyToolkit::lockApi();
                auto nested = PyToolkit::lockApiHoldingGIL();
                EXPECT_EQ(2, PyToolkit::apiLock.depth());
                throw std::runtime_error("body failed");
            };
            // Unwinding destroys nested, lock and gil in reverse order, which must bring the depth
            // back to 0.
            EXPECT_THROW(body(), std::runtime_error);
            EXPECT_FALSE(PyToolkit::apiLock.isOwnedByThisThread());
            EXPECT_TRUE(otherThreadCanLock());
        }

        // A Python thread that waits for the API lock lets the interpreter lock go,
        // so the holder of the API lock can still take it: no deadlock.
        TEST(ApiLock, WaiterGivesTheInterpreterLockUp)
        {
            Watchdog watchdog("ApiLock.WaiterGivesTheInterpreterLockUp: a waiter kept the interpreter lock");
            auto held = PyToolkit::lockApiHoldingGIL();
            // Signals that the waiter holds the interpreter lock and is about to block in lockApi.
            std::promise<void> waiting;
            std::atomic<bool> entered{false};
            // Set before the release so the waiter can check it was not let in early.
            std::atomic<bool> held_was_released{false};
            std::thread waiter([&] {
                auto gil = PyToolkit::ensureGIL();
                waiting.set_value();
                // Keeps the interpreter lock until lockApi gives it up.
                auto lock = PyToolkit::lockApi();
                EXPECT_TRUE(lock.holds());
                EXPECT_TRUE(held_was_released) << "entered while the holder still held the lock";
                EXPECT_TRUE(PyGILState_Check()) << "lockApi takes the interpreter lock back";
                entered = true;
            });
            waiting.get_future().wait();
            {
                // Blocks for good if the waiter still holds the interpreter lock.
                auto gil = PyToolkit::ensureGIL();
                // A fresh object has a reference count of 1; touching it proves this thread really
                // holds the interpreter lock.
                PyObject *object = test::newPlain();
                EXPECT_EQ(1, Py_REFCNT(object));
                Py_DECREF(object);
            }
            // The waiter must still be blocked, since the API lock is still held.
            EXPECT_FALSE(entered);
            held_was_released = true;
            // This release is what lets the waiter's lockApi return.
            held.release();
            waiter.join();
            EXPECT_TRUE(entered);
            EXPECT_FALSE(PyToolkit::apiLock.isOwnedByThisThread());
        }

        // Two threads entering at the same time, each from Python, are serialised.
        TEST(ApiLock, ConcurrentEntriesAreSerialised)
        {
            Watchdog watchdog("ApiLock.ConcurrentEntriesAreSerialised");
            constexpr int ROUNDS = 200;
            // Plain ints, changed only while the API lock is held; any overlap of two bodies would
            // push max_inside above 1.
            int inside = 0;
            int max_inside = 0;
            long total = 0;
            auto entry = [&] {
                for (int i = 0; i < ROUNDS; ++i) {
                    auto gil = PyToolkit::ensureGIL();
                    auto lock = PyToolkit::lockApi();
                    {
                        // A body that lets the interpreter lock go for a moment.
                        GILRelease released;
                        ++inside;
                        max_inside = std::max(max_inside, inside);
                        // Widens the window in which an overlapping thread would be seen.
                        std::this_thread::yield();
                        ++total;
                        --inside;
                    }
                }
            };
            std::thread a(entry), b(entry), c(entry);
            a.join();
            b.join();
            c.join();
            EXPECT_EQ(1, max_inside);
            // 3 threads × 200 rounds = 600 completed bodies.
            EXPECT_EQ(3 * ROUNDS, total);
        }

        TEST(PyToolkit, HasRefsComparesTheReferenceCount)
        {
            auto gil = PyToolkit::ensureGIL();
            // A new object starts with a reference count of 1, so hasRefs(object, n) is true only
            // for n below the count: true for 0, false for 1.
            PyObject *object = test::newPlain();
            EXPECT_FALSE(PyToolkit::hasRefs(object, 1));
            EXPECT_TRUE(PyToolkit::hasRefs(object, 0));
            Py_INCREF(object);
            EXPECT_TRUE(PyToolkit::hasRefs(object, 1));
            EXPECT_FALSE(PyToolkit::hasRefs(object, 2));
            Py_DECREF(object);
            // The second decrement drops the count to 0 and frees the object.
            Py_DECREF(object);
        }

        TEST(PyToolkit, CompareIsPythonEqualityAndReportsFailures)
        {
            auto gil = PyToolkit::ensureGIL();
            PyObject *globals = PyDict_New();
            // Without __builtins__ the code below could not use class or float.
            PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
            PyObject *done = PyRun_String("class Bad:\n"
                                          "    def __eq__(self, other): raise ValueError('no')\n"
                                          "bad = Bad()\n"
                                          "nan = float('nan')\n",
                                          Py_file_input, globals, globals);
            ASSERT_NE(nullptr, done);
            Py_DECREF(done);
            // Each call returns a new reference, or null if the expression fails.
            auto value = [&](const char *expression) { return PyRun_String(expression, Py_eval_input, globals, globals); };
            const struct
            {
                const char *a;
                const char *b;
                bool equal;
            } cases[] = {
                {"1", "1.0", true}, {"'a'", "'a' + ''", true}, {"1", "2", false}, {"(1, 'x')", "(1, 'x')", true},
                {"None", "0", false}, {"nan", "float('nan')", false},
            };
            for (const auto &c : cases) {
                PyObject *a = value(c.a);
                PyObject *b = value(c.b);
                EXPECT_EQ(c.equal, PyToolkit::compare(a, b)) << c.a << " == " << c.b;
                Py_DECREF(a);
                Py_DECREF(b);
            }
            // The same object is equal to itself even when == would say otherwise.
            PyObject *nan = value("nan");
            // The identity check comes before ==, so nan compares equal to itself even though nan
            // == nan is false.
            EXPECT_TRUE(PyToolkit::compare(nan, nan));
            PyObject *bad = value("bad");
            PyObject *one = value("1");
            try {
                // Bad.__eq__ raises, so compare must throw an InputException whose message starts
                // with the 17 characters of "Comparison failed".
                PyToolkit::compare(one, bad);
                ADD_FAILURE() << "a raising == must fail";
            } catch (const InputException &e) {
                EXPECT_EQ("Comparison failed", std::string(e.getMessage()).substr(0, 17));
            }
            // compare must also clear the Python error the raising __eq__ left set.
            EXPECT_EQ(nullptr, PyErr_Occurred());
            Py_DECREF(nan);
            Py_DECREF(bad);
            Py_DECREF(one);
            Py_DECREF(globals);
        }

        TEST(ModuleServices, MemoReferencesReachOnlyMemoInstances)
        {
            auto gil = PyToolkit::ensureGIL();
            PyObject *memo = test::newMemo();
            PyObject *plain = test::newPlain();
            // Two memo references on a memo instance; the one on the plain object is ignored.
            incMemoRef(memo);
            incMemoRef(memo);
            incMemoRef(plain);
            EXPECT_EQ(2, test::memoRefs(memo));
            EXPECT_EQ(1, Py_REFCNT(memo)) << "a memo reference is not a Python reference";
            EXPECT_EQ(1, Py_REFCNT(plain));
            decMemoRef(memo);
            decMemoRef(memo);
            decMemoRef(plain);
            EXPECT_EQ(0, test::memoRefs(memo));

            // Without an installed table nothing is called.
            ModuleServices previous = installModuleServices(ModuleServices{});
            incMemoRef(memo);
            EXPECT_EQ(0, test::memoRefs(memo));
            // Restores the previous table so later tests keep working hooks.
            installModuleServices(previous);
            Py_DECREF(memo);
            Py_DECREF(plain);
        }

            // What the finalization probe saw, in a forked child that finalizes its copy
        // of the interpreter.
        struct FinalizingProbe
        {
            // Static so that probe, a plain C function, can record results the child reads after
            // Py_FinalizeEx returns.
            static inline int runs = 0;
            static inline bool finalizing = false;
            static inline bool holder_skips = false;
            static inline bool other_thread_skips = false;

            static PyObject *probe(PyObject *, PyObject *)
            {
                ++runs;
                finalizing = Py_IsFinalizing() != 0;
                // Neither the finalizing thread nor any other gets a guard: another
                // thread would be parked for good by the interpreter if it asked.
                holder_skips = PyToolkit::ensureGIL() == nullptr;
                bool skipped = false;
                // A second thread asking for a guard during finalization must be refused, not
                // parked.
                std::thread other([&] { skipped = PyToolkit::ensureGIL() == nullptr; });
                other.join();
                other_thread_skips = skipped;
                Py_RETURN_NONE;
            }
        };

        TEST(GILTest, NoThreadWaitsForTheInterpreterLockOnceItFinalizes)
        {
            Watchdog watchdog("GILTest.NoThreadWaitsForTheInterpreterLockOnceItFinalizes");
            auto gil = PyToolkit::ensureGIL();
            // Takes the interpreter's locks so the child starts from a consistent state.
            PyOS_BeforeFork();
            const pid_t child = fork();
            if (child != 0) {
                // Called on failure (-1) too, since the parent must undo PyOS_BeforeFork either
                // way.
                PyOS_AfterFork_Parent();
            }
            ASSERT_NE(-1, child);
            if (child == 0) {
                // The child owns a copy of the interpreter, finalizes it and reports
                // through its exit code; a hang ends it by the alarm.
                alarm(60);
                PyOS_AfterFork_Child();
                // Static because the function object keeps a pointer to this definition after this
                // scope.
                static PyMethodDef def = {"probe", FinalizingProbe::probe, METH_NOARGS, nullptr};
                PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
                PyObject *function = PyCFunction_New(&def, nullptr);
                if (!function || PyDict_SetItemString(globals, "probe", function) < 0) {
                    // Setup failures use exit codes 20 to 22, outside the 0 to 7 range of the
                    // result bits.
                    _exit(20);
                }
                Py_DECREF(function);
                // The global late is only collected during finalization, so its __del__ calls
                // probe while Py_IsFinalizing is true.
                PyObject *done = PyRun_String("class Late:\n    def __del__(self):\n        probe()\nlate = Late()\n",
                                              Py_file_input, globals, globals);
                if (!done) {
                    _exit(21);
                }
                Py_DECREF(done);
                Py_FinalizeEx();
                if (FinalizingProbe::runs != 1) {
                    _exit(22);
                }
                // Each failed check sets its own bit, e.g. a guard for the other thread alone
                // gives 4.
                _exit((FinalizingProbe::finalizing ? 0 : 1) | (FinalizingProbe::holder_skips ? 0 : 2) |
                      (FinalizingProbe::other_thread_skips ? 0 : 4));
            }
            int status = 0;
            {
                // Lets other threads of this process use the interpreter while waitpid blocks.
                GILRelease released;
                ASSERT_EQ(child, waitpid(child, &status, 0));
            }
            ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (status " << status << ")";
            EXPECT_EQ(0, WEXITSTATUS(status)) << "1: not finalizing, 2: the finalizing thread got a guard, 4: another thread got one, "
                                                 "2x: the probe did not run";
        }

    }
}
