#include "core/collections/strings/RC_LimitedStringPool.hpp"

#include "core/collections/vector/BlockFactory.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/safe_buf_t.hpp"

#include <cstring>

namespace vln::pools
{

    namespace
    {
        constexpr std::uint64_t PTR_LIMIT = std::uint64_t(1) << 32;
    }

    RC_LimitedStringPool::RC_LimitedStringPool(new_instance_t, std::shared_ptr<Prefix> prefix,
                                               std::shared_ptr<Allocator> slab, Memspace &fixture)
        : Memspace(std::move(prefix), std::move(slab)), m_fixture(&fixture), m_map(new_instance, fixture)
    {
        m_record = v_object<o_string_pool>(new_instance, fixture, {});
        m_record.modify().m_map_head = m_map.getAddress();
    }

    RC_LimitedStringPool::RC_LimitedStringPool(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> slab,
                                               Memspace &fixture, AddressType address,
                                               FlagSet<AccessOptions> access)
        : Memspace(std::move(prefix), std::move(slab)), m_fixture(&fixture), m_record(fixture, address, access)
    {
        m_map = StringMap(mptr(fixture, m_record->m_map_head, access));
    }

    RC_LimitedStringPool::PtrT RC_LimitedStringPool::add(std::string_view bytes)
    {
        bool add_ref = true;
        return add(add_ref, bytes);
    }

    RC_LimitedStringPool::PtrT RC_LimitedStringPool::add(bool &add_ref, std::string_view bytes)
    {
        StringMap::NodePtr node = m_map.findView(bytes);
        if (!m_map.isEnd(node)) {
            o_pool_value value = StringMap::valueOf(node);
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

    RC_LimitedStringPool::Record RC_LimitedStringPool::mapRecord(PtrT ptr) const
    {
        auto &self = const_cast<RC_LimitedStringPool &>(*this);
        // Most records lie inside the page they start in: mapping to the page's end
        // reads one without asking the allocator for its size.
        const std::uint64_t page_size = getPageSize();
        const auto to_page_end = static_cast<std::uint32_t>(page_size - ptr % page_size);
        if (to_page_end > STRING_AT) {
            BlockPtr record(self, ptr, to_page_end);
            const std::byte *bytes = record.getData();
            const std::uint32_t room = to_page_end - STRING_AT;
            for (std::uint32_t i = 0; i < 5 && i < room; ++i) {
                if ((std::to_integer<std::uint8_t>(bytes[STRING_AT + i]) & 0x80) == 0) {
                    const std::uint64_t size =
                        STRING_AT + i + 1 + o_base_string::length_int::value(bytes + STRING_AT);
                    if (size <= to_page_end) {
                        return {std::move(record), i + 1};
                    }
                    break;
                }
            }
        }
        const std::size_t size = self.getAllocSize(ptr);
        if (size <= STRING_AT) {
            THROWF(InternalException) << "bad data";
        }
        BlockPtr record(self, ptr, static_cast<std::uint32_t>(size));
        const std::byte *bytes = record.getData();
        const std::size_t length_size = o_base_string::length_int::safeSizeOf(
            safe_buf_t(safe_buf_t::badAddressHandler(), bytes + STRING_AT, bytes + size));
        // The stored length must stay inside the allocation.
        if (STRING_AT + length_size + o_base_string::length_int::value(bytes + STRING_AT) > size) {
            THROWF(InternalException) << "bad data";
        }
        return {std::move(record), static_cast<std::uint32_t>(length_size)};
    }

    std::string RC_LimitedStringPool::fetch(PtrT ptr) const
    {
        const Record record = mapRecord(ptr);
        const std::byte *bytes = record.m_handle.getData() + STRING_AT;
        return std::string(reinterpret_cast<const char *>(bytes + record.m_length_size),
                           o_base_string::length_int::value(bytes));
    }

    void RC_LimitedStringPool::release(PtrT ptr)
    {
        BlockPtr record = std::move(mapRecord(ptr).m_handle);
        std::uint64_t link;
        std::memcpy(&link, record.getData(), sizeof(link));
        StringMap::NodePtr node(*m_fixture, link, m_map.getAddress());
        o_pool_value value = StringMap::valueOf(node);
        if (value.m_ref_count > 1) {
            --value.m_ref_count;
            StringMap::setValue(node, value);
            return;
        }
        record.free();
        StringMap::Nodes::eraseNode<StringMap::Counters>(m_map.getHead(), node);
        node.free();
    }

    void RC_LimitedStringPool::detachHandles() const
    {
        m_map.detach();
        m_record.detach();
    }

}
