/*
 * Merges the key streams of child query iterators into one union by keeping every live child in a
 * binary heap keyed by its current key, so the heap root is always the next key in the join's
 * direction. A step moves the root child and re-settles it in the heap. OR moves one child per
 * step, so a key shared by several children repeats; ORX keeps moving children while the root
 * still holds the key just left. After steps, join and refresh, the current key copies the root's
 * key, and an empty heap means the end. The factories collect components and hand them to the join
 * constructor, which moves them out.
 */
#include "core/collections/full_text/FT_ORXIterator.hpp"

#include <algorithm>

namespace vln
{

    // Standard sift-up, where the new item climbs only while strictly above its parent. So when a
    // child already stands at the root on 9, a second child on 9 stays below it and the earlier
    // child keeps the root.
    void FT_JoinORXIterator::Heap::push(HeapItem item)
    {
        std::size_t at = m_items.size();
        m_items.push_back(item);
        while (at > 0) {
            const std::size_t parent = (at - 1) / 2;
            if (!above(m_items[at].key, m_items[parent].key)) {
                break;
            }
            std::swap(m_items[at], m_items[parent]);
            at = parent;
        }
    }

    // Moves the last item into the root slot and sifts it down. With a single item, the slot is
    // overwritten by itself and popped, leaving the heap empty, so siftDown must not run.
    void FT_JoinORXIterator::Heap::removeRoot()
    {
        m_items.front() = m_items.back();
        m_items.pop_back();
        if (!m_items.empty()) {
            siftDown();
        }
    }

    // Walks down from the root, swapping with the better child while that child is strictly above
    // the current item. An equal key stops the walk, so there is at most one swap per level.
    void FT_JoinORXIterator::Heap::siftDown()
    {
        std::size_t at = 0;
        const std::size_t count = m_items.size();
        for (;;) {
            const std::size_t left = 2 * at + 1;
            if (left >= count) {
                return;
            }
            std::size_t child = left;
            // The right child wins a tie.
            if (left + 1 < count && !above(m_items[left].key, m_items[left + 1].key)) {
                child = left + 1;
            }
            if (!above(m_items[child].key, m_items[at].key)) {
                return;
            }
            std::swap(m_items[at], m_items[child]);
            at = child;
        }
    }

    // Null entries are dropped, so callers may pass empty slots. A lazy join builds no heap and
    // stands on no key; its first operation must be a join, which builds the descending heap.
    // Otherwise the key is the root of the own heap, or the join is ended when every child is
    // already at its end.
    FT_JoinORXIterator::FT_JoinORXIterator(std::uint64_t uid, std::vector<std::unique_ptr<FT_Iterator>> &children,
                                           int direction, bool is_orx, bool lazy)
        : FT_Iterator(uid), m_direction(direction), m_is_orx(is_orx)
    {
        m_children.reserve(children.size());
        for (auto &child : children) {
            if (child) {
                m_children.push_back(std::move(child));
            }
        }
        if (lazy) {
            return;
        }
        Heap &heap = ownHeap();
        buildHeap(heap);
        if (heap.empty()) {
            m_end = true;
        } else {
            m_key = key_t::fromValue(heap.root().key);
        }
    }

    FT_JoinORXIterator::FT_JoinORXIterator(std::vector<std::unique_ptr<FT_Iterator>> &children, int direction,
                                           bool is_orx, bool lazy)
        : FT_JoinORXIterator(FT_IteratorBase::nextUID(), children, direction, is_orx, lazy)
    {
    }

    // Pushes only children not at their end. It does not clear the heap first, so callers hand it
    // an empty one: the constructor's fresh heap, the emptied heap in join, or the heap after
    // limitBy's clear.
    void FT_JoinORXIterator::buildHeap(Heap &heap)
    {
        for (const auto &child : m_children) {
            if (!child->isEnd()) {
                heap.push({child.get(), child->getKey().getValue(), false});
            }
        }
    }

