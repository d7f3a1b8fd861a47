/*
 * Rebuilds range-tree sort iterators, range factories and their FT iterators from bytes inside a
 * snapshot. Each reader checks the type ids, finds the prefix by its UUID, and reads the index
 * record address and its own flags. Only then does it open the index through openIndex, which
 * checks the record and tree allocations before anything is read there. Every reader moves the
 * shared cursor `at` past each byte it consumes, so the caller can read on from there. Sorted
 * iterators nest: deserializeRT_SortIterator calls back into deserializeSortedIterator for an
 * inner one, and that picks the key type by peeking.
 */
#include "core/collections/range_tree/RT_Serialization.hpp"

#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/utils/Exceptions.hpp"
#include "core/vspace/v_object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace vln
{

    namespace
    {
        using serial::read;

        // The ordered index's record as these readers see it: its data type at
        // byte 14 and its range tree's address at byte 16.
        struct [[gnu::packed]] o_index_view
        {
            std::uint8_t m_head[14];
            std::uint16_t m_data_type;
            std::uint64_t m_tree;
        };
        // The packed layout must stay 24 bytes: openIndex accepts a record only if its allocation
        // is exactly this size, so changing a field changes which records pass.
        static_assert(sizeof(o_index_view) == 24);

        // Record data type codes. DATA_TYPE_UNKNOWN is accepted for either key type; the others
        // must equal dataTypeOf<K>().
        constexpr std::uint16_t DATA_TYPE_UNKNOWN = 1;
        constexpr std::uint16_t DATA_TYPE_INT64 = 2;
        constexpr std::uint16_t DATA_TYPE_UINT64 = 3;

        template <typename K> constexpr std::uint16_t dataTypeOf()
        {
            // int64_t maps to DATA_TYPE_INT64 and uint64_t to DATA_TYPE_UINT64; these are the only
            // two K instantiated below.
            return std::is_signed_v<K> ? DATA_TYPE_INT64 : DATA_TYPE_UINT64;
        }

        // True only when address is non-zero, allocated in memspace, and its allocation is exactly
        // size bytes. A 24-byte record passes for sizeof(o_index_view), but a 32-byte allocation
        // at the same address does not; address 0 never reaches isAllocated.
        bool isAllocationOf(Memspace &memspace, std::uint64_t address, std::size_t size)
        {
            std::size_t allocated = 0;
            return address != 0 && memspace.isAllocated(AddressType(address), &allocated) && allocated == size;
        }

        // What a stored index address names, checked before anything is opened
        // there: the prefix, the record's handle and its tree.
        template <typename K> struct IndexReference
        {
            swine_ptr<Fixture> m_fixture;
            IndexHandle m_handle;
            RangeTreePtr<K> m_tree;
        };

        // Throws InputException for an address that fails any check, so a stale or corrupted
        // address stops here instead of being read as an index.
        template <typename K> IndexReference<K> openIndex(const swine_ptr<Fixture> &fixture, std::uint64_t address)
        {
            Memspace &memspace = *fixture;
            if (!isAllocationOf(memspace, address, sizeof(o_index_view))) {
                THROWF(InputException) << "Invalid index reference";
            }
            // The record is read only after its allocation size is confirmed, so the 24-byte view
            // cannot run past the allocation.
            const v_object<o_index_view> record(memspace, AddressType(address));
            const std::uint16_t data_type = record->m_data_type;
            const std::uint64_t tree = record->m_tree;
            // A tree address of 0 is allowed and means the record holds no range tree; a non-zero
            // one must be an allocation of exactly one o_range_tree.
            if ((data_type != DATA_TYPE_UNKNOWN && data_type != dataTypeOf<K>()) ||
                (tree != 0 && !isAllocationOf(memspace, tree, sizeof(o_range_tree)))) {
                THROWF(InputException) << "Invalid index reference";
            }
            IndexHandle handle(memspace, AddressType(address));
            // tryOpenRangeTree reads m_tree again through the handle and gives an empty
            // RangeTreePtr when it is 0.
            RangeTreePtr<K> opened = tryOpenRangeTree<K>(handle);
            return IndexReference<K>{fixture, std::move(handle), std::move(opened)};
        }

        // Reads one side as KeyRange::writeSide writes it. A presence byte of 0 consumes that byte
        // alone and yields nullopt. Otherwise eight key bytes and an inclusive byte follow; for
        // example 01, a key, then 00 gives that key with inclusive false.
        template <typename K> std::optional<K> readBound(const std::byte *&at, const std::byte *end, bool &inclusive)
        {
            // Reset first, so an absent side never keeps the flag the caller's KeyRange held (true
            // by default).
            inclusive = false;
            if (read<std::uint8_t>(at, end) == 0) {
                return std::nullopt;
            }
            const K key = read<K>(at, end);
            inclusive = read<std::uint8_t>(at, end) != 0;
            return key;
        }

        // Reads the low side, then the high side, the order serialize writes them; the whole range
        // takes 2, 11 or 20 bytes.
        template <typename K> KeyRange<K> readKeyRange(const std::byte *&at, const std::byte *end)
        {
            KeyRange<K> range;
            range.m_low = readBound<K>(at, end, range.m_low_inclusive);
            range.m_high = readBound<K>(at, end, range.m_high_inclusive);
            return range;
        }

        // The factory's fields after its tag.
        template <typename K>
        std::unique_ptr<RangeIteratorFactory<K>> readFactory(Snapshot &snapshot, const std::byte *&at,
                                                             const std::byte *end)
        {
            // The fields arrive in the order appendIndexIdentity writes them: key type id, value
            // type id, prefix UUID, index address.
            const auto key_type = read<std::uint64_t>(at, end);
            if (key_type != serial::typeId<K>()) {
                THROWF(InternalException) << "Key type mismatch: " << key_type << " != " << serial::typeId<K>();
            }
            const auto value_type = read<std::uint64_t>(at, end);
            if (value_type != serial::typeId<UniqueAddress>()) {
                THROWF(InternalException) << "Value type mismatch: " << value_type
                                          << " != " << serial::typeId<UniqueAddress>();
            }
            // ft::findPrefix resolves the stored prefix UUID to a fixture of this snapshot.
            const swine_ptr<Fixture> fixture = ft::findPrefix(snapshot, read<std::uint64_t>(at, end));
            const auto address = read<std::uint64_t>(at, end);
            const KeyRange<K> range = readKeyRange<K>(at, end);
            // Every field is read before openIndex, so the cursor has passed the whole factory
            // even when opening then throws.
            const bool null_first = read<std::uint8_t>(at, end) != 0;
            IndexReference<K> index = openIndex<K>(fixture, address);
            return std::make_unique<RangeIteratorFactory<K>>(index.m_handle, std::move(index.m_tree), range,
                                                             null_first);
        }
    }

    // Returns null when the record holds tree address 0; otherwise a new shared RangeTree over
    // that address in the index's memspace. It makes no allocation check itself; openIndex runs
    // its checks before calling it.
    template <typename K> RangeTreePtr<K> tryOpenRangeTree(const IndexHandle &index)
    {
        const v_object<o_index_view> record(index.getMemspace(), index.getAddress());
        const std::uint64_t tree = record->m_tree;
        if (tree == 0) {
            return nullptr;
        }
        return std::make_shared<RangeTree<K>>(mptr(index.getMemspace(), AddressType(tree)));
    }

    std::unique_ptr<SortedIterator> deserializeSortedIterator(Snapshot &snapshot, const std::byte *&at,
                                                              const std::byte *end)
    {
        // Held for the whole call, which includes the recursion through deserializeRT_SortIterator
        // into nested inner iterators.
        const ft::NestingGuard level;
        const auto tag = read<std::uint16_t>(at, end);
        // One tag serves both key types: it is compared with the int64_t instantiation's id, and
        // the key type id that follows picks the instantiation.
        if (tag != RT_SortIterator<std::int64_t>::SERIAL_TYPE_ID) {
            THROWF(InternalException) << "Unsupported SortedIterator type: " << tag;
        }
        ft::requireRoom(1, 2 * sizeof(std::uint64_t), at, end);
        // peek reads without moving `at`, so the chosen deserializeRT_SortIterator reads and
        // checks both ids again.
        const auto key_type = ft::peek<std::uint64_t>(at, end);
        const auto value_type = ft::peek<std::uint64_t>(at + sizeof(std::uint64_t), end);
        if (value_type != serial::typeId<UniqueAddress>()) {
            THROWF(InternalException) << "Key type mismatch: " << value_type;
        }
        if (key_type == serial::typeId<std::uint64_t>()) {
            return deserializeRT_SortIterator<std::uint64_t>(snapshot, at, end);
        }
        if (key_type == serial::typeId<std::int64_t>()) {
            return deserializeRT_SortIterator<std::int64_t>(snapshot, at, end);
        }
        THROWF(InternalException) << "RT_SortIterator unsupported key type ID: " << key_type;
        // THROWF above ends the function, so no return follows; this marks the point as
        // unreachable for the compiler.
        __builtin_unreachable();
    }

    template <typename K>
    std::unique_ptr<RT_SortIterator<K>> deserializeRT_SortIterator(Snapshot &snapshot, const std::byte *&at,
                                                                   const std::byte *end)
    {
        if (read<std::uint64_t>(at, end) != serial::typeId<K>()) {
            THROWF(InputException) << "Deserialize: invalid key type";
        }
        if (read<std::uint64_t>(at, end) != serial::typeId<UniqueAddress>()) {
            THROWF(InputException) << "Deserialize: invalid value type";
        }
        const swine_ptr<Fixture> fixture = ft::findPrefix(snapshot, read<std::uint64_t>(at, end));
        const auto address = read<std::uint64_t>(at, end);
        // After the prefix and address come three flag bytes: ascending, null_first and has_inner.
        const bool ascending = read<std::uint8_t>(at, end) != 0;
        const bool null_first = read<std::uint8_t>(at, end) != 0;
        const bool has_inner = read<std::uint8_t>(at, end) != 0;
        std::unique_ptr<SortedIterator> inner;
        std::unique_ptr<FT_Iterator> query;
        bool has_query = false;
        // An inner sorted iterator and a query exclude each other: with has_inner set, the stream
        // holds no has_query byte.
        if (has_inner) {
            inner = deserializeSortedIterator(snapshot, at, end);
        } else {
            has_query = read<std::uint8_t>(at, end) != 0;
            if (has_query) {
                query = deserializeFT_Iterator(snapshot, at, end);
            }
        }
        // The index is opened only after the nested data is read, so `at` is already past this
        // iterator's bytes if the check throws.
        IndexReference<K> index = openIndex<K>(fixture, address);
        if (inner) {
            return std::make_unique<RT_SortIterator<K>>(index.m_handle, std::move(index.m_tree), ascending, null_first,
                                                        std::move(inner));
        }
        if (has_query) {
            // Also with a null query (its data is gone): a sort of nothing.
            return std::make_unique<RT_SortIterator<K>>(index.m_handle, FT_IteratorBase::nextUID(),
                                                        std::move(index.m_tree), true, std::move(query), ascending,
                                                        null_first, nullptr);
        }
        return std::make_unique<RT_SortIterator<K>>(index.m_handle, std::move(index.m_tree), ascending, null_first);
    }

    template <typename K>
    std::unique_ptr<IteratorFactory> deserializeRangeIteratorFactory(Snapshot &snapshot, const std::byte *&at,
                                                                     const std::byte *end)
    {
        // The RangeIteratorFactory<K> is returned as its IteratorFactory base.
        return readFactory<K>(snapshot, at, end);
    }

    template <typename K>
    std::unique_ptr<FT_Iterator> deserializeRT_FTIterator(Snapshot &snapshot, const std::byte *&at,
                                                          const std::byte *end)
    {
        // The factory is a temporary; only the FT iterator it creates is returned.
        return readFactory<K>(snapshot, at, end)->createFTIterator();
    }

    // Only int64_t and uint64_t are instantiated, the two key type ids deserializeSortedIterator
    // dispatches on.
    template RangeTreePtr<std::int64_t> tryOpenRangeTree<std::int64_t>(const IndexHandle &);
    template RangeTreePtr<std::uint64_t> tryOpenRangeTree<std::uint64_t>(const IndexHandle &);
    template std::unique_ptr<RT_SortIterator<std::int64_t>>
    deserializeRT_SortIterator<std::int64_t>(Snapshot &, const std::byte *&, const std::byte *);
    template std::unique_ptr<RT_SortIterator<std::uint64_t>>
    deserializeRT_SortIterator<std::uint64_t>(Snapshot &, const std::byte *&, const std::byte *);
    template std::unique_ptr<IteratorFactory>
    deserializeRangeIteratorFactory<std::int64_t>(Snapshot &, const std::byte *&, const std::byte *);
    template std::unique_ptr<IteratorFactory>
    deserializeRangeIteratorFactory<std::uint64_t>(Snapshot &, const std::byte *&, const std::byte *);
    template std::unique_ptr<FT_Iterator> deserializeRT_FTIterator<std::int64_t>(Snapshot &, const std::byte *&,
                                                                                 const std::byte *);
    template std::unique_ptr<FT_Iterator> deserializeRT_FTIterator<std::uint64_t>(Snapshot &, const std::byte *&,
                                                                                  const std::byte *);

}
