// A test fixture with a fresh directory under /tmp and the path of a data file in it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vln::test
{

    // Dates the file's last change back a minute: a file damaged by a test is at rest,
    // as damage found by a user is, and a reader must not take the test's own writes for
    // a writer at work (that one would wait for the writer to finish).
    inline void leaveAtRest(const std::string &path)
    {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    }

    class TempDirTest : public ::testing::Test
    {
    protected:
        std::string m_dir;
        std::string m_path; // m_dir + "/data.vln", not created

        void SetUp() override
        {
            char pattern[] = "/tmp/vln-test-XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(pattern));
            m_dir = pattern;
            m_path = m_dir + "/data.vln";
        }

        void TearDown() override { std::filesystem::remove_all(m_dir); }
    };

}
