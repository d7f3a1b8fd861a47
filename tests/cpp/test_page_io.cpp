/*
 * Tests Page_IO, which appends fixed-size pages to a file after a base offset, in steps of whole
 * blocks gathered into groups. Each new group is claimed at the later of the current group's end
 * and a tail reported by a callback, so block streams growing at the file's end never share slots
 * with pages. The fixture creates a temporary file BASE bytes long and builds Page_IO objects
 * whose tail callback returns m_tail; tests move m_tail to steer where new groups land. Further
 * tests cover reopening, moveBy, appendPages, peek, failed writes, invalid geometry, random
 * interleaving with streams, and Page_IO::Reader with and without an index.
 */
#include "core/dram/DRAMSpace.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/Page_IO.hpp"
#include "core/storage/REL_IndexSpace.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<char>;
        // Byte offset in the file where page 0 starts; page n lies at BASE + n * page size.
        constexpr std::uint64_t BASE = 4096;

        // Deterministic pseudo-random bytes from a seed, so a page's expected content can be
        // rebuilt from its seed when it is read back.
        Bytes pattern(std::uint64_t seed, std::size_t size)
        {
            Bytes result(size);
            std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
            for (auto &c : result) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                c = static_cast<char>(x >> 56);
            }
            return result;
        }

        class PageIOTest : public ::testing::Test
        {
        protected:
            std::string m_dir;
            std::string m_path;
            std::unique_ptr<CFile> m_file;
            // What the block streams report as their end.
            std::uint64_t m_tail = BASE;

            void SetUp() override
            {
                char dir_pattern[] = "/tmp/vln-pageio-XXXXXX";
                ASSERT_NE(nullptr, mkdtemp(dir_pattern));
                m_dir = dir_pattern;
                m_path = m_dir + "/data.vln";
                // The file starts BASE bytes long and holds no pages yet.
                CFile::create(m_path, Bytes(BASE, 0));
                m_file = std::make_unique<CFile>(m_path, AccessType::read_write);
            }

            void TearDown() override
            {
                // The file is closed before its directory is removed.
                m_file.reset();
                std::filesystem::remove_all(m_dir);
            }

            // step_start is a byte offset and used is the number of pages already taken in that
            // step; the tail callback reads m_tail when called, so a test can move the tail
            // between appends.
            std::unique_ptr<Page_IO> make(std::uint32_t page_size, std::uint32_t step_size, std::uint64_t step_start,
                                          std::uint32_t used, std::uint32_t steps_per_group,
                                          Page_IO::StepAccess access = {})
            {
                return std::make_unique<Page_IO>(BASE, *m_file, page_size, step_size, step_start, used,
                                                 steps_per_group, [this] { return m_tail; }, access);
            }

            Bytes readPage(std::uint64_t page, std::uint32_t page_size)
            {
                Bytes bytes(page_size);
                // Reads the page straight from the file, without going through Page_IO.
                m_file->read(BASE + page * page_size, page_size, bytes.data());
                return bytes;
            }
        };

        // One block per step, four pages per block: each new step starts at the
        // later of the current step's end and the streams' tail.
        TEST_F(PageIOTest, StepsOfOneBlockStartAtTheLaterOfStepEndAndTail)
        {
            // 256-byte pages in 1024-byte steps give four pages per step, with one step per group.
            constexpr std::uint32_t P = 256;
            constexpr std::uint32_t S = 1024;
            auto io = make(P, S, BASE + 8 * P, 0, 1);
            struct Case
            {
                std::uint64_t m_tail;
                std::uint64_t m_first_page;
            };
            // Per step: the tail when it is claimed and where its first page lands.
            const Case cases[] = {
                {0, 8},                    // fresh: the given position
                {BASE + 2 * S, 12},        // the tail lies below the step's end
                {BASE + 20 * P, 20},       // the tail lies above it
                {BASE + 25 * P + 10, 26},  // a tail between page slots moves to the next slot
            };
            // Each case writes one full step of four pages; first is set only for the step's first
            // page, and the reserved end lies right after the step.
            std::uint64_t seed = 0;
            for (const Case &c : cases) {
                // In the second case, for instance, the tail at page 8 lies below the previous
                // step's end at page 12, so the step takes pages 12..15.
                m_tail = c.m_tail;
                for (std::uint64_t i = 0; i < 4; ++i) {
                    bool first = false;
                    const Bytes data = pattern(++seed, P);
                    ASSERT_EQ(c.m_first_page + i, io->append(data.data(), &first));
                    EXPECT_EQ(i == 0, first);
                    EXPECT_EQ(data, readPage(c.m_first_page + i, P));
                }
                EXPECT_EQ(BASE + (c.m_first_page + 4) * P, io->getReservedEnd());
            }
        }

        // A group of 4 MiB (256 blocks of 16 KiB, 1024 pages of 4 KiB) is written
        // contiguously; the next group starts at the group's end or the tail.
        TEST_F(PageIOTest, StepsOfFourMebibytesStayContiguous)
        {
            // 16 KiB blocks hold four 4 KiB pages each, and 256 blocks make a group of 1024 pages.
            constexpr std::uint32_t P = 4096;
            constexpr std::uint32_t S = 16384;
            constexpr std::uint32_t G = 256;
            const std::uint64_t start = BASE + 6 * S;
            auto io = make(P, S, start, 0, G);
            // The whole group is reserved as soon as Page_IO is built with nothing used.
            EXPECT_EQ(start + std::uint64_t(G) * S, io->getReservedEnd());
            m_tail = start + 1000;  // streams growing meanwhile never reach into the group
            const Bytes page(P, 'x');
            const std::uint64_t first_page = (start - BASE) / P;
            for (std::uint64_t i = 0; i < 4 * G; ++i) {
                bool first = false;
                ASSERT_EQ(first_page + i, io->append(page.data(), &first));
                // first marks only the group's first page; moving from step to step inside the
                // group does not set it.
                ASSERT_EQ(i == 0, first) << i;
            }
            EXPECT_EQ(G - 1, io->getStepIndex());
            // getCurrentStepRemainingPages reaches 0 only once the whole group is used.
            EXPECT_EQ(0u, io->getCurrentStepRemainingPages());
            const std::uint64_t group_end = start + std::uint64_t(G) * S;
            EXPECT_EQ(group_end, io->getReservedEnd());
            m_tail = group_end + 3 * S;
            bool first = false;
            // With the tail three blocks past the group's end, the new group starts at the tail's
            // page and reserves another 256 blocks from there.
            EXPECT_EQ((m_tail - BASE) / P, io->append(page.data(), &first));
            EXPECT_TRUE(first);
            EXPECT_EQ(m_tail + std::uint64_t(G) * S, io->getReservedEnd());
            // After the new group's first page, 1023 of its pages remain.
            EXPECT_EQ(4 * G - 1, io->getCurrentStepRemainingPages());
        }

        TEST_F(PageIOTest, ReopenedWithAFullStepClaimsANewGroup)
        {
            constexpr std::uint32_t P = 512;
            constexpr std::uint32_t S = 2048;
            for (std::uint64_t tail : {BASE, BASE + 40 * P}) {
                SCOPED_TRACE(tail);
                m_tail = tail;
                // Reopened at page 12 with all four pages of its step used and step access {0,
                // false}; only that one step is reserved, so the reserved end lies one block past
                // its start.
                auto io = make(P, S, BASE + 12 * P, 4, 8, {0, false});
                EXPECT_EQ(BASE + 12 * P + S, io->getReservedEnd());
                EXPECT_EQ(16u, io->getNextPageNum());
                const Bytes data = pattern(3, P);
                bool first = false;
                // The new group starts at page 16, the reopened step's end, or at the tail's page
                // if that is later: 40 for the second tail.
                const std::uint64_t expected = std::max<std::uint64_t>(16, (tail - BASE) / P);
                EXPECT_EQ(expected, io->append(data.data(), &first));
                EXPECT_TRUE(first);
                EXPECT_TRUE(io->isInitialized());
                // A full group of eight steps is then reserved from there, leaving 31 pages.
                EXPECT_EQ(BASE + expected * P + 8 * S, io->getReservedEnd());
                EXPECT_EQ(8 * 4 - 1, io->getCurrentStepRemainingPages());
            }
        }

        TEST_F(PageIOTest, ReopenedInsideAStepContinuesThereWithoutClaiming)
        {
            constexpr std::uint32_t P = 512;
            constexpr std::uint32_t S = 2048;
            m_tail = BASE + 100 * P;
            // Reopened at page 12 with two of four pages used; step access is not initialized yet,
            // so the methods that need it throw.
            auto io = make(P, S, BASE + 12 * P, 2, 8, {0, false});
            EXPECT_EQ("Page_IO::getCurrentStepRemainingPages: step access not initialized\n",
                      test::messageOf<InternalException>([&] { io->getCurrentStepRemainingPages(); }));
            EXPECT_EQ("Page_IO::moveBy: step access not initialized\n",
                      test::messageOf<InternalException>([&] { io->moveBy(1); }));
            const Bytes data = pattern(1, P);
            bool first = true;
            // The reopened step's remaining pages 14 and 15 come first, without first set; then a
            // new group starts at the tail's page 100.
            EXPECT_EQ(14u, io->append(data.data(), &first));
            EXPECT_FALSE(first);
            EXPECT_EQ(15u, io->append(data.data(), &first));
            EXPECT_FALSE(first);
            EXPECT_EQ(100u, io->append(data.data(), &first));
            EXPECT_TRUE(first);
        }

        TEST_F(PageIOTest, MoveByWithinTheGroup)
        {
            constexpr std::uint32_t P = 512;
            constexpr std::uint32_t S = 2048;  // 4 pages per step
            struct Case
            {
                std::uint32_t m_n;
                std::uint32_t m_index;
                std::uint32_t m_used;
            };
            // From index 0, used 1, in a group of 3 steps (12 pages, 11 left).
            const Case cases[] = {
                {0, 0, 1}, {2, 0, 3}, {3, 1, 0}, {6, 1, 3}, {7, 2, 0}, {10, 2, 3}, {11, 2, 4},
            };
            // After moving n, 1 + n pages are used: the step index is (1 + n) / 4 and used is the
            // remainder, except that filling the last step stays on it with used 4, as n = 11
            // shows.
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_n);
                auto io = make(P, S, BASE + 8 * P, 1, 3);
                io->moveBy(c.m_n);
                EXPECT_EQ(c.m_index, io->getStepIndex());
                EXPECT_EQ(c.m_used, io->getUsed());
                // The next page moves by n from 9, and the remaining count falls by n from 11.
                EXPECT_EQ(8u + 1 + c.m_n, io->getNextPageNum());
                EXPECT_EQ(BASE + 8 * P + std::uint64_t(c.m_index) * S, io->getStepStart());
                EXPECT_EQ(11 - c.m_n, io->getCurrentStepRemainingPages());
                // The group's end does not move.
                EXPECT_EQ(BASE + 8 * P + 3 * S, io->getReservedEnd());
            }
            auto io = make(P, S, BASE + 8 * P, 1, 3);
            // Moving 12 with only 11 pages left throws and leaves the position unchanged.
            EXPECT_EQ("Page_IO::moveBy: attempt to move beyond the current step\n",
                      test::messageOf<InternalException>([&] { io->moveBy(12); }));
            EXPECT_EQ(1u, io->getUsed());
            io->moveBy(11);
            // The full last step makes the next append claim a new group.
            m_tail = 0;
            const Bytes data = pattern(1, P);
            bool first = false;
            // With the tail at 0, the new group starts at the old group's end, page 8 + 12 = 20.
            EXPECT_EQ(20u, io->append(data.data(), &first));
            EXPECT_TRUE(first);
        }

        TEST_F(PageIOTest, AppendPagesWritesConsecutivePagesAcrossSteps)
        {
            constexpr std::uint32_t P = 512;
            constexpr std::uint32_t S = 2048;
            // A group of three 4-page steps from page 8, covering pages 8..19.
            auto io = make(P, S, BASE + 8 * P, 0, 3);
            const Bytes one = pattern(1, P);
            io->append(one.data());
            const Bytes many = pattern(2, 9 * P);
            // appendPages returns the first page it wrote: 9, after the one page already appended,
            // and its nine pages cross into the third step.
            EXPECT_EQ(9u, io->appendPages(many.data(), 9));
            for (std::uint64_t i = 0; i < 9; ++i) {
                EXPECT_EQ(Bytes(many.begin() + i * P, many.begin() + (i + 1) * P), readPage(9 + i, P));
            }
            // Pages 18 and 19 remain.
            EXPECT_EQ(2u, io->getCurrentStepRemainingPages());
            EXPECT_EQ(2u, io->getStepIndex());
            // More than the group holds is refused before anything is written.
            EXPECT_THROW(io->appendPages(many.data(), 3), InternalException);
            EXPECT_EQ(18u, io->getNextPageNum());
            EXPECT_EQ(18u, io->appendPages(many.data(), 2));
            // The group is full: the next call claims a new one at the tail.
            m_tail = BASE + 50 * P;
            // The new group starts at the tail's page 50, and the five pages run 50..54 across two
            // steps.
            EXPECT_EQ(50u, io->appendPages(many.data(), 5));
            EXPECT_EQ(Bytes(many.begin(), many.begin() + P), readPage(50, P));
            EXPECT_EQ(Bytes(many.begin() + 4 * P, many.begin() + 5 * P), readPage(54, P));
        }

        TEST_F(PageIOTest, PeekClaimsOnlyWhenTheStepIsFull)
        {
            constexpr std::uint32_t P = 512;
            constexpr std::uint32_t S = 2048;
            // Two 4-page steps from page 8, with three pages used in the first.
            auto io = make(P, S, BASE + 8 * P, 3, 2);
            bool first = true;
            // peek returns the next page and how many pages are left in its step: page 11 with 1
            // left.
            EXPECT_EQ((std::pair<std::uint64_t, std::uint32_t>{11, 1}), io->peek(&first));
            EXPECT_FALSE(first);
            // Filling a step that is not the group's last moves on to the next step.
            io->moveBy(1);
            EXPECT_EQ(12u, io->getNextPageNum());
            EXPECT_EQ(1u, io->getStepIndex());
            EXPECT_EQ((std::pair<std::uint64_t, std::uint32_t>{12, 4}), io->peek(&first));
            EXPECT_FALSE(first);
            io->moveBy(4);
            m_tail = BASE;
            // With both steps full and the tail below the group's end, peek reports a new group at
            // the old group's end, page 16, and sets first.
            EXPECT_EQ((std::pair<std::uint64_t, std::uint32_t>{16, 4}), io->peek(&first));
            EXPECT_TRUE(first);
            EXPECT_TRUE(io->getNextPageNum(&first) == 16 && first);
        }

        TEST_F(PageIOTest, AFailedWriteLeavesThePositionAlone)
        {
            constexpr std::uint32_t P = 512;
            CFile read_only(m_path, AccessType::read_only);
            // A read-only file makes every write fail.
            Page_IO io(BASE, read_only, P, 2048, BASE + 8 * P, 0, 1, [] { return BASE; });
            const Bytes data = pattern(1, P);
            // After the IOException, neither the single-page nor the multi-page append has moved
            // the next page.
            EXPECT_THROW(io.append(data.data()), IOException);
            EXPECT_EQ(8u, io.getNextPageNum());
            EXPECT_THROW(io.appendPages(data.data(), 1), IOException);
            EXPECT_EQ(8u, io.getNextPageNum());
        }

        TEST_F(PageIOTest, InvalidGeometryIsRefused)
        {
            // Refused in order: a page larger than its step, zero steps per group, more used pages
            // than a step holds (5 of 4), and a step start off the page grid from BASE.
            EXPECT_THROW(make(4096, 2048, BASE, 0, 1), InternalException);
            EXPECT_THROW(make(512, 2048, BASE, 0, 0), InternalException);
            EXPECT_THROW(make(512, 2048, BASE, 5, 1), InternalException);
            EXPECT_THROW(make(512, 2048, BASE + 1, 0, 1), InternalException);
        }

        // Streams that take blocks at the file's tail, interleaved at random with
        // page appends: no page slot is ever given to a stream block or to two
        // pages, pages of one group are consecutive, and every page reads back.
        TEST_F(PageIOTest, RandomInterleavingWithStreams)
        {
            constexpr std::uint32_t P = 256;
            constexpr std::uint32_t S = 1024;
            // The test runs once with one-step groups and once with three-step groups, and the
            // loop value also seeds the generator.
            for (std::uint32_t steps_per_group : {1u, 3u}) {
                SCOPED_TRACE(steps_per_group);
                std::mt19937_64 random(steps_per_group);
                // The streams' end is the tail; it starts four blocks past BASE, where the pages
                // also start.
                std::uint64_t streams_end = BASE + 4 * S;
                std::unique_ptr<Page_IO> io;
                io = std::make_unique<Page_IO>(BASE, *m_file, P, S, streams_end, 0, steps_per_group,
                                               [&] { return streams_end; });
                std::set<std::uint64_t> stream_slots;
                std::map<std::uint64_t, std::uint64_t> pages;  // page -> seed
                std::uint64_t last_page = 0;
                for (std::uint64_t seed = 1; seed < 3000; ++seed) {
                    if (random() % 5 == 0) {
                        // A stream block above everything claimed so far.
                        const std::uint64_t block = std::max(streams_end, io->getReservedEnd());
                        for (std::uint64_t slot = block; slot < block + S; slot += P) {
                            stream_slots.insert((slot - BASE) / P);
                        }
                        streams_end = block + S;
                        continue;
                    }
                    const Bytes data = pattern(seed, P);
                    bool first = false;
                    const std::uint64_t page = io->append(data.data(), &first);
                    ASSERT_FALSE(stream_slots.count(page)) << page;
                    ASSERT_FALSE(pages.count(page)) << page;
                    // A page that does not start a new group must directly follow the previous
                    // page.
                    if (!first && !pages.empty()) {
                        ASSERT_EQ(last_page + 1, page);
                    }
                    pages[page] = seed;
                    last_page = page;
                }
                for (const auto &[page, seed] : pages) {
                    ASSERT_FALSE(stream_slots.count(page));
                    ASSERT_EQ(pattern(seed, P), readPage(page, P)) << page;
                }
            }
        }

        class PageReaderTest : public PageIOTest
        {
        protected:
            static constexpr std::uint32_t P = 256;

            // Pages 0 .. n - 1 of the page store hold pattern(page).
            std::unique_ptr<Page_IO> fill(std::uint64_t n)
            {
                // Steps of four pages from BASE, one step per group; write places each page at its
                // own page number.
                auto io = make(P, 4 * P, BASE, 0, 1);
                for (std::uint64_t page = 0; page < n; ++page) {
                    io->write(page, pattern(page, P).data());
                }
                m_file->flush();
                return io;
            }

            // Every read until the end: {first page, page count} each.
            std::vector<std::pair<std::uint64_t, std::uint32_t>> readAll(Page_IO::Reader &reader,
                                                                         std::uint64_t byte_limit)
            {
                std::vector<std::pair<std::uint64_t, std::uint32_t>> result;
                Bytes buffer;
                for (;;) {
                    std::uint64_t first = 0;
                    // read fills the buffer with whole pages up to byte_limit bytes, sets first
                    // and returns the page count; a count of 0 ends the loop.
                    const std::uint32_t count = reader.read(buffer, first, byte_limit);
                    if (count == 0) {
                        return result;
                    }
                    // The buffer may be larger than the pages read, so only its first count pages
                    // are checked.
                    EXPECT_GE(buffer.size(), count * P);
                    for (std::uint32_t i = 0; i < count; ++i) {
                        EXPECT_EQ(pattern(first + i, P), Bytes(buffer.begin() + i * P, buffer.begin() + (i + 1) * P));
                    }
                    result.push_back({first, count});
                }
            }
        };

        TEST_F(PageReaderTest, WithoutAnIndexEverythingInOrder)
        {
            auto io = fill(10);
            Page_IO::Reader reader(*io);
            EXPECT_EQ(10u, reader.getEndPage());
            // A limit of four pages plus 100 bytes gives chunks of four whole pages, then the last
            // two.
            EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 4}, {4, 4}, {8, 2}}),
                      readAll(reader, 4 * P + 100));
            // An end page of 7 stops reading there, and the large limit takes all seven pages in
            // one chunk.
            Page_IO::Reader limited(*io, nullptr, 7);
            EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 7}}), readAll(limited, 100 * P));
            // A byte limit below one page reads nothing.
            Page_IO::Reader small(*io);
            Bytes buffer;
            std::uint64_t first = 0;
            EXPECT_EQ(0u, small.read(buffer, first, P - 1));
        }

        TEST_F(PageReaderTest, AFileShorterThanTheBaseHasNoPages)
        {
            m_file.reset();
            std::filesystem::remove(m_path);
            CFile::create(m_path, Bytes(100, 0));
            m_file = std::make_unique<CFile>(m_path, AccessType::read_only);
            auto io = make(P, 4 * P, BASE, 0, 1);
            Page_IO::Reader reader(*io);
            // The file ends before BASE, so the store holds no pages; read returns 0 and sets
            // first to 0.
            EXPECT_EQ(0u, reader.getEndPage());
            Bytes buffer;
            std::uint64_t first = 1;
            EXPECT_EQ(0u, reader.read(buffer, first, 10 * P));
            EXPECT_EQ(0u, first);
        }

        TEST_F(PageReaderTest, WithAnIndexRunByRun)
        {
            auto io = fill(40);
            auto pair = DRAMSpace::makePair(4064);
            REL_IndexSpace space(new_instance, pair);
            // relative 1-3 at 5-7, relative 4-8 at 20-24, relative 9 on at 30.
            space.getIndex().addMapping(5, 1, 3);
            space.getIndex().addMapping(20, 4, 5);
            space.getIndex().addMapping(30, 9, 2);
            Page_IO::Reader reader(*io, &space.getIndex());
            // The reader starts at the first mapped storage page, 5.
            EXPECT_EQ(5u, reader.getPosition());
            // With a limit of two pages each chunk stays inside one run: 5..7 splits into 2 and 1,
            // 20..24 into 2, 2 and 1, and from 30 reading runs on to page 39, the last of the 40
            // stored pages.
            EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                          {5, 2}, {7, 1}, {20, 2}, {22, 2}, {24, 1}, {30, 2}, {32, 2}, {34, 2}, {36, 2}, {38, 2}}),
                      readAll(reader, 2 * P));
            // With end page 32, each run comes back as one chunk, and the last run stops at 32.
            Page_IO::Reader limited(*io, &space.getIndex(), 32);
            EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint32_t>>{{5, 3}, {20, 5}, {30, 2}}),
                      readAll(limited, 100 * P));
            // An index without runs: nothing is stored.
            REL_IndexSpace empty(new_instance, DRAMSpace::makePair(4064));
            // An index with no runs yields nothing, even though 40 pages are stored.
            Page_IO::Reader none(*io, &empty.getIndex());
            EXPECT_TRUE(readAll(none, 100 * P).empty());
        }

    }
}
