/*
 * Binds a prefix to an allocator and forwards allocation, state and atomic-section calls to them,
 * with commit and close calling the allocator first and the prefix second. It also keeps the
 * modified-handle list as two parallel vectors: each slot of m_modified_prev points at the same
 * handle's previous entry, so a handle's m_modified_index heads a chain through all its entries.
 * Removal nulls entries and counts holes instead of shifting, and getModified compacts only when
 * needed. Moving or committing empties the lists, since handles point back at the memspace they
 * registered with.
 */
#include "core/memory/Memspace.hpp"

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Pair.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/utils.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/vtypeless.hpp"

#include <algorithm>

namespace vln
{

    Memspace::Memspace() = default;

    // m_storage and the page fields are read through m_prefix, so the prefix must be non-null
    // here.
    Memspace::Memspace(std::shared_ptr<Prefix> prefix, Allocator *allocator, std::optional<std::uint64_t> uuid)
        : m_prefix(std::move(prefix)), m_storage(&m_prefix->getStorage()), m_allocator(allocator), m_uuid(uuid),
          m_page_size(m_prefix->getPageSize()),
          // DRAM pages are not a power of two: they get shift 0 and are divided instead.
          m_page_shift(vln::getPageShift(m_page_size, false))
    {
    }

    Memspace::Memspace(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
                       std::optional<std::uint64_t> uuid)
        : Memspace(std::move(prefix), allocator.get(), uuid)
    {
        // Keeps the allocator alive as long as the memspace; m_allocator already points at it from
        // the delegated constructor.
        m_allocator_share = std::move(allocator);
    }

    Memspace::Memspace(const DRAM_Pair &pair)
    {
        // Otherwise the memspace stays default-constructed, with isClosed() true.
        if (pair.m_prefix && pair.m_allocator) {
            init(pair.m_prefix, pair.m_allocator);
        }
    }

    Memspace::Memspace(Memspace &&other) noexcept { takeFrom(other); }

    Memspace &Memspace::operator=(Memspace &&other) noexcept
    {
        if (this != &other) {
            // The target's own entries are dropped first, so none of its handles keeps an index
            // into lists about to be replaced.
            clearLists();
            takeFrom(other);
        }
        return *this;
    }

    void Memspace::takeFrom(Memspace &other) noexcept
    {
        // Listed handles point at `other`: they cannot be carried over, so both lists start empty.
        other.clearLists();
        // After this `other` has no prefix and no allocator, so isClosed() on it is true;
        // m_storage and m_uuid are copied and also remain in `other`.
        m_prefix = std::move(other.m_prefix);
        m_storage = other.m_storage;
        m_allocator_share = std::move(other.m_allocator_share);
        m_allocator = std::exchange(other.m_allocator, nullptr);
        m_uuid = other.m_uuid;
        m_atomic = other.m_atomic;
        m_page_size = other.m_page_size;
        m_page_shift = other.m_page_shift;
    }

    Memspace::~Memspace() { clearLists(); }

    void Memspace::init(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator)
    {
        m_prefix = std::move(prefix);
        m_allocator_share = std::move(allocator);
        m_allocator = m_allocator_share.get();
        // Storage and shift follow the prefix, so a late-bound memspace is no different from a constructed one.
        m_storage = &m_prefix->getStorage();
        m_page_size = m_prefix->getPageSize();
        m_page_shift = vln::getPageShift(m_page_size, false);
    }

    AddressType Memspace::alloc(std::size_t size, std::uint32_t slot_num, std::uint8_t realm_id, std::uint8_t locality)
    {
        // aligned is true only above one page: with 4096-byte pages, 5000 bytes is aligned and
        // 4096 is not.
        return m_allocator->alloc(size, slot_num, size > m_page_size, realm_id, locality);
    }

    UniqueAddress Memspace::allocUnique(std::size_t size, std::uint32_t slot_num, std::uint8_t realm_id,
                                        std::uint8_t locality)
    {
        return m_allocator->allocUnique(size, slot_num, size > m_page_size, realm_id, locality);
    }

    void Memspace::free(AddressType address) { m_allocator->free(address); }

    bool Memspace::isAllocated(AddressType address, std::size_t *size_of_result) const
    {
        return m_allocator->isAllocated(address, size_of_result);
    }

    bool Memspace::isAllocated(AddressType address, std::uint8_t realm_id, std::size_t *size_of_result) const
    {
        return m_allocator->isAllocated(address, realm_id, size_of_result);
    }

    std::size_t Memspace::getAllocSize(AddressType address, std::uint8_t realm_id) const
    {
        return m_allocator->getAllocSize(address, realm_id);
    }

    std::uint32_t Memspace::getStateNum() const { return m_prefix->getStateNum(false); }

    AccessType Memspace::getAccessType() const { return m_prefix->getAccessType(); }

    std::uint64_t Memspace::getUUID() const
    {
        if (!m_uuid) {
            // A memspace built without a uuid has none; hasUUID() lets callers check first.
            THROWF(InternalException) << "Memspace.UUID is not set";
        }
        return *m_uuid;
    }

    bool Memspace::refresh() { return m_prefix->refresh(); }

    std::uint64_t Memspace::completeRefresh() { return m_prefix->completeRefresh(); }

    void Memspace::detach() { m_allocator->detach(); }

    bool Memspace::commit(ProcessTimer *parent_timer)
    {
        // Emptied first: a failed commit must not leave handles listed for the next one.
        clearLists();
        // The allocator commits first because it writes its own state through the prefix, and that
        // state must be part of the prefix's commit.
        m_allocator->commit();
        const std::uint32_t before = m_prefix->getStateNum(false);
        // The state number read before the prefix commit is compared with the one it returns;
        // equal numbers give false.
        return m_prefix->commit(parent_timer) != before;
    }

