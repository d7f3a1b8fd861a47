// Memspace: one prefix bound to one allocator; the address space in which
// persistent handles live.
//
// Contract:
// - Allocation requests go to the allocator with aligned = (size > page size);
//   mapping goes through the prefix. commit and close fix the order in which the
//   two are called: commit runs the allocator's commit before the prefix's, close
//   closes the allocator before the prefix.
// - The memspace keeps the handles made writable since the last commit (the
//   modified list). It does not own them: a handle takes its entries out when it
//   is destroyed and hands them to the handle it is moved into, so every pointer
//   in the list is a live handle. commit and close empty the list.
// - Handles hold a plain pointer to their memspace: a memspace must outlive its
//   handles and must not be moved while handles point at it (moving one leaves
//   both lists empty).
// - No lock of its own: callers serialise commit, close, atomic sections and the
//   handle operations that register (the fixture's locks).
#pragma once

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vln
{

    class Allocator;
    class BaseStorage;
    class Prefix;
    class ProcessTimer;
    class vtypeless;
    struct DRAM_Pair;

    class Memspace
    {
    public:
        // Empty and closed, until init.
        Memspace();
        // The allocator is not owned: it must outlive the memspace's use of it.
        Memspace(std::shared_ptr<Prefix> prefix, Allocator *allocator, std::optional<std::uint64_t> uuid = std::nullopt);
        Memspace(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
                 std::optional<std::uint64_t> uuid = std::nullopt);
        // The DRAM space of a pair; empty and closed when either member is null.
        explicit Memspace(const DRAM_Pair &pair);
        Memspace(const Memspace &) = delete;
        Memspace &operator=(const Memspace &) = delete;
        Memspace(Memspace &&other) noexcept;
        Memspace &operator=(Memspace &&other) noexcept;
        virtual ~Memspace();

        // Late binding of a memspace constructed empty.
        void init(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator);

        AddressType alloc(std::size_t size, std::uint32_t slot_num = 0, std::uint8_t realm_id = 0,
                          std::uint8_t locality = 0);
        UniqueAddress allocUnique(std::size_t size, std::uint32_t slot_num = 0, std::uint8_t realm_id = 0,
                                  std::uint8_t locality = 0);
        void free(AddressType address);
        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) const;
        bool isAllocated(AddressType address, std::uint8_t realm_id, std::size_t *size_of_result) const;
        std::size_t getAllocSize(AddressType address, std::uint8_t realm_id = 0) const;

        std::uint64_t getPageSize() const { return m_page_size; }
        // log2 of the page size; 0 when the page size is not a power of two (DRAM pages).
        std::uint32_t getPageShift() const { return m_page_shift; }
        std::uint32_t getStateNum() const;
        AccessType getAccessType() const;
        std::uint64_t getUUID() const;
        bool hasUUID() const { return m_uuid.has_value(); }

        bool refresh();
        std::uint64_t completeRefresh();
        void detach();
        // True when the prefix's state number moved.
        bool commit(ProcessTimer *parent_timer = nullptr);

        void beginAtomic();
        void endAtomic();
        void cancelAtomic();
        bool isAtomic() const { return m_atomic != 0; }

        void close(ProcessTimer *parent_timer = nullptr);
        bool isClosed() const { return !m_allocator || !m_prefix; }

        Prefix &getPrefix() const { return *m_prefix; }
        const std::shared_ptr<Prefix> &getPrefixPtr() const { return m_prefix; }
        Allocator &getAllocator() const { return *m_allocator; }
        BaseStorage *getStorage() const { return m_storage; }

        // The handles made writable since the last commit, in order; a handle
        // detached and made writable again appears once per time.
        const std::vector<vtypeless *> &getModified();
        std::size_t getModifiedCount() const { return m_modified.size() - m_modified_holes; }
        // Instances with buffered changes; filled by their owners, emptied with the modified list.
        std::vector<vtypeless *> &getPending() { return m_pending; }

    private:
        friend class vtypeless;
        static constexpr std::uint32_t NOT_LISTED = 0xFFFFFFFFu;

        std::shared_ptr<Prefix> m_prefix;
        BaseStorage *m_storage = nullptr;
        std::shared_ptr<Allocator> m_allocator_share;
        Allocator *m_allocator = nullptr;
        std::optional<std::uint64_t> m_uuid;
        std::uint8_t m_atomic = 0;
        std::uint64_t m_page_size = 0;
        std::uint32_t m_page_shift = 0;
        std::vector<vtypeless *> m_pending;
        // Entries of handles destroyed since the last compaction are null; m_modified_prev
        // chains each handle's entries (newest first) so that it finds them without a scan.
        std::vector<vtypeless *> m_modified;
        std::vector<std::uint32_t> m_modified_prev;
        std::size_t m_modified_holes = 0;

        void addModified(vtypeless &handle);
        void removeModified(vtypeless &handle) noexcept;
        void moveModified(vtypeless &from, vtypeless &to) noexcept;
        void clearLists() noexcept;
        void compactModified();
        void takeFrom(Memspace &other) noexcept;
    };

}
