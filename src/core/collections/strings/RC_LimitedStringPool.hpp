// RC_LimitedStringPool: the fixture's reference-counted pool of strings. Every
// distinct string gets one stable 32-bit address (PtrT, 0 = no string), the
// address of its string record in a slab reserved for the pool, and a count of
// the references to it.
//
// The pool is a Memspace of its own: the fixture's prefix with the reserved
// slab's allocator, so that string records lie in that slab. The pool record
// and the string map live in the fixture's memspace.
//
// Records (little-endian, packed):
//   pool record, 10 bytes (fixture)     string record (pool; its address is the PtrT)
//    0 u16 0                             0 u64 address of the string's map node
//    2 u64 head of the string map        8 packed u32 length L, then L bytes
//   string map: a v_map (see v_map.hpp) whose 8-byte value is
//    {u32 PtrT, u32 reference count}; one node per distinct string.
//
// Contract:
// - add creates the string record before its map node: a failed allocation of
//   either leaves neither behind. A record address at or above 2^32 is
//   refused (InternalException), never cut to 32 bits.
// - fetch and release trust their PtrT: it must name a live string of the pool.
// - Text arguments end at their first zero byte; strings with zero bytes go
//   through the (data, length) forms.
// - No locks: the fixture's callers serialise every operation on a pool.
#pragma once

#include "core/collections/strings/v_map.hpp"
#include "core/memory/Memspace.hpp"
#include "core/vspace/v_object.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vln
{

    class Allocator;
    class Prefix;

    namespace pools
    {

#pragma pack(push, 1)
        struct o_string_pool
        {
            std::uint16_t m_zero = 0;
            std::uint64_t m_map_head = 0;
        };

        struct o_pool_value
        {
            std::uint32_t m_ptr = 0;
            std::uint32_t m_ref_count = 0;
        };
#pragma pack(pop)
        static_assert(sizeof(o_string_pool) == 10 && sizeof(o_pool_value) == 8);

        class RC_LimitedStringPool : public Memspace
        {
        public:
            using PtrT = std::uint32_t;
            using StringMap = v_map<o_pool_value>;
            // Where a string record's bytes start (after the back link).
            static constexpr std::size_t STRING_AT = 8;

            // A new pool: string map and pool record in `fixture`, strings in `slab`.
            RC_LimitedStringPool(new_instance_t, std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> slab,
                                 Memspace &fixture);
            // The pool whose record is at `address` in `fixture`; nothing is written.
            RC_LimitedStringPool(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> slab, Memspace &fixture,
                                 AddressType address, FlagSet<AccessOptions> access = {});

            // The pool record's address (kept by the fixture).
            AddressType getAddress() const { return m_record.getAddress(); }
            const StringMap &getMap() const { return m_map; }

            PtrT add(const char *text) { return add(std::string_view(text)); }
            PtrT add(const char *data, std::size_t length) { return add(std::string_view(data, length)); }
            // Existing string: its count rises only when add_ref is set; a new one
            // starts at 1 and sets add_ref.
            PtrT add(bool &add_ref, const char *text) { return add(add_ref, std::string_view(text)); }
            PtrT add(bool &add_ref, const char *data, std::size_t length)
            {
                return add(add_ref, std::string_view(data, length));
            }

            bool find(const char *text, PtrT &ptr) const { return find(std::string_view(text), ptr); }
            bool find(const char *data, std::size_t length, PtrT &ptr) const
            {
                return find(std::string_view(data, length), ptr);
            }

            std::string fetch(PtrT ptr) const;
            void release(PtrT ptr);

            // Drops the mappings of the pool record and the map head (at the
            // fixture's commit and detach; the memspace's own commit is not it).
            void detachHandles() const;

        private:
            Memspace *m_fixture;
            v_object<o_string_pool> m_record;
            StringMap m_map;

            PtrT add(std::string_view bytes);
            PtrT add(bool &add_ref, std::string_view bytes);
            bool find(std::string_view bytes, PtrT &ptr) const;
            PtrT addNew(std::string_view bytes);
        };

    }

}
