/*
 * Supplies the shared machinery of query iterators: a process-wide id counter, default tree walks
 * (scan, depth, forAll) that act on one node or on a node plus a given child list, batch key
 * fetching over a restarted ascending copy, and serialization under a per-thread nesting limit. A
 * signature is the SHA-256 of an iterator's serialized bytes. Children's signatures are combined
 * by sorting them as fixed-size blobs, so child order does not change a digest. pairedDistanceSum
 * greedily pairs the children of two nodes to sum their distances.
 */
#include "core/collections/full_text/FT_Iterator.hpp"

#include "core/utils/Exceptions.hpp"
#include "core/utils/hash.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

namespace vln
{

    namespace
    {
        // fetch_add gives each constructed iterator a distinct id across threads, starting at 1;
        // relaxed order is enough because no other data is published with the counter.
        std::atomic<std::uint64_t> next_uid{1};
    }

    std::uint64_t FT_IteratorBase::nextUID() { return next_uid.fetch_add(1, std::memory_order_relaxed); }

    FT_IteratorBase::FT_IteratorBase() : m_uid(nextUID()) {}

    FT_IteratorBase::~FT_IteratorBase() = default;

    double FT_IteratorBase::compareTo(const FT_IteratorBase &other) const
    {
        // When exactly one side is simple, the non-simple side's rule decides, so a.compareTo(b)
        // and b.compareTo(a) use the same rule.
        if (isSimple() && !other.isSimple()) {
            return other.compareToImpl(*this);
        }
        return compareToImpl(other);
    }

    // Returns false once the iterator ends before count steps. For example, with 3 keys left and
    // count 5, it takes 3 steps and then returns false; count 0 returns true even at the end.
    bool FT_IteratorBase::skip(std::uint64_t count)
    {
        for (std::uint64_t i = 0; i < count; ++i) {
            if (isEnd()) {
                return false;
            }
            next(nullptr);
        }
        return true;
    }

    // Restarts descending whatever this iterator's direction; FT_FixedKeyIterator overrides
    // beginBase to keep its own direction.
    std::unique_ptr<FT_IteratorBase> FT_Iterator::beginBase() const { return beginTyped(-1); }

    bool FT_Iterator::isSimple() const
    {
        const std::uint16_t tag = getSerialTypeId();
        // Tag 1 is FT_IndexIterator. Simplicity decides which side's rule compareTo uses and how
        // appendChildrenDigest treats a child.
        return tag == 1 || tag == 2;
    }

    // Returns whether the caller's key changed and overwrites it with the current key, which is
    // the null key at the end for both iterators shown.
    bool FT_Iterator::updateKey(key_t &key) const
    {
        const key_t current = getKey();
        if (current == key) {
            return false;
        }
        key = current;
        return true;
    }

    void FT_Iterator::scanQueryTree(ScanCallback callback, int depth) const { callback(this, depth); }

    bool FT_Iterator::forAll(const Predicate &predicate) const { return predicate(*this); }

    void FT_Iterator::scanQueryTree(const Children &children, ScanCallback callback, int depth) const
    {
        callback(this, depth);
        for (const auto &child : children) {
            child->scanQueryTree(callback, depth + 1);
        }
    }

    // One more than the deepest child, so an empty child list gives 1.
    std::uint64_t FT_Iterator::getDepth(const Children &children)
    {
        std::uint64_t depth = 0;
        for (const auto &child : children) {
            depth = std::max(depth, child->getDepth());
        }
        return depth + 1;
    }

    // Preorder: the node is tested before its children, and the walk stops at the first failure.
    bool FT_Iterator::forAll(const Children &children, const Predicate &predicate) const
    {
        if (!predicate(*this)) {
            return false;
        }
        for (const auto &child : children) {
            if (!child->forAll(predicate)) {
                return false;
            }
        }
        return true;
    }

    FT_Iterator::RefreshResult FT_Iterator::refresh(const RefreshCallback &callback) { return callback(*this); }

    // Walking a fresh copy leaves this iterator's cursor alone. A full batch is flushed only when
    // another key arrives, so 5 keys with batch_size 2 give calls of 2, 2 and 1.
    void FT_Iterator::fetchKeys(const KeysCallback &callback, std::uint64_t batch_size) const
    {
        std::vector<key_t> batch;
        batch.reserve(batch_size);
        std::unique_ptr<FT_Iterator> walk = beginTyped(+1);
        while (!walk->isEnd()) {
            if (batch.size() == batch_size) {
                callback(batch.data(), batch.size());
                batch.clear();
            }
            batch.push_back(walk->getKey());
            walk->stepForward();
        }
        if (!batch.empty()) {
            callback(batch.data(), batch.size());
        }
    }

