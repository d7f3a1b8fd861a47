// The keys of one positive child that none of the negated children holds.
//
// Contract:
// - At least one child ("Needed at least 1 inner-iterator", InputException); the
//   first is the positive child, the others are negated. Owns them all.
// - The current key, end state and limit are the positive child's. The negated
//   children wait in a heap on their current keys (a max-heap when descending, a
//   min-heap when ascending) and are joined to a candidate key only when they have
//   not passed it yet, so each moves only as far as the candidates require.
// - next always makes the backward move; join uses the iterator's own direction.
// - joinBound and peek are refused (InternalException and std::runtime_error).
// - Distance to another AND-NOT: 1 - (1 - s)(1 - a), a the positive children's
//   distance and s the share of unmatched negation (see compareToImpl).
//
// Serialized body (after the u16 tag 5):
//   offset 0  u64  key type id (10, UniqueAddress)
//          8  u8   direction (low byte)
//          9  u64  child count
//         17  ...  the children, tag and body each, the positive child first
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"

namespace vln
{

    class FT_ANDNOTIterator : public FT_Iterator
    {
    public:
        static constexpr std::uint16_t SERIAL_TYPE_ID = 5;

        FT_ANDNOTIterator(std::uint64_t uid, std::vector<std::unique_ptr<FT_Iterator>> &&children, int direction,
                          bool lazy = false);
        // Takes a fresh id.
        FT_ANDNOTIterator(std::vector<std::unique_ptr<FT_Iterator>> &&children, int direction, bool lazy = false);

        bool isEnd() const override { return positive().isEnd(); }
        void next(key_t *key = nullptr) override;
        const std::type_info &typeInfo() const override { return typeid(FT_ANDNOTIterator); }
        std::ostream &dump(std::ostream &os) const override;
        FT_IteratorBase *find(std::uint64_t uid) override;
        void getSignature(std::vector<std::byte> &out) const override;
        double compareToImpl(const FT_IteratorBase &other) const override;

        using FT_Iterator::getKey;
        key_t getKey() const override { return positive().getKey(); }
        void stepForward() override;
        void stepBackward() override;
        bool join(key_t key, int direction) override;
        void joinBound(key_t key) override;
        std::optional<key_t> peek(key_t key) override;
        bool isNextKeyDuplicated() const override { return positive().isNextKeyDuplicated(); }
        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override;
        bool limitBy(key_t key) override;
        void scanQueryTree(ScanCallback callback, int depth = 0) const override;
        std::uint64_t getDepth() const override;
        void stop() override { positive().stop(); }
        bool forAll(const Predicate &predicate) const override;
        RefreshResult refresh(const RefreshCallback &callback) override;
        std::uint16_t getSerialTypeId() const override { return SERIAL_TYPE_ID; }
        void serializeFTIterator(std::vector<std::byte> &out) const override;
        // Reads the body written by serializeFTIterator (the cursor just after the
        // tag); null when the stored query can no longer be built.
        static std::unique_ptr<FT_Iterator> deserialize(Snapshot &snapshot, const std::byte *&at,
                                                        const std::byte *end);

        int getDirection() const noexcept { return m_direction; }

    private:
        struct HeapItem
        {
            FT_Iterator *child;
            std::uint64_t key;
        };

        int m_direction;
        std::vector<std::unique_ptr<FT_Iterator>> m_children;
        std::vector<HeapItem> m_heap;

        FT_Iterator &positive() { return *m_children.front(); }
        const FT_Iterator &positive() const { return *m_children.front(); }
        std::vector<const FT_Iterator *> negated() const;
        bool descending() const noexcept { return ft::isDescending(m_direction); }
        int joinDirection() const noexcept { return descending() ? -1 : 1; }

        // Whether `a` belongs above `b` in the heap.
        bool above(std::uint64_t a, std::uint64_t b) const noexcept { return descending() ? a > b : a < b; }
        void makeHeap();
        void siftDown(std::size_t at);
        void removeRoot();
        // True when no negated child holds `key`; joins negated children that have not
        // yet reached it.
        bool accept(std::uint64_t key);
        void stepPositive();
        // Moves the positive child on until it stands on an accepted key or ends.
        void skipRefused();
        void position();
    };

}
