// The allocator stack the container benchmarks run on: a file-backed prefix
// (page cache of 1 GiB unless a benchmark needs more, nothing evicted while it
// runs) with the meta allocator and its slabs, as a fixture has it.
#pragma once

#include "bench_support.hpp"

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/SlabRecycler.hpp"
#include "core/storage/BDevStorage.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace vln::bench
{

    struct PrefixStack
    {
        static constexpr std::uint64_t SLAB_SIZE = 16 * 1024 * 1024;

        std::atomic<std::int64_t> meter{0};
        std::unique_ptr<CacheRecycler> cache_recycler;
        SlabRecycler slab_recycler{64};
        std::shared_ptr<PrefixImpl> prefix;
        std::shared_ptr<MetaAllocator> meta;
        std::unique_ptr<Memspace> memspace;

        explicit PrefixStack(const std::string &name, std::uint64_t cache_size = 1ull << 30,
                             std::optional<std::uint64_t> uuid = std::nullopt)
        {
            const std::string path = benchDir(name) + "/data.vln";
            BDevStorage::create(path, PAGE_SIZE, 16128);
            cache_recycler = std::make_unique<CacheRecycler>(cache_size, &meter);
            prefix = std::make_shared<PrefixImpl>(name, &meter, cache_recycler.get(),
                                                  std::make_shared<BDevStorage>(path, AccessType::read_write));
            MetaAllocator::formatPrefix(prefix, PAGE_SIZE, SLAB_SIZE);
            prefix->commit();
            meta = std::make_shared<MetaAllocator>(prefix, &slab_recycler, true);
            memspace = std::make_unique<Memspace>(prefix, meta, uuid);
        }
        ~PrefixStack()
        {
            memspace->close();
            memspace.reset();
            meta.reset();
            prefix.reset();
        }
    };

}
