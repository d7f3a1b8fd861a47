// SlotAllocator: numbered slots in front of a general allocator.
//
// Contract:
// - Slot 0 is the general allocator; slots 1 and up hold allocators registered
//   with setSlot (a fixture registers its reserved slab in slot 2). tryAlloc and
//   tryAllocUnique go to the allocator of the requested slot, which sees slot 0;
//   a slot with nothing registered raises "slot N not found".
// - free, getAllocSize and isAllocated go to the registered slot whose bounded
//   range (getRange with an end) holds the address, and to the general allocator
//   for every other address. The general allocator must never see an address of
//   a slot: for a slab it would open a second allocator over the same pages.
//   The ranges are taken once, at setSlot; a registered allocator's range must
//   not change while it is registered. An allocator without an upper bound owns
//   no addresses here, so its records are freed through the general allocator.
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
        // [begin, end) of a registered slot, kept so that routing an address costs
        // a comparison per bounded slot and no virtual call.
        struct OwnedRange
        {
            std::uint64_t m_begin;
            std::uint64_t m_end;
            std::uint32_t m_slot_num;
        };

        std::shared_ptr<Allocator> m_general;
        Allocator *m_general_ptr;
        std::vector<std::shared_ptr<Allocator>> m_slots;
        std::vector<OwnedRange> m_owned;

        // The allocator that handed out an address: a slot owning it, else the general one.
        Allocator &ownerOf(AddressType address) const;
    };

}
