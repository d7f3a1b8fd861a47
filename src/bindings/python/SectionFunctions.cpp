#include "bindings/python/SectionFunctions.hpp"

#include "bindings/python/MemoObject.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

#include <atomic>
#include <exception>
#include <iostream>

namespace vln::python
{

    namespace
    {
        std::atomic<std::thread::id> atomic_owner{};

        // The hold that this thread's open locked sections share.
        thread_local std::weak_ptr<LockedSectionHold> thread_hold;

        void cannotWaitInside()
        {
            THROWF(InputException) << "Cannot wait for a section inside another vorlen call";
        }

        // Reports a failure of a step outside runSafe as the frame would.
        PyObject *failWith(std::exception_ptr failure)
        {
            try {
                std::rethrow_exception(failure);
            } catch (...) {
                detail::setErrorFromCurrentException();
            }
            return nullptr;
        }

        // The atomic mutex: waited for with the interpreter lock given up; only
        // tried when this thread already runs inside a vorlen call (its API lock
        // would be waited for by an autocommit cycle holding the mutex).
        std::unique_lock<std::mutex> takeAtomicMutex()
        {
            if (atomic_owner.load() == std::this_thread::get_id()) {
                THROWF(InputException) << "An atomic section is already open on this thread";
            }
            if (PyToolkit::apiLock.isOwnedByThisThread()) {
                std::unique_lock<std::mutex> lock(PyToolkit::atomicSectionMutex(), std::try_to_lock);
                if (!lock.owns_lock()) {
                    cannotWaitInside();
                }
                return lock;
            }
            return AtomicContext::takeAtomicMutex();
        }

        // The shared hold of the locked-section lock, after any running autocommit
        // cycle (which holds the locked-section mutex) has ended.
        std::shared_ptr<LockedSectionHold> takeLockedHold()
        {
            if (auto hold = thread_hold.lock()) {
                // A cycle waiting for the exclusive hold would wait for this thread.
                return hold;
            }
            auto hold = std::make_shared<LockedSectionHold>();
            hold->lock = std::shared_lock<std::shared_mutex>(PyToolkit::lockedSectionLock(), std::defer_lock);
            std::mutex &cycle = PyToolkit::lockedSectionMutex();
            if (PyToolkit::apiLock.isOwnedByThisThread()) {
                if (!cycle.try_lock()) {
                    cannotWaitInside();
                }
                cycle.unlock();
                if (!hold->lock.try_lock()) {
                    cannotWaitInside();
                }
            } else {
                GILRelease released;
                cycle.lock();
                cycle.unlock();
                hold->lock.lock();
            }
            thread_hold = hold;
            return hold;
        }
    }

    std::thread::id atomicSectionOwner() { return atomic_owner.load(); }

    void setAtomicSectionOwner(std::thread::id owner) { atomic_owner.store(owner); }

    void clearAtomicSectionOwner(std::thread::id owner)
    {
        atomic_owner.compare_exchange_strong(owner, std::thread::id());
    }

    void registerWithAtomicSection(PyObject *self, Fixture &fixture, std::uint64_t address)
    {
        if (AtomicContext *context = fixture.getAtomicContext()) {
            context->add(fixture, address, self);
        }
    }

    void WrapperTraits<object_model::Object>::beforeChange(PyObject *self, object_model::Object &core)
    {
        // A dying instance (reached from its own deallocation) is not kept alive.
        if (!core.hasInstance() || Py_REFCNT(self) == 0) {
            return;
        }
        swine_ptr<Fixture> fixture;
        try {
            fixture = core.getFixture();
        } catch (const AbstractException &) {
            return;
        }
        if (AtomicContext *context = fixture->getAtomicContext()) {
            context->add(*fixture, core.getAddress(), self);
        }
    }

    PyObject *PyAPI_beginAtomic(PyObject *, PyObject *const *, Py_ssize_t nargs)
    {
        if (nargs != 0) {
            PyErr_SetString(PyExc_TypeError, "beginAtomic requires no arguments");
            return nullptr;
        }
        std::unique_lock<std::mutex> lock;
        try {
            lock = takeAtomicMutex();
        } catch (...) {
            return failWith(std::current_exception());
        }
        // Released on every failure below, before the context owns it.
        return runSafe([&]() -> PyObject * {
            auto api = PyToolkit::lockApi();
            std::shared_ptr<Workspace> workspace = PyWorkspace::instance().getWorkspaceSharedPtr();
            return AtomicContext_new(std::move(workspace), std::move(lock));
        });
    }

    PyObject *PyAPI_beginLocked(PyObject *, PyObject *const *, Py_ssize_t nargs)
    {
        if (nargs != 0) {
            PyErr_SetString(PyExc_TypeError, "beginLocked allows no arguments");
            return nullptr;
        }
        std::shared_ptr<LockedSectionHold> hold;
        try {
            hold = takeLockedHold();
        } catch (...) {
            return failWith(std::current_exception());
        }
        return runSafe([&]() -> PyObject * {
            auto api = PyToolkit::lockApi();
            std::shared_ptr<Workspace> workspace = PyWorkspace::instance().getWorkspaceSharedPtr();
            return LockedContext_new(std::move(workspace), std::move(hold));
        });
    }

    LockedContext::LockedContext(std::shared_ptr<Workspace> workspace, std::shared_ptr<LockedSectionHold> hold)
        : m_workspace(std::move(workspace)), m_id(m_workspace->beginLocked()), m_hold(std::move(hold))
    {
    }

    LockedContext::~LockedContext()
    {
        if (!isOpen()) {
            return;
        }
        // The workspace must not keep a section nobody can end.
        try {
            m_workspace->endLocked(m_id, [](const std::string &, std::uint64_t) {});
        } catch (const std::exception &e) {
            std::cerr << "Exception " << e.what() << std::endl;
        }
        m_hold.reset();
    }

    void LockedContext::close()
    {
        if (!isOpen()) {
            THROWF(InputException) << "Locked section already closed";
        }
        std::shared_ptr<LockedSectionHold> hold = std::move(m_hold);
        m_workspace->endLocked(m_id, [this](const std::string &name, std::uint64_t state) {
            m_log.emplace_back(name, state);
        });
    }

}
