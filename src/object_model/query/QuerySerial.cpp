/*
 * Writes a query result as the query it runs, and reads that form back against an open prefix. The
 * writer puts the prefix UUID and an empty flag. It then writes exactly one query part, chosen in
 * the order tree, sorted query, factory, followed by the slice. The reader resolves the UUID to
 * the context fixture or to a prefix already open in its snapshot. It rebuilds the one query part
 * through the snapshot's deserializers and wraps it, with the slice, in a new ObjectIterable.
 */
#include "object_model/query/QuerySerial.hpp"

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"


#include <cstring>

namespace vln::object_model
{

    namespace
    {
        // The value's bytes are copied in the host's byte order.
        template <typename T> void put(std::vector<std::byte> &out, T value)
        {
            const auto *bytes = reinterpret_cast<const std::byte *>(&value);
            out.insert(out.end(), bytes, bytes + sizeof(T));
        }

        // These are the kind bytes the reader switches on; any other value is rejected.
        enum : std::uint8_t
        {
            KIND_FT = 1,
            KIND_SORTED = 2,
            KIND_FACTORY = 3,
        };
    }

    void writeQueryResult(const ObjectIterable &iterable, std::vector<std::byte> &out)
    {
        swine_ptr<Fixture> fixture = iterable.getFixture();
        put<std::uint64_t>(out, fixture->getUUID());
        std::unique_ptr<FT_Iterator> tree;
        // A tree is built only when the result has a query tree or a source for one.
        if (iterable.hasFTQuery() || iterable.getQuerySource()) {
            // The tree as the result would run it now (rebuilt when stale).
            tree = iterable.beginFTQuery(-1);
        }
        // An empty result is written as the UUID and the flag 1, 9 bytes in all.
        const bool empty = !tree && !iterable.hasSortedQuery() && !iterable.hasFactory();
        put<std::uint8_t>(out, empty ? 1 : 0);
        if (empty) {
            return;
        }
        if (tree) {
            put<std::uint8_t>(out, KIND_FT);
            tree->serialize(out);
        } else if (iterable.hasSortedQuery()) {
            put<std::uint8_t>(out, KIND_SORTED);
            iterable.getSortedQuery()->serialize(out);
        } else {
            put<std::uint8_t>(out, KIND_FACTORY);
            iterable.getFactory()->serialize(out);
        }
        const SliceDef &slice = iterable.getSlice();
        // A default slice takes one byte (0). Any other slice takes 21 bytes: the flag, two u64
        // values and one i32.
        put<std::uint8_t>(out, slice.isDefault() ? 0 : 1);
        if (!slice.isDefault()) {
            put<std::uint64_t>(out, slice.m_start);
            put<std::uint64_t>(out, slice.m_stop);
            put<std::int32_t>(out, slice.m_step);
        }
    }

    bool canReadQueryForms() { return true; }

    std::shared_ptr<ObjectIterable> readQueryResult(const swine_ptr<Fixture> &context, const std::byte *&at,
                                                    const std::byte *end)
    {
        // Each read advances `at` and is bounded by `end`.
        const auto uuid = serial::read<std::uint64_t>(at, end);
        swine_ptr<Fixture> fixture = context;
        // The iterators are rebuilt through the snapshot the prefix belongs to.
        Snapshot *snapshot = context->getWorkspace();
        // The deserializers need the snapshot, so without one the prefix counts as not found.
        if (!snapshot) {
            THROWF(InputException) << "Prefix: " << uuid << " not found";
        }
        // A matching UUID uses the context fixture itself, with no lookup.
        if (uuid != context->getUUID()) {
            // UUID 0 would name the current prefix: never taken from stored bytes.
            if (uuid == 0) {
                THROWF(InputException) << "Prefix: " << uuid << " not found";
            }
            // Only a prefix that is already open: a lookup never opens or creates one.
            fixture = snapshot->getFixture(uuid, std::nullopt);
        }
        const auto empty = serial::read<std::uint8_t>(at, end);
        auto &classes = fixture->getResources().select<ClassFactory>();
        if (empty != 0) {
            // An empty form gives an iterator with no query tree, sorted query or factory.
            return std::make_shared<ObjectIterator>(fixture, nullptr, nullptr, nullptr, QueryObservers{},
                                                    ObjectIterable::Filters{}, SliceDef{});
        }
        const auto kind = serial::read<std::uint8_t>(at, end);
        std::unique_ptr<FT_Iterator> tree;
        std::unique_ptr<SortedIterator> sorted;
        std::shared_ptr<IteratorFactory> factory;
        // Exactly one of tree, sorted and factory is set, matching the kind byte.
        switch (kind) {
        case KIND_FT:
            tree = deserializeFT_Iterator(*snapshot, at, end);
            break;
        case KIND_SORTED:
            sorted = deserializeSortedIterator(*snapshot, at, end);
            break;
        case KIND_FACTORY:
            factory = deserializeIteratorFactory(*snapshot, at, end);
            break;
        default:
            THROWF(InputException) << "Invalid object iterable";
        }
        SliceDef slice;
        // The slice is read in the order it was written. A flag of 0 keeps the default SliceDef.
        if (serial::read<std::uint8_t>(at, end) != 0) {
            slice.m_start = serial::read<std::uint64_t>(at, end);
            slice.m_stop = serial::read<std::uint64_t>(at, end);
            slice.m_step = serial::read<std::int32_t>(at, end);
        }
        return std::make_shared<ObjectIterable>(fixture, &classes, std::move(tree), std::move(sorted),
                                                std::move(factory), QueryObservers{}, ObjectIterable::Filters{},
                                                nullptr, nullptr, slice, 0);
    }

}
