/*
 * Tests the page-diff helpers: DiffRange collects declared byte ranges, and getDiffs and
 * getDiffsFromZero turn a page into a run list. DiffRange keeps its ranges sorted and merged,
 * overflows on a 65th distinct range or an inverted one, and through view clips them to a window
 * rebased at its start before the diff functions take them. A run list alternates changed and
 * unchanged byte counts and ends with a changed run. The zero form starts with two zero items. A
 * list is refused when its estimated size passes the given limit or, by default, three quarters of
 * the data size. A random differential test checks both functions against a byte-mask model and
 * rebuilds each page from the runs.
 */
#include "core/memory/diff_utils.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/RecordingStorage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using Bytes = std::vector<std::uint8_t>;
        using Runs = std::vector<std::uint16_t>;
        using Ranges = std::vector<DiffRange::Range>;

        // Returns a zero-filled page of `size` bytes whose first bytes are `head`; `head` must not
        // be longer than `size`, since std::copy writes from the start without a bound.
        Bytes pageWith(std::size_t size, std::initializer_list<std::uint8_t> head)
        {
            Bytes page(size, 0);
            std::copy(head.begin(), head.end(), page.begin());
            return page;
        }

        // ---- DiffRange ----

        TEST(DiffRangeTest, StartsEmptyAndSorted)
        {
            DiffRange ranges;
            EXPECT_TRUE(ranges.isEmpty());
            EXPECT_FALSE(ranges.isOverflow());
            EXPECT_TRUE(ranges.getData().empty());
            EXPECT_EQ(0u, ranges.view().size());
        }

        // One merge scenario: the ranges added in order, and the sorted, merged list getData must
        // return for them.
        struct MergeCase
        {
            std::string name;
            Ranges added;
            Ranges merged;
        };

        TEST(DiffRangeTest, GetDataSortsAndMerges)
        {
            // Ends are exclusive, so [5,9) and [9,12) share the point 9 and join as [5,12), while
            // a one-byte gap at 9 keeps [5,9) and [10,12) apart.
            const MergeCase cases[] = {
                {"touching ranges merge", {{5, 9}, {9, 12}}, {{5, 12}}},
                {"a gap keeps them apart", {{5, 9}, {10, 12}}, {{5, 9}, {10, 12}}},
                {"unsorted with overlap", {{30, 40}, {5, 9}, {35, 50}, {0, 2}}, {{0, 2}, {5, 9}, {30, 50}}},
                {"contained range", {{10, 100}, {20, 30}, {99, 100}}, {{10, 100}}},
                {"chain of touches", {{3, 4}, {1, 2}, {2, 3}, {6, 7}}, {{1, 4}, {6, 7}}},
            };
            for (const auto &c : cases) {
                DiffRange ranges;
                for (auto [b, e] : c.added) {
                    ranges.add(b, e, 64);
                }
                EXPECT_EQ(c.merged, ranges.getData()) << c.name;
                // Adding after a merge sorts again.
                ranges.add(0, 1, 64);
                // In every case the extra [0,1) ends up first, so getData re-sorts a list it has
                // already merged rather than keeping insertion order.
                EXPECT_EQ(0, ranges.getData().front().first) << c.name;
            }
        }

        TEST(DiffRangeTest, SixtyFifthRangeOverflowsUntilReset)
        {
            DiffRange ranges;
            // Sixty-four one-byte ranges [4i,4i+1) with three-byte gaps, so none merge and the
            // list holds exactly 64 items.
            for (std::uint16_t i = 0; i < 64; ++i) {
                ranges.add(i * 4, i * 4 + 1, 64);
            }
            EXPECT_FALSE(ranges.isOverflow());
            EXPECT_EQ(64u, ranges.getData().size());

            // A 65th distinct range sets the overflow flag, and the list no longer counts as
            // empty.
            ranges.add(1000, 1001, 64);
            EXPECT_TRUE(ranges.isOverflow());
            EXPECT_FALSE(ranges.isEmpty());
            // While overflowed, getData throws InternalException, whose message ends in a newline
            // and which names the function and the source file.
            try {
                ranges.getData();
                FAIL() << "getData of an overflowed range list returned";
            } catch (const InternalException &e) {
                EXPECT_EQ("DiffRange overflow\n", e.getMessage());
                EXPECT_EQ("vln::DiffRange::getData", e.getFunction());
                EXPECT_TRUE(e.getFile().ends_with("core/memory/diff_utils.cpp")) << e.getFile();
            }
            EXPECT_THROW(ranges.view(), InternalException);

            // Ignored while overflowed.
            ranges.add(1, 2, 64);
            // A later add does not clear the flag.
            EXPECT_TRUE(ranges.isOverflow());

            // reset clears both the flag and the stored ranges, after which add works normally
            // again.
            ranges.reset();
            EXPECT_TRUE(ranges.isEmpty());
            ranges.add(1, 2, 64);
            EXPECT_EQ((Ranges{{1, 2}}), ranges.getData());
        }

        TEST(DiffRangeTest, InvertedRangeOverflows)
        {
            DiffRange ranges;
            // A range whose begin is past its end is not swapped or dropped; it sets the overflow
            // flag.
            ranges.add(9, 5, 64);
            EXPECT_TRUE(ranges.isOverflow());
        }

        TEST(DiffRangeTest, ViewClipsAndRebases)
        {
            // [10,20) seen through the window [16,32) keeps [16,20), which is rebased by 16 to
            // [0,4).
            DiffRange single;
            single.add(10, 20, 64);
            auto v = single.view(16, 32);
            ASSERT_EQ(1u, v.size());
            EXPECT_EQ((DiffRange::Range{0, 4}), v[0]);

            DiffRange ranges;
            // Five ranges, the last one crossing offset 4096, so windows can cut it.
            for (auto [b, e] : Ranges{{0, 4}, {10, 20}, {30, 40}, {50, 60}, {4090, 4100}}) {
                ranges.add(b, e, 64);
            }
            struct ViewCase
            {
                std::uint16_t lo, hi;
                Ranges items;
            };
            // Ranges that only touch a window edge drop out. Those reaching in are clipped and
            // rebased: window [19,31) keeps [19,20) and [30,31), giving {0,1} and {11,12}. Window
            // [4096,8192) keeps [4096,4100), giving {0,4}.
            const ViewCase cases[] = {
                {0, 0xFFFF, {{0, 4}, {10, 20}, {30, 40}, {50, 60}, {4090, 4100}}},
                {20, 30, {}},               // both neighbours only touch the window
                {19, 31, {{0, 1}, {11, 12}}}, // ranges reaching in from both sides
                {35, 55, {{0, 5}, {15, 20}}},
                {0, 4096, {{0, 4}, {10, 20}, {30, 40}, {50, 60}, {4090, 4096}}},
                {4096, 8192, {{0, 4}}},
            };
            for (const auto &c : cases) {
                auto view = ranges.view(c.lo, c.hi);
                Ranges items;
                for (std::size_t i = 0; i < view.size(); ++i) {
                    items.push_back(view[i]);
                }
                EXPECT_EQ(c.items, items) << "[" << c.lo << ", " << c.hi << ")";
            }
        }

        // ---- run lists ----

        struct DiffCase
        {
            std::string name;
            // Besides the empty base selecting the zero form, `declared` holds ranges to treat as
            // changed. `ok` is the expected return value, and `runs` is compared only when `ok` is
            // true.
            Bytes base; // empty: the zero form
            Bytes data;
            Ranges declared;
            bool ok;
            Runs runs;
        };

        TEST(PageDiffTest, RunListsOfKnownPages)
        {
            const Bytes small = {0, 0, 5, 6, 0, 0, 0, 7};
            // 4096 bytes, nonzero only at offsets 2, 3 and 7.
            Bytes page = pageWith(4096, {0, 0, 5, 6, 0, 0, 0, 7});
            Bytes changed_first = page;
            changed_first[0] = 1;
            // Differs from `page` at offset 100 only.
            Bytes page_base = page;
            page_base[100] = 9;

            // The same page from zero gives the two-item prefix, then 0 changed, 2 zero, 2
            // changed, 3 zero and 1 changed, with the trailing zeros left out. The small page
            // costs 2+4+3=9 against a limit of 8*3/4=6. Sixty-four changed bytes cost 66, over 48.
            // The range [60,100) is cut to [60,64).
            const DiffCase cases[] = {
                {"identical data", page, page, {}, true, {}},
                {"all-zero page, zero form", {}, Bytes(4096, 0), {}, true, {0, 0}},
                {"estimate above 3/4 of 8 bytes", {}, small, {}, false, {}},
                {"same bytes on a 4096-byte page", {}, page, {}, true, {0, 0, 0, 2, 2, 3, 1}},
                {"first byte differs", page, changed_first, {}, true, {1}},
                {"first byte equal", page_base, page, {}, true, {0, 100, 1}},
                {"declared range over unchanged bytes", page, page, {{10, 14}}, true, {0, 10, 4}},
                {"declared range joins changes", page_base, page, {{98, 100}}, true, {0, 98, 3}},
                {"declared range in the zero form", {}, page, {{1, 3}}, true, {0, 0, 0, 1, 3, 3, 1}},
                {"everything changed", Bytes(64, 1), Bytes(64, 2), {}, false, {}},
                {"declared range past the data is clipped", Bytes(64, 1), Bytes(64, 1), {{60, 100}}, true, {0, 60, 4}},
            };
            for (const auto &c : cases) {
                DiffRange ranges;
                for (auto [b, e] : c.declared) {
                    ranges.add(b, e, 64);
                }
                // The 42 is stale content; the identical-data case expects an empty result, so the
                // output is cleared rather than appended to.
                Runs runs{42}; // the output is emptied first
                // A maximum of 0 gives the default limit of three quarters of the size seen in the
                // estimate cases. An empty base picks the zero form.
                bool ok = c.base.empty() ? getDiffsFromZero(c.data.data(), c.data.size(), runs, 0, ranges.view())
                                         : getDiffs(c.base.data(), c.data.data(), c.data.size(), runs, 0, ranges.view());
                EXPECT_EQ(c.ok, ok) << c.name;
                if (c.ok) {
                    EXPECT_EQ(c.runs, runs) << c.name;
                }
            }
        }

        TEST(PageDiffTest, MaxDiffSizeBoundsTheEstimate)
        {
            // Ten one-byte changes at offsets 0, 10, …, 90 each cost their length plus 2, so 30 in
            // all. A limit of exactly 30 is accepted and 29 is refused.
            Bytes base(100, 0);
            Bytes data = base;
            for (std::size_t i = 0; i < 10; ++i) {
                data[i * 10] = 1; // ten runs of one byte: estimate 30
            }
            Runs runs;
            EXPECT_TRUE(getDiffs(base.data(), data.data(), data.size(), runs, 30));
            EXPECT_FALSE(getDiffs(base.data(), data.data(), data.size(), runs, 29));
        }

        TEST(PageDiffTest, ItemLimitIsDefaultedAndEnforced)
        {
            Bytes base(4096, 0);
            Bytes data = base;
            // One changed byte at offset 1 of each 64-byte block. This gives an empty first
            // changed run, then unchanged/changed pairs (1,1), then (63,1) up to offset 4033, for
            // 129 items.
            for (std::size_t i = 0; i < 4096; i += 64) {
                data[i + 1] = 1;
            }
            Runs runs;
            std::optional<std::size_t> max_items;
            // An empty optional is filled in with 0xFFFF as the item limit.
            EXPECT_TRUE(getDiffs(base.data(), data.data(), data.size(), runs, 0, max_items, {}));
            EXPECT_EQ(std::optional<std::size_t>(0xFFFF), max_items);
            const std::size_t needed = runs.size();

            // The limit is checked after each unchanged run; the closing changed run may reach it.
            max_items = needed - 1;
            EXPECT_FALSE(getDiffs(base.data(), data.data(), data.size(), runs, 0, max_items, {}));
            max_items = needed;
            EXPECT_TRUE(getDiffs(base.data(), data.data(), data.size(), runs, 0, max_items, {}));
            // The zero form already holds two items before comparing anything.
            max_items = 2;
            // The two prefix items of the zero form already reach the limit of 2, so the call is
            // refused.
            EXPECT_FALSE(getDiffsFromZero(data.data(), data.size(), runs, 0, max_items, {}));
        }

        TEST(PageDiffTest, DataBeyondSixteenBitRunsIsNotDiffed)
        {
            // 0x10000 bytes is one more than a std::uint16_t can count. Both forms return false
            // even though only the last byte differs and the estimate is small.
            Bytes base(0x10000, 0);
            Bytes data = base;
            data.back() = 1; // an unchanged run of 0xFFFF + 1 bytes would not fit
            Runs runs;
            EXPECT_FALSE(getDiffs(base.data(), data.data(), data.size(), runs));
            EXPECT_FALSE(getDiffsFromZero(data.data(), data.size(), runs));
        }

        // ---- differential: random mutations against a byte-mask model ----

        // Builds the run list the straightforward way: a byte is changed when it
        // differs or lies in a declared range; returns the estimate in `estimate`.
        Runs modelRuns(const Bytes &base, const Bytes &data, const std::vector<bool> &declared, bool from_zero,
                       std::size_t &estimate, std::size_t &changed_total)
        {
            const std::size_t size = data.size();
            // A byte counts as changed when it is declared or differs from the base; in the zero
            // form, when it is nonzero.
            auto changed = [&](std::size_t i) { return declared[i] || data[i] != (from_zero ? 0 : base[i]); };
            Runs runs;
            if (from_zero) {
                runs = {0, 0};
            }
            estimate = 0;
            changed_total = 0;
            std::size_t i = 0;
            while (true) {
                std::size_t c = 0;
                // This changed run can be empty only on the first pass, because every later pass
                // starts at the changed byte that ended the previous unchanged run.
                while (i < size && changed(i)) {
                    ++c, ++i;
                }
                // Every changed run costs its length plus 2, the empty leading one included. The
                // small page from zero above gives 2+4+3=9.
                estimate += c + 2;
                changed_total += c;
                runs.push_back(static_cast<std::uint16_t>(c));
                if (i == size) {
                    break;
                }
                std::size_t e = 0;
                while (i < size && !changed(i)) {
                    ++e, ++i;
                }
                // Trailing unchanged bytes are never listed. If c is 0 here, the whole page was
                // unchanged, so dropping the empty run leaves {} or the bare {0,0} prefix.
                if (i == size) {
                    if (c == 0) {
                        runs.pop_back();
                    }
                    break;
                }
                runs.push_back(static_cast<std::uint16_t>(e));
            }
            // In the base form, a page with nothing changed yields an empty list, as in the
            // identical-data case. The zero form keeps its {0,0} prefix.
            if (!from_zero && changed_total == 0) {
                runs.clear();
            }
            return runs;
        }

        // Checks the structural rules any run list must keep, independent of the model.
        void checkShape(const Runs &runs, std::size_t size, bool from_zero, const std::string &where)
        {
            std::size_t first = from_zero ? 2 : 0;
            if (runs.size() == first) {
                return;
            }
            // After the prefix, an odd item count means the list starts and ends with a changed
            // run.
            EXPECT_EQ(1u, (runs.size() - first) % 2) << where << ": the list must end with a changed run";
            std::size_t total = 0;
            for (std::size_t i = first; i < runs.size(); ++i) {
                total += runs[i];
                if (i > first) {
                    EXPECT_GT(runs[i], 0) << where << ": only the first changed run may be empty, item " << i;
                }
            }
            // The total can fall short of the size because trailing unchanged bytes are not
            // listed.
            EXPECT_LE(total, size) << where;
        }

        TEST(PageDiffTest, RandomMutationsMatchTheModelAndRebuildThePage)
        {
            // A fixed seed keeps every round reproducible, so a failing round number can be rerun.
            std::mt19937_64 rng(20260214);
            int produced = 0, refused = 0;
            for (int round = 0; round < 3000; ++round) {
                // Sizes cycle through 4096, 64 to 127 and 1 to 16. Since from_zero alternates
                // every round, all six size/form pairs recur every six rounds.
                const std::size_t size = round % 3 == 0 ? 4096 : (round % 3 == 1 ? 64 + rng() % 64 : 1 + rng() % 16);
                const bool from_zero = round % 2 == 0;
                Bytes base(size, 0);
                if (!from_zero) {
                    for (auto &b : base) {
                        // About a quarter of the base bytes are random and the rest are zero, so
                        // writes of zero sometimes change a byte and sometimes do not.
                        b = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : 0;
                    }
                }
                Bytes data = from_zero ? Bytes(size, 0) : base;
                const int mutations = static_cast<int>(rng() % 12);
                for (int m = 0; m < mutations; ++m) {
                    std::size_t at = rng() % size;
                    // Every fifth round a mutation may span the whole page; otherwise it covers at
                    // most 8 bytes. Either way it is cut at the end.
                    std::size_t len = 1 + rng() % (round % 5 == 0 ? size : 8);
                    for (std::size_t i = at; i < std::min(size, at + len); ++i) {
                        // A third of writes store zero, and any write may repeat the old value, so
                        // mutated bytes need not differ; the model alone decides what changed.
                        data[i] = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
                    }
                }
                DiffRange ranges;
                std::vector<bool> declared(size, false);
                const int declared_count = static_cast<int>(rng() % 4);
                for (int d = 0; d < declared_count; ++d) {
                    // Each declared range is 0 to 9 bytes long and may be empty. With at most
                    // three ranges, the list never comes near overflowing.
                    std::size_t b = rng() % size;
                    std::size_t e = std::min(size, b + rng() % 10);
                    ranges.add(static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(e), 64);
                    for (std::size_t i = b; i < e; ++i) {
                        declared[i] = true;
                    }
                }

                std::size_t estimate = 0, changed_total = 0;
                const Runs expected = modelRuns(base, data, declared, from_zero, estimate, changed_total);
                const std::string where = "round " + std::to_string(round);

                Runs runs;
                bool ok = from_zero ? getDiffsFromZero(data.data(), size, runs, 0, ranges.view())
                                    : getDiffs(base.data(), data.data(), size, runs, 0, ranges.view());
                // Integer arithmetic: for a 5-byte page the limit is 5*3/4 = 3.
                const bool expected_ok = estimate <= size * 3 / 4;
                ASSERT_EQ(expected_ok, ok) << where << " estimate " << estimate << " of " << size;
                ++(ok ? produced : refused);

                // With room for any diff the list is always produced.
                Runs unlimited;
                // 4*size is a limit no estimate in these rounds exceeds, so this call must always
                // succeed and can be compared with the model even when the default limit refused
                // the list.
                ASSERT_TRUE(from_zero ? getDiffsFromZero(data.data(), size, unlimited, 4 * size, ranges.view())
                                      : getDiffs(base.data(), data.data(), size, unlimited, 4 * size, ranges.view()))
                    << where;
                ASSERT_EQ(expected, unlimited) << where;
                if (ok) {
                    ASSERT_EQ(expected, runs) << where;
                }
                checkShape(unlimited, size, from_zero, where);

                // Applying the runs to the base (to garbage in the zero form) gives the new page.
                Bytes rebuilt = from_zero ? Bytes(size, 0xEE) : base;
                test::RecordingStorage::applyDiffs(rebuilt.data(), size, data.data(), unlimited);
                // An empty base-form list means no change, so the base is restored and the check
                // does not rely on how applyDiffs treats an empty list.
                if (!from_zero && unlimited.empty()) {
                    rebuilt = base;
                }
                ASSERT_EQ(data, rebuilt) << where;
            }
            // The rounds must exercise both outcomes to mean anything.
            EXPECT_GT(produced, 300);
            // Both counters must pass 300 of the 3000 rounds, so neither outcome is tested only
            // rarely.
            EXPECT_GT(refused, 300);
        }

        // Unchanged stretches are skipped many bytes at a time: a single changed
        // byte (and a pair straddling two words) is found at every offset of a
        // page, also next to a declared range, from a base and from zero.
        TEST(PageDiffTest, AChangedByteIsFoundAtEveryOffset)
        {
            // 104 is 13 × 8 bytes, so the change offsets cover every byte position within each
            // 8-byte block, up to the page end.
            constexpr std::size_t size = 104;
            for (const bool from_zero : {false, true}) {
                for (std::size_t at = 0; at < size; ++at) {
                    for (const std::size_t width : {std::size_t(1), std::size_t(2)}) {
                        for (const bool with_range : {false, true}) {
                            Bytes base(size, 0);
                            if (!from_zero) {
                                for (std::size_t i = 0; i < size; ++i) {
                                    // The i*7+1 pattern makes most base bytes nonzero and distinct
                                    // from their neighbours.
                                    base[i] = static_cast<std::uint8_t>(i * 7 + 1);
                                }
                            }
                            Bytes data = base;
                            for (std::size_t i = at; i < std::min(size, at + width); ++i) {
                                // XOR with 0x5A always changes the byte. A width-2 change at the
                                // last offset is cut to one byte.
                                data[i] ^= 0x5A;
                            }
                            DiffRange ranges;
                            std::vector<bool> declared(size, false);
                            if (with_range) {
                                // A short declared range a little after the change, cut by the end.
                                const std::size_t b = std::min(size - 1, at + 11);
                                // From offset 92 on, b is pinned to 103. At offset 103 the
                                // declared range covers the changed byte itself.
                                const std::size_t e = std::min(size, b + 3);
                                ranges.add(static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(e), 64);
                                for (std::size_t i = b; i < e; ++i) {
                                    declared[i] = true;
                                }
                            }
                            std::size_t estimate = 0, changed_total = 0;
                            const Runs expected = modelRuns(base, data, declared, from_zero, estimate, changed_total);
                            Runs runs;
                            // The large limit means refusal cannot hide a wrong run list; only the
                            // list contents are under test here.
                            ASSERT_TRUE(from_zero ? getDiffsFromZero(data.data(), size, runs, 4 * size, ranges.view())
                                                  : getDiffs(base.data(), data.data(), size, runs, 4 * size,
                                                             ranges.view()));
                            ASSERT_EQ(expected, runs) << (from_zero ? "from zero" : "from a base") << ", byte " << at
                                                      << ", width " << width << (with_range ? ", with a range" : "");
                        }
                    }
                }
            }
        }
    }
}
