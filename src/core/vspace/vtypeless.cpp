/*
 * Implements lazy mapping for persistent handles: a handle keeps an address, a memspace and access
 * options, and maps the record only when fetchMapped or modifyMapped first needs it. Each mapping
 * change runs under the spin bit of m_state, taken by trySpin and dropped by releaseSpin, whose
 * compare-and-swap also sets or clears READ and WRITE. Copies take the source's range and state
 * bits but never its listing, while moves also hand over the modified-list entries and leave the
 * source null. createMapped allocates and maps new records writable; releaseAndFree and destroy
 * give them back.
 */
#include "core/vspace/vtypeless.hpp"

#include "core/memory/Allocator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/Prefix.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstring>

namespace vln
{

    namespace
    {
        // Takes the spin bit of `state` unless `done` becomes true of the state
        // first (another thread finished the same mapping). Returns whether it was
        // taken; `seen` is the state before the spin bit was set.
        template <typename DoneF> bool trySpin(std::atomic<std::uint16_t> &state, DoneF done, std::uint16_t &seen)
        {
            // The done predicate lets a waiting caller stop once another thread has reached the
            // state it wanted, e.g. STATE_READ already set, so the mapping is not made twice.
            std::uint16_t value = state.load();
            for (;;) {
                if (done(value)) {
                    return false;
                }
                // On a successful CAS, value still holds the pre-spin word, which becomes seen; a
                // failed weak CAS refreshes value and the loop tries again.
                if ((value & vtypeless::STATE_SPIN) == 0 &&
                    state.compare_exchange_weak(value, static_cast<std::uint16_t>(value | vtypeless::STATE_SPIN))) {
                    seen = value;
                    return true;
                }
                if (value & vtypeless::STATE_SPIN) {
                    value = state.load();
                }
            }
        }

        // Releases the spin bit and sets `bits` in one swap; clears `clear` too.
        void releaseSpin(std::atomic<std::uint16_t> &state, std::uint16_t set, std::uint16_t clear)
        {
            std::uint16_t value = state.load();
            // Repeated until the weak CAS lands; e.g. state 0x0011 with set 0x0002 and clear 0
            // becomes 0x0003.
            while (!state.compare_exchange_weak(
                value,
                static_cast<std::uint16_t>((value & ~(clear | vtypeless::STATE_SPIN)) | set))) {
            }
        }

        std::uint8_t localityOf(FlagSet<AccessOptions> access)
        {
            return access[AccessOptions::no_cache] ? 1 : 0;
        }
    }

    vtypeless::vtypeless(Memspace &memspace, AddressType address, FlagSet<AccessOptions> access) noexcept
        : m_address(address), m_memspace(&memspace), m_access(access)
    {
    }

    vtypeless::vtypeless(const mptr &ptr) noexcept
        : m_address(ptr.m_address), m_memspace(ptr.m_memspace), m_access(ptr.m_access)
    {
    }

    // The size cache is copied too, sparing the copy an allocator lookup; m_modified_index keeps
    // its default, so the copy starts unlisted.
    vtypeless::vtypeless(const vtypeless &other)
        : m_address(other.m_address), m_memspace(other.m_memspace), m_access(other.m_access), m_size(other.m_size),
          m_size_known(other.m_size_known)
    {
        copyMappingFrom(other);
    }

    vtypeless::vtypeless(vtypeless &&other) noexcept
        : m_address(other.m_address), m_memspace(other.m_memspace), m_access(other.m_access), m_size(other.m_size),
          m_size_known(other.m_size_known)
    {
        moveFrom(other);
    }

    vtypeless &vtypeless::operator=(const vtypeless &other)
    {
        if (this != &other) {
            // This object stops being the handle that was listed.
            unlist();
            copyIdentityFrom(other);
            copyMappingFrom(other);
        }
        return *this;
    }

    vtypeless &vtypeless::operator=(vtypeless &&other) noexcept
    {
        if (this != &other) {
            // Same order as the copy: this handle's own entries go while m_memspace still names
            // the memspace that listed them.
            unlist();
            copyIdentityFrom(other);
            moveFrom(other);
        }
        return *this;
    }

    vtypeless::~vtypeless() { unlist(); }

    void vtypeless::unlist() noexcept
    {
        if (isListed() && m_memspace) {
            m_memspace->removeModified(*this);
        }
        m_modified_index = Memspace::NOT_LISTED;
    }

