// What fixture tests stand on: a data file in a temporary directory, formatted as
// a new prefix and opened as fixtures (read/write or read-only) the way the
// workspace opens them, under a snapshot that serves a language cache and
// nothing else.
#pragma once

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/SlotCache.hpp"
#include "workspace/Snapshot.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vln::test
{

    // Owns no fixture; gives a language cache to the fixtures made over it.
    struct CacheOnlySnapshot : Snapshot
    {
        // Each snapshot makes its own language cache, and getLangCache hands this same one to
        // every fixture opened over the snapshot.
        std::shared_ptr<LangCache> cache = std::make_shared<LangCache>();

        bool exists(const PrefixName &) const override { return false; }
        swine_ptr<Fixture> tryGetFixture(std::uint64_t, std::optional<AccessType>) override { return {}; }
        swine_ptr<Fixture> tryGetFixture(const PrefixName &, std::optional<AccessType>) override { return {}; }
        swine_ptr<Fixture> getCurrentFixture() override { return {}; }
        swine_ptr<Fixture> tryFindFixture(const PrefixName &) const override { return {}; }
        void close(bool, ProcessTimer *) override {}
        bool close(const PrefixName &) override { return false; }
        std::shared_ptr<LangCache> getLangCache() const override { return cache; }
        bool isMutable() const override { return true; }
        // The snapshot stands in as its own head workspace; shared_from_this needs the object to
        // be owned by a shared_ptr, which SetUp gives it through make_shared.
        std::shared_ptr<Snapshot> getHeadWorkspace() override { return shared_from_this(); }
        std::optional<AccessType> getAccessType() const override { return std::nullopt; }
        std::uint64_t getPrefixCount() const override { return 0; }
    };

    class FixtureTest : public TempDirTest
    {
    protected:
        static constexpr std::uint64_t PAGE = 4096;
        static constexpr std::uint64_t SLAB = 1 << 20;

        // One counter shared by the cache recycler and every prefix the test opens.
        std::atomic<std::int64_t> m_meter{0};
        std::unique_ptr<CacheRecycler> m_cache_recycler;
        std::unique_ptr<SlabRecycler> m_slab_recycler;
        std::shared_ptr<CacheOnlySnapshot> m_snapshot;
        std::unique_ptr<SlotCache> m_slot_cache;

        void SetUp() override
        {
            TempDirTest::SetUp();
            // The meter is passed here as well as to each prefix, so the recycler and the prefixes
            // count into the same counter.
            m_cache_recycler = std::make_unique<CacheRecycler>(1 << 26, &m_meter);
            m_slab_recycler = std::make_unique<SlabRecycler>(8);
            m_snapshot = std::make_shared<CacheOnlySnapshot>();
            m_slot_cache = std::make_unique<SlotCache>(64);
        }

        void TearDown() override
        {
            // Releases what SetUp made in the reverse order, and does so before the base class
            // tears down.
            m_slot_cache.reset();
            m_snapshot.reset();
            m_slab_recycler.reset();
            m_cache_recycler.reset();
            TempDirTest::TearDown();
        }

        // For example, the name "a" gives m_dir + "/a.vln".
        std::string pathOf(const std::string &name) const { return m_dir + "/" + name + ".vln"; }

        std::shared_ptr<PrefixImpl> openPrefix(const std::string &name, AccessType access)
        {
            // Each call opens the file again through a new storage and prefix, but they share the
            // test's meter and cache recycler.
            return std::make_shared<PrefixImpl>(name, &m_meter, m_cache_recycler.get(),
                                                std::make_shared<BDevStorage>(pathOf(name), access));
        }

        // A new data file with the allocator's layout and the fixture's root, committed.
        void formatPrefix(const std::string &name)
        {
            BDevStorage::create(pathOf(name), PAGE, 16128);
            // The file is opened read-write so that the allocator layout and the fixture root can
            // be written into it.
            auto prefix = openPrefix(name, AccessType::read_write);
            MetaAllocator::formatPrefix(prefix, PAGE, SLAB);
            // Commits the allocator layout so that the MetaAllocator built on the next line can
            // read it from the prefix.
            prefix->commit();
            auto meta = std::make_shared<MetaAllocator>(prefix, m_slab_recycler.get(), true);
            Memspace memspace(prefix, meta);
            // The fixture root is written through a memspace over the new allocator, then
            // committed and closed; the prefix is let go when the function returns.
            Fixture::formatFixture(memspace, *meta);
            memspace.commit();
            memspace.close();
        }

        // When set, makes the allocator of the fixtures opened from now on.
        std::function<std::shared_ptr<MetaAllocator>(std::shared_ptr<PrefixImpl>, SlabRecycler *)> m_make_meta;

        swine_ptr<Fixture> openFixture(const std::string &name, AccessType access, int locked_slots = 0)
        {
            auto prefix = openPrefix(name, access);
            // Without m_make_meta, this builds the same allocator that formatPrefix uses.
            auto meta = m_make_meta ? m_make_meta(prefix, m_slab_recycler.get())
                                    : std::make_shared<MetaAllocator>(prefix, m_slab_recycler.get(), true);
            // Every fixture made here gets the test's one snapshot and slot cache, so they all
            // share the same language cache.
            return make_swine<Fixture>(*m_snapshot, *m_slot_cache, prefix, meta, locked_slots);
        }

        swine_ptr<Fixture> newFixture(const std::string &name, int locked_slots = 0)
        {
            // Formats the file, then opens it read-write, passing locked_slots through to the
            // fixture.
            formatPrefix(name);
            return openFixture(name, AccessType::read_write, locked_slots);
        }
    };

}
