// SlotAllocator: numbered slots in front of a general allocator.
//
// Contract:
// - Slot 0 is the general allocator; slots 1 and up hold allocators registered
//   with setSlot (a fixture registers its reserved slab in slot 2). tryAlloc and
//   tryAllocUnique go to the allocator of the requested slot, which sees slot 0;
//   a slot with nothing registered raises "slot N not found".
// - free, getAllocSize, isAllocated and contains always go to the general
//   allocator, also for addresses a registered slot handed out: the general
//   allocator (a meta allocator) owns the slabs behind the slots too, so such a
//   free is deferred, undone by a cancelled atomic section and checked against
//   its realm like any other. The meta allocator reuses the slab allocator its
//   owner holds for a reserved slab and keeps the slab's capacity 0, so nothing
//   opens a second allocator over the slot's pages.
// - commit and detach run on the general allocator, then on each registered slot
//   in slot order; flush and close do nothing (the owner flushes and closes the
//   general allocator itself).
// - Destruction releases the registered slots before the general allocator.
// - No locks: the owner serialises all calls.
#pragma once

#include "core/memory/Allocator.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vln
{

    class SlotAllocator : public Allocator
    {
    public:
        explicit SlotAllocator(std::shared_ptr<Allocator> general);
        ~SlotAllocator() override;

        // Registers (or replaces) the allocator of a slot other than 0.
        void setSlot(std::uint32_t slot_num, std::shared_ptr<Allocator> allocator);
        // Never null: a slot without an allocator raises.
        Allocator *getSlot(std::uint32_t slot_num) const;

        Allocator &getGeneral() const { return *m_general; }

        std::optional<AddressType> tryAlloc(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                            std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        std::optional<UniqueAddress> tryAllocUnique(std::size_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                                    std::uint8_t realm_id = 0, std::uint8_t locality = 0) override;
        void free(AddressType address) override;
        std::size_t getAllocSize(AddressType address, std::uint8_t realm_id) override;
        std::size_t getAllocSize(AddressType address) override;
        bool isAllocated(AddressType address, std::uint8_t realm_id, std::size_t *size_of_result) override;
        bool isAllocated(AddressType address, std::size_t *size_of_result = nullptr) override;
        void commit() override;
        void detach() override;
        void flush() override;
        bool contains(AddressType address) const override;
        AllocRange getRange(std::uint32_t slot_num = 0) const override;
        void close() override;

    private:
        std::shared_ptr<Allocator> m_general;
        Allocator *m_general_ptr;
        std::vector<std::shared_ptr<Allocator>> m_slots;
    };

}
