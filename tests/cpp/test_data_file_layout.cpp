/*
 * These tests fix the byte layout of the configuration page that BDevStorage::create writes and
 * that the open checks. A fixture makes each file under a temporary directory and reads it back
 * whole. Helpers then read or patch fields at fixed offsets with host-order memcpy, and the file
 * is written back before it is reopened read-only. Geometry is also checked directly through
 * o_prefix_config::make, streamStart and a round trip through toPage and validate. Bad geometry
 * must make create throw InputException, and a bad file must make the open throw IOException,
 * whose message tells a wrong header apart from a corrupt configuration field.
 */
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/DataFileLayout.hpp"
#include "core/storage/SparseIndexPair.hpp"
#include "core/utils/Exceptions.hpp"

#include "support/Expect.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;

        // Reads the whole file as raw bytes, in binary mode so that no byte is translated.
        Bytes readFile(const std::string &path)
        {
            std::ifstream in(path, std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // Truncates first, so writing a shorter vector shrinks the file; the 0, 1 and 9 byte files
        // below rely on that.
        void writeFile(const std::string &path, const Bytes &bytes)
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }

        // Copies sizeof(T) bytes in host byte order through memcpy, so unaligned offsets such as 2
        // or 22 work; offset + sizeof(T) must stay within bytes, since nothing checks it.
        template <typename T> T at(const Bytes &bytes, std::size_t offset)
        {
            T value;
            std::memcpy(&value, bytes.data() + offset, sizeof(T));
            return value;
        }

        // Same contract as at, writing instead of reading; the vector's size never changes.
        template <typename T> void put(Bytes &bytes, std::size_t offset, T value)
        {
            std::memcpy(bytes.data() + offset, &value, sizeof(T));
        }

        class DataFileLayoutTest : public test::TempDirTest
        {
        protected:
            // Creates the file at the fixture path and returns its bytes; create refuses an
            // existing file, so a second call needs the path removed first.
            Bytes create(std::optional<std::uint64_t> page_size, std::uint32_t hint,
                         std::optional<std::uint64_t> step = std::nullopt)
            {
                BDevStorage::create(m_path, page_size, hint, step);
                return readFile(m_path);
            }

            // Opens the file read-only, which must throw IOException, and returns the message
            // test::messageOf captures from it.
            std::string openFailure()
            {
                return test::messageOf<IOException>([&] { BDevStorage(m_path, AccessType::read_only); });
            }
        };

        TEST_F(DataFileLayoutTest, UsualGeometryPutsEveryFieldWhereTheLayoutSays)
        {
            // A hint of 16128 plus the 32 bytes between block and DRAM page needs 16160 bytes, so
            // the block is 16384 and the DRAM page 16352. The four stream starts then follow one
            // block apart from 4096: 4096, 20480, 36864, 53248.
            const Bytes file = create(4096, 16128);
            EXPECT_EQ(0, at<std::uint16_t>(file, 0));
            EXPECT_EQ(0x05e705e705e705e7ull, at<std::uint64_t>(file, 2));
            EXPECT_EQ(1u, at<std::uint32_t>(file, 10));
            EXPECT_EQ(16384u, at<std::uint32_t>(file, 14));
            EXPECT_EQ(4096u, at<std::uint32_t>(file, 18));
            EXPECT_EQ(4096u, at<std::uint64_t>(file, 22));
            EXPECT_EQ(16352u, at<std::uint32_t>(file, 30));
            EXPECT_EQ(20480u, at<std::uint64_t>(file, 34));
            EXPECT_EQ(36864u, at<std::uint64_t>(file, 42));
            EXPECT_EQ(53248u, at<std::uint64_t>(file, 50));
            EXPECT_EQ(1u, at<std::uint32_t>(file, 58));
            // With a one-block step the header ends at 62, so the rest of the 4096-byte
            // configuration page must be zero.
            for (std::size_t offset = 62; offset < 4096; ++offset) {
                ASSERT_EQ(0, file[offset]) << "offset " << offset;
            }
            // The DRAM stream and its change log have their first blocks; the page
            // change log and the meta stream are left to the first open, and further
            // blocks go above all four first blocks.
            ASSERT_GT(file.size(), 4096u + 4 * 16384);
            // Everything after the configuration page comes in whole blocks.
            EXPECT_EQ(0u, (file.size() - 4096) % 16384);
            auto blank = [&](std::uint64_t begin) {
                return std::all_of(file.begin() + begin, file.begin() + begin + 16384, [](char c) { return c == 0; });
            };
            EXPECT_FALSE(blank(4096));
            EXPECT_FALSE(blank(20480));
            EXPECT_TRUE(blank(36864));
            EXPECT_TRUE(blank(53248));
        }

        TEST_F(DataFileLayoutTest, PageStoreStepOfManyBlocksAddsTheSecondDramSpace)
        {
            // A 4 MiB step over 16384-byte blocks is 4194304 / 16384 = 256 blocks. The second DRAM
            // stream starts right after the four fixed streams at 4096 + 4 * 16384 = 69632, and
            // its change log one block later at 86016.
            const Bytes file = create(4096, 16128, 4u << 20);
            EXPECT_EQ(256u, at<std::uint32_t>(file, 58));
            EXPECT_EQ(69632u, at<std::uint64_t>(file, 62));
            EXPECT_EQ(16352u, at<std::uint32_t>(file, 70));
            EXPECT_EQ(86016u, at<std::uint64_t>(file, 74));
            // The fields of the second DRAM space end at offset 82.
            for (std::size_t offset = 82; offset < 4096; ++offset) {
                ASSERT_EQ(0, file[offset]) << "offset " << offset;
            }
            ASSERT_GT(file.size(), 4096u + 6 * 16384);
            EXPECT_FALSE(std::all_of(file.begin() + 69632, file.begin() + 86016, [](char c) { return c == 0; }));
            EXPECT_FALSE(std::all_of(file.begin() + 86016, file.begin() + 102400, [](char c) { return c == 0; }));
            BDevStorage storage(m_path, AccessType::read_only);
            EXPECT_TRUE(storage.hasRelativeIndex());
            EXPECT_EQ(0u, storage.getMaxStateNum());
            // Both DRAM spaces took blocks above the fixed ones without overlapping:
            // the indexes of each read back whole.
            EXPECT_EQ(0u, storage.getIndexPair().getDiffIndex().findLower(1, 1));
            EXPECT_EQ(0u, storage.getIndexPair().getSparseIndex().lookup(1, 1).storagePageNum());
            std::set<std::uint64_t> chunks;
            // Steps through every block boundary after the configuration page and counts the
            // blocks whose first word is 16372.
            for (std::uint64_t block = 4096; block < file.size(); block += 16384) {
                // A DRAM chunk's header: length P + 20, hash, state, page number.
                if (at<std::uint32_t>(file, block) == 16352 + 20) {
                    EXPECT_TRUE(chunks.insert(block).second);
                }
            }
            // Two index heads in the first space, root and head in the second.
            EXPECT_EQ(4u, chunks.size());
        }

        TEST_F(DataFileLayoutTest, GeometryFollowsPageSizeHintAndStep)
        {
            struct Case
            {
                std::optional<std::uint64_t> page_size;
                std::uint32_t hint;
                std::optional<std::uint64_t> step;
                std::uint32_t block_size, page, steps;
            };
            // Each row gives the inputs, then the expected block size, page size and step count.
            // Hint 4064 plus 32 is exactly 4096, while 4065 needs 4097 and gets 8192. A missing
            // page size gives 4096. Steps of 0 and 1 byte both give one block, and 16385 and 32768
            // both give two.
            const Case cases[] = {
                {8192, 16128, {}, 16384, 8192, 1},
                {4096, 4064, {}, 4096, 4096, 1},
                {4096, 4065, {}, 8192, 4096, 1},
                {{}, 16128, {}, 16384, 4096, 1},
                {4096, 16128, 1, 16384, 4096, 1},
                {4096, 16128, 0, 16384, 4096, 1},
                {4096, 16128, 16385, 16384, 4096, 2},
                {4096, 16128, 32768, 16384, 4096, 2},
                {512, 0, {}, 512, 512, 1},
            };
            for (const Case &c : cases) {
                const o_prefix_config config = o_prefix_config::make(c.page_size, c.hint, c.step);
                EXPECT_EQ(c.block_size, std::uint32_t{config.m_block_size}) << c.hint;
                EXPECT_EQ(c.page, std::uint32_t{config.m_page_size});
                EXPECT_EQ(c.block_size - 32, std::uint32_t{config.m_dram_page_size});
                EXPECT_EQ(c.steps, std::uint32_t{config.m_page_io_step});
                // The extension is present exactly when the step spans two or more blocks.
                EXPECT_EQ(c.steps >= 2, config.hasExtension());
                for (unsigned k = 0; k < 4; ++k) {
                    EXPECT_EQ(4096u + k * c.block_size, config.streamStart(k));
                }
                // Every configuration make builds passes the open's checks.
                std::byte page[4096];
                // Serializes into a 4096-byte buffer, the size of the configuration page at the
                // start of the file.
                config.toPage(page);
                EXPECT_NO_THROW(o_prefix_config::validate(page, sizeof(page), "x"));
            }
        }

        TEST_F(DataFileLayoutTest, CreateRefusesGeometriesTheStorageCannotUse)
        {
            struct Case
            {
                std::optional<std::uint64_t> page_size;
                std::uint32_t hint;
                std::optional<std::uint64_t> step;
            };
            // The first four rows give a zero page size, one that is not a power of two, one too
            // small and one too large.
            const Case cases[] = {
                {0, 16128, {}},
                {3000, 16128, {}},
                {128, 16128, {}},
                {1u << 17, 16128, {}},
                {4096, 70000, {}},
                {65536, 65536, {}},          // B = 131072: a DRAM page beyond 16 bits
                {4096, 16128, 1ull << 60},  // steps beyond 32-bit page counts
            };
            for (const Case &c : cases) {
                EXPECT_THROW(BDevStorage::create(m_path, c.page_size, c.hint, c.step), InputException)
                    << c.page_size.value_or(0) << " " << c.hint;
                // A refused create must leave no file, so every row starts again from an empty
                // path.
                EXPECT_FALSE(std::filesystem::exists(m_path));
            }
        }

        TEST_F(DataFileLayoutTest, CreateOverAnExistingFileChangesNothing)
        {
            const Bytes before = create(4096, 16128);
            // The second create asks for a different geometry, so any rewrite would show in the
            // byte comparison.
            EXPECT_THROW(BDevStorage::create(m_path, 4096, 4064), IOException);
            EXPECT_EQ(before, readFile(m_path));
        }

        TEST_F(DataFileLayoutTest, ForeignOrTruncatedFilesAreNotVorlenFiles)
        {
            Bytes file = create(4096, 16128);
            // Zeroing 10 bytes clears the 16-bit field at 0 and the 64-bit constant at 2; the last
            // test shows bytes 0 and 1 alone are not checked, so the failure comes from the
            // constant.
            std::memset(file.data(), 0, 10);
            writeFile(m_path, file);
            EXPECT_EQ("Not a vorlen file: " + m_path + "\n", openFailure());

            // Sizes 0, 1 and 9 all end before the constant ends at offset 10, and they must give
            // the same message as a wrong constant rather than a corrupt configuration.
            for (std::size_t size : {0, 1, 9}) {
                writeFile(m_path, Bytes(size, 0));
                EXPECT_EQ("Not a vorlen file: " + m_path + "\n", openFailure()) << size;
            }
        }

        // Every field the storage divides by, loops over or sizes memory with.
        TEST_F(DataFileLayoutTest, CorruptConfigurationFieldsFailTheOpen)
        {
            struct Case
            {
                const char *name;
                std::size_t offset;
                int width;
                std::uint64_t value;
                bool extended;
            };
            // Each row patches one field of a good file: its name, offset, width in bytes, new
            // value, and whether the base is the extended file. Each value breaks one rule; for
            // example, 53249 is one byte off the meta stream start 53248, and a DRAM change log at
            // 4096 lands on the DRAM stream.
            const Case cases[] = {
                {"page size 0", 18, 4, 0, false},
                {"page size not a power of two", 18, 4, 3000, false},
                {"page size too small", 18, 4, 16, false},
                {"page size too large", 18, 4, 1u << 20, false},
                {"block size 0", 14, 4, 0, false},
                {"block size not a multiple of the page", 14, 4, 16000, false},
                {"block size below the page", 14, 4, 2048, false},
                {"block size beyond a 16-bit DRAM page", 14, 4, 1u << 20, false},
                {"DRAM page size", 30, 4, 16384, false},
                {"DRAM page size 0", 30, 4, 0, false},
                {"DRAM stream start", 22, 8, 0, false},
                {"DRAM change-log start", 34, 8, 4096, false},
                {"page change-log start", 42, 8, 1ull << 62, false},
                {"meta stream start", 50, 8, 53249, false},
                {"step 0", 58, 4, 0, false},
                {"step beyond 32-bit page counts", 58, 4, 0xFFFFFFFF, false},
                {"second DRAM space without a step", 62, 8, 69632, false},
                {"second DRAM change log without a step", 74, 8, 86016, false},
                {"step without a second DRAM space", 58, 4, 2, false},
                {"second DRAM stream start", 62, 8, 4096, true},
                {"second DRAM page size", 70, 4, 70000, true},
                {"second DRAM change-log start", 74, 8, 0, true},
                {"extended step 1", 58, 4, 1, true},
            };
            // The path is removed between the two creates because create refuses an existing file.
            const Bytes plain = create(4096, 16128);
            std::filesystem::remove(m_path);
            const Bytes extended = create(4096, 16128, 4u << 20);
            for (const Case &c : cases) {
                // Copies the base, so each row patches an unmodified file.
                Bytes file = c.extended ? extended : plain;
                if (c.width == 4) {
                    put<std::uint32_t>(file, c.offset, static_cast<std::uint32_t>(c.value));
                } else {
                    put<std::uint64_t>(file, c.offset, c.value);
                }
                writeFile(m_path, file);
                const std::string message = openFailure();
                // The message must begin with the prefix, not merely contain it, and it must name
                // the file.
                EXPECT_EQ(0u, message.find("Corrupt configuration page: ")) << c.name << ": " << message;
                EXPECT_NE(std::string::npos, message.find(m_path)) << c.name;
            }
            // The untouched files open.
            writeFile(m_path, plain);
            EXPECT_NO_THROW(BDevStorage(m_path, AccessType::read_only));
            writeFile(m_path, extended);
            EXPECT_NO_THROW(BDevStorage(m_path, AccessType::read_only));
        }

        TEST_F(DataFileLayoutTest, BytesThatNothingReadsAreNotExamined)
        {
            Bytes file = create(4096, 16128);
            // Patches the 16-bit field at 0 and the 32-bit field at 10, which no corrupt-field row
            // touches; the open still succeeds and reports the geometry stored at offsets 18 and
            // 30.
            put<std::uint16_t>(file, 0, 0xBEEF);
            put<std::uint32_t>(file, 10, 77);
            writeFile(m_path, file);
            BDevStorage storage(m_path, AccessType::read_only);
            EXPECT_EQ(4096u, storage.getPageSize());
            EXPECT_EQ(16352u, storage.getDRAM_PageSize());
        }

    }
}
