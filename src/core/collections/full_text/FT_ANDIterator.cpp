/*
 * Intersects the key streams of several full-text iterators: a join yields only the keys on which
 * every child agrees. The children are owned by m_children, while m_join_order holds the same
 * pointers in the order the join visits them, and its front element is the lead. position and join
 * fix a candidate key from the lead, and leapfrog moves the other children to it until all agree.
 * next reports the current key before advance moves on. The factory collects components and
 * decides whether a join is needed at all.
 */
#include "core/collections/full_text/FT_ANDIterator.hpp"

#include "core/utils/hash.hpp"

#include <algorithm>

namespace vln
{

    template <bool UniqueKeys>
    FT_JoinANDIterator<UniqueKeys>::FT_JoinANDIterator(std::uint64_t uid,
                                                       std::vector<std::unique_ptr<FT_Iterator>> &&children,
                                                       int direction, bool lazy)
        : FT_Iterator(uid), m_direction(direction), m_children(std::move(children))
    {
        // The join order starts as the given child order and is reshuffled by leapfrog and peek;
        // m_children keeps ownership and its own order.
        m_join_order.reserve(m_children.size());
        for (const auto &child : m_children) {
            m_join_order.push_back(child.get());
        }
        // A lazy join is left unpositioned, so its key and end state mean nothing until position
        // or join runs.
        if (!lazy) {
            position();
        }
    }

    template <bool UniqueKeys>
    FT_JoinANDIterator<UniqueKeys>::FT_JoinANDIterator(std::vector<std::unique_ptr<FT_Iterator>> &&children,
                                                       int direction, bool lazy)
        : FT_JoinANDIterator(FT_IteratorBase::nextUID(), std::move(children), direction, lazy)
    {
    }

    namespace
    {
        std::vector<std::unique_ptr<FT_Iterator>> pairOf(std::unique_ptr<FT_Iterator> first,
                                                         std::unique_ptr<FT_Iterator> second)
        {
            // Built by push_back, because an initializer list holds const elements and cannot move
            // unique_ptrs out.
            std::vector<std::unique_ptr<FT_Iterator>> children;
            children.push_back(std::move(first));
            children.push_back(std::move(second));
            return children;
        }
    }

    template <bool UniqueKeys>
    FT_JoinANDIterator<UniqueKeys>::FT_JoinANDIterator(std::unique_ptr<FT_Iterator> first,
                                                       std::unique_ptr<FT_Iterator> second, int direction, bool lazy)
        requires(UniqueKeys)
        : FT_JoinANDIterator(pairOf(std::move(first), std::move(second)), direction, lazy)
    {
    }

    template <bool UniqueKeys> void FT_JoinANDIterator<UniqueKeys>::position()
    {
        // Nothing builds a join without children; should a stored one arrive, it has no keys.
        if (m_join_order.empty()) {
            m_end = true;
            return;
        }
        // One child already at its end leaves the intersection empty, so leapfrog is never
        // entered.
        for (FT_Iterator *child : m_join_order) {
            if (child->isEnd()) {
                m_end = true;
                return;
            }
        }
        m_key = m_join_order.front()->getKey();
        leapfrog();
    }

    // Every child from index 1 is joined to the candidate. When updateKey reports a change, the
    // restart at index 1 re-checks all the others against the new key. The loop ends only when
    // every child sits on the same key or one has none left. Example: if the lead is at 5 and
    // child 1 joins to 8, child 1 swaps to the front with candidate 8, and the old lead must reach
    // 8 too.
    template <bool UniqueKeys> void FT_JoinANDIterator<UniqueKeys>::leapfrog()
    {
        std::size_t i = 1;
        while (i < m_join_order.size()) {
            FT_Iterator *child = m_join_order[i];
            if (!child->join(m_key, m_direction)) {
                m_end = true;
                return;
            }
            if (child->updateKey(m_key)) {
                // The child overshot: its key is the new candidate, and it leads from now
                // on, so every other child must agree with it again.
                std::swap(m_join_order[0], m_join_order[i]);
                i = 1;
            } else {
                ++i;
            }
        }
    }

    template <bool UniqueKeys> void FT_JoinANDIterator<UniqueKeys>::stepChild(FT_Iterator &child)
    {
        if (m_direction < 0) {
            child.stepBackward();
        } else {
            child.stepForward();
        }
    }

    template <bool UniqueKeys> void FT_JoinANDIterator<UniqueKeys>::advance()
    {
        if (m_end) {
            return;
        }
        // The lead alone steps; leapfrog then drags the others to whatever key it lands on.
        FT_Iterator &lead = *m_join_order.front();
        if constexpr (UniqueKeys) {
            const key_t key = lead.getKey();
            // With unique keys the lead steps past every repeat of the key it held, so each key is
            // reported once.
            do {
                stepChild(lead);
                if (lead.isEnd()) {
                    m_end = true;
                    return;
                }
            } while (lead.getKey() == key);
        } else {
            // A duplicate is consumed in a single child and m_key stays the same, so the next call
            // to next reports that key again without a leapfrog.
            for (FT_Iterator *child : m_join_order) {
                if (child->isNextKeyDuplicated()) {
                    // The key comes out again once for each repeat.
                    stepChild(*child);
                    return;
                }
            }
            stepChild(lead);
            if (lead.isEnd()) {
                m_end = true;
                return;
            }
        }
        m_key = lead.getKey();
        leapfrog();
    }

