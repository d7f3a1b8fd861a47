// A test fixture with a fresh directory under /tmp and the path of a data file in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vln::test
{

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
