// The range query of an ordered index, evaluated on demand.
//
// RT_FTIterator: the objects of a KeyRange (and the null-key objects when the
// range takes them) as a joinable query iterator: a plain OR join, descending,
// over one iterator per block that can hold keys in the range - the whole block
// when both its limits lie inside the range, else the slice of the block's
// key-ordered view within the range (a bound iterator when the block gets no
// view) - plus the null-key block last. Blocks are read from the one where the
// low bound starts up to the last one whose lowest key is not above the high
// bound (the blocks after it hold no key in the range). The OR keeps duplicates: an object under
// two keys in the range comes twice.
//
// IteratorFactory / RangeIteratorFactory: keep the index and the bounds, and
// make the base iterator (RT_RangeIterator, for comparison and signature) or
// the joinable one (RT_FTIterator) whenever asked.
//
// Byte forms (little-endian, no padding):
//   factory:       u16 tag 1, u64 key type id (4 int64, 8 uint64), u64 value
//                  type id (10), u64 prefix UUID, u64 index address, KeyRange,
//                  u8 null-first
//   RT_FTIterator: u16 tag 2, then the factory's fields after its tag (the
//                  same key range and null-first); read back through a new
//                  factory. Signed by these fields (see getSignature).
// The prefix UUID fails with "Memspace.UUID is not set" when the index's
// memspace has none.
#pragma once

#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/range_tree/RT_RangeIterator.hpp"

#include <memory>
#include <vector>

namespace vln
{

    template <typename K> class RT_FTIterator : public FT_JoinORXIterator
    {
    public:
        using Tree = RangeTree<K>;
        using BlockIterator = FT_RangeBlockIterator<K>;

        static constexpr std::uint16_t SERIAL_TYPE_ID = 2;

        // Takes a fresh id.
        RT_FTIterator(const IndexHandle &index, const RangeTreePtr<K> &tree, const KeyRange<K> &range,
                      bool null_first)
            : RT_FTIterator(index, collectChildren(tree.get(), range, null_first), range, null_first)
        {
        }

        std::uint16_t getSerialTypeId() const override { return SERIAL_TYPE_ID; }

        // Its own tag, then the factory's fields: a reader rebuilds the factory
        // and asks it for a new iterator, the blocks being read afresh.
        void serialize(std::vector<std::byte> &out) const override
        {
            const ft::NestingGuard level;
            ft::appendValue(out, SERIAL_TYPE_ID);
            ft::appendValue(out, serial::typeId<K>());
            ft::appendValue(out, serial::typeId<UniqueAddress>());
            ft::appendValue(out, m_uuid);
            ft::appendValue(out, m_index_address);
            m_range.serialize(out);
            ft::appendValue(out, static_cast<std::uint8_t>(m_null_first ? 1 : 0));
        }

        // Signed by the range's fields, not by its blocks (whose iterators carry
        // no key to sign): the key and value type ids, the prefix UUID, the index
        // address and whether each bound is present and inclusive. An absent
        // bound counts as not inclusive, as it reads back.
        void getSignature(std::vector<std::byte> &out) const override
        {
            std::vector<std::byte> bytes;
            ft::appendValue(bytes, serial::typeId<K>());
            ft::appendValue(bytes, serial::typeId<UniqueAddress>());
            ft::appendValue(bytes, m_uuid);
            ft::appendValue(bytes, m_index_address);
            ft::appendValue(bytes, static_cast<std::uint8_t>(m_range.m_low && m_range.m_low_inclusive ? 1 : 0));
            ft::appendValue(bytes, static_cast<std::uint8_t>(m_range.m_high && m_range.m_high_inclusive ? 1 : 0));
            sha256Append(bytes.data(), bytes.data() + bytes.size(), out);
        }

        std::uint64_t getPrefixUUID() const noexcept { return m_uuid; }
        std::uint64_t getIndexAddress() const noexcept { return m_index_address; }
        const KeyRange<K> &getRange() const noexcept { return m_range; }
        bool isNullFirst() const noexcept { return m_null_first; }

        // The children in list order: one per block read, then the null-key block.
        static std::vector<std::unique_ptr<FT_Iterator>> collectChildren(Tree *tree, const KeyRange<K> &range,
                                                                         bool null_first)
        {
            std::vector<std::unique_ptr<FT_Iterator>> children;
            if (!tree) {
                return children;
            }
            typename Tree::RangeIterator walker = range.m_low ? tree->lowerBound(*range.m_low) : tree->beginRange(true);
            for (; !walker.isEnd(); walker.advance()) {
                const auto &lower = walker.getLower();
                const auto &upper = walker.getUpper();
                if (lower && range.isAboveHigh(lower->getKey())) {
                    // Every key here and in the blocks after lies above the range.
                    break;
                }
                const bool low_side = !range.m_low || (lower && (*range.m_low < lower->getKey() ||
                                                                 (lower->getKey() == *range.m_low &&
                                                                  range.m_low_inclusive)));
                const bool high_side = !range.m_high || (upper && (upper->getKey() < *range.m_high ||
                                                                   (upper->getKey() == *range.m_high &&
                                                                    range.m_high_inclusive)));
                if (lower && upper && low_side && high_side) {
                    children.push_back(std::make_unique<BlockIterator>(walker.getBlock(), -1));
                } else {
                    children.push_back(boundChild(*tree, walker.getBlock(), range));
                }
            }
            if (range.takesNulls(null_first)) {
                if (auto nulls = tree->openNullBlock()) {
                    children.push_back(std::make_unique<FT_NullBlockIterator>(*nulls, -1));
                }
            }
            return children;
        }

        // The items of a block the range partly covers: a slice of the block's
        // key-ordered view (a cost that follows the slice), or, when the block
        // gets no view, the block walked with the range applied item by item.
        static std::unique_ptr<FT_Iterator> boundChild(Tree &tree, typename Tree::Block &block,
                                                       const KeyRange<K> &range)
        {
            if (const auto view = tree.views().get(block, tree.getMemspace().getStateNum())) {
                auto items = BlockKeyViews<K>::slice(*view, range);
                if (items->size() == view->size()) {
                    return std::make_unique<BlockIterator>(block, -1);
                }
                return std::make_unique<FT_SliceIterator<K>>(block, -1, std::move(items));
            }
            return std::make_unique<FT_BoundIterator<K>>(block, -1, range);
        }

    private:
        std::uint64_t m_uuid;
        std::uint64_t m_index_address;
        KeyRange<K> m_range;
        bool m_null_first;

        RT_FTIterator(const IndexHandle &index, std::vector<std::unique_ptr<FT_Iterator>> &&children,
                      const KeyRange<K> &range, bool null_first)
            : FT_JoinORXIterator(children, -1, false, false), m_uuid(index.getMemspace().getUUID()),
              m_index_address(index.getAddress()), m_range(range), m_null_first(null_first)
        {
        }
    };