    // The key is copied out before advance runs, so callers get the key the join stood on when
    // next was called.
    template <bool UniqueKeys> void FT_JoinANDIterator<UniqueKeys>::next(key_t *key)
    {
        if (key) {
            *key = m_key;
        }
        advance();
    }

    // Unlike position, join does not check the other children for their end first; leapfrog fails
    // on the first child whose join finds no key.
    template <bool UniqueKeys> bool FT_JoinANDIterator<UniqueKeys>::join(key_t key, int direction)
    {
        if (m_join_order.empty()) {
            m_end = true;
            return false;
        }
        FT_Iterator &lead = *m_join_order.front();
        if (!lead.join(key, direction)) {
            m_end = true;
            return false;
        }
        m_key = lead.getKey();
        leapfrog();
        return !m_end;
    }

    template <bool UniqueKeys> void FT_JoinANDIterator<UniqueKeys>::joinBound(key_t key)
    {
        // Children are bounded in join order until one does not land exactly on the bound. m_key
        // then keeps that child's key and the remaining children are left untouched.
        for (FT_Iterator *child : m_join_order) {
            child->joinBound(key);
            m_key = child->getKey();
            if (m_key != key) {
                break;
            }
        }
    }

    // Leapfrogs on answers instead of positions, so no child moves, but the join order is still
    // reshuffled. The result is a key that every child answered with, or nullopt as soon as one
    // child has none.
    template <bool UniqueKeys> std::optional<typename FT_JoinANDIterator<UniqueKeys>::key_t>
    FT_JoinANDIterator<UniqueKeys>::peek(key_t key)
    {
        key_t candidate = key;
        std::size_t i = 0;
        while (i < m_join_order.size()) {
            const std::optional<key_t> answer = m_join_order[i]->peek(candidate);
            if (!answer) {
                return std::nullopt;
            }
            // An answer past the candidate (in the join's direction) is the new candidate.
            if (*answer != candidate) {
                candidate = *answer;
                std::swap(m_join_order[0], m_join_order[i]);
                i = 1;
            } else {
                ++i;
            }
        }
        return candidate;
    }

    template <bool UniqueKeys> bool FT_JoinANDIterator<UniqueKeys>::isNextKeyDuplicated() const
    {
        if constexpr (UniqueKeys) {
            return false;
        } else {
            return std::any_of(m_join_order.begin(), m_join_order.end(),
                               [](const FT_Iterator *child) { return child->isNextKeyDuplicated(); });
        }
    }

    template <bool UniqueKeys>
    std::unique_ptr<FT_Iterator> FT_JoinANDIterator<UniqueKeys>::beginTyped(int direction) const
    {
        // The clones follow the current join order, not the order of m_children, and keep this
        // join's UID. Passing lazy as false positions the new join at once.
        std::vector<std::unique_ptr<FT_Iterator>> clones;
        clones.reserve(m_join_order.size());
        for (const FT_Iterator *child : m_join_order) {
            clones.push_back(child->beginTyped(direction));
        }
        return std::make_unique<FT_JoinANDIterator>(getUID(), std::move(clones), direction, false);
    }

    template <bool UniqueKeys> bool FT_JoinANDIterator<UniqueKeys>::limitBy(key_t key)
    {
        // The first child that refuses the limit ends the whole join, and the children after it
        // are not limited.
        for (FT_Iterator *child : m_join_order) {
            if (!child->limitBy(key)) {
                m_end = true;
                return false;
            }
        }
        return true;
    }

    template <bool UniqueKeys>
    void FT_JoinANDIterator<UniqueKeys>::scanQueryTree(ScanCallback callback, int depth) const
    {
        FT_Iterator::scanQueryTree(m_children, callback, depth);
    }

    template <bool UniqueKeys> std::uint64_t FT_JoinANDIterator<UniqueKeys>::getDepth() const
    {
        return FT_Iterator::getDepth(m_children);
    }

    template <bool UniqueKeys> bool FT_JoinANDIterator<UniqueKeys>::forAll(const Predicate &predicate) const
    {
        return FT_Iterator::forAll(m_children, predicate);
    }

