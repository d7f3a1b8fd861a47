// The shared fixture of C++ tests that work with Python objects: each test runs
// holding the API lock and then the interpreter lock, the order every entry into
// the store takes them. Tests that hand work to other threads give both up for
// a while with Unlocked.
//
// Also here: Watchdog, which bounds a test that could hang (a lost wake-up, a
// deadlock) by ending the process with a message instead of running into the
// ctest timeout.
#pragma once

#include "core/python/PyToolkit.hpp"
#include "support/PyTestTypes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vln::test
{

    class PythonTest : public ::testing::Test
    {
    protected:
        PythonTest() { lock(); }
        ~PythonTest() override { unlock(); }

        // Gives the interpreter lock and the API lock up (in that order) and takes
        // them back in the entry order when it dies.
        class Unlocked
        {
        public:
            explicit Unlocked(PythonTest &test) : m_test(test) { m_test.unlock(); }
            ~Unlocked() { m_test.lock(); }
            Unlocked(const Unlocked &) = delete;
            Unlocked &operator=(const Unlocked &) = delete;

        private:
            PythonTest &m_test;
        };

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

    // Ends the process with `what` when it is still alive after `limit`.
    class Watchdog
    {
    public:
        explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60))
            : m_what(std::move(what)), m_thread([this, limit] { watch(limit); })
        {
        }
        ~Watchdog()
        {
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_done = true;
            }
            m_cv.notify_one();
            m_thread.join();
        }
        Watchdog(const Watchdog &) = delete;
        Watchdog &operator=(const Watchdog &) = delete;

    private:
        std::string m_what;
        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_done = false;
        std::thread m_thread;

        void watch(std::chrono::seconds limit)
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            if (!m_cv.wait_for(guard, limit, [this] { return m_done; })) {
                std::fprintf(stderr, "\nTIMEOUT after %lld s: %s\n", static_cast<long long>(limit.count()),
                             m_what.c_str());
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    };

}
