/*
 * Stages the members written to an object before its record exists, and turns them into the
 * record's two sections. ObjectInitializer routes each write, withdrawal and read by member key.
 * MemberKeySet records which keys are staged, while MemberStagingBuffer stores one XValue and mask
 * per write under the field index alone, so every slot of a field shares one staged item. The
 * buffer is a sorted, merged prefix followed by an unsorted tail of appended writes, and
 * consolidate folds the tail into the prefix. remove, splitMembers and an add that reaches the
 * threshold call consolidate first, because each needs that sorted order.
 */
#include "object_model/object/ObjectInitializer.hpp"

#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"

#include <algorithm>
#include <unordered_map>

namespace vln::object_model
{

    namespace
    {
        constexpr std::uint64_t all_bits = ~std::uint64_t(0);

        // The bits a write is made of: a full value stands for every bit.
        std::uint64_t effectiveMask(std::uint64_t mask) { return mask == 0 ? all_bits : mask; }
    }

    // --- MemberStagingBuffer ---

    MemberStagingBuffer::MemberStagingBuffer(std::uint32_t threshold) : m_threshold(threshold)
    {
        // The two vectors stay in step: m_masks[i] is always the mask of m_items[i], so every
        // erase and resize touches both.
        m_items.reserve(initial_capacity);
        m_masks.reserve(initial_capacity);
    }

    void MemberStagingBuffer::add(const XValue &item, std::uint64_t mask)
    {
        m_items.push_back(item);
        m_masks.push_back(mask);
        // Only the unsorted tail counts, so with 10 sorted items and the default threshold the
        // 32nd later write triggers a pass.
        if (m_items.size() - m_sorted_count >= m_threshold) {
            consolidate();
        }
    }

