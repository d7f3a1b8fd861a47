/*
 * Each candidate comes from the positive child and is kept only when no negated child stands on
 * it. The negated children sit in a heap keyed by their current key, nearest first in the walk's
 * direction, and only the root is joined towards a candidate. So a negated child moves only once a
 * candidate reaches its key. Every move of the positive child (step, join, limit, refresh) ends in
 * skipRefused. After any change to the set of negated children, makeHeap must run before the next
 * accept.
 */
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"

#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"

#include <algorithm>
#include <stdexcept>

namespace vln
{

    FT_ANDNOTIterator::FT_ANDNOTIterator(std::uint64_t uid, std::vector<std::unique_ptr<FT_Iterator>> &&children,
                                         int direction, bool lazy)
        : FT_Iterator(uid), m_direction(direction), m_children(std::move(children))
    {
        if (m_children.empty()) {
            THROWF(InputException) << "Needed at least 1 inner-iterator";
        }
        // The heap is filled even for a lazy build: the first join must already
        // exclude what the negated children hold.
        m_heap.reserve(m_children.size() - 1);
        // Children from index 1 on are the negated ones. A child already at its end can refuse
        // nothing, so it never enters the heap.
        for (std::size_t i = 1; i < m_children.size(); ++i) {
            FT_Iterator *child = m_children[i].get();
            if (!child->isEnd()) {
                m_heap.push_back({child, child->getKey().getValue()});
            }
        }
        makeHeap();
        // With lazy set, the first stand may be a refused key until a step or join runs
        // skipRefused.
        if (!lazy && !positive().isEnd()) {
            skipRefused();
        }
    }

    FT_ANDNOTIterator::FT_ANDNOTIterator(std::vector<std::unique_ptr<FT_Iterator>> &&children, int direction,
                                         bool lazy)
        : FT_ANDNOTIterator(FT_IteratorBase::nextUID(), std::move(children), direction, lazy)
    {
    }

    void FT_ANDNOTIterator::makeHeap()
    {
        // Bottom-up heap build: it sifts down every node that has a child, from the last one back
        // to the root. For 5 items, i starts at 2, and the loop sifts index 1 (children 3 and 4),
        // then index 0.
        for (std::size_t i = m_heap.size() / 2; i-- > 0;) {
            siftDown(i);
        }
    }

    void FT_ANDNOTIterator::siftDown(std::size_t at)
    {
        const std::size_t count = m_heap.size();
        for (;;) {
            const std::size_t left = 2 * at + 1;
            if (left >= count) {
                return;
            }
            std::size_t child = left;
            if (left + 1 < count && above(m_heap[left + 1].key, m_heap[left].key)) {
                child = left + 1;
            }
            // Stops once the nearer child does not belong above this node, so the heap order holds
            // below it.
            if (!above(m_heap[child].key, m_heap[at].key)) {
                return;
            }
            std::swap(m_heap[at], m_heap[child]);
            at = child;
        }
    }

    void FT_ANDNOTIterator::removeRoot()
    {
        // With one item this copies the root onto itself and pops it. The sift then sees an empty
        // heap and returns.
        m_heap.front() = m_heap.back();
        m_heap.pop_back();
        siftDown(0);
    }

    bool FT_ANDNOTIterator::accept(std::uint64_t key)
    {
        while (!m_heap.empty()) {
            HeapItem &root = m_heap.front();
            // The nearest negated key equals the candidate: some negated child holds it.
            if (root.key == key) {
                return false;
            }
            // The nearest negated key lies past the candidate: no negated child can
            // hold it any more.
            if (descending() ? root.key < key : root.key > key) {
                return true;
            }
            // The root lags behind the candidate, so it is joined up to it. If the join lands, the
            // root takes its new key and sinks. Example, ascending with negated keys 3 and 7 and
            // candidate 5: 3 joins to, say, 8, then 7 is the root and lies past 5, so 5 is
            // accepted.
            if (root.child->join(key_t::fromValue(key), joinDirection())) {
                root.key = root.child->getKey().getValue();
                siftDown(0);
            } else {
                // A failed join means the child has nothing at or past the candidate, so it leaves
                // the heap for good.
                removeRoot();
            }
        }
        return true;
    }

    void FT_ANDNOTIterator::stepPositive()
    {
        if (descending()) {
            positive().stepBackward();
        } else {
            positive().stepForward();
        }
    }

    void FT_ANDNOTIterator::skipRefused()
    {
        // Ends on the first accepted key or at the positive child's end. Because the heap only
        // ever moves forward in the join direction, the loop costs at most one pass over each
        // child's keys.
        while (!positive().isEnd() && !accept(positive().getKey().getValue())) {
            stepPositive();
        }
    }

    void FT_ANDNOTIterator::position()
    {
        makeHeap();
        skipRefused();
    }

    void FT_ANDNOTIterator::next(key_t *key)
    {
        if (key) {
            *key = getKey();
        }
        stepBackward();
    }

    void FT_ANDNOTIterator::stepForward()
    {
        if (positive().isEnd()) {
            return;
        }
        positive().stepForward();
        skipRefused();
    }

    void FT_ANDNOTIterator::stepBackward()
    {
        if (positive().isEnd()) {
            return;
        }
        positive().stepBackward();
        skipRefused();
    }

    bool FT_ANDNOTIterator::join(key_t key, int)
    {
        // The caller's direction is ignored; both the positive join and the negated joins use this
        // iterator's own direction.
        if (!positive().join(key, joinDirection())) {
            return false;
        }
        skipRefused();
        return !positive().isEnd();
    }

    void FT_ANDNOTIterator::joinBound(key_t)
    {
        THROWF(InternalException) << "FT_ANDNOTIterator::joinBound not supported";
    }

