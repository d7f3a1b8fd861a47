/*
 * Checks Memspace against a recording prefix and allocator that append each call they receive to a
 * shared EventLog. The tests cover several things: how allocation requests are passed on, an
 * optional UUID, the order in which commit, atomic sections, refresh, detach and close reach the
 * allocator and the prefix, and how the page shift is derived from the page size. The rest covers
 * the modified list of plain `vtypeless` pointers. It must follow each handle through creation,
 * modify, detach, destruction, moves, copies, commits and moves of the Memspace itself, ending
 * with a seeded random run compared against a model.
 */
#include "core/dram/DRAMSpace.hpp"
#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/v_object.hpp"
#include "support/RecordingPrefix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>

namespace vln
{
    namespace
    {
        // Page size given to the recording prefix; the alignment cases below sit on either side of
        // it.
        constexpr std::uint64_t PAGE = 4096;

        // Members initialise in declaration order, so `log` exists before the prefix and allocator
        // that record into it, and both exist before `space` is built from them.
        class MemspaceTest : public ::testing::Test
        {
        protected:
            test::EventLog log;
            std::shared_ptr<test::RecordingPrefix> prefix = std::make_shared<test::RecordingPrefix>(log, PAGE);
            std::shared_ptr<test::RecordingAllocator> allocator = std::make_shared<test::RecordingAllocator>(log);
            // 0x1234 is the UUID that `getUUID` must return later.
            Memspace space{prefix, allocator, 0x1234};
        };

        // Each size is requested once through `alloc` and once through `allocUnique`. Exactly PAGE
        // bytes is not aligned while PAGE + 1 is, so alignment starts only above one full page.
        TEST_F(MemspaceTest, OnlyMoreThanAPageIsAligned)
        {
            struct Case
            {
                std::size_t size;
                bool aligned;
            };
            for (const Case c : {Case{1, false}, Case{PAGE - 1, false}, Case{PAGE, false}, Case{PAGE + 1, true},
                                 Case{3 * PAGE, true}}) {
                SCOPED_TRACE(c.size);
                space.alloc(c.size, 2, 1, 1);
                space.allocUnique(c.size, 0, 0, 0);
                // `allocUnique` ran last, so the plain request is the second-to-last record.
                const auto &plain = allocator->m_requests[allocator->m_requests.size() - 2];
                const auto &unique = allocator->m_requests.back();
                EXPECT_EQ(c.aligned, plain.aligned);
                EXPECT_EQ(c.aligned, unique.aligned);
                EXPECT_TRUE(unique.unique);
                // The rest passes through as given.
                EXPECT_EQ(c.size, plain.size);
                // The arguments 2, 1, 1 given to `alloc` arrive as slot number, realm and
                // locality.
                EXPECT_EQ(2u, plain.slot_num);
                EXPECT_EQ(1, plain.realm_id);
                EXPECT_EQ(1, plain.locality);
            }
        }

        TEST_F(MemspaceTest, UUIDMayBeAbsentUntilAskedFor)
        {
            EXPECT_EQ(0x1234u, space.getUUID());
            // Built from a raw allocator pointer and no UUID; allocation and size queries still
            // work.
            Memspace anonymous(prefix, allocator.get());
            const AddressType address = anonymous.alloc(16);
            EXPECT_TRUE(anonymous.isAllocated(address));
            EXPECT_EQ(16u, anonymous.getAllocSize(address));
            try {
                anonymous.getUUID();
                FAIL() << "no exception";
            } catch (const InternalException &e) {
                // The message ends in a newline and the file names the source that threw.
                EXPECT_EQ("Memspace.UUID is not set\n", e.getMessage());
                EXPECT_EQ("core/memory/Memspace.cpp", e.getFile());
            }
        }

