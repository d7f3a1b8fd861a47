// RT_SortIterator: the objects of a query in the order of their key in one
// ordered index, ascending or descending, nulls first or last; without a query,
// every object of the index.
//
// How: blocks partition the key space in order, so the blocks are walked in the
// sort direction; each block is joined with a fresh copy of the query (an AND
// of the copy and a block iterator), the selected items (key, address) go into
// an array sorted once (the next item out at its back) and come out in
// (key, address) order. Null-key objects come first
// exactly when the ascending flag equals the null-first flag.
//
// Secondary sort: with an inner sort iterator every run of objects that share a
// key (of any length, one included) is collected, sorted by address and read
// through a memory-index iterator that the inner iterator sorts; objects that
// the inner index lacks are dropped, whatever the size of their run. The
// null-key objects form one such group too, first or last.
//
// Contract:
// - Objects the query yields but the index does not hold are not returned; an
//   object held under two keys comes once per key.
// - Equal keys without an inner sort: ascending addresses (descending in a
//   descending sort).
// - Memory: the selected items of one block and, with an inner sort, one group.
// - The output is always one item ahead of the caller, from the first isEnd or
//   next on (not on construction: copies that are never walked cost nothing).
// - Distance and signature come from the query alone when there is one.
#pragma once

#include "core/collections/full_text/FT_MemoryIndex.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/range_tree/RT_Common.hpp"
#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/utils/hash.hpp"

#include <algorithm>
#include <optional>
#include <ostream>

namespace vln
{