    std::optional<FT_ANDNOTIterator::key_t> FT_ANDNOTIterator::peek(key_t)
    {
        throw std::runtime_error("FT_ANDNOTIterator::peek not implemented");
    }

    std::unique_ptr<FT_Iterator> FT_ANDNOTIterator::beginTyped(int direction) const
    {
        std::vector<std::unique_ptr<FT_Iterator>> clones;
        clones.reserve(m_children.size());
        for (const auto &child : m_children) {
            clones.push_back(child->beginTyped(direction));
        }
        // The copy keeps this iterator's id and is built non-lazily, so it starts on an accepted
        // key.
        return std::make_unique<FT_ANDNOTIterator>(getUID(), std::move(clones), direction, false);
    }

    bool FT_ANDNOTIterator::limitBy(key_t key)
    {
        if (!positive().limitBy(key)) {
            return false;
        }
        // Negated children that refuse the limit, or end under it, are dropped from the heap. The
        // kept items are in no heap order, which is why position() rebuilds the heap.
        std::vector<HeapItem> kept;
        kept.reserve(m_heap.size());
        for (const HeapItem &item : m_heap) {
            if (item.child->limitBy(key) && !item.child->isEnd()) {
                kept.push_back({item.child, item.child->getKey().getValue()});
            }
        }
        m_heap = std::move(kept);
        position();
        return true;
    }

    void FT_ANDNOTIterator::scanQueryTree(ScanCallback callback, int depth) const
    {
        FT_Iterator::scanQueryTree(m_children, callback, depth);
    }

    std::uint64_t FT_ANDNOTIterator::getDepth() const
    {
        return FT_Iterator::getDepth(m_children);
    }

    bool FT_ANDNOTIterator::forAll(const Predicate &predicate) const
    {
        return FT_Iterator::forAll(m_children, predicate);
    }

    FT_Iterator::RefreshResult FT_ANDNOTIterator::refresh(const RefreshCallback &callback)
    {
        const RefreshResult own = callback(*this);
        // The callback handled this node itself, so the children are left untouched.
        if (own.first) {
            return own;
        }
        RefreshResult answer = positive().refresh(callback);
        // Only when the positive child reports both flags set are refused keys skipped again. The
        // second flag is cleared if that skip runs the positive child to its end.
        if (answer.first && answer.second) {
            skipRefused();
            if (positive().isEnd()) {
                answer.second = false;
            }
        }
        return answer;
    }

    FT_IteratorBase *FT_ANDNOTIterator::find(std::uint64_t uid)
    {
        // Depth-first: this node first, then each child in stored order, with the positive child
        // first.
        if (uid == getUID()) {
            return this;
        }
        for (const auto &child : m_children) {
            if (FT_IteratorBase *found = child->find(uid)) {
                return found;
            }
        }
        return nullptr;
    }

    std::vector<const FT_Iterator *> FT_ANDNOTIterator::negated() const
    {
        std::vector<const FT_Iterator *> result;
        result.reserve(m_children.size() - 1);
        for (std::size_t i = 1; i < m_children.size(); ++i) {
            result.push_back(m_children[i].get());
        }
        return result;
    }

    std::ostream &FT_ANDNOTIterator::dump(std::ostream &os) const
    {
        os << "ANDNOT@" << static_cast<const void *>(this);
        std::vector<const FT_Iterator *> all{&positive()};
        for (const FT_Iterator *child : negated()) {
            all.push_back(child);
        }
        ft::dumpChildren(os, all);
        return os;
    }

    void FT_ANDNOTIterator::getSignature(std::vector<std::byte> &out) const
    {
        std::vector<std::byte> first;
        positive().getSignature(first);
        // The digest of the negated children is appended after the positive child's signature, and
        // one SHA-256 over the whole buffer goes to out.
        ft::appendChildrenDigest(negated(), first);
        sha256Append(first.data(), first.data() + first.size(), out);
    }

    double FT_ANDNOTIterator::compareToImpl(const FT_IteratorBase &other) const
    {
        if (other.typeInfo() != typeid(FT_ANDNOTIterator)) {
            return 1.0;
        }
        const auto &that = static_cast<const FT_ANDNOTIterator &>(other);
        const double a = positive().compareTo(that.positive());
        const std::vector<const FT_Iterator *> mine = negated();
        const std::vector<const FT_Iterator *> theirs = that.negated();
        // s: how much of the negation differs; without negations here it is 0.
        double s = 0.0;
        // When this side has no negations, s stays 0 whatever the other side holds, and the result
        // is a alone.
        if (!mine.empty() && mine.size() <= theirs.size()) {
            s = ft::pairedDistanceSum(mine, theirs) / static_cast<double>(theirs.size());
        } else if (mine.size() > theirs.size()) {
            // More negations here than there: every one of theirs picks its partner here,
            // and each of ours left without one counts as fully different; over the
            // larger count s stays in [0, 1] and grows with every unmatched negation.
            const double paired = ft::pairedDistanceSum(theirs, mine);
            const auto unpaired = static_cast<double>(mine.size() - theirs.size());
            s = (paired + unpaired) / static_cast<double>(mine.size());
        }
        return 1.0 - (1.0 - s) * (1.0 - a);
    }

    void FT_ANDNOTIterator::serializeFTIterator(std::vector<std::byte> &out) const
    {
        ft::appendValue(out, serial::typeId<UniqueAddress>());
        ft::appendDirection(out, m_direction);
        // The count includes the positive child, so it is always at least 1.
        ft::appendValue(out, static_cast<std::uint64_t>(m_children.size()));
        for (const auto &child : m_children) {
            child->serialize(out);
        }
    }

}
