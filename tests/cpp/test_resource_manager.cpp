/*
 * Tests for a registry that hands out resources by type. Resources are registered through
 * ResourcePtr::of and read with select or trySelect. They are claimed exclusively with
 * selectUnique, which fills a guard; destroying the guard releases the claim. The tests expect the
 * same pointer on repeated select, null or an InternalException when nothing matches, a predicate
 * that sees each candidate once, held resources that are skipped or waited on, and no two threads
 * holding one resource. getUseCount reads nullopt for an unregistered pointer, 0 when free and -1
 * while a guard holds it.
 */
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/PythonTest.hpp"
#include "workspace/ResourceManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        using Guard = std::unique_ptr<ResourceManager::ResourceGuard>;

        // Two separate types, so the tests can check that lookup is keyed on type; id lets a test
        // tell instances of one type apart.
        struct ClassFactoryLike
        {
            int id = 0;
        };
        struct EnumFactoryLike
        {
            int id = 0;
        };

        // Builds the exact text expected from select and from a failing selectUnique. It embeds
        // the implementation-defined type_info::name, so it is only compared for the same typeid.
        std::string noMatchMessage(const std::type_info &type)
        {
            return std::string("Match criteria did not match any available resource for type: ") + type.name() + "\n";
        }

        TEST(ResourceManager, SelectGivesTheRegisteredResourceEveryTime)
        {
            ResourceManager manager;
            ClassFactoryLike classes;
            EnumFactoryLike enums;
            manager.add(ResourcePtr::of(&classes));
            manager.add(ResourcePtr::of(&enums));
            manager.add(ResourcePtr::of(&classes));
            for (int i = 0; i < 3; ++i) {
                // select returns a reference and trySelect a pointer, and both must give the
                // registered object on every round.
                EXPECT_EQ(&classes, &manager.select<ClassFactoryLike>());
                EXPECT_EQ(&enums, manager.trySelect<EnumFactoryLike>());
            }
            EXPECT_EQ(0, manager.getUseCount(ResourcePtr::of(&classes))) << "select lets the guard go at once";

            // Added twice, kept once: the predicate meets it once.
            int calls = 0;
            Guard guard;
            // The final false asks for a null guard, rather than an exception, when the predicate
            // refuses everything.
            manager.selectUnique(guard, typeid(ClassFactoryLike), [&](const ResourcePtr &) { return ++calls, false; },
                                 false);
            EXPECT_EQ(1, calls);
            EXPECT_EQ(nullptr, guard);
        }

        TEST(ResourceManager, UnregisteredTypeGivesNullOrFails)
        {
            ResourceManager manager;
            ClassFactoryLike classes;
            EXPECT_EQ(nullptr, manager.trySelect<ClassFactoryLike>());
            // nullopt tells a pointer the manager never saw apart from a registered one whose
            // count is 0.
            EXPECT_EQ(std::nullopt, manager.getUseCount(ResourcePtr::of(&classes)));
            EXPECT_EQ(noMatchMessage(typeid(ClassFactoryLike)),
                      test::messageOf<InternalException>([&] { manager.select<ClassFactoryLike>(); }));
            manager.add(ResourcePtr::of(&classes));
            EXPECT_EQ(nullptr, manager.trySelect<EnumFactoryLike>()) << "another type's resource";
        }

        // A predicate that accepts nothing sees every position exactly once, whatever
        // order the random start and jumps give; then the selection fails or gives null.
        TEST(ResourceManager, RefusingPredicateTriesEachPositionOnce)
        {
            // Several sizes, so the random-start-and-jump visiting order is checked over varied
            // counts of candidates.
            for (int size : {1, 2, 3, 5, 8, 13}) {
                ResourceManager manager;
                std::vector<ClassFactoryLike> resources(static_cast<std::size_t>(size));
                for (auto &resource : resources) {
                    manager.add(ResourcePtr::of(&resource));
                }
                for (bool fail : {true, false}) {
                    // Twenty rounds per case because the starting position is random, and one
                    // round could happen to hit an order that hides a skip.
                    for (int round = 0; round < 20; ++round) {
                        // Counts calls per resource pointer; a skipped position shows up as a
                        // missing key and a repeated one as a count above 1.
                        std::map<void *, int> seen;
                        auto refuse = [&](const ResourcePtr &resource) {
                            ++seen[resource.pointer];
                            return false;
                        };
                        Guard guard;
                        if (fail) {
                            EXPECT_EQ(noMatchMessage(typeid(ClassFactoryLike)),
                                      test::messageOf<InternalException>([&] {
                                          manager.selectUnique(guard, typeid(ClassFactoryLike), refuse, true);
                                      }));
                        } else {
                            manager.selectUnique(guard, typeid(ClassFactoryLike), refuse, false);
                        }
                        EXPECT_EQ(nullptr, guard);
                        // ASSERT ends the test on a mismatch, since the per-pointer loop below
                        // cannot show which position was missed.
                        ASSERT_EQ(resources.size(), seen.size()) << size;
                        for (const auto &[pointer, calls] : seen) {
                            EXPECT_EQ(1, calls) << size;
                        }
                    }
                }
            }
        }

        TEST(ResourceManager, HeldResourceIsPassedOver)
        {
            ResourceManager manager;
            ClassFactoryLike a{1}, b{2};
            manager.add(ResourcePtr::of(&a));
            manager.add(ResourcePtr::of(&b));
            auto any = [](const ResourcePtr &) { return true; };
            for (int round = 0; round < 20; ++round) {
                Guard first, second;
                manager.selectUnique(first, typeid(ClassFactoryLike), any, true);
                ASSERT_NE(nullptr, first);
                // -1 marks a resource held by a live guard, unlike 0 for a registered free one.
                EXPECT_EQ(-1, manager.getUseCount(first->get()));
                manager.selectUnique(second, typeid(ClassFactoryLike), any, true);
                ASSERT_NE(nullptr, second);
                // The held resource is passed over, so a second accept-all selection must land on
                // the other one.
                EXPECT_NE(first->get().pointer, second->get().pointer);
                // Copied before the reset, because the guard and its get() are gone afterwards.
                const ResourcePtr released = first->get();
                first.reset();
                EXPECT_EQ(0, manager.getUseCount(released));
            }
        }

        // Both resources held: the selection waits until a guard dies, then takes
        // the released resource.
        TEST(ResourceManager, SelectionWaitsWhileEveryMatchIsHeld)
        {
            // Reports a hang if the waiter thread blocks forever instead of taking the released
            // resource.
            test::Watchdog watchdog("ResourceManager.SelectionWaitsWhileEveryMatchIsHeld: the waiter never got a resource");
            ResourceManager manager;
            ClassFactoryLike a{1}, b{2};
            manager.add(ResourcePtr::of(&a));
            manager.add(ResourcePtr::of(&b));
            auto any = [](const ResourcePtr &) { return true; };
            for (int round = 0; round < 20; ++round) {
                Guard first, second;
                manager.selectUnique(first, typeid(ClassFactoryLike), any, true);
                manager.selectUnique(second, typeid(ClassFactoryLike), any, true);
                // Set before second is reset, so a waiter that only returns after the release
                // reads true; false means it got a resource while both were still held.
                std::atomic<bool> released{false};
                void *got = nullptr;
                bool got_after_release = false;
                std::thread waiter([&] {
                    Guard guard;
                    manager.selectUnique(guard, typeid(ClassFactoryLike), any, true);
                    got_after_release = released;
                    got = guard->get().pointer;
                });
                // Saved before the reset so the test can check that the waiter took exactly this
                // resource and not the one first still holds.
                void *freed = second->get().pointer;
                released = true;
                second.reset();
                waiter.join();
                EXPECT_TRUE(got_after_release) << "the waiter took a resource that was still held";
                EXPECT_EQ(freed, got);
            }
        }

        // Many threads selecting among a few resources never hold one at once.
        TEST(ResourceManager, GuardsAreExclusiveAcrossThreads)
        {
            test::Watchdog watchdog("ResourceManager.GuardsAreExclusiveAcrossThreads: a selection never returned");
            ResourceManager manager;
            std::vector<ClassFactoryLike> resources(3);
            // One counter per resource; a nonzero value seen by fetch_add means another thread
            // already holds that resource.
            std::vector<std::atomic<int>> holders(resources.size());
            for (std::size_t i = 0; i < resources.size(); ++i) {
                resources[i].id = static_cast<int>(i);
                manager.add(ResourcePtr::of(&resources[i]));
            }
            std::atomic<int> overlaps{0};
            auto worker = [&] {
                for (int i = 0; i < 300; ++i) {
                    Guard guard;
                    manager.selectUnique(guard, typeid(ClassFactoryLike), [](const ResourcePtr &) { return true; },
                                         true);
                    // id equals the index set above, so the pointer in the guard leads back to its
                    // own counter.
                    auto &count = holders[static_cast<std::size_t>(static_cast<ClassFactoryLike *>(guard->get().pointer)->id)];
                    if (count.fetch_add(1) != 0) {
                        ++overlaps;
                    }
                    // Yielding widens the window in which a second holder could slip in while the
                    // count is raised.
                    std::this_thread::yield();
                    // The count drops before the guard dies at the end of the iteration, so it is
                    // back to 0 before the resource can be handed out again.
                    count.fetch_sub(1);
                }
            };
            std::vector<std::thread> threads;
            for (int t = 0; t < 6; ++t) {
                threads.emplace_back(worker);
            }
            for (auto &thread : threads) {
                thread.join();
            }
            EXPECT_EQ(0, overlaps.load());
        }

        TEST(ResourceManager, DependencyWrapperKeepsItsComponentAlive)
        {
            auto component = std::make_shared<ClassFactoryLike>();
            std::weak_ptr<ClassFactoryLike> watch = component;
            // The wrapper is stored through its DependencyHolder base, so destroying the holder
            // must release the component.
            std::unique_ptr<DependencyHolder> holder = std::make_unique<DependencyWrapper<ClassFactoryLike>>(component);
            // From here the wrapper holds the only strong reference, so watch stays unexpired only
            // through it.
            component.reset();
            EXPECT_FALSE(watch.expired());
            holder.reset();
            EXPECT_TRUE(watch.expired());
        }

    }
}
