// DRAM_Prefix: the in-memory prefix "/sys/DRAM" under the storage engine's own
// page indexes.
//
// Contract:
// - Page n covers [n * page size, (n + 1) * page size); the page size need not be
//   a power of two. A mapped range never spans two pages.
// - One page lock per page, created zero-filled on first use and never read from
//   or written to a storage by the prefix itself; pages stay until close.
// - No versions: the state number is always 0 and commit does nothing. Changed
//   pages reach the data file only through flush, which the DRAM stream calls.
// - The first mapping of a page never marks it dirty; a later mapping with the
//   write option does (once, until the next flush), as does writing through a
//   range and MappedRange::modify.
// - close and destruction drop pending changes: no page is dirty afterwards.
// - No lock of its own: callers serialise use of one DRAM space; marking dirty
//   and flushing are safe against each other (the dirty list has its mutex).
// - Always owned by a shared pointer (getSnapshot returns the prefix itself).
#pragma once

#include "core/memory/DP_Lock.hpp"
#include "core/memory/DirtyCache.hpp"
#include "core/memory/Prefix.hpp"
#include "core/storage/Storage0.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace vln
{

    class DRAM_Prefix : public Prefix
    {
    public:
        using FlushCallback = std::function<void(std::uint64_t page_num, const void *bytes)>;

        explicit DRAM_Prefix(std::uint64_t page_size);
        ~DRAM_Prefix() override;

        MappedRange mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access) override;
        std::uint64_t getPageSize() const override { return m_page_size; }
        std::uint32_t getStateNum(bool finalized) const override;
        std::uint32_t commit(ProcessTimer *parent_timer = nullptr) override;
        void close(ProcessTimer *parent_timer = nullptr) override;
        std::uint64_t getLastUpdated() const override { return 0; }
        AccessType getAccessType() const override { return AccessType::read_write; }
        BaseStorage &getStorage() override { return m_storage; }
        std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num = std::nullopt) override;
        // Not supported: both throw std::runtime_error.
        std::uint64_t getDirtySize() const override;
        std::uint64_t flushDirty(std::uint64_t limit) override;

        // The page's bytes, creating the page (zero-filled) when absent; optionally marks it dirty.
        std::byte *getPage(std::uint64_t page_num, bool mark_dirty);
        // Hands each dirty page to the callback once, in the order they became
        // dirty, and marks it clean.
        void flush(const FlushCallback &callback);
        // Pages ever mapped (until close) times the page size.
        std::uint64_t getByteSize() const { return m_pages.size() * m_page_size; }

    private:
        struct Page
        {
            std::shared_ptr<DP_Lock> m_lock;
            std::byte *m_buffer = nullptr;
        };

        const std::uint64_t m_page_size;
        Storage0 m_storage;
        DirtyCache m_dirty;
        StorageContext m_context;
        std::unordered_map<std::uint64_t, Page> m_pages;

        // The page and whether it was created by this call.
        std::pair<Page *, bool> findOrCreate(std::uint64_t page_num);
        void clearDirty() noexcept;
    };

}
