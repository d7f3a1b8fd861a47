/*
 * These tests exercise the Fixture lifecycle against real prefixes: formatting of the root record,
 * access checks, commits with their handlers and state-reached callbacks, autocommit, refresh of
 * readers, atomic sections and snapshots. The helpers write and read one u64 at the start of an
 * o_test_record, so a test can see which state a fixture or snapshot observes. Handlers, test
 * instances and RecordingContainer push strings into one shared log, and the tests assert the
 * exact order of steps inside commit, refresh, close and the atomic hooks. Several tests run
 * commits on a second thread that takes the API lock for each step. Those tests check which thread
 * runs the callbacks and which locks are free at that point.
 */
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/FixtureStack.hpp"
#include "support/GC0TestTypes.hpp"
#include "support/PythonTest.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        using test::gcEvents;
        using test::o_test_record;

        // Adapts a std::function to StateReachedCallbackBase so that the tests can register
        // lambdas; operator() forwards to the stored function.
        struct Callback : StateReachedCallbackBase
        {
            std::function<void()> fn;
            explicit Callback(std::function<void()> f) : fn(std::move(f)) {}
            void operator()() override { fn(); }
        };

        // Wraps a lambda in the owning pointer type that addStateReachedCallback and tryAutoCommit
        // deal in.
        std::unique_ptr<StateReachedCallbackBase> callback(std::function<void()> fn)
        {
            return std::make_unique<Callback>(std::move(fn));
        }

        // A container of the object cache that records what the cache asks of it.
        struct RecordingContainer
        {
            // Only the address and the log pointer are kept. The Memspace passed by the cache is
            // ignored.
            std::uint64_t address;
            // Not owned: the vector must outlive every commit or detach the cache makes on this
            // container.
            std::vector<std::string> *log;
            RecordingContainer(Memspace &, std::uint64_t address, std::vector<std::string> *log)
                : address(address), log(log)
            {
            }
            std::uint64_t getAddress() const { return address; }
            // The strings "cache.commit N" and "cache.detach N" are matched literally by the order
            // tests below.
            void commit() { log->push_back("cache.commit " + std::to_string(address)); }
            void detach() { log->push_back("cache.detach " + std::to_string(address)); }
        };

        // One u64 in a record of the fixture, written under a FixtureLock.
        std::uint64_t writeWord(const swine_ptr<Fixture> &fixture, std::uint64_t value)
        {
            // Writing needs the FixtureLock. Taking it also marks the fixture updated, which is
            // why a later commit() returns true after a writeWord.
            FixtureLock lock(fixture);
            v_object<o_test_record> record(new_instance, *fixture, {});
            // Copies the value over the first eight bytes of the record through modify(),
            // independent of how o_test_record names its fields.
            std::memcpy(static_cast<void *>(&record.modify()), &value, sizeof(value));
            // The address is returned so that rewriteWord and readWord can reopen the same record
            // later.
            return record.getAddress();
        }

        void rewriteWord(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint64_t value)
        {
            FixtureLock lock(fixture);
            // Opens the existing record at the given address instead of allocating one, so the
            // same address holds the new value in the next committed state.
            v_object<o_test_record> record(*fixture, address);
            std::memcpy(static_cast<void *>(&record.modify()), &value, sizeof(value));
        }

        // Takes no lock and reads through fetch(), so it works on read-only fixtures and snapshots
        // as well as on the head.
        std::uint64_t readWord(Fixture &fixture, std::uint64_t address)
        {
            v_object<o_test_record> record(fixture, address);
            std::uint64_t value;
            std::memcpy(&value, static_cast<const void *>(&record.fetch()), sizeof(value));
            return value;
        }

        // A local subclass so the gtest fixture name lives in this namespace. It inherits
        // formatPrefix, openFixture, newFixture, pathOf, openPrefix and m_slab_recycler from
        // test::FixtureTest.
        class FixtureTest : public test::FixtureTest
        {
        };

        TEST_F(FixtureTest, FormatWritesTheRootRecordAtTheFirstAddress)
        {
            // A second prefix is formatted so that its UUID can be compared with the first one at
            // the end.
            formatPrefix("a");
            formatPrefix("b");
            std::uint64_t uuid_a = 0;
            std::string pool_text;
            std::uint32_t pool_ptr = 0;
            {
                auto fixture = openFixture("a", AccessType::read_write);
                auto *meta = fixture->getMetaAllocator();
                // The root record is expected at the first address the meta allocator hands out.
                const std::uint64_t first = meta->getFirstAddress();
                v_object<o_fixture> root(*fixture, first);
                const auto *bytes = reinterpret_cast<const std::uint8_t *>(&root.fetch());
                // Bytes 0, 1 and 50 through 145 must be zero. The words read below start at
                // offsets 2, 10, 18, 26, 34 and 42 (2 + 8k, ending at byte 49), and the last one
                // sits at 146.
                EXPECT_EQ(0, bytes[0]);
                EXPECT_EQ(0, bytes[1]);
                for (int i = 50; i < 146; ++i) {
                    EXPECT_EQ(0, bytes[i]) << "offset " << i;
                }
                // Read by byte offset: the layout is the file's, not the struct's.
                auto word = [&](std::size_t offset) {
                    std::uint64_t value;
                    std::memcpy(&value, bytes + offset, sizeof(value));
                    return value;
                };
                // Each word is read by memcpy from an offset that need not be 8-aligned, which
                // avoids unaligned loads.
                const std::uint64_t uuid = word(2), catalogue = word(10), pool_slab = word(18),
                                    pool_slab_size = word(26), slot2_slab = word(34), slot2_slab_size = word(42),
                                    pool = word(146);
                EXPECT_EQ(fixture->getUUID(), uuid);
                // Every field written by formatting must be non-zero, so a format that skipped any
                // one of them fails here.
                for (std::uint64_t value : {catalogue, pool_slab, pool_slab_size, slot2_slab, slot2_slab_size, pool}) {
                    EXPECT_NE(0u, value);
                }
                // Two reserved slabs of the allocator's slab size; slot 2 serves the second.
                EXPECT_EQ(SLAB, pool_slab_size);
                EXPECT_EQ(SLAB, slot2_slab_size);
                EXPECT_NE(pool_slab, slot2_slab);
                // The slot-2 slab is the address at offset 0 of slot 2, and it is distinct from
                // the pool slab.
                EXPECT_EQ(slot2_slab, fixture->fromSlotOffset(0, 2));
                EXPECT_EQ(pool, fixture->getLimitedStringPool().getAddress());
                EXPECT_EQ(catalogue, fixture->getCatalogue().getAddress());
                EXPECT_EQ(0u, fixture->getCatalogue().size());
                // A slot-2 record is addressed by its offset in that slab.
                const std::uint64_t in_slot2 = fixture->alloc(78, 2);
                EXPECT_GE(in_slot2, slot2_slab);
                EXPECT_LT(in_slot2, slot2_slab + slot2_slab_size);
                EXPECT_EQ(in_slot2, fixture->fromSlotOffset(fixture->toSlotOffset(in_slot2, 2), 2));

                uuid_a = fixture->getUUID();
                {
                    // Adding to the string pool writes to the fixture, so it needs the lock. This
                    // write is also what makes the commit below return true.
                    FixtureLock lock(fixture);
                    pool_ptr = fixture->getLimitedStringPool().add("hello pool");
                }
                EXPECT_TRUE(fixture->commit());
                fixture->close(false);
                EXPECT_TRUE(fixture->isClosed());
            }
            {
                // Reopening read-only proves that the UUID and the pooled string were persisted by
                // the commit, not just held in memory.
                auto fixture = openFixture("a", AccessType::read_only);
                EXPECT_EQ(uuid_a, fixture->getUUID());
                EXPECT_EQ("hello pool", fixture->getLimitedStringPool().fetch(pool_ptr));
                // readPrefixUUID reads the UUID from the prefix and meta allocator alone, without
                // going through the fixture object.
                EXPECT_EQ(uuid_a, Fixture::readPrefixUUID(fixture->getPrefixPtr(), fixture->getMetaAllocator()));
                auto other = openFixture("b", AccessType::read_only);
                EXPECT_NE(uuid_a, other->getUUID());
                // The two prefixes were formatted separately and carry different UUIDs, so the
                // fixtures compare unequal both ways.
                EXPECT_FALSE(*fixture == *other);
                EXPECT_TRUE(*fixture != *other);
                other->close(false);
                fixture->close(false);
            }
        }

        TEST_F(FixtureTest, FormatRefusesAPrefixThatHoldsAllocations)
        {
            // Builds the storage by hand so that an allocation can be made before the fixture is
            // formatted.
            BDevStorage::create(pathOf("x"), PAGE, 16128);
            auto prefix = openPrefix("x", AccessType::read_write);
            MetaAllocator::formatPrefix(prefix, PAGE, SLAB);
            prefix->commit();
            auto meta = std::make_shared<MetaAllocator>(prefix, m_slab_recycler.get(), true);
            Memspace memspace(prefix, meta);
            // This first 16-byte allocation takes the first address, the spot the root record
            // needs, so the memspace is no longer empty.
            const std::uint64_t first = memspace.alloc(16);
            EXPECT_EQ(first, meta->getFirstAddress());
            std::size_t slabs_before = 0;
            // Counts the slabs before the attempt, so the check after it can show that the failed
            // format reserved none.
            meta->forAllSlabs([&](SlabAllocator &, std::uint32_t) { ++slabs_before; });
            // formatFixture refuses with an InternalException instead of writing over the existing
            // allocation.
            EXPECT_EQ("Cannot initialize new fixture because the memspace is not empty\n",
                      test::messageOf<InternalException>([&] { Fixture::formatFixture(memspace, *meta); }));
            // The failed record got its UUID and nothing else: no slab was reserved for it.
            std::size_t slabs_after = 0;
            meta->forAllSlabs([&](SlabAllocator &, std::uint32_t) { ++slabs_after; });
            EXPECT_EQ(slabs_before, slabs_after);
            // Only the memspace was opened here, so it is closed directly.
            memspace.close();
        }

        TEST_F(FixtureTest, AccessChecksRefuseOnlyWritesToReadOnlyFixtures)
        {
            formatPrefix("p");
            auto rw = openFixture("p", AccessType::read_write);
            rw->commit();
            auto ro = openFixture("p", AccessType::read_only);
            // Each case pairs a fixture with a requested access. std::nullopt requests nothing,
            // and only a read_write request on the read-only fixture is expected to throw.
            const struct
            {
                Fixture *fixture;
                std::optional<AccessType> access;
                bool fails;
            } cases[] = {
                {rw.get(), std::nullopt, false},          {rw.get(), AccessType::read_only, false},
                {rw.get(), AccessType::read_write, false}, {ro.get(), std::nullopt, false},
                {ro.get(), AccessType::read_only, false}, {ro.get(), AccessType::read_write, true},
            };
            for (const auto &c : cases) {
                if (c.fails) {
                    EXPECT_EQ("Unable to update the read-only prefix: p\n",
                              test::messageOf<AccessTypeException>([&] { assureAccessType(*c.fixture, c.access); }));
                } else {
                    EXPECT_NO_THROW(assureAccessType(*c.fixture, c.access));
                }
            }
            // A FixtureLock on the read-only fixture leaves no hold and no mark behind.
            EXPECT_EQ("Cannot modify read-only prefix: p\n",
                      test::messageOf<InputException>([&] { FixtureLock lock(ro); }));
            EXPECT_FALSE(ro->isUpdated());
            EXPECT_TRUE(ro->getLock().try_lock());
            ro->getLock().unlock();
            EXPECT_EQ(1u, ro.use_count());
            {
                // On the writable fixture the lock marks the fixture updated and holds the
                // exclusive lock until the end of the scope.
                FixtureLock lock(rw);
                EXPECT_TRUE(rw->isUpdated());
                EXPECT_FALSE(rw->getLock().try_lock());
            }
            ro->close(false);
            rw->close(false);
        }

        TEST_F(FixtureTest, CommitWithoutChangesClearsTheFlagAndRunsReachedCallbacks)
        {
            auto fixture = newFixture("p");
            std::vector<std::string> events;
            // Passing true reads the committed state number; the callbacks below are keyed
            // relative to it.
            const std::uint32_t committed = fixture->getPrefix().getStateNum(true);
            // Reached already: runs inside the call, under the exclusive lock.
            fixture->addStateReachedCallback(committed, callback([&] {
                                                 events.push_back("reached now");
                                                 EXPECT_FALSE(fixture->getLock().try_lock_shared());
                                             }));
            EXPECT_EQ((std::vector<std::string>{"reached now"}), events);
            // The next states, added out of order: they run after the commits that
            // reach them, with the lock free, in ascending state then addition order.
            auto probe = [&](std::string name) {
                return callback([&, name] {
                    const bool free = fixture->getLock().try_lock();
                    if (free) {
                        fixture->getLock().unlock();
                    }
                    events.push_back(name + (free ? " unlocked" : " LOCKED"));
                });
            };
            // s+2 is registered before the two s+1 callbacks. The expected output shows they still
            // run by state, then in the order they were added.
            fixture->addStateReachedCallback(committed + 2, probe("s+2"));
            fixture->addStateReachedCallback(committed + 1, probe("s+1 first"));
            fixture->addStateReachedCallback(committed + 1, probe("s+1 second"));
            events.clear();

            // Marking updated without writing anything gives a commit that returns false, clears
            // the flag and fires no callbacks.
            fixture->onUpdated();
            EXPECT_FALSE(fixture->commit());
            EXPECT_FALSE(fixture->isUpdated());
            EXPECT_TRUE(events.empty());

            // Two writes go into one commit, which advances the state by exactly one. Only the two
            // s+1 callbacks run, and both find the lock free.
            writeWord(fixture, 1);
            writeWord(fixture, 2);
            EXPECT_TRUE(fixture->commit());
            EXPECT_EQ(committed + 1, fixture->getPrefix().getStateNum(true));
            EXPECT_EQ((std::vector<std::string>{"s+1 first unlocked", "s+1 second unlocked"}), events);
            // Nothing written: the state stays and so does the callback.
            EXPECT_FALSE(fixture->commit());
            EXPECT_EQ(2u, events.size());
            writeWord(fixture, 3);
            // The comma operator runs the fourth write before tryAutoCommit. tryAutoCommit hands
            // back the s+2 callback it reached without running it, so the caller runs it after the
            // commit.
            auto reached = (writeWord(fixture, 4), fixture->tryAutoCommit());
            ASSERT_EQ(1u, reached.size());
            EXPECT_EQ(2u, events.size());
            (*reached[0])();
            EXPECT_EQ("s+2 unlocked", events.back());
            fixture->close(false);
        }

        // A waiter on this thread, the commits on another, each holding the API
        // lock only for its step, as a wait and the autocommit thread do.
        TEST_F(FixtureTest, ReachedCallbacksFireOnTheCommittingThreadAfterItsLock)
        {
            // The watchdog fails the run instead of hanging if the condition variable is never
            // signalled.
            test::Watchdog watchdog("a reached callback never fired");
            auto fixture = newFixture("p");
            std::mutex mutex;
            std::condition_variable cv;
            std::vector<std::string> fired;
            std::thread::id fired_on;
            std::uint32_t target = 0;
            {
                auto api = python::PyToolkit::lockApiHoldingGIL();
                // Callbacks go on target and target - 1, the states reached by the third and
                // second commits. The label state - target + 3 turns these into "3" and "2".
                target = fixture->getPrefix().getStateNum(true) + 3;
                for (std::uint32_t state : {target, target - 1}) {
                    fixture->addStateReachedCallback(state, callback([&, state] {
                        const bool free = fixture->getLock().try_lock();
                        if (free) {
                            fixture->getLock().unlock();
                        }
                        std::lock_guard<std::mutex> guard(mutex);
                        fired.push_back(std::to_string(state - target + 3) + (free ? " free" : " locked"));
                        fired_on = std::this_thread::get_id();
                        cv.notify_all();
                    }));
                }
            }
            // Each cycle writes one word and autocommits, so three cycles move the state from
            // target - 3 to target.
            std::thread committer([&] {
                for (int i = 0; i < 3; ++i) {
                    auto api = python::PyToolkit::lockApiHoldingGIL();
                    writeWord(fixture, i);
                    auto reached = fixture->tryAutoCommit();
                    // Run after the cycle, as the autocommit thread does.
                    for (auto &cb : reached) {
                        (*cb)();
                    }
                }
            });
            {
                std::unique_lock<std::mutex> guard(mutex);
                // Waits until both callbacks have pushed their entry; the mutex guards fired and
                // fired_on against the committer thread.
                cv.wait(guard, [&] { return fired.size() == 2; });
            }
            committer.join();
            // Both callbacks find the lock free and run in state order.
            EXPECT_EQ((std::vector<std::string>{"2 free", "3 free"}), fired);
            // The thread id shows the callbacks ran on the committer thread and not on the thread
            // that waits.
            EXPECT_NE(std::this_thread::get_id(), fired_on);
            EXPECT_EQ(target, fixture->getPrefix().getStateNum(true));
            fixture->close(false);
        }

        TEST_F(FixtureTest, AutoCommitDoesNothingWhenNotUpdatedAndClearsTheFlagWhenClosed)
        {
            test::Watchdog watchdog("tryAutoCommit waited for a lock");
            auto fixture = newFixture("p");
            // Commits first so that the fixture is not updated when tryAutoCommit is called below.
            fixture->commit();
            // Another thread holds both locks: a call that took either would hang.
            std::atomic<bool> held{false}, done{false};
            // The holder takes the fixture's mutex and its exclusive lock and keeps both until
            // done is set.
            std::thread holder([&] {
                std::lock_guard<std::mutex> mutex(fixture->getMutex());
                std::unique_lock<std::shared_mutex> lock(fixture->getLock());
                held = true;
                while (!done) {
                    std::this_thread::yield();
                }
            });
            while (!held) {
                std::this_thread::yield();
            }
            // If tryAutoCommit took either lock on a fixture that is not updated, it would block
            // here and the watchdog would fire.
            EXPECT_TRUE(fixture->tryAutoCommit().empty());
            done = true;
            holder.join();

            // This write sets the updated flag before close, so the checks below can see what
            // close leaves behind.
            writeWord(fixture, 7);
            fixture->close(false);
            // Close commits but leaves the flag; the next autocommit finds the fixture closed.
            EXPECT_TRUE(fixture->isUpdated());
            EXPECT_TRUE(fixture->tryAutoCommit().empty());
            EXPECT_FALSE(fixture->isUpdated());
            // After close, commit returns false and the prefix name is empty.
            EXPECT_FALSE(fixture->commit());
            EXPECT_TRUE(fixture->getPrefixName().empty());
        }

        TEST_F(FixtureTest, AFailingCommitHandlerLeavesTheFixtureUpdatedForTheNextAutoCommit)
        {
            auto fixture = newFixture("p");
            fixture->commit();
            const std::uint32_t before = fixture->getPrefix().getStateNum(true);
            bool fail = true;
            int flushes = 0;
            // Starts at true so that a false value afterwards proves purgeCache refused while the
            // commit ran.
            bool purged = true;
            fixture->addFlushHandler([&] { ++flushes; });
            fixture->addCommitHandler([&](bool commit) {
                // Commit handlers also run on close with false, and this handler ignores that
                // call.
                if (!commit) {
                    return; // close
                }
                // Both are refused while the commit runs.
                EXPECT_TRUE(fixture->isCommitPending());
                // Inside the handler, flush() does not run the flush handlers. flushes stays at 1,
                // which comes from the commit's own flush pass.
                fixture->flush();
                purged = fixture->purgeCache(true);
                if (fail) {
                    throw std::runtime_error("handler failed");
                }
            });
            const std::uint64_t address = writeWord(fixture, 5);
            // The handler's exception propagates out of commit.
            EXPECT_THROW(fixture->commit(), std::runtime_error);
            EXPECT_EQ(1, flushes);
            EXPECT_FALSE(purged);
            // After the throw nothing is left pending, the fixture is still updated and the
            // exclusive lock is free, so a later autocommit can retry.
            EXPECT_FALSE(fixture->isCommitPending());
            EXPECT_TRUE(fixture->isUpdated());
            // The locks were released on the way out.
            EXPECT_TRUE(fixture->getLock().try_lock());
            fixture->getLock().unlock();

            fail = false;
            // The retry commits the write made before the failure: a second flush pass, one new
            // state, and the value 5 is readable.
            EXPECT_TRUE(fixture->tryAutoCommit().empty());
            EXPECT_EQ(2, flushes);
            EXPECT_FALSE(fixture->isUpdated());
            EXPECT_EQ(before + 1, fixture->getPrefix().getStateNum(true));
            EXPECT_EQ(5u, readWord(*fixture, address));
            // Outside a commit both work.
            fixture->flush();
            EXPECT_EQ(3, flushes);
            EXPECT_TRUE(fixture->purgeCache(true));
            fixture->close(false);
        }

        TEST_F(FixtureTest, ClosingAReadOnlyFixtureCommitsNothing)
        {
            formatPrefix("p");
            {
                // Commits one state from a writer so that the read-only fixture has something to
                // open.
                auto rw = openFixture("p", AccessType::read_write);
                rw->commit();
                rw->close(false);
            }
            auto ro = openFixture("p", AccessType::read_only);
            const std::uint32_t state = ro->getPrefix().getStateNum(true);
            std::vector<std::string> events;
            ro->addCommitHandler([&](bool commit) { events.push_back(commit ? "commit(true)" : "commit(false)"); });
            // Registered for the next state, which a read-only close never produces, so this
            // callback must not run.
            ro->addStateReachedCallback(state + 1, callback([&] { events.push_back("reached"); }));
            ro->close(false);
            // Close on a read-only fixture calls the commit handlers only with false.
            EXPECT_EQ((std::vector<std::string>{"commit(false)"}), events);
            EXPECT_TRUE(ro->isClosed());
            // Close drops the meta allocator.
            EXPECT_EQ(nullptr, ro->getMetaAllocator());
            // A second close is a no-op.
            ro->close(false);
            EXPECT_EQ(1u, events.size());
        }

        TEST_F(FixtureTest, AReaderMarkedUpdatedRefreshesOnAccess)
        {
            auto writer = newFixture("p");
            const std::uint64_t address = writeWord(writer, 1);
            writer->commit();
            auto reader = openFixture("p", AccessType::read_only);
            // The writer commits a new value after the reader opened, so the reader's state is now
            // behind.
            rewriteWord(writer, address, 2);
            writer->commit();
            // Unmarked, an access does not look for newer states.
            EXPECT_FALSE(reader->tryRefreshOnAccess());
            EXPECT_EQ(1u, readWord(*reader, address));
            // The mark lets the next access refresh the reader to the newer state, so the reader
            // then reads 2.
            reader->onUpdated();
            EXPECT_TRUE(reader->tryRefreshOnAccess());
            EXPECT_EQ(2u, readWord(*reader, address));
            // The mark stays; with nothing newer the next access finds nothing to do.
            EXPECT_TRUE(reader->isUpdated());
            EXPECT_FALSE(reader->tryRefreshOnAccess());
            // The writer is never refreshed on access.
            writer->onUpdated();
            EXPECT_FALSE(writer->tryRefreshOnAccess());
            reader->close(false);
            writer->close(false);
        }

        TEST_F(FixtureTest, SameFixtureComparesPointersThenUUIDs)
        {
            auto fixture = newFixture("p");
            fixture->commit();
            auto other = newFixture("q");
            // The snapshot needs a workspace object; CacheOnlySnapshot serves as one here.
            auto view = std::make_shared<test::CacheOnlySnapshot>();
            auto snapshot = fixture->createSnapshot(*view);
            const weak_swine_ptr<Fixture> weak(fixture), weak_snapshot(snapshot), weak_other(other);
            EXPECT_TRUE(sameFixture(weak, weak));
            // A snapshot counts as the same fixture as its head; the fixture of another prefix
            // does not.
            EXPECT_TRUE(sameFixture(weak, weak_snapshot));
            EXPECT_FALSE(sameFixture(weak, weak_other));
            other->close(false);
            // Closing and resetting the only strong pointer expires the weak one. Comparing
            // against it then throws instead of returning false.
            other.reset();
            EXPECT_TRUE(weak_other.expired());
            EXPECT_EQ("Object no longer available\n",
                      test::messageOf<InputException>([&] { sameFixture(weak, weak_other); }));
            snapshot->close(false);
            fixture->close(false);
        }

        TEST_F(FixtureTest, CommitRefreshAndCloseRunTheirStepsInOrder)
        {
            gcEvents().clear();
            // gcEvents() is the same vector the test instance types log into, so handler, instance
            // and cache events share one ordered log.
            std::vector<std::string> &log = gcEvents();
            auto fixture = newFixture("p");
            // The fixture gets its GC0 before committing, and the reader opens the same GC0 by
            // address further down.
            fixture->createGC0();
            fixture->commit();
            fixture->addCommitHandler([&](bool c) { log.push_back(c ? "commit(true)" : "commit(false)"); });
            fixture->addDetachHandler([&] { log.push_back("detach"); });
            fixture->addRollbackHandler([&] { log.push_back("rollback"); });
            fixture->addFlushHandler([&] { log.push_back("flush"); });
            // Registers a cache entry at address 1 whose commit and detach calls go into the log.
            auto container = fixture->getVObjectCache().findOrOpen<RecordingContainer>(true, 1, &log);

            // commit: flush pass and handlers, commit handlers, the list's commit pass, the object cache.
            std::unique_ptr<test::FlushableInstance> buffered;
            {
                FixtureLock lock(fixture);
                // The instance is created under the lock and placed on the pending list, so the
                // next commit flushes and commits it.
                buffered = std::make_unique<test::FlushableInstance>(new_instance, fixture, std::uint8_t(1));
                fixture->getPending().push_back(buffered.get());
            }
            const std::string name = buffered->name();
            log.clear();
            EXPECT_TRUE(fixture->commit());
            EXPECT_EQ((std::vector<std::string>{"flush " + name, "flush", "commit(true)", "commit " + name,
                                                "cache.commit 1"}),
                      log);

            // refresh of a reader: the list detaches its instances, then the detach handlers, then the cache.
            auto reader = openFixture("p", AccessType::read_only);
            // The reader opens the writer's GC0 at its address so that the refresh below has
            // instances to detach.
            reader->openGC0(fixture->getGC0()->getAddress(), true);
            reader->addDetachHandler([&] { log.push_back("reader detach"); });
            auto reader_container = reader->getVObjectCache().findOrOpen<RecordingContainer>(true, 2, &log);
            // An instance at the same address on the reader. Its detach shows up in the log as
            // "detach T" followed by the address.
            auto reader_instance = std::make_unique<test::PlainInstance>(reader, buffered->getAddress());
            log.clear();
            // With no new state, refresh returns false and does nothing.
            EXPECT_FALSE(reader->refresh());
            EXPECT_TRUE(log.empty());
            writeWord(fixture, 9);
            fixture->commit();
            log.clear();
            // tryRefresh returns the reached callbacks, none here. It detaches the reader's
            // instances first, then runs the reader's detach handlers, then detaches the reader's
            // cache.
            EXPECT_TRUE(reader->tryRefresh().empty());
            EXPECT_EQ((std::vector<std::string>{"detach T" + std::to_string(buffered->getAddress()), "reader detach",
                                                "cache.detach 2"}),
                      log);
            // The reader's instance is released before the reader closes.
            reader_instance.reset();
            reader->close(false);

            // close of a writer: flush pass (no flush handlers), closing commit, then commit(false).
            {
                FixtureLock lock(fixture);
                // Modifies the instance again and puts it back on the pending list, so that close
                // has something to flush and commit.
                buffered->modify().m_refs = 1;
                fixture->getPending().push_back(buffered.get());
            }
            log.clear();
            fixture->close(false);
            EXPECT_EQ((std::vector<std::string>{"flush " + name, "commit(true)", "commit " + name, "cache.commit 1",
                                                "commit(false)"}),
                      log);
            buffered.reset();
        }

        TEST_F(FixtureTest, AtomicHooksRunTheirStepsInOrder)
        {
            gcEvents().clear();
            std::vector<std::string> &log = gcEvents();
            auto fixture = newFixture("p");
            fixture->createGC0();
            fixture->commit();
            fixture->addCommitHandler([&](bool c) { log.push_back(c ? "commit(true)" : "commit(false)"); });
            fixture->addDetachHandler([&] { log.push_back("detach"); });
            fixture->addRollbackHandler([&] { log.push_back("rollback"); });
            auto before = fixture->getVObjectCache().findOrOpen<RecordingContainer>(true, 1, &log);
            std::unique_ptr<test::FlushableInstance> buffered;
            {
                FixtureLock lock(fixture);
                buffered = std::make_unique<test::FlushableInstance>(new_instance, fixture, std::uint8_t(1));
                fixture->getPending().push_back(buffered.get());
            }
            const std::string name = buffered->name();
            fixture->commit();

            // The write creates a change to roll back. The instance is pushed again so that
            // flushBeforeAtomic has a pending entry to flush.
            const std::uint64_t address = writeWord(fixture, 11);
            fixture->getPending().push_back(buffered.get());
            log.clear();
            // flushBeforeAtomic empties the pending list. Together with beginAtomic it logs a
            // flush and a full commit, so the section starts from a committed state.
            fixture->flushBeforeAtomic();
            EXPECT_TRUE(fixture->getPending().empty());
            fixture->beginAtomic(nullptr);
            EXPECT_EQ((std::vector<std::string>{"flush " + name, "commit(true)", "commit " + name, "cache.commit 1"}),
                      log);

            // Inside the section: a new cached container and a change that is cancelled.
            auto inside = fixture->getVObjectCache().findOrOpen<RecordingContainer>(true, 2, &log);
            rewriteWord(fixture, address, 12);
            EXPECT_EQ(12u, readWord(*fixture, address));
            log.clear();
            // The section's write to 12 is discarded.
            fixture->cancelAtomic();
            // Rollback before detach; every live instance is detached (the section may
            // have changed it without registering it, a reference count); the cache
            // detaches everything (the entry made inside too) before it forgets what
            // the section created.
            ASSERT_EQ(6u, log.size());
            EXPECT_EQ((std::vector<std::string>{"discard " + name, "rollback", "detach", "detach " + name}),
                      std::vector<std::string>(log.begin(), log.begin() + 4));
            // Only the last two entries are sorted, since the two cache detaches may come in
            // either order.
            std::sort(log.begin() + 4, log.end());
            EXPECT_EQ("cache.detach 1", log[4]);
            EXPECT_EQ("cache.detach 2", log[5]);
            EXPECT_TRUE(fixture->getVObjectCache().contains(1));
            EXPECT_FALSE(fixture->getVObjectCache().contains(2));
            // After the cancel the record is back to the value from before the section.
            EXPECT_EQ(11u, readWord(*fixture, address));

            // Approve: commit and detach handlers, then the cache; endAtomic keeps the change.
            fixture->flushBeforeAtomic();
            fixture->beginAtomic(nullptr);
            rewriteWord(fixture, address, 13);
            log.clear();
            // Approval runs the commit handlers, then the detach handlers, the instance detach and
            // the cache detach. The value 13 written in the section survives endAtomic.
            fixture->preApproveAtomic();
            fixture->endAtomic();
            EXPECT_EQ((std::vector<std::string>{"commit(true)", "detach", "detach " + name, "cache.detach 1"}), log);
            EXPECT_EQ(13u, readWord(*fixture, address));
            // No atomic context remains once endAtomic returns.
            EXPECT_EQ(nullptr, fixture->getAtomicContext());
            buffered.reset();
            fixture->close(false);
        }

        // The head commits on another thread, each step under the API lock as the
        // autocommit thread takes it, while the snapshot is read on this one.
        TEST_F(FixtureTest, SnapshotKeepsReadingItsStateWhileTheHeadCommits)
        {
            test::Watchdog watchdog("snapshot test hung");
            auto fixture = newFixture("p");
            const std::uint64_t address = writeWord(fixture, 100);
            fixture->commit();
            const std::uint32_t state = fixture->getPrefix().getStateNum(true);
            auto view = std::make_shared<test::CacheOnlySnapshot>();
            swine_ptr<Fixture> snapshot;
            std::atomic<int> committed{0};
            std::thread head;
            {
                auto api = python::PyToolkit::lockApiHoldingGIL();
                // The snapshot is taken under the API lock, before the head thread starts, so it
                // pins the state holding 100.
                snapshot = fixture->createSnapshot(*view);
                // Each head cycle takes the API lock, rewrites the word and commits, moving the
                // head two states past the snapshot.
                head = std::thread([&] {
                    for (std::uint64_t value : {101, 102}) {
                        auto lock = python::PyToolkit::lockApiHoldingGIL();
                        rewriteWord(fixture, address, value);
                        fixture->commit();
                        ++committed;
                    }
                });
            }
            // Each read takes the API lock, so reads interleave with the head's commits. Every
            // read must still see 100 and the original state.
            while (committed < 2) {
                auto api = python::PyToolkit::lockApiHoldingGIL();
                EXPECT_EQ(100u, readWord(*snapshot, address));
                EXPECT_EQ(state, snapshot->getPrefix().getStateNum(true));
            }
            head.join();
            EXPECT_EQ(100u, readWord(*snapshot, address));
            EXPECT_EQ(AccessType::read_only, snapshot->getAccessType());
            EXPECT_EQ(fixture->getUUID(), snapshot->getUUID());
            EXPECT_EQ(view.get(), snapshot->getWorkspace());
            // The head is two states ahead and reads the last value.
            EXPECT_EQ(state + 2, fixture->getPrefix().getStateNum(true));
            EXPECT_EQ(102u, readWord(*fixture, address));
            // Passing a state number pins a snapshot to that state: state + 1 is the first head
            // commit, so it reads 101.
            auto later = fixture->createSnapshot(*view, state + 1);
            EXPECT_EQ(101u, readWord(*later, address));
            later->close(false);
            snapshot->close(false);
            fixture->close(false);
        }

    }
}
