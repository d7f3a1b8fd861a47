// REL_IndexSpace: the relative page index of a data file together with the
// extension DRAM space it lives in.
//
// Contract:
// - A data file without an extension space gives a null pair; then there is no
//   index (hasIndex() is false, getIndex() throws) and the storage uses absolute
//   page numbers wherever relative ones are meant. Every user checks first.
// - create is for a new data file: the root record is the DRAM space's first
//   allocation (page 1), the tree's head the second. open finds the head through
//   the root record.
// - The index's cached fields reach the DRAM space only through flush; the DRAM
//   stream then writes the changed DRAM pages. A reader calls refresh after its
//   DRAM stream applied new changes.
// - The space shares the DRAM prefix and allocator with the DRAM stream, which
//   must outlive it. Not movable: handles point at the memspace inside.
// - No lock: the storage serialises every call (lookups may sort nodes).
//
// Root record (one DRAM page at page 1; little-endian, packed):
//    0 u32 size of the record: the DRAM page size
//    4 u64 address of the tree's head record
//   12 u64 zero
//   20 ... zero to the end of the page
#pragma once

#include "core/dram/DRAM_Pair.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/Memspace.hpp"
#include "core/storage/REL_Index.hpp"
#include "core/vspace/v_object.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vln
{

#pragma pack(push, 1)
    struct o_rel_index_root
    {
        static constexpr bool variable_size = true;

        std::uint32_t m_size = 0;
        std::uint64_t m_head = 0;
        std::uint64_t m_reserved = 0;

        // Constructed in place over a whole DRAM page, which it zeroes.
        explicit o_rel_index_root(std::uint32_t page_size);
        static std::size_t measure(std::uint32_t page_size) { return page_size; }

        std::uint64_t head() const { return m_head; }
    };
#pragma pack(pop)
    static_assert(sizeof(o_rel_index_root) == 20);

    class REL_IndexSpace
    {
    public:
        // No extension space: no index.
        REL_IndexSpace() = default;
        // A new index in the (empty) DRAM space of the pair; InternalException
        // when either member of the pair is null.
        REL_IndexSpace(new_instance_t, const DRAM_Pair &pair);
        // The index of an existing data file; with a null pair there is none.
        REL_IndexSpace(const DRAM_Pair &pair, AccessType access_type);
        ~REL_IndexSpace();

        REL_IndexSpace(const REL_IndexSpace &) = delete;
        REL_IndexSpace &operator=(const REL_IndexSpace &) = delete;

        bool hasIndex() const { return m_index != nullptr; }
        // InternalException "REL_IndexSpace: no relative page index" without one.
        REL_Index &getIndex();
        const REL_Index &getIndex() const;
        AccessType getAccessType() const { return m_access_type; }
        Memspace &getMemspace() { return m_memspace; }

        // Writes the cached index fields into the head and drops the mappings.
        void flush();
        // Drops the mappings and reloads the cached fields from the head.
        void refresh();
        // The runs in relative-page order; none without an index.
        std::optional<REL_Index::const_iterator> begin() const;

    private:
        DRAM_Pair m_pair;
        Memspace m_memspace;
        AccessType m_access_type = AccessType::read_only;
        v_object<o_rel_index_root> m_root;
        std::unique_ptr<REL_Index> m_index;

        static std::uint16_t nodeSize(const Memspace &memspace);
    };

}