    template <typename K> class RT_SortIterator : public SortedIterator
    {
    public:
        using Tree = RangeTree<K>;
        using ItemT = BlockItemT<K>;
        using BlockIterator = FT_RangeBlockIterator<K>;

        static constexpr std::uint16_t SERIAL_TYPE_ID = 1;

        RT_SortIterator(const IndexHandle &index, std::uint64_t uid, RangeTreePtr<K> tree, bool has_query,
                        std::unique_ptr<FT_Iterator> query, bool ascending, bool null_first,
                        std::unique_ptr<SortedIterator> inner)
            : SortedIterator(uid), m_index(index), m_tree(std::move(tree)), m_walker(ascending),
              m_query(std::move(query)), m_ascending(ascending), m_null_first(null_first), m_has_query(has_query),
              m_inner(std::move(inner))
        {
            if (m_tree) {
                m_walker = m_tree->beginRange(m_ascending);
            }
            m_pending_nulls = rt::makeNullIterator<K>(m_tree.get(), m_has_query, m_query.get());
            if (m_has_query && (!m_query || m_query->isEnd())) {
                m_ended = true;
            }
            if (!m_tree || m_walker.isEnd()) {
                m_active_nulls = std::move(m_pending_nulls);
            }
        }

        // A query sorted by the index; takes a fresh id.
        RT_SortIterator(const IndexHandle &index, RangeTreePtr<K> tree, std::unique_ptr<FT_Iterator> query,
                        bool ascending, bool null_first)
            : RT_SortIterator(index, nextUID(), std::move(tree), true, std::move(query), ascending, null_first,
                              nullptr)
        {
        }

        // Every object of the index; takes a fresh id.
        RT_SortIterator(const IndexHandle &index, RangeTreePtr<K> tree, bool ascending, bool null_first)
            : RT_SortIterator(index, nextUID(), std::move(tree), false, nullptr, ascending, null_first, nullptr)
        {
        }

        // A secondary sort: the query of an already sorted iterator ordered by this
        // index first, its own order breaking ties; takes a fresh id.
        RT_SortIterator(const IndexHandle &index, RangeTreePtr<K> tree, bool ascending, bool null_first,
                        std::unique_ptr<SortedIterator> inner)
            : RT_SortIterator(index, std::move(tree), ascending, null_first,
                              Secondary{inner->hasQuery(), inner->beginQuery(), std::move(inner)})
        {
        }

        bool isEnd() const override
        {
            prime();
            return !m_ahead;
        }

        void next(key_t *key = nullptr) override
        {
            prime();
            if (!m_ahead) {
                return;
            }
            if (key) {
                *key = m_ahead->m_address;
            }
            m_last = m_ahead;
            m_ahead.reset();
            fill();
        }

        bool getLastPosition(Position &out) const override
        {
            if (!m_last) {
                return false;
            }
            out.m_null = m_last->m_null;
            out.m_key = m_last->m_null ? 0 : static_cast<std::uint64_t>(m_last->m_key);
            out.m_address = m_last->m_address;
            return true;
        }

        void seekPast(const Position &last, const std::vector<UniqueAddress> &taken) override
        {
            for (prime(); m_ahead && !comesAfter(*m_ahead, last, taken);) {
                next(nullptr);
            }
        }

        const std::type_info &typeInfo() const override { return typeid(RT_SortIterator); }
        std::ostream &dump(std::ostream &os) const override { return os << "RT_SortIterator"; }

        std::unique_ptr<FT_IteratorBase> beginBase() const override
        {
            return std::make_unique<RT_SortIterator>(m_index, nextUID(), m_tree, m_has_query, beginQuery(),
                                                     m_ascending, m_null_first,
                                                     m_inner ? m_inner->beginSorted() : nullptr);
        }

        FT_IteratorBase *find(std::uint64_t uid) override
        {
            if (uid == getUID()) {
                return this;
            }
            return m_query ? m_query->find(uid) : nullptr;
        }

        bool isSimple() const override { return false; }

        void getSignature(std::vector<std::byte> &out) const override
        {
            if (m_has_query) {
                if (m_query) {
                    m_query->getSignature(out);
                }
                return;
            }
            std::vector<std::byte> bytes;
            rt::appendIndexIdentity<K>(bytes, m_index);
            sha256Append(bytes.data(), bytes.data() + bytes.size(), out);
        }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeInfo() != typeInfo()) {
                return 1.0;
            }
            const auto &that = static_cast<const RT_SortIterator &>(other);
            const bool mine = m_has_query && m_query;
            const bool theirs = that.m_has_query && that.m_query;
            if (!mine && !theirs) {
                return 0.0;
            }
            if (mine != theirs) {
                return 1.0;
            }
            return m_query->compareTo(*that.m_query);
        }

        bool hasQuery() const override { return m_has_query; }

        std::unique_ptr<FT_Iterator> beginQuery() const override
        {
            return m_has_query && m_query ? m_query->beginTyped(-1) : nullptr;
        }

        std::unique_ptr<SortedIterator> beginSorted(std::unique_ptr<FT_Iterator> input = nullptr) const override
        {
            std::unique_ptr<SortedIterator> inner = m_inner ? m_inner->beginSorted() : nullptr;
            if (input) {
                std::unique_ptr<FT_Iterator> query = input->beginTyped(-1);
                input.reset();
                return std::make_unique<RT_SortIterator>(m_index, getUID(), m_tree, true, std::move(query),
                                                         m_ascending, m_null_first, std::move(inner));
            }
            return std::make_unique<RT_SortIterator>(m_index, getUID(), m_tree, m_has_query, beginQuery(),
                                                     m_ascending, m_null_first, std::move(inner));
        }

        std::uint16_t getSerialTypeId() const override { return SERIAL_TYPE_ID; }

        // key type id, value type id, prefix UUID, index address, ascending,
        // null-first, has-inner; then the inner iterator's form (tag included),
        // or has-query and, when set, the query's form (tag included).
        void serializeSortedIterator(std::vector<std::byte> &out) const override
        {
            rt::appendIndexIdentity<K>(out, m_index);
            ft::appendValue(out, static_cast<std::uint8_t>(m_ascending ? 1 : 0));
            ft::appendValue(out, static_cast<std::uint8_t>(m_null_first ? 1 : 0));
            ft::appendValue(out, static_cast<std::uint8_t>(m_inner ? 1 : 0));
            if (m_inner) {
                m_inner->serialize(out);
                return;
            }
            ft::appendValue(out, static_cast<std::uint8_t>(m_has_query ? 1 : 0));
            if (m_has_query && m_query) {
                m_query->serialize(out);
            } else if (m_has_query) {
                // A sorted query that can match nothing any more (its data is
                // gone) is written as an OR without children, so that it reads
                // back as a sort of nothing, not as a sort of the whole index.
                std::vector<std::unique_ptr<FT_Iterator>> none;
                FT_JoinORXIterator(none, -1, false).serialize(out);
            }
        }

        bool isAscending() const noexcept { return m_ascending; }
        bool isNullFirst() const noexcept { return m_null_first; }

    private:
        // The parts taken from an inner iterator, read before it is handed on.
        struct Secondary
        {
            bool m_has_query;
            std::unique_ptr<FT_Iterator> m_query;
            std::unique_ptr<SortedIterator> m_inner;
        };

        RT_SortIterator(const IndexHandle &index, RangeTreePtr<K> tree, bool ascending, bool null_first,
                        Secondary &&parts)
            : RT_SortIterator(index, nextUID(), std::move(tree), parts.m_has_query, std::move(parts.m_query),
                              ascending, null_first, std::move(parts.m_inner))
        {
        }

        struct OutItem
        {
            K m_key;
            UniqueAddress m_address;
            bool m_null;
        };

        IndexHandle m_index;
        RangeTreePtr<K> m_tree;
        typename Tree::RangeIterator m_walker;
        std::unique_ptr<FT_Iterator> m_query;
        bool m_ascending;
        bool m_null_first;
        bool m_has_query;
        std::unique_ptr<FT_Iterator> m_pending_nulls;
        std::unique_ptr<SortedIterator> m_inner;
        std::unique_ptr<SortedIterator> m_group_it;
        bool m_last_group = false;
        // The selected items of the current block, the next one out at the back.
        std::vector<ItemT> m_block_items;
        std::unique_ptr<FT_Iterator> m_active_nulls;
        // The group the memory-index iterator views: unchanged while m_group_it exists.
        std::vector<UniqueAddress> m_group;
        K m_group_key{};
        std::optional<OutItem> m_ahead;
        // Whether the first item was looked for. Inner sort iterators serve as
        // patterns that are copied for every group and never walked themselves:
        // filling each copy when it is built would sort a group at every level
        // of a chain of inner sorts twice over, doubling the work per level.
        mutable bool m_primed = false;
        std::optional<OutItem> m_pushed_back;
        bool m_ended = false;
        // The item next() returned last; whether the current group is the null-key one.
        std::optional<OutItem> m_last;
        bool m_group_null = false;

        bool nullsFirst() const noexcept { return m_ascending == m_null_first; }

        // Whether the item comes after the position in this order. Null-key items
        // come in descending address order; keyed ones with equal keys in address
        // order of the sort's direction; with an inner sort the order under one key
        // is the inner one, so there the addresses already taken decide.
        bool comesAfter(const OutItem &item, const Position &last, const std::vector<UniqueAddress> &taken) const
        {
            if (item.m_null != last.m_null) {
                return item.m_null ? !nullsFirst() : nullsFirst();
            }
            if (!item.m_null && item.m_key != static_cast<K>(last.m_key)) {
                return m_ascending ? static_cast<K>(last.m_key) < item.m_key : item.m_key < static_cast<K>(last.m_key);
            }
            if (m_inner) {
                return std::find(taken.begin(), taken.end(), item.m_address) == taken.end();
            }
            if (item.m_null || !m_ascending) {
                return item.m_address < last.m_address;
            }
            return last.m_address < item.m_address;
        }

        // Whether a comes out before b in the sort.
        bool before(const ItemT &a, const ItemT &b) const
        {
            const typename ItemT::KeyComp less;
            return m_ascending ? less(a, b) : less(b, a);
        }

        // Selects the current block's items through the query and orders them.
        void selectBlock()
        {
            FT_ANDIteratorFactory<false> factory;
            if (m_has_query) {
                if (!m_query) {
                    return;
                }
                factory.add(m_query->beginTyped(-1));
            }
            auto block = std::make_unique<BlockIterator>(m_walker.getBlock(), -1);
            const std::uint64_t block_id = block->getUID();
            factory.add(std::move(block));
            std::unique_ptr<FT_Iterator> selection = factory.release(-1);
            if (selection) {
                auto *block_it = static_cast<BlockIterator *>(selection->find(block_id));
                while (!selection->isEnd()) {
                    m_block_items.push_back(block_it->getItem());
                    selection->next();
                }
            }
            // One sort of the block beats a heap popped item by item; the last comes out first.
            const auto after = [this](const ItemT &a, const ItemT &b) { return before(b, a); };
            std::sort(m_block_items.begin(), m_block_items.end(), after);
        }

        std::optional<OutItem> rawNext()
        {
            if (m_pushed_back) {
                std::optional<OutItem> item = m_pushed_back;
                m_pushed_back.reset();
                return item;
            }
            if (nullsFirst() && m_pending_nulls) {
                m_active_nulls = std::move(m_pending_nulls);
            }
            while (m_block_items.empty()) {
                if (m_active_nulls) {
                    UniqueAddress address;
                    if (m_active_nulls->isEnd()) {
                        m_active_nulls.reset();
                        continue;
                    }
                    m_active_nulls->next(&address);
                    if (m_active_nulls->isEnd()) {
                        m_active_nulls.reset();
                    }
                    return OutItem{K{}, address, true};
                }
                if (!m_tree || m_walker.isEnd()) {
                    if (nullsFirst() || !m_pending_nulls) {
                        return std::nullopt;
                    }
                    m_active_nulls = std::move(m_pending_nulls);
                    continue;
                }
                selectBlock();
                m_walker.advance();
            }
            const ItemT top = m_block_items.back();
            m_block_items.pop_back();
            return OutItem{top.getKey(), top.getValue(), false};
        }

        void endGroup()
        {
            m_group_it.reset();
            m_group.clear();
            if (m_last_group) {
                m_ended = true;
            }
        }

        // Looks for the first item on first use.
        void prime() const
        {
            if (!m_primed) {
                m_primed = true;
                const_cast<RT_SortIterator *>(this)->fill();
            }
        }

        void fill()
        {
            if (m_ended) {
                return;
            }
            if (!m_inner) {
                m_ahead = rawNext();
                return;
            }
            while (!m_group_it) {
                std::optional<OutItem> first = rawNext();
                if (!first) {
                    return;
                }
                if (first->m_null) {
                    // The null-key objects, sorted by the inner index, as one group.
                    const bool leading = nullsFirst();
                    std::unique_ptr<FT_Iterator> nulls =
                        rt::makeNullIterator<K>(m_tree.get(), m_has_query, m_query.get());
                    std::unique_ptr<SortedIterator> group = nulls ? m_inner->beginSorted(std::move(nulls)) : nullptr;
                    if (leading) {
                        // The raw null items are all in the group: pass over the rest
                        // and go on with the keyed groups.
                        m_active_nulls.reset();
                        m_pending_nulls.reset();
                    }
                    if (!group || group->isEnd()) {
                        if (!leading) {
                            m_ended = true;
                            return;
                        }
                        continue;
                    }
                    m_group_it = std::move(group);
                    m_last_group = !leading;
                    m_group_null = true;
                    break;
                }
                // Every object under this key, one included, goes through the inner sort.
                m_group_key = first->m_key;
                m_group_null = false;
                m_group.push_back(first->m_address);
                for (;;) {
                    std::optional<OutItem> item = rawNext();
                    if (!item) {
                        break;
                    }
                    if (item->m_null || item->m_key != m_group_key) {
                        m_pushed_back = item;
                        break;
                    }
                    m_group.push_back(item->m_address);
                }
                std::sort(m_group.begin(), m_group.end());
                auto run = std::make_unique<FT_MemoryIndexIterator>(
                    FT_MemoryIndex(m_group.data(), m_group.data() + m_group.size()), -1);
                m_group_it = m_inner->beginSorted(std::move(run));
                m_last_group = false;
                if (m_group_it->isEnd()) {
                    m_group_it.reset();
                    m_group.clear();
                }
            }
            UniqueAddress address;
            m_group_it->next(&address);
            m_ahead = OutItem{m_group_null ? K{} : m_group_key, address, m_group_null};
            if (m_group_it->isEnd()) {
                endGroup();
            }
        }
    };

}
