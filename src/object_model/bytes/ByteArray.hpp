// ByteArray: the persistent byte array, a growable sequence of bytes kept as a
// block vector of single bytes.
//
// Stored form: the block-vector header (o_bvector), a unique allocation; bytes
// 2 to 9 are the object header, 10 to 11 the instance id, 12 the root block,
// 20 the length in bytes.
//
// Contract:
// - Positions at or past the length are an InputException "Index out of
//   range: " + index (insert also takes the length itself: it appends).
// - A value must be an int from 0 to 255: other ints are refused with
//   InputException "byte must be in range(0, 256)" (the Python layer raises
//   it as ValueError), other values with the int extraction's message; nothing
//   is written then.
// - insert moves the bytes from the position on up by one.
// - moveTo copies every byte into the target prefix and frees the old storage.
// - Registered with its fixture's garbage list like the other collections.
#pragma once

#include "core/collections/vector/v_bvector.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/list/CollectionBase.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct _object PyObject;

namespace vln
{
    class Fixture;
}

namespace vln::object_model
{

    using AccessFlags = FlagSet<AccessOptions>;

    class ByteArray : public CollectionBase<ByteArray>
    {
    public:
        static constexpr const char *KIND = "ByteArray";

        ByteArray(const swine_ptr<Fixture> &fixture, AccessFlags access = {});
        ByteArray(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access = {});
        ByteArray(const ByteArray &) = delete;
        ByteArray &operator=(const ByteArray &) = delete;
        ~ByteArray();

        AddressType getAddress() const { return m_vector.getAddress(); }
        bool isNull() const { return m_vector.isNull(); }
        std::uint64_t size() const { return m_vector.size(); }

        // A new reference to a Python int from 0 to 255.
        PyObject *getItem(std::uint64_t index) const;
        std::uint8_t getByte(std::uint64_t index) const;
        void setItem(std::uint64_t index, PyObject *value);
        void append(PyObject *value);
        void insert(std::uint64_t index, PyObject *value);
        // Bulk forms for whole byte strings.
        void appendBytes(const std::uint8_t *data, std::size_t size);
        std::string getBytes() const;

        void moveTo(const swine_ptr<Fixture> &target);
        // A byte array is copied whatever it holds: nothing to refuse.
        void checkMovable(const swine_ptr<Fixture> &) const {}

        void incRef(bool tag);
        void decRef(bool tag);
        bool hasRefs() const;
        std::pair<std::uint32_t, std::uint32_t> getRefs() const;

        void destroy();
        void detach();
        void commit();
        void close();

    private:
        v_bvector<std::byte> m_vector;

        void checkIndex(std::uint64_t index) const;
    };

    void registerByteArrayType();

}
