// A test fixture with the whole allocator stack on a data file: the meta
// allocator over a file-backed prefix, as a fixture has it. A page written after
// a commit is a new copy there, which an in-memory space never shows; reopen()
// closes the file and opens it again.
#pragma once

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/TempDir.hpp"

#include <atomic>
#include <memory>

namespace vln::test
{

    class MetaStackOnFileTest : public TempDirTest
    {
    protected:
        static constexpr std::uint64_t P = 4096;
        std::atomic<std::int64_t> meter{0};
        std::unique_ptr<CacheRecycler> cache_recycler;
        std::unique_ptr<SlabRecycler> slab_recycler;
        std::shared_ptr<PrefixImpl> prefix;
        std::shared_ptr<MetaAllocator> meta;
        std::unique_ptr<Memspace> memspace;

        void SetUp() override
        {
            TempDirTest::SetUp();
            BDevStorage::create(m_path, P, 16128);
            open();
            MetaAllocator::formatPrefix(prefix, P, 1024 * 1024);
            openMemspace();
        }
        void TearDown() override
        {
            close();
            TempDirTest::TearDown();
        }
        // Closes the file and opens it again; what was not committed is gone.
        Memspace *reopen()
        {
            close();
            open();
            openMemspace();
            return memspace.get();
        }

    private:
        void open()
        {
            cache_recycler = std::make_unique<CacheRecycler>(1 << 24, &meter);
            slab_recycler = std::make_unique<SlabRecycler>(8);
            prefix = std::make_shared<PrefixImpl>("px", &meter, cache_recycler.get(),
                                                  std::make_shared<BDevStorage>(m_path, AccessType::read_write));
        }
        void openMemspace()
        {
            meta = std::make_shared<MetaAllocator>(prefix, slab_recycler.get(), true);
            memspace = std::make_unique<Memspace>(prefix, meta);
        }
        void close()
        {
            if (memspace) {
                memspace->close();
            }
            memspace.reset();
            meta.reset();
            prefix.reset();
            slab_recycler.reset();
            cache_recycler.reset();
        }
    };

}
