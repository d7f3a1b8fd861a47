// A stand-in for the ordered index that owns a range tree: it buffers the four
// sets of a flush (removals, null-key removals, additions, null-key additions)
// and applies them in that order, counting one reference per object for every
// report of an addition and dropping one for every report of a removal.
// It also checks the tree's invariants and reads back what the tree holds.
#pragma once

#include "core/collections/range_tree/RangeTree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

namespace vln::test
{

    template <typename K> class RangeTreeHarness
    {
    public:
        using Tree = RangeTree<K>;
        using ItemT = BlockItemT<K>;
        using Items = std::set<std::pair<K, std::uint64_t>>;

        RangeTreeHarness(Memspace &memspace, std::uint32_t max_block_size)
            : m_memspace(&memspace), m_tree(std::make_unique<Tree>(memspace))
        {
            m_tree->setMaxBlockSize(max_block_size);
            m_address = m_tree->getAddress();
        }

        Tree &tree() { return *m_tree; }
        AddressType address() const { return m_address; }
        const std::map<std::uint64_t, long> &refs() const { return m_refs; }

        void add(K key, std::uint64_t address) { m_additions.push_back(ItemT(key, UniqueAddress::fromValue(address))); }
        void remove(K key, std::uint64_t address) { m_removals.push_back(ItemT(key, UniqueAddress::fromValue(address))); }
        void addNull(std::uint64_t address) { m_null_additions.insert(UniqueAddress::fromValue(address)); }
        void removeNull(std::uint64_t address) { m_null_removals.insert(UniqueAddress::fromValue(address)); }

        // The four steps, each only for a set that has something.
        void flush()
        {
            if (m_removals.empty() && m_null_removals.empty() && m_additions.empty() && m_null_additions.empty()) {
                return;
            }
            Tree &tree = *m_tree;
            std::vector<ItemT> removals(m_removals.begin(), m_removals.end());
            Tree::RangeIterator::bulkErase(tree, removals.begin(), removals.end(), &m_on_remove);
            m_removals.clear();
            tree.subSize(tree.eraseNullKeys(m_null_removals.begin(), m_null_removals.end(), &m_on_remove));
            m_null_removals.clear();
            std::vector<ItemT> additions(m_additions.begin(), m_additions.end());
            Tree::RangeIterator::bulkInsert(tree, additions.begin(), additions.end(), &m_on_add);
            m_additions.clear();
            if (!m_null_additions.empty()) {
                tree.addSize(tree.insertNullKeys(m_null_additions.begin(), m_null_additions.end(), &m_on_add));
                m_null_additions.clear();
            }
        }

        // What the owner does at a commit: drops the tree's cached mappings.
        void detach() { m_tree->detach(); }

        // Drops the tree object and opens the tree again from its record, in the
        // same memspace or in the one given (the prefix opened again).
        void reopen(Memspace *memspace = nullptr)
        {
            if (memspace) {
                m_memspace = memspace;
            } else if (m_tree) {
                m_tree->detach();
            }
            m_tree.reset();
            m_tree = std::make_unique<Tree>(mptr(*m_memspace, m_address));
        }
        // Drops the tree object before its memspace goes.
        void close() { m_tree.reset(); }

        // The keyed items, checking the five invariants on the way.
        static Items checkedItems(const Tree &tree, std::set<std::uint64_t> *nulls = nullptr)
        {
            const typename ItemT::KeyComp less;
            const typename ItemT::CompT block_less;
            Items items;
            std::set<std::uint64_t> blocks;
            std::uint64_t total = 0;
            std::optional<ItemT> previous_first;
            for (auto at = tree.getIndex().begin(); !at.isEnd(); ++at) {
                const auto entry = *at;
                auto next = at;
                ++next;
                if (previous_first) {
                    EXPECT_TRUE(less(*previous_first, entry.m_first)) << "entries out of order";
                }
                previous_first = entry.m_first;
                EXPECT_TRUE(blocks.insert(entry.m_block).second) << "two entries name one block";
                const auto block = entry.getBlockPtr()(tree.getMemspace());
                std::uint64_t count = 0;
                std::optional<ItemT> previous;
                for (auto i = block.begin(); !i.isEnd(); ++i) {
                    const ItemT item = *i;
                    if (previous) {
                        EXPECT_TRUE(block_less(*previous, item)) << "block out of address order";
                    }
                    previous = item;
                    EXPECT_FALSE(less(item, entry.m_first)) << "item below its block's first: " << item.m_key;
                    if (!next.isEnd()) {
                        EXPECT_TRUE(less(item, next->m_first)) << "item not below the next first: " << item.m_key;
                    }
                    EXPECT_TRUE(items.insert({item.m_key, item.m_value}).second) << "item stored twice";
                    ++count;
                }
                EXPECT_GT(count, 0u) << "empty block";
                EXPECT_EQ(count, block.size());
                EXPECT_LE(count, tree.getMaxBlockSize());
                total += count;
            }
            std::uint64_t null_count = 0;
            if (const auto null_block = tree.openNullBlock()) {
                for (auto i = null_block->begin(); !i.isEnd(); ++i) {
                    if (nulls) {
                        nulls->insert(i->m_value);
                    }
                    ++null_count;
                }
                EXPECT_EQ(null_count, null_block->size());
            }
            EXPECT_EQ(total + null_count, tree.size());
            return items;
        }

        // Entries as (first key, block size) pairs.
        static std::vector<std::pair<K, std::uint64_t>> blockShape(const Tree &tree)
        {
            std::vector<std::pair<K, std::uint64_t>> result;
            for (auto at = tree.getIndex().begin(); !at.isEnd(); ++at) {
                result.emplace_back(at->m_first.m_key, at->getBlockPtr()(tree.getMemspace()).size());
            }
            return result;
        }

    private:
        Memspace *m_memspace;
        std::unique_ptr<Tree> m_tree;
        AddressType m_address;
        std::vector<ItemT> m_removals;
        std::unordered_set<UniqueAddress> m_null_removals;
        std::vector<ItemT> m_additions;
        std::unordered_set<UniqueAddress> m_null_additions;
        std::map<std::uint64_t, long> m_refs;
        typename Tree::CallbackT m_on_add = [this](UniqueAddress a) {
            if (++m_refs[a.getValue()] == 0) {
                m_refs.erase(a.getValue());
            }
        };
        typename Tree::CallbackT m_on_remove = [this](UniqueAddress a) {
            if (--m_refs[a.getValue()] == 0) {
                m_refs.erase(a.getValue());
            }
        };
    };

}
