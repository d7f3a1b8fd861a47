// RT_RangeIterator: the objects of an ordered index whose key lies in a
// KeyRange, plus the objects under a null key when the range is open on the
// side where nulls sort (the low side with null-first, else the high side).
//
// Contract:
// - Output is grouped by block, blocks in ascending key order, each block in
//   descending address order; it is not sorted by key. An object held under two
//   keys in the range comes out once per key. Nulls come before the blocks with
//   null-first, after them otherwise.
// - Blocks cannot be sought by key: items outside the range are passed one by
//   one and the walk runs on to the last block.
// - The inner query (nothing in the system gives one) filters the null-key
//   objects only.
// - It is not joinable (an FT_IteratorBase alone); it serves comparison and the
//   signature of a range result, which leaves out the bound values themselves.
// - Single-pass; beginBase gives a fresh pass with the same id.
#pragma once

#include "core/collections/range_tree/RT_Common.hpp"
#include "core/utils/hash.hpp"

#include <optional>
#include <ostream>

namespace vln
{

    template <typename K> class RT_RangeIterator : public FT_IteratorBase
    {
    public:
        using Tree = RangeTree<K>;
        using ItemT = BlockItemT<K>;
        using BlockIterator = FT_RangeBlockIterator<K>;

        RT_RangeIterator(const IndexHandle &index, std::uint64_t uid, RangeTreePtr<K> tree, bool has_query,
                         std::unique_ptr<FT_Iterator> query, const KeyRange<K> &range, bool null_first)
            : FT_IteratorBase(uid), m_index(index), m_tree(std::move(tree)), m_has_query(has_query),
              m_query(std::move(query)), m_range(range), m_null_first(null_first)
        {
            if (m_tree) {
                m_walker = m_range.m_low ? m_tree->lowerBound(*m_range.m_low) : m_tree->beginRange(true);
            }
            if (m_range.takesNulls(m_null_first)) {
                m_pending_nulls = rt::makeNullIterator<K>(m_tree.get(), m_has_query, m_query.get());
            }
            if (m_null_first) {
                activateNulls();
                if (!m_active_nulls) {
                    startBlocks();
                }
            } else if (!startBlocks()) {
                activateNulls();
            }
            if (m_block_it || m_active_nulls) {
                m_has_current = fetch();
            }
        }

        bool isEnd() const override { return !m_has_current; }

        void next(key_t *key = nullptr) override
        {
            if (key) {
                *key = m_current.getValue();
            }
            m_has_current = fetch();
        }

        const std::type_info &keyTypeInfo() const override { return typeid(key_t); }
        const std::type_info &typeInfo() const override { return typeid(RT_RangeIterator); }
        std::ostream &dump(std::ostream &os) const override { return os << "RT_RangeIterator"; }

        std::unique_ptr<FT_IteratorBase> beginBase() const override
        {
            return std::make_unique<RT_RangeIterator>(m_index, getUID(), m_tree, m_has_query,
                                                      m_query ? m_query->beginTyped(-1) : nullptr, m_range,
                                                      m_null_first);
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
            std::vector<std::byte> bytes;
            rt::appendIndexIdentity<K>(bytes, m_index);
            if (m_has_query && m_query) {
                m_query->getSignature(bytes);
            }
            ft::appendValue(bytes, static_cast<std::uint8_t>(m_range.m_low_inclusive ? 1 : 0));
            ft::appendValue(bytes, static_cast<std::uint8_t>(m_range.m_high_inclusive ? 1 : 0));
            sha256Append(bytes.data(), bytes.data() + bytes.size(), out);
        }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeInfo() != typeInfo()) {
                return 1.0;
            }
            const auto &that = static_cast<const RT_RangeIterator &>(other);
            if (that.m_index.getAddress() != m_index.getAddress()) {
                return 1.0;
            }
            if (m_has_query != that.m_has_query) {
                return 1.0;
            }
            if (!m_has_query || !m_query || !that.m_query) {
                return (m_query == nullptr) == (that.m_query == nullptr) ? 0.0 : 1.0;
            }
            return m_query->compareTo(*that.m_query);
        }

        // The key of the current item (meaningless for a null-key object).
        K getCurrentKey() const { return m_current.getKey(); }
        const KeyRange<K> &getRange() const noexcept { return m_range; }
        bool isNullFirst() const noexcept { return m_null_first; }

    private:
        IndexHandle m_index;
        RangeTreePtr<K> m_tree;
        typename Tree::RangeIterator m_walker;
        bool m_has_query;
        std::unique_ptr<FT_Iterator> m_query;
        std::unique_ptr<FT_Iterator> m_pending_nulls;
        KeyRange<K> m_range;
        bool m_null_first;
        std::unique_ptr<BlockIterator> m_block_it;
        bool m_has_current = false;
        ItemT m_current;
        std::unique_ptr<FT_Iterator> m_active_nulls;

        void activateNulls()
        {
            m_active_nulls = std::move(m_pending_nulls);
            if (m_active_nulls && m_active_nulls->isEnd()) {
                m_active_nulls.reset();
            }
        }

        // A block iterator over the walker's current block, when there is one.
        bool startBlocks()
        {
            if (m_tree && !m_walker.isEnd()) {
                m_block_it = std::make_unique<BlockIterator>(m_walker.getBlock(), -1);
            }
            return m_block_it != nullptr;
        }

        bool fetch()
        {
            while (m_block_it) {
                std::optional<ItemT> item;
                if (!m_block_it->isEnd()) {
                    // The whole item: its key decides, its address is the output.
                    item = m_block_it->getItem();
                    m_block_it->next();
                }
                if (m_block_it->isEnd()) {
                    m_walker.advance();
                    if (m_walker.isEnd()) {
                        m_block_it.reset();
                        if (!m_null_first && !m_range.m_high) {
                            activateNulls();
                        }
                    } else {
                        m_block_it = std::make_unique<BlockIterator>(m_walker.getBlock(), -1);
                    }
                }
                if (item && m_range.contains(item->getKey())) {
                    m_current = *item;
                    return true;
                }
            }
            if (!m_active_nulls) {
                return false;
            }
            UniqueAddress address;
            m_active_nulls->next(&address);
            m_current.m_value = address.getValue();
            if (m_active_nulls->isEnd()) {
                m_active_nulls.reset();
                if (m_null_first) {
                    startBlocks();
                }
            }
            return true;
        }
    };

}
