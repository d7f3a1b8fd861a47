/*
 * Exercises REL_Index, which maps relative page numbers to absolute pages as runs, through
 * REL_IndexSpace built over a DRAM pair. RelIndexTest keeps one pair and can either rebuild the
 * space on a fresh pair (makePair) or flush and reopen it over the same pair (reopen), so tests
 * can see what state survives. Fixed cases cover run creation, lookups in both directions,
 * failures below the first run, node splitting on the high 32 bits and the stored layout. A
 * randomized test checks everything against a std::map model at three DRAM page sizes.
 * RelIndexFileTest repeats the round trip through a real file and change log.
 */
#include "core/dram/DRAMSpace.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/DRAM_IOStream.hpp"
#include "core/storage/REL_IndexSpace.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
        // A and B are absolute pages far apart, so a page at B never continues a run that began at
        // A.
        constexpr std::uint64_t A = 100;
        constexpr std::uint64_t B = 900;

        // Walks the space's iterator and collects each item as (relative start, absolute start).
        // begin() gives an empty optional when there is no index, and that yields an empty list.
        Runs runsOf(const REL_IndexSpace &space)
        {
            Runs result;
            if (auto it = space.begin()) {
                for (; !it->isEnd(); ++*it) {
                    result.push_back({(*it)->m_relative_page, (*it)->m_absolute_page});
                }
            }
            return result;
        }

        std::string lookupFailure(const std::function<void()> &fn)
        {
            return test::messageOf<InternalException>(fn);
        }

        class RelIndexTest : public ::testing::Test
        {
        protected:
            // 4064-byte DRAM pages; RootRecordAndHeadLayout reads this size back from the root
            // record.
            DRAM_Pair pair = DRAMSpace::makePair(4064);
            // The new_instance constructor starts an empty index; the (pair, access) constructor
            // used by reopen reads back what is stored in the pair.
            std::unique_ptr<REL_IndexSpace> space = std::make_unique<REL_IndexSpace>(new_instance, pair);

            REL_Index &index() { return space->getIndex(); }

            void makePair(std::uint64_t page_size)
            {
                // The old space is released before its pair is replaced, because it was built on
                // that pair.
                space.reset();
                pair = DRAMSpace::makePair(page_size);
                space = std::make_unique<REL_IndexSpace>(new_instance, pair);
            }

            void reopen(AccessType access)
            {
                // The flush must come first: FieldsComeBackAfterFlushOnly shows that cached fields
                // which were never flushed are lost on reopen.
                space->flush();
                space.reset();
                space = std::make_unique<REL_IndexSpace>(pair, access);
            }
        };

        TEST_F(RelIndexTest, AssignRelativeStartsRunsAtNewGroups)
        {
            // The very first page opens run 1 at A.
            EXPECT_EQ(1u, index().assignRelative(A, true));
            EXPECT_EQ((Runs{{1, A}}), runsOf(*space));
            // A + 1 continues the current run without opening a new one, so it gets 2.
            EXPECT_EQ(2u, index().assignRelative(A + 1, false));
            // B opens a second run at relative 3, one past the highest number handed out so far.
            EXPECT_EQ(3u, index().assignRelative(B, true));
            EXPECT_EQ((Runs{{1, A}, {3, B}}), runsOf(*space));
            // The page store's end position at a flush, then the first page there:
            // no second run.
            EXPECT_EQ(3u, index().assignRelative(B, true));
            EXPECT_EQ(3u, index().assignRelative(B, true));
            EXPECT_EQ(4u, index().assignRelative(B + 1, false));
            EXPECT_EQ((Runs{{1, A}, {3, B}}), runsOf(*space));
            // The current run's start pair and the highest relative number are cached fields of
            // the index.
            EXPECT_EQ(B, index().getAbsoluteStart());
            EXPECT_EQ(3u, index().getRelativeStart());
            EXPECT_EQ(4u, index().getMaxRelative());
            // Going back inside the run hands out old numbers; the highest stays.
            EXPECT_EQ(3u, index().assignRelative(B, false));
            EXPECT_EQ(4u, index().getMaxRelative());
        }

        TEST_F(RelIndexTest, LookupsBothWays)
        {
            index().assignRelative(A, true);
            index().assignRelative(A + 1, false);
            index().assignRelative(B, true);
            // {7, B + 4} lies past the last page assigned; lookups extend the last run linearly, 7
            // - 3 = 4 pages after B.
            const std::pair<std::uint64_t, std::uint64_t> cases[] = {
                {1, A}, {2, A + 1}, {3, B}, {7, B + 4}, {5, B + 2},
            };
            for (const auto &[relative, absolute] : cases) {
                EXPECT_EQ(absolute, index().getAbsolute(relative)) << relative;
                EXPECT_EQ(relative, index().getRelative(absolute)) << absolute;
            }
            // Past the first run's end, an absolute page still maps through it.
            EXPECT_EQ(12u, index().getRelative(A + 11));
        }

        TEST_F(RelIndexTest, LookupsBelowTheFirstRunFail)
        {
            // With no runs at all, every lookup fails, and the message carries the page that was
            // asked for.
            EXPECT_EQ("REL_Index: page lookup failed on: 5\n", lookupFailure([&] { index().getAbsolute(5); }));
            index().assignRelative(A, true);
            // Relative numbers start at 1, so 0 lies below the first run.
            EXPECT_EQ("REL_Index: page lookup failed on: 0\n", lookupFailure([&] { index().getAbsolute(0); }));
            // A - 1 = 99 lies below the first absolute start.
            EXPECT_EQ("REL_Index: page lookup failed on: 99\n",
                      lookupFailure([&] { index().getRelative(A - 1); }));
            // Nothing changed.
            EXPECT_EQ((Runs{{1, A}}), runsOf(*space));
            EXPECT_EQ(A, index().getAbsolute(1));
        }

        TEST_F(RelIndexTest, AddMappingExtendsTheCurrentRun)
        {
            constexpr std::uint64_t R = 40;
            // Arguments are absolute start, relative start and count: pages A..A+4 become relative
            // 40..44.
            index().addMapping(A, R, 5);
            // A + 5 and R + 5 continue both sequences at the same offset, so no run is added. The
            // highest relative number becomes 40 + 5 + 3 - 1 = 47.
            index().addMapping(A + 5, R + 5, 3);
            EXPECT_EQ((Runs{{R, A}}), runsOf(*space));
            EXPECT_EQ(R + 7, index().getMaxRelative());
            // A + 9 skips A + 8 while R + 8 does not, so the offsets differ and a second run
            // starts.
            index().addMapping(A + 9, R + 8, 1);
            EXPECT_EQ((Runs{{R, A}, {R + 8, A + 9}}), runsOf(*space));
            EXPECT_EQ(R + 8, index().getMaxRelative());
            EXPECT_EQ(A + 9, index().getAbsoluteStart());
            EXPECT_EQ(R + 8, index().getRelativeStart());
            EXPECT_EQ(A + 7, index().getAbsolute(R + 7));
            EXPECT_EQ(R + 8, index().getRelative(A + 9));
            // An empty stretch records nothing.
            index().addMapping(B, R + 20, 0);
            EXPECT_EQ(2u, runsOf(*space).size());
            EXPECT_EQ(R + 8, index().getMaxRelative());
            // Pages written after a copy continue its numbering.
            EXPECT_EQ(R + 9, index().assignRelative(B, true));
        }

        // Items of one node share the high 32 bits of their relative pages.
        TEST_F(RelIndexTest, HighBitsOfRelativePagesSplitNodes)
        {
            const std::uint64_t high = std::uint64_t(1) << 32;
            // Relative starts 1 and 30 have high bits 0, high + 7 has 1 and 2 * high has 2, giving
            // three nodes.
            index().addMapping(A, 1, 10);
            index().addMapping(A + 20, 30, 10);
            index().addMapping(B, high + 7, 10);
            index().addMapping(B + 50, 2 * high, 1);
            EXPECT_EQ((Runs{{1, A}, {30, A + 20}, {high + 7, B}, {2 * high, B + 50}}), runsOf(*space));
            EXPECT_EQ(3u, index().getNodeCount());
            // high + 10 is three past the run starting at high + 7, so it maps to B + 3.
            EXPECT_EQ(B + 3, index().getAbsolute(high + 10));
            // Above every item of the lower node: its largest item maps it.
            EXPECT_EQ(A + 20 + (high + 6 - 30), index().getAbsolute(high + 6));
            EXPECT_EQ(high + 7, index().getRelative(B));
            // B + 51 is one page past the run at B + 50, whose relative start is 2 * high.
            EXPECT_EQ(2 * high + 1, index().getRelative(B + 51));
            // B + 42 falls before B + 50, so the run at B maps it: high + 7 + 42 = high + 49.
            EXPECT_EQ(high + 49, index().getRelative(B + 42));
        }

        // After a flush, the test reads the prefix's pages directly. Page 1 is checked as a root
        // record: a 4-byte size, then two 8-byte values, then zeros to the end of the page. Page 2
        // holds, at fixed offsets, A, 1 and 4, the values the cached fields have after these two
        // assignments. Here head equals 2 * 4064.
        TEST_F(RelIndexTest, RootRecordAndHeadLayout)
        {
            index().assignRelative(A, true);
            index().assignRelative(A + 3, false);
            space->flush();
            DRAM_Prefix &prefix = *pair.m_prefix;
            const std::byte *root = prefix.getPage(1, false);
            std::uint32_t size;
            std::uint64_t head, zero;
            std::memcpy(&size, root, 4);
            std::memcpy(&head, root + 4, 8);
            std::memcpy(&zero, root + 12, 8);
            EXPECT_EQ(4064u, size);
            EXPECT_EQ(2u * 4064, head);
            EXPECT_EQ(0u, zero);
            for (std::size_t i = 20; i < 4064; ++i) {
                ASSERT_EQ(std::byte(0), root[i]) << i;
            }
            const std::byte *bytes = prefix.getPage(2, false);
            std::uint64_t fields[3];
            std::memcpy(fields, bytes + 52, sizeof(fields));
            EXPECT_EQ(A, fields[0]);
            EXPECT_EQ(1u, fields[1]);
            EXPECT_EQ(4u, fields[2]);
            std::uint16_t reserved;
            std::memcpy(&reserved, bytes + 50, 2);
            EXPECT_EQ(0u, reserved);
            for (std::size_t i = 76; i < 108; ++i) {
                ASSERT_EQ(std::byte(0), bytes[i]) << i;
            }
        }

        // The cached fields reach the head only through flush.
        TEST_F(RelIndexTest, FieldsComeBackAfterFlushOnly)
        {
            index().assignRelative(A, true);
            index().assignRelative(A + 2, false);
            // The space is dropped without a flush. The reopened space sees the run, but the
            // highest relative number comes back as 0.
            space.reset();
            space = std::make_unique<REL_IndexSpace>(pair, AccessType::read_only);
            EXPECT_EQ(0u, index().getMaxRelative());
            EXPECT_EQ((Runs{{1, A}}), runsOf(*space));
            space.reset();
            // Reopened read-write from that state, assignRelative(B, true) numbers from 1 again,
            // because the highest relative number was read back as 0.
            space = std::make_unique<REL_IndexSpace>(pair, AccessType::read_write);
            index().assignRelative(B, true);
            reopen(AccessType::read_only);
            EXPECT_EQ(B, index().getAbsoluteStart());
            EXPECT_EQ(1u, index().getRelativeStart());
            EXPECT_EQ(1u, index().getMaxRelative());
        }

        TEST_F(RelIndexTest, RefreshReloadsTheFields)
        {
            // The reader is opened before anything is written and keeps its own cached fields.
            REL_IndexSpace reader(pair, AccessType::read_only);
            index().assignRelative(A, true);
            index().assignRelative(A + 5, false);
            space->flush();
            // A flush by the writer does not change the reader's cached fields; refresh reloads
            // them. Pages A..A+5 give a highest relative number of 6.
            EXPECT_EQ(0u, reader.getIndex().getMaxRelative());
            reader.refresh();
            EXPECT_EQ(6u, reader.getIndex().getMaxRelative());
            EXPECT_EQ(A + 5, reader.getIndex().getAbsolute(6));
        }

        TEST_F(RelIndexTest, WithoutAnExtensionSpaceThereIsNoIndex)
        {
            // A default DRAM_Pair has no extension space. flush and refresh then do not throw;
            // only getIndex does.
            REL_IndexSpace none(DRAM_Pair{}, AccessType::read_write);
            EXPECT_FALSE(none.hasIndex());
            EXPECT_FALSE(none.begin().has_value());
            none.flush();
            none.refresh();
            EXPECT_EQ("REL_IndexSpace: no relative page index\n",
                      test::messageOf<InternalException>([&] { none.getIndex(); }));
            // Creating a new index requires a pair, so the new_instance constructor throws without
            // one.
            EXPECT_THROW(REL_IndexSpace(new_instance, DRAM_Pair{}), InternalException);
        }

        TEST_F(RelIndexTest, RefusesDRAMPagesBeyondSixteenBits)
        {
            // 70000 is above 65535, the largest value that fits in sixteen bits.
            EXPECT_THROW(REL_IndexSpace(new_instance, DRAMSpace::makePair(70000)), InternalException);
        }

        // Against a map of runs, over thousands of assignments, copies and
        // lookups, with the index flushed and opened again now and then; tiny
        // DRAM pages make many nodes.
        TEST_F(RelIndexTest, DifferentialWithReopen)
        {
            // The generator is seeded with the page size, so each size replays the same sequence;
            // 200-byte pages force many nodes.
            for (std::uint64_t page_size : {200u, 480u, 4064u}) {
                SCOPED_TRACE(page_size);
                makePair(page_size);
                std::mt19937_64 random(page_size);
                std::map<std::uint64_t, std::uint64_t> model;  // relative start -> absolute start
                // Model copies of the index's cached current-run start pair and of its highest
                // relative number.
                std::uint64_t abs_start = 0, rel_start = 0, max_rel = 0;
                std::uint64_t position = 50;  // next free absolute page
                // Model of getAbsolute: take the run with the greatest relative start not above r
                // and extend it linearly. No such run means r lies below every run.
                const auto expectedAbsolute = [&](std::uint64_t r) -> std::optional<std::uint64_t> {
                    auto it = model.upper_bound(r);
                    if (it == model.begin()) {
                        return std::nullopt;
                    }
                    --it;
                    return it->second + (r - it->first);
                };
                // Model of getRelative: among runs whose absolute start is not above a, the one
                // latest in relative order wins, because the map iterates by relative start.
                const auto expectedRelative = [&](std::uint64_t a) -> std::optional<std::uint64_t> {
                    std::optional<std::uint64_t> result;
                    for (const auto &[r, start] : model) {
                        if (start <= a) {
                            result = a - start + r;
                        }
                    }
                    return result;
                };
                for (int step = 0; step < 4000; ++step) {
                    // Four ops in ten are page groups, one in ten is a copy through addMapping,
                    // and five in ten are lookups.
                    const unsigned op = random() % 10;
                    if (op < 4) {
                        // A group of pages from the page store, at the tail or right after.
                        const bool jump = random() % 2 == 0;
                        // A jump skips 1 to 30 pages past the tail.
                        const std::uint64_t a = jump ? position + 1 + random() % 30 : position;
                        const std::uint64_t n = 1 + random() % 6;
                        for (std::uint64_t i = 0; i < n; ++i) {
                            // Only a group's first page may open a run: always after a jump, and
                            // one time in four at the tail.
                            const bool opens = i == 0 && (jump || random() % 4 == 0);
                            // Opening at the current run's own absolute start adds no run, as the
                            // repeated B case shows. Any other opening starts at one above the
                            // highest relative number.
                            if (opens && a + i != abs_start) {
                                model[max_rel + 1] = a + i;
                                rel_start = max_rel + 1;
                                abs_start = a + i;
                                max_rel = rel_start;
                            }
                            // Every page maps through the current run, and the highest relative
                            // number grows when the result passes it.
                            const std::uint64_t expected = a + i - abs_start + rel_start;
                            max_rel = std::max(max_rel, expected);
                            ASSERT_EQ(expected, space->getIndex().assignRelative(a + i, opens));
                        }
                        position = a + n;
                    } else if (op < 5) {
                        // A stretch of a copy, now and then far up in relative numbers.
                        const std::uint64_t a = position + random() % 3;
                        // Usually max_rel + 1; one time in three it is 0 to 3 beyond that, leaving
                        // relative numbers unused.
                        std::uint64_t r = max_rel + 1 + (random() % 3 == 0 ? random() % 4 : 0);
                        if (random() % 25 == 0) {
                            // One time in 25, r moves to the next 2^32 boundary or up to 4 below
                            // it. A stretch of up to 9 pages can then cross into the next node's
                            // high bits.
                            r += (std::uint64_t(1) << 32) - (r & 0xFFFFFFFF) - random() % 5;
                        }
                        const std::uint32_t n = static_cast<std::uint32_t>(1 + random() % 9);
                        // A stretch that continues the current run at the same offset extends it;
                        // any other stretch becomes a new run.
                        if (model.empty() || a - abs_start != r - rel_start) {
                            model[r] = a;
                            abs_start = a;
                            rel_start = r;
                        }
                        max_rel = r + n - 1;
                        space->getIndex().addMapping(a, r, n);
                        position = a + n;
                    } else {
                        // Lookups range a little past the highest numbers, so that both failures
                        // and linear extensions past the end are probed.
                        const std::uint64_t r = random() % (max_rel + 3);
                        const std::uint64_t a = random() % (position + 3);
                        if (auto expected = expectedAbsolute(r)) {
                            ASSERT_EQ(*expected, space->getIndex().getAbsolute(r)) << r;
                        } else {
                            ASSERT_THROW(space->getIndex().getAbsolute(r), InternalException);
                        }
                        if (auto expected = expectedRelative(a)) {
                            ASSERT_EQ(*expected, space->getIndex().getRelative(a)) << a;
                        } else {
                            ASSERT_THROW(space->getIndex().getRelative(a), InternalException);
                        }
                    }
                    // Every 700 steps the space is flushed and reopened, alternating between
                    // read-only and read-write. The cached fields must survive each time.
                    if (step % 700 == 699) {
                        const AccessType access = step % 1400 == 699 ? AccessType::read_only : AccessType::read_write;
                        reopen(access);
                        ASSERT_EQ(abs_start, index().getAbsoluteStart());
                        ASSERT_EQ(rel_start, index().getRelativeStart());
                        ASSERT_EQ(max_rel, index().getMaxRelative());
                        if (access == AccessType::read_only) {
                            // Read-only lookups never sort: they search unsorted nodes.
                            for (int i = 0; i < 300; ++i) {
                                const std::uint64_t a = random() % (position + 3);
                                if (auto expected = expectedRelative(a)) {
                                    ASSERT_EQ(*expected, index().getRelative(a)) << a;
                                    ASSERT_EQ(a, index().getAbsolute(*expected));
                                }
                            }
                            // Back to read-write, so later steps can assign pages again.
                            reopen(AccessType::read_write);
                        }
                    }
                }
                // The map's pairs come in key order, so the iterator must give its runs sorted by
                // relative page.
                Runs expected(model.begin(), model.end());
                EXPECT_EQ(expected, runsOf(*space));
                EXPECT_EQ(model.size(), index().size());
                if (page_size == 200u) {
                    // At 200-byte pages the runs must spread over more than ten nodes.
                    EXPECT_GT(index().getNodeCount(), 10u);
                }
            }
        }

        // Through a real data file: the index written by the extension DRAM
        // stream comes back whole when the file is opened again.
        class RelIndexFileTest : public ::testing::Test
        {
        protected:
            // Both streams use BLOCK-sized pages. The DRAM stream sits at byte STREAM and the
            // change log one block after it.
            static constexpr std::uint32_t BLOCK = 512;
            static constexpr std::uint64_t STREAM = 4096;
            static constexpr std::uint64_t LOG = STREAM + BLOCK;
            std::string m_dir;
            std::string m_path;

            struct Side
            {
                std::unique_ptr<CFile> file;
                std::unique_ptr<DRAM_ChangeLogStream> log;
                std::unique_ptr<DRAM_IOStream> stream;
            };

            void SetUp() override
            {
                char dir_pattern[] = "/tmp/vln-relindex-XXXXXX";
                ASSERT_NE(nullptr, mkdtemp(dir_pattern));
                m_dir = dir_pattern;
                m_path = m_dir + "/data.vln";
                // The file starts with STREAM zero bytes, so the DRAM stream's position is the
                // file's initial end.
                CFile::create(m_path, std::vector<char>(STREAM, 0));
            }

            void TearDown() override { std::filesystem::remove_all(m_dir); }

            std::unique_ptr<Side> open(AccessType access)
            {
                auto side = std::make_unique<Side>();
                // The tail callback captures the Side by raw pointer because it is built before
                // the streams it inspects. The null checks cover the time before they are
                // assigned.
                Side *s = side.get();
                side->file = std::make_unique<CFile>(m_path, access);
                auto tail = [s] {
                    // The first free byte is at least two blocks past STREAM, or a stream's own
                    // tail once that stream is at its end, whichever is greater.
                    std::uint64_t result = STREAM + 2 * BLOCK;
                    if (s->stream && s->stream->isEOS()) {
                        result = std::max(result, s->stream->tail());
                    }
                    if (s->log && s->log->isEOS()) {
                        result = std::max(result, s->log->tail());
                    }
                    return result;
                };
                side->log = std::make_unique<DRAM_ChangeLogStream>(*side->file, LOG, BLOCK, tail, access);
                side->stream = std::make_unique<DRAM_IOStream>(*side->file, STREAM, BLOCK, tail, access, BLOCK - 32);
                side->stream->load(*side->log);
                return side;
            }
        };

        TEST_F(RelIndexFileTest, EverythingComesBackAfterReopen)
        {
            Runs runs;
            std::uint64_t fields[3];
            {
                auto writer = open(AccessType::read_write);
                REL_IndexSpace space(new_instance, writer->stream->getDRAM_Pair());
                std::uint64_t a = 10;
                // 120 groups of three consecutive pages, each opening a run, with gaps of group %
                // 4 pages between groups.
                for (int group = 0; group < 120; ++group) {
                    space.getIndex().assignRelative(a, true);
                    for (int i = 1; i < 3; ++i) {
                        space.getIndex().assignRelative(a + i, false);
                    }
                    a += 3 + group % 4;
                    // Every 40 groups the index, the DRAM stream and the change log are flushed in
                    // that order. The number passed to flushUpdates goes 1, 2, 3.
                    if (group % 40 == 39) {
                        space.flush();
                        writer->stream->flushUpdates(static_cast<std::uint32_t>(group / 40 + 1), *writer->log);
                        writer->log->flush(true);
                    }
                }
                // Pages assigned after the last flush are not part of the stored state.
                space.getIndex().assignRelative(a + 100, true);
                runs = runsOf(space);
                runs.pop_back();
                EXPECT_EQ(120u, runs.size());
                // The last group began at a - (3 + 119 % 4) = a - 6.
                fields[0] = a - 3 - 119 % 4;
                // Run 120 starts at relative 3 * 119 + 1 = 358 = 120 * 3 - 2, and its three pages
                // end at 360.
                fields[1] = 120 * 3 - 2;
                fields[2] = 120 * 3;
                EXPECT_EQ(fields[1], runs.back().first);
                EXPECT_EQ(fields[0], runs.back().second);
                EXPECT_GT(space.getIndex().getNodeCount(), 3u);
            }
            // Opened both read-only and read-write, the space must give every run and cached field
            // back, and map every run start both ways.
            for (AccessType access : {AccessType::read_only, AccessType::read_write}) {
                auto side = open(access);
                REL_IndexSpace space(side->stream->getDRAM_Pair(), access);
                ASSERT_TRUE(space.hasIndex());
                EXPECT_EQ(runs, runsOf(space));
                EXPECT_EQ(fields[0], space.getIndex().getAbsoluteStart());
                EXPECT_EQ(fields[1], space.getIndex().getRelativeStart());
                EXPECT_EQ(fields[2], space.getIndex().getMaxRelative());
                for (const auto &[r, a] : runs) {
                    ASSERT_EQ(a, space.getIndex().getAbsolute(r));
                    ASSERT_EQ(r, space.getIndex().getRelative(a));
                }
            }
        }

    }
}