    void FT_JoinORXIterator::settleRoot(Heap &heap)
    {
        HeapItem &root = heap.root();
        if (root.child->isEnd()) {
            root.ended = true;
            heap.removeRoot();
        } else {
            root.key = root.child->getKey().getValue();
            heap.siftDown();
        }
    }

    // An empty heap ends the join at once, whichever heap is passed. Example, descending, with
    // child A on 9 then 5 and child B on 9 then 7, and A at the root. OR moves A to 5, B's 9 rises
    // and the key stays 9; the next step gives 7. ORX moves A to 5, sees B still on 9, moves B to
    // 7, and stands on 7.
    void FT_JoinORXIterator::step(Heap &heap, bool forward)
    {
        if (heap.empty()) {
            m_end = true;
            return;
        }
        // The key being left; ORX compares against it to skip every duplicate.
        const std::uint64_t key = heap.root().key;
        do {
            FT_Iterator &child = *heap.root().child;
            if (forward) {
                child.stepForward();
            } else {
                child.stepBackward();
            }
            settleRoot(heap);
            // OR moves one child only: another child on the same key is the next root,
            // so the key comes out again. ORX moves every child past the key.
        } while (m_is_orx && !heap.empty() && heap.root().key == key);
        if (heap.empty()) {
            m_end = true;
        } else {
            m_key = key_t::fromValue(heap.root().key);
        }
    }

    // Copies the key before moving, as the base contract requires, and always works on the
    // descending heap.
    void FT_JoinORXIterator::next(key_t *key)
    {
        if (key) {
            *key = m_key;
        }
        step(m_backward, false);
    }

    void FT_JoinORXIterator::stepForward() { step(m_forward, true); }

    void FT_JoinORXIterator::stepBackward() { step(m_backward, false); }

    // Example, descending, wanted 6, children on 9 and 8. The child on 9 is joined to at most 6,
    // lands on 4 and sinks. The child on 8 lands on 6, the root now satisfies 6 <= 6, and the join
    // stands on 6. A child whose join fails has ended and leaves the heap.
    bool FT_JoinORXIterator::join(key_t key, int)
    {
        const std::uint64_t wanted = key.getValue();
        const bool descending = ft::isDescending(m_direction);
        Heap &heap = ownHeap();
        if (descending && heap.empty()) {
            // A lazily built join makes its heap here.
            buildHeap(heap);
        }
        while (!heap.empty()) {
            HeapItem &root = heap.root();
            // The root holds the extreme key of the heap, so the first root on or past the target
            // is the nearest key any child can give.
            if (descending ? root.key <= wanted : root.key >= wanted) {
                m_key = key_t::fromValue(root.key);
                return true;
            }
            if (root.child->join(key, descending ? -1 : 1)) {
                root.key = root.child->getKey().getValue();
                heap.siftDown();
            } else {
                heap.removeRoot();
            }
        }
        m_end = true;
        return false;
    }

    // The current key can only fall: it becomes the smallest key reported by any child that is not
    // at its end, starting from the key held before. A child landing exactly on `key` stops the
    // loop, so the children after it are not moved.
    void FT_JoinORXIterator::joinBound(key_t key)
    {
        for (const auto &child : m_children) {
            child->joinBound(key);
            // An ended child has no key to offer as a bound.
            if (child->isEnd()) {
                continue;
            }
            const key_t found = child->getKey();
            m_key = std::min(m_key, found);
            if (found == key) {
                break;
            }
        }
    }

    // Example, descending, key 6, with children answering 4 and 5: 5 wins as the larger. An answer
    // equal to 6 ends the search, since nothing can be nearer.
    std::optional<FT_JoinORXIterator::key_t> FT_JoinORXIterator::peek(key_t key)
    {
        // The nearest answer in the join's direction is where a join would land.
        const bool descending = ft::isDescending(m_direction);
        std::optional<key_t> best;
        for (const auto &child : m_children) {
            const std::optional<key_t> answer = child->peek(key);
            if (!answer) {
                continue;
            }
            if (!best || (descending ? *answer > *best : *answer < *best)) {
                best = answer;
            }
            if (*answer == key) {
                break;
            }
        }
        return best;
    }

