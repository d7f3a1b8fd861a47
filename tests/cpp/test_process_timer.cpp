/*
 * Tests the timing records and their use by a prefix. A TimerRecord holds a name, a stopwatch
 * total and a name-keyed map of child records, and merge() adds one record into another. A
 * ProcessTimer is scoped: it is built with a name and a parent, and it merges its record into that
 * parent under its name when the scope ends. A parent's snapshot() gathers what its children have
 * merged so far. The last tests check PrefixImpl's commit and close, which time themselves only
 * when given a parent, and check that merges from many threads at once are all kept.
 */
#include "core/utils/ProcessTimer.hpp"

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vln
{
    namespace
    {
        // Builds a record that is already stopped and carries the given total and children, so
        // merge() can be checked without running any clock.
        TimerRecord record(const std::string &name, double total, std::map<std::string, TimerRecord> children = {})
        {
            TimerRecord r;
            r.name = name;
            r.stopwatch.total = total;
            r.stopwatch.stopped = true;
            r.children = std::move(children);
            return r;
        }
    }

    TEST(TimerRecordTest, MergeSumsSameNamesAndCopiesNewOnesRecursively)
    {
        TimerRecord into = record("Fixture::close", 1.0,
                                  {{"Prefix::close", record("Prefix::close", 0.5,
                                                            {{"PrefixCache::commit", record("PrefixCache::commit", 0.25)}})}});
        TimerRecord from = record("Fixture::close", 2.0,
                                  {{"Prefix::close", record("Prefix::close", 1.5,
                                                            {{"PrefixCache::commit", record("PrefixCache::commit", 0.5)},
                                                             {"BDevStorage::flush", record("BDevStorage::flush", 0.125)}})},
                                   {"GC0::commitAllOf", record("GC0::commitAllOf", 0.75)}});
        // Worked totals: 1.0+2.0=3.0 at the top; Prefix::close 0.5+1.5=2.0; PrefixCache::commit
        // 0.25+0.5=0.75. BDevStorage::flush (0.125) and GC0::commitAllOf (0.75) exist only in from
        // and are copied with their names.
        into.merge(from);
        EXPECT_DOUBLE_EQ(3.0, into.stopwatch.total);
        ASSERT_EQ(2u, into.children.size());
        const TimerRecord &prefix = into.children.at("Prefix::close");
        EXPECT_DOUBLE_EQ(2.0, prefix.stopwatch.total);
        EXPECT_DOUBLE_EQ(0.75, prefix.children.at("PrefixCache::commit").stopwatch.total);
        EXPECT_DOUBLE_EQ(0.125, prefix.children.at("BDevStorage::flush").stopwatch.total);
        EXPECT_EQ("BDevStorage::flush", prefix.children.at("BDevStorage::flush").name);
        EXPECT_DOUBLE_EQ(0.75, into.children.at("GC0::commitAllOf").stopwatch.total);
        // The source is only read.
        EXPECT_DOUBLE_EQ(1.5, from.children.at("Prefix::close").stopwatch.total);
    }

    TEST(TimerRecordTest, StopAddsTheRunningTimeOnce)
    {
        TimerStopwatch watch;
        watch.start = TimerStopwatch::now();
        watch.stop();
        const double first = watch.total;
        EXPECT_GE(first, 0.0);
        // Moving start back by 10^9 would add that span if stop() counted again. The total stays
        // equal, so a second stop adds nothing.
        watch.start -= 1000000000; // a later stop must not count the same run again
        watch.stop();
        EXPECT_EQ(first, watch.total);
    }

    TEST(ProcessTimerTest, ChildMergesIntoItsParentUnderItsName)
    {
        // A root timer has no parent to merge into. Its children are read through snapshot().
        ProcessTimer root("root", nullptr);
        {
            ProcessTimer close("Fixture::close", &root);
            EXPECT_EQ(&root, close.getParent());
            EXPECT_EQ("Fixture::close", close.getName());
            // Nothing reaches the parent while the child runs.
            EXPECT_TRUE(root.snapshot().children.empty());
        }
        // The child's scope has ended, so its record has merged under "Fixture::close".
        TimerRecord gathered = root.snapshot();
        EXPECT_EQ("root", gathered.name);
        ASSERT_EQ(1u, gathered.children.size());
        const TimerRecord &close = gathered.children.at("Fixture::close");
        EXPECT_EQ("Fixture::close", close.name);
        EXPECT_TRUE(close.stopwatch.stopped);
        EXPECT_GE(close.stopwatch.total, 0.0);
        // The root is still running: its own time is added only when it stops.
        EXPECT_FALSE(gathered.stopwatch.stopped);
    }

    TEST(ProcessTimerTest, SameNamedSiblingsLeaveOneRecord)
    {
        ProcessTimer root("root", nullptr);
        { ProcessTimer commit("Prefix::commit", &root); }
        // Total after the first child only.
        const double first = root.snapshot().children.at("Prefix::commit").stopwatch.total;
        { ProcessTimer commit("Prefix::commit", &root); }
        { ProcessTimer flush("BDevStorage::flush", &root); }
        TimerRecord gathered = root.snapshot();
        ASSERT_EQ(2u, gathered.children.size());
        // The second same-named child adds to that total instead of making a second entry.
        EXPECT_GE(gathered.children.at("Prefix::commit").stopwatch.total, first);
        // Ordered by name.
        EXPECT_EQ("BDevStorage::flush", gathered.children.begin()->first);
    }

    TEST(ProcessTimerTest, NestedTimersCarryTheirChildrenUp)
    {
        ProcessTimer root("root", nullptr);
        // Round 1 alone adds GC0::flushAllOf. Merging the two rounds keeps one record per name
        // holding the union of their children.
        for (int round = 0; round < 2; ++round) {
            ProcessTimer close("Workspace::close", &root);
            {
                ProcessTimer fixture("Fixture::close", &close);
                { ProcessTimer prefix("Prefix::close", &fixture); }
                if (round == 1) {
                    ProcessTimer gc("GC0::flushAllOf", &fixture);
                }
            }
        }
        TimerRecord gathered = root.snapshot();
        ASSERT_EQ(1u, gathered.children.size());
        const TimerRecord &close = gathered.children.at("Workspace::close");
        ASSERT_EQ(1u, close.children.size());
        const TimerRecord &fixture = close.children.at("Fixture::close");
        ASSERT_EQ(2u, fixture.children.size());
        const TimerRecord &prefix = fixture.children.at("Prefix::close");
        EXPECT_TRUE(prefix.children.empty());
        EXPECT_TRUE(fixture.children.contains("GC0::flushAllOf"));
        // A child runs inside its parent, so its time can never exceed the parent's.
        EXPECT_GE(close.stopwatch.total, fixture.stopwatch.total);
        EXPECT_GE(fixture.stopwatch.total, prefix.stopwatch.total);
    }

    TEST(ProcessTimerTest, StoppedTimerGathersNoTimeOfItsOwn)
    {
        ProcessTimer root("root", nullptr);
        {
            // Built with the third argument true, this timer is expected to gather no time of its
            // own before its scope ends.
            ProcessTimer idle("idle", &root, true);
        }
        EXPECT_EQ(0.0, root.snapshot().children.at("idle").stopwatch.total);
    }

    // The real operations: a prefix's commit and close time themselves, and what
    // they call, only under a parent; without one they make no timer at all.
    class TimedOperationsTest : public test::TempDirTest
    {
    };

    TEST_F(TimedOperationsTest, CommitAndCloseTimeTheirChainOnlyUnderAParent)
    {
        BDevStorage::create(m_path, 4096, 16128);
        std::atomic<std::int64_t> meter{0};
        CacheRecycler recycler(1 << 24, &meter);
        auto prefix = std::make_shared<PrefixImpl>("px", &meter, &recycler,
                                                   std::make_shared<BDevStorage>(m_path, AccessType::read_write));
        auto change = [&](int value) {
            // Writing 16 bytes at 0x5000 makes the prefix dirty, so the next commit has data to
            // write.
            MappedRange range = prefix->mapRange(0x5000, 16, AccessOptions::write);
            std::memset(range.modify(), value, 16);
        };
        ProcessTimer root("root", nullptr);
        change(1);
        // Without a parent, commit still advances to state 2 but records nothing under root.
        EXPECT_EQ(2u, prefix->commit(nullptr));
        EXPECT_TRUE(root.snapshot().children.empty());

        change(2);
        EXPECT_EQ(3u, prefix->commit(&root));
        // Nothing to write: still timed, under the same names.
        EXPECT_EQ(3u, prefix->commit(&root));
        // Close runs under the root too and appears as its own child.
        prefix->close(&root);

        const TimerRecord gathered = root.snapshot();
        std::vector<std::string> names;
        for (const auto &[name, child] : gathered.children) {
            names.push_back(name);
            EXPECT_EQ(name, child.name);
            EXPECT_TRUE(child.stopwatch.stopped) << name;
        }
        // Children are keyed in a std::map, so "Prefix::close" sorts before "Prefix::commit".
        EXPECT_EQ((std::vector<std::string>{"Prefix::close", "Prefix::commit"}), names);
        const TimerRecord &commit = gathered.children.at("Prefix::commit");
        // The commit records exactly these two steps beneath it.
        EXPECT_EQ(2u, commit.children.size());
        EXPECT_TRUE(commit.children.contains("PrefixCache::commit"));
        EXPECT_TRUE(commit.children.contains("BDevStorage::flush"));
        EXPECT_GE(commit.stopwatch.total, commit.children.at("BDevStorage::flush").stopwatch.total);
    }

    TEST(ProcessTimerTest, ChildrenEndingOnManyThreadsAllMerge)
    {
        // Merges into one parent from several threads at once must lose nothing.
        constexpr int threads_count = 8, rounds = 200;
        ProcessTimer root("root", nullptr);
        // The latch holds every thread until all have arrived, so their merges into root overlap.
        std::latch start(threads_count);
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_count; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < rounds; ++i) {
                    ProcessTimer work("refresh", &root);
                    // Using i % 10, each thread reuses 10 names over its 200 rounds, and every
                    // round merges under the one "refresh" record.
                    ProcessTimer mine("thread " + std::to_string(t) + " round " + std::to_string(i % 10), &work);
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        TimerRecord gathered = root.snapshot();
        ASSERT_EQ(1u, gathered.children.size());
        const TimerRecord &refresh = gathered.children.at("refresh");
        // 8 threads × 10 names = 80 distinct children. A lost or duplicated merge would change
        // this count.
        EXPECT_EQ(static_cast<std::size_t>(threads_count * 10), refresh.children.size());
        for (int t = 0; t < threads_count; ++t) {
            for (int i = 0; i < 10; ++i) {
                EXPECT_TRUE(refresh.children.contains("thread " + std::to_string(t) + " round " + std::to_string(i)));
            }
        }
    }

}
