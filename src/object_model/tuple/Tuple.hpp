// Tuple: the persistent tuple, a fixed number of stored members written once
// into a single record.
//
// Stored form o_tuple (one unique allocation, exactly 12 + k + 9 n bytes):
//    0 u16 0
//    2 8   object header (tag and object references)
//   10 u16 instance id
//   12 k   item count n: packed unsigned (7-bit groups, most significant
//          first, high bit set on every byte but the last), 1 to 5 bytes
//   12+k   n o_typed_items in index order
//
// Contract:
// - Items are set once while building (setItem does not release an earlier
//   member); afterwards the tuple is only read.
// - Positions at or past n are an InputException "Index out of range: " + index.
// - index and count match by identity; compare looks at the stored members.
// - moveTo re-creates every item in the target prefix: collections it held
//   move or are copied there with it, strings and bytes are duplicated; a
//   tuple holding memo objects or weak references of its own prefix is refused.
// - Registered with its fixture's garbage list like the other collections.
#pragma once

#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/v_object.hpp"
#include "core/vspace/vtypeless.hpp"
#include "object_model/list/BaseIterator.hpp"
#include "object_model/list/CollectionBase.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/o_typed_item.hpp"

#include <cstdint>
#include <memory>

typedef struct _object PyObject;

namespace vln
{
    class Fixture;
}

namespace vln::object_model
{

    using AccessFlags = FlagSet<AccessOptions>;
    class Tuple;

    class TupleIterator final : public PositionIterator<Tuple, std::uint32_t>
    {
    public:
        using PositionIterator::PositionIterator;

        PyObject *next() override;
        void restore() override {}
        // "Object instance inaccessible" once the prefix is closed.
        bool atEnd() const;
    };

    class Tuple : public CollectionBase<Tuple>
    {
    public:
        static constexpr const char *KIND = "Tuple";

        // Bytes taken by the packed count and by the whole record.
        static std::size_t countBytes(std::uint32_t n);
        static std::size_t recordSize(std::uint32_t n);

        // New: n items, each set once while building.
        Tuple(new_instance_t, const swine_ptr<Fixture> &fixture, std::uint32_t n, AccessFlags access = {});
        Tuple(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access = {});
        Tuple(const Tuple &) = delete;
        Tuple &operator=(const Tuple &) = delete;
        ~Tuple();

        AddressType getAddress() const { return m_record.getAddress(); }
        bool isNull() const { return m_record.isNull(); }
        std::uint32_t size() const { return m_size; }

        void setItem(std::uint32_t index, PyObject *value);
        PyObject *getItem(std::uint32_t index) const;
        o_typed_item getMember(std::uint32_t index) const;
        std::uint32_t index(PyObject *value) const;
        std::uint32_t count(PyObject *value) const;
        bool compare(const Tuple &other) const;
        std::shared_ptr<TupleIterator> getIterator(PyObject *wrapper);

        // Moves the tuple into `target` with everything it holds; a refusal
        // (found before anything changes) leaves the tuple as it was.
        void moveTo(const swine_ptr<Fixture> &target);
        // Throws what moveTo would refuse with, changing nothing.
        void checkMovable(const swine_ptr<Fixture> &target) const;

        void incRef(bool tag);
        void decRef(bool tag);
        bool hasRefs() const;
        std::pair<std::uint32_t, std::uint32_t> getRefs() const;

        void destroy();
        void detach();
        void commit();
        void close();

    private:
        vtypeless m_record;
        std::uint32_t m_size = 0;

        std::size_t itemOffset(std::uint32_t index) const { return 12 + countBytes(m_size) + 9 * std::size_t(index); }
        void checkIndex(std::uint32_t index) const;
        void allocate(Fixture &fixture, std::uint32_t n);
    };

    void registerTupleType();

}
