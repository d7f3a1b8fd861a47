// State numbers, waits for a state and the questions about open prefixes:
// get_state_num, wait, _async_wait, _get_current_prefix, _get_mutable_prefixes,
// _get_prefixes and _get_prefix_of.
//
// Waits: a state-reached callback registered with the prefix's fixture fires when
// a commit or refresh reaches the state (at once when it already has). A blocking
// wait shares a notifier with its callback, so a callback that fires after the
// wait timed out finds nobody and does no harm. When the prefix closes first,
// its waits end at once: wait returns False, an awaited future gets False. A wait blocks with neither the
// API lock nor the interpreter lock held, so the refresh thread can fire it; from
// inside another vorlen call (which keeps the API lock) it would never fire, and
// is refused.
#include "bindings/python/StateFunctions.hpp"

#include "bindings/python/ClassReflection.hpp"
#include "bindings/python/EnumObjects.hpp"
#include "bindings/python/ObjectFunctions.hpp"
#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/memory/Prefix.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace vln::python
{

    namespace
    {
        // Returns the (name, uuid) pair used by every prefix query here; the "K" format needs an
        // unsigned long long, hence the cast.
        PyObject *prefixTuple(Fixture &fixture)
        {
            const PrefixName name = fixture.getPrefixName();
            return Py_BuildValue("(sK)", name.raw().c_str(), static_cast<unsigned long long>(fixture.getUUID()));
        }

        // State numbers are 32-bit: a larger one is never reached.
        std::uint32_t toStateNum(long long state)
        {
            // For example, 5000000000 becomes 4294967295, while any value up to that maximum
            // passes through unchanged.
            constexpr long long MAX = std::numeric_limits<std::uint32_t>::max();
            return static_cast<std::uint32_t>(state > MAX ? MAX : state);
        }

        // Shared by a blocking wait and its WaitCallback; both flags are read and written only
        // under mutex and are only ever set, never cleared.
        struct WaitNotifier
        {
            std::mutex mutex;
            std::condition_variable reached_cv;
            bool reached = false;
            // The prefix closed first: the state will not come.
            bool ended = false;
        };

        class WaitCallback : public StateReachedCallbackBase
        {
        public:
            explicit WaitCallback(std::shared_ptr<WaitNotifier> notifier) : m_notifier(std::move(notifier)) {}

            void operator()() override { settle(m_notifier->reached); }
            void ended() override { settle(m_notifier->ended); }

        private:
            std::shared_ptr<WaitNotifier> m_notifier;

            // The flag is set under the mutex so the waiter's predicate cannot miss it between its
            // check and going to sleep; the notify comes after the lock is released.
            void settle(bool &flag)
            {
                {
                    std::lock_guard<std::mutex> lock(m_notifier->mutex);
                    flag = true;
                }
                m_notifier->reached_cv.notify_all();
            }
        };

        // Resolves an asyncio future with None on its loop's thread.
        class FutureCallback : public StateReachedCallbackBase
        {
        public:
            // Holds a strong reference to the future from construction until resolve or
            // destruction clears it.
            explicit FutureCallback(PyObject *future) : m_future(Py_NewRef(future)) {}

            ~FutureCallback() override
            {
                // Once the interpreter can no longer release objects, the reference is left as it
                // is rather than touched without the GIL.
                if (!m_future || !PyToolkit::canReleaseObjects()) {
                    return;
                }
                if (auto gil = PyToolkit::ensureGIL()) {
                    Py_CLEAR(m_future);
                }
            }

            void operator()() override { resolve(Py_None); }
            // The prefix closed first: the future learns it with False.
            void ended() override { resolve(Py_False); }

        private:
            PyObject *m_future;

            void resolve(PyObject *value)
            {
                if (!m_future) {
                    return;
                }
                // The callback can run on a thread that holds no interpreter lock, such as the
                // refresh thread, so the GIL is taken here.
                auto gil = PyToolkit::canReleaseObjects() ? PyToolkit::ensureGIL() : nullptr;
                if (!gil) {
                    // The interpreter is gone: nothing can be resolved or released.
                    m_future = nullptr;
                    return;
                }
                // Keeps an error the caller may have pending apart from this one's.
                PyObject *pending = PyErr_GetRaisedException();
                // set_result is not called directly: call_soon_threadsafe schedules it on the loop
                // that owns the future. Each step runs only if the previous one succeeded, and any
                // error from the chain is cleared, so a failed resolution stays silent.
                PyObject *loop = PyObject_CallMethod(m_future, "get_loop", nullptr);
                PyObject *set_result = loop ? PyObject_GetAttrString(m_future, "set_result") : nullptr;
                PyObject *done = set_result ? PyObject_CallMethod(loop, "call_soon_threadsafe", "OO", set_result,
                                                                  value)
                                            : nullptr;
                Py_XDECREF(done);
                Py_XDECREF(set_result);
                Py_XDECREF(loop);
                PyErr_Clear();
                PyErr_SetRaisedException(pending);
                // Clearing the pointer makes a later call (reach after end, or the destructor) do
                // nothing, so the future is resolved at most once.
                Py_CLEAR(m_future);
            }
        };

        // The fixture a value belongs to, or none.
        swine_ptr<Fixture> fixtureOfValue(PyObject *object)
        {
            if (PyMemo_Check(object)) {
                // An immutable memo without an instance is not yet stored anywhere and so belongs
                // to no fixture.
                if (isImmutableMemo(object)) {
                    const auto &core = reinterpret_cast<MemoImmutableObject *>(object)->ext();
                    return core.hasInstance() ? core.getFixture() : swine_ptr<Fixture>();
                }
                return reinterpret_cast<MemoObject *>(object)->ext().getFixture();
            }
            if (Py_IS_TYPE(object, &ClassObjectType)) {
                auto *cls = reinterpret_cast<ClassObject *>(object)->m_class;
                // A class object whose pointer is null or empty is refused rather than treated as
                // belonging to no prefix.
                if (!cls || !*cls) {
                    THROWF(InternalException) << "Object instance inaccessible";
                }
                return (*cls)->getFixture();
            }
            // A value of a type the store does not know belongs to no prefix.
            if (!getTypeIdOpt(object)) {
                return {};
            }
            return getFixtureOf(object);
        }
    }

    PyObject *PyAPI_getStateNum(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"prefix", "finalized", nullptr};
        const char *prefix_name = nullptr;
        int finalized = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sp:get_state_num", const_cast<char **>(keywords),
                                         &prefix_name, &finalized)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            Workspace &ws = PyWorkspace::instance().getWorkspace();
            // Without a prefix name the current fixture is used. It is refreshed before the read,
            // so the number includes commits made since the last refresh.
            swine_ptr<Fixture> fixture =
                prefix_name ? ws.findFixture(PrefixName(prefix_name)) : ws.getCurrentFixture();
            fixture->tryRefreshOnAccess();
            return PyLong_FromUnsignedLong(fixture->getPrefix().getStateNum(finalized != 0));
        });
    }

    // Returns True only when the state was reached; a timeout and a closed prefix both return
    // False.
    PyObject *PyAPI_wait(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"prefix", "state", "timeout", nullptr};
        const char *prefix_name = nullptr;
        long state = 0;
        // A timeout of 0 (the default) waits with no deadline; otherwise it is in milliseconds.
        long timeout = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sl|l:wait", const_cast<char **>(keywords), &prefix_name,
                                         &state, &timeout)) {
            return nullptr;
        }
        if (state <= 0) {
            PyErr_SetString(PyExc_ValueError, "state number have to be greater than 0");
            return nullptr;
        }
        if (timeout < 0) {
            PyErr_SetString(PyExc_ValueError, "timeout have to be a positive integer");
            return nullptr;
        }
        // The refusal comes before anything is registered, so a refused wait leaves no callback
        // behind.
        if (PyToolkit::apiLock.isOwnedByThisThread()) {
            PyErr_SetString(PyExc_RuntimeError, "wait() cannot block inside another vorlen call");
            return nullptr;
        }
        auto notifier = std::make_shared<WaitNotifier>();
        {
            // The API lock is acquired inside a GILRelease scope, so this thread never holds the
            // interpreter lock while it may block on the API lock; the GIL is back when that inner
            // scope ends.
            PyToolkit::ApiLock api;
            {
                GILRelease released;
                api = PyToolkit::lockApiHoldingGIL();
            }
            // A negative result means the lambda threw and a Python error is set; no callback was
            // registered, and returning nullptr passes the error on.
            const int registered = runSafe([&]() -> int {
                Workspace &ws = PyWorkspace::instance().getWorkspace();
                const PrefixName name(prefix_name);
                // The prefix is opened read-only when it is not open yet; one already open
                // read-write is refused just below.
                swine_ptr<Fixture> fixture = ws.openFixture(name, AccessType::read_only);
                if (!fixture) {
                    THROWF(InputException) << "Prefix: " << name << " not found";
                }
                if (fixture->getAccessType() == AccessType::read_write) {
                    THROWF(InputException) << "wait() not supported for read-write prefix";
                }
                // The callback takes its own share of the notifier, so the notifier stays valid if
                // the callback fires after this call has returned.
                fixture->addStateReachedCallback(toStateNum(state), std::make_unique<WaitCallback>(notifier));
                return 0;
            });
            if (registered < 0) {
                return nullptr;
            }
            // Both the GIL and the API lock are let go before blocking. The unique_lock is
            // destroyed first at the end of the scope, so the mutex is free before the GIL and the
            // API lock handle are released.
            GILRelease released;
            api.release();
            std::unique_lock<std::mutex> lock(notifier->mutex);
            if (timeout == 0) {
                // The predicate form handles spurious wakeups and a callback that fired before the
                // wait began. With a timeout of 250, the deadline is 250 ms after now on the
                // steady clock.
                notifier->reached_cv.wait(lock, [&] { return notifier->reached || notifier->ended; });
            } else {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
                notifier->reached_cv.wait_until(lock, deadline,
                                                [&] { return notifier->reached || notifier->ended; });
            }
        }
        // The mutex is taken again to read reached; ended alone gives False, just as a timeout
        // does.
        std::lock_guard<std::mutex> lock(notifier->mutex);
        return PyBool_FromLong(notifier->reached ? 1 : 0);
    }

    // Unlike wait, the prefix must already be open and no read-write check is made. state is cast
    // straight to 32 bits, and the call returns None at once while the future is settled later by
    // its callback.
    PyObject *PyAPI_asyncWait(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"future", "prefix", "state", nullptr};
        PyObject *future = nullptr;
        const char *prefix_name = nullptr;
        int state = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Osi:async_wait", const_cast<char **>(keywords), &future,
                                         &prefix_name, &state)) {
            return nullptr;
        }
        if (state <= 0) {
            PyErr_SetString(PyExc_ValueError, "state number have to be greater than 0");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            Workspace &ws = PyWorkspace::instance().getWorkspace();
            swine_ptr<Fixture> fixture = ws.tryFindFixture(PrefixName(prefix_name));
            if (!fixture) {
                THROWF(InputException) << "async_wait() requires prefix to be opened";
            }
            fixture->addStateReachedCallback(static_cast<std::uint32_t>(state),
                                             std::make_unique<FutureCallback>(future));
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_getCurrentPrefix(PyObject *, PyObject *)
    {
        return entry([]() -> PyObject * {
            return prefixTuple(*PyWorkspace::instance().getWorkspace().getCurrentFixture());
        });
    }

    // Only read-write fixtures are listed. forEachFixture stops when the callback returns false,
    // so the first failed append ends the walk and the call returns null with the Python error
    // set.
    PyObject *PyAPI_getMutablePrefixes(PyObject *, PyObject *)
    {
        return entry([]() -> PyObject * {
            PyRef result(PyList_New(0));
            if (!result) {
                return nullptr;
            }
            bool failed = false;
            PyWorkspace::instance().getWorkspace().forEachFixture([&](Fixture &fixture) {
                if (fixture.getAccessType() != AccessType::read_write) {
                    return true;
                }
                PyRef item(prefixTuple(fixture));
                failed = !item || PyList_Append(result.get(), item.get()) < 0;
                return !failed;
            });
            return failed ? nullptr : result.release();
        });
    }

    PyObject *PyAPI_getPrefixes(PyObject *, PyObject *)
    {
        return entry([]() -> PyObject * {
            // The catalog is refreshed first, so the list includes prefixes created since the last
            // refresh, whether they are open or not.
            FixtureCatalog &catalog = PyWorkspace::instance().getWorkspace().getFixtureCatalog();
            catalog.refresh();
            PyRef result(PyList_New(0));
            if (!result) {
                return nullptr;
            }
            for (const auto &[name, uuid] : catalog.getPrefixes()) {
                PyRef item(Py_BuildValue("(sK)", name.c_str(), static_cast<unsigned long long>(uuid)));
                if (!item || PyList_Append(result.get(), item.get()) < 0) {
                    return nullptr;
                }
            }
            return result.release();
        });
    }

    PyObject *PyAPI_getPrefixOf(PyObject *, PyObject *args)
    {
        PyObject *object = nullptr;
        if (!parseOneObject(args, object)) {
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            Workspace &ws = PyWorkspace::instance().getWorkspace();
            // A type answers with the prefix named in its memo decoration; non-memo types and
            // types that name no prefix give None.
            if (PyType_Check(object)) {
                auto *type = reinterpret_cast<PyTypeObject *>(object);
                auto &manager = PyTypeManager::instance();
                if (!manager.isMemoType(type)) {
                    Py_RETURN_NONE;
                }
                const MemoTypeDecoration &decoration = manager.getMemoTypeDecoration(type);
                if (!decoration.info.prefix_name) {
                    Py_RETURN_NONE;
                }
                // Opened when it is not yet, as the memo type itself would.
                return prefixTuple(*ws.getFixture(PrefixName(*decoration.info.prefix_name), AccessType::read_write));
            }
            if (EnumValueReprObject_Check(object)) {
                // A stand-in names its prefix, if at all, through its enum's definition.
                const char *name = reinterpret_cast<EnumValueReprObject *>(object)->ext().m_type_def->getPrefixName();
                if (!name) {
                    Py_RETURN_NONE;
                }
                return prefixTuple(*ws.getFixture(PrefixName(name), AccessType::read_write));
            }
            // Any other value is resolved by fixtureOfValue, and a value that belongs to no prefix
            // gives None.
            swine_ptr<Fixture> fixture = fixtureOfValue(object);
            if (!fixture) {
                Py_RETURN_NONE;
            }
            return prefixTuple(*fixture);
        });
    }

}
