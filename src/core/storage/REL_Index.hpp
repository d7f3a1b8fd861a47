// REL_Index: the map between relative page numbers (a data page's number among
// data pages only, from 1) and absolute page numbers (its slot in the data file)
// of a data file whose page store interleaves with the block streams.
//
// One item per run: a stretch of data pages whose relative and absolute numbers
// grow together one by one. A new run starts whenever the page store claims a
// new group of steps elsewhere in the file, or when a copy records a stretch
// that does not continue the current run. Runs only ever start behind the
// previous ones in the file, so absolute pages grow with relative pages across
// the items and one order serves lookups both ways.
//
// Contract:
// - getAbsolute / getRelative raise InternalException "REL_Index: page lookup
//   failed on: <page>" when no run starts at or below the page, and change
//   nothing then. A page past the end of its run is not refused: it maps past
//   the run.
// - The three cached fields (current run's absolute and relative start, highest
//   relative page handed out) change in memory only; the owner writes them into
//   the head with writeHeader (REL_IndexSpace::flush) and reloads them with
//   loadHeader.
// - No lock: the index lives in a DRAM space, whose users serialise every call;
//   lookups on a read/write index may sort a node, so they must not overlap either.
//
// Item as stored in a node (REL_CompressedItem, 13 bytes, packed, little-endian):
//    0 u32 low 32 bits of the relative page
//    4 u64 absolute page
//   12 u8  flag byte, written as 0, never read
// The node's block header (u32) holds the high 32 bits of the relative page of
// every item in the node.
//
// Index header (o_rel_index_header, bytes 50 to 107 of the tree's head record):
//   50 u16 zero
//   52 u64 absolute page of the current run's first page
//   60 u64 relative page of the current run's first page
//   68 u64 highest relative page handed out
//   76 4 x u64 zero
#pragma once

#include "core/memory/Address.hpp"
#include "core/memory/Memspace.hpp"
#include "core/storage/SGB_CompressedLookupTree.hpp"

#include <cstdint>

namespace vln
{

    // One run; ordered by relative page.
    struct REL_Item
    {
        std::uint64_t m_relative_page = 0;
        std::uint64_t m_absolute_page = 0;
        std::uint8_t m_flags = 0;
    };

#pragma pack(push, 1)
    struct REL_CompressedItem
    {
        std::uint32_t m_relative_low = 0;
        std::uint64_t m_absolute_page = 0;
        std::uint8_t m_flags = 0;

        REL_CompressedItem() = default;
        // Throws InternalException when the item's high 32 bits are not the block header's.
        REL_CompressedItem(std::uint32_t block_header, const REL_Item &item);

        REL_Item uncompress(std::uint32_t block_header) const
        {
            return REL_Item{(std::uint64_t(block_header) << 32) | m_relative_low, m_absolute_page, m_flags};
        }
        static std::uint32_t makeBlockHeader(const REL_Item &item)
        {
            return static_cast<std::uint32_t>(item.m_relative_page >> 32);
        }
        static REL_CompressedItem makeSearchKey(std::uint32_t, const REL_Item &key)
        {
            REL_CompressedItem result;
            result.m_relative_low = static_cast<std::uint32_t>(key.m_relative_page);
            return result;
        }
        std::uint32_t relativeLow() const { return m_relative_low; }
    };
#pragma pack(pop)
    static_assert(sizeof(REL_CompressedItem) == 13);

    struct REL_ItemCompT
    {
        bool operator()(const REL_Item &a, const REL_Item &b) const { return a.m_relative_page < b.m_relative_page; }
    };
    struct REL_ItemEqualT
    {
        bool operator()(const REL_Item &a, const REL_Item &b) const { return a.m_relative_page == b.m_relative_page; }
    };
    struct REL_CompressedItemCompT
    {
        bool operator()(const REL_CompressedItem &a, const REL_CompressedItem &b) const
        {
            return a.relativeLow() < b.relativeLow();
        }
    };
    struct REL_CompressedItemEqualT
    {
        bool operator()(const REL_CompressedItem &a, const REL_CompressedItem &b) const
        {
            return a.relativeLow() == b.relativeLow();
        }
    };

    struct REL_IndexTypes
    {
        using BlockHeader = std::uint32_t;

#pragma pack(push, 1)
        struct o_rel_index_header
        {
            std::uint16_t m_reserved = 0;
            std::uint64_t m_absolute_start = 0;
            std::uint64_t m_relative_start = 0;
            std::uint64_t m_max_relative = 0;
            std::uint64_t m_reserved_words[4] = {};
        };
#pragma pack(pop)
        static_assert(sizeof(o_rel_index_header) == 58);

        using Tree = SGB_CompressedLookupTree<REL_Item, REL_CompressedItem, BlockHeader, REL_ItemCompT,
                                              REL_CompressedItemCompT, REL_ItemEqualT, REL_CompressedItemEqualT,
                                              o_rel_index_header, unsigned short, AddressType>;
    };

    class REL_Index : public REL_IndexTypes::Tree
    {
    public:
        using Tree = REL_IndexTypes::Tree;
        static_assert(Tree::HEAD_SIZE == 108);

        // A new, empty index (read/write); its head is the memspace's next allocation.
        REL_Index(new_instance_t, Memspace &memspace, std::uint16_t node_size);
        // Opens an existing index and reads the cached fields from its head.
        REL_Index(Memspace &memspace, AddressType head, std::uint16_t node_size, AccessType access_type);

        std::uint64_t getAbsolute(std::uint64_t relative_page) const;
        std::uint64_t getRelative(std::uint64_t absolute_page) const;

        // The relative number of the page stored at the absolute one; with
        // opens_new_step (the first page of a group the page store has just
        // claimed) a new run starts there, unless the current run starts there.
        std::uint64_t assignRelative(std::uint64_t absolute_page, bool opens_new_step);

        // Records that `count` pages from absolute_page carry the relative numbers
        // from relative_page on (a copy keeps relative numbers).
        void addMapping(std::uint64_t absolute_page, std::uint64_t relative_page, std::uint32_t count);

        std::uint64_t getAbsoluteStart() const { return m_absolute_start; }
        std::uint64_t getRelativeStart() const { return m_relative_start; }
        std::uint64_t getMaxRelative() const { return m_max_relative; }

        // Writes the cached fields into the head.
        void writeHeader();
        // Reads them from the head.
        void loadHeader();

    private:
        std::uint64_t m_absolute_start = 0;
        std::uint64_t m_relative_start = 0;
        std::uint64_t m_max_relative = 0;

        void startRun(std::uint64_t absolute_page, std::uint64_t relative_page);
    };

}
