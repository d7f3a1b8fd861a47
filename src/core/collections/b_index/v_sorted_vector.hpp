// v_sorted_vector: a sorted array of fixed-size items with spare capacity in one
// persistent record. It is a morphology of its own (a small index that has
// outgrown the fixed forms) and the block of every b-index node.
//
// Record o_sorted_vector (little-endian, packed; 12 + capacity * item size bytes):
//   0  u32  capacity: item slots, at least 1
//   4  u32  size: slots in use from slot 0, sorted by Compare (equal items may repeat)
//   8  u32  flags: written by the creator, carried over when the record is replaced or split
//  12  ...  capacity item slots; slots at or beyond size may hold stale bytes
//
// Contract:
// - Items are trivially copyable records of alignment 1 (declare them packed):
//   they sit at offset 12 and item pointers point into the mapped record.
// - The object is a handle: its address is the record's and changes whenever
//   the record is replaced (reserve, shrinkToFit). Whoever stores the address
//   reads it again after those calls.
// - insert needs room (size < capacity) and erase a pointer to a used slot; the
//   callers make sure of both. Nothing else is refused; allocation and mapping
//   failures propagate unchanged.
// - The item callback sees every item that erase removes and every item that
//   destroy drops, never an item that only moves to another record.
// - No locks: the owner serialises all use.
#pragma once

#include "core/memory/Memspace.hpp"
#include "core/memory/Prefix.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>

namespace vln
{

    template <typename Item> struct [[gnu::packed]] o_sorted_vector
    {
        static constexpr bool variable_size = true;
        static constexpr std::size_t HEADER_SIZE = 12;

        std::uint32_t m_capacity;
        std::uint32_t m_size;
        std::uint32_t m_flags;

        o_sorted_vector(std::uint32_t capacity, std::uint32_t flags) : m_capacity(capacity), m_size(0), m_flags(flags)
        {
        }

        static std::size_t measure(std::uint32_t capacity, std::uint32_t) { return sizeOf(capacity); }
        static std::size_t sizeOf(std::uint32_t capacity) { return HEADER_SIZE + std::size_t(capacity) * sizeof(Item); }

        const Item *items() const
        {
            return reinterpret_cast<const Item *>(reinterpret_cast<const std::byte *>(this) + HEADER_SIZE);
        }
        Item *items() { return reinterpret_cast<Item *>(reinterpret_cast<std::byte *>(this) + HEADER_SIZE); }
    };

    static_assert(sizeof(o_sorted_vector<char>) == 12);

    template <typename Item, typename AddrT = std::uint64_t, typename Compare = std::less<Item>>
    class v_sorted_vector
    {
    public:
        static_assert(std::is_trivially_copyable_v<Item> && alignof(Item) == 1,
                      "sorted vector items are stored unaligned: use a packed, trivially copyable record");

        using record_type = o_sorted_vector<Item>;
        using handle_type = v_object<record_type>;
        using CallbackT = std::function<void(const Item *)>;

        v_sorted_vector() = default;

        // A new, empty vector.
        v_sorted_vector(Memspace &memspace, std::uint32_t capacity, std::uint32_t flags = 0,
                        CallbackT callback = {}, FlagSet<AccessOptions> access = {})
            : m_handle(new_instance, memspace, access, capacity, flags), m_callback(std::move(callback))
        {
        }

        // A new vector holding a sorted run; without a capacity, the smallest power
        // of two not below the run's length (1 for runs of 0 or 1 items).
        v_sorted_vector(Memspace &memspace, const Item *first, const Item *last,
                        std::optional<std::uint32_t> capacity = std::nullopt, std::uint32_t flags = 0,
                        CallbackT callback = {}, FlagSet<AccessOptions> access = {})
            : v_sorted_vector(memspace, capacity ? *capacity : fitCapacity(std::uint32_t(last - first)), flags,
                              std::move(callback), access)
        {
            appendRaw(first, static_cast<std::uint32_t>(last - first));
        }

        // Opens an existing record; nothing is read before the first access.
        explicit v_sorted_vector(const mptr &ptr, CallbackT callback = {})
            : m_handle(ptr), m_callback(std::move(callback))
        {
        }

