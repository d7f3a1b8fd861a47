/*
 * Tests PageMap<DP_Lock>, which files each lock under its page and a state number and holds it
 * only weakly. The fixture builds locks on a RecordingStorage at page-aligned addresses. It keeps
 * a strong pointer only to the locks meant to stay alive, so dropping a lock is how a test makes a
 * map entry expire. The tests cover the version lookup in find, key replacement on insert, erase,
 * tryErase, move, refill, forEach, pruning by clearExpired and merge. A randomized run then
 * compares the map with a std::map model after every step.
 */
#include "core/memory/DP_Lock.hpp"
#include "core/memory/PageMap.hpp"
#include "support/RecordingStorage.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace vln
{
    namespace
    {
        using test::RecordingStorage;

        // A shift of 12 gives 4096-byte pages, matching the storage page size; lockOf places page
        // 5 at address 20480, and the map finds it again as page 5.
        constexpr std::uint32_t SHIFT = 12;

        class PageMapTest : public ::testing::Test
        {
        protected:
            RecordingStorage storage{4096};
            // The map gets the same shift so it can work out a lock's page from the lock's
            // address, which is why insert takes only a state and a lock.
            PageMap<DP_Lock> map{SHIFT};
            // Keeps the locks of live entries alive.
            std::vector<std::shared_ptr<DP_Lock>> keep;

            // Each call makes a distinct 16-byte read-only lock at the first address of the page,
            // with state passed for both state arguments, so tests can tell entries apart by
            // pointer identity.
            std::shared_ptr<DP_Lock> lockOf(std::uint64_t page, std::uint32_t state)
            {
                return std::make_shared<DP_Lock>(StorageContext{nullptr, &storage}, page << SHIFT, 16,
                                                 FlagSet<AccessOptions>{AccessOptions::read_only}, state, state,
                                                 nullptr);
            }

            // With alive false the only strong pointer is the local one, which dies on return. The
            // map is left holding an expired entry for that key.
            void put(std::uint64_t page, std::uint32_t state, bool alive = true)
            {
                auto lock = lockOf(page, state);
                map.insert(state, lock);
                if (alive) {
                    keep.push_back(lock);
                }
            }

            // Returns the state of the entry find chose, not the state asked for: with versions 3
            // and 7 on page 5, asking for (5, 6) yields 3.
            std::optional<std::uint32_t> foundState(std::uint64_t page, std::uint32_t state)
            {
                auto entry = map.find(page, state);
                return entry ? std::optional<std::uint32_t>(entry->state_num) : std::nullopt;
            }

            // Records keys in the order forEach visits them; expired entries are not reported, as
            // the forEach test shows.
            std::vector<std::pair<std::uint64_t, std::uint32_t>> liveKeys()
            {
                std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
                map.forEach([&](std::uint64_t page, std::uint32_t state, DP_Lock &) { keys.emplace_back(page, state); });
                return keys;
            }
        };

        // Page 5 holds versions 3 and 7 and page 4 holds version 1. (5, 6) falls back to 3 because
        // 7 is above 6, (5, 2) finds nothing below, (6, 9) does not borrow page 5's versions, and
        // the largest state 0xFFFFFFFF still finds 7.
        TEST_F(PageMapTest, FindTakesTheNewestVersionNotAboveTheState)
        {
            put(5, 3);
            put(5, 7);
            put(4, 1);
            struct Case
            {
                std::uint64_t page;
                std::uint32_t state;
                std::optional<std::uint32_t> expected;
            };
            const std::vector<Case> cases = {
                {5, 6, 3}, {5, 7, 7}, {5, 9, 7}, {5, 3, 3}, {5, 2, std::nullopt}, {6, 9, std::nullopt},
                {4, 0, std::nullopt}, {4, 100, 1}, {3, 100, std::nullopt}, {5, 0xFFFFFFFF, 7},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(c.expected, foundState(c.page, c.state)) << c.page << "," << c.state;
            }
            // Lookup at 8 lands on version 7, whose lock is the second one kept.
            auto entry = map.find(5, 8);
            ASSERT_TRUE(entry);
            EXPECT_EQ(keep[1], entry->lock.lock());
        }

        // A second insert at (5, 3) swaps in the new lock without adding an entry. Erase then
        // needs the key to exist, while tryErase reports a missing key as false.
        TEST_F(PageMapTest, InsertReplacesTheKeyAndEraseNeedsIt)
        {
            put(5, 3);
            auto other = lockOf(5, 3);
            map.insert(3, other);
            EXPECT_EQ(1u, map.size());
            EXPECT_EQ(other, map.find(5, 3)->lock.lock());

            map.erase(5, 3);
            EXPECT_EQ(0u, map.size());
            try {
                map.erase(5, 3);
                FAIL() << "erase of a missing entry must fail";
            } catch (const InternalException &e) {
                // The message carries a trailing newline, so the comparison must include it.
                EXPECT_EQ("Attempt to erase non-existing lock from PageMap\n", e.getMessage());
            }
            EXPECT_FALSE(map.tryErase(5, 3));
            // move of a missing key fails the same way as erase does.
            EXPECT_THROW(map.move(5, 3, 4, other), InternalException);
        }

        // Moving (5, 7) to state 8 leaves page 5 with versions 3 and 8. A lookup at 7 now falls
        // back to 3, and the entry count stays at 2.
        TEST_F(PageMapTest, MoveRekeysInOneStep)
        {
            put(5, 3);
            put(5, 7);
            map.move(5, 7, 8, keep[1]);
            EXPECT_EQ(std::optional<std::uint32_t>(3), foundState(5, 7));
            EXPECT_EQ(std::optional<std::uint32_t>(8), foundState(5, 8));
            EXPECT_EQ(2u, map.size());
        }

        // The entry starts expired. refill stores and returns the given lock only while the stored
        // one is dead. Once first is alive, a refill with second returns first and stores nothing.
        TEST_F(PageMapTest, RefillKeepsALiveLockAndReplacesAnExpiredOne)
        {
            put(5, 3, false);
            ASSERT_TRUE(map.find(5, 3)->lock.expired());
            auto first = lockOf(5, 3);
            EXPECT_EQ(first, map.refill(5, 3, first));
            auto second = lockOf(5, 3);
            EXPECT_EQ(first, map.refill(5, 3, second)) << "a version never gets two locks";
            EXPECT_EQ(first, map.find(5, 3)->lock.lock());
        }

        // (2, 5) is expired, so forEach skips it and lists the rest ordered by page then state.
        // size still counts the expired entry, giving 4.
        TEST_F(PageMapTest, ForEachVisitsLiveEntriesInKeyOrder)
        {
            put(9, 1);
            put(2, 5, false);
            put(2, 4);
            put(7, 0);
            EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint32_t>>{{2, 4}, {7, 0}, {9, 1}}), liveKeys());
            EXPECT_EQ(4u, map.size());
            map.clear();
            EXPECT_EQ(0u, map.size());
        }

        // clearExpired(20) walks each page from its oldest version and removes expired entries
        // with state at most 20, stopping at the first live entry or one above 20. On page 5, 5
        // goes and the live 8 stops the walk, so the expired 9 stays. On page 6, 2 goes and 30
        // stops the walk. On page 7, 25 is above 20 and stays. That leaves 4 entries.
        TEST_F(PageMapTest, ClearExpiredStopsAtTheFirstLiveOrNewerEntryOfEachPage)
        {
            put(5, 5, false);
            put(5, 8);
            put(5, 9, false);
            put(6, 2, false);
            put(6, 30, false);
            put(7, 25, false);
            map.clearExpired(20);
            // Page 5 keeps 8 (alive) and 9 behind it; pages 6 and 7 keep what is newer than 20.
            EXPECT_EQ(std::nullopt, foundState(5, 7));
            EXPECT_EQ(std::optional<std::uint32_t>(9), foundState(5, 9));
            EXPECT_EQ(std::nullopt, foundState(6, 29));
            EXPECT_EQ(std::optional<std::uint32_t>(30), foundState(6, 30));
            EXPECT_EQ(std::optional<std::uint32_t>(25), foundState(7, 25));
            EXPECT_EQ(4u, map.size());
        }

        TEST_F(PageMapTest, MergeAbsorbsReplacesOrInserts)
        {
            // A live version at (5, 4) absorbs the incoming bytes.
            put(5, 4);
            auto incoming = lockOf(5, 5);
            incoming->getBuffer()[0] = std::byte{0x5A};
            incoming->setDirty();
            // The arguments are the state key, the incoming lock and the page; the incoming lock's
            // own state 5 differs from the key 4 it is merged under.
            auto absorbed_by = map.merge(4, incoming, 5);
            // A live entry absorbs the data: its buffer takes the incoming bytes and the dirty
            // flag moves across, and merge returns the absorbing lock.
            EXPECT_EQ(keep[0], absorbed_by);
            EXPECT_EQ(std::byte{0x5A}, keep[0]->getBuffer()[0]);
            EXPECT_TRUE(keep[0]->isDirty());
            EXPECT_FALSE(incoming->isDirty());

            // An expired version is replaced; a missing one inserted.
            put(6, 4, false);
            auto replacing = lockOf(6, 5);
            // An expired entry is replaced by the incoming lock and merge returns null; the lock
            // then answers for key (6, 4).
            EXPECT_EQ(nullptr, map.merge(4, replacing, 6));
            EXPECT_EQ(replacing, map.find(6, 4)->lock.lock());
            auto fresh = lockOf(8, 5);
            // With no entry for page 8, the lock is inserted under state 4 and merge again returns
            // null.
            EXPECT_EQ(nullptr, map.merge(4, fresh, 8));
            EXPECT_EQ(fresh, map.find(8, 4)->lock.lock());
        }

        // The map against a plain model of (page, state) -> alive, under random
        // inserts, erases, expiries and pruning.
        TEST_F(PageMapTest, MatchesAModelUnderRandomOperations)
        {
            // A fixed seed keeps the sequence of operations the same on every run.
            std::mt19937 random(7);
            // The model's shared_ptr is the only strong owner of each lock here, so resetting it
            // or storing null expires the map's entry.
            std::map<std::pair<std::uint64_t, std::uint32_t>, std::shared_ptr<DP_Lock>> model; // null: expired
            for (int step = 0; step < 4000; ++step) {
                // Six pages and twelve states make keys collide often, so replacing, erasing
                // present keys and pruning all occur frequently.
                const std::uint64_t page = random() % 6;
                const std::uint32_t state = random() % 12;
                // Values 0 and 1 insert, 2 erases, 3 expires and 4 prunes, so inserts make up
                // about two fifths of the steps.
                switch (random() % 5) {
                case 0:
                case 1: {
                    auto lock = lockOf(page, state);
                    map.insert(state, lock);
                    // Half the inserted locks are dropped at once, so the map gets an expired
                    // entry under that key; any older lock there is released as the model slot is
                    // overwritten.
                    model[{page, state}] = random() % 2 ? lock : nullptr;
                    break;
                }
                case 2:
                    // tryErase must return true exactly when the model held the key.
                    EXPECT_EQ(model.erase({page, state}) != 0, map.tryErase(page, state));
                    break;
                case 3: {
                    // Let a random live entry expire.
                    auto it = model.lower_bound({page, state});
                    if (it != model.end()) {
                        it->second.reset();
                    }
                    break;
                }
                default: {
                    map.clearExpired(state);
                    // This loop mirrors clearExpired on the model: on each page it drops leading
                    // null entries with state at most the bound, then skips the rest of that page.
                    for (auto it = model.begin(); it != model.end();) {
                        const std::uint64_t p = it->first.first;
                        while (it != model.end() && it->first.first == p && it->first.second <= state && !it->second) {
                            it = model.erase(it);
                        }
                        while (it != model.end() && it->first.first == p) {
                            ++it;
                        }
                    }
                    break;
                }
                }
                // Both sides count expired entries, so the sizes must match exactly.
                ASSERT_EQ(model.size(), map.size()) << step;
                for (std::uint64_t p = 0; p < 6; ++p) {
                    for (std::uint32_t s = 0; s < 12; ++s) {
                        // The largest model key at or below (p, s) is the one before upper_bound.
                        // It counts only if it is on page p, and its lock is null when the entry
                        // has expired.
                        auto it = model.upper_bound({p, s});
                        std::optional<std::uint32_t> expected;
                        std::shared_ptr<DP_Lock> expected_lock;
                        if (it != model.begin() && std::prev(it)->first.first == p) {
                            expected = std::prev(it)->first.second;
                            expected_lock = std::prev(it)->second;
                        }
                        auto entry = map.find(p, s);
                        ASSERT_EQ(expected, entry ? std::optional<std::uint32_t>(entry->state_num) : std::nullopt)
                            << step << ": " << p << "," << s;
                        if (entry) {
                            // For an expired entry both sides give null, so this also checks that
                            // expiry is seen through the map.
                            ASSERT_EQ(expected_lock, entry->lock.lock());
                        }
                    }
                }
            }
        }

    }
}
