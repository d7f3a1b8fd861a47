/*
 * Tests swine_ptr and weak_swine_ptr, a strong and weak pointer pair that is each one pointer
 * wide, with the counters stored directly in front of the object. Objects come from make or
 * make_swine. Copies, moves, resets and assignments change the strong count, and the last strong
 * release destroys the object while the block stays for weak holders. safe_lock_weak turns a weak
 * reference into a strong one or throws InputException. Tracked counts destructor runs, so each
 * test can prove the object is destroyed exactly once, even when the last strong and weak
 * references go on different threads.
 */
#include "core/memory/swine_ptr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Freeing a block twice or touching it after the free is left to the sanitizer
// build to catch; these tests make those paths run.
namespace vln
{
    namespace
    {
        // Adds one to a shared counter when destroyed, so tests can count destructions.
        struct Tracked
        {
            std::atomic<int> *destroyed;
            std::string name;
            Tracked(std::atomic<int> *d, std::string n) : destroyed(d), name(std::move(n)) {}
            ~Tracked() { destroyed->fetch_add(1); }
        };

        using Ptr = swine_ptr<Tracked>;
        using Weak = weak_swine_ptr<Tracked>;

        // Passes only if locking throws InputException with the unavailable message, raised from a
        // function whose name contains swine_ptr and ends in ::safe_lock_weak.
        void expectUnavailable(const Weak &weak)
        {
            try {
                Ptr::safe_lock_weak(weak);
                ADD_FAILURE() << "a gone object was locked";
            } catch (const InputException &e) {
                EXPECT_EQ("Object no longer available\n", e.getMessage());
                EXPECT_NE(std::string::npos, e.getFunction().find("swine_ptr")) << e.getFunction();
                EXPECT_TRUE(e.getFunction().ends_with("::safe_lock_weak")) << e.getFunction();
            }
        }
    }

    TEST(SwinePtrTest, IsOnePointerWithTheCountersInFront)
    {
        static_assert(sizeof(Ptr) == sizeof(void *));
        static_assert(sizeof(Weak) == sizeof(void *));
        std::atomic<int> destroyed{0};
        Ptr p = Ptr::make(&destroyed, "fixture");
        // The strong count lives 16 bytes before the object: it is 1 after make and 2 once the
        // pointer is copied.
        auto *counters = reinterpret_cast<const std::atomic<std::uint64_t> *>(
            reinterpret_cast<const std::byte *>(p.get()) - 16);
        EXPECT_EQ(1u, counters[0].load());
        Ptr second = p;
        EXPECT_EQ(2u, counters[0].load());
        EXPECT_EQ(2u, p.use_count());
        EXPECT_EQ("fixture", second->name);
        EXPECT_EQ(p, second);
    }

    TEST(SwinePtrTest, LastStrongReferenceDestroysTheObjectOnce)
    {
        std::atomic<int> destroyed{0};
        {
            Ptr p = make_swine<Tracked>(&destroyed, "a");
            Ptr copy = p;
            // The move leaves the source null and the count unchanged.
            Ptr moved = std::move(copy);
            EXPECT_FALSE(copy);
            // With p gone, moved is the only strong reference, so the object survives until the
            // end of the block.
            p.reset();
            EXPECT_EQ(0, destroyed.load());
            EXPECT_EQ(1u, moved.use_count());
        }
        EXPECT_EQ(1, destroyed.load());
    }

    TEST(SwinePtrTest, WeakHolderLearnsTheObjectIsGone)
    {
        std::atomic<int> destroyed{0};
        Ptr strong = Ptr::make(&destroyed, "b");
        Weak weak = strong;
        Weak weak_copy = weak;
        {
            // A successful lock adds a strong reference for as long as locked lives.
            Ptr locked = Ptr::safe_lock_weak(weak_copy);
            EXPECT_EQ(strong.get(), locked.get());
            EXPECT_EQ(2u, strong.use_count());
        }
        EXPECT_FALSE(weak.expired());
        strong.reset();
        // Destroyed, while the block lives on for the weak holders.
        EXPECT_EQ(1, destroyed.load());
        EXPECT_TRUE(weak.expired());
        expectUnavailable(weak);
        // A failed lock leaves the weak reference usable, and it fails the same way again.
        expectUnavailable(weak_copy);
        expectUnavailable(weak_copy);
        weak.reset();
        weak_copy.reset();
        EXPECT_EQ(1, destroyed.load());
    }

    TEST(SwinePtrTest, NullWeakReferenceCannotBeLocked)
    {
        // A default weak reference behaves like an expired one.
        expectUnavailable(Weak());
        EXPECT_TRUE(Weak().expired());
        EXPECT_EQ(0u, Ptr().use_count());
    }