    void vtypeless::copyIdentityFrom(const vtypeless &other) noexcept
    {
        m_address = other.m_address;
        m_memspace = other.m_memspace;
        m_access = other.m_access;
        m_size = other.m_size;
        m_size_known = other.m_size_known;
    }

    void vtypeless::copyMappingFrom(const vtypeless &other)
    {
        std::uint16_t seen = 0;
        // The predicate never reports done, so the spin bit of other is always taken and its state
        // and range are read together.
        trySpin(other.m_state, [](std::uint16_t) { return false; }, seen);
        // The copy adopts other's READ and WRITE bits without the spin bit, so a copy of a
        // writable handle is writable and its modify returns at once without listing it.
        m_state.exchange(static_cast<std::uint16_t>(seen & ~STATE_SPIN));
        try {
            m_range = other.m_range;
        } catch (...) {
            releaseSpin(other.m_state, 0, 0);
            throw;
        }
        releaseSpin(other.m_state, 0, 0);
    }

    void vtypeless::moveFrom(vtypeless &other) noexcept
    {
        std::uint16_t seen = 0;
        trySpin(other.m_state, [](std::uint16_t) { return false; }, seen);
        m_state.exchange(static_cast<std::uint16_t>(seen & ~STATE_SPIN));
        m_range = std::move(other.m_range);
        // The source gave its mapping away: it must not claim to be mapped.
        releaseSpin(other.m_state, 0, STATE_READ | STATE_WRITE);
        // The memspace hands other's entries over to this handle.
        if (other.isListed() && other.m_memspace) {
            other.m_memspace->moveModified(other, *this);
        }
        other.m_modified_index = Memspace::NOT_LISTED;
        other.m_address = 0;
        other.m_memspace = nullptr;
        other.m_size_known = false;
    }

    void vtypeless::requireMemspace() const
    {
        if (!m_memspace) {
            THROWF(InternalException) << "Persistent handle used without a memspace (@" << m_address << ")";
        }
    }

    std::size_t vtypeless::resolveSize(std::size_t fixed_size) const
    {
        if (!m_size_known) {
            // A non-zero fixed_size wins (sizeof(T) for fixed records); 0 asks the allocator once,
            // e.g. an answer of 48 is cached for every later mapping.
            m_size = static_cast<std::uint32_t>(fixed_size ? fixed_size : m_memspace->getAllocSize(m_address, 0));
            m_size_known = true;
        }
        return m_size;
    }

    const void *vtypeless::fetchMapped(std::size_t fixed_size) const
    {
        if (m_state.load() & STATE_READ) {
            return m_range.getBuffer();
        }
        std::uint16_t seen = 0;
        // Another thread may have mapped the handle while this one waited; its range is then
        // returned instead of mapping again.
        if (!trySpin(m_state, [](std::uint16_t state) { return (state & STATE_READ) != 0; }, seen)) {
            return m_range.getBuffer();
        }
        try {
            requireMemspace();
            const std::size_t size = resolveSize(fixed_size);
            m_range = m_memspace->getPrefix().mapRange(m_address, size, m_access | AccessOptions::read);
        } catch (...) {
            // Released with no bits set: the handle stays unmapped and the next fetch tries again.
            releaseSpin(m_state, 0, 0);
            throw;
        }
        // READ is published only after m_range holds the mapping, so a fast-path reader never sees
        // the bit with an empty range.
        releaseSpin(m_state, STATE_READ, 0);
        return m_range.getBuffer();
    }

    void *vtypeless::modifyMapped(std::size_t fixed_size)
    {
        if (m_state.load() & STATE_WRITE) {
            return m_range.getBuffer();
        }
        std::uint16_t seen = 0;
        if (!trySpin(m_state, [](std::uint16_t state) { return (state & STATE_WRITE) != 0; }, seen)) {
            return m_range.getBuffer();
        }
        try {
            requireMemspace();
            // Give up the read mapping before asking for the writable one: the page
            // cache moves a lock to the working state in place only when nobody
            // else holds it. Until the new mapping is in, the handle is unmapped.
            m_range.release();
            // A plain store suffices while this thread holds the spin bit; READ is dropped, so
            // fast-path readers fall through to trySpin and wait.
            m_state.store(STATE_SPIN);
            const std::size_t size = resolveSize(fixed_size);
            m_range = m_memspace->getPrefix().mapRange(m_address, size,
                                                       m_access | AccessOptions::read | AccessOptions::write);
            // The mapped bytes are marked changed first; addModified then lists the handle, once
            // per move to the writable state.
            m_range.modify();
            m_memspace->addModified(*this);
        } catch (...) {
            // Whatever failed, a later access must map again.
            m_range.release();
            releaseSpin(m_state, 0, STATE_READ | STATE_WRITE);
            throw;
        }
        releaseSpin(m_state, STATE_READ | STATE_WRITE, 0);
        return m_range.getBuffer();
    }

