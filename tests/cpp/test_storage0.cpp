/*
 * Checks Storage0, a storage that keeps no data. Whatever is written, reads give zeros and its
 * queries give fixed answers. It reports no statistics, and asking for a file or change logs
 * throws an InternalException.
 */
#include "core/storage/Storage0.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vln
{
    namespace
    {
        TEST(Storage0Test, ReadsZerosEvenAfterAWrite)
        {
            Storage0 storage(4096);
            std::vector<std::uint8_t> page(4096, 0xAB);
            // A full page of 0xAB is written at state 1 first, so zeros read back cannot come from
            // an untouched area.
            storage.write(4096, 1, page.size(), page.data());
            EXPECT_FALSE(storage.writeDiffs(4096, 1, page.size(), page.data(), {0, 4}, 32));

            // The buffer is filled with 0xCD and is longer than the read, so the bytes past 5000
            // show whether the read stays within the asked size.
            std::vector<std::uint8_t> buffer(6000, 0xCD);
            int diff_count = -1;
            // Reading 5000 bytes from 4000 covers the whole range written at 4096.
            storage.read(4000, 1, 5000, buffer.data(), AccessOptions::read, &diff_count);
            for (std::size_t i = 0; i < 5000; ++i) {
                ASSERT_EQ(0, buffer[i]) << i;
            }
            // Only the requested bytes are touched.
            EXPECT_EQ(0xCD, buffer[5000]);
        }

        TEST(Storage0Test, FixedAnswers)
        {
            Storage0 storage(4064);
            EXPECT_EQ(4064u, storage.getPageSize());
            // Both mutation queries answer with the asked state, 7, whatever page is given.
            EXPECT_EQ(7u, storage.findMutation(123, 7));
            std::uint32_t state = 0;
            EXPECT_TRUE(storage.tryFindMutation(5, 7, state));
            EXPECT_EQ(7u, state);
            EXPECT_EQ(1u, storage.getMaxStateNum());
            EXPECT_EQ(AccessType::read_write, storage.getAccessType());
            EXPECT_EQ(0, storage.getFlags());
            EXPECT_FALSE(storage.flush());
            EXPECT_FALSE(storage.beginRefresh());
            // ADD_FAILURE flags any callback, so completeRefresh must return 0 without reporting
            // an item.
            EXPECT_EQ(0u, storage.completeRefresh([](std::uint64_t, std::uint32_t) { ADD_FAILURE(); }));
            EXPECT_EQ(0u, storage.getLastUpdated());
            storage.beginCommit();
            storage.endCommit();
            storage.close();
        }

        TEST(Storage0Test, ReportsNoStatistics)
        {
            Storage0 storage(4096);
            int calls = 0;
            storage.getStats([&](const std::string &, std::uint64_t) { ++calls; });
            EXPECT_EQ(0, calls);
        }

        TEST(Storage0Test, HasNoFileAndNoChangeLogs)
        {
            Storage0 storage(4096);
            // FAIL catches the case where the call returns instead of throwing.
            try {
                storage.asFile();
                FAIL() << "asFile returned";
            } catch (const InternalException &e) {
                EXPECT_EQ("Storage is not file-based\n", e.getMessage());
            }
            try {
                storage.fetchDP_ChangeLogs(1, std::nullopt, nullptr);
                FAIL() << "fetchDP_ChangeLogs returned";
            } catch (const InternalException &e) {
                EXPECT_EQ("Operation not supported: fetchChangeLog\n", e.getMessage());
            }
        }
    }
}
