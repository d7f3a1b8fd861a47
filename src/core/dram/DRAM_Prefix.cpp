/*
 * Keeps one page lock and buffer per touched page number in a map, filled on demand by
 * findOrCreate, which both mapRange and getPage go through. The two differ only in when they mark
 * a page dirty: mapRange skips a page it has just created, getPage marks whenever asked. Dirty
 * pages are recorded in the dirty cache that the storage context points to, and flush drains that
 * cache through the caller's callback. close and the destructor reset every lock's dirty flag
 * before the pages go, so nothing stays pending.
 */
#include "core/dram/DRAM_Prefix.hpp"

#include "core/utils/Exceptions.hpp"

#include <stdexcept>

namespace vln
{

    // m_context takes the addresses of m_dirty and m_storage, so those members must stay declared
    // before it or the context would point at unbuilt objects.
    DRAM_Prefix::DRAM_Prefix(std::uint64_t page_size)
        : Prefix("/sys/DRAM"), m_page_size(page_size), m_storage(page_size), m_dirty(nullptr, page_size),
          m_context{&m_dirty, &m_storage}
    {
    }

    DRAM_Prefix::~DRAM_Prefix() { clearDirty(); }

    void DRAM_Prefix::clearDirty() noexcept
    {
        for (auto &entry : m_pages) {
            entry.second.m_lock->resetDirty();
        }
    }

    std::pair<DRAM_Prefix::Page *, bool> DRAM_Prefix::findOrCreate(std::uint64_t page_num)
    {
        auto it = m_pages.find(page_num);
        if (it != m_pages.end()) {
            return {&it->second, false};
        }
        // Access 0: the lock does not read its storage, so the page starts as zeros.
        auto lock = std::make_shared<DP_Lock>(m_context, page_num * m_page_size, m_page_size,
                                              FlagSet<AccessOptions>(), 0, 0, nullptr);
        std::byte *buffer = lock->getBuffer();
        // The buffer pointer is read before the lock is moved into the map; the returned Page
        // pointer stays valid until close, since unordered_map nodes do not move on rehash.
        it = m_pages.emplace(page_num, Page{std::move(lock), buffer}).first;
        return {&it->second, true};
    }

    MappedRange DRAM_Prefix::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
    {
        const std::uint64_t page_num = address / m_page_size;
        const std::uint64_t offset = address % m_page_size;
        // Written as a subtraction so that address + size cannot overflow; with page size 4096 and
        // address 8200 (page 2, offset 8), sizes up to 4088 pass and 4089 throws.
        if (size > m_page_size - offset) {
            THROWF(InternalException) << "DRAM_Prefix: invalid range requested (@" << address << ", size = " << size
                                      << ")";
        }
        auto [page, created] = findOrCreate(page_num);
        // A fresh page has nothing to lose yet; writers mark it through the range.
        if (!created && access[AccessOptions::write]) {
            page->m_lock->setDirty();
        }
        return MappedRange(page->m_buffer + offset, page->m_lock);
    }

    // With no versions the state number is fixed at 0, and commit only reports it.
    std::uint32_t DRAM_Prefix::getStateNum(bool) const { return 0; }

    std::uint32_t DRAM_Prefix::commit(ProcessTimer *) { return getStateNum(false); }

    void DRAM_Prefix::close(ProcessTimer *)
    {
        clearDirty();
        m_pages.clear();
    }

    // shared_from_this needs the prefix to be held by a shared pointer already.
    std::shared_ptr<Prefix> DRAM_Prefix::getSnapshot(std::optional<std::uint32_t>) { return shared_from_this(); }

    std::uint64_t DRAM_Prefix::getDirtySize() const
    {
        throw std::runtime_error("DRAM_Prefix::getDirtySize operation not supported");
    }

    std::uint64_t DRAM_Prefix::flushDirty(std::uint64_t)
    {
        throw std::runtime_error("DRAM_Prefix::flushDirty operation not supported");
    }

    // Unlike mapRange, a page created by this call is still marked dirty when asked.
    std::byte *DRAM_Prefix::getPage(std::uint64_t page_num, bool mark_dirty)
    {
        Page *page = findOrCreate(page_num).first;
        if (mark_dirty) {
            page->m_lock->setDirty();
        }
        return page->m_buffer;
    }

    void DRAM_Prefix::flush(const FlushCallback &callback) { m_dirty.flush(callback); }

}