    template <bool UniqueKeys>
    FT_Iterator::RefreshResult FT_JoinANDIterator<UniqueKeys>::refresh(const RefreshCallback &callback)
    {
        // When the callback reports a change to the join itself, its children are not refreshed.
        const RefreshResult own = callback(*this);
        if (own.first) {
            return own;
        }
        bool changed = false;
        for (FT_Iterator *child : m_join_order) {
            const RefreshResult answer = child->refresh(callback);
            changed = changed || answer.first;
            // A child that reports false ends the join, and the children after it are not
            // refreshed. The change flag still covers every child refreshed so far.
            if (!answer.second) {
                m_end = true;
                return {changed, false};
            }
        }
        // A child that a refresh left at its end has no key to agree on.
        position();
        return {changed, true};
    }

    template <bool UniqueKeys> FT_IteratorBase *FT_JoinANDIterator<UniqueKeys>::find(std::uint64_t uid)
    {
        // Depth-first search by UID, over this join and then each child in join order.
        if (uid == getUID()) {
            return this;
        }
        for (FT_Iterator *child : m_join_order) {
            if (FT_IteratorBase *found = child->find(uid)) {
                return found;
            }
        }
        return nullptr;
    }

    template <bool UniqueKeys> std::vector<const FT_Iterator *> FT_JoinANDIterator<UniqueKeys>::getJoinOrder() const
    {
        return {m_join_order.begin(), m_join_order.end()};
    }

    template <bool UniqueKeys> std::ostream &FT_JoinANDIterator<UniqueKeys>::dump(std::ostream &os) const
    {
        os << "AND@" << static_cast<const void *>(this);
        ft::dumpChildren(os, getJoinOrder());
        return os;
    }

    template <bool UniqueKeys>
    void FT_JoinANDIterator<UniqueKeys>::getSignature(std::vector<std::byte> &out) const
    {
        // The children's signatures are collected into scratch by sortedSignatures, and that
        // buffer is hashed into out as one unit.
        std::vector<std::byte> scratch;
        ft::sortedSignatures(getJoinOrder(), scratch);
        sha256Append(scratch.data(), scratch.data() + scratch.size(), out);
    }

    template <bool UniqueKeys>
    double FT_JoinANDIterator<UniqueKeys>::compareToImpl(const FT_IteratorBase &other) const
    {
        if (other.typeInfo() == typeInfo()) {
            const auto &join = static_cast<const FT_JoinANDIterator &>(other);
            // Joins with different child counts count as fully different, at 1.0. Example: for two
            // children whose paired distances sum to 0.5, the mean is 0.25.
            if (join.m_children.size() != m_children.size()) {
                return 1.0;
            }
            if (m_children.empty()) {
                return 0.0;
            }
            // Every child must be matched for the queries to agree, so each pair weighs
            // the same: the mean stays in [0, 1], is 0 only when every pair is, and is
            // the pair's own distance for single children.
            return ft::pairedDistanceSum(getJoinOrder(), join.getJoinOrder()) /
                   static_cast<double>(m_children.size());
        }
        // A non-join with a single child is compared through that child, because such a join
        // yields the same keys. Any other type scores 1.0.
        if (m_children.size() == 1) {
            return m_children.front()->compareTo(other);
        }
        return 1.0;
    }

    template <bool UniqueKeys>
    void FT_JoinANDIterator<UniqueKeys>::serializeFTIterator(std::vector<std::byte> &out) const
    {
        // Layout: type id, a flag byte for unique keys, the direction, a u32 child count, and then
        // each child in join order.
        ft::appendValue(out, serial::typeId<UniqueAddress>());
        ft::appendValue(out, static_cast<std::uint8_t>(UniqueKeys ? 1 : 0));
        ft::appendDirection(out, m_direction);
        ft::appendValue(out, static_cast<std::uint32_t>(m_join_order.size()));
        for (const FT_Iterator *child : m_join_order) {
            child->serialize(out);
        }
    }

    // Both key modes are instantiated here, because their member definitions live only in this
    // file.
    template class FT_JoinANDIterator<true>;
    template class FT_JoinANDIterator<false>;

    template <bool UniqueKeys> void FT_ANDIteratorFactory<UniqueKeys>::add(std::unique_ptr<FT_Iterator> component)
    {
        // A null component marks the whole intersection empty, and release then returns null
        // whatever else was added.
        if (!component) {
            // One component without keys leaves the intersection without keys.
            m_empty = true;
            return;
        }
        m_components.push_back(std::move(component));
    }

    template <bool UniqueKeys>
    std::unique_ptr<FT_Iterator> FT_ANDIteratorFactory<UniqueKeys>::release(int direction, bool lazy)
    {
        if (m_empty || m_components.empty()) {
            return nullptr;
        }
        // A single component is returned as it stands, with no join wrapped around it.
        if (m_components.size() == 1) {
            std::unique_ptr<FT_Iterator> single = std::move(m_components.front());
            m_components.clear();
            return single;
        }
        auto join = std::make_unique<FT_JoinANDIterator<UniqueKeys>>(std::move(m_components), direction, lazy);
        // After the move, clear leaves the component list in a known empty state.
        m_components.clear();
        return join;
    }

    template class FT_ANDIteratorFactory<true>;
    template class FT_ANDIteratorFactory<false>;

}