    void MemberStagingBuffer::consolidate()
    {
        if (m_sorted_count == m_items.size()) {
            return;
        }
        // Latest unsorted item of each field index and the bits already decided in
        // it. Walking from the newest write back, each older write adds only the
        // bits of its own mask that no newer write covered; a full value covers all
        // of them, so nothing older than it shows through.
        struct Latest
        {
            std::size_t m_position;
            std::uint64_t m_union;
        };
        std::unordered_map<std::uint32_t, Latest> latest;
        // Example: the sorted item of field 5 holds 0x3F, then 0x10 is written under mask 0x38,
        // then 0x80 under mask 0x1C0. The newer write is met first (union 0x1C0), and the older
        // one adds 0x10 & 0x38 & ~0x1C0 = 0x10, giving 0x90 with union 0x1F8.
        for (std::size_t i = m_items.size(); i-- > m_sorted_count;) {
            const std::uint32_t index = m_items[i].getIndex();
            const std::uint64_t mask = effectiveMask(m_masks[i]);
            auto it = latest.find(index);
            if (it == latest.end()) {
                latest.emplace(index, Latest{i, mask});
                continue;
            }
            Latest &entry = it->second;
            if (entry.m_union == all_bits) {
                continue;
            }
            XValue &recorded = m_items[entry.m_position];
            recorded.setValue(recorded.getValue() | (m_items[i].getValue() & mask & ~entry.m_union));
            entry.m_union |= mask;
        }
        // The sorted item of a field is what the unsorted writes were made over.
        for (std::size_t i = m_sorted_count; i-- > 0;) {
            auto it = latest.find(m_items[i].getIndex());
            // This is skipped when no unsorted write touched the field, or when a full value did,
            // since the sorted item is then either kept or wholly superseded.
            if (it == latest.end() || it->second.m_union == all_bits) {
                continue;
            }
            XValue &recorded = m_items[it->second.m_position];
            const std::uint64_t decided = it->second.m_union;
            // Continuing the example: (0x90 & 0x1F8) | (0x3F & ~0x1F8) = 0x97, so only bits 0 to 2
            // of the base show through.
            recorded.setValue((recorded.getValue() & decided) | (m_items[i].getValue() & ~decided));
        }
        // Each surviving item now holds a merged whole value, so its mask is reset before both
        // vectors shrink together.
        std::fill(m_masks.begin(), m_masks.end(), 0);
        // A stable sort keeps items that compare equal in their append order, which the run filter
        // below relies on.
        std::stable_sort(m_items.begin(), m_items.end());
        // Keep the last of each run of one field index: the latest write, which
        // now carries the merged bits.
        std::size_t out = 0;
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            if (i + 1 < m_items.size() && m_items[i + 1].getIndex() == m_items[i].getIndex()) {
                continue;
            }
            m_items[out++] = m_items[i];
        }
        m_items.resize(out);
        m_masks.resize(out);
        m_sorted_count = out;
    }

    std::optional<std::size_t> MemberStagingBuffer::findSorted(std::uint32_t index) const
    {
        const auto end = m_items.begin() + std::ptrdiff_t(m_sorted_count);
        // The probe carries only the index; lower_bound yields the first sorted item not ordered
        // before it, and that item is then checked for the same index.
        const auto it = std::lower_bound(m_items.begin(), end, XValue(index, StorageClass::UNDEFINED, 0));
        if (it == end || it->getIndex() != index) {
            return std::nullopt;
        }
        return std::size_t(it - m_items.begin());
    }

    void MemberStagingBuffer::remove(std::uint32_t index, std::uint64_t mask)
    {
        // After consolidating there is at most one item per field index, so clearing bits in it
        // withdraws them from every write so far.
        consolidate();
        const auto position = findSorted(index);
        if (!position) {
            return;
        }
        XValue &item = m_items[*position];
        // Example: an item of 0x90 under mask 0x38 becomes 0x80 and stays; a later mask 0x1C0
        // takes it to 0, and it is erased. Mask 0 erases the item whatever its value is.
        if (mask != 0) {
            if ((item.getValue() & mask) == 0) {
                return;
            }
            item.setValue(item.getValue() & ~mask);
            if (item.getValue() != 0) {
                return;
            }
        }
        m_items.erase(m_items.begin() + std::ptrdiff_t(*position));
        m_masks.erase(m_masks.begin() + std::ptrdiff_t(*position));
        --m_sorted_count;
    }

    std::optional<TypedValue> MemberStagingBuffer::find(std::uint32_t index) const
    {
        std::optional<TypedValue> result;
        std::uint64_t decided = 0;
        // This is the same newest-to-oldest merge as consolidate, but into a copy; the newest
        // write supplies the storage class.
        for (std::size_t i = m_items.size(); i-- > m_sorted_count;) {
            if (m_items[i].getIndex() != index) {
                continue;
            }
            const std::uint64_t mask = effectiveMask(m_masks[i]);
            if (!result) {
                result = TypedValue(m_items[i].getType(), m_items[i].getValue());
            } else {
                result->second |= m_items[i].getValue() & mask & ~decided;
            }
            decided |= mask;
            // Once all 64 bits are covered, neither older writes nor the sorted item can change
            // the result.
            if (decided == all_bits) {
                return result;
            }
        }
        const auto position = findSorted(index);
        if (!position) {
            return result;
        }
        const XValue &base = m_items[*position];
        if (!result) {
            return TypedValue(base.getType(), base.getValue());
        }
        result->second = (result->second & decided) | (base.getValue() & ~decided);
        return result;
    }

    void MemberStagingBuffer::clear()
    {
        m_items.clear();
        m_masks.clear();
        m_sorted_count = 0;
    }

    // --- MemberKeySet ---

    namespace
    {
        void checkKey(std::uint64_t key)
        {
            const std::uint64_t slot = key >> 32;
            // Slot 0 names a full value and slots 1 to 64 map to bits 0 to 63 of a field's word.
            if ((key & 0xFFFFFFFFu) > XValue::max_index || slot > 64) {
                THROWF(InternalException) << "Invalid member key: " << key;
            }
        }
    }

    MemberKeySet::FieldBits *MemberKeySet::findField(std::uint32_t index)
    {
        return const_cast<FieldBits *>(static_cast<const MemberKeySet *>(this)->findField(index));
    }

    const MemberKeySet::FieldBits *MemberKeySet::findField(std::uint32_t index) const
    {
        // Below list_threshold entries the list is unsorted and is scanned linearly.
        if (!m_fields_sorted) {
            for (const auto &field : m_fields) {
                if (field.m_index == index) {
                    return &field;
                }
            }
            return nullptr;
        }
        const auto it = std::lower_bound(m_fields.begin(), m_fields.end(), index,
                                         [](const FieldBits &f, std::uint32_t i) { return f.m_index < i; });
        return it != m_fields.end() && it->m_index == index ? &*it : nullptr;
    }

    MemberKeySet::FieldBits &MemberKeySet::addField(std::uint32_t index)
    {
        if (!m_fields_sorted) {
            m_fields.push_back({index, 0});
            // When the list reaches list_threshold entries it is sorted once and stays sorted
            // through later inserts. Sorting may move the pushed entry, so it is looked up again.
            if (m_fields.size() < list_threshold) {
                return m_fields.back();
            }
            std::sort(m_fields.begin(), m_fields.end(),
                      [](const FieldBits &a, const FieldBits &b) { return a.m_index < b.m_index; });
            m_fields_sorted = true;
            return *findField(index);
        }
        const auto it = std::lower_bound(m_fields.begin(), m_fields.end(), index,
                                         [](const FieldBits &f, std::uint32_t i) { return f.m_index < i; });
        // Callers add only an index not yet present. The returned reference is valid only until
        // the next insertion.
        return *m_fields.insert(it, FieldBits{index, 0});
    }

    bool MemberKeySet::test(std::uint64_t key) const
    {
        const std::uint64_t slot = key >> 32;
        const auto index = std::uint32_t(key);
        if (slot == 0) {
            const std::size_t word = index / 64;
            // Example: key 70 tests bit 6 of m_plain[1]; a word past the end counts as unset.
            return word < m_plain.size() && ((m_plain[word] >> (index % 64)) & 1);
        }
        if (slot > 64) {
            return false;
        }
        const FieldBits *field = findField(index);
        // Example: key (3 << 32) | 10 tests bit 2 of field 10's word.
        return field && ((field->m_bits >> (slot - 1)) & 1);
    }

    void MemberKeySet::set(std::uint64_t key)
    {
        checkKey(key);
        const std::uint64_t slot = key >> 32;
        const auto index = std::uint32_t(key);
        std::uint64_t *word;
        std::uint64_t bit;
        if (slot == 0) {
            if (m_plain.size() <= index / 64) {
                m_plain.resize(index / 64 + 1, 0);
            }
            word = &m_plain[index / 64];
            bit = std::uint64_t(1) << (index % 64);
        } else {
            FieldBits *field = findField(index);
            word = &(field ? *field : addField(index)).m_bits;
            bit = std::uint64_t(1) << (slot - 1);
        }
        // m_count grows only for a bit that was not yet set, so setting a key twice counts it
        // once.
        if (!(*word & bit)) {
            *word |= bit;
            ++m_count;
        }
    }

    void MemberKeySet::clear(std::uint64_t key)
    {
        // Testing first makes clearing an unset key a no-op and ensures findField below returns a
        // field.
        if (!test(key)) {
            return;
        }
        const std::uint64_t slot = key >> 32;
        const auto index = std::uint32_t(key);
        if (slot == 0) {
            m_plain[index / 64] &= ~(std::uint64_t(1) << (index % 64));
        } else {
            findField(index)->m_bits &= ~(std::uint64_t(1) << (slot - 1));
        }
        --m_count;
    }

    void MemberKeySet::clearAll()
    {
        // The bitmap keeps its size, while the field words are dropped and the list goes back to
        // unsorted mode.
        std::fill(m_plain.begin(), m_plain.end(), 0);
        m_fields.clear();
        m_fields_sorted = false;
        m_count = 0;
    }

    // --- ObjectInitializer ---

    void ObjectInitializer::set(std::uint64_t key, StorageClass storage_class, std::uint64_t value,
                                std::uint64_t mask)
    {
        // The key is checked before anything is staged, so an invalid key throws with both
        // structures unchanged.
        checkKey(key);
        m_staging.add(XValue(fieldIndexOf(key), storage_class, value), mask);
        m_keys.set(key);
    }

    void ObjectInitializer::remove(std::uint64_t key, std::uint64_t mask)
    {
        if (!m_keys.test(key)) {
            return;
        }
        m_keys.clear(key);
        m_staging.remove(fieldIndexOf(key), mask);
    }

    std::optional<TypedValue> ObjectInitializer::get(std::uint64_t key) const
    {
        if (!m_keys.test(key)) {
            return std::nullopt;
        }
        // The result is the whole merged field with every staged slot, not just this key's bits.
        return m_staging.find(fieldIndexOf(key));
    }

    SplitMembers ObjectInitializer::splitMembers()
    {
        m_staging.consolidate();
        SplitMembers result;
        const auto &items = m_staging.getItems();
        const std::size_t n = items.size();
        if (n == 0) {
            return result;
        }
        // The smallest index starts the run, and k shrinks to the number of items kept in it.
        std::uint64_t first = items[0].getIndex();
        std::size_t k = n;
        // A sparse tail goes to IndexVT: the run may cover about two slots per item,
        // and never more than 2 n + 1 slots in all, however far from 0 the first
        // index lies (a record must not grow with the class's field count).
        std::uint64_t budget = std::min(2 * (std::uint64_t(n) - first), 2 * std::uint64_t(n));
        // Example: indexes 0, 1, 2, 3 and 40 give n = 5 and a budget of 10. Index 40 goes to
        // IndexVT and the budget drops to 8; index 3 fits, so k = 4.
        while (k > 1 && items[k - 1].getIndex() - first > budget) {
            --k;
            budget -= 2;
        }
        // A run that starts at 1 starts at 0 instead when that costs little.
        if (first == 1 && items[k - 1].getIndex() < k + k / 2) {
            first = 0;
        }
        const std::size_t slots = std::size_t(items[k - 1].getIndex() - first) + 1;
        result.m_first = std::uint32_t(first);
        result.m_pos_vt.m_types.assign(slots, StorageClass::UNDEFINED);
        result.m_pos_vt.m_values.assign(slots, 0);
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t slot = items[i].getIndex() - first;
            result.m_pos_vt.m_types[slot] = items[i].getType();
            result.m_pos_vt.m_values[slot] = items[i].getValue();
        }
        // Items past the run go to IndexVT in their sorted order.
        result.m_index_vt.assign(items.begin() + std::ptrdiff_t(k), items.end());
        return result;
    }

    void ObjectInitializer::clearMembers()
    {
        // Both are emptied together because get trusts the key set to say whether the buffer may
        // hold a key's field.
        m_staging.clear();
        m_keys.clearAll();
    }

}
