/*
 * Routes allocations by slot number, sending slot 0 to the general allocator and other slots to
 * allocators registered in m_slots, which is indexed directly by slot number and grown on demand
 * with index 0 left empty. Every free, size or ownership query bypasses the slots and goes to the
 * general allocator, and commit and detach visit the general allocator first, then each filled
 * slot in index order.
 */
#include "core/memory/SlotAllocator.hpp"

#include "core/utils/Exceptions.hpp"

#include <utility>

namespace vln
{

    SlotAllocator::SlotAllocator(std::shared_ptr<Allocator> general)
        : m_general(std::move(general)), m_general_ptr(m_general.get())
    {
        // Every other method dereferences the cached raw pointer without checking it, so an empty
        // general allocator is refused up front.
        if (!m_general_ptr) {
            THROWF(InternalException) << "SlotAllocator: general allocator missing";
        }
    }

    SlotAllocator::~SlotAllocator()
    {
        // Slots may be slabs of the general allocator: release them first.
        m_slots.clear();
    }

    void SlotAllocator::setSlot(std::uint32_t slot_num, std::shared_ptr<Allocator> allocator)
    {
        if (slot_num == 0) {
            THROWF(InternalException) << "slot 0 is reserved for the general allocator";
        }
        // Growing to slot_num + 1 leaves skipped indexes null, which getSlot reports as not found;
        // e.g. setSlot(3, a) on an empty table gives four entries with only index 3 filled.
        if (m_slots.size() <= slot_num) {
            m_slots.resize(std::size_t(slot_num) + 1);
        }
        m_slots[slot_num] = std::move(allocator);
    }

    Allocator *SlotAllocator::getSlot(std::uint32_t slot_num) const
    {
        if (slot_num == 0 || slot_num >= m_slots.size() || !m_slots[slot_num]) {
            THROWF(InternalException) << "slot " << slot_num << " not found";
        }
        return m_slots[slot_num].get();
    }

    std::optional<AddressType> SlotAllocator::tryAlloc(std::size_t size, std::uint32_t slot_num, bool aligned,
                                                       std::uint8_t realm_id, std::uint8_t locality)
    {
        // The slot number is consumed here: whichever allocator is chosen is asked for its own
        // slot 0.
        Allocator &target = slot_num == 0 ? *m_general_ptr : *getSlot(slot_num);
        return target.tryAlloc(size, 0, aligned, realm_id, locality);
    }

    std::optional<UniqueAddress> SlotAllocator::tryAllocUnique(std::size_t size, std::uint32_t slot_num, bool aligned,
                                                               std::uint8_t realm_id, std::uint8_t locality)
    {
        Allocator &target = slot_num == 0 ? *m_general_ptr : *getSlot(slot_num);
        return target.tryAllocUnique(size, 0, aligned, realm_id, locality);
    }

    void SlotAllocator::free(AddressType address) { m_general_ptr->free(address); }

    std::size_t SlotAllocator::getAllocSize(AddressType address, std::uint8_t realm_id)
    {
        return m_general_ptr->getAllocSize(address, realm_id);
    }

    std::size_t SlotAllocator::getAllocSize(AddressType address) { return m_general_ptr->getAllocSize(address); }

    bool SlotAllocator::isAllocated(AddressType address, std::uint8_t realm_id, std::size_t *size_of_result)
    {
        return m_general_ptr->isAllocated(address, realm_id, size_of_result);
    }

    bool SlotAllocator::isAllocated(AddressType address, std::size_t *size_of_result)
    {
        return m_general_ptr->isAllocated(address, size_of_result);
    }

    void SlotAllocator::commit()
    {
        m_general_ptr->commit();
        // Null entries are indexes that resize created but setSlot never filled.
        for (const auto &slot : m_slots) {
            if (slot) {
                slot->commit();
            }
        }
    }

    void SlotAllocator::detach()
    {
        m_general_ptr->detach();
        for (const auto &slot : m_slots) {
            if (slot) {
                slot->detach();
            }
        }
    }

    void SlotAllocator::flush() {}

    bool SlotAllocator::contains(AddressType address) const { return m_general_ptr->contains(address); }

    AllocRange SlotAllocator::getRange(std::uint32_t slot_num) const
    {
        // Both branches ask for range 0 of the chosen allocator; a non-zero slot with nothing
        // registered raises in getSlot.
        if (slot_num == 0) {
            return m_general_ptr->getRange(0);
        }
        return getSlot(slot_num)->getRange(0);
    }

    void SlotAllocator::close() {}

}