    TEST(SwinePtrTest, ConstructorFailureFreesTheBlock)
    {
        struct Throws
        {
            Throws() { throw std::runtime_error("no"); }
        };
        // make lets the constructor's exception through unchanged.
        EXPECT_THROW(swine_ptr<Throws>::make(), std::runtime_error);
    }

    namespace
    {
        // An object that holds a weak reference to itself and lets it go while being destroyed.
        struct SelfWatching
        {
            std::atomic<int> *destroyed;
            weak_swine_ptr<SelfWatching> self;
            explicit SelfWatching(std::atomic<int> *d) : destroyed(d) {}
            // Releases its own weak reference from inside its destructor, after the strong count
            // has already reached zero.
            ~SelfWatching()
            {
                self.reset();
                destroyed->fetch_add(1);
            }
        };
    }

    TEST(SwinePtrTest, DestructorMayReleaseTheLastWeakReferenceToItself)
    {
        std::atomic<int> destroyed{0};
        {
            auto p = swine_ptr<SelfWatching>::make(&destroyed);
            // Assigning a strong pointer to a weak one makes the object its own weak holder.
            p->self = p;
            EXPECT_FALSE(p->self.expired());
        }
        EXPECT_EQ(1, destroyed.load());
    }

    TEST(SwinePtrTest, AssignmentReleasesTheOldObject)
    {
        std::atomic<int> destroyed{0};
        Ptr a = Ptr::make(&destroyed, "a");
        Ptr b = Ptr::make(&destroyed, "b");
        Weak wa = a;
        // Only the weak wa is left on a's old object, so that object is destroyed at this point.
        a = b;
        EXPECT_EQ(1, destroyed.load());
        EXPECT_EQ("b", a->name);
        // Self-assignment must not drop the reference: the count stays at 2.
        a = a;
        EXPECT_EQ(2u, b.use_count());
        wa = Weak(b);
        EXPECT_EQ("b", Ptr::safe_lock_weak(wa)->name);
        // Once both strong references are gone, b's object is destroyed, and wa, which now points
        // at it, is expired.
        a = nullptr;
        b = nullptr;
        EXPECT_EQ(2, destroyed.load());
        EXPECT_TRUE(wa.expired());
    }

    TEST(SwinePtrTest, LastStrongAndLastWeakReleasedOnDifferentThreads)
    {
        // The object is destroyed once and its block freed once whichever of the two
        // last references goes first, and however their releases interleave.
        for (int round = 0; round < 2000; ++round) {
            std::atomic<int> destroyed{0};
            // The references sit in optionals so that each thread can release its own with reset.
            std::optional<Ptr> strong(Ptr::make(&destroyed, "x"));
            std::optional<Weak> weak{Weak(*strong)};
            // Both threads wait on the latch, so their releases start as close together as
            // possible.
            std::latch go(2);
            std::thread a([&] {
                go.arrive_and_wait();
                strong.reset();
            });
            std::thread b([&] {
                go.arrive_and_wait();
                weak.reset();
            });
            a.join();
            b.join();
            ASSERT_EQ(1, destroyed.load());
        }
    }

    TEST(SwinePtrTest, LockingRacesWithTheLastRelease)
    {
        // Weak holders keep locking while the owner lets go: each lock either gets
        // the live object or fails cleanly, and the object is never revived.
        for (int round = 0; round < 200; ++round) {
            std::atomic<int> destroyed{0};
            std::optional<Ptr> owner(Ptr::make(&destroyed, "fixture"));
            constexpr int lockers = 4;
            std::latch go(lockers + 1);
            std::atomic<int> bad{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < lockers; ++t) {
                // Each locker's weak copy is made on the main thread before the owner lets go, so
                // it is valid when the thread starts.
                threads.emplace_back([&, weak = Weak(*owner)] {
                    go.arrive_and_wait();
                    bool failed_once = false;
                    for (int i = 0; i < 50; ++i) {
                        try {
                            Ptr p = Ptr::safe_lock_weak(weak);
                            // Once a lock has failed the object is going; none may succeed after.
                            if (failed_once || destroyed.load() != 0 || p->name != "fixture") {
                                ++bad;
                            }
                        } catch (const InputException &) {
                            failed_once = true;
                        }
                    }
                });
            }
            // The main thread is the fifth arrival, and its reset races with the lockers' first
            // attempts.
            go.arrive_and_wait();
            owner.reset();
            for (auto &t : threads) {
                t.join();
            }
            // A lock that succeeded keeps the object alive, so destroyed must read 0 while p is
            // held.
            ASSERT_EQ(0, bad.load());
            ASSERT_EQ(1, destroyed.load());
        }
    }

}
