// What the range, sort and range-to-query iterators share: the index they read
// (a handle of the owner's index record, used only for its address and the
// UUID of its memspace; the range tree itself, shared with the owner), the
// iterator over the null-key block, and the identity bytes of an index.
#pragma once

#include "core/collections/full_text/FT_ANDIterator.hpp"
#include "core/collections/full_text/FT_BlockIterator.hpp"
#include "core/collections/range_tree/KeyRange.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/vspace/vtypeless.hpp"

#include <memory>
#include <vector>

namespace vln
{

    // The handle of the owner's index record: its address and memspace.
    using IndexHandle = vtypeless;

    // Shared ownership of the index's range tree; empty when the index has none.
    template <typename K> using RangeTreePtr = std::shared_ptr<RangeTree<K>>;

    namespace rt
    {
        // The objects under a null key, joined with a copy of the query when
        // has_query is set; null when nothing can come out (a query expected but
        // missing, no tree, no null-key block, or a join already at its end).
        template <typename K>
        std::unique_ptr<FT_Iterator> makeNullIterator(RangeTree<K> *tree, bool has_query, const FT_Iterator *query)
        {
            if ((has_query && !query) || !tree) {
                return nullptr;
            }
            auto null_block = tree->openNullBlock();
            if (!null_block) {
                return nullptr;
            }
            FT_ANDIteratorFactory<false> factory;
            if (has_query) {
                factory.add(query->beginTyped(-1));
            }
            factory.add(std::make_unique<FT_NullBlockIterator>(*null_block, -1));
            std::unique_ptr<FT_Iterator> result = factory.release(-1);
            if (result && result->isEnd()) {
                result.reset();
            }
            return result;
        }

        // key type id, value type id, prefix UUID, index record address.
        template <typename K> void appendIndexIdentity(std::vector<std::byte> &out, const IndexHandle &index)
        {
            ft::appendValue(out, serial::typeId<K>());
            ft::appendValue(out, serial::typeId<UniqueAddress>());
            ft::appendValue(out, index.getMemspace().getUUID());
            ft::appendValue(out, static_cast<std::uint64_t>(index.getAddress()));
        }
    }

}
