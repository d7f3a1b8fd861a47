/*
 * Keeps a persistent byte array in a block vector of single bytes and converts between it and
 * Python ints. Each writing method checks its index and converts its value before it calls
 * onUpdated or touches the vector, so a refused input reaches neither. Both constructors first
 * make sure the type's collection loader and the garbage list's operations table are registered,
 * then join the fixture's garbage list. Reference counts live in the object header inside the
 * vector header, and moveTo swaps in a copy made in the target prefix.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "object_model/bytes/ByteArray.hpp"

#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/list/CollectionBase_impl.hpp"
#include "object_model/list/CollectionMembers.hpp"
#include "object_model/list/List.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "object_model/ObjectModel.hpp"
#include "workspace/GC0.hpp"

namespace vln::object_model
{

    namespace
    {
        // Checked before anything is written: a stored byte never silently changes value.
        std::byte toByte(PyObject *value)
        {
            const std::int64_t number = python::extractInt64(value);
            // The check runs on the full 64-bit value before narrowing: 256 or -1 would otherwise
            // wrap silently when cast to std::byte.
            if (number < 0 || number > 255) {
                THROWF(InputException) << "byte must be in range(0, 256)";
            }
            return std::byte(number);
        }

        void registerByteArrayOps()
        {
            // A function-local static runs the lambda once per process, however many arrays are
            // built. registerTypeOps comes first so the garbage list's table keeps its fixed row
            // order.
            static const bool registered = [] {
                // The row itself is the initializer's table's, in its place.
                registerTypeOps();
                registerCollectionMember<ByteArray, StorageClass::BYTES_ARRAY>(TypeId::VLN_BYTES_ARRAY);
                return true;
            }();
            (void)registered;
        }
    }

    void registerByteArrayType() { registerByteArrayOps(); }

    GC0_TypeOps byteArrayTypeOps() { return collectionGC0Ops<ByteArray, StorageClass::BYTES_ARRAY>(); }

    template class CollectionBase<ByteArray>;

    ByteArray::ByteArray(const swine_ptr<Fixture> &fixture, AccessFlags access) : CollectionBase(fixture, access)
    {
        registerByteArrayOps();
        // initNew returns the instance id; it is also written into the header so that the opening
        // constructor can read it back.
        m_instance_id = m_vector.initNew(*fixture, access);
        m_vector.getHeaderHandle().modify().m_instance_id = m_instance_id;
        registerGC0(*fixture);
    }

    ByteArray::ByteArray(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access)
        : CollectionBase(fixture, access), m_vector(mptr(*fixture, address, access))
    {
        registerByteArrayOps();
        m_instance_id = m_vector.getHeader().m_instance_id;
        registerGC0(*fixture, false);
    }

    ByteArray::~ByteArray() { leaveGC0Quietly(); }

    void ByteArray::checkIndex(std::uint64_t index) const
    {
        // An empty array refuses every index.
        if (index >= size()) {
            THROWF(InputException) << "Index out of range: " << index;
        }
    }

    std::uint8_t ByteArray::getByte(std::uint64_t index) const
    {
        checkIndex(index);
        return std::uint8_t(m_vector.getItem(index));
    }

    PyObject *ByteArray::getItem(std::uint64_t index) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        // The byte is handed over as an INT64 member value, which is how it becomes a Python int.
        return unloadMember(fixture, StorageClass::INT64, getByte(index), 0, m_access);
    }

    void ByteArray::setItem(std::uint64_t index, PyObject *value)
    {
        swine_ptr<Fixture> fixture = getFixture();
        checkIndex(index);
        const std::byte byte = toByte(value);
        fixture->onUpdated();
        m_vector.setItem(index, byte);
    }

    void ByteArray::append(PyObject *value)
    {
        swine_ptr<Fixture> fixture = getFixture();
        const std::byte byte = toByte(value);
        fixture->onUpdated();
        m_vector.push_back(byte);
    }

    void ByteArray::insert(std::uint64_t index, PyObject *value)
    {
        swine_ptr<Fixture> fixture = getFixture();
        const std::uint64_t n = size();
        if (index > n) {
            THROWF(InputException) << "Index out of range: " << index;
        }
        const std::byte byte = toByte(value);
        fixture->onUpdated();
        if (index == n) {
            m_vector.push_back(byte);
            return;
        }
        // Grows by one with a copy of the last byte, then shifts down toward the slot. Example:
        // [a,b,c] insert 1,x gives [a,b,c,c], then [a,b,b,c], then [a,x,b,c]. Here index < n, so n
        // is at least 1 and n - 1 cannot wrap.
        m_vector.push_back(m_vector.getItem(n - 1));
        for (std::uint64_t i = n - 1; i > index; --i) {
            m_vector.setItem(i, m_vector.getItem(i - 1));
        }
        m_vector.setItem(index, byte);
    }

    void ByteArray::appendBytes(const std::uint8_t *data, std::size_t size)
    {
        swine_ptr<Fixture> fixture = getFixture();
        fixture->onUpdated();
        // Each byte is pushed on its own; a size of 0 appends nothing.
        for (std::size_t i = 0; i < size; ++i) {
            m_vector.push_back(std::byte(data[i]));
        }
    }

    std::string ByteArray::getBytes() const
    {
        getFixture();
        const std::uint64_t n = size();
        // The string is sized up front and takes every byte, zero bytes included.
        std::string result(n, '\0');
        for (std::uint64_t i = 0; i < n; ++i) {
            result[i] = char(m_vector.getItem(i));
        }
        return result;
    }

    void ByteArray::moveTo(const swine_ptr<Fixture> &target)
    {
        swine_ptr<Fixture> source = getFixture();
        v_bvector<std::byte> moved;
        std::uint16_t instance_id = 0;
        try {
            // The copy is made in the target before anything else changes, so a failure leaves the
            // source array as it was.
            instance_id = moved.initCopy(*target, m_vector, m_access);
        } catch (...) {
            // A copy that ran out of room part way leaves nothing in the target.
            if (!moved.isNull()) {
                moved.destroy();
            }
            throw;
        }
        moved.getHeaderHandle().modify().m_instance_id = instance_id;
        // Only after the copy succeeds are the entries moved and the old storage destroyed; the
        // handle then points at the copy.
        moveEntries(*source, *target, getAddress(), moved.getAddress());
        leaveSourceGC0(*source);
        m_vector.destroy();
        m_vector = std::move(moved);
        enterTarget(target, instance_id);
    }

    void ByteArray::incRef(bool tag)
    {
        getFixture();
        // The counts sit in the object header inside the vector header, so modify() writes them
        // into the stored record.
        objectHeaderOf(m_vector.getHeaderHandle().modify()).incRef(tag);
    }

    void ByteArray::decRef(bool tag)
    {
        getFixture();
        objectHeaderOf(m_vector.getHeaderHandle().modify()).decRef(tag);
    }

    // A null array reports no references instead of reading a header.
    bool ByteArray::hasRefs() const { return !isNull() && objectHeaderOf(m_vector.getHeader()).hasAnyRefs(); }

    std::pair<std::uint32_t, std::uint32_t> ByteArray::getRefs() const
    {
        return objectHeaderOf(m_vector.getHeader()).getRefs();
    }

    void ByteArray::destroy()
    {
        // destroy, detach and commit skip a null array.
        if (!isNull()) {
            m_vector.destroy();
        }
    }

    void ByteArray::detach()
    {
        if (!isNull()) {
            m_vector.detach();
        }
    }

    void ByteArray::commit()
    {
        if (!isNull()) {
            m_vector.commit();
        }
    }

    void ByteArray::close()
    {
        // Leaves the garbage list, then drops the handle by swapping in an empty vector; the
        // stored bytes are not destroyed here.
        unregisterGC0();
        m_vector = v_bvector<std::byte>();
    }

}
