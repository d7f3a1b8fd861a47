#include "bindings/python/PyWorkspace.hpp"

#include "bindings/python/PyTypeManager.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"

#include <iostream>

namespace vln::python
{

    namespace
    {
        // Made when the library is loaded; dies at process exit.
        PyWorkspace holder;
    }

    PyWorkspace &PyWorkspace::instance() { return holder; }

    namespace
    {
        // A prefix that existed before it was opened gets the memo types this process
        // has registered bound to their stored classes at once, so its classes know
        // their types (and the options the types were declared with) before the
        // first object is read. Binding early is a convenience: a class that cannot
        // be bound now still binds when it is first used.
        void bindMemoTypes(swine_ptr<Fixture> fixture, bool is_new)
        {
            if (is_new || !fixture) {
                return;
            }
            auto *factory = fixture->getResources().trySelect<object_model::ClassFactory>();
            if (!factory) {
                return;
            }
            PyTypeManager::instance().forEachMemoType([&](PyTypeObject *type) {
                if (PyTypeManager::instance().isMemoBaseType(type)) {
                    return;
                }
                try {
                    factory->tryGetExistingType(type);
                } catch (const std::exception &) {
                    PyErr_Clear();
                }
            });
        }
    }

    // Starting an interpreter here, at load time, would run before a host that embeds
    // Python could register the module as a built-in; initWorkspace starts one instead.
    PyWorkspace::PyWorkspace() = default;

    PyWorkspace::~PyWorkspace()
    {
        if (!m_workspace) {
            return;
        }
        try {
            m_workspace->stopThreads();
            // After the interpreter is gone no Python object may be given back.
            m_workspace->close(!PyToolkit::canReleaseObjects(), nullptr);
        } catch (const std::exception &e) {
            std::cerr << "Exception " << e.what() << std::endl;
        }
        m_workspace.reset();
        m_config.reset();
    }

    void PyWorkspace::initWorkspace(const std::string &root, PyObject *config, PyObject *lock_flags)
    {
        if (m_workspace) {
            THROWF(InputException) << "vorlen already initialized";
        }
        // Only a host that uses the library without Python gets here with no
        // interpreter; the store needs one.
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
        auto settings = std::make_shared<Config>(config);
        const LockFlags flags = LockFlags::fromConfig(lock_flags);
        const auto cache_size = settings->getUnsignedLongLong("cache_size");
        m_workspace = std::make_shared<Workspace>(root, cache_size, std::nullopt, std::nullopt, std::nullopt,
                                                  object_model::initializer(), settings, flags);
        m_workspace->setFixtureOpenedCallback(bindMemoTypes);
        m_config = std::move(settings);
    }

    Workspace &PyWorkspace::getWorkspace() const
    {
        if (!m_workspace) {
            THROWF(InputException) << "vorlen not initialized";
        }
        return *m_workspace;
    }

    std::shared_ptr<Workspace> PyWorkspace::getWorkspaceSharedPtr() const
    {
        if (!m_workspace) {
            THROWF(InputException) << "vorlen not initialized";
        }
        return m_workspace;
    }

    Config &PyWorkspace::getConfig() const
    {
        if (!m_workspace || !m_config) {
            THROWF(InputException) << "vorlen not initialized";
        }
        return *m_config;
    }

    void PyWorkspace::open(const std::string &prefix_name, AccessType access, std::optional<bool> autocommit,
                           std::optional<std::uint64_t> slab_size, PyObject *lock_flags,
                           std::optional<std::uint64_t> meta_io_step_size,
                           std::optional<std::uint64_t> page_io_step_size)
    {
        if (!m_workspace) {
            initWorkspace("", nullptr, nullptr);
        }
        const PrefixName name(prefix_name);
        std::optional<LockFlags> flags;
        if (lock_flags && lock_flags != Py_None) {
            flags = LockFlags::fromConfig(lock_flags);
        }
        m_workspace->getFixtureEx(name, access, autocommit, slab_size, flags, meta_io_step_size, page_io_step_size);
    }

    bool PyWorkspace::refresh() { return getWorkspace().refresh(false); }

    void PyWorkspace::stopThreads()
    {
        if (m_workspace) {
            m_workspace->stopThreads();
        }
    }

    void PyWorkspace::close(ProcessTimer *parent)
    {
        std::optional<ProcessTimer> timer;
        if (parent) {
            timer.emplace("PyWorkspace::close", parent);
        }
        ProcessTimer *own = timer ? &*timer : nullptr;
        if (m_workspace) {
            // Forgotten even when closing throws: a failed close cannot be retried.
            std::shared_ptr<Workspace> workspace = std::move(m_workspace);
            workspace->close(false, own);
        }
        PyTypeManager::instance().close(own);
        m_config.reset();
    }

}