        TEST_F(MemspaceTest, CommitRunsTheAllocatorFirstAndReportsAStateChange)
        {
            // Nothing was modified, so commit returns false, yet the allocator and prefix are
            // still committed, in that order.
            EXPECT_FALSE(space.commit());
            EXPECT_EQ((test::EventLog{"allocator.commit", "prefix.commit"}), log);
            // Creating a handle lists it as modified; the next commit returns true, empties the
            // list, and after these two commits the state number reads 2.
            v_object<std::uint64_t> record(new_instance, space, {});
            EXPECT_EQ(1u, space.getModifiedCount());
            EXPECT_TRUE(space.commit());
            EXPECT_EQ(0u, space.getModifiedCount());
            EXPECT_TRUE(space.getModified().empty());
            EXPECT_EQ(2u, space.getStateNum());
        }

        TEST_F(MemspaceTest, AtomicSectionsOrderAllocatorAndPrefix)
        {
            space.beginAtomic();
            EXPECT_TRUE(space.isAtomic());
            space.endAtomic();
            EXPECT_FALSE(space.isAtomic());
            space.beginAtomic();
            space.cancelAtomic();
            EXPECT_FALSE(space.isAtomic());
            // Each `beginAtomic` commits the allocator before the prefix opens its section, and
            // both `endAtomic` and `cancelAtomic` detach the allocator before the prefix closes
            // its section.
            EXPECT_EQ((test::EventLog{"allocator.commit", "prefix.beginAtomic", "allocator.detach", "prefix.endAtomic",
                                      "allocator.commit", "prefix.beginAtomic", "allocator.detach",
                                      "prefix.cancelAtomic"}),
                      log);
        }

        TEST_F(MemspaceTest, ForwardsRefreshAndDetach)
        {
            // `refresh` and `completeRefresh` go only to the prefix, and their results are passed
            // back unchanged; `detach` reaches only the allocator.
            EXPECT_TRUE(space.refresh());
            EXPECT_EQ(7u, space.completeRefresh());
            space.detach();
            EXPECT_EQ((test::EventLog{"prefix.refresh", "prefix.completeRefresh", "allocator.detach"}), log);
            EXPECT_EQ(AccessType::read_write, space.getAccessType());
            EXPECT_EQ(&prefix->getStorage(), space.getStorage());
        }

        TEST_F(MemspaceTest, CloseClosesTheAllocatorBeforeThePrefix)
        {
            v_object<std::uint64_t> record(new_instance, space, {});
            // Resetting the fixture's pointer leaves the Memspace with the last reference, so the
            // expired weak pointer proves that close released the allocator.
            std::weak_ptr<test::RecordingAllocator> watch = allocator;
            allocator.reset();
            space.close(nullptr);
            EXPECT_EQ((test::EventLog{"allocator.close", "prefix.close"}), log);
            EXPECT_EQ(nullptr, prefix->m_close_timer);
            EXPECT_TRUE(space.isClosed());
            EXPECT_TRUE(watch.expired());
            // `record` is still alive, but close dropped it from the list.
            EXPECT_EQ(0u, space.getModifiedCount());
            // What was read at construction stays.
            EXPECT_EQ(PAGE, space.getPageSize());
            EXPECT_EQ(0x1234u, space.getUUID());
            EXPECT_EQ(&prefix->getStorage(), space.getStorage());
        }

        TEST_F(MemspaceTest, CloseTimesItselfUnderTheGivenTimer)
        {
            // Close opens a child timer named "Memspace::close" under `root` and hands it to the
            // prefix.
            ProcessTimer root("root", nullptr);
            space.close(&root);
            EXPECT_EQ("Memspace::close", prefix->m_close_timer_name);
            EXPECT_EQ(&root, prefix->m_close_timer_parent);
            EXPECT_EQ(1u, root.snapshot().children.count("Memspace::close"));
        }

