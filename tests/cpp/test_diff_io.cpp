/*
 * Tests the run-length diff encoding of page images and the Diff_IO store that packs such diffs
 * into blocks in a file. o_diff_buffer encodes a list of alternating changed and unchanged run
 * lengths into a length-prefixed byte string. It applies that string back onto a page, and bounds
 * or decoding failures raise IOException; getDiffs and getDiffsFromZero produce the run lists.
 * Diff_IO collects items keyed by (page, state) into page-sized blocks with a 4-byte header. It
 * writes a block when it fills, before a full page, or on flush, claims new groups of steps where
 * a tail callback points, and reads items back through applyFrom. Differential and threaded tests
 * compare both parts with in-memory models.
 */
#include "core/memory/diff_utils.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/Diff_IO.hpp"
#include "core/storage/o_diff_buffer.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<std::byte>;
        using Runs = std::vector<std::uint16_t>;
        // Size of the file header before page 0: page n starts at byte BASE + n * page size.
        constexpr std::uint64_t BASE = 4096;
        // apply's own consistency checks give the first message; bytes that end before a value is
        // complete give the second, as the corruption cases show.
        const std::string CORRUPT_DIFF = "o_diff_buffer::apply: corrupt diff data\n";
        const std::string CORRUPT_DATA = "Data decoding error: corrupt data detected\n";

        Bytes pattern(std::uint64_t seed, std::size_t size)
        {
            Bytes result(size);
            // A seeded linear congruential sequence whose top byte fills each position, so equal
            // seeds give equal pages and different seeds different contents.
            std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 3;
            for (auto &b : result) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                b = std::byte(x >> 56);
            }
            return result;
        }

        Bytes encode(const Bytes &image, const Runs &runs)
        {
            // measure gives the exact encoded size, and encode must report writing exactly that
            // many bytes into a buffer of that size.
            Bytes result(o_diff_buffer::measure(runs, image.size()));
            EXPECT_EQ(result.size(), o_diff_buffer::encode(result.data(), result.data() + result.size(), image.data(),
                                                           image.size(), runs));
            return result;
        }

        // The page after applying: an exact-size copy, so that a stray write is caught.
        Bytes applied(const Bytes &diff, Bytes page)
        {
            o_diff_buffer::apply(diff.data(), page.data(), page.data() + page.size());
            return page;
        }

        TEST(DiffBufferTest, LayoutOfRuns)
        {
            // Runs alternate changed and unchanged lengths, starting with a changed one: here 3
            // changed, 2 unchanged, 1 changed, and the last 10 bytes of the 16-byte image are left
            // unmentioned.
            const Bytes image = pattern(1, 16);
            const Bytes diff = encode(image, {3, 2, 1});
            // N, then c = 3 and three bytes, u = 2, c = 1 and one byte.
            ASSERT_EQ(9u, diff.size());
            // sizeOf reads the length field, which counts the whole diff including its own two
            // bytes.
            EXPECT_EQ(9u, o_diff_buffer::sizeOf(diff.data()));
            EXPECT_EQ(std::byte(3), diff[2]);
            EXPECT_EQ(Bytes(image.begin(), image.begin() + 3), Bytes(diff.begin() + 3, diff.begin() + 6));
            EXPECT_EQ(std::byte(2), diff[6]);
            EXPECT_EQ(std::byte(1), diff[7]);
            EXPECT_EQ(image[5], diff[8]);
            // Long runs take packed lengths of two bytes.
            const Bytes big = pattern(2, 400);
            // 300 does not fit one byte, so its length takes two: 0x82 has the top bit set and
            // carries the high part, and 2 * 128 + 0x2C (44) = 300. The trailing unchanged 100
            // takes one byte and no data, giving 2 + 2 + 300 + 1.
            const Bytes long_diff = encode(big, {300, 100});
            EXPECT_EQ(2u + 2 + 300 + 1, long_diff.size());
            EXPECT_EQ(std::byte(0x82), long_diff[2]);
            EXPECT_EQ(std::byte(0x2C), long_diff[3]);
        }

        TEST(DiffBufferTest, ApplyTable)
        {
            // base and image differ throughout, so each expected byte shows which of the two apply
            // took it from.
            const Bytes base = pattern(10, 32);
            const Bytes image = pattern(11, 32);
            struct Case
            {
                const char *m_name;
                Runs m_runs;
                // Offsets taken from the image; the rest keeps the base, or is zero
                // from m_zero_from on.
                std::vector<std::pair<std::size_t, std::size_t>> m_from_image;
                std::optional<std::size_t> m_zero_from;
            };
            // A zero-length changed run followed by a zero-length unchanged run marks the point
            // from which bytes outside later changed runs come out as zero, page tail included. A
            // trailing unchanged run changes nothing, and an empty run list leaves the base as it
            // is.
            const Case cases[] = {
                {"ends with a changed run", {2, 5, 3}, {{0, 2}, {7, 10}}, std::nullopt},
                {"ends with an unchanged run", {2, 5, 3, 10}, {{0, 2}, {7, 10}}, std::nullopt},
                {"starts unchanged", {0, 4, 4}, {{4, 8}}, std::nullopt},
                {"whole page", {32}, {{0, 32}}, std::nullopt},
                {"nothing", {}, {}, std::nullopt},
                {"zero pair first", {0, 0, 0, 3, 2}, {{3, 5}}, 0},
                {"zero pair later", {4, 6, 0, 0, 3}, {{0, 4}, {10, 13}}, 10},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                // expected starts as base, is zeroed from the marked offset on, and is then
                // overwritten with the image ranges.
                Bytes expected = base;
                if (c.m_zero_from) {
                    std::fill(expected.begin() + *c.m_zero_from, expected.end(), std::byte(0));
                }
                for (const auto &[from, to] : c.m_from_image) {
                    std::copy(image.begin() + from, image.begin() + to, expected.begin() + from);
                }
                EXPECT_EQ(expected, applied(encode(image, c.m_runs), base));
            }
        }

        // Run lists as the page diff computation makes them, with a base and from
        // zeros, come back as the new image.
        TEST(DiffBufferTest, RoundTripOfComputedDiffs)
        {
            std::mt19937_64 random(5);
            for (int round = 0; round < 300; ++round) {
                // Sizes run from 1 to 600 bytes with up to eleven edited spans, and a third of the
                // edited bytes are zero, so zero runs and edits at the page end both occur.
                const std::size_t size = 1 + random() % 600;
                const Bytes base = pattern(random(), size);
                Bytes image = base;
                for (int k = 0, n = static_cast<int>(random() % 12); k < n; ++k) {
                    const std::size_t at = random() % size;
                    const std::size_t len = std::min<std::size_t>(1 + random() % 20, size - at);
                    for (std::size_t i = 0; i < len; ++i) {
                        image[at + i] = random() % 3 == 0 ? std::byte(0) : std::byte(random());
                    }
                }
                Runs runs;
                // getDiffs may return false and give no diff, and then this round-trip is skipped;
                // otherwise applying the diff to the base must give the image.
                if (getDiffs(base.data(), image.data(), size, runs, size)) {
                    ASSERT_EQ(image, applied(encode(image, runs), base));
                }
                runs.clear();
                // A diff from zeros must rebuild the image whatever the page held, so it is
                // applied over an unrelated random page.
                if (getDiffsFromZero(image.data(), size, runs, size)) {
                    ASSERT_EQ(image, applied(encode(image, runs), pattern(random(), size)));
                }
            }
        }

        TEST(DiffBufferTest, RunsPastThePageAreCorrupt)
        {
            const Bytes image = pattern(1, 64);
            struct Case
            {
                const char *m_name;
                Bytes m_diff;
                std::string m_message;
            };
            // Stored bytes, length field first.
            const Case cases[] = {
                {"changed run past the end", test::bytes({5, 0, 0, 0x41, 7}), CORRUPT_DIFF},
                {"unchanged run past the end", test::bytes({5, 0, 0, 0x40, 0x01}), CORRUPT_DIFF},
                {"changed byte after skipping the whole page", test::bytes({6, 0, 0, 0x40, 0x01, 0x02}), CORRUPT_DIFF},
                {"length below two", test::bytes({1, 0}), CORRUPT_DIFF},
                {"overlong packed integer", test::bytes({8, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), CORRUPT_DIFF},
                {"packed integer cut off", test::bytes({3, 0, 0x81}), CORRUPT_DATA},
                {"changed bytes cut off", test::bytes({6, 0, 5, 1, 2, 3}), CORRUPT_DATA},
            };
            // Each hand-made diff is applied to a zeroed 64-byte page and must throw IOException
            // with the listed message. Runs past the page and bad length fields are caught by
            // apply's checks; bytes that stop mid-value fail in decoding.
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                Bytes page(64);
                EXPECT_EQ(c.m_message, test::messageOf<IOException>([&] {
                              o_diff_buffer::apply(c.m_diff.data(), page.data(), page.data() + page.size());
                          }));
            }
        }

        // Every truncation and many random corruptions of real diffs: apply
        // succeeds or raises IOException, and never touches a byte outside the
        // diff or the page (the buffers are exact, for the sanitizer).
        // Cut and damaged diffs: apply either refuses them with an IOException or
        // returns, and never writes outside the page (guard bytes on both sides,
        // checked without any sanitizer). A cut diff that applies has only taken
        // bytes of the image, and the whole diff gives the image.
        TEST(DiffBufferTest, TruncatedAndCorruptDiffsStayInBounds)
        {
            // GUARD bytes of FILL on each side of the page reveal any write before or after it.
            constexpr std::size_t GUARD = 64;
            constexpr std::byte FILL{0xA5};
            std::mt19937_64 random(9);
            std::size_t refused = 0, applied_cuts = 0;
            // Applies to a copy of `start` placed between guards; false when refused.
            auto tryApply = [&](const std::byte *diff, const Bytes &start, Bytes &result) {
                Bytes framed(GUARD, FILL);
                framed.insert(framed.end(), start.begin(), start.end());
                framed.insert(framed.end(), GUARD, FILL);
                std::byte *page = framed.data() + GUARD;
                bool ok = true;
                try {
                    o_diff_buffer::apply(diff, page, page + start.size());
                } catch (const IOException &e) {
                    // A refusal must carry one of the two known messages, not some other error.
                    EXPECT_TRUE(e.getMessage() == CORRUPT_DIFF || e.getMessage() == CORRUPT_DATA) << e.getMessage();
                    ok = false;
                }
                for (std::size_t i = 0; i < GUARD; ++i) {
                    EXPECT_EQ(FILL, framed[i]) << "write before the page at " << i;
                    EXPECT_EQ(FILL, framed[GUARD + start.size() + i]) << "write past the page at " << i;
                }
                // The page contents are returned even after a refusal, though only applied results
                // are examined.
                result.assign(page, page + start.size());
                return ok;
            };
            for (int round = 0; round < 60; ++round) {
                const std::size_t size = 8 + random() % 300;
                const Bytes base = pattern(random(), size);
                Bytes image = base;
                for (std::size_t i = 0; i < size; i += 1 + random() % 9) {
                    image[i] = std::byte(random());
                }
                Runs runs;
                const bool from_zero = random() % 2 == 0;
                if (from_zero ? !getDiffsFromZero(image.data(), size, runs, size)
                              : !getDiffs(base.data(), image.data(), size, runs, size)) {
                    continue;
                }
                const Bytes start = from_zero ? Bytes(size) : base;
                const Bytes diff = encode(image, runs);
                // Every prefix of at least the two length bytes is tried, with its length field
                // rewritten to the cut size so the diff claims exactly the bytes it has.
                for (std::size_t n = 2; n <= diff.size(); ++n) {
                    SCOPED_TRACE(testing::Message() << "round " << round << ", cut at " << n << " of " << diff.size());
                    Bytes cut(diff.begin(), diff.begin() + static_cast<std::ptrdiff_t>(n));
                    const std::uint16_t length = static_cast<std::uint16_t>(n);
                    std::memcpy(cut.data(), &length, 2);
                    Bytes result;
                    if (!tryApply(cut.data(), start, result)) {
                        // Only a cut may be refused; the complete diff must apply.
                        ASSERT_LT(n, diff.size()) << "the whole diff was refused";
                        ++refused;
                        continue;
                    }
                    ++applied_cuts;
                    if (n == diff.size()) {
                        ASSERT_EQ(image, result);
                    }
                    // A cut that applies may stop early but must not invent bytes: each byte is
                    // either what the page held or what the image holds.
                    for (std::size_t i = 0; i < size; ++i) {
                        ASSERT_TRUE(result[i] == start[i] || result[i] == image[i]) << "byte " << i;
                    }
                }
                // Forty damaged copies per round get one to three random bytes changed after the
                // length field; the outcome is free, and only the guard checks matter.
                for (int k = 0; k < 40; ++k) {
                    Bytes damaged = diff;
                    for (int j = 0, m = 1 + static_cast<int>(random() % 3); j < m; ++j) {
                        damaged[2 + random() % (damaged.size() - 2)] = std::byte(random());
                    }
                    Bytes result;
                    tryApply(damaged.data(), start, result);
                }
                if (HasFatalFailure()) {
                    return;
                }
            }
            // Both outcomes were met, so neither path went unchecked.
            EXPECT_GT(refused, 0u);
            EXPECT_GT(applied_cuts, 0u);
        }

        TEST(DiffBufferTest, EncodeRefusesBadInput)
        {
            const Bytes image = pattern(1, 16);
            Bytes out(64);
            // Runs totalling 17 bytes exceed the 16-byte image, and a 4-byte changed run needs 2 +
            // 1 + 4 = 7 output bytes where 5 are given. Both throw InternalException, and out
            // stays all zero, so nothing was written before the checks.
            EXPECT_THROW(o_diff_buffer::encode(out.data(), out.data() + out.size(), image.data(), 16, {10, 4, 3}),
                         InternalException);
            EXPECT_THROW(o_diff_buffer::encode(out.data(), out.data() + 5, image.data(), 16, {4}), InternalException);
            EXPECT_EQ(Bytes(64), out);
        }

        // Each test works on a fresh file in its own temporary directory, with BASE zero bytes
        // before page 0. m_tail is what the Diff_IO tail callback reports; tests move it to choose
        // where the next group is claimed.
        class DiffIOTest : public ::testing::Test
        {
        protected:
            static constexpr std::uint32_t P = 256;
            std::string m_dir;
            std::string m_path;
            std::unique_ptr<CFile> m_file;
            std::uint64_t m_tail = BASE;

            void SetUp() override
            {
                char dir_pattern[] = "/tmp/vln-diffio-XXXXXX";
                // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array,
                // and afterwards it holds the created directory's name.
                ASSERT_NE(nullptr, mkdtemp(dir_pattern));
                m_dir = dir_pattern;
                m_path = m_dir + "/data.vln";
                CFile::create(m_path, std::vector<char>(BASE, 0));
                m_file = std::make_unique<CFile>(m_path, AccessType::read_write);
            }

            void TearDown() override
            {
                // The file is closed before its directory is removed.
                m_file.reset();
                std::filesystem::remove_all(m_dir);
            }

            // Steps of four pages from page 8.
            std::unique_ptr<Diff_IO> make(std::uint32_t steps_per_group = 1, std::uint32_t page_size = P)
            {
                // The arguments are the page size, a step of four pages and the first step at page
                // 8. The callback returns m_tail as it is when called, so a change a test makes
                // after construction still takes effect.
                return std::make_unique<Diff_IO>(BASE, *m_file, page_size, 4 * page_size, BASE + 8 * page_size, 0,
                                                 steps_per_group, [this] { return m_tail; });
            }

            Bytes rawPage(std::uint64_t page, std::uint32_t page_size = P)
            {
                Bytes bytes(page_size);
                // The CFile is flushed so buffered writes can be read. A page past the file's end
                // comes back empty, which tells an unwritten block from a written one.
                m_file->flush();
                if (m_file->size() < BASE + (page + 1) * page_size) {
                    return {};
                }
                m_file->read(BASE + page * page_size, page_size, bytes.data());
                return bytes;
            }

            // Block header fields are 2-byte values in native byte order. Offset 0 counts the
            // items that start in the block; offset 2 counts the bytes at its start that continue
            // an item from the previous page.
            static std::uint16_t field(const Bytes &page, std::size_t offset)
            {
                std::uint16_t value;
                std::memcpy(&value, page.data() + offset, 2);
                return value;
            }

            // A diff item of exactly `c` changed bytes from offset 0 (item size 5 + c below 128).
            Runs changed(std::uint16_t c) { return {c}; }

            Bytes fromDisk(Diff_IO &io, std::uint64_t storage_page, std::uint64_t page, std::uint32_t state,
                           const Bytes &base)
            {
                // The item is applied over a copy of base, so the same base can be reused for
                // several reads.
                Bytes result = base;
                io.applyFrom(storage_page, result.data(), {page, state});
                return result;
            }
        };

        TEST_F(DiffIOTest, SmallDiffsShareABlockWrittenAtFlush)
        {
            auto io = make();
            const Bytes base = pattern(0, P);
            std::vector<Bytes> images;
            for (std::uint64_t page = 0; page < 3; ++page) {
                images.push_back(pattern(page + 1, P));
                bool first = false;
                // All three 20-byte diffs go to the block pending at page 8, and only the first
                // reports opening a new group through the flag.
                EXPECT_EQ((std::pair<std::uint64_t, bool>{8, false}),
                          io->appendDiff(images.back().data(), {page, 7}, changed(20), &first));
                EXPECT_EQ(page == 0, first);
            }
            // While the block still has room, nothing reaches the file before flush.
            EXPECT_TRUE(rawPage(8).empty());
            io->flush();
            const Bytes block = rawPage(8);
            EXPECT_EQ(3u, field(block, 0));
            EXPECT_EQ(0u, field(block, 2));
            for (std::uint64_t page = 0; page < 3; ++page) {
                Bytes expected = base;
                std::copy(images[page].begin(), images[page].begin() + 20, expected.begin());
                EXPECT_EQ(expected, fromDisk(*io, 8, page, 7, base));
            }
            // A state or a page with no item in the block is an internal error, not damaged data.
            EXPECT_EQ("Diff block not found\n",
                      test::messageOf<InternalException>([&] { fromDisk(*io, 8, 1, 8, base); }));
            EXPECT_EQ("Diff block not found\n",
                      test::messageOf<InternalException>([&] { fromDisk(*io, 8, 3, 7, base); }));
            // Nothing pending: a second flush writes nothing.
            io->flush();
            // The next page number stays one past the single block, so the repeated flush claimed
            // no page.
            EXPECT_EQ(9u, io->getNextPageNum());
        }

        // The item's header fits, its runs pass the page end, and the step has
        // more pages: the block is written at once and the next one starts with
        // the continuation; applyFrom stitches the item from both pages.
        TEST_F(DiffIOTest, AnItemStraddlesTwoPagesInsideAStep)
        {
            auto io = make();
            const Bytes base = pattern(0, P);
            const Bytes a = pattern(1, P), b = pattern(2, P), c = pattern(3, P);
            EXPECT_EQ((std::pair<std::uint64_t, bool>{8, false}), io->appendDiff(a.data(), {1, 1}, changed(200)));
            // 4 + 206 bytes used; 105 more run 59 bytes past the page end.
            EXPECT_EQ((std::pair<std::uint64_t, bool>{8, true}), io->appendDiff(b.data(), {2, 1}, changed(100)));
            // The block was written before any flush because b continues onto page 9, as the true
            // in the result above reported.
            const Bytes first_block = rawPage(8);
            ASSERT_FALSE(first_block.empty());
            EXPECT_EQ(2u, field(first_block, 0));
            // c starts after b's continuation on page 9, so that block counts one item and begins
            // with 59 continuation bytes.
            EXPECT_EQ((std::pair<std::uint64_t, bool>{9, false}), io->appendDiff(c.data(), {3, 1}, changed(10)));
            io->flush();
            const Bytes second_block = rawPage(9);
            EXPECT_EQ(1u, field(second_block, 0));
            EXPECT_EQ(59u, field(second_block, 2));
            // Each diff is one changed run from offset 0, so the expected page is base with the
            // first n bytes of the image.
            const auto expect = [&](const Bytes &image, std::size_t n) {
                Bytes result = base;
                std::copy(image.begin(), image.begin() + n, result.begin());
                return result;
            };
            EXPECT_EQ(expect(a, 200), fromDisk(*io, 8, 1, 1, base));
            EXPECT_EQ(expect(b, 100), fromDisk(*io, 8, 2, 1, base));
            EXPECT_EQ(expect(c, 10), fromDisk(*io, 9, 3, 1, base));
            // The straddling item is the first page's last: a search for a missing
            // item ends there, without reading on.
            EXPECT_EQ("Diff block not found\n",
                      test::messageOf<InternalException>([&] { fromDisk(*io, 8, 9, 1, base); }));
            // Reading the stitched item again after other reads still works.
            EXPECT_EQ(expect(b, 100), fromDisk(*io, 8, 2, 1, base));
        }

        // The same at the last page of a step: the block is written without the
        // item, which opens the next block in a newly claimed group.
        TEST_F(DiffIOTest, AtTheLastPageOfAStepTheItemOpensTheNextBlock)
        {
            auto io = make();
            const Bytes full = pattern(9, P);
            // Three full pages take pages 8 to 10, leaving page 11 as the last page of the step.
            for (int i = 0; i < 3; ++i) {
                io->append(full.data());
            }
            // The next group is claimed where the tail now points, page 30.
            m_tail = BASE + 30 * P;
            const Bytes base = pattern(0, P);
            const Bytes a = pattern(1, P), b = pattern(2, P);
            bool first = true;
            // a fits on page 11 within the existing group, so the flag is cleared.
            EXPECT_EQ((std::pair<std::uint64_t, bool>{11, false}), io->appendDiff(a.data(), {1, 1}, changed(200), &first));
            EXPECT_FALSE(first);
            // b would run past page 11, the step's last page, so block 11 is written with a alone,
            // and b opens a block at page 30 in a new group.
            EXPECT_EQ((std::pair<std::uint64_t, bool>{30, false}), io->appendDiff(b.data(), {2, 1}, changed(100), &first));
            EXPECT_TRUE(first);
            io->flush();
            EXPECT_EQ(1u, field(rawPage(11), 0));
            EXPECT_EQ(0u, field(rawPage(11), 2));
            EXPECT_EQ(1u, field(rawPage(30), 0));
            EXPECT_EQ(0u, field(rawPage(30), 2));
            Bytes expected = base;
            std::copy(b.begin(), b.begin() + 100, expected.begin());
            EXPECT_EQ(expected, fromDisk(*io, 30, 2, 1, base));
            // b is not in block 11, so looking for it there is an internal error.
            EXPECT_THROW(fromDisk(*io, 11, 2, 1, base), InternalException);
        }

        TEST_F(DiffIOTest, FullPagesComeAfterThePendingBlock)
        {
            auto io = make();
            const Bytes image = pattern(1, P);
            EXPECT_EQ(8u, io->appendDiff(image.data(), {4, 2}, changed(30)).first);
            bool first = true;
            // Appending a full page first writes the pending block, so the block lands at 8 and
            // the full page at 9.
            EXPECT_EQ(9u, io->append(image.data(), &first));
            EXPECT_FALSE(first);
            EXPECT_EQ(1u, field(rawPage(8), 0));
            EXPECT_EQ(image, rawPage(9));
            // An overwrite in place writes a pending block first, too.
            EXPECT_EQ(10u, io->appendDiff(image.data(), {4, 3}, changed(30)).first);
            const Bytes other = pattern(2, P);
            io->write(9, other.data());
            EXPECT_EQ(other, rawPage(9));
            EXPECT_EQ(1u, field(rawPage(10), 0));
            // And before pages appended in bulk.
            EXPECT_EQ(11u, io->appendDiff(image.data(), {4, 4}, changed(30)).first);
            const Bytes two = pattern(3, 2 * P);
            m_tail = 0;
            // The block pending at 11 is written before the two bulk pages, which start at 12.
            EXPECT_EQ(12u, io->appendPages(two.data(), 2));
            EXPECT_EQ(1u, field(rawPage(11), 0));
        }

        TEST_F(DiffIOTest, StatisticsCountBlocksAndFullPages)
        {
            auto io = make();
            EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{0, 0}), io->getStats());
            const Bytes image = pattern(1, P);
            io->appendDiff(image.data(), {1, 1}, changed(30));
            io->appendDiff(image.data(), {2, 1}, changed(30));
            io->append(image.data());
            io->append(image.data());
            io->flush();
            // getStats gives the total bytes written and the bytes in diff blocks: one shared
            // block plus two full pages makes 3P in total, P of it diffs.
            EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{3 * P, P}), io->getStats());
        }

        TEST_F(DiffIOTest, AFreshBlockAtANewGroupCarriesTheFlag)
        {
            // Two steps per group make a group of eight pages, 8 to 15.
            auto io = make(2);
            const Bytes image = pattern(1, P);
            bool first = false;
            io->appendDiff(image.data(), {1, 1}, changed(100), &first);
            EXPECT_TRUE(first);
            io->appendDiff(image.data(), {2, 1}, changed(100), &first);
            EXPECT_FALSE(first);
            // Full pages fill the rest of the group of eight pages.
            for (int i = 0; i < 7; ++i) {
                io->append(image.data(), &first);
                EXPECT_FALSE(first);
            }
            // With the group full, the next diff opens a block where the tail now points, page 40,
            // and sets the flag.
            m_tail = BASE + 40 * P;
            EXPECT_EQ((std::pair<std::uint64_t, bool>{40, false}),
                      io->appendDiff(image.data(), {3, 1}, changed(100), &first));
            EXPECT_TRUE(first);
        }

        TEST_F(DiffIOTest, AnItemTooLargeForABlockIsRefused)
        {
            auto io = make();
            const Bytes image = pattern(1, P);
            io->appendDiff(image.data(), {1, 1}, changed(20));
            // 2 + 2 + 2 + 247 = 253 bytes > P - 4.
            EXPECT_THROW(io->appendDiff(image.data(), {2, 1}, changed(247)), InternalException);
            // A two-run list covering 300 bytes, more than the 256-byte page, is refused too.
            EXPECT_THROW(io->appendDiff(image.data(), {2, 1}, {200, 100}), InternalException);
            // The refused calls left the block unchanged: the third diff still lands at 8, the
            // block ends with two items, and only one block of P was written.
            EXPECT_EQ((std::pair<std::uint64_t, bool>{8, false}), io->appendDiff(image.data(), {3, 1}, changed(200)));
            io->flush();
            EXPECT_EQ(2u, field(rawPage(8), 0));
            EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{P, P}), io->getStats());
        }

        TEST_F(DiffIOTest, DamagedBlocksAreReportedNotOverrun)
        {
            auto io = make();
            const Bytes base = pattern(0, P);
            const Bytes a = pattern(1, P), b = pattern(2, P);
            io->appendDiff(a.data(), {1, 1}, changed(200));
            io->appendDiff(b.data(), {2, 1}, changed(100));
            io->appendDiff(a.data(), {3, 1}, changed(10));
            io->flush();
            const Bytes good8 = rawPage(8), good9 = rawPage(9);
            struct Case
            {
                const char *m_name;
                std::size_t m_offset;
                std::uint16_t m_value;
                std::uint64_t m_page;
                std::string m_message;
            };
            // Each case overwrites one 2-byte field across the two written blocks. Offset P + 2 is
            // page 9's continuation field and offset 6 the first item's length after the 4-byte
            // header; applyFrom from page 8 must report corrupt data.
            const Case cases[] = {
                {"continuation longer than the page", 2, P - 3, 8, CORRUPT_DATA},
                {"next page's continuation longer than the page", P + 2, P, 2, CORRUPT_DATA},
                {"more items than the page holds", 0, 9, 5, CORRUPT_DATA},
                {"first item's length past the buffer", 6, 600, 2, CORRUPT_DATA},
                {"first item's length below two", 6, 1, 1, CORRUPT_DATA},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                Bytes pages = good8;
                pages.insert(pages.end(), good9.begin(), good9.end());
                std::memcpy(pages.data() + c.m_offset, &c.m_value, 2);
                // Both pages are rewritten in every case, so the damage from earlier cases does
                // not carry over.
                io->write(8, pages.data());
                io->write(9, pages.data() + P);
                Bytes page = base;
                EXPECT_EQ(c.m_message,
                          test::messageOf<IOException>([&] { io->applyFrom(8, page.data(), {c.m_page, 1}); }));
            }
            // Random damage anywhere in the two pages: an error or some result,
            // never a read or write out of bounds.
            std::mt19937_64 random(3);
            for (int round = 0; round < 2000; ++round) {
                Bytes pages = good8;
                pages.insert(pages.end(), good9.begin(), good9.end());
                // One to four random bytes anywhere in the two pages are changed, then every
                // stored key is read; either exception type is accepted, and only bounds are at
                // stake.
                for (int j = 0, m = 1 + static_cast<int>(random() % 4); j < m; ++j) {
                    pages[random() % pages.size()] = std::byte(random());
                }
                io->write(8, pages.data());
                io->write(9, pages.data() + P);
                for (std::uint64_t page_num = 1; page_num <= 3; ++page_num) {
                    // An exact-size heap buffer, so a write past P falls outside the allocation.
                    auto page = std::make_unique<std::byte[]>(P);
                    try {
                        io->applyFrom(8, page.get(), {page_num, 1});
                    } catch (const IOException &) {
                    } catch (const InternalException &) {
                    }
                }
            }
        }

        // One writer appends and flushes while readers apply what was flushed:
        // the write and read paths keep to their own buffers and mutexes.
        TEST_F(DiffIOTest, ReadersApplyWhileTheWriterAppends)
        {
            auto io = make(2);
            const Bytes base = pattern(0, P);
            struct Stored
            {
                std::uint64_t m_storage_page;
                std::uint32_t m_state;
                std::uint16_t m_changed;
            };
            std::mutex mutex;
            std::vector<Stored> flushed;
            std::atomic<bool> done = false;
            std::atomic<int> checked = 0;
            std::thread writer([&] {
                std::vector<Stored> pending;
                for (std::uint32_t state = 1; state <= 3000; ++state) {
                    const Bytes image = pattern(state, P);
                    // Changed lengths from 10 to 159 mix one- and two-byte run lengths; pages
                    // repeat modulo 7 but states are unique, so each key names one item.
                    const std::uint16_t c = static_cast<std::uint16_t>(10 + state % 150);
                    pending.push_back({io->appendDiff(image.data(), {state % 7, state}, {c}).first, state, c});
                    // Items are published to readers only after the flush that writes them, under
                    // the mutex, so readers only look up written items.
                    if (state % 16 == 0) {
                        io->flush();
                        std::lock_guard<std::mutex> guard(mutex);
                        flushed.insert(flushed.end(), pending.begin(), pending.end());
                        pending.clear();
                    }
                }
                done = true;
            });
            std::vector<std::thread> readers;
            std::atomic<bool> failed = false;
            for (int r = 0; r < 3; ++r) {
                readers.emplace_back([&, r] {
                    std::mt19937_64 random(r);
                    // Readers run until the writer has finished and 300 checks have been made in
                    // total, yielding while nothing has been flushed yet.
                    while (!done || checked < 300) {
                        std::optional<Stored> item;
                        {
                            std::lock_guard<std::mutex> guard(mutex);
                            if (!flushed.empty()) {
                                item = flushed[random() % flushed.size()];
                            }
                        }
                        if (!item) {
                            std::this_thread::yield();
                            continue;
                        }
                        Bytes page = base;
                        io->applyFrom(item->m_storage_page, page.data(), {item->m_state % 7, item->m_state});
                        Bytes expected = base;
                        const Bytes image = pattern(item->m_state, P);
                        std::copy(image.begin(), image.begin() + item->m_changed, expected.begin());
                        // A mismatch sets an atomic flag that is checked after all threads join.
                        if (page != expected) {
                            failed = true;
                        }
                        ++checked;
                    }
                });
            }
            writer.join();
            for (auto &reader : readers) {
                reader.join();
            }
            EXPECT_FALSE(failed);
            EXPECT_GE(checked, 300);
        }

        // Random versions of a few pages, each stored as a full page or as a diff
        // against the version before it, in groups of steps between which the
        // streams take blocks, with flushes at random: every version reads back.
        TEST_F(DiffIOTest, DifferentialAgainstAModel)
        {
            for (std::uint32_t page_size : {256u, 4096u}) {
                for (std::uint32_t steps_per_group : {1u, 3u}) {
                    SCOPED_TRACE(page_size);
                    SCOPED_TRACE(steps_per_group);
                    std::mt19937_64 random(page_size + steps_per_group);
                    auto io = make(steps_per_group, page_size);
                    struct Version
                    {
                        std::uint64_t m_storage_page;
                        bool m_diff;
                        std::optional<Bytes> m_base;  // none: a diff from zeros
                        Bytes m_image;
                    };
                    std::map<std::pair<std::uint64_t, std::uint32_t>, Version> model;
                    std::map<std::uint64_t, Bytes> current;
                    std::set<std::uint64_t> diff_pages, full_pages;
                    std::uint32_t state = 1;
                    std::size_t straddles = 0;
                    for (int step = 0; step < 3000; ++step) {
                        const std::uint64_t page = random() % 12;
                        // current holds each page's latest image; a page not seen before starts as
                        // zeros.
                        const Bytes previous = current.count(page) ? current[page] : Bytes(page_size);
                        Bytes image = previous;
                        // One step in four rewrites page_size random spans, and otherwise one to
                        // six spans change; the test later requires both diffs and full pages to
                        // occur.
                        const std::size_t edits = random() % 4 == 0 ? page_size : 1 + random() % 6;
                        for (std::size_t k = 0; k < edits; ++k) {
                            const std::size_t at = random() % page_size;
                            const std::size_t len = std::min<std::size_t>(1 + random() % 40, page_size - at);
                            for (std::size_t i = 0; i < len; ++i) {
                                image[at + i] = std::byte(random());
                            }
                        }
                        ++state;
                        Runs runs;
                        const bool from_zero = random() % 5 == 0;
                        const bool pays = from_zero ? getDiffsFromZero(image.data(), page_size, runs)
                                                    : getDiffs(previous.data(), image.data(), page_size, runs);
                        // When getDiffs or getDiffsFromZero gives no diff, the version is stored
                        // as a full page instead.
                        if (pays) {
                            const auto [storage, continues] = io->appendDiff(image.data(), {page, state}, runs);
                            straddles += continues ? 1 : 0;
                            // A page that holds diff blocks must never also hold a full page, and
                            // no full page may be reused.
                            ASSERT_FALSE(full_pages.count(storage));
                            diff_pages.insert(storage);
                            model[{page, state}] = {storage, true,
                                                    from_zero ? std::nullopt : std::optional<Bytes>(previous), image};
                        } else {
                            const std::uint64_t storage = io->append(image.data());
                            ASSERT_FALSE(full_pages.count(storage) || diff_pages.count(storage));
                            full_pages.insert(storage);
                            model[{page, state}] = {storage, false, std::nullopt, image};
                        }
                        current[page] = image;
                        // About one step in fifty flushes. About one in forty moves the tail to at
                        // least the reserved end plus zero to two pages, so new groups start both
                        // right after the reserved area and beyond gaps.
                        if (random() % 50 == 0) {
                            io->flush();
                        }
                        if (random() % 40 == 0) {
                            m_tail = std::max(m_tail, io->getReservedEnd()) + page_size * (random() % 3);
                        }
                    }
                    io->flush();
                    for (const auto &[key, version] : model) {
                        if (version.m_diff) {
                            // A diff from zeros has no recorded base, so it is applied over an
                            // unrelated page and must still give the image.
                            Bytes buffer = version.m_base ? *version.m_base : pattern(key.second, page_size);
                            io->applyFrom(version.m_storage_page, buffer.data(), key);
                            ASSERT_EQ(version.m_image, buffer) << key.first << " " << key.second;
                        } else {
                            ASSERT_EQ(version.m_image, rawPage(version.m_storage_page, page_size));
                        }
                    }
                    const auto [total, diff] = io->getStats();
                    // Totals must add up: diff block bytes plus one page per full page.
                    EXPECT_EQ(diff + full_pages.size() * page_size, total);
                    EXPECT_GT(diff, 0u);
                    if (page_size == 256u) {
                        // Full pages come often enough that big blocks rarely fill.
                        EXPECT_GT(straddles, 0u);
                    }
                    EXPECT_FALSE(full_pages.empty());
                }
            }
        }

    }
}
