// The intersection of two or more query iterators, by a leapfrog join: the child
// that runs furthest ahead sets the next candidate key, and is swapped to the front
// of the join order (the lead) so that the next candidate comes from it.
//
// Contract:
// - UniqueKeys true: no key comes out twice (a child's repeats are stepped over).
//   UniqueKeys false: a key comes out once plus once for every repeat a child holds
//   (children may yield a key several times in a row).
// - Owns its children (at least one). The join order changes only by swapping a
//   child to the front; peek may swap too. The byte form writes the children in
//   join order.
// - next and both steps move in the join's own direction (backward only for a
//   direction below 0).
// - Distance to another AND of the same flag: 1.0 for another number of children,
//   else the mean of the greedily paired child distances.
//
// Serialized body (after the u16 tag 3):
//   offset 0  u64  key type id (10, UniqueAddress)
//          8  u8   unique-keys flag (1 or 0)
//          9  u8   direction (low byte)
//         10  u32  child count
//         14  ...  the children, tag and body each, lead first
//
// FT_ANDIteratorFactory collects the components of an AND query: a null component
// makes the query empty for good (release keeps answering null, even after clear).
#pragma once

#include "core/collections/full_text/FT_Iterator.hpp"

namespace vln
{

    template <bool UniqueKeys> class FT_JoinANDIterator : public FT_Iterator
    {
    public:
        static constexpr std::uint16_t SERIAL_TYPE_ID = 3;

        FT_JoinANDIterator(std::uint64_t uid, std::vector<std::unique_ptr<FT_Iterator>> &&children, int direction,
                           bool lazy = false);
        // Takes a fresh id.
        FT_JoinANDIterator(std::vector<std::unique_ptr<FT_Iterator>> &&children, int direction, bool lazy = false);
        // The join of two iterables; takes a fresh id.
        FT_JoinANDIterator(std::unique_ptr<FT_Iterator> first, std::unique_ptr<FT_Iterator> second, int direction,
                           bool lazy = false)
            requires(UniqueKeys);

        bool isEnd() const override { return m_end; }
        void next(key_t *key = nullptr) override;
        const std::type_info &typeInfo() const override { return typeid(FT_JoinANDIterator); }
        std::ostream &dump(std::ostream &os) const override;
        FT_IteratorBase *find(std::uint64_t uid) override;
        void getSignature(std::vector<std::byte> &out) const override;
        double compareToImpl(const FT_IteratorBase &other) const override;

        using FT_Iterator::getKey;
        key_t getKey() const override { return m_key; }
        void stepForward() override { advance(); }
        void stepBackward() override { advance(); }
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

        int getDirection() const noexcept { return m_direction; }
        // The children in join order, the lead first.
        std::vector<const FT_Iterator *> getJoinOrder() const;

    private:
        int m_direction;
        std::vector<std::unique_ptr<FT_Iterator>> m_children;
        std::vector<FT_Iterator *> m_join_order;
        bool m_end = false;
        key_t m_key;

        void position();
        void leapfrog();
        void advance();
        void stepChild(FT_Iterator &child);
    };

    extern template class FT_JoinANDIterator<true>;
    extern template class FT_JoinANDIterator<false>;

    template <bool UniqueKeys> class FT_ANDIteratorFactory : public FT_IteratorFactory
    {
    public:
        void add(std::unique_ptr<FT_Iterator> component) override;
        std::unique_ptr<FT_Iterator> release(int direction, bool lazy = false) override;
        void clear() override { m_components.clear(); }

        bool isEmpty() const noexcept { return m_empty; }
        std::size_t size() const noexcept { return m_components.size(); }

    private:
        bool m_empty = false;
        std::vector<std::unique_ptr<FT_Iterator>> m_components;
    };

    extern template class FT_ANDIteratorFactory<true>;
    extern template class FT_ANDIteratorFactory<false>;

}
