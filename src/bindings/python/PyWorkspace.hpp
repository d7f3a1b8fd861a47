// PyWorkspace: the process-wide holder of the single Workspace and the
// configuration it was made with, through which every entry reaches the store.
//
// Contract:
// - At most one workspace at a time: initWorkspace refuses a second one with
//   "vorlen already initialized"; every accessor refuses a missing one with
//   "vorlen not initialized" (both InputException, RuntimeError in Python).
// - initWorkspace reads "cache_size" and builds the lock flags before anything is
//   made, so a bad setting leaves no workspace behind.
// - open initialises an empty-rooted workspace first when none exists (that
//   stays when the open itself fails).
// - stopThreads runs without the API lock and with the interpreter lock given up
//   (the worker threads take both in each cycle); every other operation runs
//   under the API lock and the interpreter lock.
// - The destructor (process exit, after the interpreter may be gone) closes a
//   workspace still open without touching Python when it cannot.
#pragma once

#include <Python.h>

#include "core/memory/AccessOptions.hpp"
#include "workspace/Config.hpp"
#include "workspace/Workspace.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vln
{
    class ProcessTimer;
}

namespace vln::python
{

    class PyWorkspace
    {
    public:
        PyWorkspace();
        PyWorkspace(const PyWorkspace &) = delete;
        PyWorkspace &operator=(const PyWorkspace &) = delete;
        ~PyWorkspace();

        // The process-wide holder.
        static PyWorkspace &instance();

        void initWorkspace(const std::string &root, PyObject *config, PyObject *lock_flags);
        bool hasWorkspace() const { return static_cast<bool>(m_workspace); }
        Workspace &getWorkspace() const;
        std::shared_ptr<Workspace> getWorkspaceSharedPtr() const;
        Config &getConfig() const;

        void open(const std::string &prefix_name, AccessType access, std::optional<bool> autocommit,
                  std::optional<std::uint64_t> slab_size, PyObject *lock_flags,
                  std::optional<std::uint64_t> meta_io_step_size, std::optional<std::uint64_t> page_io_step_size);
        bool refresh();
        void stopThreads();
        void close(ProcessTimer *parent = nullptr);

    private:
        std::shared_ptr<Workspace> m_workspace;
        std::shared_ptr<Config> m_config;
    };

}