    void Memspace::beginAtomic()
    {
        m_atomic = 1;
        // The allocator's pending state belongs to the state before the section.
        m_allocator->commit();
        m_prefix->beginAtomic();
    }

    void Memspace::endAtomic()
    {
        // endAtomic and cancelAtomic differ only in the prefix call: both clear the flag and
        // detach the allocator before the prefix ends or cancels the section.
        m_atomic = 0;
        m_allocator->detach();
        m_prefix->endAtomic();
    }

    void Memspace::cancelAtomic()
    {
        m_atomic = 0;
        m_allocator->detach();
        m_prefix->cancelAtomic();
    }

    void Memspace::close(ProcessTimer *parent_timer)
    {
        // The timer exists only under a parent timer and is then handed on to the prefix's close.
        std::optional<ProcessTimer> timer;
        if (parent_timer) {
            timer.emplace("Memspace::close", parent_timer);
        }
        clearLists();
        // The allocator may still write its state through the prefix.
        if (m_allocator) {
            m_allocator->close();
        }
        // After these resets isClosed() is true; with the null checks, closing again or closing a
        // memspace never initialised does nothing beyond clearing the lists.
        m_allocator = nullptr;
        m_allocator_share.reset();
        if (m_prefix) {
            m_prefix->close(timer ? &*timer : nullptr);
        }
        m_prefix.reset();
    }

    const std::vector<vtypeless *> &Memspace::getModified()
    {
        // Compaction runs only when removals left null entries, so the returned vector holds no
        // nulls.
        if (m_modified_holes) {
            compactModified();
        }
        return m_modified;
    }

    void Memspace::addModified(vtypeless &handle)
    {
        // Keeps every stored index below NOT_LISTED, so an index can never be taken for the
        // end-of-chain marker.
        if (m_modified.size() >= NOT_LISTED) {
            THROWF(InternalException) << "Memspace: too many modified handles";
        }
        // Grows both vectors to the same capacity, at least 16 and twice the current size: 16
        // entries at capacity 16 reserve 32.
        if (m_modified.size() == m_modified.capacity() || m_modified_prev.size() == m_modified_prev.capacity()) {
            const std::size_t capacity = std::max<std::size_t>(16, 2 * m_modified.size());
            m_modified.reserve(capacity);
            m_modified_prev.reserve(capacity);
        }
        // Both reservations made: nothing below throws, so the two lists stay in step.
        m_modified_prev.push_back(handle.m_modified_index);
        m_modified.push_back(&handle);
        // Chain example: a handle added at index 0 and later at 5 gets prev[5] = 0, prev[0] holds
        // whatever index it had at its first add (NOT_LISTED if none), and its own index becomes
        // 5.
        handle.m_modified_index = static_cast<std::uint32_t>(m_modified.size() - 1);
    }

    void Memspace::removeModified(vtypeless &handle) noexcept
    {
        // Walks the handle's chain newest first, nulling each entry and counting a hole; it stops
        // at NOT_LISTED or at an entry out of range or holding another handle, so a stale index
        // never clears a different handle's slot.
        for (std::uint32_t index = handle.m_modified_index; index != NOT_LISTED;) {
            if (index >= m_modified.size() || m_modified[index] != &handle) {
                break;
            }
            m_modified[index] = nullptr;
            ++m_modified_holes;
            index = m_modified_prev[index];
        }
        // Unlisted afterwards, so a second call finds nothing.
        handle.m_modified_index = NOT_LISTED;
    }

    void Memspace::moveModified(vtypeless &from, vtypeless &to) noexcept
    {
        for (std::uint32_t index = from.m_modified_index; index != NOT_LISTED;) {
            if (index >= m_modified.size() || m_modified[index] != &from) {
                break;
            }
            // Only the pointers change; the chain indices stay as they are, so `to` takes over the
            // head index below and reaches the same entries.
            m_modified[index] = &to;
            index = m_modified_prev[index];
        }
        to.m_modified_index = from.m_modified_index;
        from.m_modified_index = NOT_LISTED;
    }

    void Memspace::clearLists() noexcept
    {
        for (vtypeless *handle : m_modified) {
            if (handle) {
                // Reset so that a handle still alive after the lists are emptied carries no index
                // into them.
                handle->m_modified_index = NOT_LISTED;
            }
        }
        m_modified.clear();
        m_modified_prev.clear();
        m_modified_holes = 0;
        m_pending.clear();
    }

    void Memspace::compactModified()
    {
        // All indices are reset first so that, in the pass below, each handle's index holds its
        // latest compacted position and becomes the prev link of its next surviving entry.
        for (vtypeless *handle : m_modified) {
            if (handle) {
                handle->m_modified_index = NOT_LISTED;
            }
        }
        std::size_t out = 0;
        for (std::size_t index = 0; index < m_modified.size(); ++index) {
            vtypeless *handle = m_modified[index];
            if (!handle) {
                continue;
            }
            m_modified[out] = handle;
            m_modified_prev[out] = handle->m_modified_index;
            handle->m_modified_index = static_cast<std::uint32_t>(out);
            ++out;
        }
        // Example: [A, null, A] becomes [A, A] with prev[0] = NOT_LISTED, prev[1] = 0 and A's
        // index 1.
        m_modified.resize(out);
        m_modified_prev.resize(out);
        m_modified_holes = 0;
    }

}
