#include <Python.h>

#include "core/python/ModuleServices.hpp"
#include "core/python/PyToolkit.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace vln::python
{
    namespace
    {
        using test::Watchdog;

        // Whether another thread can take the API lock: it waits for good when the
        // lock was left held, and the test's watchdog ends the run with its name.
        bool otherThreadCanLock()
        {
            bool done = false;
            std::thread other([&] {
                auto lock = PyToolkit::lockApiHoldingGIL();
                done = lock.holds();
            });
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
                auto gil = PyToolkit::ensureGIL();
                auto inner = PyToolkit::lockApi();
                EXPECT_FALSE(inner.holds()) << "a nested entry takes no further hold";
                EXPECT_EQ(1, PyToolkit::apiLock.depth());
                EXPECT_TRUE(PyGILState_Check()) << "the interpreter lock is still held";
            }
            EXPECT_TRUE(PyToolkit::apiLock.isOwnedByThisThread());
            outer.release();
            EXPECT_FALSE(outer.holds());
            EXPECT_FALSE(PyToolkit::apiLock.isOwnedByThisThread());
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
            first.release();
            EXPECT_EQ(1, PyToolkit::apiLock.depth());
            EXPECT_TRUE(PyToolkit::apiLock.isOwnedByThisThread());
            // Moving the guard moves the hold, it does not add or drop one.
            PyToolkit::ApiLock moved = std::move(second);
            EXPECT_FALSE(second.holds());
            EXPECT_EQ(1, PyToolkit::apiLock.depth());
            moved.release();
            EXPECT_FALSE(PyToolkit::apiLock.isOwnedByThisThread());
            EXPECT_TRUE(otherThreadCanLock());
        }

        TEST(ApiLock, ExceptionLeavingTheScopeReleasesTheLock)
        {
            Watchdog watchdog("ApiLock.ExceptionLeavingTheScopeReleasesTheLock");
            auto body = [] {
                auto gil = PyToolkit::ensureGIL();
                auto lock = PyToolkit::lockApi();
                auto nested = PyToolkit::lockApiHoldingGIL();
                EXPECT_EQ(2, PyToolkit::apiLock.depth());
                throw std::runtime_error("body failed");
            };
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
            std::promise<void> waiting;
            std::atomic<bool> entered{false};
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
                PyObject *object = test::newPlain();
                EXPECT_EQ(1, Py_REFCNT(object));
                Py_DECREF(object);
            }
            EXPECT_FALSE(entered);
            held_was_released = true;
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
            EXPECT_EQ(3 * ROUNDS, total);
        }

        TEST(PyToolkit, HasRefsComparesTheReferenceCount)
        {
            auto gil = PyToolkit::ensureGIL();
            PyObject *object = test::newPlain();
            EXPECT_FALSE(PyToolkit::hasRefs(object, 1));
            EXPECT_TRUE(PyToolkit::hasRefs(object, 0));
            Py_INCREF(object);
            EXPECT_TRUE(PyToolkit::hasRefs(object, 1));
            EXPECT_FALSE(PyToolkit::hasRefs(object, 2));
            Py_DECREF(object);
            Py_DECREF(object);
        }

        TEST(ModuleServices, MemoReferencesReachOnlyMemoInstances)
        {
            auto gil = PyToolkit::ensureGIL();
            PyObject *memo = test::newMemo();
            PyObject *plain = test::newPlain();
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
            installModuleServices(previous);
            Py_DECREF(memo);
            Py_DECREF(plain);
        }

    }
}
