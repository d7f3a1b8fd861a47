/*
 * Checks that parseAccessType maps mode text to an access type, and that bad text throws an
 * InternalException naming the whole text, the source file and the function. Valid and invalid
 * modes run as parameterized suites, one case per string. A last test pins the bit values of
 * FlagSet<AccessOptions> to the stored layout.
 */
#include "core/memory/AccessOptions.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vln
{
    namespace
    {
        struct ParseCase
        {
            std::string mode;
            AccessType expected;
        };

        class ParseAccessTypeTest : public ::testing::TestWithParam<ParseCase>
        {
        };

        TEST_P(ParseAccessTypeTest, GivesTheAccessType)
        {
            EXPECT_EQ(GetParam().expected, parseAccessType(GetParam().mode)) << "mode '" << GetParam().mode << "'";
        }

        // The cases show empty text or text of only 'r' giving read_only, and any mix of 'r' and
        // 'w' holding a 'w' giving read_write, in any order or with repeats.
        INSTANTIATE_TEST_SUITE_P(Modes, ParseAccessTypeTest,
                                 ::testing::Values(ParseCase{"", AccessType::read_only},
                                                   ParseCase{"r", AccessType::read_only},
                                                   ParseCase{"rr", AccessType::read_only},
                                                   ParseCase{"w", AccessType::read_write},
                                                   ParseCase{"rw", AccessType::read_write},
                                                   ParseCase{"wr", AccessType::read_write},
                                                   ParseCase{"wrw", AccessType::read_write}));

        class InvalidAccessTypeTest : public ::testing::TestWithParam<std::string>
        {
        };

        TEST_P(InvalidAccessTypeTest, ThrowsWithTheWholeText)
        {
            const std::string mode = GetParam();
            try {
                parseAccessType(mode);
                // FAIL() returns from the test body, so it runs only when the parse returned
                // instead of throwing.
                FAIL() << "no exception for '" << mode << "'";
            } catch (const InternalException &e) {
                // The message carries the mode text unchanged and ends with a newline.
                EXPECT_EQ("Invalid access type: " + mode + "\n", e.getMessage());
                EXPECT_TRUE(e.getFile().ends_with("core/memory/AccessOptions.cpp")) << e.getFile();
                EXPECT_EQ("vln::parseAccessType", e.getFunction());
            }
        }

        // A 'w' before the bad character does not save the text.
        INSTANTIATE_TEST_SUITE_P(Modes, InvalidAccessTypeTest, ::testing::Values("R", "r ", "a", "wa", "rwx"));

        TEST(AccessOptionsTest, FlagSetBitsMatchTheStoredLayout)
        {
            FlagSet<AccessOptions> options{AccessOptions::read, AccessOptions::read_only};
            // 0x0021 is read at 0x01 plus read_only at 0x20.
            EXPECT_EQ(0x0021, options.value());
            EXPECT_TRUE(options[AccessOptions::read]);
            EXPECT_TRUE(options[AccessOptions::read_only]);
            EXPECT_FALSE(options[AccessOptions::write]);

            options |= AccessOptions::atomic;
            options.remove(AccessOptions::read);
            // Adding atomic and dropping read leaves 0x30, so atomic is bit 0x10 beside
            // read_only's 0x20.
            EXPECT_EQ(0x0030, options.value());
            EXPECT_EQ(options, AccessOptions::atomic | AccessOptions::read_only);

            FlagSet<AccessOptions> all{AccessOptions::read,     AccessOptions::write,  AccessOptions::create,
                                       AccessOptions::no_cache, AccessOptions::atomic, AccessOptions::read_only,
                                       AccessOptions::no_dirty_list};
            // Seven flags giving 0x7F means each one has its own bit among the low seven.
            EXPECT_EQ(0x007F, all.value());
        }
    }
}
