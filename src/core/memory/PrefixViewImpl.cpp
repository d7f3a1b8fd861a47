/*
 * Serves reads of one committed state S for a snapshot, first from the view's own cache, then by
 * borrowing a lock the head prefix's cache holds at exactly the needed version, and otherwise by
 * loading from the shared storage. Each map path follows the head prefix's choice of page,
 * boundary or wide lock, but always with plain read access at the fixed state. Commit, the update
 * timestamp and nested snapshots throw, and close does nothing.
 */
#include "core/memory/PrefixViewImpl.hpp"

#include "core/memory/utils.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/utils/Exceptions.hpp"

namespace vln
{

    namespace
    {
        // Every lookup uses plain read access whatever the caller asked for.
        const FlagSet<AccessOptions> VIEW_READ = AccessOptions::read;
    }

    PrefixViewImpl::PrefixViewImpl(std::string name, std::shared_ptr<BaseStorage> storage, PrefixCache *head_cache,
                                   std::uint32_t state_num)
        : Prefix(std::move(name)), m_storage(std::move(storage)), m_storage_ref(m_storage.get()),
          m_head_cache(head_cache), m_cache(*m_storage_ref, head_cache->getRecycler(), nullptr),
          m_state_num(state_num), m_page_size(head_cache->getPageSize()),
          m_page_shift(vln::getPageShift(m_page_size, true))
    {
    }

    PrefixViewImpl::~PrefixViewImpl() = default;

    MappedRange PrefixViewImpl::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions>)
    {
        // Same page split as the head prefix: one page, an unaligned two-page boundary range, or a
        // wide range.
        const std::uint64_t first = address >> m_page_shift;
        const std::uint64_t end = ((address + size - 1) >> m_page_shift) + 1;
        std::shared_ptr<ResourceLock> lock;
        if (end == first + 1) {
            lock = mapPage(first);
        } else if (end == first + 2 && (address & (m_page_size - 1)) != 0) {
            lock = mapBoundaryRange(first, address, size);
        } else {
            lock = mapWideRange(first, end, address, size);
        }
        return MappedRange(lock->getBuffer() + (address - lock->getAddress()), lock);
    }

    std::shared_ptr<DP_Lock> PrefixViewImpl::mapPage(std::uint64_t page)
    {
        std::uint32_t found = 0;
        if (auto lock = m_cache.findPage(page, m_state_num, VIEW_READ, found)) {
            return lock;
        }
        // The page is keyed by its last change at or before S; with no stored version, S itself is
        // the key.
        std::uint32_t m = 0;
        if (!m_storage_ref->tryFindMutation(page, m_state_num, m)) {
            m = m_state_num;
        }
        std::uint32_t head_found = 0;
        // Only a head lock stamped exactly at m is borrowed, never a newer or older version.
        auto head = m_head_cache->findPage(page, m, VIEW_READ, head_found);
        if (head && head_found == m) {
            // The head holds exactly this version: share it, and keep the head from
            // re-stamping it to a newer state under us.
            head->setBorrowed();
            m_cache.insertPage(head, m);
            return head;
        }
        // Otherwise the view loads its own copy at m, with no working state.
        return m_cache.createPage(page, m, 0, VIEW_READ, nullptr);
    }

    std::shared_ptr<BoundaryLock> PrefixViewImpl::mapBoundaryRange(std::uint64_t first, std::uint64_t address,
                                                                   std::uint64_t size)
    {
        std::shared_ptr<DP_Lock> lower, upper;
        std::uint32_t found = 0;
        // Two passes as in the head: after a miss both pages are mapped and handed to the second
        // lookup, and a second miss throws.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (auto lock =
                    m_cache.findBoundaryRange(first, address, size, m_state_num, VIEW_READ, found, lower, upper)) {
                return lock;
            }
            lower = mapPage(first);
            upper = mapPage(first + 1);
        }
        THROWF(InternalException) << "Unable to map a boundary range at " << address << ", size " << size;
        return nullptr;
    }

    std::shared_ptr<WideLock> PrefixViewImpl::mapWideRange(std::uint64_t first, std::uint64_t end,
                                                           std::uint64_t address, std::uint64_t size)
    {
        const bool has_tail = (size & (m_page_size - 1)) != 0;
        std::uint32_t found = 0;
        std::shared_ptr<DP_Lock> residual;
        auto result = m_cache.findRange(first, end, address, size, m_state_num, VIEW_READ, found, residual);
        // A range hit lacking its residual is retried once with the last page mapped.
        if (result.first && !result.second) {
            residual = mapPage(end - 1);
            result = m_cache.findRange(first, end, address, size, m_state_num, VIEW_READ, found, residual);
        }
        if (result.second) {
            return result.second;
        }
        // Read at the newest state among the whole pages (see PrefixImpl): their
        // last changes may differ when a page's diff was empty.
        std::uint32_t m = findNewestMutation(*m_storage_ref, first, has_tail ? end - 1 : end, m_state_num, false);
        // No whole page has a stored version at or before S, so S itself keys the range.
        if (m == 0) {
            m = m_state_num;
        }
        std::uint32_t head_found = 0;
        // The head's wide lock is borrowed only when it is stamped exactly at m.
        auto head = m_head_cache->findRange(first, end, address, size, m, VIEW_READ, head_found, nullptr);
        if (head.second && head_found == m) {
            head.second->setBorrowed();
            m_cache.insertRange(head.second, m);
            return head.second;
        }
        // The partial last page comes through mapPage, so it may itself be borrowed from the head.
        std::shared_ptr<DP_Lock> tail = has_tail ? mapPage(end - 1) : nullptr;
        return m_cache.createRange(first, size, m, 0, VIEW_READ, tail, nullptr);
    }

    std::uint32_t PrefixViewImpl::commit(ProcessTimer *)
    {
        THROWF(InternalException) << "PrefixViewImpl::commit: cannot commit snapshot";
        return 0;
    }

    void PrefixViewImpl::close(ProcessTimer *) {}

    std::uint64_t PrefixViewImpl::getLastUpdated() const
    {
        THROWF(InternalException) << "PrefixViewImpl::getLastUpdated: cannot get last updated timestamp from snapshot";
        return 0;
    }

    std::shared_ptr<Prefix> PrefixViewImpl::getSnapshot(std::optional<std::uint32_t>)
    {
        THROWF(InternalException) << "PrefixViewImpl::getSnapshot: cannot create snapshot from snapshot";
        return nullptr;
    }

}