    void vtypeless::declareWritten()
    {
        if ((m_state.load() & STATE_WRITE) == 0 || !m_range) {
            THROWF(InternalException) << "vtypeless::declareWritten: the handle is not mapped for writing";
        }
        m_range.modifyRange(m_range.getBuffer(), 1);
    }

    void vtypeless::detach() const
    {
        // An unmapped handle returns at once; detach does not unlist, so a listed handle keeps its
        // entry.
        if ((m_state.load() & (STATE_READ | STATE_WRITE)) == 0) {
            return;
        }
        std::uint16_t seen = 0;
        if (!trySpin(m_state, [](std::uint16_t state) { return (state & (STATE_READ | STATE_WRITE)) == 0; }, seen)) {
            return;
        }
        m_range.release();
        releaseSpin(m_state, 0, STATE_READ | STATE_WRITE);
    }

    void *vtypeless::createMapped(Memspace &memspace, std::size_t size, FlagSet<AccessOptions> access, bool unique,
                                  std::uint16_t *instance_id, std::uint32_t slot_num, std::uint8_t realm_id)
    {
        // The handle is re-bound: what it was listed or mapped as no longer applies.
        unlist();
        detach();
        m_memspace = &memspace;
        m_access = access;
        // Address and size are cleared before allocating, so a failed allocation leaves a null
        // handle bound to the new memspace.
        m_address = 0;
        m_size_known = false;

        AddressType address;
        // instance_id is written only on the unique path; initNew passes nullptr with unique
        // false.
        if (unique) {
            const UniqueAddress unique_address =
                memspace.allocUnique(size, slot_num, realm_id, localityOf(access));
            address = unique_address.getAddress();
            *instance_id = unique_address.getInstanceId();
        } else {
            address = memspace.alloc(size, slot_num, realm_id, localityOf(access));
        }
        // New bytes have nothing stored to read.
        MappedRange range;
        try {
            range = memspace.getPrefix().mapRange(address, size, access | AccessOptions::write);
            range.modify();
        } catch (...) {
            // The allocation is freed if mapping fails, so the address does not stay allocated and
            // the handle stays null.
            memspace.free(address);
            throw;
        }
        m_address = address;
        // The allocator hands out exactly the size asked for: remembering it spares
        // the next mapping (after a commit) a search of the allocator's tree.
        m_size = static_cast<std::uint32_t>(size);
        m_size_known = true;
        m_range = std::move(range);
        // Set only after m_range holds the mapping, so the fast paths return it without mapping
        // again.
        m_state.exchange(STATE_READ | STATE_WRITE);
        memspace.addModified(*this);
        return m_range.getBuffer();
    }

    void *vtypeless::initNew(Memspace &memspace, std::size_t size, FlagSet<AccessOptions> access,
                             std::uint32_t slot_num, std::uint8_t realm_id)
    {
        return createMapped(memspace, size, access, false, nullptr, slot_num, realm_id);
    }

    void *vtypeless::initNewUnique(Memspace &memspace, std::size_t size, FlagSet<AccessOptions> access,
                                   std::uint16_t &instance_id, std::uint32_t slot_num, std::uint8_t realm_id)
    {
        return createMapped(memspace, size, access, true, &instance_id, slot_num, realm_id);
    }

    void vtypeless::releaseAndFree()
    {
        requireMemspace();
        // Unmapped before the free, so the page lock is gone before the memspace takes the address
        // back.
        m_range.release();
        m_state.store(0);
        // A refused free leaves the handle naming the record, unmapped.
        m_memspace->free(m_address);
        m_address = 0;
        m_size_known = false;
    }

    void vtypeless::destroy()
    {
        // Freeing validates the record first: a bad address fails while it can still be told.
        getData();
        releaseAndFree();
    }

    AddressType vtypeless::readLinkWord(unsigned word, std::size_t fixed_size) const
    {
        // Mapped through fetchMapped with the caller's fixed size; word 2 reads bytes 16 to 23,
        // and memcpy copies them whatever their alignment.
        const auto *bytes = static_cast<const std::byte *>(fetchMapped(fixed_size));
        std::uint64_t value;
        std::memcpy(&value, bytes + 8 * word, sizeof(value));
        return value;
    }

}
