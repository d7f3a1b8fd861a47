// A workspace in a fresh directory for tests of views and sections. The test
// body runs holding the API lock and then the interpreter lock, the order every
// entry into the store takes them; Unlocked gives both up for a while (to take
// a section lock, or to let the worker threads run). Words are written into
// 16-byte records so that tests can see which state a fixture reads.
#pragma once

#include "core/python/PyToolkit.hpp"
#include "core/vspace/v_object.hpp"
#include "support/GC0TestTypes.hpp"
#include "support/TempDir.hpp"
#include "workspace/Workspace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vln::test
{

    class WorkspaceSession : public TempDirTest
    {
    protected:
        std::shared_ptr<Workspace> m_ws;

        void SetUp() override
        {
            TempDirTest::SetUp();
            lock();
            m_ws = std::make_shared<Workspace>(m_dir, 1 << 26);
        }

        void TearDown() override
        {
            if (m_ws) {
                closeAll();
            }
            m_ws.reset();
            unlock();
            TempDirTest::TearDown();
        }

        // Closes the way the binding does: threads first without the locks.
        void closeAll()
        {
            unlock();
            m_ws->stopThreads();
            lock();
            m_ws->close(false, nullptr);
        }

        class Unlocked
        {
        public:
            explicit Unlocked(WorkspaceSession &session) : m_session(session) { m_session.unlock(); }
            ~Unlocked() { m_session.lock(); }
            Unlocked(const Unlocked &) = delete;
            Unlocked &operator=(const Unlocked &) = delete;

        private:
            WorkspaceSession &m_session;
        };

        // Polls pred holding the locks, giving them up in between, until it holds
        // or a minute passed (a bound against hangs, not a timing expectation).
        bool waitFor(const std::function<bool()> &pred)
        {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!pred()) {
                if (std::chrono::steady_clock::now() > limit) {
                    return false;
                }
                Unlocked unlocked(*this);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        }

        swine_ptr<Fixture> openRW(const std::string &name, bool autocommit = false)
        {
            return m_ws->getFixtureEx(PrefixName(name), AccessType::read_write, autocommit);
        }

        static std::uint64_t write(const swine_ptr<Fixture> &fixture, std::uint64_t value)
        {
            FixtureLock lock(fixture);
            v_object<o_test_record> record(new_instance, *fixture, {});
            std::memcpy(static_cast<void *>(&record.modify()), &value, sizeof(value));
            return record.getAddress();
        }

        static void overwrite(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint64_t value)
        {
            FixtureLock lock(fixture);
            v_object<o_test_record> record(*fixture, address);
            std::memcpy(static_cast<void *>(&record.modify()), &value, sizeof(value));
        }

        static std::uint64_t read(Fixture &fixture, std::uint64_t address)
        {
            v_object<o_test_record> record(fixture, address);
            std::uint64_t value;
            std::memcpy(&value, static_cast<const void *>(&record.fetch()), sizeof(value));
            return value;
        }

        static std::uint32_t lastState(Fixture &fixture) { return fixture.getPrefix().getStateNum(true); }

    private:
        python::PyToolkit::ApiLock m_api;
        std::unique_ptr<python::GILStateEnsure> m_gil;

        void lock()
        {
            m_api = python::PyToolkit::lockApiHoldingGIL();
            m_gil = python::PyToolkit::ensureGIL();
        }
        void unlock()
        {
            m_gil.reset();
            m_api.release();
        }
    };

}