    // ORX never yields a key twice. For OR, a duplicate is either another child on the root's key
    // or a repeat inside the root child itself, which is checked last.
    bool FT_JoinORXIterator::isNextKeyDuplicated() const
    {
        if (m_is_orx) {
            return false;
        }
        const Heap &heap = ownHeap();
        if (heap.empty()) {
            return false;
        }
        // Any other item on the root's key has an ancestor on it too, so looking at
        // the root's two children is enough.
        const std::uint64_t key = heap.root().key;
        for (std::size_t i = 1; i <= 2 && i < heap.size(); ++i) {
            if (heap.at(i).key == key) {
                return true;
            }
        }
        return heap.root().child->isNextKeyDuplicated();
    }

    // Clones keep this join's id, so find can locate the matching node in the clone. The clone is
    // always built eagerly, never lazily.
    std::unique_ptr<FT_Iterator> FT_JoinORXIterator::beginTyped(int direction) const
    {
        std::vector<std::unique_ptr<FT_Iterator>> clones;
        clones.reserve(m_children.size());
        for (const auto &child : m_children) {
            clones.push_back(child->beginTyped(direction));
        }
        return std::make_unique<FT_JoinORXIterator>(getUID(), clones, direction, m_is_orx, false);
    }

    // The children's own answers are ignored; the result is true when at least one child is not at
    // its end after limiting. Both heaps are cleared so that buildHeap starts from empty.
    bool FT_JoinORXIterator::limitBy(key_t key)
    {
        for (const auto &child : m_children) {
            child->limitBy(key);
        }
        m_forward.clear();
        m_backward.clear();
        Heap &heap = ownHeap();
        buildHeap(heap);
        return !heap.empty();
    }

    void FT_JoinORXIterator::scanQueryTree(ScanCallback callback, int depth) const
    {
        FT_Iterator::scanQueryTree(m_children, callback, depth);
    }

    std::uint64_t FT_JoinORXIterator::getDepth() const
    {
        return FT_Iterator::getDepth(m_children);
    }

    bool FT_JoinORXIterator::forAll(const Predicate &predicate) const
    {
        return FT_Iterator::forAll(m_children, predicate);
    }

    // The callback sees this join first. Only when it reports no change is the root child
    // refreshed, and only that child, since it stands on the current key. A child that is no
    // longer valid leaves the heap, and the join stays valid while any other child remains.
    FT_Iterator::RefreshResult FT_JoinORXIterator::refresh(const RefreshCallback &callback)
    {
        const RefreshResult own = callback(*this);
        if (own.first) {
            return own;
        }
        Heap &heap = ownHeap();
        if (heap.empty()) {
            return own;
        }
        RefreshResult answer = heap.root().child->refresh(callback);
        if (!answer.first) {
            return answer;
        }
        if (answer.second) {
            settleRoot(heap);
        } else {
            heap.removeRoot();
            answer.second = !heap.empty();
        }
        // The current key follows the heap, as after a step.
        if (heap.empty()) {
            m_end = true;
        } else {
            m_key = key_t::fromValue(heap.root().key);
        }
        return answer;
    }

    // Reads whichever heap holds items, since only the heap of the join's own direction is filled.
    std::uint64_t FT_JoinORXIterator::getCurrentChildId() const
    {
        const Heap &heap = m_forward.empty() ? m_backward : m_forward;
        // Without a current key there is no child to name; 0 is no iterator's id.
        return heap.empty() ? 0 : heap.root().child->getUID();
    }

    std::vector<const FT_Iterator *> FT_JoinORXIterator::getChildren() const
    {
        std::vector<const FT_Iterator *> children;
        children.reserve(m_children.size());
        for (const auto &child : m_children) {
            children.push_back(child.get());
        }
        return children;
    }

