/*
 * Tests v_bvector, a vector whose items live in allocator blocks reached from a header. A small
 * vector keeps one block sized by a size class. A full block holds 2^itemShift items, and larger
 * vectors add levels of index blocks that hold 8-byte child addresses. The fixture's TestSpace has
 * a TestAllocator that reports allocation sizes and live and free counts, so tests check block
 * layout directly and read index slots through child. Other tests inject allocation failures
 * through a live limit, compare random operation runs against std::vector, reopen vectors from
 * their header address and walk one vector from several threads.
 */
#include "core/collections/vector/v_bvector.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/TestAllocator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        // Page size of the fixture's memspace; with it a full block holds 256 nine-byte items or
        // 4096 bytes, and an index block 512 addresses, as the tests below check.
        constexpr std::uint64_t PAGE = 4096;

#pragma pack(push, 1)
        // The shape of a list item: a storage-class byte and a 64-bit value.
        struct Item9
        {
            std::uint8_t m_class = 0;
            std::uint64_t m_value = 0;
            bool operator==(const Item9 &) const = default;
        };
#pragma pack(pop)
        // Packing leaves no padding bytes, so comparing Item9 values with memcmp in differential
        // sees only field bytes.
        static_assert(sizeof(Item9) == 9);

        // The class byte runs from 1 to 7 and is never 0, so an item made here never equals the
        // zero Item9{} that newly exposed slots read as; n = 2 gives class 3 and value 2000006.
        Item9 item9(std::uint64_t n) { return Item9{std::uint8_t(n % 7 + 1), n * 1000003}; }

        // Makes the n-th test item for each item type used below; the byte case yields 1 to 251
        // and never 0, for the same reason as item9.
        template <typename T> T makeItem(std::uint64_t n)
        {
            if constexpr (std::is_same_v<T, Item9>) {
                return item9(n);
            } else if constexpr (std::is_same_v<T, std::byte>) {
                return std::byte(n % 251 + 1);
            } else {
                return T(n * 2654435761u + 1);
            }
        }

        // Reads the slot-th child address out of an index block, whose data is an array of 8-byte
        // addresses, so slot 1 sits at byte offset 8; memcpy copies the bytes instead of casting
        // the pointer, so no alignment is assumed.
        AddressType child(Memspace &ms, AddressType index_block, std::uint64_t slot)
        {
            BlockPtr block(ms, index_block, 0);
            AddressType address;
            std::memcpy(&address, block.getData() + 8 * slot, 8);
            return address;
        }

        class BVectorTest : public ::testing::Test
        {
        protected:
            // gtest builds a new fixture for each test, so each test starts with its own space and
            // its own allocator counts.
            test::TestSpace space{PAGE};
            Memspace &ms = space.m_memspace;
            test::TestAllocator &alloc = *space.m_allocator;

            // Allocation size of the vector's root block: the single data block while the vector
            // has one level, the index root once it has more.
            std::size_t rootSize(const auto &vector) { return alloc.getAllocSize(std::uint64_t(vector.getHeader().m_root)); }
        };

        // The block a single-block vector keeps for n items.
        TEST_F(BVectorTest, SizeClassesFollowTheItemCount)
        {
            struct Case
            {
                std::uint64_t count;
                std::uint32_t size_class;
                std::size_t block_bytes;
            };
            // Class c holds 2^(8 - c) nine-byte items: 5 items round up to 8, which is class 5 at
            // 8 × 9 = 72 bytes, and 129 to 256 items all share the full class-0 block of 2304
            // bytes.
            const std::vector<Case> nine_byte{{1, 8, 9},       {2, 7, 18},     {3, 6, 36},   {5, 5, 72},
                                              {128, 1, 1152},  {129, 0, 2304}, {256, 0, 2304}};
            for (const Case &c : nine_byte) {
                v_bvector<Item9> v;
                v.initNewPlain(ms);
                for (std::uint64_t i = 0; i < c.count; ++i) {
                    v.push_back(item9(i));
                }
                EXPECT_EQ(c.size_class, v.sizeClass()) << c.count;
                EXPECT_EQ(c.block_bytes, rootSize(v)) << c.count;
                EXPECT_EQ(1u, v.getLevelCount(c.count)) << c.count;
                for (std::uint64_t i = 0; i < c.count; ++i) {
                    ASSERT_EQ(item9(i), v.getItem(i)) << c.count << " items, item " << i;
                }
            }
            // For bytes the shift is 12: class 12 holds one byte, class 1 holds 2048, and 2049
            // bytes take the full 4096-byte block; 3 bytes round up to 4.
            const std::vector<Case> bytes{{1, 12, 1}, {2, 11, 2}, {3, 10, 4}, {2048, 1, 2048}, {2049, 0, 4096}};
            for (const Case &c : bytes) {
                v_bvector<std::byte> v;
                v.initNewPlain(ms);
                v.growBy(c.count);
                EXPECT_EQ(c.size_class, v.sizeClass()) << c.count;
                EXPECT_EQ(c.block_bytes, rootSize(v)) << c.count;
            }
            v_bvector<std::byte> empty;
            empty.initNewPlain(ms);
            // An empty vector reports one class past the smallest, 12 + 1 = 13 for bytes, has no
            // root block and has zero levels.
            EXPECT_EQ(13u, empty.getSizeClass(0));
            EXPECT_EQ(0u, std::uint64_t(empty.getHeader().m_root));
            EXPECT_EQ(0u, empty.getLevelCount(0));
            EXPECT_EQ(9u, v_bvector<Item9>(mptr(ms, empty.getAddress())).getSizeClass(0))
                << "for 9-byte items s = 8, so n = 0 gives s + 1";

            // Full blocks only: one item takes a whole block, the header a whole page.
            v_bvector<std::byte> full;
            full.initNewPlain(ms, bvector::FULL_BLOCKS);
            full.push_back(std::byte(7));
            EXPECT_EQ(0u, full.sizeClass());
            EXPECT_EQ(4096u, rootSize(full));
            EXPECT_EQ(PAGE, alloc.getAllocSize(full.getAddress()));
            // Reopening from the header address must accept the page-sized header and find the
            // byte in the full block.
            v_bvector<std::byte> reopened(mptr(ms, full.getAddress()));
            EXPECT_EQ(std::byte(7), reopened.getItem(0));
        }

        TEST_F(BVectorTest, GrowingPastAClassMovesTheItemsIntoTheNextBlock)
        {
            v_bvector<Item9> v;
            v.initNewPlain(ms);
            for (std::uint64_t i = 0; i < 3; ++i) {
                v.push_back(item9(i));
            }
            // Three items sit in class 6, a 36-byte block with room for four, so the fourth append
            // must keep this address.
            const AddressType small = std::uint64_t(v.getHeader().m_root);
            const std::size_t frees = alloc.getFreeCount();
            v.push_back(item9(3));
            EXPECT_EQ(small, std::uint64_t(v.getHeader().m_root)) << "4 items still fit the 36-byte block";
            // The fifth item needs eight slots: class 5 at 72 bytes, and the 36-byte block is
            // freed once its items have moved.
            v.push_back(item9(4));
            EXPECT_EQ(5u, v.sizeClass());
            EXPECT_EQ(72u, rootSize(v));
            EXPECT_EQ(frees + 1, alloc.getFreeCount()) << "the old block is freed";
            for (std::uint64_t i = 0; i < 5; ++i) {
                EXPECT_EQ(item9(i), v.getItem(i));
            }
        }

        TEST_F(BVectorTest, The257thListItemGoesIntoASecondFullBlock)
        {
            v_bvector<Item9> v;
            v.initNewPlain(ms);
            for (std::uint64_t i = 0; i < 256; ++i) {
                v.push_back(item9(i));
            }
            // 256 items fill the class-0 block exactly, so the next append cannot grow it in
            // place.
            const AddressType first = std::uint64_t(v.getHeader().m_root);
            // The 257th item adds a 4096-byte index root whose slot 0 is the old block and slot 1
            // a new block, allocated straight at the full 2304 bytes and not at a small class.
            v.push_back(item9(256));
            const AddressType root = std::uint64_t(v.getHeader().m_root);
            EXPECT_EQ(2u, v.getLevelCount(257));
            EXPECT_EQ(4096u, alloc.getAllocSize(root));
            EXPECT_EQ(first, child(ms, root, 0));
            EXPECT_EQ(2304u, alloc.getAllocSize(child(ms, root, 1)));
            EXPECT_EQ(item9(256), v.getItem(256));
            EXPECT_EQ(item9(255), v.getItem(255));
        }

        TEST_F(BVectorTest, The4097thByteAddsAnIndexRoot)
        {
            v_bvector<std::byte> v;
            v.initNewPlain(ms);
            v.growBy(4096);
            EXPECT_EQ(1u, v.getLevelCount(v.size()));
            const AddressType old_root = std::uint64_t(v.getHeader().m_root);
            // Byte 4097 needs a second 4096-byte block; the old root becomes child 0 of a new
            // index root, and slot 2 reads 0 because no child has been placed there.
            v.push_back(std::byte(9));
            const AddressType root = std::uint64_t(v.getHeader().m_root);
            EXPECT_EQ(2u, v.getLevelCount(v.size()));
            EXPECT_EQ(old_root, child(ms, root, 0));
            const AddressType second = child(ms, root, 1);
            EXPECT_NE(0u, second);
            EXPECT_EQ(0u, child(ms, root, 2));
            // Opens the second child as a 4096-byte block and checks that its first byte holds the
            // appended 9.
            BlockPtr block(ms, second, 4096);
            EXPECT_EQ(std::byte(9), block.getData()[0]);
        }

        // 8-way index blocks and 4-item data blocks: three levels from 33 items.
        TEST(BVectorSmallPages, GrowAndShrinkAcrossThreeLevels)
        {
            test::TestSpace space(64);
            Memspace &ms = space.m_memspace;
            // Live allocations before the vector exists, so the later counts measure only the
            // header and its blocks.
            const std::size_t baseline = space.m_allocator->getLiveCount();
            v_bvector<Item9> v;
            v.initNewPlain(ms);
            // On 64-byte pages 4 nine-byte items (36 bytes) fit a block but 8 (72) do not, giving
            // item shift 2; 8 addresses of 8 bytes fill a page, giving index shift 3.
            EXPECT_EQ(2u, v.getItemShift());
            EXPECT_EQ(3u, v.getIndexShift());
            std::vector<Item9> model;
            // (count, levels): 4 items per block, 8 blocks per index block.
            const std::vector<std::pair<std::uint64_t, std::uint32_t>> steps{
                {4, 1}, {5, 2}, {32, 2}, {33, 3}, {256, 3}, {257, 4}, {300, 4},
                {257, 4}, {256, 3}, {100, 3}, {33, 3}, {32, 2}, {9, 2}, {5, 2}, {4, 1}, {3, 1}, {0, 0}};
            // Each step reaches its count by appends or by one shrinkBy, crossing every level
            // boundary up and then down: 4 items need one level, 5 two, 33 three and 257 four.
            for (const auto &[count, levels] : steps) {
                while (model.size() < count) {
                    model.push_back(item9(model.size()));
                    v.push_back(model.back());
                }
                if (model.size() > count) {
                    v.shrinkBy(model.size() - count);
                    model.resize(count);
                }
                ASSERT_EQ(count, v.size());
                EXPECT_EQ(levels, v.getLevelCount(count)) << count;
                // Blocks: the data blocks plus the index blocks the levels need.
                std::uint64_t blocks = 0;
                // Counts the blocks level by level: 33 items give 9 data blocks, then 2 index
                // blocks, then 1 root, 12 in all; a count of 0 has no levels and so no blocks.
                for (std::uint64_t n = (count + 3) / 4, level = 0; level < levels; ++level, n = (n + 7) / 8) {
                    blocks += n;
                }
                // The added 1 is the header allocation; the sum counts a small-class last block as
                // one block like any other.
                EXPECT_EQ(baseline + 1 + blocks, space.m_allocator->getLiveCount()) << count;
                for (std::uint64_t i = 0; i < count; ++i) {
                    ASSERT_EQ(model[i], v.getItem(i)) << count << " items, item " << i;
                }
                // And once more through a freshly opened vector.
                v_bvector<Item9> reopened(mptr(ms, v.getAddress()));
                std::uint64_t i = 0;
                for (auto it = reopened.begin(), end = reopened.end(); it != end; ++it, ++i) {
                    ASSERT_EQ(model[i], *it) << count << " items, item " << i;
                }
                EXPECT_EQ(count, i);
            }
            // After the last step to zero the root is 0; growBy then gives destroy a populated
            // tree to free along with the header, which must bring the live count back to the
            // baseline.
            EXPECT_EQ(0u, std::uint64_t(v.getHeader().m_root));
            v.growBy(150);
            v.destroy();
            EXPECT_TRUE(v.isNull());
            EXPECT_EQ(baseline, space.m_allocator->getLiveCount());
        }

        TEST_F(BVectorTest, ShrinkingFreesTrailingBlocksAndReclassesTheLastOne)
        {
            const std::size_t baseline = alloc.getLiveCount();
            v_bvector<Item9> v;
            v.initNewPlain(ms);
            for (std::uint64_t i = 0; i < 200; ++i) {
                v.push_back(item9(i));
            }
            // 200 - 197: one block, re-classed to class 6 holding the first three items.
            v.shrinkBy(197);
            EXPECT_EQ(3u, v.size());
            EXPECT_EQ(6u, v.sizeClass());
            EXPECT_EQ(36u, rootSize(v));
            // Two live allocations remain, the header and the one re-classed data block; the index
            // root and the second data block are gone.
            EXPECT_EQ(baseline + 2, alloc.getLiveCount());
            for (std::uint64_t i = 0; i < 3; ++i) {
                EXPECT_EQ(item9(i), v.getItem(i));
            }

            // Two blocks to one: the second block and the index root go.
            v_bvector<Item9> two;
            two.initNewPlain(ms);
            for (std::uint64_t i = 0; i < 300; ++i) {
                two.push_back(item9(i));
            }
            const AddressType first = child(ms, std::uint64_t(two.getHeader().m_root), 0);
            const std::size_t live = alloc.getLiveCount();
            // 300 − 44 = 256 items fit one full block, so the index root and the second data block
            // are freed and the first block becomes the root itself.
            two.shrinkBy(44);
            EXPECT_EQ(first, std::uint64_t(two.getHeader().m_root));
            EXPECT_EQ(live - 2, alloc.getLiveCount());
            EXPECT_EQ(1u, two.getLevelCount(256));
            EXPECT_EQ(item9(255), two.getItem(255));

            // To nothing: every block goes, the root is 0 and nothing is re-classed.
            const std::size_t frees = alloc.getFreeCount();
            // Exactly one free follows: the single remaining full block, with no index block or
            // smaller block involved.
            two.shrinkBy(256);
            EXPECT_EQ(0u, std::uint64_t(two.getHeader().m_root));
            EXPECT_EQ(0u, two.size());
            EXPECT_EQ(frees + 1, alloc.getFreeCount());

            // More than the size is refused and changes nothing.
            v.shrinkBy(0);
            EXPECT_EQ("v_bvector: cannot remove 4 items of 3\n",
                      test::messageOf<InternalException>([&] { v.shrinkBy(4); }));
            EXPECT_EQ(3u, v.size());
            EXPECT_EQ(item9(2), v.getItem(2));
        }

        // Growth after a shrink shows zero items, never what the shrink left behind.
        TEST_F(BVectorTest, SlotsExposedByGrowthReadZero)
        {
            struct Case
            {
                std::uint64_t fill;
                std::uint64_t keep;
                std::uint64_t grow;
            };
            // The cases cross each layout change: shrink to a small class and regrow (200 to 3),
            // shrink within two levels (200 to 150), collapse to one level and regrow to two (300
            // to 100 to 300), stay at two levels (300 to 257), and move between small classes (5
            // to 4, 4 to 1).
            const std::vector<Case> cases{{200, 3, 1},   {200, 3, 197}, {200, 150, 50}, {300, 100, 200},
                                          {300, 257, 40}, {5, 4, 1},     {4, 1, 3}};
            for (const Case &c : cases) {
                v_bvector<Item9> v;
                v.initNewPlain(ms);
                for (std::uint64_t i = 0; i < c.fill; ++i) {
                    v.push_back(item9(i));
                }
                v.shrinkBy(c.fill - c.keep);
                v.growBy(c.grow);
                for (std::uint64_t i = 0; i < c.keep + c.grow; ++i) {
                    // Kept items keep their values, and every slot from keep onward must read
                    // Item9{}, which item9 never produces.
                    ASSERT_EQ(i < c.keep ? item9(i) : Item9{}, v.getItem(i))
                        << c.fill << " -> " << c.keep << " -> +" << c.grow << ", item " << i;
                }
                // Writing past the size exposes the gap the same way.
                v.shrinkBy(v.size() - 1);
                // setItem at index grow + 2 on a one-item vector grows it to grow + 3 items, so
                // slots 1 through grow + 1 must read zero.
                v.setItem(c.grow + 2, item9(99));
                for (std::uint64_t i = 1; i < c.grow + 2; ++i) {
                    ASSERT_EQ(Item9{}, v.getItem(i)) << "gap item " << i;
                }
                EXPECT_EQ(item9(99), v.getItem(c.grow + 2));
            }
        }

        // A write 2^32 items past the end grows by the whole gap: here the memspace
        // runs out first, and what was placed before the failure stays counted.
        TEST_F(BVectorTest, AWriteFarPastTheEndGrowsByTheWholeGap)
        {
            v_bvector<std::byte> v;
            v.initNewPlain(ms);
            v.push_back(std::byte(1));
            // Allows only 40 more live allocations, so growth toward 2^32 + 5 bytes fails after a
            // few dozen 4096-byte blocks.
            alloc.setLiveLimit(alloc.getLiveCount() + 40);
            const std::uint64_t index = (std::uint64_t(1) << 32) + 5;
            EXPECT_EQ("Allocator: out of memory\n",
                      test::messageOf<InternalException>([&] { v.setItem(index, std::byte(2)); }));
            alloc.setLiveLimit(std::nullopt);
            // The size left after the failure is expected to be a whole number of 4096-byte
            // blocks, more than 30 of them and short of the requested index, so growth already
            // linked stays counted.
            const std::uint64_t placed = v.size();
            EXPECT_GT(placed, 30u * 4096u);
            EXPECT_LT(placed, index);
            EXPECT_EQ(0u, placed % 4096);
            EXPECT_EQ(std::byte(1), v.getItem(0));
            // The last placed byte lies in the gap and reads 0.
            EXPECT_EQ(std::byte(0), v.getItem(placed - 1));
            // Still sound: it keeps growing from there.
            v.push_back(std::byte(3));
            EXPECT_EQ(std::byte(3), v.getItem(placed));
        }

        // Every append, with the allocator made to fail at each point the append
        // allocates, across one, two and three levels: a failed append leaves the
        // items, the size and the live allocations as they were, and the vector
        // keeps working; destroying it gives back every allocation.
        template <typename T> void failingAppendsLeaveNothingBehind(std::uint64_t page_size, std::uint64_t count)
        {
            test::TestSpace space(page_size);
            test::TestAllocator &alloc = *space.m_allocator;
            const std::size_t baseline = alloc.getLiveCount();
            v_bvector<T> v;
            v.initNewPlain(space.m_memspace);
            std::vector<T> model;
            std::mt19937 random(7);
            std::uint64_t failures = 0;
            for (std::uint64_t n = 0; n < count; ++n) {
                const T item = makeItem<T>(n);
                const std::size_t live = alloc.getLiveCount();
                // Each attempt first allows no new allocation and raises the limit by one until
                // the append succeeds, so every allocation point of that append fails once before
                // it goes through.
                for (std::size_t limit = live;; ++limit) {
                    alloc.setLiveLimit(limit);
                    try {
                        v.push_back(item);
                        alloc.setLiveLimit(std::nullopt);
                        break;
                    } catch (const InternalException &) {
                        alloc.setLiveLimit(std::nullopt);
                        ++failures;
                        // A failed append must keep the old size and release whatever it had
                        // allocated before the failure.
                        ASSERT_EQ(model.size(), v.size()) << "item " << n << ", limit " << limit;
                        ASSERT_EQ(live, alloc.getLiveCount()) << "item " << n << ", limit " << limit;
                        if (!model.empty()) {
                            // Checks one random earlier item and the last item after every
                            // failure.
                            const std::uint64_t probe = random() % model.size();
                            ASSERT_TRUE(model[probe] == v.getItem(probe)) << "item " << n << ", probe " << probe;
                            ASSERT_TRUE(model.back() == v.getItem(model.size() - 1)) << "item " << n;
                        }
                    }
                }
                model.push_back(item);
            }
            // Every append that allocates fails at least once, and each full block needs an
            // allocation, so failures must outnumber the count of full blocks, count /
            // 2^itemShift.
            EXPECT_GT(failures, count / (std::uint64_t(1) << v.getItemShift())) << "the appends did fail";
            for (std::uint64_t i = 0; i < model.size(); ++i) {
                ASSERT_TRUE(model[i] == v.getItem(i)) << i;
            }
            std::uint64_t i = 0;
            for (auto it = v.begin(), end = v.end(); it != end; ++it, ++i) {
                ASSERT_TRUE(model[i] == *it) << i;
            }
            v.destroy();
            // destroy must free the header and every block, so a block left unlinked by a failed
            // append would show up here.
            EXPECT_EQ(baseline, alloc.getLiveCount()) << "no block was left unlinked";
        }

        // On 64-byte pages a block holds 64 bytes and an index block 8 addresses, so 5000 bytes
        // take 79 data blocks under 10, 2 and 1 index blocks: four levels.
        TEST(BVectorFailures, FailedAppendsOfBytesOnSmallPages) { failingAppendsLeaveNothingBehind<std::byte>(64, 5000); }
        TEST(BVectorFailures, FailedAppendsOfListItems) { failingAppendsLeaveNothingBehind<Item9>(128, 3000); }
        TEST(BVectorFailures, FailedAppendsOfEightByteItems)
        {
            failingAppendsLeaveNothingBehind<std::uint64_t>(64, 700);
        }

        TEST_F(BVectorTest, OpenChecksTheHeaderAllocation)
        {
            // A 33-byte allocation is too short for a header, so opening it throws
            // BadAddressException.
            const AddressType short_record = ms.alloc(33);
            EXPECT_EQ("Invalid address access\n",
                      test::messageOf<BadAddressException>([&] { v_bvector<std::byte>(mptr(ms, short_record)); }));
            v_bvector<std::byte> v;
            v.initNewPlain(ms);
            EXPECT_EQ("Invalid address access\n", test::messageOf<BadAddressException>([&] {
                          // Passing a size of 20 to the constructor also makes opening a real
                          // header throw.
                          v_bvector<std::byte>(mptr(ms, v.getAddress()), std::size_t(20));
                      }));
            // A page-flagged header must fill a page.
            v.getHeaderHandle().modify().m_flags = bvector::FULL_BLOCKS;
            EXPECT_EQ("Invalid address access\n",
                      test::messageOf<BadAddressException>([&] { v_bvector<std::byte>(mptr(ms, v.getAddress())); }));
        }

        // The geometry is the header's: a vector made for 4096-byte pages keeps
        // 256-item blocks of 9-byte items in a memspace of 8192-byte pages.
        TEST(BVectorGeometry, ReopenedUnderAnotherPageSizeKeepsItsGeometry)
        {
            test::TestSpace space(8192);
            Memspace &ms = space.m_memspace;
            v_bvector<Item9> made;
            made.initNewPlain(ms);
            EXPECT_EQ(9u, made.getItemShift());
            // 8192-byte pages give 512-item blocks, shift 9; with the header rewritten to 4096, a
            // reopened vector uses shift 8 and index shift 9, 512 addresses per 4096-byte index
            // block.
            made.getHeaderHandle().modify().m_page_size = 4096;
            v_bvector<Item9> v(mptr(ms, made.getAddress()));
            EXPECT_EQ(8u, v.getItemShift());
            EXPECT_EQ(9u, v.getIndexShift());
            for (std::uint64_t i = 0; i < 300; ++i) {
                v.push_back(item9(i));
            }
            const AddressType root = std::uint64_t(v.getHeader().m_root);
            // 300 items over 256-item blocks need two levels, and both children are full 2304-byte
            // blocks although an 8192-byte page could hold more.
            EXPECT_EQ(2u, v.getLevelCount(300));
            EXPECT_EQ(4096u, space.m_allocator->getAllocSize(root));
            EXPECT_EQ(2304u, space.m_allocator->getAllocSize(child(ms, root, 0)));
            EXPECT_EQ(2304u, space.m_allocator->getAllocSize(child(ms, root, 1)));
            v_bvector<Item9> again(mptr(ms, made.getAddress()));
            EXPECT_EQ(item9(299), again.getItem(299));
        }

        // Runs 400 random operations on a v_bvector and a std::vector model side by side, checking
        // the size and eight random items after each, then walks the vector by iterator, checks
        // copying and equals, and destroys both.
        template <typename T> void differential(std::uint64_t page_size, std::uint32_t seed)
        {
            test::TestSpace space(page_size);
            Memspace &ms = space.m_memspace;
            auto v = std::make_unique<v_bvector<T>>();
            v->initNewPlain(ms);
            const AddressType address = v->getAddress();
            std::vector<T> model;
            std::mt19937 rng(seed);
            // pick(n) draws uniformly from 0 to n inclusive, so pick(9) chooses among ten
            // operations.
            auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n)(rng); };
            for (int step = 0; step < 400; ++step) {
                const auto op = pick(9);
                if (op <= 2) {
                    // Writes up to 40 past the end; the model is padded with T{} to match the
                    // zeroed gap the vector exposes.
                    const std::uint64_t i = model.size() + pick(40);
                    const T item = makeItem<T>(rng());
                    v->setItem(i, item);
                    if (i >= model.size()) {
                        model.resize(i + 1, T{});
                    }
                    model[i] = item;
                } else if (op == 3 && !model.empty()) {
                    const std::uint64_t i = pick(model.size() - 1);
                    const T item = makeItem<T>(rng());
                    v->setItem(i, item);
                    model[i] = item;
                } else if (op == 4) {
                    const std::uint64_t n = pick(600);
                    v->growBy(n);
                    model.resize(model.size() + n, T{});
                } else if (op == 5 && !model.empty()) {
                    // n may equal the size, which empties the vector.
                    const std::uint64_t n = pick(model.size());
                    v->shrinkBy(n);
                    model.resize(model.size() - n);
                } else if (op == 6 && !model.empty() && model.size() < 2000) {
                    const std::uint64_t i = pick(model.size() - 1);
                    v->eraseAt(i);
                    model.erase(model.begin() + std::ptrdiff_t(i));
                } else if (op == 7) {
                    // Commits the memspace and then the vector; op 8 detaches, and the last op
                    // replaces the object with one reopened from the same header address, so all
                    // state must survive through the header.
                    ms.commit();
                    v->commit();
                } else if (op == 8) {
                    v->detach();
                } else {
                    v = std::make_unique<v_bvector<T>>(mptr(ms, address));
                }
                ASSERT_EQ(model.size(), v->size()) << "step " << step;
                for (int probe = 0; probe < 8 && !model.empty(); ++probe) {
                    const std::uint64_t i = pick(model.size() - 1);
                    // Compared with memcmp, since std::byte, uint64 and packed Item9 have no
                    // padding; the cast views getItem's result as a const T reference.
                    ASSERT_TRUE(std::memcmp(&model[i], &(const T &)v->getItem(i), sizeof(T)) == 0)
                        << "step " << step << " item " << i;
                }
            }
            std::uint64_t i = 0;
            for (auto it = v->begin(), end = v->end(); it != end; ++it, ++i) {
                const T item = *it;
                ASSERT_EQ(0, std::memcmp(&model[i], &item, sizeof(T))) << "item " << i;
            }
            EXPECT_EQ(model.size(), i);
            // A copy in the same memspace compares equal; a changed item makes it differ.
            v_bvector<T> copy(ms, *v);
            EXPECT_TRUE(copy.equals(*v));
            if (!model.empty()) {
                copy.setItem(model.size() / 2, makeItem<T>(model.size() + 12345));
                EXPECT_FALSE(copy.equals(*v));
            }
            copy.push_back(T{});
            EXPECT_FALSE(copy.equals(*v));
            const std::size_t live = space.m_allocator->getLiveCount();
            copy.destroy();
            v->destroy();
            // Destroying both vectors is expected to free every allocation in the space, so the
            // count falls to zero.
            EXPECT_LT(space.m_allocator->getLiveCount(), live);
            EXPECT_EQ(0u, space.m_allocator->getLiveCount()) << "every block and both headers freed";
        }

        // Small page sizes put more block and level boundaries within the sizes the random steps
        // reach; the 4096 run uses the page size of the fixture.
        TEST(BVectorModel, BytesAgainstStdVector)
        {
            for (std::uint32_t seed : {1u, 2u, 3u}) {
                differential<std::byte>(256, seed);
            }
            differential<std::byte>(4096, 4);
        }

        TEST(BVectorModel, EightByteItemsAgainstStdVector)
        {
            for (std::uint32_t seed : {5u, 6u, 7u}) {
                differential<std::uint64_t>(128, seed);
            }
            differential<std::uint64_t>(4096, 8);
        }

        TEST(BVectorModel, NineByteItemsAgainstStdVector)
        {
            for (std::uint32_t seed : {9u, 10u, 11u}) {
                differential<Item9>(64, seed);
            }
            differential<Item9>(4096, 12);
        }

        TEST_F(BVectorTest, InstanceIdsAndCopies)
        {
            v_bvector<Item9> v;
            // initNew, unlike initNewPlain, returns an instance id, which must be nonzero.
            const std::uint16_t id = v.initNew(ms);
            EXPECT_NE(0u, id);
            EXPECT_EQ(0u, std::uint64_t(v.getHeader().m_instance_id)) << "the owner writes it";
            v.push_back(item9(1));
            v.push_back(item9(2));
            // Copying into a memspace gives a new header at a new address; its fields show size 2,
            // the 4096 page size and no flags.
            v_bvector<Item9> copy(ms, v);
            EXPECT_NE(v.getAddress(), copy.getAddress());
            EXPECT_TRUE(copy.equals(v));
            const o_bvector &header = copy.getHeader();
            EXPECT_EQ(2u, std::uint64_t(header.m_size));
            EXPECT_EQ(4096u, std::uint64_t(header.m_page_size));
            EXPECT_EQ(0u, std::uint64_t(header.m_flags));
        }

        // A class's row entries: (0, 0) in new slots, compared without their padding.
        TEST_F(BVectorTest, PairEntriesCompareByTheirFields)
        {
            using Row = std::pair<unsigned char, unsigned int>;
            // unsigned char followed by unsigned int leaves 3 padding bytes, which are filled with
            // 0xAB below, so a and b match only if equals compares field by field.
            static_assert(sizeof(Row) == 8);
            v_bvector<Row> a;
            a.initNewPlain(ms);
            v_bvector<Row> b;
            b.initNewPlain(ms);
            a.growBy(3);
            EXPECT_EQ(Row(0, 0), a.getItem(2));
            Row padded;
            std::memset(static_cast<void *>(&padded), 0xAB, sizeof(padded));
            padded.first = 1;
            padded.second = 7;
            a.setItem(1, padded);
            b.growBy(3);
            b.setItem(1, Row(1, 7));
            EXPECT_TRUE(a.equals(b));
            // Changing one field of one entry must make equals false.
            b.setItem(2, Row(0, 1));
            EXPECT_FALSE(a.equals(b));
        }

        TEST_F(BVectorTest, ByteCountsOverlappingMatches)
        {
            auto bytes = [](const std::string &text) {
                std::vector<std::byte> result;
                for (char c : text) {
                    result.push_back(std::byte(c));
                }
                return result;
            };
            struct Case
            {
                std::string haystack;
                std::string needle;
                std::uint64_t count;
            };
            // Matches may overlap: 'aaaa' holds 'aa' at 0, 1 and 2; an empty needle matches at
            // each of the n + 1 positions; 'aabaabaaa' holds 'aabaaa' once, at 3, although the
            // attempt from 0 fails only at offset 5.
            const std::vector<Case> cases{
                {"", "", 1},          {"abc", "", 4},         {"abcab", "a", 2},    {"aaa", "aa", 2},
                {"aaaa", "aa", 3},    {"abababa", "aba", 3},  {"abcabd", "abd", 1}, {"aabaabaaa", "aabaaa", 1},
                {"xyz", "xyzw", 0},   {"abacabab", "abab", 1}, {"zzz", "q", 0}};
            for (const Case &c : cases) {
                v_bvector<std::byte> v;
                v.initNewPlain(ms);
                for (std::byte b : bytes(c.haystack)) {
                    v.push_back(b);
                }
                const std::vector<std::byte> needle = bytes(c.needle);
                EXPECT_EQ(c.count, countOccurrences(v, needle.data(), needle.size()))
                    << "'" << c.needle << "' in '" << c.haystack << "'";
                v_bvector<std::byte> pattern;
                pattern.initNewPlain(ms);
                for (std::byte b : needle) {
                    pattern.push_back(b);
                }
                // The v_bvector pattern overload must give the same count as the raw-bytes
                // overload.
                EXPECT_EQ(c.count, countOccurrences(v, pattern));
            }
            // Across block boundaries.
            v_bvector<std::byte> big;
            big.initNewPlain(ms);
            // The bytes repeat 'aab', so 'aab' starts at 0, 3, … 9996, giving 3333 matches with
            // one trailing 'a'; matches at 4095 and 8190 cross the boundaries of the 4096-byte
            // blocks.
            for (int i = 0; i < 10000; ++i) {
                big.push_back(std::byte(i % 3 == 2 ? 'b' : 'a'));
            }
            const std::vector<std::byte> aab = bytes("aab");
            EXPECT_EQ(3333u, countOccurrences(big, aab.data(), aab.size()));
        }

        // Iterators keep their own blocks: several threads may walk one vector.
        TEST_F(BVectorTest, IteratorsWalkOneVectorFromSeveralThreads)
        {
            v_bvector<std::uint64_t> v;
            v.initNewPlain(ms);
            // 512 eight-byte items fill a 4096-byte block, so this is 600 full blocks, more than
            // one 512-slot index block holds, and the walks cross index blocks as well.
            const std::uint64_t n = 512 * 600;
            for (std::uint64_t i = 0; i < n; ++i) {
                v.push_back(i);
            }
            ms.commit();
            for (int round = 0; round < 20; ++round) {
                // Each round detaches the vector before the threads start; each thread starts its
                // iterator at index t × 1000 and expects every item to equal its index up to end,
                // so a skipped or repeated item, or a walk stopping short of n, counts as a
                // failure.
                v.detach();
                std::atomic<int> failures{0};
                std::vector<std::thread> threads;
                for (int t = 0; t < 4; ++t) {
                    threads.emplace_back([&, t] {
                        std::uint64_t expected = std::uint64_t(t) * 1000;
                        for (auto it = v_bvector<std::uint64_t>::const_iterator(v, expected), end = v.end();
                             it != end; ++it, ++expected) {
                            if (*it != expected) {
                                ++failures;
                                return;
                            }
                        }
                        if (expected != n) {
                            ++failures;
                        }
                    });
                }
                for (std::thread &thread : threads) {
                    thread.join();
                }
                ASSERT_EQ(0, failures.load()) << "round " << round;
            }
        }

    }
}