        // Opens an existing record for reading whose size is taken from its own
        // capacity word (a mapping of the 12-byte header) instead of the
        // allocator's size lookup, the costlier of the two. A capacity that
        // would make the record larger than `max_size` is not trusted: the
        // allocator then says the size as usual.
        static v_sorted_vector openSized(const mptr &ptr, std::size_t max_size)
        {
            v_sorted_vector result(ptr);
            if (ptr.m_address != 0) {
                const MappedRange header = ptr.m_memspace->getPrefix().mapRange(
                    ptr.m_address, record_type::HEADER_SIZE, ptr.m_access | AccessOptions::read);
                std::uint32_t capacity = 0;
                std::memcpy(&capacity, header.getBuffer(), sizeof(capacity));
                const std::size_t size = record_type::sizeOf(capacity);
                if (capacity != 0 && size <= max_size) {
                    result.m_handle.assumeSize(size);
                }
            }
            return result;
        }

        static std::uint32_t fitCapacity(std::uint32_t n) { return n <= 1 ? 1 : std::bit_ceil(n); }

        AddressType getAddress() const { return m_handle.getAddress(); }
        Memspace &getMemspace() const { return m_handle.getMemspace(); }
        bool isNull() const { return m_handle.isNull(); }
        const handle_type &getHandle() const { return m_handle; }
        const CallbackT &getCallback() const { return m_callback; }
        void setCallback(CallbackT callback) { m_callback = std::move(callback); }

        std::uint32_t size() const { return record().m_size; }
        std::uint32_t capacity() const { return record().m_capacity; }
        std::uint32_t flags() const { return record().m_flags; }
        bool empty() const { return size() == 0; }

        const Item *begin() const { return record().items(); }
        const Item *end() const
        {
            const record_type &stored = record();
            return stored.items() + stored.m_size;
        }

        // Stored bytes of the record (12 + capacity * item size).
        std::size_t storageSize() const { return record_type::sizeOf(capacity()); }

        // Inserts at the sorted position, before the equal item the search ends on.
        const Item *insert(const Item &item)
        {
            this->record();
            record_type &record = m_handle.modify();
            Item *items = record.items();
            const std::uint32_t at = search(items, record.m_size, item);
            std::memmove(items + at + 1, items + at, (record.m_size - at) * sizeof(Item));
            items[at] = item;
            ++record.m_size;
            return items + at;
        }

        // Removes a stored item: the callback sees it before the later items move down.
        void erase(const Item *position)
        {
            // The position points into the read mapping; making the record writable
            // may map a fresh copy of its page, so it is turned into a slot first.
            const auto at = static_cast<std::uint32_t>(position - begin());
            record_type &record = m_handle.modify();
            Item *items = record.items();
            if (m_callback) {
                m_callback(items + at);
            }
            std::memmove(items + at, items + at + 1, (record.m_size - at - 1) * sizeof(Item));
            --record.m_size;
        }

        // A stored item equal to item, or null.
        const Item *findExact(const Item &item) const
        {
            const record_type &record = this->record();
            const Item *items = record.items();
            const std::uint32_t at = search(items, record.m_size, item);
            if (at < record.m_size && !Compare()(item, items[at])) {
                return items + at;
            }
            return nullptr;
        }

        // The stored item at position, mapped for writing. An overwrite must keep
        // the order (the new item equal to the old under Compare).
        Item *modifyItem(const Item *position)
        {
            const std::size_t at = static_cast<std::size_t>(position - begin());
            return m_handle.modify().items() + at;
        }

        // Appends a run that does not sort before the last stored item; true when
        // the record was replaced to make room.
        bool append(const Item *first, const Item *last)
        {
            const auto n = static_cast<std::uint32_t>(last - first);
            const bool moved = reserve(size() + n);
            appendRaw(first, n);
            return moved;
        }

