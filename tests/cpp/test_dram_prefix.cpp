/*
 * Tests for DRAM_Prefix, the page store behind a DRAM space, and for building a Memspace from a
 * DRAM_Pair. flushAll drains every dirty page through flush's callback, and pagesOf reduces the
 * result to page numbers in callback order, so most tests compare flush order directly. The tests
 * cover which mappings fit in one page, when a page becomes dirty, how flush and close clear
 * pending pages, and which optional operations return the base or throw. The last test drives
 * v_object handles over a DRAM space and checks what reaches flush.
 */
#include "core/dram/DRAMSpace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace vln
{
    namespace
    {
        // Page size for the fixture and the DRAMSpace tests; addresses below are built as page * P
        // + offset, so 5 * P + 17 lies 17 bytes into page 5.
        constexpr std::uint64_t P = 16352;

        using Flushed = std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>;

        // Copies getPageSize() bytes inside the callback, so each entry stays valid after flush
        // returns; a second call returns nothing new, since flush clears the marks it hands over.
        Flushed flushAll(DRAM_Prefix &prefix)
        {
            Flushed result;
            prefix.flush([&](std::uint64_t page_num, const void *bytes) {
                const auto *begin = static_cast<const std::uint8_t *>(bytes);
                result.emplace_back(page_num, std::vector<std::uint8_t>(begin, begin + prefix.getPageSize()));
            });
            return result;
        }

        // Keeps the order of the flushed entries, which several tests assert on.
        std::vector<std::uint64_t> pagesOf(const Flushed &flushed)
        {
            std::vector<std::uint64_t> pages;
            for (const auto &entry : flushed) {
                pages.push_back(entry.first);
            }
            return pages;
        }

        class DRAM_PrefixTest : public ::testing::Test
        {
        protected:
            // Held through shared_ptr because getSnapshot returns this same pointer; an unowned
            // prefix throws std::bad_weak_ptr there instead.
            std::shared_ptr<DRAM_Prefix> prefix = std::make_shared<DRAM_Prefix>(P);
        };

        TEST(DRAM_PrefixRangeTest, MappedRangeMustFitInOnePage)
        {
            // Includes 100, a page size that is not a power of two, so the fit check cannot rely
            // on bit masks.
            for (std::uint64_t page_size : {std::uint64_t(16352), std::uint64_t(4096), std::uint64_t(100)}) {
                SCOPED_TRACE(page_size);
                auto prefix = std::make_shared<DRAM_Prefix>(page_size);
                // Last byte of page 2: for size 100 this is 299, so (299, 1) fits while (299, 2)
                // reaches byte 300 in page 3 and must throw.
                const std::uint64_t last = 3 * page_size - 1;
                EXPECT_FALSE(prefix->mapRange(last, 1, {}).isEmpty());
                EXPECT_FALSE(prefix->mapRange(2 * page_size, page_size, {}).isEmpty());
                try {
                    prefix->mapRange(last, 2, AccessOptions::read);
                    ADD_FAILURE() << "no exception";
                } catch (const InternalException &e) {
                    EXPECT_EQ("DRAM_Prefix: invalid range requested (@" + std::to_string(last) + ", size = 2)\n",
                              e.getMessage());
                    EXPECT_EQ("vln::DRAM_Prefix::mapRange", e.getFunction());
                    EXPECT_EQ("core/dram/DRAM_Prefix.cpp", e.getFile());
                }
                // A huge size must not wrap around the check.
                EXPECT_THROW(prefix->mapRange(page_size, ~std::uint64_t(0), {}), InternalException);
                // Only page 2 was ever created, so the failed mappings added no pages.
                EXPECT_EQ(page_size, prefix->getByteSize());
            }
        }

        TEST_F(DRAM_PrefixTest, UnwrittenPagesReadAsZeros)
        {
            MappedRange range = prefix->mapRange(5 * P + 17, 1000, AccessOptions::read);
            const auto *bytes = static_cast<const std::uint8_t *>(range.getBuffer());
            EXPECT_TRUE(std::all_of(bytes, bytes + 1000, [](std::uint8_t b) { return b == 0; }));
            // The lock covers the whole page, so its address is the page start rather than the
            // mapped offset.
            EXPECT_EQ(5 * P, range.getLock()->getAddress());
        }

        TEST_F(DRAM_PrefixTest, OnlyARepeatedWriteMappingMarksThePageDirty)
        {
            MappedRange first = prefix->mapRange(P + 8, 8, AccessOptions::write);
            // A single write mapping alone leaves the page clean, so the flush below hands over
            // nothing.
            EXPECT_FALSE(first.getLock()->isDirty());
            EXPECT_TRUE(flushAll(*prefix).empty());

            MappedRange second = prefix->mapRange(P + 8, 8, AccessOptions::read | AccessOptions::write);
            // Also page 1 (P + 100 < 2 * P), so the flush still lists page 1 only once.
            MappedRange third = prefix->mapRange(P + 100, 8, AccessOptions::write);
            EXPECT_TRUE(second.getLock()->isDirty());
            EXPECT_EQ((std::vector<std::uint64_t>{1}), pagesOf(flushAll(*prefix)));
            // The lock observes the flush clearing the mark.
            EXPECT_FALSE(second.getLock()->isDirty());
            EXPECT_TRUE(flushAll(*prefix).empty());
            // Mapping for reading never marks.
            prefix->mapRange(P, 8, AccessOptions::read);
            EXPECT_TRUE(flushAll(*prefix).empty());
        }

        TEST_F(DRAM_PrefixTest, FlushHandsOverChangedBytesInDirtyOrder)
        {
            MappedRange a = prefix->mapRange(3 * P + 1, 4, AccessOptions::write);
            std::memcpy(a.modify(), "abcd", 4);
            MappedRange b = prefix->mapRange(2 * P, 2, AccessOptions::write);
            std::memcpy(b.modify(), "xy", 2);
            // Page 3 was marked first; modifying it again does not move it behind page 2, so flush
            // order stays {3, 2}.
            std::memcpy(a.modify(), "ABCD", 4);
            const Flushed flushed = flushAll(*prefix);
            ASSERT_EQ((std::vector<std::uint64_t>{3, 2}), pagesOf(flushed));
            EXPECT_EQ(0, std::memcmp(flushed[0].second.data() + 1, "ABCD", 4));
            // The write began at offset 1, so byte 0 keeps the zero of a fresh page.
            EXPECT_EQ(0, flushed[0].second[0]);
            EXPECT_EQ(0, std::memcmp(flushed[1].second.data(), "xy", 2));
        }

        TEST_F(DRAM_PrefixTest, GetPageCreatesAndMarksOnRequest)
        {
            std::byte *clean = prefix->getPage(4, false);
            // Each created page adds P to the byte size, dirty or not.
            EXPECT_EQ(P, prefix->getByteSize());
            EXPECT_TRUE(flushAll(*prefix).empty());
            std::byte *dirty = prefix->getPage(7, true);
            EXPECT_EQ(2 * P, prefix->getByteSize());
            EXPECT_EQ((std::vector<std::uint64_t>{7}), pagesOf(flushAll(*prefix)));
            // The same bytes a mapping sees.
            EXPECT_EQ(clean + 5, prefix->mapRange(4 * P + 5, 1, {}).getBuffer());
            // A repeated dirty request returns the same buffer and still flushes the page once.
            EXPECT_EQ(dirty, prefix->getPage(7, true));
            EXPECT_EQ((std::vector<std::uint64_t>{7}), pagesOf(flushAll(*prefix)));
        }

        TEST_F(DRAM_PrefixTest, CloseDropsPendingChanges)
        {
            MappedRange range = prefix->mapRange(P, 8, AccessOptions::write);
            range.modify();
            prefix->getPage(2, true);
            // close discards the dirty pages and frees every page, leaving byte size 0.
            prefix->close(nullptr);
            EXPECT_TRUE(flushAll(*prefix).empty());
            EXPECT_EQ(0u, prefix->getByteSize());
            // A range held across close keeps its bytes alive but no longer reaches the stream.
            EXPECT_FALSE(range.getLock()->isDirty());
        }

        TEST_F(DRAM_PrefixTest, NoVersionsAndNoCommit)
        {
            for (int i = 1; i <= 3; ++i) {
                prefix->mapRange(i * P, 8, AccessOptions::write).modify();
                // commit writes nothing and leaves the state number at 0, so the pages stay dirty
                // in the order 1, 2, 3.
                EXPECT_EQ(0u, prefix->commit(nullptr));
                EXPECT_EQ(0u, prefix->getStateNum(false));
                EXPECT_EQ(0u, prefix->getStateNum(true));
            }
            // commit wrote nothing: every page is still waiting for the stream.
            EXPECT_EQ((std::vector<std::uint64_t>{1, 2, 3}), pagesOf(flushAll(*prefix)));
            EXPECT_EQ(P, prefix->getPageSize());
            EXPECT_EQ(AccessType::read_write, prefix->getAccessType());
            EXPECT_EQ("/sys/DRAM", prefix->getName());
            EXPECT_EQ(0u, prefix->getLastUpdated());
        }

        TEST_F(DRAM_PrefixTest, OptionalOperationsKeepTheBaseOrRefuse)
        {
            // With no versions, a snapshot at any state is the prefix itself.
            EXPECT_EQ(prefix, prefix->getSnapshot(5));
            EXPECT_EQ(0u, prefix->refreshAndComplete());
            int stats = 0;
            prefix->getStats([&](const std::string &, std::uint64_t) { ++stats; });
            EXPECT_EQ(0, stats);
            EXPECT_THROW(prefix->beginAtomic(), InternalException);
            try {
                prefix->getDirtySize();
                ADD_FAILURE();
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ("DRAM_Prefix::getDirtySize operation not supported", e.what());
            }
            try {
                prefix->flushDirty(100);
                ADD_FAILURE();
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ("DRAM_Prefix::flushDirty operation not supported", e.what());
            }
            DRAM_Prefix unowned(P);
            EXPECT_THROW(unowned.getSnapshot(), std::bad_weak_ptr);
        }

        TEST_F(DRAM_PrefixTest, AnEmptyFlushCallbackFailsAndKeepsThePageDirty)
        {
            prefix->getPage(1, true);
            // Calling an empty callback throws before the page is handed over, and the page stays
            // dirty for the next flush.
            EXPECT_THROW(prefix->flush(DRAM_Prefix::FlushCallback()), std::bad_function_call);
            EXPECT_EQ((std::vector<std::uint64_t>{1}), pagesOf(flushAll(*prefix)));
        }

        TEST(DRAMSpaceTest, CreateNeedsBothMembers)
        {
            const DRAM_Pair pair = DRAMSpace::makePair(P);
            // Each pair lacks one or both members; create refuses all three.
            for (const DRAM_Pair &bad : {DRAM_Pair{pair.m_prefix, nullptr}, DRAM_Pair{nullptr, pair.m_allocator},
                                         DRAM_Pair{}}) {
                try {
                    DRAMSpace::create(bad);
                    ADD_FAILURE() << "no exception";
                } catch (const InternalException &e) {
                    EXPECT_EQ("Invalid DRAM_Pair provided to DRAMSpace::create\n", e.getMessage());
                    EXPECT_EQ("vln::DRAMSpace::create", e.getFunction());
                }
                // Opening an existing space tolerates a missing pair.
                Memspace closed(bad);
                EXPECT_TRUE(closed.isClosed());
                EXPECT_EQ(0u, closed.getPageSize());
            }
            Memspace opened(pair);
            EXPECT_FALSE(opened.isClosed());
            EXPECT_EQ(P, opened.getPageSize());
            EXPECT_EQ(0u, opened.getPageShift());
            EXPECT_FALSE(opened.hasUUID());
        }

        // Record type for the handle test: m_links hold object addresses, and the value
        // constructor lets v_object build it from 10u or 20u.
        struct o_node
        {
            std::uint64_t m_links[3] = {};
            std::uint32_t m_value = 0;

            explicit o_node(std::uint32_t value) : m_value(value) {}
        };

        // The DRAM space as an index uses it: records through handles, written back by flush.
        TEST(DRAMSpaceTest, HandlesWorkOnADRAMSpace)
        {
            const DRAM_Pair pair = DRAMSpace::makePair(P);
            Memspace space = DRAMSpace::create(pair);
            v_object<o_node> root(new_instance, space, {}, 10u);
            // The first allocation lands at the allocator's first address.
            EXPECT_EQ(pair.m_allocator->getFirstAddress(), root.getAddress());
            v_object<o_node> child(new_instance, space, {}, 20u);
            root.modify().m_links[1] = child.getAddress();
            // Both new objects count as modified; commit returns false and resets the count.
            EXPECT_EQ(2u, space.getModifiedCount());
            EXPECT_FALSE(space.commit());
            EXPECT_EQ(0u, space.getModifiedCount());

            root.detach();
            child.detach();
            // getLink(1) follows m_links[1] to the child written above.
            EXPECT_EQ(20u, root.getLink(1)->m_value);
            // Both pages were written through their ranges.
            EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), pagesOf(flushAll(*pair.m_prefix)));
            // Mapping the same page for writing again marks it, once.
            root.modify().m_value = 11;
            // After the flush above, only root's page is marked again.
            EXPECT_EQ((std::vector<std::uint64_t>{1}), pagesOf(flushAll(*pair.m_prefix)));

            child.destroy();
            EXPECT_EQ(1u, DRAMSpace::getAllocator(space).getAllocatedCount());
            // Destroying the child frees its allocation but keeps both pages in the prefix.
            EXPECT_EQ(2 * P, pair.m_prefix->getByteSize());
        }
    }
}
