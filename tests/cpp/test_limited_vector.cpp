/*
 * Tests LimitedVector of 2-byte values, whose root page holds a block count in its first 8-byte
 * word followed by block addresses, with each block a page of values. The tests derive the
 * geometry from the page size and inspect the root after reserve. They also check that bad page
 * sizes and indexes are refused without allocating, and compare random sets against a std::map
 * across commit, detach and reopening over a reused dirty page.
 */
#include "core/collections/vector/LimitedVector.hpp"
#include "core/dram/DRAMSpace.hpp"
#include "core/utils/Exceptions.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace vln
{
    namespace
    {
        using Vector = LimitedVector<unsigned short>;

        // Runs call and returns the message of an InternalException it throws, or the placeholder
        // when none is thrown; other exception types propagate.
        std::string messageOf(const std::function<void()> &call)
        {
            try {
                call();
            } catch (const InternalException &e) {
                return e.getMessage();
            }
            return "<no exception>";
        }

        // Maps the vector's root page and copies out its 8-byte word at position word; memcpy
        // reads the bytes without needing an aligned uint64_t in the page data.
        std::uint64_t rootWord(Memspace &space, const Vector &vector, std::uint64_t word)
        {
            Vector::PagePtr root(space, vector.getAddress(), space.getPageSize());
            std::uint64_t value;
            std::memcpy(&value, root.getData() + 8 * word, 8);
            return value;
        }

        TEST(LimitedVectorTest, GeometryOfFourKilobytePages)
        {
            Memspace space = DRAMSpace::create(4096);
            Vector vector(space, 4096, 0x3fff);
            // With 4096-byte pages, 4096 / 2 = 2048 values fit in a block and 4096 / 8 = 512
            // address words fit in the root. One word holds the block count, leaving 511 blocks of
            // 2048 values.
            EXPECT_EQ(2048u, vector.getBlockSize());
            EXPECT_EQ(512u, vector.getMaxBlockCount());
            EXPECT_EQ(511u * 2048u, vector.getCapacity());
            EXPECT_EQ(0x3fff, vector.getLimit());
            EXPECT_EQ(0u, vector.getBlockCount());
            // Only the root page is allocated at construction; blocks come later.
            EXPECT_EQ(1u, DRAMSpace::getAllocator(space).getAllocatedCount());
        }

        TEST(LimitedVectorTest, FormattingReservesNineBlocks)
        {
            Memspace space = DRAMSpace::create(4096);
            Vector vector(space, 4096, 0x3fff);
            vector.reserve(0x4000);
            // Word 0 of the root holds the block count.
            EXPECT_EQ(9u, rootWord(space, vector, 0));
            std::set<std::uint64_t> blocks;
            for (std::uint64_t word = 1; word <= 9; ++word) {
                // Words 1 to 9 hold distinct non-zero block addresses and word 10 stays zero; with
                // the root, that makes 10 allocations.
                EXPECT_NE(0u, rootWord(space, vector, word)) << "word " << word;
                blocks.insert(rootWord(space, vector, word));
            }
            EXPECT_EQ(9u, blocks.size());
            EXPECT_EQ(0u, rootWord(space, vector, 10));
            EXPECT_EQ(10u, DRAMSpace::getAllocator(space).getAllocatedCount());

            // Value 16383 lies in block 7, at its last position.
            vector.set(16383, 0x1234);
            // 16383 = 7 × 2048 + 2047, so the value sits at byte 2 × 2047 of block 7, whose
            // address is in word 8 because word 0 is the count.
            Vector::PagePtr block7(space, rootWord(space, vector, 8), 4096);
            std::uint16_t stored;
            std::memcpy(&stored, block7.getData() + 2 * 2047, 2);
            EXPECT_EQ(0x1234, stored);
            vector.reserve(0x4000);
            EXPECT_EQ(9u, vector.getBlockCount()) << "reserving again creates nothing";
        }

        TEST(LimitedVectorTest, PageSizeMustHoldWholeAddressesAndValues)
        {
            // 4100 % 8 = 4 leaves a partial address word and 4097 % 2 = 1 leaves a partial value,
            // so both static helpers throw.
            EXPECT_EQ("LimitedVector: page size must be a multiple of address size: 4100 % 8\n",
                      messageOf([] { Vector::getMaxBlockCount(4100); }));
            EXPECT_EQ("LimitedVector: page size must be a multiple of value size: 4097 % 2\n",
                      messageOf([] { Vector::getBlockSize(4097); }));
            Memspace space = DRAMSpace::create(4100);
            EXPECT_EQ("LimitedVector: page size must be a multiple of address size: 4100 % 8\n",
                      messageOf([&] { Vector(space, 4100, 0); }));
            EXPECT_EQ(0u, DRAMSpace::getAllocator(space).getAllocatedCount()) << "nothing allocated";
        }

        // On 64-byte pages: 7 blocks of 32 values, 224 values in all.
        TEST(LimitedVectorTest, IndexesBeyondTheCapacityAreRefused)
        {
            Memspace space = DRAMSpace::create(64);
            Vector vector(space, 64, 0);
            // 64 / 8 = 8 words, minus the count word, leaves 7 blocks, each of 64 / 2 = 32 values.
            ASSERT_EQ(224u, vector.getCapacity());
            // Index 224 equals the capacity and is refused, as is block 7, the first past the 7;
            // reserve refuses one value over the capacity.
            EXPECT_EQ("LimitedVector: index out of range: 224 (capacity: 224)\n",
                      messageOf([&] { vector.set(224, 1); }));
            EXPECT_EQ("LimitedVector: index out of range: 300 (capacity: 224)\n",
                      messageOf([&] { vector.get(300); }));
            EXPECT_EQ("LimitedVector: block index out of range: 7 (blocks: 7)\n",
                      messageOf([&] { vector.getBlock(7); }));
            EXPECT_EQ("LimitedVector: cannot reserve 225 values (capacity: 224)\n",
                      messageOf([&] { vector.reserve(225); }));
            // None of the refused calls created a block.
            EXPECT_EQ(0u, vector.getBlockCount());
            EXPECT_EQ(1u, DRAMSpace::getAllocator(space).getAllocatedCount()) << "no block was created";

            // The whole capacity is usable, and reserving all of it stays inside the root.
            vector.reserve(224);
            EXPECT_EQ(7u, vector.getBlockCount());
            vector.set(223, 9);
            EXPECT_EQ(9, vector.get(223));
            // The root plus the 7 blocks.
            EXPECT_EQ(8u, DRAMSpace::getAllocator(space).getAllocatedCount());
        }

        TEST(LimitedVectorTest, ValuesSurviveCommitDetachAndReopening)
        {
            Memspace space = DRAMSpace::create(64);
            // A page with stale bytes, freed for reuse: new records must read as zeros.
            const AddressType stale = space.alloc(64);
            // The page is dirtied through the prefix directly, then freed so the next allocation
            // can reuse it.
            std::memset(DRAMSpace::getPrefix(space).getPage(stale / 64, true), 0xAB, 64);
            space.free(stale);

            std::map<std::uint64_t, unsigned short> model;
            std::mt19937 random(1);
            AddressType root;
            std::size_t used_blocks = 0;
            {
                Vector vector(space, 64, 0);
                root = vector.getAddress();
                // The root reuses the freed page, so a zero block count shows the root was cleared
                // rather than read from the 0xAB bytes.
                EXPECT_EQ(stale, root);
                EXPECT_EQ(0u, vector.getBlockCount());
                for (int i = 0; i < 150; ++i) {
                    // Indexes cover the whole capacity of 224, and the commit every 40 sets and
                    // the detach every 70 run between sets.
                    const std::uint64_t index = random() % 224;
                    const auto value = static_cast<unsigned short>(random());
                    vector.set(index, value);
                    model[index] = value;
                    if (i % 40 == 0) {
                        vector.commit();
                    }
                    if (i % 70 == 0) {
                        vector.detach();
                    }
                }
                std::set<std::uint64_t> used;
                for (const auto &entry : model) {
                    // index / 32 is the block an index falls in.
                    used.insert(entry.first / 32);
                }
                EXPECT_EQ(used.size(), vector.getBlockCount()) << "blocks are made on first use";
                used_blocks = used.size();
            }
            Vector reopened(space, 64, 0, root);
            // Read before the loop below, because get on a missing block creates that block.
            const std::uint64_t blocks = reopened.getBlockCount();
            for (std::uint64_t index = 0; index < 224; ++index) {
                auto it = model.find(index);
                EXPECT_EQ(it == model.end() ? 0 : it->second, reopened.get(index)) << "index " << index;
            }
            EXPECT_EQ(used_blocks, blocks) << "reopening finds the blocks that were made, and no more";
            // After all 224 indexes are read, every one of the 7 blocks exists.
            EXPECT_EQ(7u, reopened.getBlockCount()) << "reading a missing block creates it zero-filled";
        }

    }
}
