/*
 * Implements the persistent tuple: one record holding a zero u16, an object header, an instance
 * id, a packed item count and then n fixed-size typed items, each set once while building and
 * afterwards only read. Items become stored words through createMember, and unloadMember turns
 * them back into Python objects; compare falls back on sameStoredValue so that equal content in
 * separate records still matches. A new tuple is allocated, zeroed and then filled by setItem. An
 * opened one has its count checked against the mapped allocation before any item offset is
 * trusted. moveTo rebuilds the record in another fixture in two passes and unwinds what it can
 * when a pass fails.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "object_model/tuple/Tuple.hpp"

#include "core/python/TypeId.hpp"
#include "core/utils/Exceptions.hpp"
#include "object_model/list/CollectionBase_impl.hpp"
#include "object_model/list/CollectionMembers.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "object_model/ObjectModel.hpp"
#include "workspace/GC0.hpp"

#include <cstring>
#include <vector>

namespace vln::object_model
{

    namespace
    {
        // Offset of the packed count: the u16 at 0, the 8-byte header at 2 and the u16 instance id
        // at 10 come before it.
        constexpr std::size_t HEAD = 12;

        const o_object_header &headerOf(const void *record)
        {
            // The header starts after the leading u16; the const and mutable overloads share this
            // offset of 2.
            return *reinterpret_cast<const o_object_header *>(static_cast<const std::byte *>(record) + 2);
        }

        o_object_header &headerOf(void *record)
        {
            return *reinterpret_cast<o_object_header *>(static_cast<std::byte *>(record) + 2);
        }

        void writeCount(std::byte *at, std::uint32_t n)
        {
            // Groups go out most significant first, with the high bit marking "more follows": for
            // n = 300, k = 2, the first byte is 300 >> 7 = 2 with 0x80 set (0x82), the second 300
            // & 0x7F = 44 (0x2C).
            const std::size_t k = Tuple::countBytes(n);
            for (std::size_t i = 0; i < k; ++i) {
                const std::uint32_t group = (n >> (7 * (k - 1 - i))) & 0x7F;
                at[i] = std::byte(group | (i + 1 < k ? 0x80 : 0));
            }
        }

        std::uint32_t readCount(const std::byte *at)
        {
            // Accumulates in 64 bits and stops at the first byte with a clear high bit or after 5
            // bytes; 0x82 0x2C gives (2 << 7) | 44 = 300. The caller must make sure the
            // terminating byte is readable, which readCountWithin does.
            std::uint64_t n = 0;
            for (std::size_t i = 0; i < 5; ++i) {
                const auto byte = std::uint8_t(at[i]);
                n = (n << 7) | (byte & 0x7F);
                if (!(byte & 0x80)) {
                    break;
                }
            }
            return std::uint32_t(n);
        }

        // readCount over at most `size` bytes: false when the count does not end within them.
        bool readCountWithin(const std::byte *at, std::size_t size, std::uint32_t &n)
        {
            // Only finds the terminating byte within the bound; the value itself is decoded by
            // readCount once it is known to end in range.
            for (std::size_t i = 0; i < 5 && i < size; ++i) {
                if (!(std::uint8_t(at[i]) & 0x80)) {
                    n = readCount(at);
                    return true;
                }
            }
            return false;
        }

        // A Python tuple as a member: a new tuple in the owner's prefix.
        std::uint64_t convertPyTuple(const swine_ptr<Fixture> &owner, PyObject *value, StorageClass,
                                     AccessFlags access)
        {
            // Nested tuples come back here through setItem and createMember, so the interpreter's
            // depth limit bounds the nesting; the RecursionError it sets is cleared so that only
            // the C++ exception reports the failure.
            if (Py_EnterRecursiveCall(" while storing a tuple")) {
                PyErr_Clear();
                THROWF(InputException) << "maximum recursion depth exceeded while storing a tuple";
            }
            // Pairs every successful enter with a leave, also when a setItem below throws.
            struct Leave
            {
                ~Leave() { Py_LeaveRecursiveCall(); }
            } leave;
            const Py_ssize_t n = PyTuple_GET_SIZE(value);
            Tuple tuple(new_instance, owner, std::uint32_t(n), access);
            for (Py_ssize_t i = 0; i < n; ++i) {
                tuple.setItem(std::uint32_t(i), PyTuple_GET_ITEM(value, i));
            }
            // One untagged count on the new record for the member that will name it; the record's
            // address becomes the stored word.
            tuple.incRef(false);
            return tuple.getAddress();
        }

        void registerTupleOps()
        {
            // Function-local static: the registration body runs once per process, on the first
            // tuple made or opened, with initialization serialized by the language.
            static const bool registered = [] {
                // The row itself is the initializer's table's, in its place.
                registerTypeOps();
                registerMemberConverter(TypeId::TUPLE, convertPyTuple);
                registerCollectionMember<Tuple, StorageClass::VLN_TUPLE>(TypeId::VLN_TUPLE);
                return true;
            }();
            (void)registered;
        }
    }

    void registerTupleType() { registerTupleOps(); }

    // Garbage-list operations come from the shared collection template instantiated for this
    // storage class.
    GC0_TypeOps tupleTypeOps() { return collectionGC0Ops<Tuple, StorageClass::VLN_TUPLE>(); }

    // --- TupleIterator ---

    bool TupleIterator::atEnd() const
    {
        // The fixture is fetched only for its check on the prefix; the pointer itself is
        // discarded.
        m_collection->getFixture();
        return isEnd();
    }

    PyObject *TupleIterator::next()
    {
        // The fixture first: a closed prefix's record is not read.
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        const o_typed_item item = m_collection->getMember(m_position);
        // The position advances before unloading, so an item whose load throws is skipped on the
        // next call.
        ++m_position;
        return unloadMember(fixture, item.m_storage_class, item.m_value, 0, m_access);
    }

    // --- Tuple ---

    template class CollectionBase<Tuple>;

    std::size_t Tuple::countBytes(std::uint32_t n)
    {
        // Smallest k with n < 2^(7k), capped at 5 because 35 bits cover any u32: 127 takes 1 byte,
        // 128 takes 2, 2^28 takes 5.
        std::size_t k = 1;
        while (k < 5 && (std::uint64_t(n) >> (7 * k)) != 0) {
            ++k;
        }
        return k;
    }

    // Nine bytes per o_typed_item after the header and count: n = 3 gives 12 + 1 + 27 = 40 bytes.
    std::size_t Tuple::recordSize(std::uint32_t n) { return HEAD + countBytes(n) + 9 * std::size_t(n); }

    void Tuple::allocate(Fixture &fixture, std::uint32_t n)
    {
        std::uint16_t instance_id = 0;
        auto *bytes =
            static_cast<std::byte *>(m_record.initNewUnique(fixture, recordSize(n), m_access, instance_id, 0, 0));
        // Items not set yet read as empty members, which a drop can release safely.
        std::memset(bytes, 0, recordSize(n));
        // Only the low 14 bits are kept and written at byte 10 of the record, where the opening
        // constructor reads them back.
        m_instance_id = instance_id & 0x3FFF;
        std::memcpy(bytes + 10, &m_instance_id, 2);
        // The count must be written before any itemOffset is used, since the offset depends on
        // countBytes(m_size).
        writeCount(bytes + HEAD, n);
        m_size = n;
    }

    Tuple::Tuple(new_instance_t, const swine_ptr<Fixture> &fixture, std::uint32_t n, AccessFlags access)
        : CollectionBase(fixture, access)
    {
        // The tables are registered before allocation so that setItem can convert nested tuples,
        // and the garbage list is joined only once the record exists.
        registerTupleOps();
        allocate(*fixture, n);
        registerGC0(*fixture);
    }

    Tuple::Tuple(const swine_ptr<Fixture> &fixture, AddressType address, AccessFlags access)
        : CollectionBase(fixture, access), m_record(*fixture, address, access)
    {
        registerTupleOps();
        const auto *bytes = static_cast<const std::byte *>(m_record.getData());
        // The stored count sizes every item read: it must fit the allocation the
        // handle measured when it mapped the record.
        const std::size_t size = m_record.knownSize();
        std::uint32_t count = 0;
        // Refused in order: no room for even one count byte, a count that does not end inside the
        // record, or an item area past the allocation. For example, a 20-byte record claiming 3
        // items needs 40 bytes and is refused.
        if (size < HEAD + 1 || !readCountWithin(bytes + HEAD, size - HEAD, count) || recordSize(count) > size) {
            THROWF(IOException) << "Damaged tuple record at address: " << address;
        }
        // The instance id is taken from the record as stored, without masking again.
        std::memcpy(&m_instance_id, bytes + 10, 2);
        m_size = count;
        registerGC0(*fixture, false);
    }

    Tuple::~Tuple() { leaveGC0Quietly(); }

    void Tuple::checkIndex(std::uint32_t index) const
    {
        // Also refuses every index on an empty tuple, since 0 >= 0.
        if (index >= m_size) {
            THROWF(InputException) << "Index out of range: " << index;
        }
    }

    o_typed_item Tuple::getMember(std::uint32_t index) const
    {
        o_typed_item item;
        // Items sit at unaligned offsets (12 + k + 9·index), so they are copied out instead of
        // cast. There is no range check here: callers check the index or loop below m_size.
        std::memcpy(static_cast<void *>(&item), static_cast<const std::byte *>(m_record.getData()) + itemOffset(index),
                    sizeof(item));
        return item;
    }

    void Tuple::setItem(std::uint32_t index, PyObject *value)
    {
        // The fixture comes first so that a closed prefix fails before the fixture is marked
        // updated or the record is touched.
        swine_ptr<Fixture> fixture = getFixture();
        checkIndex(index);
        fixture->onUpdated();
        // The member is created before modify() is called, so a failed conversion leaves the item
        // slot as it was.
        const o_typed_item item = createMember(fixture, value, m_access);
        std::memcpy(static_cast<std::byte *>(m_record.modify()) + itemOffset(index), static_cast<const void *>(&item),
                    sizeof(item));
    }

    PyObject *Tuple::getItem(std::uint32_t index) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        checkIndex(index);
        const o_typed_item item = getMember(index);
        return unloadMember(fixture, item.m_storage_class, item.m_value, 0, m_access);
    }

    std::uint32_t Tuple::index(PyObject *value) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        // Matching is by identity of the loaded object, so only loads that return a shared object
        // can match, such as None and the booleans, which the loaders hand out as the singletons;
        // each loaded object is released before the next one.
        for (std::uint32_t i = 0; i < m_size; ++i) {
            const o_typed_item item = getMember(i);
            PyObject *loaded = unloadMember(fixture, item.m_storage_class, item.m_value, 0, m_access);
            const bool same = loaded == value;
            Py_DECREF(loaded);
            if (same) {
                return i;
            }
        }
        THROWF(InputException) << "Item is not in a list ";
        __builtin_unreachable();
    }

    std::uint32_t Tuple::count(PyObject *value) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        std::uint32_t result = 0;
        for (std::uint32_t i = 0; i < m_size; ++i) {
            const o_typed_item item = getMember(i);
            PyObject *loaded = unloadMember(fixture, item.m_storage_class, item.m_value, 0, m_access);
            // Same identity rule as index, counted over every item without stopping at the first
            // match.
            result += loaded == value ? 1 : 0;
            Py_DECREF(loaded);
        }
        return result;
    }

    bool Tuple::compare(const Tuple &other) const
    {
        if (m_size != other.m_size) {
            return false;
        }
        // Empty tuples are equal without fetching either fixture.
        if (m_size == 0) {
            return true;
        }
        swine_ptr<Fixture> mine = getFixture();
        swine_ptr<Fixture> theirs = other.getFixture();
        for (std::uint32_t i = 0; i < m_size; ++i) {
            const o_typed_item a = getMember(i);
            const o_typed_item b = other.getMember(i);
            // Identical item bytes match at once; otherwise records of equal content in either
            // fixture still match, for example two string records holding the same text.
            if (!(a == b) && !sameStoredValue(*mine, a.m_storage_class, a.m_value, *theirs, b.m_storage_class, b.m_value)) {
                return false;
            }
        }
        return true;
    }

    std::shared_ptr<TupleIterator> Tuple::getIterator(PyObject *wrapper)
    {
        return std::make_shared<TupleIterator>(*this, wrapper, m_access);
    }

    namespace
    {
        // A collection the tuple holds: it moves (or is copied) with the tuple.
        bool movesAlong(StorageClass storage_class)
        {
            // Counted storage classes other than object and class references, that is, the held
            // collections moveTo passes through moveOpsOf instead of copying.
            return isCountedClass(storage_class) && storage_class != StorageClass::OBJECT_REF &&
                   storage_class != StorageClass::VLN_CLASS;
        }

        struct Loaded
        {
            // Releases the loaded object through dropReference at scope end, also when the check
            // or move in that scope throws.
            PyObject *value;
            ~Loaded() { dropReference(value); }
        };
    }

    void Tuple::checkMovable(const swine_ptr<Fixture> &target) const
    {
        // Walks every item without changing anything, so moveTo can refuse before it allocates in
        // the target.
        swine_ptr<Fixture> source = getFixture();
        for (std::uint32_t i = 0; i < m_size; ++i) {
            const o_typed_item item = getMember(i);
            const StorageClass storage_class = item.m_storage_class;
            if (storage_class == StorageClass::OBJECT_REF || storage_class == StorageClass::OBJECT_WEAK_REF) {
                // Counted references would become uncounted ones there, and an
                // object only the tuple held could go.
                THROWF(InputException) << "Tuple with object references cannot be moved to another fixture";
            }
            if (storage_class == StorageClass::VLN_CLASS) {
                const Loaded type{unloadMember(source, storage_class, item.m_value, 0, m_access)};
                // A class reference is allowed only if its type is not scoped to a prefix other
                // than the target's; checkTypeReference throws otherwise.
                checkTypeReference(target, type.value);
            } else if (movesAlong(storage_class)) {
                const Loaded collection{unloadMember(source, storage_class, item.m_value, 0, m_access)};
                // Each held collection runs its own check, so nested tuples and collections are
                // checked all the way down.
                moveOpsOf(storage_class).check(collection.value, target);
            }
        }
    }

    void Tuple::moveTo(const swine_ptr<Fixture> &target)
    {
        swine_ptr<Fixture> source = getFixture();
        // Every refusal the move could meet, nested tuples' included, comes
        // before anything changes, in the source or in the target.
        checkMovable(target);
        vtypeless moved;
        std::uint16_t instance_id = 0;
        // Built like allocate, but in the target fixture and into a separate handle, so the source
        // record stays intact until the very end.
        auto *bytes =
            static_cast<std::byte *>(moved.initNewUnique(*target, recordSize(m_size), m_access, instance_id, 0, 0));
        std::memset(bytes, 0, recordSize(m_size));
        instance_id &= 0x3FFF;
        std::memcpy(bytes + 10, &instance_id, 2);
        writeCount(bytes + HEAD, m_size);
        // First the members that leave the source as it is (copied records,
        // plain values, classes): a failure here drops what the target got.
        std::vector<o_typed_item> created;
        try {
            for (std::uint32_t i = 0; i < m_size; ++i) {
                const o_typed_item item = getMember(i);
                if (movesAlong(item.m_storage_class)) {
                    continue;
                }
                // copyMember makes the target its own member (duplicated records, plain words,
                // class references); every one created is listed so it can be released if a later
                // item fails.
                const o_typed_item copy = copyMember(source, target, item, m_access);
                created.push_back(copy);
                std::memcpy(static_cast<std::byte *>(moved.modify()) + itemOffset(i),
                            static_cast<const void *>(&copy), sizeof(copy));
            }
        } catch (...) {
            for (const o_typed_item &item : created) {
                unrefMember(target, item.m_storage_class, item.m_value);
            }
            // Besides releasing the created members, the half-built target record is freed, so a
            // failed first pass leaves the target without anything new.
            moved.destroy();
            throw;
        }
        // Then the collections, each of which had the tuple's member as its only
        // reference: that reference goes (nothing else is released), and the
        // conversion in the target moves or copies the collection there. The
        // checks above leave only a lack of room in the target to fail here;
        // then the collections already moved are moved back, and the source's
        // members name them where they are again.
        struct Moved
        {
            std::uint32_t position;
            PyObject *wrapper;
        };
        std::vector<Moved> moved_along;
        try {
            for (std::uint32_t i = 0; i < m_size; ++i) {
                const o_typed_item item = getMember(i);
                if (!movesAlong(item.m_storage_class)) {
                    continue;
                }
                PyObject *wrapper = unloadMember(source, item.m_storage_class, item.m_value, 0, m_access);
                const Loaded collection{wrapper};
                const MoveOps &ops = moveOpsOf(item.m_storage_class);
                // Dropping the tuple's own count first leaves the collection with no references,
                // which the existing comment relies on for createMember to move it rather than
                // keep it shared; on failure the count is restored before the exception goes on.
                ops.adjust(wrapper, -1);
                o_typed_item copy;
                try {
                    copy = createMember(target, wrapper, m_access);
                } catch (...) {
                    ops.adjust(wrapper, +1);
                    throw;
                }
                // The extra reference keeps the wrapper alive after the Loaded guard releases it,
                // so the rollback below can still reach a moved collection.
                moved_along.push_back(Moved{i, Py_NewRef(wrapper)});
                std::memcpy(static_cast<std::byte *>(moved.modify()) + itemOffset(i),
                            static_cast<const void *>(&copy), sizeof(copy));
            }
        } catch (...) {
            // Rollback runs in reverse order and gets the storage class from the source item,
            // which is still unchanged; a failure for one collection does not stop the others.
            for (auto it = moved_along.rbegin(); it != moved_along.rend(); ++it) {
                const Loaded collection{it->wrapper};
                try {
                    const StorageClass storage_class = getMember(it->position).m_storage_class;
                    moveOpsOf(storage_class).adjust(collection.value, -1);
                    const o_typed_item back = createMember(source, collection.value, m_access);
                    std::memcpy(static_cast<std::byte *>(m_record.modify()) + itemOffset(it->position),
                                static_cast<const void *>(&back), sizeof(back));
                } catch (...) {
                    // Out of room even on the way back: this collection stays in the target.
                }
            }
            for (const o_typed_item &item : created) {
                unrefMember(target, item.m_storage_class, item.m_value);
            }
            moved.destroy();
            throw;
        }
        // Success: the references kept for rollback are no longer needed.
        for (const Moved &entry : moved_along) {
            dropReference(entry.wrapper);
        }
        // The target holds copies of the other members now: the source's own
        // (records of strings and bytes, references of classes) go with the old record.
        for (std::uint32_t i = 0; i < m_size; ++i) {
            const o_typed_item item = getMember(i);
            if (!movesAlong(item.m_storage_class)) {
                unrefMember(source, item.m_storage_class, item.m_value);
            }
        }
        // The old address is read before m_record is replaced. moveEntries gets both addresses,
        // the source leaves the garbage list before its record is freed, and the target is entered
        // with the new instance id last.
        const AddressType old_address = getAddress();
        moveEntries(*source, *target, old_address, moved.getAddress());
        leaveSourceGC0(*source);
        m_record.destroy();
        m_record = std::move(moved);
        enterTarget(target, instance_id);
    }

    void Tuple::incRef(bool tag)
    {
        getFixture();
        // getFixture is called for its check on the prefix; modify() gives writable header bytes
        // for the count change.
        headerOf(m_record.modify()).incRef(tag);
    }

    void Tuple::decRef(bool tag)
    {
        getFixture();
        headerOf(m_record.modify()).decRef(tag);
    }

    // A null tuple reports no references instead of reading an absent record.
    bool Tuple::hasRefs() const { return !isNull() && headerOf(m_record.getData()).hasAnyRefs(); }

    std::pair<std::uint32_t, std::uint32_t> Tuple::getRefs() const { return headerOf(m_record.getData()).getRefs(); }

    void Tuple::destroy()
    {
        if (isNull()) {
            return;
        }
        swine_ptr<Fixture> fixture = getFixture();
        // Every member is released before the record, so strings, bytes and counted references
        // held by the tuple go with it; a null tuple does nothing.
        for (std::uint32_t i = 0; i < m_size; ++i) {
            const o_typed_item item = getMember(i);
            unrefMember(fixture, item.m_storage_class, item.m_value);
        }
        m_record.destroy();
    }

    void Tuple::detach()
    {
        if (!isNull()) {
            m_record.detach();
        }
    }

    void Tuple::commit()
    {
        if (!isNull()) {
            m_record.detach();
        }
    }

    void Tuple::close()
    {
        // Leaves the garbage list first, then drops the handle, after which isNull reports true.
        unregisterGC0();
        m_record = vtypeless();
    }

}