    FT_IteratorBase *FT_JoinORXIterator::find(std::uint64_t uid)
    {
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

    std::ostream &FT_JoinORXIterator::dump(std::ostream &os) const
    {
        os << (m_is_orx ? "ORX" : "OR") << "@" << static_cast<const void *>(this);
        ft::dumpChildren(os, getChildren());
        return os;
    }

    void FT_JoinORXIterator::getSignature(std::vector<std::byte> &out) const
    {
        ft::appendChildrenDigest(getChildren(), out);
    }

    // Against another union, the lists are ordered so that `first` is the shorter, and each extra
    // child of the longer list counts as distance 1. Example: 2 and 3 children with a paired sum
    // of 0.5 give (1 + 0.5) / 3 = 0.5.
    double FT_JoinORXIterator::compareToImpl(const FT_IteratorBase &other) const
    {
        if (other.typeInfo() == typeid(FT_JoinORXIterator)) {
            std::vector<const FT_Iterator *> first = getChildren();
            std::vector<const FT_Iterator *> second = static_cast<const FT_JoinORXIterator &>(other).getChildren();
            if (second.size() < first.size()) {
                std::swap(first, second);
            }
            // Two unions without children are the same (empty) query.
            if (second.empty()) {
                return 0.0;
            }
            const double unpaired = static_cast<double>(second.size() - first.size());
            return (unpaired + ft::pairedDistanceSum(first, second)) / static_cast<double>(second.size());
        }
        // Against any other iterator, a union is only as near as its nearest child, diluted by the
        // rest. With n = 4 and the nearest child at 0.2 the result is (3 + 0.2) / 4 = 0.8; a
        // childless union is at 1.0.
        if (m_children.empty()) {
            return 1.0;
        }
        double nearest = 1.0;
        for (const auto &child : m_children) {
            nearest = std::min(nearest, child->compareTo(other));
        }
        const auto n = static_cast<double>(m_children.size());
        return (n - 1.0 + nearest) / n;
    }

    void FT_JoinORXIterator::serializeFTIterator(std::vector<std::byte> &out) const
    {
        ft::appendValue(out, serial::typeId<UniqueAddress>());
        ft::appendDirection(out, m_direction);
        ft::appendValue(out, static_cast<std::uint8_t>(m_is_orx ? 1 : 0));
        ft::appendValue(out, static_cast<std::uint32_t>(m_children.size()));
        for (const auto &child : m_children) {
            child->serialize(out);
        }
    }

    void FT_OR_ORXIteratorFactory::add(std::unique_ptr<FT_Iterator> component)
    {
        // A component without keys adds nothing to a union.
        if (component) {
            m_components.push_back(std::move(component));
        }
    }

    std::unique_ptr<FT_Iterator> FT_OR_ORXIteratorFactory::release(int direction, bool lazy)
    {
        if (m_components.empty()) {
            return nullptr;
        }
        if (m_components.size() == 1) {
            std::unique_ptr<FT_Iterator> single = std::move(m_components.front());
            m_components.clear();
            return single;
        }
        // The constructor moves the components out and leaves null entries behind. Clearing
        // afterwards leaves the factory empty for reuse.
        auto join = std::make_unique<FT_JoinORXIterator>(m_components, direction, m_is_orx, lazy);
        m_components.clear();
        return join;
    }

    std::unique_ptr<FT_Iterator> FT_OR_ORXIteratorFactory::releaseJoin(int direction, FT_JoinORXIterator **join,
                                                                       bool lazy)
    {
        // `join` must point to writable storage: every path writes through it.
        if (m_components.empty()) {
            *join = nullptr;
            return nullptr;
        }
        auto result = std::make_unique<FT_JoinORXIterator>(m_components, direction, m_is_orx, lazy);
        m_components.clear();
        *join = result.get();
        return result;
    }

}
