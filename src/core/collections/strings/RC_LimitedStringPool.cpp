/*
 * Stores each distinct string once in the pool's own slab and counts its references in the
 * fixture's string map. add either raises an existing node's count or, through addNew, allocates a
 * record, inserts a node holding the record's 32-bit address and writes the node's address back
 * into the record. fetch and release start from that address, and release reaches the node through
 * the back link, with no key lookup.
 */
#include "core/collections/strings/RC_LimitedStringPool.hpp"

#include "core/collections/vector/BlockFactory.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/utils/Exceptions.hpp"

#include <cstring>

namespace vln::pools
{

    namespace
    {
        // PtrT has 32 bits, so only a record address below 2^32 can be handed out unchanged.
        constexpr std::uint64_t PTR_LIMIT = std::uint64_t(1) << 32;
    }

    RC_LimitedStringPool::RC_LimitedStringPool(new_instance_t, std::shared_ptr<Prefix> prefix,
                                               std::shared_ptr<Allocator> slab, Memspace &fixture)
        : Memspace(std::move(prefix), std::move(slab)), m_fixture(&fixture), m_map(new_instance, fixture)
    {
        // The map head already exists in the fixture (initialiser list); the pool record stores it
        // so the opening constructor can find the map again.
        m_record = v_object<o_string_pool>(new_instance, fixture, {});
        m_record.modify().m_map_head = m_map.getAddress();
    }

    RC_LimitedStringPool::RC_LimitedStringPool(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> slab,
                                               Memspace &fixture, AddressType address,
                                               FlagSet<AccessOptions> access)
        : Memspace(std::move(prefix), std::move(slab)), m_fixture(&fixture), m_record(fixture, address, access)
    {
        // The map is reopened from the head address kept in the pool record.
        m_map = StringMap(mptr(fixture, m_record->m_map_head, access));
    }

    RC_LimitedStringPool::PtrT RC_LimitedStringPool::add(std::string_view bytes)
    {
        // This form counts a reference for an existing string too.
        bool add_ref = true;
        return add(add_ref, bytes);
    }

    RC_LimitedStringPool::PtrT RC_LimitedStringPool::add(bool &add_ref, std::string_view bytes)
    {
        StringMap::NodePtr node = m_map.findView(bytes);
        if (!m_map.isEnd(node)) {
            o_pool_value value = StringMap::valueOf(node);
            // An add_ref that comes in false stays false only when the string already existed, so
            // the caller learns whether a new string was made.
            if (add_ref) {
                ++value.m_ref_count;
                StringMap::setValue(node, value);
            }
            return value.m_ptr;
        }
        const PtrT ptr = addNew(bytes);
        add_ref = true;
        return ptr;
    }

    RC_LimitedStringPool::PtrT RC_LimitedStringPool::addNew(std::string_view bytes)
    {
        // The record first: a map node must never name a string that could not be stored.
        const std::size_t size = STRING_AT + o_base_string::measure(bytes);
        // Example: "abc" takes 8 bytes of back link, 1 length byte and 3 bytes, a 12-byte record
        // allocated in the pool's slab through this memspace.
        BlockPtr record;
        std::byte *at = record.create(*this, static_cast<std::uint32_t>(size));
        const AddressType address = record.getAddress();
        if (address >= PTR_LIMIT) {
            record.free();
            THROWF(InternalException) << "RC_LimitedStringPool: string record above the 32-bit range: " << address;
        }
        o_base_string::write(at + STRING_AT, bytes);
        const PtrT ptr = static_cast<PtrT>(address);
        StringMap::NodePtr node;
        // If the insertion throws, the record is freed, so no record is left without its node.
        try {
            node = m_map.insertView(bytes, o_pool_value{ptr, 1});
        } catch (...) {
            record.free();
            throw;
        }
        const std::uint64_t link = node.getAddress();
        std::memcpy(record.modify(), &link, sizeof(link));
        return ptr;
    }

    bool RC_LimitedStringPool::find(std::string_view bytes, PtrT &ptr) const
    {
        const StringMap::NodePtr node = m_map.findView(bytes);
        if (m_map.isEnd(node)) {
            return false;
        }
        ptr = StringMap::valueOf(node).m_ptr;
        return true;
    }

    std::string RC_LimitedStringPool::fetch(PtrT ptr) const
    {
        const std::size_t size = const_cast<RC_LimitedStringPool *>(this)->getAllocSize(ptr);
        BlockPtr record(*const_cast<RC_LimitedStringPool *>(this), ptr, static_cast<std::uint32_t>(size));
        const std::byte *bytes = record.getData();
        if (size <= STRING_AT) {
            THROWF(InternalException) << "bad data";
        }
        // Example: a 12-byte record holding "abc" has length_size 1 and length 3, and 8 + 1 + 3 =
        // 12 fits.
        const std::size_t length_size = o_base_string::length_int::safeSizeOf(bytes + STRING_AT);
        const std::uint32_t length = o_base_string::length_int::value(bytes + STRING_AT);
        // The stored length must stay inside the record.
        if (STRING_AT + length_size + length > size) {
            THROWF(InternalException) << "bad data";
        }
        return std::string(reinterpret_cast<const char *>(bytes + STRING_AT + length_size), length);
    }

    void RC_LimitedStringPool::release(PtrT ptr)
    {
        BlockPtr record(*this, ptr, static_cast<std::uint32_t>(getAllocSize(ptr)));
        std::uint64_t link;
        // The first eight bytes hold the address of this string's map node in the fixture.
        std::memcpy(&link, record.getData(), sizeof(link));
        StringMap::NodePtr node(*m_fixture, link);
        o_pool_value value = StringMap::valueOf(node);
        // Only the last reference removes the string; earlier releases only lower the count.
        if (value.m_ref_count > 1) {
            --value.m_ref_count;
            StringMap::setValue(node, value);
            return;
        }
        record.free();
        // The node is unlinked from the tree before it is destroyed, so the tree never points at a
        // destroyed node.
        StringMap::Nodes::eraseNode<StringMap::Counters>(m_map.getHead(), node);
        node.destroy();
    }

    void RC_LimitedStringPool::detachHandles() const
    {
        m_map.detach();
        m_record.detach();
    }

}
