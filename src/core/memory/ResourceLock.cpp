/*
 * Holds a byte copy of one stored range with its copy-on-write base, a 16-bit atomic flag word and
 * the byte offsets that changed. Marking it dirty lists it once in the dirty cache unless it is
 * atomic or excluded from the list; endAtomic lists it later. Diffs compare the data with the
 * base, which is another lock, a kept copy, or the zero-page sentinel for created locks. SpinHold
 * lets one thread clear the dirty state, and absorb moves one lock's data and changes into another
 * of equal size.
 */
#include "core/memory/ResourceLock.hpp"

#include "core/memory/DirtyCache.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstring>
#include <thread>

namespace vln
{

    namespace
    {
        // getDiffs recognises this array by its address and diffs against zeros instead of reading
        // it.
        const std::byte zero_page_sentinel[1] = {};
        // Copies keep the recycler-independent flags; never the spin, dirty or recycled bits.
        constexpr std::uint16_t COPY_FLAGS_MASK = 0xFCEF;
    }

    const std::byte *ResourceLock::zeroPage() { return zero_page_sentinel; }

    // A fresh lock starts with no flags and size bytes of data; cow_lock, when given, is its
    // copy-on-write base.
    ResourceLock::ResourceLock(StorageContext context, std::uint64_t address, std::size_t size,
                               FlagSet<AccessOptions> access, std::shared_ptr<ResourceLock> cow_lock)
        : m_context(context), m_address(address), m_flags(0), m_access(access), m_data(size),
          m_cow_lock(std::move(cow_lock))
    {
    }

    // A new version duplicates the data, keeps only the masked flags and holds the source as its
    // base, so the source stays alive while this copy exists.
    ResourceLock::ResourceLock(const std::shared_ptr<ResourceLock> &other, FlagSet<AccessOptions> access)
        : m_context(other->m_context), m_address(other->m_address),
          m_flags(static_cast<std::uint16_t>(other->m_flags.load() & COPY_FLAGS_MASK)), m_access(access),
          m_data(other->m_data), m_cow_lock(other)
    {
    }

    ResourceLock::~ResourceLock() = default;

    ResourceLock::SpinHold::SpinHold(ResourceLock &lock) : m_lock(lock), m_held(false)
    {
        // Only a dirty lock is acquired: a clean one returns unacquired at once, a spin bit set
        // elsewhere is waited out with yields, and a failed exchange reloads the flags and
        // retries.
        std::uint16_t flags = m_lock.m_flags.load();
        for (;;) {
            if ((flags & FLAG_DIRTY) == 0) {
                return;
            }
            if (flags & FLAG_SPIN) {
                std::this_thread::yield();
                flags = m_lock.m_flags.load();
                continue;
            }
            if (m_lock.m_flags.compare_exchange_weak(flags, static_cast<std::uint16_t>(flags | FLAG_SPIN))) {
                m_held = true;
                return;
            }
        }
    }

    ResourceLock::SpinHold::~SpinHold()
    {
        // Clears the spin bit only when this holder set it and markClean has not already cleared
        // it.
        if (m_held) {
            m_lock.m_flags.fetch_and(static_cast<std::uint16_t>(~FLAG_SPIN));
        }
    }

    void ResourceLock::SpinHold::markClean()
    {
        m_lock.m_dirty_ranges.reset();
        // The dirty and spin bits are cleared in one step, so the lock is clean and free at once.
        m_lock.m_flags.fetch_and(static_cast<std::uint16_t>(~(FLAG_DIRTY | FLAG_SPIN)));
        m_held = false;
    }

    void ResourceLock::setDirty()
    {
        // Only the thread that turns the dirty bit on adds the lock to the dirty cache, so it is
        // listed once per dirty period.
        std::uint16_t flags = m_flags.load();
        do {
            if (flags & FLAG_DIRTY) {
                return;
            }
        } while (!m_flags.compare_exchange_weak(flags, static_cast<std::uint16_t>(flags | FLAG_DIRTY)));
        if (!m_access[AccessOptions::no_dirty_list] && !m_access[AccessOptions::atomic] && m_context.m_cache) {
            m_context.m_cache->add(shared_from_this());
        }
    }

