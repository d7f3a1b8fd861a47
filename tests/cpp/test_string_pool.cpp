/*
 * Tests a reference-counted string pool: equal strings share one record allocated from a slab, and
 * a node in a map allocated from a separate memspace holds the record's pointer and reference
 * count, while the record's first 8 bytes link back to that node. Adding a string again raises the
 * count, releasing lowers it, and the last release frees both the record and the node. The tests
 * count live allocations on both sides to check sharing, record and node sizes, finds without side
 * effects, zero bytes inside strings, and rollback when an allocation fails. A random model checks
 * counts across handle detaches, and a second fixture commits a pool on a data file and opens it
 * again.
 */
#include "core/collections/strings/RC_LimitedStringPool.hpp"
#include "core/collections/vector/BlockFactory.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/TempDir.hpp"
#include "support/TestAllocator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vln::pools
{
    namespace
    {
        using Pool = RC_LimitedStringPool;
        using PtrT = Pool::PtrT;

        // The pool's strings in a prefix of their own, its map in the fixture's.
        class StringPoolTest : public ::testing::Test
        {
        protected:
            // Declaration order matters: fixture_space and slab are constructed before the pool
            // that uses them, and fixture binds to the memspace already built.
            test::TestSpace fixture_space{4096};
            Memspace &fixture = fixture_space.m_memspace;
            std::shared_ptr<test::TestAllocator> slab = std::make_shared<test::TestAllocator>(4096);
            // new_instance builds a fresh pool: records go to slab over a DRAM prefix of their
            // own, and the map's nodes go to the fixture memspace.
            Pool pool{new_instance, std::make_shared<DRAM_Prefix>(4096), slab, fixture};

            // {PtrT, reference count} of a string's map node.
            o_pool_value nodeValue(const std::string &bytes)
            {
                // The string must already be in the map; the expectation reports the string when
                // it is not.
                const auto node = pool.getMap().findView(bytes);
                EXPECT_FALSE(pool.getMap().isEnd(node)) << bytes;
                return Pool::StringMap::valueOf(node);
            }
            std::uint32_t refCount(const std::string &bytes) { return nodeValue(bytes).m_ref_count; }
        };

        TEST_F(StringPoolTest, EqualStringsShareOneCountedRecord)
        {
            // A baseline, because the fixture may hold allocations of its own before any string is
            // added.
            const std::size_t nodes = fixture_space.m_allocator->getLiveCount();
            const PtrT x = pool.add("x");
            EXPECT_NE(0u, x);
            // The second add finds the node: same pointer, count 2, still one record and one node.
            EXPECT_EQ(x, pool.add("x"));
            EXPECT_EQ(2u, refCount("x"));
            EXPECT_EQ(1u, slab->getLiveCount());
            EXPECT_EQ(nodes + 1, fixture_space.m_allocator->getLiveCount());
            EXPECT_EQ("x", pool.fetch(x));

            // The record links back to its node.
            BlockPtr record(pool, x, 0);
            // The record's first 8 bytes hold the address of the string's map node.
            std::uint64_t link;
            std::memcpy(&link, record.getData(), 8);
            EXPECT_EQ(link, pool.getMap().find("x").getAddress());

            pool.release(x);
            EXPECT_EQ(1u, refCount("x"));
            pool.release(x);
            // The second release takes the count to 0 and frees both the record and the node.
            EXPECT_EQ(0u, slab->getLiveCount());
            EXPECT_EQ(nodes, fixture_space.m_allocator->getLiveCount());
            EXPECT_EQ(0u, pool.getMap().size());
            // A failed find leaves the output untouched, here still 77.
            PtrT found = 77;
            EXPECT_FALSE(pool.find("x", found));
            EXPECT_EQ(77u, found);

            // Added again: a new node, counted from 1.
            const PtrT again = pool.add("x");
            EXPECT_EQ(1u, refCount("x"));
            EXPECT_EQ("x", pool.fetch(again));
        }

        TEST_F(StringPoolTest, AddWithoutAReferenceCountsOnlyNewStrings)
        {
            const PtrT a = pool.add("a");
            // With the flag false, an existing string is only looked up and its count stays at 1.
            bool add_ref = false;
            EXPECT_EQ(a, pool.add(add_ref, "a"));
            EXPECT_FALSE(add_ref);
            EXPECT_EQ(1u, refCount("a"));
            // A new string is always counted and sets the flag, so the flag is true from here on.
            const PtrT b = pool.add(add_ref, "b");
            EXPECT_TRUE(add_ref) << "a new string sets the flag";
            EXPECT_EQ(1u, refCount("b"));
            // The flag is still true from adding "b", so this add of the existing "a" counts: 1
            // becomes 2.
            EXPECT_EQ(a, pool.add(add_ref, "a"));
            EXPECT_EQ(2u, refCount("a")) << "the flag set counts";
            EXPECT_NE(a, b);
        }

        TEST_F(StringPoolTest, RecordAndNodeSizes)
        {
            struct Case
            {
                std::string bytes;
                std::size_t record;
                std::size_t node;
            };
            // Record sizes are the length plus 9 up to 127 bytes (0 to 9, 3 to 12, 127 to 136) and
            // plus 10 at 128 (138); each node is 24 bytes larger than its record.
            const std::vector<Case> cases{{"", 9, 33},
                                          {"abc", 12, 36},
                                          {std::string(127, 'q'), 136, 160},
                                          {std::string(128, 'r'), 138, 162}};
            for (const Case &c : cases) {
                const PtrT ptr = pool.add(c.bytes.data(), c.bytes.size());
                EXPECT_EQ(c.record, slab->getAllocSize(ptr)) << c.bytes.size();
                EXPECT_EQ(c.node, fixture_space.m_allocator->getAllocSize(pool.getMap().findView(c.bytes).getAddress()))
                    << c.bytes.size();
                EXPECT_EQ(c.bytes, pool.fetch(ptr));
            }
            // The byte right after the 8-byte link in the 128-byte record, the first length at
            // which the record grows by two rather than one. Adding the existing string again
            // returns its record.
            EXPECT_EQ(std::byte(0x81), BlockPtr(pool, pool.add(std::string(128, 'r').c_str()), 0).getData()[8]);
        }

        TEST_F(StringPoolTest, FindingAnUnknownStringChangesNothing)
        {
            pool.add("known");
            const std::size_t records = slab->getLiveCount();
            const std::size_t nodes = fixture_space.m_allocator->getLiveCount();
            // The allocation count is checked as well, so a failed find may not allocate even
            // briefly.
            const std::size_t allocs = fixture_space.m_allocator->getAllocCount();
            PtrT ptr = 0;
            EXPECT_FALSE(pool.find("unknown", ptr));
            // A prefix of a known string is not a match, and the output stays 0.
            EXPECT_FALSE(pool.find("know", ptr));
            EXPECT_EQ(0u, ptr);
            EXPECT_TRUE(pool.find("known", ptr));
            EXPECT_EQ("known", pool.fetch(ptr));
            EXPECT_EQ(records, slab->getLiveCount());
            EXPECT_EQ(nodes, fixture_space.m_allocator->getLiveCount());
            EXPECT_EQ(allocs, fixture_space.m_allocator->getAllocCount());
            EXPECT_EQ(1u, refCount("known"));
        }

        TEST_F(StringPoolTest, ByteStringsKeepTheirZeroBytes)
        {
            const std::string bytes("a\0b", 3);
            const PtrT with_zero = pool.add(bytes.data(), bytes.size());
            // c_str() stops at the zero byte, so this adds "a", a separate record.
            const PtrT text = pool.add(bytes.c_str());
            EXPECT_NE(with_zero, text) << "the text form ends at the zero byte";
            EXPECT_EQ(bytes, pool.fetch(with_zero));
            EXPECT_EQ("a", pool.fetch(text));
            PtrT found = 0;
            EXPECT_TRUE(pool.find(bytes.data(), bytes.size(), found));
            EXPECT_EQ(with_zero, found);
        }

        // A failed add leaves neither a record nor a node, and the string can be added later.
        TEST_F(StringPoolTest, AFailedAddLeavesNothingBehind)
        {
            pool.add("first");
            const std::size_t records = slab->getLiveCount();
            const std::size_t nodes = fixture_space.m_allocator->getLiveCount();
            for (bool pool_full : {true, false}) {
                (pool_full ? *slab : *fixture_space.m_allocator).setLiveLimit(pool_full ? records : nodes);
                EXPECT_EQ("Allocator: out of memory\n",
                          test::messageOf<InternalException>([&] { pool.add("second"); }))
                    << (pool_full ? "pool" : "fixture") << " full";
                // Both limits are cleared before the counts are checked, so the add after the loop
                // can allocate.
                slab->setLiveLimit(std::nullopt);
                fixture_space.m_allocator->setLiveLimit(std::nullopt);
                EXPECT_EQ(records, slab->getLiveCount());
                EXPECT_EQ(nodes, fixture_space.m_allocator->getLiveCount());
                EXPECT_EQ(1u, pool.getMap().size());
                PtrT ptr = 0;
                EXPECT_FALSE(pool.find("second", ptr));
            }
            const PtrT second = pool.add("second");
            EXPECT_NE(0u, second);
            EXPECT_EQ("second", pool.fetch(second));
        }

        // Random adds and releases against a model of counts, across detaches.
        TEST_F(StringPoolTest, CountsAgainstAModel)
        {
            // Maps each string to its pointer and expected count; an entry exists only while its
            // count is above zero.
            std::map<std::string, std::pair<PtrT, std::uint32_t>> model;
            std::mt19937 rng(23);
            for (int step = 0; step < 3000; ++step) {
                const std::string key = "name" + std::to_string(rng() % 120);
                // About two steps in three add, and an empty model always adds, so a release
                // always has a string to pick.
                if (rng() % 3 != 0 || model.empty()) {
                    const PtrT ptr = pool.add(key.c_str());
                    auto &entry = model[key];
                    // A count of 0 means the entry was just created by operator[]; otherwise the
                    // pool must return the pointer it gave before.
                    if (entry.second) {
                        ASSERT_EQ(entry.first, ptr) << key;
                    }
                    entry = {ptr, entry.second + 1};
                } else {
                    auto it = std::next(model.begin(), std::ptrdiff_t(rng() % model.size()));
                    pool.release(it->second.first);
                    if (--it->second.second == 0) {
                        model.erase(it);
                    }
                }
                // Detaches at steps 0, 700, 1400, 2100 and 2800; the counts must survive every
                // detach.
                if (step % 700 == 0) {
                    pool.detachHandles();
                }
            }
            EXPECT_EQ(model.size(), pool.getMap().size());
            EXPECT_EQ(model.size(), slab->getLiveCount());
            for (const auto &[key, entry] : model) {
                PtrT ptr = 0;
                ASSERT_TRUE(pool.find(key.c_str(), ptr)) << key;
                EXPECT_EQ(entry.first, ptr);
                EXPECT_EQ(key, pool.fetch(ptr));
                EXPECT_EQ(entry.second, refCount(key)) << key;
            }
        }

        // The pool as a fixture keeps it: strings in a reserved slab of a prefix on
        // a data file, committed, closed and opened again.
        class StringPoolInPrefix : public test::TempDirTest
        {
        protected:
            static constexpr std::uint64_t P = 4096;
            std::atomic<std::int64_t> meter{0};
            std::unique_ptr<CacheRecycler> cache_recycler;
            std::unique_ptr<SlabRecycler> slab_recycler;
            std::shared_ptr<PrefixImpl> prefix;
            std::shared_ptr<MetaAllocator> meta;
            std::unique_ptr<Memspace> fixture;

            // open builds the cache, the slab recycler and a prefix over a read-write storage on
            // m_path; openSpace must follow it, after formatPrefix when the file is new.
            void open()
            {
                cache_recycler = std::make_unique<CacheRecycler>(1 << 24, &meter);
                slab_recycler = std::make_unique<SlabRecycler>(8);
                prefix = std::make_shared<PrefixImpl>("px", &meter, cache_recycler.get(),
                                                      std::make_shared<BDevStorage>(m_path, AccessType::read_write));
            }
            void openSpace()
            {
                meta = std::make_shared<MetaAllocator>(prefix, slab_recycler.get(), true);
                fixture = std::make_unique<Memspace>(prefix, meta);
            }
            // Tears down in reverse order of building, closing the memspace before anything it
            // uses is released.
            void close()
            {
                fixture->close();
                fixture.reset();
                meta.reset();
                prefix.reset();
                slab_recycler.reset();
                cache_recycler.reset();
            }
        };

        TEST_F(StringPoolInPrefix, SurvivesCommitAndReopen)
        {
            BDevStorage::create(m_path, P, 16128);
            open();
            // The record addresses checked after reopening must lie within 64 pages of the slab's
            // start.
            MetaAllocator::formatPrefix(prefix, P, 64 * P);
            openSpace();
            std::map<std::string, PtrT> added;
            AddressType slab_address;
            AddressType pool_address;
            {
                // The slab's address and the pool's address are kept, because the reopened pool is
                // found again through these two alone.
                std::shared_ptr<SlabAllocator> slab = meta->reserveNewSlab(0);
                slab_address = slab->getAddress();
                Pool pool(new_instance, prefix, slab, *fixture);
                pool_address = pool.getAddress();
                for (int i = 0; i < 300; ++i) {
                    // 7919 % 1000 = 919 shares no factor with 1000, so i from 0 to 299 gives 300
                    // distinct names (i = 1 gives field_919, i = 2 gives field_838).
                    const std::string name = "field_" + std::to_string(i * 7919 % 1000);
                    added[name] = pool.add(name.c_str());
                }
                // Releases the names of i = 0, 3, …, 297; each was added once, so 100 strings go
                // and 200 stay.
                for (int i = 0; i < 300; i += 3) {
                    const std::string name = "field_" + std::to_string(i * 7919 % 1000);
                    pool.release(added[name]);
                    added.erase(name);
                }
                // Detaches and commits before the pool goes out of scope, so its state is on the
                // storage before close.
                pool.detachHandles();
                fixture->commit();
            }
            close();
            open();
            openSpace();
            {
                // Opens the existing pool from the reserved slab and the saved address, without
                // new_instance.
                Pool pool(prefix, meta->openReservedSlab(slab_address), *fixture, pool_address);
                EXPECT_EQ(added.size(), pool.getMap().size());
                for (const auto &[name, ptr] : added) {
                    EXPECT_LT(std::uint64_t(ptr), std::uint64_t(slab_address + 64 * P));
                    EXPECT_GE(std::uint64_t(ptr), std::uint64_t(slab_address));
                    EXPECT_EQ(name, pool.fetch(ptr));
                    PtrT found = 0;
                    ASSERT_TRUE(pool.find(name.c_str(), found)) << name;
                    EXPECT_EQ(ptr, found);
                }
                PtrT found = 0;
                // A name that was never added is not found after reopening either.
                EXPECT_FALSE(pool.find("field_0x", found));
            }
            close();
        }

    }
}
