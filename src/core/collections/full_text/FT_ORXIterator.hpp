// The union of query iterators, merged through a binary heap of the children's
// current keys.
//
// Contract:
// - OR yields every key of every child (a key held by k children comes out k
//   times); ORX yields each key once.
// - Owns its children; heap items point into them. Only the heap of the join's own
//   direction is ever filled: a max-heap when descending, a min-heap when ascending.
//   next always makes the backward move (queries are walked descending).
// - join uses the join's own direction whatever it is given. limitBy rebuilds the
//   heap and leaves the current key and the end flag to the following join.
// - A join without children is at its end from the start.
// - Distance to another OR/ORX: unpaired children plus the greedily paired child
//   distances, over the larger child count; to anything else (n - 1 + m) / n, m the
//   nearest child's distance. OR and ORX are not told apart there, nor in the
//   signature (only the smallest signature of the simple children counts).
//
// Serialized body (after the u16 tag 4):
//   offset 0  u64  key type id (10, UniqueAddress)
//          8  u8   direction (low byte)
//          9  u8   ORX flag (1 ORX, 0 OR)
//         10  u32  child count
//         14  ...  the children, tag and body each, in list order
//
// FT_OR_ORXIteratorFactory ignores null components; FT_ORXIteratorFactory is the
// same with the ORX flag set.
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"

namespace vln
{

    class FT_JoinORXIterator : public FT_Iterator
    {
    public:
        static constexpr std::uint16_t SERIAL_TYPE_ID = 4;

        // Moves every child out of `children` (the list keeps empty entries).
        FT_JoinORXIterator(std::uint64_t uid, std::vector<std::unique_ptr<FT_Iterator>> &children, int direction,
                           bool is_orx, bool lazy = false);
        // Takes a fresh id.
        FT_JoinORXIterator(std::vector<std::unique_ptr<FT_Iterator>> &children, int direction, bool is_orx,
                           bool lazy = false);

        bool isEnd() const override { return m_end; }
        void next(key_t *key = nullptr) override;
        const std::type_info &typeInfo() const override { return typeid(FT_JoinORXIterator); }
        std::ostream &dump(std::ostream &os) const override;
        FT_IteratorBase *find(std::uint64_t uid) override;
        void getSignature(std::vector<std::byte> &out) const override;
        double compareToImpl(const FT_IteratorBase &other) const override;

        using FT_Iterator::getKey;
        key_t getKey() const override { return m_key; }
        void stepForward() override;
        void stepBackward() override;
        bool join(key_t key, int direction) override;
        void joinBound(key_t key) override;
        std::optional<key_t> peek(key_t key) override;
        bool isNextKeyDuplicated() const override;
        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override;
        bool limitBy(key_t key) override;
        void scanQueryTree(ScanCallback callback, int depth = 0) const override;
        std::uint64_t getDepth() const override;
        void stop() override { m_end = true; }
        bool forAll(const Predicate &predicate) const override;
        RefreshResult refresh(const RefreshCallback &callback) override;
        std::uint16_t getSerialTypeId() const override { return SERIAL_TYPE_ID; }
        void serializeFTIterator(std::vector<std::byte> &out) const override;
        // Reads the body written by serializeFTIterator (the cursor just after the
        // tag); null when the stored query can no longer be built.
        static std::unique_ptr<FT_Iterator> deserialize(Snapshot &snapshot, const std::byte *&at,
                                                        const std::byte *end);

        // The id of the child that stands on the current key (defined while not at the end).
        std::uint64_t getCurrentChildId() const;

        bool isORX() const noexcept { return m_is_orx; }
        int getDirection() const noexcept { return m_direction; }
        std::vector<const FT_Iterator *> getChildren() const;

    private:
        struct HeapItem
        {
            FT_Iterator *child;
            std::uint64_t key;
            bool ended;
        };

        // A binary heap in the usual array layout. Descending: the highest key at the
        // root; ascending: the lowest.
        class Heap
        {
        public:
            explicit Heap(bool descending) : m_descending(descending) {}

            bool empty() const noexcept { return m_items.empty(); }
            std::size_t size() const noexcept { return m_items.size(); }
            HeapItem &root() { return m_items.front(); }
            const HeapItem &root() const { return m_items.front(); }
            const HeapItem &at(std::size_t i) const { return m_items[i]; }
            void clear() { m_items.clear(); }
            // Sifts up past strictly lower (descending) keys: equal keys keep their order.
            void push(HeapItem item);
            void removeRoot();
            // Restores the order below the root after its key changed.
            void siftDown();

        private:
            bool m_descending;
            std::vector<HeapItem> m_items;

            // Whether `a` belongs above `b`.
            bool above(std::uint64_t a, std::uint64_t b) const noexcept { return m_descending ? a > b : a < b; }
        };

        int m_direction;
        std::vector<std::unique_ptr<FT_Iterator>> m_children;
        Heap m_forward{false};
        Heap m_backward{true};
        bool m_end = false;
        bool m_is_orx;
        key_t m_key;

        Heap &ownHeap() { return ft::isDescending(m_direction) ? m_backward : m_forward; }
        const Heap &ownHeap() const { return ft::isDescending(m_direction) ? m_backward : m_forward; }
        void buildHeap(Heap &heap);
        void step(Heap &heap, bool forward);
        // After the root child moved: refresh its item, then drop it or restore the order.
        static void settleRoot(Heap &heap);
    };

    class FT_OR_ORXIteratorFactory : public FT_IteratorFactory
    {
    public:
        explicit FT_OR_ORXIteratorFactory(bool is_orx) : m_is_orx(is_orx) {}

        void add(std::unique_ptr<FT_Iterator> component) override;
        std::unique_ptr<FT_Iterator> release(int direction, bool lazy = false) override;
        void clear() override { m_components.clear(); }

        // Builds the join even over a single component; `join` receives a non-owning
        // pointer to it (null when there is no component).
        std::unique_ptr<FT_Iterator> releaseJoin(int direction, FT_JoinORXIterator **join, bool lazy = false);

        bool isORX() const noexcept { return m_is_orx; }
        std::size_t size() const noexcept { return m_components.size(); }

    private:
        bool m_is_orx;
        std::vector<std::unique_ptr<FT_Iterator>> m_components;
    };

    class FT_ORXIteratorFactory : public FT_OR_ORXIteratorFactory
    {
    public:
        FT_ORXIteratorFactory() : FT_OR_ORXIteratorFactory(true) {}
    };

}
