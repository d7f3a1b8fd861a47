// Query iterators: a query over object keys runs as a tree of these.
//
// Contract:
// - Keys are UniqueAddress values ordered as unsigned 64-bit integers. Every
//   iterator has a fixed direction, -1 (descending) or +1 (ascending); any value
//   below 1 counts as descending. A join and its children share one direction.
// - An iterator stands on its first key once built (unless built lazily, when its
//   first operation must be a join), keeps that key until moved and, once ended,
//   stays ended; beginTyped/beginBase give a fresh walk.
// - Every node has an id from one process-wide counter (nextUID, starting at 1).
//   Clones of joins keep the id of the iterator they were cloned from, so a node
//   can be found again in a clone (find); leaves without an index take fresh ids.
// - A join owns its children exclusively; a factory owns what was added to it until
//   release. Every operation that makes an iterator returns an owning pointer; a
//   null result means no key can exist.
// - compareTo: a distance in [0, 1] between two query trees (0 the same query).
//   getSignature appends a 32-byte SHA-256 digest that does not depend on the order
//   of a join's children, nor on a join's direction or flags.
// - serialize: a u16 type tag, then the class's body (serializeFTIterator).
// - Unsupported operations throw std::runtime_error "Not implemented".
// - Iterators and factories belong to one thread at a time; only the id counter is
//   shared between threads (atomic).
#pragma once

