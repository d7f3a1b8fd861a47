/*
 * Tests LangCache, a cache of Python memo objects keyed by fixture id and address, and
 * LangCacheView, which binds one fixture's id to a shared cache and tracks its own keys. Each test
 * counts two kinds of reference: the Python reference count and the memo count from
 * test::memoRefs. Together they show that an add takes one of each, a get hands the caller one of
 * each, and eviction, erase, clear and view destruction give them back. Eviction is checked twice:
 * by hand traces of the clock, and against ClockModel, a plain-container copy of the same policy
 * driven by random workloads.
 */
#include <Python.h>

#include "core/python/ModuleServices.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"
#include "workspace/LangCache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace vln
{
    namespace
    {
        // Distinct fixture pointers; the cache only compares them.
        const Fixture *fixtureAt(std::size_t i)
        {
            // Static, so every pointer stays valid and distinct for the whole process, including
            // the static view destroyed at exit; 70000 bytes covers the largest index used, 65535,
            // and at() throws beyond it.
            static std::vector<char> places(70000);
            return reinterpret_cast<const Fixture *>(&places.at(i));
        }

        // Memo objects owned by the test, with their reference counts at creation.
        struct Objects
        {
            // One test reference per object; drop nulls an element, so the destructor skips it.
            std::vector<PyObject *> all;
            explicit Objects(std::size_t n)
            {
                for (std::size_t i = 0; i < n; ++i) {
                    // A fresh memo starts with one Python reference (the test's) and no memo
                    // references, the baseline later checks return to.
                    all.push_back(test::newMemo());
                }
            }
            ~Objects()
            {
                for (PyObject *object : all) {
                    // XDECREF because dropped elements are null.
                    Py_XDECREF(object);
                }
            }
            // A borrowed pointer; null after drop(i).
            PyObject *operator[](std::size_t i) const { return all[i]; }
            // Hands the test's reference over: afterwards only the cache holds the object.
            void drop(std::size_t i) { Py_CLEAR(all[i]); }
        };

        // What a caller of get does with its result: gives both references back.
        void giveBack(PyObject *object)
        {
            // A get adds one memo reference and one Python reference. The memo reference goes back
            // first, while the caller's Python reference still keeps the object alive.
            python::decMemoRef(object);
            Py_DECREF(object);
        }

        // A lookup that leaves both counts as they were. It still counts as a lookup, so it sets
        // the entry's clock bit, which the eviction tests rely on.
        bool cached(LangCache &cache, std::uint16_t id, std::uint64_t address)
        {
            PyObject *object = cache.get(id, address);
            if (object) {
                giveBack(object);
            }
            return object != nullptr;
        }

        class LangCacheTest : public test::PythonTest
        {
        };

        TEST_F(LangCacheTest, CapacityIsAtLeast128)
        {
            const struct
            {
                std::optional<std::uint64_t> given;
                std::uint64_t capacity;
            } cases[] = {{std::nullopt, 1024}, {0, 128}, {100, 128}, {128, 128}, {5000, 5000}};
            // Nullopt gives the default 1024, and requests below 128 are raised to 128. Every
            // cache starts with 128 slots, even with capacity 5000.
            for (const auto &c : cases) {
                LangCache cache(c.given);
                // value_or(-1) becomes the largest uint64 and only marks the nullopt case in the
                // failure message.
                EXPECT_EQ(c.capacity, cache.capacity()) << c.given.value_or(-1);
                EXPECT_EQ(128u, cache.getSlotCount());
                EXPECT_EQ(0u, cache.size());
            }
        }

        // Objects referenced elsewhere are never evicted: the slots double up to
        // the capacity and then grow by the step.
        TEST_F(LangCacheTest, GrowsWhenNothingCanBeEvicted)
        {
            LangCache cache(300);
            // The test keeps its reference to all 400 objects, so every entry is held elsewhere
            // and none can be evicted.
            Objects objects(400);
            const struct
            {
                std::size_t adds;
                std::size_t slots;
            } steps[] = {{128, 128}, {129, 256}, {256, 256}, {257, 300}, {300, 300}, {301, 332}, {333, 364}};
            std::size_t added = 0;
            for (const auto &step : steps) {
                for (; added < step.adds; ++added) {
                    cache.add(1, added, objects[added]);
                }
                EXPECT_EQ(step.slots, cache.getSlotCount()) << step.adds << " adds";
                EXPECT_EQ(step.adds, cache.size());
            }
            for (std::size_t i = 0; i < added; ++i) {
                ASSERT_TRUE(cached(cache, 1, i)) << i;
                // Two Python references (the test's and the cache's) and one memo reference (the
                // cache's), since cached gave back what get handed out.
                EXPECT_EQ(2, Py_REFCNT(objects[i]));
                EXPECT_EQ(1, test::memoRefs(objects[i]));
            }

            // Capacity equals the initial 128 slots, so there is no doubling: the 129th add finds
            // nothing evictable and goes straight to growth by the step.
            LangCache small(128);
            for (std::size_t i = 0; i < 129; ++i) {
                small.add(1, i, objects[i]);
            }
            EXPECT_EQ(160u, small.getSlotCount()) << "128 + the step of 32";
            EXPECT_EQ(129u, small.size());
        }

        // 128 objects that only the cache holds, in slots 0 to 127. The first full
        // add clears every bit in one pass (the hand's own slot 0 is not examined)
        // and evicts in the second the first slot after the hand's start, slot 1.
        // A lookup sets a slot's bit again, so that slot survives the next pass.
        TEST_F(LangCacheTest, ClockEvictsObjectsOnlyTheCacheHolds)
        {
            const struct
            {
                bool look_up_slot_2;
                std::uint64_t evicted_second;
            } cases[] = {{false, 2}, {true, 3}};
            for (const auto &c : cases) {
                SCOPED_TRACE(c.look_up_slot_2 ? "slot 2 looked up" : "no lookup");
                // Capacity 128 keeps the slot count at 128, so room can only come from eviction.
                LangCache cache(128);
                Objects objects(130);
                const auto freed_before = test::memosFreed();
                for (std::size_t i = 0; i < 128; ++i) {
                    cache.add(1, i, objects[i]);
                    // After drop the cache is the only holder, so each entry becomes evictable
                    // once its bit is clear.
                    objects.drop(i);
                }
                // Hand at 0. Pass one clears the bits of slots 1 to 127 and leaves the hand on
                // 127. Pass two starts at slot 0, clears its still-set bit, and evicts slot 1.
                // Address 128 takes slot 1 with its bit set.
                cache.add(1, 128, objects[128]);
                EXPECT_EQ(128u, cache.getSlotCount());
                EXPECT_EQ(128u, cache.size());
                EXPECT_FALSE(cached(cache, 1, 1)) << "slot 1 is evicted";
                // The evicted object had no other holder, so it is freed at once.
                EXPECT_EQ(freed_before + 1, test::memosFreed());

                if (c.look_up_slot_2) {
                    EXPECT_TRUE(cached(cache, 1, 2));
                }
                // The pass starts after the hand on slot 1. Slot 2's bit was cleared in pass one,
                // so slot 2 goes. If the lookup set it again, the pass clears it and evicts slot 3
                // instead.
                cache.add(1, 129, objects[129]);
                EXPECT_FALSE(cached(cache, 1, c.evicted_second));
                EXPECT_EQ(freed_before + 2, test::memosFreed());
                for (std::uint64_t address = 0; address < 130; ++address) {
                    if (address != 1 && address != c.evicted_second) {
                        EXPECT_TRUE(cached(cache, 1, address)) << address;
                    }
                }
                // Counts objects freed while memo references were still outstanding; zero shows
                // eviction gives back the memo reference before the Python reference.
                EXPECT_EQ(0, test::memosFreedWithMemoRefs()) << "memo references are given back first";
            }
        }

        // The clock as a plain list of slots: both hands, the reference bits, two
        // full passes when nothing can be evicted, growth by the step. `held` says
        // whether an entry's object is referenced outside the cache.
        struct ClockModel
        {
            ClockModel(std::uint64_t capacity_, std::uint32_t step_) : capacity(capacity_), step(step_) {}
            std::uint64_t capacity;
            std::uint32_t step;
            // 128 empty slots with clear bits, matching the cache's initial slot count.
            std::vector<std::optional<std::uint64_t>> slots = std::vector<std::optional<std::uint64_t>>(128);
            std::vector<bool> bits = std::vector<bool>(128);
            // Key to slot, for present keys only; its size is the entry count compared with
            // cache.size().
            std::map<std::uint64_t, std::size_t> where;
            std::map<std::uint64_t, bool> held;
            std::size_t hand = 0;
            // hand is where the last pass stopped; free_hand is where the search for an empty slot
            // resumes.
            std::size_t free_hand = 0;

            void grow(std::size_t n)
            {
                // New slots are empty with clear bits, and existing entries keep their positions.
                slots.resize(n);
                bits.resize(n);
            }
            // Needs at least one empty slot, or the loop never ends; add only calls it after
            // checking for room or growing. The hand stays on the returned slot, and the next call
            // finds it filled and moves on.
            std::size_t takeFree()
            {
                free_hand %= slots.size();
                while (slots[free_hand]) {
                    free_hand = (free_hand + 1) % slots.size();
                }
                return free_hand;
            }
            // Empty slots are skipped and set bits are cleared, with `cleared` reporting that any
            // were. The first entry with a clear bit that nothing outside holds is removed and its
            // slot returned. The hand is left on the last slot examined.
            std::optional<std::size_t> pass(bool &cleared)
            {
                const std::size_t n = slots.size();
                const std::size_t start = hand % n;
                // Every slot but the hand's own: with 128 slots and the hand at 0, positions 1 to
                // 127.
                for (std::size_t pos = (start + 1) % n; pos != start; pos = (pos + 1) % n) {
                    hand = pos;
                    if (!slots[pos]) {
                        continue;
                    }
                    if (bits[pos]) {
                        bits[pos] = false;
                        cleared = true;
                        continue;
                    }
                    // A held entry with a clear bit is passed over unchanged, and may be seen
                    // again next pass.
                    if (!held.at(*slots[pos])) {
                        where.erase(*slots[pos]);
                        held.erase(*slots[pos]);
                        slots[pos].reset();
                        return pos;
                    }
                }
                return std::nullopt;
            }
            // The random test only adds fresh keys, so no replacement case is modelled.
            void add(std::uint64_t key, bool held_elsewhere)
            {
                std::optional<std::size_t> slot;
                if (where.size() < slots.size()) {
                    slot = takeFree();
                } else if (slots.size() < capacity) {
                    // Doubling stops at the capacity: 256 slots with capacity 300 become 300, not
                    // 512.
                    grow(std::min<std::size_t>(2 * slots.size(), capacity));
                    slot = takeFree();
                } else {
                    bool cleared = false;
                    slot = pass(cleared);
                    // A second pass can only succeed if the first cleared some bit; otherwise it
                    // would meet exactly the same state.
                    if (!slot && cleared) {
                        bool again = false;
                        slot = pass(again);
                    }
                    if (!slot) {
                        // Both passes failed: every entry is held or was given a second chance, so
                        // the slots grow by the step.
                        grow(slots.size() + step);
                        slot = takeFree();
                    }
                }
                slots[*slot] = key;
                // A new entry starts with its bit set, so it survives the next pass.
                bits[*slot] = true;
                where[key] = *slot;
                held[key] = held_elsewhere;
            }
            bool get(std::uint64_t key)
            {
                auto it = where.find(key);
                if (it == where.end()) {
                    return false;
                }
                // A hit sets the bit as cache.get does; a miss changes nothing.
                bits[it->second] = true;
                return true;
            }
        };

        // Random adds (held elsewhere or not), lookups and releases against the model:
        // the same entries are evicted, the cache has as many entries and slots.
        TEST_F(LangCacheTest, EvictionFollowsTheClockModel)
        {
            for (const std::uint64_t seed : {3u, 17u, 2026u}) {
                SCOPED_TRACE(seed);
                std::mt19937_64 rng(seed);
                // Capacity 128 and step 32, the same as the model, so growth and eviction
                // decisions must match exactly.
                LangCache cache(128, 32);
                ClockModel model(128, 32);
                std::map<std::uint64_t, PyObject *> owned;
                std::uint64_t next_key = 0;
                // Every lookup here sets bits in both the model and the cache, so the full check
                // changes later evictions equally in both.
                auto checkAll = [&](int step) {
                    for (std::uint64_t key = 0; key < next_key; ++key) {
                        ASSERT_EQ(model.get(key), cached(cache, 1, key)) << "step " << step << ", key " << key;
                    }
                };
                // 3000 steps: 20 phases of 150, alternating holding and letting go.
                for (int step = 0; step < 3000; ++step) {
                    // Phases that hold nearly everything (the cache grows) alternate
                    // with phases that let go (it evicts).
                    const bool holding = (step / 150) % 2 == 0;
                    // Ops run 0 to 7. Holding: 0–4 add, 5–6 look up, 7 release. Letting go: 0–2
                    // add, 3–4 look up, 5–7 release. With no keys yet an add is forced, since
                    // rng() % next_key would divide by zero.
                    const auto op = rng() % 8;
                    if (op < (holding ? 5u : 3u) || next_key == 0) {
                        const std::uint64_t key = next_key++;
                        PyObject *object = test::newMemo();
                        // The test keeps 19 objects in 20 while holding and 6 in 20 while letting
                        // go.
                        const bool keep = rng() % 20 < (holding ? 19u : 6u);
                        cache.add(1, key, object);
                        model.add(key, keep);
                        if (keep) {
                            owned[key] = object;
                        } else {
                            // The cache becomes the only holder, matching held_elsewhere false.
                            Py_DECREF(object);
                        }
                    } else if (op < (holding ? 7u : 5u)) {
                        // The key may have been evicted; model and cache must then both miss.
                        const std::uint64_t key = rng() % next_key;
                        ASSERT_EQ(model.get(key), cached(cache, 1, key)) << "step " << step << ", key " << key;
                    } else if (!owned.empty()) {
                        auto it = owned.begin();
                        std::advance(it, static_cast<long>(rng() % owned.size()));
                        // An evicted key has no held entry, and operator[] would insert one, so it
                        // is only updated while present.
                        if (model.held.count(it->first)) {
                            model.held[it->first] = false;
                        }
                        // With the test's reference gone, a present entry becomes evictable.
                        Py_DECREF(it->second);
                        owned.erase(it);
                    }
                    ASSERT_EQ(model.where.size(), cache.size()) << "step " << step;
                    ASSERT_EQ(model.slots.size(), cache.getSlotCount()) << "step " << step;
                    // A full check every 250 steps, on top of the final one.
                    if (step % 250 == 249) {
                        checkAll(step);
                    }
                }
                checkAll(3000);
                // Only the test's remaining references are dropped here.
                for (auto &[key, object] : owned) {
                    Py_DECREF(object);
                }
            }
        }

        TEST_F(LangCacheTest, AddOfAPresentKeyReplacesTheEntry)
        {
            LangCache cache;
            Objects objects(2);
            cache.add(1, 7, objects[0]);
            // Same address, different object: the entry is replaced in place rather than added.
            cache.add(1, 7, objects[1]);
            EXPECT_EQ(1u, cache.size());
            PyObject *found = cache.get(1, 7);
            EXPECT_EQ(objects[1], found);
            giveBack(found);
            // Back to the test's single reference, so the cache returned both its Python and memo
            // references on replacement.
            EXPECT_EQ(1, Py_REFCNT(objects[0])) << "the replaced object was given back";
            EXPECT_EQ(0, test::memoRefs(objects[0]));
            // The same object again: still one entry, one reference of the cache.
            cache.add(1, 7, objects[1]);
            EXPECT_EQ(1u, cache.size());
            // Test plus cache; re-adding the same object takes no second reference.
            EXPECT_EQ(2, Py_REFCNT(objects[1]));
            EXPECT_EQ(1, test::memoRefs(objects[1]));
        }

        TEST_F(LangCacheTest, GetGivesTheCallerNewReferences)
        {
            LangCache cache;
            Objects objects(1);
            EXPECT_EQ(nullptr, cache.get(1, 5));
            cache.add(1, 5, objects[0]);
            PyObject *found = cache.get(1, 5);
            ASSERT_EQ(objects[0], found);
            // Three Python references (test, cache, caller) and two memo references (cache,
            // caller) until giveBack.
            EXPECT_EQ(3, Py_REFCNT(found));
            EXPECT_EQ(2, test::memoRefs(found));
            giveBack(found);
            // The fixture id is part of the key: the same address under id 2 misses.
            EXPECT_EQ(nullptr, cache.get(2, 5)) << "another fixture's id";
            EXPECT_EQ(nullptr, cache.get(1, 6));
        }

        TEST_F(LangCacheTest, EraseOnlyUnreferencedKeepsHeldEntries)
        {
            auto cache = std::make_shared<LangCache>();
            LangCacheView view(fixtureAt(1), cache);
            Objects objects(2);
            view.add(10, objects[0]); // also held by the test
            view.add(11, objects[1]);
            objects.drop(1); // only the cache holds it now

            // Held by the test, so an unreferenced-only erase keeps it and returns false.
            EXPECT_FALSE(cache->erase(view.getFixtureId(), 10, true, false));
            EXPECT_TRUE(cached(*cache, view.getFixtureId(), 10));
            // An absent key counts as a successful erase.
            EXPECT_TRUE(cache->erase(view.getFixtureId(), 99, true, false)) << "an absent key";

            // Only entry 11, which the cache alone held, goes; the view forgets only what was
            // removed.
            view.clear(true, false);
            EXPECT_TRUE(view.remembers(10)) << "the kept entry stays the view's";
            EXPECT_FALSE(view.remembers(11));
            EXPECT_TRUE(cached(*cache, view.getFixtureId(), 10));
            EXPECT_FALSE(cached(*cache, view.getFixtureId(), 11));

            // A view's erase removes the entry even though the test still holds the object.
            view.erase(10);
            EXPECT_FALSE(view.remembers(10));
            EXPECT_EQ(0u, cache->size());
            EXPECT_EQ(1, Py_REFCNT(objects[0]));
            EXPECT_EQ(0, test::memoRefs(objects[0]));
        }

        TEST_F(LangCacheTest, ClearGivesEveryReferenceBack)
        {
            // 300 held entries across two views force growth past the capacity of 128 before the
            // clear.
            auto cache = std::make_shared<LangCache>(128);
            LangCacheView a(fixtureAt(1), cache), b(fixtureAt(2), cache);
            Objects objects(300);
            std::vector<Py_ssize_t> baseline;
            for (std::size_t i = 0; i < 300; ++i) {
                // Recorded before each add, so equality after clear shows the cache gave back
                // every reference it took.
                baseline.push_back(Py_REFCNT(objects[i]));
                (i % 2 ? a : b).add(i, objects[i]);
            }
            cache->clear(false);
            EXPECT_EQ(0u, cache->size());
            for (std::size_t i = 0; i < 300; ++i) {
                EXPECT_EQ(baseline[i], Py_REFCNT(objects[i])) << i;
                EXPECT_EQ(0, test::memoRefs(objects[i])) << i;
            }
        }

        TEST_F(LangCacheTest, AbandonGivesBackOnlyMemoReferences)
        {
            auto cache = std::make_shared<LangCache>();
            LangCacheView view(fixtureAt(1), cache);
            Objects objects(3);
            view.add(1, objects[0]);
            view.add(2, objects[1]);
            cache->add(view.getFixtureId(), 3, objects[2]);
            // Abandoning gives back memo references only and leaves each object's Python reference
            // behind. Key 3 was added to the cache directly, so the view does not know it and it
            // stays.
            view.clear(false, true);
            EXPECT_EQ(2, Py_REFCNT(objects[0])) << "the Python reference is left behind";
            EXPECT_EQ(0, test::memoRefs(objects[0]));
            EXPECT_EQ(1u, cache->size());
            cache->abandonAll();
            EXPECT_EQ(0u, cache->size());
            EXPECT_EQ(2, Py_REFCNT(objects[2]));
            EXPECT_EQ(0, test::memoRefs(objects[2]));
            // What the cache abandoned is the caller's to drop.
            for (std::size_t i = 0; i < 3; ++i) {
                // Drops the reference each abandoned entry left behind; the test's own reference
                // goes in the Objects destructor.
                Py_DECREF(objects[i]);
            }
        }

        TEST_F(LangCacheTest, MoveBetweenViewsLeavesOneEntry)
        {
            auto cache = std::make_shared<LangCache>();
            LangCacheView source(fixtureAt(1), cache), target(fixtureAt(2), cache);
            Objects objects(1);
            source.add(100, objects[0]);
            const auto refs = Py_REFCNT(objects[0]);
            // Moves the entry and renames its address from 100 to 200. The cache's references are
            // carried over, not retaken, so the counts stay the same.
            target.moveFrom(source, 100, 200);
            EXPECT_EQ(1u, cache->size());
            EXPECT_EQ(refs, Py_REFCNT(objects[0]));
            EXPECT_EQ(1, test::memoRefs(objects[0]));
            EXPECT_FALSE(cached(*cache, source.getFixtureId(), 100));
            EXPECT_TRUE(cached(*cache, target.getFixtureId(), 200));
            EXPECT_FALSE(source.remembers(100));
            EXPECT_TRUE(target.remembers(200));

            // Between two caches (a view's and the workspace's) the same.
            auto other = std::make_shared<LangCache>();
            LangCacheView elsewhere(fixtureAt(3), other);
            // Across caches the entry leaves the first cache entirely, and the references are
            // still unchanged.
            elsewhere.moveFrom(target, 200, 300);
            EXPECT_EQ(0u, cache->size());
            EXPECT_EQ(1u, other->size());
            EXPECT_EQ(refs, Py_REFCNT(objects[0]));
            EXPECT_TRUE(cached(*other, elsewhere.getFixtureId(), 300));
        }

        TEST_F(LangCacheTest, FixtureIdsRunFrom1To65534)
        {
            auto cache = std::make_shared<LangCache>();
            std::vector<std::unique_ptr<LangCacheView>> views;
            // Ids fit in 16 bits, and only 1 to 65534 are handed out.
            for (std::size_t i = 1; i <= 65534; ++i) {
                views.push_back(std::make_unique<LangCacheView>(fixtureAt(i), cache));
                ASSERT_EQ(i, views.back()->getFixtureId());
            }
            // The 65535th concurrent fixture throws InternalException with this message.
            EXPECT_EQ("auto_map: capacity exceeded\n", test::messageOf<InternalException>([&] {
                          LangCacheView one_too_many(fixtureAt(65535), cache);
                      }));
            // A fixture that has its id keeps it.
            EXPECT_EQ(77, cache->getFixtureId(fixtureAt(77)));
            // A released id is handed out again.
            views[40].reset();
            LangCacheView again(fixtureAt(65535), cache);
            EXPECT_EQ(41, again.getFixtureId());
        }

        // Ids 16384 apart must not share keys: the view with id 16385 never sees
        // an entry of the view with id 1.
        TEST_F(LangCacheTest, DistantIdsNeverShareEntries)
        {
            // Ids 1 and 16385 differ by exactly 16384, the distance that must not make their keys
            // collide.
            auto cache = std::make_shared<LangCache>();
            std::vector<std::unique_ptr<LangCacheView>> views;
            for (std::size_t i = 1; i <= 16385; ++i) {
                views.push_back(std::make_unique<LangCacheView>(fixtureAt(i), cache));
            }
            LangCacheView &first = *views.front();
            LangCacheView &far = *views.back();
            ASSERT_EQ(1, first.getFixtureId());
            ASSERT_EQ(16385, far.getFixtureId());
            Objects objects(2);
            const std::uint64_t address = 0x1234;
            first.add(address, objects[0]);
            // The far view misses on the same address, and its add creates a second entry rather
            // than replacing the first.
            EXPECT_EQ(nullptr, far.get(address));
            far.add(address, objects[1]);
            EXPECT_EQ(2u, cache->size());
            PyObject *found = first.get(address);
            EXPECT_EQ(objects[0], found);
            giveBack(found);
        }

        // A fixture made where a destroyed one lived gets its id again but none of
        // its entries: the destroyed view took them out and gave their references back.
        TEST_F(LangCacheTest, ReusedFixtureSeesNoEntriesOfTheOldOne)
        {
            auto cache = std::make_shared<LangCache>();
            Objects objects(2);
            LangCacheView other(fixtureAt(9), cache);
            other.add(1, objects[1]);
            std::uint16_t old_id;
            {
                LangCacheView view(fixtureAt(5), cache);
                old_id = view.getFixtureId();
                // Held by the test, so the unreferenced-only clear below keeps it.
                view.add(1, objects[0]); // held by the test too: a clear of unreferenced keeps it
                view.clear(true, false);
                // The view's kept entry and the other view's entry.
                EXPECT_EQ(2u, cache->size());
            }
            EXPECT_EQ(1u, cache->size()) << "the other fixture's entry stays";
            // Leaving the scope destroyed the view, which removed its entry and gave back both
            // references.
            EXPECT_EQ(1, Py_REFCNT(objects[0]));
            EXPECT_EQ(0, test::memoRefs(objects[0]));
            // The same fixture address gets the freed id back but finds no entry under it.
            LangCacheView reborn(fixtureAt(5), cache);
            EXPECT_EQ(old_id, reborn.getFixtureId());
            EXPECT_EQ(nullptr, reborn.get(1));
            EXPECT_TRUE(cached(*cache, other.getFixtureId(), 1));
        }

        // A view that outlives the interpreter (here: a static destroyed after the
        // test main has finalised Python) drops its entries without touching
        // Python. Touching it then would crash the process at exit, which fails
        // this test binary.
        TEST_F(LangCacheTest, EntriesLeftAtExitAreDroppedWithoutPython)
        {
            // Function statics are destroyed after main returns, which is after the test main has
            // finalised Python.
            static auto cache = std::make_shared<LangCache>();
            // Index 60000 keeps this static fixture apart from the indices the other tests use.
            static LangCacheView view(fixtureAt(60000), cache);
            PyObject *object = test::newMemo();
            view.add(1, object);
            Py_DECREF(object); // the cache is its only holder now
            // The entry stays in the cache until these statics are destroyed at exit.
            EXPECT_TRUE(cached(*cache, view.getFixtureId(), 1));
        }

    }
}
