// vtypeless: the untyped persistent handle. It names a record by address in a
// Memspace and maps the record's bytes only when they are needed: for reading
// on first use, for writing on first modification. v_ptr and v_object add the
// record type on top.
//
// Contract:
// - State word (u16): 0x0001 mapped for reading, 0x0002 mapped for writing
//   (always together with 0x0001), 0x0010 spin bit. Every change of the mapping
//   happens under the spin bit and is published by compare-and-swap; the fast
//   paths of fetch and modify are one load.
// - While mapped, the handle holds the MappedRange and with it the page lock:
//   the bytes stay alive and keep the state number of the mapping.
// - A handle that becomes writable appends itself to its memspace's modified
//   list (once per transition). Destroying it takes its entries out again; moving
//   it hands them to the moved-to handle; a copy shares the mapping but is not
//   listed itself.
// - A moved-from handle is null (address 0, no memspace, unmapped).
// - fetch and modify on a handle without a memspace throw InternalException.
// - One handle is used by one thread at a time; the spin bit only keeps two
//   threads that map the same handle at once from mapping it twice.
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/MappedRange.hpp"
#include "core/vspace/mptr.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vln
{

    class Memspace;

    class vtypeless
    {
    public:
        static constexpr std::uint16_t STATE_READ = 0x0001;
        static constexpr std::uint16_t STATE_WRITE = 0x0002;
        static constexpr std::uint16_t STATE_SPIN = 0x0010;

        vtypeless() noexcept = default;
        vtypeless(Memspace &memspace, AddressType address, FlagSet<AccessOptions> access = {}) noexcept;
        explicit vtypeless(const mptr &ptr) noexcept;
        vtypeless(const vtypeless &other);
        vtypeless(vtypeless &&other) noexcept;
        vtypeless &operator=(const vtypeless &other);
        vtypeless &operator=(vtypeless &&other) noexcept;
        ~vtypeless();

        AddressType getAddress() const { return m_address; }
        Memspace *getMemspacePtr() const { return m_memspace; }
        Memspace &getMemspace() const { return *m_memspace; }
        bool isNull() const { return m_address == 0; }
        FlagSet<AccessOptions> getAccessOptions() const { return m_access; }

        std::uint16_t getState() const { return m_state.load(); }
        bool isMapped() const { return (m_state.load() & STATE_READ) != 0; }
        bool isWritable() const { return (m_state.load() & STATE_WRITE) != 0; }
        // The current mapping (empty when unmapped).
        const MappedRange &getRange() const { return m_range; }

        // Maps for reading if needed; the size is the allocation's size.
        const void *getData() const { return fetchMapped(0); }
        // Maps for writing if needed, marks the bytes dirty and lists the handle as modified.
        void *modify() { return modifyMapped(0); }
        // Declares the first byte of a handle mapped for writing as changed, so the
        // next commit writes the record's page even when every byte equals its
        // committed form (a change without a difference: touching an object).
        void declareWritten();
        // Drops the mapping; the next access maps the prefix's current state again.
        void detach() const;
        // The size the record is mapped at: its allocation's size, measured once
        // when first mapped (or the size the caller fixed); 0 before that. Stored
        // lengths are checked against it, with no further allocator lookup.
        std::size_t knownSize() const { return m_size_known ? m_size : 0; }
        // The record's size, when the caller knows it (read from the record
        // itself): the first mapping then skips the allocator's size lookup.
        // Ignored once the size is known.
        void assumeSize(std::size_t size) const
        {
            if (!m_size_known) {
                m_size = static_cast<std::uint32_t>(size);
                m_size_known = true;
            }
        }

        // Allocates `size` bytes (locality 1 under no_cache), maps them writable
        // without reading them and lists the handle; returns the writable bytes.
        void *initNew(Memspace &memspace, std::size_t size, FlagSet<AccessOptions> access = {},
                      std::uint32_t slot_num = 0, std::uint8_t realm_id = 0);
        // As initNew through allocUnique; the handle gets the address, `instance_id` the id.
        void *initNewUnique(Memspace &memspace, std::size_t size, FlagSet<AccessOptions> access,
                            std::uint16_t &instance_id, std::uint32_t slot_num = 0, std::uint8_t realm_id = 0);
        // Frees the record; the handle becomes null and unmapped (it stays bound to its memspace).
        void destroy();

        // Two handles name the same record when address and memspace agree.
        bool operator==(const vtypeless &other) const
        {
            return m_address == other.m_address && m_memspace == other.m_memspace;
        }

    protected:
        // `fixed_size` 0: the size is the allocator's size of the allocation.
        const void *fetchMapped(std::size_t fixed_size) const;
        void *modifyMapped(std::size_t fixed_size);
        void *createMapped(Memspace &memspace, std::size_t size, FlagSet<AccessOptions> access, bool unique,
                           std::uint16_t *instance_id, std::uint32_t slot_num, std::uint8_t realm_id);
        // Drops the mapping and frees the address; the handle becomes null.
        void releaseAndFree();
        // The u64 stored at byte offset 8 * word of the fetched record.
        AddressType readLinkWord(unsigned word, std::size_t fixed_size) const;

    private:
        friend class Memspace;

        AddressType m_address;
        Memspace *m_memspace = nullptr;
        mutable std::atomic<std::uint16_t> m_state = 0;
        FlagSet<AccessOptions> m_access;
        mutable std::uint32_t m_size = 0;
        mutable bool m_size_known = false;
        // Index of this handle's newest entry in its memspace's modified list.
        std::uint32_t m_modified_index = 0xFFFFFFFFu;
        mutable MappedRange m_range;

        bool isListed() const { return m_modified_index != 0xFFFFFFFFu; }
        std::uint16_t takeSpin() const;
        void unlist() noexcept;
        // Address, memspace, access and size: what names the record, not its mapping.
        void copyIdentityFrom(const vtypeless &other) noexcept;
        void copyMappingFrom(const vtypeless &other);
        void moveFrom(vtypeless &other) noexcept;
        std::size_t resolveSize(std::size_t fixed_size) const;
        void requireMemspace() const;
    };

}
