// Data blocks of the block vector (v_bvector) and their 13 size classes.
//
// A data block of items of type T is a bare array of packed items, no header:
//   offset i * sizeof(T)   item i, for i = 0 .. 2^(N - k) - 1
// where N is the vector's block shift (the largest n with sizeof(T) * 2^n <= P,
// P the vector's page size) and k the block's size class (0 .. 12): class 0 is
// the full block, class N holds a single item. The block records neither its
// class nor its fill: both follow from the owning vector's header.
// An index block is the class-0 block of u64 child addresses (0 = no child);
// the vector creates and opens those itself.
//
// Contract:
// - One static factory table of 13 rows per item type; row k creates blocks of
//   class k, every row opens blocks the same way (opening reads nothing).
// - create allocates through the memspace (slot 0), maps the bytes writable,
//   lists the handle as modified and fills every item with zero bytes (the
//   default item of every item type stored in block vectors). A failure frees
//   what was allocated and leaves nothing listed.
// - Handles are owned by whoever receives them.
// - No locks: the owning vector serialises creation and re-classing.
#pragma once

#include "core/memory/Memspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/vtypeless.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace vln
{

    // The handle of a block whose byte size the owner knows (0: the allocation's size).
    class BlockPtr : public vtypeless
    {
    public:
        BlockPtr() = default;
        explicit BlockPtr(const mptr &ptr, std::uint32_t size = 0) : vtypeless(ptr), m_size(size) {}
        BlockPtr(Memspace &memspace, AddressType address, std::uint32_t size)
            : vtypeless(memspace, address), m_size(size)
        {
        }

        const std::byte *getData() const { return static_cast<const std::byte *>(fetchMapped(m_size)); }
        std::byte *modify() { return static_cast<std::byte *>(modifyMapped(m_size)); }

        std::uint32_t getSize() const { return m_size; }
        void setSize(std::uint32_t size) { m_size = size; }

        // A new zero-filled record of `size` bytes (slot 0).
        std::byte *create(Memspace &memspace, std::uint32_t size)
        {
            m_size = size;
            std::byte *bytes = static_cast<std::byte *>(initNew(memspace, size));
            // A reused allocation keeps its old bytes.
            std::memset(bytes, 0, size);
            return bytes;
        }

        // Drops the mapping and frees the record; the handle becomes null.
        void free() { releaseAndFree(); }

    private:
        std::uint32_t m_size = 0;
    };

    namespace bvector
    {
        inline constexpr std::uint32_t SIZE_CLASS_COUNT = 13;

        // The largest n with item_size * 2^n <= page_size; 0 when the page cannot
        // hold two items.
        constexpr std::uint32_t blockShift(std::uint64_t page_size, std::uint64_t item_size)
        {
            std::uint32_t n = 0;
            if (page_size >= 2 * item_size) {
                for (std::uint64_t c = item_size; 2 * c <= page_size; c *= 2) {
                    ++n;
                }
            }
            return n;
        }

        // The bytes of a data block of class k.
        constexpr std::uint32_t blockBytes(std::uint32_t item_size, std::uint32_t block_shift, std::uint32_t k)
        {
            return item_size << (block_shift - k);
        }
    }

    // One row of a factory table.
    struct BlockFactory
    {
        // A new block of this row's class for a vector of the given block shift.
        std::unique_ptr<BlockPtr> (*create)(Memspace &memspace, std::uint32_t block_shift);
        // A handle of an existing block, not mapped; its size is set by the caller.
        std::unique_ptr<BlockPtr> (*open)(const mptr &ptr);
        std::uint32_t (*getSizeClass)();
    };

    template <typename T> class BlockFactoryTable
    {
        static_assert(std::is_trivially_copyable_v<T>, "block items are stored as raw bytes");

    public:
        static const std::array<BlockFactory, bvector::SIZE_CLASS_COUNT> &get()
        {
            static constexpr std::array<BlockFactory, bvector::SIZE_CLASS_COUNT> table =
                build(std::make_index_sequence<bvector::SIZE_CLASS_COUNT>());
            return table;
        }

    private:
        template <std::uint32_t K> static std::unique_ptr<BlockPtr> create(Memspace &memspace, std::uint32_t block_shift)
        {
            if (K > block_shift) {
                THROWF(InternalException) << "BlockFactory: size class " << K << " above the block shift "
                                          << block_shift;
            }
            auto block = std::make_unique<BlockPtr>();
            block->create(memspace, bvector::blockBytes(sizeof(T), block_shift, K));
            return block;
        }

        static std::unique_ptr<BlockPtr> open(const mptr &ptr) { return std::make_unique<BlockPtr>(ptr); }

        template <std::uint32_t K> static std::uint32_t sizeClass() { return K; }

        template <std::size_t... K>
        static constexpr std::array<BlockFactory, bvector::SIZE_CLASS_COUNT> build(std::index_sequence<K...>)
        {
            return {BlockFactory{&create<K>, &open, &sizeClass<K>}...};
        }
    };

}
