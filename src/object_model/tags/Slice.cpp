/*
 * Implements slice merging, a Slice that walks a borrowed key iterator, and a TagQueryCursor that
 * rebuilds its tag query when the index has changed under it. A Slice counts positions in the
 * unsliced key sequence and records the last key it passed, whether taken or stepped over.
 * TagQueryCursor::refresh uses that key to join a freshly begun tree just below it and then
 * rebinds the same Slice to the new tree. Every cursor move calls refresh first, so staleness is
 * checked before each key.
 */
#include "object_model/tags/Slice.hpp"

#include "core/utils/Exceptions.hpp"

namespace vln::object_model
{

    SliceDef SliceDef::combineWith(const SliceDef &other) const
    {
        if (other.isDefault()) {
            return *this;
        }
        if (isDefault()) {
            return other;
        }
        THROWF(InputException) << "Cannot slice an already sliced iterable (Operation not supported)";
        return *this;
    }

    // Passing over `start` keys sets the position to `start` even when the iterator runs out
    // earlier; isEnd then reports the end through the iterator. Example: start 5, stop 3 ends at
    // once, because 5 >= 3.
    Slice::Slice(const SliceDef &definition, FT_IteratorBase *iterator) : m_definition(definition), m_iterator(iterator)
    {
        if (m_definition.m_start > 0 && m_iterator && !m_iterator->isEnd()) {
            pass(m_definition.m_start);
            m_position = m_definition.m_start;
        }
        endIfPastStop();
    }

    void Slice::endIfPastStop()
    {
        // Stop is exclusive and compared against unsliced positions. Example: start 2, stop 5,
        // step 2 takes the key at position 2, passes one key and moves to 4, takes that key, then
        // reaches 6 and ends.
        if (m_position >= m_definition.m_stop) {
            m_iterator = nullptr;
        }
    }

    void Slice::pass(std::uint64_t count)
    {
        // Key by key (not the iterator's skip), to know the last key passed.
        UniqueAddress key;
        for (std::uint64_t i = 0; i < count && !m_iterator->isEnd(); ++i) {
            m_iterator->next(&key);
            m_last_passed = key;
        }
    }

    void Slice::next(UniqueAddress *key)
    {
        // Dereferences the iterator, so callers must check isEnd first. A step of 0 or below is
        // treated like 1.
        UniqueAddress taken;
        m_iterator->next(&taken);
        m_last_passed = taken;
        if (key) {
            *key = taken;
        }
        if (m_definition.m_step <= 1) {
            ++m_position;
        } else {
            pass(std::uint64_t(m_definition.m_step - 1));
            m_position += std::uint64_t(m_definition.m_step);
        }
        endIfPastStop();
    }

    TagQueryCursor::TagQueryCursor(TagIndex &index, std::vector<TagQuery> components,
                                   std::optional<std::uint64_t> type_tag, const SliceDef &slice)
        : m_index(index), m_components(std::move(components)), m_type_tag(type_tag), m_iterator(begin()),
          m_slice(slice, m_iterator.get())
    {
    }

    std::unique_ptr<FT_Iterator> TagQueryCursor::begin()
    {
        std::unique_ptr<FT_Iterator> it = m_index.find(m_components, m_type_tag);
        // After find's flush: only a later flush can rewrite what it walks.
        m_change_count = m_index.getChangeCount();
        return it;
    }

    void TagQueryCursor::refresh()
    {
        // An ended slice is never rebuilt, which keeps an exhausted cursor ended even when the
        // index changes later.
        if (m_slice.isEnd() || m_index.getChangeCount() == m_change_count) {
            return;
        }
        // The lists were rewritten under the iterator: begin again and go on
        // below the last key the walk passed (taken or stepped over).
        m_iterator = begin();
        if (const auto last = m_slice.getLastPassed(); m_iterator && last) {
            // Nothing lies below key 0. If the join finds no key at or below last - 1, the tree is
            // dropped and the rebound slice reports its end.
            if (last->getValue() == 0 || m_iterator->isEnd() ||
                !m_iterator->join(UniqueAddress::fromValue(last->getValue() - 1), -1)) {
                m_iterator.reset();
            }
        }
        m_slice.rebind(m_iterator.get());
    }

    bool TagQueryCursor::next(UniqueAddress &key)
    {
        refresh();
        if (m_slice.isEnd()) {
            return false;
        }
        m_slice.next(&key);
        return true;
    }

    std::uint64_t TagQueryCursor::skip(std::uint64_t n)
    {
        std::uint64_t passed = 0;
        UniqueAddress key;
        // Each step goes through next and may refresh the tree midway. It counts keys taken by the
        // slice, not raw keys stepped over by the step.
        while (passed < n && next(key)) {
            ++passed;
        }
        return passed;
    }

}