    // The depth is per thread. The guard throws before incrementing, and a constructor that throws
    // runs no destructor, so the count stays balanced.
    thread_local int ft::NestingGuard::s_depth = 0;

    ft::NestingGuard::NestingGuard()
    {
        if (s_depth >= MAX_QUERY_NESTING) {
            THROWF(InternalException) << "Query nesting too deep";
        }
        ++s_depth;
    }

    ft::NestingGuard::~NestingGuard() { --s_depth; }

    void FT_Iterator::serialize(std::vector<std::byte> &out) const
    {
        // The guard stays alive while serializeFTIterator runs, so children serialized from inside
        // it count toward the same limit.
        const ft::NestingGuard level;
        ft::appendValue(out, getSerialTypeId());
        serializeFTIterator(out);
    }

    void FT_Iterator::getSignature(std::vector<std::byte> &out) const
    {
        std::vector<std::byte> bytes;
        serialize(bytes);
        // The digest is appended to out, so repeated calls build a buffer of fixed-size blobs that
        // BlobSequence can sort.
        sha256Append(bytes.data(), bytes.data() + bytes.size(), out);
    }

    FT_IteratorBase *FT_Iterator::find(std::uint64_t uid) { return uid == getUID() ? this : nullptr; }

    // Holds the buffer by reference and sorts it in place; the size must be a whole number of
    // blobs.
    BlobSequence::BlobSequence(std::vector<std::byte> &buffer) : m_buffer(buffer)
    {
        if (buffer.size() % BLOB_SIZE != 0) {
            THROWF(InternalException) << "Invalid size of the byte sequence";
        }
    }

    void BlobSequence::sort()
    {
        struct Blob
        {
            std::byte bytes[BLOB_SIZE];
        };
        static_assert(sizeof(Blob) == BLOB_SIZE);
        std::vector<Blob> blobs(size());
        if (blobs.empty()) {
            return;
        }
        std::memcpy(blobs.data(), m_buffer.data(), m_buffer.size());
        std::sort(blobs.begin(), blobs.end(), [](const Blob &a, const Blob &b) {
            // memcmp compares as unsigned bytes.
            return std::memcmp(a.bytes, b.bytes, BLOB_SIZE) < 0;
        });
        std::memcpy(m_buffer.data(), blobs.data(), m_buffer.size());
    }

    namespace ft
    {
        void sortedSignatures(const std::vector<const FT_Iterator *> &children, std::vector<std::byte> &scratch)
        {
            for (const FT_Iterator *child : children) {
                child->getSignature(scratch);
            }
            BlobSequence(scratch).sort();
        }

        void appendChildrenDigest(const std::vector<const FT_Iterator *> &children, std::vector<std::byte> &out)
        {
            std::vector<std::byte> scratch;
            std::vector<const FT_Iterator *> simple;
            std::vector<const FT_Iterator *> other;
            for (const FT_Iterator *child : children) {
                (child->isSimple() ? simple : other).push_back(child);
            }
            // Simple children stand for one another: only the smallest signature counts.
            sortedSignatures(simple, scratch);
            // After sorting, only the first blob is kept, which is the smallest. Three simple
            // children count as one blob; the other children's blobs are then added and the whole
            // set is sorted again before hashing.
            if (scratch.size() > BlobSequence::BLOB_SIZE) {
                scratch.resize(BlobSequence::BLOB_SIZE);
            }
            for (const FT_Iterator *child : other) {
                child->getSignature(scratch);
            }
            BlobSequence(scratch).sort();
            sha256Append(scratch.data(), scratch.data() + scratch.size(), out);
        }

        // Each child of first takes the nearest unpaired child of second, with ties going to the
        // earliest. Leftover children on either side add nothing to the sum.
        double pairedDistanceSum(const std::vector<const FT_Iterator *> &first,
                                 const std::vector<const FT_Iterator *> &second)
        {
            std::vector<bool> paired(second.size(), false);
            double sum = 0.0;
            for (const FT_Iterator *child : first) {
                std::size_t best = second.size();
                double best_distance = std::numeric_limits<double>::infinity();
                for (std::size_t i = 0; i < second.size(); ++i) {
                    if (paired[i]) {
                        continue;
                    }
                    const double distance = child->compareTo(*second[i]);
                    if (distance < best_distance) {
                        best_distance = distance;
                        best = i;
                    }
                }
                if (best == second.size()) {
                    break;
                }
                paired[best] = true;
                sum += best_distance;
            }
            return sum;
        }

        void dumpChildren(std::ostream &os, const std::vector<const FT_Iterator *> &children)
        {
            os << "[";
            bool first = true;
            for (const FT_Iterator *child : children) {
                if (!first) {
                    os << ",";
                }
                first = false;
                child->dump(os);
            }
            os << "]";
        }
    }

}