        TEST_F(MemspaceTest, AnEmptyMemspaceIsClosedUntilInit)
        {
            // A default-built Memspace counts as closed until `init` supplies a prefix and an
            // allocator.
            Memspace late;
            EXPECT_TRUE(late.isClosed());
            auto dram = std::make_shared<DRAM_Prefix>(16352);
            late.init(dram, std::make_shared<DRAM_Allocator>(16352));
            EXPECT_FALSE(late.isClosed());
            EXPECT_EQ(16352u, late.getPageSize());
            // 16352 is not a power of two, so the shift is 0; the first allocation lands at the
            // address equal to one page.
            EXPECT_EQ(0u, late.getPageShift());
            EXPECT_EQ(&dram->getStorage(), late.getStorage());
            EXPECT_EQ(16352u, late.alloc(100));
        }

        TEST(MemspacePageTest, PageShiftFollowsThePageSize)
        {
            // 4096 gives shift 12 and 256 gives 8; 16352, not a power of two, gives 0.
            for (std::uint64_t page_size : {std::uint64_t(4096), std::uint64_t(16352), std::uint64_t(256)}) {
                Memspace space = DRAMSpace::create(page_size);
                EXPECT_EQ(page_size, space.getPageSize());
                EXPECT_EQ(page_size == 4096 ? 12u : page_size == 256 ? 8u : 0u, space.getPageShift());
            }
        }

        // The modified list holds plain pointers: it must only ever hold live handles.
        class ModifiedListTest : public ::testing::Test
        {
        protected:
            Memspace space = DRAMSpace::create(128);

            // Returns a copy of the list, so later changes don't alter a result already taken.
            std::vector<vtypeless *> listed() { return space.getModified(); }
        };

        // `temporary` appears twice: once on creation, and again because `modify` after `detach`
        // lists it anew. Its destruction must remove both entries and leave `kept` in place.
        TEST_F(ModifiedListTest, ADestroyedHandleLeavesTheList)
        {
            v_object<std::uint64_t> kept(new_instance, space, {});
            {
                v_object<std::uint64_t> temporary(new_instance, space, {});
                temporary.detach();
                temporary.modify();
                EXPECT_EQ((std::vector<vtypeless *>{&kept, &temporary, &temporary}), listed());
            }
            EXPECT_EQ((std::vector<vtypeless *>{&kept}), listed());
            EXPECT_EQ(1u, space.getModifiedCount());
        }

        // Move construction puts `target` where `source` was listed, keeping the order.
        TEST_F(ModifiedListTest, AMovedHandleIsListedWhereItNowLives)
        {
            v_object<std::uint64_t> source(new_instance, space, {});
            v_object<std::uint64_t> other(new_instance, space, {});
            v_object<std::uint64_t> target(std::move(source));
            EXPECT_EQ((std::vector<vtypeless *>{&target, &other}), listed());
            // Assigning over a listed handle: its own entries go, the source's move in.
            other = std::move(target);
            EXPECT_EQ((std::vector<vtypeless *>{&other}), listed());
            // The moved-from handle is left with address 0 and no memspace.
            EXPECT_TRUE(other.isWritable());
            EXPECT_EQ(0u, target.getAddress());
            EXPECT_EQ(nullptr, target.getMemspacePtr());
        }

        // A copy is writable but not listed. Copy-assigning the unlisted copy over `original`
        // removes `original`'s entry.
        TEST_F(ModifiedListTest, ACopyIsNotListedAndAssigningOverAListedHandleUnlistsIt)
        {
            v_object<std::uint64_t> original(new_instance, space, {});
            v_object<std::uint64_t> copy(original);
            EXPECT_TRUE(copy.isWritable());
            EXPECT_EQ((std::vector<vtypeless *>{&original}), listed());
            original = copy;
            EXPECT_TRUE(listed().empty());
        }

        // Commit empties the list. `detach` followed by `modify` lists `before` again after
        // `after`, and its destruction must remove only that entry.
        TEST_F(ModifiedListTest, CommitForgetsHandlesThatDieLater)
        {
            std::optional<v_object<std::uint64_t>> before(std::in_place, new_instance, space, FlagSet<AccessOptions>());
            space.commit();
            before->detach();
            v_object<std::uint64_t> after(new_instance, space, {});
            before->modify();
            before.reset();
            EXPECT_EQ((std::vector<vtypeless *>{&after}), listed());
        }

