/*
 * Exercises an allocator that hands out offsets in an area of a given size and keeps its state in
 * four trees: allocs, blanks, blanks kept by aligned size, and stripes. The trees live in a bit
 * space on an in-memory prefix. The CrdtTest fixture formats the space, builds empty trees, seeds
 * one blank covering the whole area and then builds the allocator over them. reopen rebuilds
 * everything from the saved head addresses, and contents() snapshots all four trees so whole
 * states can be compared. The single tests pin down fill maps, aligned-blank arithmetic, stripe
 * growth, merging, limits and lost stripes. CrdtModelTest runs seeded random operations against a
 * map of live blocks and rechecks every cross-tree rule after each step.
 */
#include "core/crdt/CRDT_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/BitSpace.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace vln
{
    namespace
    {
        using Crdt = CRDT_Allocator;
        using Alloc = Crdt::Alloc;
        using Blank = Crdt::Blank;
        using Stripe = Crdt::Stripe;
        using FillMap = Crdt::FillMap;
        using Space = BitSpace<16384>;

        // Page size of the prefix, default node size of the trees, and the alignment used for
        // aligned requests and aligned blanks.
        constexpr std::uint32_t P = 4096;
        // Where the bit space sits in the prefix; format and every later opening pass this same
        // address, so reopen finds the space it wrote.
        constexpr std::uint64_t SPACE_ADDRESS = (std::uint64_t(1) << 30) - 36;

        using AllocKey = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>;
        using Pair = std::pair<std::uint32_t, std::uint32_t>;

        // The four trees of an allocator, read in their sorted order.
        struct Contents
        {
            std::vector<AllocKey> allocs; // address, stride, fill map
            std::vector<Pair> blanks;     // size, address
            std::vector<Pair> aligned;    // size, address
            std::vector<Pair> stripes;    // stride, address

            // Defaulted equality compares the four vectors element by element, so two snapshots
            // match only if every tree holds the same entries in the same order.
            bool operator==(const Contents &) const = default;
        };

        // Lets GoogleTest print a Contents when an equality check fails; fill maps print in hex,
        // and the stream is switched back to decimal after each one.
        void PrintTo(const Contents &c, std::ostream *out)
        {
            *out << "allocs {";
            for (const auto &[address, stride, map] : c.allocs) {
                *out << " " << address << "/" << stride << "/0x" << std::hex << map << std::dec;
            }
            // The three Pair trees print the same way, so they share one loop over label and
            // vector pointer; each label also closes the previous brace.
            for (const auto &[name, items] : {std::pair{" } blanks {", &c.blanks}, std::pair{" } aligned {", &c.aligned},
                                              std::pair{" } stripes {", &c.stripes}}) {
                *out << name;
                for (const Pair &item : *items) {
                    *out << " " << item.first << "@" << item.second;
                }
            }
            *out << " }";
        }

        // Builds the raw value a FillMap is expected to hold: unit bits in the low bits, the
        // capacity code from bit 56 up, plus the REGISTERED flag unless told otherwise and LOST if
        // asked. Going by the capacity test below, codes 0, 1, 2 and 3 mean 56, 24, 8 and 1 units,
        // so fill(2, 0xff) is a full registered 8-unit map.
        std::uint64_t fill(unsigned code, std::uint64_t units, bool registered = true, bool lost = false)
        {
            return units | std::uint64_t(code) << 56 | (registered ? FillMap::REGISTERED : 0) |
                   (lost ? FillMap::LOST : 0);
        }

        // Counts how many bytes of a (size, address) blank lie between page boundaries, using mask
        // P - 1 and alignment P. For example, {10000, 5000} gives 6808, the span from 8192 to
        // 15000. check() uses this to decide which blanks belong in the aligned tree.
        std::uint32_t alignedSizeOf(Pair blank)
        {
            return Blank(blank.first, blank.second).alignedSize(P - 1, P);
        }

        // An allocator over trees kept in a bit space of an in-memory prefix, as in a slab.
        class CrdtTest : public ::testing::Test
        {
        protected:
            // The prefix is never reset, so its bytes outlive closeAll and reopen; that is what
            // lets a reopened allocator see the committed trees.
            std::shared_ptr<DRAM_Prefix> prefix = std::make_shared<DRAM_Prefix>(P);
            std::unique_ptr<Space> space;
            std::unique_ptr<Crdt::AllocTreeT> allocs;
            std::unique_ptr<Crdt::BlankTreeT> blanks;
            std::unique_ptr<Crdt::AlignedBlankTreeT> aligned;
            std::unique_ptr<Crdt::StripeTreeT> stripes;
            // Built last over the four trees and reset first by closeAll, so it never outlives
            // them.
            std::unique_ptr<Crdt> crdt;
            // Size of the formatted area in bytes; the seeded blank and every tiling check span
            // [0, area).
            std::uint32_t area = 0;
            // Kept so reopen opens the trees with the node size they were created with.
            std::uint16_t node_size = P;
            // Passed both to the seeding addBlank and to the allocator. When unset, the lower
            // bound on aligned size that check() expects is P + 1.
            std::optional<std::uint32_t> min_aligned;
            // Head addresses of the allocs, blanks, aligned and stripes trees, in that order,
            // captured at format and used by reopen.
            AddressType heads[4];
            // Not cleared by format, so limits set in one part of a test also apply after a later
            // format until setLimits(std::nullopt). The bound lambdas read *limits when called, so
            // they always see the current value.
            std::optional<Crdt::Bounds> limits;

            void TearDown() override { closeAll(); }

            // Starts a fresh area: it commits and drops any previous state, formats the space,
            // creates four empty trees and seeds them with a single blank.
            void format(std::uint32_t area_size, std::uint16_t nodes = P,
                        std::optional<std::uint32_t> min_aligned_size = std::nullopt)
            {
                // Must run before Space::format, so the previous allocator commits and detaches
                // its trees before the space under them is reformatted.
                closeAll();
                area = area_size;
                node_size = nodes;
                min_aligned = min_aligned_size;
                Space::format(prefix, SPACE_ADDRESS, P, -1);
                space = std::make_unique<Space>(prefix, SPACE_ADDRESS, P, -1);
                // new_instance creates an empty tree in the space; its head address is read back
                // just below.
                allocs = std::make_unique<Crdt::AllocTreeT>(new_instance, *space, node_size);
                blanks = std::make_unique<Crdt::BlankTreeT>(new_instance, *space, node_size);
                // The aligned tree orders blanks with Blank::AlignedCompT(P), and reopen must pass
                // the same comparator.
                aligned = std::make_unique<Crdt::AlignedBlankTreeT>(new_instance, *space, node_size,
                                                                    FlagSet<AccessOptions>{},
                                                                    Blank::AlignedCompT(P));
                stripes = std::make_unique<Crdt::StripeTreeT>(new_instance, *space, node_size);
                heads[0] = allocs->getAddress();
                heads[1] = blanks->getAddress();
                heads[2] = aligned->getAddress();
                heads[3] = stripes->getAddress();
                // Seeds [0, area) as one blank. addBlank also puts it in the aligned tree when its
                // aligned size qualifies: 10000 does, but 1 << 20 does not.
                Crdt::addBlank(*blanks, *aligned, Blank(area, 0), P, min_aligned);
                makeAllocator();
            }

            // A new allocator gets the bound function again if limits are set, so limits carry
            // over through format and reopen.
            void makeAllocator()
            {
                crdt = std::make_unique<Crdt>(*allocs, *blanks, *aligned, *stripes, area, P, min_aligned);
                if (limits) {
                    crdt->setBoundFunction([this] { return *limits; });
                }
            }

            // Installs a bound function that returns the current limits, or removes bounds with
            // nullptr when given nullopt.
            void setLimits(std::optional<Crdt::Bounds> value)
            {
                limits = value;
                crdt->setBoundFunction(value ? Crdt::BoundFunction([this] { return *limits; }) : nullptr);
            }

            // What a slab does around a commit, then a fresh opening from the head addresses.
            void reopen()
            {
                // The old allocator is committed and dropped first. The space is then opened, not
                // formatted, so the committed trees are read back as they were.
                closeAll();
                space = std::make_unique<Space>(prefix, SPACE_ADDRESS, P, -1);
                allocs = std::make_unique<Crdt::AllocTreeT>(*space, heads[0], node_size);
                blanks = std::make_unique<Crdt::BlankTreeT>(*space, heads[1], node_size);
                aligned = std::make_unique<Crdt::AlignedBlankTreeT>(*space, heads[2], node_size,
                                                                    Blank::AlignedCompT(P));
                stripes = std::make_unique<Crdt::StripeTreeT>(*space, heads[3], node_size);
                makeAllocator();
            }

            // Clears the allocator's stripe cache, commits the bit space allocator, then detaches
            // the trees. The run loop and the overwrite test call this alone and keep using the
            // same allocator afterwards.
            void commitAndDetach()
            {
                crdt->clearStripeCache();
                space->getBitsetAllocator().commit();
                allocs->detach();
                blanks->detach();
                aligned->detach();
                stripes->detach();
            }

            void closeAll()
            {
                // On the first format no allocator exists yet and there is nothing to commit.
                if (crdt) {
                    commitAndDetach();
                }
                // Reset in dependency order: the allocator before the trees it refers to, and the
                // trees before the space they live in.
                crdt.reset();
                allocs.reset();
                blanks.reset();
                aligned.reset();
                stripes.reset();
                space.reset();
            }

            // Reads each tree from begin to end. Allocs give address, stride and the raw fill map
            // value, blanks and aligned blanks give (size, address), and stripes give (stride,
            // address).
            Contents contents() const
            {
                Contents result;
                for (auto it = allocs->begin(); it != allocs->end(); ++it) {
                    result.allocs.emplace_back(it->address(), it->stride(), it->fillMap().getValue());
                }
                for (auto it = blanks->begin(); it != blanks->end(); ++it) {
                    result.blanks.emplace_back(it->size(), it->address());
                }
                for (auto it = aligned->begin(); it != aligned->end(); ++it) {
                    result.aligned.emplace_back(it->size(), it->address());
                }
                for (auto it = stripes->begin(); it != stripes->end(); ++it) {
                    result.stripes.emplace_back(it->stride(), it->address());
                }
                return result;
            }

            // Runs the call and returns the message of the BadAddressException it is expected to
            // throw, using test::messageOf.
            std::string badAddress(const std::function<void()> &call)
            {
                return test::messageOf<BadAddressException>(call);
            }
        };

        TEST(CrdtFillMapTest, CapacityCodesAndUnits)
        {
            struct Case
            {
                std::uint32_t units;
                unsigned code;
                std::uint64_t full;
            };
            // Each case gives a valid capacity, its code, and the unit bits of a full map: 56
            // units under code 0, 24 under code 1, 8 under code 2 and 1 under code 3.
            for (const Case &c : {Case{56, 0, 0xffffffffffffffull}, Case{24, 1, 0xffffffull}, Case{8, 2, 0xffull},
                                  Case{1, 3, 1ull}}) {
                SCOPED_TRACE(c.units);
                FillMap map(c.units);
                // A new map has no units set but already carries the REGISTERED flag.
                EXPECT_EQ(fill(c.code, 0), map.getValue());
                EXPECT_EQ(c.units, map.getCapacity());
                EXPECT_TRUE(map.isEmpty());
                for (std::uint32_t i = 0; i < c.units; ++i) {
                    EXPECT_FALSE(map.isFull());
                    // allocUnit hands out the lowest free unit, so units come out as 0, 1, 2 and
                    // so on.
                    EXPECT_EQ(i, map.allocUnit());
                }
                EXPECT_TRUE(map.isFull());
                EXPECT_EQ(fill(c.code, c.full), map.getValue());
                // The flags do not count as units.
                map.setLost(true);
                map.setRegistered(false);
                EXPECT_TRUE(map.isFull());
                // Allocating from a full map throws an InternalException instead of returning a
                // unit.
                EXPECT_EQ("FillMap: allocUnit failed\n", test::messageOf<InternalException>([&] { map.allocUnit(); }));
                // After clearing the middle unit (unit 0 when the capacity is 1), it is the only
                // free one and comes back next.
                map.clear(c.units / 2);
                EXPECT_EQ(c.units / 2, map.allocUnit());
            }
            // Sizes other than 1, 8, 24 and 56, including zero, are refused by the constructor.
            for (std::uint32_t bad : {0u, 2u, 7u, 9u, 57u, 64u}) {
                EXPECT_EQ("invalid size (FillMap): " + std::to_string(bad) + "\n",
                          test::messageOf<InternalException>([&] { FillMap map(bad); }));
            }
        }

        TEST(CrdtBlankTest, AlignedStartAndSize)
        {
            struct Case
            {
                Pair blank;
                std::uint64_t start;
                std::uint32_t size;
            };
            // Traces: {10000 @ 5000} ends at 15000, and its first boundary is 8192, so 6808. {3192
            // @ 5000} ends exactly at 8192, so 0. {3000 @ 5000} ends before 8192 and clamps to 0
            // rather than going negative. {6708 @ 8292} runs from 12288 to 15000, so 2712. {1 @ 0}
            // already starts on a boundary.
            const Case cases[] = {
                {{10000, 5000}, 8192, 6808}, {{100, 8192}, 8192, 100},   {{3192, 5000}, 8192, 0},
                {{3000, 5000}, 8192, 0},     {{6708, 8292}, 12288, 2712}, {{1, 0}, 0, 1},
            };
            for (const Case &c : cases) {
                const Blank blank(c.blank.first, c.blank.second);
                EXPECT_EQ(c.start, blank.alignedStart(P - 1, P)) << c.blank.second;
                EXPECT_EQ(c.size, blank.alignedSize(P - 1, P)) << c.blank.second;
            }
        }

        TEST_F(CrdtTest, StripesOfSixteenByteObjects)
        {
            const std::uint32_t S0 = 1 << 20;
            format(S0);
            // The first 16-byte request opens a one-unit stripe (code 3) at 0, and the high-water
            // mark is the end of the last alloc.
            EXPECT_EQ(0u, crdt->tryAlloc(16));
            EXPECT_EQ(16u, crdt->getHighWaterMark());
            Contents want;
            want.allocs = {{0, 16, fill(3, 1)}};
            want.blanks = {{S0 - 16, 16}};
            want.stripes = {{16, 0}};
            EXPECT_EQ(want, contents());

            // The one-unit stripe is full: it leaves the stripes tree and the next stripe holds 8.
            EXPECT_EQ(16u, crdt->tryAlloc(16));
            // The full one-unit stripe drops its REGISTERED flag. The new stripe has 8 units of 16
            // bytes, 128 bytes at 16, so the blank now starts at 144.
            want.allocs = {{0, 16, fill(3, 1, false)}, {16, 16, fill(2, 1)}};
            want.blanks = {{S0 - 144, 144}};
            want.stripes = {{16, 16}};
            EXPECT_EQ(want, contents());
            EXPECT_EQ(144u, crdt->getHighWaterMark());

            // Units 1 to 7 of the stripe at 16 come out in order: 32, 48, up to 16 + 7 * 16 = 128.
            for (std::uint32_t expected = 32; expected <= 128; expected += 16) {
                EXPECT_EQ(expected, crdt->tryAlloc(16));
            }
            // Every unit is set, yet the flag is still on: the full stripe stays registered until
            // the next request meets it.
            EXPECT_EQ(fill(2, 0xff), std::get<2>(contents().allocs[1]));
            // Full again: the third stripe holds 24.
            EXPECT_EQ(144u, crdt->tryAlloc(16));
            // The third stripe holds 24 units of 16 bytes, 384 bytes from 144 to 528.
            want.allocs = {{0, 16, fill(3, 1, false)}, {16, 16, fill(2, 0xff, false)}, {144, 16, fill(1, 1)}};
            want.blanks = {{S0 - 528, 528}};
            want.stripes = {{16, 144}};
            EXPECT_EQ(want, contents());

            // A unit freed in an unregistered stripe registers it again.
            crdt->free(32);
            // Offset 32 is unit 1 of the stripe at 16, so bit 1 clears (0xff becomes 0xfd) and
            // REGISTERED comes back.
            want.allocs[1] = {16, 16, fill(2, 0xfd)};
            want.stripes = {{16, 16}, {16, 144}};
            EXPECT_EQ(want, contents());
            // Nine units are in use: 1 in the first stripe, 7 in the second and 1 in the third,
            // each 16 bytes.
            EXPECT_EQ(9u * 16, crdt->getAllocatedSize());
            EXPECT_TRUE(crdt->isAllocated(48));
            EXPECT_FALSE(crdt->isAllocated(32));
        }

        TEST_F(CrdtTest, StripeCapacitiesGrowOneEightTwentyFourFiftySix)
        {
            format(1 << 20);
            const std::uint32_t stride = 24;
            // Five stripes of stride 24, each filled completely before the next one opens; the
            // last two both hold 56.
            const std::uint32_t capacities[] = {1, 8, 24, 56, 56};
            std::vector<std::uint32_t> results;
            for (std::uint32_t capacity : capacities) {
                for (std::uint32_t i = 0; i < capacity; ++i) {
                    results.push_back(*crdt->tryAlloc(stride));
                }
            }
            // Back to back: every unit of every stripe, in order.
            for (std::size_t i = 0; i < results.size(); ++i) {
                // Unit i lands at i * 24, so each new stripe starts where the previous one ends.
                ASSERT_EQ(i * stride, results[i]) << i;
            }
            std::vector<std::uint32_t> got;
            for (const auto &[address, s, map] : contents().allocs) {
                // The capacity is read back from each alloc's fill map, in address order.
                got.push_back(FillMap::fromValue(map).getCapacity());
            }
            EXPECT_EQ(std::vector<std::uint32_t>(std::begin(capacities), std::end(capacities)), got);
        }

        TEST_F(CrdtTest, AlignedBlockFromTheAlignedBlanks)
        {
            format(15000);
            // The leftover blank {10000 @ 5000} has 6808 aligned bytes, at least P + 1 and under
            // 4P, so it is in both trees.
            ASSERT_EQ(0u, crdt->tryAlloc(5000));
            Contents before = contents();
            EXPECT_EQ((std::vector<Pair>{{10000, 5000}}), before.blanks);
            EXPECT_EQ((std::vector<Pair>{{10000, 5000}}), before.aligned);

            // The block starts at 8192. That splits the blank into {3192 @ 5000} before it and
            // {6708 @ 8292} after it, with aligned sizes 0 and 2712.
            EXPECT_EQ(8192u, crdt->tryAlloc(100, true));
            const Contents after = contents();
            EXPECT_EQ((std::vector<Pair>{{3192, 5000}, {6708, 8292}}), after.blanks);
            // Neither remainder holds more than a page on page boundaries.
            EXPECT_TRUE(after.aligned.empty());
            EXPECT_EQ((std::vector<AllocKey>{{0, 5000, fill(3, 1)}, {8192, 100, fill(3, 1)}}), after.allocs);
            // The high-water mark is 8192 + 100, the end of the highest alloc.
            EXPECT_EQ(8292u, crdt->getHighWaterMark());
        }

        TEST_F(CrdtTest, LargeAlignedBlocksComeFromTheBlanksBySizePlusAPage)
        {
            format(100000);
            ASSERT_EQ(0u, crdt->tryAlloc(10));
            // Four pages and more are not kept by aligned size.
            EXPECT_EQ(4096u, crdt->tryAlloc(5 * P, true));
            EXPECT_EQ((std::vector<Pair>{{4086, 10}, {100000 - 6 * P, 6 * P}}), contents().blanks);
            // A blank that holds the size only from its first boundary on is not enough.
            format(5 * P + 10);
            ASSERT_EQ(0u, crdt->tryAlloc(10));
            // The blank is {5P @ 10}. From 4096 it holds exactly 4P + 10 bytes, but the search
            // asks for size + P = 5P + 10, which is more than 5P, so the request fails.
            EXPECT_FALSE(crdt->tryAlloc(4 * P + 10, true).has_value());
            // A request of 4P needs 5P, which the blank holds, so it is served at 4096.
            EXPECT_EQ(4096u, crdt->tryAlloc(4 * P, true));
        }

        TEST_F(CrdtTest, TheLargestBlankExactlyAndOneByteMore)
        {
            format(10000);
            for (bool aligned_request : {false, true}) {
                SCOPED_TRACE(aligned_request);
                format(10000);
                // One byte more than the whole area fails, for plain and aligned requests alike,
                // and leaves the trees untouched.
                EXPECT_FALSE(crdt->tryAlloc(10001, aligned_request).has_value());
                // Under four pages on boundaries: the blank is kept by aligned size too.
                EXPECT_EQ(Contents({{}, {{10000, 0}}, {{10000, 0}}, {}}), contents());
                EXPECT_EQ(0u, crdt->tryAlloc(10000, aligned_request));
                EXPECT_TRUE(contents().blanks.empty());
                EXPECT_TRUE(contents().aligned.empty());
                // With the area fully used, even one byte fails.
                EXPECT_FALSE(crdt->tryAlloc(1).has_value());
                EXPECT_FALSE(crdt->tryAlloc(1, true).has_value());
            }
        }

        TEST_F(CrdtTest, FreeingBetweenTwoBlanksMergesThemAndReleasesTheAlloc)
        {
            const std::uint32_t S0 = 1 << 20;
            format(S0);
            ASSERT_EQ(0u, crdt->tryAlloc(100));
            ASSERT_EQ(100u, crdt->tryAlloc(200));
            ASSERT_EQ(300u, crdt->tryAlloc(300));
            // Freeing 0 leaves a blank at 0 with an alloc on its right, so nothing merges and the
            // high-water mark stays at 600.
            crdt->free(0);
            EXPECT_EQ((std::vector<Pair>{{100, 0}, {S0 - 600, 600}}), contents().blanks);
            EXPECT_EQ(600u, crdt->getHighWaterMark());
            // The freed block at 300 merges with the tail blank into {S0 - 300 @ 300}, and the
            // high-water mark drops to the new last alloc end, 300.
            crdt->free(300);
            EXPECT_EQ((std::vector<Pair>{{100, 0}, {S0 - 300, 300}}), contents().blanks);
            EXPECT_EQ(300u, crdt->getHighWaterMark());
            // The middle block merges with blanks on both sides into one blank over the whole
            // area. At 1 MiB its aligned size is 4P or more, so the aligned tree stays empty.
            crdt->free(100);
            EXPECT_EQ(Contents({{}, {{S0, 0}}, {}, {}}), contents());
            EXPECT_EQ(0u, crdt->getHighWaterMark());
            EXPECT_EQ(0u, crdt->getAllocatedSize());
        }

        TEST_F(CrdtTest, BadOffsetsAreRefusedAndChangeNothing)
        {
            format(1 << 20);
            // On a fresh allocator, 0 is not yet an alloc, so both calls are refused.
            EXPECT_EQ("Invalid address: 0\n", badAddress([&] { crdt->free(0); }));
            EXPECT_EQ("Invalid address: 0\n", badAddress([&] { crdt->getAllocSize(0); }));
            for (int i = 0; i < 5; ++i) {
                // The return value is not checked here; by the stripe test above these land at 0,
                // 16, 32, 48 and 64.
                crdt->tryAlloc(16); // 0, then 16..64 in an 8-unit stripe
            }
            crdt->free(32);
            const Contents before = contents();
            struct Case
            {
                std::uint32_t offset;
                const char *why;
            };
            const Case cases[] = {
                {32, "freed already"},       {40, "inside a unit"},         {17, "inside a unit"},
                {80, "a unit never handed out"}, {144, "beyond the stripe's end"}, {500000, "in a blank"},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.why);
                const std::string want = "Invalid address: " + std::to_string(c.offset) + "\n";
                EXPECT_EQ(want, badAddress([&] { crdt->free(c.offset); }));
                EXPECT_EQ(want, badAddress([&] { crdt->getAllocSize(c.offset); }));
                std::uint32_t size = 7;
                // A refused lookup returns false and leaves the size out-parameter at its old
                // value of 7.
                EXPECT_FALSE(crdt->isAllocated(c.offset, &size));
                EXPECT_EQ(7u, size);
            }
            // None of the refused calls changed any tree.
            EXPECT_EQ(before, contents());
            // Offset 48 is still live, and its size is the stripe's stride.
            EXPECT_EQ(16u, crdt->getAllocSize(48));
        }

        TEST_F(CrdtTest, InconsistentTreesAreInternalErrors)
        {
            format(1 << 20);
            // A stripe whose alloc does not exist.
            stripes->insert(Stripe(16, 5000));
            EXPECT_EQ("CRDT_Allocator internal error: alloc not found\n",
                      test::messageOf<InternalException>([&] { crdt->tryAlloc(16); }));

            format(1 << 20);
            ASSERT_EQ(0u, crdt->tryAlloc(100));
            // The blank after the alloc went missing.
            ASSERT_TRUE(blanks->erase(Blank((1 << 20) - 100, 100)).first);
            // Freeing 0 looks for the blank that follows it to merge with, and reports that
            // blank's address and size when it is missing.
            EXPECT_EQ("CRDT_Allocator internal error: blank not found (address = 100, size = " +
                          std::to_string((1 << 20) - 100) + ")\n",
                      test::messageOf<InternalException>([&] { crdt->free(0); }));
        }

        TEST_F(CrdtTest, TakingABlankFromOneTreeTakesItFromTheOther)
        {
            format(64 * P);
            // Carve blanks with aligned sizes of two and three pages.
            ASSERT_EQ(0u, crdt->tryAlloc(10));
            // The 10-byte block at 0 pushes the first aligned block up to P. The later blocks land
            // at 3P and 6P, so the freed 3P block leaves [3P, 6P) between two allocs.
            const auto a = *crdt->tryAlloc(2 * P, true);
            ASSERT_EQ(P, a);
            ASSERT_EQ(3 * P, crdt->tryAlloc(3 * P, true));
            ASSERT_EQ(6 * P, crdt->tryAlloc(100, true));
            crdt->free(3 * P);
            // [3P, 6P) is a blank in both trees; an unaligned request takes it by size.
            const Pair blank{3 * P, 3 * P};
            auto holds = [](const std::vector<Pair> &items, Pair item) {
                return std::count(items.begin(), items.end(), item);
            };
            ASSERT_EQ(1, holds(contents().blanks, blank));
            ASSERT_EQ(1, holds(contents().aligned, blank));
            // The request is 8 bytes short of the blank and is placed at its start, at 3P.
            EXPECT_EQ(3 * P, crdt->tryAlloc(3 * P - 8));
            EXPECT_EQ(0, holds(contents().blanks, blank));
            EXPECT_EQ(0, holds(contents().aligned, blank));
            // Freeing it merges back with the 8-byte remainder, so [3P, 6P) is one blank again in
            // both trees.
            crdt->free(3 * P);
            ASSERT_EQ(1, holds(contents().aligned, blank));
            // An aligned request takes it from the aligned tree and the blanks tree loses it too.
            EXPECT_EQ(3 * P, crdt->tryAlloc(3 * P, true));
            EXPECT_EQ(0, holds(contents().blanks, blank));
            EXPECT_EQ(0, holds(contents().aligned, blank));
        }

        TEST_F(CrdtTest, MinAlignedSizeDecidesWhichBlanksAreKeptByAlignedSize)
        {
            // [100, 8000) has 3904 bytes on page boundaries: under the default minimum (P + 1).
            for (std::optional<std::uint32_t> minimum : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(100),
                                                         std::optional<std::uint32_t>(3904),
                                                         std::optional<std::uint32_t>(3905)}) {
                SCOPED_TRACE(minimum.value_or(0));
                // Each minimum gets a fresh area; an unset optional gives the allocator its
                // default.
                format(64 * P, P, minimum);
                ASSERT_EQ(0u, crdt->tryAlloc(100));
                ASSERT_EQ(100u, crdt->tryAlloc(7900));
                ASSERT_EQ(8000u, crdt->tryAlloc(500));
                crdt->free(100);
                // A set minimum of up to 3904 admits the blank to the aligned tree; the unset
                // default (P + 1) and 3905 do not.
                const bool kept = minimum && *minimum <= 3904;
                const std::vector<Pair> want = kept ? std::vector<Pair>{{7900, 100}} : std::vector<Pair>{};
                EXPECT_EQ(want, contents().aligned);
                // Found either way, through the aligned tree or as size + P - 1 in the blanks tree.
                EXPECT_EQ(4096u, crdt->tryAlloc(3000, true));
                EXPECT_TRUE(contents().aligned.empty());
            }
        }

        TEST_F(CrdtTest, AtTheLowLimitOnlyFreeUnitsOfExistingStripesBelowItAreHandedOut)
        {
            format(1 << 20);
            for (int i = 0; i < 9; ++i) {
                // The return values are not checked here; the ninth request fills the 8-unit
                // stripe [16, 144).
                crdt->tryAlloc(16); // 0, then a full 8-unit stripe at 16
            }
            ASSERT_EQ(144u, crdt->tryAlloc(16)); // a 24-unit stripe [144, 528)
            // Two units of the full stripe at 16 become free, which registers it again.
            crdt->free(16);
            crdt->free(32);
            // The low limit is the high-water mark, 528, so no request may take space that ends
            // above it.
            setLimits(Crdt::Bounds{crdt->getHighWaterMark(), 1 << 19, 1 << 20});
            const Contents before = contents();
            // Neither request fits in any existing stripe, and both would need space beyond 528.
            EXPECT_FALSE(crdt->tryAlloc(100).has_value());
            EXPECT_FALSE(crdt->tryAlloc(100, true).has_value());
            EXPECT_EQ(before, contents());
            // Units of the registered stripes below the limit are still served (full
            // stripes met on the way leave the stripes tree).
            std::set<std::uint32_t> want{16, 32};
            for (std::uint32_t offset = 160; offset < 528; offset += 16) {
                want.insert(offset);
            }
            std::set<std::uint32_t> got;
            int failures = 0;
            for (int i = 0; i < 30; ++i) {
                if (const auto offset = crdt->tryAlloc(16)) {
                    EXPECT_TRUE(got.insert(*offset).second) << *offset;
                } else {
                    ++failures;
                }
            }
            EXPECT_EQ(want, got);
            // 30 attempts against 25 free units: 2 + 23 succeed and 5 fail.
            EXPECT_EQ(5, failures);
            EXPECT_TRUE(contents().stripes.empty());

            // A limit inside a stripe: only units that end below it.
            format(1 << 20);
            crdt->tryAlloc(16);
            ASSERT_EQ(16u, crdt->tryAlloc(16)); // [16, 144), unit 0 taken
            // With the low limit at 64, units 32 to 48 and 48 to 64 end at or below it, while unit
            // 64 to 80 would not.
            setLimits(Crdt::Bounds{64, 1 << 19, 1 << 20});
            EXPECT_EQ(32u, crdt->tryAlloc(16));
            EXPECT_EQ(48u, crdt->tryAlloc(16));
            EXPECT_FALSE(crdt->tryAlloc(16).has_value());
            // Units 0, 1 and 2 of the 8-unit stripe are set, which is 0x07.
            EXPECT_EQ(fill(2, 0x07), std::get<2>(contents().allocs[1]));
        }

        TEST_F(CrdtTest, ABestFitBeyondTheLowLimitGivesWayToALargerBlankBelowIt)
        {
            format(10000);
            ASSERT_EQ(0u, crdt->tryAlloc(1000));
            ASSERT_EQ(1000u, crdt->tryAlloc(300));
            ASSERT_EQ(1300u, crdt->tryAlloc(8500));
            // Freeing 1000 leaves blanks {300 @ 1000} and, after the 8500-byte block that ends at
            // 9800, {200 @ 9800}.
            crdt->free(1000);
            // Blanks {300 @ 1000} and {200 @ 9800}: the smaller one would cross the limit.
            setLimits(Crdt::Bounds{9900, 9950, 10000});
            // The 200-byte blank fits 150 more tightly, but 9800 + 150 = 9950 is beyond 9900, so
            // the block goes to 1000 instead.
            EXPECT_EQ(1000u, crdt->tryAlloc(150));
            EXPECT_EQ((std::vector<Pair>{{150, 1150}, {200, 9800}}), contents().blanks);
            // Without a blank below the limit the request fails.
            EXPECT_FALSE(crdt->tryAlloc(160).has_value());
            setLimits(std::nullopt);
            EXPECT_EQ(9800u, crdt->tryAlloc(160));
        }

        TEST_F(CrdtTest, StripesNearTheMiddleLimitAreLostAndRegisteredAgainLater)
        {
            format(1 << 20);
            for (int i = 0; i < 9; ++i) {
                crdt->tryAlloc(16);
            }
            // The return values of the nine requests before this are not checked.
            ASSERT_EQ(144u, crdt->tryAlloc(16)); // the 8-unit stripe at 16 is now unregistered
            const std::uint64_t allocated = crdt->getAllocatedSize();
            // The middle limit is set at the high-water mark, 528; the low limit of 1000 is above
            // it.
            setLimits(Crdt::Bounds{1000, crdt->getHighWaterMark(), 1 << 20});
            crdt->free(32);
            // Freeing unit 1 of the unregistered stripe at 16 sets LOST instead of REGISTERED, so
            // the stripe stays out of the stripes tree.
            EXPECT_EQ(fill(2, 0xfd, false, true), std::get<2>(contents().allocs[1]));
            EXPECT_EQ((std::vector<Pair>{{16, 144}}), contents().stripes);
            // A lost stripe counts with its full capacity, 8 * 16 = 128 bytes.
            EXPECT_EQ(128u, crdt->getLostSize());
            // The freed 16 bytes leave the allocated size, but the 128 lost bytes are added to it.
            EXPECT_EQ(allocated - 16 + 128, crdt->getAllocatedSize());
            // Still beyond the middle limit: it stays lost.
            crdt->free(48);
            EXPECT_EQ(fill(2, 0xf9, false, true), std::get<2>(contents().allocs[1]));
            EXPECT_EQ(128u, crdt->getLostSize());

            // With the middle limit raised to 512 KiB, the next free in the lost stripe registers
            // it again and clears LOST.
            setLimits(Crdt::Bounds{1 << 19, 1 << 19, 1 << 20});
            crdt->free(64);
            EXPECT_EQ(fill(2, 0xf1), std::get<2>(contents().allocs[1]));
            EXPECT_EQ((std::vector<Pair>{{16, 16}, {16, 144}}), contents().stripes);
            EXPECT_EQ(0u, crdt->getLostSize());
            // Three units (32, 48 and 64) have been freed, and no lost bytes remain in the count.
            EXPECT_EQ(allocated - 48, crdt->getAllocatedSize());
        }

        TEST_F(CrdtTest, EmptyAllocsStayNearTheHighLimit)
        {
            format(1 << 20);
            ASSERT_EQ(0u, crdt->tryAlloc(100));
            ASSERT_EQ(100u, crdt->tryAlloc(200));
            // High-water mark 300 is above high - 2P.
            setLimits(Crdt::Bounds{0, 0, 300 + 2 * P - 1});
            crdt->free(100);
            // The emptied one-unit alloc at 100 stays, with no units set and still registered, and
            // it appears in the stripes tree with stride 200.
            EXPECT_EQ((std::vector<AllocKey>{{0, 100, fill(3, 1)}, {100, 200, fill(3, 0)}}), contents().allocs);
            EXPECT_EQ((std::vector<Pair>{{100, 0}, {200, 100}}), contents().stripes);
            // Although it is kept, the emptied block no longer counts as allocated.
            EXPECT_FALSE(crdt->isAllocated(100));
            // Exactly at high - 2P it is released.
            setLimits(Crdt::Bounds{0, 0, 300 + 2 * P});
            crdt->free(0);
            // The block at 0 is released. The empty alloc at 100, kept earlier, stays.
            EXPECT_EQ((std::vector<AllocKey>{{100, 200, fill(3, 0)}}), contents().allocs);
        }

        TEST_F(CrdtTest, ReleasingALostStripeGivesBackItsBytes)
        {
            format(1 << 20);
            for (int i = 0; i < 9; ++i) {
                crdt->tryAlloc(16);
            }
            ASSERT_EQ(144u, crdt->tryAlloc(16));
            const std::uint64_t allocated = crdt->getAllocatedSize();
            // With the middle limit at 0, the first free marks the stripe at 16 as lost.
            setLimits(Crdt::Bounds{1000, 0, 1 << 20});
            for (std::uint32_t offset = 16; offset < 144; offset += 16) {
                crdt->free(offset);
            }
            // The stripe went lost at its first free and was released with its last.
            EXPECT_EQ((std::vector<AllocKey>{{0, 16, fill(3, 1, false)}, {144, 16, fill(1, 1)}}), contents().allocs);
            // The released stripe becomes the blank {128 @ 16}. It does not merge, because the
            // allocs at 0 and 144 sit on either side.
            EXPECT_EQ((std::vector<Pair>{{128, 16}, {(1 << 20) - 528, 528}}), contents().blanks);
            EXPECT_EQ(0u, crdt->getLostSize());
            // The 128 lost bytes are gone from both counts, which leaves the allocated size 128
            // below its starting value.
            EXPECT_EQ(allocated - 128, crdt->getAllocatedSize());
        }

        TEST_F(CrdtTest, ZeroBytesAreNotHandedOut)
        {
            format(1 << 20);
            EXPECT_FALSE(crdt->tryAlloc(0).has_value());
            EXPECT_FALSE(crdt->tryAlloc(0, true).has_value());
            // The only blank covers 1 MiB, which is not kept by aligned size, so the aligned tree
            // stays empty.
            EXPECT_EQ(Contents({{}, {{1 << 20, 0}}, {}, {}}), contents());
        }

        TEST_F(CrdtTest, TheStateSurvivesReopeningAndTheCacheStartsEmpty)
        {
            format(1 << 20);
            for (int i = 0; i < 5; ++i) {
                crdt->tryAlloc(16); // 0, 16, 32, 48, 64: the 8-unit stripe is cached
            }
            // The 3000-byte block lands at 144, just after the 8-unit stripe [16, 144).
            ASSERT_EQ(3000u - 3000 + 144, crdt->tryAlloc(3000));
            const Contents before = contents();
            reopen();
            EXPECT_EQ(before, contents());
            // The high-water mark is 144 + 3000 = 3144.
            EXPECT_EQ(3144u, crdt->getHighWaterMark());
            // The allocated size starts again at 0 for a reopened allocator rather than being read
            // from the trees.
            EXPECT_EQ(0u, crdt->getAllocatedSize());
            // The stripe is found again through the trees.
            EXPECT_EQ(80u, crdt->tryAlloc(16));
            crdt->free(16);
            EXPECT_EQ(16u, crdt->tryAlloc(16));
        }

        // ---- random operations against a model ----

        struct ModelCheck
        {
            // Each live block maps from its offset to the size it was asked for; only blocks that
            // tryAlloc actually returned are recorded.
            std::map<std::uint32_t, std::uint32_t> live; // offset -> size
            // Counts since the last reopenChecked, because a reopened allocator starts its
            // allocated size again at 0.
            std::uint64_t net = 0;                       // bytes allocated minus freed since construction
            // Lost bytes already in the trees when the allocator was reopened; its own lost count
            // covers only those lost since then.
            std::uint64_t lost_at_open = 0;
            // Offsets freed since the last check, which check() uses to confirm they no longer
            // resolve.
            std::vector<std::uint32_t> freed; // since the last check
        };

        // Runs the model tests once for each node size given by the parameter.
        class CrdtModelTest : public CrdtTest, public ::testing::WithParamInterface<std::uint16_t>
        {
        protected:
            ModelCheck model;

            // Adds stride times capacity for every alloc whose fill map is marked lost.
            std::uint64_t lostNow() const
            {
                std::uint64_t sum = 0;
                for (const auto &[address, stride, map] : contents().allocs) {
                    const FillMap fm = FillMap::fromValue(map);
                    if (fm.isLost()) {
                        sum += std::uint64_t(stride) * fm.getCapacity();
                    }
                }
                return sum;
            }

            // Reopens, then resets the model's baselines to match the new allocator's counters.
            void reopenChecked()
            {
                reopen();
                model.net = 0;
                model.lost_at_open = lostNow();
            }

            // Everything the trees must agree on, with each other and with the model.
            void check(const std::string &where)
            {
                SCOPED_TRACE(where);
                const Contents c = contents();
                // A half-open span [begin, end) that is either an alloc (stride times capacity) or
                // a blank.
                struct Range
                {
                    std::uint64_t begin, end;
                    bool blank;
                };
                std::vector<Range> ranges;
                std::set<Pair> registered;
                std::size_t units = 0;
                std::uint64_t lost = 0;
                for (const auto &[address, stride, map] : c.allocs) {
                    const FillMap fm = FillMap::fromValue(map);
                    // No bits above bit 59 may be set. In the low 56 bits, anything outside
                    // UNITS_MASK must also fall inside the full mask of the map's capacity code.
                    ASSERT_EQ(0u, map >> 60);
                    ASSERT_EQ(0u, (map & ~FillMap::UNITS_MASK & 0x00ffffffffffffffull) &
                                      ~FillMap::FULL_MASKS[fm.getCode()]);
                    // A stripe is registered or lost, never both.
                    ASSERT_FALSE(fm.isRegistered() && fm.isLost());
                    ranges.push_back({address, address + std::uint64_t(stride) * fm.getCapacity(), false});
                    if (fm.isRegistered()) {
                        registered.insert({stride, address});
                    }
                    if (fm.isLost()) {
                        lost += std::uint64_t(stride) * fm.getCapacity();
                    }
                    // Each set unit bit in the low 56 bits is counted once, which is matched
                    // against the number of live blocks below.
                    units += std::popcount(map & 0x00ffffffffffffffull);
                }
                std::set<Pair> qualifying;
                for (const Pair &b : c.blanks) {
                    ranges.push_back({b.second, std::uint64_t(b.second) + b.first, true});
                    const std::uint32_t aligned_size = alignedSizeOf(b);
                    // A blank belongs in the aligned tree exactly when its aligned size is at
                    // least the minimum (P + 1 by default) and under 4P, as the single tests above
                    // show.
                    if (aligned_size >= min_aligned.value_or(P + 1) && aligned_size < 4 * P) {
                        qualifying.insert(b);
                    }
                    ASSERT_GT(b.first, 0u);
                }
                // Once sorted, the spans must tile [0, area) with no gaps, no overlaps and no two
                // blanks side by side, because adjacent blanks should have merged.
                std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
                std::uint64_t at = 0;
                for (std::size_t i = 0; i < ranges.size(); ++i) {
                    ASSERT_EQ(at, ranges[i].begin) << "gap or overlap at range " << i;
                    ASSERT_FALSE(i > 0 && ranges[i].blank && ranges[i - 1].blank) << "adjacent blanks at " << at;
                    at = ranges[i].end;
                }
                ASSERT_EQ(area, at);
                ASSERT_EQ(qualifying, std::set<Pair>(c.aligned.begin(), c.aligned.end()));
                // The set comparison would hide duplicate entries, so the tree's size is checked
                // as well.
                ASSERT_EQ(c.aligned.size(), qualifying.size());
                ASSERT_EQ(registered, std::set<Pair>(c.stripes.begin(), c.stripes.end()));
                // The stripes tree must hold exactly the allocs whose fill map is registered.
                ASSERT_EQ(c.stripes.size(), registered.size());
                // The high-water mark is the end of the last alloc: the last span, or the one
                // before a trailing blank. It is 0 when no alloc exists, and an alloc guarantees
                // that index size - 2 is valid.
                const std::uint64_t hwm = c.allocs.empty() ? 0 : ranges.back().blank
                                                                     ? ranges[ranges.size() - 2].end
                                                                     : ranges.back().end;
                ASSERT_EQ(hwm, crdt->getHighWaterMark());

                // Every live block is a set unit of its own size, and nothing else is set.
                ASSERT_EQ(model.live.size(), units);
                for (const auto &[offset, size] : model.live) {
                    std::uint32_t got = 0;
                    ASSERT_TRUE(crdt->isAllocated(offset, &got)) << offset;
                    ASSERT_EQ(size, got) << offset;
                }
                // Size lookups remember what they found: a unit freed since then is gone.
                for (const std::uint32_t offset : model.freed) {
                    // An offset handed out again since it was freed is live once more and is
                    // skipped.
                    if (!model.live.count(offset)) {
                        ASSERT_FALSE(crdt->isAllocated(offset)) << offset;
                        ASSERT_THROW(crdt->getAllocSize(offset), BadAddressException) << offset;
                    }
                }
                model.freed.clear();
                // Lost bytes are part of the allocated size, so taking them away must leave
                // exactly the model's net bytes.
                ASSERT_EQ(model.net, crdt->getAllocatedSize() - crdt->getLostSize());
                // Only the lost bytes added since opening count toward getLostSize.
                ASSERT_EQ(lost - model.lost_at_open, crdt->getLostSize());
            }

            std::uint32_t randomSize(std::mt19937_64 &random)
            {
                // Six draws in ten pick from a list of common sizes, including P - 1, P and P + 1
                // around a page; the rest are uniform in [1, 3P].
                static const std::uint32_t common[] = {1, 8, 16, 24, 40, 100, 1000, P - 1, P, P + 1};
                const auto pick = random() % 10;
                if (pick < 6) {
                    return common[random() % std::size(common)];
                }
                return 1 + static_cast<std::uint32_t>(random() % (3 * P));
            }

            // Seeding std::mt19937_64 makes each run repeatable. Operations are chosen out of 100:
            // 50 allocations, 38 frees, 4 refused frees, 3 limit changes when limits are on, 2
            // commits (5 when limits are off, since those draws fall through), 1 reopen and 2
            // plain checks.
            void run(std::uint64_t seed, int steps, bool with_limits)
            {
                format(1 << 20, GetParam());
                model = {};
                std::mt19937_64 random(seed);
                for (int step = 0; step < steps; ++step) {
                    const std::string where = "step " + std::to_string(step);
                    const auto op = random() % 100;
                    if (op < 50) {
                        const std::uint32_t size = randomSize(random);
                        const bool aligned_request = random() % 4 == 0;
                        // Runs of one size are what the stripe cache serves.
                        const int burst = random() % 3 == 0 ? 1 + static_cast<int>(random() % 40) : 1;
                        for (int i = 0; i < burst; ++i) {
                            const auto result = crdt->tryAlloc(size, aligned_request);
                            if (result) {
                                const std::uint32_t offset = *result;
                                // Every block lies inside the area, and aligned blocks start on a
                                // page boundary.
                                ASSERT_LE(std::uint64_t(offset) + size, area) << where;
                                if (aligned_request) {
                                    ASSERT_EQ(0u, offset % P) << where;
                                }
                                if (limits) {
                                    // New blocks stay below the low limit.
                                    ASSERT_LE(std::uint64_t(offset) + size, std::get<0>(*limits)) << where;
                                }
                                // The new block must not overlap the next live block or the one
                                // before it in the model.
                                auto after = model.live.lower_bound(offset);
                                ASSERT_TRUE(after == model.live.end() || after->first >= offset + size) << where;
                                if (after != model.live.begin()) {
                                    const auto before = std::prev(after);
                                    ASSERT_LE(before->first + before->second, offset) << where;
                                }
                                model.live[offset] = size;
                                model.net += size;
                            }
                        }
                    } else if (op < 88) {
                        const int burst = random() % 3 == 0 ? 1 + static_cast<int>(random() % 40) : 1;
                        for (int i = 0; i < burst && !model.live.empty(); ++i) {
                            auto it = model.live.begin();
                            // Picks a live block uniformly by advancing a random distance from the
                            // start of the map.
                            std::advance(it, random() % model.live.size());
                            crdt->free(it->first);
                            model.freed.push_back(it->first);
                            model.net -= it->second;
                            model.live.erase(it);
                        }
                    } else if (op < 92) {
                        // Any offset that is not the start of a live block, including one inside a
                        // block, must be refused and must leave all trees unchanged.
                        const std::uint32_t offset = static_cast<std::uint32_t>(random() % area);
                        if (model.live.count(offset)) {
                            continue;
                        }
                        const Contents before = contents();
                        ASSERT_THROW(crdt->free(offset), BadAddressException) << where;
                        ASSERT_EQ(before, contents()) << where;
                    } else if (op < 95 && with_limits) {
                        if (random() % 3 == 0) {
                            setLimits(std::nullopt);
                        } else {
                            // low is below area, middle lies in [low, area), and high lies in
                            // [middle, area].
                            const std::uint32_t low = static_cast<std::uint32_t>(random() % area);
                            const std::uint32_t middle = low + static_cast<std::uint32_t>(random() % (area - low));
                            const std::uint32_t high = middle + static_cast<std::uint32_t>(random() % (area - middle + 1));
                            setLimits(Crdt::Bounds{low, middle, high});
                        }
                    } else if (op < 97) {
                        // Commits without reopening, and the same allocator carries on with an
                        // empty stripe cache.
                        commitAndDetach();
                    } else if (op < 98) {
                        reopenChecked();
                    }
                    check(where);
                    // A failed ASSERT inside check() only leaves check itself, so the loop has to
                    // stop here.
                    if (HasFatalFailure()) {
                        return;
                    }
                }
                // Everything freed: one blank again (nothing is kept without limits).
                setLimits(std::nullopt);
                for (const auto &[offset, size] : model.live) {
                    crdt->free(offset);
                }
                model.live.clear();
                const Contents c = contents();
                for (const auto &[address, stride, map] : c.allocs) {
                    // Only empty allocs kept near a high limit may remain.
                    ASSERT_EQ(0u, map & 0x00ffffffffffffffull) << address;
                }
                // If every alloc was released, the blanks must have merged back into one blank
                // covering the whole area.
                if (c.allocs.empty()) {
                    ASSERT_EQ((std::vector<Pair>{{area, 0}}), c.blanks);
                }
            }
        };

        // Records of one size overwritten over and over, each old one freed at the
        // next commit (as deferred frees are), in the order they were written or at
        // random. The units freed by one commit must serve the next commits'
        // allocations: the area in use stays near what is live plus one commit's
        // worth of pending frees. Random order leaves free units scattered over many
        // stripes; a search that gives up at the first full stripe it meets cuts a
        // new stripe instead and the area grows several times over.
        TEST_F(CrdtTest, OverwritesFreedAtEachCommitReuseTheirUnits)
        {
            // 4000 live records, freed in batches of 400 pending frees followed by a commit.
            constexpr std::size_t RECORDS = 4000;
            constexpr std::size_t BATCH = 400;
            for (const bool in_order : {true, false}) {
                for (const std::uint32_t stride : {16u, 203u, 1030u}) {
                    SCOPED_TRACE(testing::Message() << "in order " << in_order << ", stride " << stride);
                    // A 64 MiB area, far larger than the records need, so a failure shows up as a
                    // rising high-water mark rather than a failed request.
                    format(64u << 20);
                    std::vector<std::uint32_t> live;
                    for (std::size_t i = 0; i < RECORDS; ++i) {
                        live.push_back(*crdt->tryAlloc(stride));
                    }
                    // The high-water mark after the first fill is the baseline.
                    commitAndDetach();
                    const std::uint64_t first_mark = crdt->getHighWaterMark();
                    // The random order is seeded by the stride, so each stride repeats the same
                    // sequence.
                    std::mt19937 random(stride);
                    std::vector<std::uint32_t> pending;
                    for (std::size_t n = 0; n < 10 * RECORDS; ++n) {
                        const std::size_t i = in_order ? n % RECORDS : random() % RECORDS;
                        pending.push_back(live[i]);
                        // The replacement is allocated before its predecessor is freed, so it can
                        // never reuse its own predecessor's unit.
                        live[i] = *crdt->tryAlloc(stride);
                        if ((n + 1) % BATCH == 0) {
                            for (const std::uint32_t offset : pending) {
                                crdt->free(offset);
                            }
                            pending.clear();
                            commitAndDetach();
                            // After each batch, the high-water mark must stay within 1.25 times
                            // the baseline.
                            ASSERT_LE(crdt->getHighWaterMark(), first_mark + first_mark / 4) << n;
                        }
                    }
                    // Everything freed is accounted for: only the live records stay allocated.
                    EXPECT_EQ(std::uint64_t(RECORDS) * stride, crdt->getAllocatedSize());
                    for (const std::uint32_t offset : live) {
                        // Every live record still reports its own stride as its size.
                        ASSERT_EQ(stride, crdt->getAllocSize(offset));
                    }
                }
            }
        }

        TEST_P(CrdtModelTest, RandomAllocationsAndFreesKeepTheAreaTiled)
        {
            // Deriving the seed from the node size gives each instantiation its own operation
            // sequence; this variant never sets limits.
            run(GetParam() * 7919u + 1, 3000, false);
        }

        TEST_P(CrdtModelTest, RandomAllocationsUnderMovingLimits)
        {
            // Uses a different seed formula from the test above, and moves the limits at random
            // along the way.
            run(GetParam() * 104729u + 5, 3000, true);
        }

        // Small nodes make the trees several levels deep, so walks cross nodes.
        INSTANTIATE_TEST_SUITE_P(NodeSizes, CrdtModelTest, ::testing::Values(std::uint16_t(160), std::uint16_t(512),
                                                                               std::uint16_t(4096)));

    }
}
