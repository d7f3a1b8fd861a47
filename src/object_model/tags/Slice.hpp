// SliceDef: start, stop and step of a slice of a query result. Slice: a SliceDef
// applied to a running key iterator. TagQueryCursor: a sliced walk over the keys
// of a tag query that stays right while flushes rewrite the posting lists under
// it.
//
// Contract:
// - The default slice is start 0, stop all ones (no end), step 1. Slices never
//   compose: combineWith refuses to slice a sliced result.
// - A Slice does not own its iterator; positions count keys of the unsliced
//   sequence.
// - TagQueryCursor: when the tag index's change count moved since the query was
//   begun, the next move begins the query again (flushing first) and goes on
//   with the first key below the last one it passed (keys descend), keeping
//   its slice position. Keys not yet reached reflect the index as it is then.
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"
#include "object_model/tags/TagIndex.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace vln::object_model
{

    struct SliceDef
    {
        static constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

        std::uint64_t m_start = 0;
        std::uint64_t m_stop = NO_END;
        std::int32_t m_step = 1;

        bool isDefault() const { return m_start == 0 && m_stop == NO_END && m_step == 1; }
        // InputException "Cannot slice an already sliced iterable (Operation not
        // supported)" when both are not the default.
        SliceDef combineWith(const SliceDef &other) const;
        bool operator==(const SliceDef &) const = default;
    };

    class Slice
    {
    public:
        Slice(const SliceDef &definition, FT_IteratorBase *iterator);

        bool isEnd() const { return !m_iterator || m_iterator->isEnd(); }
        // The current key, then the move to the next key of the slice.
        void next(UniqueAddress *key);
        std::uint64_t getPosition() const { return m_position; }
        const SliceDef &getDefinition() const { return m_definition; }
        // The same walk goes on over another iterator (standing where this one
        // would be); null ends the slice.
        void rebind(FT_IteratorBase *iterator) { m_iterator = iterator; }
        // The last key taken or stepped over, none before the first.
        std::optional<UniqueAddress> getLastPassed() const { return m_last_passed; }

    private:
        SliceDef m_definition;
        FT_IteratorBase *m_iterator;
        std::uint64_t m_position = 0;
        std::optional<UniqueAddress> m_last_passed;

        void pass(std::uint64_t count);
        void endIfPastStop();
    };

    class TagQueryCursor
    {
    public:
        TagQueryCursor(TagIndex &index, std::vector<TagQuery> components,
                       std::optional<std::uint64_t> type_tag = std::nullopt, const SliceDef &slice = {});

        // The next key of the slice; false at the end (and afterwards).
        bool next(UniqueAddress &key);
        // Passes over up to n keys; how many were passed.
        std::uint64_t skip(std::uint64_t n);
        std::uint64_t getPosition() const { return m_slice.getPosition(); }

    private:
        TagIndex &m_index;
        std::vector<TagQuery> m_components;
        std::optional<std::uint64_t> m_type_tag;
        std::unique_ptr<FT_Iterator> m_iterator;
        std::uint64_t m_change_count = 0;
        Slice m_slice;

        std::unique_ptr<FT_Iterator> begin();
        void refresh();
    };

}