        // Makes room for n items: the capacity doubles until it covers n, clipped
        // to max_capacity when one is given. True when the record was replaced. A
        // maximum that would leave no more room than there is changes nothing.
        bool reserve(std::uint32_t n, std::optional<std::uint32_t> max_capacity = std::nullopt)
        {
            const std::uint32_t current = capacity();
            if (current >= n) {
                return false;
            }
            std::uint64_t c = current;
            while (c < n) {
                c *= 2;
            }
            if (max_capacity && c > *max_capacity) {
                c = *max_capacity;
            }
            if (c <= current) {
                return false;
            }
            replace(static_cast<std::uint32_t>(c));
            return true;
        }

        // Shrinks to the smallest power of two not below the size, when that is at
        // least 8 and below the capacity. True when the record was replaced.
        bool shrinkToFit()
        {
            const std::uint32_t a = size();
            if (a <= 1) {
                return false;
            }
            const std::uint32_t b = std::bit_ceil(a);
            if (b < 8 || b >= capacity()) {
                return false;
            }
            replace(b);
            return true;
        }

        // Moves the items from position to the end into a new vector of the same
        // capacity and flags; the callback is not called.
        v_sorted_vector split(const Item *position)
        {
            const std::uint32_t cap = capacity();
            const Item *last = end();
            v_sorted_vector result(m_handle.getMemspace(), position, last, cap, flags(), m_callback,
                                   m_handle.getAccessOptions());
            m_handle.modify().m_size -= static_cast<std::uint32_t>(last - position);
            return result;
        }

        // Calls the callback for every stored item, then frees the record.
        void destroy()
        {
            if (m_callback) {
                for (const Item *it = begin(), *e = end(); it != e; ++it) {
                    m_callback(it);
                }
            }
            m_handle.destroy();
        }

        // Frees the record without calling the callback (its items live on elsewhere).
        void release() { m_handle.destroy(); }

        void detach() const { m_handle.detach(); }

        // Maps the record for writing now, for a caller that is about to change it.
        void makeWritable() { m_handle.modify(); }

        // The record mapped writable, for owners that rewrite items in place and
        // keep the order (merges and sweeps of sorted runs).
        record_type &modifyRecord() { return m_handle.modify(); }

        // Copies items behind the last one; the caller has made room.
        void appendRaw(const Item *first, std::uint32_t n)
        {
            if (n == 0) {
                return;
            }
            record_type &record = m_handle.modify();
            std::memcpy(record.items() + record.m_size, first, std::size_t(n) * sizeof(Item));
            record.m_size += n;
        }

        // The slot where the search for item ends: bisects while more than two
        // candidates remain (an equal item ends it), then scans for the first slot
        // not less than the item; size when there is none.
        static std::uint32_t search(const Item *items, std::uint32_t size, const Item &item)
        {
            const Compare comp;
            std::uint32_t lo = 0;
            std::uint32_t hi = size;
            std::uint32_t n = size;
            while (n > 2) {
                const std::uint32_t mid = lo + n / 2;
                if (comp(items[mid], item)) {
                    lo = mid + 1;
                } else if (comp(item, items[mid])) {
                    hi = mid + 1;
                } else {
                    return mid;
                }
                n = hi - lo;
            }
            for (; lo < hi; ++lo) {
                if (!comp(items[lo], item)) {
                    return lo;
                }
            }
            return hi;
        }

    private:
        handle_type m_handle;

        // The stored record, its counts checked against the size the handle mapped
        // it at (measured once): every item read and loop is sized by them.
        const record_type &record() const
        {
            const record_type &stored = *m_handle;
            if (stored.m_capacity == 0 || stored.m_size > stored.m_capacity ||
                record_type::sizeOf(stored.m_capacity) > m_handle.knownSize()) {
                THROWF(IOException) << "Damaged sorted vector record at address: " << m_handle.getAddress();
            }
            return stored;
        }
        CallbackT m_callback;

        // A new record of capacity c with the used items; the old one is freed
        // without the callback.
        void replace(std::uint32_t c)
        {
            v_sorted_vector grown(m_handle.getMemspace(), begin(), end(), c, flags(), {}, m_handle.getAccessOptions());
            m_handle.destroy();
            m_handle = std::move(grown.m_handle);
        }
    };

}