    class IteratorFactory : public serial::Serializable
    {
    public:
        ~IteratorFactory() override = default;

        // The tag, then the body.
        void serialize(std::vector<std::byte> &out) const override
        {
            ft::appendValue(out, getSerialTypeId());
            serializeFactory(out);
        }

        virtual std::unique_ptr<FT_IteratorBase> createBaseIterator() const = 0;
        virtual std::unique_ptr<FT_Iterator> createFTIterator() const = 0;
        virtual std::uint16_t getSerialTypeId() const = 0;
        virtual void serializeFactory(std::vector<std::byte> &out) const = 0;
    };

    template <typename K> class RangeIteratorFactory : public IteratorFactory
    {
    public:
        static constexpr std::uint16_t SERIAL_TYPE_ID = 1;

        RangeIteratorFactory(const IndexHandle &index, RangeTreePtr<K> tree, const KeyRange<K> &range,
                             bool null_first)
            : m_index(index), m_tree(std::move(tree)), m_range(range), m_null_first(null_first)
        {
        }

        // What the ordered index answers to a range query: the factory for the
        // bounds, or, when it has no keyed items, all of its null-key objects
        // provided the bound on the side where nulls sort is absent, else nothing.
        static std::unique_ptr<RangeIteratorFactory> forIndex(const IndexHandle &index, RangeTreePtr<K> tree,
                                                              const KeyRange<K> &range, bool null_first)
        {
            if (!tree || tree->getIndex().empty()) {
                if (!range.takesNulls(null_first)) {
                    return nullptr;
                }
                return std::make_unique<RangeIteratorFactory>(index, std::move(tree), KeyRange<K>(), true);
            }
            return std::make_unique<RangeIteratorFactory>(index, std::move(tree), range, null_first);
        }

        std::unique_ptr<FT_IteratorBase> createBaseIterator() const override
        {
            return std::make_unique<RT_RangeIterator<K>>(m_index, FT_IteratorBase::nextUID(), m_tree, false, nullptr,
                                                         m_range, m_null_first);
        }

        std::unique_ptr<FT_Iterator> createFTIterator() const override
        {
            return std::make_unique<RT_FTIterator<K>>(m_index, m_tree, m_range, m_null_first);
        }

        std::uint16_t getSerialTypeId() const override { return SERIAL_TYPE_ID; }

        void serializeFactory(std::vector<std::byte> &out) const override
        {
            rt::appendIndexIdentity<K>(out, m_index);
            m_range.serialize(out);
            ft::appendValue(out, static_cast<std::uint8_t>(m_null_first ? 1 : 0));
        }

        const KeyRange<K> &getRange() const noexcept { return m_range; }
        bool isNullFirst() const noexcept { return m_null_first; }

    private:
        IndexHandle m_index;
        RangeTreePtr<K> m_tree;
        KeyRange<K> m_range;
        bool m_null_first;
    };

}
