/*
 * Tests MappedRange, a pointer into a DP_Lock's buffer that also holds a shared reference to that
 * lock. The fixture's pageLock puts a page of 0x11 bytes into recording storage and opens a
 * read-write, one-page lock over it through a shared DirtyCache. The tests check that a subrange
 * shares the lock and keeps it alive, that moves leave the source empty, and that modify and
 * modifyRange mark the lock dirty. modifyRange also records byte ranges, which a diff flush then
 * writes to storage.
 */
#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "core/memory/MappedRange.hpp"
#include "support/RecordingStorage.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vln
{
    namespace
    {
        constexpr std::uint32_t PAGE = 4096;

        class MappedRangeTest : public ::testing::Test
        {
        protected:
            test::RecordingStorage storage{PAGE};
            DirtyCache cache{nullptr, PAGE};

            std::shared_ptr<DP_Lock> pageLock(std::uint64_t page)
            {
                storage.putPage(page, 1, std::vector<std::uint8_t>(PAGE, 0x11));
                // The lock covers one page starting at byte page * PAGE; for example, page 5
                // starts at 20480.
                return std::make_shared<DP_Lock>(StorageContext{&cache, &storage}, page * PAGE, PAGE,
                                                 AccessOptions::read | AccessOptions::write, 1, 2, nullptr);
            }
        };

        TEST_F(MappedRangeTest, SubrangeKeepsTheBytesAlive)
        {
            std::weak_ptr<DP_Lock> watch;
            MappedRange sub;
            {
                auto lock = pageLock(3);
                watch = lock;
                MappedRange range(lock->getBuffer() + 100, lock);
                sub = range.subrange(20);
                EXPECT_EQ(lock->getBuffer() + 120, sub.getBuffer());
                EXPECT_EQ(range.getLock(), sub.getLock());
                range.release();
                EXPECT_TRUE(range.isEmpty());
                EXPECT_EQ(nullptr, range.getLock());
            }
            // The lock handle and the first range are gone, so only sub's reference keeps the lock
            // and its bytes alive.
            ASSERT_FALSE(watch.expired());
            EXPECT_EQ(0x11, *static_cast<std::uint8_t *>(sub.getBuffer()));
            sub.release();
            EXPECT_TRUE(watch.expired());
        }

        TEST_F(MappedRangeTest, MovedFromRangeIsEmpty)
        {
            auto lock = pageLock(0);
            MappedRange range(lock->getBuffer(), lock);
            MappedRange moved(std::move(range));
            EXPECT_EQ(nullptr, range.getBuffer());
            EXPECT_EQ(nullptr, range.getLock());
            EXPECT_EQ(lock->getBuffer(), moved.getBuffer());

            MappedRange assigned;
            assigned = std::move(moved);
            EXPECT_TRUE(moved.isEmpty());
            EXPECT_EQ(nullptr, moved.getLock());
            EXPECT_EQ(lock, assigned.getLock());
            // Two owners remain, the local lock and assigned; neither move added a reference.
            EXPECT_EQ(2, lock.use_count());
        }

        TEST_F(MappedRangeTest, ModifyMarksTheLockDirty)
        {
            auto lock = pageLock(0);
            MappedRange range(lock->getBuffer() + 8, lock);
            auto *bytes = static_cast<std::uint8_t *>(range.modify());
            EXPECT_EQ(static_cast<void *>(lock->getBuffer() + 8), bytes);
            EXPECT_TRUE(lock->isDirty());
            // modify marks the whole lock dirty without recording any byte range.
            EXPECT_TRUE(lock->getDirtyRanges().isEmpty());
        }

        TEST_F(MappedRangeTest, ModifyRangeDeclaresTheBytesAtTheirAddress)
        {
            auto lock = pageLock(5);
            MappedRange range(lock->getBuffer() + 100, lock);
            auto sub = range.subrange(10);
            std::memset(sub.getBuffer(), 0x22, 4);
            sub.modifyRange(sub.getBuffer(), 4);
            EXPECT_TRUE(lock->isDirty());
            // Ranges are buffer offsets: the range starts at 100, the subrange adds 10, so the
            // four bytes cover 110 up to 114.
            EXPECT_EQ((std::vector<DiffRange::Range>{{110, 114}}), lock->getDirtyRanges().getData());
            ASSERT_TRUE(lock->flush(ResourceLock::FLUSH_DIFFS));
            auto writes = storage.writes();
            ASSERT_EQ(1u, writes.size());
            // One write reaches storage, and its diff record reads 0, 110, 4 for the four bytes at
            // offset 110.
            EXPECT_EQ((std::vector<std::uint16_t>{0, 110, 4}), writes[0].diffs);
        }
    }
}
