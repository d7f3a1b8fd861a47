/*
 * Tests GC0, a prefix's list of records to drop. Live instances register with it; an unreferenced
 * record is dropped when its last instance goes, or deferred if a commit is running. Each commit
 * rewrites a stored list of typed addresses naming unreferenced live records and deferred drops.
 * The next writable opening reads that list with openGC0, and collect drops those records;
 * read-only openings and closed prefixes drop nothing. PlainInstance and FlushableInstance log
 * events to gcEvents, which tests compare as exact strings. Helpers make writers and instances,
 * read the list, and imitate a writer that dies by collecting in a copy.
 */
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/GC0TestTypes.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vln
{
    namespace
    {
        using test::FlushableInstance;
        using test::gcEvents;
        using test::PlainInstance;
        using object_model::TypedAddress;

        // Every test works on the prefix "p" with a new garbage list.
        class GarbageListTest : public test::FixtureTest
        {
        protected:
            void SetUp() override
            {
                // The event log is cleared so each test sees only its own events.
                test::FixtureTest::SetUp();
                gcEvents().clear();
                // Both test types register their operations so GC0 can act on their instances.
                PlainInstance::registerOps();
                FlushableInstance::registerOps();
            }

            // A writer with a new garbage list, committed once.
            swine_ptr<Fixture> newWriter()
            {
                auto fixture = newFixture("p");
                // The commit stores the empty list, so the list can be opened again later at its
                // address.
                fixture->createGC0();
                fixture->commit();
                return fixture;
            }

            // Creates a new record under a lock, with refs as its initial reference count.
            template <typename T> std::unique_ptr<T> make(const swine_ptr<Fixture> &fixture, std::uint8_t refs)
            {
                FixtureLock lock(fixture);
                return std::make_unique<T>(new_instance, fixture, refs);
            }

            std::vector<TypedAddress> stored(GC0 &gc0)
            {
                // Entries come back in stored order, each with a storage class and an address.
                std::vector<TypedAddress> items;
                for (auto it = gc0.begin(), end = gc0.end(); it != end; ++it) {
                    items.push_back(*it);
                }
                return items;
            }

            // The addresses the stored list names, in any order; a name twice fails.
            std::set<std::uint64_t> storedAddresses(GC0 &gc0)
            {
                std::set<std::uint64_t> addresses;
                for (const TypedAddress &item : stored(gc0)) {
                    EXPECT_TRUE(addresses.insert(item.getAddress()).second) << "listed twice: " << item.getAddress();
                }
                return addresses;
            }

            // What a writer that dies now leaves: the committed file, opened by the
            // next writer, which collects its garbage list.
            void collectInACopy(const std::string &copy, std::uint64_t gc0_address,
                                const std::set<std::uint64_t> &dropped, const std::set<std::uint64_t> &kept)
            {
                // Overwrites any earlier copy, so one name can be reused within a test; the
                // original file is not touched.
                std::filesystem::copy_file(pathOf("p"), pathOf(copy),
                                           std::filesystem::copy_options::overwrite_existing);
                auto next = openFixture(copy, AccessType::read_write);
                GC0 *gc0 = next->openGC0(gc0_address, false);
                gc0->collect();
                // Every dropped address must be freed by collect, and every kept one must survive
                // it.
                for (const std::uint64_t address : dropped) {
                    EXPECT_FALSE(next->isAllocated(address)) << "not collected: " << address;
                }
                for (const std::uint64_t address : kept) {
                    EXPECT_TRUE(next->isAllocated(address)) << "collected while referenced: " << address;
                }
                // The copy is committed and closed so it leaves no open writer behind.
                next->commit();
                next->close(false);
            }
        };

        TEST_F(GarbageListTest, TypedAddressKeepsTheStorageClassAboveTheAddress)
        {
            // The address part is the key shifted right by 14, so the low bits 0x2A are lost:
            // m_value = 22 << 50 | 0x123456789.
            const TypedAddress typed = TypedAddress::make(22, (std::uint64_t(0x123456789) << 14) | 0x2A);
            EXPECT_EQ((std::uint64_t(22) << 50) | 0x123456789, typed.m_value);
            EXPECT_EQ(22, typed.getStorageClass());
            EXPECT_EQ(0x123456789u, typed.getAddress());
        }

        TEST_F(GarbageListTest, AnUnreferencedRecordIsDroppedWhenItsLastInstanceGoes)
        {
            auto fixture = newWriter();
            GC0 &gc0 = *fixture->getGC0();
            auto referenced = make<PlainInstance>(fixture, 1);
            auto unreferenced = make<PlainInstance>(fixture, 0);
            // One record has count 1 and the other count 0.
            const std::uint64_t kept = referenced->getAddress(), gone = unreferenced->getAddress();
            fixture->commit();
            EXPECT_FALSE(fixture->isUpdated());
            // Both instances are registered, and the commit leaves nothing pending.
            EXPECT_EQ(2u, gc0.size());
            gcEvents().clear();

            // A referenced record outlives its instance, and the fixture stays unchanged.
            referenced.reset();
            EXPECT_FALSE(fixture->isUpdated());
            EXPECT_TRUE(fixture->isAllocated(kept));
            // The unreferenced record is dropped at once, which changes the fixture, and the list
            // loses its last instance.
            unreferenced.reset();
            EXPECT_TRUE(fixture->isUpdated());
            EXPECT_FALSE(fixture->isAllocated(gone));
            EXPECT_EQ((std::vector<std::string>{"drop T" + std::to_string(gone)}), gcEvents());
            EXPECT_EQ(0u, gc0.size());
            // Unregistering twice does nothing.
            EXPECT_FALSE(gc0.erase(nullptr));
            fixture->close(false);
        }

        TEST_F(GarbageListTest, DropsDuringACommitAreStoredAndCollectedAtTheNextWritableOpen)
        {
            // Kept outside the block so the reopened writer can check these addresses after the
            // first writer closes.
            std::uint64_t gc0_address = 0, deferred = 0, held = 0;
            {
                auto fixture = newWriter();
                GC0 &gc0 = *fixture->getGC0();
                gc0_address = gc0.getAddress();
                auto dropped_in_commit = make<PlainInstance>(fixture, 0);
                auto still_held = make<PlainInstance>(fixture, 0);
                deferred = dropped_in_commit->getAddress();
                held = still_held->getAddress();
                // The commit guard is up while commit handlers run.
                fixture->addCommitHandler([&](bool commit) {
                    if (commit && dropped_in_commit) {
                        // Erasing inside a commit does not drop the record; it counts one deferred
                        // drop instead.
                        EXPECT_FALSE(gc0.erase(dropped_in_commit.get()));
                        EXPECT_EQ(1u, gc0.getDeferredCount());
                        dropped_in_commit.reset();
                    }
                });
                EXPECT_TRUE(fixture->commit());
                // No drop event follows the commit, and the deferred record is still allocated.
                EXPECT_TRUE(gcEvents().empty() || gcEvents().back().rfind("commit", 0) == 0);
                EXPECT_TRUE(fixture->isAllocated(deferred));
                // Both are listed: the held one (unreferenced at the commit) and the deferred drop.
                EXPECT_EQ((std::vector<TypedAddress>{TypedAddress::make(60, held << 14),
                                                     TypedAddress::make(60, deferred << 14)}),
                          stored(gc0));
                // The commit stored the deferred drop and cleared the count.
                EXPECT_EQ(0u, gc0.getDeferredCount());
                // A read-only opening of the committed state sees them and drops nothing.
                {
                    auto reader = openFixture("p", AccessType::read_only);
                    GC0 *listed = reader->openGC0(gc0_address, true);
                    // The reader's list holds both entries.
                    EXPECT_EQ(2u, stored(*listed).size());
                    {
                        // Opening and releasing an instance of the deferred record in the reader
                        // must not drop it.
                        PlainInstance opened(reader, deferred);
                    }
                    // A read-only prefix refuses the lock with an InputException.
                    EXPECT_EQ("Cannot modify read-only prefix: p\n",
                              test::messageOf<InputException>([&] { FixtureLock lock(reader); }));
                    reader->close(false);
                }
                // Close without releasing the held instance: the closing commit keeps it listed.
                still_held->modify();
                gcEvents().clear();
                fixture->close(false);
                // Released after the close, the held instance leaves the commit as the last logged
                // event.
                still_held.reset();
                EXPECT_TRUE(gcEvents().back().rfind("commit", 0) == 0);
            }
            gcEvents().clear();
            auto fixture = openFixture("p", AccessType::read_write);
            GC0 *gc0 = fixture->openGC0(gc0_address, false);
            // Both records stay allocated until the reopened writer collects them.
            EXPECT_TRUE(fixture->isAllocated(deferred));
            EXPECT_TRUE(fixture->isAllocated(held));
            gc0->collect();
            // For each entry, in list order, the log shows dropByAddress followed by drop.
            EXPECT_EQ((std::vector<std::string>{"dropByAddress T" + std::to_string(held), "drop T" + std::to_string(held),
                                                "dropByAddress T" + std::to_string(deferred),
                                                "drop T" + std::to_string(deferred)}),
                      gcEvents());
            EXPECT_FALSE(fixture->isAllocated(deferred));
            EXPECT_FALSE(fixture->isAllocated(held));
            EXPECT_TRUE(stored(*gc0).empty());
            // Collecting an empty list does nothing.
            gcEvents().clear();
            gc0->collect();
            EXPECT_TRUE(gcEvents().empty());
            fixture->commit();
            fixture->close(false);
        }

        TEST_F(GarbageListTest, ADeferredDropIsListedByEveryLaterCommitUntilItsRecordIsMetAgain)
        {
            auto fixture = newWriter();
            GC0 &gc0 = *fixture->getGC0();
            auto instance = make<PlainInstance>(fixture, 0);
            const std::uint64_t address = instance->getAddress();
            // Resetting the instance inside the commit makes its drop deferred.
            fixture->addCommitHandler([&](bool commit) {
                if (commit) {
                    instance.reset();
                }
            });
            fixture->commit();
            const std::vector<TypedAddress> listed{TypedAddress::make(60, address << 14)};
            EXPECT_EQ(listed, stored(gc0));
            // Rewriting the list must not lose it: nothing else would ever drop the record.
            fixture->commit();
            EXPECT_EQ(listed, stored(gc0));
            EXPECT_TRUE(fixture->isAllocated(address));
            // Opened again (a weak reference followed), the record's fate is its instance's.
            gcEvents().clear();
            {
                FixtureLock lock(fixture);
                // The instance of a reopened record decides the drop at once when it goes: one
                // drop event, no deferral.
                PlainInstance again(fixture, address);
            }
            EXPECT_EQ((std::vector<std::string>{"drop T" + std::to_string(address)}), gcEvents());
            EXPECT_FALSE(fixture->isAllocated(address));
            fixture->commit();
            // Once dropped, the record is absent from the next list.
            EXPECT_TRUE(stored(gc0).empty());
            fixture->close(false);
        }

        TEST_F(GarbageListTest, AnUnreferencedInstanceStaysListedByLaterCommitsThatDoNotTouchIt)
        {
            std::uint64_t gc0_address = 0, held = 0;
            {
                auto fixture = newWriter();
                GC0 &gc0 = *fixture->getGC0();
                gc0_address = gc0.getAddress();
                auto still_held = make<PlainInstance>(fixture, 0);
                auto referenced = make<PlainInstance>(fixture, 1);
                // Only the held record has count 0, so it alone is listed.
                held = still_held->getAddress();
                const std::vector<TypedAddress> listed{TypedAddress::make(60, held << 14)};
                fixture->commit();
                EXPECT_EQ(listed, stored(gc0));
                // Commits that change only other objects, and the closing one, rewrite
                // the list: the held record must stay on it, or a writer that dies now
                // leaves it allocated for good.
                for (int i = 0; i < 2; ++i) {
                    {
                        FixtureLock lock(fixture);
                        // Through modify, each commit changes the referenced record while the held
                        // one is left alone.
                        referenced->modify().m_refs = 1;
                    }
                    fixture->commit();
                    EXPECT_EQ(listed, stored(gc0)) << "commit " << i;
                }
                fixture->close(false);
                still_held.reset();
                referenced.reset();
            }
            auto fixture = openFixture("p", AccessType::read_write);
            GC0 *gc0 = fixture->openGC0(gc0_address, false);
            // The new writer finds the record still allocated until it collects.
            EXPECT_TRUE(fixture->isAllocated(held));
            gc0->collect();
            EXPECT_FALSE(fixture->isAllocated(held));
            fixture->commit();
            fixture->close(false);
        }

        TEST_F(GarbageListTest, AListedRecordStaysUntilTheNextCommitRewritesTheList)
        {
            auto fixture = newWriter();
            GC0 &gc0 = *fixture->getGC0();
            auto instance = make<PlainInstance>(fixture, 0);
            const std::uint64_t address = instance->getAddress();
            fixture->commit();
            EXPECT_EQ(1u, stored(gc0).size());
            // Referenced again: the next commit that meets it leaves it out.
            {
                FixtureLock lock(fixture);
                // With count 1 the record no longer belongs on the list.
                instance->modify().m_refs = 1;
            }
            fixture->commit();
            EXPECT_TRUE(stored(gc0).empty());
            instance.reset();
            // Released with count 1, the record stays allocated.
            EXPECT_TRUE(fixture->isAllocated(address));
            fixture->close(false);
        }

        TEST_F(GarbageListTest, ReadOnlyListsNeverDrop)
        {
            std::uint64_t gc0_address = 0, address = 0;
            {
                auto fixture = newWriter();
                gc0_address = fixture->getGC0()->getAddress();
                auto instance = make<PlainInstance>(fixture, 1);
                address = instance->getAddress();
                fixture->commit();
                {
                    FixtureLock lock(fixture);
                    // Count 0 is committed, so the stored list names the record when the reader
                    // opens it.
                    instance->modify().m_refs = 0;
                }
                fixture->commit();
                fixture->close(false);
            }
            auto reader = openFixture("p", AccessType::read_only);
            GC0 *gc0 = reader->openGC0(gc0_address, true);
            EXPECT_TRUE(gc0->isReadOnly());
            PlainInstance opened(reader, address);
            // A read-only list neither erases nor registers the instance, and nothing is dropped
            // or marked changed.
            EXPECT_FALSE(gc0->erase(&opened));
            EXPECT_FALSE(gc0->isLive(&opened));
            EXPECT_TRUE(reader->isAllocated(address));
            EXPECT_FALSE(reader->isUpdated());
            reader->close(false);
        }

        TEST_F(GarbageListTest, CollectRefusesWhileInstancesLive)
        {
            auto fixture = newWriter();
            auto instance = make<PlainInstance>(fixture, 1);
            // A live instance makes collect throw an InternalException.
            EXPECT_EQ("GC0::collect: cannot collect while there are still live instances\n",
                      test::messageOf<InternalException>([&] { fixture->getGC0()->collect(); }));
            // Released before closing, so the prefix closes with no live instances.
            instance.reset();
            fixture->close(false);
        }

        TEST_F(GarbageListTest, CancellingASectionForgetsItsInstancesAndDiscardsBufferedChanges)
        {
            auto fixture = newWriter();
            GC0 &gc0 = *fixture->getGC0();
            auto before = make<PlainInstance>(fixture, 0);
            auto buffering = make<FlushableInstance>(fixture, 1);
            fixture->commit();
            gcEvents().clear();
            gc0.beginAtomic();
            // Every live instance was committed when the section began.
            EXPECT_EQ(2u, gcEvents().size());
            auto inside = make<PlainInstance>(fixture, 0);
            auto inside_buffering = make<FlushableInstance>(fixture, 0);
            const std::uint64_t inside_address = inside->getAddress();
            gcEvents().clear();
            // Cancelling forgets the instances made inside the section.
            gc0.cancelAtomic();
            // Unregistered without a drop; the flush map is flushed with discard.
            EXPECT_FALSE(gc0.isLive(inside.get()));
            EXPECT_FALSE(gc0.isLive(inside_buffering.get()));
            EXPECT_TRUE(gc0.isLive(before.get()));
            // Only the buffering instance from before the section is discarded; the one made
            // inside is just forgotten.
            EXPECT_EQ((std::vector<std::string>{"discard " + buffering->name()}), gcEvents());
            // The unreferenced record made inside the section is left allocated.
            EXPECT_TRUE(fixture->isAllocated(inside_address));
            inside.reset();
            inside_buffering.reset();
            // Forgotten instances log nothing when they go.
            EXPECT_EQ(1u, gcEvents().size());
            // After the section instances register as before.
            auto after = make<PlainInstance>(fixture, 1);
            EXPECT_TRUE(gc0.isLive(after.get()));
            after.reset();
            buffering.reset();
            before.reset();
            fixture->close(false);
        }

        TEST_F(GarbageListTest, ACancelledSectionKeepsTheInstancesItOpenedOfOlderRecords)
        {
            auto fixture = newWriter();
            GC0 &gc0 = *fixture->getGC0();
            // The instance goes at once, but its record keeps count 1 and stays allocated.
            const std::uint64_t older = make<PlainInstance>(fixture, 1)->getAddress();
            fixture->commit();
            gc0.beginAtomic();
            // Opened inside: a record from before and a record made inside.
            auto opened = std::make_unique<PlainInstance>(fixture, older);
            auto made = make<PlainInstance>(fixture, 1);
            // A second instance of a record made inside the section, which the cancel forgets as
            // well.
            auto reopened = std::make_unique<PlainInstance>(fixture, made->getAddress());
            // One made and gone inside: another instance may come to its place.
            make<PlainInstance>(fixture, 1).reset();
            gcEvents().clear();
            gc0.cancelAtomic();
            EXPECT_TRUE(gc0.isLive(opened.get()));
            EXPECT_FALSE(gc0.isLive(made.get()));
            EXPECT_FALSE(gc0.isLive(reopened.get()));
            // Cancelling drops and logs nothing.
            EXPECT_TRUE(gcEvents().empty());
            // The instance of the older record still decides its drop.
            {
                FixtureLock lock(fixture);
                // With its count set to 0, releasing this instance drops the older record.
                opened->modify().m_refs = 0;
            }
            opened.reset();
            EXPECT_EQ((std::vector<std::string>{"drop T" + std::to_string(older)}), gcEvents());
            made.reset();
            reopened.reset();
            fixture->close(false);
        }

        TEST_F(GarbageListTest, TryRemoveGivesAnIndexOnlyForFlushMapMembers)
        {
            auto fixture = newWriter();
            GC0 &gc0 = *fixture->getGC0();
            auto plain = make<PlainInstance>(fixture, 0);
            auto buffering = make<FlushableInstance>(fixture, 0);
            // A plain instance gets no flush-map index, yet tryRemove still unregisters it.
            EXPECT_EQ(std::nullopt, gc0.tryRemove(plain.get()));
            EXPECT_FALSE(gc0.isLive(plain.get()));
            const auto index = gc0.tryRemove(buffering.get());
            ASSERT_TRUE(index.has_value());
            // The flushable instance gets its type's ops index, which add takes to register it
            // again.
            EXPECT_EQ(GC0_OpsIndex<FlushableInstance>::value, *index);
            EXPECT_FALSE(gc0.isLive(buffering.get()));
            // A removed instance is not flushed; re-registered under its index it is again.
            std::vector<vtypeless *> range{plain.get(), buffering.get()};
            // The flush skips removed instances.
            gc0.flushAllOf(range);
            EXPECT_TRUE(gcEvents().empty());
            gc0.add(buffering.get(), *index);
            gc0.add(plain.get(), GC0_OpsIndex<PlainInstance>::value);
            // Once re-registered, only the flushable instance logs a flush.
            gc0.flushAllOf(range);
            EXPECT_EQ((std::vector<std::string>{"flush " + buffering->name()}), gcEvents());
            // Removed ones leave unreferenced records alone when they go.
            gc0.tryRemove(plain.get());
            const std::uint64_t address = plain->getAddress();
            plain.reset();
            EXPECT_TRUE(fixture->isAllocated(address));
            buffering.reset();
            fixture->close(false);
        }

        TEST_F(GarbageListTest, InstancesOfAClosedPrefixOnlyUnregister)
        {
            auto fixture = newWriter();
            auto instance = make<PlainInstance>(fixture, 0);
            fixture->close(false);
            gcEvents().clear();
            // After close, erase returns false and drops nothing.
            EXPECT_FALSE(fixture->getGC0()->erase(instance.get()));
            EXPECT_TRUE(gcEvents().empty());
            instance.reset();
        }


        // A model of the list: records held by instances whose counts go up and down,
        // instances let go (dropped at once, or deferred when a commit is running)
        // and opened again, commits. After every commit the stored list names exactly
        // the unreferenced live records and the deferred drops, whatever the earlier
        // commits listed; a writer dying then loses nothing referenced and leaves
        // nothing unreferenced behind.
        TEST_F(GarbageListTest, TheStoredListFollowsEveryCommitAndCollectsExactlyTheUnreferenced)
        {
            // Three fixed seeds give three reproducible runs.
            for (const unsigned seed : {1u, 2u, 3u}) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                std::mt19937 random(seed);
                auto fixture = newWriter();
                GC0 &gc0 = *fixture->getGC0();
                const std::uint64_t gc0_address = gc0.getAddress();
                // Every record made, by address: its count, and its instance if one is live.
                std::map<std::uint64_t, std::uint8_t> refs;
                std::map<std::uint64_t, std::unique_ptr<PlainInstance>> live;
                // deferred holds records released during a commit with count 0; gone holds records
                // dropped at once.
                std::set<std::uint64_t> deferred, gone;
                // Addresses the commit handler releases on the next commit.
                std::vector<std::uint64_t> release_in_commit;
                fixture->addCommitHandler([&](bool commit) {
                    for (const std::uint64_t address : release_in_commit) {
                        // An address queued twice is released only once, because the second time
                        // it is no longer live. The queue is cleared even when the call is not a
                        // commit.
                        if (commit && live.count(address)) {
                            live.erase(address);
                            if (refs[address] == 0) {
                                deferred.insert(address);
                            }
                        }
                    }
                    release_in_commit.clear();
                });
                // Eight starting records alternate between counts 0 and 1.
                for (int i = 0; i < 8; ++i) {
                    auto instance = make<PlainInstance>(fixture, std::uint8_t(i % 2));
                    refs[instance->getAddress()] = std::uint8_t(i % 2);
                    live[instance->getAddress()] = std::move(instance);
                }
                // Picks a random record that has not been dropped, limited to live ones when
                // asked; returns 0 when there is no candidate.
                auto pick = [&](bool live_only) -> std::uint64_t {
                    std::vector<std::uint64_t> candidates;
                    for (const auto &[address, count] : refs) {
                        if (!gone.count(address) && (!live_only || live.count(address))) {
                            candidates.push_back(address);
                        }
                    }
                    if (candidates.empty()) {
                        return 0;
                    }
                    return candidates[random() % candidates.size()];
                };
                for (int step = 0; step < 300; ++step) {
                    // Actions: 0 to 3 toggle a count, 4 releases now, 5 queues a release for the
                    // next commit, 6 reopens, 7 makes a record, and 8 and 9 commit.
                    const unsigned action = random() % 10;
                    if (action < 4) {
                        // A count changes through the record's live instance.
                        if (const std::uint64_t address = pick(true)) {
                            FixtureLock lock(fixture);
                            refs[address] = refs[address] ? 0 : 1;
                            live[address]->modify().m_refs = refs[address];
                        }
                    } else if (action == 4) {
                        if (const std::uint64_t address = pick(true)) {
                            // Released outside a commit, an unreferenced record is dropped at
                            // once; a referenced one stays without an instance.
                            live.erase(address);
                            if (refs[address] == 0) {
                                gone.insert(address);
                            }
                        }
                    } else if (action == 5) {
                        if (const std::uint64_t address = pick(true)) {
                            release_in_commit.push_back(address);
                        }
                    } else if (action == 6) {
                        // Opened again (a reference followed): a deferred drop is the
                        // new instance's to decide again.
                        if (const std::uint64_t address = pick(false); address && !live.count(address)) {
                            FixtureLock lock(fixture);
                            live[address] = std::make_unique<PlainInstance>(fixture, address);
                            deferred.erase(address);
                        }
                    } else if (action == 7) {
                        auto instance = make<PlainInstance>(fixture, std::uint8_t(random() % 2));
                        // The count is read back from the new instance.
                        refs[instance->getAddress()] = (*instance)->m_refs;
                        live[instance->getAddress()] = std::move(instance);
                    } else {
                        fixture->commit();
                        // Expected list: every deferred drop plus every live record with count 0;
                        // released referenced records are not listed.
                        std::set<std::uint64_t> expected(deferred);
                        for (const auto &[address, instance] : live) {
                            if (refs[address] == 0) {
                                expected.insert(address);
                            }
                        }
                        ASSERT_EQ(expected, storedAddresses(gc0)) << "step " << step;
                        // Every fifth step that commits also imitates a writer dying there. Listed
                        // records must be collected, and every other record not already dropped
                        // must survive.
                        if (step % 5 == 0) {
                            std::set<std::uint64_t> kept;
                            for (const auto &[address, count] : refs) {
                                if (!gone.count(address) && !expected.count(address)) {
                                    kept.insert(address);
                                }
                            }
                            collectInACopy("crashed", gc0_address, expected, kept);
                        }
                    }
                }
                // Instances go before the close, and the file is removed so the next seed starts a
                // new prefix.
                live.clear();
                fixture->close(false);
                fixture.reset();
                std::filesystem::remove(pathOf("p"));
            }
        }

        TEST_F(GarbageListTest, ARecordReferencedThroughAnotherInstanceLeavesTheList)
        {
            auto fixture = newWriter();
            GC0 &gc0 = *fixture->getGC0();
            const std::uint64_t gc0_address = gc0.getAddress();
            auto listed = make<PlainInstance>(fixture, 0);
            const std::uint64_t address = listed->getAddress();
            fixture->commit();
            EXPECT_EQ(std::set<std::uint64_t>{address}, storedAddresses(gc0));
            // A second instance of the same record takes a reference; the first is
            // not touched by the commit.
            {
                std::unique_ptr<PlainInstance> other;
                {
                    FixtureLock lock(fixture);
                    // A second instance of the listed record sets the count to 1, while the first
                    // instance still holds 0.
                    other = std::make_unique<PlainInstance>(fixture, address);
                    other->modify().m_refs = 1;
                }
                fixture->commit();
                EXPECT_TRUE(storedAddresses(gc0).empty());
            }
            // The other instance has gone and the list stays empty.
            fixture->commit();
            EXPECT_TRUE(storedAddresses(gc0).empty());
            collectInACopy("crashed", gc0_address, {}, {address});
            // The same when the other instance went before the commit.
            {
                FixtureLock lock(fixture);
                // The first instance writes 0 again, so the record is listed once more.
                listed->modify().m_refs = 0;
            }
            fixture->commit();
            EXPECT_EQ(std::set<std::uint64_t>{address}, storedAddresses(gc0));
            {
                FixtureLock lock(fixture);
                PlainInstance other(fixture, address);
                // This time the other instance sets 1 and goes before the commit.
                other.modify().m_refs = 1;
            }
            fixture->commit();
            EXPECT_TRUE(storedAddresses(gc0).empty());
            collectInACopy("crashed", gc0_address, {}, {address});
            listed.reset();
            fixture->close(false);
        }

        TEST_F(GarbageListTest, ACommitInsideACancelledSectionLeavesNoReferencedRecordListed)
        {
            auto fixture = newWriter();
            GC0 &gc0 = *fixture->getGC0();
            const std::uint64_t gc0_address = gc0.getAddress();
            auto referenced = make<PlainInstance>(fixture, 1);
            auto unreferenced = make<PlainInstance>(fixture, 0);
            const std::uint64_t kept = referenced->getAddress(), listed = unreferenced->getAddress();
            fixture->commit();
            EXPECT_EQ(std::set<std::uint64_t>{listed}, storedAddresses(gc0));
            fixture->flushBeforeAtomic();
            fixture->beginAtomic(nullptr);
            {
                FixtureLock lock(fixture);
                // The two counts are swapped inside the section.
                referenced->modify().m_refs = 0;
                unreferenced->modify().m_refs = 1;
            }
            fixture->commit();
            // The commit inside the section lists the record that is now unreferenced.
            EXPECT_EQ(std::set<std::uint64_t>{kept}, storedAddresses(gc0));
            fixture->cancelAtomic();
            // As the section's context does for the objects registered with it.
            referenced->detach();
            unreferenced->detach();
            // Whatever state the cancellation leaves, the next commit lists exactly
            // the records it leaves unreferenced.
            fixture->commit();
            std::set<std::uint64_t> unreferenced_now, referenced_now;
            // Classifies each record by the count its instance shows after the cancel.
            for (const auto *instance : {referenced.get(), unreferenced.get()}) {
                ((*instance)->m_refs ? referenced_now : unreferenced_now).insert(instance->getAddress());
            }
            EXPECT_EQ(unreferenced_now, storedAddresses(gc0));
            collectInACopy("crashed", gc0_address, unreferenced_now, referenced_now);
            referenced.reset();
            unreferenced.reset();
            fixture->close(false);
        }
    }
}