    void ResourceLock::setDirtyRange(std::uint64_t begin, std::uint64_t end)
    {
        if (begin == end) {
            return;
        }
        // Anything the 16-bit offsets cannot hold makes the whole data count as changed, which is always safe.
        if (end < begin || begin < m_address || end - m_address >= 0xFFFF) {
            // e.g. a lock at address 8192 given begin 8200 and end 8300 records offsets 8 to 108.
            m_dirty_ranges.setOverflow();
        } else {
            m_dirty_ranges.add(static_cast<std::uint16_t>(begin - m_address), static_cast<std::uint16_t>(end - m_address),
                               MAX_DIFF_RANGES);
        }
        setDirty();
    }

    bool ResourceLock::resetDirty()
    {
        SpinHold hold(*this);
        // False when the lock was already clean, since SpinHold acquires only dirty locks.
        if (!hold.acquired()) {
            return false;
        }
        hold.markClean();
        return true;
    }

    void ResourceLock::absorb(ResourceLock &other)
    {
        // Absorbing copies data byte for byte, so the sizes must match.
        if (other.size() != size()) {
            THROWF(InternalException) << "Cannot absorb a lock of " << other.size() << " bytes into one of " << size();
        }
        setDirty();
        if (&other == this) {
            // Absorbing itself must not clean the lock it just marked dirty.
            return;
        }
        // The other lock's data and ranges are copied, then the other is cleaned if dirty, so the
        // changes live only in this lock.
        std::memcpy(m_data.data(), other.m_data.data(), m_data.size());
        m_dirty_ranges = other.m_dirty_ranges;
        SpinHold hold(other);
        if (hold.acquired()) {
            hold.markClean();
        }
    }

    void ResourceLock::endAtomic()
    {
        if (!m_access[AccessOptions::atomic]) {
            return;
        }
        // While atomic, setDirty skipped the dirty cache, so a lock already dirty is listed here.
        m_access.remove(AccessOptions::atomic);
        if (isDirty() && !m_access[AccessOptions::no_dirty_list] && m_context.m_cache) {
            m_context.m_cache->add(shared_from_this());
        }
    }

    const std::byte *ResourceLock::getCowData() const
    {
        // Base order: the copy-on-write lock, then the kept copy, then the zero page for a created
        // lock; null means no base.
        if (m_cow_lock) {
            return m_cow_lock->m_data.data();
        }
        if (!m_cow_data.empty()) {
            return m_cow_data.data();
        }
        if (m_access[AccessOptions::create]) {
            return zeroPage();
        }
        return nullptr;
    }

    bool ResourceLock::hasCowData() const
    {
        return m_cow_lock || !m_cow_data.empty() || m_access[AccessOptions::create];
    }

    bool ResourceLock::getDiffs(const std::byte *base, std::vector<std::uint16_t> &result)
    {
        // With overflowed ranges no offsets are known, so false is returned; otherwise only the
        // recorded ranges are compared.
        if (m_dirty_ranges.isOverflow()) {
            return false;
        }
        if (base == zeroPage()) {
            return getDiffsFromZero(m_data.data(), m_data.size(), result, 0, m_dirty_ranges.view());
        }
        return vln::getDiffs(base, m_data.data(), m_data.size(), result, 0, m_dirty_ranges.view());
    }

    std::size_t ResourceLock::usedMem() const
    {
        // Read-only locks count their data once; other locks count twice the data size.
        if (m_access[AccessOptions::read_only]) {
            return LOCK_OVERHEAD + m_data.size();
        }
        return LOCK_OVERHEAD + 2 * m_data.size();
    }

    void ResourceLock::setRecycled(bool recycled)
    {
        if (recycled) {
            m_flags.fetch_or(FLAG_RECYCLED);
        } else {
            m_flags.fetch_and(static_cast<std::uint16_t>(~FLAG_RECYCLED));
        }
    }

    void ResourceLock::setBorrowed() { m_flags.fetch_or(FLAG_BORROWED); }

    void ResourceLock::keepCowDataIfNeeded()
    {
        // A copy of the current data is kept as base only for a writable, non-created lock that
        // has no base lock.
        if (!m_access[AccessOptions::read_only] && !m_access[AccessOptions::create] && !m_cow_lock) {
            m_cow_data = m_data;
        }
    }

}
