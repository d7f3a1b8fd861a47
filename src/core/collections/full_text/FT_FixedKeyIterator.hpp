// A query leaf over a fixed list of keys held in memory: a find component that
// names objects itself, or the spans of modified objects.
//
// Contract:
// - The keys are kept sorted ascending (equal keys may repeat) and never change
//   once built, so clones share one immutable array instead of copying it (a
//   clone of a long list costs O(1)). Clones take a fresh id.
// - It stands on the lowest key (ascending) or the highest (descending) once built;
//   an empty list is at its end at once. next and the steps never leave the end.
// - join searches the rest of the walk in the given direction and never moves back.
// - limitBy is not supported ("Not implemented"); joinBound ends the iterator.
// - It is not simple: its distance rule is its own (0 only against a fixed-key
//   iterator over the same keys), and it signs its own serialized bytes.
//
// Serialized body (after the u16 tag 6):
//   offset 0  u64  key type id (10, UniqueAddress)
//          8  u8   direction (low byte: -1 is 0xFF)
//          9  u32  key count n
//         13  u64  n keys, ascending
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"

#include <span>

namespace vln
{

    class FT_FixedKeyIterator : public FT_Iterator
    {
    public:
        static constexpr std::uint16_t SERIAL_TYPE_ID = 6;

        // Sorts the keys unless `sorted` says they already are.
        FT_FixedKeyIterator(std::vector<std::uint64_t> keys, int direction, bool sorted = false);
        FT_FixedKeyIterator(std::span<const key_t> keys, int direction, bool sorted = false);

        bool isEnd() const override { return m_cursor == end(); }
        void next(key_t *key = nullptr) override;
        const std::type_info &typeInfo() const override { return typeid(FT_FixedKeyIterator); }
        std::ostream &dump(std::ostream &os) const override;
        // A restarted copy in this iterator's own direction.
        std::unique_ptr<FT_IteratorBase> beginBase() const override;
        double compareToImpl(const FT_IteratorBase &other) const override;

        using FT_Iterator::getKey;
        key_t getKey() const override;
        void stepForward() override;
        void stepBackward() override;
        bool join(key_t key, int direction) override;
        void joinBound(key_t key) override;
        std::optional<key_t> peek(key_t key) override;
        bool isNextKeyDuplicated() const override;
        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override;
        bool limitBy(key_t key) override;
        void stop() override { m_cursor = end(); }
        std::uint16_t getSerialTypeId() const override { return SERIAL_TYPE_ID; }
        void serializeFTIterator(std::vector<std::byte> &out) const override;
        // Reads the body written by serializeFTIterator (the cursor just after the
        // tag); null when the stored query can no longer be built.
        static std::unique_ptr<FT_Iterator> deserialize(Snapshot &snapshot, const std::byte *&at,
                                                        const std::byte *end);

        int getDirection() const noexcept { return m_direction; }
        const std::vector<std::uint64_t> &getKeys() const noexcept { return *m_keys; }

    private:
        using KeyArray = std::shared_ptr<const std::vector<std::uint64_t>>;

        FT_FixedKeyIterator(KeyArray keys, int direction);

        KeyArray m_keys;
        int m_direction;
        // Position of the current key; end() is the end.
        std::size_t m_cursor;

        std::size_t end() const noexcept { return m_keys->size(); }
        std::uint64_t keyAt(std::size_t at) const noexcept { return (*m_keys)[at]; }
        // The position a join in `direction` would reach from the cursor, or end().
        std::size_t search(std::uint64_t key, int direction) const;
    };

}
