// List: the persistent list, an ordered sequence of stored members kept as a
// block vector of 9-byte o_typed_items.
//
// Stored form: the block-vector header (o_bvector), a unique allocation; its
// bytes 2 to 9 are the object header (tag and object references), bytes 10 to
// 11 the instance id, 12 the root block, 20 the item count.
//
// Contract:
// - Every stored member owns what it references (one counted reference for
//   lists, dicts, sets, tuples, byte arrays, indexes, classes and memo objects);
//   removing or overwriting an item releases it, a copy takes its own.
// - pop and erase fill the gap with the last item (order not kept); deleting
//   through setItem without a value keeps the order. index and count match by
//   identity of the loaded values; compare looks at the stored members bytewise.
// - Iterators are restored after every change that moves items; detach only
//   marks them.
// - A live instance is registered with its fixture's garbage list, which drops
//   the stored list once no instance is left and nothing references it.
// - Runs under the API lock and the interpreter lock; changes need a
//   FixtureLock on the list's fixture (the Python layer takes it).
#pragma once

#include "core/collections/vector/v_bvector.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/list/BaseIterator.hpp"
#include "object_model/list/CollectionBase.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/o_typed_item.hpp"

#include <cstdint>
#include <memory>
#include <vector>

typedef struct _object PyObject;

namespace vln
{
    class Fixture;
}

namespace vln::object_model
{

    using AccessFlags = FlagSet<AccessOptions>;
    class List;

    class ListIterator final : public PositionIterator<List, std::uint64_t>
    {
    public:
        using PositionIterator::PositionIterator;

        PyObject *next() override;
        void restore() override;
        // Whether the walk is over: re-seeks first when the list changed, then
        // compares with the live count. "Object instance inaccessible" once the
        // prefix is closed.
        bool atEnd();

    private:
        std::uint64_t m_returned = 0;
    };

    class List : public CollectionBase<List>
    {
    public:
        static constexpr const char *KIND = "List";

        // A new empty list in the fixture.
        List(const swine_ptr<Fixture> &fixture, AccessFlags access = {});
        // The list stored at the address.
        List(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access = {});
        // A new list in the fixture holding `other`'s members (each counted one taken again).
        List(const swine_ptr<Fixture> &fixture, const List &other, AccessFlags access = {});
        List(const List &) = delete;
        List &operator=(const List &) = delete;
        ~List();

        AddressType getAddress() const { return m_vector.getAddress(); }
        bool isNull() const { return m_vector.isNull(); }
        std::uint64_t size() const { return m_vector.size(); }

        PyObject *getItem(std::uint64_t index) const;
        // A null value deletes the item, keeping the order of the rest.
        void setItem(std::uint64_t index, PyObject *value);
        void append(PyObject *value);
        PyObject *pop(std::uint64_t index);
        void erase(std::uint64_t index);
        std::uint64_t index(PyObject *value) const;
        std::uint64_t count(PyObject *value) const;
        void clear();
        bool compare(const List &other) const;
        o_typed_item getMember(std::uint64_t index) const { return m_vector.getItem(index); }

        // Moves an empty list into `target`; InputException when it has items.
        void moveTo(const swine_ptr<Fixture> &target);
        // Throws what moveTo would refuse with, changing nothing.
        void checkMovable(const swine_ptr<Fixture> &target) const;

        std::shared_ptr<ListIterator> getIterator(PyObject *wrapper);
        void restoreIterators();

        // Reference counts of the stored header.
        void incRef(bool tag);
        void decRef(bool tag);
        bool hasRefs() const;
        std::pair<std::uint32_t, std::uint32_t> getRefs() const;

        // Garbage-list operations.
        void destroy();
        void detach();
        void commit();
        // Unregisters from the garbage list (which may drop the stored list) and
        // leaves the instance null.
        void close();

    private:
        v_bvector<o_typed_item> m_vector;
        std::vector<std::weak_ptr<ListIterator>> m_iterators;

        o_typed_item makeMember(const swine_ptr<Fixture> &fixture, PyObject *value);
        void unrefMembers(const swine_ptr<Fixture> &fixture);
        void eraseAt(const swine_ptr<Fixture> &fixture, std::uint64_t index);
        void checkIndex(std::uint64_t index) const;
        PyObject *load(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const;
    };

    // The object header inside a collection's block-vector header.
    o_object_header &objectHeaderOf(o_bvector &header);
    const o_object_header &objectHeaderOf(const o_bvector &header);

    // Adds the list rows to the member tables and the list operations to the
    // garbage list's table (once).
    void registerListType();

}
