/*
 * Implements the persistent list over a block vector of typed items. Each write converts the
 * Python value into a member in the list's fixture, and each removal or overwrite releases the old
 * member only after the vector no longer holds it. Removals by index fill the gap with the last
 * item, and every change that moves items re-seeks the live iterators, which resume from the
 * number of items they have returned. Reference counts live in an object header that overlaps the
 * block-vector header. Each instance registers with its fixture's garbage list, which calls the
 * destroy, detach and commit operations.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "object_model/list/List.hpp"

#include "core/python/ModuleServices.hpp"
#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/list/CollectionBase_impl.hpp"
#include "object_model/list/CollectionMembers.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "object_model/ObjectModel.hpp"
#include "workspace/GC0.hpp"

#include <algorithm>
#include <cstddef>

namespace vln::object_model
{

    // Returns a reference into the header itself, so a count changed through it edits the vector's
    // header in place.
    o_object_header &objectHeaderOf(o_bvector &header)
    {
        // Bytes 2 to 9: the first u16 of the object header overlaps the zero head.
        return *reinterpret_cast<o_object_header *>(reinterpret_cast<std::byte *>(&header) + 2);
    }

    const o_object_header &objectHeaderOf(const o_bvector &header)
    {
        return *reinterpret_cast<const o_object_header *>(reinterpret_cast<const std::byte *>(&header) + 2);
    }

    namespace
    {
        // A Python list as a member: a new list in the owner's prefix holding
        // its items, with the member's reference.
        std::uint64_t convertPyList(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass,
                                    AccessFlags access)
        {
            // A list that holds itself would nest without end.
            if (Py_EnterRecursiveCall(" while storing a list")) {
                // Py_EnterRecursiveCall has set a RecursionError; it is cleared so that the
                // InputException alone reports the refusal.
                PyErr_Clear();
                THROWF(InputException) << "maximum recursion depth exceeded while storing a list";
            }
            // Leaves the recursion level on every way out of the function, including an exception
            // from append. It is declared only after the enter has succeeded.
            struct Leave
            {
                ~Leave() { Py_LeaveRecursiveCall(); }
            } leave;
            // Items are appended one at a time through the member converters, so a nested Python
            // list enters this function again one recursion level deeper.
            List list(owner, access);
            const Py_ssize_t n = PyList_Size(value);
            // Both the size taken at the start and the live size bound the loop, and each item is
            // held by its own reference while it is appended. A source list that shrinks during
            // the loop is therefore never read past its end.
            for (Py_ssize_t i = 0; i < n && i < PyList_Size(value); ++i) {
                PyObject *item = Py_NewRef(PyList_GET_ITEM(value, i));
                try {
                    list.append(item);
                } catch (...) {
                    Py_DECREF(item);
                    throw;
                }
                Py_DECREF(item);
            }
            // This is the member's reference. It is taken before the local instance goes out of
            // scope, so the stored list is already referenced when that instance leaves the
            // garbage list.
            list.incRef(false);
            return list.getAddress();
        }

        void registerListOps()
        {
            // The lambda runs once per process, on the first call; later calls only read the flag.
            static const bool registered = [] {
                // The row itself is the initializer's table's, in its place.
                registerTypeOps();
                registerMemberConverter(TypeId::LIST, convertPyList);
                registerCollectionMember<List, StorageClass::VLN_LIST>(TypeId::VLN_LIST);
                return true;
            }();
            (void)registered;
        }
    }

    // --- ListIterator ---

    PyObject *ListIterator::next()
    {
        // restoreIfDetached runs first, so the position is read only after any pending re-seek.
        restoreIfDetached();
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        const o_typed_item item = m_collection->getMember(m_position);
        // Both the position and the returned count advance, because restore later resumes from the
        // returned count.
        ++m_position;
        ++m_returned;
        return unloadMember(fixture, item.m_storage_class, item.m_value, 0, m_access);
    }

    // Resumes at the number of items already returned, clamped to the live size. Example: with 5
    // items and 3 returned, erasing 2 leaves a size of 3, so the position becomes 3 and the walk
    // is at its end.
    void ListIterator::restore() { m_position = std::min(m_returned, m_collection->size()); }

    bool ListIterator::atEnd()
    {
        // Called only for its failure: once the prefix is closed it throws before the vector is
        // read.
        m_collection->getFixture();
        restoreIfDetached();
        return isEnd();
    }

    // --- List ---

    template class CollectionBase<List>;

    List::List(const swine_ptr<Fixture> &fixture, AccessFlags access) : CollectionBase(fixture, access)
    {
        registerListOps();
        // initNew returns the instance id, which is also written into the header so that the
        // address constructor can read it back.
        m_instance_id = m_vector.initNew(*fixture, access);
        m_vector.getHeaderHandle().modify().m_instance_id = m_instance_id;
        registerGC0(*fixture);
    }

    List::List(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access)
        : CollectionBase(fixture, access), m_vector(mptr(*fixture, address, access))
    {
        // registerListOps runs once per process, however many lists are built.
        registerListOps();
        m_instance_id = m_vector.getHeader().m_instance_id;
        // The list is registered with the garbage list as opened, not as created.
        registerGC0(*fixture, false);
    }

    List::List(const swine_ptr<Fixture> &fixture, const List &other, AccessFlags access)
        : List(fixture, access)
    {
        // Members are read from other's fixture and copied into this list's fixture, so other may
        // live in another prefix.
        swine_ptr<Fixture> source = other.getFixture();
        const std::uint64_t n = other.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            // The copy holds each referenced record too.
            m_vector.push_back(copyMember(source, fixture, other.getMember(i), access));
        }
    }

    List::~List() { leaveGC0Quietly(); }

    void List::checkIndex(std::uint64_t index) const
    {
        // Valid indexes run from 0 to size - 1; an empty list refuses every index.
        if (index >= size()) {
            THROWF(IndexException) << "Index out of range: " << index;
        }
    }

    PyObject *List::load(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const
    {
        return unloadMember(fixture, item.m_storage_class, item.m_value, 0, m_access);
    }

    o_typed_item List::makeMember(const swine_ptr<Fixture> &fixture, PyObject *value)
    {
        // The fixture is marked as updated before the conversion, which may itself create records.
        fixture->onUpdated();
        return createMember(fixture, value, m_access);
    }

    PyObject *List::getItem(std::uint64_t index) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        checkIndex(index);
        return load(fixture, m_vector.getItem(index));
    }

    void List::setItem(std::uint64_t index, PyObject *value)
    {
        swine_ptr<Fixture> fixture = getFixture();
        checkIndex(index);
        // The old member is read first and released only after its slot holds the new value or is
        // gone. A conversion that fails therefore leaves the item and its reference as they were.
        const o_typed_item old = m_vector.getItem(index);
        if (value) {
            m_vector.setItem(index, makeMember(fixture, value));
        } else {
            // The vector's own erase is used here; restoreIterators follows because the items
            // behind the index change position.
            m_vector.eraseAt(index);
            restoreIterators();
        }
        fixture->onUpdated();
        unrefMember(fixture, old.m_storage_class, old.m_value);
    }

    void List::append(PyObject *value)
    {
        swine_ptr<Fixture> fixture = getFixture();
        // The member is converted before the push, so a failed conversion adds nothing.
        m_vector.push_back(makeMember(fixture, value));
        restoreIterators();
    }

    PyObject *List::pop(std::uint64_t index)
    {
        swine_ptr<Fixture> fixture = getFixture();
        checkIndex(index);
        const o_typed_item item = m_vector.getItem(index);
        fixture->onUpdated();
        // The value is loaded before the item is erased, so releasing the member cannot free what
        // pop returns. If the erase throws, the loaded reference is dropped.
        PyObject *result = load(fixture, item);
        try {
            eraseAt(fixture, index);
        } catch (...) {
            Py_DECREF(result);
            throw;
        }
        return result;
    }

    void List::erase(std::uint64_t index)
    {
        swine_ptr<Fixture> fixture = getFixture();
        eraseAt(fixture, index);
    }

    // An index past the end is ignored, so erase with a bad index changes nothing. Example: with
    // items a, b, c, d, erasing index 1 copies d into it and shrinks the vector by one, leaving a,
    // d, c.
    void List::eraseAt(const swine_ptr<Fixture> &fixture, std::uint64_t index)
    {
        const std::uint64_t n = size();
        if (index >= n) {
            return;
        }
        const o_typed_item removed = m_vector.getItem(index);
        if (index + 1 == n) {
            m_vector.shrinkBy(1);
        } else {
            const o_typed_item last = m_vector.getItem(n - 1);
            m_vector.shrinkBy(1);
            m_vector.setItem(index, last);
        }
        // The removed member is released only after the vector no longer refers to it.
        unrefMember(fixture, removed.m_storage_class, removed.m_value);
        restoreIterators();
    }

    std::uint64_t List::index(PyObject *value) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        const std::uint64_t n = size();
        for (std::uint64_t i = 0; i < n; ++i) {
            PyObject *loaded = load(fixture, m_vector.getItem(i));
            // The match is decided by the identity of the loaded object, not by Python equality.
            const bool same = loaded == value;
            Py_DECREF(loaded);
            if (same) {
                return i;
            }
        }
        THROWF(InputException) << "Item is not in a list ";
        __builtin_unreachable();
    }

    std::uint64_t List::count(PyObject *value) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        std::uint64_t result = 0;
        const std::uint64_t n = size();
        for (std::uint64_t i = 0; i < n; ++i) {
            PyObject *loaded = load(fixture, m_vector.getItem(i));
            result += loaded == value ? 1 : 0;
            Py_DECREF(loaded);
        }
        return result;
    }

    void List::unrefMembers(const swine_ptr<Fixture> &fixture)
    {
        const std::uint64_t n = size();
        for (std::uint64_t i = 0; i < n; ++i) {
            const o_typed_item item = m_vector.getItem(i);
            unrefMember(fixture, item.m_storage_class, item.m_value);
        }
    }

    void List::clear()
    {
        swine_ptr<Fixture> fixture = getFixture();
        // Members are released before the vector shrinks to zero. The iterators are then
        // re-seeked, which clamps them to the end.
        unrefMembers(fixture);
        m_vector.shrinkBy(size());
        restoreIterators();
    }

    bool List::compare(const List &other) const
    {
        const std::uint64_t n = size();
        if (n != other.size()) {
            return false;
        }
        // Two empty lists are equal without opening either fixture.
        if (n == 0) {
            return true;
        }
        swine_ptr<Fixture> mine = getFixture();
        swine_ptr<Fixture> theirs = other.getFixture();
        for (std::uint64_t i = 0; i < n; ++i) {
            const o_typed_item a = m_vector.getItem(i);
            const o_typed_item b = other.m_vector.getItem(i);
            // Bytewise-equal members match at once. Otherwise sameStoredValue compares what the
            // two members store, each read in its own fixture.
            if (!(a == b) && !sameStoredValue(*mine, a.m_storage_class, a.m_value, *theirs, b.m_storage_class, b.m_value)) {
                return false;
            }
        }
        return true;
    }

    void List::checkMovable(const swine_ptr<Fixture> &) const
    {
        // Only an empty list can move; the target is not consulted.
        if (size() > 0) {
            THROWF(InputException) << "List with items cannot be moved to another fixture";
        }
    }

    void List::moveTo(const swine_ptr<Fixture> &target)
    {
        swine_ptr<Fixture> source = getFixture();
        checkMovable(target);
        v_bvector<o_typed_item> moved;
        // A fresh vector is created in the target and stamped with its instance id, as in the
        // constructor for a new list.
        const std::uint16_t instance_id = moved.initNew(*target, m_access);
        moved.getHeaderHandle().modify().m_instance_id = instance_id;
        const AddressType old_address = getAddress();
        // Entries move from the old address to the new one. The instance then leaves the source's
        // garbage list, the old vector is destroyed, and enterTarget registers the instance in the
        // target last.
        moveEntries(*source, *target, old_address, moved.getAddress());
        leaveSourceGC0(*source);
        m_vector.destroy();
        m_vector = std::move(moved);
        enterTarget(target, instance_id);
    }

    std::shared_ptr<ListIterator> List::getIterator(PyObject *wrapper)
    {
        // Expired iterators are pruned each time a new one is made, so the vector holds only live
        // iterators plus the new one.
        std::erase_if(m_iterators, [](const std::weak_ptr<ListIterator> &it) { return it.expired(); });
        auto iterator = std::make_shared<ListIterator>(*this, wrapper, m_access);
        m_iterators.push_back(iterator);
        return iterator;
    }

    void List::restoreIterators()
    {
        std::erase_if(m_iterators, [](const std::weak_ptr<ListIterator> &it) { return it.expired(); });
        // Each live iterator re-seeks itself through restore.
        for (auto &weak : m_iterators) {
            if (auto iterator = weak.lock()) {
                iterator->restore();
            }
        }
    }

    void List::incRef(bool tag)
    {
        getFixture();
        // getFixture is called first, for its failure on a closed prefix, before the header is
        // mapped for writing.
        objectHeaderOf(m_vector.getHeaderHandle().modify()).incRef(tag);
    }

    void List::decRef(bool tag)
    {
        getFixture();
        objectHeaderOf(m_vector.getHeaderHandle().modify()).decRef(tag);
    }

    // A null list reports no references without reading a header.
    bool List::hasRefs() const { return !isNull() && objectHeaderOf(m_vector.getHeader()).hasAnyRefs(); }

    std::pair<std::uint32_t, std::uint32_t> List::getRefs() const
    {
        return objectHeaderOf(m_vector.getHeader()).getRefs();
    }

    void List::destroy()
    {
        if (isNull()) {
            return;
        }
        // Members are released before the vector is destroyed, while the stored items can still be
        // read.
        swine_ptr<Fixture> fixture = getFixture();
        unrefMembers(fixture);
        m_vector.destroy();
    }

    void List::detach()
    {
        // Detach and commit do nothing on a null list.
        if (!isNull()) {
            m_vector.detach();
        }
    }

    void List::commit()
    {
        if (!isNull()) {
            m_vector.commit();
        }
    }

    void registerListType() { registerListOps(); }

    // The list's row of garbage-list operations, built by the shared collection template under the
    // VLN_LIST class.
    GC0_TypeOps listTypeOps() { return collectionGC0Ops<List, StorageClass::VLN_LIST>(); }

    void List::close()
    {
        // The instance leaves the garbage list first. Its vector is then null, so isNull holds and
        // destroy, detach and commit do nothing.
        unregisterGC0();
        m_vector = v_bvector<o_typed_item>();
    }

}