#include "core/memory/Address.hpp"
#include "core/serialization/Serializable.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vln
{

    class Snapshot;

    class FT_IteratorBase
    {
    public:
        using key_t = UniqueAddress;

        // Takes a fresh id.
        FT_IteratorBase();
        explicit FT_IteratorBase(std::uint64_t uid) noexcept : m_uid(uid) {}
        FT_IteratorBase(const FT_IteratorBase &) = delete;
        FT_IteratorBase &operator=(const FT_IteratorBase &) = delete;
        virtual ~FT_IteratorBase();

        virtual bool isEnd() const = 0;
        // Writes the current key through `key` when it is not null, then makes one move.
        virtual void next(key_t *key = nullptr) = 0;
        virtual const std::type_info &keyTypeInfo() const = 0;
        // The most-derived class: two iterators are of one class when these are equal.
        virtual const std::type_info &typeInfo() const = 0;
        virtual std::ostream &dump(std::ostream &os) const = 0;
        virtual std::unique_ptr<FT_IteratorBase> beginBase() const = 0;
        // This iterator when its id matches, else the first match among its children
        // (depth first, in child order), else null.
        virtual FT_IteratorBase *find(std::uint64_t uid) = 0;
        virtual bool isSimple() const { return false; }
        // A composite iterator decides how it relates to a simple one: when exactly
        // this side is simple, the other side's rule is used.
        virtual double compareTo(const FT_IteratorBase &other) const;
        virtual void getSignature(std::vector<std::byte> &out) const = 0;
        // count moves with next; false as soon as the iterator is at its end before a move.
        virtual bool skip(std::uint64_t count);
        virtual double compareToImpl(const FT_IteratorBase &other) const = 0;

        std::uint64_t getUID() const noexcept { return m_uid; }

        static std::uint64_t nextUID();

    private:
        const std::uint64_t m_uid;
    };

    class FT_Iterator : public FT_IteratorBase, public serial::Serializable
    {
    public:
        // changed, valid
        using RefreshResult = std::pair<bool, bool>;
        using RefreshCallback = std::function<RefreshResult(const FT_Iterator &)>;
        using ScanCallback = std::function<void(const FT_Iterator *, int depth)>;
        using Predicate = std::function<bool(const FT_Iterator &)>;
        // Hands over `count` keys in ascending order.
        using KeysCallback = std::function<void(const key_t *keys, std::size_t count)>;

        // Takes a fresh id.
        FT_Iterator() = default;
        explicit FT_Iterator(std::uint64_t uid) noexcept : FT_IteratorBase(uid) {}

        const std::type_info &keyTypeInfo() const override { return typeid(key_t); }
        // The iterator tree restarted, descending.
        std::unique_ptr<FT_IteratorBase> beginBase() const override;
        // Index, bound and range-to-query iterators (tags 1 and 2).
        bool isSimple() const override;

        virtual void getKey(key_t &key) const { key = getKey(); }
        // Defined only while not at the end.
        virtual key_t getKey() const = 0;
        // Stores the current key in `key` and answers true when the two differ.
        virtual bool updateKey(key_t &key) const;
        virtual void stepForward() = 0;
        virtual void stepBackward() = 0;
        // Moves to the first key at or past `key` in `direction` (never against it);
        // false, and ended, when there is none.
        virtual bool join(key_t key, int direction) = 0;
        virtual void joinBound(key_t key) = 0;
        // The key a join towards `key` would reach, without moving.
        virtual std::optional<key_t> peek(key_t key) = 0;
        virtual bool isNextKeyDuplicated() const = 0;
        virtual std::unique_ptr<FT_Iterator> beginTyped(int direction) const = 0;
        // No key at or beyond `key` in the iterator's direction is produced afterwards.
        virtual bool limitBy(key_t key) = 0;
        virtual void scanQueryTree(ScanCallback callback, int depth = 0) const;
        virtual std::uint64_t getDepth() const { return 1; }
        virtual void stop() = 0;
        virtual bool forAll(const Predicate &predicate) const;
        virtual RefreshResult refresh(const RefreshCallback &callback);
        // Every key of the query, ascending, in batches of `batch_size` (at least 1).
        virtual void fetchKeys(const KeysCallback &callback, std::uint64_t batch_size) const;
        virtual std::uint16_t getSerialTypeId() const = 0;
        virtual void serializeFTIterator(std::vector<std::byte> &out) const = 0;

    protected:
        using Children = std::vector<std::unique_ptr<FT_Iterator>>;
        // The tree walks every join makes over its children the same way.
        void scanQueryTree(const Children &children, ScanCallback callback, int depth) const;
        static std::uint64_t getDepth(const Children &children);
        bool forAll(const Children &children, const Predicate &predicate) const;

    public:

        // The tag, then the body.
        void serialize(std::vector<std::byte> &out) const override;

        // Leaves without an index sign their own byte form.
        void getSignature(std::vector<std::byte> &out) const override;
        FT_IteratorBase *find(std::uint64_t uid) override;
    };

    // Joins assemble their query through a factory.
    class FT_IteratorFactory
    {
    public:
        virtual ~FT_IteratorFactory() = default;
        virtual void add(std::unique_ptr<FT_Iterator> component) = 0;
        // Null when nothing usable was added; the single component itself when there is
        // one; else a join over all. The factory keeps no component afterwards.
        virtual std::unique_ptr<FT_Iterator> release(int direction, bool lazy = false) = 0;
        virtual void clear() = 0;
    };

    // A byte buffer read as a sequence of 32-byte signatures; joins sort their
    // children's signatures so that the order of the children cannot matter.
    class BlobSequence
    {
    public:
        static constexpr std::size_t BLOB_SIZE = 32;

        // Throws InternalException "Invalid size of the byte sequence" unless the
        // buffer holds whole blobs.
        explicit BlobSequence(std::vector<std::byte> &buffer);

        std::size_t size() const noexcept { return m_buffer.size() / BLOB_SIZE; }
        // Ascending unsigned byte-wise order.
        void sort();

    private:
        std::vector<std::byte> &m_buffer;
    };

    namespace ft
    {
        // Little-endian fixed-width append; the host is little-endian (Foundation.hpp).
        template <typename T> void appendValue(std::vector<std::byte> &out, T value)
        {
            static_assert(std::is_trivially_copyable_v<T>);
            const std::size_t at = out.size();
            out.resize(at + sizeof(T));
            std::memcpy(out.data() + at, &value, sizeof(T));
        }

        // A direction is stored as the low byte of its 32-bit value (-1 as 0xFF).
        inline void appendDirection(std::vector<std::byte> &out, int direction)
        {
            appendValue(out, static_cast<std::uint8_t>(static_cast<std::uint32_t>(direction) & 0xFF));
        }

        inline bool isDescending(int direction) noexcept { return direction < 1; }

        // How deep query trees and chains of inner sorts may nest where they are
        // written or read: a stored query is untrusted, and every level costs a
        // frame of the reader's recursion. Writers refuse the same depth, so that
        // nothing is written that cannot be read back.
        constexpr int MAX_QUERY_NESTING = 256;

        // Counts one level of nesting on this thread for its lifetime; the level
        // beyond MAX_QUERY_NESTING throws InternalException "Query nesting too deep".
        class NestingGuard
        {
        public:
            NestingGuard();
            ~NestingGuard();
            NestingGuard(const NestingGuard &) = delete;
            NestingGuard &operator=(const NestingGuard &) = delete;

        private:
            static thread_local int s_depth;
        };

        // The children's signatures, sorted as 32-byte blocks.
        void sortedSignatures(const std::vector<const FT_Iterator *> &children, std::vector<std::byte> &scratch);

        // Joins write the children's signatures and keep only the smallest one of the
        // simple children, then sign the sorted whole.
        void appendChildrenDigest(const std::vector<const FT_Iterator *> &children, std::vector<std::byte> &out);

        // Greedy pairing for join distances: for each child of `first` in order, the
        // not yet paired child of `second` at the smallest compareTo distance (the
        // first one wins a tie). Returns the sum of the paired distances.
        double pairedDistanceSum(const std::vector<const FT_Iterator *> &first,
                                 const std::vector<const FT_Iterator *> &second);

        void dumpChildren(std::ostream &os, const std::vector<const FT_Iterator *> &children);
    }

}