        // The moved-to Memspace starts with an empty list and the source becomes closed.
        // Destroying the handle afterwards leaves the new list empty.
        TEST_F(ModifiedListTest, MovingTheMemspaceEmptiesTheList)
        {
            std::optional<v_object<std::uint64_t>> handle(std::in_place, new_instance, space,
                                                          FlagSet<AccessOptions>());
            Memspace moved(std::move(space));
            EXPECT_EQ(0u, moved.getModifiedCount());
            EXPECT_TRUE(space.isClosed());
            handle.reset();
            EXPECT_TRUE(moved.getModified().empty());
        }

        // Random creation, modification, detach, destruction, moves and commits of
        // handles against a list of the slots that should be listed.
        TEST_F(ModifiedListTest, MatchesAModelUnderRandomUse)
        {
            using Handle = v_object<std::uint64_t>;
            // Twelve slots, each holding a handle or nothing; `model` lists the slot numbers
            // expected in the Memspace's list, in order.
            std::array<std::optional<Handle>, 12> slots;
            std::vector<int> model; // slot numbers, in listing order
            // Fixed seed so any failing step can be reproduced.
            std::mt19937 random(77);
            auto expected = [&] {
                std::vector<vtypeless *> result;
                for (int slot : model) {
                    // Maps slot numbers to the handle addresses the list should hold.
                    result.push_back(&*slots[slot]);
                }
                return result;
            };
            auto drop = [&](int slot) { std::erase(model, slot); };
            for (int step = 0; step < 3000; ++step) {
                const int i = static_cast<int>(random() % slots.size());
                const int j = static_cast<int>(random() % slots.size());
                switch (random() % 7) {
                // `emplace` destroys the old handle first, so its entries go before the new handle
                // is appended.
                case 0: // create (replacing whatever lived there)
                    drop(i);
                    slots[i].emplace(new_instance, space, FlagSet<AccessOptions>());
                    model.push_back(i);
                    break;
                case 1:
                    // Moved-from handles have no memspace and are skipped. A non-writable handle
                    // (new after detach) is appended to the list again by `modify`.
                    if (slots[i] && slots[i]->getMemspacePtr()) {
                        if (!slots[i]->isWritable()) {
                            model.push_back(i);
                        }
                        slots[i]->modify() = step;
                    }
                    break;
                case 2:
                    if (slots[i]) {
                        // Detach alone changes no listing.
                        slots[i]->detach();
                    }
                    break;
                case 3:
                    drop(i);
                    slots[i].reset();
                    break;
                // `j`'s own entries go; `i`'s entries then stay in place but now refer to `j`.
                case 4: // move i into j
                    if (slots[i] && i != j) {
                        drop(j);
                        if (slots[j]) {
                            *slots[j] = std::move(*slots[i]);
                        } else {
                            slots[j].emplace(std::move(*slots[i]));
                        }
                        std::replace(model.begin(), model.end(), i, j);
                    }
                    break;
                // `j`'s entries go and the copy itself is not listed.
                case 5: // copy i into j
                    if (slots[i] && i != j) {
                        drop(j);
                        slots[j] = *slots[i];
                    }
                    break;
                case 6:
                    // Commits only once in eight of these cases, so the list usually grows between
                    // commits.
                    if (random() % 8 == 0) {
                        space.commit();
                        model.clear();
                    }
                    break;
                }
                // The count is checked every step and the full order every third step.
                ASSERT_EQ(model.size(), space.getModifiedCount()) << "step " << step;
                if (step % 3 == 0) {
                    ASSERT_EQ(expected(), listed()) << "step " << step;
                }
            }
        }
    }
}
